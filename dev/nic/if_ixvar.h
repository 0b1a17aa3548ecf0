// The ix driver: the Intel EtherExpress 16 front end of the i82586 core. Board memory is
// reached through a window in the ISA hole or, when the board's memory cannot be mapped
// there, through the read and write pointers and the data port of its I/O window.
#pragma once

#include <cstdint>

#include "dev/nic/i82586var.h"

constexpr uint32_t IX_IOSIZE = 16;
enum : uint32_t {
    IX_DATAPORT = 0x00, IX_WRITEPTR = 0x02, IX_READPTR = 0x04, IX_ATTN = 0x06, IX_IRQ = 0x07, IX_MEMDEC = 0x0a,
    IX_MCTRL = 0x0b, IX_MPCTRL = 0x0c, IX_ECTRL = 0x0d, IX_EEPROM = 0x0e, IX_ID_PORT = 0x0f, IX_MECTRL = 0x0f,
};
constexpr uint8_t IX_IRQ_ENABLE = 0x08;
constexpr uint8_t IX_EESK = 0x01, IX_EECS = 0x02, IX_EEDI = 0x04, IX_EEDO = 0x08, IX_RESET_ASIC = 0x40,
                  IX_RESET_586 = 0x80;
constexpr uint16_t IX_ID = 0xbaba;         // auto-identification and EEPROM checksum
constexpr int IX_EEPROM_WORDS = 64;

struct ix_softc {
    i82586_softc sc_ie;
    bus_space_tag sc_regt;
    bus_space_handle sc_regh;
    int use_pio;
    uint8_t irq_encoded;
    intr_handler* sc_ih;
};

extern const int ix_irq_map[8];
extern const cfattach ix_ca;
extern cfdriver ix_cd;
int ix_match(device* parent, cfdata* cf, void* aux);
void ix_attach(device* parent, device* self, void* aux);
uint16_t ix_eeprom_read(bus_space_tag t, bus_space_handle h, int location);
