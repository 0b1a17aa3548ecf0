// Weak stand-ins for what the process and scheduler code needs from subsystems that are not
// there yet; each real definition replaces its stand-in when it lands.
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/proc.h"

// Nothing reaps yet: a dead process's records stay where they are.
[[gnu::weak]] void process_exit_queue(proc*) {}

// Signals: post into the pending set and wake an interruptible sleeper; hand out the lowest
// pending unblocked signal.
[[gnu::weak]] void proc_signal(proc* p, int sig, int) {
    sigset_add(p->p_siglist, sig);
    p->p_sigcheck = 1;
    if (p->p_stat == SSLEEP && (p->p_flag & P_SINTR) && !sigset_has(p->p_sigmask, sig))
        setrunnable(p);
}

[[gnu::weak]] void pgrp_signal(pgrp* g, int sig, int tty_only) {
    if (g == nullptr) return;
    for (proc* p = g->pg_members.first; p != nullptr; p = pgrp_member_list::next(p))
        if (!tty_only || (p->p_flag & P_CONTROLT)) proc_signal(p, sig, 1);
}

[[gnu::weak]] void pgrp_signal_by_id(pid_t pgid, int sig) {
    pgrp* g = pgrp_find(pgid);
    if (g == nullptr) return;
    for (proc* p = g->pg_members.first; p != nullptr; p = pgrp_member_list::next(p))
        proc_signal(p, sig, 1);
}

[[gnu::weak]] void sig_post(int) {}

[[gnu::weak]] int issignal(proc* p) {
    for (int sig = 1; sig <= NSIG; ++sig) {
        if (sigset_has(p->p_siglist, sig) && !sigset_has(p->p_sigmask, sig)) {
            sigset_del(p->p_siglist, sig);
            return sig;
        }
    }
    p->p_sigcheck = 0;
    return 0;
}
