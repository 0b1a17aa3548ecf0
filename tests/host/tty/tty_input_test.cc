// The receive side of the terminal discipline: marked errors, flow-control characters,
// literal next, signals, echo of control characters, erasing (tabs, words, lines), the
// input limit and re-running pending input.
#include "tests/host/tty/tty_fixture.h"

#include "core/signal.h"

namespace {
using tty_test::tty_fixture;

// Tests type characters through ttyinput and then look at three places: the raw queue, the output
// queue (echo, bells and flow-control characters land there) and the pending signals of a process.
// No process runs here, so a posted signal stays in p_siglist until the test clears it.
struct tty_input : tty_fixture {
    // With ICANON and ECHO off, erase and kill characters are queued as data, and the output queue
    // holds just what the input code sends by itself. VMIN 1 with VTIME 0 lets a read return as
    // soon as one byte is there.
    void raw_mode() {
        tp->tty_modes.c_lflag &= ~(ICANON | ECHO);
        tp->tty_modes.c_cc[VMIN] = 1;
        tp->tty_modes.c_cc[VTIME] = 0;
    }
    // Keeps the flag bits beside each byte, which raw() loses when it narrows to char; quoted
    // characters can be told from plain ones here only. The walk does not consume the queue.
    std::vector<int> raw_chars() {
        std::vector<int> v;
        int c;
        for (uint8_t* p = clist_first_char(&tp->raw_queue, &c); p != nullptr;
             p = clist_next_char(&tp->raw_queue, p, &c))
            v.push_back(c);
        return v;
    }
    // A foreground member that signals reach (it has this terminal as controlling terminal).
    proc* foreground_member() {
        proc* p = hosted::proc_make(50);
        p->p_flag |= P_CONTROLT;
        p->p_pgrp->pg_jobc = 1;             // not orphaned: stop signals are posted
        // Keyboard signals go to the terminal's foreground group, so the group and its session
        // must both be set before a test types a signal character.
        tp->foreground_group = p->p_pgrp;
        tp->tty_session = p->p_pgrp->pg_session;
        return p;
    }
};

TEST_F(tty_input, marked_errors_and_doubled_255) {
    constexpr int Q = CHAR_QUOTED;
    struct mark_case {
        const char* name;
        uint32_t iflag;
        int c;
        std::vector<int> want;
    };
    // Under PARMRK an error reaches the reader as 255, 0, character, so a genuine 255 is doubled
    // to stay distinct. With ISTRIP it becomes 0xff & 0x7f = 0x7f, which cannot be mistaken for a
    // mark and is queued once, unquoted.
    const mark_case cases[] = {
        {"255 doubled under PARMRK and INPCK", PARMRK | INPCK, 0xff, {0xff | Q, 0xff | Q}},
        {"255 plain with ISTRIP also set", PARMRK | INPCK | ISTRIP, 0xff, {0x7f}},
        {"break marked", PARMRK | INPCK, CHAR_FRAMING_ERROR, {0xff | Q, 0 | Q, 0 | Q}},
        {"break ignored", IGNBRK | PARMRK, CHAR_FRAMING_ERROR, {}},
        {"break as NUL", 0, CHAR_FRAMING_ERROR, {0}},
        {"parity error marked", PARMRK | INPCK, CHAR_PARITY_ERROR | 'a', {0xff | Q, 0 | Q, 'a' | Q}},
        {"parity error ignored", IGNPAR | INPCK, CHAR_PARITY_ERROR | 'a', {}},
        {"parity error without INPCK passes", 0, CHAR_PARITY_ERROR | 'a', {'a'}},
        {"framing error becomes NUL", 0, CHAR_FRAMING_ERROR | 'b', {0}},
    };
    for (const auto& c : cases) {
        ttyflush(tp, 1);
        raw_mode();
        // Replaces the whole word, so no default input mode takes part in a case.
        tp->tty_modes.c_iflag = c.iflag;
        (void)ttyinput(c.c, tp);
        EXPECT_EQ(raw_chars(), c.want) << c.name;
    }
    // What a reader gets for a marked break: 255 0 0, at once.
    ttyflush(tp, 1);
    tp->tty_modes.c_iflag = PARMRK | INPCK;
    // VMIN equals the length of one mark, so a single break is enough to satisfy the read.
    tp->tty_modes.c_cc[VMIN] = 3;
    (void)ttyinput(CHAR_FRAMING_ERROR, tp);
    EXPECT_EQ(tty_readable_count(tp), 3);
    auto r = read(8);
    // The explicit length is needed: built from the pointer alone, the string would end at the
    // first NUL and hold one byte.
    EXPECT_EQ(r.data, std::string("\xff\0\0", 3));
}

TEST_F(tty_input, break_with_brkint_flushes_and_interrupts) {
    proc* p = foreground_member();
    // Without a newline "ab" stays on the raw queue, and its echo joins the 'x' on the output
    // queue. The break therefore has something to discard in both directions.
    type("ab");
    (void)emit('x');
    (void)ttyinput(CHAR_FRAMING_ERROR, tp);
    EXPECT_EQ(raw(), "");
    EXPECT_EQ(tp->output_queue.char_count, 0);
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGINT));
}

