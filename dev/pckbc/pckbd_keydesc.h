// The PC keyboard's key descriptions, one array per layout: key numbers are scan-code set 1
// codes, with 128 added for keys sent after the 0xe0 prefix. US is the base of the others:
// its variants (Dvorak among them), German (and without dead keys), French, Italian, Spanish
// and Danish, with Swedish and Norwegian on the Danish map. pckbd_map.cc builds the PC
// keyboard's table from them; the USB keyboard's table re-keys them by usage id.
#pragma once

#include "dev/wscons/wsksymdef.h"

// Spells out keyboard layouts as flat runs of words. pckbd_kc makes the word that opens a key's
// entry, and the symbols up to the next such word belong to that key. Position carries the
// meaning: an optional command comes first, then the plain and shifted symbols, then those of the
// second group. An array other than the US one gives just the keys it sets itself; its base is
// named where the array is put into a table, so it is incomplete when read alone. The size checks
// count words, key words included, and must change together with the arrays.
constexpr keysym_t pckbd_kc(int n) { return ks_keycode(static_cast<uint32_t>(n)); }

// Bottom layer, so a key that no other layer sets keeps what it has here. A letter is listed once,
// without its shifted form: key 16 is just 'q'. Keys with a command put it ahead of the symbols,
// so key 59 carries screen 0 and then F1; the screen index is one below the function key's number,
// up to key 68 with screen 9 and F10. Keypad keys 71-83, apart from 74 and 78, give the movement
// or editing symbol first and the digit or decimal point second. Prefixed keys add 128: 56 is left
// alt, 56 + 128 = 184 right alt.
inline constexpr keysym_t pckbd_keydesc_us[] = {
    pckbd_kc(1),    KS_Cmd_Debugger, KS_Escape,
    pckbd_kc(2),    '1', '!',
    pckbd_kc(3),    '2', '@',
    pckbd_kc(4),    '3', '#',
    pckbd_kc(5),    '4', '$',
    pckbd_kc(6),    '5', '%',
    pckbd_kc(7),    '6', '^',
    pckbd_kc(8),    '7', '&',
    pckbd_kc(9),    '8', '*',
    pckbd_kc(10),   '9', '(',
    pckbd_kc(11),   '0', ')',
    pckbd_kc(12),   '-', '_',
    pckbd_kc(13),   '=', '+',
    pckbd_kc(14),   KS_Cmd_ResetEmul, KS_Delete,
    pckbd_kc(15),   KS_Tab,
    pckbd_kc(16),   'q',
    pckbd_kc(17),   'w',
    pckbd_kc(18),   'e',
    pckbd_kc(19),   'r',
    pckbd_kc(20),   't',
    pckbd_kc(21),   'y',
    pckbd_kc(22),   'u',
    pckbd_kc(23),   'i',
    pckbd_kc(24),   'o',
    pckbd_kc(25),   'p',
    pckbd_kc(26),   '[', '{',
    pckbd_kc(27),   ']', '}',
    pckbd_kc(28),   KS_Return,
    pckbd_kc(29),   KS_Cmd1, KS_Control_L,
    pckbd_kc(30),   'a',
    pckbd_kc(31),   's',
    pckbd_kc(32),   'd',
    pckbd_kc(33),   'f',
    pckbd_kc(34),   'g',
    pckbd_kc(35),   'h',
    pckbd_kc(36),   'j',
    pckbd_kc(37),   'k',
    pckbd_kc(38),   'l',
    pckbd_kc(39),   ';', ':',
    pckbd_kc(40),   '\'', '"',
    pckbd_kc(41),   '`', '~',
    pckbd_kc(42),   KS_Shift_L,
    pckbd_kc(43),   '\\', '|',
    pckbd_kc(44),   'z',
    pckbd_kc(45),   'x',
    pckbd_kc(46),   'c',
    pckbd_kc(47),   'v',
    pckbd_kc(48),   'b',
    pckbd_kc(49),   'n',
    pckbd_kc(50),   'm',
    pckbd_kc(51),   ',', '<',
    pckbd_kc(52),   '.', '>',
    pckbd_kc(53),   '/', '?',
    pckbd_kc(54),   KS_Shift_R,
    pckbd_kc(55),   KS_KP_Multiply,
    pckbd_kc(56),   KS_Cmd2, KS_Alt_L,
    pckbd_kc(57),   KS_space,
    pckbd_kc(58),   KS_Caps_Lock,
    pckbd_kc(59),   ks_cmd_screen(0), ks_f(1),
    pckbd_kc(60),   ks_cmd_screen(1), ks_f(2),
    pckbd_kc(61),   ks_cmd_screen(2), ks_f(3),
    pckbd_kc(62),   ks_cmd_screen(3), ks_f(4),
    pckbd_kc(63),   ks_cmd_screen(4), ks_f(5),
    pckbd_kc(64),   ks_cmd_screen(5), ks_f(6),
    pckbd_kc(65),   ks_cmd_screen(6), ks_f(7),
    pckbd_kc(66),   ks_cmd_screen(7), ks_f(8),
    pckbd_kc(67),   ks_cmd_screen(8), ks_f(9),
    pckbd_kc(68),   ks_cmd_screen(9), ks_f(10),
    pckbd_kc(69),   KS_Num_Lock,
    pckbd_kc(70),   KS_Hold_Screen,
    pckbd_kc(71),   KS_KP_Home, KS_KP_7,
    pckbd_kc(72),   KS_KP_Up, KS_KP_8,
    pckbd_kc(73),   KS_KP_Prior, KS_KP_9,
    pckbd_kc(74),   KS_KP_Subtract,
    pckbd_kc(75),   KS_KP_Left, KS_KP_4,
    pckbd_kc(76),   KS_KP_Begin, KS_KP_5,
    pckbd_kc(77),   KS_KP_Right, KS_KP_6,
    pckbd_kc(78),   KS_KP_Add,
    pckbd_kc(79),   KS_KP_End, KS_KP_1,
    pckbd_kc(80),   KS_KP_Down, KS_KP_2,
    pckbd_kc(81),   KS_KP_Next, KS_KP_3,
    pckbd_kc(82),   KS_KP_Insert, KS_KP_0,
    pckbd_kc(83),   KS_KP_Delete, KS_KP_Decimal,
    pckbd_kc(87),   ks_f(11),
    pckbd_kc(88),   ks_f(12),
    pckbd_kc(127),  KS_Pause,
    pckbd_kc(156),  KS_KP_Enter,
    pckbd_kc(157),  KS_Control_R,
    pckbd_kc(170),  KS_Print_Screen,
    pckbd_kc(181),  KS_KP_Divide,
    pckbd_kc(183),  KS_Print_Screen,
    pckbd_kc(184),  KS_Alt_R, KS_Multi_key,
    pckbd_kc(199),  KS_Home,
    pckbd_kc(200),  KS_Up,
    pckbd_kc(201),  KS_Prior,
    pckbd_kc(203),  KS_Left,
    pckbd_kc(205),  KS_Right,
    pckbd_kc(207),  KS_End,
    pckbd_kc(208),  KS_Down,
    pckbd_kc(209),  KS_Next,
    pckbd_kc(210),  KS_Insert,
    pckbd_kc(211),  KS_Delete,
    pckbd_kc(219),  KS_Meta_L,
    pckbd_kc(220),  KS_Meta_R,
    pckbd_kc(221),  KS_Menu,
};
// The 105 keys listed here and their 152 symbols make 257 words. The check sees the total alone:
// adding a symbol to one key while dropping one from another still passes, so the order within an
// entry has to be checked by eye.
static_assert(sizeof pckbd_keydesc_us / sizeof(keysym_t) == 257);

