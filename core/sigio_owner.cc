// Owners of asynchronous-I/O signals: accepted by the kill rule when named, and delivered
// only to the processes the namer may signal, by the ids it had when it named them.
#include "core/sigio_owner.h"

#include "core/kern_sig.h"
#include "core/param.h"
#include "core/proc.h"

namespace {

// The kill rule for a signal other than SIGCONT, with the setter's recorded ids.
bool setter_may_signal(const sigio_setter& s, const proc* q) {
    if (s.ss_euid == 0) return true;
    const uid_t qr = q->p_cred->p_ruid, qe = q->p_cred->pc_ucred->cr_uid;
    return s.ss_ruid == qr || s.ss_ruid == qe || s.ss_euid == qr || s.ss_euid == qe;
}

bool alive(const proc* q) { return q->p_stat != SZOMB && q->p_stat != SDEAD; }

}  // namespace

void sigio_setter_record(sigio_setter* s, const proc* p) {
    s->ss_ruid = p->p_cred->p_ruid;
    s->ss_euid = p->p_cred->pc_ucred->cr_uid;
}

int sigio_owner_accept(const proc* p, pid_t owner, sigio_setter* s) {
    if (owner == sigio_no_owner_id) return ESRCH;
    int error = sig_owner_check(p, owner);
    if (error == 0) sigio_setter_record(s, p);
    return error;
}

void sigio_signal(pid_t owner, const sigio_setter& s, int sig) {
    if (owner > 0) {
        proc* q = proc_find(owner);
        if (q != nullptr && alive(q) && setter_may_signal(s, q)) proc_signal(q, sig, 1);
        return;
    }
    if (owner == 0 || owner == sigio_no_owner_id) return;
    pgrp* g = pgrp_find(-owner);
    if (g == nullptr) return;
    // As kill does for a group: processes 0 and 1 and system processes are left out.
    for (proc* q = g->pg_members.first; q != nullptr; q = pgrp_member_list::next(q)) {
        if (q->p_pid <= 1 || (q->p_flag & P_SYSTEM) || !alive(q) || !setter_may_signal(s, q)) continue;
        proc_signal(q, sig, 1);
    }
}
