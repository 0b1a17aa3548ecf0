/*
 * Drives the callout wheel and the two clocks with simulated clock interrupts. The fixture starts
 * each test at tick 0 with both times at zero and takes the soft clock handler down afterwards, so
 * expected ticks and microseconds are plain numbers. Callouts append a name to one shared list or
 * count their runs, and the tests compare these after a given number of ticks. The last tests turn
 * to time arithmetic: the advance per tick, the gradual adjustment and the conversion of a time to
 * ticks.
 */
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "core/time.h"

namespace {

std::vector<std::string> fired;
void note(void* a) { fired.push_back(static_cast<const char*>(a)); }

// A booted clock: the clock interrupt on line 0, the soft clock, the wheel, at level 0.
struct clock_fixture : ::testing::Test {
    void SetUp() override {
        hosted::intr_reset(0);
        hosted::clock_start();
        time_of_day = mono_time = timeval{0, 0};
        time_adjust = time_adjust_step = 0;
        fired.clear();
    }
    void TearDown() override {
        softintr_disestablish(softclock_handle);
        softclock_handle = nullptr;
        hosted::intr_reset(0xffffffffu);
    }
    // Clock interrupts; the soft clock runs as the level drops after each.
    void ticks(int n) { hosted::clock_tick(n); }
    // Runs ticks until `what` fires; the tick count it took, or -1 within `limit`.
    int ticks_until_fired(const std::string& what, int limit) {
        // The list is not cleared here, so a name left from an earlier round would be found after
        // one tick. Callers clear it first or wait for a name that has not fired yet.
        for (int i = 1; i <= limit; ++i) {
            ticks(1);
            for (const auto& f : fired)
                if (f == what) return i;
        }
        return -1;
    }
};

TEST_F(clock_fixture, callouts_fire_after_their_ticks_with_zero_and_negative_as_one) {
    struct { int ticks; int want; } cases[] = {{1, 1}, {0, 1}, {-5, 1}, {7, 7}, {1023, 1023}};
    for (const auto& c : cases) {
        fired.clear();
        callout co;
        callout_init(&co);
        callout_reset(&co, c.ticks, note, (void*)"co");
        EXPECT_EQ(co.c_flags, CALLOUT_ACTIVE | CALLOUT_PENDING);
        EXPECT_EQ(ticks_until_fired("co", 2000), c.want) << c.ticks;
        EXPECT_EQ(co.c_flags, CALLOUT_ACTIVE) << "fired: active stays, pending cleared";
        EXPECT_EQ(fired.size(), 1u);
    }
}

TEST_F(clock_fixture, callouts_due_on_the_same_tick_fire_in_order_of_arming) {
    callout a, b, c;
    for (callout* co : {&a, &b, &c}) callout_init(co);
    callout_reset(&b, 3, note, (void*)"b");
    callout_reset(&a, 3, note, (void*)"a");
    callout_reset(&c, 3, note, (void*)"c");
    ticks(2);
    EXPECT_TRUE(fired.empty());
    ticks(1);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(clock_fixture, resetting_a_pending_callout_moves_it) {
    callout co;
    callout_init(&co);
    callout_reset(&co, 5, note, (void*)"early");
    // The second call replaces both the due tick and the argument, so nothing fires at tick 5.
    callout_reset(&co, 9, note, (void*)"late");
    ticks(8);
    EXPECT_TRUE(fired.empty());
    ticks(1);
    EXPECT_EQ(fired, std::vector<std::string>{"late"});
}

TEST_F(clock_fixture, a_callout_a_full_turn_ahead_shares_a_bucket_and_waits_the_turn) {
    // From tick 5, near is due at 8 and far at 5 + 1027 = 1032, and 1032 mod 1024 is 8 again. The
    // scan must compare due ticks and not fire all it finds in the bucket.
    ticks(5);
    callout far, near;
    callout_init(&far);
    callout_init(&near);
    callout_reset(&far, 1024 + 3, note, (void*)"far");   // same bucket as `near`
    callout_reset(&near, 3, note, (void*)"near");
    EXPECT_EQ(ticks_until_fired("near", 10), 3);
    EXPECT_EQ(fired, std::vector<std::string>{"near"});
    EXPECT_EQ(ticks_until_fired("far", 2000), 1024);
    // And one exactly 1024 ahead hashes to the current bucket.
    fired.clear();
    callout_reset(&far, 1024, note, (void*)"turn");
    EXPECT_EQ(ticks_until_fired("turn", 2000), 1024);
}

TEST_F(clock_fixture, stopping_the_next_callout_from_a_callout_keeps_the_scan_going) {
    static callout a, b, c;
    for (callout* co : {&a, &b, &c}) callout_init(co);
    // b is the entry the scan would visit next, so a next pointer saved before calling a's
    // function would go stale. The callouts are static because a lambda without captures can reach
    // them.
    callout_reset(&a, 2, [](void*) { note((void*)"a"); callout_stop(&b); }, nullptr);
    callout_reset(&b, 2, note, (void*)"b");
    callout_reset(&c, 2, note, (void*)"c");
    ticks(2);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(b.c_flags, 0u);
}

TEST_F(clock_fixture, a_callout_may_reset_itself_from_its_own_function) {
    static callout co;
    static int runs;
    static void (*fn)(void*);
    runs = 0;
    fn = [](void*) {
        // Pending must be cleared before the function is called; cleared afterwards, it would wipe
        // out this new arming. The runs fall on ticks 1, 3 and 5, and the third does not arm
        // again.
        if (++runs < 3) callout_reset(&co, 2, fn, nullptr);
    };
    callout_init(&co);
    callout_reset(&co, 1, fn, nullptr);
    ticks(1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(co.c_flags, CALLOUT_ACTIVE | CALLOUT_PENDING);
    ticks(2);
    EXPECT_EQ(runs, 2);
    ticks(2);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(co.c_flags, CALLOUT_ACTIVE);
}

TEST_F(clock_fixture, a_long_bucket_of_later_callouts_does_not_hide_a_due_one) {
    std::vector<callout> later(150);
    for (auto& co : later) {
        callout_init(&co);
        // Due at tick 2052, and 2052 mod 1024 is 4, so all 150 stand ahead of the due callout in
        // its bucket.
        callout_reset(&co, 1024 * 2 + 4, note, (void*)"later");
    }
    callout due;
    callout_init(&due);
    callout_reset(&due, 4, note, (void*)"due");
    ticks(4);
    EXPECT_EQ(fired, std::vector<std::string>{"due"});
    // The wheel still links these entries, so they are stopped before the vector frees them.
    for (auto& co : later) callout_stop(&co);
}

TEST_F(clock_fixture, empty_ticks_advance_the_processed_tick_without_the_soft_clock) {
    uint32_t soft_before = softintr_vm_count;
    ticks(10);
    EXPECT_EQ(hardclock_ticks, 10u);
    EXPECT_EQ(callout_done_ticks, 10u);
    EXPECT_EQ(softintr_vm_count, soft_before);
    callout co;
    callout_init(&co);
    callout_reset(&co, 2, note, (void*)"co");
    ticks(2);
    EXPECT_EQ(softintr_vm_count, soft_before + 1) << "only the tick whose bucket holds a callout";
}

TEST_F(clock_fixture, the_tick_advances_both_clocks_and_applies_adjtime) {
    time_of_day = timeval{100, 995000};
    adjtime_kernel(timeval{0, 80});        // two ticks of +40 µs
    // 995000 + 10000 + 40 is 1005040 µs, which carries into second 101 and leaves 5040. The next
    // two ticks add 10040 and 10000, as the 80 µs are then used up. The monotonic clock gets the
    // adjustment too: 30000 + 80.
    ticks(1);
    EXPECT_EQ(time_of_day.tv_sec, 101);
    EXPECT_EQ(time_of_day.tv_usec, 5040);
    ticks(2);
    EXPECT_EQ(time_of_day.tv_usec, 25080);
    EXPECT_EQ(mono_time.tv_usec, 30080);
    EXPECT_EQ(time_adjust, 0);
    adjtime_kernel(timeval{0, -40});
    ticks(1);
    EXPECT_EQ(time_of_day.tv_usec, 35040);
}

TEST_F(clock_fixture, timeval_to_ticks_cases) {
    time_of_day = timeval{1000, 500000};
    // A future time is rounded up to whole ticks of 10000 µs, plus one because the current tick is
    // partly over: 1 µs gives 1 + 1 = 2, and half a second gives 50 + 1 = 51. At 2147 s the
    // microseconds still fit in a signed 32-bit number, at 3000 s they do not, and the far future
    // is capped at the largest int.
    struct { const char* name; timeval when; int want; } cases[] = {
        {"now", {1000, 500000}, 0},
        {"past", {999, 900000}, 0},
        {"1 us ahead", {1000, 500001}, 2},
        {"one tick ahead", {1000, 510000}, 2},
        {"1 s ahead", {1001, 500000}, 101},
        {"borrowing a second", {1001, 0}, 51},
        {"3000 s ahead", {4000, 500000}, 300001},
        {"2147 s ahead, 32-bit path", {3147, 500000}, 214701},
        {"far future", {0x7fffffff, 0}, 0x7fffffff},
    };
    for (const auto& c : cases) EXPECT_EQ(timeval_to_ticks(&c.when), c.want) << c.name;
}

TEST_F(clock_fixture, clock_rate_record) {
    clock_rate_record r;
    clock_rate_fill(&r);
    // hz times tick makes one second, 100 × 10000 µs, and tickadj is the 40 µs step that the
    // adjustment test counts on.
    EXPECT_EQ(r.hz, 100);
    EXPECT_EQ(r.tick, 10000);
    EXPECT_EQ(r.tickadj, 40);
    EXPECT_EQ(r.stathz, 100);
    EXPECT_EQ(r.profhz, 100);
}

}  // namespace