// German: Z and Y exchanged, the umlauts and sharp s, dead accents; right alt is the mode
// switch to the second group.
inline constexpr keysym_t pckbd_keydesc_de[] = {
    pckbd_kc(3),    '2', '"', 0xb2,
    pckbd_kc(4),    '3', 0xa7, 0xb3,
    pckbd_kc(7),    '6', '&',
    pckbd_kc(8),    '7', '/', '{',
    pckbd_kc(9),    '8', '(', '[',
    pckbd_kc(10),   '9', ')', ']',
    pckbd_kc(11),   '0', '=', '}',
    pckbd_kc(12),   0xdf, '?', '\\',
    pckbd_kc(13),   KS_dead_acute, KS_dead_grave,
    pckbd_kc(16),   'q', 'Q', '@',
    pckbd_kc(21),   'z',
    pckbd_kc(26),   0xfc,
    pckbd_kc(27),   '+', '*', KS_dead_tilde,
    pckbd_kc(39),   0xf6,
    pckbd_kc(40),   0xe4,
    pckbd_kc(41),   KS_dead_circumflex, KS_dead_abovering,
    pckbd_kc(43),   '#', '\'',
    pckbd_kc(44),   'y',
    pckbd_kc(50),   'm', 'M', 0xb5,
    pckbd_kc(51),   ',', ';',
    pckbd_kc(52),   '.', ':',
    pckbd_kc(53),   '-', '_',
    pckbd_kc(86),   '<', '>', '|',
    pckbd_kc(184),  KS_Mode_switch, KS_Multi_key,
};

