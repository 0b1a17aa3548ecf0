// Signals: the property table, action tables, posting, the pending-signal state machine,
// stops and continues, delivery, ending a process on a signal and the core-file name.
//
// Rules:
// - Pending, blocked, ignored and caught sets and the action table change at the clock
//   level. proc_signal with lock 0 expects the caller to hold it (the scheduler, issignal).
// - issignal is entered at the clock level exactly when p sleeps interruptibly (P_SINTR);
//   otherwise it raises the level itself around each stop and keeps the caller's level.
// - A process is stopped only by itself (issignal) or, while it sleeps, by proc_signal; it
//   is continued only by proc_signal (SIGCONT, SIGKILL) or its tracer.
#include "core/kern_sig.h"

#include "arch/i386/intr.h"
#include "arch/i386/sig_machdep.h"
#include "core/cred.h"
#include "core/emul.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/resource.h"
#include "core/sleep.h"
#include "vm/uvm_map.h"

namespace {

inline uint32_t prop(int sig) { return signal_property_table[sig]; }

enum class sig_action { deflt, ignore, caught, hold };

sigacts sigacts0;                          // process 0's

bool orphaned(const proc* p) { return p->p_pgrp != nullptr && p->p_pgrp->pg_jobc == 0; }

// Asks p to look at its signals before it returns to user mode.
void check_signals(proc* p) {
    p->p_sigcheck = 1;
    ast_pending = 1;
}

// What follows a delivery: the handler's mask, and the reset-on-delivery case. The caller's
// level comes back afterwards: nothing on the way to user mode, but trap_signal also runs
// from the FPU's error interrupt, whose level must not drop under it.
void after_delivery(proc* p, int sig) {
    sigaction_entry& sa = p->p_sigacts->sa_actions[sig];
    uint32_t s = spl_raise(IPL_CLOCK);
    sigset_or(p->p_sigmask, sa.sa_mask);
    if (sa.sa_flags & SA_RESETHAND) {
        sigset_del(p->p_sigcatch, sig);
        if (sig != SIGCONT && (prop(sig) & SIGPROP_IGNORE)) sigset_add(p->p_sigignore, sig);
        sa.sa_handler = SIG_HANDLER_DEFAULT;
    }
    spl_restore(s);
}

// Runs the handler through the process's emulation (the native one when it has none yet).
void send_signal(proc* p, uint32_t handler, int sig, const sigset_t& mask, uint32_t code) {
    const emul* e = p->p_emul;
    (e != nullptr && e->e_sendsig != nullptr ? e->e_sendsig : cpu_send_signal)(handler, sig, &mask, code);
}

// The stop itself, in the stopping process's context: tell the parent, then switch away.
void stop_self(proc* p, int sig, bool tell_parent) {
    uint32_t s = spl_raise(IPL_CLOCK);
    p->p_xstat = static_cast<uint16_t>(sig);
    if (tell_parent && p->p_pptr != nullptr) proc_signal(p->p_pptr, SIGCHLD, 0);
    proc_make_stopped(p);
    sched_switch(p);
    spl_restore(s);
}

void append(char* buf, uint32_t& len, const char* s, uint32_t n) {
    for (uint32_t i = 0; i < n && s[i] != '\0' && len < CORENAME_MAX; ++i) buf[len++] = s[i];
}

void append_decimal(char* buf, uint32_t& len, int64_t v) {
    char digits[24];
    int n = 0;
    bool neg = v < 0;
    uint64_t u = neg ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (neg && len < CORENAME_MAX) buf[len++] = '-';
    while (n > 0 && len < CORENAME_MAX) buf[len++] = digits[--n];
}

uid_t euid_of(const proc* p) { return p->p_cred->pc_ucred->cr_uid; }

}  // namespace

int kern_logsigexit = 0;
pool sigacts_pool;

void signal_init() {
    pool_init(&sigacts_pool, sizeof(sigacts), 0, 0, 0, "sigapl", &pool_allocator_kernel);
}

