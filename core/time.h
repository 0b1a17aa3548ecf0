// Time of day, monotonic time, boot time, calendar conversion and interval timers.
//
// Rules:
// - time_of_day, mono_time, the adjtime state and real-time timers are read and written only
//   at the clock level: hardclock changes them in the clock interrupt.
#pragma once

#include <cstdint>

#include "core/lib/hosted_names.h"

struct timeval {                           // 8 bytes: seconds, microseconds 0..999999
    int32_t tv_sec;
    int32_t tv_usec;
};
struct timespec {                          // 8 bytes: seconds, nanoseconds
    int32_t tv_sec;
    int32_t tv_nsec;
};
struct itimerval {                         // 16 bytes
    timeval it_interval;
    timeval it_value;
};
static_assert(sizeof(timeval) == 8 && sizeof(timespec) == 8 && sizeof(itimerval) == 16);

struct calendar_time {
    uint16_t year;
    uint8_t month;                         // 1..12
    uint8_t day;                           // 1..31
    uint8_t dow;                           // 0..6, 0 Sunday
    uint8_t hour, minute, second;
};

enum : int { CLOCKID_REALTIME = 0, CLOCKID_MONOTONIC = 3 };       // clock ids
enum : int { ITIMER_WHICH_REAL = 0, ITIMER_WHICH_VIRTUAL = 1, ITIMER_WHICH_PROF = 2 };

extern timeval time_of_day;
extern timeval mono_time;
extern timeval boottime;
extern int64_t time_adjust;                // adjtime: microseconds still to apply (64 bits:
                                           // a delta of 2148 s or more passes 32)
extern int32_t time_adjust_step;           // adjtime: microseconds added per tick
extern int security_level;
constexpr int32_t tickadj = 40;            // the normal per-tick adjtime step
constexpr int32_t adjtime_big = 1000000;   // beyond this, ten times the step

inline bool timeval_isset(const timeval& t) { return t.tv_sec != 0 || t.tv_usec != 0; }
inline int timeval_cmp(const timeval& a, const timeval& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    return a.tv_usec < b.tv_usec ? -1 : a.tv_usec > b.tv_usec ? 1 : 0;
}
inline timeval timeval_add(timeval a, const timeval& b) {
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    if (a.tv_usec >= 1000000) { a.tv_usec -= 1000000; ++a.tv_sec; }
    return a;
}
inline timeval timeval_sub(timeval a, const timeval& b) {
    a.tv_sec -= b.tv_sec;
    a.tv_usec -= b.tv_usec;
    if (a.tv_usec < 0) { a.tv_usec += 1000000; --a.tv_sec; }
    return a;
}

// Sets the time of day, moves boottime with it and saves it in the real-time clock.
// 1 when the clock may not go backwards at the present security level.
[[nodiscard]] int set_time_of_day(const timeval* val);
// The kernel halves of the clock calls: 0 or 22.
[[nodiscard]] int clock_gettime_kernel(int id, timespec* ts);
[[nodiscard]] int clock_settime_kernel(int id, const timespec* ts);
[[nodiscard]] int clock_getres_kernel(int id, timespec* ts);
// Starts a gradual adjustment of `delta`; returns the adjustment still outstanding.
timeval adjtime_kernel(const timeval& delta);
// A nanosleep request as an absolute end time and a tick count (at least 1); 22 when bad.
[[nodiscard]] int nanosleep_prepare(const timespec& rq, timeval* end, int* ticks);
// What is left of a sleep ending at `end`, never negative.
timespec nanosleep_remaining(const timeval& end);

[[nodiscard]] int interval_timer_check(timeval* val);
// 1 while the timer runs, 0 when it expired within this decrement.
int interval_timer_decrement(itimerval* itv, int usec);
// A real-time timer's value (absolute) advanced past the present by whole intervals; the
// ticks to arm its callout with, or 0 when the timer stops (zero interval).
int real_timer_advance(itimerval* itv);
// The time left of a real-time timer whose value is absolute.
itimerval real_timer_get(const itimerval& itv);

bool rate_check(timeval* last, const timeval* min);
bool pps_rate_check(timeval* last, int* count, int max);

uint32_t clock_ymdhms_to_secs(const calendar_time* dt);
void clock_secs_to_ymdhms(uint32_t secs, calendar_time* dt);

// The clock-reading system calls. Process context (they copy out).
struct proc;
struct sys_gettimeofday_args { uint32_t tp; uint32_t tzp; };          // user addresses or 0
struct sys_clock_gettime_args { int32_t clock_id; uint32_t tp; };
static_assert(sizeof(sys_gettimeofday_args) == 8 && sizeof(sys_clock_gettime_args) == 8);
int sys_gettimeofday(proc* p, const sys_gettimeofday_args* uap, int32_t* retval);
int sys_clock_gettime(proc* p, const sys_clock_gettime_args* uap, int32_t* retval);
