// Pseudo-terminals: table growth and its limit, data both ways, packet-mode status bytes,
// remote mode records, signals from the master and the edges of opening and closing.
#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "conf/conf.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/signal.h"
#include "core/uio.h"
#include "tty/pty.h"
#include "tty/tty.h"

// The two rows of the character device switch the terminal layer reaches (the compiled-in
// table would bring every driver into the test).
const char_device_switch* tty_device_switch(dev_t dev) {
    // The slave's row. It shares pty_ioctl and pty_tty with the master's row, so those two tell
    // the sides apart by the device number they are given.
    static const char_device_switch slave = {
        .d_open = pty_slave_open, .d_close = pty_slave_close, .d_read = pty_slave_read,
        .d_write = pty_slave_write, .d_ioctl = pty_ioctl, .d_stop = pty_slave_stop,
        .d_tty = pty_tty, .d_poll = pty_slave_poll, .d_mmap = nullptr, .d_type = 3,
    };
    // The master's d_stop does nothing, whereas the slave's goes to pty_slave_stop, which takes
    // part in the packet-mode status the tests read.
    static const char_device_switch master = {
        .d_open = pty_master_open, .d_close = pty_master_close, .d_read = pty_master_read,
        .d_write = pty_master_write, .d_ioctl = pty_ioctl, .d_stop = [](tty*, int) {},
        .d_tty = pty_tty, .d_poll = pty_master_poll, .d_mmap = nullptr, .d_type = 3,
    };
    if (dev_major(dev) == PTY_SLAVE_MAJOR) return &slave;
    if (dev_major(dev) == PTY_MASTER_MAJOR) return &master;
    return nullptr;
}

// The slave's device node, as the master's open and close set it (the file-system side is
// tty/pty_node.cc, left out of the test): unit, owner and mode of every change.
namespace {
// The defaulted comparison lets the tests match whole records and vectors of them with EXPECT_EQ.
struct node_change {
    int unit;
    uid_t owner;
    mode_t mode;
    bool operator==(const node_change&) const = default;
};
std::vector<node_change> node_changes;
}  // namespace
// Defined outside the unnamed namespace so that the pty code links to it. It appends to
// node_changes and touches no file system; the process argument is dropped.
void pty_slave_node_set(int unit, uid_t owner, mode_t mode, proc*) { node_changes.push_back({unit, owner, mode}); }

