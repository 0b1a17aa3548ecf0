// The display layer over a fake display driver: the console path, screens and their
// terminals, switching, keyboard input and the control device.
#include "tests/host/dev/wscons/wscons_fixture.h"
#include "tests/host/support/intr_model.h"

#include "conf/conf.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/uio.h"
#include "dev/console/cons.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wsdisplay_font.h"
#include "dev/wscons/wskbdio.h"
#include "dev/wscons/wsemul_vt100var.h"
#include "dev/wscons/wsmuxvar.h"
#include "fs/vfs/vnode.h"
#include "tty/clist.h"

using namespace wscons_test;

// No driver switch behind the test terminals (the compiled-in table would bring every driver in).
const char_device_switch* tty_device_switch(dev_t) { return nullptr; }
extern consdev hosted_consdev;

namespace {

// The fake display driver: every screen is a fake_screen; show_screen is scripted.
struct fake_display {
    // Held by pointer so that the cookies stay valid when the vector grows. The index is the order
    // of allocation, which equals the screen number only while a test adds screens in sequence;
    // index 0 is the console screen that SetUp allocates.
    std::vector<std::unique_ptr<fake_screen>> screens;
    std::vector<std::string> calls;
    std::map<void*, int> show_results;     // per screen cookie; default 0
    // Set when a show answers EAGAIN. A test then calls it with pending_arg to play the driver
    // finishing the switch later.
    void (*pending_cb)(void*, int, int) = nullptr;
    void* pending_arg = nullptr;
    std::vector<int> font_sizes;

    static fake_display* of(void* v) { return static_cast<fake_display*>(v); }
    // Logs the command and answers EPASSTHROUGH, which marks it as not handled here.
    static int ioctl(void* v, uint32_t cmd, void*, int, proc*) {
        of(v)->calls.push_back("ioctl " + std::to_string(cmd));
        return EPASSTHROUGH;
    }
    // A recognizable value: a test that gets 42 from wsdisplaymmap knows that the request reached
    // the driver.
    static int mmap(void*, off_t, int) { return 42; }
    static int alloc_screen(void* v, const wsscreen_descr* type, void** cookiep, int* curx, int* cury, long* attr) {
        auto* d = of(v);
        d->screens.push_back(std::make_unique<fake_screen>(type->nrows, type->ncols));
        *cookiep = d->screens.back().get();
        *curx = *cury = 0;
        *attr = make_attr(7, 0, 0);
        d->calls.push_back("alloc");
        return 0;
    }
    // Only logs the call. The fake screen stays in the vector, so later indices do not shift and a
    // test can still look at its cells.
    static void free_screen(void* v, void*) { of(v)->calls.push_back("free"); }
    // The result is looked up by cookie and is 0 when the test has set none. With EAGAIN the
    // callback is kept for the test to run; with other results it is not called, and the return
    // value alone tells the outcome.
    static int show_screen(void* v, void* cookie, int, void (*cb)(void*, int, int), void* arg) {
        auto* d = of(v);
        d->calls.push_back("show " + std::to_string(d->index_of(cookie)));
        int r = d->show_results.count(cookie) ? d->show_results[cookie] : 0;
        if (r == EAGAIN) {
            d->pending_cb = cb;
            d->pending_arg = arg;
        }
        return r;
    }
    static int load_font(void* v, void*, wsdisplay_font* f) {
        // Records the size in bytes that the driver would take in: 256 characters of 16 lines at 1
        // byte a line give 4096.
        of(v)->font_sizes.push_back(f->numchars * f->fontheight * f->stride);
        of(v)->calls.push_back(std::string("font ") + (f->name != nullptr ? f->name : "(none)"));
        return 0;
    }
    int index_of(void* cookie) {
        for (size_t i = 0; i < screens.size(); i++)
            if (screens[i].get() == cookie) return static_cast<int>(i);
        return -1;
    }
};

const wsdisplay_accessops fake_accessops = {
    .ioctl = fake_display::ioctl,
    .mmap = fake_display::mmap,
    .alloc_screen = fake_display::alloc_screen,
    .free_screen = fake_display::free_screen,
    .show_screen = fake_display::show_screen,
    .load_font = fake_display::load_font,
    .pollc = nullptr,
};

// Each test starts with a console that already works but whose display is not yet attached; the
// test calls attach() when it wants the rest. The 80x25 type comes first in the list and is the
// one used when a screen is added without a type name.
struct wsdisplay_fixture : ::testing::Test {
    fake_display drv;
    wsscreen_descr type{"80x25", 80, 25, &fake_emulops, 8, 16, ALL_CAPS};
    wsscreen_descr small{"40x10", 40, 10, &fake_emulops, 8, 16, 0};
    const wsscreen_descr* types[2] = {&type, &small};
    wsscreen_list list{2, types};
    wsdisplay_softc* sc = nullptr;
    device* devs[1] = {nullptr};
    proc* p = nullptr;
    // Static because cn_tab, a global, points at it during a test; TearDown points cn_tab
    // elsewhere again.
    inline static consdev tee;

