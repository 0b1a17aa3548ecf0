// The USB keyboard on a record built by hand over the boot keyboard's descriptor: parsing,
// decoding reports into events, debouncing, polling for the console, LEDs and ioctls.
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "core/kern_clock.h"
#include "core/param.h"
#include "dev/usb/ukbdvar.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wskbdio.h"
#include "sys/errno.h"
#include "tests/host/dev/usb/hid/hid_fixture.h"
#include "tests/host/dev/usb/hid/usb_hid_fakes.h"

using namespace hidtest;
using hidfake::fake;
using hidfake::key_event;

namespace {
// Drives the keyboard driver without a bus: the fixture links the records by hand, use parses a
// report descriptor into the softc, and feed hands raw reports to ukbd_intr. Decoded events end up
// in fake().keys or, while polling, in sc_pollchars, from where ukbd_cngetc takes them. Each
// report is compared with the previous one kept in sc_odata, so the outcome depends on what was
// fed before. With sc_debounce set, decoding waits on sc_delay, which runs only as the test ticks
// the clock.
constexpr int DOWN = WSCONS_EVENT_KEY_DOWN, UP = WSCONS_EVENT_KEY_UP;

struct ukbd_fixture : hid_env {
    usb_device udev{};
    usb_interface iface{};
    uhidev_softc parent{};
    ukbd_softc sc{};
    device wskbd{};                        // stands for the keyboard layer's child
    // Held by the fixture because the parent record keeps a bare pointer to these bytes.
    bytes desc = boot_keyboard;

