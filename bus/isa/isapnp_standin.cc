// Stand-in until the Plug-and-Play bus exists: no card is ever woken, so there is nothing to
// put back to sleep.
#include "bus/isa/isapnpvar.h"

__attribute__((weak)) void isapnp_isa_attach_hook(isa_softc*) {}