TEST_F(tty_input, stop_and_start_characters) {
    type("\x13");
    EXPECT_TRUE(tp->tty_state & TTY_OUTPUT_STOPPED);
    type("\x13");
    EXPECT_TRUE(tp->tty_state & TTY_OUTPUT_STOPPED) << "a second stop changes nothing";
    type("\x11");
    EXPECT_FALSE(tp->tty_state & TTY_OUTPUT_STOPPED);
    EXPECT_EQ(raw(), "") << "flow-control characters are not input";

    // The literal is split because a hex escape takes in every hex digit after it: "\x13a" would
    // be one escape, not ^S and 'a'. The same holds for 'b' and 'c' below.
    type("\x13" "a");
    EXPECT_FALSE(tp->tty_state & TTY_OUTPUT_STOPPED) << "IXANY: any character restarts";
    tp->tty_modes.c_iflag &= ~IXANY;
    type("\x13" "b");
    EXPECT_TRUE(tp->tty_state & TTY_OUTPUT_STOPPED) << "without IXANY only VSTART restarts";
    // Output must be restarted while 0x11 is still VSTART; the next step moves VSTART to 0x13.
    type("\x11");

    // The same character for both toggles.
    tp->tty_modes.c_cc[VSTART] = tp->tty_modes.c_cc[VSTOP] = 0x13;
    type("\x13");
    EXPECT_TRUE(tp->tty_state & TTY_OUTPUT_STOPPED);
    type("\x13");
    EXPECT_FALSE(tp->tty_state & TTY_OUTPUT_STOPPED);
    // IXANY is still clear from above, so this restart comes from the two characters being equal.
    type("\x13" "c");
    EXPECT_FALSE(tp->tty_state & TTY_OUTPUT_STOPPED)
        << "with one toggle character any input restarts, so a stop cannot stick";
}

TEST_F(tty_input, literal_next_quotes_the_following_character) {
    // Gives ^C a process to interrupt; otherwise the missing SIGINT below would prove nothing.
    proc* p = foreground_member();
    type("\x16");
    EXPECT_EQ(output(), "^\b") << "ECHOE shows a caret and backs over it";
    type("\x03");
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGINT));
    EXPECT_EQ(raw_chars(), std::vector<int>{0x03 | CHAR_QUOTED});
    EXPECT_EQ(output(), "^C");
    type("\x16\x7f");
    EXPECT_EQ(raw_chars(), (std::vector<int>{0x03 | CHAR_QUOTED, 0x7f | CHAR_QUOTED}))
        << "a quoted erase character is input";
    type("\n");
    // The newline completes the line, and the reader gets plain bytes: CHAR_QUOTED exists on the
    // queue only.
    EXPECT_EQ(read(8).data, "\x03\x7f\n");
}

