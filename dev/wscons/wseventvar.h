// Event queues: fixed rings of 256 input events that user programs read and poll, and the
// event-source head that keyboards and input multiplexers share.
//
// Rules:
// - The indexes change at the terminal level (IPL_TTY); producers run in keyboard interrupts
//   or in event injection, readers sleep on the queue.
// - The opener may exit while a child still holds the device open: it is signalled only
//   while it is still on the all-process list.
// - wsevent_init may sleep (process context); the rest runs at any level up to IPL_TTY.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/select.h"
#include "core/subr_autoconf.h"
#include "dev/wscons/wsconsio.h"

struct proc;
struct uio;
struct wsmux_softc;

constexpr int WSEVENT_QSIZE = 256;

struct wseventvar {                        // fields in this order
    int get;                               // the next event to read, 0-255
    int put;                               // where the next event goes, 0-255
    select_info sel;
    proc* io;                              // the opener, sent SIGIO when asynchronous
    int wanted;                            // a reader sleeps on the queue
    int async;
    wscons_event* q;                       // WSEVENT_QSIZE events, none before init
};

// Empty when the indexes are equal; full when advancing put would reach get.
inline bool wsevent_empty(const wseventvar* ev) { return ev->get == ev->put; }
inline bool wsevent_full(const wseventvar* ev) { return (ev->put + 1) % WSEVENT_QSIZE == ev->get; }

// May sleep.
void wsevent_init(wseventvar* ev);
void wsevent_fini(wseventvar* ev);
// 0 or an error: 40 for a request smaller than one event, 35 empty and non-blocking.
[[nodiscard]] int wsevent_read(wseventvar* ev, uio* uio, int flags);
int wsevent_poll(wseventvar* ev, int events, proc* p);
// After adding events: the selecting process, a sleeping reader and, when asynchronous,
// the owner (SIGIO) learn of them. At IPL_TTY.
void wsevent_wakeup(wseventvar* ev);

// Operations of an event source.
struct wsevsrc;
struct event_source_ops {                  // slots in this order
    int type;                              // WSMUX_MOUSE, WSMUX_KBD, WSMUX_MUX
    int (*src_open)(wsevsrc* me, wseventvar* evp);
    int (*src_close)(wsevsrc* me);
    int (*src_ioctl)(wsevsrc* me, uint32_t cmd, void* data, int flag, proc* p);
    int (*src_display_ioctl)(wsevsrc* me, uint32_t cmd, void* data, int flag, proc* p);   // may be null
    int (*src_set_display)(wsevsrc* me, wsmux_softc* mux);                               // may be null
};

// The common head of keyboards and multiplexers.
struct wsevsrc {                           // fields in this order
    device me_dv;
    const event_source_ops* me_ops;
    wseventvar me_evar;                    // used when the device is opened directly
    wseventvar* me_evp;                    // the queue in use, or none
    device* me_dispdv;                     // the display it belongs to, or none
    wsmux_softc* me_parent;                // the multiplexer it belongs to, or none
    list_link<wsevsrc> me_next;            // on the parent's children
};
static_assert(offsetof(wsevsrc, me_dv) == 0);