namespace {

// Opens and transfers take different flag words: NONBLOCK_OPEN goes to the open calls, NONBLOCK_IO
// to reads and writes. They are not interchangeable.
constexpr int NONBLOCK_OPEN = 0x4, NONBLOCK_IO = 0x10;

// Gives each test a new two-entry table and a current process, and works on unit 0 unless a test
// names another. The helpers call the device entries directly with a uio in system space; blocking
// calls run in fibers that the test steps with sched_run.
struct pty_fixture : ::testing::Test {
    dev_t slave = dev_make(PTY_SLAVE_MAJOR, 0), master = dev_make(PTY_MASTER_MAJOR, 0);
    proc* me = nullptr;
    void SetUp() override {
        hosted::sched_reset();
        if (kmem_map == nullptr) kmem_map_init();
        // tty_init runs once for the whole test program, while the pty table below is replaced for
        // each test.
        static bool ready;
        if (!ready) tty_init();
        ready = true;
        // A fresh table each time; the records of earlier tests are left behind.
        pty_table = nullptr;
        pty_count = 0;
        // Put back each time because the growth test lowers the limit to 40, which would otherwise
        // carry over. It is set before pty_attach builds the table.
        pty_max = 992;
        pty_attach(2);
        me = hosted::proc_make(30);
        curproc = me;
        hosted::console_clear();
        node_changes.clear();
    }
    // Drops fibers that a test may have left behind, so that none is carried into the next test.
    void TearDown() override { hosted::fibers_reset(); }
    // The master goes first because a slave open waits for it. NONBLOCK_OPEN keeps the slave's
    // open from sleeping in the test's own context, where nobody could wake it.
    void open_pair() {
        ASSERT_EQ(pty_master_open(master, 3, 0, me), 0);
        ASSERT_EQ(pty_slave_open(slave, 3 | NONBLOCK_OPEN, 0, me), 0);
    }
    tty* tp() { return pty_tty(slave); }
    pty_record* pr() { return pty_table[0]; }
    struct io_result { int error; std::string data; };
    // Returns the error together with the bytes moved, found as n less the count left in
    // uio_resid. Nonblocking is the default, so an empty queue shows as EAGAIN; tests of sleeping
    // pass flags 0 and run this in a fiber.
    io_result rd(int (*fn)(dev_t, uio*, int), dev_t d, uint32_t n, int flags = NONBLOCK_IO) {
        std::vector<char> buf(n + 1);
        iovec iov{buf.data(), n};
        uio u{&iov, 1, 0, n, UIO_SYSSPACE, UIO_READ, me};
        int e = fn(d, &u, flags);
        return {e, std::string(buf.data(), n - u.uio_resid)};
    }
    // Takes the string by value because the iovec needs a writable buffer. The residual count is
    // dropped, so a partial write looks like a complete one; a test that cares builds its own uio.
    int wr(int (*fn)(dev_t, uio*, int), dev_t d, std::string s, int flags = NONBLOCK_IO) {
        iovec iov{s.data(), static_cast<uint32_t>(s.size())};
        uio u{&iov, 1, 0, static_cast<uint32_t>(s.size()), UIO_SYSSPACE, UIO_WRITE, me};
        return fn(d, &u, flags);
    }
    io_result master_read(uint32_t n = 64) { return rd(pty_master_read, master, n); }
    io_result slave_read(uint32_t n = 64) { return rd(pty_slave_read, slave, n); }
    // The command gets the address of the local copy of value, so this suits commands that take an
    // int, not those that return one.
    int ioctl_master(uint32_t cmd, int value) { return pty_ioctl(master, cmd, &value, 3, me); }
};

TEST_F(pty_fixture, table_grows_by_doubling_up_to_the_limit) {
    EXPECT_EQ(pty_count, 2);
    // Unit 20 needs a table of more than 20 entries: doubling from 2 gives 4, 8, 16 and then 32.
    ASSERT_EQ(pty_master_open(dev_make(PTY_MASTER_MAJOR, 20), 3, 0, me), 0);
    EXPECT_EQ(pty_count, 32);
    ASSERT_NE(pty_tty(dev_make(PTY_SLAVE_MAJOR, 20)), nullptr);
    EXPECT_EQ(pty_tty(dev_make(PTY_SLAVE_MAJOR, 20))->tty_device_number, dev_make(PTY_SLAVE_MAJOR, 20));
    EXPECT_EQ(pty_max_count(10, 1), 992) << "below the table's size is refused";
    // With 1 as second argument the call tries to set the limit and returns the one in force. 10
    // was below the 32 entries present and left 992 standing; 40 is accepted.
    EXPECT_EQ(pty_max_count(40, 1), 40);
    // Unit 33 would double the table from 32 to 64, but the limit of 40 cuts that short and still
    // leaves room for the unit.
    ASSERT_EQ(pty_slave_open(dev_make(PTY_SLAVE_MAJOR, 33), NONBLOCK_OPEN, 0, me), 0);
    EXPECT_EQ(pty_count, 40) << "capped at the limit";
    hosted::console_clear();
    // Unit 40 is the first one past a table of 40, which may not grow further, so the lookup fails
    // and the console gets the hint.
    EXPECT_EQ(pty_check(dev_make(PTY_SLAVE_MAJOR, 40)), ENXIO);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("pty: table is full - increase kern.maxptys"));
    // A second argument of 0 asks for the limit without changing it; the 0 passed as limit is
    // ignored.
    EXPECT_EQ(pty_max_count(0, 0), 40);
    // A minor number with high bits (bits 20-31 of the device number).
    pty_max_count(992, 1);
    ASSERT_EQ(pty_check(dev_make(PTY_SLAVE_MAJOR, 0x101)), 0);
    // 0x101 is unit 257, reached from 40 by way of 80 and 160 to 320. A minor cut to its low 8
    // bits would be unit 1 and leave the table at 40.
    EXPECT_EQ(pty_count, 320);
}

