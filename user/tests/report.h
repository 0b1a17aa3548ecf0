// What every boot-test program reports on the console: one line per check, "TEST name: ok"
// or "TEST name: FAIL: why", and its exit status (0 when every check passed).
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

struct test_report {
    const char* program;
    int failures;
};

inline void test_check(test_report& r, const char* name, bool ok, const char* fmt = "check failed", ...)
    __attribute__((format(__printf__, 4, 5)));
inline void test_check(test_report& r, const char* name, bool ok, const char* fmt, ...) {
    if (ok) {
        dprintf(1, "TEST %s.%s: ok\n", r.program, name);
        return;
    }
    ++r.failures;
    char why[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof(why), fmt, ap);
    va_end(ap);
    dprintf(1, "TEST %s.%s: FAIL: %s (errno %d)\n", r.program, name, why, errno);
}

inline int test_done(const test_report& r) {
    dprintf(1, "TEST %s: %s\n", r.program, r.failures == 0 ? "all passed" : "FAILED");
    return r.failures == 0 ? 0 : 1;
}

// A deterministic byte stream and its checksum, for data carried through pipes and sockets.
inline uint8_t test_byte(uint32_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 24); }
inline uint32_t test_sum(uint32_t sum, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) sum = (sum << 5 | sum >> 27) ^ p[i];
    return sum;
}
