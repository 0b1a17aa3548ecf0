// The printf engine: conversions and flags against the host's printf as an oracle, the
// cases where this library's rules are its own, and truncation by snprintf.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ulib_test.h"

namespace {

// Runs the library's formatter into a fixed buffer and returns the text, so a test can compare it
// with host_fmt, the same wrapper around the host's vsnprintf. Both cut results at 255 characters
// plus the terminator, and the huge-width case relies on that limit.
std::string fmt(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    ulib_vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

std::string host_fmt(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

TEST(ulib_format, integer_conversions_match_the_host_printf) {
    const char* flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "- "};
    const char* widths[] = {"", "1", "6", "12"};
    const char* precs[] = {"", ".0", ".3", ".8"};
    const char convs[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    // The smallest int is written as a subtraction because 2147483648 does not fit an int. It also
    // catches code that negates the value as a signed int before taking its digits.
    const int values[] = {0, 1, -1, 7, 255, -2147483647 - 1, 2147483647, 123456, -98765};
    for (const char* fl : flags)
        for (const char* w : widths)
            for (const char* p : precs)
                for (char c : convs)
                    for (int v : values) {
                        std::string f = std::string("[%") + fl + w + p + c + "]";
                        ASSERT_EQ(fmt(f.c_str(), v), host_fmt(f.c_str(), v)) << f << " " << v;
                    }
}

TEST(ulib_format, length_modifiers_match_the_host_printf) {
    // 4294967296 has all its low 32 bits clear, so a conversion that dropped the upper half would
    // print 0.
    const long long big[] = {0, -1, 4294967296LL, -9223372036854775807LL - 1, 9223372036854775807LL,
                             1234567890123LL};
    for (long long v : big) {
        for (const char* f : {"%lld", "%llu", "%llx", "%20lld", "%-22llo|", "%+lld", "%.15llX"})
            EXPECT_EQ(fmt(f, v), host_fmt(f, v)) << f << " " << v;
    }
    // The short forms must cut the argument down: %hd keeps 0xabcd and prints -21555, and %hhx
    // prints cd.
    for (const char* f : {"%hd", "%hu", "%hhd", "%hhx", "%ld", "%lx", "%zu", "%zd"})
        EXPECT_EQ(fmt(f, 0x1234abcd), host_fmt(f, 0x1234abcd)) << f;
}

TEST(ulib_format, strings_characters_and_stars_match_the_host_printf) {
    const char* strs[] = {"", "a", "hello", "a longer string here"};
    // Precision cuts the string before the width pads it: %8.2s with hello gives six spaces and
    // he.
    for (const char* s : strs)
        for (const char* f : {"[%s]", "[%10s]", "[%-10s]", "[%.3s]", "[%8.2s]", "[%-8.0s]"})
            EXPECT_EQ(fmt(f, s), host_fmt(f, s)) << f << " '" << s << "'";
    EXPECT_EQ(fmt("[%c%c]", 'x', 'y'), "[xy]");
    EXPECT_EQ(fmt("[%3c|%-3c]", 'x', 'y'), host_fmt("[%3c|%-3c]", 'x', 'y'));
    EXPECT_EQ(fmt("[%*d|%-*d|%.*d]", 5, 42, 4, 7, 3, 9), host_fmt("[%*d|%-*d|%.*d]", 5, 42, 4, 7, 3, 9));
    EXPECT_EQ(fmt("[%*d]", -5, 42), host_fmt("[%*d]", -5, 42));      // negative width: left
    EXPECT_EQ(fmt("[%.*s]", -1, "abc"), "[abc]");                    // negative precision: none
    EXPECT_EQ(fmt("100%%"), "100%");
}

// The result is held as a string by value, because fmt returns a temporary that is gone once the
// table has been built.
struct own_rule_case {
    const char* name;
    std::string got;
    const char* want;
};

// These cases have no host oracle, since the host may print something else for them. An unknown
// conversion is copied through with its percent sign, so the integer passed along with %w or %f is
// never printed.
TEST(ulib_format, rules_of_this_library) {
    const own_rule_case cases[] = {
        {"null string", fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
        {"pointer", fmt("%p", reinterpret_cast<void*>(0xbfbfe000u)), "0xbfbfe000"},
        {"null pointer", fmt("%p", static_cast<void*>(nullptr)), "0"},
        {"unknown conversion copied", fmt("a%wb", 1), "a%wb"},
        {"truncated conversion copied", fmt("abc%"), "abc%"},
        {"floating point not converted", fmt("%f", 1), "%f"},
        {"huge width fills the buffer", std::to_string(fmt("%99999999d", 1).size()), "255"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ulib_format, snprintf_truncates_and_returns_the_full_length) {
    char buf[8];
    // The filler makes a missing terminator or a stray write visible; zeroed memory would hide
    // both.
    std::memset(buf, 'x', sizeof(buf));
    // The full text is 6 + 1 + 5 = 12 characters, of which 7 fit beside the terminator. A return
    // value not below the buffer size is how a caller detects truncation.
    EXPECT_EQ(ulib_snprintf(buf, sizeof(buf), "%s-%d", "abcdef", 12345), 12);
    EXPECT_STREQ(buf, "abcdef-");
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(ulib_snprintf(buf, 0, "%d", 123), 3);
    EXPECT_EQ(buf[0], 'x');                                // size 0: nothing written
    EXPECT_EQ(ulib_snprintf(buf, 1, "%d", 123), 3);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(ulib_snprintf(buf, sizeof(buf), "%s", "1234567"), 7);
    EXPECT_STREQ(buf, "1234567");                          // exactly fits with its terminator
}

}  // namespace
