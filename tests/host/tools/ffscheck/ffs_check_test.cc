// The checker on damaged images: every image gives "clean" or a list of faults, never a crash,
// a hang or an endless list. Hand-made damage for each fault the checker once tripped over,
// valid images it once refused, and a seeded corruption campaign over the root image.
#include "tests/host/tools/ffs_image_fixture.h"

#include <iterator>

namespace {

using namespace ffs_fixture;

// Damage applied to the sample image, and a text the report must contain.
struct damage_case {
    const char* name;
    std::function<void(reader&)> damage;
    const char* want;
};

void expect_reports(const damage_case* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> img = build(sample_entries());
        reader r{img};
        cases[i].damage(r);
        std::string faults = check(img);
        EXPECT_NE(faults.find(cases[i].want), std::string::npos) << cases[i].name << ": got\n" << faults;
    }
}

// Superblock values that once crashed the checker or that the kernel divides by, shifts by
// or indexes with: each is refused before anything uses it.
TEST(ffscheck, refuses_unusable_superblock_values) {
    const damage_case cases[] = {
        {"no rotational positions", [](reader& r) { r.fs()->fs_nrpos = 0; }, "fs_nrpos 0"},
        {"negative rotational positions", [](reader& r) { r.fs()->fs_nrpos = -3; }, "fs_nrpos -3"},
        {"too few cylinders for the group", [](reader& r) { r.fs()->fs_cpg = 1; }, "fs_fpg 2880 is more than 1 cylinders"},
        {"too few sectors per cylinder", [](reader& r) { r.fs()->fs_spc = 18; }, "is more than 80 cylinders of 18"},
        {"huge cluster summary", [](reader& r) { r.fs()->fs_contigsumsize = 0x40000000; }, "fs_contigsumsize 1073741824 above 16"},
        {"no blocks per group for a file", [](reader& r) { r.fs()->fs_maxbpg = 0; }, "fs_maxbpg 0"},
        {"negative blocks per group", [](reader& r) { r.fs()->fs_maxbpg = -1; }, "fs_maxbpg -1"},
        {"no contiguous blocks", [](reader& r) { r.fs()->fs_maxcontig = 0; }, "fs_maxcontig 0"},
        {"negative contiguous blocks", [](reader& r) { r.fs()->fs_maxcontig = -16; }, "fs_maxcontig -16"},
        {"negative rotational delay", [](reader& r) { r.fs()->fs_rotdelay = -1; }, "fs_rotdelay -1"},
        {"rotational delay past a group", [](reader& r) { r.fs()->fs_rotdelay = 1000; r.fs()->fs_rps = 1000; }, "fs_rotdelay 1000"},
        {"no revolutions", [](reader& r) { r.fs()->fs_rps = 0; }, "fs_rps 0"},
        {"negative revolutions", [](reader& r) { r.fs()->fs_rps = -60; }, "fs_rps -60"},
        {"no sectors per track", [](reader& r) { r.fs()->fs_nsect = 0; }, "fs_nsect 0"},
        {"negative sectors per track", [](reader& r) { r.fs()->fs_nsect = -18; }, "fs_nsect -18"},
        {"more sectors per track than per cylinder", [](reader& r) { r.fs()->fs_nsect = 0x7fffffff; }, "fs_nsect 2147483647"},
        {"superblock size not whole sectors", [](reader& r) { r.fs()->fs_sbsize = 1537; }, "superblock size 1537"},
        {"group block size not whole sectors", [](reader& r) { r.fs()->fs_cgsize = 1137; }, "fs_cgsize 1137"},
    };
    expect_reports(cases, std::size(cases));
}

// A directory's size once became the size of the buffer its contents were read into; files
// could be sparse up to the largest size and were mapped in full; a 32-bit sum of an address
// near the top of the range wrapped past the end check.
TEST(ffscheck, bounds_sizes_and_addresses) {
    const damage_case cases[] = {
        {"directory as large as a file may be",
         [](reader& r) { r.inode(r.lookup("/etc"))->di_size = r.fs()->fs_maxfilesize & ~uint64_t(DIRBLKSIZ - 1); },
         "directory inode 4: size 4402345721344 larger than the file system"},
        {"root directory larger than the image",
         [](reader& r) { r.inode(ROOTINO)->di_size = uint64_t(1) << 32; }, "larger than the file system"},
        {"indirect address near the top of the range",
         [](reader& r) { r.inode(r.lookup("/etc/indirect"))->di_ib[0] = 0x7ffffffe; },
         "block address 2147483646 outside the file system"},
        {"direct address near the top of the range",
         [](reader& r) { r.inode(r.lookup("/etc/large"))->di_db[3] = 0x7fffffff; },
         "block address 2147483647 outside the file system"},
    };
    expect_reports(cases, std::size(cases));
}

