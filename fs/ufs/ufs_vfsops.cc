// The UFS-level mount operations: start, root, quota control, export checks, file handles
// and the counted start-up of the inode hash.
//
// Rules:
// - Process context.
#include "fs/ufs/ufs_extern.h"

#include "fs/ffs/ffs_extern.h"
#include "fs/ufs/inode.h"
#include "fs/vfs/mount.h"

namespace {
int ufs_initcount;                         // ufs_init calls not yet matched by ufs_done
}  // namespace

int ufs_start(mount*, int, proc*) { return 0; }

int ufs_root(mount* mp, vnode** vpp) {
    vnode* vp = nullptr;
    if (int error = mp->mnt_op->vfs_vget(mp, ROOTINO, &vp); error != 0) {
        *vpp = nullptr;
        return error;
    }
    // A damaged disk may hold anything in inode 2: only a directory can be the root.
    if (vp->v_type != VDIR) {
        vput(vp);
        *vpp = nullptr;
        return EINVAL;
    }
    *vpp = vp;
    return 0;
}

int ufs_quotactl(mount*, int, uid_t, void*, proc*) { return EOPNOTSUPP; }

int ufs_check_export(mount*, void*, int*, cred**) { return EACCES; }

int ufs_fhtovp(mount* mp, const ufid* ufhp, vnode** vpp) {
    vnode* nvp = nullptr;
    if (int error = mp->mnt_op->vfs_vget(mp, ufhp->ufid_ino, &nvp); error != 0) {
        *vpp = nullptr;
        return error;
    }
    const inode* ip = VTOI(nvp);
    if (ip->i_din.di_mode == 0 || ip->i_din.di_gen != ufhp->ufid_gen) {
        vput(nvp);
        *vpp = nullptr;
        return ESTALE;
    }
    *vpp = nvp;
    return 0;
}

void ufs_init() {
    if (ufs_initcount++ > 0) return;
    ufs_ihashinit();
}

void ufs_reinit() { ufs_ihashreinit(); }

void ufs_done() {
    if (--ufs_initcount > 0) return;
    ufs_ihashdone();
}
