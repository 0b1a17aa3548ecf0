// The machine-independent start-up routine.
//
// Rules:
// - main runs once, on process 0's kernel stack, after init386; it never returns.
// - Nothing before the end of the cold phase may sleep.
#include "core/init_main.h"

#include "arch/i386/machdep.h"
#include "core/callout.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "dev/md/md.h"
#include "tty/pty.h"
#include "tty/tty.h"
#include "vm/uvm.h"

#ifdef MIRAST_TEST
#include "tests/kernel/ktest.h"
#endif

// The buffer cache's size; nothing computes it yet, so there are no buffers.
int nbuf;
int bufpages;

extern "C" int main() {
    curproc = &proc0;                      // start-up runs as process 0
    printf("Mirast/i386 kernel, version 0.1\n");

    uvm_init();                            // VM, kernel maps, kmem_map for malloc and pools
    cpu_startup();
    callout_setsize();
    callout_startup();
    tty_init();                            // the discipline table and the terminal pool
    proc_init();

    // Process 0 from its static records; one process charged to user 0; the run queues.
    proc0_init(reinterpret_cast<uint8_t*>(proc0_uarea));
    uvm_init_limits(&proc0);               // data, stack and resident-set defaults

    mdattach(1);                           // pseudo-devices: the memory disk,
    pty_attach(2);                         // pseudo-terminals

    sched_cpu_recompute(nullptr);          // re-arms itself every second

#ifdef MIRAST_TEST
    printf("boot_flags 0x%x\n", boot_flags);
    ktest_run_selected();
#endif
    printf("main: start-up is not complete yet; halting\n");
    for (;;) {
        __asm__ volatile("cli; hlt");
    }
}
