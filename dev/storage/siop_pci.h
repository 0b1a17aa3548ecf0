// The PCI front end of the siop driver: the Symbios product table and its lookup, the
// register window and on-board RAM mappings, the interrupt, and the bus-dependent part of
// every chip reset.
#pragma once

#include <cstdint>

#include "bus/pci/pcivar.h"
#include "dev/storage/siopvar.h"

struct intr_handler;

struct siop_pci_product {                  // a null name ends the table
    uint32_t product;
    uint8_t min_rev;
    const char* name;
    uint32_t features;                     // SF_* and the PCI bus options below
    uint8_t max_burst, max_offset, clock_divisor, clock_period;
    uint32_t ram_size;
};
// PCI bus options in the feature word: DMODE 0x08, 0x04, 0x02; DCNTL 0x80; CTEST3 0x01.
enum : uint32_t {
    SF_PCI_RL = 0x01000000, SF_PCI_RM = 0x02000000, SF_PCI_BOF = 0x04000000, SF_PCI_CLSE = 0x08000000,
    SF_PCI_WRIE = 0x10000000,
};
extern const siop_pci_product siop_pci_products[];

struct siop_pci_softc {                    // fields in this order
    siop_softc siop;
    pci_chipset_tag psc_pc;
    pci_tag psc_tag;
    intr_handler* psc_ih;
    const siop_pci_product* psc_pp;
    bus_addr_t psc_regs_addr;              // the register window's bus address
};

extern const cfattach siop_pci_ca;
extern cfdriver siop_cd;

const siop_pci_product* siop_pci_lookup(uint32_t id, int revision);
int siop_pci_match(device* parent, cfdata* cf, void* aux);
void siop_pci_attach(device* parent, device* self, void* aux);
// 1 when the chip is mapped and its interrupt established.
int siop_pci_common_attach(siop_pci_softc* psc, siop_softc* sc, pci_attach_args* pa, int (*intr)(void*));
void siop_pci_reset(siop_softc* sc);
