// Workstation keyboard ioctls (group 'W', character major 48): the command words and the
// records they carry. Shared by the kernel and user programs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/ioctl.h"

// Keyboard types answered by KEYBOARD_GET_TYPE.
constexpr uint32_t WSKBD_TYPE_PC_XT = 3, WSKBD_TYPE_USB = 5;

// Bell record, 16 bytes. `which` says which of the other fields count.
enum : uint32_t { WSKBD_BELL_DOPITCH = 0x1, WSKBD_BELL_DOPERIOD = 0x2, WSKBD_BELL_DOVOLUME = 0x4,
                  WSKBD_BELL_DOALL = 0x7 };
struct wskbd_bell_data {
    uint32_t which;
    uint32_t pitch;                        // Hz
    uint32_t period;                       // ms
    uint32_t volume;                       // percent
};
static_assert(sizeof(wskbd_bell_data) == 16);

// Key-repeat record, 12 bytes.
enum : uint32_t { WSKBD_KEYREPEAT_DODEL1 = 0x1, WSKBD_KEYREPEAT_DODELN = 0x2, WSKBD_KEYREPEAT_DOALL = 0x3 };
struct wskbd_keyrepeat_data {
    uint32_t which;
    uint32_t del1;                         // first delay, ms
    uint32_t delN;                         // later delays, ms
};
static_assert(sizeof(wskbd_keyrepeat_data) == 12);

// One keymap entry, 10 bytes: the command and two groups {unshifted, shifted} of keysyms.
struct wscons_keymap {
    uint16_t command;
    uint16_t group1[2];
    uint16_t group2[2];                    // used with mode switch
};
static_assert(sizeof(wscons_keymap) == 10 && offsetof(wscons_keymap, group2) == 6);

// Map request, 8 bytes: the number of entries and the user address of the entries.
struct wskbd_map_data {
    uint32_t maplen;
    uint32_t map;                          // user address of maplen wscons_keymap entries
};
static_assert(sizeof(wskbd_map_data) == 8);
constexpr uint32_t KEYBOARD_MAX_MAP_LEN = 65536;

// Layout code: bits 8-15 the encoding, the rest variants.
constexpr uint32_t KB_ENCODING_MASK = 0xff00;
constexpr uint32_t KB_VARIANT_MASK = 0xffff00ff;
constexpr uint32_t KB_USER = 0x0100;       // a map loaded by a user program
constexpr uint32_t KB_US = 0x0200, KB_DE = 0x0300, KB_DK = 0x0400, KB_IT = 0x0500, KB_FR = 0x0600,
                   KB_UK = 0x0700, KB_JP = 0x0800, KB_SV = 0x0900, KB_NO = 0x0a00, KB_ES = 0x0b00;
constexpr uint32_t KB_NODEAD = 0x01, KB_DECLK = 0x02, KB_SWAPCTRLCAPS = 0x08, KB_DVORAK = 0x10,
                   KB_METAESC = 0x20, KB_IOPENER = 0x40;
constexpr uint32_t kb_encoding(uint32_t layout) { return layout & KB_ENCODING_MASK; }

constexpr uint32_t KEYBOARD_GET_TYPE = ioc_ior('W', 0, 4);
constexpr uint32_t KEYBOARD_BELL = ioc_io('W', 1);
constexpr uint32_t KEYBOARD_BELL_WITH = ioc_iow('W', 2, sizeof(wskbd_bell_data));
constexpr uint32_t KEYBOARD_SET_BELL = ioc_iow('W', 3, sizeof(wskbd_bell_data));
constexpr uint32_t KEYBOARD_GET_BELL = ioc_ior('W', 4, sizeof(wskbd_bell_data));
constexpr uint32_t KEYBOARD_SET_DEFAULT_BELL = ioc_iow('W', 5, sizeof(wskbd_bell_data));
constexpr uint32_t KEYBOARD_GET_DEFAULT_BELL = ioc_ior('W', 6, sizeof(wskbd_bell_data));
constexpr uint32_t KEYBOARD_SET_REPEAT = ioc_iow('W', 7, sizeof(wskbd_keyrepeat_data));
constexpr uint32_t KEYBOARD_GET_REPEAT = ioc_ior('W', 8, sizeof(wskbd_keyrepeat_data));
constexpr uint32_t KEYBOARD_SET_DEFAULT_REPEAT = ioc_iow('W', 9, sizeof(wskbd_keyrepeat_data));
constexpr uint32_t KEYBOARD_GET_DEFAULT_REPEAT = ioc_ior('W', 10, sizeof(wskbd_keyrepeat_data));
constexpr uint32_t KEYBOARD_SET_LEDS = ioc_iow('W', 11, 4);
constexpr uint32_t KEYBOARD_GET_LEDS = ioc_ior('W', 12, 4);
constexpr uint32_t KEYBOARD_GET_MAP = ioc_iowr('W', 13, sizeof(wskbd_map_data));
constexpr uint32_t KEYBOARD_SET_MAP = ioc_iow('W', 14, sizeof(wskbd_map_data));
constexpr uint32_t KEYBOARD_GET_LAYOUT = ioc_ior('W', 15, 4);
constexpr uint32_t KEYBOARD_SET_LAYOUT = ioc_iow('W', 16, 4);
static_assert(KEYBOARD_GET_TYPE == 0x40045700u && KEYBOARD_BELL == 0x20005701u &&
              KEYBOARD_BELL_WITH == 0x80105702u && KEYBOARD_SET_BELL == 0x80105703u &&
              KEYBOARD_GET_BELL == 0x40105704u && KEYBOARD_SET_DEFAULT_BELL == 0x80105705u &&
              KEYBOARD_GET_DEFAULT_BELL == 0x40105706u && KEYBOARD_SET_REPEAT == 0x800c5707u &&
              KEYBOARD_GET_REPEAT == 0x400c5708u && KEYBOARD_SET_DEFAULT_REPEAT == 0x800c5709u &&
              KEYBOARD_GET_DEFAULT_REPEAT == 0x400c570au && KEYBOARD_SET_LEDS == 0x8004570bu &&
              KEYBOARD_GET_LEDS == 0x4004570cu && KEYBOARD_GET_MAP == 0xc008570du &&
              KEYBOARD_SET_MAP == 0x8008570eu && KEYBOARD_GET_LAYOUT == 0x4004570fu &&
              KEYBOARD_SET_LAYOUT == 0x80045710u);

// LED bits of KEYBOARD_SET_LEDS / GETLEDS.
enum : uint32_t { WSKBD_LED_CAPS = 0x1, WSKBD_LED_NUM = 0x2, WSKBD_LED_SCROLL = 0x4, WSKBD_LED_COMPOSE = 0x8 };
