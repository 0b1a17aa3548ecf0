// The common terminal ioctl: mode changes with drain and flush, switching canonical mode with
// pending input, disciplines by number and name, the foreground group, window size, the
// controlling terminal and console redirection.
#include "tests/host/tty/tty_fixture.h"

#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/signal.h"

namespace {
using tty_test::tty_fixture;

// A start routine that sends nothing: output stays queued, so a drain has to sleep until the test
// empties the queue. A null start_output differs, as a drain then returns at once.
void idle_start(tty*) {}

// Requests go through the ioctl wrapper as the process me, with the flag that marks the terminal
// as open for reading. Tests that need another caller, terminal or flag call ttyioctl directly.
// Most results are checked twice, by the return value and by the terminal or session fields the
// request should have changed.
struct tty_ioctl : tty_fixture {
    proc* me = nullptr;
    void SetUp() override {
        tty_fixture::SetUp();
        // Created after the base SetUp, which resets the scheduler.
        me = hosted::proc_make(40);
    }
    int ioctl(uint32_t cmd, void* data, proc* p = nullptr) {
        return ttyioctl(tp, cmd, data, 1, p ? p : me);
    }
    // me leads session0 with this as its controlling terminal.
    void make_controlling() {
        // The leader has to be set first: TTY_SET_CONTROLLING refuses a caller that does not lead
        // its session with EPERM.
        session0.s_leader = me;
        ASSERT_EQ(ioctl(TTY_SET_CONTROLLING, nullptr), 0);
    }
};

TEST_F(tty_ioctl, set_modes_flush_discards_pending_input_and_drain_keeps_it) {
    struct mode_case { uint32_t cmd; std::string want_after; };
    const mode_case cases[] = {
        {TTY_SET_MODES, "typed\n"}, {TTY_SET_MODES_DRAIN, "typed\n"}, {TTY_SET_MODES_FLUSH, ""},
    };
    for (const auto& c : cases) {
        ttyflush(tp, 1);
        // The newline moves the text to the canonical queue, which is why canon() and not raw() is
        // checked below.
        type("typed\n");
        (void)output();
        termios t = tp->tty_modes;
        t.c_lflag &= ~ECHO;
        EXPECT_EQ(ioctl(c.cmd, &t), 0);
        EXPECT_FALSE(tp->tty_modes.c_lflag & ECHO);
        EXPECT_EQ(canon(), c.want_after) << std::hex << c.cmd;
    }
}

TEST_F(tty_ioctl, drain_waits_for_the_output_before_changing_modes) {
    tp->start_output = idle_start;
    (void)emit('o');
    termios t = tp->tty_modes;
    // Clearing c_oflag gives a visible difference: OPOST stays set for as long as the request is
    // still waiting.
    t.c_oflag = 0;
    int err = -1;
    // Runs in a fiber because this request sleeps; the test has to stay free to drain the queue.
    auto f = hosted::proc_spawn(me, [&] { err = ioctl(TTY_SET_MODES_DRAIN, &t); });
    hosted::sched_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "ttyout");
    EXPECT_TRUE(tp->tty_modes.c_oflag & OPOST) << "unchanged while output drains";
    EXPECT_EQ(output(), "o");
    // Emptying the queue does not wake the waiter, so the wakeup a driver would send is given
    // here.
    wakeup(&tp->output_queue);
    hosted::sched_run();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(tp->tty_modes.c_oflag, 0u);
}

TEST_F(tty_ioctl, drain_does_not_sleep_when_the_start_routine_sent_everything) {
    // Empties the queue during the start call itself, so no wakeup will follow. The drain must
    // look at the queue again after starting output, or it would sleep for good.
    tp->start_output = [](tty* t) { clist_drop(&t->output_queue, t->output_queue.char_count); };
    (void)emit('o');
    EXPECT_EQ(ioctl(TTY_DRAIN, nullptr), 0) << "returns without sleeping (a sleep here would throw)";
    tp->start_output = nullptr;
    (void)emit('p');
    EXPECT_EQ(ioctl(TTY_DRAIN, nullptr), 0) << "no driver: nothing to wait for";
}

