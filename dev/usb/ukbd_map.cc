// The USB keyboard's key descriptions, keyed by keyboard usage id (page 7). US and the
// layouts the PC keyboard has are its descriptions re-keyed here at compile time, so that
// both keyboards type alike; UK and Japanese are written for the USB keyboard alone.
//
// The PC keyboard's one key for backslash (scan code 43) is two keys on USB: 0x31 on ANSI
// keyboards and 0x32 (beside Return) on ISO ones; both get its symbols. Scan code 170, the
// shift the PC keyboard sends around Print Screen, has no USB key.
#include "dev/pckbc/pckbd_keydesc.h"
#include "dev/usb/ukbdvar.h"
#include "dev/wscons/wskbdio.h"

namespace {
constexpr keysym_t KC(int n) { return ks_keycode(static_cast<uint32_t>(n)); }

// Scan-code key numbers and the usage ids of the same keys.
struct pc_usage {
    uint8_t pc;
    uint8_t usage;
};
constexpr pc_usage pc_usages[] = {
    {1, 0x29}, {2, 0x1e}, {3, 0x1f}, {4, 0x20}, {5, 0x21}, {6, 0x22}, {7, 0x23}, {8, 0x24},
    {9, 0x25}, {10, 0x26}, {11, 0x27}, {12, 0x2d}, {13, 0x2e}, {14, 0x2a}, {15, 0x2b},
    {16, 0x14}, {17, 0x1a}, {18, 0x08}, {19, 0x15}, {20, 0x17}, {21, 0x1c}, {22, 0x18},
    {23, 0x0c}, {24, 0x12}, {25, 0x13}, {26, 0x2f}, {27, 0x30}, {28, 0x28}, {29, 0xe0},
    {30, 0x04}, {31, 0x16}, {32, 0x07}, {33, 0x09}, {34, 0x0a}, {35, 0x0b}, {36, 0x0d},
    {37, 0x0e}, {38, 0x0f}, {39, 0x33}, {40, 0x34}, {41, 0x35}, {42, 0xe1}, {43, 0x31},
    {44, 0x1d}, {45, 0x1b}, {46, 0x06}, {47, 0x19}, {48, 0x05}, {49, 0x11}, {50, 0x10},
    {51, 0x36}, {52, 0x37}, {53, 0x38}, {54, 0xe5}, {55, 0x55}, {56, 0xe2}, {57, 0x2c},
    {58, 0x39}, {59, 0x3a}, {60, 0x3b}, {61, 0x3c}, {62, 0x3d}, {63, 0x3e}, {64, 0x3f},
    {65, 0x40}, {66, 0x41}, {67, 0x42}, {68, 0x43}, {69, 0x53}, {70, 0x47}, {71, 0x5f},
    {72, 0x60}, {73, 0x61}, {74, 0x56}, {75, 0x5c}, {76, 0x5d}, {77, 0x5e}, {78, 0x57},
    {79, 0x59}, {80, 0x5a}, {81, 0x5b}, {82, 0x62}, {83, 0x63}, {86, 0x64}, {87, 0x44},
    {88, 0x45}, {127, 0x48}, {156, 0x58}, {157, 0xe4}, {181, 0x54}, {183, 0x46}, {184, 0xe6},
    {199, 0x4a}, {200, 0x52}, {201, 0x4b}, {203, 0x50}, {205, 0x4f}, {207, 0x4d}, {208, 0x51},
    {209, 0x4e}, {210, 0x49}, {211, 0x4c}, {219, 0xe3}, {220, 0xe7}, {221, 0x65},
};
constexpr int PC_BACKSLASH = 43, PC_FAKE_SHIFT = 170, USB_NONUS_HASH = 0x32;

constexpr int usage_of(uint32_t pc) {
    for (const pc_usage& e : pc_usages)
        if (e.pc == pc) return e.usage;
    return 0;
}

// A description re-keyed by usage id; room for every entry twice. n < 0: a key without a
// usage id, which the static_asserts below reject.
template <size_t N>
struct rekeyed {
    keysym_t w[2 * N];
    int n;
};

template <size_t N>
constexpr rekeyed<N> rekey(const keysym_t (&pc)[N]) {
    rekeyed<N> r{};
    size_t i = 0;
    auto emit = [&](int usage, size_t from, size_t to) {
        r.w[r.n++] = KC(usage);
        for (size_t k = from; k < to; k++) r.w[r.n++] = pc[k];
    };
    while (i < N) {
        if (!ks_is_keycode(pc[i])) return rekeyed<N>{{}, -1};
        const uint32_t key = ks_keycode_value(pc[i]);
        size_t j = i + 1;
        while (j < N && !ks_is_keycode(pc[j])) j++;
        if (key != PC_FAKE_SHIFT) {
            const int usage = usage_of(key);
            if (usage == 0) return rekeyed<N>{{}, -1};
            emit(usage, i + 1, j);
            if (key == PC_BACKSLASH) emit(USB_NONUS_HASH, i + 1, j);
        }
        i = j;
    }
    return r;
}

constexpr auto ukbd_keydesc_us = rekey(pckbd_keydesc_us);
constexpr auto ukbd_keydesc_swapctrlcaps = rekey(pckbd_keydesc_swapctrlcaps);
constexpr auto ukbd_keydesc_de = rekey(pckbd_keydesc_de);
constexpr auto ukbd_keydesc_de_nodead = rekey(pckbd_keydesc_de_nodead);
constexpr auto ukbd_keydesc_fr = rekey(pckbd_keydesc_fr);
constexpr auto ukbd_keydesc_dk = rekey(pckbd_keydesc_dk);
constexpr auto ukbd_keydesc_dk_nodead = rekey(pckbd_keydesc_dk_nodead);
constexpr auto ukbd_keydesc_it = rekey(pckbd_keydesc_it);
constexpr auto ukbd_keydesc_sv = rekey(pckbd_keydesc_sv);
constexpr auto ukbd_keydesc_sv_nodead = rekey(pckbd_keydesc_sv_nodead);
constexpr auto ukbd_keydesc_no = rekey(pckbd_keydesc_no);
constexpr auto ukbd_keydesc_no_nodead = rekey(pckbd_keydesc_no_nodead);
constexpr auto ukbd_keydesc_es = rekey(pckbd_keydesc_es);
static_assert(ukbd_keydesc_us.n > 0 && ukbd_keydesc_swapctrlcaps.n == 5 && ukbd_keydesc_de.n > 0 &&
              ukbd_keydesc_de_nodead.n == 10 && ukbd_keydesc_fr.n > 0 && ukbd_keydesc_dk.n > 0 &&
              ukbd_keydesc_dk_nodead.n == 8 && ukbd_keydesc_it.n > 0 && ukbd_keydesc_sv.n > 0 &&
              ukbd_keydesc_sv_nodead.n > 0 && ukbd_keydesc_no.n > 0 && ukbd_keydesc_no_nodead.n == 8 &&
              ukbd_keydesc_es.n > 0);
// The PC's US keys, less the fake shift, plus the ISO hash key.
static_assert(ukbd_keydesc_us.n == 257 - 2 + 3);

// Japanese (106 keys) on US: shifted digits and punctuation moved, the yen and ro keys, and
// the input-method keys.
constexpr keysym_t ukbd_keydesc_jp[] = {
    KC(0x1f), '2', '"',
    KC(0x23), '6', '&',
    KC(0x24), '7', '\'',
    KC(0x25), '8', '(',
    KC(0x26), '9', ')',
    KC(0x27), '0',
    KC(0x2d), '-', '=',
    KC(0x2e), '^', '~',
    KC(0x2f), '@', '`',
    KC(0x30), '[', '{',
    KC(0x32), ']', '}',
    KC(0x33), ';', '+',
    KC(0x34), ':', '*',
    KC(0x35), KS_Zenkaku_Hankaku,
    KC(0x87), '\\', '_',
    KC(0x88), KS_Hiragana_Katakana,
    KC(0x89), '\\', '|',
    KC(0x8a), KS_Henkan,
    KC(0x8b), KS_Muhenkan,
};

// United Kingdom on US: the pound sign, @ and " exchanged, the ISO hash and backslash keys;
// right alt is the mode switch.
constexpr keysym_t ukbd_keydesc_uk[] = {
    KC(0x1f), '2', '"',
    KC(0x20), '3', 0xa3,
    KC(0x34), '\'', '@',
    KC(0x32), '#', '~',
    KC(0x35), '`', 0xac, 0xa6,
    KC(0x64), '\\', '|',
    KC(0xe6), KS_Mode_switch, KS_Multi_key,
};

template <size_t N>
constexpr wscons_keydesc keydesc(uint32_t name, uint32_t base, const rekeyed<N>& map) {
    return {name, base, map.n, map.w};
}

constexpr wscons_keydesc ukbd_keydesctab[] = {
    keydesc(KB_US, 0, ukbd_keydesc_us),
    keydesc(KB_US | KB_SWAPCTRLCAPS, KB_US, ukbd_keydesc_swapctrlcaps),
    wskbd_keydesc(KB_JP, KB_US, ukbd_keydesc_jp),
    keydesc(KB_JP | KB_SWAPCTRLCAPS, KB_JP, ukbd_keydesc_swapctrlcaps),
    keydesc(KB_DE, KB_US, ukbd_keydesc_de),
    keydesc(KB_DE | KB_NODEAD, KB_DE, ukbd_keydesc_de_nodead),
    keydesc(KB_FR, KB_US, ukbd_keydesc_fr),
    keydesc(KB_FR | KB_SWAPCTRLCAPS, KB_FR, ukbd_keydesc_swapctrlcaps),
    keydesc(KB_DK, KB_US, ukbd_keydesc_dk),
    keydesc(KB_DK | KB_NODEAD, KB_DK, ukbd_keydesc_dk_nodead),
    keydesc(KB_IT, KB_US, ukbd_keydesc_it),
    wskbd_keydesc(KB_UK, KB_US, ukbd_keydesc_uk),
    keydesc(KB_SV, KB_DK, ukbd_keydesc_sv),
    keydesc(KB_SV | KB_NODEAD, KB_SV, ukbd_keydesc_sv_nodead),
    keydesc(KB_NO, KB_DK, ukbd_keydesc_no),
    keydesc(KB_NO | KB_NODEAD, KB_NO, ukbd_keydesc_no_nodead),
    keydesc(KB_ES, KB_US, ukbd_keydesc_es),
    {0, 0, 0, nullptr},
};
}  // namespace

constinit const wskbd_mapdata ukbd_keymapdata = {ukbd_keydesctab, KB_US};
