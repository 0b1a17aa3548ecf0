// Hosted fixture for FFS files on a mounted image: in-core inodes with vnodes whose
// strategy maps a logical block through the block map (as the UFS strategy does) and moves
// the bytes straight to the image, and a vget that makes such records, for inode allocation.
//
//     TEST_F(ffs_files, X) { vnode* vp = open_file("/etc/empty"); ...; finish(); }
#pragma once

#include "tests/host/fs/ffs/ffs_mount_fixture.h"

#include <deque>

#include "core/cred.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/vnode_if.h"

namespace ffs_files_detail {

inline std::vector<uint8_t>* image;        // the image of the running test

inline int file_strategy(void* v) {
    buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
    if (bp->b_blkno == bp->b_lblkno) {
        daddr_t bn = -1;
        if (int e = ufs_bmaparray(bp->b_vp, bp->b_lblkno, &bn, nullptr, nullptr, nullptr); e != 0) {
            bp->b_error = e;
            bp->b_flags |= B_ERROR;
            biodone(bp);
            return e;
        }
        bp->b_blkno = bn;
    }
    const size_t n = size_t(bp->b_bcount);
    if (bp->b_blkno < 0) {
        if (bp->b_flags & B_READ) memset(bp->b_data, 0, n);
    } else {
        const size_t at = size_t(bp->b_blkno) * 512;
        EXPECT_LE(at + n, image->size()) << "transfer past the end of the image";
        if (at + n <= image->size()) {
            if (bp->b_flags & B_READ) memcpy(bp->b_data, image->data() + at, n);
            else memcpy(image->data() + at, bp->b_data, n);
        }
    }
    bp->b_resid = 0;
    biodone(bp);
    return 0;
}
inline int file_unlock_inactive(void* v) {
    return lockmgr(static_cast<vop_inactive_args*>(v)->a_vp->v_vnlock, LK_RELEASE, nullptr);
}
inline int file_zero(void*) { return 0; }
inline int file_fsync(void* v) {
    vflushbuf(static_cast<vop_fsync_args*>(v)->a_vp, 1);
    return 0;
}
inline int file_reclaim(void* v) {
    static_cast<vop_reclaim_args*>(v)->a_vp->v_data = nullptr;
    return 0;
}

inline vop_t* file_vnodeop_p;
inline const vnodeopv_entry_desc file_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_strategy_desc, file_strategy},
    {&vop_bmap_desc, ufs_bmap},
    {&vop_balloc_desc, ffs_balloc},
    {&vop_valloc_desc, ffs_valloc},
    {&vop_vfree_desc, ffs_vfree},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_inactive_desc, file_unlock_inactive},
    {&vop_reclaim_desc, file_reclaim},
    {&vop_putpages_desc, file_zero},
    {&vop_fsync_desc, file_fsync},
    {&vop_print_desc, file_zero},
    {nullptr, nullptr},
};
inline const vnodeopv_desc file_opv = {&file_vnodeop_p, file_entries};
inline const vnodeopv_desc* const file_opv_list[] = {&file_opv, nullptr};

}  // namespace ffs_files_detail

struct ffs_files : ffs_mount {
    ffs_fixture::reader rd{img};
    std::deque<inode> inodes;
    std::vector<vnode*> vnodes;
    vfsops ops{};
    cred root{1, 0, 0, 1, {0}};
    cred user{1, 100, 100, 1, {100}};
    static inline ffs_files* current = nullptr;

    void SetUp() override {
        ffs_mount::SetUp();
        static bool vector_built = false;
        if (!vector_built) {
            vfs_opv_init(ffs_files_detail::file_opv_list);
            vector_built = true;
        }
        ffs_files_detail::image = &img;
        current = this;
        ops.vfs_name = "ffs";
        ops.vfs_vget = [](mount*, ino_t ino, vnode** vpp) {
            *vpp = current->vnode_of(ino);
            return vn_lock(*vpp, LK_EXCLUSIVE);
        };
        mnt.mnt_op = &ops;
    }
    void TearDown() override { current = nullptr; }

    ufsmount* ump() { return VFSTOUFS(&mnt); }
    fs_superblock* fs() { return ump()->um_fs; }   // the in-core superblock
    // An in-core record of inode ino as the disk holds it, on a new vnode.
    vnode* vnode_of(ino_t ino) {
        inode& ip = inodes.emplace_back();
        ip.i_number = ino;
        ip.i_fs = fs();
        ip.i_dev = ump()->um_dev;
        ip.i_devvp = ump()->um_devvp;
        ip.i_din = *rd.inode(uint32_t(ino));
        ip.i_effnlink = ip.i_din.di_nlink;
        vnode* vp = nullptr;
        EXPECT_EQ(getnewvnode(VT_UFS, &mnt, ffs_files_detail::file_vnodeop_p, &vp), 0);
        vp->v_type = VREG;
        vp->v_data = &ip;
        ip.i_vnode = vp;
        vnodes.push_back(vp);
        return vp;
    }
    vnode* open_file(const char* path) { return vnode_of(rd.lookup(path)); }
    // Every inode back to its block, every record gone, the image synced and unmounted.
    void finish() {
        for (vnode* vp : vnodes) {
            if (vp->v_data == nullptr) continue;
            VTOI(vp)->i_flag |= IN_MODIFIED;
            EXPECT_EQ(ffs_update(vp, nullptr, nullptr, UPDATE_WAIT), 0);
            vgone(vp);
        }
        vnodes.clear();
        ASSERT_EQ(unmount_it(), 0);
    }
    // The group block as the buffer cache or the disk holds it now.
    cg* group() {
        EXPECT_EQ(ffs_sync(&mnt, MNT_WAIT, nullptr, curproc), 0);
        return rd.group();
    }
    int balloc(vnode* vp, off_t off, int size, cred* cr, int flags = 0, buf** bpp = nullptr) {
        return VOP_BALLOC(vp, off, size, cr, flags, bpp);
    }
};