TEST_F(tty_input, signal_characters) {
    proc* p = foreground_member();
    struct sig_case { const char* keys; int sig; bool flushes_output; };
    const sig_case cases[] = {
        {"\x03", SIGINT, true}, {"\x1c", SIGQUIT, true}, {"\x1a", SIGTSTP, false},
    };
    for (const auto& c : cases) {
        p->p_siglist = {};
        // Leaves four characters of input without a newline. Their echo is then drained and one
        // 'o' queued, so the output queue starts from a known byte.
        type("half");
        (void)output();
        (void)emit('o');
        type(c.keys);
        EXPECT_TRUE(sigset_has(p->p_siglist, c.sig)) << c.sig;
        EXPECT_EQ(raw(), "") << c.sig;
        // Searches for the 'o' instead of expecting an empty queue, because the signal character
        // may itself be echoed. For ^Z the 'o' is found, the left side is false, and that matches
        // flushes_output.
        EXPECT_EQ(output().find('o') == std::string::npos, c.flushes_output) << c.sig;
    }
    tp->tty_modes.c_lflag |= NOFLSH;
    type("kept\x03");
    EXPECT_EQ(raw(), "kept");
    p->p_flag &= ~P_CONTROLT;
    // The ^C typed under NOFLSH left SIGINT pending, so it has to be cleared before testing that
    // none is posted.
    p->p_siglist = {};
    type("\x03");
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGINT)) << "only members with a controlling terminal";
}

TEST_F(tty_input, control_characters_echo) {
    struct echo_case { const char* name; uint32_t clear; std::string keys; std::string want; };
    // DEL is typed after ^V because on its own it is the erase character; the leading "^\b" in
    // that case is the echo of ^V.
    const echo_case cases[] = {
        {"ECHOCTL shows ^A", 0, "\x01", "^A"},
        {"without ECHOCTL ^A goes out as is", ECHOCTL, "\x01", "\x01"},
        {"DEL always as ^?", ECHOCTL, "\x16\x7f", "^\b^?"},
        {"tab and newline are not shown as carets", 0, "\t\n", "        \r\n"},
        {"VEOF echoes ^D and backs over it", 0, "\x04", "^D\b\b"},
    };
    for (const auto& c : cases) {
        ttyflush(tp, 1);
        (void)output();
        tp->tty_modes.c_lflag = (ECHOKE | ECHOE | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN) & ~c.clear;
        // Tabs are expanded from this column: at 0 a tab becomes eight blanks, as the tab case
        // expects.
        tp->output_column = 0;
        type(c.keys);
        EXPECT_EQ(output(), c.want) << c.name;
    }
}

TEST_F(tty_input, erase_backs_over_what_the_echo_took) {
    struct erase_case { const char* name; std::string keys; std::string want_out; std::string want_raw; };
    // Erasing a printed character sends "\b \b", but a tab needs backspaces alone since its cells
    // are already blank. After "x" the column is 1, so the tab took 7 columns to reach 8 and 7
    // backspaces undo it. A word erase first removes trailing blanks: "foo bar" plus two blanks
    // gives 2 + 3 = 5 rubouts.
    const erase_case cases[] = {
        {"ordinary", "ab\x7f", "ab\b \b", "a"},
        {"control echoed as two columns", "\x01\x7f", "^A\b \b\b \b", ""},
        {"tab after one column", "x\t\x7f", "x       \b\b\b\b\b\b\b", "x"},
        {"tab at column 0", "\t\x7f", "        \b\b\b\b\b\b\b\b", ""},
        {"tab after a full line of tabs", "a\t\t\x7f", "a       " "        " "\b\b\b\b\b\b\b\b", "a\t"},
        {"word", "foo bar\x17", "foo bar\b \b\b \b\b \b", "foo "},
        {"word with trailing blanks", "foo bar  \x17", "foo bar  \b \b\b \b\b \b\b \b\b \b", "foo "},
        {"kill with ECHOKE rubs the line out", "ab\x15", "ab\b \b\b \b", ""},
        {"erase on an empty line", "\x7f", "", ""},
    };
    for (const auto& c : cases) {
        ttyflush(tp, 1);
        (void)output();
        tp->output_column = 0;
        type(c.keys);
        EXPECT_EQ(output(), c.want_out) << c.name;
        EXPECT_EQ(raw(), c.want_raw) << c.name;
    }
    // Kill without ECHOKE: the kill character and a newline.
    ttyflush(tp, 1);
    tp->tty_modes.c_lflag = (tp->tty_modes.c_lflag & ~ECHOKE) | ECHOK;
    type("ab\x15");
    EXPECT_EQ(output(), "ab^U\r\n");
    EXPECT_EQ(raw(), "");
}