// German without dead keys: the accents are plain characters.
inline constexpr keysym_t pckbd_keydesc_de_nodead[] = {
    pckbd_kc(13),   KS_acute, '`',
    pckbd_kc(27),   '+', '*', '~',
    pckbd_kc(41),   '^', 0xb0,
};
// Three key words and 2 + 3 + 2 symbols make 10. This array is layered on the German one, so it
// lists just the three keys that have dead accents there. Each entry is written out whole: key 27
// repeats '+' and '*' although only its third symbol changes, because '~' must stand in third
// place.
static_assert(sizeof pckbd_keydesc_de_nodead / sizeof(keysym_t) == 10);

// Danish: the three vowels, dead accents; right alt is the mode switch.
inline constexpr keysym_t pckbd_keydesc_dk[] = {
    pckbd_kc(3),    '2', '"', '@',
    pckbd_kc(4),    '3', '#', 0xa3,
    pckbd_kc(5),    '4', 0xa4, '$',
    pckbd_kc(7),    '6', '&',
    pckbd_kc(8),    '7', '/', '{',
    pckbd_kc(9),    '8', '(', '[',
    pckbd_kc(10),   '9', ')', ']',
    pckbd_kc(11),   '0', '=', '}',
    pckbd_kc(12),   '+', '?',
    pckbd_kc(13),   KS_dead_acute, KS_dead_grave, '|',
    pckbd_kc(26),   0xe5,
    pckbd_kc(27),   KS_dead_diaeresis, KS_dead_circumflex, KS_dead_tilde,
    pckbd_kc(39),   0xe6,
    pckbd_kc(40),   0xf8,
    pckbd_kc(41),   0xbd, 0xa7,
    pckbd_kc(43),   '\'', '*',
    pckbd_kc(51),   ',', ';',
    pckbd_kc(52),   '.', ':',
    pckbd_kc(53),   '-', '_',
    pckbd_kc(86),   '<', '>', '\\',
    pckbd_kc(184),  KS_Mode_switch, KS_Multi_key,
};
// 21 key words and 49 symbols make 70. The Swedish and Norwegian maps are layered on this array,
// so a change here reaches them too, except on the keys they set themselves. Key 26 (0xe5), for
// example, appears in neither of them and comes from here.
static_assert(sizeof pckbd_keydesc_dk / sizeof(keysym_t) == 70);

