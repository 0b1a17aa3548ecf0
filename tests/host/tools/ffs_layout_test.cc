// The layout shared by newfs and the image builder: geometries from a floppy's size to the
// largest the sector numbers reach, each one that mounting accepts, with groups that cover
// the file system, a group block that maps a whole group, and a superblock of whole
// fragments; the one-group layout where one group block maps the size; the caller's group
// size; and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tools/ffsimage/ffs_layout.h"
#include "fs/ffs/ffs_subr.h"

namespace {

constexpr uint64_t mib = uint64_t(1) << 20;

// newfs's parameters: megabyte cylinders, the inode floor, the density of its table.
ffs_layout_params disk_params(uint64_t bytes, int32_t bsize = 8192, int32_t fsize = 1024, int32_t cpg = 0,
                              int32_t density = 8192) {
    return {.bytes = bytes / uint64_t(fsize) * uint64_t(fsize), .bsize = bsize, .fsize = fsize, .nsect = 64,
            .ntrak = 32, .cpg = cpg, .inodes = 32, .density = density, .time = 1};
}

struct laid_out {
    fs_superblock fs{};
    cg tmpl{};
    std::string why;
};

laid_out lay_out(const ffs_layout_params& p) {
    laid_out r;
    char why[256];
    if (const char* failed = ffs_layout_geometry(p, &r.fs, &r.tmpl, why, sizeof why)) r.why = failed;
    return r;
}

// What every geometry must be, whatever its size.
void expect_sound(const laid_out& r, const ffs_layout_params& p, const std::string& what) {
    const fs_superblock* fs = &r.fs;
    ASSERT_EQ(r.why, "") << what;
    EXPECT_TRUE(ffs_sbcheck(fs, nullptr)) << what;
    EXPECT_EQ(fs->fs_bsize, p.bsize) << what;
    EXPECT_EQ(fs->fs_fsize, p.fsize) << what;
    EXPECT_EQ(fs->fs_sbsize % std::min(fs->fs_fsize, int32_t(SBSIZE)), 0) << what << ": whole fragments";
    EXPECT_LE(fs->fs_cgsize, fs->fs_bsize) << what;
    EXPECT_EQ(fs->fs_fpg % fs->fs_frag, 0) << what;
    EXPECT_EQ(int64_t(fs->fs_fpg) * fs->fs_nspf, int64_t(fs->fs_cpg) * fs->fs_spc) << what;
    // The groups cover the file system, and the last holds its metadata and a block of data.
    EXPECT_GE(int64_t(fs->fs_ncg) * fs->fs_fpg, fs->fs_size) << what;
    const int64_t last = fs->fs_size - int64_t(fs->fs_ncg - 1) * fs->fs_fpg;
    EXPECT_GE(last, fs->fs_dblkno + (fs->fs_ncg == 1 ? 0 : fs->fs_frag)) << what;
    EXPECT_LE(uint64_t(fs->fs_size) * uint64_t(fs->fs_fsize), p.bytes) << what;
    // What is left out is less than a group.
    EXPECT_LT(p.bytes - uint64_t(fs->fs_size) * uint64_t(fs->fs_fsize), uint64_t(fs->fs_fpg) * uint64_t(fs->fs_fsize))
        << what;
    EXPECT_GE(int64_t(fs->fs_ncg) * fs->fs_ipg, std::min<int64_t>(p.inodes, 0x7fffffff)) << what;
    EXPECT_GE(int64_t(fs->fs_ncg) * fs->fs_ipg, int64_t(uint64_t(fs->fs_size) * uint64_t(fs->fs_fsize) / uint64_t(p.density)))
        << what << ": the density asked for";
}

TEST(ffs_layout, every_size_from_a_floppy_to_the_largest_lays_out) {
    const uint64_t sizes[] = {1474560, 2949120, 16 * mib, 47 * mib, 48 * mib, 64 * mib, 100 * mib,
                              1024 * mib, 8192 * mib, 100 * 1024 * mib, ffs_layout_max_bytes};
    for (uint64_t bytes : sizes) {
        for (auto [bsize, fsize] : {std::pair{8192, 1024}, std::pair{4096, 512}, std::pair{16384, 2048},
                                    std::pair{65536, 8192}, std::pair{65536, 65536}}) {
            const ffs_layout_params p = disk_params(bytes, bsize, fsize, 0, bytes > 8192 * mib ? 65536 : 8192);
            const std::string what = std::to_string(bytes) + " bytes, -b " + std::to_string(bsize) + " -f " +
                                     std::to_string(fsize);
            laid_out r = lay_out(p);
            expect_sound(r, p, what);
        }
    }
}

// One group while one group block maps the whole size (the layout of every image made before
// file systems had several groups); above that, groups of the most cylinders one group
// block maps.
TEST(ffs_layout, one_group_while_it_fits_then_the_largest_groups_a_block_maps) {
    const laid_out small = lay_out(disk_params(32 * mib));
    ASSERT_EQ(small.why, "");
    EXPECT_EQ(small.fs.fs_ncg, 1);
    EXPECT_EQ(small.fs.fs_cpg, 32);
    const laid_out large = lay_out(disk_params(1024 * mib));
    ASSERT_EQ(large.why, "");
    EXPECT_GT(large.fs.fs_ncg, 1);
    // One more cylinder a group would not fit its group block.
    laid_out more = lay_out(disk_params(1024 * mib, 8192, 1024, large.fs.fs_cpg + 1));
    EXPECT_NE(more.why.find("group block would be larger than a block"), std::string::npos) << more.why;
    laid_out same = lay_out(disk_params(1024 * mib, 8192, 1024, large.fs.fs_cpg));
    ASSERT_EQ(same.why, "");
    EXPECT_EQ(same.fs.fs_ncg, large.fs.fs_ncg);
}

TEST(ffs_layout, the_callers_group_size_and_a_last_group_too_small_left_out) {
    struct group_case { const char* name; uint64_t bytes; int32_t cpg; int32_t ncg; uint64_t fs_bytes; };
    const group_case cases[] = {
        {"ten groups of ten", 100 * mib, 10, 10, 100 * mib},
        {"a short last group", 95 * mib, 10, 10, 95 * mib},
        // 8 MiB groups: the last 100 KiB cannot hold a group's metadata and a block.
        {"a last group too small", 80 * mib + 100 * 1024, 8, 10, 80 * mib},
        {"groups larger than the file system", 20 * mib, 40, 1, 20 * mib},
    };
    for (const auto& c : cases) {
        laid_out r = lay_out(disk_params(c.bytes, 8192, 1024, c.cpg));
        ASSERT_EQ(r.why, "") << c.name;
        EXPECT_EQ(r.fs.fs_ncg, c.ncg) << c.name;
        EXPECT_EQ(uint64_t(r.fs.fs_size) * 1024, c.fs_bytes) << c.name;
        expect_sound(r, disk_params(c.bytes, 8192, 1024, c.cpg), c.name);
    }
}

// The superblock is written back as fs_sbsize bytes and read by other systems in fragments.
TEST(ffs_layout, the_superblock_is_whole_fragments) {
    const std::pair<int32_t, int32_t> cases[] = {{512, 1536}, {1024, 2048}, {2048, 2048}, {4096, 4096},
                                                 {8192, 8192}, {16384, 8192}, {65536, 8192}};
    for (auto [fsize, sbsize] : cases) {
        laid_out r = lay_out(disk_params(64 * mib, std::max(4096, fsize), fsize));
        ASSERT_EQ(r.why, "") << fsize;
        EXPECT_EQ(r.fs.fs_sbsize, sbsize) << "fragments of " << fsize;
    }
}

TEST(ffs_layout, refusals_say_why) {
    struct refusal { const char* name; ffs_layout_params p; const char* why; };
    ffs_layout_params floppy_shape = disk_params(1474560);
    floppy_shape.nsect = 18;
    floppy_shape.ntrak = 2;
    floppy_shape.cpg = 3;                      // a block is four of its 18 KiB cylinders' sectors
    ffs_layout_params too_large = disk_params(ffs_layout_max_bytes);
    too_large.bytes += 1024;
    const refusal cases[] = {
        {"groups of part of a block", floppy_shape, "cylinders per group must be a multiple of 4"},
        {"past the sector numbers", too_large, "too large"},
        {"no room for data", disk_params(16 * 1024), "no room for data"},
        {"a block that is not a power of two", disk_params(64 * mib, 12288, 1024), "block size must be"},
        {"a fragment larger than its block", disk_params(64 * mib, 4096, 8192), "fragment size must be"},
        {"too many inodes for a group", disk_params(64 * mib, 8192, 1024, 0, 128), "no room for data: too many inodes"},
    };
    for (const auto& c : cases) {
        laid_out r = lay_out(c.p);
        EXPECT_NE(r.why.find(c.why), std::string::npos) << c.name << ": " << r.why;
    }
}

}  // namespace
