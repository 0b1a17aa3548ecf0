// Unmounting a busy mount: the common end of the unmount system call and of the shutdown's
// unmount of every file system.
//
// Rules:
// - Process context; may sleep (the mount's lock drain, the file system's sync and unmount).
// - Lock order: syncer_lock, then the mount's lock; the caller holds syncer_lock exclusively
//   and the mount busy (shared); both are consumed here.
// - A mount is freed only after every process waiting in vfs_busy has seen MNT_GONE.
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/cred.h"
#include "core/kern_synch.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vnode.h"

namespace {
// Wakes the processes waiting to busy the mount and waits until each has gone.
void drain_busy_waiters(mount* mp, const char* wmesg) {
    while (mp->mnt_wcnt > 0) {
        wakeup(mp);
        (void)timed_sleep(&mp->mnt_wcnt, PVFS, wmesg, 0, nullptr);
    }
}
}  // namespace

// Process context; may sleep.
int dounmount(mount* mp, int flags, proc* p) {
    assert_may_sleep();
    vfs_unbusy(mp);
    bool syncer_held = true;
    if (mp->mnt_syncer == nullptr) {
        (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
        syncer_held = false;
    }
    mp->mnt_flag |= MNT_UNMOUNT;
    mp->mnt_unmounter = p;
    (void)lockmgr(&mp->mnt_lock, LK_DRAIN, nullptr);

    uint32_t async = mp->mnt_flag & MNT_ASYNC;
    mp->mnt_flag &= ~MNT_ASYNC;
    cache_purgevfs(mp);
    if (mp->mnt_syncer != nullptr) vfs_deallocate_syncvnode(mp);
    int error = 0;
    cred* cr = p != nullptr && p->p_cred != nullptr ? p->p_cred->pc_ucred : nullptr;
    if ((mp->mnt_flag & MNT_RDONLY) || (error = mp->mnt_op->vfs_sync(mp, MNT_WAIT, cr, p)) == 0 ||
        (flags & MNT_FORCE))
        error = mp->mnt_op->vfs_unmount(mp, flags, p);

    if (error != 0) {
        // The mount stays as it was, MNT_ASYNC included, with a syncer vnode again unless it
        // is read-only or asynchronous.
        mp->mnt_flag |= async;
        if (!(mp->mnt_flag & (MNT_RDONLY | MNT_ASYNC)) && mp->mnt_syncer == nullptr)
            (void)vfs_allocate_syncvnode(mp);
        mp->mnt_flag &= ~MNT_UNMOUNT;
        mp->mnt_unmounter = nullptr;
        (void)lockmgr(&mp->mnt_lock, LK_RELEASE | LK_REENABLE, nullptr);
        if (syncer_held) (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
        drain_busy_waiters(mp, "mntwcnt1");
        return error;
    }

    dlist_remove<mount, &mount::mnt_list>(mountlist, mp);
    if (vnode* coveredvp = mp->mnt_vnodecovered; coveredvp != nullptr) {
        coveredvp->v_mountedhere() = nullptr;
        vrele(coveredvp);
    }
    --mp->mnt_op->vfs_refcount;
    if (!mp->mnt_vnodelist.empty()) panic("unmount: dangling vnode");
    mp->mnt_flag |= MNT_GONE;
    (void)lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr);
    if (syncer_held) (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
    drain_busy_waiters(mp, "mntwcnt2");
    free(mp, M_MOUNT);
    return 0;
}
