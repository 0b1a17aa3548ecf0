// Reading and writing through the terminal discipline: VMIN and VTIME on the fake clock,
// end of file, job control of background readers and writers, FLUSHO and writers blocked at
// the high-water mark.
#include "tests/host/tty/tty_fixture.h"
#include "tests/host/support/intr_model.h"

#include "core/kern_synch.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/kern_sig.h"
#include "core/signal.h"

namespace {
using tty_test::tty_fixture;

// Calls that may sleep run in a process fiber, and their result is captured by reference.
// hosted::sched_run lets the fibers go until they finish, sleep or stop; the test then plays the
// other side by typing, ticking the clock, draining output or sending a wakeup. Results start with
// error -1, so a call that has not returned cannot pass for a success.
struct tty_io : tty_fixture {
    void SetUp() override {
        tty_fixture::SetUp();
        hosted::intr_reset(0);
        hosted::clock_start();
    }
    // VTIME counts tenths of a second. On this clock one unit is 10 ticks, so a VTIME of 5 is 50
    // ticks.
    void non_canonical(int vmin, int vtime) {
        tp->tty_modes.c_lflag &= ~(ICANON | ECHO);
        tp->tty_modes.c_cc[VMIN] = static_cast<uint8_t>(vmin);
        tp->tty_modes.c_cc[VTIME] = static_cast<uint8_t>(vtime);
    }
    // Continues a stopped job; once the stop ends it looks again at once or at the next
    // second's wake-up.
    void continue_job(hosted::fiber_id f) {
        proc_signal(hosted::fiber_proc(f), SIGCONT, 1);
        hosted::sched_run();
        // A job that finished or sleeps elsewhere after SIGCONT is left alone; only one waiting on
        // second_channel needs the wakeup, as nothing here ticks that second.
        if (hosted::fiber_channel(f) == &second_channel) {
            wakeup(&second_channel);
            hosted::sched_run();
        }
    }
    // A background process of the terminal's session: in a group of its own.
    pgrp bg{};
    // The process counts as background because its group bg differs from the terminal's foreground
    // group pgrp0, while both belong to session0. A pg_jobc of 1 keeps bg from being orphaned,
    // which would rule out stopping it.
    proc* background_process() {
        proc* p = hosted::proc_make(60);
        // The process must leave its old group's list before it is inserted into the list of bg.
        pgrp_member_list::remove(p);
        bg.pg_session = &session0;
        bg.pg_id = 60;
        bg.pg_jobc = 1;
        bg.pg_members.init();
        bg.pg_members.insert_head(p);
        p->p_pgrp = &bg;
        p->p_flag |= P_CONTROLT;
        tp->tty_session = &session0;
        tp->foreground_group = &pgrp0;
        return p;
    }
};

// What a non-canonical read returns for VMIN and VTIME, with bytes typed at given ticks.
TEST_F(tty_io, vmin_vtime) {
    struct arrival { int tick; char c; };
    struct vm_case {
        const char* name;
        int vmin, vtime;
        std::vector<arrival> typed;
        int ticks;                          // how long the test runs the clock
        bool done;                          // whether the read has returned by then
        std::string want;
        int returned_by;                    // the tick at which it returned (-1: not checked)
    };
    // With VMIN above 0 the timer starts at the first byte and restarts with each one: bytes at
    // 100 and 140 end the read at 140 + 50 = 190 with just two of three. With VMIN 0 it starts
    // with the read itself, and with VTIME 0 there is no timer.
    const vm_case cases[] = {
        {"0/0 nothing: at once", 0, 0, {}, 0, true, "", 0},
        {"0/5 nothing: after half a second", 0, 5, {}, 60, true, "", 50},
        {"0/5 one byte ends it at once", 0, 5, {{10, 'a'}}, 60, true, "a", 10},
        {"3/5 waits for the first byte", 3, 5, {}, 200, false, "", -1},
        {"3/5 three bytes", 3, 5, {{100, 'a'}, {110, 'b'}, {120, 'c'}}, 300, true, "abc", 120},
        {"3/5 half a second after the last byte", 3, 5, {{100, 'a'}, {140, 'b'}}, 300, true, "ab", 190},
        {"2/0 waits for two", 2, 0, {{5, 'a'}, {500, 'b'}}, 600, true, "ab", 500},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh terminal and a clock started anew, so neither leftover input nor
        // an old timeout carries over.
        SetUp();
        non_canonical(c.vmin, c.vtime);
        read_result r{-1, ""};
        bool done = false;
        int returned_at = -1, now = 0;
        proc* p = hosted::proc_make(70);
        hosted::proc_spawn(p, [&] {
            r = read(16);
            done = true;
            returned_at = now;
        });
        // Lets the reader reach its sleep before the first byte or tick. The 0/0 read already
        // finishes here, with now still 0.
        hosted::sched_run();
        size_t next = 0;
        for (now = 0; now < c.ticks && !done; ++now) {
            // Bytes due at this tick are typed before the clock moves, so a read they complete
            // records exactly that tick.
            while (next < c.typed.size() && c.typed[next].tick == now) {
                type(std::string(1, c.typed[next++].c));
                hosted::sched_run();
            }
            if (done) break;
            hosted::clock_tick(1);
            hosted::sched_run();
        }
        EXPECT_EQ(done, c.done) << c.name;
        if (!c.done) {
            EXPECT_EQ(hosted::fiber_timeout_ticks(hosted::proc_fiber(p)), 0) << c.name << ": no timeout";
            // The reader is still asleep and refers to locals of this iteration, so its fiber must
            // be dropped before they go out of scope.
            TearDown();
            continue;
        }
        EXPECT_EQ(r.error, 0) << c.name;
        EXPECT_EQ(r.data, c.want) << c.name;
        if (c.returned_by >= 0) {
            // A timeout fires inside clock_tick, before now is incremented: the fiftieth tick runs
            // while now is 49. The tolerance of 1 covers this.
            EXPECT_NEAR(returned_at, c.returned_by, 1) << c.name;
        }
        TearDown();
    }
    // The last case freed its terminal, and the framework will call TearDown once more, so it
    // needs a live one to free.
    SetUp();
}

TEST_F(tty_io, canonical_end_of_file) {
    // ^D completes the line without being delivered, so the reader gets two bytes and no newline.
    type("ab\x04");
    auto r = read(16);
    EXPECT_EQ(r.data, "ab");
    type("\x04");
    r = read(16);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.data, "") << "^D alone is end of file";
    type("one\ntwo\n");
    EXPECT_EQ(read(16).data, "one\n") << "a read stops after one line";
    // A short read leaves the rest of the line queued, and the next read continues with it.
    EXPECT_EQ(read(2).data, "tw");
    EXPECT_EQ(read(16).data, "o\n");
}

