// The root image the kernel carries: its size, its consistency and the nodes it must have.
#include "tests/host/support/hosted.h"

#include <fstream>
#include <iterator>
#include <set>

#include "tools/ffscheck/ffs_check.h"

namespace {
void copy_bytes(void* dst, const void* src, size_t n) { std::memcpy(dst, src, n); }
}  // namespace

#include "core/types.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

namespace {

std::vector<uint8_t> root_image() {
    std::ifstream in(MD_ROOT_IMAGE_PATH, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct image {
    std::vector<uint8_t> bytes = root_image();
    const fs_superblock* fs() const { return reinterpret_cast<const fs_superblock*>(&bytes[SBOFF]); }
    dinode inode(uint32_t ino) const {
        dinode di;
        copy_bytes(&di, &bytes[size_t(ino_to_fsba(fs(), ino)) * fs()->fs_fsize + ino_to_fsbo(fs(), ino) * DINODE_SIZE],
                   sizeof di);
        return di;
    }
    // Name -> inode of a directory's entries (the directories here are below 12 blocks).
    std::map<std::string, uint32_t> entries(uint32_t dir) const {
        dinode di = inode(dir);
        std::map<std::string, uint32_t> out;
        for (uint64_t lbn = 0; lbn * uint64_t(fs()->fs_bsize) < di.di_size; ++lbn) {
            size_t base = size_t(di.di_db[lbn]) * fs()->fs_fsize;
            size_t len = size_t(blksize(fs(), di.di_size, int64_t(lbn)));
            for (size_t off = 0; off < len;) {
                direct d;
                copy_bytes(&d, &bytes[base + off], 8);
                copy_bytes(d.d_name, &bytes[base + off + 8], d.d_namlen);
                if (d.d_ino != 0) out[std::string(d.d_name, d.d_namlen)] = d.d_ino;
                off += d.d_reclen;
            }
        }
        return out;
    }
};

TEST(root_image, exact_size_and_consistent) {
    image img;
    ASSERT_EQ(img.bytes.size(), 1474560u);
    std::string faults;
    for (const auto& f : ffscheck::check_image(img.bytes.data(), img.bytes.size())) faults += f + "\n";
    EXPECT_EQ(faults, "");
    EXPECT_EQ(img.fs()->fs_magic, FS_MAGIC);
}

TEST(root_image, top_directories) {
    image img;
    auto top = img.entries(ROOTINO);
    for (const char* d : {"dev", "etc", "sbin", "tmp"}) {
        ASSERT_TRUE(top.count(d)) << d;
        EXPECT_EQ(img.inode(top[d]).di_mode & IFMT, IFDIR) << d;
    }
    EXPECT_EQ(img.inode(top["tmp"]).di_mode, IFDIR | 01777);
}

// A node for every device major the system has.
TEST(root_image, device_nodes_of_every_major) {
    image img;
    std::set<uint32_t> blk, chr;
    for (const auto& [name, ino] : img.entries(img.entries(ROOTINO)["dev"])) {
        dinode di = img.inode(ino);
        if ((di.di_mode & IFMT) == IFBLK) blk.insert(dev_major(di_rdev(di)));
        if ((di.di_mode & IFMT) == IFCHR) chr.insert(dev_major(di_rdev(di)));
    }
    EXPECT_EQ(blk, (std::set<uint32_t>{0, 1, 2, 4, 6, 17, 19}));
    EXPECT_EQ(chr, (std::set<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 9, 13, 15, 22, 23, 24, 47, 48, 55, 61,
                                       65, 69, 76, 78, 80, 83}));
    auto dev = img.entries(img.entries(ROOTINO)["dev"]);
    EXPECT_EQ(di_rdev(img.inode(dev["md0a"])), dev_make(17, 0));
    EXPECT_EQ(di_rdev(img.inode(dev["rmd0d"])), dev_make(24, 3));
    EXPECT_EQ(di_rdev(img.inode(dev["rwd1d"])), dev_make(3, 11));
    EXPECT_EQ(di_rdev(img.inode(dev["zero"])), dev_make(2, 12));
}

}  // namespace
