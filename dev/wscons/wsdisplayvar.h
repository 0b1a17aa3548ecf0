// The workstation display layer: what a text display driver hands to it (screen types, the
// display and text operation tables), the display's virtual screens with their terminals
// (character major 47), screen switching, the keyboard's way in and the kernel console's
// output path.
//
// Rules:
// - Screen slots, the focus and the switch state change at the terminal level (IPL_TTY).
// - wsdisplay_cnputc runs at any level; it reaches only the console screen's emulation.
// - Attach, screen creation and the device entries run in process context and may sleep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/subr_autoconf.h"
#include "core/types.h"
#include "dev/wscons/wsconsio.h"

struct proc;
struct tty;
struct uio;
struct termios;
struct wsdisplay_font;
struct wsemul_ops;
struct wsmux_softc;
struct wsevsrc;

// Attribute flags of alloc_attr.
enum : int {
    WSATTR_REVERSE = 0x1, WSATTR_HILIT = 0x2, WSATTR_BLINK = 0x4, WSATTR_UNDERLINE = 0x8,
    WSATTR_WSCOLORS = 0x10,
};
// Colours, in the order of the ECMA-48 colour parameters.
enum : int {
    WSCOL_BLACK = 0, WSCOL_RED = 1, WSCOL_GREEN = 2, WSCOL_BROWN = 3, WSCOL_BLUE = 4,
    WSCOL_MAGENTA = 5, WSCOL_CYAN = 6, WSCOL_WHITE = 7,
};
// Capabilities of a screen type.
enum : int {
    WSSCREEN_WSCOLORS = 0x1, WSSCREEN_REVERSE = 0x2, WSSCREEN_HILIT = 0x4, WSSCREEN_BLINK = 0x8,
    WSSCREEN_UNDERLINE = 0x10,
};

// Text operations of one screen; rows and columns count from 0.
struct wsdisplay_emulops {                 // slots in this order
    void (*cursor)(void* c, int on, int row, int col);
    // The glyph for a Unicode value; 5 exact, lower approximate, 0 none (a replacement glyph
    // is stored then).
    int (*mapchar)(void* c, int uni, unsigned* glyph);
    void (*putchar)(void* c, int row, int col, unsigned glyph, long attr);
    void (*copycols)(void* c, int row, int srccol, int dstcol, int ncols);
    void (*erasecols)(void* c, int row, int startcol, int ncols, long attr);
    void (*copyrows)(void* c, int srcrow, int dstrow, int nrows);
    void (*eraserows)(void* c, int row, int nrows, long attr);
    // 0, or an error when the combination cannot be shown.
    int (*alloc_attr)(void* c, int fg, int bg, int flags, long* attrp);
};

// A screen type a driver can show.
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
    void (*pollc)(void* v, int on);        // may be null
};

// What a text display driver passes to config_found for a display with an emulation, and
// for one without.
struct wsemuldisplaydev_attach_args {
    int console;
    const wsscreen_list* scrdata;
    const wsdisplay_accessops* accessops;
    void* accesscookie;
};
struct wsdisplaydev_attach_args {
    const wsdisplay_accessops* accessops;
    void* accesscookie;
};
// Locators of a display row: console (LOC_ANY: either) and the keyboard multiplexer.
constexpr int WSEMULDISPLAYDEVCF_CONSOLE = 0;
constexpr int WSEMULDISPLAYDEVCF_KBDMUX = 1;
constexpr int WSDISPLAYDEVCF_KBDMUX = 0;

// What a screen shows and how: the console's lives in wsdisplay_console_conf.
struct wsscreen_internal {
    const wsdisplay_emulops* emulops;
    void* emulcookie;
    const wsscreen_descr* scrdata;
    const wsemul_ops* wsemul;              // none for a screen without emulation
    void* wsemulcookie;
};

// Lets a process-controlled screen take part in screen switches.
struct wscons_syncops {                    // slots in this order
    int (*detach)(void* cookie, int waitok, void (*cb)(void*, int, int), void* cbarg);
    int (*attach)(void* cookie, int waitok, void (*cb)(void*, int, int), void* cbarg);
    int (*check)(void* cookie);
    void (*destroy)(void* cookie);
};

struct wsdisplay_softc;

enum : int { SCREEN_OPEN = 0x1, SCREEN_WAIT_ACTIVE = 0x2, SCREEN_GRAPHICS = 0x4 };

struct wsscreen {
    wsscreen_internal* scr_dconf;
    tty* scr_tty;
    int scr_hold_screen;                   // output held by the hold-screen key
    int scr_flags;                         // SCREEN_*
    const wscons_syncops* scr_syncops;
    void* scr_synccookie;
    wsdisplay_softc* sc;
};

constexpr int WSDISPLAY_MAXSCREEN = 8;
constexpr int WSDISPLAY_CTLSCREEN = 255;    // the screen number of the control device
constexpr int WSDISPLAY_MAJOR = 47;
enum : int { SWITCH_PENDING = 0x1 };

