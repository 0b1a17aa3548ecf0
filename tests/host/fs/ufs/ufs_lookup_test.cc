// Directory lookup and entry placement: ".", "..", names, the free slot a create is given,
// the tail of an entry used as it is, compaction of a chunk whose free space is scattered, a
// new chunk when the directory is full, whiteouts, and damaged entries from the disk, which
// fail with 5 and never stop the system or read past their chunk. The checker runs on every
// image written.
#include "tests/host/fs/ufs/ufs_dir_fixture.h"

namespace {

TEST_F(ufs_dirs, LooksUpDotDotDotAndNames) {
    mount_rw();
    const ino_t etc = rd.lookup("/etc");
    EXPECT_EQ(ino_of("/etc"), etc);
    EXPECT_EQ(ino_of("/etc/."), etc);
    EXPECT_EQ(ino_of("/etc/.."), ino_t(ROOTINO));
    EXPECT_EQ(ino_of("/etc/small"), rd.lookup("/etc/small"));
    EXPECT_EQ(ino_of("/etc/small2"), rd.lookup("/etc/small"));
    // A directory of several chunks: the last name is found, and again from the remembered
    // chunk (second pass) for a name before it.
    EXPECT_EQ(ino_of("/dev/node-with-a-long-name-59"), rd.lookup("/dev/node-with-a-long-name-59"));
    with_inode("/dev", [](inode* ip) { EXPECT_GE(ip->i_diroff, 1024); });
    const uint32_t pass2 = nchstats.ncs_pass2;
    EXPECT_EQ(ino_of("/dev/node-with-a-long-name-0"), rd.lookup("/dev/node-with-a-long-name-0"));
    EXPECT_EQ(nchstats.ncs_pass2, pass2 + 1) << "found after wrapping around";
    int err = 0;
    EXPECT_EQ(ino_of("/etc/missing", &err), 0u);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(ino_of("/etc/small/x", &err), 0u);
    EXPECT_EQ(err, ENOTDIR);
    finish();
}

TEST_F(ufs_dirs, CreateGetsTheFirstEntryWithRoomAndUsesItsTail) {
    // Where the first entry with room for "abc" (12 bytes) is, read from the image.
    const ino_t etc = rd.lookup("/etc");
    const size_t base = size_t(rd.block_of(rd.inode(uint32_t(etc)), 0)) * rd.fs()->fs_fsize;
    uint32_t want = 0, want_reclen = 0, want_used = 0;
    for (uint32_t off = 0; off < DIRBLKSIZ;) {
        const direct* d = reinterpret_cast<const direct*>(&img[base + off]);
        if (d->d_reclen - DIRSIZ(d->d_namlen) >= 12) {
            want = off;
            want_reclen = d->d_reclen;
            want_used = DIRSIZ(d->d_namlen);
            break;
        }
        off += d->d_reclen;
    }
    ASSERT_NE(want_reclen, 0u);
    mount_rw();
    nameidata nd;
    ASSERT_EQ(namei_at(&nd, "/etc/abc", CREATE, LOCKPARENT), 0);
    EXPECT_EQ(nd.ni_vp, nullptr);
    EXPECT_EQ(VTOI(nd.ni_dvp)->i_offset, int32_t(want));
    EXPECT_EQ(VTOI(nd.ni_dvp)->i_count, int32_t(want_reclen));
    (void)VOP_ABORTOP(nd.ni_dvp, &nd.ni_cnd);
    vput(nd.ni_dvp);

    ASSERT_EQ(link("/etc/small", "/etc/abc"), 0);
    auto v = entries("/etc");
    const dent* e = find(v, "abc");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->off, want + want_used) << "placed in the tail of the entry with room";
    EXPECT_EQ(e->reclen, want_reclen - want_used);
    EXPECT_EQ(e->ino, rd.lookup("/etc/small"));
    EXPECT_EQ(nlink("/etc/small"), 3);
    finish();
}

