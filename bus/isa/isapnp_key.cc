// The Plug-and-Play initiation key, and the reset of every card when the ISA bus attaches.
// Apart from the rest of the bus, which the ISA bus does not otherwise need.
#include "bus/isa/isapnpvar.h"

#include "arch/i386/clock.h"
#include "bus/isa/isavar.h"

void isapnp_init(isapnp_softc* sc) {
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, 0);
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, 0);
    uint8_t v = ISAPNP_LFSR_INIT;
    for (int i = 0; i < 32; ++i) {
        bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, v);
        v = isapnp_lfsr_next(v);
    }
}

void isapnp_isa_attach_hook(isa_softc* isa) {
    isapnp_softc sc{};
    sc.sc_iot = isa->sc_iot;
    if (isapnp_map(&sc) != 0) return;
    isapnp_init(&sc);
    isapnp_write_reg(&sc, ISAPNP_CONFIG_CONTROL, ISAPNP_CC_WAIT_FOR_KEY);
    delay(2000);
    isapnp_unmap(&sc);
}
