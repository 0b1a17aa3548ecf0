// Mounting FFS images made by the image builder through a fake disk and the buffer cache:
// the superblock and summary checks, the busy device, the partition-size check and the
// clean flag; the checker runs on every image a test wrote.
#include "tests/host/fs/ffs/ffs_mount_fixture.h"

namespace {

TEST_F(ffs_mount, ReadWriteMountMarksDirtyAndCleanUnmountRestoresClean) {
    ASSERT_EQ(sb()->fs_clean, FS_ISCLEAN);
    ASSERT_EQ(mount_it(false), 0);
    EXPECT_EQ(disk.opens, 1);
    EXPECT_TRUE(mnt.mnt_flag & MNT_LOCAL);
    EXPECT_EQ(mnt.mnt_fs_bshift, sb()->fs_bshift);
    ufsmount* ump = VFSTOUFS(&mnt);
    ASSERT_NE(ump, nullptr);
    EXPECT_EQ(ump->um_fs->fs_csp[0].cs_nifree, sb()->fs_cstotal.cs_nifree);
    EXPECT_EQ(disk.vp->v_specmountpoint(), &mnt);

    // A sync writes the in-use state: a crash now leaves a file system that is not clean.
    ASSERT_EQ(ffs_sync(&mnt, MNT_WAIT, nullptr, curproc), 0);
    EXPECT_EQ(sb()->fs_clean, FS_WASCLEAN);
    EXPECT_EQ(sb()->fs_fmod, 0);
    EXPECT_EQ(sb()->fs_csp, nullptr) << "in-core pointers reached the disk";

    ASSERT_EQ(unmount_it(), 0);
    EXPECT_EQ(sb()->fs_clean, FS_ISCLEAN);
    EXPECT_EQ(disk.opens, 0);
    EXPECT_EQ(mnt.mnt_data, nullptr);
    EXPECT_EQ(ffs_fixture::check(img), "");
}

TEST_F(ffs_mount, ReadOnlyMountWritesNothing) {
    const std::vector<uint8_t> before = img;
    ASSERT_EQ(mount_it(true), 0);
    ASSERT_EQ(ffs_sync(&mnt, MNT_WAIT, nullptr, curproc), 0);
    ASSERT_EQ(unmount_it(), 0);
    EXPECT_EQ(disk.writes, 0);
    EXPECT_TRUE(img == before);
}

TEST_F(ffs_mount, MountedDeviceIsBusy) {
    ASSERT_EQ(mount_it(true), 0);
    mount other{};
    other.mnt_flag = MNT_RDONLY;
    EXPECT_EQ(ffs_mountfs(disk.vp, &other, curproc), 16);
    EXPECT_EQ(disk.opens, 1);
    ASSERT_EQ(unmount_it(), 0);
}

TEST_F(ffs_mount, PartitionShorterThanFileSystemRefusedReadWrite) {
    img.resize(img.size() - 512);
    EXPECT_EQ(mount_it(false), 22);
    EXPECT_EQ(disk.opens, 0);
    EXPECT_EQ(mnt.mnt_data, nullptr);
    EXPECT_EQ(disk.vp->v_specmountpoint(), nullptr);
    // Read-only it is only read where the file system says.
    ASSERT_EQ(mount_it(true), 0);
    ASSERT_EQ(unmount_it(), 0);
}

// Superblocks a damaged or hostile disk may hold: each is refused with 22, the device is
// closed again and nothing is left attached.
TEST_F(ffs_mount, HostileSuperblocksRefused) {
    const std::vector<uint8_t> good = img;
    struct hostile {
        const char* what;
        void (*mutate)(fs_superblock*);
    };
    const hostile cases[] = {
        {"bad magic", [](fs_superblock* f) { f->fs_magic = 0x19540119; }},
        {"sbsize past the read", [](fs_superblock* f) { f->fs_sbsize = 8196; }},
        {"sbsize below the fixed part", [](fs_superblock* f) { f->fs_sbsize = 1376; }},
        {"negative sbsize", [](fs_superblock* f) { f->fs_sbsize = -8192; }},
        {"zero block size", [](fs_superblock* f) { f->fs_bsize = 0; }},
        {"block size past the largest", [](fs_superblock* f) { f->fs_bsize = 131072; }},
        {"zero fragment size", [](fs_superblock* f) { f->fs_fsize = 0; }},
        {"fragments per block not a power of two", [](fs_superblock* f) { f->fs_frag = 3; }},
        {"no groups", [](fs_superblock* f) { f->fs_ncg = 0; }},
        {"huge group count", [](fs_superblock* f) { f->fs_ncg = 0x7fffffff; }},
        {"zero cylinders per group", [](fs_superblock* f) { f->fs_cpg = 0; }},
        {"zero group size", [](fs_superblock* f) { f->fs_cgsize = 0; }},
        {"zero inodes per group", [](fs_superblock* f) { f->fs_ipg = 0; }},
        {"huge summary", [](fs_superblock* f) { f->fs_cssize = 0x7ffff000; }},
        {"summary past the end", [](fs_superblock* f) { f->fs_csaddr = f->fs_size + 64; }},
        {"negative summary address", [](fs_superblock* f) { f->fs_csaddr = -8; }},
        {"fragment shift out of range", [](fs_superblock* f) { f->fs_fragshift = 9; }},
        {"size past the addressable", [](fs_superblock* f) { f->fs_size = 0x7fffffff; }},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        img = good;
        c.mutate(sb());
        for (bool ronly : {true, false}) {
            EXPECT_EQ(mount_it(ronly), 22);
            EXPECT_EQ(disk.opens, 0);
            EXPECT_EQ(mnt.mnt_data, nullptr);
            EXPECT_EQ(disk.vp->v_specmountpoint(), nullptr);
            // Nothing of the refused superblock stays cached for the next mount.
            ASSERT_EQ(vinvalbuf(disk.vp, 0, nullptr, curproc, 0, 0), 0);
        }
    }
    img = good;
    ASSERT_EQ(mount_it(false), 0);
    ASSERT_EQ(unmount_it(), 0);
    EXPECT_EQ(ffs_fixture::check(img), "");
}

}  // namespace

