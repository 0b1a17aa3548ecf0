// Credentials and the identity system calls.
//
// Rules:
// - Every change of an id or of the group list makes the `cred` private first
//   (cred_copy_on_write) and ends with proc_set_sugid.
// - Privilege is tested only with superuser_check, which records its use in the process's
//   accounting flags.
#include "core/cred.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc_types.h"
#include "core/param.h"
#include "core/proc.h"

int securelevel = -1;

int superuser_check(const cred* cr, uint16_t* acflag) {
    if (cr->cr_uid != 0) return EPERM;
    if (acflag != nullptr) *acflag |= ASU;
    return 0;
}

int proc_superuser_check(proc* p) {
    if (p == nullptr || p->p_cred == nullptr) return EPERM;
    return superuser_check(p->p_cred->pc_ucred, &p->p_acflag);
}

cred* cred_alloc() {
    auto* cr = static_cast<cred*>(malloc(sizeof(cred), M_CRED, M_ZERO));
    cr->cr_ref = 1;
    return cr;
}

void cred_release(cred* cr) {
    if (--cr->cr_ref == 0) free(cr, M_CRED);
}

cred* cred_copy_on_write(cred* cr) {
    if (cr->cr_ref == 1) return cr;
    cred* n = cred_alloc();
    *n = *cr;
    n->cr_ref = 1;
    cred_release(cr);
    return n;
}

cred* cred_duplicate(const cred* cr) {
    cred* n = cred_alloc();
    *n = *cr;
    n->cr_ref = 1;
    return n;
}

void cred_from_external(cred* out, const cred_external* ext) {
    out->cr_ref = 0;
    out->cr_uid = ext->cx_uid;
    out->cr_gid = ext->cx_gid;
    out->cr_ngroups = ext->cx_ngroups;
    memcpy(out->cr_groups, ext->cx_groups, sizeof out->cr_groups);
}

int cred_group_member(gid_t gid, const cred* cr) {
    for (uint32_t i = 0; i < cr->cr_ngroups && i < uint32_t(NGROUPS); ++i)
        if (cr->cr_groups[i] == gid) return 1;
    return 0;
}

namespace {

inline cred* ucred(proc* p) { return p->p_cred->pc_ucred; }

// The private credential of p, ready to be written.
cred* writable_cred(proc* p) {
    pcred* pc = p->p_cred;
    return pc->pc_ucred = cred_copy_on_write(pc->pc_ucred);
}

inline int su(proc* p) { return superuser_check(ucred(p), &p->p_acflag); }

// Moves one process count from the real uid to `to`.
void move_proccnt(proc* p, uid_t to) {
    (void)chgproccnt(p->p_cred->p_ruid, -1);
    (void)chgproccnt(to, 1);
}

}  // namespace

int sys_getpid(proc* p, const void*, int32_t* retval) {
    retval[0] = p->p_pid;
    return 0;
}
int sys_getpid_with_ppid(proc* p, const void*, int32_t* retval) {
    retval[0] = p->p_pid;
    retval[1] = p->p_pptr->p_pid;
    return 0;
}
int sys_getppid(proc* p, const void*, int32_t* retval) {
    retval[0] = p->p_pptr->p_pid;
    return 0;
}
int sys_getpgrp(proc* p, const void*, int32_t* retval) {
    retval[0] = p->p_pgrp->pg_id;
    return 0;
}

int sys_getsid(proc* p, const sys_getsid_args* uap, int32_t* retval) {
    if (uap->pid != 0 && (p = proc_find(uap->pid)) == nullptr) return ESRCH;
    retval[0] = p->p_pgrp->pg_session->s_sid;
    return 0;
}

int sys_getpgid(proc* p, const sys_getpgid_args* uap, int32_t* retval) {
    if (uap->pid != 0 && (p = proc_find(uap->pid)) == nullptr) return ESRCH;
    retval[0] = p->p_pgrp->pg_id;
    return 0;
}

