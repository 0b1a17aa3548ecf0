// Weak stand-ins of UFS vnode operations and block mapping not built yet: the vnode type
// from the mode (devices and FIFOs stay typeless: they have no special vectors yet), a
// strategy routine for blocks whose device address is already known, and no range
// allocation.
#include "fs/ufs/ufs_extern.h"

#include "core/lib/libkern.h"
#include "fs/ufs/inode.h"
#include "fs/vfs/buf.h"

[[gnu::weak]] void ufs_vinit(mount*, vop_t*, vop_t*, vnode** vpp) {
    vnode* vp = *vpp;
    switch (VTOI(vp)->i_din.di_mode & IFMT) {
    case IFDIR: vp->v_type = VDIR; break;
    case IFREG: vp->v_type = VREG; break;
    case IFLNK: vp->v_type = VLNK; break;
    default: vp->v_type = VNON; break;
    }
    if (VTOI(vp)->i_number == ROOTINO) vp->v_flag |= VROOT;
}

[[gnu::weak]] int ufs_strategy(void* v) {
    auto* a = static_cast<vop_strategy_args*>(v);
    buf* bp = a->a_bp;
    const inode* ip = VTOI(bp->b_vp);
    if (bp->b_blkno == bp->b_lblkno || bp->b_blkno < 0) {
        bp->b_error = EIO;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return EIO;
    }
    bp->b_dev = ip->i_dev;
    return vop_call(ip->i_devvp, *a);
}

[[gnu::weak]] int ufs_balloc_range(vnode*, off_t, off_t, cred*, int) { return EOPNOTSUPP; }
