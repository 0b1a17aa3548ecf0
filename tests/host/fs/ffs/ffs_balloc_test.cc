// Block allocation for file writes: a single indirect block made for a far write, fragment
// runs grown and turned into a whole block when the file moves on, and a full disk in the
// middle of an indirect path, which must be undone without losing a block. The checker
// runs on every image written.
#include "tests/host/fs/ffs/ffs_file_fixture.h"

#include "fs/ffs/ffs_extern.h"

namespace {

struct ffs_balloc_test : ffs_files {
    // /etc/empty given a 1000-byte first block, at the start of a freshly broken block.
    vnode* small_file() {
        mount_rw();
        fill_partial_runs();
        vnode* vp = open_file("/etc/empty");
        EXPECT_EQ(balloc(vp, 0, 1000, &root), 0);
        VTOI(vp)->i_din.di_size = 1000;
        return vp;
    }
};

int32_t entry(ffs_fixture::reader& rd, int32_t indirect_frag, int index) {
    int32_t v;
    memcpy(&v, rd.frag(indirect_frag) + 4 * index, 4);
    return v;
}

TEST_F(ffs_balloc_test, FarWriteMakesTheSingleIndirectBlock) {
    mount_rw();
    vnode* vp = open_file("/etc/empty");
    inode* ip = VTOI(vp);
    buf* bp = nullptr;
    ASSERT_EQ(balloc(vp, 40 * 4096, 1, &root, B_CLRBUF, &bp), 0);
    ASSERT_NE(bp, nullptr);
    const int32_t ind = ip->i_din.di_ib[0];
    ASSERT_NE(ind, 0);
    EXPECT_EQ(ip->i_din.di_blocks, 16);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ip->i_din.di_db[i], 0);
    memcpy(bp->b_data, "x", 1);
    ASSERT_EQ(bwrite(bp), 0);
    ip->i_din.di_size = 40 * 4096 + 1;
    sync_all();
    // Zeroed on disk but for entry 28, the data block.
    const int32_t data = entry(rd, ind, 28);
    EXPECT_NE(data, 0);
    for (int i = 0; i < 1024; ++i) {
        if (i == 28) continue;
        ASSERT_EQ(entry(rd, ind, i), 0) << i;
    }
    EXPECT_EQ(*rd.frag(data), 'x');
    daddr_t bn = 0;
    ASSERT_EQ(ufs_bmaparray(vp, 40, &bn, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(bn, fsbtodb(fs(), data));
    ASSERT_EQ(ufs_bmaparray(vp, 39, &bn, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(bn, -1) << "a hole";
    ASSERT_EQ(ufs_bmaparray(vp, 3, &bn, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(bn, -1) << "a direct hole";
    finish_clean();
}

TEST_F(ffs_balloc_test, FragmentRunGrowsThenBecomesAWholeBlock) {
    vnode* vp = small_file();
    inode* ip = VTOI(vp);
    const int32_t first = ip->i_din.di_db[0];
    EXPECT_EQ(ip->i_din.di_blocks, 2);
    // Within the run: nothing new.
    ASSERT_EQ(balloc(vp, 10, 900, &root), 0);
    EXPECT_EQ(ip->i_din.di_blocks, 2);
    // Past it: the run grows in place, the buffer with it (the new bytes zero).
    buf* bp = nullptr;
    ASSERT_EQ(balloc(vp, 1000, 1000, &root, B_CLRBUF, &bp), 0);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(ip->i_din.di_db[0], first);
    EXPECT_EQ(bp->b_bcount, 2048);
    EXPECT_EQ(bp->b_data[2047], 0);
    brelse(bp);
    EXPECT_EQ(ip->i_din.di_blocks, 4);
    ip->i_din.di_size = 2000;
    // A write into block 2: block 0 becomes whole first, the file size follows.
    ASSERT_EQ(balloc(vp, 2 * 4096, 10, &root), 0);
    EXPECT_EQ(ip->i_din.di_size, 4096u);
    EXPECT_EQ(ip->i_din.di_db[0], first);
    EXPECT_NE(ip->i_din.di_db[2], 0);
    EXPECT_EQ(ip->i_din.di_blocks, 8 + 1);
    ip->i_din.di_size = 2 * 4096 + 10;
    finish_clean();
}

TEST_F(ffs_balloc_test, BufferOfTheGrownBlockIsNotHandedBackWhenTheRestFails) {
    vnode* vp = small_file();
    inode* ip = VTOI(vp);
    fill_blocks(0);
    buf* bp = reinterpret_cast<buf*>(1);
    EXPECT_EQ(balloc(vp, 4096, 4096, &root, B_CLRBUF, &bp), ENOSPC);
    EXPECT_EQ(bp, nullptr) << "a released buffer handed back";
    EXPECT_EQ(ip->i_din.di_size, 4096u);
    EXPECT_EQ(ip->i_din.di_blocks, 8);
    EXPECT_EQ(bufcache_check(), nullptr);
    finish_clean();
}

TEST_F(ffs_balloc_test, PageRangeAllocatesBlockByBlockKeepingTheSize) {
    mount_rw();
    vnode* vp = open_file("/etc/empty");
    inode* ip = VTOI(vp);
    // From the start of the offset's block; each block sized from the end of file so far.
    ASSERT_EQ(ffs_gop_alloc(vp, 100, 9000, 0, &root), 0);
    EXPECT_EQ(ip->i_din.di_size, 9100u);
    EXPECT_NE(ip->i_din.di_db[0], 0);
    EXPECT_NE(ip->i_din.di_db[1], 0);
    EXPECT_NE(ip->i_din.di_db[2], 0);
    EXPECT_EQ(ip->i_din.di_blocks, 8 + 8 + 2);
    finish_clean();
}

TEST_F(ffs_balloc_test, RequestCrossingABlockPanics) {
    mount_rw();
    vnode* vp = open_file("/etc/empty");
    EXPECT_EQ(expect_panic([&] { (void)balloc(vp, 4000, 200, &root); }), "ffs_balloc: blk too big");
    EXPECT_EQ(balloc(vp, -4096, 1, &root), EFBIG);
    finish_clean();
}

// A full disk part-way down a double-indirect path: every block of the call is freed, the
// pointer that linked the new part is cleared, di_blocks is unchanged.
struct unwind_case {
    const char* name;
    bool path_exists;                      // the double block and its first child exist
    int32_t free_blocks;                   // left free before the failing call
    daddr_t lbn;
};
constexpr unwind_case unwind_cases[] = {
    {"the top block made, its child fails", false, 1, 1036},
    {"top and child made, the data block fails", false, 2, 1036},
    {"under an existing top block, the data block fails", true, 1, 1036 + 1024},
};

TEST(ffs_balloc_unwind, FullDiskUndoesTheDoubleIndirectPath) {
    for (const auto& c : unwind_cases) {
        struct t : ffs_files {
            void TestBody() override {}
        } f;
        f.SetUp();
        f.mount_rw();
        vnode* vp = f.open_file("/etc/empty");
        inode* ip = VTOI(vp);
        if (c.path_exists) {
            ASSERT_EQ(f.balloc(vp, off_t(1036) * 4096, 1, &f.root), 0);
            ip->i_din.di_size = 1036 * 4096 + 1;
        }
        const dinode before = ip->i_din;
        int32_t child = 0;
        if (c.path_exists) {
            f.sync_all();
            child = entry(f.rd, before.di_ib[1], 0);
        }
        f.fill_blocks(c.free_blocks);
        const csum free_before = f.fs()->fs_cstotal;
        EXPECT_EQ(f.balloc(vp, off_t(c.lbn) * 4096, 1, &f.root), ENOSPC) << c.name;
        EXPECT_EQ(ip->i_din.di_blocks, before.di_blocks) << c.name;
        EXPECT_EQ(ip->i_din.di_ib[1], before.di_ib[1]) << c.name;
        EXPECT_EQ(f.fs()->fs_cstotal.cs_nbfree, free_before.cs_nbfree) << c.name;
        EXPECT_EQ(f.fs()->fs_cstotal.cs_nffree, free_before.cs_nffree) << c.name;
        daddr_t bn = 0;
        ASSERT_EQ(ufs_bmaparray(vp, c.lbn, &bn, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(bn, -1) << c.name;
        if (c.path_exists) {
            f.sync_all();
            EXPECT_EQ(entry(f.rd, before.di_ib[1], 0), child) << c.name;
            EXPECT_EQ(entry(f.rd, before.di_ib[1], 1), 0) << c.name;
            ASSERT_EQ(ufs_bmaparray(vp, 1036, &bn, nullptr, nullptr, nullptr), 0);
            EXPECT_NE(bn, -1) << c.name;
        }
        EXPECT_EQ(bufcache_check(), nullptr) << c.name;
        f.finish_clean();
        f.TearDown();
    }
}

}  // namespace
