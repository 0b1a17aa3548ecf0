// In-core inodes: writing them back (the time stamps owed, what reaches the inode block, a
// read-only mount that writes nothing), truncation (the inode on disk before any block is
// freed, exactly the blocks that go freed, hostile addresses refused) and inactivation of
// unlinked files. The checker runs on every image written.
#include "tests/host/fs/ffs/ffs_mount_fixture.h"

#include <cstdio>
#include <set>
#include <sstream>

#include "core/time.h"
#include "fs/ufs/inode.h"

namespace {

struct ffs_update_test : ffs_mount {
    inode ino{};
    vnode* vp = nullptr;
    ffs_fixture::reader rd{img};

    // An in-core record of the file at `path`, read from the image as the disk holds it.
    void attach(const char* path) {
        ufsmount* ump = VFSTOUFS(&mnt);
        ino.i_number = rd.lookup(path);
        ino.i_fs = ump->um_fs;
        ino.i_dev = ump->um_dev;
        ino.i_devvp = ump->um_devvp;
        ino.i_din = *rd.inode(uint32_t(ino.i_number));
        ino.i_effnlink = ino.i_din.di_nlink;
        ASSERT_EQ(getnewvnode(VT_UFS, &mnt, fakedisk_vnodeop_p, &vp), 0);
        vp->v_data = &ino;
        ino.i_vnode = vp;
    }
    void detach() {
        vp->v_data = nullptr;
        vgone(vp);
    }
};

TEST_F(ffs_update_test, WritesOwedTimesToTheInodeSlot) {
    ASSERT_EQ(mount_it(false), 0);
    attach("/etc/small");
    const dinode before = *rd.inode(uint32_t(ino.i_number));
    // Nothing owed: nothing written.
    ASSERT_EQ(ffs_update(vp, nullptr, nullptr, UPDATE_WAIT), 0);
    EXPECT_EQ(disk.writes, 0);

    time_of_day = {1800000000, 250};
    const timespec acc = {1700000000, 5}, mod = {1700000100, 7};
    ino.i_flag = IN_ACCESS | IN_UPDATE | IN_CHANGE;
    const uint64_t rev = ino.i_modrev;
    const std::vector<uint8_t> saved = img;
    ASSERT_EQ(ffs_update(vp, &acc, &mod, UPDATE_WAIT), 0);
    EXPECT_EQ(ino.i_flag, 0u);
    EXPECT_EQ(ino.i_modrev, rev + 1);
    const dinode* d = rd.inode(uint32_t(ino.i_number));
    EXPECT_EQ(d->di_atime, 1700000000);
    EXPECT_EQ(d->di_atimensec, 5);
    EXPECT_EQ(d->di_mtime, 1700000100);
    EXPECT_EQ(d->di_mtimensec, 7);
    EXPECT_EQ(d->di_ctime, 1800000000);
    EXPECT_EQ(d->di_ctimensec, 250000);
    EXPECT_EQ(d->di_size, before.di_size);
    EXPECT_EQ(d->di_db[0], before.di_db[0]);
    // The neighbours in the block are untouched.
    std::vector<uint8_t> copy = saved;
    ffs_fixture::reader old{copy};
    EXPECT_EQ(memcmp(rd.inode(uint32_t(ino.i_number) + 1), old.inode(uint32_t(ino.i_number) + 1), DINODE_SIZE), 0);
    EXPECT_EQ(memcmp(rd.inode(uint32_t(ino.i_number) - 1), old.inode(uint32_t(ino.i_number) - 1), DINODE_SIZE), 0);

    // Only the access time owed and no wait asked: a delayed write, on disk after a sync.
    ino.i_flag = IN_ACCESS;
    const int writes = disk.writes;
    ASSERT_EQ(ffs_update(vp, nullptr, nullptr, 0), 0);
    EXPECT_EQ(disk.writes, writes);
    EXPECT_EQ(rd.inode(uint32_t(ino.i_number))->di_atime, 1700000000);
    ASSERT_EQ(ffs_sync(&mnt, MNT_WAIT, nullptr, curproc), 0);
    EXPECT_EQ(rd.inode(uint32_t(ino.i_number))->di_atime, 1800000000);
    detach();
    ASSERT_EQ(unmount_it(), 0);
    EXPECT_EQ(ffs_fixture::check(img), "");
}

TEST_F(ffs_update_test, ReadOnlyMountSetsAndWritesNothing) {
    ASSERT_EQ(mount_it(true), 0);
    mnt.mnt_flag |= MNT_RDONLY;
    attach("/etc/small");
    ino.i_flag = IN_CHANGE | IN_MODIFIED;
    const int32_t ctime = ino.i_din.di_ctime;
    ASSERT_EQ(ffs_update(vp, nullptr, nullptr, UPDATE_WAIT), 0);
    EXPECT_EQ(ino.i_din.di_ctime, ctime);
    EXPECT_EQ(disk.writes, 0);
    detach();
    ASSERT_EQ(unmount_it(), 0);
}

}  // namespace

