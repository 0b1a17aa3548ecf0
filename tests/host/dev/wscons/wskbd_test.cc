// The keyboard layer over the PC keymap: modifiers, caps lock, control and meta, dead keys and
// compose, software repeat on the fake clock, commands, LEDs, the event queue, the polled
// console path, and the keyboard ioctls with hostile counts.
#include "tests/host/support/hosted.h"
#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"

#include "arch/i386/intr.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "dev/pckbc/pckbdvar.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wskbdvar.h"
#include "sys/errno.h"
#include "sys/ttycom.h"

namespace {
// These recorders are globals because the wrapped functions have no fixture to write to. SetUp
// empties them, so that one test does not see another's calls.
std::vector<uint16_t> shown;               // keysyms the display received
std::vector<int> switched, resets;
std::vector<int> leds_set;
std::vector<wskbd_bell_data> bells;
}  // namespace

// The display's side, recorded: the keyboard layer's calls are wrapped (tests.cmake). The
// display's terminal has room for `room` more symbols; then its input is full.
namespace {
// SIZE_MAX stands for a terminal that never fills, and 0 for one that is full.
size_t room = SIZE_MAX;
}  // namespace
// The mangled name encodes the parameter types, here a device pointer and an unsigned short. If
// the real function's signature changes, this name has to change too, or the wrapper no longer
// catches the call.
extern "C" void __wrap__Z18wsdisplay_kbdinputP6devicet(device*, uint16_t ks) {
    // The symbol is recorded even when there is no room, so a test can count what was sent to a
    // full terminal.
    shown.push_back(ks);
    // The count stops at 0 instead of wrapping round to a huge value, and the unlimited setting is
    // never used up.
    if (room > 0 && room != SIZE_MAX) --room;
}
extern "C" bool __wrap__Z23wsdisplay_kbdinput_fullP6device(device*) { return room == 0; }
extern "C" int __wrap__Z16wsdisplay_switchP6deviceii(device*, int screen, int) {
    switched.push_back(screen);
    return 0;
}
extern "C" void __wrap__Z15wsdisplay_resetP6devicei(device*, int op) { resets.push_back(op); }

namespace {

// These are key numbers, that is, indexes into the keymap, not characters: K_2 is 3 because the
// '2' key has number 3.
constexpr int K_1 = 2, K_2 = 3, K_3 = 4, K_7 = 8, K_8 = 9, K_BS = 14, K_Q = 16, K_E = 18, K_LBRACKET = 26,
              K_LCTRL = 29, K_A = 30, K_APOS = 40, K_LSHIFT = 42, K_X = 45, K_B = 48, K_LALT = 56,
              K_SPACE = 57, K_CAPS = 58, K_F2 = 60, K_NUMLOCK = 69, K_KP7 = 71, K_RALT = 184;

int fake_enable(void*, int) { return 0; }
void fake_set_leds(void*, int leds) { leds_set.push_back(leds); }
// Only the bell command is handled, and its data is copied because the caller's structure may be
// gone when the test looks. EPASSTHROUGH tells the caller that the driver does not know the
// command.
int fake_ioctl(void*, uint32_t cmd, void* data, int, proc*) {
    if (cmd == KEYBOARD_BELL_WITH) {
        bells.push_back(*static_cast<wskbd_bell_data*>(data));
        return 0;
    }
    return EPASSTHROUGH;
}
constexpr wskbd_accessops fake_ops = {.enable = fake_enable, .set_leds = fake_set_leds, .ioctl = fake_ioctl};

// The fixture puts together by hand the state of an attached keyboard, with the softc and its
// internal part pointing at each other. Tests can then inject key events directly and change
// single fields.
struct wskbd_fixture : ::testing::Test {
    wskbd_softc sc{};
    wskbd_internal id{};
    device display{};

