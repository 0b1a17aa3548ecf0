// Numbers in words: the start-up and memory-disk messages' byte counts.
#include "tests/host/support/hosted.h"

#include "core/format_bytes.h"

namespace {
TEST(format_bytes, counts_in_words) {
    struct bytes_case { uint64_t bytes; size_t len; const char* want; int rv; };
    const bytes_case cases[] = {
        {4194304, 9, "4096 KB", 7},              // divided until it fits 5 digits
        {500, 9, "500", 5},                      // fits undivided: bare, " B" removed
        {99999, 9, "99999", 7},
        {100000, 9, "97 KB", 5},
        {1474560, 9, "1440 KB", 7},              // the floppy-sized memory disk
        {536870912, 9, "512 MB", 6},
        {0, 4, "0", 3},                          // the shortest buffer that holds a number
        {UINT64_MAX, 64, "18446744073709551615", 22},   // a long buffer never divides
        {UINT64_MAX, 9, "16383 PB", 8},
    };
    for (const bytes_case& c : cases) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(format_bytes(buf, c.len, c.bytes), c.rv) << c.bytes << " in " << c.len;
        EXPECT_STREQ(buf, c.want) << c.bytes << " in " << c.len;
    }
}

TEST(format_scaled, refusals_leave_an_empty_buffer) {
    char buf[16];
    struct refusal { const char* name; size_t len; const char* suffix; uint64_t divisor; };
    const refusal cases[] = {
        {"no room for digit, blank, prefix and suffix", 3, "B", 1024},
        {"no room with a longer suffix", 5, "bps", 1000},
        {"no suffix", 16, nullptr, 1024},
        {"a divisor of 0 would divide by zero", 16, "B", 0},
        {"a divisor of 1 would never shrink the number", 16, "B", 1},
    };
    for (const refusal& c : cases) {
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(format_scaled(buf, c.len, 123456789, c.suffix, c.divisor), -1) << c.name;
        EXPECT_EQ(buf[0], '\0') << c.name;
    }
    EXPECT_EQ(format_scaled(nullptr, 16, 1, "B", 1024), -1);
    EXPECT_EQ(format_scaled(buf, 0, 1, "B", 1024), -1);
    EXPECT_EQ(buf[0], '\0');
    // A general suffix keeps its blank when no division was needed.
    EXPECT_EQ(format_scaled(buf, sizeof buf, 2500, "bps", 1000), 8);
    EXPECT_STREQ(buf, "2500 bps");
    EXPECT_EQ(format_scaled(buf, 8, 2500000, "bps", 1000), 6);
    EXPECT_STREQ(buf, "2 Mbps");
    // Division stops at the last prefix, E, however small the divisor: the text is too long
    // for the buffer then (the result is not below the length), but no byte past the prefixes is read.
    EXPECT_GE(format_scaled(buf, 5, 1u << 20, "B", 2), 5);
    EXPECT_STREQ(buf, "1638");
    EXPECT_EQ(format_scaled(buf, sizeof buf, 1u << 20, "B", 2), 9);
    EXPECT_STREQ(buf, "1048576 B");
}
}  // namespace
