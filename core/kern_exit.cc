// The end of a process: process_exit in the dying process, the dead list and the reaper
// thread, sys_wait4 in the parent, and handing children to new parents.
//
// Rules:
// - process_exit releases what may sleep first; once the process is SDEAD it never sleeps
//   and only the lists, the status and the machine's last switch are left.
// - A process is on the zombie list from SDEAD on; on the dead list (through its pid-hash
//   link, which it no longer needs) from its last switch until the reaper takes it.
// - Only sys_wait4 frees a process record, and only after the reaper made it SZOMB, so a
//   record is freed once.
#include "core/kern_exit.h"

#include "arch/i386/intr.h"
#include "arch/i386/vm_machdep.h"
#include "core/emul.h"
#include "core/file_deps.h"
#include "core/filedesc.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kern_fork.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "fs/vfs/vnode.h"
#include "tty/tty.h"
#include "vm/uvm.h"

namespace {

// The reaper's wait channel is the dead list itself.
const volatile void* dead_list_channel() { return &deadproc; }

// The first process of the dead list, taken off it; null when the list is empty.
proc* dead_list_take() {
    spl_guard s(IPL_CLOCK);
    proc* p = deadproc.first;
    if (p != nullptr) proc_hash_list::remove(p);
    return p;
}

// The clock-level steps of exit, out of line and marked hot: process_exit never returns, so
// the compiler treats its body as cold and would leave an out-of-line (weak) copy of the
// level routines in the image.
[[gnu::noinline, gnu::hot]] void profiling_stop(proc* p) {
    spl_guard s(IPL_CLOCK);
    prof_clock_stop(p);
}
[[gnu::noinline, gnu::hot]] void signals_ignore_all(proc* p) {
    spl_guard s(IPL_CLOCK);
    memset(&p->p_sigignore, 0xff, sizeof p->p_sigignore);
    p->p_siglist = sigset_t{};
    p->p_sigcheck = 0;
}

// The session-leader part of exit: the controlling terminal's foreground group is hung up
// and every access to the terminal revoked. May sleep.
void session_leader_exit(proc* p) {
    session* sp = p->p_pgrp->pg_session;
    if (sp->s_ttyvp != nullptr) {
        if (sp->s_ttyp != nullptr && tty_session(sp->s_ttyp) == sp) {
            if (pgrp* fg = tty_foreground_group(sp->s_ttyp); fg != nullptr)
                pgrp_signal(fg, SIGHUP, 1);
            (void)ttywait(sp->s_ttyp);
            // The wait may have slept: the vnode may be gone.
            if (sp->s_ttyvp != nullptr) (void)vn_revoke(sp->s_ttyvp, REVOKEALL);
        }
        if (vnode* vp = sp->s_ttyvp; vp != nullptr) {
            sp->s_ttyvp = nullptr;
            vrele(vp);
        }
    }
    sp->s_leader = nullptr;
}

// Hands p's children to process 1; traced ones are killed.
void reparent_children(proc* p) {
    if (p->p_children.first != nullptr) wakeup(initproc);
    while (proc* c = p->p_children.first) {
        const bool traced = (c->p_flag & P_TRACED) != 0;
        proc_set_parent(c, initproc);
        if (traced) {
            c->p_flag &= ~P_FSTRACE;
            proc_signal(c, SIGKILL, 1);
        }
    }
}

// Frees a waited-for zombie's record; q is its parent.
void proc_free(proc* q, proc* c) {
    q->p_estcpu = q->p_estcpu + c->p_estcpu < ESTCPULIM ? q->p_estcpu + c->p_estcpu : ESTCPULIM;
    c->p_xstat = 0;
    rusage_add(&q->p_stats->p_cru, c->p_ru);
    pool_put(&rusage_pool, c->p_ru);
    c->p_ru = nullptr;
    (void)pgrp_leave(c);
    uint32_t s = proc_list_lock_write();
    proc_list::remove(c);
    proc_list_unlock_write(s);
    list_head<proc, &proc::p_sibling>::remove(c);
    (void)chgproccnt(c->p_cred->p_ruid, -1);
    pcred* pc = c->p_cred;
    if (--pc->p_refcnt == 0) {
        cred_release(pc->pc_ucred);
        pool_put(&pcred_pool, pc);
    }
    if (c->p_textvp != nullptr) vrele(c->p_textvp);
    pool_put(&proc_pool, c);
    --nprocs;
}

// Whether child c of a waiter matches the pid and the exit-signal option.
bool wait_matches(const proc* c, pid_t pid, int32_t options) {
    if (pid != WAIT_ANY && c->p_pid != pid && c->p_pgrp->pg_id != -pid) return false;
    if (options & WALTSIG) return c->p_exitsig != SIGCHLD;
    return (c->p_flag & (P_TRACED | P_FSTRACE)) || c->p_exitsig == SIGCHLD;
}

}  // namespace

