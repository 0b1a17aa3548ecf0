// Stand-ins of the keyboard layer until it is built: there is no keyboard.
#include "core/subr_autoconf.h"
#include "dev/wscons/wskbdvar.h"
#include "sys/errno.h"

[[gnu::weak]] int wskbd_pickfree() { return -1; }
[[gnu::weak]] device* wskbd_set_console_display(device*, wsmux_softc*) { return nullptr; }
[[gnu::weak]] int wskbd_add_mux(int, wsmux_softc*) { return ENXIO; }