    fake_screen& console_screen() { return *drv.screens[0]; }
    fake_screen& screen(int i) { return *drv.screens.at(static_cast<size_t>(i)); }

    // The order matters: kernel memory must be ready before malloc, and the console must be
    // started before its entry is copied into tee. The softc is zeroed, so it begins with no
    // screens and no flags.
    void SetUp() override {
        hosted::sched_reset();
        kernel_memory_once();
        hosted::clock_start();
        hosted::console_clear();
        p = hosted::proc_make(50);
        // The console screen exists before the display attaches: the driver's console start.
        void* cookie;
        int x, y;
        long attr;
        (void)fake_display::alloc_screen(&drv, &type, &cookie, &x, &y, &attr);
        wsdisplay_cnattach(&type, cookie, 0, 0, attr);
        EXPECT_EQ(cn_tab, &wsdisplay_cons);
        // Kernel text goes to the display and, for the tests to read, to the hosted console.
        tee = wsdisplay_cons;
        // The lambda captures nothing, since it has to convert to a plain function pointer. It
        // names wsdisplay_cnputc directly and does not go through cn_tab, which would lead back to
        // itself.
        tee.cn_putc = [](dev_t d, int c) {
            wsdisplay_cnputc(d, c);
            hosted_consdev.cn_putc(d, c);
        };
        cn_tab = &tee;
        sc = static_cast<wsdisplay_softc*>(malloc(sizeof(wsdisplay_softc), M_DEVBUF, M_ZERO));
        strlcpy(sc->sc_dv.dev_name, "wsdisplay0", sizeof sc->sc_dv.dev_name);
        devs[0] = &sc->sc_dv;
        // The device entry points find the display by its unit number through this table. With one
        // entry, unit 0 exists and unit 1 gives ENXIO.
        wsdisplay_cd.cd_devs = devs;
        wsdisplay_cd.cd_ndevs = 1;
    }
    void attach(bool console = true) {
        wsemuldisplaydev_attach_args aa{console, &list, &fake_accessops, &drv};
        wsdisplay_emul_attach(nullptr, &sc->sc_dv, &aa);
    }
    // Deletes the added screens by force, as a test may leave them open. The loop stops before
    // screen 0, because the console screen refuses deletion even with force. The globals are then
    // put back so that the next SetUp can start the console afresh.
    void TearDown() override {
        for (int i = WSDISPLAY_MAXSCREEN - 1; i > 0; i--)
            if (sc->sc_scr[i] != nullptr) (void)wsdisplay_delscreen(sc, i, WSDISPLAY_DELSCR_FORCE);
        wsdisplay_cd.cd_devs = nullptr;
        wsdisplay_cd.cd_ndevs = 0;
        wsdisplay_console_device = nullptr;
        wsdisplay_console_initted = 0;
        wsdisplay_cons.cn_dev = NODEV;
        cn_tab = &hosted_consdev;
        hosted::fibers_reset();
    }

