// The workstation display layer: what the keyboard layer calls of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/subr_autoconf.h"
#include "core/types.h"
#include "dev/wscons/wsconsio.h"

struct wsevsrc;

[[nodiscard]] int wsdisplay_switch(device* dev, int no, int waitok);

// ---- For the keyboard (at the terminal level).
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