// ---- Truncation and inactivation. Freeing is recorded here instead of done, with what the
// disk's inode named at the moment of each free.
namespace {

struct freed_run {
    int32_t bno;
    long size;
    bool still_named;                      // the inode on disk still named the run's block
    std::vector<uint8_t> at_free;          // the run's bytes on disk when it was freed
};
std::vector<freed_run> freed;
std::vector<std::pair<ino_t, int>> vfreed;
ffs_fixture::reader* disk_view;
ino_t watched;

// Whether the inode's on-disk addresses (and the indirect block they name) cover any
// fragment of the `size` bytes at `bno`.
bool disk_names(int32_t bno, long size) {
    if (disk_view == nullptr) return false;
    dinode* d = disk_view->inode(uint32_t(watched));
    const fs_superblock* fs = disk_view->fs();
    auto overlaps = [&](int32_t a, int64_t bytes) {
        return a != 0 && a < bno + size / 512 && bno < a + bytes / 512;
    };
    for (uint32_t i = 0; i < NDADDR; ++i)
        if (overlaps(d->di_db[i], blksize(fs, d->di_size, i))) return true;
    for (int32_t a : d->di_ib)
        if (overlaps(a, 4096)) return true;
    if (d->di_ib[0] != 0) {
        const auto* ind = reinterpret_cast<const int32_t*>(disk_view->frag(d->di_ib[0]));
        for (int i = 0; i < 1024; ++i)
            if (overlaps(ind[i], 4096)) return true;
    }
    return false;
}

}  // namespace

// The truncation and inactivation paths reach the allocator through these two: the test
// records what they free instead (linked with --wrap).
extern "C" void __wrap__Z11ffs_blkfreeP5inodeil(inode*, daddr_t bno, long size);
extern "C" int __wrap__Z9ffs_vfreePv(void* v);
extern "C" void __wrap__Z11ffs_blkfreeP5inodeil(inode*, daddr_t bno, long size) {
    std::vector<uint8_t> bytes;
    if (disk_view != nullptr && bno > 0 && bno + size / 512 <= disk_view->fs()->fs_size)
        bytes.assign(disk_view->frag(bno), disk_view->frag(bno) + size);
    freed.push_back({bno, size, disk_names(bno, size), bytes});
}
extern "C" int __wrap__Z9ffs_vfreePv(void* v) {
    auto* a = static_cast<vop_vfree_args*>(v);
    vfreed.push_back({a->a_ino, a->a_mode});
    return 0;
}

