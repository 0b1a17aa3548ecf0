// The root image the kernel carries: its size, its consistency and the nodes it must have.
#include "tests/host/support/hosted.h"

#include <fstream>
#include <iterator>
#include <set>

#include "tools/ffscheck/ffs_check.h"

namespace {
// Records in the image start at byte offsets that need not suit their types, so they are copied
// out with memcpy and not read through a cast pointer.
void copy_bytes(void* dst, const void* src, size_t n) { std::memcpy(dst, src, n); }
}  // namespace

#include "core/types.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

namespace {

// Reads the file to its end in binary mode. A file that cannot be opened gives an empty vector and
// no error, so the size assertions in the tests are what catch a missing image.
std::vector<uint8_t> read_image(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The image file held in memory, with lookups computed from its own superblock. The tests chain
// them: entries(ROOTINO) gives the top names, a name gives an inode number, and inode() or
// entries() follows that number further.
struct image {
    std::vector<uint8_t> bytes;
    explicit image(const char* path = MD_ROOT_IMAGE_PATH) : bytes(read_image(path)) {}
    // Points into bytes, so it is good for as long as the vector is neither resized nor destroyed.
    // The image must reach past SBOFF by a whole superblock.
    const fs_superblock* fs() const { return reinterpret_cast<const fs_superblock*>(&bytes[SBOFF]); }
    dinode inode(uint32_t ino) const {
        dinode di;
        // Two steps find the inode: ino_to_fsba gives the fragment address of the block holding
        // it, scaled to bytes by fs_fsize, and ino_to_fsbo gives its index within that block,
        // scaled by DINODE_SIZE.
        copy_bytes(&di, &bytes[size_t(ino_to_fsba(fs(), ino)) * fs()->fs_fsize + ino_to_fsbo(fs(), ino) * DINODE_SIZE],
                   sizeof di);
        return di;
    }
    // Name -> inode of a directory's entries (the directories here are below 12 blocks).
    std::map<std::string, uint32_t> entries(uint32_t dir) const {
        dinode di = inode(dir);
        std::map<std::string, uint32_t> out;
        // Walks logical blocks while their starting offset lies below the directory's size. With
        // 4096-byte blocks and a size of 5000, blocks 0 and 1 are visited. The block addresses
        // come straight from di_db, with no indirect blocks followed.
        for (uint64_t lbn = 0; lbn * uint64_t(fs()->fs_bsize) < di.di_size; ++lbn) {
            size_t base = size_t(di.di_db[lbn]) * fs()->fs_fsize;
            // The last block of a small file may be a run of fragments shorter than fs_bsize, so
            // the length is asked for per block; using fs_bsize would run into data of other
            // files.
            size_t len = size_t(blksize(fs(), di.di_size, int64_t(lbn)));
            for (size_t off = 0; off < len;) {
                direct d;
                // The fixed 8-byte header has to be copied first, because its d_namlen says how
                // many name bytes follow. No terminator is copied, which is why the string below
                // is built with an explicit length.
                copy_bytes(&d, &bytes[base + off], 8);
                copy_bytes(d.d_name, &bytes[base + off + 8], d.d_namlen);
                // Inode number 0 marks an unused record. It is left out of the map, but its length
                // still has to be stepped over.
                if (d.d_ino != 0) out[std::string(d.d_name, d.d_namlen)] = d.d_ino;
                // d_reclen and not the name's length gives the step, since a record also covers
                // padding and free space up to the next one.
                off += d.d_reclen;
            }
        }
        return out;
    }
};

TEST(root_image, exact_size_and_consistent) {
    image img;
    // Asserted before anything reads the superblock, so a missing or cut-off file ends the test
    // here and does not lead to indexing past the vector.
    ASSERT_EQ(img.bytes.size(), 1474560u);
    std::string faults;
    // The faults are joined into one string so that a failing comparison prints them together.
    for (const auto& f : ffscheck::check_image(img.bytes.data(), img.bytes.size())) faults += f + "\n";
    EXPECT_EQ(faults, "");
    EXPECT_EQ(img.fs()->fs_magic, FS_MAGIC);
}

TEST(root_image, top_directories) {
    image img;
    auto top = img.entries(ROOTINO);
    for (const char* d : {"bin", "dev", "etc", "mnt", "sbin", "tmp"}) {
        // This must stop the test on a missing name: top[d] would otherwise insert the name with
        // inode 0, and the mode check would look at the wrong inode.
        ASSERT_TRUE(top.count(d)) << d;
        EXPECT_EQ(img.inode(top[d]).di_mode & IFMT, IFDIR) << d;
    }
    // The whole mode word is compared, so the sticky bit and the permissions are checked together
    // with the file type.
    EXPECT_EQ(img.inode(top["tmp"]).di_mode, IFDIR | 01777);
    EXPECT_EQ(img.entries(top["mnt"]).size(), 2u) << "the mount point holds only . and ..";
}

// A node for every device major the system has.
TEST(root_image, device_nodes_of_every_major) {
    image img;
    // Sets fold the many minors of one major into a single element, and the entries . and .. drop
    // out below because they are directories.
    std::set<uint32_t> blk, chr;
    for (const auto& [name, ino] : img.entries(img.entries(ROOTINO)["dev"])) {
        dinode di = img.inode(ino);
        if ((di.di_mode & IFMT) == IFBLK) blk.insert(dev_major(di_rdev(di)));
        if ((di.di_mode & IFMT) == IFCHR) chr.insert(dev_major(di_rdev(di)));
    }
    // Equality works in both directions: a major without a node fails, and so does a node whose
    // major is not listed. A driver added to the image needs its number here.
    EXPECT_EQ(blk, (std::set<uint32_t>{0, 1, 2, 4, 6, 17, 19}));
    EXPECT_EQ(chr, (std::set<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 9, 13, 15, 22, 23, 24, 47, 48, 55, 61,
                                       65, 69, 76, 78, 80, 83}));
    auto dev = img.entries(img.entries(ROOTINO)["dev"]);
    EXPECT_EQ(di_rdev(img.inode(dev["md0a"])), dev_make(17, 0));
    EXPECT_EQ(di_rdev(img.inode(dev["rmd0d"])), dev_make(24, 3));
    // Minor 11 is 1 * 8 + 3, unit 1 and the fourth partition, in step with rmd0d above, which is 0
    // * 8 + 3.
    EXPECT_EQ(di_rdev(img.inode(dev["rwd1d"])), dev_make(3, 11));
    EXPECT_EQ(di_rdev(img.inode(dev["zero"])), dev_make(2, 12));
}

// Nodes whose owner and mode the kernel relies on, on both images: the capture devices check
// nothing at open, so only root may open them; a free pseudo-terminal's slave is root's until
// a pair is taken through its master, which anyone may open.
TEST(root_image, device_nodes_with_fixed_owner_and_mode) {
    // at_least guards against an empty match: without it, a family missing from the image would
    // pass because the loop over its nodes checks nothing.
    struct { const char* prefix; uint32_t major; uint32_t mode; int at_least; } families[] = {
        {"bpf", 23, 0600, 8},
        {"ttyp", 5, 0600, 2},
        {"ptyp", 6, 0666, 2},
    };
    for (const char* path : {MD_ROOT_IMAGE_PATH, MD_TEST_IMAGE_PATH}) {
        image img(path);
        auto dev = img.entries(img.entries(ROOTINO)["dev"]);
        for (const auto& f : families) {
            int seen = 0;
            for (const auto& [name, ino] : dev) {
                // Searching backwards from position 0 can match just at the start, so "ttyp" takes
                // ttyp0 but neither ptyp0 nor ttyq0.
                if (name.rfind(f.prefix, 0) != 0) continue;
                ++seen;
                dinode di = img.inode(ino);
                EXPECT_EQ(di.di_mode, IFCHR | f.mode) << path << ": /dev/" << name;
                EXPECT_EQ(di.di_uid, 0u) << path << ": /dev/" << name;
                EXPECT_EQ(dev_major(di_rdev(di)), f.major) << path << ": /dev/" << name;
            }
            EXPECT_GE(seen, f.at_least) << path << ": /dev/" << f.prefix << "*";
        }
    }
}

// init, the shell and the tools: one executable under every name, with the system's note.
TEST(root_image, user_land_is_one_program_under_all_its_names) {
    image img;
    auto top = img.entries(ROOTINO);
    auto bin = img.entries(top["bin"]);
    auto sbin = img.entries(top["sbin"]);
    // A missing name reads as 0 here, and so would the other missing names below. Without the
    // assertion that follows, an image lacking them would compare 0 with 0 and pass.
    uint32_t ino = bin["sh"];
    ASSERT_NE(ino, 0u);
    int names = 0;
    for (const char* n : {"sh", "rescue", "ls", "cat", "cp", "mv", "rm", "mkdir", "ln", "echo", "dd",
                          "ftp", "test", "[", "true", "false", "sync", "ps"}) {
        EXPECT_EQ(bin[n], ino) << "/bin/" << n;
        ++names;
    }
    for (const char* n : {"init", "mount", "umount", "reboot", "halt", "sysctl", "ifconfig", "route", "ping",
                          "capture", "disklabel", "newfs", "fsck", "dmesg"}) {
        EXPECT_EQ(sbin[n], ino) << "/sbin/" << n;
        ++names;
    }
    dinode di = img.inode(ino);
    EXPECT_EQ(di.di_mode, IFREG | 0755);
    // The names counted above are 18 in /bin and 14 in /sbin, so the link count must be 32. A
    // further link under a name not listed here fails this, so both lists have to follow the
    // image.
    EXPECT_EQ(di.di_nlink, names);
    // The first block: an ELF32 executable whose first note names the system.
    const uint8_t* b = &img.bytes[size_t(di.di_db[0]) * img.fs()->fs_fsize];
    // The literal is split after \x7f because the E would otherwise be read as another hex digit.
    // The two bytes after the magic are the ELF class, 1 for 32-bit, and the data encoding, 1 for
    // little-endian.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 6), std::string("\x7f" "ELF\x01\x01", 6));
    bool note = false;
    // Scans at 4-byte steps, the alignment of ELF notes, within the first 4096 bytes. The pattern
    // is the note header of name size 7, descriptor size 4 and type 1, followed by the name with
    // its NUL: 12 + 7 = 19 bytes, given explicitly because of the embedded zeros.
    for (size_t off = 0; off + 19 < 4096; off += 4)
        if (std::string(reinterpret_cast<const char*>(b + off), 19) == std::string("\x07\0\0\0\x04\0\0\0\x01\0\0\0Mirast\0", 19)) note = true;
    EXPECT_TRUE(note);
    auto etc = img.entries(top["etc"]);
    EXPECT_TRUE(etc.count("rc") && etc.count("profile") && etc.count("motd"));
    // The image scripts are shell scripts of their own, executable.
    for (const char* n : {"getimage", "putimage"}) {
        ASSERT_NE(bin[n], 0u) << "/bin/" << n;
        dinode s = img.inode(bin[n]);
        EXPECT_EQ(s.di_mode, IFREG | 0755) << n;
        const uint8_t* text = &img.bytes[size_t(s.di_db[0]) * img.fs()->fs_fsize];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), 10), "#!/bin/sh\n") << n;
    }
}

