// The 3Com ID port routines; see elink.h.
#include "dev/nic/elink.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "dev/nic/elink3reg.h"

// Talks to the cards through offset 0 of the ID port handle alone. elink_reset asks elink_bus_seen
// whether this list already holds the bus and sends the global reset only if not. elink_idseq and
// elink_id_read_eeprom keep no state of their own.
constinit elink_bus_list elink_reset_buses = {nullptr};

bool elink_bus_seen(elink_bus_list* list, int bus, const char* nomem) {
    for (elink_done_bus* e = list->first; e != nullptr; e = elink_bus_list::next(e))
        if (e->ed_bus == bus) return true;
    auto* e = static_cast<elink_done_bus*>(malloc(sizeof(elink_done_bus), M_DEVBUF, M_NOWAIT | M_CANFAIL));
    // Going on without an entry would let a later call reset the same bus again.
    if (e == nullptr) panic("%s", nomem);
    e->ed_bus = bus;
    list->insert_head(e);
    return false;
}

void elink_reset(bus_space_tag iot, bus_space_handle ioh, int bus) {
    if (!elink_bus_seen(&elink_reset_buses, bus, "elink_reset: can't allocate state storage"))
        bus_space_write_1(iot, ioh, 0, ELINK_RESET);
    bus_space_write_1(iot, ioh, 0, ELINK_RESET_IDLE);
    bus_space_write_1(iot, ioh, 0, ELINK_RESET_IDLE);
}

void elink_idseq(bus_space_tag iot, bus_space_handle ioh, uint8_t poly) {
    // The start value is fixed; with poly 0xcf the bytes sent begin 0xff, 0x31, 0x62.
    uint8_t c = 0xff;
    for (int i = 0; i < 255; ++i) {
        bus_space_write_1(iot, ioh, 0, c);
        c = elink_idseq_next(c, poly);
    }
}

uint16_t elink_id_read_eeprom(bus_space_tag iot, bus_space_handle ioh, int word, int width) {
    bus_space_write_1(iot, ioh, 0, static_cast<uint8_t>(ELINK_ID_READ_EEPROM + word));
    delay(1000);
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        const uint32_t bit = width == 2 ? bus_space_read_2(iot, ioh, 0) : bus_space_read_1(iot, ioh, 0);
        v = static_cast<uint16_t>((v << 1) | (bit & 1));
    }
    return v;
}