// Danish without dead keys.
inline constexpr keysym_t pckbd_keydesc_dk_nodead[] = {
    pckbd_kc(13),   KS_acute, '`', '|',
    pckbd_kc(27),   0xa8, '^', '~',
};
// Two key words with three symbols each make 8. Key 13 has to repeat '|' in third place: the entry
// stands for the whole key, and leaving the bar out would drop it from the Danish layout without
// dead keys.
static_assert(sizeof pckbd_keydesc_dk_nodead / sizeof(keysym_t) == 8);

// Swedish on the Danish map: the vowels and the keys that differ.
inline constexpr keysym_t pckbd_keydesc_sv[] = {
    pckbd_kc(12),   '+', '?', '\\',
    pckbd_kc(13),   KS_dead_acute, KS_dead_grave,
    pckbd_kc(27),   KS_dead_diaeresis, KS_dead_circumflex, KS_dead_tilde,
    pckbd_kc(39),   0xf6,
    pckbd_kc(40),   0xe4,
    pckbd_kc(41),   0xa7, 0xbd,
    pckbd_kc(86),   '<', '>', '|',
};
// Seven key words and 15 symbols make 22. Some entries depend on one another: key 86 has '|' where
// Danish has '\\', so key 12 takes the backslash as its third symbol and key 13 does without the
// bar. Changing one of the three alone would lose a character or put it on two keys. Key 41 has
// the Danish pair in reverse order.
static_assert(sizeof pckbd_keydesc_sv / sizeof(keysym_t) == 22);

// Layered on the Swedish array, not on the Danish variant without dead keys. Key 13 therefore has
// two symbols where the Danish variant has three, since the Swedish layout already has its bar on
// key 86. Key 27 keeps the order of the dead accents it replaces: diaeresis, circumflex, tilde.
inline constexpr keysym_t pckbd_keydesc_sv_nodead[] = {
    pckbd_kc(13),   KS_acute, '`',
    pckbd_kc(27),   0xa8, '^', '~',
};

// Norwegian on the Danish map.
inline constexpr keysym_t pckbd_keydesc_no[] = {
    pckbd_kc(13),   '\\', KS_dead_grave, KS_dead_acute,
    pckbd_kc(27),   KS_dead_diaeresis, KS_dead_circumflex, KS_dead_tilde,
    pckbd_kc(39),   0xf8,
    pckbd_kc(40),   0xe6,
    pckbd_kc(41),   '|', 0xa7,
    pckbd_kc(86),   '<', '>',
};
// Six key words and 12 symbols make 18. Keys 39 and 40 carry the two Danish vowels the other way
// round, 0xf8 before 0xe6. Backslash and bar are plain symbols here, on keys 13 and 41, so key 86
// needs no third symbol.
static_assert(sizeof pckbd_keydesc_no / sizeof(keysym_t) == 18);

// Key 13 keeps the backslash first and changes just the two accents after it. The acute stays in
// third place, unlike in the Danish and Swedish variants, where it is the plain symbol; copying
// their entry would move it and lose the backslash.
inline constexpr keysym_t pckbd_keydesc_no_nodead[] = {
    pckbd_kc(13),   '\\', '`', KS_acute,
    pckbd_kc(27),   0xa8, '^', '~',
};
// Two key words and six symbols make 8; the total equals that of the Danish variant, so this check
// would not notice if one array were pasted over the other.
static_assert(sizeof pckbd_keydesc_no_nodead / sizeof(keysym_t) == 8);