    void SetUp() override {
        if (kmem_map == nullptr) kmem_map_init();
        hosted::intr_reset();
        hosted::clock_start();
        hosted::console_clear();
        shown.clear();
        room = SIZE_MAX;
        switched.clear();
        resets.clear();
        leds_set.clear();
        bells.clear();
        // Console messages carry this name, as in "wskbd0: event queue overflow".
        strcpy(sc.sc_base.me_dv.dev_name, "wskbd0");
        strcpy(display.dev_name, "wsdisplay0");
        id.t_keymap = pckbd_keymapdata;
        id.t_sc = &sc;
        sc.id = &id;
        ASSERT_EQ(wskbd_load_keymap(&id.t_keymap, &sc.sc_map, &sc.sc_maplen), 0);
        sc.sc_layout = id.t_keymap.layout;
        sc.sc_accessops = &fake_ops;
        sc.sc_accesscookie = &sc;
        // Translation on means that keys become symbols for the display. Event-mode tests clear
        // this flag and supply a queue.
        sc.sc_translating = 1;
        // No real set of LEDs equals -1, so a comparison with the old state cannot swallow the
        // first update.
        sc.sc_ledstate = -1;
        sc.sc_bell_data = wskbd_default_bell_data;
        sc.sc_keyrepeat_data = wskbd_default_keyrepeat_data;
        callout_init(&sc.sc_repeat_ch);
        sc.sc_base.me_dispdv = &display;
    }
    void TearDown() override {
        // The callout lives inside sc, which is destroyed with the fixture. A timer still pending
        // from a held key would later fire on dead memory.
        callout_stop(&sc.sc_repeat_ch);
        // This need not be the map loaded in SetUp: the ioctls that set a map or a layout replace
        // it.
        if (sc.sc_map != nullptr) free(sc.sc_map, M_TEMP);
    }
    // wskbd_input is called at terminal interrupt level, as from the keyboard's interrupt. The
    // guard restores the old level when the helper returns.
    void down(int key) {
        spl_guard s(IPL_TTY);
        wskbd_input(&sc.sc_base.me_dv, WSCONS_EVENT_KEY_DOWN, key);
    }
    void up(int key) {
        spl_guard s(IPL_TTY);
        wskbd_input(&sc.sc_base.me_dv, WSCONS_EVENT_KEY_UP, key);
    }
    void tap(int key) { down(key); up(key); }
    // Keysyms shown for one tap of `key` with `mods` held.
    std::vector<uint16_t> with(std::initializer_list<int> mods, int key) {
        for (int m : mods) down(m);
        // Clearing after the modifiers go down leaves only the symbols of the key itself. It also
        // discards whatever the test had collected before.
        shown.clear();
        tap(key);
        // The result is copied before the modifiers are released, so that nothing their release
        // might produce is counted.
        std::vector<uint16_t> got = shown;
        for (int m : mods) up(m);
        return got;
    }
    using syms = std::vector<uint16_t>;
};

TEST_F(wskbd_fixture, caps_lock_upper_cases_also_the_shifted_symbol) {
    EXPECT_EQ(with({}, K_A), syms{'a'});
    EXPECT_EQ(with({K_LSHIFT}, K_A), syms{'A'});
    tap(K_CAPS);
    EXPECT_EQ(leds_set.back(), WSKBD_LED_CAPS);
    EXPECT_EQ(with({}, K_A), syms{'A'});
    // Shift and caps lock do not cancel out. Shift picks 'A', and upper-casing it changes nothing.
    EXPECT_EQ(with({K_LSHIFT}, K_A), syms{'A'});
    EXPECT_EQ(with({}, K_1), syms{'1'}) << "not a letter";
    EXPECT_EQ(with({K_LSHIFT}, K_1), syms{'!'});
    tap(K_CAPS);
    EXPECT_EQ(leds_set.back(), 0);
    EXPECT_EQ(with({}, K_A), syms{'a'});
}

TEST_F(wskbd_fixture, control_combinations) {
    struct ctrl_case { int key; uint16_t want; };
    // Letters and '[' keep their low five bits: 'a' 0x61 gives 0x01 and '[' 0x5b gives 0x1b. Some
    // digits have control codes of their own, such as '8' for 0x7f, while '1' has none and comes
    // through unchanged.
    constexpr ctrl_case cases[] = {
        {K_2, 0x00}, {K_8, 0x7f}, {K_LBRACKET, 0x1b}, {K_A, 0x01}, {K_SPACE, 0x00}, {K_3, 0x1b},
        {K_7, 0x1f}, {K_1, '1'},
    };
    for (const auto& c : cases) EXPECT_EQ(with({K_LCTRL}, c.key), syms{c.want}) << c.key;
}

// 'x' is 0x78, and with the high bit set it becomes 0xf8. In the other mode the same chord sends
// two symbols, 0x1b and then the plain letter.
TEST_F(wskbd_fixture, meta_sets_the_high_bit_or_sends_escape_first) {
    // Left alt is also command 2: alone it runs no command.
    EXPECT_EQ(with({K_LALT}, K_X), syms{0xf8});
    // This changes only how meta is sent. The keymap in sc stays the one loaded in SetUp.
    wskbd_update_layout(&id, KB_US | KB_METAESC);
    EXPECT_EQ(with({K_LALT}, K_X), (syms{0x1b, 'x'}));
}

TEST_F(wskbd_fixture, commands_switch_screens_and_reset_without_producing_symbols) {
    EXPECT_EQ(with({K_LCTRL, K_LALT}, K_F2), syms{});
    // Screens count from 0, so F2 selects screen 1.
    EXPECT_EQ(switched, std::vector<int>{1});
    EXPECT_EQ(with({K_LCTRL, K_LALT}, K_BS), syms{});
    EXPECT_EQ(resets, std::vector<int>{0});
    // The key still types its own symbol when the command is not triggered, and the size check
    // below shows that no second switch took place.
    EXPECT_EQ(with({K_LCTRL}, K_F2), syms{ks_f(2)}) << "one command modifier is not enough";
    EXPECT_EQ(switched.size(), 1u);
}

TEST_F(wskbd_fixture, num_lock_picks_the_keypad_digit_unless_shifted) {
    EXPECT_EQ(with({}, K_KP7), syms{KS_KP_Home});
    tap(K_NUMLOCK);
    EXPECT_EQ(leds_set.back(), WSKBD_LED_NUM);
    EXPECT_EQ(with({}, K_KP7), syms{KS_KP_7});
    // With num lock on, shift works the other way round and brings back the symbol the key gives
    // without the lock.
    EXPECT_EQ(with({K_LSHIFT}, K_KP7), syms{KS_KP_Home});
}

TEST_F(wskbd_fixture, all_keys_up_clears_held_modifiers_but_not_locks) {
    tap(K_CAPS);
    down(K_LSHIFT);
    down(K_LCTRL);
    {
        // The inner block keeps the raised level to this one call.
        spl_guard s(IPL_TTY);
        wskbd_input(&sc.sc_base.me_dv, WSCONS_EVENT_ALL_KEYS_UP, 0);
    }
    // The comparison is exact: the shift and control bits must both be gone, and the lock bit
    // alone remains, since a lock does not depend on a key being held.
    EXPECT_EQ(id.t_modifiers, MOD_CAPSLOCK);
}

TEST_F(wskbd_fixture, compose_key_and_dead_accents) {
    // Compose (shifted right alt), '"', 'e': e with diaeresis.
    down(K_LSHIFT);
    // Right alt gives KS_Multi_key only in its shifted position, so shift has to be down already.
    // It stays down for the next key, which must type '"' and not an apostrophe.
    tap(K_RALT);
    EXPECT_EQ(leds_set.back(), WSKBD_LED_COMPOSE);
    tap(K_APOS);
    up(K_LSHIFT);
    shown.clear();
    tap(K_E);
    EXPECT_EQ(shown, syms{0xeb});
    EXPECT_EQ(leds_set.back(), 0);

    // A map whose apostrophe key is a dead acute: dead acute + e, then a pair with no entry.
    wscons_keymap* m = sc.sc_map;
    // The live map is edited in place, in both groups, so the result does not depend on which
    // group is active.
    m[K_APOS].group1[0] = m[K_APOS].group2[0] = KS_dead_acute;
    EXPECT_EQ(with({}, K_APOS), syms{});
    EXPECT_EQ(with({}, K_E), syms{0xe9});
    EXPECT_EQ(with({}, K_APOS), syms{});
    EXPECT_EQ(with({}, K_X), syms{}) << "no such pair: nothing";
    // A failed pair uses up both symbols and ends the compose state, so the following 'x' is typed
    // normally.
    EXPECT_EQ(with({}, K_X), syms{'x'}) << "and the compose is over";
}

TEST_F(wskbd_fixture, division_sign_is_never_upper_cased) {
    wscons_keymap* m = sc.sc_map;
    // An entry is the command, then two groups of two symbols. The division sign is 0xf7, in the
    // middle of the lower-case letters; taking off 0x20 would turn it into 0xd7, the
    // multiplication sign. The entry after it is a real letter for comparison.
    m[K_Q] = {KS_voidSymbol, {KS_division, KS_division}, {KS_division, KS_division}};
    m[K_E] = {KS_voidSymbol, {0xe9, 0xc9}, {0xe9, 0xc9}};
    tap(K_CAPS);
    EXPECT_EQ(with({}, K_Q), syms{KS_division});
    EXPECT_EQ(with({}, K_E), syms{0xc9});
}

TEST_F(wskbd_fixture, held_key_repeats_after_the_first_delay_then_at_the_later_one) {
    down(K_A);
    EXPECT_EQ(shown, syms{'a'});
    // One tick is 10 ms here. The tests stop one tick short of each delay and then take the last
    // tick, which pins the delay exactly.
    hosted::clock_tick(39);
    EXPECT_EQ(shown.size(), 1u);
    hosted::clock_tick(1);
    EXPECT_EQ(shown.size(), 2u) << "400 ms";
    hosted::clock_tick(9);
    EXPECT_EQ(shown.size(), 2u);
    hosted::clock_tick(1);
    EXPECT_EQ(shown.size(), 3u) << "then every 100 ms";
    down(K_B);                             // another key: the first one's repeat stops
    hosted::clock_tick(40);
    // In these 40 ticks 'b' is typed and then repeated once. If the timer of 'a' were still
    // running, more 'a's would appear among them.
    EXPECT_EQ(shown, (syms{'a', 'a', 'a', 'b', 'b'}));
    up(K_B);
    hosted::clock_tick(200);
    EXPECT_EQ(shown.size(), 5u) << "released: no repeat";

    // Delays from a user program may be any 32-bit value.
    wskbd_keyrepeat_data r = {WSKBD_KEYREPEAT_DODEL1, 0xffffffffu, 0};
    // Only the first delay is flagged for change. Its huge value must not overflow into a short or
    // negative timeout.
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_REPEAT, &r, FWRITE, nullptr), 0);
    down(K_A);
    hosted::clock_tick(100);
    // Five symbols were there before, and the press adds one. Nothing more comes in 100 ticks, so
    // the long delay really is long.
    EXPECT_EQ(shown.size(), 6u);
    up(K_A);
}

