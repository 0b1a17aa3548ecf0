// The ISA bus: its children are the configuration rows under "isa", each probed at the
// resources its locators name; the record each ISA driver receives.
//
// Rules:
// - One ISA bus at most; its children attach during the cold start, in table order.
// - A driver's match routine probes the hardware at the record's resources and may replace
//   them with what it found (the attach line prints the record as the match left it).
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"

struct bus_dma_tag;
struct isa_chipset;

// -1 in any field below: unknown, or any (the configuration table's wildcard).
constexpr int ISACF_PORT_DEFAULT = -1, ISACF_IRQ_DEFAULT = -1, ISACF_DRQ_DEFAULT = -1;
struct isa_io {
    int ir_addr;
    int ir_size;
};
struct isa_iomem {
    int ir_addr;
    int ir_size;
};
struct isa_irq {
    int ir_irq;
};
struct isa_drq {
    int ir_drq;
};

// What each ISA driver receives; fields in this order.
struct isa_attach_args {
    bus_space_tag ia_iot;                  // ports (0)
    bus_space_tag ia_memt;                 // memory (1)
    bus_dma_tag* ia_dmat;                  // the ISA DMA tag
    isa_chipset* ia_ic;
    const char* ia_pnpname;                // null for rows of the configuration table
    const char* const* ia_pnpcompatnames;  // null likewise
    isa_io* ia_io;
    int ia_nio;
    isa_iomem* ia_iomem;
    int ia_niomem;
    isa_irq* ia_irq;
    int ia_nirq;
    isa_drq* ia_drq;
    int ia_ndrq;
    uint32_t ia_aux = 0;                   // driver-private: what a match hands its attach
};

// Locators of a row under "isa", in this order.
enum : int {
    ISACF_PORT = 0,
    ISACF_SIZE = 1,
    ISACF_IOMEM = 2,
    ISACF_IOSIZ = 3,
    ISACF_IRQ = 4,
    ISACF_DRQ = 5,
    ISACF_DRQ2 = 6,
    ISACF_NLOCS = 7,
};

// A device known before the table is searched (none on this machine).
struct isa_knowndev {
    list_link<isa_knowndev> ik_list;
    isa_attach_args ik_args;
    device* ik_claimedby;
};
using isa_knowndev_list = tailq_head<isa_knowndev, &isa_knowndev::ik_list>;

struct isa_softc {
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_tag sc_memt;
    bus_dma_tag* sc_dmat;
    isa_chipset* sc_ic;
    isa_knowndev_list sc_knowndevs;
    int sc_dynamicdevs;                    // keep the known list after attach (0)
};

extern const cfattach isa_ca;

int isa_match(device* parent, cfdata* cf, void* aux);
void isa_attach(device* parent, device* self, void* aux);
int isa_search(device* parent, cfdata* cf, void* aux);
int isa_print(void* aux, const char* parent_name);
int isa_submatch(device* parent, cfdata* cf, void* aux);
// "none", "pulsed", "edge-triggered", "level-triggered" for IST_*.
const char* isa_intr_typename(int type);
