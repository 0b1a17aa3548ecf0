// Process creation: fork_process, the choice of a free pid, and the fork system calls.
//
// Rules:
// - fork_process runs in the parent's context and may sleep until the child is on the
//   lists; every check that can fail comes before anything is allocated for the child, so
//   a failure leaves no trace but the counts it takes back.
// - The parent is held in memory while its u-area and statistics are copied.
// - The pid search and the list insertions run under proc_list_lock_write; the child
//   becomes runnable at the clock level.
#include "core/kern_fork.h"

#include <cstddef>

#include "arch/i386/intr.h"
#include "arch/i386/syscall.h"
#include "arch/i386/vm_machdep.h"
#include "core/emul.h"
#include "core/file_deps.h"
#include "core/filedesc.h"
#include "core/kern_clock.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "fs/vfs/vnode.h"
#include "vm/uvm.h"
#include "vm/uvm_km.h"
#include "vm/uvm_page.h"

int nprocs;
pid_t lastpid;
pid_t pidchecked;

namespace {

// The child's record: zero, then the parent's inherited block (alternate signal stack
// through the process-strings offsets). The block cleared at creation (pre-trace parent
// through the signal-check flag) is part of the zeroing.
void proc_record_start(proc* p2, const proc* p1) {
    memset(p2, 0, sizeof *p2);
    constexpr size_t from = offsetof(proc, p_sigstk);
    constexpr size_t to = offsetof(proc, p_psnenv) + sizeof(uint32_t);
    memcpy(reinterpret_cast<char*>(p2) + from, reinterpret_cast<const char*>(p1) + from, to - from);
}

// Whether pid is some process's pid, group id or session id, and else lowers *bound to
// the nearest such id above pid.
bool pid_taken(const proc* p, pid_t pid, pid_t* bound) {
    const pid_t ids[3] = {p->p_pid, p->p_pgrp != nullptr ? p->p_pgrp->pg_id : 0,
                          p->p_pgrp != nullptr ? p->p_pgrp->pg_session->s_sid : 0};
    for (pid_t id : ids) {
        if (id == pid) return true;
        if (id > pid && id < *bound) *bound = id;
    }
    return false;
}

// Under proc_list_lock_write: the next pid after lastpid that no process, group or session
// uses. pidchecked remembers how far up the range above it is known to be free.
pid_t pid_choose() {
    pid_t pid = lastpid + 1;
    if (pid >= PID_MAX) {
        pid = PID_SKIP;
        pidchecked = 0;
    }
    if (pid >= pidchecked) {
    retry:
        pidchecked = PID_MAX;
        for (proc_list* const* l = proclists; *l != nullptr; ++l) {
            for (proc* p = (*l)->first; p != nullptr; p = p->p_list.next) {
                while (pid_taken(p, pid, &pidchecked)) {
                    if (++pid >= pidchecked) {
                        if (pid >= PID_MAX) pid = PID_SKIP;
                        goto retry;
                    }
                }
            }
        }
    }
    lastpid = pid;
    return pid;
}

// Takes back the counts of an unborn child.
void fork_uncount(uid_t uid) {
    (void)chgproccnt(uid, -1);
    --nprocs;
}

}  // namespace

