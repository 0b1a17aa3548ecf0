// Mounts and the file-system list: busying against unmount, the root mount record, unique
// file-system ids, registration of file-system types, and the shutdown sync and unmount.
//
// Rules:
// - Process context throughout; vfs_busy sleeps on the mount while it is being unmounted.
// - vfs_shutdown lowers the level to 0 so that the disks' completion interrupts run while
//   it waits for the writes in progress.
#include "fs/vfs/mount.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/vnode_if.h"

// Keeps the lists of mounts and of registered file-system types, and guards entries of both while
// they are in use. vfs_busy takes a shared lock on a mount, which vfs_unbusy drops, and by default
// a caller that meets an unmount sleeps until it ends. A type must be attached before
// vfs_rootmountalloc can find it by name, and the count taken there makes vfs_detach refuse. At
// the end vfs_shutdown pushes out delayed writes, waits for the buffers to drain and, outside a
// panic, goes on to vfs_unmountall.
dlist_head<mount> mountlist;
vfs_type_list vfs_list;
int dovfsusermount;
int vfs_shutting_down;

namespace {
uint16_t xxxfs_mntid;

bool type_name_is(const vfsops* v, const char* name) {
    return strncmp(v->vfs_name, name, MFSNAMELEN) == 0;
}
}  // namespace

// Process context; may sleep while the mount is being unmounted.
int vfs_busy(mount* mp, int flags, void* interlock) {
    assert_may_sleep();
    while (mp->mnt_flag & MNT_UNMOUNT) {
        if (flags & LK_NOWAIT) return ENOENT;
        // The unmounting process would be waiting here for itself. With LK_RECURSEFAIL it gets
        // EDEADLK instead and can go on without busying the mount, as getnewvnode does.
        if ((flags & LK_RECURSEFAIL) && mp->mnt_unmounter != nullptr && mp->mnt_unmounter == curproc)
            return EDEADLK;
        ++mp->mnt_wcnt;
        (void)timed_sleep(mp, PVFS, "vfs_busy", 0, interlock);
        // The last sleeper to leave wakes whoever waits on mnt_wcnt, so a non-zero count means
        // that sleepers still refer to this mount.
        if (--mp->mnt_wcnt == 0) wakeup(&mp->mnt_wcnt);
        if (mp->mnt_flag & MNT_GONE) return ENOENT;
    }
    uint32_t lkflags = LK_SHARED | (interlock != nullptr ? LK_INTERLOCK : 0);
    if (lockmgr(&mp->mnt_lock, lkflags, interlock) != 0) panic("vfs_busy: unexpected lock failure");
    return 0;
}

void vfs_unbusy(mount* mp) { (void)lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr); }

vfsops* vfs_getopsbyname(const char* name) {
    for (vfsops* v = vfs_list.first; v != nullptr; v = vfs_type_list::next(v))
        if (type_name_is(v, name)) return v;
    return nullptr;
}

int vfs_rootmountalloc(const char* fstypename, const char* devname, mount** mpp) {
    vfsops* vfsp = vfs_getopsbyname(fstypename);
    if (vfsp == nullptr) return ENODEV;
    auto* mp = static_cast<mount*>(malloc(sizeof(mount), M_MOUNT, M_ZERO));
    // The zeroed record has no MNT_UNMOUNT, so the vfs_busy below cannot be turned away. The mount
    // is returned busy, and the caller owes the vfs_unbusy.
    lock_init(&mp->mnt_lock, PVFS, "vfslock", 0, 0);
    (void)vfs_busy(mp, LK_NOWAIT, nullptr);
    mp->mnt_op = vfsp;
    mp->mnt_flag = MNT_RDONLY;
    mp->mnt_vnodecovered = nullptr;
    mp->mnt_vnodelist.init();
    ++vfsp->vfs_refcount;
    strncpy(mp->mnt_stat.f_fstypename, vfsp->vfs_name, MFSNAMELEN);
    mp->mnt_stat.f_mntonname[0] = '/';
    strlcpy(mp->mnt_stat.f_mntfromname, devname, MNAMELEN);
    *mpp = mp;
    return 0;
}

int makefstype(const char* type) {
    int h = 0;
    // "ffs" gives 102, then 408 ^ 102 = 510, then 2040 ^ 115 = 1931.
    for (; *type != '\0'; ++type) h = (h << 2) ^ static_cast<unsigned char>(*type);
    return h;
}

mount* vfs_getvfs(const fsid_t* fsid) {
    for (mount* mp = mountlist.first; mp != nullptr; mp = mp->mnt_list.next)
        if (mp->mnt_stat.f_fsid.val[0] == fsid->val[0] && mp->mnt_stat.f_fsid.val[1] == fsid->val[1])
            return mp;
    return nullptr;
}

