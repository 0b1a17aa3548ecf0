// Hosted fixture for FFS files on a mounted image: in-core inodes with vnodes whose
// strategy maps a logical block through the block map (as the UFS strategy does) and moves
// the bytes straight to the image, and a vget that makes such records, for inode allocation.
//
//     TEST_F(ffs_files, X) { vnode* vp = open_file("/etc/empty"); ...; finish(); }
#pragma once

#include "tests/host/fs/ffs/ffs_mount_fixture.h"

#include <deque>
#include <utility>

#include "core/cred.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/vnode_if.h"

namespace ffs_files_detail {

inline std::vector<uint8_t>* image;        // the image of the running test

// Maps a file buffer's logical block to its device address when that is not known yet; a
// mapping error completes the buffer with it.
inline int map_file_block(buf* bp) {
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
    return 0;
}

inline int file_strategy(void* v) {
    buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
    if (int e = map_file_block(bp); e != 0) return e;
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
    // Every delayed write on the disk: the files' buffers (indirect blocks), then the
    // device's (group blocks, inodes) and the superblock and summary.
    void sync_all() {
        for (vnode* vp : vnodes)
            if (vp->v_data != nullptr) vflushbuf(vp, 1);
        EXPECT_EQ(ffs_sync(&mnt, MNT_WAIT, nullptr, curproc), 0);
    }
    // The group block as the disk holds it after a sync.
    cg* group() {
        sync_all();
        return rd.group();
    }
    int balloc(vnode* vp, off_t off, int size, cred* cr, int flags = 0, buf** bpp = nullptr) {
        return VOP_BALLOC(vp, off, size, cr, flags, bpp);
    }

    // ---- Space taken by a scratch inode, to shape the free maps; all given back before
    // the image is checked.

    inode scratch{};                       // owns the blocks a test takes; never written
    std::vector<std::pair<int32_t, int>> taken;

    void mount_rw() {
        ASSERT_EQ(mount_it(false), 0);
        scratch.i_number = ROOTINO;
        scratch.i_fs = fs();
        scratch.i_dev = ump()->um_dev;
        scratch.i_devvp = ump()->um_devvp;
    }
    int32_t take(int size, cred* cr = nullptr, int want = 0) {
        daddr_t bno = 0;
        EXPECT_EQ(ffs_alloc(&scratch, 0, 0, size, cr != nullptr ? cr : &root, &bno), want);
        if (want == 0) taken.emplace_back(bno, size);
        return bno;
    }
    void give_back(int32_t bno) {
        for (auto it = taken.begin(); it != taken.end(); ++it)
            if (it->first == bno) {
                ffs_blkfree(&scratch, it->first, it->second);
                taken.erase(it);
                return;
            }
        ADD_FAILURE() << "not taken: " << bno;
    }
    void give_all_back() {
        while (!taken.empty()) give_back(taken.back().first);
    }
    // No partial block left with a free run: every later fragment request is predictable.
    void fill_partial_runs() {
        for (int n = 1; n < 8; ++n)
            while (fs()->fs_csp[0].cs_nffree > 0 && group()->cg_frsum[n] > 0) take(n * 512);
        for (int n = 1; n < 8; ++n) ASSERT_EQ(group()->cg_frsum[n], 0) << n;
    }
    // The group block, the summary entry and the totals agree (one group).
    void expect_in_step(const char* what) {
        cg* c = group();
        const csum& s = fs()->fs_csp[0];
        const csum& t = fs()->fs_cstotal;
        EXPECT_EQ(c->cg_cs.cs_nbfree, s.cs_nbfree) << what;
        EXPECT_EQ(c->cg_cs.cs_nffree, s.cs_nffree) << what;
        EXPECT_EQ(c->cg_cs.cs_nifree, s.cs_nifree) << what;
        EXPECT_EQ(c->cg_cs.cs_ndir, s.cs_ndir) << what;
        EXPECT_EQ(t.cs_nbfree, s.cs_nbfree) << what;
        EXPECT_EQ(t.cs_nffree, s.cs_nffree) << what;
    }
    void finish_clean() {
        give_all_back();
        finish();
        EXPECT_EQ(ffs_fixture::check(img), "");
    }
    // Whole blocks taken until none is left but `leave`.
    void fill_blocks(int32_t leave) {
        while (fs()->fs_cstotal.cs_nbfree > leave) take(4096);
    }
};
