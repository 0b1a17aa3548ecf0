// The machine-independent start-up routine and the body of process 1.
//
// Rules:
// - main runs once, on process 0's kernel stack, after init386; it never returns, and ends
//   as the swap-in loop.
// - Nothing before the end of the cold phase may sleep.
// - Process 1 waits on init_exec_permitted until main lets it run the first program.
#include "core/init_main.h"

#include "arch/i386/autoconf.h"
#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"
#include "core/callout.h"
#include "core/disk.h"
#include "core/emul.h"
#include "core/exec.h"
#include "core/filedesc.h"
#include "core/kern_sig.h"
#include "core/kern_exit.h"
#include "core/kern_fork.h"
#include "core/kern_kthread.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "core/param.h"
#include "core/sleep.h"
#include "core/subr_autoconf.h"
#include "core/test_hooks.h"
#include "dev/md/md.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vnode.h"
#include "tty/pty.h"
#include "tty/tty.h"
#include "vm/uvm.h"
#include "vm/uvm_map.h"
#include "vm/uvm_ubc.h"

int init_exec_permitted;
vmspace vmspace0;                          // process 0's, shared by every kernel thread

namespace {

// Process 1 until it executes the first program.
void start_init(void* arg) {
    proc* p = static_cast<proc*>(arg);
    strncpy(p->p_comm, "init", sizeof p->p_comm - 1);
    while (init_exec_permitted == 0) (void)timed_sleep(&init_exec_permitted, PWAIT, "initexec", 0, nullptr);
    // No program can be loaded yet.
    printf("init: not found\n");
    panic("no init");
}

// Every process made so far started at boot time.
void start_times_set() {
    proc_list_lock_read();
    spl_guard s(IPL_CLOCK);
    boottime = time_of_day;
    mono_time = boottime;
    for (proc* p = allproc.first; p != nullptr; p = p->p_list.next) {
        p->p_stats->p_start = mono_time;
        if (p->p_cpu != nullptr) p->p_cpu->ci_schedstate.spc_runtime = time_of_day;
        p->p_rtime = timeval{};
    }
    s.restore();
    proc_list_unlock_read();
}

void kthread_start(void (*fn)(void*), const char* name, const char* failure) {
    if (kthread_create_named(fn, nullptr, nullptr, "%s", name) != 0) panic("%s", failure);
}

}  // namespace

extern "C" int main() {
    curproc = &proc0;                      // start-up runs as process 0
    printf("Mirast/i386 kernel, version 0.1\n");

    uvm_init();                            // VM, kernel maps, kmem_map for malloc and pools
    cpu_startup();
    callout_setsize();
    callout_startup();
    tty_init();                            // the discipline table and the terminal pool
    proc_init();
    signal_init();                         // the pool of signal-action tables

    // Process 0 from its static records; one process charged to user 0; the run queues.
    proc0_init(reinterpret_cast<uint8_t*>(proc0_uarea));
    proc0.p_emul = &emul_mirast;           // the native emulation and its system-call handler
    emul_mirast.e_syscall(&proc0);
    uvmspace_init(&vmspace0, pmap_kernel(), 0, VM_MAX_ADDRESS);
    proc0.p_vmspace = &vmspace0;
    uvm_init_limits(&proc0);               // data, stack and resident-set defaults
    file_init();
    fdtable_proc0_init(&proc0);
    exec_init();                           // the exec switch

    // The file systems: a vnode per 30400 bytes of memory at least, then the vnode layer.
    if (uint64_t by_memory = static_cast<uint64_t>(physmem) * PAGE_SIZE / 30400;
        by_memory > static_cast<uint64_t>(maxvnodes))
        maxvnodes = static_cast<int>(by_memory);
    vfsinit();

    disk_init();                           // the disk list, before any disk attaches
    configure_devices();                   // the device tree; the clock starts, cold ends
    ubc_init();                            // the file-data windows
    mdattach(1);                           // pseudo-devices: the memory disk,
    pty_attach(2);                         // pseudo-terminals

    sched_cpu_recompute(nullptr);          // re-arms itself every second

    if (fork_process(&proc0, 0, SIGCHLD, nullptr, 0, start_init, nullptr, nullptr, &initproc) != 0)
        panic("fork init");
    kthread_run_deferred_queue();

    while (config_pending != 0) (void)timed_sleep(&config_pending, PWAIT, "cfpend", 0, nullptr);
    cpu_rootconf();                        // root and dump devices
    start_times_set();

    kthread_start(uvm_pagedaemon, "pagedaemon", "fork pagedaemon");
    kthread_start(reaper, "reaper", "fork reaper");
    kthread_start(sched_sync, "ioflush", "fork syncer");
    kthread_start(uvm_aiodone_daemon, "aiodoned", "fork aiodoned");

    // The test image runs the selected self-tests here.
    if (const test_hooks* h = test_hooks_linked(); h && h->after_startup) h->after_startup();
    printf("main: start-up is not complete yet; halting\n");
    uvm_scheduler();
}
