// Output processing of single characters, the water marks and the kernel printer's entry.
#include "tests/host/tty/tty_fixture.h"

namespace {
using tty_test::tty_fixture;

// Feeds characters one at a time to the terminal's output path and compares what reaches the
// output queue with the expected text. The send helper requires -1 for each byte, which means the
// character was taken, so tests that expect a refusal call emit directly. Reading the output also
// empties it, so each check sees only what was written since the previous one.
struct tty_output : tty_fixture {
    std::string send(const std::string& s) {
        for (unsigned char c : s) EXPECT_EQ(emit(c), -1);
        return output();
    }
};

TEST_F(tty_output, output_processing) {
    struct out_case { const char* name; uint32_t oflag; int start_col; std::string in, out; int col; };
    const out_case cases[] = {
        {"newline adds a return", OPOST | ONLCR, 5, "\n", "\r\n", 0},
        {"tab expands to the next stop", OPOST | OXTABS, 3, "\t", "     ", 8},
        {"tab kept without OXTABS", OPOST, 3, "\t", "\t", 8},
        {"return as newline", OPOST | OCRNL, 4, "\r", "\n", 4},
        {"no return at column 0", OPOST | ONOCR, 0, "\r", "", 0},
        {"return elsewhere", OPOST | ONOCR, 2, "\r", "\r", 0},
        {"EOT dropped", OPOST | ODROPEOT, 0, "\x04", "", 0},
        {"backspace stops at 0", OPOST, 1, "\b\b", "\b\b", 0},
        {"newline with ONLRET", OPOST | ONLRET, 6, "\n", "\n", 0},
        {"no processing without OPOST", ONLCR | OXTABS, 0, "\n\t", "\n\t", 0},
    };
    for (const auto& c : cases) {
        tp->tty_modes.c_oflag = c.oflag;
        // The start column is set by hand because tab width and several return rules depend on it:
        // from column 3 a tab becomes 5 spaces and ends at 8.
        tp->output_column = static_cast<int16_t>(c.start_col);
        EXPECT_EQ(send(c.in), c.out) << c.name;
        EXPECT_EQ(tp->output_column, c.col) << c.name;
    }
}

// A refused character comes back as the return value so that the caller can send it again. The tab
// needs 8 spaces from column 0, 4 go in, and the column stays at 4, so a retry would need only the
// other 4.
TEST_F(tty_output, full_queue_hands_the_character_back) {
    std::vector<uint8_t> fill(1020, 'f');
    ASSERT_EQ(b_to_q(fill.data(), 1020, &tp->output_queue), 0);
    tp->output_column = 0;
    EXPECT_EQ(emit('\t'), '\t') << "4 of 8 spaces fit";
    EXPECT_EQ(tp->output_column, 4);
    EXPECT_EQ(emit('a'), 'a');
    // The queue is still full here, so -1 can only mean that the character was discarded, not
    // queued.
    tp->tty_modes.c_lflag |= FLUSHO;
    EXPECT_EQ(emit('b'), -1) << "FLUSHO drops";
}

TEST_F(tty_output, water_marks) {
    struct mark_case { int32_t speed; int low, high; };
    // The figures fit a tenth of the speed as characters per second: 1200 gives 120, half of it is
    // the low mark 60, and their sum 180 is rounded up to 208, a multiple of 52. At 9600 the half,
    // 480, is held at 256.
    const mark_case cases[] = {
        {0, 32, 104}, {9600, 256, 1248}, {115200, 256, 2080}, {1200, 60, 208}, {-5000, 32, 2080},
    };
    for (const auto& c : cases) {
        tp->tty_modes.c_ospeed = c.speed;
        tty_set_water_marks(tp);
        EXPECT_EQ(tp->low_water, c.low) << c.speed;
        EXPECT_EQ(tp->high_water, c.high) << c.speed;
    }
}

TEST_F(tty_output, tputchar_needs_an_open_terminal_with_carrier) {
    EXPECT_EQ(tputchar('\n', tp), 0);
    EXPECT_EQ(output(), "\r\r\n");
    tp->tty_state &= ~TTY_CARRIER;
    EXPECT_EQ(tputchar('x', tp), -1);
    EXPECT_EQ(output(), "");
    // Plain assignment leaves carrier as the one state bit set, so this refusal comes from the
    // terminal not being open.
    tp->tty_state = TTY_CARRIER;
    EXPECT_EQ(tputchar('x', tp), -1);
}

TEST_F(tty_output, status_line_without_a_session) {
    ttyinfo(tp);
    EXPECT_EQ(output(), "load: 0.00 not a controlling terminal\r\r\n");
    tp->tty_session = &session0;
    ttyinfo(tp);
    EXPECT_EQ(output(), "load: 0.00 no foreground process group\r\r\n");
}

}  // namespace