namespace {

TEST_F(ffs_mount, ReloadRereadsSuperblockAndSummaryAndRefusesChangedSizes) {
    ASSERT_EQ(mount_it(true), 0);
    fs_superblock* fs = VFSTOUFS(&mnt)->um_fs;
    const std::vector<uint8_t> good = img;

    sb()->fs_minfree = 3;
    csum* disk_cs = reinterpret_cast<csum*>(&img[size_t(sb()->fs_csaddr) * sb()->fs_fsize]);
    disk_cs[0].cs_ndir += 1;
    const int32_t ndir = disk_cs[0].cs_ndir;
    ASSERT_EQ(ffs_reload(&mnt, nullptr, curproc), 0);
    EXPECT_EQ(fs->fs_minfree, 3);
    EXPECT_EQ(fs->fs_csp[0].cs_ndir, ndir);
    EXPECT_EQ(fs->fs_ronly, 1);

    struct changed {
        const char* what;
        void (*mutate)(fs_superblock*);
    };
    const changed cases[] = {
        {"bad magic", [](fs_superblock* f) { f->fs_magic = 0; }},
        {"more groups", [](fs_superblock* f) { f->fs_ncg += 1; }},
        {"larger summary", [](fs_superblock* f) { f->fs_cssize += f->fs_fsize; }},
        {"other superblock size", [](fs_superblock* f) { f->fs_sbsize += 4; }},
        {"fails the checks", [](fs_superblock* f) { f->fs_frag = 3; }},
    };
    for (const changed& c : cases) {
        SCOPED_TRACE(c.what);
        img = good;
        c.mutate(sb());
        EXPECT_EQ(ffs_reload(&mnt, nullptr, curproc), 5);
        EXPECT_EQ(fs->fs_minfree, 3) << "the in-core superblock changed";
        EXPECT_EQ(fs->fs_magic, FS_MAGIC);
    }
    img = good;
    ASSERT_EQ(unmount_it(), 0);

    // A read-write mount cannot be reloaded.
    fake_disk rw;
    rw.image = &img;
    mount m{};
    lock_init(&m.mnt_lock, PVFS, "vfslock", 0, 0);
    m.mnt_vnodelist.init();
    ASSERT_EQ(ffs_mountfs(rw.vp, &m, curproc), 0);
    EXPECT_EQ(ffs_reload(&m, nullptr, curproc), 22);
    ASSERT_EQ(ffs_unmount(&m, 0, curproc), 0);
    rw.vp = nullptr;
    EXPECT_EQ(ffs_fixture::check(img), "");
}

}  // namespace
