// Time of day, calendar conversion, adjtime, interval timers and the kernel halves of the
// time system calls.
//
// Rules:
// - time_of_day, mono_time, the adjtime state and real-time timer values are touched only
//   at the clock level: hardclock changes them in the clock interrupt.
#include "core/time.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/kern_clock.h"
#include "core/param.h"
#include "core/sleep.h"

// Sets, slews and reads the clocks, and does the arithmetic for sleeps, interval timers, rate
// limits and calendar dates. The clocks advance in the clock interrupt, so the two-word values are
// copied or changed at IPL_CLOCK. Sleep ends and real-time timers are held as absolute times of
// day and turned into ticks or time left on demand, while the rate limits run on mono_time, which
// set_time_of_day leaves alone. The system calls fill a kernel copy first and then copy it out.
timeval boottime;
int security_level = -1;

// Returns 1 with nothing changed when the clock would go back at a security level above 1;
// clock_settime_kernel turns that into EPERM.
int set_time_of_day(const timeval* val) {
    // The difference and the store share one raised section, so no clock tick can fall between
    // them and be lost.
    uint32_t s = spl_raise(IPL_CLOCK);
    timeval delta = timeval_sub(*val, time_of_day);
    if (delta.tv_sec < 0 && security_level > 1) {
        spl_restore(s);
        return 1;
    }
    time_of_day = *val;
    spl_restore(s);
    // The clock is set; what keeps pace with it only needs the soft-clock level.
    s = spl_raise(IPL_SOFTCLOCK);
    // Moving the boot time by the same delta keeps time_of_day minus boottime, the uptime,
    // unchanged by the step.
    boottime = timeval_add(boottime, delta);
    sched_time_shift(&delta);
    spl_restore(s);
    clock_save_time();
    return 0;
}

int clock_gettime_kernel(int id, timespec* ts) {
    timeval tv;
    if (id == CLOCKID_REALTIME) {
        clock_microtime(&tv);
    } else if (id == CLOCKID_MONOTONIC) {
        spl_guard s(IPL_CLOCK);
        tv = mono_time;
    } else {
        return EINVAL;
    }
    ts->tv_sec = tv.tv_sec;
    ts->tv_nsec = tv.tv_usec * 1000;
    return 0;
}

int clock_settime_kernel(int id, const timespec* ts) {
    if (id != CLOCKID_REALTIME) return EINVAL;
    timeval tv{ts->tv_sec, ts->tv_nsec / 1000};
    return set_time_of_day(&tv) != 0 ? EPERM : 0;
}

int clock_getres_kernel(int id, timespec* ts) {
    if (id != CLOCKID_REALTIME && id != CLOCKID_MONOTONIC) return EINVAL;
    if (ts != nullptr) *ts = timespec{0, 1000000000 / hz};
    return 0;
}

timeval adjtime_kernel(const timeval& delta) {
    int64_t n = int64_t(delta.tv_sec) * 1000000 + delta.tv_usec;
    int32_t step = (n > adjtime_big || n < -adjtime_big) ? 10 * tickadj : tickadj;
    // The amount becomes a whole number of steps: with a step of 5, -12 becomes -10 and the step
    // -5.
    n = n / step * step;                   // toward zero
    if (n < 0) step = -step;
    int64_t old;
    {
        spl_guard s(IPL_CLOCK);
        old = time_adjust;
        time_adjust = n;
        time_adjust_step = step;
    }
    // Both fields carry the sign of the old amount: -1500000 gives {-1, -500000}.
    return timeval{static_cast<int32_t>(old / 1000000), static_cast<int32_t>(old % 1000000)};
}

int nanosleep_prepare(const timespec& rq, timeval* end, int* ticks) {
    if (rq.tv_nsec < 0 || rq.tv_nsec >= 1000000000) return EINVAL;
    timeval val{rq.tv_sec, rq.tv_nsec / 1000};
    if (interval_timer_check(&val) != 0 || val.tv_sec > 1000000000) return EINVAL;
    {
        spl_guard s(IPL_CLOCK);
        val = timeval_add(val, time_of_day);
    }
    // val is the absolute end time by now. A request of 500 ns truncates to zero microseconds, yet
    // the caller still gets at least one tick.
    int t = timeval_to_ticks(&val);
    *end = val;
    *ticks = t < 1 ? 1 : t;
    return 0;
}

timespec nanosleep_remaining(const timeval& end) {
    timeval left;
    {
        spl_guard s(IPL_CLOCK);
        left = timeval_sub(end, time_of_day);
    }
    if (left.tv_sec < 0) left = timeval{0, 0};
    return timespec{left.tv_sec, left.tv_usec * 1000};
}

// Changes its argument: a nonzero time shorter than a tick is raised to one tick, while zero stays
// zero.
int interval_timer_check(timeval* val) {
    if (val->tv_sec < 0 || val->tv_usec < 0 || val->tv_usec >= 1000000) return EINVAL;
    if (val->tv_sec == 0 && val->tv_usec != 0 && val->tv_usec < tick) val->tv_usec = tick;
    return 0;
}

// Clock level.
int interval_timer_decrement(itimerval* itv, int usec) {
    // Returns 1 while the timer still runs and 0 when it expires, reloading it from the interval
    // if there is one.
    timeval& v = itv->it_value;
    if (v.tv_usec < usec) {
        if (v.tv_sec == 0) {
            usec -= v.tv_usec;             // expired within this decrement
            goto expire;
        }
        v.tv_usec += 1000000;
        --v.tv_sec;
    }
    v.tv_usec -= usec;
    usec = 0;
    if (timeval_isset(v)) return 1;
expire:
    if (timeval_isset(itv->it_interval)) {
        v = itv->it_interval;
        // The overrun is charged to the next period, so the timer does not drift: 3000 us left, a
        // decrement of 10000 and an interval of 10000 leave 3000.
        v.tv_usec -= usec;
        if (v.tv_usec < 0) {
            v.tv_usec += 1000000;
            --v.tv_sec;
        }
    } else {
        v.tv_usec = 0;
    }
    return 0;
}

