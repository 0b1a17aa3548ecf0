// Keysyms: the 16-bit symbols keys translate to, their groups, and the values the keyboard
// layer, the keymaps and the terminal emulations name.
//
// Groups: 0x0300-0x036f dead accents; 0xe000-0xefff key-number markers (only inside keymap
// descriptions); 0xf000-0xf7ff by the high byte (0xf100 modifiers, 0xf200 keypad, 0xf300
// function and editing keys, 0xf400 commands, 0xf500 internal); everything else is plain,
// its value the character (Latin-1 below 0x100).
#pragma once

#include <cstdint>

using keysym_t = uint16_t;

enum : uint16_t {
    KS_GROUP_Mod = 0xf100, KS_GROUP_Keypad = 0xf200, KS_GROUP_Function = 0xf300,
    KS_GROUP_Command = 0xf400, KS_GROUP_Internal = 0xf500,
    KS_GROUP_Dead = 0xfff0, KS_GROUP_Keycode = 0xfff1, KS_GROUP_Plain = 0xfff2,
};

constexpr bool ks_is_dead(uint32_t k) { return k >= 0x300 && k <= 0x36f; }
constexpr bool ks_is_keycode(uint32_t k) { return k >= 0xe000 && k <= 0xefff; }
constexpr bool ks_is_special(uint32_t k) { return k >= 0xf000 && k <= 0xf7ff; }
constexpr uint16_t ks_group(uint32_t k) {
    if (ks_is_dead(k)) return KS_GROUP_Dead;
    if (ks_is_keycode(k)) return KS_GROUP_Keycode;
    if (ks_is_special(k)) return static_cast<uint16_t>(k & 0xff00);
    return KS_GROUP_Plain;
}
constexpr keysym_t ks_keycode(uint32_t n) { return static_cast<keysym_t>(0xe000 | (n & 0xfff)); }
constexpr uint32_t ks_keycode_value(uint32_t k) { return k & 0xfff; }
static_assert(ks_group(0x301) == KS_GROUP_Dead && ks_group(ks_keycode(183)) == KS_GROUP_Keycode &&
              ks_group(0xf22b) == KS_GROUP_Keypad && ks_group('a') == KS_GROUP_Plain &&
              ks_group(0xf800) == KS_GROUP_Plain);

enum : keysym_t {
    // Plain characters used by name.
    KS_BackSpace = 0x08, KS_Tab = 0x09, KS_Linefeed = 0x0a, KS_Return = 0x0d, KS_Escape = 0x1b,
    KS_space = 0x20, KS_Delete = 0x7f, KS_division = 0xf7, KS_ydiaeresis = 0xff,
    KS_acute = 0xb4, KS_cedilla = 0xb8,

    // Dead accents.
    KS_dead_grave = 0x300, KS_dead_acute = 0x301, KS_dead_circumflex = 0x302, KS_dead_tilde = 0x303,
    KS_dead_diaeresis = 0x308, KS_dead_abovering = 0x30a, KS_dead_cedilla = 0x327,

    // Modifiers.
    KS_Shift_L = 0xf101, KS_Shift_R = 0xf102, KS_Control_L = 0xf103, KS_Control_R = 0xf104,
    KS_Caps_Lock = 0xf105, KS_Shift_Lock = 0xf106, KS_Alt_L = 0xf107, KS_Alt_R = 0xf108,
    KS_Multi_key = 0xf109, KS_Mode_switch = 0xf10a, KS_Num_Lock = 0xf10b, KS_Hold_Screen = 0xf10c,
    KS_Cmd = 0xf10d, KS_Cmd1 = 0xf10e, KS_Cmd2 = 0xf10f, KS_Meta_L = 0xf110, KS_Meta_R = 0xf111,
    KS_Zenkaku_Hankaku = 0xf112, KS_Hiragana_Katakana = 0xf113, KS_Henkan_Mode = 0xf114,
    KS_Henkan = 0xf115, KS_Muhenkan = 0xf116,

    // Keypad.
    KS_KP_F1 = 0xf291, KS_KP_F2 = 0xf292, KS_KP_F3 = 0xf293, KS_KP_F4 = 0xf294,
    KS_KP_Home = 0xf295, KS_KP_Left = 0xf296, KS_KP_Up = 0xf297, KS_KP_Right = 0xf298,
    KS_KP_Down = 0xf299, KS_KP_Prior = 0xf29a, KS_KP_Next = 0xf29b, KS_KP_End = 0xf29c,
    KS_KP_Begin = 0xf29d, KS_KP_Insert = 0xf29e, KS_KP_Delete = 0xf29f,
    KS_KP_Tab = 0xf209, KS_KP_Enter = 0xf20d, KS_KP_Multiply = 0xf22a, KS_KP_Add = 0xf22b,
    KS_KP_Separator = 0xf22c, KS_KP_Subtract = 0xf22d, KS_KP_Decimal = 0xf22e, KS_KP_Divide = 0xf22f,
    KS_KP_0 = 0xf230, KS_KP_1, KS_KP_2, KS_KP_3, KS_KP_4, KS_KP_5, KS_KP_6, KS_KP_7, KS_KP_8, KS_KP_9,

    // Function and editing keys.
    KS_f1 = 0xf300, KS_f20 = 0xf313, KS_F1 = 0xf340, KS_F20 = 0xf353,
    KS_Home = 0xf381, KS_Prior = 0xf382, KS_Next = 0xf383, KS_Up = 0xf384, KS_Down = 0xf385,
    KS_Left = 0xf386, KS_Right = 0xf387, KS_End = 0xf388, KS_Insert = 0xf389, KS_Help = 0xf38a,
    KS_Execute = 0xf38b, KS_Find = 0xf38c, KS_Select = 0xf38d,
    KS_Menu = 0xf3c0, KS_Pause = 0xf3c1, KS_Print_Screen = 0xf3c2,

    // Commands.
    KS_Cmd_Screen0 = 0xf400, KS_Cmd_Screen9 = 0xf409, KS_Cmd_Debugger = 0xf420,
    KS_Cmd_ResetEmul = 0xf421, KS_Cmd_ResetClose = 0xf422,
    KS_Cmd_BrightnessUp = 0xf423, KS_Cmd_BrightnessDown = 0xf424, KS_Cmd_BrightnessRotate = 0xf425,
    KS_Cmd_ContrastUp = 0xf426, KS_Cmd_ContrastDown = 0xf427, KS_Cmd_ContrastRotate = 0xf428,
    KS_Cmd_BacklightOn = 0xf429, KS_Cmd_BacklightOff = 0xf42a, KS_Cmd_BacklightToggle = 0xf42b,

    // Internal.
    KS_voidSymbol = 0xf500,
};
constexpr keysym_t ks_f(int n) { return static_cast<keysym_t>(KS_f1 + n - 1); }   // F1-F20
constexpr keysym_t ks_cmd_screen(int n) { return static_cast<keysym_t>(KS_Cmd_Screen0 + n); }
