// The epic driver's PCI front end: the product and board-flag tables, and the record that
// adds the interrupt handle to the core's.
#pragma once

#include <cstdint>

#include "bus/pci/pcivar.h"
#include "dev/nic/smc83c170var.h"

struct intr_handler;

struct epic_pci_softc {                    // the core's record first
    epic_softc sc_epic;
    intr_handler* sc_ih;
};

struct epic_pci_product {                  // vendor 0x10b8; no name ends the table
    uint32_t ecp_prodid;
    const char* ecp_name;
};
extern const epic_pci_product epic_pci_products[];

struct epic_pci_subsys_info {              // by subsystem ID; 0xffffffff ends the table
    uint32_t subsysid;
    int flags;                             // EPIC_HAS_*
};
extern const epic_pci_subsys_info epic_pci_subsys_info_table[];

extern const cfattach epic_pci_ca;
extern cfdriver epic_cd;
const epic_pci_product* epic_pci_lookup(const pci_attach_args* pa);
int epic_pci_match(device* parent, cfdata* cf, void* aux);
void epic_pci_attach(device* parent, device* self, void* aux);
