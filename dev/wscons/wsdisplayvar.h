// The workstation display's interface to display drivers: screen types, the operation
// tables a driver supplies for the display as a whole and for text on one screen, the
// attach arguments of a "wsdisplay" child, and the console attach of a driver's screen.
//
// Rules:
// - The text operations run at the caller's level (terminal level, or any level for kernel
//   console output); a driver keeps no lock of its own.
#pragma once

#include <cstdint>

#include "core/subr_autoconf.h"
#include "core/types.h"
#include "dev/wscons/wsconsio.h"

struct proc;
struct wsdisplay_font;

// Attribute flags of alloc_attr.
enum : int {
    WSATTR_REVERSE = 0x1,
    WSATTR_HILIT = 0x2,
    WSATTR_BLINK = 0x4,
    WSATTR_UNDERLINE = 0x8,
    WSATTR_WSCOLORS = 0x10,                // the colours are valid
};
// Colours in the order of the ECMA-48 colour parameters.
enum : int {
    WSCOL_BLACK = 0, WSCOL_RED = 1, WSCOL_GREEN = 2, WSCOL_BROWN = 3,
    WSCOL_BLUE = 4, WSCOL_MAGENTA = 5, WSCOL_CYAN = 6, WSCOL_WHITE = 7,
};
// Screen type capabilities.
enum : int {
    WSSCREEN_WSCOLORS = 0x1,
    WSSCREEN_REVERSE = 0x2,
    WSSCREEN_HILIT = 0x4,
    WSSCREEN_BLINK = 0x8,
    WSSCREEN_UNDERLINE = 0x10,
};

// Text operations of one screen; rows and columns count from 0.
struct wsdisplay_emulops {                 // slots in this order
    void (*cursor)(void* c, int on, int row, int col);
    // The quality of the match: 5 exact, lower approximate, 0 none (a replacement glyph is
    // stored then).
    int (*mapchar)(void* c, int uni, unsigned* glyph);
    void (*putchar)(void* c, int row, int col, unsigned glyph, long attr);
    void (*copycols)(void* c, int row, int srccol, int dstcol, int ncols);
    void (*erasecols)(void* c, int row, int startcol, int ncols, long attr);
    void (*copyrows)(void* c, int srcrow, int dstrow, int nrows);
    void (*eraserows)(void* c, int startrow, int nrows, long attr);
    int (*alloc_attr)(void* c, int fg, int bg, int flags, long* attrp);
};

// A screen type.
struct wsscreen_descr {
    const char* name;
    int ncols, nrows;
    const wsdisplay_emulops* text_ops;
    int fontwidth, fontheight;
    int capabilities;                      // WSSCREEN_*
};

// The screen types of a display; the first is the default.
struct wsscreen_list {
    int nscreens;
    const wsscreen_descr* const* screens;
};

// Operations of a display as a whole.
struct wsdisplay_accessops {               // slots in this order
    int (*ioctl)(void* v, uint32_t cmd, void* data, int flags, proc* p);   // -4: not handled
    int (*mmap)(void* v, off_t off, int prot);                             // page or -1
    int (*alloc_screen)(void* v, const wsscreen_descr* type, void** cookiep, int* curxp,
                        int* curyp, long* attrp);
    void (*free_screen)(void* v, void* cookie);
    // 0 or an error when done; 35 when the switch finishes later through cb.
    int (*show_screen)(void* v, void* cookie, int waitok, void (*cb)(void* arg, int error, int waitok),
                       void* cbarg);
    int (*load_font)(void* v, void* cookie, wsdisplay_font* font);        // may be null
    void (*pollc)(void* v, int on);                                        // may be null
};

// What a display driver hands its "wsdisplay" child, with emulation.
struct wsemuldisplaydev_attach_args {
    int console;
    const wsscreen_list* scrdata;
    const wsdisplay_accessops* accessops;
    void* accesscookie;
};

// Makes a driver's screen the console, before autoconfiguration.
void wsdisplay_cnattach(const wsscreen_descr* type, void* cookie, int ccol, int crow, long defattr);
// The print routine of a "wsdisplay" child: "wsdisplay at %s" when a name is given; UNCONF.
int wsemuldisplaydevprint(void* aux, const char* parent_name);

struct wsevsrc;

// ---- For the keyboard layer.
[[nodiscard]] int wsdisplay_switch(device* dev, int no, int waitok);
// At the terminal level.
void wsdisplay_kbdinput(device* dev, uint16_t keysym);
void wsdisplay_kbdholdscreen(device* dev, int hold);
enum : int { WSDISPLAY_RESETEMUL = 0, WSDISPLAY_RESETCLOSE = 1 };
void wsdisplay_reset(device* dev, int op);
// The driver's ioctl with a display parameter command: its result.
int wsdisplay_param(device* dev, uint32_t cmd, display_param* dp);
// The console keyboard's source joins the console display's multiplexer: 0 or its error.
int wsdisplay_set_console_kbd(wsevsrc* src);
void wsdisplay_set_cons_kbd(int (*get)(dev_t), void (*poll)(dev_t, int),
                            void (*bell)(dev_t, unsigned, unsigned, unsigned));
void wsdisplay_unset_cons_kbd();
