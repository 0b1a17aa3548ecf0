// ISA Plug-and-Play: what the ISA bus calls before it probes its table rows.
#pragma once

struct isa_softc;

// Puts every Plug-and-Play card into the wait-for-key state with its card select number
// cleared, so that no card answers at the addresses legacy drivers probe.
void isapnp_isa_attach_hook(isa_softc* sc);
