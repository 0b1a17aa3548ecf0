// The machine-independent start-up routine and the body of process 1.
//
// Rules:
// - main runs once, on process 0's kernel stack, after init386; it never returns, and ends
//   as the swap-in loop.
// - Nothing before the end of the cold phase may sleep.
// - Process 1 waits on init_exec_permitted until main lets it run the first program.
#include "core/init_main.h"

#include "arch/i386/dumpsys.h"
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
#include "core/hooks.h"
#include "core/kern_sig.h"
#include "core/kern_exit.h"
#include "core/kern_fork.h"
#include "core/kern_kthread.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "core/setroot.h"
#include "core/param.h"
#include "core/sleep.h"
#include "core/kern_acct.h"
#include "core/sysctl.h"
#include "net/bpf.h"
#include "vm/uvm_swap.h"
#include "core/subr_autoconf.h"
#include "core/test_hooks.h"
#include "dev/md/md.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode_if.h"
#include "net/domain.h"
#include "net/if_loop.h"
#include "net/if_var.h"
#include "net/mbuf.h"
#include "net/socketvar.h"
#include "arch/i386/user_access.h"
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

// The first programs process 1 tries, in order.
constexpr const char* init_paths[] = {"/sbin/init", "/sbin/oinit", "/sbin/init.bak"};
constexpr vaddr_t init_args_page = USER_SPACE_END - PAGE_SIZE;   // the arguments, below the stack

// Builds the argument vector {program name, "-s" in single-user mode} at the top of the
// argument page and executes `path`: sys_execve's result (0 or -2 once the program is loaded).
int exec_first_program(proc* p, const char* path) {
    uint32_t u = init_args_page + PAGE_SIZE;
    uint32_t single = 0;
    if (boot_flags & RB_SINGLE) {
        u -= 3;
        if (copy_to_user("-s", reinterpret_cast<void*>(u), 3) != 0) return EFAULT;
        single = u;
    }
    size_t len = strlen(path);
    u -= len + 1;
    if (copy_to_user(path, reinterpret_cast<void*>(u), len + 1) != 0) return EFAULT;
    const char* slash = strrchr(path, '/');
    uint32_t arg0 = u + (slash != nullptr ? static_cast<uint32_t>(slash + 1 - path) : 0);
    uint32_t a = u & ~3u;
    auto push = [&](uint32_t w) { a -= 4; return store_user_word(reinterpret_cast<void*>(a), static_cast<long>(w)); };
    if (push(0) != 0 || (single != 0 && push(single) != 0) || push(arg0) != 0) return EFAULT;
    sys_execve_args args{.path = u, .argp = a, .envp = 0};
    int32_t rv[2] = {};
    return sys_execve(p, &args, rv);
}

// Process 1 until it executes the first program; returns only into the new image.
void start_init(void* arg) {
    proc* p = static_cast<proc*>(arg);
    strncpy(p->p_comm, "init", sizeof p->p_comm - 1);
    while (init_exec_permitted == 0) (void)timed_sleep(&init_exec_permitted, PWAIT, "initexec", 0, nullptr);
    check_console(p);

    vaddr_t addr = init_args_page;
    if (uvm_map(&p->p_vmspace->map, &addr, PAGE_SIZE, nullptr, UVM_UNKNOWN_OFFSET, 0,
                UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                            UVM_FLAG_FIXED | UVM_FLAG_OVERLAY | UVM_FLAG_COPYONW)) != 0)
        panic("init: couldn't allocate argument space");
    p->p_vmspace->stack_limit_address = addr;

    for (const char* path : init_paths) {
        int error = exec_first_program(p, path);
        if (error == 0 || error == EJUSTRETURN) return;
        if (error != ENOENT) printf("exec %s: error %d\n", path, error);
    }
    printf("init: not found\n");
    panic("no init");
}

// The interface layer and the protocols, with network interrupts held off until both are set up.
// Kept apart from main and flattened: the compiler builds what only main runs for size and
// would leave the level routines out of line.
[[gnu::noinline, gnu::flatten]] void network_init() {
    spl_guard s(IPL_NET);
    ifinit();
    domaininit();
    s.restore();
}

// Mounts the root, asking on the console for another root device after every failure.
void mount_root() {
    for (;;) {
        mountroothooks_run();
        int error = vfs_mountroot();
        if (error == 0) break;
        printf("cannot mount root, error = %d\n", error);
        boot_flags |= RB_ASKNAME;
        setroot(root_device, root_device_number == NODEV ? 0 : disk_partition(root_device_number));
    }
    mountroothook_destroy();

    mount* mp = mountlist.first;
    mp->mnt_flag |= MNT_ROOTFS;
    mp->mnt_op->vfs_refcount++;
    if (mp->mnt_op->vfs_root(mp, &rootvnode) != 0) panic("cannot find root vnode");
    // Processes 0 and 1 start in the root directory, with no root of their own.
    vref(rootvnode);
    proc0.p_cwdi->cwdi_cdir = rootvnode;
    (void)VOP_UNLOCK(rootvnode, 0);
    proc0.p_cwdi->cwdi_rdir = nullptr;
    vref(rootvnode);
    initproc->p_cwdi->cwdi_cdir = rootvnode;
    initproc->p_cwdi->cwdi_rdir = nullptr;
}

// Every process made so far started at boot time.
[[gnu::noinline, gnu::flatten]] void start_times_set() {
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

// Process context. A missing console node leaves the first program without a terminal.
void check_console(proc* p) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, "/dev/console", p);
    nd.ni_cnd.cn_cred = p->p_cred->pc_ucred;
    int error = namei(&nd);
    if (error == 0) vrele(nd.ni_vp);
    else if (error == ENOENT) printf("warning: no /dev/console\n");
    else printf("warning: lookup /dev/console: error %d\n", error);
}

extern "C" int main() {
    curproc = &proc0;                      // start-up runs as process 0
    printf("Mirast/i386 kernel, version 0.1\n");

    uvm_init();                            // VM, kernel maps, kmem_map for malloc and pools
    cpu_startup();
    callout_setsize();
    callout_startup();
    mbinit();                              // the network buffers and the socket pools
    soinit();
    tty_init();                            // the discipline table and the terminal pool
    sysctl_init();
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
    loopattach(1);                         // the loopback interface,
    pty_attach(2);                         // pseudo-terminals,
    bpf_pseudo_attach(8);                  // packet-capture descriptors
    network_init();
    acct_init();                           // accounting off

    sched_cpu_recompute(nullptr);          // re-arms itself every second

    if (fork_process(&proc0, 0, SIGCHLD, nullptr, 0, start_init, nullptr, nullptr, &initproc) != 0)
        panic("fork init");
    kthread_run_deferred_queue();

    while (config_pending != 0) (void)timed_sleep(&config_pending, PWAIT, "cfpend", 0, nullptr);
    cpu_rootconf();                        // root and dump devices
    dumpconf();                            // where a crash dump would go
    if (const test_hooks* h = test_hooks_linked(); h && h->before_root_mount) h->before_root_mount();
    mount_root();
    start_times_set();
    uvm_swap_init();

    kthread_start(uvm_pagedaemon, "pagedaemon", "fork pagedaemon");
    kthread_start(reaper, "reaper", "fork reaper");
    kthread_start(sched_sync, "ioflush", "fork syncer");
    kthread_start(uvm_aiodone_daemon, "aiodoned", "fork aiodoned");

    // The test image runs the selected self-tests here.
    if (const test_hooks* h = test_hooks_linked(); h && h->after_startup) h->after_startup();
    init_exec_permitted = 1;
    wakeup(&init_exec_permitted);
    uvm_scheduler();
}
