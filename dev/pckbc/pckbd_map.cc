// The PC keyboard's key descriptions: key numbers are scan-code set 1 codes, with 128 added
// for keys sent after the 0xe0 prefix. US (0x200) is the base of the other layouts here: its
// variants (Dvorak among them), German (0x300; 0x301 without dead keys), French (0x600),
// Italian (0x500), Spanish (0xb00) and Danish (0x400, 0x401), with Swedish (0x900, 0x901) and
// Norwegian (0xa00, 0xa01) on the Danish map.
#include "dev/pckbc/pckbdvar.h"

namespace {
constexpr keysym_t KC(int n) { return ks_keycode(static_cast<uint32_t>(n)); }

constexpr keysym_t pckbd_keydesc_us[] = {
    KC(1),   KS_Cmd_Debugger, KS_Escape,
    KC(2),   '1', '!',
    KC(3),   '2', '@',
    KC(4),   '3', '#',
    KC(5),   '4', '$',
    KC(6),   '5', '%',
    KC(7),   '6', '^',
    KC(8),   '7', '&',
    KC(9),   '8', '*',
    KC(10),  '9', '(',
    KC(11),  '0', ')',
    KC(12),  '-', '_',
    KC(13),  '=', '+',
    KC(14),  KS_Cmd_ResetEmul, KS_Delete,
    KC(15),  KS_Tab,
    KC(16),  'q',
    KC(17),  'w',
    KC(18),  'e',
    KC(19),  'r',
    KC(20),  't',
    KC(21),  'y',
    KC(22),  'u',
    KC(23),  'i',
    KC(24),  'o',
    KC(25),  'p',
    KC(26),  '[', '{',
    KC(27),  ']', '}',
    KC(28),  KS_Return,
    KC(29),  KS_Cmd1, KS_Control_L,
    KC(30),  'a',
    KC(31),  's',
    KC(32),  'd',
    KC(33),  'f',
    KC(34),  'g',
    KC(35),  'h',
    KC(36),  'j',
    KC(37),  'k',
    KC(38),  'l',
    KC(39),  ';', ':',
    KC(40),  '\'', '"',
    KC(41),  '`', '~',
    KC(42),  KS_Shift_L,
    KC(43),  '\\', '|',
    KC(44),  'z',
    KC(45),  'x',
    KC(46),  'c',
    KC(47),  'v',
    KC(48),  'b',
    KC(49),  'n',
    KC(50),  'm',
    KC(51),  ',', '<',
    KC(52),  '.', '>',
    KC(53),  '/', '?',
    KC(54),  KS_Shift_R,
    KC(55),  KS_KP_Multiply,
    KC(56),  KS_Cmd2, KS_Alt_L,
    KC(57),  KS_space,
    KC(58),  KS_Caps_Lock,
    KC(59),  ks_cmd_screen(0), ks_f(1),
    KC(60),  ks_cmd_screen(1), ks_f(2),
    KC(61),  ks_cmd_screen(2), ks_f(3),
    KC(62),  ks_cmd_screen(3), ks_f(4),
    KC(63),  ks_cmd_screen(4), ks_f(5),
    KC(64),  ks_cmd_screen(5), ks_f(6),
    KC(65),  ks_cmd_screen(6), ks_f(7),
    KC(66),  ks_cmd_screen(7), ks_f(8),
    KC(67),  ks_cmd_screen(8), ks_f(9),
    KC(68),  ks_cmd_screen(9), ks_f(10),
    KC(69),  KS_Num_Lock,
    KC(70),  KS_Hold_Screen,
    KC(71),  KS_KP_Home, KS_KP_7,
    KC(72),  KS_KP_Up, KS_KP_8,
    KC(73),  KS_KP_Prior, KS_KP_9,
    KC(74),  KS_KP_Subtract,
    KC(75),  KS_KP_Left, KS_KP_4,
    KC(76),  KS_KP_Begin, KS_KP_5,
    KC(77),  KS_KP_Right, KS_KP_6,
    KC(78),  KS_KP_Add,
    KC(79),  KS_KP_End, KS_KP_1,
    KC(80),  KS_KP_Down, KS_KP_2,
    KC(81),  KS_KP_Next, KS_KP_3,
    KC(82),  KS_KP_Insert, KS_KP_0,
    KC(83),  KS_KP_Delete, KS_KP_Decimal,
    KC(87),  ks_f(11),
    KC(88),  ks_f(12),
    KC(127), KS_Pause,
    KC(156), KS_KP_Enter,
    KC(157), KS_Control_R,
    KC(170), KS_Print_Screen,
    KC(181), KS_KP_Divide,
    KC(183), KS_Print_Screen,
    KC(184), KS_Alt_R, KS_Multi_key,
    KC(199), KS_Home,
    KC(200), KS_Up,
    KC(201), KS_Prior,
    KC(203), KS_Left,
    KC(205), KS_Right,
    KC(207), KS_End,
    KC(208), KS_Down,
    KC(209), KS_Next,
    KC(210), KS_Insert,
    KC(211), KS_Delete,
    KC(219), KS_Meta_L,
    KC(220), KS_Meta_R,
    KC(221), KS_Menu,
};
static_assert(sizeof pckbd_keydesc_us / sizeof(keysym_t) == 257);

// German: Z and Y exchanged, the umlauts and sharp s, dead accents; right alt is the mode
// switch to the second group.
constexpr keysym_t pckbd_keydesc_de[] = {
    KC(3),   '2', '"', 0xb2,
    KC(4),   '3', 0xa7, 0xb3,
    KC(7),   '6', '&',
    KC(8),   '7', '/', '{',
    KC(9),   '8', '(', '[',
    KC(10),  '9', ')', ']',
    KC(11),  '0', '=', '}',
    KC(12),  0xdf, '?', '\\',
    KC(13),  KS_dead_acute, KS_dead_grave,
    KC(16),  'q', 'Q', '@',
    KC(21),  'z',
    KC(26),  0xfc,
    KC(27),  '+', '*', KS_dead_tilde,
    KC(39),  0xf6,
    KC(40),  0xe4,
    KC(41),  KS_dead_circumflex, KS_dead_abovering,
    KC(43),  '#', '\'',
    KC(44),  'y',
    KC(50),  'm', 'M', 0xb5,
    KC(51),  ',', ';',
    KC(52),  '.', ':',
    KC(53),  '-', '_',
    KC(86),  '<', '>', '|',
    KC(184), KS_Mode_switch, KS_Multi_key,
};

// German without dead keys: the accents are plain characters.
constexpr keysym_t pckbd_keydesc_de_nodead[] = {
    KC(13), KS_acute, '`',
    KC(27), '+', '*', '~',
    KC(41), '^', 0xb0,
};
static_assert(sizeof pckbd_keydesc_de_nodead / sizeof(keysym_t) == 10);

// Danish: the three vowels, dead accents; right alt is the mode switch.
constexpr keysym_t pckbd_keydesc_dk[] = {
    KC(3),   '2', '"', '@',
    KC(4),   '3', '#', 0xa3,
    KC(5),   '4', 0xa4, '$',
    KC(7),   '6', '&',
    KC(8),   '7', '/', '{',
    KC(9),   '8', '(', '[',
    KC(10),  '9', ')', ']',
    KC(11),  '0', '=', '}',
    KC(12),  '+', '?',
    KC(13),  KS_dead_acute, KS_dead_grave, '|',
    KC(26),  0xe5,
    KC(27),  KS_dead_diaeresis, KS_dead_circumflex, KS_dead_tilde,
    KC(39),  0xe6,
    KC(40),  0xf8,
    KC(41),  0xbd, 0xa7,
    KC(43),  '\'', '*',
    KC(51),  ',', ';',
    KC(52),  '.', ':',
    KC(53),  '-', '_',
    KC(86),  '<', '>', '\\',
    KC(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(sizeof pckbd_keydesc_dk / sizeof(keysym_t) == 70);

// Danish without dead keys.
constexpr keysym_t pckbd_keydesc_dk_nodead[] = {
    KC(13), KS_acute, '`', '|',
    KC(27), 0xa8, '^', '~',
};
static_assert(sizeof pckbd_keydesc_dk_nodead / sizeof(keysym_t) == 8);

// Swedish on the Danish map: the vowels and the keys that differ.
constexpr keysym_t pckbd_keydesc_sv[] = {
    KC(12),  '+', '?', '\\',
    KC(13),  KS_dead_acute, KS_dead_grave,
    KC(27),  KS_dead_diaeresis, KS_dead_circumflex, KS_dead_tilde,
    KC(39),  0xf6,
    KC(40),  0xe4,
    KC(41),  0xa7, 0xbd,
    KC(86),  '<', '>', '|',
};
static_assert(sizeof pckbd_keydesc_sv / sizeof(keysym_t) == 22);

constexpr keysym_t pckbd_keydesc_sv_nodead[] = {
    KC(13), KS_acute, '`',
    KC(27), 0xa8, '^', '~',
};

// Norwegian on the Danish map.
constexpr keysym_t pckbd_keydesc_no[] = {
    KC(13),  '\\', KS_dead_grave, KS_dead_acute,
    KC(27),  KS_dead_diaeresis, KS_dead_circumflex, KS_dead_tilde,
    KC(39),  0xf8,
    KC(40),  0xe6,
    KC(41),  '|', 0xa7,
    KC(86),  '<', '>',
};
static_assert(sizeof pckbd_keydesc_no / sizeof(keysym_t) == 18);

constexpr keysym_t pckbd_keydesc_no_nodead[] = {
    KC(13), '\\', '`', KS_acute,
    KC(27), 0xa8, '^', '~',
};
static_assert(sizeof pckbd_keydesc_no_nodead / sizeof(keysym_t) == 8);

// US Dvorak.
constexpr keysym_t pckbd_keydesc_us_dvorak[] = {
    KC(12),  '[', '{',
    KC(13),  ']', '}',
    KC(16),  '\'', '"',
    KC(17),  ',', '<',
    KC(18),  '.', '>',
    KC(19),  'p',
    KC(20),  'y',
    KC(21),  'f',
    KC(22),  'g',
    KC(23),  'c',
    KC(24),  'r',
    KC(25),  'l',
    KC(26),  '/', '?',
    KC(27),  '=', '+',
    KC(30),  'a',
    KC(31),  'o',
    KC(32),  'e',
    KC(33),  'u',
    KC(34),  'i',
    KC(35),  'd',
    KC(36),  'h',
    KC(37),  't',
    KC(38),  'n',
    KC(39),  's',
    KC(40),  '-', '_',
    KC(44),  ';', ':',
    KC(45),  'q',
    KC(46),  'j',
    KC(47),  'k',
    KC(48),  'x',
    KC(49),  'b',
    KC(50),  'm',
    KC(51),  'w',
    KC(52),  'v',
    KC(53),  'z',
};

// French (AZERTY): digits shifted, dead circumflex and diaeresis; right alt is the mode switch.
constexpr keysym_t pckbd_keydesc_fr[] = {
    KC(2),   '&', '1',
    KC(3),   0xe9, '2', '~',
    KC(4),   '"', '3', '#',
    KC(5),   '\'', '4', '{',
    KC(6),   '(', '5', '[',
    KC(7),   '-', '6', '|',
    KC(8),   0xe8, '7', '`',
    KC(9),   '_', '8', '\\',
    KC(10),  0xe7, '9', '^',
    KC(11),  0xe0, '0', '@',
    KC(12),  ')', 0xb0, ']',
    KC(13),  '=', '+', '}',
    KC(16),  'a',
    KC(17),  'z',
    KC(26),  KS_dead_circumflex, KS_dead_diaeresis,
    KC(27),  '$', 0xa3, 0xa4,
    KC(30),  'q',
    KC(39),  'm',
    KC(40),  0xf9, '%',
    KC(41),  0xb2,
    KC(43),  '*', 0xb5,
    KC(44),  'w',
    KC(50),  ',', '?',
    KC(51),  ';', '.',
    KC(52),  ':', '/',
    KC(53),  '!', 0xa7,
    KC(86),  '<', '>',
    KC(184), KS_Mode_switch, KS_Multi_key,
};

// Italian: accented vowels on their own keys; right alt is the mode switch.
constexpr keysym_t pckbd_keydesc_it[] = {
    KC(3),   '2', '"',
    KC(4),   '3', 0xa3,
    KC(7),   '6', '&',
    KC(8),   '7', '/',
    KC(9),   '8', '(',
    KC(10),  '9', ')',
    KC(11),  '0', '=',
    KC(12),  '\'', '?', '`',
    KC(13),  0xec, '^',
    KC(26),  0xe8, 0xe9, '[', '{',
    KC(27),  '+', '*', ']', '}',
    KC(39),  0xf2, 0xe7, '@',
    KC(40),  0xe0, 0xb0, '#',
    KC(41),  '\\', '|',
    KC(43),  0xf9, 0xa7,
    KC(51),  ',', ';',
    KC(52),  '.', ':',
    KC(53),  '-', '_',
    KC(86),  '<', '>',
    KC(184), KS_Mode_switch, KS_Multi_key,
};

// Spanish: the n with tilde, inverted marks, dead accents; right alt is the mode switch.
constexpr keysym_t pckbd_keydesc_es[] = {
    KC(2),   '1', '!', '|',
    KC(3),   '2', '"', '@',
    KC(4),   '3', 0xb7, '#',
    KC(5),   '4', '$', '~',
    KC(7),   '6', '&', 0xac,
    KC(8),   '7', '/',
    KC(9),   '8', '(',
    KC(10),  '9', ')',
    KC(11),  '0', '=',
    KC(12),  '\'', '?',
    KC(13),  0xa1, 0xbf,
    KC(26),  KS_dead_grave, KS_dead_circumflex, '[',
    KC(27),  '+', '*', ']',
    KC(39),  0xf1,
    KC(40),  KS_dead_acute, KS_dead_diaeresis, '{',
    KC(41),  0xba, 0xaa, '\\',
    KC(43),  0xe7, 0xc7, '}',
    KC(51),  ',', ';',
    KC(52),  '.', ':',
    KC(53),  '-', '_',
    KC(86),  '<', '>',
    KC(184), KS_Mode_switch,
};
static_assert(sizeof pckbd_keydesc_es / sizeof(keysym_t) == 74);

// Caps lock and left control exchanged.
constexpr keysym_t pckbd_keydesc_swapctrlcaps[] = {
    KC(29), KS_Caps_Lock,
    KC(58), KS_Cmd1, KS_Control_L,
};
static_assert(sizeof pckbd_keydesc_swapctrlcaps / sizeof(keysym_t) == 5);

// F1 is Escape (with the debugger command), F2-F11 are F1-F10 with the screen commands, F12
// is F11.
constexpr keysym_t pckbd_keydesc_iopener[] = {
    KC(59), KS_Cmd_Debugger, KS_Escape,
    KC(60), ks_cmd_screen(0), ks_f(1),
    KC(61), ks_cmd_screen(1), ks_f(2),
    KC(62), ks_cmd_screen(2), ks_f(3),
    KC(63), ks_cmd_screen(3), ks_f(4),
    KC(64), ks_cmd_screen(4), ks_f(5),
    KC(65), ks_cmd_screen(5), ks_f(6),
    KC(66), ks_cmd_screen(6), ks_f(7),
    KC(67), ks_cmd_screen(7), ks_f(8),
    KC(68), ks_cmd_screen(8), ks_f(9),
    KC(87), ks_cmd_screen(9), ks_f(10),
    KC(88), ks_f(11),
};
static_assert(sizeof pckbd_keydesc_iopener / sizeof(keysym_t) == 35);

template <size_t N>
constexpr wscons_keydesc keydesc(uint32_t name, uint32_t base, const keysym_t (&map)[N]) {
    return {name, base, static_cast<int>(N), map};
}

constexpr wscons_keydesc pckbd_keydesctab[] = {
    keydesc(KB_US, 0, pckbd_keydesc_us),
    keydesc(KB_US | KB_SWAPCTRLCAPS, KB_US, pckbd_keydesc_swapctrlcaps),
    keydesc(KB_US | KB_IOPENER, KB_US, pckbd_keydesc_iopener),
    keydesc(KB_US | KB_IOPENER | KB_SWAPCTRLCAPS, KB_US | KB_IOPENER, pckbd_keydesc_swapctrlcaps),
    keydesc(KB_US | KB_DVORAK, KB_US, pckbd_keydesc_us_dvorak),
    keydesc(KB_US | KB_DVORAK | KB_SWAPCTRLCAPS, KB_US | KB_DVORAK, pckbd_keydesc_swapctrlcaps),
    keydesc(KB_DE, KB_US, pckbd_keydesc_de),
    keydesc(KB_DE | KB_NODEAD, KB_DE, pckbd_keydesc_de_nodead),
    keydesc(KB_DK, KB_US, pckbd_keydesc_dk),
    keydesc(KB_DK | KB_NODEAD, KB_DK, pckbd_keydesc_dk_nodead),
    keydesc(KB_FR, KB_US, pckbd_keydesc_fr),
    keydesc(KB_FR | KB_SWAPCTRLCAPS, KB_FR, pckbd_keydesc_swapctrlcaps),
    keydesc(KB_IT, KB_US, pckbd_keydesc_it),
    keydesc(KB_ES, KB_US, pckbd_keydesc_es),
    keydesc(KB_SV, KB_DK, pckbd_keydesc_sv),
    keydesc(KB_SV | KB_NODEAD, KB_SV, pckbd_keydesc_sv_nodead),
    keydesc(KB_NO, KB_DK, pckbd_keydesc_no),
    keydesc(KB_NO | KB_NODEAD, KB_NO, pckbd_keydesc_no_nodead),
    {0, 0, 0, nullptr},
};
}  // namespace

constinit const wskbd_mapdata pckbd_keymapdata = {pckbd_keydesctab, KB_US};
