// The fsck tool over image files: file systems from newfs and from the image builder check
// clean; each corruption of a table is reported, with exit status 1 (or 8 for a superblock that
// cannot be used), never a crash; random superblocks are refused with 8.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host_run.h"
#include "image_file.h"
#include "tools/ffsimage/ffs_image.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

int fsck_main(int argc, char** argv);
int newfs_main(int argc, char** argv);

namespace {

run_result run_fsck(const std::vector<uint8_t>& bytes, bool n_flag = false) {
    image_file img(bytes.size());
    img.put(0, bytes.data(), bytes.size());
    std::vector<std::string> args = {"fsck"};
    if (n_flag) args.push_back("-n");
    args.push_back(img.path);
    run_result r = run(fsck_main, args);
    EXPECT_EQ(img.bytes(), bytes) << "fsck changes nothing";
    // The last line shows the tool ran to its end (a sanitizer's report would stop it before).
    const char* last = r.status == 0 ? ": clean\n" : r.status == 1 ? " problems found\n" : ": cannot be checked\n";
    EXPECT_TRUE(r.out.size() >= strlen(last) && r.out.compare(r.out.size() - strlen(last), strlen(last), last) == 0)
        << r.out;
    return r;
}

// A builder image with a directory, a hard link, a file with an indirect block and a device.
std::vector<uint8_t> built_image() {
    using ffsimage::entry;
    using ffsimage::entry_kind;
    auto mk = [](entry_kind kind, const char* path, uint32_t perm, std::string data, uint32_t minor = 0) {
        entry x{};
        x.kind = kind;
        x.path = path;
        x.perm = perm;
        x.data = std::move(data);
        x.major = minor;
        x.minor = minor;
        return x;
    };
    std::vector<entry> e = {
        mk(entry_kind::dir, "/d", 0755, ""),
        mk(entry_kind::file, "/d/f", 0644, std::string(20000, 'f')),
        mk(entry_kind::file, "/g", 0644, "small"),
        mk(entry_kind::file, "/big", 0644, std::string(80000, 'b')),
        mk(entry_kind::hardlink, "/h", 0, "/d/f"),
        mk(entry_kind::symlink, "/s", 0777, "d/f"),
        mk(entry_kind::chr, "/d/null", 0666, "", 2),
    };
    std::vector<uint8_t> image;
    std::string err;
    EXPECT_TRUE(ffsimage::build_image(e, ffsimage::options{}, &image, &err)) << err;
    return image;
}

fs_superblock superblock(const std::vector<uint8_t>& b) {
    fs_superblock fs;
    memcpy(&fs, b.data() + SBOFF, sizeof fs);
    return fs;
}

dinode* inode_at(std::vector<uint8_t>& b, uint32_t ino) {
    fs_superblock fs = superblock(b);
    size_t at = size_t(ino_to_fsba(&fs, ino)) * fs.fs_fsize + ino_to_fsbo(&fs, ino) * DINODE_SIZE;
    return reinterpret_cast<dinode*>(b.data() + at);
}

// The inode of the regular file of the given size.
uint32_t file_of_size(std::vector<uint8_t>& b, uint64_t size) {
    fs_superblock fs = superblock(b);
    for (uint32_t ino = ROOTINO; ino < uint32_t(fs.fs_ipg * fs.fs_ncg); ++ino)
        if ((inode_at(b, ino)->di_mode & IFMT) == IFREG && inode_at(b, ino)->di_size == size) return ino;
    ADD_FAILURE() << "no file of " << size << " bytes";
    return ROOTINO;
}

TEST(fsck, clean_file_systems_pass) {
    for (size_t bytes : {size_t(1474560), size_t(8u << 20), size_t(100u << 20)}) {
        image_file img(bytes, 0xa5);
        ASSERT_EQ(run(newfs_main, {"newfs", img.path}).status, 0);
        run_result r = run(fsck_main, {"fsck", img.path});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(": 0 files, 1 directories, "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(img.path + ": clean\n"), std::string::npos) << r.out;
    }
    // The images the build makes from the manifests.
    for (const char* image : {MD_ROOT_IMAGE_PATH, MD_TEST_IMAGE_PATH}) {
        run_result r = run(fsck_main, {"fsck", image});
        EXPECT_EQ(r.status, 0) << image << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string(image) + ": clean\n"), std::string::npos) << r.out;
    }
    std::vector<uint8_t> b = built_image();
    for (bool n_flag : {false, true}) {
        run_result r = run_fsck(b, n_flag);
        EXPECT_EQ(r.status, 0) << r.out;
        // /d/f (twice linked), /g, /big, /s and /d/null; the root and /d.
        EXPECT_NE(r.out.find(": 5 files, 2 directories, "), std::string::npos) << r.out;
    }
}