TEST(ffscheck, a_sparse_file_as_large_as_its_addresses_reach_is_clean) {
    std::vector<uint8_t> img = build(sample_entries());
    reader r{img};
    r.inode(r.lookup("/etc/indirect"))->di_size = r.fs()->fs_maxfilesize;
    EXPECT_EQ(check(img), "");
}

// An indirect tree that points back at itself: each block is read once, the report stops at
// the limit and says how many more faults there were.
TEST(ffscheck, self_referencing_indirect_blocks_give_a_bounded_report) {
    std::vector<uint8_t> img = build(sample_entries());
    reader r{img};
    dinode* di = r.inode(r.lookup("/etc/indirect"));
    int32_t self = di->di_ib[0];
    di->di_ib[0] = 0;
    di->di_ib[2] = self;
    di->di_size = r.fs()->fs_maxfilesize;
    for (int32_t i = 0; i < r.fs()->fs_nindir; ++i) copy_bytes(r.frag(self) + 4 * i, &self, 4);
    std::vector<std::string> faults = ffscheck::check_image(img.data(), img.size(), 50);
    ASSERT_EQ(faults.size(), 51u);
    EXPECT_NE(faults[0].find("doubly allocated: inode"), std::string::npos) << faults[0];
    EXPECT_NE(faults.back().find("more faults not listed"), std::string::npos) << faults.back();
}

// The last entry of the /dev directory's last chunk, and the offset of that chunk's end.
std::pair<size_t, size_t> last_entry_of_dev(reader& r) {
    dinode* di = r.inode(r.lookup("/dev"));
    size_t end = size_t(di->di_db[0]) * r.fs()->fs_fsize + size_t(di->di_size);
    size_t off = end - DIRBLKSIZ, last = off;
    while (off < end) {
        last = off;
        off += reinterpret_cast<direct*>(&r.img[off])->d_reclen;
    }
    return {last, end};
}

// Shrinks the last entry of /dev to what its name needs and puts `e` in the space freed.
void append_entry(reader& r, uint32_t ino, uint8_t type, const std::string& name) {
    auto [last, end] = last_entry_of_dev(r);
    direct* d = reinterpret_cast<direct*>(&r.img[last]);
    d->d_reclen = uint16_t(DIRSIZ(d->d_namlen));
    direct* e = reinterpret_cast<direct*>(&r.img[last + d->d_reclen]);
    ASSERT_GE(end - (last + d->d_reclen), DIRSIZ(uint32_t(name.size()))) << "room for the entry";
    e->d_ino = ino;
    e->d_reclen = uint16_t(end - (last + d->d_reclen));
    e->d_type = type;
    e->d_namlen = uint8_t(name.size());
    copy_bytes(e->d_name, name.c_str(), name.size() + 1);
}

TEST(ffscheck, directory_entries) {
    const damage_case cases[] = {
        {"slash in a name",
         [](reader& r) { reinterpret_cast<direct*>(&r.img[r.entry_at(r.lookup("/dev"), "console")])->d_name[3] = '/'; },
         "has a bad name"},
        {"header reaching past the chunk's end",
         [](reader& r) {
             // The last entry stops 4 bytes short: too few for another entry's header.
             auto [last, end] = last_entry_of_dev(r);
             reinterpret_cast<direct*>(&r.img[last])->d_reclen = uint16_t(end - last - 4);
         },
         "crosses a 512-byte chunk"},
        {"whiteout with a file type", [](reader& r) { append_entry(r, WINO, 1, "gone"); }, "whiteout \"gone\" has type 1"},
    };
    expect_reports(cases, std::size(cases));

    std::vector<uint8_t> img = build(sample_entries());
    reader r{img};
    append_entry(r, WINO, DT_WHT, "gone");
    EXPECT_EQ(check(img), "") << "a whiteout names no inode and is clean";
}

// Short symbolic links of every length keep their target in the inode's address words,
// including the lengths that reach into the indirect addresses.
TEST(ffscheck, short_links_of_every_length_are_clean) {
    std::vector<entry> entries = {make(entry_kind::dir, "/", 0755)};
    for (size_t n = 1; n <= MAXSYMLINKLEN + 1; ++n)
        entries.push_back(make(entry_kind::symlink, "/l" + std::to_string(n), 0755, std::string(n, char('a' + n % 26))));
    std::vector<uint8_t> img = build(entries);
    EXPECT_EQ(check(img), "");
    reader r{img};
    dinode* l59 = r.inode(r.lookup("/l59"));
    EXPECT_EQ(l59->di_blocks, 0) << "kept in the inode";
    EXPECT_EQ(std::string(di_shortlink(*l59), 59), std::string(59, char('a' + 59 % 26)));
    EXPECT_NE(r.inode(r.lookup("/l60"))->di_blocks, 0) << "60 bytes go to a block";
    l59->di_blocks = 1;
    EXPECT_NE(check(img).find("short link with 1 sectors"), std::string::npos);
}

