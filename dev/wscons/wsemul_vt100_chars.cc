// The VT100 emulation's character sets (Latin-1 supplement, DEC special graphics, DEC
// technical, the national replacement sets), built through the screen's mapchar, and the
// byte strings of function, keypad and cursor keys.
#include "dev/wscons/wsemul_vt100var.h"

namespace {

// DEC special graphics, positions 0x5f-0x7e.
constexpr uint16_t decspcgr[32] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0xe006, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0xe001, 0xe002, 0x2500, 0xe004, 0xe005, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

// DEC technical, positions 0x21-0x7e; 0xe000 is a position without a symbol.
constexpr uint16_t dectech[94] = {
    0x221a, 0x250c, 0x2212, 0x2320, 0x2321, 0x2502, 0x2308, 0x230a, 0x2309, 0x230b, 0xe007,  // 21-2b
    0xe008, 0xe009, 0xe00a, 0xe00b, 0xe00c, 0xe00d, 0xe00e, 0x2216, 0x2215, 0x00ac, 0xe00f,  // 2c-36
    0x232a, 0xe000, 0xe000, 0xe000, 0xe000, 0x2264, 0x2260, 0x2265, 0x222b, 0x2234, 0x221d,  // 37-41
    0x221e, 0x00f7, 0x2206, 0x2207, 0x03a6, 0x0393, 0x223c, 0x2243, 0x0398, 0x00d7, 0x039b,  // 42-4c
    0x21d4, 0x21d2, 0x2261, 0x03a0, 0x03a8, 0xe000, 0x03a3, 0xe000, 0xe000, 0x221a, 0x03a9,  // 4d-57
    0x039e, 0x03a5, 0x2282, 0x2283, 0x2229, 0x222a, 0x2227, 0x2228, 0x00ac, 0x03b1, 0x03b2,  // 58-62
    0x03c7, 0x03b4, 0x03b5, 0x03c6, 0x03b3, 0x03b7, 0x03b9, 0x03b8, 0x03ba, 0x03bb, 0xe000,  // 63-6d
    0x03bd, 0x2202, 0x03c0, 0x03c8, 0x03c1, 0x03c3, 0x03c4, 0xe000, 0x0192, 0x03c9, 0x03be,  // 6e-78
    0x03c5, 0x03b6, 0x2190, 0x2191, 0x2192, 0x2193,                                          // 79-7e
};

// The 12 positions a national replacement set changes, and each set's values.
constexpr uint8_t nrc_positions[12] = {0x23, 0x40, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x7b, 0x7c, 0x7d, 0x7e};
constexpr uint16_t nrc_sets[12][12] = {
    {0xa3, 0x40, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x7b, 0x7c, 0x7d, 0x7e},     // British
    {0xa3, 0xbe, 0xdc, 0xab, 0x7c, 0x5e, 0x5f, 0x60, 0xa8, 0x192, 0xbc, 0xb4},    // Dutch
    {0x23, 0x40, 0xc4, 0xd6, 0xc5, 0xdc, 0x5f, 0xe9, 0xe4, 0xf6, 0xe5, 0xfc},     // Finnish
    {0xa3, 0xe0, 0xb0, 0xe7, 0xa7, 0x5e, 0x5f, 0x60, 0xe9, 0xf9, 0xe8, 0xa8},     // French
    {0x23, 0xe0, 0xe2, 0xe7, 0xea, 0xee, 0x5f, 0xf4, 0xe9, 0xf9, 0xe8, 0xfb},     // French Canadian
    {0x23, 0xa7, 0xc4, 0xd6, 0xdc, 0x5e, 0x5f, 0x60, 0xe4, 0xf6, 0xfc, 0xdf},     // German
    {0xa3, 0xa7, 0xb0, 0xe7, 0xe9, 0x5e, 0x5f, 0xf9, 0xe0, 0xf2, 0xe8, 0xec},     // Italian
    {0x23, 0x40, 0xc6, 0xd8, 0xc5, 0x5e, 0x5f, 0x60, 0xe6, 0xf8, 0xe5, 0x7e},     // Norwegian/Danish
    {0x23, 0x40, 0xc3, 0xc7, 0xd5, 0x5e, 0x5f, 0x60, 0xe3, 0xe7, 0xf5, 0x7e},     // Portuguese
    {0xa3, 0xa7, 0xa1, 0xd1, 0xbf, 0x5e, 0x5f, 0x60, 0x60, 0xb0, 0xf1, 0xe7},     // Spanish
    {0x23, 0xc9, 0xc4, 0xd6, 0xc5, 0xdc, 0x5f, 0xe9, 0xe4, 0xf6, 0xe5, 0xfc},     // Swedish
    {0xf9, 0xe0, 0xe9, 0xe7, 0xea, 0xee, 0xe8, 0xf4, 0xe4, 0xf6, 0xfc, 0xfb},     // Swiss
};

void map(const wsemul_vt100_emuldata* edp, int uni, uint32_t* slot) {
    unsigned glyph = 0;
    (void)edp->emulops->mapchar(edp->emulcookie, uni, &glyph);   // approximations are kept
    *slot = glyph;
}

// Function keys 1-20.
constexpr const char* fkey_strings[20] = {
    "\033[11~", "\033[12~", "\033[13~", "\033[14~", "\033[15~", "\033[17~", "\033[18~",
    "\033[19~", "\033[20~", "\033[21~", "\033[23~", "\033[24~", "\033[25~", "\033[26~",
    "\033[28~", "\033[29~", "\033[31~", "\033[32~", "\033[33~", "\033[34~",
};

// Keypad keys in application keypad mode.
struct keystr { uint16_t keysym; const char* s; };
constexpr keystr applkeypad[] = {
    {0xf209, "\033OI"}, {0xf20d, "\033OM"}, {0xf22a, "\033Oj"}, {0xf22b, "\033Ok"},
    {0xf22c, "\033Ol"}, {0xf22d, "\033Om"}, {0xf22e, "\033On"}, {0xf22f, "\033Oo"},
    {0xf230, "\033Op"}, {0xf231, "\033Oq"}, {0xf232, "\033Or"}, {0xf233, "\033Os"},
    {0xf234, "\033Ot"}, {0xf235, "\033Ou"}, {0xf236, "\033Ov"}, {0xf237, "\033Ow"},
    {0xf238, "\033Ox"}, {0xf239, "\033Oy"},
};
// Editing keys, in either mode.
constexpr keystr editkeys[] = {
    {0xf381, "\033[7~"}, {0xf295, "\033[7~"}, {0xf382, "\033[5~"}, {0xf29a, "\033[5~"},
    {0xf383, "\033[6~"}, {0xf29b, "\033[6~"}, {0xf388, "\033[8~"}, {0xf29c, "\033[8~"},
    {0xf389, "\033[2~"}, {0xf29e, "\033[2~"}, {0xf29f, "\033[3~"}, {0xf38c, "\033[1~"},
    {0xf38d, "\033[4~"},
};
// Cursor keys: the final byte after ESC '[' or, in application cursor mode, ESC 'O'.
struct cursorkey { uint16_t keysym; char final; };
constexpr cursorkey cursorkeys[] = {
    {0xf384, 'A'}, {0xf297, 'A'}, {0xf385, 'B'}, {0xf299, 'B'},
    {0xf386, 'D'}, {0xf296, 'D'}, {0xf387, 'C'}, {0xf298, 'C'},
};

int put(const char** out, const char* s) {
    *out = s;
    int n = 0;
    while (s[n] != 0) n++;
    return n;
}

}  // namespace

