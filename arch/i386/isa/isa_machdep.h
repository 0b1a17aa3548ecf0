// The machine's ISA chipset record and the hook the ISA bus runs as it attaches.
//
// Rules:
// - One ISA bus at most: the hook panics at a second one.
#pragma once

#include "bus/isa/isadmavar.h"

struct device;
struct isabus_attach_args;

// The machine's single ISA chipset record; it also holds the DMA controllers' state.
struct isa_chipset {
    isa_dma_state ic_dmastate;
};
extern isa_chipset i386_isa_chipset;

// Marks the ISA bus as seen (the root bus then offers no second one) and hands the bus the
// chipset record.
void isa_attach_hook(device* parent, device* self, isabus_attach_args* iba);
