// The font registry: the list of fonts, their cookies, locking with conversion to the bit
// and byte order a driver wants, and the Unicode maps of the encodings.
//
// Rules:
// - Thread context; no locking (see wsfont.h).
// - A static entry's record and glyphs are the caller's: the registry never frees them, and
//   converts them in place only for a lock of the unlocked font.
#include "dev/console/wsfont.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/sleep.h"
#include "dev/console/pcdisplay_cp437.h"

namespace {

using wsfont_list = tailq_head<wsfont_entry, &wsfont_entry::chain>;

// The cookie stays 0 until wsfont_init assigns one. WSFONT_BUILTIN makes wsfont_remove refuse the
// entry, and WSFONT_STATIC keeps free_entry away from its record.
constinit wsfont_entry builtin_fonts[] = {
    {{nullptr, nullptr}, &wsfont_bold16, 0, 0, WSFONT_BUILTIN | WSFONT_STATIC},
};
// An empty tail queue has its tail pointer at its own first field, so the list can take insertions
// without a run-time init.
constinit wsfont_list font_list = {nullptr, &font_list.first};
// Last identity handed out. It grows in steps of 256, which leaves the low byte of a cookie free
// for the two orders.
int font_ident;
int fonts_initted;

// Compares the whole cookie, orders included, so a hit is a font already in the wanted form.
// find_ident ignores the orders and finds the font in whatever form it has.
wsfont_entry* find_exact(int cookie) {
    for (wsfont_entry* e = font_list.first; e != nullptr; e = wsfont_list::next(e))
        if (e->cookie == cookie) return e;
    return nullptr;
}

wsfont_entry* find_ident(int cookie) {
    for (wsfont_entry* e = font_list.first; e != nullptr; e = wsfont_list::next(e))
        if (wsfont_ident(e->cookie) == wsfont_ident(cookie)) return e;
    return nullptr;
}

// The first factor is widened, so the product is unsigned 32-bit: 16 lines, 256 glyphs and stride
// 1 give 4096 bytes.
uint32_t glyph_bytes(const wsdisplay_font* f) {
    return static_cast<uint32_t>(f->fontheight) * f->numchars * f->stride;
}

// A registry-owned copy of the record, its name and glyphs. May sleep.
wsdisplay_font* copy_font(const wsdisplay_font* f) {
    auto* nf = static_cast<wsdisplay_font*>(malloc(sizeof(wsdisplay_font), M_DEVBUF, 0));
    *nf = *f;
    uint32_t size = glyph_bytes(f);
    // A font without glyph bytes still gets a one-byte block, so free_entry can treat every copy
    // alike.
    nf->data = malloc(size != 0 ? size : 1, M_DEVBUF, 0);
    memcpy(nf->data, f->data, size);
    size_t namelen = strlen(f->name) + 1;
    char* name = static_cast<char*>(malloc(namelen, M_DEVBUF, 0));
    memcpy(name, f->name, namelen);
    nf->name = name;
    return nf;
}

// A new entry for a font, appended, without the duplicate check.
wsfont_entry* add_entry(wsdisplay_font* f, int copy, int flags) {
    auto* e = static_cast<wsfont_entry*>(malloc(sizeof(wsfont_entry), M_DEVBUF, M_ZERO));
    if (copy) {
        e->font = copy_font(f);
        e->flags = flags;
    } else {
        e->font = f;
        e->flags = flags | WSFONT_STATIC;
    }
    font_list.insert_tail(e);
    return e;
}

void free_entry(wsfont_entry* e) {
    font_list.remove(e);
    // Only a copy made by copy_font owns its three blocks: glyphs, name and record. The entry
    // itself is freed below in either case, so a builtin entry, which is not from malloc, must not
    // come here.
    if (!(e->flags & WSFONT_STATIC)) {
        free(e->font->data, M_DEVBUF);
        free(const_cast<char*>(e->font->name), M_DEVBUF);
        free(e->font, M_DEVBUF);
    }
    free(e, M_DEVBUF);
}

constexpr uint8_t reverse_bits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}
static_assert(reverse_bits(0x01) == 0x80 && reverse_bits(0x0f) == 0xf0);

