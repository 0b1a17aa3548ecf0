// The root bus: decides which system buses exist and attaches each of them.
//
// Rules:
// - Attaches once, from configure, during the cold phase; its children attach synchronously.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"

struct bus_dma_tag;

// What the root bus hands each child; the rest of the record depends on the bus.
struct mainbus_attach_args {
    const char* mba_busname;               // "pci", "eisa" or "isa"
};

struct eisabus_attach_args {
    const char* eba_busname;               // "eisa"
    bus_space_tag eba_iot;
    bus_space_tag eba_memt;
};

// What the ISA bus receives from the root bus or the PCI-ISA bridge.
struct isabus_attach_args {
    const char* iba_busname;               // "isa"
    bus_space_tag iba_iot;
    bus_space_tag iba_memt;
    bus_dma_tag* iba_dmat;                 // bounces above 16 MB
    void* iba_ic;                          // the ISA chipset handle
};

// Set when any ISA bus attaches: the root bus then offers no second one.
extern int isa_has_been_seen;

extern const cfattach mainbus_ca;

int mainbus_match(device* parent, cfdata* cf, void* aux);
void mainbus_attach(device* parent, device* self, void* aux);
int mainbus_print(void* aux, const char* parent_name);
