// The memory file system: a root image found in kernel memory and mounted through the pseudo
// device, device numbers of successive images, and transfers of other processes queued for
// the server and served when the device closes.
#include "tests/host/tools/ffs_image_fixture.h"

#include "tests/host/fs/vfs/vfs_fixture.h"
#include "tests/host/support/fibers.h"

#include "core/setroot.h"
#include "fs/mfs/mfsnode.h"
#include "fs/ufs/ufs_extern.h"
#include "fs/ufs/ufsmount.h"
#include "fs/vfs/vfs_vnops.h"
#include "fs/vfs/buf.h"

using namespace hosted;

namespace {

struct mfs_world : ::testing::Test {
    vfs_env env;
    std::vector<uint8_t> img = ffs_fixture::build(ffs_fixture::sample_entries());
    void SetUp() override {
        static const bool registered = vfs_attach(&ffs_vfsops) == 0 && vfs_attach(&mfs_vfsops) == 0;
        ASSERT_TRUE(registered);
        env.buffers(32, 4);
    }
    void TearDown() override {
        root_mount_routine = nullptr;
        root_device_number = NODEV;
    }
};

TEST_F(mfs_world, root_image_in_kernel_memory) {
    const auto* fs = reinterpret_cast<const fs_superblock*>(&img[SBOFF]);
    std::vector<uint8_t> junk(img.size(), 0);
    EXPECT_EQ(mfs_initminiroot(junk.data()), 0u) << "no superblock";
    EXPECT_EQ(root_mount_routine, nullptr);
    int minor = mfs_minor;
    EXPECT_EQ(mfs_initminiroot(img.data()), uint32_t(fs->fs_fsize) * uint32_t(fs->fs_size));
    EXPECT_EQ(root_device_number, dev_make(MFS_MAJOR, uint32_t(minor)));
    // A second image gets the next device number.
    EXPECT_NE(mfs_initminiroot(img.data()), 0u);
    EXPECT_EQ(root_device_number, dev_make(MFS_MAJOR, uint32_t(minor + 1)));
    EXPECT_EQ(root_mount_routine, &mfs_mountroot);

    ASSERT_EQ(mfs_mountroot(), 0);
    mount* mp = mountlist.first;
    ASSERT_NE(mp, nullptr);
    EXPECT_STREQ(mp->mnt_stat.f_fstypename, "mfs");
    EXPECT_EQ(VFSTOUFS(mp)->um_devvp, rootvp);
    EXPECT_EQ(rootvp->v_tag, VT_MFS);
    statfs sb;
    ASSERT_EQ(mfs_statfs(mp, &sb, curproc), 0);
    EXPECT_STREQ(sb.f_fstypename, "mfs");
    EXPECT_EQ(sb.f_type, 0);
    // The root directory comes through the file system from the image.
    vnode* root;
    ASSERT_EQ(ufs_root(mp, &root), 0);
    EXPECT_EQ(root->v_type, VDIR);
    vput(root);
    // Writing through the buffer cache reaches the image itself.
    buf* bp;
    ASSERT_EQ(bread(rootvp, 0, 512, NOCRED, &bp), 0);
    memset(bp->b_data, 0xa5, 512);
    ASSERT_EQ(bwrite(bp), 0);
    EXPECT_EQ(img[0], 0xa5);
    EXPECT_EQ(img[511], 0xa5);
}

TEST_F(mfs_world, other_processes_wait_for_the_server) {
    // A device whose image lies in a server's address space (the fake user memory).
    constexpr uint32_t base = 0x10000;
    user_memory_reset(base, 4096);
    memset(user_memory_ptr(base, 4096), 'm', 4096);
    vnode* vp;
    ASSERT_EQ(getnewvnode(VT_MFS, nullptr, mfs_vnodeop_p, &vp), 0);
    vp->v_type = VBLK;
    const dev_t dev = dev_make(MFS_MAJOR, uint32_t(mfs_minor++));
    ASSERT_EQ(checkalias(vp, dev, nullptr), nullptr);
    auto* mfsp = static_cast<mfsnode*>(malloc(sizeof(mfsnode), M_MFS_NODE, M_ZERO));
    proc server{};
    mfsp->mfs_vnode = vp;
    mfsp->mfs_baseoff = base;
    mfsp->mfs_size = 4096;
    mfsp->mfs_proc = &server;
    mfsp->mfs_buflist.init();
    vp->v_data = mfsp;

    std::vector<char> data(512, 0);
    buf b{};
    b.b_flags = B_READ | B_BUSY;
    b.b_dev = dev;
    b.b_blkno = 2;
    b.b_bcount = 512;
    b.b_data = data.data();
    b.b_vp = vp;
    // Another process's read only queues.
    ASSERT_EQ(VOP_STRATEGY(&b), 0);
    EXPECT_EQ(mfsp->mfs_buflist.first(), &b);
    EXPECT_FALSE(b.b_flags & B_DONE);
    // The close serves it (as the server), then stops the server.
    ASSERT_EQ(VOP_CLOSE(vp, FREAD, NOCRED, curproc), 0);
    EXPECT_TRUE(b.b_flags & B_DONE);
    EXPECT_EQ(b.b_resid, 0);
    EXPECT_EQ(data[0], 'm');
    EXPECT_TRUE(mfsp->mfs_stopped);
    // A transfer outside the server's memory fails alone, with the copy's error.
    mfsp->mfs_proc = curproc;
    mfsp->mfs_stopped = false;
    b.b_flags = B_READ | B_BUSY;
    b.b_blkno = 100;                       // 50 KB into a 4 KB image
    ASSERT_EQ(VOP_STRATEGY(&b), 0);
    EXPECT_TRUE(b.b_flags & B_ERROR);
    EXPECT_EQ(b.b_error, EFAULT);
    mfsp->mfs_stopped = true;
    vrele(vp);
}

// The caller's address space holds the image at `base`, then the names and the request; the
// address of the request.
uint32_t place_request(const std::vector<uint8_t>& img, uint32_t base) {
    const uint32_t size = uint32_t(img.size());
    user_memory_reset(base, size + 4096);
    memcpy(user_memory_ptr(base, size), img.data(), size);
    const uint32_t names = base + size;
    memcpy(user_memory_ptr(names, 16), "/tmp\0mfs:42\0", 12);
    mfs_args args{};
    args.ufs.fspec = reinterpret_cast<const char*>(uintptr_t(names + 5));
    args.base = base;
    args.size = size;
    memcpy(user_memory_ptr(names + 64, sizeof args), &args, sizeof args);
    return names + 64;
}

void mount_record(mount& mnt) {
    lock_init(&mnt.mnt_lock, PVFS, "vfslock", 0, 0);
    mnt.mnt_vnodelist.init();
    mnt.mnt_op = &mfs_vfsops;
}

TEST_F(mfs_world, server_serves_another_process_until_the_unmount) {
    constexpr uint32_t base = 0x100000;
    const uint32_t request = place_request(img, base);
    img[8192 - 1] = 0x5c;                  // a byte of the caller's memory no other copy has
    memcpy(user_memory_ptr(base, 8192), img.data(), 8192);
    mount mnt{};
    mount_record(mnt);
    int mounted = -1, served = -1, unmounted = -1;
    uint8_t seen = 0;
    bool reader_done = false;
    (void)fiber_spawn(10, [&] {               // the mounting process, which serves
        mounted = mfs_mount(&mnt, reinterpret_cast<const char*>(uintptr_t(base + img.size())),
                            reinterpret_cast<void*>(uintptr_t(request)), nullptr, curproc);
        if (mounted == 0) served = mfs_start(&mnt, 0, curproc);
    });
    fibers_run();                          // mounted; the server waits for work
    ASSERT_EQ(mounted, 0);
    EXPECT_EQ(served, -1) << "the server stays in its mount call";
    vnode* devvp = VFSTOUFS(&mnt)->um_devvp;
    (void)fiber_spawn(11, [&] {               // another process
        buf* bp;
        if (bread(devvp, 15, 512, NOCRED, &bp) == 0) seen = uint8_t(bp->b_data[511]);
        brelse(bp);
        reader_done = true;
        unmounted = ffs_unmount(&mnt, 0, curproc);
    });
    EXPECT_TRUE(fibers_run_to_end());
    EXPECT_TRUE(reader_done);
    EXPECT_EQ(seen, 0x5c) << "read by the server from its memory";
    EXPECT_EQ(unmounted, 0);
    EXPECT_EQ(served, 0) << "the unmount ended the server's mount call";
}

TEST_F(mfs_world, a_signal_to_the_idle_server_unmounts) {
    constexpr uint32_t base = 0x100000;
    const uint32_t request = place_request(img, base);
    // A mount the mount call would have made: listed, counted, freed by the unmount.
    auto* mp = static_cast<mount*>(malloc(sizeof(mount), M_MOUNT, M_ZERO));
    mount_record(*mp);
    dlist_insert_tail<mount, &mount::mnt_list>(mountlist, mp);
    const int mounts = mfs_vfsops.vfs_refcount++;
    int mounted = -1, served = -1;
    fiber_id server = fiber_spawn(10, [&] {
        mounted = mfs_mount(mp, reinterpret_cast<const char*>(uintptr_t(base + img.size())),
                            reinterpret_cast<void*>(uintptr_t(request)), nullptr, curproc);
        if (mounted == 0) served = mfs_start(mp, 0, curproc);
    });
    fibers_run();
    ASSERT_EQ(mounted, 0);
    ASSERT_EQ(served, -1);
    EXPECT_TRUE(fiber_interrupt(server, EINTR));
    EXPECT_TRUE(fibers_run_to_end());
    EXPECT_EQ(served, 0) << "the mount call ends with the file system";
    for (mount* m = mountlist.first; m != nullptr; m = m->mnt_list.next) EXPECT_NE(m, mp);
    EXPECT_EQ(mfs_vfsops.vfs_refcount, mounts);
}

TEST_F(mfs_world, mount_serves_the_callers_memory_until_unmounted) {
    constexpr uint32_t base = 0x100000;
    const uint32_t request = place_request(img, base);
    const uint32_t names = base + uint32_t(img.size());
    mount mnt{};
    mount_record(mnt);
    mnt.mnt_flag = MNT_ASYNC;
    const int minor = mfs_minor;
    ASSERT_EQ(mfs_mount(&mnt, reinterpret_cast<const char*>(uintptr_t(names)),
                        reinterpret_cast<void*>(uintptr_t(request)), nullptr, curproc), 0);
    EXPECT_EQ(mnt.mnt_flag & MNT_ASYNC, 0u) << "never asynchronous";
    vnode* devvp = VFSTOUFS(&mnt)->um_devvp;
    EXPECT_EQ(devvp->v_rdev(), dev_make(MFS_MAJOR, uint32_t(minor)));
    EXPECT_EQ(mfs_minor, minor + 1);
    EXPECT_STREQ(mnt.mnt_stat.f_mntonname, "/tmp");
    EXPECT_STREQ(mnt.mnt_stat.f_mntfromname, "mfs:42");
    auto* mfsp = static_cast<mfsnode*>(devvp->v_data);
    EXPECT_EQ(mfsp->mfs_proc, curproc);
    // The caller's own transfers happen at once, from its memory.
    vnode* root;
    ASSERT_EQ(ufs_root(&mnt, &root), 0);
    EXPECT_EQ(root->v_type, VDIR);
    vput(root);
    // The unmount closes the device, which tells the server's loop to end; a reclaim of the
    // device vnode while the server has not left yet leaves the node to the server.
    mfsp->mfs_serving = true;
    ASSERT_EQ(ffs_unmount(&mnt, 0, curproc), 0);
    EXPECT_TRUE(mfsp->mfs_stopped);
    vgone(devvp);
    EXPECT_TRUE(mfsp->mfs_reclaimed);
    free(mfsp, M_MFS_NODE);                // what the server does on its way out
}

}  // namespace