TEST_F(pty_fixture, data_flows_both_ways) {
    open_pair();
    EXPECT_EQ(wr(pty_master_write, master, "hi\r"), 0);
    // The carriage return is turned into a newline on input and echoed as two characters. The echo
    // is read here so that the later master read holds just the slave's own output.
    EXPECT_EQ(master_read().data, "hi\r\n") << "the echo";
    EXPECT_EQ(slave_read().data, "hi\n");
    EXPECT_EQ(wr(pty_slave_write, slave, "out\n"), 0);
    EXPECT_EQ(master_read().data, "out\r\n");
    EXPECT_EQ(master_read().error, EAGAIN);
    // The output has been read, so POLLIN is missing from the answer; the input queue has room, so
    // POLLOUT is there.
    EXPECT_EQ(pty_master_poll(master, POLLIN | POLLOUT, me), POLLOUT);
}

TEST_F(pty_fixture, packet_mode_status_bytes) {
    open_pair();
    ASSERT_EQ(ioctl_master(PTY_SET_PACKET, 1), 0);
    EXPECT_EQ(ioctl_master(PTY_SET_USER_CONTROL, 1), EINVAL) << "packet and user control exclude each other";
    ASSERT_EQ(wr(pty_master_write, master, "\x13"), 0);
    // No data is waiting at this point. The pending status byte alone makes the master readable,
    // and the read then returns that byte by itself.
    EXPECT_EQ(pty_master_poll(master, POLLIN, me), POLLIN);
    EXPECT_EQ(master_read().data, "\x04") << "^S: output stopped";
    ASSERT_EQ(wr(pty_master_write, master, "\x11"), 0);
    EXPECT_EQ(master_read().data, "\x08") << "^Q: output restarted";
    ASSERT_EQ(wr(pty_slave_write, slave, "x"), 0);
    // The length is explicit because the expected string begins with a NUL. The 0 is what tells
    // the reader that data follows and not a status.
    EXPECT_EQ(master_read().data, std::string("\0x", 2)) << "data follows a 0 byte";

    termios t = tp()->tty_modes;
    // Moving the stop character off 0x13 ends the ^S/^Q pairing, which the master learns as 0x10.
    // Setting it back to 19, which is 0x13, gives 0x20.
    t.c_cc[VSTOP] = 1;
    ASSERT_EQ(pty_ioctl(slave, TTY_SET_MODES, &t, 3, me), 0);
    EXPECT_EQ(master_read().data, "\x10") << "no longer ^S/^Q";
    t.c_cc[VSTOP] = 19;
    ASSERT_EQ(pty_ioctl(slave, TTY_SET_MODES, &t, 3, me), 0);
    EXPECT_EQ(master_read().data, "\x20") << "^S/^Q again";

    int rw = 2;
    ASSERT_EQ(pty_ioctl(slave, TTY_FLUSH_QUEUES, &rw, 3, me), 0);
    EXPECT_EQ(master_read().data, "\x02") << "the slave flushed its output";

    // rw still holds 2 from the flush and serves here as a nonzero value that turns external
    // processing on.
    ASSERT_EQ(pty_ioctl(master, TTY_EXTERNAL_PROCESSING, &rw, 3, me), 0);
    // The status byte and the whole termios must come back in one read, so the count asked for is
    // larger than both together.
    auto r = master_read(100);
    ASSERT_EQ(r.data.size(), 1 + sizeof(termios)) << "status 0x40 and the modes";
    EXPECT_EQ(r.data[0], 0x40);
    EXPECT_TRUE(tp()->tty_modes.c_lflag & EXTPROC);
}

TEST_F(pty_fixture, a_waiting_packet_reader_learns_of_a_stop) {
    open_pair();
    ASSERT_EQ(ioctl_master(PTY_SET_PACKET, 1), 0);
    io_result r{-1, ""};
    // Flags 0 lets this read sleep. It runs in a fiber so that the test can go on and supply the
    // stop character.
    auto f = hosted::proc_spawn(me, [&] { r = rd(pty_master_read, master, 8, 0); });
    hosted::sched_run();
    // Checked before the input is given, to prove that the reader is asleep and has to be woken by
    // the status byte, with no data arriving.
    ASSERT_EQ(hosted::fiber_wmesg(f), "ttyin");
    (void)ttyinput(0x13, tp());
    hosted::sched_run();
    EXPECT_EQ(r.data, "\x04");
}