// A release lost on its way from the keyboard leaves a key repeating: whatever comes next from
// the keyboard must end it.
TEST_F(wskbd_fixture, stuck_key_repeat_stops_at_the_next_key_event_of_any_kind) {
    // shown_after counts the two 'a's typed before the event plus whatever the event itself types.
    // That is one 'b' for a new key and nothing in the other cases.
    struct event_case { const char* name; int type, key; size_t shown_after; };
    const event_case cases[] = {
        {"another key down", WSCONS_EVENT_KEY_DOWN, K_B, 3},   // b shows once, then repeats itself
        {"another key up", WSCONS_EVENT_KEY_UP, K_B, 2},
        {"the key itself up", WSCONS_EVENT_KEY_UP, K_A, 2},
        {"a modifier down", WSCONS_EVENT_KEY_DOWN, K_LSHIFT, 2},
        {"all keys up", WSCONS_EVENT_ALL_KEYS_UP, 0, 2},
    };
    for (const auto& c : cases) {
        shown.clear();
        down(K_A);
        hosted::clock_tick(40);
        ASSERT_EQ(shown, (syms{'a', 'a'})) << c.name;
        {
            spl_guard s(IPL_TTY);
            wskbd_input(&sc.sc_base.me_dv, c.type, c.key);
        }
        ASSERT_EQ(shown.size(), c.shown_after) << c.name;
        // 39 ticks tell the two timers apart: a surviving repeat of 'a' would show after 10 ticks,
        // while the first repeat of 'b' is not due until 40.
        hosted::clock_tick(39);
        EXPECT_EQ(shown.size(), c.shown_after) << c.name << ": the repeat of a went on";
        // Leave nothing held or repeating for the next case.
        up(K_B);
        up(K_LSHIFT);
        // A key left repeating would add its symbols to the next case and spoil its counts.
        EXPECT_EQ(sc.sc_repeating, 0) << c.name;
    }
}

