// The PC keyboard: decoding of set-1 bytes (prefixes, Pause, releases, the keyboard's own
// repeat), enable and disable, and the LEDs, over the scripted 8042.
#include "tests/host/dev/pckbc/pckbc_fixture.h"

#include "dev/pckbc/pckbdvar.h"
#include "dev/wscons/wseventvar.h"
#include "sys/errno.h"

namespace kbctest {
namespace {

// Feeds raw scan bytes and keyboard requests to the driver and checks the events, return codes and
// bytes that result. Decoding is driven by a table of byte strings, and the LED encoding is
// checked as a pair of plain functions. The remaining tests share a fixture that initialises the
// driver on the scripted controller `m`, then compare what the keyboard and the controller were
// sent.
struct decode_case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<int, int>> events;   // {type, key number}
};

TEST(pckbd_decode, set_one_sequences) {
    constexpr int D = WSCONS_EVENT_KEY_DOWN, U = WSCONS_EVENT_KEY_UP;
    const decode_case cases[] = {
        {"plain press and release", {0x1e, 0x9e}, {{D, 0x1e}, {U, 0x1e}}},
        {"held key: the keyboard's repeats are one press", {0x1e, 0x1e, 0x1e, 0x9e}, {{D, 0x1e}, {U, 0x1e}}},
        {"right control after 0xe0", {0xe0, 0x1d, 0xe0, 0x9d}, {{D, 0x9d}, {U, 0x9d}}},
        {"pause and its release", {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}, {{D, 0x7f}, {U, 0x7f}}},
        {"another key ends a repeat", {0x1e, 0x30, 0x1e}, {{D, 0x1e}, {D, 0x30}, {D, 0x1e}}},
        {"prefix applies to one byte only", {0xe0, 0x48, 0x48}, {{D, 0xc8}, {D, 0x48}}},
        {"broken pause sequence is an ordinary key", {0xe1, 0x1e}, {{D, 0x1e}}},
    };
    for (const auto& c : cases) {
        // Each case starts from a zeroed state, because prefixes and the held key are remembered
        // from byte to byte and would leak into the next case.
        pckbd_internal id{};
        std::vector<std::pair<int, int>> got;
        for (uint8_t b : c.bytes) {
            int type = 0, key = 0;
            // A byte yields at most one event; a zero return means it was swallowed as a prefix or
            // a repeat. For 0xe0 0x1d the first byte yields nothing and the second key 0x1d + 0x80
            // = 0x9d.
            if (pckbd_decode(&id, b, &type, &key)) got.push_back({type, key});
        }
        EXPECT_EQ(got, c.events) << c.name;
    }
}

TEST(pckbd_leds, keyboard_layer_bits_map_to_the_keyboards_and_back) {
    EXPECT_EQ(pckbd_led_encode(WSKBD_LED_CAPS), PCKBD_LED_CAPS);
    EXPECT_EQ(pckbd_led_encode(WSKBD_LED_SCROLL | WSKBD_LED_NUM), PCKBD_LED_SCROLL | PCKBD_LED_NUM);
    for (int leds = 0; leds < 8; ++leds) EXPECT_EQ(pckbd_led_decode(pckbd_led_encode(leds)), leds);
}

struct pckbd_fixture : kbc_fixture {
    pckbd_internal id{};
    pckbd_softc ksc{};
    void SetUp() override {
        kbc_fixture::SetUp();
        ASSERT_EQ(pckbd_init(&id, &t, 0, 0), 0);
        ksc.id = &id;
        id.t_sc = &ksc;
        // Bytes sent during initialisation are dropped, so the exact lists below hold only what
        // the test itself caused.
        m.kbd_rx.clear();
    }
};

TEST_F(pckbd_fixture, enable_and_disable_refuse_twice_and_the_console) {
    ASSERT_EQ(pckbd_enable(&ksc, 1), 0);
    EXPECT_THAT(m.ctl_cmds, ::testing::Contains(KBC_KBDENABLE));
    EXPECT_THAT(m.kbd_rx, ::testing::ElementsAre(0xf4, 0xf0, 0x02));
    EXPECT_EQ(pckbd_enable(&ksc, 1), EBUSY);

    // Disable goes through the queue synchronously; the slot is polled here so it runs at once.
    pckbc_set_poll(&t, 0, 1);
    ASSERT_EQ(pckbd_enable(&ksc, 0), 0);
    EXPECT_EQ(m.kbd_rx.back(), 0xf5);
    EXPECT_THAT(m.ctl_cmds, ::testing::Contains(KBC_KBDDISABLE));
    id.t_isconsole = 1;
    EXPECT_EQ(pckbd_enable(&ksc, 0), EBUSY);
    m.kbd_silent = true;
    id.t_isconsole = 0;
    // Cleared by hand so the enable gets past the EBUSY check and fails on the silent keyboard
    // instead.
    ksc.sc_enabled = 0;
    EXPECT_EQ(pckbd_enable(&ksc, 1), EIO);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("pckbd_enable: command error\n"));
}

TEST_F(pckbd_fixture, leds_are_sent_in_the_keyboards_encoding) {
    pckbd_set_leds(&ksc, WSKBD_LED_CAPS | WSKBD_LED_NUM);
    // The LED command is only queued by the call above; the interrupt run moves it out. The mask
    // is Caps 4 + Num 2 = 6.
    run_intr();
    EXPECT_THAT(m.kbd_rx, ::testing::ElementsAre(0xed, 0x06));
    int leds = 0;
    ASSERT_EQ(pckbd_ioctl(&ksc, KEYBOARD_GET_LEDS, &leds, 0, nullptr), 0);
    EXPECT_EQ(leds, WSKBD_LED_CAPS | WSKBD_LED_NUM);
    uint32_t type = 0;
    ASSERT_EQ(pckbd_ioctl(&ksc, KEYBOARD_GET_TYPE, &type, 0, nullptr), 0);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(pckbd_ioctl(&ksc, 0x20005799, nullptr, 0, nullptr), -4);

    // Set synchronously on a polled slot: the result is the command's; a failure keeps the state.
    pckbc_set_poll(&t, 0, 1);
    leds = WSKBD_LED_SCROLL;
    ASSERT_EQ(pckbd_ioctl(&ksc, KEYBOARD_SET_LEDS, &leds, 0, nullptr), 0);
    EXPECT_EQ(ksc.sc_ledstate, PCKBD_LED_SCROLL);
    m.kbd_silent = true;
    leds = WSKBD_LED_CAPS;
    EXPECT_EQ(pckbd_ioctl(&ksc, KEYBOARD_SET_LEDS, &leds, 0, nullptr), EIO);
    EXPECT_EQ(ksc.sc_ledstate, PCKBD_LED_SCROLL);
}

TEST_F(pckbd_fixture, scan_code_set_falls_back_to_a_reset_when_refused) {
    m.resends = 12;                        // 0xf0 refused even after resends: reset instead
    // Falling back still counts as success: the call returns 0.
    ASSERT_EQ(pckbd_select_scancodes(&t, 0), 0);
    EXPECT_EQ(m.kbd_rx.back(), KBC_RESET);
}

}  // namespace
}  // namespace kbctest
