// Writing in-core inodes back: the time stamps owed, what reaches the inode block, and a
// read-only mount that writes nothing. The checker runs on every image written.
#include "tests/host/fs/ffs/ffs_mount_fixture.h"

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
