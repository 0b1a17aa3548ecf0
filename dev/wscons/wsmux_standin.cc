// Stand-ins for the event queues and input multiplexers until they are built: no multiplexer
// exists, and a queue holds no ring.
#include "dev/wscons/wsmuxvar.h"

#include "sys/errno.h"

__attribute__((weak)) wsmux_softc* wsmux_getmux(int) { return nullptr; }
__attribute__((weak)) int wsmux_attach_sc(wsmux_softc*, wsevsrc*) { return EINVAL; }
__attribute__((weak)) void wsmux_detach_sc(wsevsrc*) {}
__attribute__((weak)) void wsevent_init(wseventvar* ev) { ev->get = ev->put = 0; ev->q = nullptr; }
__attribute__((weak)) void wsevent_fini(wseventvar* ev) { ev->q = nullptr; }
__attribute__((weak)) int wsevent_read(wseventvar*, uio*, int) { return EIO; }
__attribute__((weak)) int wsevent_poll(wseventvar*, int, proc*) { return 0; }
__attribute__((weak)) void wsevent_wakeup(wseventvar*) {}