// Reversing is its own inverse, so the same pass serves both directions. It rewrites the glyphs in
// place; the caller updates the record's bitorder.
void convert_bitorder(wsdisplay_font* f) {
    auto* p = static_cast<uint8_t*>(f->data);
    for (uint32_t i = 0, n = glyph_bytes(f); i < n; ++i) p[i] = reverse_bits(p[i]);
}

void convert_byteorder(wsdisplay_font* f) {
    auto* p = static_cast<uint8_t*>(f->data);
    uint32_t rows = static_cast<uint32_t>(f->fontheight) * f->numchars;
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* row = p + r * f->stride;
        // Swaps from both ends inwards: stride 2 exchanges its two bytes, stride 3 leaves the
        // middle one, and stride 1 does nothing.
        for (int a = 0, b = f->stride - 1; a < b; ++a, --b) {
            uint8_t t = row[a];
            row[a] = row[b];
            row[b] = t;
        }
    }
}

// Glyph maps: level 1 by the high byte of the value, level 2 by the low byte.
struct wsfont_level2 {
    int base;                              // first low byte
    int size;
    const uint8_t* glyphs;                 // one byte per glyph here
    int width;                             // bytes per glyph number: 1, 2 or 4
};
struct wsfont_level1 {
    const wsfont_level2* const* level2;    // indexed by the high byte minus base
    int base;
    int size;
};

// The array is wrapped in a struct because a function cannot return a bare array, and the pages
// are built by constexpr functions.
struct glyph_page {
    uint8_t g[256];
};

// Code page 437 glyphs of the code points U+hi00-U+hiff; 0 where the set has none (U+0000
// is glyph 0 at the page's first byte).
constexpr glyph_page cp437_page(int hi) {
    glyph_page p{};
    if (hi == 0) {
        // ASCII maps to itself. Low bytes 0x80 to 0x9f are covered by neither loop and stay 0
        // unless cp437_other names them.
        for (int lo = 0; lo < 0x80; ++lo) p.g[lo] = static_cast<uint8_t>(lo);
        for (int lo = 0xa0; lo < 0x100; ++lo)
            p.g[lo] = cp437_latin1[lo - 0xa0] == CP437_NOT_FOUND ? 0 : cp437_latin1[lo - 0xa0];
    }
    for (const cp437_entry& e : cp437_other)
        if (e.uni >> 8 == hi) p.g[e.uni & 0xff] = e.glyph;
    return p;
}

// ISO 8859-7 (Greek) glyphs.
constexpr glyph_page iso7_page(int hi) {
    glyph_page p{};
    if (hi == 0x00) {
        for (int lo = 0; lo < 0xa0; ++lo) p.g[lo] = static_cast<uint8_t>(lo);
        for (int lo : {0xa0, 0xa3, 0xa6, 0xa7, 0xa8, 0xa9, 0xab, 0xac, 0xad, 0xb0, 0xb1, 0xb2, 0xb3,
                       0xb7, 0xbb, 0xbd})
            p.g[lo] = static_cast<uint8_t>(lo);
    } else if (hi == 0x03) {
        // Greek letters lie 0x30 above their low byte: U+0391 gives 0x91 + 0x30 = 0xc1. The last,
        // 0xce, gives 0xfe and still fits a byte. The four values skipped stay 0, meaning no
        // glyph.
        for (int lo = 0x84; lo <= 0xce; ++lo)
            if (lo != 0x87 && lo != 0x8b && lo != 0x8d && lo != 0xa2) p.g[lo] = static_cast<uint8_t>(lo + 0x30);
    } else if (hi == 0x20) {
        p.g[0x15] = 0xaf;
        p.g[0x18] = 0xa1;
        p.g[0x19] = 0xa2;
    }
    return p;
}

// These are named objects with static storage because the level 2 maps keep pointers into them.
constexpr glyph_page ibm_00 = cp437_page(0x00), ibm_01 = cp437_page(0x01), ibm_03 = cp437_page(0x03),
                     ibm_20 = cp437_page(0x20), ibm_22 = cp437_page(0x22), ibm_23 = cp437_page(0x23),
                     ibm_25 = cp437_page(0x25);