// US Dvorak.
inline constexpr keysym_t pckbd_keydesc_us_dvorak[] = {
    pckbd_kc(12),   '[', '{',
    pckbd_kc(13),   ']', '}',
    pckbd_kc(16),   '\'', '"',
    pckbd_kc(17),   ',', '<',
    pckbd_kc(18),   '.', '>',
    pckbd_kc(19),   'p',
    pckbd_kc(20),   'y',
    pckbd_kc(21),   'f',
    pckbd_kc(22),   'g',
    pckbd_kc(23),   'c',
    pckbd_kc(24),   'r',
    pckbd_kc(25),   'l',
    pckbd_kc(26),   '/', '?',
    pckbd_kc(27),   '=', '+',
    pckbd_kc(30),   'a',
    pckbd_kc(31),   'o',
    pckbd_kc(32),   'e',
    pckbd_kc(33),   'u',
    pckbd_kc(34),   'i',
    pckbd_kc(35),   'd',
    pckbd_kc(36),   'h',
    pckbd_kc(37),   't',
    pckbd_kc(38),   'n',
    pckbd_kc(39),   's',
    pckbd_kc(40),   '-', '_',
    pckbd_kc(44),   ';', ':',
    pckbd_kc(45),   'q',
    pckbd_kc(46),   'j',
    pckbd_kc(47),   'k',
    pckbd_kc(48),   'x',
    pckbd_kc(49),   'b',
    pckbd_kc(50),   'm',
    pckbd_kc(51),   'w',
    pckbd_kc(52),   'v',
    pckbd_kc(53),   'z',
};

// French (AZERTY): digits shifted, dead circumflex and diaeresis; right alt is the mode switch.
inline constexpr keysym_t pckbd_keydesc_fr[] = {
    pckbd_kc(2),    '&', '1',
    pckbd_kc(3),    0xe9, '2', '~',
    pckbd_kc(4),    '"', '3', '#',
    pckbd_kc(5),    '\'', '4', '{',
    pckbd_kc(6),    '(', '5', '[',
    pckbd_kc(7),    '-', '6', '|',
    pckbd_kc(8),    0xe8, '7', '`',
    pckbd_kc(9),    '_', '8', '\\',
    pckbd_kc(10),   0xe7, '9', '^',
    pckbd_kc(11),   0xe0, '0', '@',
    pckbd_kc(12),   ')', 0xb0, ']',
    pckbd_kc(13),   '=', '+', '}',
    pckbd_kc(16),   'a',
    pckbd_kc(17),   'z',
    pckbd_kc(26),   KS_dead_circumflex, KS_dead_diaeresis,
    pckbd_kc(27),   '$', 0xa3, 0xa4,
    pckbd_kc(30),   'q',
    pckbd_kc(39),   'm',
    pckbd_kc(40),   0xf9, '%',
    pckbd_kc(41),   0xb2,
    pckbd_kc(43),   '*', 0xb5,
    pckbd_kc(44),   'w',
    pckbd_kc(50),   ',', '?',
    pckbd_kc(51),   ';', '.',
    pckbd_kc(52),   ':', '/',
    pckbd_kc(53),   '!', 0xa7,
    pckbd_kc(86),   '<', '>',
    pckbd_kc(184),  KS_Mode_switch, KS_Multi_key,
};

// Italian: accented vowels on their own keys; right alt is the mode switch.
inline constexpr keysym_t pckbd_keydesc_it[] = {
    pckbd_kc(3),    '2', '"',
    pckbd_kc(4),    '3', 0xa3,
    pckbd_kc(7),    '6', '&',
    pckbd_kc(8),    '7', '/',
    pckbd_kc(9),    '8', '(',
    pckbd_kc(10),   '9', ')',
    pckbd_kc(11),   '0', '=',
    pckbd_kc(12),   '\'', '?', '`',
    pckbd_kc(13),   0xec, '^',
    pckbd_kc(26),   0xe8, 0xe9, '[', '{',
    pckbd_kc(27),   '+', '*', ']', '}',
    pckbd_kc(39),   0xf2, 0xe7, '@',
    pckbd_kc(40),   0xe0, 0xb0, '#',
    pckbd_kc(41),   '\\', '|',
    pckbd_kc(43),   0xf9, 0xa7,
    pckbd_kc(51),   ',', ';',
    pckbd_kc(52),   '.', ':',
    pckbd_kc(53),   '-', '_',
    pckbd_kc(86),   '<', '>',
    pckbd_kc(184),  KS_Mode_switch, KS_Multi_key,
};

