// Calendar conversion: days, leap years, century rules, negative times and the weekday.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "ulib_test.h"

namespace {

// Checks the library's calendar conversion field by field against the host's gmtime_r, then its
// ISO text form. The structure is declared here, and C linkage does not compare types, so its
// field order and sizes must stay equal to the library's.
struct ulib_tm {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};

extern "C" ulib_tm* ulib_gmtime_r(const int32_t* t, ulib_tm* out);
extern "C" size_t ulib_strftime_iso(char* buf, size_t size, const ulib_tm* tm);

TEST(ulib_time, gmtime_matches_the_host_for_a_range_of_times) {
    // Negative times need division that rounds down: -1 is 23:59:59 on 1969-12-31, not a negative
    // second of 1970.
    const int32_t times[] = {0, 1, 59, 86399, 86400, 951782400 /* 2000-02-29 */, 951868800,
                             1767225600, 2147483647, -1, -86400, -2147483647 - 1,
                             68169600 /* 1972-02-29 */, 1583020800 /* 2020-03-01 */};
    for (int32_t t : times) {
        ulib_tm got{};
        ulib_gmtime_r(&t, &got);
        // Copied because the host's time_t may be wider than 32 bits.
        time_t ht = t;
        struct tm want;
        gmtime_r(&ht, &want);
        EXPECT_EQ(got.tm_year, want.tm_year) << t;
        EXPECT_EQ(got.tm_mon, want.tm_mon) << t;
        EXPECT_EQ(got.tm_mday, want.tm_mday) << t;
        EXPECT_EQ(got.tm_hour, want.tm_hour) << t;
        EXPECT_EQ(got.tm_min, want.tm_min) << t;
        EXPECT_EQ(got.tm_sec, want.tm_sec) << t;
        EXPECT_EQ(got.tm_wday, want.tm_wday) << t;
        EXPECT_EQ(got.tm_yday, want.tm_yday) << t;
    }
    int32_t t = 1767225600;
    ulib_tm tm{};
    ulib_gmtime_r(&t, &tm);
    char buf[24];
    // The text is 19 characters, so it needs 20 bytes with its terminator.
    EXPECT_EQ(ulib_strftime_iso(buf, sizeof(buf), &tm), 19u);
    EXPECT_STREQ(buf, "2026-01-01 00:00:00");
    EXPECT_EQ(ulib_strftime_iso(buf, 10, &tm), 0u);       // too small: nothing claimed
}

}  // namespace
