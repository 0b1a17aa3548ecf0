// The memory file system's mount operations: the mount call that makes a pseudo device for
// the caller's memory, the server loop the mounting process stays in, the statistics, and
// the root image in kernel memory.
//
// Rules:
// - Process context; everything may sleep.
// - The server leaves mfs_start only once the device's last close stopped it.
#include "fs/mfs/mfsnode.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/kern_sig.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/setroot.h"
#include "core/sleep.h"
#include "fs/ufs/ufs_extern.h"
#include "fs/ufs/ufsmount.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/ufs/fs.h"

int mfs_minor;                             // the next pseudo device's minor number

namespace {

uint8_t* mfs_rootbase;                     // the root image in kernel memory, once found
uint32_t mfs_rootsize;

mfsnode* mfsnode_new(vnode* vp, uint32_t base, uint32_t size, proc* server) {
    auto* mfsp = static_cast<mfsnode*>(malloc(sizeof(mfsnode), M_MFS_NODE, M_ZERO));
    mfsp->mfs_vnode = vp;
    mfsp->mfs_baseoff = base;
    mfsp->mfs_size = size;
    mfsp->mfs_proc = server;
    mfsp->mfs_buflist.init();
    mfsp->mfs_stopped = false;
    vp->v_data = mfsp;
    return mfsp;
}

// Up to max - 1 bytes of a user name into dst (size bytes), the rest zeroed; a name that
// faults is left empty (the names are for display).
void user_name(const char* uaddr, char* dst, size_t size, size_t max) {
    memset(dst, 0, size);
    size_t done = 0;
    int error = copy_string_from_user(uaddr, dst, max, &done);
    if (error != 0 && error != ENAMETOOLONG) memset(dst, 0, size);
    dst[max - 1] = '\0';
}

}  // namespace

// Process context; may sleep.
int mfs_mount(mount* mp, const char* path, void* data, nameidata*, proc* p) {
    mp->mnt_flag &= ~(MNT_ASYNC | MNT_SOFTDEP);
    mfs_args args;
    if (int error = copy_from_user(data, &args, sizeof args); error != 0) return error;

    if (mp->mnt_flag & MNT_UPDATE) {
        fs_superblock* fs = VFSTOUFS(mp)->um_fs;
        if (fs->fs_ronly == 0 && (mp->mnt_flag & MNT_RDONLY)) {
            int flags = WRITECLOSE | ((mp->mnt_flag & MNT_FORCE) ? FORCECLOSE : 0);
            if (int error = ffs_flushfiles(mp, flags, p); error != 0) return error;
        }
        if (fs->fs_ronly != 0 && (mp->mnt_flag & MNT_WANTRDWR)) fs->fs_ronly = 0;
        // No export lists are kept: a request to export is refused, not ignored.
        if (args.ufs.fspec == nullptr) return args.ufs.export_flags != 0 ? EOPNOTSUPP : 0;
        return 0;
    }

    vnode* devvp;
    if (int error = getnewvnode(VT_MFS, nullptr, mfs_vnodeop_p, &devvp); error != 0) return error;
    devvp->v_type = VBLK;
    if (checkalias(devvp, dev_make(MFS_MAJOR, static_cast<uint32_t>(mfs_minor)), nullptr) != nullptr)
        panic("mfs_mount: dup dev");
    ++mfs_minor;
    mfsnode* mfsp = mfsnode_new(devvp, args.base, args.size, p);
    if (int error = ffs_mountfs(devvp, mp, p); error != 0) {
        mfsp->mfs_stopped = true;
        vrele(devvp);
        return error;
    }
    fs_superblock* fs = VFSTOUFS(mp)->um_fs;
    user_name(path, fs->fs_fsmnt, sizeof fs->fs_fsmnt, sizeof fs->fs_fsmnt);
    memcpy(mp->mnt_stat.f_mntonname, fs->fs_fsmnt, MNAMELEN);
    mp->mnt_stat.f_mntonname[MNAMELEN - 1] = '\0';
    user_name(args.ufs.fspec, mp->mnt_stat.f_mntfromname, MNAMELEN, MNAMELEN);
    return 0;
}

