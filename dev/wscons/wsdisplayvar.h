// The workstation display: what the keyboard layer calls of it.
#pragma once

#include <cstdint>

#include "core/types.h"

struct device;
struct wsevsrc;
struct display_param;

// Translated keyboard input for the focus screen.
void wsdisplay_kbdinput(device* dv, uint16_t ks);
void wsdisplay_kbdholdscreen(device* dv, int hold);
// 0 or an error; `waitok` 0: the switch may complete later.
int wsdisplay_switch(device* dv, int screen, int waitok);
// 0 resets the focus screen's emulation, 1 closes the screen.
void wsdisplay_reset(device* dv, int op);
int wsdisplay_param(device* dv, uint32_t cmd, display_param* dp);
// The console keyboard joins the console display's multiplexer: 0 or an error.
int wsdisplay_set_console_kbd(wsevsrc* src);
void wsdisplay_set_cons_kbd(int (*getc)(dev_t), void (*pollc)(dev_t, int),
                            void (*bell)(dev_t, unsigned, unsigned, unsigned));
void wsdisplay_unset_cons_kbd();

// Display parameters, 32 bytes, and their ioctls.
struct display_param {
    int32_t param;                         // 1 brightness, 2 contrast, 3 backlight
    int32_t min, max, curval;
    int32_t reserved[4];
};
static_assert(sizeof(display_param) == 32);
enum : int32_t { DISPLAY_PARAM_BRIGHTNESS = 1, DISPLAY_PARAM_CONTRAST = 2, DISPLAY_PARAM_BACKLIGHT = 3 };
constexpr uint32_t DISPLAY_GET_PARAMETER = 0xc0205752u;
constexpr uint32_t DISPLAY_SET_PARAMETER = 0xc0205753u;