    // As a process would: in a fiber of the fake process, until it finishes.
    void as_process(const std::function<void()>& fn) {
        hosted::proc_spawn(p, fn);
        hosted::sched_run();
    }
    int open(int screen, int flags = FREAD | FWRITE) {
        int e = -1;
        as_process([&] { e = wsdisplayopen(wsdisplay_make_dev(0, static_cast<uint32_t>(screen)), flags, 0, p); });
        return e;
    }
    // The string is copied because an iovec needs writable memory, and UIO_SYSSPACE marks the
    // buffer as a kernel address, so no user memory is involved.
    int write(int screen, const std::string& s) {
        int e = -1;
        as_process([&] {
            std::string copy = s;
            iovec iov{copy.data(), static_cast<uint32_t>(copy.size())};
            uio u{&iov, 1, 0, static_cast<uint32_t>(copy.size()), UIO_SYSSPACE, UIO_WRITE, p};
            e = wsdisplaywrite(wsdisplay_make_dev(0, static_cast<uint32_t>(screen)), &u, 0);
        });
        return e;
    }
    // IO_NDELAY makes a read from an empty terminal return at once instead of sleeping. A failed
    // read and a read of nothing both give an empty string. The length is what was asked for less
    // what is left: "ls\n" out of 100 leaves 97, so 3 bytes are kept.
    std::string read(int screen, uint32_t n) {
        std::string got;
        as_process([&] {
            std::vector<char> buf(n);
            iovec iov{buf.data(), n};
            uio u{&iov, 1, 0, n, UIO_SYSSPACE, UIO_READ, p};
            if (wsdisplayread(wsdisplay_make_dev(0, static_cast<uint32_t>(screen)), &u, IO_NDELAY) == 0)
                got.assign(buf.data(), n - u.uio_resid);
        });
        return got;
    }
    // Input is delivered at IPL_TTY, one key at a time. Going through unsigned char keeps bytes
    // above 0x7f from turning into negative key values.
    void type_keys(const std::string& s) {
        spl_guard g(IPL_TTY);
        for (unsigned char c : s) wsdisplay_kbdinput(&sc->sc_dv, c);
    }
};

TEST_F(wsdisplay_fixture, console_output_before_and_after_attach) {
    cnputc('o');
    cnputc('k');
    cnputc('\n');
    EXPECT_EQ(console_screen().row_trimmed(0), "ok");
    EXPECT_EQ(wsemul_vt100_console_emuldata.crow, 1) << "newline then carriage return";
    attach();
    EXPECT_NE(hosted::console_text().find(": console (80x25, vt100 emulation)\n"), std::string::npos);
    EXPECT_EQ(wsdisplay_cons.cn_dev, dev_make(47, 0)) << "/dev/console reaches screen 0";
    // The two characters and the newline left the cursor at the start of row 1, so the attach
    // message continues there. Comparing find() with 0 demands that the row begins with the text.
    EXPECT_EQ(console_screen().row_trimmed(1).find(" kbdmux -1: console (80x25, vt100 emulation)"), 0u);
    EXPECT_EQ(sc->sc_focus, sc->sc_scr[0]);
    ASSERT_NE(sc->sc_input, nullptr);
    EXPECT_STREQ(sc->sc_input->sc_base.me_dv.dev_name, "dmux0");
    // A screen in mapped mode gets no kernel text.
    sc->sc_scr[0]->scr_flags |= SCREEN_GRAPHICS;
    printf("hidden\n");
    EXPECT_EQ(console_screen().row_trimmed(3), "");
}

TEST_F(wsdisplay_fixture, console_terminal_write_reaches_cells_and_keys_reach_the_reader) {
    attach();
    // Wipes the attach messages so that whole rows can be compared. The cursor does not move,
    // which is why the first write below starts with the home sequence.
    console_screen().fill(' ');
    ASSERT_EQ(open(0), 0);
    tty* tp = wsdisplaytty(wsdisplay_make_dev(0, 0));
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->window_size.ws_row, 25);
    EXPECT_EQ(tp->window_size.ws_col, 80);
    EXPECT_EQ(write(0, "\033[Hhello\nworld\n"), 0);
    EXPECT_EQ(console_screen().row_trimmed(0), "hello");
    EXPECT_EQ(console_screen().row_trimmed(1), "world") << "newline became CR LF";
    EXPECT_EQ(console_screen().puts_below_clock_level, 0) << "kernel text could cut into it";
    EXPECT_EQ(tp->output_queue.char_count, 0);
    type_keys("ls\r");
    // The carriage return both ends the line, which lets the reader have it, and arrives as a
    // newline.
    EXPECT_EQ(read(0, 100), "ls\n");
    EXPECT_EQ(console_screen().row_trimmed(2), "ls") << "echo";
    // Function keys arrive as their strings; answers of the emulation arrive as input.
    {
        spl_guard g(IPL_TTY);
        wsdisplay_kbdinput(&sc->sc_dv, 0xf300);
    }
    // The key's string alone is an unfinished line; the return completes it for the read.
    type_keys("\r");
    EXPECT_EQ(read(0, 100), "\033[11~\n");
    // Asks the emulation for the cursor position; the reply counts rows and columns from 1.
    // "hello", "world", "ls" and the echoed function key fill four lines, so the cursor is at row
    // 5, column 1.
    EXPECT_EQ(write(0, "\033[6n"), 0);
    type_keys("\r");
    EXPECT_EQ(read(0, 100), "\033[5;1R\n") << "the cursor is below the echoed lines";
    // Much more text than the output queue holds, drawn in order and scrolled.
    std::string many;
    for (int i = 0; i < 300; i++) many += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(write(0, many), 0);
    // Each line ends with a newline, so the cursor rests on an empty last row. The other 24 rows
    // hold the last 24 lines, 276 to 299.
    EXPECT_EQ(console_screen().row_trimmed(0), "line 276");
    EXPECT_EQ(console_screen().row_trimmed(23), "line 299");
    EXPECT_EQ(console_screen().row_trimmed(24), "");
    // Through /dev/console as init reaches it.
    EXPECT_EQ(cdevsw[47].d_tty(wsdisplay_cons.cn_dev), tp);
}

