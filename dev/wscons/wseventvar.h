// Event queues of the workstation console's input devices: rings of 256 events read with
// read and watched with poll.
#pragma once

#include <cstdint>

#include "core/select.h"

struct proc;
struct uio;

// Event types: key up, key down, all keys up.
enum : uint32_t { WSCONS_EVENT_KEY_UP = 1, WSCONS_EVENT_KEY_DOWN = 2, WSCONS_EVENT_ALL_KEYS_UP = 3 };

struct wscons_event {                      // 16 bytes, user-visible
    uint32_t type;
    int32_t value;
    int32_t time_sec;
    int32_t time_nsec;
};
static_assert(sizeof(wscons_event) == 16);

constexpr int WSEVENT_QSIZE = 256;

struct wseventvar {                        // fields in this order
    int get;                               // read index, 0-255
    int put;                               // write index, 0-255
    select_info sel;
    proc* io;                              // the opener
    int wanted;                            // a reader sleeps
    int async;                             // send SIGIO to the opener
    wscons_event* q;                       // WSEVENT_QSIZE events
};

void wsevent_init(wseventvar* ev);
void wsevent_fini(wseventvar* ev);
[[nodiscard]] int wsevent_read(wseventvar* ev, uio* uio, int flags);
int wsevent_poll(wseventvar* ev, int events, proc* p);
// After events were added: wakes the select record, a sleeping reader, and SIGIO when asynchronous.
void wsevent_wakeup(wseventvar* ev);