TEST_F(pty_fixture, remote_mode_passes_whole_records) {
    open_pair();
    ASSERT_EQ(ioctl_master(PTY_SET_REMOTE, 1), 0);
    ASSERT_EQ(wr(pty_master_write, master, "abc"), 0);
    // One record is held at a time: until the slave takes "abc", poll withholds POLLOUT and a
    // further write gets EAGAIN.
    EXPECT_EQ(pty_master_poll(master, POLLOUT, me), 0) << "not until the slave has read";
    EXPECT_EQ(wr(pty_master_write, master, "more"), EAGAIN);
    EXPECT_EQ(slave_read().data, "abc") << "no editing, no terminator";
    EXPECT_EQ(pty_master_poll(master, POLLOUT, me), POLLOUT);
    // 0x7f is a usual erase character and would be edited away in canonical mode, but here it has
    // to arrive as data. The literal is split because the d would join the hex escape.
    ASSERT_EQ(wr(pty_master_write, master, "\x7f" "de"), 0);
    // A short read takes 2 of the 3 bytes and leaves the rest of the record for the next read;
    // after that the slave finds nothing.
    EXPECT_EQ(slave_read(2).data, "\x7f" "d");
    EXPECT_EQ(slave_read().data, "e");
    EXPECT_EQ(slave_read().error, EAGAIN);
}

TEST_F(pty_fixture, master_signals_and_foreground) {
    open_pair();
    // Makes the terminal the controlling one by hand, setting the process flag, the foreground
    // group and the session, because the signal and group commands below work on these fields.
    me->p_flag |= P_CONTROLT;
    tp()->foreground_group = me->p_pgrp;
    tp()->tty_session = me->p_pgrp->pg_session;
    EXPECT_EQ(ioctl_master(PTY_SEND_SIGNAL, 64), EINVAL);
    EXPECT_EQ(ioctl_master(PTY_SEND_SIGNAL, 0), EINVAL);
    ASSERT_EQ(ioctl_master(PTY_SEND_SIGNAL, SIGINT), 0);
    // The signal is looked for among the pending ones, since nothing in the test goes on to
    // deliver it.
    EXPECT_TRUE(sigset_has(me->p_siglist, SIGINT));
    int pg = -1;
    ASSERT_EQ(pty_ioctl(master, TTY_GET_FOREGROUND, &pg, 3, me), 0);
    EXPECT_EQ(pg, me->p_pgrp->pg_id);
    tp()->foreground_group = nullptr;
    ASSERT_EQ(pty_ioctl(master, TTY_GET_FOREGROUND, &pg, 3, me), 0);
    EXPECT_EQ(pg, 0) << "the master reports 0 for none";
    EXPECT_EQ(pty_ioctl(master, 0x12345678, &pg, 3, me), EPASSTHROUGH) << "left to the caller";
}

TEST_F(pty_fixture, user_control_commands) {
    open_pair();
    ASSERT_EQ(ioctl_master(PTY_SET_USER_CONTROL, 1), 0);
    // The command carries no argument, hence the null pointer. Its number, 7, is what the master
    // reads as a single byte.
    EXPECT_EQ(pty_ioctl(slave, ioc_io('u', 7), nullptr, 3, me), 0);
    EXPECT_EQ(master_read().data, "\x07");
}

TEST_F(pty_fixture, open_and_close_edges) {
    // Creates the record for unit 0 without opening either side, so the calls below can be tried
    // on a pair that exists but has no one at either end.
    ASSERT_EQ(pty_check(slave), 0);
    auto r = master_read();
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.data, "") << "a never-opened slave without carrier reads as end of file";
    EXPECT_EQ(wr(pty_slave_write, slave, "x"), EIO) << "no master";
    // Both events are reported although no master is there, so that a poller goes on to its read
    // or write and meets the end of file or error, and does not wait.
    EXPECT_EQ(pty_slave_poll(slave, POLLIN, me), POLLIN | POLLOUT);
    EXPECT_EQ(wr(pty_master_write, master, "x"), EIO) << "no slave and no carrier";
    open_pair();
    // The refusal must leave the first master in place, as the close that follows still succeeds.
    EXPECT_EQ(pty_master_open(master, 3, 0, me), EIO) << "one master at a time";
    ASSERT_EQ(pty_master_close(master, 3, 0, me), 0);
    EXPECT_EQ(slave_read().data, "") << "the slave reads end of file";

    // A blocking slave open waits for the master.
    ASSERT_EQ(pty_slave_close(slave, 3, 0, me), 0);
    int err = -1;
    // Opened without NONBLOCK_OPEN and with no master present, so the call sleeps in the fiber
    // until the master's open below supplies the carrier.
    auto f = hosted::proc_spawn(me, [&] { err = pty_slave_open(slave, 3, 0, me); });
    hosted::sched_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "ttyopn");
    ASSERT_EQ(pty_master_open(master, 3, 0, me), 0);
    hosted::sched_run();
    EXPECT_EQ(err, 0);
}

