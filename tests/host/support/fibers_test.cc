// The fake scheduler: the kernel's run queues decide who runs, sleeps go through the
// kernel's sleep queues, and a test that can never finish fails instead of hanging.
#include "tests/host/support/hosted.h"

#include <gtest/gtest-spi.h>

#include "tests/host/support/fibers.h"

#include "arch/i386/intr.h"
#include "arch/i386/vm_machdep.h"
#include "core/callout.h"
#include "core/kprintf.h"
#include "core/kern_synch.h"
#include "core/proc.h"
#include "core/sleep.h"

namespace {
// Drives the fake scheduler through its own interface and checks the outcome against the kernel's
// run queues, sleep queues and process records. A test spawns fibers, whose bodies do nothing
// until a run call or a yield of the test's own process, and then inspects logs, states or
// captured failures. The two ints are only sleep channels: their addresses matter, and their
// values are not read. Bodies capture test locals by reference, so no fiber may run after its test
// has returned.
int chan, stuck;

class fibers_fixture : public ::testing::Test {
protected:
    void SetUp() override { hosted::fibers_reset(); }
    // Drops fibers a test leaves asleep, whose captured locals are gone by then.
    void TearDown() override { hosted::fibers_reset(); }
};

TEST_F(fibers_fixture, run_order_is_the_run_queues_order) {
    std::vector<std::string> log;
    auto x = hosted::fiber_spawn(10, [&] {
        log.push_back("x1");
        // With timeout 0 only y's wakeup can end this sleep, hence the result 0.
        EXPECT_EQ(timed_sleep(&chan, PINOD, "chan", 0, nullptr), 0);
        log.push_back("x2");
    });
    auto y = hosted::fiber_spawn(11, [&] {
        log.push_back("y1");
        EXPECT_EQ(sleep_queue_of(&chan).sq_head, hosted::fiber_proc(x)) << "on the kernel's sleep queue";
        EXPECT_EQ(hosted::fibers_sleeping_on(&chan), 1);
        // Only makes x runnable; y keeps the processor until it yields on the next line.
        wakeup(&chan);
        hosted::fiber_yield();
        log.push_back("y2");
    });
    hosted::fiber_spawn(12, [&] { log.push_back("z1"); });
    EXPECT_EQ(hosted::fiber_state_of(x), hosted::fiber_state::runnable);
    EXPECT_EQ(hosted::fiber_proc(x)->p_stat, SRUN);
    hosted::fibers_run();
    // x woke with its sleep priority and ran before z; y went behind z when it yielded.
    EXPECT_EQ(log, (std::vector<std::string>{"x1", "y1", "x2", "z1", "y2"}));
    EXPECT_EQ(run_queue_mask, 0u);
    EXPECT_TRUE(runqueue_check());
    // One switch each: x gave up the processor by sleeping, y by yielding. Ending a body adds
    // nothing to the count.
    EXPECT_EQ(hosted::fiber_proc(x)->p_stats->p_ru.ru_nvcsw, 1);
    EXPECT_EQ(hosted::fiber_proc(y)->p_stats->p_ru.ru_nvcsw, 1);
    EXPECT_EQ(curproc->p_pid, 1) << "the test's own process again";
}

TEST_F(fibers_fixture, sleep_records_and_test_context_yield) {
    // A value no sleep here returns, so 35 later proves that timed_sleep came back.
    int r = -99;
    auto f = hosted::fiber_spawn(20, [&] { r = timed_sleep(&chan, PRIBIO | PCATCH, "rec", 7, nullptr); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), &chan);
    EXPECT_EQ(hosted::fiber_wmesg(f), "rec");
    EXPECT_EQ(hosted::fiber_priority(f), PRIBIO | PCATCH);
    EXPECT_EQ(hosted::fiber_timeout_ticks(f), 7);
    // The expiry only makes the fiber runnable; r changes once the fiber gets the processor at the
    // yield below.
    EXPECT_TRUE(hosted::fiber_timeout(f));
    EXPECT_FALSE(hosted::fiber_timeout(f)) << "no longer asleep";
    // The test's own process yields: the woken fiber runs first.
    proc* me = curproc;
    yield_cpu();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(r, 35);
    EXPECT_EQ(curproc, me);
    EXPECT_EQ(me->p_stat, SONPROC);
}

TEST_F(fibers_fixture, sleep_in_the_test_context_throws_and_is_undone) {
    // The exception leaves timed_sleep before its normal return, so the test restores the level
    // itself.
    uint32_t level = cpl;
    EXPECT_THROW((void)timed_sleep(&chan, PWAIT, "main", 5, nullptr), hosted::sleep_outside_fiber);
    cpl = level;
    EXPECT_EQ(curproc->p_stat, SONPROC);
    EXPECT_EQ(curproc->p_wchan, nullptr);
    EXPECT_EQ(sleep_queue_of(&chan).sq_head, nullptr);
    // The sleep asked for 5 ticks so that there is a timeout to undo as well; one left armed could
    // fire on this process later.
    EXPECT_FALSE(callout_pending(&curproc->p_tsleep_ch));
}

TEST_F(fibers_fixture, a_fiber_that_cannot_finish_fails_the_test) {
    // Yielding forever with every other fiber asleep.
    hosted::fiber_spawn(30, [] { (void)timed_sleep(&stuck, PWAIT, "stuck", 0, nullptr); });
    // The loop has no exit of its own, so the done state checked below shows that the scheduler
    // ended it.
    auto spinner = hosted::fiber_spawn(31, [] { for (;;) hosted::fiber_yield(); });
    EXPECT_NONFATAL_FAILURE(hosted::fibers_run(), "keeps yielding while every other fiber is blocked");
    EXPECT_EQ(hosted::fiber_state_of(spinner), hosted::fiber_state::done);
    // Running to the end with a sleeper nobody wakes.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(hosted::fibers_run_to_end()), "(pid 30) sleeps on \"stuck\"");
    // Releases pid 30, so the same call that just failed now finds nobody asleep.
    wakeup(&stuck);
    EXPECT_TRUE(hosted::fibers_run_to_end());
}

TEST_F(fibers_fixture, a_panicking_fiber_ends_and_the_next_runs) {
    bool after = false;
    auto p = hosted::fiber_spawn(40, [] { panic("fiber %d", 40); });
    hosted::fiber_spawn(41, [&] { after = true; });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(p), hosted::fiber_state::done);
    EXPECT_EQ(hosted::fiber_panic(p), "fiber 40");
    EXPECT_TRUE(after);
}
}  // namespace
