// Weak stand-ins for what the process and scheduler code needs from subsystems that are not
// there yet; each real definition replaces its stand-in when it lands.
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"

// Nothing reaps yet: a dead process's records stay where they are.
[[gnu::weak]] void process_exit_queue(proc*) {}

// Exit: until the exit path exists, a process cannot end.
[[gnu::weak]] void process_exit(proc* p, int status) {
    panic("process_exit: pid %d ended with status 0x%x before exit exists",
          static_cast<int>(p->p_pid), status);
}

// Tracing: until it exists, no process may look into another.
[[gnu::weak]] int process_check_io_permission(proc*, proc*) { return EPERM; }
