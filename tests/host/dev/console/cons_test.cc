#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "conf/conf.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/select.h"
#include "core/uio.h"
#include "dev/console/cons.h"
#include "fs/vfs/vnode.h"
#include "tty/tty.h"

// Two fake character devices behind the console: major 12 the console driver, major 13 a
// terminal output may be redirected to. Each records which entry ran.
namespace {
std::vector<std::string> calls;
int device_in_use;                          // what vcount reports for the console driver's vnode
int fake_open(dev_t d, int, int, proc*) { calls.push_back("open " + std::to_string(dev_major(d))); return 0; }
int fake_close(dev_t d, int, int, proc*) { calls.push_back("close " + std::to_string(dev_major(d))); return 0; }
int fake_read(dev_t d, uio*, int) { calls.push_back("read " + std::to_string(dev_major(d))); return 0; }
int fake_write(dev_t d, uio*, int) { calls.push_back("write " + std::to_string(dev_major(d))); return 0; }
int fake_ioctl(dev_t d, uint32_t, void*, int, proc*) { calls.push_back("ioctl " + std::to_string(dev_major(d))); return 0; }
// Hands the requested events back as ready, so a caller that gets POLLIN back has the driver's own
// answer.
int fake_poll(dev_t d, int events, proc*) { calls.push_back("poll " + std::to_string(dev_major(d))); return events; }
const char_device_switch fake_switch = {
    .d_open = fake_open, .d_close = fake_close, .d_read = fake_read, .d_write = fake_write,
    .d_ioctl = fake_ioctl, .d_stop = nullptr, .d_tty = nullptr, .d_poll = fake_poll,
    .d_mmap = nullptr, .d_type = 3,
};
// An address that is only passed on and compared: the vnode functions below ignore their argument,
// so nothing here dereferences it.
vnode* const fake_vnode = reinterpret_cast<vnode*>(0x5000);
}  // namespace

// Both majors share one switch, and the major written into each log entry tells them apart. Any
// other major has no switch at all, so a request sent to the wrong device cannot pass as a good
// one.
const char_device_switch* tty_device_switch(dev_t dev) {
    return dev_major(dev) == 12 || dev_major(dev) == 13 ? &fake_switch : nullptr;
}
int cdevvp(dev_t, vnode** vpp) {
    calls.push_back("cdevvp");
    *vpp = fake_vnode;
    return 0;
}
void vrele(vnode*) { calls.push_back("vrele"); }
// Reports a hit for every device, which leaves vcount's answer as the part a close test varies.
int vfinddev(dev_t, vtype, vnode** vpp) {
    *vpp = fake_vnode;
    return 1;
}
int vcount(vnode*) { return device_in_use; }

