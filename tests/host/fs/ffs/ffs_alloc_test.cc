// Block and inode allocation on images from the builder: fragment runs taken, split and
// reassembled with their counts, a run grown in place or moved, the free-space reserve, the
// last fragments of a partial last block, a table of hostile group blocks, inode allocation
// and the directory placement over several groups. The checker runs on every image written.
#include "tests/host/fs/ffs/ffs_file_fixture.h"

#include <set>

#include "fs/ffs/ffs_extern.h"

namespace {

using ffs_alloc_test = ffs_files;

TEST_F(ffs_alloc_test, FragmentRunsSplitTakeAndReassemble) {
    mount_rw();
    fill_partial_runs();
    const csum before = fs()->fs_csp[0];
    // No run of 2 to 7: a free block is broken, 6 fragments go back as one run.
    const int32_t a = take(1024);
    EXPECT_EQ(fragnum(fs(), a), 0);
    EXPECT_EQ(fs()->fs_csp[0].cs_nbfree, before.cs_nbfree - 1);
    EXPECT_EQ(fs()->fs_csp[0].cs_nffree, before.cs_nffree + 6);
    EXPECT_EQ(group()->cg_frsum[6], 1);
    expect_in_step("after the split");
    // 1536 bytes out of the 6-run leaves a 3-run; the next 1536 take exactly that run.
    const int32_t b = take(1536);
    EXPECT_EQ(b, a + 2);
    EXPECT_EQ(group()->cg_frsum[6], 0);
    EXPECT_EQ(group()->cg_frsum[3], 1);
    const int32_t c = take(1536);
    EXPECT_EQ(c, a + 5);
    EXPECT_EQ(group()->cg_frsum[3], 0);
    EXPECT_EQ(fs()->fs_csp[0].cs_nffree, before.cs_nffree);
    // Freeing merges runs; freeing the last two fragments makes a free block again.
    give_back(c);
    EXPECT_EQ(group()->cg_frsum[3], 1);
    give_back(b);
    EXPECT_EQ(group()->cg_frsum[3], 0);
    EXPECT_EQ(group()->cg_frsum[6], 1);
    const int32_t nffree = fs()->fs_csp[0].cs_nffree;
    give_back(a);
    EXPECT_EQ(fs()->fs_csp[0].cs_nffree, nffree - 6);
    EXPECT_EQ(fs()->fs_csp[0].cs_nbfree, before.cs_nbfree);
    EXPECT_EQ(group()->cg_frsum[6], 0);
    expect_in_step("after reassembly");
    finish_clean();
}

TEST_F(ffs_alloc_test, LastRunGrowsInPlaceOrMovesToAWholeBlock) {
    mount_rw();
    fill_partial_runs();
    const size_t ai = taken.size();
    scratch.i_din.di_db[0] = take(1024);
    const int32_t a = scratch.i_din.di_db[0];
    int32_t blocks = scratch.i_din.di_blocks;
    daddr_t nb = 0;
    // The next two fragments are free: the run grows where it is.
    ASSERT_EQ(ffs_realloccg(&scratch, 0, 0, 1024, 2048, &root, nullptr, &nb), 0);
    EXPECT_EQ(nb, a);
    EXPECT_EQ(scratch.i_din.di_blocks, blocks + 2);
    EXPECT_EQ(group()->cg_frsum[4], 1);
    taken[ai].second = 2048;
    // The rest of the block taken: with the time preference the run moves to a whole
    // block whose tail beyond the new size is freed at once.
    const int32_t other = take(2048);
    EXPECT_EQ(other, a + 4);
    blocks = scratch.i_din.di_blocks - 2;
    fs()->fs_optim = FS_OPTTIME;
    ASSERT_EQ(ffs_realloccg(&scratch, 0, 0, 2048, 3072, &root, nullptr, &nb), 0);
    EXPECT_NE(nb, a);
    EXPECT_EQ(fragnum(fs(), nb), 0);
    EXPECT_EQ(scratch.i_din.di_blocks, blocks + 4);
    cg* g = group();
    EXPECT_EQ(g->cg_frsum[2], 1) << "the tail of the new block";
    EXPECT_EQ(g->cg_frsum[4], 1) << "the old run";
    EXPECT_TRUE(isset(cg_blksfree(g), uint32_t(nb + 6)) && isset(cg_blksfree(g), uint32_t(nb + 7)));
    EXPECT_TRUE(isclr(cg_blksfree(g), uint32_t(nb + 5)));
    taken[ai] = {nb, 3072};
    expect_in_step("after the move");
    // An unknown preference read from the disk is reported and replaced, not fatal.
    const size_t bi = taken.size();
    scratch.i_din.di_db[1] = take(512);
    take(512);                             // the next fragment is taken: the run must move
    fs()->fs_optim = 7;
    console_clear();
    ASSERT_EQ(ffs_realloccg(&scratch, 1, 0, 512, 1024, &root, nullptr, &nb), 0);
    EXPECT_NE(console_text().find("bad optim"), std::string::npos);
    EXPECT_EQ(fs()->fs_optim, FS_OPTTIME);
    taken[bi] = {nb, 1024};
    finish_clean();
}

TEST_F(ffs_alloc_test, ReserveStopsUsersNotTheSuperUser) {
    mount_rw();
    // Users fill the disk down to the reserve.
    while (fs()->fs_cstotal.cs_nbfree > 0) {
        daddr_t bno = 0;
        if (ffs_alloc(&scratch, 0, 0, 4096, &user, &bno) != 0) break;
        taken.emplace_back(bno, 4096);
    }
    console_clear();
    take(4096, &user, ENOSPC);
    EXPECT_NE(console_text().find("file system full"), std::string::npos);
    const int64_t reserve = int64_t(fs()->fs_dsize) * fs()->fs_minfree / 100;
    EXPECT_LE((int64_t(fs()->fs_cstotal.cs_nbfree) << fs()->fs_fragshift) + fs()->fs_cstotal.cs_nffree,
              reserve);
    EXPECT_GT(fs()->fs_cstotal.cs_nbfree, 0);
    take(4096, &root);
    finish_clean();
}

// Frees the maps contradict are the disk's fault (or a stale pointer in an inode): reported
// and not applied, so no count is pushed past what the group holds.
TEST_F(ffs_alloc_test, FreesOfFreeSpaceAreReportedNotApplied) {
    mount_rw();
    fill_partial_runs();
    const int32_t blk = take(4096);
    const int32_t frag = take(1024);
    give_back(blk);
    give_back(frag);
    const csum before = fs()->fs_cstotal;
    const std::vector<uint8_t> group_before(reinterpret_cast<uint8_t*>(group()),
                                            reinterpret_cast<uint8_t*>(group()) + fs()->fs_cgsize);
    struct { const char* name; int32_t bno; long size; const char* message; } cases[] = {
        {"a free block", blk, 4096, "freeing free block"},
        {"a free fragment run", frag, 1024, "freeing free frag"},
        {"a run reaching into free fragments", frag + 1, 512, "freeing free frag"},
        {"past the end of the file system", fs()->fs_size + 8, 4096, "bad block"},
    };
    for (const auto& c : cases) {
        console_clear();
        ffs_blkfree(&scratch, c.bno, c.size);
        EXPECT_NE(console_text().find(c.message), std::string::npos) << c.name << ": " << console_text();
        EXPECT_EQ(fs()->fs_cstotal.cs_nbfree, before.cs_nbfree) << c.name;
        EXPECT_EQ(fs()->fs_cstotal.cs_nffree, before.cs_nffree) << c.name;
    }
    const uint8_t* now = reinterpret_cast<uint8_t*>(group());
    EXPECT_TRUE(std::equal(group_before.begin(), group_before.end(), now));
    EXPECT_EQ(expect_panic([&] { ffs_blkfree(&scratch, blk + 4, 4096); }), "blkfree: bad size");
    finish_clean();
}

// The last block of the file system is partial (6 of 8 fragments): filling everything hands
// out each fragment once and none past the end.
TEST(ffs_alloc_edge, FillingToTheLastFragmentHandsOutEachOnce) {
    struct t : ffs_alloc_test {
        void TestBody() override {}
    } f;
    ffsimage::options opt;
    opt.image_bytes = 2862 * 512;
    f.img = ffs_fixture::build(ffs_fixture::sample_entries(), opt);
    f.SetUp();
    f.mount_rw();
    fs_superblock* fs = f.fs();
    ASSERT_EQ(fragnum(fs, fs->fs_size), 6);
    std::set<int32_t> frags;
    auto note = [&](int32_t bno, int n) {
        for (int i = 0; i < n; ++i) {
            EXPECT_LT(bno + i, fs->fs_size);
            EXPECT_TRUE(frags.insert(bno + i).second) << "fragment " << bno + i << " twice";
        }
    };
    // A preference at the short last block: a whole block never starts there.
    daddr_t at_end = 0;
    ASSERT_EQ(ffs_alloc(&f.scratch, 0, blknum(fs, fs->fs_size - 1), 4096, &f.root, &at_end), 0);
    EXPECT_NE(at_end, blknum(fs, fs->fs_size - 1));
    f.taken.emplace_back(at_end, 4096);
    note(at_end, 8);
    for (;;) {
        daddr_t bno = 0;
        if (ffs_alloc(&f.scratch, 0, 0, 4096, &f.root, &bno) != 0) break;
        f.taken.emplace_back(bno, 4096);
        note(bno, 8);
    }
    EXPECT_EQ(fs->fs_cstotal.cs_nbfree, 0);
    for (;;) {
        daddr_t bno = 0;
        if (ffs_alloc(&f.scratch, 0, 0, 512, &f.root, &bno) != 0) break;
        f.taken.emplace_back(bno, 512);
        note(bno, 1);
    }
    EXPECT_EQ(fs->fs_cstotal.cs_nffree, 0);
    EXPECT_TRUE(frags.count(fs->fs_size - 1)) << "the last fragment was never handed out";
    f.expect_in_step("full");
    f.finish_clean();
    f.TearDown();
}

// Group blocks a hostile disk may hold: each gives a failure and a message, never a panic,
// and nothing is written outside the group block's own bytes.
struct hostile_case {
    const char* name;
    void (*spoil)(fs_superblock* fs, cg* c);
    bool usable;                           // allocation still succeeds (a hint was repaired)
    bool inodes_ok;                        // only the block maps are spoilt
};
uint8_t* freemap_of(cg* c) { return cg_blksfree(c); }
constexpr hostile_case hostile_cases[] = {
    {"bad magic", [](fs_superblock*, cg* c) { c->cg_magic = 0x1234; }, false, false},
    {"another group's number", [](fs_superblock*, cg* c) { c->cg_cgx = 3; }, false, false},
    {"more fragments than a group", [](fs_superblock* fs, cg* c) { c->cg_ndblk = fs->fs_fpg + 8; }, false, false},
    {"free map beyond the block", [](fs_superblock* fs, cg* c) { c->cg_freeoff = fs->fs_cgsize - 4; }, false, false},
    {"inode map at a negative offset", [](fs_superblock*, cg* c) { c->cg_iusedoff = -4096; }, false, false},
    {"cluster map beyond the block", [](fs_superblock* fs, cg* c) { c->cg_clusteroff = fs->fs_cgsize; }, false, false},
    {"free blocks beyond the group", [](fs_superblock*, cg* c) { c->cg_cs.cs_nbfree = 100000; }, false, false},
    {"negative run count", [](fs_superblock*, cg* c) { c->cg_frsum[2] = -1; }, false, false},
    {"map empty, counts say free",
     [](fs_superblock* fs, cg* c) { memset(freemap_of(c), 0, size_t(fs->fs_fpg / 8)); }, false, true},
    {"free only past the last fragment",
     [](fs_superblock* fs, cg* c) {
         memset(freemap_of(c), 0, size_t(fs->fs_fpg / 8));
         for (int32_t f = c->cg_ndblk; f < fs->fs_fpg; ++f) setbit(freemap_of(c), uint32_t(f));
     }, false, true},
    {"rotors far outside",
     [](fs_superblock*, cg* c) { c->cg_rotor = 1 << 30; c->cg_frotor = -5; c->cg_irotor = 1 << 20; }, true, true},
};

TEST(ffs_alloc_hostile, GroupBlocksGiveErrorsNotPanics) {
    for (const auto& hc : hostile_cases) {
        struct t : ffs_alloc_test {
            void TestBody() override {}
        } f;
        ffsimage::options opt;
        opt.image_bytes = 2862 * 512;      // the group is shorter than fs_fpg
        f.img = ffs_fixture::build(ffs_fixture::sample_entries(), opt);
        fs_superblock* dfs = f.sb();
        const size_t cgat = size_t(cgtod(dfs, 0)) * size_t(dfs->fs_fsize);
        cg* c = reinterpret_cast<cg*>(&f.img[cgat]);
        ASSERT_LT(c->cg_ndblk, dfs->fs_fpg);
        hc.spoil(dfs, c);
        const std::vector<uint8_t> before = f.img;
        f.SetUp();
        f.mount_rw();
        console_clear();
        daddr_t bno = 0;
        const int e1 = ffs_alloc(&f.scratch, 0, 0, 4096, &f.root, &bno);
        if (e1 == 0) f.taken.emplace_back(bno, 4096);
        const int e2 = ffs_alloc(&f.scratch, 0, 0, 1024, &f.root, &bno);
        if (e2 == 0) f.taken.emplace_back(bno, 1024);
        for (auto& [b, n] : f.taken) EXPECT_LT(b, dfs->fs_size) << hc.name;
        vnode* root = f.open_file("/");
        vnode* vp = nullptr;
        const int e3 = VOP_VALLOC(root, IFREG | 0644, &f.root, &vp);
        if (hc.usable) {
            EXPECT_EQ(e1, 0) << hc.name;
            EXPECT_EQ(e2, 0) << hc.name;
            EXPECT_EQ(e3, 0) << hc.name;
            if (vp != nullptr) {
                EXPECT_EQ(VOP_VFREE(root, VTOI(vp)->i_number, IFREG), 0);
                (void)VOP_UNLOCK(vp, 0);
            }
            f.finish_clean();
        } else {
            EXPECT_EQ(e1, ENOSPC) << hc.name;
            EXPECT_EQ(e2, ENOSPC) << hc.name;
            EXPECT_NE(console_text().find("bad cylinder group"), std::string::npos)
                << hc.name << ": " << console_text();
            if (hc.inodes_ok) {
                EXPECT_EQ(e3, 0) << hc.name;
                if (vp != nullptr) {
                    EXPECT_EQ(VOP_VFREE(root, VTOI(vp)->i_number, IFREG), 0);
                    (void)VOP_UNLOCK(vp, 0);
                    vgone(vp);             // the record is dropped, not written back
                }
            } else {
                EXPECT_EQ(e3, ENOSPC) << hc.name;
            }
            // Freeing into the spoilt group changes nothing either.
            ffs_blkfree(&f.scratch, cgdmin(dfs, 0) + 8, 4096);
            f.finish();
            // Outside the superblock, the summary and (when it is usable) the group block
            // nothing was written.
            const size_t sb_end = SBOFF + SBSIZE;
            const size_t cg_end = hc.inodes_ok ? cgat + size_t(dfs->fs_cgsize) : cgat;
            const size_t cs_at = size_t(dfs->fs_csaddr) * size_t(dfs->fs_fsize);
            for (size_t i = 0; i < before.size(); ++i) {
                if ((i >= SBOFF && i < sb_end) || (i >= cs_at && i < cs_at + size_t(dfs->fs_fsize)) ||
                    (i >= cgat && i < cg_end))
                    continue;
                if (before[i] != f.img[i]) {
                    ADD_FAILURE() << hc.name << ": byte " << i << " written";
                    break;
                }
            }
        }
        f.TearDown();
    }
}

TEST_F(ffs_alloc_test, InodesAllocatedCountedAndFreed) {
    mount_rw();
    vnode* dir = open_file("/");
    const csum before = fs()->fs_cstotal;
    vnode* file = nullptr;
    vnode* sub = nullptr;
    ASSERT_EQ(VOP_VALLOC(dir, IFREG | 0644, &root, &file), 0);
    ASSERT_EQ(VOP_VALLOC(dir, IFDIR | 0755, &root, &sub), 0);
    inode* fi = VTOI(file);
    inode* di = VTOI(sub);
    EXPECT_NE(fi->i_number, di->i_number);
    EXPECT_EQ(fi->i_din.di_gen, rd.inode(fi->i_number)->di_gen + 1);
    EXPECT_EQ(fi->i_din.di_flags, 0u);
    EXPECT_EQ(fs()->fs_cstotal.cs_nifree, before.cs_nifree - 2);
    EXPECT_EQ(fs()->fs_cstotal.cs_ndir, before.cs_ndir + 1);
    EXPECT_TRUE(isset(cg_inosused(group()), fi->i_number));
    expect_in_step("after allocation");
    EXPECT_EQ(VOP_VFREE(dir, fi->i_number, IFREG), 0);
    EXPECT_EQ(VOP_VFREE(dir, di->i_number, IFDIR), 0);
    EXPECT_EQ(fs()->fs_cstotal.cs_nifree, before.cs_nifree);
    EXPECT_EQ(fs()->fs_cstotal.cs_ndir, before.cs_ndir);
    // Freeing a free inode is the disk's fault: a message, nothing changed.
    console_clear();
    EXPECT_EQ(VOP_VFREE(dir, fi->i_number, IFREG), 0);
    EXPECT_NE(console_text().find("freeing free inode"), std::string::npos);
    EXPECT_EQ(fs()->fs_cstotal.cs_nifree, before.cs_nifree);
    expect_in_step("after freeing");
    (void)VOP_UNLOCK(file, 0);
    (void)VOP_UNLOCK(sub, 0);

    // Every free inode handed out once; then 28 and the message.
    std::set<ino_t> seen;
    for (;;) {
        vnode* vp = nullptr;
        const int e = VOP_VALLOC(dir, IFREG | 0644, &root, &vp);
        if (e != 0) {
            EXPECT_EQ(e, ENOSPC);
            break;
        }
        EXPECT_LT(VTOI(vp)->i_number, ino_t(fs()->fs_ipg));
        EXPECT_TRUE(seen.insert(VTOI(vp)->i_number).second);
        (void)VOP_UNLOCK(vp, 0);
    }
    EXPECT_EQ(int32_t(seen.size()), before.cs_nifree);
    EXPECT_NE(console_text().find("out of inodes"), std::string::npos);
    for (ino_t ino : seen) EXPECT_EQ(VOP_VFREE(dir, ino, IFREG), 0);
    expect_in_step("after all freed");
    finish_clean();
}

// The map says free, the inode says in use: the inode stays allocated (the map now agrees
// with it) and the caller gets an error, not a panic.
TEST_F(ffs_alloc_test, InUseInodeMarkedFreeIsNotHandedOut) {
    cg* c = rd.group();
    uint32_t victim = uint32_t(c->cg_irotor / 8 * 8);
    while (isset(cg_inosused(c), victim)) ++victim;
    rd.inode(victim)->di_mode = IFREG | 0644;
    mount_rw();
    vnode* dir = open_file("/");
    const int32_t nifree = fs()->fs_cstotal.cs_nifree;
    console_clear();
    vnode* vp = nullptr;
    EXPECT_EQ(VOP_VALLOC(dir, IFREG | 0644, &root, &vp), EIO);
    EXPECT_EQ(vp, nullptr);
    EXPECT_NE(console_text().find("dup alloc"), std::string::npos);
    EXPECT_EQ(fs()->fs_cstotal.cs_nifree, nifree - 1);
    EXPECT_TRUE(isset(cg_inosused(group()), victim));
    ASSERT_EQ(VOP_VALLOC(dir, IFREG | 0644, &root, &vp), 0);
    EXPECT_NE(VTOI(vp)->i_number, victim);
    EXPECT_EQ(VOP_VFREE(dir, VTOI(vp)->i_number, IFREG), 0);
    (void)VOP_UNLOCK(vp, 0);
    finish();
}

// Directory placement reads only the superblock and the summary: four groups of it.
struct dirpref_case {
    const char* name;
    ino_t parent;
    csum groups[4];
    uint16_t contigdirs[4];
    int32_t want_group;
};
constexpr dirpref_case dirpref_cases[] = {
    {"under the root: fewest directories among groups with room", ROOTINO,
     {{5, 100, 60, 0}, {1, 100, 60, 0}, {3, 100, 60, 0}, {0, 10, 60, 0}}, {0, 0, 0, 0}, 1},
    {"under the root: too few free inodes disqualify", ROOTINO,
     {{5, 100, 60, 0}, {1, 100, 10, 0}, {3, 100, 60, 0}, {2, 100, 60, 0}}, {0, 0, 0, 0}, 3},
    {"elsewhere: the parent's group when it qualifies", 2 * 64 + 5,
     {{1, 100, 60, 0}, {1, 100, 60, 0}, {1, 100, 60, 0}, {1, 100, 60, 0}}, {0, 0, 0, 0}, 2},
    {"elsewhere: a run of directories moves on", 2 * 64 + 5,
     {{1, 100, 60, 0}, {1, 100, 60, 0}, {1, 100, 60, 0}, {1, 100, 60, 0}}, {0, 0, 255, 0}, 3},
    {"elsewhere: too many directories moves on, wrapping", 3 * 64 + 5,
     {{1, 100, 60, 0}, {1, 100, 60, 0}, {1, 100, 60, 0}, {40, 100, 60, 0}}, {0, 0, 0, 0}, 0},
};

TEST(ffs_dirpref, SpreadsDirectoriesOverGroups) {
    for (const auto& c : dirpref_cases) {
        fs_superblock fs{};
        fs.fs_ncg = 4;
        fs.fs_ipg = 64;
        fs.fs_fpg = 2048;
        fs.fs_frag = 8;
        fs.fs_fragshift = 3;
        fs.fs_fsize = 512;
        fs.fs_bsize = 4096;
        fs.fs_avgfilesize = 16384;
        fs.fs_avgfpdir = 64;
        csum groups[4];
        uint16_t contig[4];
        for (int g = 0; g < 4; ++g) {
            groups[g] = c.groups[g];
            contig[g] = c.contigdirs[g];
            fs.fs_cstotal.cs_ndir += groups[g].cs_ndir;
            fs.fs_cstotal.cs_nbfree += groups[g].cs_nbfree;
            fs.fs_cstotal.cs_nifree += groups[g].cs_nifree;
        }
        fs.fs_csp = groups;
        fs.fs_contigdirs = contig;
        inode pip{};
        pip.i_fs = &fs;
        pip.i_number = c.parent;
        EXPECT_EQ(ffs_dirpref(&pip), ino_t(c.want_group * 64)) << c.name;
    }
}

}  // namespace
