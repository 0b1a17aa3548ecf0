// The machine half of the Plug-and-Play bus: its fixed ports, used without reservation
// (other devices share their addresses).
#include "bus/isa/isapnpvar.h"

#include "arch/i386/bus_space.h"

int isapnp_map(isapnp_softc* sc) {
    sc->sc_addr_ioh = ISAPNP_ADDR;
    sc->sc_wrdata_ioh = ISAPNP_WRDATA;
    return 0;
}

void isapnp_unmap(isapnp_softc*) {}
