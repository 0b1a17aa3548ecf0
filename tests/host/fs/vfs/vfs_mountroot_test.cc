// Mounting the root: the device classes that may hold one, the configured routine, the
// registered types in turn, and the message when none can.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "core/setroot.h"
#include "core/subr_autoconf.h"

namespace {
// The value try_mountroot returns and how often it ran. SetUp clears only the count, so a test
// that lets the stub run must set the result first.
int mountroot_result;
int mountroot_calls;
int try_mountroot() {
    ++mountroot_calls;
    return mountroot_result;
}

struct mountroot_fixture : ::testing::Test {
    hosted::vfs_env env;
    device disk{};
    vfsops rootfs{};
    void SetUp() override {
        disk.dev_class = DV_DISK;
        strlcpy(disk.dev_name, "md0", sizeof disk.dev_name);
        root_device = &disk;
        // Major 17 is 0x11 and sits above the low eight bits, so the number prints as 0x1100 in
        // the messages below.
        root_device_number = dev_make(17, 0);
        root_mount_routine = nullptr;
        // A copy of the memfs operations under another name, so the console message shows that
        // this entry did the mounting.
        rootfs = hosted::memfs_vfsops;
        rootfs.vfs_name = "rootfs";
        rootfs.vfs_mountroot = try_mountroot;
        ASSERT_EQ(vfs_attach(&rootfs), 0);
        mountroot_calls = 0;
    }
    void TearDown() override {
        // The copied vfs_done is memfs's own; an empty one takes its place so that detaching this
        // copy does not run it.
        rootfs.vfs_done = [] {};
        EXPECT_EQ(vfs_detach(&rootfs), 0);
        root_device = nullptr;
    }
};

TEST_F(mountroot_fixture, the_first_type_that_mounts_it_wins) {
    mountroot_result = 0;
    EXPECT_EQ(vfs_mountroot(), 0);
    EXPECT_EQ(mountroot_calls, 1);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("root file system type: rootfs\n"));
}

TEST_F(mountroot_fixture, no_type_able_to_mount_it_gives_79_and_says_so) {
    mountroot_result = EINVAL;
    // The type's own EINVAL is not passed on: the caller gets one error for the whole search.
    EXPECT_EQ(vfs_mountroot(), EFTYPE);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("no file system for md0 (dev 0x1100)\n"));
}

TEST_F(mountroot_fixture, a_configured_routine_is_used_alone) {
    // EIO differs from what the search returns, and the count of 0 shows that a failing routine
    // does not fall back to the registered types.
    root_mount_routine = []() -> int { return EIO; };
    EXPECT_EQ(vfs_mountroot(), EIO);
    EXPECT_EQ(mountroot_calls, 0);
}

TEST_F(mountroot_fixture, the_root_device_must_suit) {
    disk.dev_class = DV_DULL;
    EXPECT_EQ(vfs_mountroot(), ENODEV);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("md0: inappropriate for root file system\n"));
    disk.dev_class = DV_IFNET;
    EXPECT_EQ(hosted::expect_panic([] { (void)vfs_mountroot(); }),
              "vfs_mountroot: rootdev set for DV_IFNET (0x00001100 -> 17,0)");
    // The class is a disk again, so the missing number is the one thing left to complain of.
    disk.dev_class = DV_DISK;
    root_device_number = NODEV;
    EXPECT_EQ(hosted::expect_panic([] { (void)vfs_mountroot(); }), "vfs_mountroot: rootdev not set for DV_DISK");
    root_device = nullptr;
    EXPECT_EQ(hosted::expect_panic([] { (void)vfs_mountroot(); }), "vfs_mountroot: root device unknown");
    root_device = &disk;
}
}  // namespace
