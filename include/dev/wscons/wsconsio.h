// The workstation console's records and ioctl commands that user programs share with the
// kernel: input events, the input multiplexer's device records, and the display's commands.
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
struct wsmux_device {                      // 8 bytes
    int32_t type;                          // WSMUX_*
    int32_t idx;                           // the unit; -1 for a keyboard: the first free one
};
static_assert(sizeof(wsmux_device) == 8);
constexpr int WSMUX_MAXDEV = 32;
struct wsmux_device_list {                 // 260 bytes
    int32_t ndevices;
    wsmux_device devices[WSMUX_MAXDEV];
};
static_assert(sizeof(wsmux_device_list) == 260);

constexpr uint32_t MUX_INJECT_EVENT = ioc_iow('W', 0x60, sizeof(wscons_event));
constexpr uint32_t MUX_ADD_DEVICE = ioc_iow('W', 0x61, sizeof(wsmux_device));
constexpr uint32_t MUX_REMOVE_DEVICE = ioc_iow('W', 0x62, sizeof(wsmux_device));
constexpr uint32_t MUX_LIST_DEVICES = ioc_iowr('W', 0x63, sizeof(wsmux_device_list));
static_assert(MUX_INJECT_EVENT == 0x80105760 && MUX_ADD_DEVICE == 0x80085761 &&
              MUX_REMOVE_DEVICE == 0x80085762 && MUX_LIST_DEVICES == 0xc1045763);


// Display modes.
enum : int32_t { WSDISPLAYIO_MODE_EMUL = 0, WSDISPLAYIO_MODE_MAPPED = 1 };

// Screens of a display, by index; the strings are user addresses of at most 16 bytes with
// their NUL, a null one meaning the default.
struct wsdisplay_addscreendata {           // 12 bytes
    int32_t idx;
    uint32_t screentype;                   // user address of the screen type's name
    uint32_t emul;                         // user address of the emulation's name
};
static_assert(sizeof(wsdisplay_addscreendata) == 12);
struct wsdisplay_delscreendata {           // 8 bytes
    int32_t idx;
    int32_t flags;                         // 1: delete even when open
};
static_assert(sizeof(wsdisplay_delscreendata) == 8);
// The font a screen is to use, by name (a user address of at most 16 bytes), or 0.
struct wsdisplay_usefontdata {             // 4 bytes
    uint32_t name;
};
static_assert(sizeof(wsdisplay_usefontdata) == 4);
constexpr int WSSCREEN_NAME_SIZE = 16;
constexpr int WSFONT_NAME_SIZE = 16;

constexpr uint32_t DISPLAY_GET_MODE = ioc_ior('W', 75, 4);
constexpr uint32_t DISPLAY_SET_MODE = ioc_iow('W', 76, 4);
constexpr uint32_t DISPLAY_LOAD_FONT = ioc_iow('W', 77, 40);
constexpr uint32_t DISPLAY_ADD_SCREEN = ioc_iow('W', 78, sizeof(wsdisplay_addscreendata));
constexpr uint32_t DISPLAY_DELETE_SCREEN = ioc_iow('W', 79, sizeof(wsdisplay_delscreendata));
constexpr uint32_t DISPLAY_USE_FONT = ioc_iow('W', 80, sizeof(wsdisplay_usefontdata));
static_assert(DISPLAY_GET_MODE == 0x4004574b && DISPLAY_SET_MODE == 0x8004574c &&
              DISPLAY_LOAD_FONT == 0x8028574d && DISPLAY_ADD_SCREEN == 0x800c574e &&
              DISPLAY_DELETE_SCREEN == 0x8008574f && DISPLAY_USE_FONT == 0x80045750);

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
