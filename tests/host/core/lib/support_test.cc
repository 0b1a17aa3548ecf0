// Pattern matching, the random generator, byte scans, assertions and the error stubs.
#include "tests/host/support/hosted.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"

namespace {
TEST(pattern_match, results_and_end_positions) {
    struct {
        const char* string;
        const char* pattern;
        // 2 means the pattern matches the whole string, 1 that it matches a leading part, 0 no
        // match, and -1 a class that is never closed.
        int want;
        int want_end;                      // offset of *end, -1 not checked
    } cases[] = {
        {"abc", "a*", 2, 3},
        {"abc", "ab", 1, 2},
        {"abc", "abc", 2, 3},
        {"abc", "a[b-d]c", 2, 3},
        {"abc", "a[^b]c", 0, -1},
        {"axc", "a[^b]c", 2, 3},
        {"abc", "a[bc", -1, -1},
        {"-", "[-a]", 2, 1},
        {"a", "[-a]", 2, 1},
        {"b", "[-a]", 0, -1},
        {"-", "[a-]", 2, 1},
        {"abc", "???", 2, 3},
        {"ab", "???", 0, -1},
        {"abc", "x*", 0, -1},
        {"", "*", 2, 0},
        {"", "", 2, 0},
        {"abc", "", 1, 0},
        {"aXbXc", "*X", 1, 4},             // the last partial match wins
        {"hello.c", "*.c", 2, 7},
        {"hello.h", "*.c", 0, -1},
        {"abc", "*[x", -1, -1},
        {"\xe9t\xe9", "[\xe0-\xef]t?", 2, 3},   // unsigned bytes
        {"a", "[]", 0, -1},                // "[]" is an empty class: it closes at once
        {"a", "[^]", 2, 1},
        {"]", "[]]", 0, -1},               // so a "]" right after "[" is no member
        {"]]", "[^]]", 2, 2},
    };
    for (auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(pattern_match(c.string, c.pattern, &end), c.want) << c.string << " ~ " << c.pattern;
        // The end offset is compared just for matches; the rows for no match or a bad pattern
        // carry -1.
        if (c.want_end >= 0) {
            EXPECT_EQ(end - c.string, c.want_end) << c.string << " ~ " << c.pattern;
        }
    }
    EXPECT_EQ(pattern_match("abc", "a*", nullptr), 2) << "no end pointer";
}

// Needs the generator still at seed 1, so a random() call made earlier in the same process would
// shift the sequence and fail the test.
TEST(random, minimal_standard_sequence) {
    // The 10000th value from seed 1 is the generator's published check value.
    EXPECT_EQ(random(), 16807u);
    // Each value is the previous one times 16807 modulo 2^31 - 1; here 16807 * 16807, which is
    // still below the modulus.
    EXPECT_EQ(random(), 282475249u);
    EXPECT_EQ(random(), 1622650073u);
    uint32_t v = 0;
    // Three values are already drawn, so counting from 4 makes the last one the 10000th.
    for (int i = 4; i <= 10000; ++i) v = random();
    EXPECT_EQ(v, 1043618065u);
}

TEST(byte_scan, skip_equal_and_table_scan) {
    const uint8_t a[] = {0xff, 0xff, 0x00, 0xff};
    const uint8_t all[] = {0xff, 0xff, 0xff, 0xff};
    // The result is the number of bytes left from the first mismatch, not its index: 4 - 2 = 2.
    // Zero therefore means no mismatch was found.
    EXPECT_EQ(bytes_skip_equal(0xff, 4, a), 2);
    EXPECT_EQ(bytes_skip_equal(0xff, 4, all), 0);
    EXPECT_EQ(bytes_skip_equal(0x1ff, 4, a), 2) << "low 8 bits of the value";
    EXPECT_EQ(bytes_skip_equal(0, 0, a), 0);
    EXPECT_EQ(bytes_skip_equal(0, 4, a), 4);

    uint8_t table[256] = {};
    table['a'] = 0x1;
    table['b'] = 0x2;
    const uint8_t s[] = {'x', 'b', 'y', 'a', 'z'};
    // The scan stops at the first byte whose table entry shares a bit with the mask and returns
    // the bytes left, that one included. Mask 0x1 stops at 'a', index 3, so 5 - 3 = 2; mask 0x3
    // already stops at 'b', so 4.
    EXPECT_EQ(bytes_scan_table(5, s, table, 0x1), 2);
    EXPECT_EQ(bytes_scan_table(5, s, table, 0x3), 4);
    EXPECT_EQ(bytes_scan_table(5, s, table, 0x4), 0);
    EXPECT_EQ(bytes_scan_table(5, s, table, 0x102), 4) << "low 8 bits of the mask";
    EXPECT_EQ(bytes_scan_table(0, s, table, 0xff), 0);
}

TEST(kernel_assertion_failed, panics_with_the_expression_file_and_line) {
    // The first argument brings its own trailing space, as it is put directly before "assertion"
    // in the message.
    EXPECT_EQ(hosted::expect_panic([] { kernel_assertion_failed("diagnostic ", "vm/x.cc", 42, "p != 0"); }),
              "kernel diagnostic assertion \"p != 0\" failed: file \"vm/x.cc\", line 42\n");
}

struct some_switch {
    int (*open)(uint32_t, int, int, void*);
    long (*read)(uint32_t, void*);
    void (*stop)(void*, int);
    int (*poll)();
};
// constinit makes the build fail unless each stub converts to its slot's pointer type in a
// constant expression, so the table needs no start-up code.
constinit const some_switch stubs = {.open = enodev, .read = enxio, .stop = nullop, .poll = eopnotsupp};

TEST(error_stubs, fill_slots_of_any_signature) {
    // The expected results are BSD error numbers written out, because the host's may differ:
    // ENOSYS is 78 here but 38 on Linux.
    EXPECT_EQ(stubs.open(0, 0, 0, nullptr), 19);
    EXPECT_EQ(stubs.read(0, nullptr), 6);
    stubs.stop(nullptr, 0);
    EXPECT_EQ(stubs.poll(), 45);
    int (*tty)(int) = enotty;
    int (*sys)(void*) = enosys;
    EXPECT_EQ(tty(1), 25);
    EXPECT_EQ(sys(nullptr), 78);
    EXPECT_EQ(nullop(1, 2), 0);
    EXPECT_EQ(enodev(), 19);
}
}  // namespace
