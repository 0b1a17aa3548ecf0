// Process accounting.
//
// Rules:
// - All state changes under acct_lock ("acctlk"), taken exclusively by sys_acct,
//   acct_write_record and the watcher, which lets it go while it sleeps.
#include "core/kern_acct.h"

#include "core/cred.h"
#include "core/kern_clock.h"
#include "core/kern_kthread.h"
#include "core/kern_sig.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/lock.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/resource.h"
#include "core/sleep.h"
#include "core/time.h"
#include "core/uio.h"
#include "arch/i386/intr.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vfs_vnops.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "tty/tty.h"

int acct_state;
int acctsuspend = 2, acctresume = 4, acctchkfreq = 15;

namespace {
lock acct_lock;
vnode* acct_vp;                            // the accounting file
cred* acct_cred;                           // whose rights write it (a reference)
proc* acct_watcher;                        // the "acctwatch" thread, or none

constexpr uint32_t MANTSIZE = 13, EXPSIZE = 3, MAXFRACT = (1u << MANTSIZE) - 1;

void lock_acct() { (void)lockmgr(&acct_lock, LK_EXCLUSIVE, nullptr); }
void unlock_acct() { (void)lockmgr(&acct_lock, LK_RELEASE, nullptr); }
}  // namespace

uint16_t acct_encode_comp(uint32_t sec, uint32_t usec) {
    uint64_t v = uint64_t(sec) * 64 + usec / 15625;
    uint32_t exp = 0;
    bool round = false;
    while (v > MAXFRACT) {
        round = v & (1u << (EXPSIZE - 1));
        v >>= EXPSIZE;
        ++exp;
    }
    if (round && ++v > MAXFRACT) {
        v >>= EXPSIZE;
        ++exp;
    }
    return static_cast<uint16_t>((exp << MANTSIZE) + v);
}

void acct_init() {
    acct_state = ACCT_STOP;
    acct_vp = nullptr;
    acct_cred = nullptr;
    lock_init(&acct_lock, PWAIT, "acctlk", 0, 0);
}

void acct_turn_off() {
    if (acct_vp != nullptr && acct_vp->v_type != VBAD)
        (void)vn_close(acct_vp, FWRITE, acct_cred, nullptr);
    acct_vp = nullptr;
    if (acct_cred != nullptr) cred_release(acct_cred);
    acct_cred = nullptr;
    acct_state = ACCT_STOP;
}

int acct_check_space() {
    statfs sb{};
    mount* mp = acct_vp->v_mount;
    int error = mp->mnt_op->vfs_statfs(mp, &sb, nullptr);
    if (error != 0) return error;
    switch (acct_state) {
    case ACCT_ACTIVE:
        if (sb.f_bavail <= acctsuspend * sb.f_blocks / 100) {
            acct_state = ACCT_SUSPENDED;
            log(LOG_NOTICE, "Accounting suspended\n");
        }
        break;
    case ACCT_SUSPENDED:
        if (sb.f_bavail > acctresume * sb.f_blocks / 100) {
            acct_state = ACCT_ACTIVE;
            log(LOG_NOTICE, "Accounting resumed\n");
        }
        break;
    default:
        break;
    }
    return 0;
}

void acctwatch(void*) {
    log(LOG_NOTICE, "Accounting started\n");
    lock_acct();
    for (;;) {
        if (acct_state == ACCT_STOP) {
            acct_watcher = nullptr;
            unlock_acct();
            kthread_exit(0);
        }
        if (acct_vp->v_type == VBAD) {
            log(LOG_NOTICE, "Accounting terminated\n");
            acct_turn_off();
            continue;
        }
        (void)acct_check_space();
        unlock_acct();
        (void)timed_sleep(&acct_watcher, PSWP, "actwat", acctchkfreq * hz, nullptr);
        lock_acct();
    }
}

