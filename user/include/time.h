/*
 * Declares the records for clock times and calendar dates and the calls that fill or convert them;
 * sys/time.h just forwards here.
 */
#pragma once

#include "sys/types.h"

struct timeval {                           // 8 bytes
    // Signed 32 bits, so the largest value is 2147483647.
    int32_t tv_sec;
    int32_t tv_usec;
};
struct timespec {                          // 8 bytes
    int32_t tv_sec;
    int32_t tv_nsec;
};
struct timezone {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
};
struct tm {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
enum : int { CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 3 };

ULIB_BEGIN
time_t time(time_t* t);
int gettimeofday(struct timeval* tv, struct timezone* tz);
int clock_gettime(int clock, struct timespec* ts);
int nanosleep(const struct timespec* want, struct timespec* left);
struct tm* gmtime_r(const time_t* t, struct tm* out);
struct tm* gmtime(const time_t* t);
// With a four-digit year the text is 19 characters, before any ending zero.
size_t strftime_iso(char* buf, size_t size, const struct tm* tm);   // "YYYY-MM-DD hh:mm:ss"
ULIB_END
