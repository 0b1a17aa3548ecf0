// The pseudo device vnode of a memory file system: its transfers (queued for the serving
// process, or done at once), the identity block map, and the close that ends the server.
//
// Rules:
// - The queue changes at IPL_BIO; the server sleeps on the device vnode for new requests.
// - Transfers of an image in a process's space run only in that process (mfs_doio).
#include "fs/mfs/mfsnode.h"

#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/special_layers.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

vop_t* mfs_vnodeop_p;

namespace {
mfsnode* VTOMFS(vnode* vp) { return static_cast<mfsnode*>(vp->v_data); }
}  // namespace

// Process context (the server's, or the last closer's).
void mfs_serve_queue(mfsnode* mfsp) {
    for (;;) {
        uint32_t s = spl_raise(IPL_BIO);
        buf* bp = mfsp->mfs_buflist.first();
        if (bp != nullptr) buf_queue_remove(&mfsp->mfs_buflist, bp);
        spl_restore(s);
        if (bp == nullptr) return;
        mfs_doio(bp, mfsp->mfs_baseoff);
        wakeup(bp);
    }
}

// Process context (the server's).
void mfs_doio(buf* bp, uint32_t base) {
    void* addr = reinterpret_cast<void*>(uintptr_t(base + static_cast<uint32_t>(bp->b_blkno) * DEV_BSIZE));
    int error = (bp->b_flags & B_READ) ? copy_from_user(addr, bp->b_data, size_t(bp->b_bcount))
                                       : copy_to_user(bp->b_data, addr, size_t(bp->b_bcount));
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
    } else {
        bp->b_resid = 0;
    }
    biodone(bp);
}

// Process context.
int mfs_strategy(void* v) {
    buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
    vnode* vp;
    if (vfinddev(bp->b_dev, VBLK, &vp) == 0 || vp->v_usecount() == 0) panic("mfs_strategy: bad dev");
    mfsnode* mfsp = VTOMFS(vp);
    if (mfsp->mfs_proc == nullptr) {
        // An image in kernel memory: any process reaches it.
        uint8_t* at = reinterpret_cast<uint8_t*>(uintptr_t(mfsp->mfs_baseoff)) +
                      static_cast<uint32_t>(bp->b_blkno) * DEV_BSIZE;
        if (bp->b_flags & B_READ) memcpy(bp->b_data, at, size_t(bp->b_bcount));
        else memcpy(at, bp->b_data, size_t(bp->b_bcount));
        bp->b_resid = 0;
        biodone(bp);
    } else if (mfsp->mfs_proc == curproc) {
        mfs_doio(bp, mfsp->mfs_baseoff);
    } else if (vfs_shutting_down) {
        // The server no longer runs: the transfer is dropped.
        if (bp->b_flags & B_READ) printf("warning: mfs read during shutdown\n");
        bp->b_resid = 0;
        biodone(bp);
    } else {
        uint32_t s = spl_raise(IPL_BIO);
        disksort_tail(&mfsp->mfs_buflist, bp);
        spl_restore(s);
        wakeup(vp);
    }
    return 0;
}

int mfs_bmap(void* v) {
    auto* a = static_cast<vop_bmap_args*>(v);
    if (a->a_vpp != nullptr) *a->a_vpp = a->a_vp;
    if (a->a_bnp != nullptr) *a->a_bnp = a->a_bn;
    if (a->a_runp != nullptr) *a->a_runp = 0;
    return 0;
}

int mfs_open(void* v) {
    if (static_cast<vop_open_args*>(v)->a_vp->v_type != VBLK) panic("mfs_ioctl not VBLK");
    return 0;
}

// Process context; may sleep. The last close of the device: the server finishes and stops.
int mfs_close(void* v) {
    auto* a = static_cast<vop_close_args*>(v);
    vnode* vp = a->a_vp;
    mfsnode* mfsp = VTOMFS(vp);
    mfs_serve_queue(mfsp);
    if (int error = vinvalbuf(vp, V_SAVE, a->a_cred, a->a_p, 0, 0); error != 0) return error;
    if (vp->v_usecount() > 1) {
        printf("mfs_close: ref count %d > 1\n", vp->v_usecount());
        panic("mfs_close");
    }
    if (mfsp->mfs_buflist.first() != nullptr) panic("mfs_close");
    mfsp->mfs_stopped = true;
    wakeup(vp);
    return 0;
}

int mfs_inactive(void* v) {
    auto* a = static_cast<vop_inactive_args*>(v);
    mfsnode* mfsp = VTOMFS(a->a_vp);
    if (mfsp->mfs_buflist.first() != nullptr && !mfsp->mfs_stopped)
        panic("mfs_inactive: not inactive (mfs_buflist %p)", mfsp->mfs_buflist.first());
    (void)VOP_UNLOCK(a->a_vp, 0);
    return 0;
}

// The server may not have run since the close woke it: it then frees the node on its way out.
int mfs_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    mfsnode* mfsp = VTOMFS(vp);
    vp->v_data = nullptr;
    if (mfsp->mfs_serving) mfsp->mfs_reclaimed = true;
    else free(mfsp, M_MFS_NODE);
    return 0;
}

int mfs_print(void* v) {
    mfsnode* mfsp = VTOMFS(static_cast<vop_print_args*>(v)->a_vp);
    printf("tag VT_MFS, pid %d, base %p, size %ld\n", mfsp->mfs_proc ? mfsp->mfs_proc->p_pid : 0,
           reinterpret_cast<void*>(uintptr_t(mfsp->mfs_baseoff)), static_cast<long>(mfsp->mfs_size));
    return 0;
}

namespace {
constinit const vnodeopv_entry_desc mfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, genfs_badop},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, mfs_open},
    {&vop_close_desc, mfs_close},
    {&vop_access_desc, genfs_badop},
    {&vop_getattr_desc, genfs_badop},
    {&vop_setattr_desc, genfs_badop},
    {&vop_read_desc, genfs_badop},
    {&vop_write_desc, genfs_badop},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_poll_desc, genfs_badop},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_badop},
    {&vop_fsync_desc, spec_fsync},
    {&vop_seek_desc, genfs_badop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, mfs_inactive},
    {&vop_reclaim_desc, mfs_reclaim},
    {&vop_lock_desc, genfs_nolock},
    {&vop_unlock_desc, genfs_nounlock},
    {&vop_bmap_desc, mfs_bmap},
    {&vop_strategy_desc, mfs_strategy},
    {&vop_print_desc, mfs_print},
    {&vop_islocked_desc, genfs_noislocked},
    {&vop_pathconf_desc, genfs_badop},
    {&vop_advlock_desc, genfs_badop},
    {&vop_blkatoff_desc, genfs_badop},
    {&vop_valloc_desc, genfs_badop},
    {&vop_vfree_desc, genfs_badop},
    {&vop_truncate_desc, genfs_badop},
    {&vop_update_desc, genfs_badop},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};
}  // namespace

constinit const vnodeopv_desc mfs_vnodeop_opv_desc = {&mfs_vnodeop_p, mfs_vnodeop_entries};