// Process context (the mounting process, inside its mount call); returns once the file
// system is gone. A signal asks for an unmount.
int mfs_start(mount* mp, int, proc* p) {
    vnode* vp = VFSTOUFS(mp)->um_devvp;
    auto* mfsp = static_cast<mfsnode*>(vp->v_data);
    // From the unmount on, neither the mount nor the vnode may be used here: only the node,
    // which stays until this loop has left.
    mfsp->mfs_serving = true;
    int sleepreturn = 0;
    while (!mfsp->mfs_stopped) {
        mfs_serve_queue(mfsp);
        if (mfsp->mfs_stopped) break;
        if (sleepreturn != 0) {
            // An idle file system goes at the server's signal; a busy one keeps being served.
            (void)lockmgr(&syncer_lock, LK_EXCLUSIVE, nullptr);
            if (vfs_busy(mp, LK_NOWAIT, nullptr) != 0) {
                (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
            } else if (dounmount(mp, 0, p) != 0) {
                (void)issignal(p);         // takes the signal off: the next sleep must wait
            }
            sleepreturn = 0;
            continue;
        }
        sleepreturn = timed_sleep(vp, mfs_pri, "mfsidl", 0, nullptr);
    }
    mfsp->mfs_serving = false;
    if (mfsp->mfs_reclaimed) free(mfsp, M_MFS_NODE);
    return sleepreturn;
}

// Process context; may sleep.
int mfs_statfs(mount* mp, statfs* sbp, proc* p) {
    int error = ffs_statfs(mp, sbp, p);
    sbp->f_type = 0;
    strlcpy(sbp->f_fstypename, mp->mnt_op->vfs_name, MFSNAMELEN);
    return error;
}

void mfs_init() { ffs_init(); }
void mfs_reinit() { ffs_reinit(); }
void mfs_done() { ffs_done(); }

uint32_t mfs_initminiroot(uint8_t* base) {
    const auto* fs = reinterpret_cast<const fs_superblock*>(base + SBOFF);
    // The smallest block holds a whole superblock record; the largest is 64 KB.
    if (fs->fs_magic != FS_MAGIC || fs->fs_bsize < 1380 || fs->fs_bsize > 65536) return 0;
    root_mount_routine = mfs_mountroot;
    mfs_rootbase = base;
    mfs_rootsize = static_cast<uint32_t>(fs->fs_fsize) * static_cast<uint32_t>(fs->fs_size);
    root_device_number = dev_make(MFS_MAJOR, static_cast<uint32_t>(mfs_minor));
    ++mfs_minor;
    return mfs_rootsize;
}

// Process context, once, from start-up.
int mfs_mountroot() {
    proc* p = curproc;
    if (int error = bdevvp(root_device_number, &rootvp); error != 0) {
        printf("mfs_mountroot: can't setup bdevvp's");
        return error;
    }
    mount* mp;
    if (int error = vfs_rootmountalloc("mfs", "mfs_root", &mp); error != 0) {
        vrele(rootvp);
        rootvp = nullptr;
        return error;
    }
    rootvp->v_op = mfs_vnodeop_p;
    rootvp->v_tag = VT_MFS;
    mfsnode* mfsp = mfsnode_new(rootvp, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mfs_rootbase)),
                                mfs_rootsize, nullptr);
    if (int error = ffs_mountfs(rootvp, mp, p); error != 0) {
        --mp->mnt_op->vfs_refcount;
        vfs_unbusy(mp);
        free(mp, M_MOUNT);
        rootvp->v_data = nullptr;
        free(mfsp, M_MFS_NODE);
        vrele(rootvp);
        rootvp = nullptr;
        return error;
    }
    dlist_insert_tail<mount, &mount::mnt_list>(mountlist, mp);
    mp->mnt_vnodecovered = nullptr;
    fs_superblock* fs = VFSTOUFS(mp)->um_fs;
    memset(fs->fs_fsmnt, 0, sizeof fs->fs_fsmnt);
    strlcpy(fs->fs_fsmnt, mp->mnt_stat.f_mntonname, MNAMELEN);
    (void)ffs_statfs(mp, &mp->mnt_stat, p);
    vfs_unbusy(mp);
    clock_init_time(0);
    return 0;
}

namespace {
constinit const vnodeopv_desc* const mfs_vnodeopv_descs[] = {&mfs_vnodeop_opv_desc, nullptr};
}  // namespace

vfsops mfs_vfsops = {
    "mfs",          mfs_mount,       mfs_start,  ffs_unmount,   ufs_root,    ufs_quotactl,
    mfs_statfs,     ffs_sync,        ffs_vget,   ffs_fhtovp,    ffs_vptofh,  mfs_init,
    mfs_reinit,     mfs_done,        nullptr,    nullptr,       ufs_check_export,
    mfs_vnodeopv_descs, 0, {},
};