TEST_F(tty_ioctl, leaving_canonical_mode_makes_the_half_line_readable) {
    // "done" and its newline go to the canonical queue (5 characters), while "half" stays raw (4).
    // Leaving canonical mode must make all 9 readable, in the order typed.
    type("done\nhalf");
    termios t = tp->tty_modes;
    t.c_lflag &= ~ICANON;
    t.c_cc[VMIN] = 1;
    ASSERT_EQ(ioctl(TTY_SET_MODES, &t), 0);
    EXPECT_EQ(tty_readable_count(tp), 9);
    EXPECT_EQ(read(16).data, "done\nhalf");
    // Back to canonical: what is pending is edited as it is re-run.
    type("ab\x7f" "c");
    // The terminal is not canonical at this point, so DEL was queued as data and is applied only
    // by the re-run.
    t.c_lflag |= ICANON;
    ASSERT_EQ(ioctl(TTY_SET_MODES, &t), 0);
    // This count does the re-run as well, so it must come before raw(), which merely walks the
    // queue. The result is 0 because the edited "ac" has no newline yet.
    EXPECT_EQ(tty_readable_count(tp), 0);
    EXPECT_EQ(raw(), "ac");
    type("\n");
    EXPECT_EQ(read(16).data, "ac\n");
}

TEST_F(tty_ioctl, cignore_keeps_the_control_modes) {
    termios t = tp->tty_modes;
    // With CIGNORE both the control flags and the speed in the request are dropped, so neither
    // this value nor the speed of 0 takes effect.
    t.c_cflag = CIGNORE;
    t.c_ospeed = 0;
    ASSERT_EQ(ioctl(TTY_SET_MODES, &t), 0);
    EXPECT_EQ(tp->tty_modes.c_cflag, CREAD | CS8 | HUPCL);
    EXPECT_EQ(tp->tty_modes.c_ospeed, 9600);
    // The same request without CIGNORE does set the speed to 0, and the high-water mark drops to
    // 104 with it.
    t.c_cflag = CREAD | CS8;
    ASSERT_EQ(ioctl(TTY_SET_MODES, &t), 0);
    EXPECT_EQ(tp->high_water, 104) << "marks follow the new speed";
    termios got{};
    ASSERT_EQ(ioctl(TTY_GET_MODES, &got), 0);
    EXPECT_EQ(memcmp(&got, &tp->tty_modes, sizeof got), 0);
}

TEST_F(tty_ioctl, disciplines_by_number_and_name) {
    // The table holds a pointer to this object, as ttyldisc_remove shows by returning it, so it
    // must outlive the registration; hence static.
    static linesw second = termios_disc;
    second.disc_name = "second";
    ASSERT_EQ(ttyldisc_add(&second, 5), 5);
    struct num_case { int n; int want; };
    const num_case cases[] = {
        {0, 0}, {1, ENODEV}, {2, ENXIO}, {6, ENXIO}, {-1, ENXIO}, {INT32_MIN, ENXIO}, {5, 0},
    };
    for (const auto& c : cases) {
        int n = c.n;
        EXPECT_EQ(ioctl(TTY_SET_DISCIPLINE, &n), c.want) << c.n;
    }
    int got = -1;
    ASSERT_EQ(ioctl(TTY_GET_DISCIPLINE, &got), 0);
    EXPECT_EQ(got, 5);
    tty_discipline_name name{};
    ASSERT_EQ(ioctl(TTY_GET_DISCIPLINE_NAME, &name), 0);
    EXPECT_STREQ(name.name, "second");
    // Fills the name to its last byte, leaving no terminator for the lookup to find.
    memset(name.name, 'x', sizeof name.name);
    EXPECT_EQ(ioctl(TTY_SET_DISCIPLINE_NAME, &name), ENXIO) << "an unterminated name is cut at 31";
    // The terminal must go back to termios before "second" is removed, or its line_discipline
    // would still point to the removed entry.
    strcpy(name.name, "termios");
    EXPECT_EQ(ioctl(TTY_SET_DISCIPLINE_NAME, &name), 0);
    EXPECT_EQ(tp->line_discipline, &termios_disc);
    EXPECT_EQ(ttyldisc_remove("second"), &second);
    int n = 5;
    EXPECT_EQ(ioctl(TTY_SET_DISCIPLINE, &n), ENXIO) << "a removed number is refused";
}