// Process context; sleeps only before the process is SDEAD.
void process_exit(proc* p, int rv) {
    assert_may_sleep();
    if (p == initproc) panic("init died (signal %d, exit %d)", rv & 0x7f, (rv >> 8) & 0xff);
    if (p->p_flag & P_PROFIL) profiling_stop(p);
    p->p_ru = static_cast<rusage*>(pool_get(&rusage_pool, PR_WAITOK));

    p->p_flag |= P_WEXIT;
    if (p->p_flag & P_PPWAIT) {
        p->p_flag &= ~P_PPWAIT;
        wakeup(p->p_pptr);
    }
    signals_ignore_all(p);
    callout_stop(&p->p_realit_ch);

    fdtable_free(p);
    cwd_free(p);
    exithooks_run(p);
    if (p->p_pgrp->pg_session->s_leader == p) session_leader_exit(p);
    pgrp_fix_jobc(p, p->p_pgrp, false);
    (void)acct_write_record(p);

    // No more sleeping from here on.
    p->p_stat = SDEAD;
    uint32_t s = proc_list_lock_write();
    proc_hash_list::remove(p);
    proc_list::remove(p);
    zombproc.insert_head(p);
    proc_list_unlock_write(s);

    reparent_children(p);
    if (p->p_flag & P_CHTRACED) {
        for (proc* q = allproc.first; q != nullptr; q = q->p_list.next)
            if (q->p_opptr == p) q->p_opptr = nullptr;
    }

    p->p_xstat = static_cast<uint16_t>(rv);
    *p->p_ru = p->p_stats->p_ru;
    proc_cpu_times(p, &p->p_ru->ru_utime, &p->p_ru->ru_stime, nullptr);
    rusage_add(p->p_ru, &p->p_stats->p_cru);

    // A parent that waits for no child gives it to process 1 at once.
    if (proc* pp = p->p_pptr; pp->p_flag & P_NOCLDWAIT) {
        proc_set_parent(p, initproc);
        if (pp->p_children.first == nullptr) wakeup(pp);
    }

    sigacts_release(p);
    curproc = nullptr;
    plimit_release(p->p_limit);
    p->p_limit = nullptr;
    if (p->p_emul != nullptr && p->p_emul->e_proc_exit != nullptr) p->p_emul->e_proc_exit(p);
    cpu_exit(p);
}

// After the last switch away from p, on process 0's stack; must not sleep.
void process_exit_queue(proc* p) {
    deadproc.insert_head(p);
    wakeup(dead_list_channel());
}

// The "reaper" kernel thread.
void reaper(void*) {
    for (;;) {
        proc* p = dead_list_take();
        if (p == nullptr) {
            (void)timed_sleep(dead_list_channel(), PVM | PNORELOCK, "reaper", 0, &deadproc);
            continue;
        }
        // The task-state selector goes before the address space and the u-area under it.
        cpu_wait(p);
        uvm_exit(p);
        p->p_stat = SZOMB;
        if (!(p->p_flag & P_FSTRACE) && p->p_exitsig != 0)
            proc_signal(p->p_pptr, (p->p_flag & P_TRACED) ? SIGCHLD : p->p_exitsig, 1);
        wakeup(p->p_pptr);
    }
}

int sys_exit(proc* p, const sys_exit_args* uap, int32_t*) { process_exit(p, w_exitcode(uap->rval, 0)); }

// Process context; may sleep.
int sys_wait4(proc* q, const sys_wait4_args* uap, int32_t* retval) {
    assert_may_sleep();
    pid_t pid = uap->pid;
    if (pid == 0) pid = -q->p_pgrp->pg_id;
    if (uap->options & ~(WNOHANG | WUNTRACED | WALTSIG)) return EINVAL;
    for (;;) {
        int nfound = 0;
        for (proc* c = q->p_children.first; c != nullptr; c = c->p_sibling.next) {
            if (!wait_matches(c, pid, uap->options)) continue;
            ++nfound;
            if (c->p_stat == SZOMB) {
                retval[0] = c->p_pid;
                if (uap->status != 0) {
                    int32_t status = c->p_xstat;
                    if (int e = copy_to_user(&status, reinterpret_cast<void*>(uap->status), sizeof status))
                        return e;
                }
                if (uap->rusage != 0) {
                    if (int e = copy_to_user(c->p_ru, reinterpret_cast<void*>(uap->rusage), sizeof(rusage)))
                        return e;
                }
                // A traced child goes back to the parent it had before its tracer.
                if ((c->p_flag & P_TRACED) && c->p_opptr != c->p_pptr) {
                    proc* t = c->p_opptr != nullptr ? c->p_opptr : initproc;
                    proc_set_parent(c, t);
                    c->p_opptr = nullptr;
                    c->p_flag &= ~(P_TRACED | P_WAITED | P_FSTRACE);
                    if (c->p_exitsig != 0) proc_signal(t, c->p_exitsig, 1);
                    wakeup(t);
                    return 0;
                }
                proc_free(q, c);
                return 0;
            }
            if (c->p_stat == SSTOP && !(c->p_flag & P_WAITED) &&
                ((c->p_flag & P_TRACED) || (uap->options & WUNTRACED))) {
                c->p_flag |= P_WAITED;
                retval[0] = c->p_pid;
                if (uap->status == 0) return 0;
                int32_t status = w_stopcode(c->p_xstat);
                return copy_to_user(&status, reinterpret_cast<void*>(uap->status), sizeof status);
            }
        }
        if (nfound == 0) return ECHILD;
        if (uap->options & WNOHANG) {
            retval[0] = 0;
            return 0;
        }
        if (int e = timed_sleep(q, PWAIT | PCATCH, "wait", 0, nullptr)) return e;
    }
}

void proc_set_parent(proc* c, proc* parent) {
    if (c->p_pptr == parent) return;
    if (parent == initproc) {
        // Process 1 is never a tracer: a child handed to it is no longer traced.
        c->p_exitsig = SIGCHLD;
        c->p_flag &= ~(P_TRACED | P_WAITED);
        c->p_opptr = nullptr;
    }
    list_head<proc, &proc::p_sibling>::remove(c);
    parent->p_children.insert_head(c);
    c->p_pptr = parent;
}