namespace {

std::vector<int> pollc_calls;
void recording_pollc(dev_t, int on) { pollc_calls.push_back(on); }

// Swaps in the hosted console with a recording polled-mode hook for one test.
struct cons_fixture {
    // Members are initialised in this order before the constructor body runs, so both still see
    // the hosted console. Because dev is a copy, a test can replace its hooks without changing the
    // original.
    consdev* saved = cn_tab;
    consdev dev = *cn_tab;
    cons_fixture() {
        dev.cn_pollc = recording_pollc;
        cn_tab = &dev;
        pollc_calls.clear();
        hosted::console_clear();
    }
    ~cons_fixture() { cn_tab = saved; }
};

// The count goes 1, 2, 1, 0, and only the steps from 0 to 1 and from 1 to 0 reach the hook.
// Passing the inner pair on would let the inner cnpollc(0) end polling while the outer user still
// needs it.
TEST(cons, nested_pollc_reaches_the_driver_once_each_way) {
    cons_fixture f;
    cnpollc(1);
    cnpollc(1);
    cnpollc(0);
    cnpollc(0);
    EXPECT_EQ(pollc_calls, (std::vector<int>{1, 0}));
    EXPECT_EQ(cn_pollc_count, 0);
}

TEST(cons, cngetsn_line_editing) {
    struct line_case {
        const char* name;
        const char* keys;
        int size;
        const char* want_line;
        const char* want_echo;
    };
    // Some literals are split, as in "\x7f" "d", because a hex escape takes in every hex digit
    // that follows it. In the erase case, # removes b and DEL removes c, each echoed as backspace,
    // space, backspace, which leaves "ad". In the size 4 case the fourth byte is kept for the NUL,
    // so d only rings the bell.
    const line_case cases[] = {
        {"size 4 keeps three and rings for the fourth", "abcd\r", 4, "abc", "abc\a\n"},
        {"erase on an empty line prints nothing", "\bx\r", 10, "x", "x\n"},
        {"erase with #, DEL and backspace", "ab#c\x7f" "d\r", 10, "ad", "ab\b \bc\b \bd\n"},
        {"kill with @ and ^U", "ab@cd\x15" "e\n", 10, "e", "ab\ncd\ne\n"},
        {"control characters ring the bell", "a\x01" "b\r", 10, "ab", "a\ab\n"},
    };
    for (const auto& c : cases) {
        cons_fixture f;
        hosted::console_type(c.keys);
        char buf[16];
        int n = cngetsn(buf, c.size);
        EXPECT_STREQ(buf, c.want_line) << c.name;
        // The return value is the length without the terminating NUL.
        EXPECT_EQ(n, static_cast<int>(std::string(c.want_line).size())) << c.name;
        EXPECT_EQ(hosted::console_text(), c.want_echo) << c.name;
        // Each line read must turn polled mode on once and off again before it returns.
        EXPECT_EQ(pollc_calls, (std::vector<int>{1, 0})) << c.name;
    }
}

TEST(cons, cnputc_adds_carriage_return_and_skips_nul) {
    cons_fixture f;
    std::vector<int> out;
    // cn_putc is a plain function pointer, and only a lambda without captures converts to one. A
    // static pointer can be used in the lambda without a capture.
    static std::vector<int>* sink;
    sink = &out;
    f.dev.cn_putc = [](dev_t, int c) { sink->push_back(c); };
    cnputc('a');
    cnputc(0);
    cnputc('\n');
    // The carriage return follows the newline, and the NUL between the two calls leaves no trace.
    EXPECT_EQ(out, (std::vector<int>{'a', '\n', '\r'}));
    consdev* saved = cn_tab;
    cn_tab = nullptr;
    cnputc('x');                   // no console: nothing happens
    EXPECT_EQ(cngetc(), 0);
    cn_tab = saved;
}

// Gives the console a driver at major 12 and keeps a terminal at major 13 ready. Redirection stays
// off until a test sets console_tty.
struct cons_device : ::testing::Test {
    consdev* saved = cn_tab;
    consdev dev = *cn_tab;
    tty fake_tty{};
    proc* root = nullptr;
    void SetUp() override {
        hosted::sched_reset();
        root = hosted::proc_make(20);
        dev.cn_dev = dev_make(12, 0);
        cn_tab = &dev;
        calls.clear();
        device_in_use = 0;
        // Without a cached vnode the next cnopen has to fetch one, which is why "cdevvp" comes
        // first in the expected logs.
        cn_devvp = nullptr;
        fake_tty.tty_device_number = dev_make(13, 1);
    }
    void TearDown() override {
        cn_tab = saved;
        // console_tty may still point at fake_tty, a member that dies with this fixture.
        console_tty = nullptr;
        cn_devvp = nullptr;
    }
};

TEST_F(cons_device, requests_reach_the_driver_or_the_redirect_terminal) {
    // The device opened, 0/0, has to differ from the driver's 12/0, since cnopen panics when the
    // two are equal.
    EXPECT_EQ(cnopen(dev_make(0, 0), 1, 0, root), 0);
    EXPECT_EQ(cnread(0, nullptr, 0), 0);
    EXPECT_EQ(cnwrite(0, nullptr, 0), 0);
    EXPECT_EQ(cnpoll(0, POLLIN, root), POLLIN);
    EXPECT_EQ(calls, (std::vector<std::string>{"cdevvp", "open 12", "read 12", "write 12", "poll 12"}));

    calls.clear();
    console_tty = &fake_tty;
    // The redirected read returns 0 and logs nothing, so neither the driver nor the terminal is
    // asked for input.
    EXPECT_EQ(cnread(0, nullptr, 0), 0);
    EXPECT_EQ(cnwrite(0, nullptr, 0), 0);
    EXPECT_EQ(cnioctl(0, TTY_GET_WINDOW_SIZE, nullptr, 0, root), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"write 13", "ioctl 13"})) << "a redirected read is end of file";
    dev.cn_pri = CN_REMOTE;
    calls.clear();
    EXPECT_EQ(cnwrite(0, nullptr, 0), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"write 12"})) << "a remote console is never redirected";
    // Ends the remote state, so the redirect requests below run on an ordinary console.
    dev.cn_pri = 1;

    // Only root may issue the redirect request. The refused call must leave console_tty as it was,
    // while root's call on the console itself takes the redirection away.
    proc* user = hosted::proc_make(21, 100);
    EXPECT_EQ(cnioctl(0, TTY_REDIRECT_CONSOLE, nullptr, 0, user), EPERM);
    EXPECT_EQ(console_tty, &fake_tty);
    EXPECT_EQ(cnioctl(0, TTY_REDIRECT_CONSOLE, nullptr, 0, root), 0);
    EXPECT_EQ(console_tty, nullptr);
}

