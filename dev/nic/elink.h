// The 3Com ID port shared by the ISA Etherlink cards, the 3C507 and the token-ring probe:
// the once-per-bus global reset and the ID sequence that brings every listening card into
// its identification state.
//
// Rules:
// - Autoconfiguration context only. The list of buses whose ID port was reset is shared by
//   every caller, so a bus's cards see one global reset in the whole system; its entries
//   live as long as the system.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"

struct elink_done_bus {                    // 12 bytes: a bus whose ID port was reset
    list_link<elink_done_bus> ed_link;
    int ed_bus;                            // the ISA bus's unit number
};
static_assert(sizeof(elink_done_bus) == 12);
using elink_bus_list = list_head<elink_done_bus, &elink_done_bus::ed_link>;

// Buses whose ID port elink_reset has reset.
extern elink_bus_list elink_reset_buses;
// Whether `bus` is on `list`; records it (panicking with `nomem` when no entry can be had)
// and answers false the first time.
bool elink_bus_seen(elink_bus_list* list, int bus, const char* nomem);

// The global reset on the first call for `bus`, then the two idle writes on every call.
void elink_reset(bus_space_tag iot, bus_space_handle ioh, int bus);
// A word of the EEPROM of the card in the identification state, shifted out bit by bit
// (first bit 15) through reads of the ID port `width` bytes wide (1 or 2).
uint16_t elink_id_read_eeprom(bus_space_tag iot, bus_space_handle ioh, int word, int width);
// The 255 bytes of the ID sequence for the cards that answer to `poly`.
void elink_idseq(bus_space_tag iot, bus_space_handle ioh, uint8_t poly);
// The byte after `v` in the ID sequence of `poly`.
constexpr uint8_t elink_idseq_next(uint8_t v, uint8_t poly) {
    return static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? poly : 0));
}
static_assert(elink_idseq_next(0xff, 0xcf) == 0x31 && elink_idseq_next(0x31, 0xcf) == 0x62);