    void SetUp() override {
        hid_env::SetUp();
        hosted::clock_start();
        hidfake::reset();
        iface.device = &udev;
        parent.sc_iface = &iface;
        parent.sc_udev = &udev;
        parent.sc_nrepid = 1;
        callout_init(&sc.sc_delay);
        callout_init(&sc.sc_rawrepeat_ch);
        // The parent's links are set by now; parsing fills in the field locations that feed and
        // the LED calls rely on.
        use(desc);
        sc.sc_wskbddev = &wskbd;
    }
    // The callout is embedded in sc, so it must not stay queued once the fixture is destroyed.
    void TearDown() override { callout_stop(&sc.sc_delay); }
    // Returns the parser's error text, or null when the descriptor is accepted. The bytes are not
    // copied, so d must outlive their use.
    const char* use(bytes& d) {
        parent.sc_repdesc = d.data();
        parent.sc_repdesc_size = static_cast<int>(d.size());
        sc.sc_hdev.sc_parent = &parent;
        return ukbd_parse_desc(&sc);
    }
    void feed(std::vector<uint8_t> r) { ukbd_intr(&sc.sc_hdev, r.data(), static_cast<uint32_t>(r.size())); }
};

// A boot report: modifier bits, the reserved byte, up to six key codes.
std::vector<uint8_t> rep(uint8_t mods, std::initializer_list<uint8_t> keys = {}) {
    // Zero means no key, so unused slots stay 0: rep(0x02, {4}) gives 02 00 04 00 00 00 00 00.
    // More than six keys would not fit.
    std::vector<uint8_t> r(8, 0);
    r[0] = mods;
    size_t i = 2;
    for (uint8_t k : keys) r[i++] = k;
    return r;
}

TEST_F(ukbd_fixture, boot_keyboard_fields_are_found) {
    EXPECT_EQ(sc.sc_nmod, 8);
    for (int i = 0; i < 8; i++) {
        // Modifier i is usage 0xe0 + i at bit i, so a modifier byte of 0x02 means 0xe1 and 0x81
        // means 0xe0 with 0xe7.
        EXPECT_EQ(sc.sc_modcode[i], 0xe0 + i);
        EXPECT_EQ(sc.sc_modloc[i].pos, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(sc.sc_nkeycode, 6);
    // Eight modifier bits and the eight reserved bits come first, so the key codes start at bit
    // 16, which is byte 2.
    EXPECT_EQ(sc.sc_keycodeloc.pos, 16u);
    // LED positions count within the output report, separately from the input fields above.
    EXPECT_EQ(sc.sc_numloc.pos, 0u);
    EXPECT_EQ(sc.sc_capsloc.pos, 1u);
    EXPECT_EQ(sc.sc_scroloc.pos, 2u);
    EXPECT_EQ(sc.sc_capsloc.size, 1u);
}

TEST_F(ukbd_fixture, descriptors_without_usable_keyboard_fields_are_refused) {
    // The usage range 0xe0 to 0xe8 spans nine usages, enough to give each of nine modifiers its
    // own.
    auto mods = [](uint32_t size, uint32_t count) {
        return cat({item(USAGE_PAGE, 7), item(USAGE_MIN, 0xe0), item(USAGE_MAX, 0xe8), item(REPORT_SIZE, size),
                    item(REPORT_COUNT, count), item(INPUT, HIO_VARIABLE)});
    };
    // An input item without HIO_VARIABLE is an array: each slot carries the code of a pressed key
    // instead of one bit per key.
    auto keys = [](uint32_t size, uint32_t count) {
        return cat({item(USAGE_PAGE, 7), item(REPORT_SIZE, size), item(REPORT_COUNT, count), item(INPUT, 0)});
    };
    // Four constant bits push the field that follows to bit 4, off the byte boundary.
    const bytes nibble = cat({item(REPORT_SIZE, 4), item(REPORT_COUNT, 1), item(INPUT, HIO_CONST)});
    struct {
        const char* name;
        bytes d;
        const char* want;
    } cases[] = {
        {"2-bit modifiers", mods(2, 8), "bad modifier size"},
        {"nine modifiers", mods(1, 9), "too many modifier keys"},
        {"4-bit key codes", keys(4, 6), "key code size != 8"},
        {"seven key codes", keys(8, 7), "too many key codes"},
        {"key codes at bit 4", cat({nibble, keys(8, 6)}), "key codes not on byte boundary"},
        {"two arrays", cat({keys(8, 3), keys(8, 3)}), "multiple key code arrays\n"},
    };
    for (auto& c : cases) {
        const char* err = use(c.d);
        // Null would mean the descriptor was accepted.
        ASSERT_NE(err, nullptr) << c.name;
        EXPECT_STREQ(err, c.want) << c.name;
    }
}

TEST_F(ukbd_fixture, reports_decode_into_events_in_their_order) {
    struct {
        const char* name;
        std::vector<std::vector<uint8_t>> reports;
        // Going from {4, 5, 6} to {7, 5, 8}, codes 4 and 6 are gone and give releases, 5 is in
        // both and stays silent, then 7 and 8 give presses.
        std::vector<key_event> want;
    } cases[] = {
        {"A, then B with A held, both released at once",
         {rep(0, {4}), rep(0, {4, 5}), rep(0)},
         {{DOWN, 4}, {DOWN, 5}, {UP, 4}, {UP, 5}}},
        {"shift with a key: the modifier first",
         {rep(0x02, {4}), rep(0)},
         {{DOWN, 0xe1}, {DOWN, 4}, {UP, 0xe1}, {UP, 4}}},
        {"modifiers in field order", {rep(0x81), rep(0x01)}, {{DOWN, 0xe0}, {DOWN, 0xe7}, {UP, 0xe7}}},
        {"roll-over error: ignored and not kept",
         {rep(0, {4}), rep(0, {1, 1, 1, 1, 1, 1}), rep(0, {4}), rep(0, {1, 1, 1, 1, 1, 1}), rep(0)},
         {{DOWN, 4}, {UP, 4}}},
        {"keys moving within the array are no events", {rep(0, {4, 5}), rep(0, {5, 4})}, {{DOWN, 4}, {DOWN, 5}}},
        {"releases in the old order, then presses in the new",
         {rep(0, {4, 5, 6}), rep(0, {7, 5, 8})},
         {{DOWN, 4}, {DOWN, 5}, {DOWN, 6}, {UP, 4}, {UP, 6}, {DOWN, 7}, {DOWN, 8}}},
        {"a short report: the missing codes read as none", {rep(0, {4, 5}), {0, 0, 4}}, {{DOWN, 4}, {DOWN, 5}, {UP, 5}}},
        {"an empty report lets every key and modifier go",
         {rep(0x02, {4, 5}), {}},
         {{DOWN, 0xe1}, {DOWN, 4}, {DOWN, 5}, {UP, 0xe1}, {UP, 4}, {UP, 5}}},
        {"an error code anywhere among the keys: ignored, nothing pressed or released",
         {rep(0, {4}), rep(0, {4, 2, 9}), rep(0, {6, 8, 3}), rep(0x01, {5, 1}), rep(0)},
         {{DOWN, 4}, {UP, 4}}},
    };
    for (const auto& c : cases) {
        // Some cases end with a key or modifier still down, such as 0xe0 after the field order
        // case; without this, its release would show up in the next case.
        sc.sc_odata = {};
        fake().keys.clear();
        // A dropped report leaves the earlier one as the base for comparison. After {4} and
        // several reports with codes 1 to 3, the final empty report therefore releases only 4, and
        // the modifier bit sent along with an error code gives no event either.
        for (const auto& r : c.reports) feed(r);
        EXPECT_EQ(fake().keys, c.want) << c.name;
    }
}

TEST_F(ukbd_fixture, debounce_holds_a_report_and_a_newer_one_replaces_it) {
    sc.sc_debounce = 1;
    // A fiftieth of a second, 20 ms, in clock ticks.
    const int delay = hz / 50;
    // With fewer than two ticks, delay - 1 would be no time at all and the held state could not be
    // observed.
    ASSERT_GE(delay, 2);
    feed(rep(0, {4}));
    hosted::clock_tick(delay - 1);
    EXPECT_TRUE(fake().keys.empty()) << "held";
    hosted::clock_tick(1);
    EXPECT_EQ(fake().keys, (std::vector<key_event>{{DOWN, 4}}));
    // A spurious release followed within the delay by the key again: nothing happened.
    feed(rep(0));
    // The key comes back one tick before the release is due. The newer report replaces the held
    // one and equals the last decoded state, so the count stays at the single earlier press.
    hosted::clock_tick(delay - 1);
    feed(rep(0, {4}));
    hosted::clock_tick(delay);
    EXPECT_EQ(fake().keys.size(), 1u);
    // A real release.
    feed(rep(0));
    hosted::clock_tick(delay);
    EXPECT_EQ(fake().keys.back(), (key_event{UP, 4}));
    // Polled (the console), reports are decoded at once.
    sc.sc_polling = 1;
    feed(rep(0, {9}));
    // The event is there without any clock tick, although sc_debounce is still set.
    EXPECT_EQ(sc.sc_npollchar, 1);
    EXPECT_EQ(sc.sc_pollchars[0], 9);
}

TEST_F(ukbd_fixture, detach_stops_the_held_decode) {
    sc.sc_debounce = 1;
    sc.sc_wskbddev = nullptr;              // no keyboard-layer child to detach
    feed(rep(0, {4}));
    // Without a pending callout beforehand, the check after detach would prove nothing.
    ASSERT_TRUE(callout_pending(&sc.sc_delay));
    EXPECT_EQ(ukbd_detach(&sc.sc_hdev.sc_dev, 0), 0);
    EXPECT_FALSE(callout_pending(&sc.sc_delay)) << "its record is freed after detach";
}

TEST_F(ukbd_fixture, console_getc_polls_the_bus_and_hands_out_events_one_by_one) {
    int fed = 0;
    fake().on_poll = [&] {
        // The counter is tested before it grows, so the report arrives on the third poll, after
        // two that bring nothing. It yields two events, the modifier and the key.
        if (fed++ == 2) feed(rep(0x02, {4}));
    };
    ukbd_cnpollc(&sc, 1);
    int type = 0, data = 0;
    ukbd_cngetc(&sc, &type, &data);
    EXPECT_EQ(fake().polls, 3);
    EXPECT_EQ(type, DOWN);
    EXPECT_EQ(data, 0xe1);
    ukbd_cngetc(&sc, &type, &data);
    EXPECT_EQ(fake().polls, 3) << "the second event was already there";
    EXPECT_EQ(data, 4);
    ukbd_cnpollc(&sc, 0);
    // One switch on and one off, both from ukbd_cnpollc; ukbd_cngetc added none of its own while
    // polling was already on.
    EXPECT_EQ(fake().polling, (std::vector<int>{1, 0}));
    EXPECT_TRUE(fake().keys.empty()) << "polled events do not reach the keyboard layer";
    EXPECT_EQ(sc.sc_polling, 0);

    // A caller that forgot cnpollc is told once, and polling is switched on around the call.
    hosted::console_clear();
    fake().polling.clear();
    // The last decoded report still has the modifier and key 4 down, so this empty one produces
    // releases.
    fake().on_poll = [&] { feed(rep(0)); };
    ukbd_cngetc(&sc, &type, &data);
    EXPECT_EQ(type, UP);
    EXPECT_THAT(hosted::console_text(), testing::HasSubstr("This port is broken, it does not call cnpollc()"));
    EXPECT_EQ(fake().polling, (std::vector<int>{1, 0}));
    hosted::console_clear();
    fake().on_poll = [&] { feed(rep(0, {4})); };
    ukbd_cngetc(&sc, &type, &data);
    EXPECT_EQ(hosted::console_text(), "");
}

TEST_F(ukbd_fixture, leds_go_out_as_one_output_byte_and_only_when_they_change) {
    ukbd_set_leds(&sc, WSKBD_LED_CAPS);
    ukbd_set_leds(&sc, WSKBD_LED_CAPS);
    ukbd_set_leds(&sc, WSKBD_LED_NUM | WSKBD_LED_SCROLL);
    // Three calls but two reports, since the second call repeats the state of the first.
    ASSERT_EQ(fake().reports.size(), 2u) << "the same value sends nothing";
    // Type 2 is an output report in the HID class.
    EXPECT_EQ(fake().reports[0].type, 2);
    EXPECT_TRUE(fake().reports[0].async);
    EXPECT_EQ(fake().reports[0].data, (std::vector<uint8_t>{0x02}));
    // Num is bit 0 and scroll is bit 2: 0x01 | 0x04 = 0x05.
    EXPECT_EQ(fake().reports[1].data, (std::vector<uint8_t>{0x05}));
    // An LED field past the first byte cannot be set.
    sc.sc_capsloc.pos = 8;
    // Bit 8 would fall in a second byte, so caps is left out and only the num bit is sent.
    ukbd_set_leds(&sc, WSKBD_LED_CAPS | WSKBD_LED_NUM);
    EXPECT_EQ(fake().reports.back().data, (std::vector<uint8_t>{0x01}));

    int v = 0;
    EXPECT_EQ(ukbd_ioctl(&sc, KEYBOARD_GET_LEDS, &v, 0, nullptr), 0);
    // The driver reports the state it was asked for, including caps, whose bit did not go out just
    // before.
    EXPECT_EQ(v, WSKBD_LED_CAPS | WSKBD_LED_NUM);
    v = 0;
    EXPECT_EQ(ukbd_ioctl(&sc, KEYBOARD_SET_LEDS, &v, 0, nullptr), 0);
    EXPECT_EQ(fake().reports.back().data, (std::vector<uint8_t>{0x00}));
    EXPECT_EQ(ukbd_ioctl(&sc, KEYBOARD_GET_TYPE, &v, 0, nullptr), 0);
    EXPECT_EQ(v, 5);
    // An unknown command is handed back as not handled here, which differs from a failure.
    EXPECT_EQ(ukbd_ioctl(&sc, KEYBOARD_BELL, &v, 0, nullptr), EPASSTHROUGH);
    // Dying: nothing more is sent.
    sc.sc_dying = 1;
    const size_t n = fake().reports.size();
    // The LEDs were last set to 0, so caps is a real change and only sc_dying can hold the report
    // back.
    ukbd_set_leds(&sc, WSKBD_LED_CAPS);
    EXPECT_EQ(fake().reports.size(), n);
}
}  // namespace