// Process context; may sleep.
int fork_process(proc* p1, int flags, int exitsig, void* stack, uint32_t stacksize,
                 void (*func)(void*), void* arg, int32_t* retval, proc** out) {
    assert_may_sleep();
    const uid_t uid = p1->p_cred->p_ruid;
    // The last slots of the table are kept for the superuser.
    if ((nprocs >= proc_user_max() && uid != 0) || nprocs >= maxproc) {
        tablefull("proc", "increase kern.maxproc or NPROC");
        return EAGAIN;
    }
    ++nprocs;
    const int64_t count = chgproccnt(uid, 1);
    if (uid != 0 && count > p1->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_cur) {
        fork_uncount(uid);
        return EAGAIN;
    }
    const vaddr_t uaddr = uvm_km_valloc_align(kernel_map, USER_AREA_SIZE, 0);
    if (uaddr == 0) {
        fork_uncount(uid);
        return ENOMEM;
    }

    // From here on nothing fails: the allocators wait.
    auto* p2 = static_cast<proc*>(pool_get(&proc_pool, PR_WAITOK));
    proc_record_start(p2, p1);
    // Being created from the moment it is on its parent's lists (uvm_fork may sleep).
    p2->p_stat = SIDL;
    p2->p_cpu = p1->p_cpu;
    p2->p_flag = (p1->p_flag & P_SUGID) | P_INMEM;
    p2->p_emul = p1->p_emul;
    p2->p_execsw = p1->p_execsw;
    if (p1->p_flag & P_PROFIL) {
        spl_guard s(IPL_CLOCK);
        prof_clock_start(p2);
    }

    auto* pc = static_cast<pcred*>(pool_get(&pcred_pool, PR_WAITOK));
    *pc = *p1->p_cred;
    pc->p_refcnt = 1;
    ++pc->pc_ucred->cr_ref;
    p2->p_cred = pc;

    p2->p_textvp = p1->p_textvp;
    if (p2->p_textvp != nullptr) vref(p2->p_textvp);

    if (flags & FORK_SHAREFILES)
        fdtable_share(p1, p2);
    else
        p2->p_fd = fdtable_copy(p1);
    if (flags & FORK_SHARECWD)
        cwd_share(p1, p2);
    else
        p2->p_cwdi = cwd_copy(p1);

    // Shared until either process changes a limit (which copies the record first).
    p2->p_limit = p1->p_limit;
    ++p2->p_limit->pl_refcnt;

    if (p1->p_pgrp->pg_session->s_ttyvp != nullptr && (p1->p_flag & P_CONTROLT))
        p2->p_flag |= P_CONTROLT;
    if (flags & FORK_PPWAIT) p2->p_flag |= P_PPWAIT;

    // The child follows its parent in the group, and is the parent's newest child.
    p2->p_pgrp = p1->p_pgrp;
    pgrp_member_list::insert_after(p1, p2);
    p2->p_pptr = p1;
    p1->p_children.insert_head(p2);
    p2->p_children.first = nullptr;

    callout_init(&p2->p_realit_ch);
    callout_init(&p2->p_tsleep_ch);

    const emul* e = p2->p_emul;
    if (e != nullptr) e->e_syscall(p2);
    p2->p_estcpu = p1->p_estcpu;
    sigacts_make(p2, p1, (flags & FORK_SHARESIGS) != 0);
    if (e != nullptr && e->e_proc_fork != nullptr) e->e_proc_fork(p2, p1);

    // The swapper must not take the parent's u-area while it is copied.
    if (p1->p_holdcnt++ == 0 && !(p1->p_flag & P_INMEM)) uvm_swapin(p1);
    p2->p_addr = reinterpret_cast<uint8_t*>(uaddr);
    uvm_fork(p1, p2, (flags & FORK_SHAREVM) != 0, stack, stacksize,
             func != nullptr ? func : child_return, arg != nullptr ? arg : p2);

    uint32_t s = proc_list_lock_write();
    p2->p_pid = pid_choose();
    p2->p_exitsig = exitsig;
    p2->p_stat = SIDL;
    p2->p_forw = p2->p_back = nullptr;
    allproc.insert_head(p2);
    pidhashtbl[static_cast<uint32_t>(p2->p_pid) & pidhash].insert_head(p2);
    proc_list_unlock_write(s);

    s = spl_raise(IPL_CLOCK);
    p2->p_stats->p_start = time_of_day;
    p2->p_acflag = AFORK;
    p2->p_stat = SRUN;
    runqueue_insert(p2);
    spl_restore(s);

    --p1->p_holdcnt;
    ++uvmexp.forks;
    if (flags & FORK_PPWAIT) ++uvmexp.forks_waiting;
    if (flags & FORK_SHAREVM) ++uvmexp.forks_sharing_vm;

    if (out != nullptr) *out = p2;
    // The child clears the mark and wakes its parent when it executes a program or exits.
    while (p2->p_flag & P_PPWAIT) (void)timed_sleep(p1, PWAIT, "ppwait", 0, nullptr);
    if (retval != nullptr) {
        retval[0] = p2->p_pid;
        retval[1] = 0;
    }
    return 0;
}

int sys_fork(proc* p, const void*, int32_t* retval) {
    return fork_process(p, 0, SIGCHLD, nullptr, 0, nullptr, nullptr, retval, nullptr);
}

int sys_vfork_copy(proc* p, const void*, int32_t* retval) {
    return fork_process(p, FORK_PPWAIT, SIGCHLD, nullptr, 0, nullptr, nullptr, retval, nullptr);
}

int sys_vfork(proc* p, const void*, int32_t* retval) {
    return fork_process(p, FORK_PPWAIT | FORK_SHAREVM, SIGCHLD, nullptr, 0, nullptr, nullptr,
                        retval, nullptr);
}

int sys_clone(proc* p, const sys_clone_args* uap, int32_t* retval) {
    const int32_t cf = uap->flags;
    if (cf & (CLONE_PID | CLONE_PTRACE)) return EINVAL;
    const int sig = cf & CLONE_CSIGNAL;
    if (sig > NSIG - 1) return EINVAL;
    int flags = 0;
    if (cf & CLONE_VM) flags |= FORK_SHAREVM;
    if (cf & CLONE_FS) flags |= FORK_SHARECWD;
    if (cf & CLONE_FILES) flags |= FORK_SHAREFILES;
    if (cf & CLONE_SIGHAND) flags |= FORK_SHARESIGS;
    if (cf & CLONE_VFORK) flags |= FORK_PPWAIT;
    return fork_process(p, flags, sig, reinterpret_cast<void*>(uap->stack), 0, nullptr, nullptr,
                        retval, nullptr);
}