TEST(fsck, corruptions_are_reported) {
    struct corruption {
        const char* name;
        void (*apply)(std::vector<uint8_t>&);
        int status;
        const char* message;
    };
    const corruption cases[] = {
        {"bad magic", [](std::vector<uint8_t>& b) { b[SBOFF + offsetof(fs_superblock, fs_magic)] ^= 1; }, 8,
         "superblock magic 0x11955, want 0x11954"},
        {"a block claimed twice",
         [](std::vector<uint8_t>& b) { inode_at(b, file_of_size(b, 5))->di_db[0] = inode_at(b, file_of_size(b, 20000))->di_db[0]; },
         1, "fragment 72 is doubly allocated: inode 4 and inode 5"},
        {"an indirect block claimed twice",
         [](std::vector<uint8_t>& b) { inode_at(b, file_of_size(b, 80000))->di_ib[0] = inode_at(b, file_of_size(b, 20000))->di_db[0]; },
         1, "is doubly allocated: inode 4 and inode 6"},
        {"a block pointer past the end",
         [](std::vector<uint8_t>& b) { inode_at(b, file_of_size(b, 20000))->di_db[1] = superblock(b).fs_size + 8; },
         1, "block address 2888 outside the file system"},
        {"an indirect pointer past the end",
         [](std::vector<uint8_t>& b) { inode_at(b, file_of_size(b, 80000))->di_ib[0] = -64; }, 1,
         "block address -64 outside the file system"},
        {"a wrong link count", [](std::vector<uint8_t>& b) { inode_at(b, file_of_size(b, 5))->di_nlink = 3; }, 1,
         "link count 3, directory entries give 1"},
        {"a mode without a type", [](std::vector<uint8_t>& b) { inode_at(b, file_of_size(b, 5))->di_mode = 0644; }, 1,
         "is not a file type"},
        {"a broken directory record length",
         [](std::vector<uint8_t>& b) {
             fs_superblock fs = superblock(b);
             auto* d = reinterpret_cast<direct*>(b.data() + size_t(inode_at(b, ROOTINO)->di_db[0]) * fs.fs_fsize);
             d->d_reclen = 13;
         },
         1, "bad record length 13"},
        {"an entry naming a free inode",
         [](std::vector<uint8_t>& b) {
             fs_superblock fs = superblock(b);
             auto* d = reinterpret_cast<direct*>(b.data() + size_t(inode_at(b, ROOTINO)->di_db[0]) * fs.fs_fsize + 24);
             d->d_ino = uint32_t(fs.fs_ipg * fs.fs_ncg - 1);
         },
         1, "names unallocated inode"},
        {"no \".\" first",
         [](std::vector<uint8_t>& b) {
             fs_superblock fs = superblock(b);
             b[size_t(inode_at(b, ROOTINO)->di_db[0]) * fs.fs_fsize + 8] = 'x';
         },
         1, "first entry is not \".\" naming itself"},
        {"a free map mismatch",
         [](std::vector<uint8_t>& b) {
             fs_superblock fs = superblock(b);
             cg* c = reinterpret_cast<cg*>(b.data() + size_t(cgtod(&fs, 0)) * fs.fs_fsize);
             uint8_t* map = cg_blksfree(c);
             int32_t f = inode_at(b, file_of_size(b, 20000))->di_db[0];
             map[f / 8] = uint8_t(map[f / 8] | (1u << (f % 8)));
         },
         1, "of an inode is marked free"},
        {"a summary count", [](std::vector<uint8_t>& b) {
             reinterpret_cast<fs_superblock*>(b.data() + SBOFF)->fs_cstotal.cs_nifree += 1;
         }, 1, "superblock totals: free inode count"},
    };
    const std::vector<uint8_t> good = built_image();
    for (const corruption& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = good;
        c.apply(b);
        run_result r = run_fsck(b);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

// A file system of several groups: clean, then one fault in a group past the first.
TEST(fsck, every_group_is_checked) {
    using ffsimage::entry;
    std::vector<entry> e;
    for (int i = 0; i < 40; ++i) {
        entry d{};
        d.kind = ffsimage::entry_kind::dir;
        d.path = "/d" + std::to_string(i);
        d.perm = 0755;
        e.push_back(d);
    }
    entry big{};
    big.kind = ffsimage::entry_kind::file;
    big.path = "/d39/big";
    big.perm = 0644;
    big.data = std::string(3u << 20, 'z');
    e.push_back(big);
    ffsimage::options opt;
    opt.image_bytes = 8u << 20;
    opt.cpg = 1;
    std::vector<uint8_t> image;
    std::string err;
    ASSERT_TRUE(ffsimage::build_image(e, opt, &image, &err)) << err;
    ASSERT_EQ(superblock(image).fs_ncg, 8);
    run_result r = run_fsck(image);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(": 1 files, 41 directories, "), std::string::npos) << r.out;
    fs_superblock fs = superblock(image);
    reinterpret_cast<csum*>(image.data() + size_t(fs.fs_csaddr) * fs.fs_fsize)[3].cs_nbfree += 2;
    r = run_fsck(image);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("summary entry of cg 3: free block count"), std::string::npos) << r.out;
}

TEST(fsck, random_superblocks_are_hopeless) {
    const std::vector<uint8_t> good = built_image();
    std::mt19937 rng(42);
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> b = good;
        // Random words over the geometry, the magic kept so that the deeper checks are reached.
        for (size_t off = 0; off < offsetof(fs_superblock, fs_magic); off += 4)
            if (rng() % 3 == 0) {
                uint32_t v = rng() % 4 == 0 ? rng() % 64 : rng();
                memcpy(b.data() + SBOFF + off, &v, 4);
            }
        run_result r = run_fsck(b);
        if (r.status != 8) {
            // A change the checks accept must at least be a file system the tool can walk.
            EXPECT_LT(r.status, 2) << "case " << i << "\n" << r.out;
        }
    }
    std::vector<uint8_t> b = good;
    b.resize(SBOFF + 100);
    EXPECT_EQ(run_fsck(b).status, 8);
}

}  // namespace
