// Self-tests of fork, exit and the reaper on the real machine: the processes start-up made,
// and hundreds of kernel-created processes that fork, exit and are waited for without
// leaking a process, a page or a task-state slot.
#include "arch/i386/gdt.h"
#include "arch/i386/pcb.h"
#include "arch/i386/pmap.h"
#include "core/hooks.h"
#include "core/kern_exit.h"
#include "core/kern_fork.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "tests/kernel/ktest.h"
#include "tests/kernel/ktest_proc.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"

extern vmspace vmspace0;

namespace {
proc* find_named(const char* name) {
    for (proc* p = allproc.first; p != nullptr; p = p->p_list.next)
        if (strcmp(p->p_comm, name) == 0) return p;
    return nullptr;
}
}  // namespace

KTEST(fork_startup_processes) {
    ktest_proc_setup();
    for (const char* name : {"pagedaemon", "reaper", "ioflush", "aiodoned"}) {
        proc* p = find_named(name);
        KTEST_CHECK(p != nullptr);
        if (p == nullptr) continue;
        printf("%s: pid %d, asleep on \"%s\"\n", name, p->p_pid, p->p_wmesg ? p->p_wmesg : "");
        KTEST_CHECK((p->p_flag & (P_SYSTEM | P_INMEM | P_NOCLDWAIT)) == (P_SYSTEM | P_INMEM | P_NOCLDWAIT));
        KTEST_CHECK(p->p_pptr == &proc0 && p->p_vmspace == &vmspace0);
        KTEST_CHECK(p->p_stat == SSLEEP);
    }
    // Process 1 has an address space of its own, and its pcb names that space's directory.
    KTEST_CHECK(initproc != nullptr && initproc->p_pid == 1 && initproc->p_pptr == &proc0);
    KTEST_CHECK(strcmp(initproc->p_comm, "init") == 0 && initproc->p_stat == SSLEEP);
    KTEST_CHECK(initproc->p_vmspace != &vmspace0);
    pmap* pm = vm_map_pmap(&initproc->p_vmspace->map);
    KTEST_CHECK(pm != pmap_kernel() && proc_pcb(initproc)->pcb_tss.tss_cr3 == pm->pm_pdirpa);
    // One completion thread per SCSI or ATAPI bus (the emulator's CD drive has one), named
    // after the bus and waiting for failed transfers.
    int buses = 0;
    for (proc* p = allproc.first; p != nullptr; p = p->p_list.next) {
        if (strncmp(p->p_comm, "atapibus", 8) != 0 && strncmp(p->p_comm, "scsibus", 7) != 0) continue;
        ++buses;
        printf("%s: pid %d, asleep on \"%s\"\n", p->p_comm, p->p_pid, p->p_wmesg ? p->p_wmesg : "");
        KTEST_CHECK(p->p_stat == SSLEEP && p->p_wmesg != nullptr && strcmp(p->p_wmesg, "sccomp") == 0);
        KTEST_CHECK(p->p_pptr == &proc0 && p->p_vmspace == &vmspace0);
    }
    KTEST_CHECK(vmspace0.space_refs == 5 + buses && vm_map_max(&vmspace0.map) == 0xbfeff000u);
    KTEST_CHECK(nprocs == 5 + buses);     // process 0 is not counted
}

namespace {
constexpr int ROUNDS = 400;
constexpr int BATCH = 8;
volatile int forker_done;
int exit_hook_sleeps;

void child_body(void* arg) {
    int i = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
    // Every third child lets its siblings run first: exits and reaps interleave.
    if (i % 3 == 0) yield_cpu();
    process_exit(curproc, w_exitcode(i & 0xff, 0));
}

// A sleep in the middle of exit, before the process is dead.
void sleepy_exit_hook(proc* p, void*) {
    if (p->p_pid & 1) {
        ++exit_hook_sleeps;
        (void)timed_sleep(&exit_hook_sleeps, PWAIT, "exithook", 1, nullptr);
    }
}

// Forks a batch of children and waits for each; false on any unexpected result.
bool fork_batch(int first, int count) {
    proc* me = curproc;
    pid_t pids[BATCH];
    for (int k = 0; k < count; ++k) {
        int i = first + k;
        int32_t rv[2] = {-1, -1};
        int flags = (i & 1) ? FORK_SHAREVM | FORK_SHARESIGS : 0;
        int e = fork_process(me, flags, SIGCHLD, nullptr, 0, child_body,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(i)), rv, nullptr);
        if (e != 0 || rv[0] <= 1 || rv[1] != 0) {
            ktest_fail("fork %d: error %d, result %d %d", i, e, rv[0], rv[1]);
            return false;
        }
        pids[k] = rv[0];
    }
    for (int k = 0; k < count; ++k) {
        int32_t rv[2] = {0, 0};
        sys_wait4_args a{WAIT_ANY, 0, 0, 0};
        int e = sys_wait4(me, &a, rv);
        bool mine = false;
        for (int j = 0; j < count; ++j) {
            if (pids[j] == rv[0]) {
                mine = true;
                pids[j] = 0;                   // a second collection of one child fails
            }
        }
        if (e != 0 || !mine) {
            ktest_fail("wait %d of batch %d: error %d, pid %d", k, first, e, rv[0]);
            return false;
        }
    }
    return true;
}

void forker(void*) {
    proc* me = curproc;
    // SIGCHLD is ignored by default; the signal layer is not there yet to know it.
    sigset_add(me->p_sigmask, SIGCHLD);
    // Warm up the pools and the kernel map, then count.
    for (int i = 0; i < 2 && fork_batch(0, BATCH); ++i) {
    }
    const int procs_before = nprocs;
    const int32_t free_before = uvmexp.free_pages;
    const int gdt_before = gdt_count;
    hook_entry* hook = exithook_establish(sleepy_exit_hook, nullptr);
    int done = 0;
    while (done < ROUNDS && fork_batch(done, BATCH)) done += BATCH;
    exithook_disestablish(hook);
    int32_t rv[2] = {0, 0};
    sys_wait4_args a{WAIT_ANY, 0, WNOHANG, 0};
    int e = sys_wait4(me, &a, rv);
    printf("fork_reap: %d forked and reaped, %d slept in exit; processes %d -> %d, "
           "free pages %d -> %d, GDT slots %d -> %d; wait then: %d\n",
           done, exit_hook_sleeps, procs_before, nprocs, free_before, uvmexp.free_pages,
           gdt_before, gdt_count, e);
    KTEST_CHECK(done == ROUNDS && exit_hook_sleeps > 0);
    KTEST_CHECK(e == ECHILD);
    KTEST_CHECK(nprocs == procs_before && gdt_count == gdt_before);
    KTEST_CHECK(uvmexp.free_pages == free_before);
    KTEST_CHECK(zombproc.first == nullptr && deadproc.first == nullptr);
    forker_done = 1;
    wakeup(&forker_done);
    ktest_thread_park();
}
}  // namespace

KTEST(fork_exit_reap) {
    ktest_proc_setup();
    proc* f;
    // A plain child of process 0 (not a kernel thread) so that its children are waited for.
    ktest_counters_keep_begin();           // the forker parks for good
    KTEST_CHECK(fork_process(&proc0, FORK_SHAREVM | FORK_SHARECWD | FORK_SHAREFILES | FORK_SHARESIGS,
                             SIGCHLD, nullptr, 0, forker, nullptr, nullptr, &f) == 0);
    ktest_counters_keep_end();
    while (!forker_done) (void)timed_sleep(&forker_done, PWAIT, "forker", 0, nullptr);
}
