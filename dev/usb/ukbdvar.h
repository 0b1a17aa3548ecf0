// The USB keyboard: a child of the HID multiplexer whose report id describes a keyboard
// application collection. Each input report is decoded against the previous one into
// key-down and key-up events of USB keyboard usage ids (page 7) for the keyboard layer; the
// three lock LEDs are driven by output reports; as the console keyboard it polls its bus.
//
// Rules:
// - ukbd_intr runs at IPL_USB; events reach wskbd_input at IPL_TTY, or fill the poll buffer
//   while ukbd_cngetc polls (only it sets the polling flag).
// - With the debounce quirk a report is held for hz / 50 ticks and a newer one replaces it;
//   detach stops the held decode.
#pragma once

#include <cstdint>

#include "core/callout.h"
#include "dev/usb/hid.h"
#include "dev/usb/uhidev.h"
#include "dev/wscons/wskbd_keymap.h"

struct proc;

constexpr int UKBD_MAX_MODIFIERS = 8;
constexpr int UKBD_MAX_KEYCODES = 6;
constexpr int UKBD_NPOLLCHARS = 20;        // 8 modifiers and 6 releases and 6 presses
constexpr uint8_t UKBD_KEY_ERROR = 0x01;   // the keyboard's roll-over error state
constexpr uint16_t UKBD_RELEASE = 0x100;   // in an event word: the key went up

struct ukbd_data {                         // one decoded report
    uint32_t modifiers;                    // bit i: modifier field i pressed
    uint8_t keycode[8];                    // the first sc_nkeycode used
};

struct ukbd_softc {
    uhidev sc_hdev;
    ukbd_data sc_ndata;                    // being decoded
    ukbd_data sc_odata;                    // the previous report
    hid_location sc_modloc[UKBD_MAX_MODIFIERS];
    int sc_nmod;
    uint32_t sc_mods[UKBD_MAX_MODIFIERS];  // 1 << i
    uint8_t sc_modcode[UKBD_MAX_MODIFIERS];   // key number of modifier i
    hid_location sc_keycodeloc;            // size 8, at most 6, byte-aligned
    int sc_nkeycode;                       // 0 until an array was found
    int sc_enabled;
    int sc_console_keyboard;
    int sc_debounce;
    callout sc_delay;                      // the held report's decode
    ukbd_data sc_data;                     // the held report
    callout sc_rawrepeat_ch;               // initialised, never armed
    hid_location sc_numloc, sc_capsloc, sc_scroloc;   // output fields; usable when size is 1
    int sc_leds;                           // WSKBD_LED_* bits
    device* sc_wskbddev;
    int sc_polling;
    int sc_npollchar;
    uint16_t sc_pollchars[UKBD_NPOLLCHARS];
    uint8_t sc_dying;
};

extern int ukbd_is_console;                // the next keyboard to attach becomes the console's
extern const wskbd_mapdata ukbd_keymapdata;
extern cfdriver ukbd_cd;
extern const cfattach ukbd_ca;

int ukbd_match(device* parent, cfdata* cf, void* aux);
void ukbd_attach(device* parent, device* self, void* aux);
int ukbd_detach(device* self, int flags);
int ukbd_activate(device* self, int act);
// Null, or why the descriptor has no usable keyboard fields.
const char* ukbd_parse_desc(ukbd_softc* sc);
// The interrupt callback, at IPL_USB.
void ukbd_intr(uhidev* addr, void* ibuf, uint32_t len);
// Decodes report `ud` against the previous one.
void ukbd_decode(ukbd_softc* sc, const ukbd_data* ud);
[[nodiscard]] int ukbd_enable(void* v, int on);
void ukbd_set_leds(void* v, int leds);
int ukbd_ioctl(void* v, uint32_t cmd, void* data, int flag, proc* p);
void ukbd_cngetc(void* v, int* type, int* data);
void ukbd_cnpollc(void* v, int on);
int ukbd_cnattach();