TEST_F(tty_ioctl, foreground_group) {
    int pg = 0;
    EXPECT_EQ(ioctl(TTY_GET_FOREGROUND, &pg), ENOTTY) << "not the caller's controlling terminal";
    make_controlling();
    EXPECT_TRUE(me->p_flag & P_CONTROLT);
    EXPECT_EQ(tp->tty_session, &session0);
    EXPECT_EQ(session0.s_ttyp, tp);
    ASSERT_EQ(ioctl(TTY_GET_FOREGROUND, &pg), 0);
    EXPECT_EQ(pg, pgrp0.pg_id);
    tp->foreground_group = nullptr;
    ASSERT_EQ(ioctl(TTY_GET_FOREGROUND, &pg), 0);
    // With no foreground group the request still succeeds and reports 30001 instead of failing.
    EXPECT_EQ(pg, 30001);
    pg = 4242;
    // No group has the number 4242, so the request is refused.
    EXPECT_EQ(ioctl(TTY_SET_FOREGROUND, &pg), EINVAL);
    pg = pgrp0.pg_id;
    EXPECT_EQ(ioctl(TTY_SET_FOREGROUND, &pg), 0);
    EXPECT_EQ(tp->foreground_group, &pgrp0);
    int sid = -1;
    EXPECT_EQ(ioctl(TTY_GET_SESSION, &sid), 0);
    EXPECT_EQ(sid, session0.s_sid);
    // Taken after the first claim: claiming the same terminal again must succeed without raising
    // the session's count.
    int count = session0.s_count;
    EXPECT_EQ(ioctl(TTY_SET_CONTROLLING, nullptr), 0);
    EXPECT_EQ(session0.s_count, count) << "the terminal holds one reference only";
    proc* other = hosted::proc_make(41);
    EXPECT_EQ(ioctl(TTY_SET_CONTROLLING, nullptr, other), EPERM) << "not a session leader";
}

TEST_F(tty_ioctl, window_size_change_signals_the_foreground) {
    make_controlling();
    // Starts with no signal pending, so SIGWINCH can come only from the size change.
    me->p_siglist = {};
    winsize ws{24, 80, 0, 0};
    ASSERT_EQ(ioctl(TTY_SET_WINDOW_SIZE, &ws), 0);
    EXPECT_TRUE(sigset_has(me->p_siglist, SIGWINCH));
    me->p_siglist = {};
    ASSERT_EQ(ioctl(TTY_SET_WINDOW_SIZE, &ws), 0);
    EXPECT_FALSE(sigset_has(me->p_siglist, SIGWINCH)) << "no change, no signal";
    winsize got{};
    ASSERT_EQ(ioctl(TTY_GET_WINDOW_SIZE, &got), 0);
    EXPECT_EQ(got.ws_col, 80);
}