// Losing the master is a hang-up whatever the modes: a slave read or write asleep when the
// master closes returns (end of file, 5), with or without CLOCAL, in canonical and remote mode.
TEST_F(pty_fixture, the_masters_close_ends_every_sleep_on_the_slave) {
    enum class op { read, write };
    // One case: what the slave does, the two modes that might keep it asleep, the wait message
    // expected while it sleeps and the error expected after the master closes.
    struct row { const char* name; op what; bool clocal; bool remote; const char* wmesg; int error; };
    const row rows[] = {
        {"canonical read", op::read, false, false, "ttyin", 0},
        {"canonical read, CLOCAL", op::read, true, false, "ttyin", 0},
        {"remote-mode read", op::read, false, true, "ttyin", 0},
        {"remote-mode read, CLOCAL", op::read, true, true, "ttyin", 0},
        {"write nobody drains", op::write, false, false, "ttyout", EIO},
        {"write nobody drains, CLOCAL", op::write, true, false, "ttyout", EIO},
        {"remote-mode write nobody drains", op::write, false, true, "ttyout", EIO},
        {"remote-mode write nobody drains, CLOCAL", op::write, true, true, "ttyout", EIO},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the finished fiber of the row before, since the same process is used again for
        // the next one.
        hosted::fibers_reset();
        open_pair();
        if (r.clocal) tp()->tty_modes.c_cflag |= CLOCAL;
        if (r.remote) {
            ASSERT_EQ(ioctl_master(PTY_SET_REMOTE, 1), 0);
        }
        // The starting values match no expected result, so a fiber that never stored its answer is
        // noticed.
        io_result got{-1, "?"};
        auto f = hosted::proc_spawn(me, [&] {
            // 8192 bytes are more than the slave's output queue takes with no master reading, so
            // the write is sure to block part way.
            if (r.what == op::write)
                got.error = wr(pty_slave_write, slave, std::string(8192, 'w'), 0);
            else
                got = rd(pty_slave_read, slave, 64, 0);
        });
        hosted::sched_run();
        // The sleep has to be established before the master closes; otherwise the row would test a
        // call made after the close.
        ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
        EXPECT_EQ(hosted::fiber_wmesg(f), r.wmesg);
        ASSERT_EQ(pty_master_close(master, 3, 0, me), 0);
        hosted::sched_run();
        ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
        EXPECT_EQ(got.error, r.error);
        // A write stores no data and leaves the "?" in place, so the text is compared for reads
        // alone.
        if (r.what != op::write) {
            EXPECT_EQ(got.data, "");
        }
        // Later calls answer the same without sleeping.
        EXPECT_EQ(rd(pty_slave_read, slave, 64, 0).error, 0);
        EXPECT_EQ(wr(pty_slave_write, slave, "x", 0), EIO);
        // Both sides are closed by now, so the next row can take unit 0 again; an open master
        // would answer its open with EIO.
        ASSERT_EQ(pty_slave_close(slave, 3, 0, me), 0);
    }
}