// A terminal whose input is full rings for every character it drops: the keyboard gives it
// one character per key typed and none from the repeat timer.
TEST_F(wskbd_fixture, full_terminal_gets_one_symbol_per_key_and_none_from_the_repeat) {
    // The press uses one place, the repeat at 40 ticks the second and the one at 50 ticks the
    // third. After that room is 0.
    room = 3;
    down(K_A);
    hosted::clock_tick(40 + 10);
    EXPECT_EQ(shown, (syms{'a', 'a', 'a'})) << "the third filled the terminal";
    hosted::clock_tick(100);
    EXPECT_EQ(shown.size(), 3u) << "the repeat stopped at the full terminal";
    EXPECT_EQ(sc.sc_repeating, 0);
    up(K_A);

    // A key typed into the full terminal reaches it once (its bell) and is not repeated.
    down(K_B);
    // The key press itself is still sent, so the count goes from 3 to 4, but no repeat may be
    // started for it.
    hosted::clock_tick(100);
    EXPECT_EQ(shown, (syms{'a', 'a', 'a', 'b'}));
    up(K_B);
    // Meta sending ESC first: the ESC meets the full terminal, the letter stays back.
    wskbd_update_layout(&id, KB_US | KB_METAESC);
    // Fullness has to be checked again between the two symbols of one key; otherwise the terminal
    // would get 'x' as well and ring twice.
    EXPECT_EQ(with({K_LALT}, K_X), syms{0x1b});

    // Once the terminal has room again, keys repeat as before.
    room = SIZE_MAX;
    shown.clear();
    down(K_A);
    // The press, the repeat at 40 ticks and the next at 50 ticks make three.
    hosted::clock_tick(50);
    EXPECT_EQ(shown, (syms{'a', 'a', 'a'}));
    up(K_A);
}