void vfs_getnewfsid(mount* mp) {
    constexpr uint32_t nblkdev = 21;
    int t = makefstype(mp->mnt_op->vfs_name);
    mp->mnt_stat.f_fsid.val[0] = static_cast<int32_t>(dev_make(nblkdev + static_cast<uint32_t>(t), 0));
    mp->mnt_stat.f_fsid.val[1] = t;
    // The counter moves on only when an id is taken: the first "ffs" mount gets minor 1, and a
    // second finds that id on mountlist and gets 2. Being on the list is all that reserves an id.
    if (xxxfs_mntid == 0) ++xxxfs_mntid;
    fsid_t tfsid;
    tfsid.val[0] = static_cast<int32_t>(dev_make((nblkdev + static_cast<uint32_t>(t)) & 0xff, xxxfs_mntid));
    tfsid.val[1] = t;
    if (mountlist.first != nullptr) {
        while (vfs_getvfs(&tfsid) != nullptr) {
            ++tfsid.val[0];
            ++xxxfs_mntid;
        }
    }
    mp->mnt_stat.f_fsid.val[0] = tfsid.val[0];
}

int vfs_mountedon(vnode* vp) {
    if (vp->v_specmountpoint() != nullptr) return EBUSY;
    if (vp->v_flag & VALIASED) {
        // The device may be mounted through another vnode, so each alias of the same number and
        // type is asked too.
        for (vnode* vq = speclisth[spec_hash(vp->v_rdev())]; vq != nullptr;
             vq = vq->v_specinfo()->si_specnext) {
            if (vq->v_rdev() != vp->v_rdev() || vq->v_type != vp->v_type) continue;
            if (vq->v_specmountpoint() != nullptr) return EBUSY;
        }
    }
    return 0;
}

// Process context (building the vectors allocates).
int vfs_attach(vfsops* vfs) {
    if (vfs_getopsbyname(vfs->vfs_name) != nullptr) return EEXIST;
    // The vectors are built and vfs_init has run before the type is linked, so a lookup by name
    // cannot return it half ready. vfs_detach undoes the steps in reverse.
    vfs_opv_init(vfs->vfs_opv_descs);
    vfs->vfs_init();
    vfs_list.insert_head(vfs);
    vfs->vfs_refcount = 0;
    return 0;
}

int vfs_detach(vfsops* vfs) {
    if (vfs->vfs_refcount != 0) return EBUSY;
    // Unlinking needs an entry that is on the list, so membership is proved first.
    vfsops* v = vfs_list.first;
    while (v != nullptr && v != vfs) v = vfs_type_list::next(v);
    if (v == nullptr) return ESRCH;
    vfs_type_list::remove(vfs);
    vfs->vfs_done();
    vfs_opv_free(vfs->vfs_opv_descs);
    return 0;
}

void vfs_reinit() {
    for (vfsops* v = vfs_list.first; v != nullptr; v = vfs_type_list::next(v))
        if (v->vfs_reinit != nullptr) v->vfs_reinit();
}

void vfs_attach_list(vfsops* const* list) {
    for (; *list != nullptr; ++list) {
        if (vfs_attach(*list) != 0) {
            printf("multiple `%s' file systems", (*list)->vfs_name);
            panic("vfsinit");
        }
    }
}

void vfs_unmountall(proc* p) {
    assert_may_sleep();
    bool allerror = false;
    for (mount* mp = mountlist.last, *nmp; mp != nullptr; mp = nmp) {
        // Read before dounmount, after which mp may no longer exist.
        nmp = mp->mnt_list.prev;
        (void)lockmgr(&syncer_lock, LK_EXCLUSIVE, nullptr);
        // dounmount is entered with syncer_lock held and the mount busy, and this loop gives back
        // neither afterwards. Only the path that skips it releases syncer_lock here.
        if (vfs_busy(mp, 0, nullptr) != 0) {
            (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
            continue;
        }
        if (int error = dounmount(mp, MNT_FORCE, p); error != 0) {
            printf("unmount of %s failed with error %d\n", mp->mnt_stat.f_mntonname, error);
            allerror = true;
        }
    }
    if (allerror) printf("WARNING: some file systems would not unmount\n");
}

namespace {
// Writes in progress among the cache's buffers.
int count_busy_writes() {
    int nbusy = 0;
    for (int i = 0; i < nbuf; ++i) {
        buf* bp = &bufs[i];
        if ((bp->b_flags & (B_BUSY | B_INVAL | B_READ)) == B_BUSY) ++nbusy;
    }
    return nbusy;
}
}  // namespace

// Process context; runs with nothing masked.
void vfs_shutdown() {
    assert_may_sleep();
    printf("syncing disks... ");
    sched_suspend_all();
    spl0();
    vfs_shutting_down = 1;
    vfs_sync_all(curproc);

    int iter = 0, nbusy = 0, dcount = 0;
    for (; iter < 20;) {
        nbusy = count_busy_writes();
        if (nbusy == 0) break;
        // dcount is the lowest count so far, and only a round that fails to beat it uses up one of
        // the 20 tries. Counts of 5, 5, 3 leave iter at 2 and dcount at 3. With hz 100 the wait
        // grows by 4 ticks a try, so iter 5 sleeps 20 ticks.
        if (dcount == 0) dcount = nbusy;
        printf("%d ", nbusy);
        int ticks = iter == 0 ? 1 : hz / 25 * iter;
        char chan;
        (void)timed_sleep(&chan, PRIBIO, "bflush", ticks, nullptr);
        if (nbusy < dcount) dcount = nbusy;
        else ++iter;
    }
    if (nbusy != 0) {
        printf("giving up\n");
        return;
    }
    printf("done\n");
    if (!panicking) vfs_unmountall(curproc);
}