// While vcount reports another user, cnclose releases its own vnode and forgets it but leaves the
// driver open. Once the count is 0, the second close reaches major 12, even though cn_devvp is
// already null.
TEST_F(cons_device, close_keeps_a_driver_device_still_in_use) {
    ASSERT_EQ(cnopen(dev_make(0, 0), 1, 0, root), 0);
    EXPECT_EQ(cn_devvp, fake_vnode);
    device_in_use = 1;
    EXPECT_EQ(cnclose(0, 1, 0, root), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"cdevvp", "open 12", "vrele"}));
    EXPECT_EQ(cn_devvp, nullptr);
    device_in_use = 0;
    EXPECT_EQ(cnclose(0, 1, 0, root), 0);
    EXPECT_EQ(calls.back(), "close 12");
}

// Open and close succeed without a console, while read, write and ioctl fail with ENXIO. Poll
// returns an event mask rather than an error number, so it signals the failure as POLLERR.
TEST_F(cons_device, without_a_console) {
    cn_tab = nullptr;
    EXPECT_EQ(cnopen(0, 1, 0, root), 0);
    EXPECT_EQ(cnclose(0, 1, 0, root), 0);
    EXPECT_EQ(cnread(0, nullptr, 0), ENXIO);
    EXPECT_EQ(cnwrite(0, nullptr, 0), ENXIO);
    EXPECT_EQ(cnioctl(0, TTY_GET_WINDOW_SIZE, nullptr, 0, root), ENXIO);
    EXPECT_EQ(cnpoll(0, POLLIN, root), POLLERR) << "not reported as ready";
    EXPECT_TRUE(calls.empty());
}

// Covers the two set-ups cnopen refuses: a console with no driver device, and one whose driver
// device is the very device being opened.
TEST_F(cons_device, open_checks_the_console_set_up) {
    dev.cn_dev = NODEV;
    EXPECT_EQ(hosted::expect_panic([&] { (void)cnopen(0, 1, 0, root); }), "cnopen: cn_tab->cn_dev == NODEV\n");
    dev.cn_dev = dev_make(0, 0);
    EXPECT_EQ(hosted::expect_panic([&] { (void)cnopen(dev_make(0, 0), 1, 0, root); }), "cnopen: cn_tab->cn_dev == dev\n");
}

// Checks the encoding in both directions. 0x27 introduces an escape, and a NUL has to be written
// as 0x27 0x02 because the input is a C string. Each entry pairs a character with the next state,
// the last one carries CNS_TERM, and a 0 entry ends the table. Empty input does not come back as
// empty: its single 0 entry reads as an escaped NUL.
TEST(cons_magic, set_and_get) {
    struct magic_case { const char* name; std::string in; int want_error; std::vector<uint16_t> table; std::string out; };
    const magic_case cases[] = {
        {"break then a", "\x27\x01" "a", 0, {cn_magic_entry(CNC_BREAK, 1), cn_magic_entry('a', CNS_TERM), 0},
         "\x27\x01" "a"},
        {"empty", "", 0, {0}, "\x27\x02"},
        {"escaped apostrophe and NUL", "\x27\x27\x27\x02", 0,
         {cn_magic_entry(0x27, 1), cn_magic_entry(0, CNS_TERM), 0}, "\x27\x27\x27\x02"},
        {"escape cut off", "a\x27", EINVAL, {}, ""},
        {"127 entries", std::string(127, 'x'), 0, {}, std::string(127, 'x')},
        {"128 entries do not fit with the terminator", std::string(128, 'y'), EINVAL, {}, ""},
    };
    for (const auto& c : cases) {
        // A known sequence goes in first, so a rejected one can be shown to have left the table
        // alone.
        ASSERT_EQ(cn_set_magic("q"), 0);
        EXPECT_EQ(cn_set_magic(c.in.c_str()), c.want_error) << c.name;
        if (c.want_error != 0) {
            EXPECT_EQ(cn_magic_table[0], cn_magic_entry('q', CNS_TERM)) << c.name << ": table unchanged";
            continue;
        }
        // The 127-entry case lists no table, so this loop checks nothing for it and only the text
        // read back counts.
        for (size_t i = 0; i < c.table.size(); ++i) EXPECT_EQ(cn_magic_table[i], c.table[i]) << c.name << " " << i;
        // An escaped entry reads back as two characters, hence two bytes for each table entry.
        char buf[CNS_LEN * 2];
        ASSERT_EQ(cn_get_magic(buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), c.out) << c.name;
    }
    ASSERT_EQ(cn_set_magic("\x27\x01" "ab"), 0);
    // The full text would be four characters plus the NUL; three bytes hold the two of the break
    // escape and the NUL.
    char small[3];
    ASSERT_EQ(cn_get_magic(small, sizeof small), 0);
    EXPECT_STREQ(small, "\x27\x01") << "no more than the buffer, NUL included";
    // Starts from a state other than 0, so that the reset by cn_init_magic shows.
    cn_magic_state st{5, nullptr};
    cn_init_magic(&st);
    EXPECT_EQ(st.magic_state, 0);
    EXPECT_EQ(st.magic_table, cn_magic_table);
    cn_destroy_magic(&st);
    EXPECT_EQ(st.magic_table, nullptr);
}

}  // namespace
