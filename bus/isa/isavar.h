// The ISA bus as its drivers see it: what each driver's match and attach receive.
//
// Rules:
// - Attach arguments live for the match and attach of one configuration row; a match may
//   write back the resources its probe found.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"

struct bus_dma_tag;

struct isa_io {
    int32_t ir_addr;
    int32_t ir_size;
};
struct isa_iomem {
    int32_t ir_addr;
    int32_t ir_size;
};
struct isa_irq {
    int32_t ir_irq;
};
struct isa_drq {
    int32_t ir_drq;
};

constexpr int32_t ISACF_PORT_DEFAULT = -1, ISACF_IRQ_DEFAULT = -1, ISACF_DRQ_DEFAULT = -1;

// What each ISA driver receives, in this order. -1 is unknown, or any, in every address and
// number field.
struct isa_attach_args {
    bus_space_tag ia_iot;                  // ports (0)
    bus_space_tag ia_memt;                 // memory (1)
    bus_dma_tag* ia_dmat;
    void* ia_ic;                           // the chipset handle
    const char* ia_pnpname;                // null for rows of the configuration table
    const char* const* ia_pnpcompatnames;
    isa_io* ia_io;
    int32_t ia_nio;
    isa_iomem* ia_iomem;
    int32_t ia_niomem;
    isa_irq* ia_irq;
    int32_t ia_nirq;
    isa_drq* ia_drq;
    int32_t ia_ndrq;
};