// Every group is checked: its block's own words, its maps, its counters and its summary
// entry, and the superblock's totals against their sum.
TEST(ffscheck, every_group_of_several) {
    std::vector<uint8_t> clean = build(grouped_entries(), grouped_options());
    {
        reader r{clean};
        ASSERT_EQ(r.fs()->fs_ncg, 8);
        // The spanning file reaches group 2, and the fragments before group 1's superblock
        // copy are data too.
        const int32_t last = r.block_of(r.inode(r.lookup("/etc/spanning")), 640);
        EXPECT_EQ(dtog(r.fs(), last), 2);
        bool before_copy = false;
        for (int64_t lbn = 0; lbn <= 640; ++lbn) {
            const int32_t b = r.block_of(r.inode(r.lookup("/etc/spanning")), lbn);
            before_copy = before_copy || (b >= cgbase(r.fs(), 1) && b < cgsblock(r.fs(), 1));
        }
        EXPECT_TRUE(before_copy);
        EXPECT_GT(r.inode(r.lookup("/dev/node-with-a-long-name-59"))->di_mode, 0);
        EXPECT_GE(r.lookup("/dev/node-with-a-long-name-59"), uint32_t(2 * r.fs()->fs_ipg)) << "an inode of group 2";
    }
    EXPECT_EQ(check(clean), "");
    auto file_frag_in = [](reader& r, int32_t g) {
        dinode* di = r.inode(r.lookup("/etc/spanning"));
        for (int64_t lbn = 0;; ++lbn)
            if (dtog(r.fs(), r.block_of(di, lbn)) == g) return r.block_of(di, lbn);
    };
    const damage_case cases[] = {
        {"a group's free block count", [](reader& r) { r.group(2)->cg_cs.cs_nbfree += 1; }, "cg 2: free block count"},
        {"a summary entry", [](reader& r) { r.summary(5)->cs_nifree -= 1; }, "summary entry of cg 5: free inode count"},
        {"the totals", [](reader& r) { r.fs()->fs_cstotal.cs_nbfree += 1; }, "superblock totals: free block count"},
        {"a free map", [&](reader& r) { setbit(cg_blksfree(r.group(2)), uint32_t(dtogd(r.fs(), file_frag_in(r, 2)))); },
         "of an inode is marked free"},
        {"an inode map",
         [](reader& r) { clrbit(cg_inosused(r.group(2)), r.lookup("/dev/node-with-a-long-name-59") % uint32_t(r.fs()->fs_ipg)); },
         "is free in the inode map"},
        {"a group's number", [](reader& r) { r.group(4)->cg_cgx = 6; }, "cg 4: cg_cgx 6"},
        {"a group's magic", [](reader& r) { r.group(7)->cg_magic = 0; }, "cg 7: magic 0x0"},
        {"a block over another group's inode table",
         [](reader& r) { r.inode(r.lookup("/etc/oneblock"))->di_db[0] = cgimin(r.fs(), 6); },
         "doubly allocated: file-system metadata"},
        {"a cluster map", [](reader& r) { cg_clustersum(r.group(6))[16] += 1; }, "cg 6: clusters of length 16"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> img = clean;
        reader r{img};
        c.damage(r);
        std::string faults = check(img);
        EXPECT_NE(faults.find(c.want), std::string::npos) << c.name << ": got\n" << faults;
    }
}

// ---- The corruption campaign.

std::vector<uint8_t> root_image() {
    std::ifstream in(MD_ROOT_IMAGE_PATH, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A small deterministic generator (splitmix64).
struct rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint64_t n) { return uint32_t(next() % n); }
};

struct span { size_t off, len; };

// Where damage is interesting: the superblock, the group block, the summary, the inodes in
// use, and every directory's and indirect block's data.
std::vector<span> regions_of(std::vector<uint8_t>& img) {
    reader r{img};
    const fs_superblock* fs = r.fs();
    const size_t fsize = size_t(fs->fs_fsize);
    const size_t group = size_t(cgtod(fs, 0)) * fsize;
    const cg* c = r.group();
    std::vector<span> out = {
        {SBOFF, offsetof(fs_superblock, fs_fsmnt)},             // the geometry words
        {SBOFF + offsetof(fs_superblock, fs_cpc), 4},
        {SBOFF + offsetof(fs_superblock, fs_avgfilesize), sizeof(fs_superblock) - offsetof(fs_superblock, fs_avgfilesize)},
        {group, offsetof(cg, cg_space)},                         // the group block's own words
        {group + size_t(c->cg_btotoff), size_t(fs->fs_cgsize - c->cg_btotoff)},   // its maps
        {size_t(fs->fs_csaddr) * fsize, size_t(fs->fs_cssize)},
    };
    uint32_t used = ROOTINO;
    for (uint32_t ino = ROOTINO; ino < uint32_t(fs->fs_ipg); ++ino) {
        dinode* di = r.inode(ino);
        if (di->di_mode == 0) continue;
        used = ino;
        if ((di->di_mode & IFMT) == IFDIR)
            for (uint32_t lbn = 0; lbn < NDADDR && di->di_db[lbn] != 0; ++lbn)
                out.push_back({size_t(di->di_db[lbn]) * fsize, size_t(blksize(fs, di->di_size, lbn))});
        if (di->di_ib[0] != 0) out.push_back({size_t(di->di_ib[0]) * fsize, size_t(fs->fs_bsize)});
    }
    out.push_back({size_t(cgimin(fs, 0)) * fsize, (used + 1) * DINODE_SIZE});
    return out;
}

constexpr int32_t edge_words[] = {0, 1, -1, 2, 8, 512, 4096, 0x7fffffff, int32_t(0x80000000), 0x7ffffffe, 0x10000};

// One change at a random place of a random region; the bytes it replaces are saved.
void damage_once(std::vector<uint8_t>& img, const std::vector<span>& regions, rng& g,
                 std::vector<std::pair<size_t, uint8_t>>* saved) {
    const span& s = regions[g.below(regions.size())];
    size_t at = s.off + g.below(s.len);
    auto put = [&](size_t off, uint8_t v) {
        if (off >= img.size()) return;
        saved->emplace_back(off, img[off]);
        img[off] = v;
    };
    switch (g.below(5)) {
    case 0: put(at, uint8_t(img[at] ^ (1u << g.below(8)))); break;             // a bit
    case 1: put(at, uint8_t(g.next())); break;                                  // a byte
    case 2: case 3: {                                                           // a word
        at &= ~size_t(3);
        int32_t old;
        copy_bytes(&old, &img[at], 4);
        int32_t v = g.below(3) == 0 ? int32_t(g.next())
                  : g.below(2) == 0 ? int32_t(uint32_t(old) + g.below(3) - 1)
                                    : edge_words[g.below(std::size(edge_words))];
        for (int i = 0; i < 4; ++i) put(at + size_t(i), uint8_t(uint32_t(v) >> (8 * i)));
        break;
    }
    default: {                                                                  // a 16-bit field
        at &= ~size_t(1);
        uint16_t v = g.below(2) ? uint16_t(g.next()) : uint16_t(edge_words[g.below(std::size(edge_words))]);
        put(at, uint8_t(v));
        put(at + 1, uint8_t(v >> 8));
        break;
    }
    }
}

// Thousands of damaged root images, each checked in-process with a fault limit: every one
// gives a bounded report (empty or not), none a crash or a hang. One image in eight is also
// cut short.
TEST(ffscheck, corruption_campaign_over_the_root_image) {
    std::vector<uint8_t> img = root_image();
    ASSERT_EQ(img.size(), 1474560u);
    ASSERT_EQ(check(img), "");
    const std::vector<span> regions = regions_of(img);
    constexpr size_t limit = 40;
    rng g{20261226};
    std::vector<std::pair<size_t, uint8_t>> saved;
    for (int n = 0; n < 6000; ++n) {
        saved.clear();
        for (uint32_t k = 1 + g.below(3); k > 0; --k) damage_once(img, regions, g, &saved);
        size_t size = img.size();
        if (g.below(8) == 0) size = g.below(2) ? g.below(img.size()) : size_t(g.below(img.size() / 512)) * 512;
        std::vector<std::string> faults = ffscheck::check_image(img.data(), size, limit);
        ASSERT_LE(faults.size(), limit + 1) << "image " << n;
        for (const std::string& f : faults) ASSERT_LT(f.size(), 600u) << "image " << n;
        if (faults.size() == limit + 1) {
            ASSERT_NE(faults.back().find("more faults"), std::string::npos) << "image " << n;
        }
        for (size_t i = saved.size(); i-- > 0;) img[saved[i].first] = saved[i].second;
    }
    EXPECT_EQ(check(img), "") << "every change was undone";
}

}  // namespace