int sys_getuid(proc* p, const void*, int32_t* retval) {
    retval[0] = static_cast<int32_t>(p->p_cred->p_ruid);
    return 0;
}
int sys_getuid_with_euid(proc* p, const void*, int32_t* retval) {
    retval[0] = static_cast<int32_t>(p->p_cred->p_ruid);
    retval[1] = static_cast<int32_t>(ucred(p)->cr_uid);
    return 0;
}
int sys_geteuid(proc* p, const void*, int32_t* retval) {
    retval[0] = static_cast<int32_t>(ucred(p)->cr_uid);
    return 0;
}
int sys_getgid(proc* p, const void*, int32_t* retval) {
    retval[0] = static_cast<int32_t>(p->p_cred->p_rgid);
    return 0;
}
int sys_getgid_with_egid(proc* p, const void*, int32_t* retval) {
    retval[0] = static_cast<int32_t>(p->p_cred->p_rgid);
    retval[1] = static_cast<int32_t>(ucred(p)->cr_gid);
    return 0;
}
int sys_getegid(proc* p, const void*, int32_t* retval) {
    retval[0] = static_cast<int32_t>(ucred(p)->cr_gid);
    return 0;
}

int sys_getgroups(proc* p, const sys_getgroups_args* uap, int32_t* retval) {
    const cred* cr = ucred(p);
    uint32_t n = cr->cr_ngroups;
    uint32_t size = static_cast<uint32_t>(uap->gidsetsize);
    if (size == 0) {
        retval[0] = static_cast<int32_t>(n);
        return 0;
    }
    if (size < n) return EINVAL;
    int error = copy_to_user(cr->cr_groups, reinterpret_cast<void*>(uap->gidset), n * sizeof(gid_t));
    if (error) return error;
    retval[0] = static_cast<int32_t>(n);
    return 0;
}

int sys_setgroups(proc* p, const sys_setgroups_args* uap, int32_t*) {
    if (int error = su(p)) return error;
    uint32_t n = static_cast<uint32_t>(uap->gidsetsize);
    if (n > uint32_t(NGROUPS)) return EINVAL;
    gid_t groups[NGROUPS];
    if (int error = copy_from_user(reinterpret_cast<const void*>(uap->gidset), groups, n * sizeof(gid_t)))
        return error;
    const cred* cur = ucred(p);
    if (cur->cr_ngroups == n && memcmp(cur->cr_groups, groups, n * sizeof(gid_t)) == 0) return 0;
    cred* cr = writable_cred(p);
    memcpy(cr->cr_groups, groups, n * sizeof(gid_t));
    cr->cr_ngroups = static_cast<uint16_t>(n);
    proc_set_sugid(p);
    return 0;
}

int sys_issetugid(proc* p, const void*, int32_t* retval) {
    retval[0] = (p->p_flag & P_SUGID) ? 1 : 0;
    return 0;
}

int sys_setsid(proc* p, const void*, int32_t* retval) {
    if (p->p_pgrp->pg_id == p->p_pid || pgrp_find(p->p_pid) != nullptr) return EPERM;
    if (int error = pgrp_enter(p, p->p_pid, true)) return error;
    retval[0] = p->p_pid;
    return 0;
}

int sys_setpgid(proc* p, const sys_setpgid_args* uap, int32_t*) {
    pid_t pgid = uap->pgid;
    if (pgid < 0) return EINVAL;
    proc* t = p;
    if (uap->pid != 0 && uap->pid != p->p_pid) {
        t = proc_find(uap->pid);
        if (t == nullptr || !proc_is_inferior(t, p)) return ESRCH;
        if (t->p_pgrp->pg_session != p->p_pgrp->pg_session) return EPERM;
        if (t->p_flag & P_EXEC) return EACCES;
    }
    if (t->p_pgrp->pg_session->s_leader == t) return EPERM;
    if (pgid == 0) {
        pgid = t->p_pid;
    } else if (pgid != t->p_pid) {
        pgrp* g = pgrp_find(pgid);
        if (g == nullptr || g->pg_session != p->p_pgrp->pg_session) return EPERM;
    }
    return pgrp_enter(t, pgid, false);
}

int sys_setuid(proc* p, const sys_setuid_args* uap, int32_t*) {
    pcred* pc = p->p_cred;
    uid_t uid = uap->uid;
    if (uid != pc->p_ruid)
        if (int error = su(p)) return error;
    if (pc->p_ruid == uid && pc->p_svuid == uid && pc->pc_ucred->cr_uid == uid) return 0;
    move_proccnt(p, uid);
    writable_cred(p)->cr_uid = uid;
    pc->p_ruid = uid;
    pc->p_svuid = uid;
    proc_set_sugid(p);
    return 0;
}

int sys_seteuid(proc* p, const sys_setuid_args* uap, int32_t*) {
    pcred* pc = p->p_cred;
    uid_t euid = uap->uid;
    if (euid != pc->p_ruid && euid != pc->p_svuid)
        if (int error = su(p)) return error;
    if (pc->pc_ucred->cr_uid == euid) return 0;
    writable_cred(p)->cr_uid = euid;
    proc_set_sugid(p);
    return 0;
}

