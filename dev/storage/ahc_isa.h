// The Adaptec AHA-284x front end of the ahc core (aic7770 on the VL bus): the EISA-style
// slot scan from the ISA bus, the board identifier, the board's serial EEPROM and attach.
//
// Rules:
// - Probe and attach run during autoconfiguration, cold.
// - One slot marker per ISA bus remembers the next slot a wildcard row probes; markers live
//   for the life of the system.
#pragma once

#include <cstdint>

#include "bus/isa/isavar.h"
#include "core/subr_autoconf.h"
#include "dev/storage/aic7xxxvar.h"

constexpr int AHC_ISA_MIN_SLOT = 1, AHC_ISA_MAX_SLOT = 14;
constexpr uint32_t AHC_ISA_IOSIZE = 0x100;
constexpr uint32_t ahc_isa_slot_base(int slot) { return static_cast<uint32_t>(slot) * 0x1000 + 0xc00; }

struct ahc_isa_softc {
    ahc_softc sc_ahc;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
};

// 1 and the 7-character identifier (NUL-terminated) when a board answers at the window.
int ahc_isa_idstring(bus_space_tag iot, bus_space_handle ioh, char* idstring);
int ahc_isa_match(isa_attach_args* ia, uint32_t iobase);
int ahc_isa_probe(device* parent, cfdata* cf, void* aux);
void ahc_isa_attach(device* parent, device* self, void* aux);
void ahc_isa_load_seeprom(ahc_softc* sc);
// The description of an accepted identifier, or null.
const char* ahc_isa_board_name(const char* idstring);

extern const cfattach ahc_isa_ca;
