// The image builder and the checker: images of exactly the requested size that read back as
// the manifest says, that the checker accepts, and hand-corrupted images the checker rejects
// naming the fault.
#include "tests/host/tools/ffs_image_fixture.h"

namespace {

using namespace ffs_fixture;

// Building the same manifest twice must give the same bytes, so anything the builder stamps into
// an image has to come from its arguments. An empty joined report is how these tests read
// acceptance by the checker.
TEST(ffsimage, exact_size_accepted_by_the_checker_and_reproducible) {
    std::vector<uint8_t> a = build(sample_entries());
    EXPECT_EQ(a.size(), 1474560u);
    EXPECT_EQ(joined(ffscheck::check_image(a.data(), a.size())), "");
    EXPECT_TRUE(build(sample_entries()) == a) << "two builds differ";
}

// Inode counts are compared with at least, not equal, because the inode table is made of whole
// blocks and the builder may round up. With the default 4096-byte block, the 4096-byte case has
// one fragment a block and so no partial blocks.
TEST(ffsimage, other_fragment_sizes_and_inode_counts_check_clean) {
    struct { int32_t fsize; uint32_t inodes; } cases[] = {{1024, 64}, {2048, 64}, {4096, 64}, {512, 300}};
    for (const auto& c : cases) {
        ffsimage::options opt;
        opt.fsize = c.fsize;
        opt.min_inodes = c.inodes;
        std::vector<uint8_t> img = build(sample_entries(), opt);
        EXPECT_EQ(joined(ffscheck::check_image(img.data(), img.size())), "") << "fsize " << c.fsize;
        reader r{img};
        EXPECT_GE(r.fs()->fs_ipg, int32_t(c.inodes));
    }
}

// Every geometry the builder accepts gives an image the checker (and so mounting) accepts,
// with a group block of whole fragments; every one it refuses comes with a message.
TEST(ffsimage, every_geometry_it_builds_checks_clean) {
    // The list has no "/" entry and starts at /etc, so these builds also need the builder to
    // supply the root directory by itself.
    const std::vector<entry> entries = {
        make(entry_kind::dir, "/etc", 0755), make(entry_kind::file, "/etc/data", 0644, pattern(20000, 7)),
        make(entry_kind::symlink, "/etc/link", 0755, "data"),
    };
    const uint32_t sizes[] = {1474560, 1474560 - 1024, 1048576, 2949120, 163840, 65536, 20971520};
    int built = 0;
    // The sweep takes five block sizes, 4096 to 65536, each with four fragment sizes from an
    // eighth of the block up to the whole block. For 4096 these are 512, 1024, 2048 and 4096. With
    // seven image sizes that makes 140 combinations.
    for (int32_t bsize = 4096; bsize <= 65536; bsize *= 2) {
        for (int32_t fsize = std::max(512, bsize / 8); fsize <= bsize; fsize *= 2) {
            for (uint32_t bytes : sizes) {
                ffsimage::options opt;
                opt.bsize = bsize;
                opt.fsize = fsize;
                opt.image_bytes = bytes;
                std::vector<uint8_t> img;
                std::string err;
                std::string what = "-b " + std::to_string(bsize) + " -f " + std::to_string(fsize) +
                                   " -s " + std::to_string(bytes);
                // A refusal is a legitimate outcome here, since some sizes cannot hold some
                // geometries: 65536 bytes is a single block at the largest block size. The refusal
                // must explain itself, though.
                if (!ffsimage::build_image(entries, opt, &img, &err)) {
                    EXPECT_NE(err, "") << what;
                    continue;
                }
                ++built;
                EXPECT_EQ(img.size(), bytes) << what;
                EXPECT_EQ(check(img), "") << what;
                reader r{img};
                EXPECT_EQ(r.fs()->fs_cgsize % fsize, 0) << what;
            }
        }
    }
    // Without this count, a builder that refused everything with a message would pass the sweep.
    EXPECT_GT(built, 0);
    // Two the builder once made and its checker refused: a size whose cylinders are not
    // whole blocks, and fragments larger than the boot area.
    for (auto [bsize, fsize, bytes] : {std::tuple{4096, 512, 1048576u}, std::tuple{16384, 16384, 1474560u}}) {
        // Both geometries also occur in the sweep above, where a refusal would be tolerated. Here
        // they go through build(), which fails the test when the builder refuses.
        ffsimage::options opt;
        opt.bsize = bsize;
        opt.fsize = fsize;
        opt.image_bytes = bytes;
        std::vector<uint8_t> img = build(entries, opt);
        EXPECT_EQ(check(img), "") << bsize << " " << fsize << " " << bytes;
    }
}

// A 64-bit FNV-1a digest of an image, to pin layouts that must not change.
uint64_t digest(const std::vector<uint8_t>& img) {
    // The xor comes before the multiplication, which is what makes this the 1a variant. The
    // product wraps modulo 2^64, as unsigned arithmetic does. The order of the bytes counts, so
    // moved data changes the digest as well as altered data.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : img) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// Images of 512-byte fragments are byte for byte what they were before the superblock size
// was rounded to whole fragments and before file systems had several groups: the root
// image's size and block, smaller ones, and the largest one group holds.
TEST(ffsimage, images_of_512_byte_fragments_keep_their_bytes) {
    struct pinned { int32_t bsize; uint32_t bytes; uint64_t digest; };
    const pinned cases[] = {
        {4096, 1474560, 0xc07a392bd23c8c59ull},
        {4096, 1048576, 0x40bd6ffeee13ebfdull},
        {4096, 2949120, 0x8c5f48fb08ad5452ull},
        {4096, 1474560 - 1024, 0x76ecd415593f8aeaull},
    };
    // The digests cover file contents as well as layout, so a change to sample_entries(), make()
    // or pattern() alters them just as a change in the builder does. A mismatch prints the
    // computed digest and the block and image size of the case.
    for (const auto& c : cases) {
        ffsimage::options opt;
        opt.bsize = c.bsize;
        opt.fsize = 512;
        opt.image_bytes = c.bytes;
        std::vector<uint8_t> img = build(sample_entries(), opt);
        EXPECT_EQ(digest(img), c.digest) << std::hex << "0x" << digest(img) << " -b " << std::dec
                                         << c.bsize << " -s " << c.bytes;
    }
}

// Free inodes for the files made at run time, however many the manifest uses.
TEST(ffsimage, leaves_free_inodes) {
    // The second manifest adds 150 inodes to the sample. A table of fixed size could satisfy the
    // small manifest and run short on this one, so the pair checks that the table grows with the
    // manifest.
    std::vector<entry> many = sample_entries();
    for (int i = 0; i < 150; ++i) many.push_back(make(entry_kind::fifo, "/tmp/f" + std::to_string(i)));
    for (const auto& entries : {sample_entries(), many}) {
        std::vector<uint8_t> img = build(entries);
        reader r{img};
        EXPECT_GE(r.fs()->fs_cstotal.cs_nifree, int32_t(ffsimage::options{}.free_inodes)) << entries.size();
        EXPECT_EQ(check(img), "");
    }
}

// A group whose last block is cut short: its free fragments count as runs, as a scan of the
// map finds them.
TEST(ffsimage, short_last_block_counted_in_fragment_runs) {
    ffsimage::options opt;
    opt.image_bytes = 1474560 - 1024;           // 2878 fragments: the last block has 6
    std::vector<uint8_t> img = build(sample_entries(), opt);
    EXPECT_EQ(check(img), "");
    reader r{img};
    cg* c = r.group();
    const uint8_t* map = cg_blksfree(c);
    int32_t runs[MAXFRAG + 1] = {};
    // The step of 8 is the number of fragments in a block at the default sizes, 4096 / 512. Of the
    // 2878 fragments, 359 blocks take 2872, so the last pass starts at 2872 with len 6.
    for (int32_t b = 0; b < c->cg_ndblk; b += 8) {
        int32_t run = 0, len = std::min(8, c->cg_ndblk - b);
        // The loop runs one step past the block, to i == len, so that a run reaching the block's
        // end is still recorded. The i < len test comes first and keeps that extra step from
        // reading a bit beyond the block.
        for (int32_t i = 0; i <= len; ++i) {
            if (i < len && isset(map, uint32_t(b + i))) ++run;
            else { if (run && run < 8) runs[run]++; run = 0; }
        }
    }
    EXPECT_GE(runs[6], 1) << "the short block's six free fragments";
    for (int n = 1; n < 8; ++n) EXPECT_EQ(c->cg_frsum[n], runs[n]) << "runs of " << n;
    // The reader refers to img instead of copying it, so this write changes the bytes that the
    // next check reads.
    c->cg_frsum[6] -= 1;
    EXPECT_NE(check(img).find("fragment runs of length 6"), std::string::npos);
}

TEST(ffsimage, superblock_of_the_reference_layout) {
    std::vector<uint8_t> img = build(sample_entries());
    reader r{img};
    fs_superblock* fs = r.fs();
    EXPECT_EQ(fs->fs_magic, FS_MAGIC);
    // 1474560 bytes / 512 bytes a fragment.
    EXPECT_EQ(fs->fs_size, 2880);
    EXPECT_EQ(fs->fs_ncg, 1);
    EXPECT_EQ(fs->fs_bsize, 4096);
    EXPECT_EQ(fs->fs_fsize, 512);
    EXPECT_EQ(fs->fs_maxsymlinklen, 60);
    EXPECT_EQ(fs->fs_nrpos, 1);
    EXPECT_EQ(fs->fs_contigsumsize, 16);
    // 80 + 64 = 144 inodes, and a 4096-byte block holds 32 inodes of 128 bytes, so the table
    // rounds up from 4.5 blocks to 5, or 160 inodes.
    EXPECT_EQ(fs->fs_ipg, 160) << "the manifest's 80 inodes and 64 free ones, in whole inode blocks";
    EXPECT_GE(fs->fs_sbsize, 1380);
    EXPECT_EQ(fs->fs_clean, FS_ISCLEAN);
    EXPECT_EQ(r.group()->cg_magic, CG_MAGIC);
}

TEST(ffsimage, contents_read_back) {
    std::vector<entry> entries = sample_entries();
    std::vector<uint8_t> img = build(entries);
    reader r{img};
    for (const entry& e : entries) {
        if (e.kind != entry_kind::file) continue;
        uint32_t ino = r.lookup(e.path);
        // lookup() returns 0 for a path it cannot find. Stopping here keeps the lines below from
        // reading inode 0 as if it were the file.
        ASSERT_NE(ino, 0u) << e.path;
        // Comparing inside EXPECT_TRUE keeps a failure short: the message names the path and does
        // not print file contents of up to 300000 bytes.
        EXPECT_TRUE(r.data(ino) == e.data) << e.path;
        EXPECT_EQ(r.inode(ino)->di_mode, IFREG | e.perm) << e.path;
        EXPECT_EQ(r.inode(ino)->di_gid, 5u);
    }
    uint32_t small = r.lookup("/etc/small");
    // A hard link is a second directory entry for the same inode, so both paths must give one
    // number and the link count must be 2.
    EXPECT_EQ(r.lookup("/etc/small2"), small);
    EXPECT_EQ(r.inode(small)->di_nlink, 2);
    EXPECT_EQ(r.inode(small)->di_blocks, 1) << "100 bytes take one 512-byte fragment";
    // The file is 12 * 4096 + 1 bytes. The twelve direct blocks are full, and the last byte takes
    // a thirteenth whole block, reached through the indirect block. At 8 sectors each that is 104
    // + 8 = 112.
    EXPECT_EQ(r.inode(r.lookup("/etc/indirect"))->di_blocks, 13 * 8 + 8) << "13 blocks and the indirect";
    // A target of at most fs_maxsymlinklen (60) bytes is kept in the inode itself and takes no
    // blocks. The 80-byte target of /etc/long is over that limit, so it is read back as file data.
    dinode* shortl = r.inode(r.lookup("/etc/short"));
    EXPECT_EQ(std::string(di_shortlink(*shortl), size_t(shortl->di_size)), "small");
    EXPECT_EQ(shortl->di_blocks, 0);
    EXPECT_EQ(r.data(r.lookup("/etc/long")), std::string(80, 'x'));
    EXPECT_EQ(di_rdev(*r.inode(r.lookup("/dev/md0a"))), dev_make(17, 0));
    // Minor 0x12345 needs 17 bits, so this catches a device number that keeps only the low 8 or 16
    // bits of the minor.
    EXPECT_EQ(di_rdev(*r.inode(r.lookup("/dev/rmd0d"))), dev_make(24, 0x12345));
    EXPECT_EQ(r.inode(r.lookup("/dev/rmd0d"))->di_mode, IFCHR | 0640);
    EXPECT_EQ(r.inode(r.lookup("/tmp/fifo"))->di_mode, IFIFO | 0644);
    EXPECT_EQ(r.inode(r.lookup("/tmp"))->di_mode, IFDIR | 01777);
    EXPECT_EQ(r.inode(ROOTINO)->di_nlink, 5) << "., .. and three subdirectories";
    EXPECT_EQ(r.inode(ROOTINO)->di_mtime, ffsimage::options{}.time);
}

TEST(ffsimage, directory_layout) {
    std::vector<uint8_t> img = build(sample_entries());
    reader r{img};
    uint32_t dev = r.lookup("/dev");
    dinode* di = r.inode(dev);
    // The sixty node names alone need 10 * 32 + 50 * 36 = 2120 bytes, more than four 512-byte
    // chunks.
    EXPECT_GT(di->di_size, uint64_t(DIRBLKSIZ)) << "63 long names need several chunks";
    EXPECT_EQ(di->di_size % DIRBLKSIZ, 0u);
    const direct* dot = reinterpret_cast<const direct*>(r.frag(di->di_db[0]));
    // "." takes 12 bytes: an 8-byte header, then the name and its terminator padded to a multiple
    // of 4. The ".." entry therefore starts at byte 12.
    const direct* dotdot = reinterpret_cast<const direct*>(r.frag(di->di_db[0]) + 12);
    EXPECT_EQ(dot->d_reclen, 12);
    EXPECT_EQ(dot->d_ino, dev);
    // 4 is the directory type in the BSD directory entry format.
    EXPECT_EQ(dot->d_type, 4);
    EXPECT_EQ(std::string(dotdot->d_name), "..");
    EXPECT_EQ(dotdot->d_ino, ROOTINO);
    // Each chunk's record lengths add up to 512 exactly.
    std::string data = r.data(dev);
    for (size_t chunk = 0; chunk < data.size(); chunk += DIRBLKSIZ) {
        size_t off = 0;
        while (off < DIRBLKSIZ) {
            uint16_t reclen;
            // The record length is a 16-bit field at byte 4 of the entry, after the 32-bit inode
            // number. It is copied out because data is a plain byte string.
            copy_bytes(&reclen, &data[chunk + off + 4], 2);
            // A zero length would leave off where it is and loop forever, so the test stops here
            // instead.
            ASSERT_GT(reclen, 0);
            off += reclen;
        }
        EXPECT_EQ(off, DIRBLKSIZ) << "chunk at " << chunk;
    }
}

// Hand corruptions, each named by the checker.
struct corruption {
    const char* name;
    // Writes the fault straight into the image through the reader. Counts, maps and totals that
    // depend on the changed field are left alone, and that disagreement is what the checker has to
    // notice.
    std::function<void(reader&)> damage;
    // Text that must occur somewhere in the joined report. One corruption can cause further
    // faults, so the rest of the report is not compared.
    const char* want;
};

TEST(ffscheck, names_each_corruption) {
    // The two maps have opposite senses: a set bit in the fragment map means free, while a set bit
    // in the inode map means used. Hence setbit frees a fragment and clrbit frees an inode.
    // Fragment and inode numbers index the maps directly because the sample image has a single
    // group. The expected 2799 data fragments follow from the sample's layout and move if its
    // metadata grows.
    const corruption cases[] = {
        {"group free fragment count", [](reader& r) { r.group()->cg_cs.cs_nffree += 1; },
         "cg 0: free fragment count"},
        {"summary free block count",
         [](reader& r) { reinterpret_cast<csum*>(r.frag(r.fs()->fs_csaddr))->cs_nbfree -= 1; },
         "summary entry of cg 0: free block count"},
        {"superblock free inode total", [](reader& r) { r.fs()->fs_cstotal.cs_nifree += 1; },
         "superblock totals: free inode count"},
        {"doubly allocated fragment",
         [](reader& r) { r.inode(r.lookup("/etc/oneblock"))->di_db[0] = r.inode(r.lookup("/etc/tail"))->di_db[1]; },
         "doubly allocated: inode"},
        {"file block over the inode table",
         [](reader& r) { r.inode(r.lookup("/etc/oneblock"))->di_db[0] = r.fs()->fs_iblkno; },
         "doubly allocated: file-system metadata"},
        {"entry crossing a chunk",
         [](reader& r) {
             dinode* di = r.inode(r.lookup("/dev"));
             // The last entry of the first chunk reaches 4 bytes into the second.
             size_t base = size_t(di->di_db[0]) * r.fs()->fs_fsize, off = 0, last = 0;
             // Walks the first chunk by record lengths. When off reaches 512, last holds the start
             // of the entry that ended there, the one to stretch. The walk relies on the builder's
             // record lengths being intact.
             while (off < DIRBLKSIZ) {
                 last = off;
                 off += reinterpret_cast<direct*>(&r.img[base + off])->d_reclen;
             }
             reinterpret_cast<direct*>(&r.img[base + last])->d_reclen += 4;
         },
         "crosses a 512-byte chunk"},
        {"link count", [](reader& r) { r.inode(r.lookup("/etc/small"))->di_nlink = 1; },
         "link count 1, directory entries give 2"},
        {"used fragment marked free",
         [](reader& r) { setbit(cg_blksfree(r.group()), uint32_t(r.inode(r.lookup("/etc/small"))->di_db[0])); },
         "is marked free"},
        {"inode map", [](reader& r) { clrbit(cg_inosused(r.group()), r.lookup("/etc/tail")); },
         "is free in the inode map"},
        {"fragment runs", [](reader& r) { r.group()->cg_frsum[3] += 1; }, "fragment runs of length 3"},
        {"cluster summary", [](reader& r) { cg_clustersum(r.group())[2] += 1; }, "clusters of length 2"},
        {"sector count", [](reader& r) { r.inode(r.lookup("/etc/large"))->di_blocks -= 8; }, "di_blocks"},
        {"derived superblock field", [](reader& r) { r.fs()->fs_bmask = ~2047; }, "fs_bmask"},
        {"data fragment count", [](reader& r) { r.fs()->fs_dsize += 1; }, "fs_dsize 2800, want 2799"},
        {"group block magic", [](reader& r) { r.group()->cg_magic = 0; }, "cg 0: magic 0x0"},
        {"group map offsets", [](reader& r) { r.group()->cg_freeoff = 4000; }, "free map at 4000"},
        {"directory entry type", [](reader& r) {
             // 6 is the block device type, while the inode of /dev/console still says character
             // device, so the entry and the inode disagree.
             reinterpret_cast<direct*>(&r.img[r.entry_at(r.lookup("/dev"), "console")])->d_type = 6;
         }, "\"console\" has type 6"},
        {"dangling entry", [](reader& r) { r.inode(r.lookup("/tmp/fifo"))->di_mode = 0; },
         "names unallocated inode"},
        {"cylinder counts", [](reader& r) { cg_blktot(r.group())[40] += 1; }, "cylinder 40 free blocks"},
    };
    for (const auto& c : cases) {
        // Each case gets a newly built image, so damage from one case cannot supply the message
        // another one expects.
        std::vector<uint8_t> img = build(sample_entries());
        reader r{img};
        c.damage(r);
        std::string faults = joined(ffscheck::check_image(img.data(), img.size()));
        EXPECT_NE(faults.find(c.want), std::string::npos) << c.name << ": got\n" << faults;
    }
}

TEST(ffscheck, wrong_length_and_no_file_system) {
    std::vector<uint8_t> img = build(sample_entries());
    // The superblock still describes 1474560 bytes, and the image is now one fragment short of
    // that.
    img.resize(img.size() - 512);
    EXPECT_NE(joined(ffscheck::check_image(img.data(), img.size())).find("image is 1474048 bytes"),
              std::string::npos);
    std::vector<uint8_t> zeros(1474560, 0);
    // The whole report is compared: without the magic number nothing else in the image can be
    // interpreted, so this one fault must stand alone.
    EXPECT_EQ(joined(ffscheck::check_image(zeros.data(), zeros.size())), "superblock magic 0x0, want 0x11954\n");
    // The buffer is still full size, but the checker is told of 4096 bytes, which end before the
    // superblock's place at SBOFF.
    EXPECT_NE(joined(ffscheck::check_image(zeros.data(), 4096)).find("no room for a superblock"), std::string::npos);
}

// Unlike a bad magic number, a wrong fs_dsize leaves the rest of the image readable. The link
// count fault, found only by going through inodes and directories, must therefore still be
// reported.
TEST(ffscheck, a_non_fatal_superblock_fault_does_not_hide_the_rest) {
    std::vector<uint8_t> img = build(sample_entries());
    reader r{img};
    r.fs()->fs_dsize += 1;
    r.inode(r.lookup("/etc/small"))->di_nlink = 3;
    std::string faults = joined(ffscheck::check_image(img.data(), img.size()));
    EXPECT_NE(faults.find("fs_dsize"), std::string::npos) << faults;
    EXPECT_NE(faults.find("link count 3"), std::string::npos) << faults;
}

TEST(ffsimage, refuses_inconsistent_entries) {
    struct bad { const char* name; std::vector<entry> entries; const char* want; };
    // For a hard link the data argument is the target path. The 256-character name is one over the
    // format's limit of 255, and the 1500000-byte file is larger than the whole default image.
    const bad cases[] = {
        {"missing parent", {make(entry_kind::file, "/nodir/x")}, "parent directory /nodir"},
        {"duplicate", {make(entry_kind::dir, "/a"), make(entry_kind::dir, "/a")}, "already in the manifest"},
        {"link to a directory", {make(entry_kind::dir, "/a"), make(entry_kind::hardlink, "/b", 0, "/a")},
         "hard link to a directory"},
        {"link to nothing", {make(entry_kind::hardlink, "/b", 0, "/nothing")}, "not found"},
        {"name too long", {make(entry_kind::fifo, "/" + std::string(256, 'n'))}, "bad name"},
        {"image full", {make(entry_kind::file, "/big", 0644, pattern(1500000, 1))}, "full"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> img;
        std::string err;
        EXPECT_FALSE(ffsimage::build_image(c.entries, {}, &img, &err)) << c.name;
        EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    }
}

TEST(ffsimage, manifest_lines) {
    std::string dir = ::testing::TempDir();
    { std::ofstream(dir + "/hello.txt") << "hello\n"; }
    // The text mixes a comment line, a trailing comment, a variable, octal modes and a hexadecimal
    // minor, with one line for each entry type.
    const std::string text =
        "# comment\n"
        "dir /etc 0755 0 0\n"
        "file /etc/hello 0644 3 4 ${SRC}/hello.txt   # trailing comment\n"
        "link /etc/hi /etc/hello\n"
        "symlink /etc/sl 0777 0 0 hello\n"
        "chr /etc/null 0666 0 0 2 2\n"
        "blk /etc/md 0640 0 5 17 0x3\n"
        "fifo /etc/p 0600 0 0\n";
    std::vector<entry> entries;
    std::string err;
    ASSERT_TRUE(ffsimage::parse_manifest(text, "/unused", {{"SRC", dir}}, &entries, &err)) << err;
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[1].data, "hello\n");
    EXPECT_EQ(entries[1].perm, 0644u);
    EXPECT_EQ(entries[1].uid, 3u);
    EXPECT_EQ(entries[1].gid, 4u);
    EXPECT_EQ(entries[2].kind, entry_kind::hardlink);
    EXPECT_EQ(entries[2].data, "/etc/hello");
    EXPECT_EQ(entries[5].minor, 3u);
    EXPECT_EQ(entries[5].line, 7);

    const std::pair<const char*, const char*> bad[] = {
        {"disk /x 0644 0 0\n", "unknown entry type"},
        {"dir /x 0644 0\n", "takes 4 fields"},
        {"dir /x 0948 0 0\n", "bad mode"},
        {"dir x 0755 0 0\n", "must be absolute"},
        {"file /x 0644 0 0 /no/such/file\n", "cannot read"},
        {"chr /x 0644 0 0 4096 0\n", "bad major"},
        {"dir ${NOPE} 0755 0 0\n", "undefined variable NOPE"},
    };
    for (const auto& [line, want] : bad) {
        entries.clear();
        EXPECT_FALSE(ffsimage::parse_manifest(line, dir, {}, &entries, &err)) << line;
        EXPECT_NE(err.find(want), std::string::npos) << line << ": " << err;
        EXPECT_NE(err.find("line 1"), std::string::npos) << err;
    }
}

}  // namespace
