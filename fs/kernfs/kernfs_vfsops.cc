// The kernel-information file system's mount operations: mounting (one root directory vnode
// per mount), unmounting, the root, statistics, and finding the root device's character node.
//
// Rules:
// - Process context; may sleep.
// - The mount's root vnode holds one use for as long as the mount exists.
#include "fs/kernfs/kernfs.h"

#include "arch/i386/user_access.h"
#include "conf/conf.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/setroot.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

// Mounting creates a single directory vnode as the root and keeps it in a small record hung on
// mnt_data. Unmount and the root operation fetch it back from there. Mounting also starts a
// one-time search for the root device's character node, whose result stays in rrootdev, where the
// file table in kernfs_vnops.cc points. Statistics are constants apart from the identity copied
// from the mount. The remaining operations either succeed without doing anything or answer
// EOPNOTSUPP.
dev_t rrootdev = NODEV;

namespace {

kernfs_mount_rec* kfs(mount* mp) { return static_cast<kernfs_mount_rec*>(mp->mnt_data); }

// Process context; may sleep.
int kernfs_mount(mount* mp, const char* path, void*, nameidata*, proc*) {
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;
    vnode* rvp;
    // This is the only step of mounting that can fail, and it comes before any allocation or
    // change to the mount, so there is nothing to undo.
    if (int error = getnewvnode(VT_KERNFS, mp, kernfs_vnodeop_p, &rvp); error != 0) return error;
    rvp->v_type = VDIR;
    rvp->v_flag |= VROOT;
    auto* fmp = static_cast<kernfs_mount_rec*>(malloc(sizeof(kernfs_mount_rec), M_MISCFS_MOUNT, 0));
    fmp->kf_root = rvp;
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_data = fmp;
    vfs_getnewfsid(mp);
    // A path that cannot be copied leaves what arrived; the mount stands regardless.
    size_t size = 0;
    (void)copy_string_from_user(path, mp->mnt_stat.f_mntonname, MNAMELEN - 1, &size);
    // The clamp leaves at least one byte for the memset below, so the stored mount path ends in a
    // zero byte however long the user's path was.
    if (size > MNAMELEN - 1) size = MNAMELEN - 1;
    memset(mp->mnt_stat.f_mntonname + size, 0, MNAMELEN - size);
    memset(mp->mnt_stat.f_mntfromname, 0, MNAMELEN);
    strlcpy(mp->mnt_stat.f_mntfromname, "kernfs", MNAMELEN);
    kernfs_get_rrootdev();
    return 0;
}

int kernfs_start(mount*, int, proc*) { return 0; }

// Process context; may sleep.
int kernfs_unmount(mount* mp, int mntflags, proc*) {
    vnode* rvp = kfs(mp)->kf_root;
    // The mount's own use counts as one, so a higher count means someone else holds the root. This
    // refuses even a forced unmount.
    if (rvp->v_usecount() > 1) return EBUSY;
    // The root is passed as the vnode to leave alone, since the mount still holds it. If the flush
    // fails, the record and the root are untouched and the mount goes on working.
    if (int error = vflush(mp, rvp, (mntflags & MNT_FORCE) ? FORCECLOSE : 0); error != 0) return error;
    vrele(rvp);
    vgone(rvp);
    free(mp->mnt_data, M_MISCFS_MOUNT);
    mp->mnt_data = nullptr;
    return 0;
}

// Process context; may sleep.
int kernfs_root(mount* mp, vnode** vpp) {
    vnode* vp = kfs(mp)->kf_root;
    // This use belongs to the caller and comes on top of the mount's own. Until it is released,
    // unmount answers EBUSY.
    vref(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    *vpp = vp;
    return 0;
}

int kernfs_quotactl(mount*, int, uid_t, void*, proc*) { return EOPNOTSUPP; }

int kernfs_statfs(mount* mp, statfs* sbp, proc*) {
    sbp->f_type = 0;
    sbp->f_bsize = 512;
    sbp->f_iosize = 512;
    sbp->f_blocks = 2;
    sbp->f_bfree = sbp->f_bavail = 0;
    sbp->f_files = sbp->f_ffree = 0;
    // When the caller passes the mount's own statistics, the identity is already in place and the
    // copies would have the same source and destination.
    if (sbp != &mp->mnt_stat) {
        sbp->f_fsid = mp->mnt_stat.f_fsid;
        sbp->f_owner = mp->mnt_stat.f_owner;
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, MNAMELEN);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, MNAMELEN);
    }
    strncpy(sbp->f_fstypename, mp->mnt_op->vfs_name, MFSNAMELEN);
    return 0;
}

int kernfs_sync(mount*, int, cred*, proc*) { return 0; }
int kernfs_vget(mount*, ino_t, vnode**) { return EOPNOTSUPP; }
int kernfs_fhtovp(mount*, fid*, vnode**) { return EOPNOTSUPP; }
int kernfs_vptofh(vnode*, fid*) { return EOPNOTSUPP; }
int kernfs_checkexp(mount*, void*, int*, cred**) { return EOPNOTSUPP; }
int kernfs_sysctl(int*, uint32_t, void*, size_t*, void*, size_t, proc*) { return EOPNOTSUPP; }
void kernfs_init() {}
void kernfs_done() {}

constinit const vnodeopv_desc* const kernfs_vnodeopv_descs[] = {&kernfs_vnodeop_opv_desc, nullptr};

}  // namespace

void kernfs_get_rrootdev() {
    static bool tried;
    if (tried) return;
    tried = true;
    dev_t rootdev = root_device_number;
    if (rootdev == NODEV) return;
    // The minor number is kept and each character major is tried. For a root device with minor 3,
    // the candidates are (0,3), (1,3) and so on, until one maps back to exactly the root's block
    // device.
    for (uint32_t cmaj = 0; cmaj < uint32_t(NCHRDEV); ++cmaj) {
        dev_t dev = dev_make(cmaj, dev_minor(rootdev));
        if (dev_chr_to_blk(dev) == rootdev) {
            rrootdev = dev;
            return;
        }
    }
    rrootdev = NODEV;
    printf("kernfs_get_rrootdev: no raw root device\n");
}

vfsops kernfs_vfsops = {
    .vfs_name = "kernfs", .vfs_mount = kernfs_mount, .vfs_start = kernfs_start,
    .vfs_unmount = kernfs_unmount, .vfs_root = kernfs_root, .vfs_quotactl = kernfs_quotactl,
    .vfs_statfs = kernfs_statfs, .vfs_sync = kernfs_sync, .vfs_vget = kernfs_vget,
    .vfs_fhtovp = kernfs_fhtovp, .vfs_vptofh = kernfs_vptofh, .vfs_init = kernfs_init,
    .vfs_reinit = nullptr, .vfs_done = kernfs_done, .vfs_sysctl = kernfs_sysctl,
    .vfs_mountroot = nullptr, .vfs_checkexp = kernfs_checkexp,
    .vfs_opv_descs = kernfs_vnodeopv_descs, .vfs_refcount = 0, .vfs_list = {},
};
