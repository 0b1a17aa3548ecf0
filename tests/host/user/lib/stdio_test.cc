// Streams: output is held until a flush, a full buffer or (line-buffered) a newline; an
// unbuffered stream writes at once; input is read in blocks and handed out by line, with
// pushback.
#include <gtest/gtest.h>

#include <string>

#include "ulib_test.h"

namespace {

constexpr int io_full = 0, io_line = 1, io_none = 2;

TEST(ulib_stdio, buffered_output_waits_for_a_flush_or_a_full_buffer) {
    ulib_fake_reset();
    ulib_FILE* f = ulib_fdopen(3, "w");
    ASSERT_NE(f, nullptr);
    ulib_fprintf(f, "hello %d\n", 42);
    EXPECT_EQ(ulib_fake.written[3], "");                   // fully buffered: a newline is no flush
    ulib_fflush(f);
    EXPECT_EQ(ulib_fake.written[3], "hello 42\n");
    // More than the buffer: the buffer is filled and written, the rest goes straight out.
    ulib_fputs("ab", f);
    int writes = ulib_fake.writes[3];
    std::string big(3000, 'x');
    ulib_fputs(big.c_str(), f);
    EXPECT_EQ(ulib_fake.written[3], "hello 42\nab" + big);
    EXPECT_EQ(ulib_fake.writes[3], writes + 2);
    ulib_fputs("tail", f);
    ulib_fclose(f);
    EXPECT_EQ(ulib_fake.written[3], "hello 42\nab" + big + "tail");
}

TEST(ulib_stdio, line_buffered_output_flushes_at_each_newline) {
    ulib_fake_reset();
    ulib_FILE* f = ulib_fdopen(4, "w");
    ulib_setvbuf(f, nullptr, io_line, 0);
    ulib_fputs("partial", f);
    EXPECT_EQ(ulib_fake.written[4], "");
    ulib_fputs(" line\nnext", f);
    EXPECT_EQ(ulib_fake.written[4], "partial line\nnext");  // the whole buffer goes with it
    ulib_fclose(f);
}

TEST(ulib_stdio, unbuffered_output_writes_every_call) {
    ulib_fake_reset();
    ulib_fprintf(ulib_stderr, "a%sc", "b");
    ulib_fputs("d", ulib_stderr);
    EXPECT_EQ(ulib_fake.written[2], "abcd");
    EXPECT_EQ(ulib_fake.writes[2], 4);                     // "a", "b", "c", "d"
    ulib_FILE* f = ulib_fdopen(5, "w");
    ulib_setvbuf(f, nullptr, io_none, 0);
    ulib_fputs("now", f);
    EXPECT_EQ(ulib_fake.written[5], "now");
    ulib_fclose(f);
    (void)io_full;
}

TEST(ulib_stdio, input_by_lines_across_short_reads_with_pushback) {
    ulib_fake_reset();
    ulib_fake.input = "first line\nsecond\nlast without newline";
    ulib_fake.read_chunk = 5;                              // a terminal hands out bits
    ulib_FILE* f = ulib_fdopen(0, "r");
    char buf[64];
    ASSERT_NE(ulib_fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "first line\n");
    EXPECT_EQ(ulib_fgetc(f), 's');
    EXPECT_EQ(ulib_ungetc('S', f), 'S');
    ASSERT_NE(ulib_fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "Second\n");
    ASSERT_NE(ulib_fgets(buf, 5, f), nullptr);             // a short buffer: 4 bytes and NUL
    EXPECT_STREQ(buf, "last");
    ASSERT_NE(ulib_fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, " without newline");
    EXPECT_EQ(ulib_fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_EQ(ulib_fgetc(f), -1);
}

}  // namespace