namespace {

// The checker's faults on an image that are not the consequence of these runs staying
// marked in use (freeing is recorded here, not done): a fragment it says nothing owns that is
// not one of the runs', or anything but the free counts and run and cluster counts that
// follow from them.
std::string beyond_unfreed(const std::string& report, const std::vector<freed_run>& runs) {
    std::set<int32_t> frags;
    for (const freed_run& f : runs)
        for (int32_t i = 0; i < f.size / 512; ++i) frags.insert(f.bno + i);
    std::string out, line;
    std::istringstream in(report);
    while (std::getline(in, line)) {
        int32_t f = -1;
        if (std::sscanf(line.c_str(), "cg 0: fragment %d is marked in use but nothing owns it", &f) == 1) {
            if (frags.count(f) == 0) out += line + "\n";
        } else if ((line.find("free") == std::string::npos && line.find("counted") == std::string::npos) ||
                   line.find("inode") != std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

struct ffs_truncate_test : ffs_mount {
    ffs_fixture::reader rd{img};
    void SetUp() override {
        ffs_mount::SetUp();
        mnt.mnt_op = &ffs_vfsops;
        freed.clear();
        vfreed.clear();
        disk_view = &rd;
    }
    void TearDown() override { disk_view = nullptr; }
    vnode* open(const char* path) {
        watched = rd.lookup(path);
        vnode* vp = nullptr;
        EXPECT_EQ(ffs_vget(&mnt, watched, &vp), 0);
        return vp;
    }
    // Every fragment run the inode names now, indirect block included, as (fragment, bytes).
    std::set<std::pair<int32_t, long>> named(uint32_t ino) {
        std::set<std::pair<int32_t, long>> s;
        dinode* d = rd.inode(ino);
        const int64_t nblk = lblkno(rd.fs(), blkroundup(rd.fs(), int64_t(d->di_size)));
        for (int64_t lbn = 0; lbn < nblk; ++lbn)
            s.insert({rd.block_of(d, lbn), long(blksize(rd.fs(), d->di_size, lbn))});
        if (d->di_ib[0] != 0) s.insert({d->di_ib[0], 4096});
        return s;
    }
};

TEST_F(ffs_truncate_test, ShorteningWritesTheInodeFirstAndFreesExactlyWhatGoes) {
    struct shorten {
        const char* path;
        off_t length;
        // What stays: whole blocks, then the fragments of the last direct block kept.
        int blocks_kept;
        long last_kept;                   // bytes of the last block kept (0: none)
        bool indirect_kept;
    };
    const shorten cases[] = {
        {"/etc/large", 0, 0, 0, false},
        {"/etc/large", 5000, 1, 1024, false},                // mid-block: 2 fragments of block 1
        {"/etc/large", 4096 * 20 + 100, 21, 0, true},        // mid-block under the indirect block
        {"/etc/large", 4096 * 12, 12, 0, false},             // exactly the direct blocks
        {"/etc/indirect", 0, 0, 0, false},
        {"/etc/tail", 100, 0, 512, false},                   // the fragment run and block 0's tail
    };
    for (const shorten& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " to " + std::to_string(c.length));
        fresh_image();
        freed.clear();
        ASSERT_EQ(mount_it(false), 0);
        vnode* vp = open(c.path);
        ASSERT_NE(vp, nullptr);
        const auto before = named(uint32_t(watched));
        const dinode old = *rd.inode(uint32_t(watched));
        ASSERT_EQ(VOP_TRUNCATE(vp, c.length, 0, nullptr, curproc), 0);
        for (const freed_run& f : freed) EXPECT_FALSE(f.still_named) << "block " << f.bno << " freed while named";
        // What the new inode names plus what was freed is what the old one named.
        ASSERT_EQ(ffs_update(vp, nullptr, nullptr, UPDATE_WAIT), 0);
        const dinode* d = rd.inode(uint32_t(watched));
        EXPECT_EQ(d->di_size, uint64_t(c.length));
        EXPECT_EQ(d->di_ib[0] != 0, c.indirect_kept);
        if (c.indirect_kept) {
            EXPECT_EQ(d->di_ib[0], old.di_ib[0]);
        }
        const auto after = named(uint32_t(watched));
        long freed_bytes = 0;
        for (const freed_run& f : freed) freed_bytes += f.size;
        long before_bytes = 0, after_bytes = 0;
        for (auto& r : before) before_bytes += r.second;
        for (auto& r : after) after_bytes += r.second;
        EXPECT_EQ(before_bytes - after_bytes, freed_bytes);
        EXPECT_EQ(after_bytes, c.blocks_kept * 4096L + c.last_kept + (c.indirect_kept ? 4096 : 0));
        EXPECT_EQ(d->di_blocks, int32_t(after_bytes / 512));
        for (int lbn = 0; lbn < c.blocks_kept && lbn < 12; ++lbn) EXPECT_EQ(d->di_db[lbn], old.di_db[lbn]);
        for (const freed_run& f : freed) EXPECT_EQ(after.count({f.bno, f.size}), 0u);
        if (c.indirect_kept) {
            // The indirect block on disk names nothing past the last block kept.
            const auto* ind = reinterpret_cast<const int32_t*>(rd.frag(d->di_ib[0]));
            for (int i = c.blocks_kept - 12; i < 1024; ++i) EXPECT_EQ(ind[i], 0) << "entry " << i;
        }
        vput(vp);
        ASSERT_EQ(unmount_it(), 0);
        // Clean but for the space freeing left marked (freeing is recorded, not done).
        EXPECT_EQ(beyond_unfreed(ffs_fixture::check(img), freed), "");
    }
}

// A delayed write of the last block, cached at its old size, reaches the disk before the
// block loses fragments, and never lands on the freed ones afterwards.
TEST_F(ffs_truncate_test, CachedLastBlockIsWrittenBeforeItShrinks) {
    ASSERT_EQ(mount_it(false), 0);
    vnode* vp = open("/etc/tail");
    const int32_t last = VTOI(vp)->i_din.di_db[3];          // 3 fragments: 1536 bytes
    buf* bp = getblk(vp, 3, 1536, 0, 0);
    bp->b_blkno = last;                                     // 512-byte fragments: sector = fragment
    memset(bp->b_data, 0xab, 1536);
    bdwrite(bp);
    ASSERT_EQ(VOP_TRUNCATE(vp, 4096 * 3 + 100, 0, nullptr, curproc), 0);
    EXPECT_EQ(rd.frag(last)[0], 0xab) << "the kept fragment lost its newer data";
    EXPECT_EQ(incore(vp, 3), nullptr);
    vput(vp);
    ASSERT_EQ(unmount_it(), 0);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].bno, last + 1);
    EXPECT_TRUE(std::equal(freed[0].at_free.begin(), freed[0].at_free.end(), rd.frag(last + 1)))
        << "the old buffer reached the fragments after they were freed";
}

TEST_F(ffs_truncate_test, RefusedLengthsAndShortLinks) {
    ASSERT_EQ(mount_it(false), 0);
    vnode* vp = open("/etc/small");
    EXPECT_EQ(VOP_TRUNCATE(vp, -1, 0, nullptr, curproc), 22);
    EXPECT_EQ(VOP_TRUNCATE(vp, off_t(VFSTOUFS(&mnt)->um_fs->fs_maxfilesize) + 1, 0, nullptr, curproc), 27);
    EXPECT_EQ(VTOI(vp)->i_din.di_size, 100u);
    // Growing needs block allocation; when it fails the file keeps its size.
    EXPECT_NE(VOP_TRUNCATE(vp, 20000, 0, nullptr, curproc), 0);
    EXPECT_EQ(VTOI(vp)->i_din.di_size, 100u);
    EXPECT_EQ(vp->v_size, 100);
    vput(vp);

    vp = open("/etc/short");
    ASSERT_EQ(vp->v_type, VLNK);
    ASSERT_EQ(VOP_TRUNCATE(vp, 0, 0, nullptr, curproc), 0);
    const dinode* d = rd.inode(uint32_t(watched));
    EXPECT_EQ(d->di_size, 0u);
    for (uint32_t i = 0; i < MAXSYMLINKLEN; ++i) EXPECT_EQ(di_shortlink(*d)[i], 0);
    EXPECT_TRUE(freed.empty());
    vput(vp);
    ASSERT_EQ(unmount_it(), 0);
}

// Addresses a damaged disk may hold: truncation frees none of them, says 5, and the inode
// still loses them.
TEST_F(ffs_truncate_test, HostileAddressesAreNotFreed) {
    const uint32_t ino = rd.lookup("/etc/large");
    dinode* d = rd.inode(ino);
    const int32_t size = sb()->fs_size;
    d->di_db[3] = size;                                     // one past the end
    d->di_db[4] = -8;
    auto* ind = reinterpret_cast<int32_t*>(rd.frag(d->di_ib[0]));
    ind[5] = 0x7ffffff8;
    ind[6] = size - 4;                                      // a block reaching past the end
    ASSERT_EQ(mount_it(false), 0);
    vnode* vp = open("/etc/large");
    EXPECT_EQ(VOP_TRUNCATE(vp, 0, 0, nullptr, curproc), 5);
    for (const freed_run& f : freed) {
        EXPECT_GT(f.bno, 0);
        EXPECT_LE(f.bno + f.size / 512, size);
    }
    EXPECT_EQ(freed.size(), size_t(74 + 1 - 4));
    ASSERT_EQ(ffs_update(vp, nullptr, nullptr, UPDATE_WAIT), 0);
    for (int32_t a : rd.inode(ino)->di_db) EXPECT_EQ(a, 0);
    EXPECT_EQ(rd.inode(ino)->di_ib[0], 0);

    vput(vp);
    ASSERT_EQ(unmount_it(), 0);

    // An indirect block outside the file system is neither read nor freed.
    fresh_image();
    freed.clear();
    const uint32_t ind_ino = rd.lookup("/etc/indirect");
    rd.inode(ind_ino)->di_ib[0] = sb()->fs_size + 100;
    ASSERT_EQ(mount_it(false), 0);
    vp = open("/etc/indirect");
    const int reads = disk.reads;
    EXPECT_EQ(VOP_TRUNCATE(vp, 0, 0, nullptr, curproc), 5);
    EXPECT_EQ(freed.size(), size_t(NDADDR));
    EXPECT_EQ(VTOI(vp)->i_din.di_ib[0], 0);
    EXPECT_LE(disk.reads, reads + 1) << "only the inode block may be read";
    vput(vp);
    ASSERT_EQ(unmount_it(), 0);
}

TEST_F(ffs_truncate_test, LastUserOfAnUnlinkedFileFreesItsBlocksAndInode) {
    ASSERT_EQ(mount_it(false), 0);
    vnode* vp = open("/etc/tail");
    inode* ip = VTOI(vp);
    const ino_t ino = ip->i_number;
    const int mode = ip->i_din.di_mode;
    ip->i_din.di_nlink = 0;
    ip->i_effnlink = 0;
    vput(vp);
    EXPECT_EQ(vp->v_data, nullptr) << "the vnode was not recycled";
    ASSERT_EQ(vfreed.size(), 1u);
    EXPECT_EQ(vfreed[0].first, ino);
    EXPECT_EQ(vfreed[0].second, mode);
    EXPECT_EQ(freed.size(), 4u);                            // three blocks and the fragment run
    ASSERT_EQ(unmount_it(), 0);
    const dinode* d = rd.inode(uint32_t(ino));
    EXPECT_EQ(d->di_mode, 0);
    EXPECT_EQ(d->di_size, 0u);
    EXPECT_EQ(d->di_blocks, 0);

    // A read-only mount frees nothing.
    fresh_image();
    freed.clear();
    vfreed.clear();
    ASSERT_EQ(mount_it(true), 0);
    vp = open("/etc/tail");
    VTOI(vp)->i_din.di_nlink = 0;
    VTOI(vp)->i_effnlink = 0;
    vput(vp);
    EXPECT_TRUE(freed.empty());
    EXPECT_TRUE(vfreed.empty());
    ASSERT_EQ(unmount_it(), 0);
    EXPECT_EQ(disk.writes, 0);
}

}  // namespace