// A directory /d whose first chunk holds "." and ".." and 30 names of 16 bytes, full.
struct ufs_full_dir : ufs_dirs {
    static std::string nm(int i) { return "file-" + std::string(i < 10 ? "0" : "") + std::to_string(i); }
    void fill() {
        ASSERT_EQ(mkdir("/d"), 0);
        for (int i = 0; i < 30; ++i) ASSERT_EQ(link("/etc/small", "/d/" + nm(i)), 0) << i;
        int32_t size = 0;
        with_inode("/d", [&](inode* ip) { size = int32_t(ip->i_din.di_size); });
        ASSERT_EQ(size, 512);
    }
    void clean_up() {
        for (const dent& d : entries("/d"))
            if (d.name != "." && d.name != "..") {
                ASSERT_EQ(remove("/d/" + d.name), 0) << d.name;
            }
        ASSERT_EQ(rmdir("/d"), 0);
    }
};

TEST_F(ufs_full_dir, ScatteredSpaceIsCompactedAndAFullDirectoryGetsANewChunk) {
    mount_rw();
    fill();
    // Two removals leave 16 free bytes behind two entries, with 8 at the chunk's end: a
    // 20-byte name (32 bytes) fits no single entry, the chunk is compacted for it.
    ASSERT_EQ(remove("/d/" + nm(5)), 0);
    ASSERT_EQ(remove("/d/" + nm(10)), 0);
    auto v = entries("/d");
    ASSERT_NE(find(v, nm(4)), nullptr);
    EXPECT_EQ(find(v, nm(4))->reclen, 32u) << "the removed entry's space went to its predecessor";
    const std::string longname = "a-name-of-twenty-chr";
    ASSERT_EQ(longname.size(), 20u);
    ASSERT_EQ(link("/etc/small", "/d/" + longname), 0);
    v = entries("/d");
    const dent* n = find(v, longname);
    ASSERT_NE(n, nullptr);
    EXPECT_LT(n->off, 512u);
    uint32_t sum = 0;
    for (const dent& d : v) sum += d.reclen;
    EXPECT_EQ(sum, 512u) << "the chunk's records still cover it";
    EXPECT_EQ(find(v, nm(4))->reclen, 16u);
    EXPECT_EQ(find(v, nm(9))->reclen, 16u);
    for (int i = 0; i < 30; ++i) {
        if (i != 5 && i != 10) {
            EXPECT_NE(find(v, nm(i)), nullptr) << nm(i);
        }
    }
    EXPECT_EQ(ino_of("/d/" + longname), rd.lookup("/etc/small"));
    EXPECT_EQ(ino_of("/d/" + nm(29)), rd.lookup("/etc/small"));
    with_inode("/d", [](inode* ip) { EXPECT_EQ(ip->i_din.di_size, 512u); });

    // 8 bytes are left: the next 16-byte name gets a chunk of its own.
    ASSERT_EQ(link("/etc/small", "/d/" + nm(30)), 0);
    v = entries("/d");
    const dent* e = find(v, nm(30));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->off, 512u);
    EXPECT_EQ(e->reclen, 512u);
    with_inode("/d", [](inode* ip) { EXPECT_EQ(ip->i_din.di_size, 1024u); });

    // With the second chunk emptied, a name entered in the first shrinks the directory back.
    ASSERT_EQ(remove("/d/" + nm(30)), 0);
    ASSERT_EQ(remove("/d/" + nm(29)), 0);
    ASSERT_EQ(link("/etc/small", "/d/" + nm(31)), 0);
    v = entries("/d");
    ASSERT_NE(find(v, nm(31)), nullptr);
    EXPECT_LT(find(v, nm(31))->off, 512u);
    with_inode("/d", [](inode* ip) { EXPECT_EQ(ip->i_din.di_size, 512u); });
    clean_up();
    EXPECT_EQ(nlink("/etc/small"), 2);
    finish();
}

