// The newfs tool over image files: every file system it makes, from a floppy's size to disks
// larger than the sector numbers reach, is accepted whole by the image checker, in as many
// groups as its size needs and with the default 8 KiB blocks; stale data in the inode tables
// does not survive; the boot area is left alone; a size too small or sizes that do not fit
// are refused with nothing written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_run.h"
#include "image_file.h"
#include "rescue.h"
#include "tools/ffscheck/ffs_check.h"
#include "tools/ffsimage/ffs_layout.h"
#include "ufs/dinode.h"
#include "ufs/fs.h"


namespace {

constexpr uint8_t fill = 0xa5;

// Runs newfs with the options over the image.
run_result run_newfs(const image_file& img, const std::vector<std::string>& opts) {
    std::vector<std::string> args = {"newfs"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(img.path);
    return run(newfs_main, args);
}

TEST(newfs, every_file_system_checks_clean) {
    struct size_case { const char* name; size_t bytes; std::vector<std::string> opts; int32_t bsize; };
    const size_case cases[] = {
        {"a floppy's size", 1474560, {}, 8192},
        {"8 MiB", 8u << 20, {}, 8192},
        {"not a multiple of the fragment", (8u << 20) + 700, {}, 8192},
        {"100 MiB: several groups, the block stays", 100u << 20, {}, 8192},
        {"given sizes", 4u << 20, {"-b", "4096", "-f", "512"}, 4096},
        {"few inodes", 8u << 20, {"-i", "65536"}, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_file img(c.bytes, fill);
        run_result r = run_newfs(img, c.opts);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<uint8_t> b = img.bytes();
        ASSERT_EQ(b.size(), c.bytes);
        fs_superblock fs;
        memcpy(&fs, b.data() + SBOFF, sizeof fs);
        EXPECT_EQ(fs.fs_bsize, c.bsize);
        size_t fs_bytes = size_t(fs.fs_size) * size_t(fs.fs_fsize);
        EXPECT_LE(fs_bytes, c.bytes);
        EXPECT_GT(fs_bytes + size_t(fs.fs_fsize), c.bytes);
        std::vector<std::string> faults = ffscheck::check_image(b.data(), fs_bytes);
        std::string all;
        for (const auto& f : faults) all += f + "\n";
        EXPECT_TRUE(faults.empty()) << all;
        EXPECT_NE(r.out.find(std::to_string(fs_bytes) + " bytes, block " + std::to_string(c.bsize)),
                  std::string::npos) << r.out;
        EXPECT_TRUE(std::all_of(b.begin(), b.begin() + SBOFF, [](uint8_t x) { return x == fill; }))
            << "the boot area is left alone";
        if (c.opts.size() == 2 && c.opts[0] == "-i") {
            EXPECT_LT(fs.fs_ipg, 8 * 1024 * 1024 / 65536 + fs.fs_inopb);
        }
    }
}

// A sparse image file of any size, its boot area filled, removed at the end.
struct sparse_file {
    std::string path;
    explicit sparse_file(uint64_t bytes) {
        char t[] = "/tmp/sparse_disk.XXXXXX";
        int fd = mkstemp(t);
        path = t;
        std::vector<uint8_t> boot(SBOFF, fill);
        EXPECT_EQ(ftruncate(fd, off_t(bytes)), 0);
        EXPECT_EQ(pwrite(fd, boot.data(), boot.size(), 0), ssize_t(boot.size()));
        close(fd);
    }
    ~sparse_file() { unlink(path.c_str()); }
};

TEST(newfs, large_disks_get_groups_of_8_kib_blocks) {
    struct large_case {
        const char* name;
        uint64_t bytes;
        std::vector<std::string> opts;
        int32_t bsize, ncg;
        uint64_t fs_bytes;
        const char* says;
    };
    constexpr uint64_t gib = uint64_t(1) << 30;
    const large_case cases[] = {
        {"1 GiB", gib, {}, 8192, 21, gib, "block 8192, fragment 1024, "},
        {"8 GiB", 8 * gib, {}, 8192, 161, 8 * gib, "267904 inodes"},
        {"groups of 10 MiB", 100u << 20, {"-c", "10"}, 8192, 10, 100u << 20, "10 groups of 10 cylinders"},
        // Sector numbers are 31 bits: the first 1 TiB (less a sector) of the disk.
        {"2 TiB", 2048 * gib, {"-b", "65536", "-f", "8192", "-i", "16777216"}, 65536, 386,
         ffs_layout_max_bytes / 8192 * 8192, "takes the first 1099511619584 of the disk's 2199023255552 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sparse_file img(c.bytes);
        std::vector<std::string> args = {"newfs"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(img.path);
        run_result r = run(newfs_main, args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        int fd = open(img.path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        fs_superblock fs;
        ASSERT_EQ(pread(fd, &fs, sizeof fs, SBOFF), ssize_t(sizeof fs));
        EXPECT_EQ(fs.fs_bsize, c.bsize);
        EXPECT_EQ(fs.fs_ncg, c.ncg);
        EXPECT_EQ(uint64_t(fs.fs_size) * uint64_t(fs.fs_fsize), c.fs_bytes);
        std::vector<std::string> faults = ffscheck::check_file(fd, c.bytes, true);
        std::string all;
        for (const auto& f : faults) all += f + "\n";
        EXPECT_TRUE(faults.empty()) << all;
        std::vector<uint8_t> boot(SBOFF);
        ASSERT_EQ(pread(fd, boot.data(), boot.size(), 0), ssize_t(boot.size()));
        EXPECT_TRUE(std::all_of(boot.begin(), boot.end(), [](uint8_t x) { return x == fill; })) << "the boot area";
        close(fd);
    }
}

TEST(newfs, refusals_write_nothing) {
    struct bad { const char* name; size_t bytes; std::vector<std::string> opts; const char* message; };
    const bad cases[] = {
        {"too small", 16 * 1024, {}, "no room for data"},
        {"fragment not a power of two", 8u << 20, {"-f", "1000"}, "must be a power of two"},
        {"groups larger than a group block maps", 64u << 20, {"-b", "4096", "-f", "512", "-c", "64"},
         "group block would be larger than a block"},
        {"not a number", 8u << 20, {"-b", "8k"}, "usage: newfs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_file img(c.bytes, fill);
        run_result r = run_newfs(img, c.opts);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        std::vector<uint8_t> b = img.bytes();
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == fill; }));
    }
}

// What mount -t mfs serves as /tmp: a file system made in memory, whose root directory is
// open to every user with the sticky bit; a memory too small for it is refused untouched.
TEST(newfs, in_memory_for_a_memory_file_system) {
    constexpr size_t bytes = 3u << 20;
    std::vector<uint8_t> image(bytes, 0);
    newfs_options o;
    o.root_mode = 01777;
    newfs_summary made{};
    ASSERT_EQ(newfs_make(newfs_target{-1, image.data(), bytes}, "/tmp", bytes, o, &made), 0);
    EXPECT_EQ(made.bytes, static_cast<long long>(bytes));
    EXPECT_EQ(made.inodes, static_cast<int32_t>(bytes / 8192));
    EXPECT_TRUE(std::all_of(image.begin(), image.begin() + SBOFF, [](uint8_t x) { return x == 0; }));
    std::vector<std::string> faults = ffscheck::check_image(image.data(), bytes);
    std::string all;
    for (const auto& f : faults) all += f + "\n";
    EXPECT_TRUE(faults.empty()) << all;
    fs_superblock fs;
    memcpy(&fs, image.data() + SBOFF, sizeof fs);
    dinode root;
    memcpy(&root, image.data() + size_t(fsbtodb(&fs, ino_to_fsba(&fs, ROOTINO))) * 512 +
                      size_t(ino_to_fsbo(&fs, ROOTINO)) * DINODE_SIZE, sizeof root);
    EXPECT_EQ(root.di_mode, IFDIR | 01777);

    std::vector<uint8_t> small(64 * 1024, fill);
    EXPECT_EQ(newfs_make(newfs_target{-1, small.data(), small.size()}, "/tmp", 3 << 20, o, nullptr), 1)
        << "a file system larger than its memory";
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t x) { return x == fill; }));
}

}  // namespace