TEST_F(tty_io, lost_carrier_reads_end_of_file_and_writes_fail) {
    tp->tty_state &= ~TTY_CARRIER;
    EXPECT_EQ(read(4).error, 0);
    EXPECT_EQ(write("x").error, EIO);
    // Asks for a non-blocking read: lost carrier takes precedence and gives no error. The same
    // call with carrier gives EAGAIN below.
    EXPECT_EQ(read(4, 0x10).error, 0);
    tp->tty_state |= TTY_CARRIER;
    EXPECT_EQ(read(4, 0x10).error, EAGAIN) << "non-blocking read with nothing there";
}

TEST_F(tty_io, background_writer_and_tostop) {
    proc* p = background_process();
    struct bg_case { const char* name; bool tostop; int mask_how; bool stops; };
    // mask_how: 0 none, 1 blocked, 2 ignored
    const bg_case cases[] = {
        {"TOSTOP clear writes", false, 0, false},
        {"TOSTOP set stops", true, 0, true},
        {"SIGTTOU blocked writes", true, 1, false},
        {"SIGTTOU ignored writes", true, 2, false},
    };
    for (const auto& c : cases) {
        (void)output();
        // The same process serves all cases, so the previous case's mask and ignore set must be
        // undone.
        p->p_sigmask = {};
        p->p_sigignore = {};
        if (c.mask_how == 1) sigset_add(p->p_sigmask, SIGTTOU);
        if (c.mask_how == 2) sigset_add(p->p_sigignore, SIGTTOU);
        if (c.tostop) tp->tty_modes.c_lflag |= TOSTOP;
        else tp->tty_modes.c_lflag &= ~TOSTOP;
        write_result w{-1, 99};
        auto f = hosted::proc_spawn(p, [&] { w = write("hi"); });
        hosted::sched_run();
        if (c.stops) {
            EXPECT_EQ(p->p_stat, SSTOP) << c.name << ": stopped by SIGTTOU";
            EXPECT_EQ(output(), "") << c.name;
            // The group has to change before SIGCONT: the writer checks again when it continues,
            // and would stop once more if it were still in the background.
            tp->foreground_group = &bg;     // the job is brought to the foreground and continued
            continue_job(f);
            tp->foreground_group = &pgrp0;
        }
        EXPECT_EQ(w.error, 0) << c.name;
        EXPECT_EQ(output(), "hi") << c.name;
    }
    bg.pg_jobc = 0;
    // The last case left SIGTTOU ignored, which would let the write through before the orphan rule
    // matters.
    p->p_sigignore = {};
    tp->tty_modes.c_lflag |= TOSTOP;
    write_result w{-1, 0};
    hosted::proc_spawn(p, [&] { w = write("x"); });
    hosted::sched_run();
    EXPECT_EQ(w.error, EIO) << "an orphaned group cannot be stopped";
}