void signal_init_process(proc* p) {
    sigacts* ps = &sigacts0;
    p->p_sigacts = ps;
    p->p_sigignore = {};
    p->p_sigcatch = {};
    for (int sig = 1; sig < NSIG; ++sig) {
        if ((prop(sig) & SIGPROP_IGNORE) && sig != SIGCONT) sigset_add(p->p_sigignore, sig);
        ps->sa_actions[sig].sa_mask = {};
        ps->sa_actions[sig].sa_flags = SA_RESTART;
    }
    p->p_flag &= ~P_NOCLDSTOP;
    p->p_sigstk = {0, 0, SS_DISABLE};
    ps->sa_refcnt = 1;
}

// May sleep.
void sigacts_make(proc* child, proc* parent, bool share) {
    assert_may_sleep();
    if (share) {
        child->p_sigacts = parent->p_sigacts;
        ++parent->p_sigacts->sa_refcnt;
        return;
    }
    auto* ps = static_cast<sigacts*>(pool_get(&sigacts_pool, PR_WAITOK));
    if (parent != nullptr)
        memcpy(ps, parent->p_sigacts, sizeof *ps);
    else
        memset(ps, 0, sizeof *ps);
    ps->sa_refcnt = 1;
    child->p_sigacts = ps;
}

// May sleep. The private table starts as a copy of the shared one, so that the actions of
// signals that are ignored (and stay ignored across exec) still read back as ignored.
void sigacts_make_private(proc* p) {
    assert_may_sleep();
    sigacts* old = p->p_sigacts;
    if (old->sa_refcnt <= 1) return;
    auto* ps = static_cast<sigacts*>(pool_get(&sigacts_pool, PR_WAITOK));
    memcpy(ps, old, sizeof *ps);
    ps->sa_refcnt = 1;
    p->p_sigacts = ps;
    --old->sa_refcnt;
}

void sigacts_release(proc* p) {
    sigacts* ps = p->p_sigacts;
    p->p_sigacts = nullptr;
    if (ps == nullptr) return;
    if (ps->sa_refcnt-- <= 1 && ps != &sigacts0) pool_put(&sigacts_pool, ps);
}

// May sleep.
void signal_exec_reset(proc* p) {
    assert_may_sleep();
    sigacts_make_private(p);
    sigacts* ps = p->p_sigacts;
    uint32_t s = spl_raise(IPL_CLOCK);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigset_has(p->p_sigcatch, sig)) {
            if (prop(sig) & SIGPROP_IGNORE) {
                if (!(prop(sig) & SIGPROP_CONT)) sigset_add(p->p_sigignore, sig);
                sigset_del(p->p_siglist, sig);
            }
            ps->sa_actions[sig].sa_handler = SIG_HANDLER_DEFAULT;
        }
        ps->sa_actions[sig].sa_mask = {};
        ps->sa_actions[sig].sa_flags = SA_RESTART;
    }
    p->p_sigcatch = {};
    p->p_flag &= ~P_NOCLDSTOP;
    p->p_sigstk = {0, 0, SS_DISABLE};
    spl_restore(s);
}

