// The ef driver: the 3Com 3C507 front end of the i82586 core, its registers and its
// per-bus record of the boards the ID port activated.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "dev/nic/i82586var.h"

constexpr uint32_t EF_IOSIZE = 16;
// Registers.
enum : uint32_t { EF_CTRL = 0x06, EF_ICTRL = 0x0a, EF_ATTN = 0x0b, EF_MEDIA = 0x0d, EF_MEMCTRL = 0x0e, EF_IRQ = 0x0f };
constexpr uint8_t EF_CTRL_RESET = 0x20, EF_CTRL_NORMAL = 0x85, EF_CTRL_BANK2 = 0x82, EF_CTRL_IEN = 0x04;
constexpr uint8_t EF_MEMCTRL_UNUSABLE = 0x20;

struct ef_softc {
    i82586_softc sc_ie;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    intr_handler* sc_intrhand;
    int sc_rev;
    int sc_tp;
};

enum : int { EF_SLOT_FREE = 0, EF_SLOT_FOUND = 1, EF_SLOT_TAKEN = 2 };
struct ef_card {
    int port, maddr, msize, irq;
    int state;
};
struct ef_bus_state {                      // one per ISA bus, for the system's life
    list_link<ef_bus_state> link;
    device* bus;
    int active;                            // 1 after the probe's activation, 2 after attach's
    ef_card cards[8];
};
using ef_bus_list = list_head<ef_bus_state, &ef_bus_state::link>;
extern ef_bus_list ef_buses;

extern const cfattach ef_ca;
extern cfdriver ef_cd;
int ef_isa_probe(device* parent, cfdata* cf, void* aux);
void ef_isa_attach(device* parent, device* self, void* aux);
