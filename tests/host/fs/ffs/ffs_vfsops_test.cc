// Mounting FFS images made by the image builder through a fake disk and the buffer cache:
// the superblock and summary checks, the busy device, the partition-size check and the
// clean flag; the checker runs on every image a test wrote.
#include "tests/host/fs/ffs/ffs_mount_fixture.h"

#include <algorithm>

#include "conf/conf.h"
#include "core/time.h"
#include "core/setroot.h"
#include "core/subr_autoconf.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufs_extern.h"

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

TEST_F(ffs_mount, PartitionShorterThanFileSystemRefusedReadWriteAndReadOnly) {
    const std::vector<uint8_t> whole = img;
    // One sector short, and half the file system: refused either way, and nothing written.
    for (size_t keep : {whole.size() - 512, whole.size() / 2}) {
        for (bool ronly : {false, true}) {
            img.assign(whole.begin(), whole.begin() + ptrdiff_t(keep));
            EXPECT_EQ(mount_it(ronly), 22) << keep << (ronly ? " read-only" : " read-write");
            EXPECT_EQ(disk.opens, 0);
            EXPECT_EQ(mnt.mnt_data, nullptr);
            EXPECT_EQ(disk.vp->v_specmountpoint(), nullptr);
            EXPECT_EQ(disk.writes, 0);
            EXPECT_TRUE(std::equal(img.begin(), img.end(), whole.begin()));
        }
    }
    // The whole partition mounts read-only.
    img = whole;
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
        {"other inodes per group", [](fs_superblock* f) { f->fs_ipg /= 2; }},
        {"inode blocks elsewhere", [](fs_superblock* f) { f->fs_iblkno += 8; }},
    };
    // A vnode in use sees its inode as the disk has it now.
    vnode* vp = nullptr;
    mnt.mnt_op = &ffs_vfsops;
    ffs_fixture::reader rd{img};
    const uint32_t small = rd.lookup("/etc/small");
    ASSERT_EQ(ffs_vget(&mnt, small, &vp), 0);
    ASSERT_EQ(VOP_UNLOCK(vp, 0), 0);
    const dinode saved = *rd.inode(small);
    rd.inode(small)->di_size = 77;
    rd.inode(small)->di_nlink = 5;
    ASSERT_EQ(ffs_reload(&mnt, nullptr, curproc), 0);
    EXPECT_EQ(VTOI(vp)->i_din.di_size, 77u);
    EXPECT_EQ(VTOI(vp)->i_effnlink, 5);
    vrele(vp);
    *rd.inode(small) = saved;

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

