// Time of day, sleeping and calendar conversion (UTC only).
#include <stdio.h>
#include <time.h>
#include <unistd.h>

// Reads the clock, sleeps, and turns seconds since 1970 into calendar fields and text. gmtime_r
// does the calendar arithmetic into the caller's struct, and gmtime wraps it around a single
// static result that each call overwrites. strftime_iso prints such a struct, undoing the 1900 and
// zero-based month offsets.
time_t time(time_t* t) {
    timeval tv;
    if (gettimeofday(&tv, nullptr) < 0) return -1;
    if (t != nullptr) *t = tv.tv_sec;
    return tv.tv_sec;
}

unsigned sleep(unsigned seconds) {
    timespec want{static_cast<int32_t>(seconds), 0}, left{0, 0};
    if (nanosleep(&want, &left) < 0) return static_cast<unsigned>(left.tv_sec);
    return 0;
}

struct tm* gmtime_r(const time_t* t, struct tm* out) {
    int64_t secs = *t;
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0, rem -1,
    // which becomes day -1 at 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    out->tm_hour = static_cast<int>(rem / 3600);
    out->tm_min = static_cast<int>(rem % 3600 / 60);
    out->tm_sec = static_cast<int>(rem % 60);
    out->tm_wday = static_cast<int>((days + 4) % 7 + 7) % 7;     // 1970-01-01 was a Thursday
    // Civil date from the day count (proleptic Gregorian, eras of 400 years).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    // Years here start on 1 March, which puts the leap day last. For day 0, doe is 135080, yoe 369
    // and doy 306, so mp is 10: 1 January, and y moves from 1969 to 1970.
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    out->tm_year = static_cast<int>(y - 1900);
    out->tm_mon = static_cast<int>(m - 1);
    out->tm_mday = static_cast<int>(d);
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    out->tm_yday = before[m - 1] + static_cast<int>(d) - 1 + (leap && m > 2 ? 1 : 0);
    out->tm_isdst = 0;
    return out;
}

struct tm* gmtime(const time_t* t) {
    static struct tm result;
    return gmtime_r(t, &result);
}

size_t strftime_iso(char* buf, size_t size, const struct tm* tm) {
    int n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1,
                     tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    // Text that was cut to fit counts as failure and returns 0.
    return n < 0 || static_cast<size_t>(n) >= size ? 0 : static_cast<size_t>(n);
}
