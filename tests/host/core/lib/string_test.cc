// String and memory routines: overlap handling, bounds and termination.
#include "tests/host/support/hosted.h"

#include "core/lib/libkern.h"

namespace {
TEST(memory, copy_set_and_move_over_sizes_and_offsets) {
    // Every length 0..40 at every source and destination offset 0..3, overlapping both ways.
    for (size_t n = 0; n <= 40; ++n)
        for (size_t so = 0; so < 4; ++so)
            for (size_t dof = 0; dof < 4; ++dof) {
                // The longest case ends at index 43 (offset 3 plus length 40), so at least 21
                // bytes stay past the range to show an overrun.
                uint8_t src[64], dst[64], want[64];
                // Multiplying by the odd 7 gives 64 different bytes, none equal to the 0xee fill,
                // so a shifted or missing byte shows up.
                for (int i = 0; i < 64; ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
                memset(dst, 0xee, sizeof dst);
                memcpy(dst + dof, src + so, n);
                for (size_t i = 0; i < 64; ++i) {
                    // With so=1, dof=2 and n=3, dst[2..4] must hold src[1..3] and the other bytes
                    // must still be 0xee.
                    uint8_t w = i >= dof && i < dof + n ? src[so + i - dof] : 0xee;
                    ASSERT_EQ(dst[i], w) << "memcpy n=" << n << " so=" << so << " do=" << dof;
                }
                uint8_t before[64];
                memcpy(before, dst, 64);
                // The fill value is converted to unsigned char, so 0x15a must store 0x5a.
                EXPECT_EQ(memset(dst + dof, 0x15a, n), dst + dof);
                for (size_t i = 0; i < 64; ++i)
                    ASSERT_EQ(dst[i], i >= dof && i < dof + n ? 0x5a : before[i]) << "memset n=" << n;
                // Overlap: move within one buffer by a shift of +-(1..7).
                for (int shift = -7; shift <= 7; ++shift) {
                    uint8_t buf[64];
                    for (int i = 0; i < 64; ++i) buf[i] = static_cast<uint8_t>(i);
                    memcpy(want, buf, 64);
                    // from is 8..11 and to is 1..18, so even 40 bytes end by index 58 and stay
                    // inside the buffer. A negative shift wraps in size_t arithmetic and still
                    // gives the right index.
                    size_t from = 8 + so, to = from + shift;
                    // The expected bytes are read from buf before memmove changes it, so this
                    // plain forward loop is right for overlapping ranges too.
                    for (size_t i = 0; i < n; ++i) want[to + i] = buf[from + i];
                    EXPECT_EQ(memmove(buf + to, buf + from, n), buf + to);
                    ASSERT_EQ(memcmp(buf, want, 64), 0) << "memmove n=" << n << " shift=" << shift;
                }
            }
}

TEST(memory, compare_and_search) {
    // The standard fixes the sign of the result and not its size, hence the test against zero.
    EXPECT_EQ(memcmp("abc", "abd", 3) < 0, true);
    EXPECT_EQ(memcmp("abc", "abd", 2), 0);
    EXPECT_GT(memcmp("\xff", "\x01", 1), 0) << "bytes compare unsigned";
    const char s[] = "hello";
    EXPECT_EQ(memchr(s, 'l', 5), s + 2);
    // The 'o' is at index 4, one past the four bytes searched.
    EXPECT_EQ(memchr(s, 'o', 4), nullptr);
}

TEST(strings, copy_concatenate_and_bound) {
    char buf[8];
    struct {
        const char* src;
        size_t size;
        // The return value is the full source length, not the number copied: 10 for a ten-letter
        // source of which seven letters fit. A result of at least size means truncation.
        size_t want_ret;
        const char* want;
    } lcpy[] = {
        {"abc", 8, 3, "abc"}, {"abcdefghij", 8, 10, "abcdefg"}, {"abcdefg", 8, 7, "abcdefg"}, {"", 8, 0, ""},
    };
    for (auto& c : lcpy) {
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(strlcpy(buf, c.src, c.size), c.want_ret) << c.src;
        EXPECT_STREQ(buf, c.want) << c.src;
    }
    memset(buf, 'X', sizeof buf);
    // Size 0 leaves no room even for the terminator, so nothing is written, yet the source length
    // is still returned.
    EXPECT_EQ(strlcpy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], 'X');

    strcpy(buf, "ab");
    // The result is the length wanted, 2 + 8 = 10, while seven characters and the terminator fit.
    EXPECT_EQ(strlcat(buf, "cdefghij", sizeof buf), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    memset(buf, 'X', sizeof buf);
    // With no terminator in the 8 bytes, the destination length counts as the size: 8 + 2.
    EXPECT_EQ(strlcat(buf, "yz", sizeof buf), sizeof buf + 2) << "unterminated destination";

    char pad[6];
    memset(pad, 'X', sizeof pad);
    strncpy(pad, "ab", 5);
    EXPECT_EQ(memcmp(pad, "ab\0\0\0X", 6), 0);
    strncpy(pad, "abcdefg", 3);
    // The two zero bytes after "abc" are left from the previous call's padding; this call writes
    // three bytes.
    EXPECT_EQ(memcmp(pad, "abc\0\0X", 6), 0) << "no terminator when the source is longer";

    char cat[16] = "one";
    EXPECT_STREQ(strcat(cat, "two"), "onetwo");
}

TEST(strings, lengths_comparisons_and_search) {
    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("abc"), 3u);
    EXPECT_EQ(strnlen("abcdef", 4), 4u);
    EXPECT_EQ(strnlen("ab", 4), 2u);
    EXPECT_EQ(strcmp("abc", "abc"), 0);
    EXPECT_LT(strcmp("ab", "abc"), 0);
    EXPECT_GT(strcmp("\xe9", "a"), 0) << "unsigned";
    EXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
    EXPECT_NE(strncmp("abcx", "abcy", 4), 0);
    const char* s = "a/b/c";
    EXPECT_EQ(strchr(s, '/'), s + 1);
    EXPECT_EQ(strrchr(s, '/'), s + 3);
    EXPECT_EQ(strchr(s, 0), s + 5);
    EXPECT_EQ(strrchr(s, 'x'), nullptr);
    // Bit positions count from 1, with 0 for no bit set: 0x30 has its lowest bit at position 4,
    // giving 5.
    struct { int v, want; } bits[] = {{0, 0}, {1, 1}, {8, 4}, {0x30, 5}, {INT32_MIN, 32}};
    for (auto& b : bits) EXPECT_EQ(ffs(b.v), b.want) << b.v;
}
}  // namespace