// Any context; with lock 0 the caller holds the clock level.
void proc_signal(proc* p, int sig, int lock) {
    if (!lock) spl_assert(IPL_CLOCK);
    if (sig <= 0 || sig >= NSIG) panic("proc_signal: signal %d", sig);
    const uint32_t pr = prop(sig);
    sig_action action;
    if (p->p_flag & P_TRACED) {
        action = sig_action::deflt;
    } else {
        if (sigset_has(p->p_sigignore, sig)) return;
        if (sigset_has(p->p_sigmask, sig))
            action = sig_action::hold;
        else if (sigset_has(p->p_sigcatch, sig))
            action = sig_action::caught;
        else {
            action = sig_action::deflt;
            if ((pr & SIGPROP_KILL) && p->p_nice > NZERO) p->p_nice = NZERO;
            if ((pr & SIGPROP_TTYSTOP) && orphaned(p)) return;
        }
    }

    uint32_t s = lock ? spl_raise(IPL_CLOCK) : 0;
    if (pr & SIGPROP_CONT) sigset_minus(p->p_siglist, stopsigmask);
    if (pr & SIGPROP_STOP) sigset_minus(p->p_siglist, contsigmask);
    sigset_add(p->p_siglist, sig);
    p->p_sigcheck = 1;

    const bool dfl = action == sig_action::deflt;
    if (action == sig_action::hold && !((pr & SIGPROP_CONT) && p->p_stat == SSTOP)) {
        if (lock) spl_restore(s);
        return;
    }
    auto run = [p] {
        if (p->p_priority > PUSER) p->p_priority = PUSER;
        setrunnable(p);
    };

    switch (p->p_stat) {
    case SSLEEP:
        if (!(p->p_flag & P_SINTR)) break;
        if (p->p_flag & P_TRACED) {
            setrunnable(p);
        } else if ((pr & SIGPROP_CONT) && dfl) {
            sigset_del(p->p_siglist, sig);     // nothing to continue: it keeps sleeping
        } else if ((pr & SIGPROP_STOP) && dfl) {
            if (p->p_flag & P_PPWAIT) break;   // its parent waits for it in vfork
            sigset_del(p->p_siglist, sig);
            p->p_xstat = static_cast<uint16_t>(sig);
            if (p->p_pptr != nullptr && !(p->p_pptr->p_flag & P_NOCLDSTOP))
                proc_signal(p->p_pptr, SIGCHLD, 0);
            proc_make_stopped(p);
        } else {
            run();
        }
        break;
    case SSTOP:
        // SIGKILL ends a stopped process, traced or not: a tracer never holds it back.
        if (sig == SIGKILL) {
            run();
        } else if (p->p_flag & P_TRACED) {
            break;
        } else if (pr & SIGPROP_CONT) {
            if (dfl) sigset_del(p->p_siglist, sig);
            if (action == sig_action::caught)
                run();
            else if (p->p_wchan == nullptr)
                setrunnable(p);
            else
                p->p_stat = SSLEEP;            // back to the sleep the stop interrupted
        } else if (pr & SIGPROP_STOP) {
            sigset_del(p->p_siglist, sig);     // already stopped
        } else if (p->p_wchan != nullptr && (p->p_flag & P_SINTR)) {
            // Out of the sleep: when continued it looks at the signal at once.
            sleep_queue_remove(p);
        }
        break;
    case SONPROC:
        ast_pending = 1;
        break;
    default:
        break;                                 // seen on the way to user mode
    }
    if (lock) spl_restore(s);
}

void pgrp_signal(pgrp* g, int sig, bool tty_only) {
    if (g == nullptr) return;
    for (proc* q = g->pg_members.first; q != nullptr; q = pgrp_member_list::next(q))
        if (!tty_only || (q->p_flag & P_CONTROLT)) proc_signal(q, sig, 1);
}

void pgrp_signal_by_id(pid_t id, int sig) {
    if (id == 0) return;
    pgrp_signal(pgrp_find(id), sig, false);
}

bool sig_is_masked(const proc* p, int sig) {
    return sigset_has(p->p_sigignore, sig) || sigset_has(p->p_sigmask, sig);
}

// At the clock level.
void proc_make_stopped(proc* p) {
    spl_assert(IPL_CLOCK);
    p->p_stat = SSTOP;
    p->p_flag &= ~P_WAITED;
    if (p->p_pptr != nullptr) wakeup_channel(p->p_pptr);
}