TEST_F(wsdisplay_fixture, screens_are_added_and_deleted_by_the_rules) {
    attach();
    EXPECT_EQ(wsdisplay_addscreen(sc, 1, nullptr, nullptr), 0);
    // The number is checked in two ways: one already taken gives EBUSY, one outside the range
    // gives EINVAL.
    EXPECT_EQ(wsdisplay_addscreen(sc, 1, nullptr, nullptr), EBUSY);
    EXPECT_EQ(wsdisplay_addscreen(sc, 8, nullptr, nullptr), EINVAL);
    EXPECT_EQ(wsdisplay_addscreen(sc, -1, nullptr, nullptr), EINVAL);
    EXPECT_EQ(wsdisplay_addscreen(sc, 2, "132x50", nullptr), ENXIO);
    drv.calls.clear();
    // The type is known but the emulation is not, so the failure comes after the driver has
    // allocated its screen. The log was cleared just before, so it shows this attempt alone.
    EXPECT_EQ(wsdisplay_addscreen(sc, 2, "40x10", "vt52"), ENXIO);
    EXPECT_EQ(drv.calls, (std::vector<std::string>{"alloc", "free"})) << "the driver's screen is given back";
    EXPECT_EQ(wsdisplay_addscreen(sc, 2, "40x10", "dumb"), 0);
    hosted::console_clear();
    // One message covers the range, and its description is that of screen 1; screen 2 is in fact a
    // 40x10 dumb screen.
    wsdisplay_addscreen_print(sc, 1, 2);
    EXPECT_EQ(hosted::console_text(), "wsdisplay0: screen 1-2 added (80x25, vt100 emulation)\n");
    EXPECT_EQ(wsdisplay_screenstate(sc, 2), 0);
    EXPECT_EQ(wsdisplay_screenstate(sc, 3), ENXIO);

    EXPECT_EQ(wsdisplay_delscreen(sc, 0, WSDISPLAY_DELSCR_FORCE), EBUSY) << "the console screen stays";
    // Screen 5 is a valid number with nothing behind it, hence ENXIO; 9 is no valid number at all,
    // hence EINVAL.
    EXPECT_EQ(wsdisplay_delscreen(sc, 5, 0), ENXIO);
    EXPECT_EQ(wsdisplay_delscreen(sc, 9, 0), EINVAL);
    ASSERT_EQ(open(1), 0);
    // The state has three answers: 0 for a closed screen, EBUSY for an open one and ENXIO for a
    // missing one.
    EXPECT_EQ(wsdisplay_screenstate(sc, 1), EBUSY);
    EXPECT_EQ(wsdisplay_delscreen(sc, 1, 0), EBUSY) << "open: only with force";
    hosted::console_clear();
    EXPECT_EQ(wsdisplay_delscreen(sc, 1, WSDISPLAY_DELSCR_FORCE), 0);
    EXPECT_EQ(hosted::console_text(), "wsdisplay0: screen 1 deleted\n");
    EXPECT_EQ(sc->sc_scr[1], nullptr);
    EXPECT_EQ(open(1), ENXIO);
}

TEST_F(wsdisplay_fixture, switching_screens) {
    attach();
    ASSERT_EQ(wsdisplay_addscreen(sc, 1, nullptr, nullptr), 0);
    ASSERT_EQ(wsdisplay_addscreen(sc, 2, nullptr, nullptr), 0);
    drv.calls.clear();
    EXPECT_EQ(wsdisplay_switch(&sc->sc_dv, 0, 0), 0);
    EXPECT_TRUE(drv.calls.empty()) << "already shown";
    EXPECT_EQ(wsdisplay_switch(&sc->sc_dv, 5, 0), ENXIO);
    EXPECT_EQ(wsdisplay_switch(&sc->sc_dv, 1, 0), 0);
    EXPECT_EQ(wsdisplay_getactivescreen(sc), 1);
    EXPECT_EQ(drv.calls, (std::vector<std::string>{"show 1"}));

    // A switch the driver finishes later keeps others out until it does.
    drv.show_results[drv.screens[2].get()] = EAGAIN;
    // The switch reports 0 although it has only begun: the active screen stays 1 until the
    // driver's callback runs, and SWITCH_PENDING turns other requests away meanwhile.
    EXPECT_EQ(wsdisplay_switch(&sc->sc_dv, 2, 1), 0);
    EXPECT_EQ(wsdisplay_getactivescreen(sc), 1);
    EXPECT_EQ(wsdisplay_switch(&sc->sc_dv, 0, 1), EBUSY);
    ASSERT_NE(drv.pending_cb, nullptr);
    drv.pending_cb(drv.pending_arg, 0, 1);
    EXPECT_EQ(wsdisplay_getactivescreen(sc), 2);
    EXPECT_FALSE(sc->sc_flags & SWITCH_PENDING);

    // A failed show falls back to the previous screen; failing that too, no screen is shown.
    drv.show_results[drv.screens[0].get()] = EIO;
    drv.show_results[drv.screens[2].get()] = 0;
    drv.calls.clear();
    // A result of 0 does not mean that the requested screen is shown. Screen 0 fails, screen 2 is
    // shown again, and the call still succeeds.
    EXPECT_EQ(wsdisplay_switch(&sc->sc_dv, 0, 0), 0);
    EXPECT_EQ(drv.calls, (std::vector<std::string>{"show 0", "show 2"}));
    EXPECT_EQ(wsdisplay_getactivescreen(sc), 2);
    drv.show_results[drv.screens[2].get()] = EIO;
    hosted::console_clear();
    // Now the fallback fails as well. The error is returned, no screen is active, and the pending
    // flag is cleared, so the switch to screen 1 below can go ahead.
    EXPECT_EQ(wsdisplay_switch(&sc->sc_dv, 0, 0), EIO);
    EXPECT_EQ(hosted::console_text(), "wsdisplay_switch2: giving up\n");
    EXPECT_EQ(wsdisplay_getactivescreen(sc), -1);
    EXPECT_FALSE(sc->sc_flags & SWITCH_PENDING);
    // A mapped screen without a process to redraw it cannot be left.
    drv.show_results.clear();
    ASSERT_EQ(wsdisplay_switch(&sc->sc_dv, 1, 0), 0);
    sc->sc_scr[1]->scr_flags |= SCREEN_GRAPHICS;
    EXPECT_EQ(wsdisplay_switch(&sc->sc_dv, 2, 0), EBUSY);
    EXPECT_EQ(wsdisplay_getactivescreen(sc), 1);
}

