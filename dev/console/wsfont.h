// The font registry: fonts that display drivers load into their hardware, found by name
// and size, locked while in use (a lock hands out the glyphs in the bit and byte order the
// driver asks for, converting them or a copy of them) and unlocked when done.
//
// A cookie is the font's identity (bits 8-31, 256 for the first font registered, growing by
// 256) with the bit order in bits 4-7 and the byte order in bits 0-3; 0 in an order field
// means the order as stored.
//
// Rules:
// - Thread context only (display attach and screen set-up); no locking.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "dev/wscons/wsdisplay_font.h"

// Entry flags.
enum : int {
    WSFONT_BUILTIN = 0x1,
    WSFONT_STATIC = 0x2,                   // record and data belong to the caller
    WSFONT_COPY = 0x4,                     // a converted copy made by a lock
};

struct wsfont_entry {                      // fields in this order
    list_link<wsfont_entry> chain;
    wsdisplay_font* font;
    int lockcount;
    int cookie;
    int flags;
};

constexpr int wsfont_make_cookie(int ident, int bitorder, int byteorder) {
    return ident + bitorder * 16 + byteorder;
}
constexpr int wsfont_ident(int cookie) { return cookie & ~0xff; }
static_assert(wsfont_make_cookie(256, 2, 1) == 0x121);

// The built-in font "Boldface" (8 x 16, characters 1-254, code page 437).
extern wsdisplay_font wsfont_bold16;

// Once: registers the built-in fonts.
void wsfont_init();
void wsfont_enum(void (*cb)(const char* name, int width, int height, int stride));
// Non-zero when the font has the name (any with none) and each non-zero width, height and
// stride.
int wsfont_matches(const wsdisplay_font* font, const char* name, int width, int height, int stride);
// The cookie of the first matching font with the requested orders, or -1.
int wsfont_find(const char* name, int width, int height, int stride, int bitorder, int byteorder);
// Registers a font, copying record, name and glyphs into registry memory with copy (may
// sleep). 0, or EEXIST for a font with the same name and size.
[[nodiscard]] int wsfont_add(wsdisplay_font* font, int copy);
// 0, ENOENT, or EBUSY for a built-in or locked font.
[[nodiscard]] int wsfont_remove(int cookie);
// The font in the cookie's orders; 0 or ENOENT. May sleep (a copy for a second order).
[[nodiscard]] int wsfont_lock(int cookie, wsdisplay_font** fontp);
// 0 or ENOENT; the last unlock of a lock's copy removes the copy.
[[nodiscard]] int wsfont_unlock(int cookie);
// The glyph of a Unicode value in the font's encoding, or -1.
int wsfont_map_unichar(const wsdisplay_font* font, int c);