// In p's own context.
int issignal(proc* p) {
    if (p->p_flag & P_SINTR) spl_assert(IPL_CLOCK);
    for (;;) {
        sigset_t cand = p->p_siglist;
        sigset_minus(cand, p->p_sigmask);
        if (p->p_flag & P_PPWAIT) sigset_minus(cand, stopsigmask);
        // SIGKILL first, whatever else is pending: nothing may stop the process before it.
        int sig = sigset_has(cand, SIGKILL) ? SIGKILL : sigset_first(cand);
        if (sig == 0 || sig >= NSIG) {
            p->p_sigcheck = 0;
            return 0;
        }
        sigset_del(p->p_siglist, sig);
        const bool traced = (p->p_flag & P_TRACED) != 0;
        if (sigset_has(p->p_sigignore, sig) && !traced) continue;

        if (traced && !(p->p_flag & P_PPWAIT) && sig != SIGKILL) {
            // Let the tracer look: it may change the signal, or cancel it with 0. SIGKILL
            // is never shown to it, and one that came during the stop ends the process.
            stop_self(p, sig, !(p->p_flag & P_FSTRACE));
            if (sigset_has(p->p_siglist, SIGKILL)) continue;
            if (!(p->p_flag & P_TRACED) || p->p_xstat == 0) continue;
            sig = p->p_xstat;
            if (sig >= NSIG || sigset_has(p->p_sigmask, sig)) continue;
            sigset_del(p->p_siglist, sig);
        }

        const uint32_t pr = prop(sig);
        const uint32_t handler = p->p_sigacts->sa_actions[sig].sa_handler;
        if (handler == SIG_HANDLER_DEFAULT) {
            if (p->p_pid <= 1) continue;       // the swapper and init ignore defaults
            if (pr & SIGPROP_STOP) {
                if ((p->p_flag & P_TRACED) || ((pr & SIGPROP_TTYSTOP) && orphaned(p))) continue;
                stop_self(p, sig, p->p_pptr != nullptr && !(p->p_pptr->p_flag & P_NOCLDSTOP));
                continue;
            }
            if (pr & SIGPROP_IGNORE) continue;
        } else if (handler == SIG_HANDLER_IGNORE) {
            if (!(pr & SIGPROP_CONT) && !(p->p_flag & P_TRACED)) printf("issignal\n");
            continue;
        }
        sigset_add(p->p_siglist, sig);
        check_signals(p);
        return sig;
    }
}

// The current process, on its way to user mode.
void sig_post(int sig) {
    proc* p = curproc;
    sigacts* ps = p->p_sigacts;
    sigset_del(p->p_siglist, sig);
    const uint32_t handler = ps->sa_actions[sig].sa_handler;
    if (handler == SIG_HANDLER_DEFAULT) {
        signal_exit(p, sig);
        return;
    }
    sigset_t returnmask;
    if (p->p_sigctx_flags & SIGCTX_OLDMASK) {
        returnmask = p->p_oldmask;
        p->p_sigctx_flags &= ~SIGCTX_OLDMASK;
    } else {
        returnmask = p->p_sigmask;
    }
    ++p->p_stats->p_ru.ru_nsignals;
    uint32_t code = 0;
    if (sig == p->p_lasttrap_sig) {
        code = p->p_lasttrap_code;
        p->p_lasttrap_sig = 0;
        p->p_lasttrap_code = 0;
    }
    send_signal(p, handler, sig, returnmask, code);
    after_delivery(p, sig);
}

// A frame can only be built on the running process's stack: a trap signal for another
// process (the FPU's error interrupt names the unit's owner) waits for its own way out.
//
// A trap signal the process ignores or blocks cannot be left for later: the instruction
// that trapped runs again on the way back and traps again, for ever, and a vfork parent
// waits on such a child for ever. Unless a tracer decides, the signal's action goes back to
// the default and the signal is unblocked, so that it ends the process (with a core file
// where the default writes one).
void trap_signal(proc* p, int sig, uint32_t code) {
    const bool traced = p->p_flag & P_TRACED;
    if (p == curproc && !traced && sigset_has(p->p_sigcatch, sig) && !sigset_has(p->p_sigmask, sig)) {
        ++p->p_stats->p_ru.ru_nsignals;
        sigset_t mask = p->p_sigmask;
        send_signal(p, p->p_sigacts->sa_actions[sig].sa_handler, sig, mask, code);
        after_delivery(p, sig);
        return;
    }
    uint32_t s = spl_raise(IPL_CLOCK);
    if (!traced && sig_is_masked(p, sig)) {
        sigset_del(p->p_sigignore, sig);
        sigset_del(p->p_sigmask, sig);
        sigset_del(p->p_sigcatch, sig);
        p->p_sigacts->sa_actions[sig].sa_handler = SIG_HANDLER_DEFAULT;
    }
    p->p_lasttrap_sig = sig;
    p->p_lasttrap_code = code;
    proc_signal(p, sig, 0);
    spl_restore(s);
}