TEST_F(wsdisplay_fixture, keys_go_to_the_focus_screen_and_hold_screen_delays_output) {
    attach();
    ASSERT_EQ(wsdisplay_addscreen(sc, 1, nullptr, nullptr), 0);
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(open(1), 0);
    ASSERT_EQ(wsdisplay_switch(&sc->sc_dv, 1, 0), 0);
    EXPECT_EQ(write(1, "other"), 0);
    EXPECT_GT(screen(1).puts_below_clock_level, 0) << "other screens draw at the terminal level";
    // Ends an empty line and reads it away, so that the next read sees nothing but the x.
    type_keys("\r");
    (void)read(1, 10);
    type_keys("x\r");
    EXPECT_EQ(read(1, 10), "x\n");
    EXPECT_EQ(read(0, 10), "");

    // Homes the cursor and clears the screen while output still flows, so that row 0 is known to
    // be empty before the hold.
    EXPECT_EQ(write(1, "\033[H\033[2J"), 0);
    {
        spl_guard g(IPL_TTY);
        wsdisplay_kbdholdscreen(&sc->sc_dv, 1);
    }
    // The write succeeds because the text fits in the output queue; it waits there while the
    // terminal is marked as delayed.
    EXPECT_EQ(write(1, "held"), 0);
    tty* tp = wsdisplaytty(wsdisplay_make_dev(0, 1));
    EXPECT_TRUE(tp->tty_state & TTY_OUTPUT_DELAYED);
    EXPECT_EQ(screen(1).row_trimmed(0), "") << "held: nothing drawn";
    {
        spl_guard g(IPL_TTY);
        wsdisplay_kbdholdscreen(&sc->sc_dv, 0);
    }
    EXPECT_EQ(screen(1).row_trimmed(0), "") << "not before the next tick";
    // Releasing the hold does not draw by itself. The queued text is drawn from the clock, one
    // tick later.
    hosted::clock_tick(1);
    EXPECT_EQ(screen(1).row_trimmed(0), "held");
}