TEST_F(tty_io, background_reader) {
    proc* p = background_process();
    // A complete line is waiting, so nothing but job control can hold the reader.
    type("line\n");
    read_result r{-1, ""};
    auto f = hosted::proc_spawn(p, [&] { r = read(16); });
    hosted::sched_run();
    EXPECT_EQ(p->p_stat, SSTOP) << "stopped by SIGTTIN";
    tp->foreground_group = &bg;
    continue_job(f);
    EXPECT_EQ(r.data, "line\n");
    tp->foreground_group = &pgrp0;
    // bg still has a pg_jobc of 1, so the error comes from the ignored signal and not from an
    // orphaned group. A writer ignoring SIGTTOU goes ahead instead.
    sigset_add(p->p_sigignore, SIGTTIN);
    hosted::proc_spawn(p, [&] { r = read(16); });
    hosted::sched_run();
    EXPECT_EQ(r.error, EIO) << "a reader ignoring SIGTTIN gets an I/O error";
}

TEST_F(tty_io, flusho_write_discards_and_succeeds) {
    tp->tty_modes.c_lflag |= FLUSHO;
    auto w = write("x");
    EXPECT_EQ(w.error, 0);
    // The bytes count as consumed although none reach the output queue, so the caller sees a
    // complete write.
    EXPECT_EQ(w.resid, 0u);
    EXPECT_EQ(output(), "");
}

TEST_F(tty_io, writer_sleeps_above_the_high_water_mark) {
    tp->tty_modes.c_ospeed = 0;              // marks 32 and 104
    // The speed was stored directly, not through the ioctl, so the marks have to be recomputed by
    // hand.
    tty_set_water_marks(tp);
    std::string big(300, 'w');
    write_result w{-1, 0};
    auto f = hosted::proc_spawn(hosted::proc_make(80), [&] { w = write(big); });
    hosted::sched_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "ttyout");
    EXPECT_TRUE(tp->tty_state & TTY_WRITER_ASLEEP);
    std::string sent = output();
    EXPECT_GT(sent.size(), 104u);
    // The writer passes the mark of 104 before it sleeps, so the test accepts 105 to 200 bytes and
    // no exact number.
    EXPECT_LE(sent.size(), 200u) << "stops soon after the mark";
    // Emptying the queue through output() wakes nobody; a driver's wakeup on the queue is imitated
    // here.
    wakeup(&tp->output_queue);
    hosted::sched_run();
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(sent + output(), big);

    // Non-blocking: a write that gets nothing in is refused, one that got some in succeeds.
    std::vector<uint8_t> fill(200, 'f');
    // Puts 200 bytes straight on the queue, past the mark of 104, so the next write finds no room.
    // A result of 0 means none were left over.
    ASSERT_EQ(b_to_q(fill.data(), 200, &tp->output_queue), 0);
    w = write("abc", 0x10);
    EXPECT_EQ(w.error, EAGAIN);
    EXPECT_EQ(w.resid, 3u) << "the staged bytes are given back";
    (void)output();
    w = write(big, 0x10);
    EXPECT_EQ(w.error, 0);
    // 'w' passes through output processing unchanged, so the bytes accepted, 300 less the residue,
    // must equal the bytes queued.
    EXPECT_EQ(300u - w.resid, output().size());
}