// The test image: the root image's content, the boot-test programs and its own /etc/rc.
TEST(root_image, test_image_adds_the_boot_tests) {
    image img(MD_TEST_IMAGE_PATH);
    ASSERT_EQ(img.bytes.size(), 1474560u);
    std::string faults;
    for (const auto& f : ffscheck::check_image(img.bytes.data(), img.bytes.size())) faults += f + "\n";
    EXPECT_EQ(faults, "");
    auto top = img.entries(ROOTINO);
    auto tests = img.entries(top["test"]);
    for (const char* t : {"t_exec", "t_fork", "t_pipe", "t_signal"}) {
        ASSERT_TRUE(tests.count(t)) << t;
        EXPECT_EQ(img.inode(tests[t]).di_mode, IFREG | 0755) << t;
    }
    EXPECT_TRUE(img.entries(top["sbin"]).count("init"));
    dinode rc = img.inode(img.entries(top["etc"])["rc"]);
    // Takes di_size bytes in one piece from the first direct block, so the script has to fit in
    // that block for the text to be its own.
    std::string text(reinterpret_cast<const char*>(&img.bytes[size_t(rc.di_db[0]) * img.fs()->fs_fsize]),
                     size_t(rc.di_size));
    EXPECT_NE(text.find("BOOT TESTS PASSED"), std::string::npos) << text;
}

}  // namespace