TEST_F(wskbd_fixture, event_mode_queues_raw_events_and_drops_on_overflow) {
    wscons_event ring[WSEVENT_QSIZE] = {};
    wseventvar ev{};
    ev.q = ring;
    sc.sc_base.me_evp = &ev;
    // With translation off and a queue in place, events go to the ring and nothing reaches the
    // display.
    sc.sc_translating = 0;
    down(K_A);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(ev.put, 1);
    EXPECT_EQ(ring[0].type, WSCONS_EVENT_KEY_DOWN);
    EXPECT_EQ(ring[0].value, K_A);
    // Together with the first event this makes WSEVENT_QSIZE - 1. One slot stays empty, because a
    // completely full ring would have equal put and get positions and look empty.
    for (int i = 1; i < WSEVENT_QSIZE - 1; ++i) up(K_A);
    EXPECT_EQ(ev.put, WSEVENT_QSIZE - 1);
    EXPECT_EQ(hosted::console_text().find("overflow"), std::string::npos);
    up(K_A);
    EXPECT_EQ(ev.put, WSEVENT_QSIZE - 1) << "255 events at most";
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wskbd0: event queue overflow\n"));
    // The ring and its header are locals of this test, so the keyboard must not keep a pointer to
    // them.
    sc.sc_base.me_evp = nullptr;
}

