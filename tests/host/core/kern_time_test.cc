/*
 * Checks the arithmetic and the rules of the kernel's time code by calling its functions directly,
 * with no process and no ticking clock. A test puts time_of_day or mono_time at a chosen instant,
 * makes the call, and compares both the result and the globals left behind. Those globals are
 * shared by all the tests, so the fixture resets them before each one. Several tests walk a table
 * of edge cases, and the last one goes through the system call entry points, with fake user memory
 * for arguments and results.
 */
#include <cstring>

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/time.h"

namespace {

constexpr int EINVAL_ = 22;   // the host errno macros hide the kernel name here

struct time_fixture : ::testing::Test {
    void SetUp() override {
        hosted::intr_reset(0);
        time_of_day = mono_time = boottime = timeval{0, 0};
        time_adjust = time_adjust_step = 0;
        // At -1 the clock may be set in either direction. One test raises the level to 2, so it
        // has to be put back here for whichever test runs next.
        security_level = -1;
        clock_time_valid = 0;
    }
    void TearDown() override { hosted::intr_reset(0xffffffffu); }
};

// One instant in both forms. dow counts from Sunday as 0, so 1970-01-01, a Thursday, has 4. secs
// is unsigned because the dates in 2100 lie beyond the signed 32-bit limit of 2147483647.
struct date_case {
    uint16_t year;
    uint8_t month, day, hour, minute, second, dow;
    uint32_t secs;
};
// The rows sit on edges: the last second of a year, leap days, and the largest signed 32-bit time.
// The two rows for 2100 are one second apart, so a leap day wrongly given to that year would put
// the second off by 86400.
constexpr date_case dates[] = {
    {1970, 1, 1, 0, 0, 0, 4, 0},
    {1999, 12, 31, 23, 59, 59, 5, 946684799},
    {2000, 2, 29, 12, 0, 0, 2, 951825600},          // 2000 is a leap year (divisible by 400)
    {2000, 3, 1, 0, 0, 0, 3, 951868800},
    {2004, 2, 29, 0, 0, 0, 0, 1078012800},
    {2038, 1, 19, 3, 14, 7, 2, 2147483647},
    {2100, 2, 28, 23, 59, 59, 0, 4107542399u},      // 2100 is not (divisible by 100)
    {2100, 3, 1, 0, 0, 0, 1, 4107542400u},
};

TEST_F(time_fixture, calendar_conversion_both_ways) {
    for (const auto& d : dates) {
        // The weekday is passed as 0 for all the dates: the conversion to seconds does not depend
        // on it, and the conversion back has to compute it.
        calendar_time dt{d.year, d.month, d.day, 0, d.hour, d.minute, d.second};
        // The unary plus makes the uint8_t fields print as numbers and not as characters.
        EXPECT_EQ(clock_ymdhms_to_secs(&dt), d.secs) << d.year << "-" << +d.month << "-" << +d.day;
        calendar_time back{};
        clock_secs_to_ymdhms(d.secs, &back);
        EXPECT_EQ(back.year, d.year) << d.secs;
        EXPECT_EQ(back.month, d.month) << d.secs;
        EXPECT_EQ(back.day, d.day) << d.secs;
        EXPECT_EQ(back.dow, d.dow) << d.secs;
        EXPECT_EQ(back.hour, d.hour) << d.secs;
        EXPECT_EQ(back.minute, d.minute) << d.secs;
        EXPECT_EQ(back.second, d.second) << d.secs;
    }
}

TEST_F(time_fixture, adjtime_steps_and_rounding) {
    // The remainder is a multiple of the step and the step has the sign of the delta. For {0,
    // 1000001} the step is 400, and 2500 steps give 1000000. For {0, 39} nothing is left to do,
    // but the step is still set.
    struct { timeval delta; int64_t remaining; int32_t step; } cases[] = {
        {{0, 1000000}, 1000000, 40},       // 25000 ticks of 40 µs
        {{2, 0}, 2000000, 400},            // beyond a second: ten times the step
        {{0, 99}, 80, 40},                 // rounded toward zero to a multiple of the step
        {{0, -99}, -80, -40},
        {{-2, 0}, -2000000, -400},
        {{0, 1000001}, 1000000, 400},
        {{0, 39}, 0, 40},
        {{2148, 0}, 2148000000ll, 400},    // past 32 bits
        {{-2148, 0}, -2148000000ll, -400},
        {{100000, 123456}, 100000123200ll, 400},
    };
    timeval old{};
    // Each call replaces the outstanding adjustment, so the cases need no reset between them.
    for (const auto& c : cases) {
        old = adjtime_kernel(c.delta);
        EXPECT_EQ(time_adjust, c.remaining) << c.delta.tv_sec << "." << c.delta.tv_usec;
        EXPECT_EQ(time_adjust_step, c.step) << c.delta.tv_sec << "." << c.delta.tv_usec;
    }
    // The outstanding adjustment comes back as seconds and microseconds.
    adjtime_kernel(timeval{3, 500000});
    // A zero delta cancels the adjustment and hands back what was outstanding. 3500000 is a
    // multiple of 400, so rounding took nothing off it.
    old = adjtime_kernel(timeval{0, 0});
    EXPECT_EQ(old.tv_sec, 3);
    EXPECT_EQ(old.tv_usec, 500000);
    adjtime_kernel(timeval{-5000, -250000});
    old = adjtime_kernel(timeval{0, 0});
    // -5000250000 µs is split with both parts negative, -5000 and -250000, and not as -5001 and
    // 750000. The value is also past 32 bits.
    EXPECT_EQ(old.tv_sec, -5000);
    EXPECT_EQ(old.tv_usec, -250000);
}

TEST_F(time_fixture, interval_timer_decrement_borrows_and_reloads) {
    // Each itimerval is written interval first, then value. The result is 1 while the timer runs
    // and 0 when it expires. An overrun is taken off the reloaded interval so that the period does
    // not drift: 3000 µs left and a 10000 µs tick overrun by 7000, and one second less 7000 is
    // 993000.
    struct { const char* name; itimerval before; int usec; int result; timeval after; } cases[] = {
        {"borrows a second", {{0, 0}, {1, 5000}}, 10000, 1, {0, 995000}},
        {"runs on", {{0, 0}, {0, 30000}}, 10000, 1, {0, 20000}},
        {"expires exactly, reloads", {{1, 0}, {0, 10000}}, 10000, 0, {1, 0}},
        {"expires early, reload less the overrun", {{0, 20000}, {0, 5000}}, 10000, 0, {0, 15000}},
        {"overrun borrows from the interval", {{1, 0}, {0, 3000}}, 10000, 0, {0, 993000}},
        {"one-shot stops", {{0, 0}, {0, 3000}}, 10000, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        // The function changes the timer in place, so it gets a copy of the table's entry.
        itimerval it = c.before;
        EXPECT_EQ(interval_timer_decrement(&it, c.usec), c.result) << c.name;
        EXPECT_EQ(it.it_value.tv_sec, c.after.tv_sec) << c.name;
        EXPECT_EQ(it.it_value.tv_usec, c.after.tv_usec) << c.name;
    }
}

TEST_F(time_fixture, interval_timer_check_rejects_bad_values_and_rounds_up_to_a_tick) {
    // A nonzero time shorter than a tick becomes 10000 µs, since a timer cannot fire between
    // ticks. Zero stays zero because it means disarmed, and {1, 1} is left alone because it is
    // already longer than a tick. Rejected values come back unchanged.
    struct { timeval in; int err; timeval out; } cases[] = {
        {{0, 1}, 0, {0, 10000}}, {{0, 0}, 0, {0, 0}}, {{1, 1}, 0, {1, 1}}, {{0, 9999}, 0, {0, 10000}},
        {{-1, 0}, EINVAL_, {-1, 0}}, {{0, -1}, EINVAL_, {0, -1}}, {{0, 1000000}, EINVAL_, {0, 1000000}},
    };
    for (const auto& c : cases) {
        timeval v = c.in;
        EXPECT_EQ(interval_timer_check(&v), c.err) << c.in.tv_sec << "." << c.in.tv_usec;
        EXPECT_EQ(v.tv_usec, c.out.tv_usec) << c.in.tv_sec << "." << c.in.tv_usec;
    }
}

// it_value is an absolute time here. The expiries at 1000 to 1003 have passed, so the timer moves
// on to 1004. That is half a second away: 50 ticks, and one more for the tick under way, make the
// 51 returned.
TEST_F(time_fixture, a_late_real_timer_catches_up_to_the_first_expiry_after_now) {
    time_of_day = timeval{1003, 500000};
    itimerval it{{1, 0}, {1000, 0}};       // ran three and a half seconds late
    EXPECT_EQ(real_timer_advance(&it), 51);
    EXPECT_EQ(it.it_value.tv_sec, 1004);
    EXPECT_EQ(it.it_value.tv_usec, 0);
    itimerval one_shot{{0, 0}, {1000, 0}};
    // With no interval there is no next expiry: the value is cleared and 0 tells the caller that
    // there is nothing to arm.
    EXPECT_EQ(real_timer_advance(&one_shot), 0);
    EXPECT_FALSE(timeval_isset(one_shot.it_value));
    // Read back as the time left.
    itimerval left = real_timer_get(itimerval{{1, 0}, {1005, 0}});
    // The stored expiry 1005 less the current 1003.5 leaves 1.5 seconds.
    EXPECT_EQ(left.it_value.tv_sec, 1);
    EXPECT_EQ(left.it_value.tv_usec, 500000);
    // An expiry already behind the clock reads as zero and not as a negative time.
    EXPECT_FALSE(timeval_isset(real_timer_get(itimerval{{1, 0}, {1000, 0}}).it_value));
}

TEST_F(time_fixture, setting_the_clock_moves_boottime_and_respects_the_security_level) {
    time_of_day = timeval{5000, 0};
    boottime = timeval{1000, 0};
    timeval later{6000, 250000};
    EXPECT_EQ(set_time_of_day(&later), 0);
    EXPECT_EQ(time_of_day.tv_sec, 6000);
    // boottime moves by the same 1000.25 seconds as the clock, so the time since boot stays at
    // 4000 seconds.
    EXPECT_EQ(boottime.tv_sec, 2000);
    EXPECT_EQ(boottime.tv_usec, 250000);
    security_level = 2;
    timeval back{100, 0};
    // At level 2 the clock may go forward but not back. The refusal returns 1, which is EPERM, and
    // leaves the time as it was.
    EXPECT_EQ(set_time_of_day(&back), 1);
    EXPECT_EQ(time_of_day.tv_sec, 6000);
    timeval fwd{7000, 0};
    EXPECT_EQ(set_time_of_day(&fwd), 0);
    // The interrupt priority level is back at 0 after both the refused and the accepted calls.
    EXPECT_EQ(cpl, 0u);
}

TEST_F(time_fixture, clock_calls_by_id) {
    mono_time = timeval{42, 7};
    timespec ts{};
    EXPECT_EQ(clock_gettime_kernel(CLOCKID_MONOTONIC, &ts), 0);
    EXPECT_EQ(ts.tv_sec, 42);
    EXPECT_EQ(ts.tv_nsec, 7000);
    EXPECT_EQ(clock_gettime_kernel(1, &ts), EINVAL_);
    EXPECT_EQ(clock_settime_kernel(CLOCKID_MONOTONIC, &ts), EINVAL_);
    EXPECT_EQ(clock_getres_kernel(CLOCKID_REALTIME, &ts), 0);
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 10000000);
    // The id is checked even when there is no place to put a result.
    EXPECT_EQ(clock_getres_kernel(2, nullptr), EINVAL_);
    timespec set{123, 456789};
    EXPECT_EQ(clock_settime_kernel(CLOCKID_REALTIME, &set), 0);
    EXPECT_EQ(time_of_day.tv_sec, 123);
    // 456789 ns is cut down to whole microseconds, not rounded: 456.
    EXPECT_EQ(time_of_day.tv_usec, 456);
}

TEST_F(time_fixture, nanosleep_requests) {
    time_of_day = timeval{100, 0};
    // 999999999 ns rounds up to one second, 100 ticks plus one for the tick under way. A zero
    // request still takes one tick. 1000000000 seconds is the longest accepted; its 100000000000
    // ticks do not fit in 32 bits, so the count is held at 0x7fffffff.
    struct { timespec rq; int err; int ticks; } cases[] = {
        {{0, 999999999}, 0, 101}, {{0, 0}, 0, 1}, {{0, 1000000000}, EINVAL_, 0},
        {{-1, 0}, EINVAL_, 0}, {{1000000001, 0}, EINVAL_, 0}, {{1000000000, 0}, 0, 0x7fffffff},
    };
    for (const auto& c : cases) {
        timeval end{};
        int ticks = 0;
        EXPECT_EQ(nanosleep_prepare(c.rq, &end, &ticks), c.err) << c.rq.tv_sec << "." << c.rq.tv_nsec;
        // After an error the tick count means nothing, so it is compared for accepted requests
        // alone.
        if (c.err == 0) {
            EXPECT_EQ(ticks, c.ticks) << c.rq.tv_sec << "." << c.rq.tv_nsec;
        }
    }
    timespec left = nanosleep_remaining(timeval{100, 250000});
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_nsec, 250000000);
    // A deadline already passed leaves zero, not a negative remainder.
    left = nanosleep_remaining(timeval{99, 0});
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_nsec, 0);
}

