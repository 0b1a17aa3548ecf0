// The workstation console's records and ioctl commands that user programs share with the
// kernel: input events, event-source types and display parameters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/ioctl.h"

// One input event as read from an event queue.
struct wscons_event {                      // 16 bytes
    uint32_t type;                         // WSCONS_EVENT_*, or what was injected
    int32_t value;                         // the key number
    int32_t time_sec;
    int32_t time_nsec;
};
static_assert(sizeof(wscons_event) == 16 && offsetof(wscons_event, time_sec) == 8);
enum : uint32_t { WSCONS_EVENT_KEY_UP = 1, WSCONS_EVENT_KEY_DOWN = 2, WSCONS_EVENT_ALL_KEYS_UP = 3 };

// Event sources of a multiplexer.
enum : int32_t { WSMUX_MOUSE = 1, WSMUX_KBD = 2, WSMUX_MUX = 3 };

// Display parameters, read and set through the display driver.
struct display_param {                     // 32 bytes
    int32_t param;                         // 1 brightness, 2 contrast, 3 backlight
    int32_t min, max, curval;
    int32_t reserved[4];
};
static_assert(sizeof(display_param) == 32);
enum : int32_t { DISPLAY_PARAM_BRIGHTNESS = 1, DISPLAY_PARAM_CONTRAST = 2, DISPLAY_PARAM_BACKLIGHT = 3 };
constexpr uint32_t DISPLAY_GET_PARAMETER = ioc_iowr('W', 0x52, sizeof(display_param));
constexpr uint32_t DISPLAY_SET_PARAMETER = ioc_iowr('W', 0x53, sizeof(display_param));
static_assert(DISPLAY_GET_PARAMETER == 0xc0205752u && DISPLAY_SET_PARAMETER == 0xc0205753u);
