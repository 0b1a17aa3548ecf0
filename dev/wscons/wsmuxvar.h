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

struct proc;
struct uio;

struct wsmux_softc {
    wsevsrc sc_base;
    tailq_head<wsevsrc, &wsevsrc::me_next> sc_cld;   // the children
};

constexpr int WSMUX_MAJOR = 65;
constexpr uint32_t WSMUX_CTLDEV = 0x80;
constexpr uint32_t WSMUX_NUMMASK = 0x7f;

extern wsmux_softc** mux_table;
extern int mux_count;
extern const event_source_ops wsmux_srcops;
extern cfdriver wsmux_cd;

void wsmux_pseudo_attach(int count);
// Multiplexer n (n AND 0x7f), made when missing; none on memory shortage.
wsmux_softc* wsmux_getmux(int n);
wsmux_softc* wsmux_create(const char* name, int unit);
[[nodiscard]] int wsmux_attach_sc(wsmux_softc* sc, wsevsrc* me);
void wsmux_detach_sc(wsevsrc* me);
[[nodiscard]] int wsmux_add_mux(int unit, wsmux_softc* muxsc);
int wsmux_set_display(wsmux_softc* sc, device* displaydv);
int wsmux_do_ioctl(wsevsrc* me, uint32_t cmd, void* data, int flags, proc* p);
int wsmux_do_displayioctl(wsevsrc* me, uint32_t cmd, void* data, int flags, proc* p);

int wsmuxopen(dev_t dev, int flags, int mode, proc* p);
int wsmuxclose(dev_t dev, int flags, int mode, proc* p);
int wsmuxread(dev_t dev, uio* uio, int flags);
int wsmuxioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
int wsmuxpoll(dev_t dev, int events, proc* p);