namespace {

// What a file system operation answers once mounted: statistics, vnodes by number, file
// handles, update requests and the root mount.
struct ffs_ops : ffs_mount {
    ffs_fixture::reader rd{img};
    void SetUp() override {
        ffs_mount::SetUp();
        mnt.mnt_op = &ffs_vfsops;
    }
    uint32_t inodes() { return uint32_t(sb()->fs_ncg) * uint32_t(sb()->fs_ipg); }
    // The first inode number the image leaves free.
    uint32_t free_inode() {
        for (uint32_t i = ROOTINO + 1; i < inodes(); ++i)
            if (rd.inode(i)->di_mode == 0) return i;
        return 0;
    }
    // An update request from user memory: no device path, the given export flags.
    int update(uint32_t flags, int32_t export_flags = 0) {
        user_memory_reset(0x10000, 0x1000);
        ufs_args args{};
        args.export_flags = export_flags;
        memcpy(user_memory_ptr(0x10000, sizeof args), &args, sizeof args);
        mnt.mnt_flag = (mnt.mnt_flag & ~(MNT_RDONLY | MNT_WANTRDWR | MNT_RELOAD)) | MNT_UPDATE | flags;
        nameidata nd;
        int e = ::ffs_mount(&mnt, nullptr, reinterpret_cast<void*>(0x10000), &nd, curproc);
        mnt.mnt_flag &= ~(MNT_UPDATE | MNT_WANTRDWR | MNT_RELOAD);
        return e;
    }
};

TEST_F(ffs_ops, StatfsCountsTheKnownImage) {
    ASSERT_EQ(mount_it(false), 0);
    statfs st{};
    ASSERT_EQ(ffs_statfs(&mnt, &st, curproc), 0);
    const fs_superblock* f = sb();
    EXPECT_EQ(st.f_bsize, 512);
    EXPECT_EQ(st.f_iosize, 4096);
    EXPECT_EQ(st.f_blocks, f->fs_dsize);
    const int32_t bfree = f->fs_cstotal.cs_nbfree * 8 + f->fs_cstotal.cs_nffree;
    EXPECT_EQ(st.f_bfree, bfree);
    EXPECT_EQ(st.f_bavail, int32_t(int64_t(f->fs_dsize) * (100 - f->fs_minfree) / 100 - (f->fs_dsize - bfree)));
    EXPECT_EQ(st.f_files, int32_t(inodes()) - 2);
    // Every inode the image uses but the two reserved ones: the 76 entries other than the
    // hard link.
    EXPECT_EQ(st.f_files - st.f_ffree, 76);
    EXPECT_STREQ(st.f_fstypename, "ffs");

    // Inside the reserve, non-superusers have less than nothing.
    fs_superblock* fs = VFSTOUFS(&mnt)->um_fs;
    const csum saved = fs->fs_cstotal;
    fs->fs_cstotal.cs_nbfree = 0;
    fs->fs_cstotal.cs_nffree = 3;
    ASSERT_EQ(ffs_statfs(&mnt, &st, curproc), 0);
    EXPECT_EQ(st.f_bfree, 3);
    EXPECT_LT(st.f_bavail, 0);
    fs->fs_cstotal = saved;
    ASSERT_EQ(unmount_it(), 0);
    EXPECT_EQ(ffs_fixture::check(img), "");
}

TEST_F(ffs_ops, VgetReadsInodesAndRefusesNumbersOutsideTheFileSystem) {
    ASSERT_EQ(mount_it(true), 0);
    vnode* vp = nullptr;
    ASSERT_EQ(ffs_vget(&mnt, ROOTINO, &vp), 0);
    EXPECT_EQ(vp->v_type, VDIR);
    EXPECT_TRUE(vp->v_flag & VROOT);
    EXPECT_EQ(VTOI(vp)->i_din.di_size, rd.inode(ROOTINO)->di_size);
    EXPECT_EQ(vp->v_size, int64_t(rd.inode(ROOTINO)->di_size));
    ASSERT_EQ(VOP_UNLOCK(vp, 0), 0);
    vnode* again = nullptr;
    ASSERT_EQ(ufs_root(&mnt, &again), 0) << "the hash finds the same vnode";
    EXPECT_EQ(again, vp);
    vput(again);
    vrele(vp);

    for (uint32_t ino : {inodes(), inodes() + 1, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(ino);
        vp = reinterpret_cast<vnode*>(1);
        EXPECT_EQ(ffs_vget(&mnt, ino, &vp), 22);
        EXPECT_EQ(vp, nullptr);
    }
    ASSERT_EQ(unmount_it(), 0);

    // A root inode that is not a directory is no root.
    fresh_image();
    for (uint16_t mode : {uint16_t(0), uint16_t(IFREG | 0644)}) {
        SCOPED_TRACE(mode);
        rd.inode(ROOTINO)->di_mode = mode;
        ASSERT_EQ(mount_it(true), 0);
        vp = reinterpret_cast<vnode*>(1);
        EXPECT_EQ(ufs_root(&mnt, &vp), 22);
        EXPECT_EQ(vp, nullptr);
        ASSERT_EQ(unmount_it(), 0);
        fresh_image();
    }
    ASSERT_EQ(mount_it(true), 0);

    // A free inode: a vnode with no mode, which goes straight back for reuse.
    const uint32_t fr = free_inode();
    ASSERT_NE(fr, 0u);
    ASSERT_EQ(ffs_vget(&mnt, fr, &vp), 0);
    EXPECT_EQ(VTOI(vp)->i_din.di_mode, 0);
    vput(vp);
    EXPECT_EQ(vp->v_data, nullptr) << "a free inode's vnode was not recycled";
    ASSERT_EQ(unmount_it(), 0);
    EXPECT_EQ(disk.writes, 0);
}

TEST_F(ffs_ops, FileHandlesRoundTripAndGoStale) {
    ASSERT_EQ(mount_it(true), 0);
    const uint32_t small = rd.lookup("/etc/small");
    vnode* vp = nullptr;
    ASSERT_EQ(ffs_vget(&mnt, small, &vp), 0);
    uint8_t fh[20] = {};
    ASSERT_EQ(ffs_vptofh(vp, reinterpret_cast<fid*>(fh)), 0);
    ufid u;
    memcpy(&u, fh, sizeof u);
    EXPECT_EQ(u.ufid_len, 12);
    EXPECT_EQ(u.ufid_ino, small);
    vput(vp);
    vnode* back = nullptr;
    ASSERT_EQ(ffs_fhtovp(&mnt, reinterpret_cast<fid*>(fh), &back), 0);
    EXPECT_EQ(VTOI(back)->i_number, small);
    vput(back);

    struct stale { const char* what; uint32_t ino; int32_t gen_delta; };
    const stale cases[] = {
        {"reserved inode 1", 1, 0},
        {"inode 0", 0, 0},
        {"past the last inode", inodes(), 0},
        {"free inode", free_inode(), 0},
        {"other generation", small, 1},
    };
    for (const stale& c : cases) {
        SCOPED_TRACE(c.what);
        ufid h = u;
        h.ufid_ino = c.ino;
        h.ufid_gen = rd.inode(c.ino < inodes() ? c.ino : small)->di_gen + c.gen_delta;
        memcpy(fh, &h, sizeof h);
        back = reinterpret_cast<vnode*>(1);
        EXPECT_EQ(ffs_fhtovp(&mnt, reinterpret_cast<fid*>(fh), &back), 70);
        EXPECT_EQ(back, nullptr);
    }
    ASSERT_EQ(unmount_it(), 0);
}

TEST_F(ffs_ops, UpdateChangesReadOnlyStateAndCleanFlag) {
    ASSERT_EQ(mount_it(false), 0);
    ASSERT_EQ(ffs_sync(&mnt, MNT_WAIT, nullptr, curproc), 0);
    EXPECT_EQ(sb()->fs_clean, FS_WASCLEAN);
    // Down to read-only: the disk is clean again and nothing more is written.
    ASSERT_EQ(update(MNT_RDONLY), 0);
    EXPECT_EQ(sb()->fs_clean, FS_ISCLEAN);
    EXPECT_EQ(VFSTOUFS(&mnt)->um_fs->fs_ronly, 1);
    EXPECT_EQ(ffs_fixture::check(img), "");
    // A reload is allowed read-only.
    sb()->fs_minfree = 4;
    ASSERT_EQ(update(MNT_RDONLY | MNT_RELOAD), 0);
    EXPECT_EQ(VFSTOUFS(&mnt)->um_fs->fs_minfree, 4);
    // Export requests are refused: there are no export lists.
    EXPECT_EQ(update(MNT_RDONLY, 0x100), 45);
    // Back to read-write: in use on disk after the next write of the superblock.
    ASSERT_EQ(update(MNT_WANTRDWR), 0);
    EXPECT_EQ(VFSTOUFS(&mnt)->um_fs->fs_ronly, 0);
    mnt.mnt_flag &= ~MNT_RDONLY;
    ASSERT_EQ(ffs_sync(&mnt, MNT_WAIT, nullptr, curproc), 0);
    EXPECT_EQ(sb()->fs_clean, FS_WASCLEAN);
    ASSERT_EQ(unmount_it(), 0);
    EXPECT_EQ(sb()->fs_clean, FS_ISCLEAN);
    EXPECT_EQ(ffs_fixture::check(img), "");

    // A new mount needs a device path.
    mount fresh{};
    nameidata nd;
    user_memory_reset(0x10000, 0x1000);
    memset(user_memory_ptr(0x10000, sizeof(ufs_args)), 0, sizeof(ufs_args));
    EXPECT_EQ(::ffs_mount(&fresh, nullptr, reinterpret_cast<void*>(0x10000), &nd, curproc), 22);
}

// Device paths a mount request may name: what is not a block device, or not the device of
// the mount being updated, is refused and released.
TEST_F(ffs_ops, MountRequestsCheckTheDevicePath) {
    memfs names;
    names.mkfile("/dev/file");
    env.set_root(names);
    user_memory_reset(0x10000, 0x1000);
    const uint32_t at = 0x10000, path = 0x10200;
    memcpy(user_memory_ptr(path, 10), "/dev/file", 10);
    ufs_args args{};
    args.fspec = reinterpret_cast<const char*>(uintptr_t(path));
    memcpy(user_memory_ptr(at, sizeof args), &args, sizeof args);
    nameidata nd;
    mount fresh{};
    EXPECT_EQ(::ffs_mount(&fresh, nullptr, reinterpret_cast<void*>(uintptr_t(at)), &nd, curproc), 15);
    memcpy(user_memory_ptr(path, 10), "/dev/none", 10);
    EXPECT_EQ(::ffs_mount(&fresh, nullptr, reinterpret_cast<void*>(uintptr_t(at)), &nd, curproc), 2);
    EXPECT_EQ(fresh.mnt_data, nullptr);

    ASSERT_EQ(mount_it(true), 0);
    memcpy(user_memory_ptr(path, 10), "/dev/file", 10);
    mnt.mnt_flag |= MNT_UPDATE;
    EXPECT_EQ(::ffs_mount(&mnt, nullptr, reinterpret_cast<void*>(uintptr_t(at)), &nd, curproc), 22);
    mnt.mnt_flag &= ~MNT_UPDATE;
    EXPECT_EQ(names.node("/dev/file")->vp->v_usecount(), 0) << "the looked-up vnode was kept";
    ASSERT_EQ(unmount_it(), 0);
}

TEST_F(ffs_ops, SyncWritesTheInodesOfFilesInUse) {
    ASSERT_EQ(mount_it(false), 0);
    const uint32_t small = rd.lookup("/etc/small");
    vnode* vp = nullptr;
    ASSERT_EQ(ffs_vget(&mnt, small, &vp), 0);
    ASSERT_EQ(VOP_UNLOCK(vp, 0), 0);
    time_of_day = {1900000000, 0};
    VTOI(vp)->i_flag |= IN_CHANGE;
    ASSERT_EQ(ffs_sync(&mnt, MNT_WAIT, nullptr, curproc), 0);
    EXPECT_EQ(rd.inode(small)->di_ctime, 1900000000);
    EXPECT_EQ(VTOI(vp)->i_flag & (IN_CHANGE | IN_MODIFIED), 0u);
    // Owed again: the last user's inactivation writes it.
    ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
    time_of_day = {1900000100, 0};
    VTOI(vp)->i_flag |= IN_CHANGE;
    vput(vp);
    ASSERT_EQ(unmount_it(), 0);
    EXPECT_EQ(rd.inode(small)->di_ctime, 1900000100);
    EXPECT_EQ(ffs_fixture::check(img), "");
}

TEST_F(ffs_ops, RootMountFailsCleanlyWithoutADisk) {
    device* saved = root_device;
    const dev_t saved_dev = root_device_number;
    device net{};
    net.dev_class = DV_IFNET;
    root_device = &net;
    EXPECT_EQ(ffs_mountroot(), 19);
    // A disk number with no driver behind it: the mount fails and leaves nothing behind.
    root_device = &md_root_device;
    md_root_device.dev_class = DV_DISK;
    root_device_number = dev_make(NBLKDEV - 1, 200);
    EXPECT_NE(ffs_mountroot(), 0);
    EXPECT_EQ(mountlist.first, nullptr);
    // The start-up's root mount reaches FFS through the registered types.
    EXPECT_EQ(vfs_getopsbyname("ffs"), &ffs_vfsops);
    EXPECT_EQ(vfs_mountroot(), 79);
    EXPECT_EQ(mountlist.first, nullptr);
    EXPECT_EQ(ffs_vfsops.vfs_refcount, 0);
    EXPECT_EQ(rootvp, nullptr);
    root_device = saved;
    root_device_number = saved_dev;
}

}  // namespace
