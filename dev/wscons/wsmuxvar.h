// Input multiplexers and the event-source head shared by keyboards and multiplexers.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/wscons/wseventvar.h"

struct proc;
struct wsevsrc;
struct wsmux_softc;

// Event-source types.
enum : int { WSMUX_MOUSE = 1, WSMUX_KBD = 2, WSMUX_MUX = 3 };

struct event_source_ops {                  // slots in this order
    int type;
    int (*src_open)(wsevsrc* me, wseventvar* evp);
    int (*src_close)(wsevsrc* me);
    int (*src_ioctl)(wsevsrc* me, uint32_t cmd, void* data, int flag, proc* p);
    int (*src_display_ioctl)(wsevsrc* me, uint32_t cmd, void* data, int flag, proc* p);   // may be null
    int (*src_set_display)(wsevsrc* me, wsmux_softc* mux);                               // may be null
};

struct wsevsrc {                           // the head of keyboards and multiplexers; fields in this order
    device me_dv;
    const event_source_ops* me_ops;
    wseventvar me_evar;                    // its own queue, used when opened directly
    wseventvar* me_evp;                    // the queue in use, or none
    device* me_dispdv;                     // the display it belongs to, or none
    wsmux_softc* me_parent;                // the parent multiplexer, or none
    list_link<wsevsrc> me_next;            // in the parent's children
};

struct wsmux_softc {
    wsevsrc sc_base;
    tailq_head<wsevsrc, &wsevsrc::me_next> sc_cld;
};

wsmux_softc* wsmux_getmux(int n);
[[nodiscard]] int wsmux_attach_sc(wsmux_softc* mux, wsevsrc* me);
void wsmux_detach_sc(wsevsrc* me);
