// The buffer cache over a fake disk: cached reads, the reuse policy and its delayed writes,
// memory moved between buffers, release of failed and locked buffers, the asynchronous
// mount, and completion.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "vm/uvm_page.h"

namespace {
// TearDown checks the cache after the test's locals are gone, including its fake disk. A test must
// therefore not leave a dirty buffer behind that still belongs to the disk's vnode.
struct bio_fixture : ::testing::Test {
    hosted::vfs_env env;
    // Eight buffers, each starting with 8192 bytes. The counts and sizes in the tests below follow
    // from this.
    void SetUp() override { env.buffers(8, 2); }
    void TearDown() override { EXPECT_EQ(bufcache_check(), nullptr); }
};

TEST_F(bio_fixture, a_block_valid_or_dirty_in_the_cache_is_read_without_a_transfer) {
    hosted::fake_disk disk;
    disk.blocks[4] = std::vector<uint8_t>(1024, 0x5a);
    buf* bp;
    ASSERT_EQ(bread(disk.vp, 4, 1024, nullptr, &bp), 0);
    EXPECT_EQ(disk.reads, 1);
    EXPECT_EQ(bp->b_data[1023], 0x5a);
    EXPECT_EQ(bp->b_bcount, 1024);
    EXPECT_EQ(bp->b_dev, disk.dev);
    brelse(bp);
    ASSERT_EQ(bread(disk.vp, 4, 1024, nullptr, &bp), 0);
    EXPECT_EQ(disk.reads, 1) << "valid in the cache";
    bp->b_data[0] = 1;
    // Releases the buffer as dirty without starting a transfer, so the cache now holds the only
    // copy of the changed byte.
    bdwrite(bp);
    EXPECT_EQ(disk.writes, 0);
    ASSERT_EQ(bread(disk.vp, 4, 1024, nullptr, &bp), 0);
    EXPECT_EQ(disk.reads, 1) << "dirty in the cache";
    EXPECT_EQ(bp->b_data[0], 1);
    EXPECT_TRUE(bp->b_flags & B_DELWRI);
    // Invalidating the buffer drops its delayed write, which would otherwise outlive the disk it
    // is meant for.
    bp->b_flags |= B_INVAL;
    brelse(bp);
}

TEST_F(bio_fixture, allocbuf_grows_to_the_maximum_by_taking_pages_and_refuses_more) {
    buf* bp = geteblk(8192);
    EXPECT_EQ(bp->b_bufsize, 8192);
    memset(bp->b_data, 0x11, 8192);
    // The maximum is 65536 bytes, exactly eight buffers of 8192, so all the memory of the other
    // seven is needed and their headers end up empty.
    allocbuf(bp, 65536);
    EXPECT_EQ(bp->b_bufsize, 65536);
    EXPECT_EQ(bp->b_bcount, 65536);
    EXPECT_EQ(bp->b_data[8191], 0x11) << "its own bytes stay";
    EXPECT_EQ(bufqueues[BQ_EMPTY].count(), 7u) << "seven donors gave all their pages";
    EXPECT_EQ(hosted::expect_panic([&] { allocbuf(bp, 65537); }),
              "allocbuf: buffer larger than MAXBSIZE requested");
    // Shrinking hands the excess to an empty header.
    allocbuf(bp, 4096);
    // The excess of 65536 - 4096 = 61440 bytes moves to one empty header, which leaves six empty
    // and puts the new owner on the age queue.
    EXPECT_EQ(bp->b_bufsize, 4096);
    EXPECT_EQ(bufqueues[BQ_EMPTY].count(), 6u);
    EXPECT_EQ(bufqueues[BQ_AGE].first->b_bufsize, 61440);
    brelse(bp);
}

TEST_F(bio_fixture, shrinking_with_no_empty_header_keeps_the_memory) {
    ASSERT_TRUE(bufqueues[BQ_EMPTY].empty());
    buf* bp = geteblk(8192);
    // Excess memory needs an empty header to own it. With none available only b_bcount shrinks,
    // and b_bufsize still tells the true size.
    allocbuf(bp, 100);
    EXPECT_EQ(bp->b_bufsize, 8192);
    EXPECT_EQ(bp->b_bcount, 100);
    brelse(bp);
}

TEST_F(bio_fixture, a_failed_buffer_loses_its_identity_unless_locked) {
    hosted::fake_disk disk;
    buf* bp = getblk(disk.vp, 9, 512, 0, 0);
    bp->b_flags |= B_ERROR;
    brelse(bp);
    EXPECT_EQ(incore(disk.vp, 9), nullptr);
    EXPECT_EQ(bufqueues[BQ_AGE].first, bp) << "invalid buffers go to the head of the age queue";
    bp = getblk(disk.vp, 10, 512, 0, 0);
    // A locked buffer must keep its contents, so brelse clears the error and does not invalidate
    // it.
    bp->b_flags |= B_ERROR | B_LOCKED;
    brelse(bp);
    EXPECT_EQ(incore(disk.vp, 10), bp);
    EXPECT_FALSE(bp->b_flags & B_ERROR);
    EXPECT_EQ(bufqueues[BQ_LOCKED].first, bp);
    EXPECT_EQ(count_lock_queue(), 1);
    // Takes the buffer back to unlock and invalidate it, so that it does not stay on the locked
    // queue after the disk is gone.
    bp = getblk(disk.vp, 10, 512, 0, 0);
    bp->b_flags &= ~B_LOCKED;
    bp->b_flags |= B_INVAL;
    brelse(bp);
}

TEST_F(bio_fixture, reuse_starts_a_delayed_write_and_takes_another_buffer_next) {
    hosted::fake_disk disk;
    // Every buffer valid on the LRU queue, the oldest one dirty.
    std::vector<buf*> held;
    // All eight are held at once, so each call has to take a different buffer and none is left
    // free.
    for (int i = 0; i < 8; ++i) held.push_back(getblk(disk.vp, i, 8192, 0, 0));
    // Marks the contents valid without a transfer; the release would otherwise have nothing worth
    // keeping on the LRU queue.
    held[0]->b_flags |= B_DONE;
    bdwrite(held[0]);
    for (int i = 1; i < 8; ++i) {
        held[i]->b_flags |= B_DONE;
        brelse(held[i]);
    }
    ASSERT_TRUE(bufqueues[BQ_AGE].empty());
    ASSERT_EQ(bufqueues[BQ_LRU].first, held[0]);
    // Null does not mean failure here: the buffer found was dirty, its write was started, and the
    // caller has to look again.
    EXPECT_EQ(getnewbuf(0, 0), nullptr);
    EXPECT_EQ(disk.writes, 1) << "its write was started";
    EXPECT_FALSE(held[0]->b_flags & B_DELWRI);
    EXPECT_EQ(bufqueues[BQ_AGE].first, held[0]) << "back through biodone to the age queue";
    buf* bp = geteblk(8192);
    // The age queue is searched before the LRU queue, so the buffer just written is the first to
    // be reused, and it loses its old vnode and block.
    EXPECT_EQ(bp, held[0]);
    EXPECT_EQ(bp->b_flags, uint32_t(B_BUSY | B_INVAL));
    EXPECT_EQ(bp->b_vp, nullptr);
    EXPECT_EQ(incore(disk.vp, 0), nullptr);
    buf* next = geteblk(8192);
    EXPECT_EQ(next, held[1]) << "then the head of the LRU queue";
    brelse(bp);
    brelse(next);
}

TEST_F(bio_fixture, a_synchronous_write_to_an_asynchronous_mount_is_delayed) {
    hosted::memfs fs;
    fs.mkfile("/f");
    fs.mnt.mnt_flag |= MNT_ASYNC;
    vnode* vp = fs.vnode_of(fs.node("/f"));
    buf* bp = getblk(vp, 0, 512, 0, 0);
    // Returns success although nothing was written: the buffer only becomes a delayed write on the
    // vnode's dirty list, and no synchronous write is counted.
    EXPECT_EQ(bwrite(bp), 0);
    EXPECT_TRUE(bp->b_flags & B_DELWRI);
    EXPECT_EQ(vp->v_dirtyblkhd.first, bp);
    EXPECT_FALSE(vp->v_flag & VONWORKLST) << "an asynchronous mount's vnodes stay off the work list";
    EXPECT_EQ(fs.mnt.mnt_stat.f_syncwrites, 0u);
    // The dirty buffer is discarded before the vnode is released.
    bp = getblk(vp, 0, 512, 0, 0);
    bp->b_flags |= B_INVAL;
    brelse(bp);
    vput(vp);
}

TEST_F(bio_fixture, synchronous_and_asynchronous_writes_reach_the_disk_and_are_counted) {
    hosted::fake_disk disk;
    buf* bp = getblk(disk.vp, 3, 512, 0, 0);
    memset(bp->b_data, 7, 512);
    EXPECT_EQ(bwrite(bp), 0);
    EXPECT_EQ(disk.writes, 1);
    EXPECT_EQ(disk.blocks[3][511], 7);
    EXPECT_EQ(disk.vp->v_numoutput, 0);
    // The disk now keeps requests pending until finish_all, which makes the state during the
    // transfer visible: one output counted and the buffer still busy.
    disk.hold = true;
    bp = getblk(disk.vp, 3, 512, 0, 0);
    bawrite(bp);
    EXPECT_EQ(disk.vp->v_numoutput, 1);
    EXPECT_TRUE(bp->b_flags & B_BUSY);
    disk.finish_all();
    EXPECT_EQ(disk.vp->v_numoutput, 0);
    EXPECT_FALSE(bp->b_flags & B_BUSY) << "biodone released the asynchronous buffer";
}

TEST_F(bio_fixture, getblk_of_a_busy_buffer_waits_for_it) {
    hosted::fake_disk disk;
    buf* bp = getblk(disk.vp, 1, 512, 0, 0);
    buf* got = bp;
    // The fiber sleeps on the buffer's own address. PCATCH makes that sleep interruptible, and
    // getblk then gives null, not the busy buffer.
    auto f = hosted::fiber_spawn(10, [&] { got = getblk(disk.vp, 1, 512, PCATCH, 0); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), bp);
    EXPECT_EQ(hosted::fiber_wmesg(f), "getblk");
    EXPECT_EQ(hosted::fiber_priority(f), (PRIBIO + 1) | PCATCH);
    EXPECT_TRUE(hosted::fiber_interrupt(f, EINTR));
    hosted::fibers_run();
    EXPECT_EQ(got, nullptr) << "an interrupted wait gives no buffer";
    // The page daemon never waits for a buffer.
    f = hosted::fiber_spawn(11, [&] { got = getblk(disk.vp, 1, 512, 0, 0); });
    // Spawning does not yet run the fiber, so it can be named the page daemon before its getblk
    // starts.
    uvm.pagedaemon_proc = hosted::fiber_proc(f);
    // Set to a non-null value again, so that the null afterwards must come from the new call.
    got = bp;
    hosted::fibers_run();
    EXPECT_EQ(got, nullptr);
    uvm.pagedaemon_proc = nullptr;
    // Anyone else gets it once it is released.
    f = hosted::fiber_spawn(12, [&] { got = getblk(disk.vp, 1, 512, 0, 0); });
    hosted::fibers_run();
    // The release wakes the sleeper, which gets the buffer when the fibers next run.
    brelse(bp);
    hosted::fibers_run();
    EXPECT_EQ(got, bp);
    got->b_flags |= B_INVAL;
    brelse(got);
}

TEST(bio, a_buffer_last_on_no_queue_stops_the_system) {
    buf stray{};
    buf* fake_prev = nullptr;
    // With no successor the buffer looks like the tail of a queue, but no queue's tail is this
    // one. Unlinking it would leave some queue with a wrong tail, hence the panic.
    stray.b_freelist.prevp = &fake_prev;
    spl_guard s(IPL_BIO);
    EXPECT_EQ(hosted::expect_panic([&] { bremfree(&stray); }), "bremfree: lost tail");
}

TEST(bio, biowait_reports_interruption_errors_and_unnumbered_failures) {
    // The field left holds the flags expected afterwards: an interruption is reported once and its
    // flag cleared, while an error flag stays.
    struct wait_case { const char* name; uint32_t flags; int error; int want; uint32_t left; };
    // Each row is already done or a delayed write, so biowait returns without sleeping. EIO + 1
    // differs from the EIO given for a failure without a number, so the two cannot be confused.
    const wait_case cases[] = {
        {"done", B_DONE, 0, 0, B_DONE},
        {"interrupted", B_DONE | B_EINTR, 0, EINTR, B_DONE},
        {"failed with a number", B_DONE | B_ERROR, EIO + 1, EIO + 1, B_DONE | B_ERROR},
        {"failed without one", B_DONE | B_ERROR, 0, EIO, B_DONE | B_ERROR},
        {"delayed write", B_DELWRI, 0, 0, B_DELWRI},
    };
    for (const wait_case& c : cases) {
        buf b{};
        b.b_flags = c.flags;
        b.b_error = c.error;
        EXPECT_EQ(biowait(&b), c.want) << c.name;
        EXPECT_EQ(b.b_flags, c.left) << c.name;
    }
}

std::vector<std::string> calls;
void record_iodone(buf*) { calls.push_back("iodone"); }

TEST(bio, biodone_finishes_each_kind_of_buffer_once) {
    hosted::vfs_env env;
    vnode v{};
    v.v_numoutput = 1;
    buf b{};
    // Without B_READ the buffer counts as a write, so its completion lowers v_numoutput from 1 to
    // 0.
    b.b_flags = B_BUSY | B_CALL;
    b.b_vp = &v;
    b.b_iodone = record_iodone;
    biodone(&b);
    EXPECT_EQ(calls, std::vector<std::string>{"iodone"});
    EXPECT_EQ(v.v_numoutput, 0) << "a write's vnode counts it finished";
    // B_CALL is gone after the callback, so the callback cannot run a second time for the same
    // request.
    EXPECT_EQ(b.b_flags, uint32_t(B_BUSY | B_DONE));
    EXPECT_EQ(hosted::expect_panic([&] { biodone(&b); }), "biodone already");
    // Setting the flags afresh clears B_DONE, without which the next biodone would panic again.
    // B_WANTED is expected to be cleared by the completion.
    b.b_flags = B_BUSY | B_READ | B_WANTED;
    biodone(&b);
    EXPECT_EQ(b.b_flags, uint32_t(B_BUSY | B_READ | B_DONE));
}

TEST(bio, a_synchronous_reader_sleeps_until_biodone) {
    hosted::vfs_env env;
    buf b{};
    b.b_flags = B_BUSY | B_READ;
    int result = -1;
    auto f = hosted::fiber_spawn(10, [&] { result = biowait(&b); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), &b);
    EXPECT_EQ(hosted::fiber_wmesg(f), "biowait");
    EXPECT_EQ(hosted::fiber_priority(f), PRIBIO + 1);
    // This only makes the sleeper runnable; the result is stored when the fibers run again.
    biodone(&b);
    hosted::fibers_run();
    EXPECT_EQ(result, 0);
}
}  // namespace
