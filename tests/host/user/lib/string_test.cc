// String, memory and number routines: the edge cases where hand-written versions go wrong
// (overlap, lengths not a multiple of four, unaligned pointers, truncation, bytes above
// 0x7f, overflow and base prefixes).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ulib_test.h"

namespace {

// Compares the library's copies and fills with the host's over the whole 64-byte array, so a write
// just outside the target fails too. The source starts at offset 3 while the destination moves
// from 0 to 3, which covers equal and different alignments. The largest access ends at byte 42.
TEST(ulib_string, memcpy_memset_memmove_at_every_alignment_and_length) {
    for (size_t off = 0; off < 4; ++off)
        for (size_t n = 0; n < 40; ++n) {
            unsigned char src[64], dst[64], want[64];
            for (size_t i = 0; i < sizeof(src); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
            std::memset(dst, 0xee, sizeof(dst));
            std::memcpy(want, dst, sizeof(dst));
            std::memcpy(want + off, src + 3, n);
            EXPECT_EQ(ulib_memcpy(dst + off, src + 3, n), dst + off);
            ASSERT_EQ(std::memcmp(dst, want, sizeof(dst)), 0) << "memcpy off " << off << " n " << n;

            // The expected array carries on from the copy above, so the fill is checked on top of
            // the copied bytes.
            std::memset(want + off, 0xa5, n);
            EXPECT_EQ(ulib_memset(dst + off, 0x1a5, n), dst + off);     // only the low byte
            ASSERT_EQ(std::memcmp(dst, want, sizeof(dst)), 0) << "memset off " << off << " n " << n;
        }
    // Overlap both ways.
    for (int shift : {-5, -1, 1, 3, 8}) {
        // Each shift is smaller than the 12 bytes moved, so source and target overlap. Moving down
        // needs a forward copy and moving up a backward one; the targets, from 5 to 29, stay
        // inside the buffer.
        char buf[32], want[32];
        for (int i = 0; i < 32; ++i) buf[i] = want[i] = static_cast<char>('a' + i % 26);
        std::memmove(want + 10 + shift, want + 10, 12);
        ulib_memmove(buf + 10 + shift, buf + 10, 12);
        EXPECT_EQ(std::string(buf, 32), std::string(want, 32)) << "shift " << shift;
    }
}

TEST(ulib_string, comparisons_treat_bytes_as_unsigned) {
    // As a signed char 0xe9 is -23 and would sort before the letter a; as unsigned it is 233 and
    // sorts after it.
    EXPECT_LT(ulib_strcmp("a", "\xe9"), 0);
    EXPECT_GT(ulib_memcmp("\x80", "\x7f", 1), 0);
    EXPECT_EQ(ulib_strcmp("abc", "abc"), 0);
    EXPECT_LT(ulib_strcmp("ab", "abc"), 0);
    EXPECT_EQ(ulib_strncmp("abcx", "abcy", 3), 0);
    EXPECT_NE(ulib_strncmp("abcx", "abcy", 4), 0);
    EXPECT_EQ(ulib_strncmp("ab", "ab\0x", 10), 0);         // stops at the terminator
}

// The return value is the length the full result would have had, so a value not below the buffer
// size means truncation: hi plus there is 7, but only 5 characters fit in 6 bytes.
TEST(ulib_string, strlcpy_and_strlcat_truncate_and_report_the_wanted_length) {
    char buf[6];
    EXPECT_EQ(ulib_strlcpy(buf, "hello world", sizeof(buf)), 11u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(ulib_strlcpy(buf, "hi", sizeof(buf)), 2u);
    EXPECT_EQ(ulib_strlcat(buf, "there", sizeof(buf)), 7u);
    EXPECT_STREQ(buf, "hithe");
    // A destination with no terminator in its size is left alone.
    char full[4] = {'a', 'b', 'c', 'd'};
    // With no terminator found, the destination counts as its full size, 4, and the 2 source
    // characters bring the result to 6.
    EXPECT_EQ(ulib_strlcat(full, "xy", sizeof(full)), 6u);
    EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
    EXPECT_EQ(ulib_strlcpy(buf, "x", 0), 1u);
}

TEST(ulib_string, searching_and_splitting) {
    const char* s = "a/b/c";
    EXPECT_EQ(ulib_strchr(s, '/'), s + 1);
    EXPECT_EQ(ulib_strrchr(s, '/'), s + 3);
    EXPECT_EQ(ulib_strchr(s, '\0'), s + 5);                // the terminator is found
    EXPECT_EQ(ulib_strchr(s, 'x'), nullptr);
    // The first attempt matches ab and fails at c, so the search has to start again further on.
    EXPECT_STREQ(ulib_strstr("abcabd", "abd"), "abd");
    EXPECT_EQ(ulib_strstr("abcab", "abd"), nullptr);
    EXPECT_EQ(ulib_strstr(s, ""), s);

    // A writable array is needed because the tokenizer puts terminators over the separators. Runs
    // of separators count as one, and those at either end yield no empty token.
    char text[] = "  one,two,, three ";
    char* save = nullptr;
    std::vector<std::string> toks;
    for (char* t = ulib_strtok_r(text, " ,", &save); t != nullptr; t = ulib_strtok_r(nullptr, " ,", &save))
        toks.push_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"one", "two", "three"}));