int sys_setreuid(proc* p, const sys_setreuid_args* uap, int32_t*) {
    pcred* pc = p->p_cred;
    constexpr int32_t KEEP = -1;
    uid_t ruid = static_cast<uid_t>(uap->ruid), euid = static_cast<uid_t>(uap->euid);
    if (uap->ruid != KEEP && ruid != pc->p_ruid && ruid != pc->pc_ucred->cr_uid)
        if (int error = su(p)) return error;
    if (uap->euid != KEEP && euid != pc->p_ruid && euid != pc->pc_ucred->cr_uid && euid != pc->p_svuid)
        if (int error = su(p)) return error;
    bool changed = false;
    if (uap->euid != KEEP && euid != pc->pc_ucred->cr_uid) {
        writable_cred(p)->cr_uid = euid;
        changed = true;
    }
    if (uap->ruid != KEEP && (ruid != pc->p_ruid || pc->p_svuid != pc->pc_ucred->cr_uid)) {
        move_proccnt(p, ruid);
        pc->p_ruid = ruid;
        pc->p_svuid = pc->pc_ucred->cr_uid;
        changed = true;
    }
    if (changed) proc_set_sugid(p);
    return 0;
}

int sys_setgid(proc* p, const sys_setgid_args* uap, int32_t*) {
    pcred* pc = p->p_cred;
    gid_t gid = uap->gid;
    if (gid != pc->p_rgid)
        if (int error = su(p)) return error;
    if (pc->p_rgid == gid && pc->p_svgid == gid && pc->pc_ucred->cr_gid == gid) return 0;
    writable_cred(p)->cr_gid = gid;
    pc->p_rgid = gid;
    pc->p_svgid = gid;
    proc_set_sugid(p);
    return 0;
}

int sys_setegid(proc* p, const sys_setgid_args* uap, int32_t*) {
    pcred* pc = p->p_cred;
    gid_t egid = uap->gid;
    if (egid != pc->p_rgid && egid != pc->p_svgid)
        if (int error = su(p)) return error;
    if (pc->pc_ucred->cr_gid == egid) return 0;
    writable_cred(p)->cr_gid = egid;
    proc_set_sugid(p);
    return 0;
}

int sys_setregid(proc* p, const sys_setregid_args* uap, int32_t*) {
    pcred* pc = p->p_cred;
    constexpr int32_t KEEP = -1;
    gid_t rgid = static_cast<gid_t>(uap->rgid), egid = static_cast<gid_t>(uap->egid);
    if (uap->rgid != KEEP && rgid != pc->p_rgid && rgid != pc->pc_ucred->cr_gid)
        if (int error = su(p)) return error;
    if (uap->egid != KEEP && egid != pc->p_rgid && egid != pc->pc_ucred->cr_gid && egid != pc->p_svgid)
        if (int error = su(p)) return error;
    bool changed = false;
    if (uap->egid != KEEP && egid != pc->pc_ucred->cr_gid) {
        writable_cred(p)->cr_gid = egid;
        changed = true;
    }
    if (uap->rgid != KEEP && (rgid != pc->p_rgid || pc->p_svgid != pc->pc_ucred->cr_gid)) {
        pc->p_rgid = rgid;
        pc->p_svgid = pc->pc_ucred->cr_gid;
        changed = true;
    }
    if (changed) proc_set_sugid(p);
    return 0;
}

int sys_getlogin(proc* p, const sys_getlogin_args* uap, int32_t*) {
    session* s = p->p_pgrp->pg_session;
    uint32_t len = uap->namelen;
    if (len > sizeof s->s_login) len = sizeof s->s_login;
    return copy_to_user(s->s_login, reinterpret_cast<void*>(uap->namebuf), len);
}

int sys_setlogin(proc* p, const sys_setlogin_args* uap, int32_t*) {
    if (int error = su(p)) return error;
    session* s = p->p_pgrp->pg_session;
    char name[sizeof s->s_login];
    int error = copy_string_from_user(reinterpret_cast<const void*>(uap->namebuf), name, sizeof name, nullptr);
    if (error == ENAMETOOLONG) return EINVAL;
    if (error) return error;
    memset(s->s_login, 0, sizeof s->s_login);
    memcpy(s->s_login, name, strlen(name));
    return 0;
}