TEST_F(tty_input, the_input_limit_rings_or_flushes) {
    raw_mode();
    // Fills the raw queue exactly to its limit, so the next character is the first one refused.
    type(std::string(1024, 'x'));
    EXPECT_EQ(tp->raw_queue.char_count, 1024);
    type("y");
    EXPECT_EQ(tp->raw_queue.char_count, 1024) << "past the limit nothing is queued";
    EXPECT_EQ(output(), "\a");
    tp->tty_modes.c_iflag &= ~IMAXBEL;
    type("z");
    // The 'z' that triggers the flush is dropped too, hence 0 and not 1.
    EXPECT_EQ(tp->raw_queue.char_count, 0) << "without IMAXBEL both directions flush";
}

TEST_F(tty_input, pending_input_rerun_keeps_every_character_of_a_wrapped_queue) {
    raw_mode();
    type(std::string(1020, 'x'));
    // Leaves two 'x' far into the ring, so the five characters typed next have to continue at its
    // start.
    EXPECT_EQ(read(1018).data.size(), 1018u);
    type("ab\x7f" "c\n");                    // wraps past the end of the ring
    termios t = tp->tty_modes;
    t.c_lflag |= ICANON;
    ASSERT_EQ(ttyioctl(tp, TTY_SET_MODES, &t, 0, curproc), 0);
    // The ioctl only marks the input as pending; the queue is edited later, when something needs
    // finished lines.
    EXPECT_TRUE(tp->tty_modes.c_lflag & PENDIN);
    // Counting triggers the re-run. The queue holds 7 characters, "xxab", DEL, 'c' and newline;
    // DEL removes itself and 'b', which leaves 5.
    EXPECT_EQ(tty_readable_count(tp), 5);
    EXPECT_EQ(read(16).data, "xxac\n");
}

TEST_F(tty_input, input_flow_control_sends_stop_and_start) {
    raw_mode();
    tp->tty_modes.c_iflag |= IXOFF;
    // The check looks at the queue before adding the new character. The 512th arrives with 511
    // queued and sends nothing; the 513th finds 512, half of 1024, and sends VSTOP.
    type(std::string(512, 'x'));
    EXPECT_EQ(output(), "");
    type("x");
    EXPECT_EQ(output(), "\x13") << "a character arriving at half the limit sends VSTOP";
    EXPECT_TRUE(tp->tty_state & TTY_INPUT_BLOCKED);
    type("x");
    EXPECT_EQ(output(), "") << "once";
    // 514 characters are queued by now, so 204 remain. VSTART goes out only when the next read
    // brings the count down to 203.
    EXPECT_EQ(read(310).data.size(), 310u);
    EXPECT_EQ(output(), "") << "204 left: still blocked";
    EXPECT_EQ(read(1).data.size(), 1u);
    EXPECT_EQ(output(), "\x11");
    EXPECT_FALSE(tp->tty_state & TTY_INPUT_BLOCKED);
}

}  // namespace