constexpr glyph_page iso7_00 = iso7_page(0x00), iso7_03 = iso7_page(0x03), iso7_20 = iso7_page(0x20);
static_assert(ibm_00.g[0xe9] == 0x82 && ibm_25.g[0x88] == 0xdb && iso7_03.g[0x91] == 0xc1);

constexpr wsfont_level2 l2(const glyph_page& p) { return {0, 256, p.g, 1}; }
constexpr wsfont_level2 ibm_l2[] = {l2(ibm_00), l2(ibm_01), l2(ibm_03), l2(ibm_20), l2(ibm_22),
                                    l2(ibm_23), l2(ibm_25)};
template <int N>
struct level2_table {
    const wsfont_level2* at[N];
};
template <int N, int M>
constexpr level2_table<N> level2_of(const wsfont_level2 (&maps)[M], const int (&his)[M]) {
    level2_table<N> t{};
    for (int i = 0; i < M; ++i) t.at[his[i]] = &maps[i];
    return t;
}
constexpr int ibm_his[] = {0x00, 0x01, 0x03, 0x20, 0x22, 0x23, 0x25};
constexpr level2_table<0x26> ibm_level2 = level2_of<0x26>(ibm_l2, ibm_his);
constexpr wsfont_level2 iso7_l2[] = {l2(iso7_00), l2(iso7_03), l2(iso7_20)};
constexpr int iso7_his[] = {0x00, 0x03, 0x20};
constexpr level2_table<0x21> iso7_level2 = level2_of<0x21>(iso7_l2, iso7_his);
// By encoding; encoding 0 maps values to themselves and 2 has no map.
constexpr wsfont_level1 encodings[4] = {
    {nullptr, 0, 0},
    {ibm_level2.at, 0, 0x26},
    {nullptr, 0, 0},
    {iso7_level2.at, 0, 0x21},
};

uint32_t level2_glyph(const wsfont_level2* m, int index) {
    switch (m->width) {
    case 1: return m->glyphs[index];
    case 2: return reinterpret_cast<const uint16_t*>(m->glyphs)[index];
    default: return reinterpret_cast<const uint32_t*>(m->glyphs)[index];
    }
}

}  // namespace

void wsfont_init() {
    // A second call must do nothing: inserting the same static entries again would corrupt the
    // list.
    if (fonts_initted) return;
    fonts_initted = 1;
    for (wsfont_entry& e : builtin_fonts) {
        font_ident += 256;
        e.cookie = wsfont_make_cookie(font_ident, e.font->bitorder, e.font->byteorder);
        font_list.insert_tail(&e);
    }
}

void wsfont_enum(void (*cb)(const char* name, int width, int height, int stride)) {
    // The link is read after the callback returns, so the callback must not remove the entry it is
    // shown.
    for (wsfont_entry* e = font_list.first; e != nullptr; e = wsfont_list::next(e))
        cb(e->font->name, e->font->fontwidth, e->font->fontheight, e->font->stride);
}

// Zero for a dimension, or a null name, matches anything. Encoding and the bit and byte orders are
// not compared.
int wsfont_matches(const wsdisplay_font* font, const char* name, int width, int height, int stride) {
    if (height != 0 && font->fontheight != height) return 0;
    if (width != 0 && font->fontwidth != width) return 0;
    if (stride != 0 && font->stride != stride) return 0;
    if (name != nullptr && strcmp(font->name, name) != 0) return 0;
    return 1;
}

int wsfont_find(const char* name, int width, int height, int stride, int bitorder, int byteorder) {
    for (wsfont_entry* e = font_list.first; e != nullptr; e = wsfont_list::next(e))
        if (wsfont_matches(e->font, name, width, height, stride))
            return wsfont_make_cookie(wsfont_ident(e->cookie), bitorder, byteorder);
    return -1;
}