TEST_F(wsdisplay_fixture, control_device_and_display_ioctls) {
    attach();
    dev_t ctl = wsdisplay_make_dev(0, WSDISPLAY_CTLSCREEN);
    int e = -1;
    as_process([&] { e = wsdisplayopen(ctl, FREAD | FWRITE, 0, p); });
    EXPECT_EQ(e, 0);
    EXPECT_EQ(wsdisplaytty(ctl), nullptr);
    EXPECT_EQ(wsdisplaypoll(ctl, POLLIN, p), 0);
    // e serves only as a place for the answer; the control device refuses the command, since there
    // is no screen whose mode it could report.
    EXPECT_EQ(wsdisplayioctl(ctl, DISPLAY_GET_MODE, &e, 0, p), EPASSTHROUGH) << "a screen's command";
    wsdisplay_delscreendata del{0, 0};
    EXPECT_EQ(wsdisplayioctl(ctl, DISPLAY_DELETE_SCREEN, &del, 0, p), EBUSY);
    EXPECT_EQ(wsdisplayopen(wsdisplay_make_dev(1, 0), 0, 0, p), ENXIO) << "no such display";

    // Mode changes of a screen.
    int32_t mode = 7;
    dev_t s0 = wsdisplay_make_dev(0, 0);
    // 7 is not a known mode. The screen stays in text mode, so the mapping request below is
    // refused without reaching the driver.
    EXPECT_EQ(wsdisplayioctl(s0, DISPLAY_SET_MODE, &mode, 0, p), EINVAL);
    EXPECT_EQ(wsdisplaymmap(s0, 0, 1), MMAP_NONE);
    mode = WSDISPLAYIO_MODE_MAPPED;
    EXPECT_EQ(wsdisplayioctl(s0, DISPLAY_SET_MODE, &mode, 0, p), 0);
    EXPECT_EQ(wsdisplayioctl(s0, DISPLAY_GET_MODE, &mode, 0, p), 0);
    EXPECT_EQ(mode, WSDISPLAYIO_MODE_MAPPED);
    EXPECT_EQ(wsdisplaymmap(s0, 0, 1), 42u);

    // Fonts from user memory: sizes checked before anything is copied.
    hosted::user_memory_reset(0x10000, 0x1000);
    struct font_case { int numchars, height, stride; int want; };
    // 0x10000 * 0x10000 is 2^32, which is 0 in 32 bits, so a check on the wrapped product would
    // let it through. 32769 * 16 is 524304, 16 bytes over the limit.
    const font_case cases[] = {
        {256, 16, 1, 0},
        {256, 16, 0, EINVAL},
        {-1, 16, 1, EINVAL},
        {0x10000, 0x10000, 1, EINVAL},     // the product overflows 32 bits
        {32769, 16, 1, EINVAL},            // just over 524288 bytes
    };
    for (const auto& c : cases) {
        wsdisplay_font f{};
        f.numchars = c.numchars;
        f.fontheight = c.height;
        f.stride = c.stride;
        f.fontwidth = 8;
        f.data = reinterpret_cast<void*>(0x10000);
        EXPECT_EQ(wsdisplayioctl(ctl, DISPLAY_LOAD_FONT, &f, 0, p), c.want) << c.numchars << "x" << c.height;
    }
    // One entry for five requests: the refused fonts never reached the driver.
    EXPECT_EQ(drv.font_sizes, std::vector<int>{4096});
    // The request carried no name, so "loaded" was filled in on the way to the driver.
    EXPECT_EQ(drv.calls.back(), "font loaded");

    // Screens added by name from user strings; a name past 16 bytes is refused.
    auto put = [](uint32_t at, const std::string& str) {
        memcpy(hosted::user_memory_ptr(at, static_cast<uint32_t>(str.size() + 1)), str.c_str(), str.size() + 1);
    };
    put(0x10100, "40x10");
    put(0x10200, "dumb");
    put(0x10300, std::string(20, 'x'));
    wsdisplay_addscreendata add{3, 0x10100, 0x10200};
    hosted::console_clear();
    EXPECT_EQ(wsdisplayioctl(ctl, DISPLAY_ADD_SCREEN, &add, 0, p), 0);
    EXPECT_EQ(hosted::console_text(), "wsdisplay0: screen 3 added (40x10, dumb emulation)\n");
    // The name is 20 characters long. The test asks just for some error, and that no screen 4 is
    // left behind.
    add = {4, 0x10300, 0};
    EXPECT_NE(wsdisplayioctl(ctl, DISPLAY_ADD_SCREEN, &add, 0, p), 0);
    EXPECT_EQ(sc->sc_scr[4], nullptr);
    del = {3, 0};
    EXPECT_EQ(wsdisplayioctl(ctl, DISPLAY_DELETE_SCREEN, &del, 0, p), 0);

    // A screen's font by name, or the default one.
    put(0x10400, "Boldface");
    wsdisplay_usefontdata use{0x10400};
    EXPECT_EQ(wsdisplayioctl(s0, DISPLAY_USE_FONT, &use, 0, p), 0);
    EXPECT_EQ(drv.calls.back(), "font Boldface");
    // A null name is not an error: it reaches the driver as a null pointer, which the fake logs as
    // "(none)".
    use.name = 0;
    EXPECT_EQ(wsdisplayioctl(s0, DISPLAY_USE_FONT, &use, 0, p), 0);
    EXPECT_EQ(drv.calls.back(), "font (none)");
    use.name = 0x20000;                    // outside user memory
    EXPECT_EQ(wsdisplayioctl(s0, DISPLAY_USE_FONT, &use, 0, p), EFAULT);
}

