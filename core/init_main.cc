// The machine-independent start-up routine.
//
// Rules:
// - main runs once, on process 0's kernel stack, after init386; it never returns.
// - Nothing before the end of the cold phase may sleep.
#include "core/init_main.h"

#include "arch/i386/machdep.h"
#include "core/callout.h"
#include "core/emul.h"
#include "core/exec.h"
#include "core/filedesc.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "dev/md/md.h"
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
    proc_init();

    // Process 0 from its static records; one process charged to user 0; the run queues.
    proc0_init(reinterpret_cast<uint8_t*>(proc0_uarea));
    proc0.p_emul = &emul_mirast;           // the native emulation and its system-call handler
    emul_mirast.e_syscall(&proc0);
    uvm_init_limits(&proc0);               // data, stack and resident-set defaults
    file_init();
    fdtable_proc0_init(&proc0);
    exec_init();                           // the exec switch

    mdattach(1);                           // pseudo-devices: the memory disk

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