TEST_F(time_fixture, rate_limiters) {
    timeval last{0, 0};
    const timeval min{1, 0};
    mono_time = timeval{10, 0};
    EXPECT_TRUE(rate_check(&last, &min)) << "the first event always passes";
    mono_time = timeval{10, 900000};
    // The refused event must not move `last`. The next one comes at 11.0, exactly one second after
    // the event that passed at 10.0, and would be refused if it were measured from 10.9.
    EXPECT_FALSE(rate_check(&last, &min));
    mono_time = timeval{11, 0};
    EXPECT_TRUE(rate_check(&last, &min));

    timeval plast{0, 0};
    int count = 0;
    mono_time = timeval{20, 0};
    std::vector<bool> got;
    // Four events fall in the same second with a limit of two, so the first two pass and the rest
    // are refused. `count` carries the tally from call to call.
    for (int i = 0; i < 4; ++i) got.push_back(pps_rate_check(&plast, &count, 2));
    EXPECT_EQ(got, (std::vector<bool>{true, true, false, false}));
    mono_time = timeval{21, 0};
    EXPECT_TRUE(pps_rate_check(&plast, &count, 2)) << "a new second";
}


// The clock-reading calls copy out what the clock holds; bad clocks and addresses are errors.
TEST_F(time_fixture, clock_calls_copy_out_and_refuse_bad_clocks_and_addresses) {
    constexpr uint32_t UBASE = 0x10000;
    constexpr int EFAULT_ = 14;
    hosted::user_memory_reset(UBASE, 4096);
    mono_time = timeval{77, 123456};
    sys_clock_gettime_args mono{CLOCKID_MONOTONIC, UBASE};
    // The process pointer is null here and in the calls below, so these paths have to work without
    // one.
    ASSERT_EQ(sys_clock_gettime(nullptr, &mono, nullptr), 0);
    timespec ts;
    memcpy(&ts, hosted::user_memory_ptr(UBASE, sizeof ts), sizeof ts);
    EXPECT_EQ(ts.tv_sec, 77);
    EXPECT_EQ(ts.tv_nsec, 123456000);

    sys_clock_gettime_args other{1, UBASE};
    EXPECT_EQ(sys_clock_gettime(nullptr, &other, nullptr), EINVAL_);
    // The eight bytes made to fault serve twice: as the place for a timespec here and for the zone
    // further down.
    hosted::user_memory_fault(UBASE + 64, UBASE + 72);
    sys_clock_gettime_args faulting{CLOCKID_MONOTONIC, UBASE + 64};
    EXPECT_EQ(sys_clock_gettime(nullptr, &faulting, nullptr), EFAULT_);

    // No time value asked for: only the zone, as zeros.
    memset(hosted::user_memory_ptr(UBASE + 16, 8), 0xee, 8);
    sys_gettimeofday_args zone_only{0, UBASE + 16};
    ASSERT_EQ(sys_gettimeofday(nullptr, &zone_only, nullptr), 0);
    // The place was filled with 0xee beforehand, so zeros found there were written by the call.
    const uint8_t zeros[8] = {};
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(UBASE + 16, 8), zeros, 8), 0);
    sys_gettimeofday_args bad_zone{0, UBASE + 64};
    EXPECT_EQ(sys_gettimeofday(nullptr, &bad_zone, nullptr), EFAULT_);
    // With both addresses zero there is nothing to copy out, and that counts as success.
    sys_gettimeofday_args neither{0, 0};
    EXPECT_EQ(sys_gettimeofday(nullptr, &neither, nullptr), 0);
}

}  // namespace
