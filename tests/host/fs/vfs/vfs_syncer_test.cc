// The syncer wheel: clipped delays, syncer vnodes spread over the wheel, a pass that skips a
// locked vnode and pushes it on, and the syncer vnode's lazy sync of its mount.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "fs/vfs/syncer.h"

namespace {

// The slot of a vnode on the wheel, counted from the one visited next; -1 when not on it.
int slot_ahead(vnode* vp) {
    for (int i = 0; i < SYNCER_LAST; i++)
        for (vnode* v = syncer_workitem_pending[i].first; v != nullptr; v = syncer_list::next(v))
            if (v == vp) return (i - syncer_delayno + SYNCER_LAST) % SYNCER_LAST;
    return -1;
}

int syncs, sync_waitfor;
bool sync_saw_async;
int counting_sync(mount* mp, int waitfor, cred*, proc*) {
    ++syncs;
    sync_waitfor = waitfor;
    sync_saw_async = mp->mnt_flag & MNT_ASYNC;
    return 0;
}

TEST(vfs_syncer, delays_are_clipped_syncer_vnodes_spread_and_a_pass_pushes_a_locked_vnode_on) {
    hosted::vfs_env env;
    hosted::fibers_reset();
    hosted::memfs fs[3];
    vfsops ops = hosted::memfs_vfsops;
    ops.vfs_sync = counting_sync;
    for (auto& m : fs) m.mnt.mnt_op = &ops;
    fs[0].mnt.mnt_flag |= MNT_ASYNC;

    // The first mounts of the system get 16, 8 and 24 seconds.
    for (auto& m : fs) ASSERT_EQ(vfs_allocate_syncvnode(&m.mnt), 0);
    EXPECT_EQ(slot_ahead(fs[0].mnt.mnt_syncer), 16);
    EXPECT_EQ(slot_ahead(fs[1].mnt.mnt_syncer), 8);
    EXPECT_EQ(slot_ahead(fs[2].mnt.mnt_syncer), 24);
    EXPECT_EQ(fs[0].mnt.mnt_syncer->v_writecount, 1);

    vnode* vp = fs[0].vnode_of(fs[0].mkfile("/f"));
    (void)VOP_UNLOCK(vp, 0);
    vn_syncer_add_to_worklist(vp, 60);
    EXPECT_EQ(slot_ahead(vp), 30) << "clipped";
    EXPECT_TRUE(vp->v_flag & VONWORKLST);
    vn_syncer_add_to_worklist(vp, 0);
    EXPECT_EQ(slot_ahead(vp), 0) << "moved, not queued twice";

    // Another process holds the file locked at its visit: it is pushed on 30 seconds.
    static int hold_channel;
    auto holder = hosted::fiber_spawn(10, [&] {
        ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
        (void)timed_sleep(&hold_channel, PWAIT, "hold", 0, nullptr);
        (void)VOP_UNLOCK(vp, 0);
    });
    hosted::fibers_run();
    syncer_pass(curproc);
    EXPECT_EQ(slot_ahead(vp), 30) << "30 past the slot after the visited one";
    wakeup(&hold_channel);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(holder), hosted::fiber_state::done);

    // Only a lazy fsync of a syncer vnode syncs its mount.
    EXPECT_EQ(VOP_FSYNC(fs[1].mnt.mnt_syncer, nullptr, FSYNC_WAIT, 0, 0, curproc), 0);
    EXPECT_EQ(syncs, 0);
    // Up to the first mount's syncer vnode, 16 from the start: the mount is synced lazily as if
    // it were not asynchronous, keeps its flag, and its syncer vnode goes 30 on.
    for (int i = 0; i < 8; i++) syncer_pass(curproc);
    EXPECT_EQ(syncs, 1) << "the second mount's vnode, 8 seconds on";
    for (int i = 0; i < 8; i++) syncer_pass(curproc);
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(sync_waitfor, MNT_LAZY);
    EXPECT_FALSE(sync_saw_async);
    EXPECT_TRUE(fs[0].mnt.mnt_flag & MNT_ASYNC);
    EXPECT_EQ(slot_ahead(fs[0].mnt.mnt_syncer), 30);

    vn_syncer_remove_from_worklist(vp);
    EXPECT_EQ(slot_ahead(vp), -1);
    EXPECT_FALSE(vp->v_flag & VONWORKLST);
    vrele(vp);
    for (auto& m : fs) {
        vnode* svp = m.mnt.mnt_syncer;
        vfs_deallocate_syncvnode(&m.mnt);
        EXPECT_EQ(m.mnt.mnt_syncer, nullptr);
        EXPECT_EQ(slot_ahead(svp), -1);
        EXPECT_EQ(svp->v_type, VBAD);
    }
    hosted::fibers_reset();
}

}  // namespace