TEST_F(wskbd_fixture, bell_ioctls) {
    // Only the pitch is flagged, so both 9999 values must be ignored. The first call lacks write
    // access and may not change anything.
    wskbd_bell_data b = {WSKBD_BELL_DOPITCH, 440, 9999, 9999};
    EXPECT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_BELL, &b, FREAD, nullptr), EACCES);
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_BELL, &b, FWRITE, nullptr), 0);
    wskbd_bell_data got{};
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_GET_BELL, &got, FREAD, nullptr), 0);
    EXPECT_EQ(got.which, WSKBD_BELL_DOALL);
    EXPECT_EQ(got.pitch, 440u);
    EXPECT_EQ(got.period, 100u) << "only the pitch changed";
    EXPECT_EQ(got.volume, 50u);
    b = {WSKBD_BELL_DOVOLUME, 1, 1, 7};
    // The driver gets a complete request: the volume 7 comes from this call, and the fields not
    // flagged are filled in from the current settings, such as the pitch 440.
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_BELL_WITH, &b, FWRITE, nullptr), 0);
    ASSERT_EQ(bells.size(), 1u);
    EXPECT_EQ(bells[0].pitch, 440u);
    EXPECT_EQ(bells[0].volume, 7u);
    EXPECT_EQ(bells[0].which, WSKBD_BELL_DOALL);
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_BELL, nullptr, FWRITE, nullptr), 0);
    // Volume 7 applied to that one bell only. The plain bell uses the stored 50, and it too
    // reaches the driver as KEYBOARD_BELL_WITH.
    EXPECT_EQ(bells[1].volume, 50u);
    // Write access alone is not enough to change the default bell; the call is refused with EPERM.
    EXPECT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_DEFAULT_BELL, &b, FWRITE, nullptr), EPERM);
}

TEST_F(wskbd_fixture, map_ioctls_compare_counts_as_unsigned) {
    constexpr uint32_t ubase = 0x10000000;
    hosted::user_memory_reset(ubase, 0x10000);
    // As a signed number this count would be -1 and pass a test for "not above the map length".
    // Taken as unsigned it is cut down to 222, and the real count is written back.
    wskbd_map_data md = {0xffffffffu, ubase};
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_GET_MAP, &md, FREAD, nullptr), 0);
    EXPECT_EQ(md.maplen, 222u) << "limited to the keymap";
    // An entry is five 16-bit words, a command and four symbols, hence 10 bytes.
    auto* um = reinterpret_cast<wscons_keymap*>(hosted::user_memory_ptr(ubase, 222 * 10));
    ASSERT_NE(um, nullptr);
    EXPECT_EQ(um[K_A].group1[0], 'a');

    // 65537 is simply too large, while the other two would be negative as signed numbers and slip
    // under an upper limit.
    for (uint32_t n : {65537u, 0x80000000u, 0xffffffffu}) {
        md = {n, ubase};
        EXPECT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_MAP, &md, FWRITE, nullptr), EINVAL) << n;
    }
    md = {2, ubase};
    EXPECT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_MAP, &md, FREAD, nullptr), EACCES);
    // The first entry fits in the last 10 bytes and the second does not, so the copy fails. The
    // old map may therefore be replaced only after the whole new one has been copied in.
    md = {2, ubase + 0x10000 - 10};        // runs past the end of user memory
    EXPECT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_MAP, &md, FWRITE, nullptr), EFAULT);
    EXPECT_EQ(sc.sc_maplen, 222) << "a failed copy keeps the old map";

    // A two-entry map: key 1 types 'z'; everything past it is gone.
    um[1] = {KS_voidSymbol, {'z', 'Z'}, {'z', 'Z'}};
    md = {2, ubase};
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_MAP, &md, FWRITE, nullptr), 0);
    EXPECT_EQ(sc.sc_maplen, 2);
    EXPECT_EQ(with({}, 1), syms{'z'});
    // Key 30 is past the two entries. Its number has to be checked against sc_maplen before the
    // map is indexed, as a keyboard can send any key whatever the map's size.
    EXPECT_EQ(with({}, K_A), syms{}) << "outside the keymap";
    uint32_t layout = 0;
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_GET_LAYOUT, &layout, FREAD, nullptr), 0);
    // Once a program has set its own map, the keyboard no longer reports the layout it started
    // with.
    EXPECT_EQ(layout, KB_USER);
}

