// The machine's ISA chipset record and the hook the ISA bus runs as it attaches.
//
// Rules:
// - One ISA bus at most: the hook panics at a second one.
#pragma once

#include "arch/i386/bus_space.h"
#include "bus/isa/isadmavar.h"

struct device;
struct isabus_attach_args;

// The machine's single ISA chipset record; it also holds the DMA controllers' state.
struct isa_chipset {
    isa_dma_state ic_dmastate;
};
extern isa_chipset i386_isa_chipset;

// Memory in the ISA hole (0xa0000-0xfffff) for boards that need a window there.
[[nodiscard]] int isa_mem_alloc(bus_space_tag t, bus_size_t size, bus_size_t align, bus_addr_t boundary,
                                int flags, bus_addr_t* addrp, bus_space_handle* bshp);
void isa_mem_free(bus_space_tag t, bus_space_handle bsh, bus_size_t size);

// Marks the ISA bus as seen (the root bus then offers no second one) and hands the bus the
// chipset record.
void isa_attach_hook(device* parent, device* self, isabus_attach_args* iba);
