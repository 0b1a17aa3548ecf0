// The input multiplexer: one event queue and one display link in front of several event
// sources (keyboards, other multiplexers). Every display owns one; multiplexers are made on
// demand and never destroyed (character major 65; minor bits 0-6 the number, bit 7 the
// control device).
//
// Rules:
// - The child lists and the queues in use change in process context at the terminal level.
// - A source belongs to at most one multiplexer; no multiplexer is its own ancestor.
#pragma once

#include <cstdint>

#include "dev/wscons/wseventvar.h"

struct wsmux_softc {
    wsevsrc sc_base;
    tailq_head<wsevsrc, &wsevsrc::me_next> sc_cld;   // the children
};

// Multiplexer n (n AND 0x7f), made when missing; none on memory shortage.
wsmux_softc* wsmux_getmux(int n);
[[nodiscard]] int wsmux_attach_sc(wsmux_softc* sc, wsevsrc* me);
void wsmux_detach_sc(wsevsrc* me);
