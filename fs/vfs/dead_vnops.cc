// The dead layer: the vector a vnode receives when it is cleaned (revoked or recycled while
// it still has users). Every operation answers an error, end of file for a former terminal,
// or, when it reached the vnode while the cleaning was still under way, waits for the
// cleaning to end and goes through the vnode's vector again. The list of the four special
// layers, which vfsinit builds first, ends the file.
//
// Rules:
// - chkvnlock sleeps ("deadchk") while the vnode is VXLOCK: process context, except for
//   strategy and bmap, which the buffer cache reaches only on vnodes it holds (never while
//   they are being cleaned, so they never sleep there).
// - Reads and writes hold the vnode lock across the call: had they slept in chkvnlock, the
//   cleaning would have waited on that lock, so a sleep there is a broken lock discipline.
#include "core/kprintf.h"
#include "core/param.h"
#include "core/sleep.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/special_layers.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/sys/errno.h"

namespace {
// Waits out a cleaning in progress; true when it had to.
bool chkvnlock(vnode* vp) {
    bool slept = false;
    while (vp->v_flag & VXLOCK) {
        vp->v_flag |= VXWANT;
        (void)timed_sleep(vp, PVCLEAN, "deadchk", 0, nullptr);
        slept = true;
    }
    return slept;
}

// The same call again through whatever vector the vnode has now.
int redispatch(vnode* vp, void* args) {
    return vp->v_op[static_cast<vop_generic_args*>(args)->a_desc->vdesc_offset](args);
}
}  // namespace

int dead_lookup(void* v) {
    *static_cast<vop_lookup_args*>(v)->a_vpp = nullptr;
    return ENOTDIR;
}

int dead_open(void*) { return ENXIO; }

int dead_read(void* v) {
    vnode* vp = static_cast<vop_read_args*>(v)->a_vp;
    if (chkvnlock(vp)) panic("dead_read: lock");
    // A terminal that was taken away reads as ended; anything else as failed.
    return (vp->v_flag & VISTTY) ? 0 : EIO;
}

int dead_write(void* v) {
    if (chkvnlock(static_cast<vop_write_args*>(v)->a_vp)) panic("dead_write: lock");
    return EIO;
}

int dead_ioctl(void* v) {
    vnode* vp = static_cast<vop_ioctl_args*>(v)->a_vp;
    if (!chkvnlock(vp)) return EBADF;
    return redispatch(vp, v);
}

// The descriptor shows as ready, so that its user finds out that it is gone.
int dead_poll(void* v) { return static_cast<vop_poll_args*>(v)->a_events; }

int dead_lock(void* v) {
    auto* a = static_cast<vop_lock_args*>(v);
    a->a_flags &= ~static_cast<int>(LK_INTERLOCK);
    if (!chkvnlock(a->a_vp)) return 0;
    return redispatch(a->a_vp, v);
}

int dead_bmap(void* v) {
    auto* a = static_cast<vop_bmap_args*>(v);
    if (!chkvnlock(a->a_vp)) return EIO;
    return VOP_BMAP(a->a_vp, a->a_bn, a->a_vpp, a->a_bnp, a->a_runp);
}

int dead_strategy(void* v) {
    buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
    if (bp->b_vp == nullptr || !chkvnlock(bp->b_vp)) {
        bp->b_error = EIO;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return EIO;
    }
    return VOP_STRATEGY(bp);
}

int dead_print(void*) {
    printf("tag VT_NON, dead vnode\n");
    return 0;
}

namespace {
constinit const vnodeopv_entry_desc dead_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, dead_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, dead_open},
    {&vop_close_desc, genfs_nullop},
    {&vop_access_desc, genfs_ebadf},
    {&vop_getattr_desc, genfs_ebadf},
    {&vop_setattr_desc, genfs_ebadf},
    {&vop_read_desc, dead_read},
    {&vop_write_desc, dead_write},
    {&vop_lease_desc, genfs_nullop},
    {&vop_ioctl_desc, dead_ioctl},
    {&vop_fcntl_desc, genfs_nullop},
    {&vop_poll_desc, dead_poll},
    {&vop_revoke_desc, genfs_nullop},
    {&vop_mmap_desc, genfs_badop},
    {&vop_fsync_desc, genfs_nullop},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_ebadf},
    {&vop_readlink_desc, genfs_ebadf},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, genfs_nullop},
    {&vop_reclaim_desc, genfs_nullop},
    {&vop_lock_desc, dead_lock},
    {&vop_unlock_desc, genfs_nullop},
    {&vop_bmap_desc, dead_bmap},
    {&vop_strategy_desc, dead_strategy},
    {&vop_print_desc, dead_print},
    {&vop_islocked_desc, genfs_nullop},
    {&vop_pathconf_desc, genfs_ebadf},
    {&vop_advlock_desc, genfs_ebadf},
    {&vop_blkatoff_desc, genfs_badop},
    {&vop_valloc_desc, genfs_badop},
    {&vop_vfree_desc, genfs_badop},
    {&vop_truncate_desc, genfs_nullop},
    {&vop_update_desc, genfs_nullop},
    {&vop_bwrite_desc, genfs_nullop},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};
}  // namespace

constinit const vnodeopv_desc dead_vnodeop_opv_desc = {&dead_vnodeop_p, dead_vnodeop_entries};

// The fifo layer is referred to weakly: a hosted build without the socket layer links no
// fifo layer, and the list then ends before it.
[[gnu::weak]] extern const vnodeopv_desc fifo_vnodeop_opv_desc;

constinit const vnodeopv_desc* const vfs_special_vnodeopv_descs[] = {
    &dead_vnodeop_opv_desc, &spec_vnodeop_opv_desc, &sync_vnodeop_opv_desc,
    &fifo_vnodeop_opv_desc, nullptr,
};