int sys_acct(proc* p, const sys_acct_args* uap, int32_t*) {
    int error = superuser_check(p->p_cred->pc_ucred, &p->p_acflag);
    if (error != 0) return error;
    vnode* vp = nullptr;
    if (uap->path != nullptr) {
        nameidata nd;
        NDINIT(&nd, LOOKUP, NOFOLLOW, UIO_USERSPACE, uap->path, p);
        error = vn_open(&nd, FWRITE, 0);
        if (error != 0) return error;
        vp = nd.ni_vp;
        (void)VOP_UNLOCK(vp, 0);
        if (vp->v_type != VREG) {
            (void)vn_close(vp, FWRITE, p->p_cred->pc_ucred, p);
            return EACCES;
        }
    }
    lock_acct();
    acct_turn_off();
    if (vp == nullptr) {
        unlock_acct();
        return 0;
    }
    acct_state = ACCT_ACTIVE;
    acct_vp = vp;
    acct_cred = p->p_cred->pc_ucred;
    ++acct_cred->cr_ref;
    error = acct_check_space();
    if (error != 0) {
        acct_turn_off();
    } else if (acct_watcher == nullptr) {
        error = kthread_create_named(acctwatch, nullptr, &acct_watcher, "acctwatch");
        if (error != 0) acct_turn_off();
    }
    unlock_acct();
    return error;
}

int acct_write_record(proc* p) {
    lock_acct();
    if (acct_state != ACCT_ACTIVE) {
        unlock_acct();
        return 0;
    }
    // The write must not be refused by the exiting process's own file-size limit.
    plimit* shared = nullptr;
    if (p->p_limit->pl_refcnt > 1) {
        shared = p->p_limit;
        p->p_limit = plimit_copy(shared);
    }
    p->p_limit->pl_rlimit[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;

    acct_record r{};
    memcpy(r.ac_comm, p->p_comm, sizeof r.ac_comm);
    timeval ut, st;
    proc_cpu_times(p, &ut, &st, nullptr);
    r.ac_utime = acct_encode_comp(static_cast<uint32_t>(ut.tv_sec), static_cast<uint32_t>(ut.tv_usec));
    r.ac_stime = acct_encode_comp(static_cast<uint32_t>(st.tv_sec), static_cast<uint32_t>(st.tv_usec));
    timeval start = p->p_stats->p_start;
    r.ac_btime = static_cast<uint32_t>(start.tv_sec);
    timeval now;
    {
        spl_guard s(IPL_CLOCK);
        now = time_of_day;
    }
    timeval el = timeval_sub(now, start);
    if (el.tv_sec < 0) el = {0, 0};
    r.ac_etime = acct_encode_comp(static_cast<uint32_t>(el.tv_sec), static_cast<uint32_t>(el.tv_usec));
    r.ac_uid = p->p_cred->p_ruid;
    r.ac_gid = p->p_cred->p_rgid;
    // Average memory: the integral sizes over the run time in clock ticks.
    const rusage& ru = p->p_stats->p_ru;
    int64_t ticks = (int64_t(ut.tv_sec) + st.tv_sec) * hz + (int64_t(ut.tv_usec) + st.tv_usec) / tick;
    int64_t mem = int64_t(ru.ru_ixrss) + ru.ru_idrss + ru.ru_isrss;
    r.ac_mem = ticks != 0 ? static_cast<uint16_t>(mem / ticks) : 0;
    r.ac_io = acct_encode_comp(static_cast<uint32_t>(ru.ru_inblock + ru.ru_oublock), 0);
    r.ac_tty = NODEV;
    if ((p->p_flag & P_CONTROLT) && p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr &&
        p->p_pgrp->pg_session->s_ttyp != nullptr)
        r.ac_tty = p->p_pgrp->pg_session->s_ttyp->tty_device_number;
    r.ac_flag = static_cast<uint8_t>(p->p_acflag);

    (void)VOP_LEASE(acct_vp, p, p->p_cred->pc_ucred, LEASE_WRITE);
    int error = vn_rdwr(UIO_WRITE, acct_vp, &r, sizeof r, 0, UIO_SYSSPACE, IO_APPEND | IO_UNIT,
                        acct_cred, nullptr, p);
    if (error != 0) log(LOG_ERR, "Accounting: write failed %d\n", error);

    if (shared != nullptr) {
        plimit_release(p->p_limit);
        p->p_limit = shared;
    }
    unlock_acct();
    return error;
}
