// The syncer: a wheel of one vnode list per second. A vnode with delayed writes is queued a
// delay ahead; the "ioflush" thread visits one slot a second and fsyncs each vnode in it
// lazily. Every mount has a syncer vnode of its own on the wheel that, when visited, has the
// file system sync its metadata.
//
// Rules:
// - The wheel changes only at IPL_BIO: buffer completion takes vnodes off it from disk
//   interrupts.
// - syncer_lock is held exclusively for a whole pass and by unmount, so that a file system
//   is never unmounted in the middle of a pass.
// - The syncer never waits for a vnode lock: a vnode locked at its visit is re-queued.
#include "fs/vfs/syncer.h"

#include "arch/i386/intr.h"
#include "core/cred.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lock.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/time.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

int syncer_maxdelay = SYNCER_MAXDELAY;
int syncdelay = 30;
int filedelay = 30;
int dirdelay = 15;
int metadelay = 10;
int rushjob;
int stat_rush;
int syncer_delayno;
lock syncer_lock;
proc* updateproc;
syncer_list syncer_workitem_pending[SYNCER_LAST];
vop_t* sync_vnodeop_p;

namespace {
int spread_start, spread_incr, spread_next;    // where the next syncer vnode goes
}  // namespace

void vn_initialize_syncerd() {
    for (syncer_list& slot : syncer_workitem_pending) slot.init();
    syncer_delayno = 0;
    lock_init(&syncer_lock, PVFS, "synclk", 0, 0);
}

// Any level up to IPL_BIO.
void vn_syncer_add_to_worklist(vnode* vp, int delay) {
    spl_guard s(IPL_BIO);
    if (vp->v_flag & VONWORKLST) syncer_list::remove(vp);
    if (delay > syncer_maxdelay - 2) delay = syncer_maxdelay - 2;
    syncer_workitem_pending[(syncer_delayno + delay) % SYNCER_LAST].insert_head(vp);
    vp->v_flag |= VONWORKLST;
}

// Any level up to IPL_BIO.
void vn_syncer_remove_from_worklist(vnode* vp) {
    spl_guard s(IPL_BIO);
    if (vp->v_flag & VONWORKLST) {
        vp->v_flag &= ~VONWORKLST;
        syncer_list::remove(vp);
    }
}

// One visit of the next slot; the caller holds syncer_lock.
void syncer_pass(proc* p) {
    syncer_list* slot;
    {
        spl_guard s(IPL_BIO);
        slot = &syncer_workitem_pending[syncer_delayno];
        if (++syncer_delayno == SYNCER_LAST) syncer_delayno = 0;
    }
    cred* cr = (p != nullptr && p->p_cred != nullptr) ? p->p_cred->pc_ucred : nullptr;
    while (vnode* vp = slot->first) {
        if (vn_lock(vp, static_cast<int>(LK_EXCLUSIVE | LK_NOWAIT)) == 0) {
            (void)VOP_FSYNC(vp, cr, FSYNC_LAZY, 0, 0, p);   // errors: visited again later
            (void)VOP_UNLOCK(vp, 0);
        }
        spl_guard s(IPL_BIO);
        // Still first: the fsync neither moved nor removed it. Push it on so that the
        // loop always makes progress.
        if (slot->first == vp) vn_syncer_add_to_worklist(vp, syncdelay);
    }
}

// Process context: the "ioflush" kernel thread. Never returns.
void sched_sync(void*) {
    updateproc = curproc;
    for (;;) {
        const int64_t started = mono_time.tv_sec;
        (void)lockmgr(&syncer_lock, LK_EXCLUSIVE, nullptr);
        syncer_pass(updateproc);
        (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
        if (rushjob > 0) {
            rushjob--;
            continue;
        }
        // A pass that overran its second is followed by the next at once.
        if (mono_time.tv_sec == started) (void)timed_sleep(&rushjob, PPAUSE, "syncer", hz, nullptr);
    }
}

int speedup_syncer() {
    if (rushjob >= syncdelay / 2) return 0;
    rushjob++;
    wakeup(&rushjob);
    stat_rush++;
    return 1;
}

// Process context; may sleep.
int vfs_allocate_syncvnode(mount* mp) {
    vnode* vp;
    if (int error = getnewvnode(VT_SYNC, mp, sync_vnodeop_p, &vp); error != 0) return error;
    vp->v_writecount = 1;
    vp->v_type = VNON;
    // Successive mounts land on 16, 8, 24, 4, 12, 20, 28, 2, ... seconds: halving the
    // spacing each time the wheel is filled at the current one.
    spread_next += spread_incr;
    if (spread_next == 0 || spread_next > syncer_maxdelay) {
        spread_start /= 2;
        spread_incr /= 2;
        if (spread_start == 0) {
            spread_start = syncer_maxdelay / 2;
            spread_incr = syncer_maxdelay;
        }
        spread_next = spread_start;
    }
    vn_syncer_add_to_worklist(vp, syncdelay > 0 ? spread_next % syncdelay : 0);
    mp->mnt_syncer = vp;
    return 0;
}

// Process context; may sleep.
void vfs_deallocate_syncvnode(mount* mp) {
    vnode* vp = mp->mnt_syncer;
    if (vp == nullptr) return;
    mp->mnt_syncer = nullptr;
    vn_syncer_remove_from_worklist(vp);
    vp->v_writecount = 0;
    vrele(vp);
    vgone(vp);
}

// Process context; may sleep. Only the syncer's lazy visits do anything: the mount's
// metadata is synced as if the mount were not asynchronous.
int sync_fsync(void* args) {
    auto* a = static_cast<vop_fsync_args*>(args);
    if (!(a->a_flags & FSYNC_LAZY)) return 0;
    vnode* syncvp = a->a_vp;
    mount* mp = syncvp->v_mount;
    vn_syncer_add_to_worklist(syncvp, syncdelay);
    if (vfs_busy(mp, static_cast<int>(LK_NOWAIT), nullptr) == 0) {
        const uint32_t async = mp->mnt_flag & MNT_ASYNC;
        mp->mnt_flag &= ~MNT_ASYNC;
        (void)mp->mnt_op->vfs_sync(mp, MNT_LAZY, a->a_cred, a->a_p);
        mp->mnt_flag |= async;
        vfs_unbusy(mp);
    }
    return 0;
}

int sync_inactive(void* args) {
    vnode* vp = static_cast<vop_inactive_args*>(args)->a_vp;
    (void)VOP_UNLOCK(vp, 0);
    return 0;
}

int sync_reclaim(void*) { return 0; }

int sync_print(void* args) {
    vnode* vp = static_cast<vop_print_args*>(args)->a_vp;
    printf("syncer vnode");
    if (vp->v_vnlock != nullptr) lockmgr_printinfo(vp->v_vnlock);
    printf("\n");
    return 0;
}

namespace {
constinit const vnodeopv_entry_desc sync_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_close_desc, genfs_nullop},
    {&vop_fsync_desc, sync_fsync},
    {&vop_inactive_desc, sync_inactive},
    {&vop_reclaim_desc, sync_reclaim},
    {&vop_lock_desc, genfs_nolock},
    {&vop_unlock_desc, genfs_nounlock},
    {&vop_print_desc, sync_print},
    {&vop_islocked_desc, genfs_noislocked},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};
}  // namespace
constinit const vnodeopv_desc sync_vnodeop_opv_desc = {&sync_vnodeop_p, sync_entries};