TEST_F(ufs_dirs, WhiteoutIsNotFoundAndLeavesADirectoryEmpty) {
    mount_rw();
    const int16_t root_links = nlink("/");
    ASSERT_EQ(mkdir("/w"), 0);
    EXPECT_EQ(nlink("/"), root_links + 1);
    ASSERT_EQ(whiteout("/w/gone"), 0);
    nameidata nd;
    EXPECT_EQ(namei_at(&nd, "/w/gone", LOOKUP, LOCKLEAF), ENOENT);
    auto v = entries("/w");
    const dent* e = find(v, "gone");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ino, WINO);
    // A create of the name finds the whiteout (its slot is reused) ...
    ASSERT_EQ(namei_at(&nd, "/w/gone", CREATE, LOCKPARENT), 0);
    EXPECT_TRUE(nd.ni_cnd.cn_flags & ISWHITEOUT);
    EXPECT_EQ(VTOI(nd.ni_dvp)->i_offset, int32_t(e->off));
    (void)VOP_ABORTOP(nd.ni_dvp, &nd.ni_cnd);
    vput(nd.ni_dvp);
    // ... the directory counts as empty ...
    ASSERT_EQ(whiteout("/w/other"), 0);
    ASSERT_EQ(mkdir("/w/d"), 0);
    ASSERT_EQ(whiteout("/w/d/x"), 0);
    EXPECT_EQ(rmdir("/w/d"), 0) << "a directory holding only a whiteout";
    // ... and a whiteout can be taken away again.
    ASSERT_EQ(namei_at(&nd, "/w/other", DELETE, LOCKPARENT | DOWHITEOUT), 0);
    EXPECT_EQ(nd.ni_vp, nullptr);
    EXPECT_TRUE(nd.ni_cnd.cn_flags & ISWHITEOUT);
    EXPECT_EQ(VOP_WHITEOUT(nd.ni_dvp, &nd.ni_cnd, DELETE), 0);
    vput(nd.ni_dvp);
    EXPECT_EQ(find(entries("/w"), "other"), nullptr);
    EXPECT_NE(find(entries("/w"), "gone"), nullptr);
    EXPECT_EQ(rmdir("/w"), 0);
    EXPECT_EQ(nlink("/"), root_links);
    finish();
}

// Damaged entries in /etc's first chunk, written into the image before it is mounted.
struct hostile_case {
    const char* name;
    void (*damage)(direct* second, direct* last);
};
const hostile_case hostile_cases[] = {
    {"record length 0", [](direct* d, direct*) { d->d_reclen = 0; }},
    {"record past the block", [](direct*, direct* l) { l->d_reclen = uint16_t(l->d_reclen + 4096); }},
    {"record past the chunk", [](direct*, direct* l) { l->d_reclen = uint16_t(l->d_reclen + 512); }},
    {"record not a multiple of 4", [](direct* d, direct*) { d->d_reclen = uint16_t(d->d_reclen + 2); }},
    {"name past the record", [](direct* d, direct*) { d->d_namlen = 200; }},
    {"inode out of range", [](direct* d, direct*) { d->d_ino = 0x7fffffff; }},
    {"inode 1 that is no whiteout", [](direct* d, direct*) { d->d_ino = WINO; }},
};

TEST_F(ufs_dirs, DamagedEntriesFailWith5) {
    for (const hostile_case& c : hostile_cases) {
        fresh_image();
        const ino_t etc = rd.lookup("/etc");
        const size_t base = size_t(rd.block_of(rd.inode(uint32_t(etc)), 0)) * rd.fs()->fs_fsize;
        direct* first = reinterpret_cast<direct*>(&img[base]);
        direct* second = reinterpret_cast<direct*>(&img[base + first->d_reclen]);
        direct* last = second;
        for (uint32_t off = first->d_reclen; off + last->d_reclen < DIRBLKSIZ;) {
            off += last->d_reclen;
            last = reinterpret_cast<direct*>(&img[base + off]);
        }
        c.damage(second, last);
        console_clear();
        mount_rw();
        int err = 0;
        EXPECT_EQ(ino_of("/etc/missing", &err), 0u) << c.name;
        EXPECT_EQ(err, EIO) << c.name;
        EXPECT_NE(console_text().find("bad dir ino " + std::to_string(etc)), std::string::npos) << c.name;
        nameidata nd;
        EXPECT_EQ(namei_at(&nd, "/etc/new", CREATE, LOCKPARENT), EIO) << c.name;
        unmount_root();
        if (HasFatalFailure()) return;
    }
}

}  // namespace