TEST_F(wskbd_fixture, layout_ioctl_rebuilds_the_keymap_or_refuses) {
    uint32_t layout = 0x777;
    EXPECT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_LAYOUT, &layout, FWRITE, nullptr), EINVAL);
    // A refused layout leaves the current one in force.
    EXPECT_EQ(sc.sc_layout, KB_US);
    layout = KB_USER;
    EXPECT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_LAYOUT, &layout, FWRITE, nullptr), EINVAL)
        << "a user layout needs a user map";
    // The request mixes a layout with an option. The swap changes the map, and KB_METAESC ends up
    // as a flag in id.
    layout = KB_US | KB_SWAPCTRLCAPS | KB_METAESC;
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_LAYOUT, &layout, FWRITE, nullptr), 0);
    EXPECT_EQ(sc.sc_map[K_CAPS].group1[0], KS_Control_L);
    EXPECT_EQ(sc.sc_map[K_LCTRL].group1[0], KS_Caps_Lock);
    EXPECT_EQ(id.t_flags & WSKBD_META_ESC, WSKBD_META_ESC);
    EXPECT_EQ(with({K_CAPS}, K_A), syms{0x01}) << "caps lock key is control now";

    // German: the mode switch key selects the second group; the dead acute composes.
    layout = KB_DE;
    ASSERT_EQ(wskbd_displayioctl(&sc.sc_base, KEYBOARD_SET_LAYOUT, &layout, FWRITE, nullptr), 0);
    // In the German map right alt is the mode switch, so holding it takes 'q' to its second group,
    // '@'.
    EXPECT_EQ(with({K_RALT}, K_Q), syms{'@'});
    EXPECT_EQ(with({}, 13), syms{});
    EXPECT_EQ(with({}, K_E), syms{0xe9});
}

TEST(wskbd_match, console_locator) {
    struct match_case { int row_console; int attach_console; int want; };
    // A row with -1 accepts either kind of keyboard with the low score 1. A row that names the
    // console scores 10 on a match, so it wins over the general row, and 0 on a mismatch.
    constexpr match_case cases[] = {{-1, 0, 1}, {-1, 1, 1}, {1, 1, 10}, {1, 0, 0}, {0, 1, 0}};
    for (const auto& c : cases) {
        int locs[] = {c.row_console, 1};
        cfdata cf{};
        cf.cf_loc = locs;
        wskbddev_attach_args a{c.attach_console, &pckbd_keymapdata, &fake_ops, nullptr};
        EXPECT_EQ(wskbd_match(nullptr, &cf, &a), c.want) << c.row_console << " " << c.attach_console;
    }
}

TEST_F(wskbd_fixture, device_opens_switch_between_translating_and_event_mode) {
    // The open routines find the keyboard through the driver's unit table, so the fixture's device
    // is entered as unit 0. Unit 7 has no device and gives ENXIO.
    config_makeroom(0, &wskbd_cd);
    wskbd_cd.cd_devs[0] = &sc.sc_base.me_dv;
    const dev_t dev = dev_make(48, 0);
    EXPECT_EQ(wskbdopen(dev_make(48, 7), FREAD, 0, nullptr), ENXIO);
    // An open without FREAD sets up no queue and leaves translation on, so the display keeps
    // receiving keys.
    EXPECT_EQ(wskbdopen(dev, FWRITE, 0, nullptr), 0) << "ioctls only";
    EXPECT_EQ(sc.sc_base.me_evp, nullptr);
    ASSERT_EQ(wskbdopen(dev, FREAD, 0, nullptr), 0);
    EXPECT_EQ(sc.sc_translating, 0);
    EXPECT_EQ(sc.sc_base.me_evp, &sc.sc_base.me_evar);
    // There is one event queue and so one reader at a time.
    EXPECT_EQ(wskbdopen(dev, FREAD, 0, nullptr), EBUSY);
    int pgid = 12345;
    EXPECT_EQ(wskbdioctl(dev, TTY_SET_FOREGROUND, &pgid, FREAD, nullptr), EPERM);
    // The ioctl fails here, yet its reference must be given back on that path too, or a later
    // detach would wait for a user that no longer exists.
    EXPECT_EQ(sc.sc_refcnt, 0) << "the ioctl's reference is dropped";
    ASSERT_EQ(wskbdclose(dev, FREAD, 0, nullptr), 0);
    EXPECT_EQ(sc.sc_translating, 1);
    EXPECT_EQ(sc.sc_base.me_evp, nullptr);
    EXPECT_EQ(wskbdioctl(dev, TTY_SET_FOREGROUND, &pgid, FREAD, nullptr), EINVAL) << "no queue in use";
    EXPECT_EQ(wskbdpoll(dev, 1, nullptr), EINVAL);
    sc.sc_dying = 1;
    EXPECT_EQ(wskbdopen(dev, FREAD, 0, nullptr), EIO);
    // The table is global and outlives the fixture, so the pointer to sc has to be taken out.
    wskbd_cd.cd_devs[0] = nullptr;
}