void signal_exit(proc* p, int sig) {
    p->p_acflag |= AXSIG;
    int status = sig;
    if (prop(sig) & SIGPROP_CORE) {
        p->p_lasttrap_sig = sig;
        int e = core_dump_write(p);
        if (e == 0) status |= 0x80;
        if (kern_logsigexit) {
            int uid = p->p_cred != nullptr && p->p_cred->pc_ucred != nullptr
                          ? static_cast<int>(euid_of(p)) : -1;
            if (e == 0)
                log(6, "pid %d (%s), uid %d: exited on signal %d (core dumped)\n",
                    static_cast<int>(p->p_pid), p->p_comm, uid, sig);
            else
                log(6, "pid %d (%s), uid %d: exited on signal %d (core not dumped, err = %d)\n",
                    static_cast<int>(p->p_pid), p->p_comm, uid, sig, e);
        }
    }
    process_exit(p, status);
}

int core_dump_write(proc* p) {
    if (p->p_flag & P_SUGID) return EPERM;
    int64_t pages = 0;
    if (p->p_vmspace != nullptr) pages = int64_t(p->p_vmspace->data_pages) + p->p_vmspace->stack_pages;
    if (pages * PAGE_SIZE + 8192 >= p->p_limit->pl_rlimit[RLIMIT_CORE].rlim_cur) return EFBIG;
    if (core_dump_cwd_check(p) != 0) return EPERM;
    char name[CORENAME_MAX];
    int e = core_name_build(p, name);
    if (e != 0) return e;
    return core_dump_to_file(p, name);
}

int core_name_build(proc* p, char* buf) {
    const char* t = p->p_limit->pl_corename;
    uint32_t len = 0;
    for (uint32_t i = 0; t[i] != '\0' && len < CORENAME_MAX; ++i) {
        if (t[i] != '%' || t[i + 1] == '\0') {
            buf[len++] = t[i];
            continue;
        }
        ++i;
        switch (t[i]) {
        case 'n':
            append(buf, len, p->p_comm, sizeof p->p_comm);
            break;
        case 'p':
            append_decimal(buf, len, p->p_pid);
            break;
        case 't':
            append_decimal(buf, len, p->p_stats != nullptr ? p->p_stats->p_start.tv_sec : 0);
            break;
        case 'u':
            if (p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr)
                append(buf, len, p->p_pgrp->pg_session->s_login, sizeof p->p_pgrp->pg_session->s_login);
            break;
        default:
            buf[len++] = '%';
            if (len < CORENAME_MAX) buf[len++] = t[i];
            break;
        }
    }
    if (len >= CORENAME_MAX) return ENAMETOOLONG;
    buf[len] = '\0';
    return 0;
}

void proc_kill_logged(proc* p, const char* why) {
    log(3, "pid %d was killed: %s\n", static_cast<int>(p->p_pid), why);
    user_printf("sorry, pid %d was killed: %s\n", static_cast<int>(p->p_pid), why);
    proc_signal(p, SIGKILL, 1);
}

