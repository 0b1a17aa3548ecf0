// The end of a process for tests that do not link the exit path (its own library,
// kernel_hosted_proc): the signal code's default actions end here. The file holds this one
// routine so that a test defining its own recorder, or linking the real exit, never pulls it.
#include "core/kern_exit.h"
#include "core/kprintf.h"
#include "core/proc.h"

void process_exit(proc* p, int rv) {
    panic("process_exit: pid %d, status 0x%x, in a test without the exit path",
          static_cast<int>(p->p_pid), rv);
}