TEST_F(wskbd_fixture, detach_waits_a_bounded_time_for_a_reader_in_progress) {
    hosted::fibers_reset();
    wscons_event ring[WSEVENT_QSIZE] = {};
    sc.sc_base.me_evar.q = ring;
    sc.sc_base.me_evar.io = curproc;
    sc.sc_base.me_evp = &sc.sc_base.me_evar;
    sc.sc_refcnt = 1;                      // a reader is inside wskbdread
    int err = -1;
    // Detach sleeps while the reference is held, so it runs on a fiber of its own. err stays -1
    // until the call has returned.
    hosted::fiber_spawn(30, [&] { err = wskbd_detach(&sc.sc_base.me_dv, 0); });
    hosted::fibers_run();
    EXPECT_EQ(err, -1) << "waiting for the reader";
    // Detach adds an event to the queue, which gives a sleeping reader something to wake up for.
    EXPECT_EQ(sc.sc_base.me_evar.put, 1) << "readers see the queue change";
    // The reader never lets go, so only the time limit can end the wait. The fiber runs again
    // after the clock has moved on, reports the stuck device and still returns 0.
    hosted::clock_tick(60 * hz);
    hosted::fibers_run();
    EXPECT_EQ(err, 0);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wskbd_detach: wskbd0 didn't detach\n"));

    // No reader: nothing to wait for.
    hosted::console_clear();
    sc.sc_refcnt = 0;
    // This call is made directly, without a fiber, and must return without sleeping.
    EXPECT_EQ(wskbd_detach(&sc.sc_base.me_dv, 0), 0);
    EXPECT_EQ(hosted::console_text(), "");
    sc.sc_base.me_evp = nullptr;
    hosted::fibers_reset();
}

// The console keyboard's polled path before attach: events from the driver's getc, translated
// through the description; only plain symbols come out.
std::vector<std::pair<int, int>> scripted;
// Each call takes the next scripted event. The list must not be empty when this is called, so a
// script has to end with a key that gives the console a character.
void script_getc(void*, int* type, int* data) {
    *type = scripted.front().first;
    *data = scripted.front().second;
    scripted.erase(scripted.begin());
}
void script_pollc(void*, int) {}
constexpr wskbd_consops script_ops = {.getc = script_getc, .pollc = script_pollc, .bell = nullptr};

TEST(wskbd_cngetc, console_keyboard_before_attach) {
    // The console state is global and might be left over from elsewhere, so the test first puts it
    // back to "no console keyboard".
    memset(&wskbd_console_data, 0, sizeof wskbd_console_data);
    wskbd_console_device = nullptr;
    wskbd_console_initted = 0;
    EXPECT_EQ(wskbd_cngetc(0), 0) << "no console keyboard yet";
    wskbd_cnattach(&script_ops, nullptr, &pckbd_keymapdata);
    constexpr int D = WSCONS_EVENT_KEY_DOWN, U = WSCONS_EVENT_KEY_UP;
    // The first read uses the events up to key 30 going down, with shift (42) held, and returns
    // 'A'. The second skips the two releases and returns '\r' for key 28, which empties the
    // script.
    scripted = {{D, 59}, {U, 59}, {D, 42}, {D, 30}, {U, 30}, {U, 42}, {D, 28}};
    EXPECT_EQ(wskbd_cngetc(0), 'A') << "F1 and shift give nothing to the console";
    EXPECT_EQ(wskbd_cngetc(0), '\r');
    wskbd_cnbell(0, 1, 1, 1);              // no bell routine: nothing
    wskbd_cndetach();
    // The script is empty by now, so after the detach the driver's getc must not be called at all.
    EXPECT_EQ(wskbd_cngetc(0), 0);
}

}  // namespace
