// Bring-up console: character cells on the colour text screen at physical 0xb8000 (scrolling
// when full, hardware cursor following) and polled input from the keyboard controller's data
// port, translated from scan-code set 1 for the US layout, or, once the keyboard controller's
// keyboard is the console keyboard, from the keyboard layer's polled routines.
//
// Rules:
// - Runs with interrupts in any state; input is polled only.
#include "dev/console/bringup_cons.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/machdep.h"
#include "core/lib/libkern.h"
#include "dev/console/cons.h"
#include "dev/wscons/wskbdvar.h"

namespace {

constexpr int COLS = 80, ROWS = 25;
constexpr uint16_t ATTR = 0x0700;          // light grey on black
constexpr uint16_t CRTC_INDEX = 0x3d4, CRTC_DATA = 0x3d5;

volatile uint16_t* screen;
int col, row;

void set_cursor() {
    unsigned pos = row * COLS + col;
    outb(CRTC_INDEX, 0x0e);
    outb(CRTC_DATA, static_cast<uint8_t>(pos >> 8));
    outb(CRTC_INDEX, 0x0f);
    outb(CRTC_DATA, static_cast<uint8_t>(pos));
}

void scroll() {
    for (int i = 0; i < (ROWS - 1) * COLS; ++i) screen[i] = screen[i + COLS];
    for (int i = (ROWS - 1) * COLS; i < ROWS * COLS; ++i) screen[i] = ATTR | ' ';
    row = ROWS - 1;
}

void bringup_putc(dev_t, int c) {
    switch (c) {
    case '\n':
        col = 0;
        if (++row == ROWS) scroll();
        break;
    case '\r':
        col = 0;
        break;
    case '\b':
        if (col > 0) --col;
        break;
    case '\t':
        col = (col + 8) & ~7;
        if (col >= COLS) { col = 0; if (++row == ROWS) scroll(); }
        break;
    case '\a':
        break;
    default:
        screen[row * COLS + col] = ATTR | static_cast<uint8_t>(c);
        if (++col == COLS) {
            col = 0;
            if (++row == ROWS) scroll();
        }
    }
    set_cursor();
}

// Scan-code set 1, unshifted and shifted, codes 0x00-0x39.
constexpr char keymap[2][0x3a] = {
    {0, 27, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', '\b', '\t',
     'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', '\r', 0, 'a', 's',
     'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0, '\\', 'z', 'x', 'c', 'v',
     'b', 'n', 'm', ',', '.', '/', 0, '*', 0, ' '},
    {0, 27, '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', '\b', '\t',
     'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', '\r', 0, 'A', 'S',
     'D', 'F', 'G', 'H', 'J', 'K', 'L', ':', '"', '~', 0, '|', 'Z', 'X', 'C', 'V',
     'B', 'N', 'M', '<', '>', '?', 0, '*', 0, ' '},
};

int bringup_getc(dev_t dev) {
    if (wskbd_console_initted) return wskbd_cngetc(dev);
    static bool shift, ctrl;
    for (;;) {
        if (!(inb(0x64) & 0x01)) continue;
        uint8_t sc = inb(0x60);
        bool up = sc & 0x80;
        uint8_t code = sc & 0x7f;
        if (code == 0x2a || code == 0x36) { shift = !up; continue; }
        if (code == 0x1d) { ctrl = !up; continue; }
        if (up || code >= sizeof keymap[0]) continue;
        char ch = keymap[shift][code];
        if (ch == 0) continue;
        if (ctrl && ch >= '@') ch &= 0x1f;
        return ch;
    }
}

void bringup_pollc(dev_t dev, int on) {
    if (wskbd_console_initted) wskbd_cnpollc(dev, on);
}

consdev bringup_cons = {
    .cn_probe = nullptr,
    .cn_init = nullptr,
    .cn_getc = bringup_getc,
    .cn_putc = bringup_putc,
    .cn_pollc = bringup_pollc,
    .cn_bell = nullptr,
    .cn_dev = NODEV,
    .cn_pri = 1,
};

}  // namespace

void bringup_cons_attach() {
    screen = reinterpret_cast<volatile uint16_t*>(isa_hole_addr(0xb8000));
    for (int i = 0; i < ROWS * COLS; ++i) screen[i] = ATTR | ' ';
    col = row = 0;
    // Display start 0: the screen is what lies at the start of text memory.
    outb(CRTC_INDEX, 0x0c);
    outb(CRTC_DATA, 0);
    outb(CRTC_INDEX, 0x0d);
    outb(CRTC_DATA, 0);
    set_cursor();
    cn_tab = &bringup_cons;
}