int real_timer_advance(itimerval* itv) {
    if (!timeval_isset(itv->it_interval)) {
        itv->it_value = timeval{0, 0};
        return 0;
    }
    timeval next;
    {
        spl_guard s(IPL_CLOCK);
        // Missed periods collapse into one expiry: value 100 s, interval 10 s and time 125 s step
        // through 110 and 120 to 130. The nonzero interval checked above lets the loop end.
        do {
            itv->it_value = timeval_add(itv->it_value, itv->it_interval);
        } while (timeval_cmp(itv->it_value, time_of_day) <= 0);
        next = itv->it_value;
    }
    int t = timeval_to_ticks(&next);
    return t < 1 ? 1 : t;
}

itimerval real_timer_get(const itimerval& itv) {
    itimerval r = itv;
    if (timeval_isset(r.it_value)) {
        spl_guard s(IPL_CLOCK);
        // A timer that is already due reads as zero, just like a disarmed one.
        if (timeval_cmp(r.it_value, time_of_day) <= 0)
            r.it_value = timeval{0, 0};
        else
            r.it_value = timeval_sub(r.it_value, time_of_day);
    }
    return r;
}

bool rate_check(timeval* last, const timeval* min) {
    timeval now;
    {
        spl_guard s(IPL_CLOCK);
        now = mono_time;
    }
    timeval gap = timeval_sub(now, *last);
    // A zero last means no event has passed yet. Refused events leave last alone, so they do not
    // prolong the wait.
    if (timeval_cmp(gap, *min) >= 0 || !timeval_isset(*last)) {
        *last = now;
        return true;
    }
    return false;
}

bool pps_rate_check(timeval* last, int* count, int max) {
    timeval now;
    {
        spl_guard s(IPL_CLOCK);
        now = mono_time;
    }
    bool ok;
    timeval gap = timeval_sub(now, *last);
    // The event that opens a one-second window passes whatever max is.
    if (!timeval_isset(*last) || gap.tv_sec >= 1) {
        *last = now;
        *count = 0;
        ok = true;
    } else {
        ok = max < 0 || *count < max;
    }
    // Refused events are counted too, and the count sticks at its maximum instead of overflowing.
    // With max 2, the third event in a window is refused and leaves 3.
    if (*count != 0x7fffffff) ++*count;
    return ok;
}

namespace {

constexpr bool leap_year(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr uint32_t year_days(uint32_t y) { return leap_year(y) ? 366 : 365; }
constexpr uint8_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

// The fields are used as they are, without range checks.
uint32_t clock_ymdhms_to_secs(const calendar_time* dt) {
    uint32_t days = 0;
    for (uint32_t y = 1970; y < dt->year; ++y) days += year_days(y);
    if (leap_year(dt->year) && dt->month > 2) ++days;
    // The bound on m keeps the table index valid for a month above 12. For 1 March 1972 the sum is
    // 730 + 1 + 59 = 790 days.
    for (uint32_t m = 1; m < dt->month && m <= 12; ++m) days += month_days[m - 1];
    days += dt->day - 1;
    return days * 86400 + dt->hour * 3600u + dt->minute * 60u + dt->second;
}

void clock_secs_to_ymdhms(uint32_t secs, calendar_time* dt) {
    uint32_t days = secs / 86400, rest = secs % 86400;
    // Day 0 was a Thursday, so Sunday counts as 0; day 790 gives 3, a Wednesday.
    dt->dow = static_cast<uint8_t>((days + 4) % 7);
    uint32_t y = 1970;
    while (days >= year_days(y)) days -= year_days(y++);
    dt->year = static_cast<uint16_t>(y);
    uint32_t m = 0;
    // Needs no bound: days is already less than the length of year y, so the loop stops by
    // December.
    for (;; ++m) {
        uint32_t len = month_days[m] + (m == 1 && leap_year(y) ? 1 : 0);
        if (days < len) break;
        days -= len;
    }
    dt->month = static_cast<uint8_t>(m + 1);
    dt->day = static_cast<uint8_t>(days + 1);
    dt->hour = static_cast<uint8_t>(rest / 3600);
    dt->minute = static_cast<uint8_t>(rest % 3600 / 60);
    dt->second = static_cast<uint8_t>(rest % 60);
}

// The time zone is not kept: its 8 bytes read as zeros.
int sys_gettimeofday(proc*, const sys_gettimeofday_args* uap, int32_t*) {
    assert_may_sleep();
    if (uap->tp != 0) {
        timeval tv;
        clock_microtime(&tv);
        if (int error = copy_to_user(&tv, reinterpret_cast<void*>(uintptr_t(uap->tp)), sizeof tv)) return error;
    }
    if (uap->tzp != 0) {
        const uint32_t zone[2] = {0, 0};
        // If this copy fails, the time has already been written to the caller's buffer.
        if (int error = copy_to_user(zone, reinterpret_cast<void*>(uintptr_t(uap->tzp)), sizeof zone)) return error;
    }
    return 0;
}

int sys_clock_gettime(proc*, const sys_clock_gettime_args* uap, int32_t*) {
    assert_may_sleep();
    timespec ts;
    if (int error = clock_gettime_kernel(uap->clock_id, &ts)) return error;
    return copy_to_user(&ts, reinterpret_cast<void*>(uintptr_t(uap->tp)), sizeof ts);
}
