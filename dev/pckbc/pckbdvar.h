// The PC/AT keyboard behind the keyboard controller's slot 0: its records, the decoder of
// set-1 scan codes into key events, and its keyboard-layer operations.
//
// Key numbers: the scan code without its release bit (0x00-0x7f), 0x80 plus that for keys
// announced by 0xe0, and 0x7f for Pause.
//
// Rules:
// - The decoding state is per keyboard and changes only in the input handler (terminal level)
//   or in the polled console routines.
#pragma once

#include <cstdint>

#include "dev/pckbc/pckbcvar.h"
#include "dev/wscons/wskbd_keymap.h"

// Keyboard commands and answers.
constexpr uint8_t KBC_RESET = 0xff, KBC_SETTABLE = 0xf0, KBC_ENABLE = 0xf4, KBC_DISABLE = 0xf5,
                  KBC_MODEIND = 0xed;
constexpr int KBR_RSTDONE = 0xaa;
// LED bits of KBC_MODEIND.
constexpr int PCKBD_LED_SCROLL = 0x1, PCKBD_LED_NUM = 0x2, PCKBD_LED_CAPS = 0x4;

struct pckbd_internal {                    // fields in this order
    int t_isconsole;
    pckbc_internal* t_kbctag;
    int t_kbcslot;
    int t_lastchar;                        // key number last reported down, 0 none
    int t_extended;                        // 0xe0 seen
    int t_extended1;                       // 2 after 0xe1, 1 after 0xe1 and 0x1d / 0x9d
    struct pckbd_softc* t_sc;
};

struct pckbd_softc {
    device sc_dev;
    pckbd_internal* id;
    int sc_enabled;
    int sc_ledstate;                       // in the keyboard's LED-command encoding
    device* sc_wskbddev;
};

extern pckbd_internal pckbd_consdata;
extern const wskbd_mapdata pckbd_keymapdata;
extern cfdriver pckbd_cd;
extern const cfattach pckbd_ca;

int pckbdprobe(device* parent, cfdata* cf, void* aux);
void pckbd_attach(device* parent, device* self, void* aux);
[[nodiscard]] int pckbd_enable(void* v, int on);
void pckbd_set_leds(void* v, int leds);
int pckbd_ioctl(void* v, uint32_t cmd, void* data, int flag, proc* p);
// From pckbc_cnattach: the console keyboard on controller t's `slot`.
[[nodiscard]] int pckbd_cnattach(pckbc_internal* t, int slot);
void pckbd_cngetc(void* v, int* type, int* data);
void pckbd_cnpollc(void* v, int on);
void pckbd_cnbell(void* v, unsigned pitch, unsigned period, unsigned volume);
void pckbd_input(void* v, int data);
// 1 and the event when the byte completes one; 0 for prefixes and suppressed repeats.
int pckbd_decode(pckbd_internal* id, int datain, int* type, int* dataout);
[[nodiscard]] int pckbd_select_scancodes(pckbc_internal* t, int slot);
[[nodiscard]] int pckbd_init(pckbd_internal* id, pckbc_internal* t, int slot, int console);
int pckbd_is_console(pckbc_internal* t, int slot);
int pckbd_led_encode(int wskbd_leds);
int pckbd_led_decode(int pckbd_leds);
void pckbd_bell(unsigned pitch, unsigned period, unsigned volume, int poll);
void pckbd_hookup_bell(void (*fn)(void*, unsigned, unsigned, unsigned, int), void* arg);