int sig_set_action(proc* p, int sig, const sigaction_entry* nsa, sigaction_entry* osa) {
    if (sig <= 0 || sig >= NSIG) return EINVAL;
    sigacts* ps = p->p_sigacts;
    if (osa != nullptr) *osa = ps->sa_actions[sig];
    if (nsa == nullptr) return 0;
    if ((nsa->sa_flags & ~0x7fu) != 0 || (prop(sig) & SIGPROP_CANTMASK)) return EINVAL;

    (void)spl_raise(IPL_CLOCK);
    sigaction_entry& sa = ps->sa_actions[sig];
    sa = *nsa;
    sigset_minus(sa.sa_mask, sigcantmask);
    if (prop(sig) & SIGPROP_NORESET) sa.sa_flags &= ~SA_RESETHAND;
    if (sig == SIGCHLD) {
        if (sa.sa_flags & SA_NOCLDSTOP)
            p->p_flag |= P_NOCLDSTOP;
        else
            p->p_flag &= ~P_NOCLDSTOP;
        if ((sa.sa_flags & SA_NOCLDWAIT) && p->p_pid != 1)
            p->p_flag |= P_NOCLDWAIT;
        else
            p->p_flag &= ~P_NOCLDWAIT;
    }
    if (sa.sa_flags & SA_NODEFER)
        sigset_del(sa.sa_mask, sig);
    else
        sigset_add(sa.sa_mask, sig);
    if (sa.sa_handler == SIG_HANDLER_IGNORE ||
        (sa.sa_handler == SIG_HANDLER_DEFAULT && (prop(sig) & SIGPROP_IGNORE))) {
        sigset_del(p->p_siglist, sig);
        if (sig != SIGCONT) sigset_add(p->p_sigignore, sig);
        sigset_del(p->p_sigcatch, sig);
    } else {
        sigset_del(p->p_sigignore, sig);
        if (sa.sa_handler == SIG_HANDLER_DEFAULT)
            sigset_del(p->p_sigcatch, sig);
        else
            sigset_add(p->p_sigcatch, sig);
    }
    spl0();
    return 0;
}

int sig_procmask(proc* p, int how, const sigset_t* nss, sigset_t* oss) {
    if (oss != nullptr) *oss = p->p_sigmask;
    if (nss == nullptr) return 0;
    (void)spl_raise(IPL_CLOCK);
    switch (how) {
    case SIG_BLOCK:
        sigset_or(p->p_sigmask, *nss);
        break;
    case SIG_UNBLOCK:
        sigset_minus(p->p_sigmask, *nss);
        check_signals(p);
        break;
    case SIG_SETMASK:
        p->p_sigmask = *nss;
        check_signals(p);
        break;
    default:
        spl0();
        return EINVAL;
    }
    sigset_minus(p->p_sigmask, sigcantmask);
    spl0();
    return 0;
}

// May sleep.
int sig_suspend(proc* p, const sigset_t* mask) {
    assert_may_sleep();
    if (mask != nullptr) {
        p->p_oldmask = p->p_sigmask;
        p->p_sigctx_flags |= SIGCTX_OLDMASK;
        (void)spl_raise(IPL_CLOCK);
        p->p_sigmask = *mask;
        check_signals(p);
        sigset_minus(p->p_sigmask, sigcantmask);
        spl0();
    }
    while (timed_sleep(p->p_sigacts, PPAUSE | PCATCH, "pause", 0, nullptr) == 0) {
    }
    return EINTR;
}

int sig_altstack(proc* p, const signal_stack* nss, signal_stack* oss) {
    if (oss != nullptr) *oss = p->p_sigstk;
    if (nss == nullptr) return 0;
    if (nss->ss_flags & ~(SS_ONSTACK | SS_DISABLE)) return EINVAL;
    if (nss->ss_flags & SS_DISABLE) {
        if (p->p_sigstk.ss_flags & SS_ONSTACK) return EINVAL;
    } else if (nss->ss_size < 8192) {
        return ENOMEM;
    }
    p->p_sigstk = *nss;
    return 0;
}

bool sig_may_signal(const proc* p, const proc* q, int sig) {
    const uid_t euid = euid_of(p), ruid = p->p_cred->p_ruid;
    const uid_t qeuid = euid_of(q), qruid = q->p_cred->p_ruid;
    if (euid == 0) return true;
    if (ruid == qruid || ruid == qeuid || euid == qruid || euid == qeuid) return true;
    return sig == SIGCONT && p->p_pgrp != nullptr && q->p_pgrp != nullptr &&
           p->p_pgrp->pg_session != nullptr && p->p_pgrp->pg_session == q->p_pgrp->pg_session;
}

namespace {
// Members of a group that a kill or an owner check may reach: processes 0 and 1 and system
// processes are skipped. Calls fn(q) for each permitted one; returns how many there were.
template <class Fn>
int for_permitted_members(const proc* p, pgrp* g, int sig, Fn fn) {
    int found = 0;
    for (proc* q = g->pg_members.first; q != nullptr; q = pgrp_member_list::next(q)) {
        if (q->p_pid <= 1 || (q->p_flag & P_SYSTEM) || !sig_may_signal(p, q, sig)) continue;
        ++found;
        fn(q);
    }
    return found;
}
}  // namespace