TEST_F(wsdisplay_fixture, a_display_without_the_console) {
    // Undoes the console start from SetUp, so the display attaches as one that the kernel does not
    // print to. The default screen count is a global and is set back right after the attach, or
    // later tests would get extra screens.
    wsdisplay_console_initted = 0;
    cn_tab = &hosted_consdev;
    wsdisplay_defaultscreens = 2;
    attach(true);                          // claims the console it never started
    wsdisplay_defaultscreens = 0;
    EXPECT_EQ(wsdisplay_console_device, nullptr);
    EXPECT_EQ(wsdisplay_cons.cn_dev, NODEV);
    EXPECT_NE(hosted::console_text().find("wsdisplay0: screen 0-1 added (80x25, vt100 emulation)\n"), std::string::npos);
    EXPECT_EQ(wsdisplay_getactivescreen(sc), 0);
}

}  // namespace

namespace {

// A keyboard as the display sees it: an event source of the display's multiplexer.
struct fake_kbd {
    // Must stay the first member: of() turns a pointer to the source back into a pointer to the
    // keyboard by a plain cast.
    wsevsrc src{};
    // The commands that the display sends to its keyboard, in order; the tests count bells here.
    std::vector<uint32_t> display_cmds;
    static fake_kbd* of(wsevsrc* me) { return reinterpret_cast<fake_kbd*>(me); }
    static int open(wsevsrc*, wseventvar*) { return 0; }
    static int close(wsevsrc*) { return 0; }
    static int ioctl(wsevsrc*, uint32_t, void*, int, proc*) { return EPASSTHROUGH; }
    static int dispioctl(wsevsrc* me, uint32_t cmd, void*, int, proc*) {
        of(me)->display_cmds.push_back(cmd);
        return 0;
    }
    static int setdisplay(wsevsrc*, wsmux_softc*) { return EBUSY; }   // the console keyboard has one
    static constexpr event_source_ops ops = {
        .type = WSMUX_KBD, .src_open = open, .src_close = close, .src_ioctl = ioctl,
        .src_display_ioctl = dispioctl, .src_set_display = setdisplay,
    };
    fake_kbd() { src.me_ops = &ops; }
};

int polled_on = -1;
int kbd_getc(dev_t) { return 'k'; }
void kbd_pollc(dev_t dev, int on) {
    EXPECT_EQ(dev, NODEV);
    polled_on = on;
}

TEST_F(wsdisplay_fixture, the_console_keyboard_joins_polls_and_rings) {
    fake_kbd k;
    // Called before the display exists, this succeeds but links nothing. The same call after
    // attach() ties the source to the display and to its multiplexer.
    EXPECT_EQ(wsdisplay_set_console_kbd(&k.src), 0);
    EXPECT_EQ(k.src.me_dispdv, nullptr) << "no console display yet";
    attach();
    EXPECT_EQ(wsdisplay_set_console_kbd(&k.src), 0);
    EXPECT_EQ(k.src.me_dispdv, &sc->sc_dv);
    EXPECT_EQ(k.src.me_parent, sc->sc_input);
    ASSERT_EQ(open(0), 0);
    // A bell character written to the terminal draws nothing; it travels on to the keyboard as
    // KEYBOARD_BELL.
    EXPECT_EQ(write(0, "\a"), 0);
    EXPECT_EQ(k.display_cmds, std::vector<uint32_t>{KEYBOARD_BELL});

    wsdisplay_set_cons_kbd(kbd_getc, kbd_pollc, nullptr);
    // Uses the display's own console entry from here on, not the copy that SetUp made before the
    // attach.
    cn_tab = &wsdisplay_cons;
    cnpollc(1);
    EXPECT_EQ(polled_on, 1);
    EXPECT_EQ(wsdisplay_cons_pollmode, 1);
    EXPECT_EQ(cngetc(), 'k');
    cnpollc(0);
    EXPECT_EQ(polled_on, 0);
    wsdisplay_unset_cons_kbd();
    // With the keyboard functions taken away, reading a character gives 0 instead of calling a
    // stale pointer.
    EXPECT_EQ(cngetc(), 0);
    // The keyboard is a local variable, so it must leave the multiplexer before the test returns,
    // or a dangling pointer would remain there.
    wsmux_detach_sc(&k.src);
}

// A full input queue rings once for each key typed into it: a function key's string stops at
// the first character the terminal drops instead of ringing for every one.
TEST_F(wsdisplay_fixture, function_key_into_a_full_terminal_rings_once) {
    fake_kbd k;
    attach();
    EXPECT_EQ(wsdisplay_set_console_kbd(&k.src), 0);
    ASSERT_EQ(open(0), 0);
    tty* tp = wsdisplaytty(wsdisplay_make_dev(0, 0));
    // IMAXBEL makes a full queue answer a key with a bell. Echo is off so that the filler text is
    // not drawn.
    tp->tty_modes.c_iflag |= IMAXBEL;
    tp->tty_modes.c_lflag &= ~ECHO;
    // No line end is typed, so all of it stays in the raw queue as one unfinished line. Two places
    // are left for the five characters of the function key: ESC and [ go in, the first 1 is
    // dropped and rings, and the rest is not tried.
    type_keys(std::string(TTY_INPUT_LIMIT - 2, 'x'));
    EXPECT_FALSE(wsdisplay_kbdinput_full(&sc->sc_dv));
    {
        spl_guard g(IPL_TTY);
        wsdisplay_kbdinput(&sc->sc_dv, 0xf300);   // F1: ESC [ 1 1 ~
    }
    EXPECT_TRUE(wsdisplay_kbdinput_full(&sc->sc_dv));
    EXPECT_EQ(tp->raw_queue.char_count, TTY_INPUT_LIMIT) << "ESC and [ fitted";
    EXPECT_EQ(k.display_cmds, std::vector<uint32_t>{KEYBOARD_BELL}) << "one bell for the key";
    type_keys("y");
    EXPECT_EQ(k.display_cmds.size(), 2u) << "and one for the next key";
    // Editing still reaches a full terminal.
    type_keys(std::string(1, static_cast<char>(tp->tty_modes.c_cc[VERASE])));
    EXPECT_FALSE(wsdisplay_kbdinput_full(&sc->sc_dv));
    wsmux_detach_sc(&k.src);
}

TEST_F(wsdisplay_fixture, waiting_for_a_screen) {
    attach();
    ASSERT_EQ(wsdisplay_addscreen(sc, 1, nullptr, nullptr), 0);
    ASSERT_EQ(wsdisplay_addscreen(sc, 2, nullptr, nullptr), 0);
    int res = -1;
    // res is -1 while the process sleeps. The switch only makes the process ready to run; it takes
    // another sched_run for the wait to return and store its result.
    hosted::proc_spawn(p, [&] { res = wsscreen_switchwait(sc, 1); });
    hosted::sched_run();
    EXPECT_EQ(res, -1) << "asleep until screen 1 is shown";
    ASSERT_EQ(wsdisplay_switch(&sc->sc_dv, 1, 0), 0);
    hosted::sched_run();
    EXPECT_EQ(res, 0);
    EXPECT_FALSE(sc->sc_scr[1]->scr_flags & SCREEN_WAIT_ACTIVE);
    EXPECT_EQ(wsscreen_switchwait(sc, 1), 0) << "already shown";
    EXPECT_EQ(wsscreen_switchwait(sc, 5), ENXIO);

    res = -1;
    hosted::proc_spawn(p, [&] { res = wsscreen_switchwait(sc, 2); });
    hosted::sched_run();
    // Deleting the screen must wake its waiter too, or the process would sleep for a screen that
    // can no longer be shown.
    ASSERT_EQ(wsdisplay_delscreen(sc, 2, 0), 0);
    hosted::sched_run();
    EXPECT_EQ(res, ENXIO) << "the screen went away";

    res = -1;
    // Screen -1 stands for no screen, so this wait ends when the display is switched to show
    // nothing.
    hosted::proc_spawn(p, [&] { res = wsscreen_switchwait(sc, -1); });
    hosted::sched_run();
    EXPECT_EQ(res, -1) << "asleep while a screen is shown";
    ASSERT_EQ(wsdisplay_switch(&sc->sc_dv, -1, 0), 0);
    hosted::sched_run();
    EXPECT_EQ(res, 0);
    EXPECT_EQ(wsdisplay_getactivescreen(sc), -1);
}

}  // namespace

namespace {

// A wildcard locator matches either kind of display with the low score 1, while an exact console
// row scores 10, so it wins when both are configured. A row with locator 0 matches neither kind.
TEST(wsdisplay, match_by_the_console_locator) {
    struct match_case { int row_console; int console; int want; };
    const match_case cases[] = {
        {LOC_ANY, 0, 1}, {LOC_ANY, 1, 1}, {1, 1, 10}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0},
    };
    for (const auto& c : cases) {
        const int loc[2] = {c.row_console, LOC_ANY};
        cfdata cf{};
        cf.cf_loc = loc;
        wsemuldisplaydev_attach_args aa{c.console, nullptr, nullptr, nullptr};
        EXPECT_EQ(wsdisplay_emul_match(nullptr, &cf, &aa), c.want) << c.row_console << " " << c.console;
    }
    EXPECT_EQ(wsdisplay_noemul_match(nullptr, nullptr, nullptr), 1);
    hosted::console_clear();
    // With a parent name given, the text is printed without a newline, and UNCONF tells the caller
    // that the device was not configured.
    EXPECT_EQ(wsemuldisplaydevprint(nullptr, "vga0"), UNCONF);
    EXPECT_EQ(hosted::console_text(), "wsdisplay at vga0");
}

}  // namespace