// Spanish: the n with tilde, inverted marks, dead accents; right alt is the mode switch.
inline constexpr keysym_t pckbd_keydesc_es[] = {
    pckbd_kc(2),    '1', '!', '|',
    pckbd_kc(3),    '2', '"', '@',
    pckbd_kc(4),    '3', 0xb7, '#',
    pckbd_kc(5),    '4', '$', '~',
    pckbd_kc(7),    '6', '&', 0xac,
    pckbd_kc(8),    '7', '/',
    pckbd_kc(9),    '8', '(',
    pckbd_kc(10),   '9', ')',
    pckbd_kc(11),   '0', '=',
    pckbd_kc(12),   '\'', '?',
    pckbd_kc(13),   0xa1, 0xbf,
    pckbd_kc(26),   KS_dead_grave, KS_dead_circumflex, '[',
    pckbd_kc(27),   '+', '*', ']',
    pckbd_kc(39),   0xf1,
    pckbd_kc(40),   KS_dead_acute, KS_dead_diaeresis, '{',
    pckbd_kc(41),   0xba, 0xaa, '\\',
    pckbd_kc(43),   0xe7, 0xc7, '}',
    pckbd_kc(51),   ',', ';',
    pckbd_kc(52),   '.', ':',
    pckbd_kc(53),   '-', '_',
    pckbd_kc(86),   '<', '>',
    pckbd_kc(184),  KS_Mode_switch,
};
// 22 key words and 52 symbols make 74. Key 184 has the mode switch alone, one word fewer than in
// the other layouts that set it, which add KS_Multi_key as the shifted symbol.
static_assert(sizeof pckbd_keydesc_es / sizeof(keysym_t) == 74);

// Caps lock and left control exchanged.
inline constexpr keysym_t pckbd_keydesc_swapctrlcaps[] = {
    pckbd_kc(29),   KS_Caps_Lock,
    pckbd_kc(58),   KS_Cmd1, KS_Control_L,
};
// Two key words and three symbols make 5. KS_Cmd1 moves to key 58 together with KS_Control_L, so
// the command modifier follows the control key. The array is shared: it is layered on the US,
// Dvorak, iopener and French maps, none of which sets key 29 or 58 itself, and so it fits them all
// unchanged.
static_assert(sizeof pckbd_keydesc_swapctrlcaps / sizeof(keysym_t) == 5);

// F1 is Escape (with the debugger command), F2-F11 are F1-F10 with the screen commands, F12
// is F11.
inline constexpr keysym_t pckbd_keydesc_iopener[] = {
    pckbd_kc(59),   KS_Cmd_Debugger, KS_Escape,
    pckbd_kc(60),   ks_cmd_screen(0), ks_f(1),
    pckbd_kc(61),   ks_cmd_screen(1), ks_f(2),
    pckbd_kc(62),   ks_cmd_screen(2), ks_f(3),
    pckbd_kc(63),   ks_cmd_screen(3), ks_f(4),
    pckbd_kc(64),   ks_cmd_screen(4), ks_f(5),
    pckbd_kc(65),   ks_cmd_screen(5), ks_f(6),
    pckbd_kc(66),   ks_cmd_screen(6), ks_f(7),
    pckbd_kc(67),   ks_cmd_screen(7), ks_f(8),
    pckbd_kc(68),   ks_cmd_screen(8), ks_f(9),
    pckbd_kc(87),   ks_cmd_screen(9), ks_f(10),
    pckbd_kc(88),   ks_f(11),
};
// Twelve key words and 23 symbols make 35; key 88 is the one entry without a command. Command and
// symbol shift together, so screen 0 stays with F1 although both are now on key 60, and screen 9
// with F10 reaches key 87, which has no command in the US map. Key 1 is not listed and remains
// Escape as well.
static_assert(sizeof pckbd_keydesc_iopener / sizeof(keysym_t) == 35);