int sig_owner_check(const proc* p, pid_t owner) {
    if (owner == 0) return 0;
    if (owner > 0) {
        proc* q = proc_find(owner);
        if (q == nullptr) return ESRCH;
        return sig_may_signal(p, q, SIGIO) ? 0 : EPERM;
    }
    pgrp* g = pgrp_find(-owner);
    if (g == nullptr) return ESRCH;
    return for_permitted_members(p, g, SIGIO, [](proc*) {}) != 0 ? 0 : EPERM;
}

int sys_kill(proc* p, const sys_kill_args* uap, int32_t*) {
    const int sig = uap->signum;
    if (static_cast<uint32_t>(sig) >= uint32_t(NSIG)) return EINVAL;
    const pid_t pid = uap->pid;
    if (pid > 0) {
        proc* q = proc_find(pid);
        if (q == nullptr) return ESRCH;
        if (!sig_may_signal(p, q, sig)) return EPERM;
        if (sig != 0) proc_signal(q, sig, 1);
        return 0;
    }
    int found = 0;
    if (pid == -1) {
        proc_list_lock_read();
        for (proc* q = allproc.first; q != nullptr; q = proc_list::next(q)) {
            if (q->p_pid <= 1 || (q->p_flag & P_SYSTEM) || q == p || !sig_may_signal(p, q, sig)) continue;
            ++found;
            if (sig != 0) proc_signal(q, sig, 1);
        }
        proc_list_unlock_read();
    } else {
        pgrp* g = pid == 0 ? p->p_pgrp : pgrp_find(-pid);
        if (g == nullptr) return ESRCH;
        found = for_permitted_members(p, g, sig, [sig](proc* q) {
            if (sig != 0 && q->p_stat != SZOMB && q->p_stat != SDEAD) proc_signal(q, sig, 1);
        });
    }
    return found != 0 ? 0 : ESRCH;
}

namespace {
// The calls that take an optional new value and hand back the old one: copy in, act, copy out.
template <class T, class Fn>
int exchange_with_user(vaddr_t unew, vaddr_t uold, Fn act) {
    T nv, ov;
    if (unew != 0) {
        int e = copy_from_user(reinterpret_cast<const void*>(unew), &nv, sizeof nv);
        if (e != 0) return e;
    }
    int e = act(unew != 0 ? &nv : nullptr, uold != 0 ? &ov : nullptr);
    if (e != 0) return e;
    if (uold != 0) return copy_to_user(&ov, reinterpret_cast<void*>(uold), sizeof ov);
    return 0;
}
}  // namespace

int sys_sigaction(proc* p, const sys_sigaction_args* uap, int32_t*) {
    return exchange_with_user<sigaction_entry>(uap->nsa, uap->osa, [&](auto* nsa, auto* osa) {
        return sig_set_action(p, uap->signum, nsa, osa);
    });
}

int sys_sigpending(proc* p, const sys_sigpending_args* uap, int32_t*) {
    sigset_t ss = p->p_siglist;
    return copy_to_user(&ss, reinterpret_cast<void*>(uap->set), sizeof ss);
}

int sys_sigprocmask(proc* p, const sys_sigprocmask_args* uap, int32_t*) {
    return exchange_with_user<sigset_t>(uap->set, uap->oset, [&](auto* nss, auto* oss) {
        return sig_procmask(p, uap->how, nss, oss);
    });
}

// May sleep.
int sys_sigsuspend(proc* p, const sys_sigsuspend_args* uap, int32_t*) {
    return exchange_with_user<sigset_t>(uap->set, 0, [&](auto* ss, auto*) { return sig_suspend(p, ss); });
}

int sys_sigaltstack(proc* p, const sys_sigaltstack_args* uap, int32_t*) {
    return exchange_with_user<signal_stack>(uap->nss, uap->oss, [&](auto* nss, auto* oss) {
        return sig_altstack(p, nss, oss);
    });
}