struct wsdisplay_softc {
    device sc_dv;
    const wsdisplay_accessops* sc_accessops;
    void* sc_accesscookie;
    const wsscreen_list* sc_scrdata;
    wsscreen* sc_scr[WSDISPLAY_MAXSCREEN];
    int sc_focusidx;
    wsscreen* sc_focus;                    // none when no screen is visible
    int sc_isconsole;
    int sc_flags;                          // SWITCH_PENDING
    int sc_screenwanted, sc_oldscreen;
    wsmux_softc* sc_input;                 // the keyboard input multiplexer
};

constexpr uint32_t wsdisplay_unit(dev_t dev) { return dev_minor(dev) >> 8; }
constexpr uint32_t wsdisplay_screen(dev_t dev) { return dev_minor(dev) & 0xff; }
constexpr dev_t wsdisplay_make_dev(uint32_t unit, uint32_t screen) {
    return dev_make(WSDISPLAY_MAJOR, unit * 256 + screen);
}

struct consdev;
extern wsscreen_internal wsdisplay_console_conf;
extern wsdisplay_softc* wsdisplay_console_device;
extern consdev wsdisplay_cons;
extern int wsdisplay_console_initted;
extern int wsdisplay_cons_pollmode;
extern int wsdisplay_clearonclose;
extern int wsdisplay_defaultscreens;
extern cfdriver wsdisplay_cd;
extern const cfattach wsdisplay_emul_ca, wsdisplay_noemul_ca;

// ---- For display drivers.
// Makes this screen the console: its emulation starts at once, before memory allocation.
void wsdisplay_cnattach(const wsscreen_descr* type, void* cookie, int ccol, int crow, long defattr);
int wsdisplay_emul_match(device* parent, cfdata* cf, void* aux);
void wsdisplay_emul_attach(device* parent, device* self, void* aux);
int wsdisplay_noemul_match(device* parent, cfdata* cf, void* aux);
void wsdisplay_noemul_attach(device* parent, device* self, void* aux);
int wsemuldisplaydevprint(void* aux, const char* pnp);
int wsdisplaydevprint(void* aux, const char* pnp);

// ---- Screens (process context).
[[nodiscard]] int wsdisplay_addscreen(wsdisplay_softc* sc, int idx, const char* screentype, const char* emul);
void wsdisplay_addscreen_print(wsdisplay_softc* sc, int idx, int count);
[[nodiscard]] int wsdisplay_delscreen(wsdisplay_softc* sc, int idx, int flags);
constexpr int WSDISPLAY_DELSCR_FORCE = 0x1;
[[nodiscard]] int wsdisplay_switch(device* dev, int no, int waitok);
[[nodiscard]] int wsscreen_switchwait(wsdisplay_softc* sc, int no);
void wsdisplay_switchtoconsole();
int wsdisplay_getactivescreen(wsdisplay_softc* sc);
int wsdisplay_maxscreenidx(wsdisplay_softc* sc);
int wsdisplay_screenstate(wsdisplay_softc* sc, int idx);
int wsscreen_attach_sync(wsscreen* scr, const wscons_syncops* ops, void* cookie);
int wsscreen_detach_sync(wsscreen* scr);
int wsscreen_lookup_sync(wsscreen* scr, const wscons_syncops* ops, void** cookiep);

// ---- For the keyboard (at the terminal level).
// One keysym to the focus screen's terminal. A keysym that becomes a string (function keys)
// stops at the first character that meets a full input queue: the terminal rings its bell for
// that one, and the rest of the string is dropped rather than ringing again.
void wsdisplay_kbdinput(device* dev, uint16_t keysym);
// Whether the focus screen's terminal takes no more ordinary input (tty_input_full); false
// without a focus screen or terminal, where input is dropped quietly anyway.
bool wsdisplay_kbdinput_full(device* dev);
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

// ---- For the emulations (the callback cookie is the wsscreen).
void wsdisplay_emulbell(void* v);
void wsdisplay_emulinput(void* v, const uint8_t* data, unsigned count);

// ---- The console record's routines.
void wsdisplay_cnputc(dev_t dev, int c);
int wsdisplay_getc_dummy(dev_t dev);
void wsdisplay_pollc(dev_t dev, int on);

// ---- Character major 47; minor = unit * 256 + screen, screen 255 the control device.
int wsdisplayopen(dev_t dev, int flags, int mode, proc* p);
int wsdisplayclose(dev_t dev, int flags, int mode, proc* p);
int wsdisplayread(dev_t dev, uio* uio, int flags);
int wsdisplaywrite(dev_t dev, uio* uio, int flags);
int wsdisplayioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
void wsdisplaystop(tty* tp, int flags);
tty* wsdisplaytty(dev_t dev);
int wsdisplaypoll(dev_t dev, int events, proc* p);
paddr_t wsdisplaymmap(dev_t dev, off_t offset, int prot);
void wsdisplaystart(tty* tp);
int wsdisplayparam(tty* tp, const termios* t);
int wsdisplay_internal_ioctl(wsdisplay_softc* sc, wsscreen* scr, uint32_t cmd, void* data, int flags, proc* p);
int wsdisplay_cfg_ioctl(wsdisplay_softc* sc, uint32_t cmd, void* data, int flags, proc* p);
