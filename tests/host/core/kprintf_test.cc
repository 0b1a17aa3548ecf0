// The kprintf engine's conversions, snprintf's bound and count, and bitmask_snprintf.
#include "tests/host/support/hosted.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"

namespace {
// Formats through vsnprintf without the compiler's format checking, so that the kernel's own
// conversions (%D, %q, unknown letters) can be given.
std::string S(const char* fmt, ...) {
    // Each expected text is far shorter than this, so the bound does not come into play and the
    // count below must equal the length.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Checks the returned count for each string formatted here, so the tables below test the count
    // as well as the text.
    EXPECT_EQ(n, static_cast<int>(strlen(buf))) << fmt;
    return buf;
}

// Skips the compiler's format check as S does, but takes the caller's size and returns the raw
// count, so that cut-off output can be tested.
int snprintf_unchecked(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// `got` is filled while the table is being built, so all the formatting is done before the first
// comparison.
struct fmt_case {
    std::string got;
    const char* want;
};

TEST(kprintf, widths_precisions_and_flags) {
    // A precision turns off zero padding, so %08.3d of 7 is 007 behind spaces. A negative * width
    // means left-justified, and a negative * precision counts as none given. A plus sign wins over
    // a space, and both are ignored for unsigned values.
    const fmt_case cases[] = {
        {S("%5d", -42), "  -42"},
        {S("%-5d|", -42), "-42  |"},
        {S("%05d", -42), "-0042"},
        {S("%-05d|", -42), "-42  |"},
        {S("%.3d", 7), "007"},
        {S("[%.0d]", 0), "[]"},
        {S("[%3.0d]", 0), "[   ]"},
        {S("%08.3d", 7), "     007"},
        {S("%*d", 6, 42), "    42"},
        {S("%*d|", -6, 42), "42    |"},
        {S("%.*d", -1, 42), "42"},
        {S("%.*d", 4, 42), "0042"},
        {S("%+d %+d % d %+ d", 5, -5, 5, 5), "+5 -5  5 +5"},
        {S("%+u % u", 5u, 5u), "5 5"},
        {S("%d %d", INT32_MIN, INT32_MAX), "-2147483648 2147483647"},
        {S("%i %u", -1, -1), "-1 4294967295"},
        {S("%c|%3c|%-3c|", 'A', 'B', 'C'), "A|  B|C  |"},
    };
    for (size_t i = 0; i < array_count(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(kprintf, bases_and_alternate_forms) {
    // The alternate form adds no 0x to zero. In octal the leading 0 counts toward the precision,
    // so %#.3o of 8 is 010 and not 0010. Zero padding goes between the 0x and the digits, and the
    // prefix counts in the width.
    const fmt_case cases[] = {
        {S("%x %X %o", 0xbeefu, 0xbeefu, 8u), "beef BEEF 10"},
        {S("%#x", 0u), "0"},
        {S("%#x %#X", 255u, 255u), "0xff 0XFF"},
        {S("%#o %#o", 8u, 0u), "010 0"},
        {S("%#.3o", 8u), "010"},
        {S("%#5x|%#-6x|%#06x", 255u, 255u, 255u), " 0xff|0xff  |0x00ff"},
        {S("%p", static_cast<void*>(nullptr)), "0x0"},
        {S("%p", reinterpret_cast<void*>(0xc0100000u)), "0xc0100000"},
        {S("%12p|", reinterpret_cast<void*>(0x1234u)), "      0x1234|"},
        {S("%D %U %O", -7, 4000000000u, 8u), "-7 4000000000 10"},
    };
    for (size_t i = 0; i < array_count(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(kprintf, sizes) {
    // h cuts the argument to 16 bits before printing: 0x18000 becomes 0x8000, which is -32768
    // signed and 32768 unsigned.
    const fmt_case cases[] = {
        {S("%qx", 0x123456789abcdef0ull), "123456789abcdef0"},
        {S("%llX", 0xfedcba9876543210ull), "FEDCBA9876543210"},
        {S("%lld %qd", INT64_MIN, -1ll), "-9223372036854775808 -1"},
        {S("%llu", UINT64_MAX), "18446744073709551615"},
        {S("%qo", UINT64_MAX), "1777777777777777777777"},
        {S("%jd %ju", int64_t(-5000000000ll), uint64_t(5000000000ull)), "-5000000000 5000000000"},
        {S("%hd %hu %hx", 0x18000, 0x18000, 0x12345), "-32768 32768 2345"},
        {S("%ld %lx", -1l, 0xffffffffu), "-1 ffffffff"},
        {S("%zu %zd %td", size_t(7), -7, -8), "7 -7 -8"},
        // The first of j, t/z, q/ll, l, h present decides.
        {S("%hld", 0x18000l), "98304"},
        {S("%zqd|%d", -1, 3), "-1|3"},
        {S("%lhd", 0x18000l), "98304"},
        {S("%qhx", 0x1ffffffffull), "1ffffffff"},
    };
    for (size_t i = 0; i < array_count(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(kprintf, strings_and_odd_directives) {
    // With a precision of 3 the engine must stop after three characters and not go looking for a
    // terminator, because none follows in the array.
    char abc[3] = {'a', 'b', 'c'};             // not terminated
    const fmt_case cases[] = {
        {S("%s", static_cast<const char*>(nullptr)), "(null)"},
        {S("%.2s|", "abc"), "ab|"},
        {S("%.3s|", abc), "abc|"},
        {S("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
        {S("100%%"), "100%"},
        {S("%5%|%-3%|"), "    %|%  |"},
        // Unknown conversions print the letter and take no argument.
        {S("%y%d", 5), "y5"},
        {S("%3w|", 5), "  w|"},
        {S("abc%"), "abc"},
        {S("abc%-5"), "abc"},
    };
    for (size_t i = 0; i < array_count(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(kprintf, n_stores_the_count_in_its_size) {
    // The variables start at -1 so that a store of the wrong width shows: a 32-bit store into n64
    // would leave its upper half set.
    int n32 = -1;
    int16_t n16 = -1;
    int64_t n64 = -1;
    int32_t nz = -1;
    EXPECT_EQ(S("abc%n%5d%hn%lln%zn", &n32, 1, &n16, &n64, &nz), "abc    1");
    // Three characters precede the first %n. The %5d field adds five, and as %n prints nothing,
    // the others all see 8.
    EXPECT_EQ(n32, 3);
    EXPECT_EQ(n16, 8);
    EXPECT_EQ(n64, 8);
    EXPECT_EQ(nz, 8);
}

TEST(kprintf, snprintf_bound_and_count) {
    char buf[16];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(snprintf(buf, 4, "abcdef"), 4) << "stored 3, one more counted at the stop";
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'X');

    memset(buf, 'X', sizeof buf);
    // With no room even for a terminator the call fails and leaves the buffer alone.
    EXPECT_EQ(snprintf(buf, 0, "abc"), -1);
    EXPECT_EQ(buf[0], 'X');

    EXPECT_EQ(snprintf(buf, 1, "abc"), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(snprintf(buf, 4, "abc"), 3) << "exact fit";
    EXPECT_STREQ(buf, "abc");
    // A field counts whole before it is cut.
    EXPECT_EQ(snprintf(buf, 4, "%5d", 42), 6);
    // The field is five wide and is counted whole, and the stop adds one, which makes 6. Of its
    // text only three leading spaces fit.
    EXPECT_STREQ(buf, "   ");
    // Two plain characters, the whole four of the string and one for the stop. Five characters
    // fit, so output ends inside the string and g and h are not reached.
    EXPECT_EQ(snprintf_unchecked(buf, 6, "ab%sgh", "cdef"), 2 + 4 + 1);
    EXPECT_STREQ(buf, "abcde");

    char big[32];
    EXPECT_EQ(sprintf(big, "%s-%d", "x", 12), 4);
    EXPECT_STREQ(big, "x-12");
}

TEST(kprintf, memory_output_end_pointer) {
    // On a normal finish the end pointer moves past the output; on overflow it stays.
    char buf[8];
    // On entry the end pointer marks the last position, which is kept free for the terminator.
    char* end = buf + 7;
    // The format has no conversions, so this empty argument list is not read.
    va_list none{};
    EXPECT_EQ(kprintf("abc", TOBUFONLY, &end, buf, none), 3);
    EXPECT_EQ(end, buf + 3);
    end = buf + 2;
    // The count is 3 here too, though only two characters fit before the end. The pointer left in
    // place is what tells the overflow apart.
    EXPECT_EQ(kprintf("abc", TOBUFONLY, &end, buf, none), 3);
    EXPECT_EQ(end, buf + 2);
}

TEST(bitmask_snprintf, old_and_new_forms) {
    // In the old form the first byte is the base, 16 here, and each name follows its bit number
    // counted from 1. 0xc0 has bits 8 and 7 set, which gives invld and abnrml in the order of the
    // format.
    const char fdc_st0[] = "\20\10invld\7abnrml\6seek_cmplt\5drv_chck\4drive_rdy\3top_head";
    // The new form counts bits from 0. The field starts at bit 1 and is three bits wide, so 0x5
    // gives 2 and prints =two after the number. For 0xb it is 5, and the : entry adds its text
    // without an equals sign.
    const char newfmt[] = "\177\20b\0lsb\0f\1\3fld\0=\0zero\0=\2two\0:\5five\0\0";
    // F describes a field without printing a name or number for it, so the matching text follows
    // the value directly.
    const char quiet[] = "\177\20F\0\4:\3three\0\0";
    struct {
        uint64_t value;
        const char* fmt;
        size_t size;
        const char* want;
    } cases[] = {
        {0xc0, fdc_st0, 64, "c0<invld,abnrml>"},
        {0x04, fdc_st0, 64, "4<top_head>"},
        {0x01, fdc_st0, 64, "1"},
        {0, fdc_st0, 64, "0"},
        {0, newfmt, 64, "0<fld=0=zero>"},
        {0x5, newfmt, 64, "5<lsb,fld=2=two>"},
        {0xb, newfmt, 64, "b<lsb,fld=5five>"},
        {0x3, quiet, 64, "3three"},
        {0xc0, "\12\10invld\7abnrml", 64, "192<invld,abnrml>"},
        {8, "\10\4bit", 64, "10<bit>"},
        {0xc0, "\7\10invld", 64, ""},                              // unknown base
        {0xc0, fdc_st0, 22, ""},                                   // too small
        {~0ull, fdc_st0, 23, "ffffffffffffffff<invld"},            // room runs out
    };
    for (auto& c : cases) {
        char buf[64];
        // Refilled for each case, so that the byte just past the given size shows whether the call
        // kept to its bound.
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(bitmask_snprintf(c.value, c.fmt, buf, c.size), buf);
        EXPECT_STREQ(buf, c.want) << c.want;
        // When the size is the whole array there is no byte behind it to look at.
        if (c.size < sizeof buf) {
            EXPECT_EQ(buf[c.size], 'X') << "wrote past the buffer: " << c.want;
        }
    }
}
}  // namespace