// Another user opened the slave of a pair someone else had taken and read what was typed:
// taking the pair gives the slave's node to the taker, freeing it gives the node back.
TEST_F(pty_fixture, slave_node_belongs_to_whoever_took_the_pair) {
    proc* owner = hosted::proc_make(40, 1000);
    proc* other = hosted::proc_make(41, 1001);
    // Unit 20 lies beyond the two entries attached in SetUp, so taking it also makes the table
    // grow.
    dev_t master20 = dev_make(PTY_MASTER_MAJOR, 20);
    ASSERT_EQ(pty_master_open(master20, 3, 0, owner), 0);
    // Exactly one change is expected: the node goes to the real taker's user id with mode 0620.
    EXPECT_EQ(node_changes, (std::vector<node_change>{{20, 1000, 0620}}));
    EXPECT_EQ(pty_master_open(master20, 3, 0, other), EIO);
    // The count is checked, not the last record, because a change made for the refused process
    // would show as an additional entry.
    EXPECT_EQ(node_changes.size(), 1u) << "a refused taker gets nothing";
    ASSERT_EQ(pty_master_close(master20, 3, 0, owner), 0);
    // The free state is user id 0 and mode 0600, the same that the root image gives its slave
    // nodes.
    EXPECT_EQ(node_changes.back(), (node_change{20, 0, 0600}));
    ASSERT_EQ(pty_master_open(master20, 3, 0, other), 0);
    EXPECT_EQ(node_changes.back(), (node_change{20, 1001, 0620})) << "the next taker";
    ASSERT_EQ(pty_master_close(master20, 3, 0, other), 0);

    struct name_case { int unit; const char* name; };
    // A name has a letter and a base-32 digit, 0-9 then a-v. Unit 31 is p and v, 32 moves on to
    // q0, and 511 is 15 * 32 + 31: the letters run p to z, 11 of them, then from P, so index 15 is
    // T.
    constexpr name_case names[] = {
        {0, "/dev/ttyp0"}, {1, "/dev/ttyp1"}, {31, "/dev/ttypv"}, {32, "/dev/ttyq0"},
        {511, "/dev/ttyTv"}, {512, nullptr}, {-1, nullptr},
    };
    for (const auto& c : names) {
        // For the two units outside the range just the false return is checked; the contents of
        // the buffer are looked at after success alone.
        char name[PTY_NODE_NAME_SIZE] = "unchanged";
        EXPECT_EQ(pty_slave_node_name(c.unit, name), c.name != nullptr) << c.unit;
        if (c.name != nullptr) {
            EXPECT_STREQ(name, c.name) << c.unit;
        }
    }
}

TEST_F(pty_fixture, master_writes_wait_for_room_and_lose_nothing) {
    open_pair();
    termios t = tp()->tty_modes;
    // Canonical mode goes off so that the slave can read without a line end, and echo goes off so
    // that the master's input does not come back as output.
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    ASSERT_EQ(pty_ioctl(slave, TTY_SET_MODES, &t, 3, me), 0);
    std::string big;
    for (int i = 0; i < 1100; ++i) big += static_cast<char>('a' + i % 26);
    iovec iov{big.data(), 1100};
    // Built by hand and not through wr, because the test needs the count left over after a partial
    // write.
    uio u{&iov, 1, 0, 1100, UIO_SYSSPACE, UIO_WRITE, me};
    EXPECT_EQ(pty_master_write(master, &u, NONBLOCK_IO), 0) << "some went in";
    // 1022 bytes reached the queue, so 78 must remain. Bytes already copied in from the caller but
    // not queued are counted back in, or the caller would lose them on its next try.
    EXPECT_EQ(u.uio_resid, 1100u - 1022u) << "the staged bytes are given back";
    EXPECT_EQ(tp()->raw_queue.char_count, 1022);
    // Nothing at all fits now, which gives EAGAIN, whereas the partial write above counted as
    // success.
    EXPECT_EQ(wr(pty_master_write, master, "x"), EAGAIN);

    int err = -1;
    std::string rest = big.substr(1022);
    // The writer is a second process and may sleep, leaving the test free to read from the slave.
    // Its 78 bytes start just where the first write stopped.
    auto f = hosted::proc_spawn(hosted::proc_make(31), [&] { err = wr(pty_master_write, master, rest, 0); });
    hosted::sched_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "ttyout");
    // Empties the full queue and so makes room for the writer, which the next sched_run lets
    // finish.
    std::string got = slave_read(2000).data;
    hosted::sched_run();
    EXPECT_EQ(err, 0);
    got += slave_read(2000).data;
    // Comparing the joined reads with the source shows bytes lost, doubled or out of order at the
    // seam between the two writes.
    EXPECT_EQ(got, big);
}

}  // namespace
