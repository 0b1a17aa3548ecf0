// The workstation keyboard layer: keyboard drivers report raw key events through wskbd_input;
// they are translated through the keymap into keysyms for the display's focus screen (with
// software key repeat and the screen-switching commands), or, while a reader has the keyboard
// device open, queued unchanged as events. The console keyboard also serves polled input.
//
// Rules:
// - wskbd_input runs in the keyboard driver's interrupt at the terminal level; the repeat
//   callout raises to that level.
// - Every key event stops a running repeat, whatever its kind (down, up, all keys up), and a
//   repeat also ends when the display's terminal takes no more input.
// - The console routines (wskbd_cngetc, wskbd_cnpollc, wskbd_cnbell) run in any state and
//   busy-wait through the driver's polled routines.
#pragma once

#include <cstdint>

#include "core/callout.h"
#include "core/types.h"
#include "dev/wscons/wskbd_keymap.h"
#include "dev/wscons/wskbdio.h"
#include "dev/wscons/wsmuxvar.h"

struct proc;
struct uio;
struct tty;

struct wskbd_accessops {                   // slots in this order
    int (*enable)(void* v, int on);
    void (*set_leds)(void* v, int leds);
    int (*ioctl)(void* v, uint32_t cmd, void* data, int flag, proc* p);   // 0, an error or -4
};

struct wskbd_consops {                     // slots in this order
    void (*getc)(void* v, int* type, int* data);    // waits for a key event by polling
    void (*pollc)(void* v, int on);
    void (*bell)(void* v, unsigned pitch, unsigned period, unsigned volume);   // may be null
};

struct wskbddev_attach_args {
    int console;
    const wskbd_mapdata* keymap;
    const wskbd_accessops* accessops;
    void* accesscookie;
};

// Locators of a row under a keyboard driver.
enum : int { WSKBDDEVCF_CONSOLE = 0, WSKBDDEVCF_MUX = 1, WSKBDDEVCF_NLOCS = 2 };

// Modifier bits.
enum : int {
    MOD_SHIFT_L = 0x1, MOD_SHIFT_R = 0x2, MOD_SHIFTLOCK = 0x4, MOD_CAPSLOCK = 0x8,
    MOD_CONTROL_L = 0x10, MOD_CONTROL_R = 0x20, MOD_META_L = 0x40, MOD_META_R = 0x80,
    MOD_MODESHIFT = 0x100, MOD_NUMLOCK = 0x200, MOD_COMPOSE = 0x400, MOD_HOLDSCREEN = 0x800,
    MOD_COMMAND = 0x1000, MOD_COMMAND1 = 0x2000, MOD_COMMAND2 = 0x4000,
    MOD_ANYSHIFT = 0x7, MOD_ANYCONTROL = 0x30, MOD_ANYMETA = 0xc0,
};
enum : int { WSKBD_META_ESC = 0x1 };       // translation flags

struct wskbd_softc;

struct wskbd_internal {                    // fields in this order
    wskbd_mapdata t_keymap;
    const wskbd_consops* t_consops;        // console keyboard only
    void* t_consaccesscookie;
    int t_modifiers;
    int t_composelen;                      // keysyms still wanted for a compose
    keysym_t t_composebuf[2];
    int t_flags;                           // WSKBD_META_ESC
    keysym_t t_symbols[2];                 // what the last translation produced
    wskbd_softc* t_sc;                     // none for a console keyboard not yet attached
};

struct wskbd_softc {
    wsevsrc sc_base;
    wskbd_internal* id;
    const wskbd_accessops* sc_accessops;
    void* sc_accesscookie;
    int sc_ledstate;                       // -1 forces the first update
    int sc_isconsole;
    wskbd_bell_data sc_bell_data;
    wskbd_keyrepeat_data sc_keyrepeat_data;
    int sc_repeating;                      // symbols being repeated, 0 none
    callout sc_repeat_ch;
    int sc_translating;
    wscons_keymap* sc_map;                 // attach's, freed by detach
    uint8_t sc_own_id;                     // id was allocated by attach (not the console's)
    int sc_maplen;
    uint32_t sc_layout;
    int sc_refcnt;                         // readers and ioctls in progress
    int sc_dying;
};

extern wskbd_internal wskbd_console_data;
extern device* wskbd_console_device;
extern int wskbd_console_initted;
extern wskbd_bell_data wskbd_default_bell_data;
extern wskbd_keyrepeat_data wskbd_default_keyrepeat_data;
extern cfdriver wskbd_cd;
extern const cfattach wskbd_ca;

int wskbd_match(device* parent, cfdata* cf, void* aux);
void wskbd_attach(device* parent, device* self, void* aux);
int wskbd_detach(device* self, int flags);
int wskbd_activate(device* self, int act);
int wskbddevprint(void* aux, const char* parent_name);
void wskbd_cnattach(const wskbd_consops* consops, void* conscookie, const wskbd_mapdata* mapdata);
void wskbd_cndetach();
// At the terminal level.
void wskbd_input(device* dev, int type, int value);
// Number of symbols produced (0-2), left in id->t_symbols.
int wskbd_translate(wskbd_internal* id, int type, int value);
void wskbd_update_layout(wskbd_internal* id, uint32_t layout);
void wskbd_holdscreen(wskbd_softc* sc, int hold);
int wskbd_cngetc(dev_t dev);
void wskbd_cnpollc(dev_t dev, int on);
void wskbd_cnbell(dev_t dev, unsigned pitch, unsigned period, unsigned volume);
int wskbd_pickfree();
device* wskbd_set_console_display(device* displaydv, wsmux_softc* mux);
[[nodiscard]] int wskbd_add_mux(int unit, wsmux_softc* mux);

// The event-source operations.
int wskbd_mux_open(wsevsrc* me, wseventvar* evp);
int wskbd_mux_close(wsevsrc* me);
int wskbd_do_ioctl(wsevsrc* me, uint32_t cmd, void* data, int flag, proc* p);
int wskbd_displayioctl(wsevsrc* me, uint32_t cmd, void* data, int flag, proc* p);
int wskbd_set_display(wsevsrc* me, wsmux_softc* mux);

// Device entries, character major 48; the minor number is the unit.
int wskbdopen(dev_t dev, int flags, int mode, proc* p);
int wskbdclose(dev_t dev, int flags, int mode, proc* p);
int wskbdread(dev_t dev, uio* uio, int flags);
int wskbdioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
int wskbdpoll(dev_t dev, int events, proc* p);
