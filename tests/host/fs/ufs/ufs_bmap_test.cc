// Block mapping: the indirect paths of data and metadata blocks at every level, and the
// sector addresses and contiguous runs read back from an image's files.
#include "tests/host/fs/ffs/ffs_file_fixture.h"

namespace {

using ufs_bmap_test = ffs_files;

struct path_case {
    const char* name;
    daddr_t lbn;
    int want_error;
    std::vector<std::pair<daddr_t, int>> want;   // (metadata block, index) per entry
};

TEST_F(ufs_bmap_test, PathsThroughTheIndirectLevels) {
    ASSERT_EQ(mount_it(true), 0);
    // The expected paths below are worked out for 1024 addresses per indirect block and hold for
    // no other count.
    ASSERT_EQ(fs()->fs_nindir, 1024);
    // First block mapped through the triple level: 12 direct + 1024 single + 1048576 double =
    // 1049612.
    constexpr daddr_t triple = 12 + 1024 + 1024 * 1024;
    // A data block's path starts with the top metadata block and its slot among the inode's
    // indirect addresses (0, 1 or 2), then gives an index in each block passed. Block 2065 lies
    // 1029 past 1036, so index 1 of -1037 leads to -2060, and index 5 there to the data. A
    // metadata block's own path stops at the pointer to it.
    const path_case cases[] = {
        {"first single-indirect block", 12, 0, {{-12, 0}, {-12, 0}}},
        {"last single-indirect block", 1035, 0, {{-12, 0}, {-12, 1023}}},
        {"first double-indirect block", 1036, 0, {{-1037, 1}, {-1037, 0}, {-1036, 0}}},
        {"second child of the double block", 1036 + 1024 + 5, 0, {{-1037, 1}, {-1037, 1}, {-2060, 5}}},
        {"first triple-indirect block", triple, 0,
         {{-(triple + 2), 2}, {-(triple + 2), 0}, {-(triple + 1), 0}, {-triple, 0}}},
        {"the top single block itself", -12, 0, {{-12, 0}}},
        {"the top double block itself", -1037, 0, {{-1037, 1}}},
        {"a child of the double block", -1036, 0, {{-1037, 1}, {-1037, 0}}},
        {"the second child of the double block", -2060, 0, {{-1037, 1}, {-1037, 1}}},
        {"past the triple level", triple + 1024 * 1024 * 1024, EFBIG, {}},
    };
    vnode* vp = open_file("/etc/large");
    for (const auto& c : cases) {
        indir path[UFS_MAXPATH];
        int num = -1;
        ASSERT_EQ(ufs_getlbns(vp, c.lbn, path, &num), c.want_error) << c.name;
        if (c.want_error != 0) continue;
        // Must hold before the loop, which indexes want up to num.
        ASSERT_EQ(num, int(c.want.size())) << c.name;
        for (int i = 0; i < num; ++i) {
            EXPECT_EQ(path[i].in_lbn, c.want[size_t(i)].first) << c.name << " entry " << i;
            EXPECT_EQ(path[i].in_off, c.want[size_t(i)].second) << c.name << " entry " << i;
        }
    }
    finish();
}

TEST_F(ufs_bmap_test, AddressesAndRunsMatchTheImage) {
    ASSERT_EQ(mount_it(true), 0);
    vnode* vp = open_file("/etc/large");
    dinode* di = rd.inode(VTOI(vp)->i_number);
    const int64_t nblocks = lblkno(fs(), blkroundup(fs(), int64_t(di->di_size)));
    // More than the 12 direct blocks, so the loop also reaches indirect addresses.
    ASSERT_GT(nblocks, 20);
    // A run counts the blocks after the first: 64 KB holds 16 blocks of 4 KB, so 15.
    constexpr int maxrun = 65536 / 4096 - 1;
    for (int64_t lbn = 0; lbn < nblocks; ++lbn) {
        daddr_t bn = 0;
        int run = -1;
        ASSERT_EQ(ufs_bmaparray(vp, daddr_t(lbn), &bn, nullptr, nullptr, &run), 0);
        EXPECT_EQ(bn, fsbtodb(fs(), rd.block_of(di, lbn))) << lbn;
        // The run stays inside the direct addresses or inside one indirect block.
        const int64_t end = lbn < 12 ? 12 : std::min<int64_t>(nblocks, 12 + 1024);
        // The expected run is counted from the image, where neighbouring blocks differ by 8. From
        // block 9 at most 2 can follow, since end is 12.
        int want = 0;
        while (want < maxrun && lbn + want + 1 < end &&
               rd.block_of(di, lbn + want + 1) == rd.block_of(di, lbn + want) + 8)
            ++want;
        EXPECT_EQ(run, want) << lbn;
    }
    // The device vnode and the address through the operation.
    vnode* dev = nullptr;
    daddr_t bn = 0;
    ASSERT_EQ(VOP_BMAP(vp, 0, &dev, &bn, nullptr), 0);
    EXPECT_EQ(dev, ump()->um_devvp);
    EXPECT_EQ(bn, fsbtodb(fs(), di->di_db[0]));
    finish();
}

}  // namespace
