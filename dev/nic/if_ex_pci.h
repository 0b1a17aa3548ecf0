// The ex driver's PCI front end: the product table with each board's configuration flags,
// and the record that adds the function status window to the core's.
#pragma once

#include <cstdint>

#include "bus/pci/pcivar.h"
#include "dev/nic/elinkxlvar.h"

struct ex_pci_softc {                      // the core's record first
    ex_softc sc_ex;
    bus_space_tag sc_funct;                // the function status window
    bus_space_handle sc_funch;
};

struct ex_pci_product {                    // a row of the product table; no name ends it
    uint32_t epp_prodid;                   // the PCI product, vendor 0x10b7
    int epp_flags;                         // EX_CONF_*
    const char* epp_name;
};
extern const ex_pci_product ex_pci_products[];

extern const cfattach ex_pci_ca;
extern cfdriver ex_cd;
const ex_pci_product* ex_pci_find_product(const pci_attach_args* pa);
int ex_pci_match(device* parent, cfdata* cf, void* aux);
void ex_pci_attach(device* parent, device* self, void* aux);
void ex_pci_intr_ack(ex_softc* sc);
