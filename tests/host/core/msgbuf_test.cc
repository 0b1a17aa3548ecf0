// The message buffer ring and its adoption after a warm restart, and the routing of printf,
// log, panic and the terminal printers.
#include "tests/host/support/hosted.h"

#include "tests/host/support/no_host_macros.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/proc.h"

// The terminal layer as the printer sees it: every character offered, with the level it was
// offered at, and a scripted answer.
namespace {
struct tty_char {
    int c;
    tty* tp;
    uint32_t cpl;
};
std::vector<tty_char> tty_out;
int tputchar_result = 0;
int checkoutq_result = 1;
}  // namespace

int tputchar(int c, tty* tp) {
    tty_out.push_back({c, tp, cpl});
    return tputchar_result;
}
int ttycheckoutq(tty*, int) { return checkoutq_result; }

namespace {
std::string tty_text(tty* tp) {
    std::string s;
    for (auto& t : tty_out)
        if (t.tp == tp) s.push_back(static_cast<char>(t.c));
    return s;
}

class msgbuf_fixture : public ::testing::Test {
protected:
    std::vector<uint8_t> area;
    tty* const fake_tty = reinterpret_cast<tty*>(0x1000);

    void init(size_t size) {
        area.assign(size, 0);
        msgbuf_init(area.data(), size);
    }
    msgbuf* mb() { return reinterpret_cast<msgbuf*>(area.data()); }
    // The unread text, oldest first.
    std::string ring() {
        msgbuf* m = mb();
        std::string s;
        for (int32_t i = m->msg_bufr; i != m->msg_bufx; i = (i + 1) % m->msg_bufs) s.push_back(m->msg_bufc[i]);
        return s;
    }
    void SetUp() override {
        hosted::console_clear();
        tty_out.clear();
        tputchar_result = 0;
        checkoutq_result = 1;
        console_tty = nullptr;
        log_open = 0;
        init(MSGBUF_SIZE);
    }
    void TearDown() override {
        msgbuf_enabled = 0;
        msgbuf_ptr = nullptr;
        console_tty = nullptr;
        log_open = 0;
        hosted::reset_panic_state();
    }
};

TEST_F(msgbuf_fixture, printf_reaches_console_and_ring_without_cr_nul_del) {
    printf("boot %d\r\n", 1);
    kprintf_putchar(0, TOLOG | TOCONS, nullptr);
    kprintf_putchar(0177, TOLOG, nullptr);
    kprintf_putchar('x', TOLOG, nullptr);
    EXPECT_EQ(ring(), "boot 1\nx");
    EXPECT_EQ(hosted::console_text(), "boot 1\n");
}

TEST_F(msgbuf_fixture, ring_wraps_and_drops_the_oldest) {
    init(16 + 8);                          // an 8-byte ring holds 7 unread characters
    printf("abcdefghijkl");
    EXPECT_EQ(ring(), "fghijkl");
    EXPECT_EQ(mb()->msg_bufx, 12 % 8);
    EXPECT_EQ(mb()->msg_bufr, 13 % 8);
    printf("m");
    EXPECT_EQ(ring(), "ghijklm");
    // Both indexes pass the end of the ring again.
    printf("nopqrst");
    EXPECT_EQ(ring(), "nopqrst");
    EXPECT_EQ(mb()->msg_bufx, 20 % 8);
    EXPECT_EQ(mb()->msg_bufr, 21 % 8);
}

TEST_F(msgbuf_fixture, adoption_after_warm_restart_only_when_sane) {
    const int32_t text = MSGBUF_SIZE - 16;
    struct {
        const char* name;
        uint32_t magic;
        int32_t x, r, s;
        bool kept;
    } cases[] = {
        {"consistent", MSGBUF_MAGIC, 5, 2, text, true},
        {"consistent, wrapped", MSGBUF_MAGIC, 1, text - 1, text, true},
        {"bad magic", 0x63062, 5, 2, text, false},
        {"wrong size", MSGBUF_MAGIC, 5, 2, text - 4, false},
        {"write index at the size", MSGBUF_MAGIC, text, 2, text, false},
        {"read index at the size", MSGBUF_MAGIC, 5, text, text, false},
        {"negative write index", MSGBUF_MAGIC, -1, 2, text, false},
        {"negative read index", MSGBUF_MAGIC, 5, -3, text, false},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> mem(MSGBUF_SIZE, 0x55);
        auto* m = reinterpret_cast<msgbuf*>(mem.data());
        m->msg_magic = c.magic;
        m->msg_bufx = c.x;
        m->msg_bufr = c.r;
        m->msg_bufs = c.s;
        msgbuf_enabled = 0;
        msgbuf_init(mem.data(), mem.size());
        EXPECT_EQ(msgbuf_ptr, m) << c.name;
        EXPECT_EQ(msgbuf_enabled, 1) << c.name;
        EXPECT_EQ(m->msg_magic, MSGBUF_MAGIC) << c.name;
        EXPECT_EQ(m->msg_bufs, text) << c.name;
        if (c.kept) {
            EXPECT_EQ(m->msg_bufx, c.x) << c.name;
            EXPECT_EQ(m->msg_bufr, c.r) << c.name;
            EXPECT_EQ(mem[16 + 100], 0x55) << c.name << ": text kept";
        } else {
            EXPECT_EQ(m->msg_bufx, 0) << c.name;
            EXPECT_EQ(m->msg_bufr, 0) << c.name;
            EXPECT_EQ(mem[16 + 100], 0) << c.name << ": text cleared";
            EXPECT_EQ(mem[MSGBUF_SIZE - 1], 0) << c.name << ": text cleared";
        }
    }
    msgbuf_ptr = nullptr;
}

TEST_F(msgbuf_fixture, too_small_an_area_leaves_logging_off) {
    msgbuf_enabled = 0;
    msgbuf_ptr = nullptr;
    uint8_t small[19] = {};
    msgbuf_init(small, sizeof small);
    EXPECT_EQ(msgbuf_enabled, 0);
    EXPECT_EQ(msgbuf_ptr, nullptr);
    printf("still printed\n");
    EXPECT_EQ(hosted::console_text(), "still printed\n");
}

TEST_F(msgbuf_fixture, damaged_magic_stops_logging_for_good) {
    printf("one");
    mb()->msg_magic = 0;
    printf("two");
    EXPECT_EQ(msgbuf_enabled, 0);
    mb()->msg_magic = MSGBUF_MAGIC;
    printf("three");
    EXPECT_EQ(ring(), "one");
    EXPECT_EQ(hosted::console_text(), "onetwothree");
}

TEST_F(msgbuf_fixture, damaged_write_index_never_stores_outside_the_ring) {
    init(16 + 8);
    mb()->msg_bufx = 1000;
    printf("z");
    EXPECT_EQ(mb()->msg_bufc[0], 'z');
    EXPECT_EQ(mb()->msg_bufx, 1);
}

TEST_F(msgbuf_fixture, log_tags_the_ring_and_reaches_the_console_while_closed) {
    log(LOG_ERR, "disk %s\n", "bad");
    EXPECT_EQ(ring(), "<3>disk bad\n");
    EXPECT_EQ(hosted::console_text(), "disk bad\n") << "the console never shows the tag";

    log_open = 1;
    log(LOG_INFO, "quiet\n");
    log_priority(4);
    log_append("tail\n");
    EXPECT_EQ(ring(), "<3>disk bad\n<6>quiet\n<4>tail\n");
    EXPECT_EQ(hosted::console_text(), "disk bad\n") << "the log reader has it";
}

TEST_F(msgbuf_fixture, tablefull_with_and_without_hint) {
    tablefull("proc", "increase kern.maxproc");
    tablefull("file", nullptr);
    EXPECT_EQ(ring(), "<3>proc: table is full - increase kern.maxproc\n<3>file: table is full\n");
}

TEST_F(msgbuf_fixture, console_tty_takes_console_output_at_the_clock_level) {
    uint32_t saved = level_masks[IPL_CLOCK];
    level_masks[IPL_CLOCK] = 0x8000abcd;
    uint32_t before = cpl;
    console_tty = fake_tty;
    printf("hi");
    level_masks[IPL_CLOCK] = saved;
    EXPECT_EQ(tty_text(fake_tty), "hi");
    EXPECT_EQ(hosted::console_text(), "");
    EXPECT_EQ(ring(), "hi");
    for (auto& t : tty_out) EXPECT_EQ(t.cpl & 0x8000abcd, 0x8000abcdu);
    EXPECT_EQ(cpl, before) << "level restored";
}

TEST_F(msgbuf_fixture, failing_console_tty_is_dropped) {
    console_tty = fake_tty;
    tputchar_result = -1;
    printf("ab");
    EXPECT_EQ(console_tty, nullptr);
    EXPECT_EQ(tty_text(fake_tty), "a") << "only the failed character was offered";
    EXPECT_EQ(hosted::console_text(), "ab") << "the console device takes over";
}

TEST_F(msgbuf_fixture, tty_printf_goes_to_that_terminal_only) {
    tty_printf(fake_tty, "n=%d", 3);
    EXPECT_EQ(tty_text(fake_tty), "n=3");
    EXPECT_EQ(ring(), "");
    EXPECT_EQ(hosted::console_text(), "");
}

TEST_F(msgbuf_fixture, panic_prints_records_first_message_and_reboots) {
    struct {
        int panicking_before;
        int want_howto;
    } cases[] = {{0, 0x100}, {1, 0x104}};
    for (auto& c : cases) {
        hosted::reset_panic_state();
        panicking = c.panicking_before;
        console_tty = fake_tty;
        int howto = -1;
        try {
            panic("pool_get: %s: page empty", "mbpl");
        } catch (const hosted::panic_exit& e) {
            howto = e.howto;
        }
        EXPECT_EQ(howto, c.want_howto);
        EXPECT_EQ(panicking, 1);
        EXPECT_STREQ(panic_message, "pool_get: %s: page empty");
        EXPECT_EQ(console_tty, nullptr) << "redirection abandoned";
    }
    // A second panic keeps the first message.
    try {
        panic("second");
    } catch (const hosted::panic_exit&) {
    }
    EXPECT_STREQ(panic_message, "pool_get: %s: page empty");
    EXPECT_NE(ring().find("panic: pool_get: mbpl: page empty\n"), std::string::npos);
    EXPECT_NE(ring().find("panic: second\n"), std::string::npos);
    EXPECT_EQ(hosted::expect_panic([] { panic("x %d", 7); }), "x 7");
}

class terminal_printers : public msgbuf_fixture {
protected:
    static void SetUpTestSuite() {
        if (kmem_map == nullptr) kmem_map_init();
    }
    proc p{};
    pgrp pg{};
    session* s = nullptr;
    proc* saved_curproc = nullptr;
    void SetUp() override {
        msgbuf_fixture::SetUp();
        s = static_cast<session*>(malloc(sizeof(session), M_SESSION, M_ZERO));
        s->s_count = 1;
        s->s_ttyp = fake_tty;
        s->s_ttyvp = reinterpret_cast<vnode*>(0x2000);
        pg.pg_session = s;
        p.p_pgrp = &pg;
        p.p_flag = P_CONTROLT;
        saved_curproc = curproc;
        curproc = &p;
    }
    void TearDown() override {
        curproc = saved_curproc;
        if (s) free(s, M_SESSION);
        msgbuf_fixture::TearDown();
    }
};

TEST_F(terminal_printers, user_printf_needs_a_controlling_terminal_with_a_vnode) {
    user_printf("full %d\n", 1);
    EXPECT_EQ(tty_text(fake_tty), "full 1\n");
    EXPECT_EQ(ring(), "") << "no log copy";

    tty_out.clear();
    p.p_flag = 0;
    user_printf("no terminal\n");
    p.p_flag = P_CONTROLT;
    s->s_ttyvp = nullptr;
    user_printf("no vnode\n");
    curproc = nullptr;
    user_printf("no process\n");
    EXPECT_TRUE(tty_out.empty());
}

TEST_F(terminal_printers, session_printf_logs_and_writes_when_the_queue_has_room) {
    session* held = session_printf_hold(&p);
    ASSERT_EQ(held, s);
    EXPECT_EQ(s->s_count, 2);
    session_printf(held, "cpu limit\n");
    EXPECT_EQ(ring(), "<6>cpu limit\n");
    EXPECT_EQ(tty_text(fake_tty), "cpu limit\n");

    tty_out.clear();
    checkoutq_result = 0;
    session_printf(held, "again\n");
    EXPECT_EQ(ring(), "<6>cpu limit\n<6>again\n");
    EXPECT_TRUE(tty_out.empty()) << "a full queue is not waited for";
    session_printf(nullptr, "none\n");
    EXPECT_EQ(ring(), "<6>cpu limit\n<6>again\n<6>none\n");

    session_printf_release(held);
    EXPECT_EQ(s->s_count, 1);
    p.p_flag = 0;
    EXPECT_EQ(session_printf_hold(&p), nullptr);
    // The last reference frees the record.
    session_printf_release(s);
    s = nullptr;
}
}  // namespace
