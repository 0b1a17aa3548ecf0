// A fake text screen for the workstation console's hosted tests: a grid of cells (glyph and
// attribute) behind the text operations, the cursor as last shown, and a fake display driver
// whose screens are such grids. mapchar is the identity (every Unicode value is its own
// glyph); an attribute is fg | bg << 4 | flags << 8.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include <memory>

#include "arch/i386/intr.h"
#include "core/malloc.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsemul.h"
#include "sys/errno.h"
#include "tty/tty.h"

namespace wscons_test {

// The address of the object is the cookie that the text operations receive, so a screen must stay
// at one address while a display uses it. Cells lie row by row: on an 80-column screen, row 2
// column 5 is index 2 * 80 + 5 = 165 in both vectors.
struct fake_screen {
    int rows, cols;
    std::vector<unsigned> glyphs;
    std::vector<long> attrs;
    bool cursor_on = false;
    int cursor_row = -1, cursor_col = -1;
    int reject_flags = 0;                  // alloc_attr fails for these attribute flags
    int puts_below_clock_level = 0;        // characters drawn while clock interrupts were open

    fake_screen(int r, int c) : rows(r), cols(c), glyphs(r * c, ' '), attrs(r * c, 0) {}

    // at() guards the whole grid but not the row: column 80 of row 0 on an 80-column screen would
    // quietly name row 1 column 0. The operations therefore call check() as well.
    unsigned& glyph(int r, int c) { return glyphs.at(static_cast<size_t>(r * cols + c)); }
    long& attr(int r, int c) { return attrs.at(static_cast<size_t>(r * cols + c)); }
    // A row as text; glyphs beyond ASCII show as '?'.
    std::string row(int r) {
        std::string s;
        for (int c = 0; c < cols; c++) {
            unsigned g = glyph(r, c);
            s += g < 0x80 ? static_cast<char>(g) : '?';
        }
        return s;
    }
    // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so erase empties
    // the string.
    std::string row_trimmed(int r) {
        std::string s = row(r);
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }
    void fill(char ch) {
        for (auto& g : glyphs) g = static_cast<unsigned char>(ch);
    }

    static fake_screen* of(void* c) { return static_cast<fake_screen*>(c); }
    // Records a test failure but does not stop the caller. An empty run just past the last column
    // (c == cols, n == 0) is accepted.
    static void check(fake_screen* s, int r, int c, int n) {
        EXPECT_TRUE(r >= 0 && r < s->rows && c >= 0 && n >= 0 && c + n <= s->cols)
            << "cells outside the screen: row " << r << " col " << c << " count " << n;
    }
    static void check_rows(fake_screen* s, int r, int n) {
        EXPECT_TRUE(r >= 0 && n >= 0 && r + n <= s->rows) << "rows outside the screen: " << r << " count " << n;
    }
    static void op_cursor(void* c, int on, int row, int col) {
        auto* s = of(c);
        check(s, row, col, 1);
        s->cursor_on = on != 0;
        s->cursor_row = row;
        s->cursor_col = col;
    }
    static int op_mapchar(void*, int uni, unsigned* glyph) {
        *glyph = static_cast<unsigned>(uni);
        return 5;
    }
    static void op_putchar(void* c, int row, int col, unsigned glyph, long attr) {
        auto* s = of(c);
        check(s, row, col, 1);
        // Clock interrupts count as blocked when cpl holds the whole mask of IPL_CLOCK; one
        // missing bit is enough to count the draw.
        if ((cpl & level_masks[IPL_CLOCK]) != level_masks[IPL_CLOCK]) s->puts_below_clock_level++;
        // check() has already reported the bad position; dropping the character keeps at() from
        // throwing inside the console code.
        if (row < 0 || row >= s->rows || col < 0 || col >= s->cols) return;
        s->glyph(row, col) = glyph;
        s->attr(row, col) = attr;
    }
    static void op_copycols(void* c, int row, int src, int dst, int n) {
        auto* s = of(c);
        check(s, row, src, n);
        check(s, row, dst, n);
        // The source run is saved before any cell is written, so overlapping runs work in both
        // directions. Moving columns 0-2 to 1-3 in place would otherwise smear column 0 over all
        // of them.
        std::vector<unsigned> g(s->glyphs.begin() + row * s->cols + src, s->glyphs.begin() + row * s->cols + src + n);
        std::vector<long> a(s->attrs.begin() + row * s->cols + src, s->attrs.begin() + row * s->cols + src + n);
        for (int i = 0; i < n; i++) {
            s->glyph(row, dst + i) = g[static_cast<size_t>(i)];
            s->attr(row, dst + i) = a[static_cast<size_t>(i)];
        }
    }
    static void op_erasecols(void* c, int row, int col, int n, long attr) {
        auto* s = of(c);
        check(s, row, col, n);
        for (int i = 0; i < n; i++) {
            s->glyph(row, col + i) = ' ';
            s->attr(row, col + i) = attr;
        }
    }
    static void op_copyrows(void* c, int src, int dst, int n) {
        auto* s = of(c);
        check_rows(s, src, n);
        check_rows(s, dst, n);
        // Scrolling copies rows onto their neighbours, so the copy reads from a snapshot of the
        // grid, not from rows it has just overwritten.
        auto g = s->glyphs;
        auto a = s->attrs;
        for (int i = 0; i < n * s->cols; i++) {
            s->glyphs[static_cast<size_t>(dst * s->cols + i)] = g[static_cast<size_t>(src * s->cols + i)];
            s->attrs[static_cast<size_t>(dst * s->cols + i)] = a[static_cast<size_t>(src * s->cols + i)];
        }
    }
    static void op_eraserows(void* c, int row, int n, long attr) {
        auto* s = of(c);
        check_rows(s, row, n);
        for (int r = row; r < row + n; r++) op_erasecols(c, r, 0, s->cols, attr);
    }
    static int op_alloc_attr(void* c, int fg, int bg, int flags, long* attr) {
        auto* s = of(c);
        // One rejected flag among those asked for is enough to fail, and *attr is then left as it
        // was.
        if (flags & s->reject_flags) return EINVAL;
        *attr = fg | (bg << 4) | (flags << 8);
        return 0;
    }
};

// Packs in the same way as op_alloc_attr, so tests can name an expected attribute: make_attr(7, 1,
// 0) is 7 + 16 = 23.
constexpr long make_attr(int fg, int bg, int flags) { return fg | (bg << 4) | (flags << 8); }

// Designated initializers must follow the order in which the members are declared.
inline const wsdisplay_emulops fake_emulops = {
    .cursor = fake_screen::op_cursor,
    .mapchar = fake_screen::op_mapchar,
    .putchar = fake_screen::op_putchar,
    .copycols = fake_screen::op_copycols,
    .erasecols = fake_screen::op_erasecols,
    .copyrows = fake_screen::op_copyrows,
    .eraserows = fake_screen::op_eraserows,
    .alloc_attr = fake_screen::op_alloc_attr,
};

constexpr int ALL_CAPS = WSSCREEN_WSCOLORS | WSSCREEN_REVERSE | WSSCREEN_HILIT | WSSCREEN_BLINK | WSSCREEN_UNDERLINE;

// Called for each test, though the state it sets up lasts for the whole run. The map has its own
// check, so one that already exists is kept even on the first call.
inline void kernel_memory_once() {
    static bool ready;
    if (kmem_map == nullptr) kmem_map_init();
    if (!ready) tty_init();
    ready = true;
}

}  // namespace wscons_test