void vt100_initchartables(wsemul_vt100_emuldata* edp) {
    if (edp->isolatin1tab != nullptr)
        for (int i = 0; i < 128; i++) map(edp, i + 128, &edp->isolatin1tab[i]);
    if (edp->decgraphtab != nullptr)
        for (int i = 0; i < 128; i++)
            map(edp, i >= 0x5f && i <= 0x7e ? decspcgr[i - 0x5f] : i, &edp->decgraphtab[i]);
    if (edp->dectechtab != nullptr)
        for (int i = 0; i < 128; i++)
            map(edp, i >= 0x21 && i <= 0x7e ? dectech[i - 0x21] : i, &edp->dectechtab[i]);
    vt100_setnrc(edp, 0);
}

void vt100_setnrc(wsemul_vt100_emuldata* edp, int nrc) {
    if (edp->nrctab == nullptr || nrc < 0 || nrc >= 12) return;
    for (int i = 0; i < 128; i++) map(edp, i, &edp->nrctab[i]);
    for (int j = 0; j < 12; j++) map(edp, nrc_sets[nrc][j], &edp->nrctab[nrc_positions[j]]);
}

int wsemul_vt100_translate(void* cookie, uint32_t keysym, const char** out) {
    auto* edp = static_cast<wsemul_vt100_emuldata*>(cookie);
    static char c;                         // the one-byte answer; read at once by the caller
    if (keysym >= 0xf300 && keysym <= 0xf313) return put(out, fkey_strings[keysym - 0xf300]);
    if (keysym >= 0xf340 && keysym <= 0xf353) return put(out, fkey_strings[keysym - 0xf340]);
    if (keysym >= 0xf291 && keysym <= 0xf294) {
        static constexpr const char* pf[4] = {"\033OP", "\033OQ", "\033OR", "\033OS"};
        return put(out, pf[keysym - 0xf291]);
    }
    if (edp->flags & VTFL_APPLKEYPAD)
        for (const keystr& k : applkeypad)
            if (k.keysym == keysym) return put(out, k.s);
    // Keys without an application-mode string (Return, Tab, Escape and the like) send their
    // byte in either mode.
    if ((keysym & 0xff) < 0x80) {
        c = static_cast<char>(keysym & 0xff);
        *out = &c;
        return 1;
    }
    for (const keystr& k : editkeys)
        if (k.keysym == keysym) return put(out, k.s);
    if (keysym == 0xf38a) return put(out, fkey_strings[14]);
    if (keysym == 0xf38b) return put(out, fkey_strings[15]);
    for (const cursorkey& k : cursorkeys) {
        if (k.keysym != keysym) continue;
        static char seq[4] = {'\033', '[', 0, 0};
        seq[1] = (edp->flags & VTFL_APPLCURSOR) ? 'O' : '[';
        seq[2] = k.final;
        *out = seq;
        return 3;
    }
    return 0;
}