// Process context; may sleep.
int wsfont_add(wsdisplay_font* font, int copy) {
    assert_may_sleep();
    // A duplicate has the same name, width, height and stride. The orders passed as 0 play no part
    // in the match, and nothing has been allocated yet when EEXIST is returned.
    if (wsfont_find(font->name, font->fontwidth, font->fontheight, font->stride, 0, 0) != -1) return EEXIST;
    wsfont_entry* e = add_entry(font, copy, 0);
    font_ident += 256;
    e->cookie = wsfont_make_cookie(font_ident, font->bitorder, font->byteorder);
    return 0;
}

int wsfont_remove(int cookie) {
    // The cookie must match in full, and a converting lock changes an entry's cookie, so one taken
    // before it no longer finds the font here.
    wsfont_entry* e = find_exact(cookie);
    if (e == nullptr) return ENOENT;
    if ((e->flags & WSFONT_BUILTIN) || e->lockcount != 0) return EBUSY;
    free_entry(e);
    return 0;
}

// Process context; may sleep.
int wsfont_lock(int cookie, wsdisplay_font** fontp) {
    assert_may_sleep();
    // An exact hit already has the right orders and may be shared, so only the count goes up.
    wsfont_entry* e = find_exact(cookie);
    if (e == nullptr) {
        e = find_ident(cookie);
        if (e == nullptr) return ENOENT;
        // A locked font keeps the orders its holders see: convert a copy of it.
        if (e->lockcount != 0) e = add_entry(e->font, 1, WSFONT_COPY);
        wsdisplay_font* f = e->font;
        // Bits 4 to 7 hold the bit order and bits 0 to 3 the byte order. Cookie 0x112 means
        // identity 0x100, bit order 1, byte order 2. A 0 in either field leaves that order as it
        // is.
        int bitorder = (cookie >> 4) & 0xf, byteorder = cookie & 0xf;
        if (bitorder != 0 && bitorder != f->bitorder) {
            convert_bitorder(f);
            f->bitorder = bitorder;
        }
        // With one byte per row there is nothing to swap, and the record's byteorder keeps its old
        // value.
        if (byteorder != 0 && byteorder != f->byteorder && f->stride > 1) {
            convert_byteorder(f);
            f->byteorder = byteorder;
        }
        // Stored so that the holder's wsfont_unlock, and later locks with the same cookie, find
        // this entry by exact match.
        e->cookie = cookie;
    }
    ++e->lockcount;
    *fontp = e->font;
    return 0;
}

int wsfont_unlock(int cookie) {
    wsfont_entry* e = find_exact(cookie);
    if (e == nullptr) return ENOENT;
    if (e->lockcount == 0) panic("wsfont_unlock: font not locked\n");
    // A copy made for a conflicting lock lives until its last unlock. Other entries stay listed in
    // the orders they were last converted to.
    if (--e->lockcount == 0 && (e->flags & WSFONT_COPY)) free_entry(e);
    return 0;
}

int wsfont_map_unichar(const wsdisplay_font* font, int c) {
    int enc = font->encoding;
    if (enc == WSDISPLAY_FONTENC_ISO) return c;
    // Keeps enc within the four-entry table, and rejects negative values before the division,
    // whose remainder would be negative too.
    if (enc < 0 || enc > 3 || c < 0) return -1;
    const wsfont_level1* map1 = &encodings[enc];
    int hi = c / 256, lo = c % 256;
    // Encodings without a map have size 0, so they return here and their null level2 pointer is
    // never indexed.
    if (hi < map1->base || hi >= map1->base + map1->size) return -1;
    const wsfont_level2* map2 = map1->level2[hi - map1->base];
    if (map2 == nullptr || lo < map2->base || lo >= map2->base + map2->size) return -1;
    // For U+2588 in the IBM encoding, hi is 0x25 and lo is 0x88, which gives glyph 0xdb.
    uint32_t glyph = level2_glyph(map2, lo - map2->base);
    // Glyph 0 marks a gap except at the map's first position: U+0000 returns 0, while U+0080 in
    // the ISO 8859-7 map returns 0x80 because that page maps it to itself.
    if (glyph == 0 && lo != map2->base) return -1;
    return static_cast<int>(glyph);
}