TEST_F(tty_ioctl, flow_queues_and_counts) {
    type("in");
    (void)output();
    (void)emit('o');
    int n = -1;
    ASSERT_EQ(ioctl(TTY_OUTPUT_COUNT, &n), 0);
    // The echo of "in" was drained first, so the one byte counted is the 'o'.
    EXPECT_EQ(n, 1);
    // The value selects the side: 1 is input alone, so the 'o' must survive.
    int rw = 1;
    ASSERT_EQ(ioctl(TTY_FLUSH_QUEUES, &rw), 0);
    EXPECT_EQ(raw(), "");
    EXPECT_EQ(tp->output_queue.char_count, 1) << "read side only";
    rw = 0;
    ASSERT_EQ(ioctl(TTY_FLUSH_QUEUES, &rw), 0);
    EXPECT_EQ(tp->output_queue.char_count, 0) << "0 flushes both";
    ASSERT_EQ(ioctl(TTY_STOP_OUTPUT, nullptr), 0);
    EXPECT_TRUE(tp->tty_state & TTY_OUTPUT_STOPPED);
    ASSERT_EQ(ioctl(TTY_START_OUTPUT, nullptr), 0);
    EXPECT_FALSE(tp->tty_state & TTY_OUTPUT_STOPPED);
    // EPASSTHROUGH means that this layer does not handle the request. An unknown number gets the
    // same answer as a break request.
    EXPECT_EQ(ioctl(TTY_SET_BREAK, nullptr), EPASSTHROUGH);
    EXPECT_EQ(ioctl(0x12345678, nullptr), EPASSTHROUGH);
    ASSERT_EQ(ioctl(TTY_SET_EXCLUSIVE, nullptr), 0);
    EXPECT_TRUE(tp->tty_state & TTY_EXCLUSIVE);
    int on = 1;
    ASSERT_EQ(ioctl(FILE_SET_ASYNC, &on), 0);
    EXPECT_TRUE(tp->tty_state & TTY_ASYNC);
    type("q\n");
    ASSERT_EQ(ioctl(FILE_READABLE_COUNT, &n), 0);
    // 'q' and its newline: in canonical mode the finished line counts with its terminator.
    EXPECT_EQ(n, 2);
}

TEST_F(tty_ioctl, simulated_input_needs_the_controlling_terminal_of_a_reader) {
    char c = 'z';
    // The second argument makes this an ordinary user; me, created without it, passes as the
    // superuser.
    proc* user = hosted::proc_make(43, 100);
    EXPECT_EQ(ttyioctl(tp, TTY_SIMULATE_INPUT, &c, 0, user), EPERM) << "not open for reading";
    // Open for reading now, but this is not the user's controlling terminal, so the error changes
    // from EPERM to EACCES.
    EXPECT_EQ(ttyioctl(tp, TTY_SIMULATE_INPUT, &c, 1, user), EACCES);
    EXPECT_EQ(ttyioctl(tp, TTY_SIMULATE_INPUT, &c, 0, me), 0) << "the superuser may";
    EXPECT_EQ(raw(), "z");
}

TEST_F(tty_ioctl, console_redirect) {
    int on = 1;
    proc* user = hosted::proc_make(44, 100);
    EXPECT_EQ(ioctl(TTY_REDIRECT_CONSOLE, &on, user), EPERM);
    EXPECT_EQ(ioctl(TTY_REDIRECT_CONSOLE, &on), 0);
    EXPECT_EQ(console_tty, tp);
    // Its state is never set to open, which is what lets the first terminal take the redirect back
    // further down.
    tty* other = ttymalloc();
    EXPECT_EQ(ttyioctl(other, TTY_REDIRECT_CONSOLE, &on, 1, me), EBUSY)
        << "the holder is open with carrier";
    // A holder without carrier no longer blocks a new claim, even though it is still open.
    tp->tty_state &= ~TTY_CARRIER;
    EXPECT_EQ(ttyioctl(other, TTY_REDIRECT_CONSOLE, &on, 1, me), 0);
    EXPECT_EQ(console_tty, other);
    tp->tty_state |= TTY_CARRIER;
    EXPECT_EQ(ioctl(TTY_REDIRECT_CONSOLE, &on), 0) << "the holder is not open";
    EXPECT_EQ(console_tty, tp);
    int off = 0;
    // Turning the redirect off from a terminal that does not hold it reports success and changes
    // nothing.
    EXPECT_EQ(ttyioctl(other, TTY_REDIRECT_CONSOLE, &off, 1, me), 0);
    EXPECT_EQ(console_tty, tp) << "only the holder clears it";
    (void)tty_close_common(tp);
    // The pointer must be cleared on close, or console_tty would still refer to the terminal after
    // TearDown frees it.
    EXPECT_EQ(console_tty, nullptr) << "closing the redirect terminal ends the redirect";
    ttyfree(other);
}

}  // namespace
