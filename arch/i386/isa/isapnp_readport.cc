// The Plug-and-Play read port: a candidate is tried against the I/O reservations before it
// is used, so a port another device owns is never touched.
#include "bus/isa/isapnpvar.h"

#include "arch/i386/bus_space.h"
#include "core/extent.h"

int isapnp_map_readport(isapnp_softc* sc) {
    // Taken and given back at once: a failure means the port is another device's.
    int error = extent_alloc_region(ioport_ex, sc->sc_read_port, 1, EX_NOWAIT);
    if (error != 0) return error;
    (void)extent_free(ioport_ex, sc->sc_read_port, 1, EX_NOWAIT);
    sc->sc_read_ioh = sc->sc_read_port;
    return 0;
}

void isapnp_unmap_readport(isapnp_softc*) {}