TEST_F(tty_io, poll_events) {
    proc* p = hosted::proc_make(90);
    EXPECT_EQ(ttyldisc_poll(tp, POLLIN | POLLOUT, p), POLLOUT);
    // When nothing is ready the poll records its caller, so that later input can find it.
    EXPECT_EQ(ttyldisc_poll(tp, POLLIN, p), 0);
    EXPECT_EQ(tp->read_select.sel_pid, 90) << "the reader is recorded";
    // In canonical mode the newline is what makes input readable.
    type("x\n");
    EXPECT_EQ(ttyldisc_poll(tp, POLLIN | POLLRDNORM, p), POLLIN | POLLRDNORM);
    tp->tty_state &= ~TTY_CARRIER;
    EXPECT_EQ(ttyldisc_poll(tp, POLLHUP, p), POLLHUP);
}

TEST_F(tty_io, a_close_during_a_sleep_restarts_the_call) {
    read_result r{-1, ""};
    auto f = hosted::proc_spawn(hosted::proc_make(71), [&] { r = read(8); });
    hosted::sched_run();
    ASSERT_EQ(hosted::fiber_wmesg(f), "ttyin");
    (void)tty_close_common(tp);
    hosted::sched_run();
    // The sleeper wakes to a terminal that was closed under it, and gets neither data nor end of
    // file.
    EXPECT_EQ(r.error, ERESTART);
    EXPECT_EQ(tp->tty_state, 0u);
}

TEST_F(tty_io, carrier_changes) {
    proc* leader = hosted::proc_make(72);
    session0.s_leader = leader;
    tp->tty_session = &session0;
    struct modem_case {
        const char* name;
        int (*modem)(tty*, int);
        uint32_t cflag;
        int want;
        bool hangup, flushed;
    };
    // The want column is the result for carrier loss, where 1 means the line is kept. Each
    // discipline heeds its own flag: CLOCAL for ttymodem, MDMBUF for the defunct one.
    const modem_case cases[] = {
        {"termios: loss hangs up", ttymodem, 0, 0, true, true},
        {"termios: CLOCAL keeps the line", ttymodem, CLOCAL, 1, false, false},
        {"defunct: loss hangs up without flushing", ttyldisc_defunct_modem, 0, 0, true, false},
        {"defunct: MDMBUF keeps the line", ttyldisc_defunct_modem, MDMBUF, 1, false, false},
    };
    for (const auto& c : cases) {
        leader->p_siglist = {};
        tp->tty_state = TTY_OPEN | TTY_CARRIER;
        tp->tty_modes.c_cflag = CREAD | c.cflag;
        type("in");
        EXPECT_EQ(c.modem(tp, 0), c.want) << c.name;
        // The carrier bit follows the line even when the mode keeps the terminal going.
        EXPECT_FALSE(tp->tty_state & TTY_CARRIER) << c.name;
        EXPECT_EQ(sigset_has(leader->p_siglist, SIGHUP), c.hangup) << c.name;
        EXPECT_EQ(raw().empty(), c.flushed) << c.name;
        EXPECT_EQ(c.modem(tp, 1), 1) << c.name;
        EXPECT_TRUE(tp->tty_state & TTY_CARRIER) << c.name;
        ttyflush(tp, 1);
    }
    // session0 is global, so the leader is taken out again before the next test uses it.
    session0.s_leader = nullptr;
    tp->tty_session = nullptr;
}

TEST_F(tty_io, status_line_names_the_busiest_foreground_process) {
    proc* sleeper = hosted::proc_make(73);
    // Both processes are in the foreground group; the runnable one must win over the sleeper,
    // whose "pause" would otherwise stand in the brackets.
    proc* runner = hosted::proc_make(74);
    sleeper->p_stat = SSLEEP;
    sleeper->p_wmesg = "pause";
    runner->p_stat = SRUN;
    memcpy(runner->p_comm, "spin", 5);
    tp->tty_session = &session0;
    tp->foreground_group = &pgrp0;
    tp->echo_count = 3;
    ttyinfo(tp);
    // Only the start of the line is compared; what follows the percentage is left open.
    EXPECT_THAT(output(), ::testing::StartsWith("load: 0.00  cmd: spin 74 [runnable] 0.00u 0.00s 0% "));
    EXPECT_EQ(tp->echo_count, 0) << "the next erase retypes the line";
    tp->tty_session = nullptr;
}

}  // namespace
