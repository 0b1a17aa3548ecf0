// The workstation keyboard: what the display layer and the input multiplexer call.
#pragma once

struct device;
struct wsmux_softc;

// The first keyboard unit without a display, or -1.
int wskbd_pickfree();
// The console keyboard joins this display's multiplexer: the keyboard, or none.
device* wskbd_set_console_display(device* displaydv, wsmux_softc* mux);
// Keyboard unit joins the multiplexer: 0 or an error.
int wskbd_add_mux(int unit, wsmux_softc* mux);
