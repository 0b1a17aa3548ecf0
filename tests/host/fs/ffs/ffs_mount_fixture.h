// Hosted fixture for FFS: an image made by the image builder on a fake disk of 512-byte
// sectors behind the buffer cache, and a mount record to mount it on.
//
//     TEST_F(ffs_mount, X) { mount_it(false); ...; unmount_it(); ffs_fixture::check(img); }
#pragma once

#include "tests/host/tools/ffs_image_fixture.h"

#include "tests/host/fs/vfs/vfs_fixture.h"

#include "fs/ffs/ffs_extern.h"

using namespace hosted;

struct ffs_mount : ::testing::Test {
    vfs_env env;
    std::vector<uint8_t> img = ffs_fixture::build(ffs_fixture::sample_entries());
    fake_disk disk;
    mount mnt{};

    void SetUp() override {
        // Hosted tests register the file systems they use; FFS once for the whole program.
        static const bool registered = vfs_attach(&ffs_vfsops) == 0;
        ASSERT_TRUE(registered);
        env.buffers(32, 4);
        disk.image = &img;
        lock_init(&mnt.mnt_lock, PVFS, "vfslock", 0, 0);
        mnt.mnt_vnodelist.init();
    }
    // A fresh sample image on a disk of its own, for the next case of a table.
    void fresh_image() {
        img = ffs_fixture::build(ffs_fixture::sample_entries());
        disk.~fake_disk();
        new (&disk) fake_disk();
        disk.image = &img;
    }
    fs_superblock* sb() { return reinterpret_cast<fs_superblock*>(&img[SBOFF]); }
    // The mount takes the disk's reference to its vnode, as it takes namei's.
    int mount_it(bool ronly) {
        mnt.mnt_flag = ronly ? uint32_t(MNT_RDONLY) : 0u;
        return ffs_mountfs(disk.vp, &mnt, curproc);
    }
    int unmount_it() {
        int e = ffs_unmount(&mnt, 0, curproc);
        disk.vp = nullptr;                 // released by the unmount
        return e;
    }
};