    char fields[] = "a::b";
    char* p = fields;
    std::vector<std::string> parts;
    while (char* f = ulib_strsep(&p, ":")) parts.push_back(f);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "", "b"}));      // empty fields kept
}

// One conversion with its expected value, error number and consumed length. The length counts from
// the start of the text, leading blanks and sign included, so the two blanks, minus and two digits
// of the -17 case make 5. With no valid digits it is 0.
struct strtol_case {
    const char* text;
    int base;
    long want;
    size_t consumed;
    int want_errno;
};
// The LONG_MAX and LONG_MIN rows assume a 32-bit long. The smallest value must convert without an
// error although its magnitude is one more than LONG_MAX.
constexpr strtol_case strtol_cases[] = {
    {"42", 10, 42, 2, 0},
    {"  -17xyz", 10, -17, 5, 0},
    {"0x1F", 0, 31, 4, 0},
    {"0x", 0, 0, 1, 0},                    // "0" then an x that is not a prefix
    {"0755", 0, 493, 4, 0},
    {"z", 36, 35, 1, 0},
    {"2147483647", 10, LONG_MAX, 10, 0},
    {"2147483648", 10, LONG_MAX, 10, 34},  // ERANGE
    {"-2147483648", 10, LONG_MIN, 11, 0},
    {"-2147483649", 10, LONG_MIN, 11, 34},
    {"", 10, 0, 0, 0},
    {"+", 10, 0, 0, 0},
    {"12", 1, 0, 0, 22},                   // EINVAL
};

TEST(ulib_string, strtol_table) {
    for (const auto& c : strtol_cases) {
        // Cleared for each row because a successful conversion need not reset it, and the error
        // from an earlier row would otherwise be seen here.
        ulib_errno = 0;
        char* end = nullptr;
        long v = ulib_strtol(c.text, &end, c.base);
        EXPECT_EQ(v, c.want) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
        EXPECT_EQ(ulib_errno, c.want_errno) << c.text;
    }
    ulib_errno = 0;
    EXPECT_EQ(ulib_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);
    EXPECT_EQ(ulib_errno, 0);
    EXPECT_EQ(ulib_strtoul("4294967295", nullptr, 10), 4294967295ul);
    // One above the largest 32-bit value saturates and sets the range error checked next; the call
    // before it must convert exactly.
    EXPECT_EQ(ulib_strtoul("4294967296", nullptr, 10), ULONG_MAX);
    EXPECT_EQ(ulib_errno, 34);
}

}  // namespace
