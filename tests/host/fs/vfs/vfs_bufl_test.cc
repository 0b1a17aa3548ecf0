// Vnode buffer lists: invalidation with and without saving, truncation at a block, the
// synchronous flush's wait for every write, and the syncer's work list.
#include "tests/host/fs/vfs/vfs_fixture.h"

namespace {
// Gives each test a cache of 16 one-page buffers and a new disk. TearDown checks the buffer cache
// before the disk lets go of its vnode, and env, being a member, is destroyed after both.
struct bufl_fixture : ::testing::Test {
    hosted::vfs_env env;
    hosted::fake_disk* disk = nullptr;
    void SetUp() override {
        env.buffers(16, 1);
        disk = new hosted::fake_disk;
    }
    void TearDown() override {
        EXPECT_EQ(bufcache_check(), nullptr);
        delete disk;
    }
    // A delayed-write buffer of block `lbn`.
    buf* dirty(daddr_t lbn) {
        // The fill repeats the low byte of lbn, so a block that reached the disk can be
        // recognised: block 3 holds 3 in its first byte.
        buf* bp = getblk(disk->vp, lbn, 512, 0, 0);
        memset(bp->b_data, static_cast<int>(lbn), 512);
        bdwrite(bp);
        return bp;
    }
    buf* clean(daddr_t lbn) {
        buf* bp = getblk(disk->vp, lbn, 512, 0, 0);
        // B_DONE is set by hand because no read takes place; the buffer counts as valid and lands
        // on the clean list without touching the disk's counters.
        bp->b_flags |= B_DONE;
        brelse(bp);
        return bp;
    }
};

TEST_F(bufl_fixture, invalidation_writes_dirty_buffers_back_only_when_saving) {
    dirty(1);
    clean(2);
    EXPECT_TRUE(disk->vp->v_flag & VONWORKLST);
    EXPECT_EQ(vinvalbuf(disk->vp, 0, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(disk->writes, 0) << "discarded";
    EXPECT_TRUE(disk->vp->v_cleanblkhd.empty());
    EXPECT_TRUE(disk->vp->v_dirtyblkhd.empty());
    EXPECT_EQ(incore(disk->vp, 1), nullptr);
    EXPECT_FALSE(disk->vp->v_flag & VONWORKLST);
    EXPECT_EQ(disk->vp->v_holdcnt, 0);

    dirty(3);
    EXPECT_EQ(vinvalbuf(disk->vp, V_SAVE, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(disk->writes, 1) << "written first";
    EXPECT_EQ(disk->blocks[3][0], 3);
    EXPECT_TRUE(disk->vp->v_cleanblkhd.empty());
    EXPECT_TRUE(disk->vp->v_dirtyblkhd.empty());
}

TEST_F(bufl_fixture, truncation_keeps_the_blocks_before_the_cut) {
    for (daddr_t b : {0, 9}) clean(b);
    for (daddr_t b : {10, 12}) dirty(b);
    clean(11);
    // With the cut at 10, blocks 0 and 9 stay, while 10, 11 and 12 go whether clean or dirty, and
    // none of them is written.
    EXPECT_EQ(vtruncbuf(disk->vp, 10, 0, 0), 0);
    EXPECT_NE(incore(disk->vp, 0), nullptr);
    EXPECT_NE(incore(disk->vp, 9), nullptr);
    for (daddr_t b : {10, 11, 12}) EXPECT_EQ(incore(disk->vp, b), nullptr) << b;
    EXPECT_TRUE(disk->vp->v_dirtyblkhd.empty());
    EXPECT_EQ(disk->writes, 0);
    EXPECT_EQ(vinvalbuf(disk->vp, 0, nullptr, nullptr, 0, 0), 0);
}

TEST_F(bufl_fixture, a_synchronous_flush_returns_after_every_write_completed) {
    dirty(1);
    dirty(2);
    // A held disk queues its writes in pending without calling biodone, so the flush has output
    // outstanding and must sleep.
    disk->hold = true;
    bool returned = false;
    auto f = hosted::fiber_spawn(10, [&] {
        vflushbuf(disk->vp, 1);
        returned = true;
    });
    hosted::fibers_run();
    EXPECT_FALSE(returned);
    EXPECT_EQ(hosted::fiber_channel(f), &disk->vp->v_numoutput);
    EXPECT_EQ(hosted::fiber_wmesg(f), "vflushbuf");
    EXPECT_TRUE(disk->vp->v_flag & VBWAIT);
    EXPECT_EQ(disk->pending.size(), 2u);
    // Completing both writes takes the output count to zero; the flusher wakes but gets to run
    // only in the next fibers_run.
    disk->finish_all();
    hosted::fibers_run();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(disk->vp->v_flag & VBWAIT);
    EXPECT_TRUE(disk->vp->v_dirtyblkhd.empty());
    EXPECT_FALSE(disk->vp->v_flag & VONWORKLST) << "clean and without pages: off the work list";
    EXPECT_EQ(vinvalbuf(disk->vp, 0, nullptr, nullptr, 0, 0), 0);
}

TEST_F(bufl_fixture, a_busy_buffer_makes_invalidation_wait_for_it) {
    // getblk hands the buffer out busy, and it stays so until the brelse below.
    buf* bp = getblk(disk->vp, 5, 512, 0, 0);
    int result = -1;
    auto f = hosted::fiber_spawn(10, [&] { result = vinvalbuf(disk->vp, 0, nullptr, nullptr, PCATCH, 0); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), bp);
    EXPECT_EQ(hosted::fiber_wmesg(f), "vinvalbuf");
    // The wait can be broken off because PCATCH was passed to vinvalbuf.
    EXPECT_TRUE(hosted::fiber_interrupt(f, EINTR));
    hosted::fibers_run();
    EXPECT_EQ(result, EINTR) << "an interrupted wait is returned at once";
    // The last invalidation runs outside a fiber, so the buffer has to be free before it.
    brelse(bp);
    EXPECT_EQ(vinvalbuf(disk->vp, 0, nullptr, nullptr, 0, 0), 0);
}

TEST(bufl, misuse_stops_the_system) {
    hosted::vfs_env env;
    vnode v{};
    buf b{};
    b.b_vp = &v;
    // The zeroed vnode has no output under way, so counting one write as finished would take
    // v_numoutput below zero.
    EXPECT_EQ(hosted::expect_panic([&] { vwakeup(&b); }).rfind("vwakeup: neg numoutput, vp ", 0), 0u);
    buf none{};
    EXPECT_EQ(hosted::expect_panic([&] { brelvp(&none); }).rfind("brelvp: vp NULL, bp ", 0), 0u);
    // b still carries the b_vp set above, which is what makes it not free.
    EXPECT_EQ(hosted::expect_panic([&] { bgetvp(&v, &b); }).rfind("bgetvp: not free, bp ", 0), 0u);
}
}  // namespace
