// Mounts: busying against an unmount in progress, file-system ids, the mount check of a
// device, and the shutdown sync and unmount order.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "core/kern_synch.h"

namespace {
std::vector<mount*> unmounted;
}  // namespace

// The unmount system call's work, recorded: the shutdown unmounts through it. Like the real
// one it lets go of the busy mount and of the syncer lock its caller took.
int dounmount(mount* mp, int, proc*) {
    unmounted.push_back(mp);
    vfs_unbusy(mp);
    (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
    return mp->mnt_flag & MNT_RDONLY ? EBUSY : 0;
}

namespace {
TEST(vfs_mount, busying_during_an_unmount) {
    hosted::vfs_env env;
    hosted::memfs fs;
    EXPECT_EQ(vfs_busy(&fs.mnt, 0, nullptr), 0);
    vfs_unbusy(&fs.mnt);
    fs.mnt.mnt_flag |= MNT_UNMOUNT;
    fs.mnt.mnt_unmounter = curproc;
    EXPECT_EQ(vfs_busy(&fs.mnt, LK_NOWAIT, nullptr), ENOENT) << "at once, without sleeping";
    EXPECT_EQ(vfs_busy(&fs.mnt, LK_RECURSEFAIL, nullptr), EDEADLK) << "the unmounter itself";
    // A waiter sleeps until the unmount ends; a finished unmount sends it away.
    int result = -1;
    auto f = hosted::fiber_spawn(10, [&] { result = vfs_busy(&fs.mnt, 0, nullptr); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), &fs.mnt);
    EXPECT_EQ(hosted::fiber_wmesg(f), "vfs_busy");
    EXPECT_EQ(fs.mnt.mnt_wcnt, 1);
    fs.mnt.mnt_flag |= MNT_GONE;
    wakeup(&fs.mnt);
    hosted::fibers_run();
    EXPECT_EQ(result, ENOENT);
    EXPECT_EQ(fs.mnt.mnt_wcnt, 0);
    // One whose unmount was given up gets the mount.
    fs.mnt.mnt_flag &= ~MNT_GONE;
    f = hosted::fiber_spawn(11, [&] { result = vfs_busy(&fs.mnt, 0, nullptr); });
    hosted::fibers_run();
    fs.mnt.mnt_flag &= ~MNT_UNMOUNT;
    wakeup(&fs.mnt);
    hosted::fibers_run();
    EXPECT_EQ(result, 0);
    vfs_unbusy(&fs.mnt);
}

TEST(vfs_mount, two_mounts_of_a_type_get_ids_one_apart) {
    hosted::vfs_env env;
    hosted::memfs a, b;
    vfs_getnewfsid(&a.mnt);
    vfs_getnewfsid(&b.mnt);
    int t = makefstype("memfs");
    EXPECT_EQ(a.mnt.mnt_stat.f_fsid.val[1], t);
    EXPECT_EQ(b.mnt.mnt_stat.f_fsid.val[0], a.mnt.mnt_stat.f_fsid.val[0] + 1);
    EXPECT_EQ(vfs_getvfs(&a.mnt.mnt_stat.f_fsid), &a.mnt);
    EXPECT_EQ(vfs_getvfs(&b.mnt.mnt_stat.f_fsid), &b.mnt);
    EXPECT_EQ(makefstype("ab"), ('a' << 2) ^ 'b');
}

TEST(vfs_mount, a_device_with_a_file_system_on_it_or_on_an_alias_is_busy) {
    hosted::vfs_env env;
    hosted::memfs fs;
    dev_t dev = dev_make(4, 9);
    vnode *x, *y;
    ASSERT_EQ(cdevvp(dev, &x), 0);
    ASSERT_EQ(cdevvp(dev, &y), 0);
    EXPECT_EQ(vfs_mountedon(x), 0);
    y->v_specmountpoint() = &fs.mnt;
    EXPECT_EQ(vfs_mountedon(x), EBUSY);
    y->v_specmountpoint() = nullptr;
    vrele(y);
    vrele(x);
}

TEST(vfs_mount, the_root_mount_record) {
    hosted::vfs_env env;
    mount* mp = nullptr;
    EXPECT_EQ(vfs_rootmountalloc("nofs", "md0a", &mp), ENODEV);
    if (vfs_getopsbyname("memfs") == nullptr) {
        ASSERT_EQ(vfs_attach(&hosted::memfs_vfsops), 0);
    }
    int refs = hosted::memfs_vfsops.vfs_refcount;
    ASSERT_EQ(vfs_rootmountalloc("memfs", "md0a", &mp), 0);
    EXPECT_EQ(mp->mnt_flag, uint32_t(MNT_RDONLY));
    EXPECT_STREQ(mp->mnt_stat.f_mntonname, "/");
    EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "md0a");
    EXPECT_STREQ(mp->mnt_stat.f_fstypename, "memfs");
    EXPECT_EQ(hosted::memfs_vfsops.vfs_refcount, refs + 1);
    EXPECT_EQ(lock_status(&mp->mnt_lock), int(LK_SHARED)) << "returned busy";
    vfs_unbusy(mp);
    --hosted::memfs_vfsops.vfs_refcount;
    free(mp, M_MOUNT);
}

TEST(vfs_mount, shutdown_with_no_busy_buffers_syncs_and_unmounts_last_mounted_first) {
    hosted::vfs_env env;
    env.buffers(4, 1);
    hosted::memfs first, second;
    second.mnt.mnt_flag |= MNT_RDONLY;     // our dounmount refuses it
    unmounted.clear();
    // Other mounts of earlier tests are on the list too; ours are the last two.
    vfs_shutdown();
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("syncing disks... done\n"));
    ASSERT_GE(unmounted.size(), 2u);
    EXPECT_EQ(unmounted[0], &second.mnt);
    EXPECT_EQ(unmounted[1], &first.mnt);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("unmount of  failed with error 16\n"));
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("WARNING: some file systems would not unmount\n"));
    vfs_shutting_down = 0;
}

TEST(vfs_mount, shutdown_waits_for_writes_in_progress_and_gives_up_without_progress) {
    hosted::vfs_env env;
    env.buffers(4, 1);
    hosted::fake_disk disk;
    disk.hold = true;
    buf* bp = getblk(disk.vp, 0, 512, 0, 0);
    bawrite(bp);
    ASSERT_EQ(disk.pending.size(), 1u);
    bool done = false;
    auto f = hosted::fiber_spawn(10, [&] {
        vfs_shutdown();
        done = true;
    });
    for (int i = 0; i < 40 && !done; ++i) {
        hosted::fibers_run();
        if (!done) {
            EXPECT_TRUE(hosted::fiber_timeout(f));
        }
    }
    EXPECT_TRUE(done);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("syncing disks... 1 1 1"));
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("giving up\n"));
    EXPECT_THAT(hosted::console_text(), ::testing::Not(::testing::HasSubstr("done\n")));
    disk.finish_all();
    vfs_shutting_down = 0;
}
}  // namespace
