// The sf driver's PCI front end: the product table with its subsystem names.
#pragma once

#include <cstdint>

#include "bus/pci/pcivar.h"
#include "dev/nic/aic6915var.h"

struct sf_pci_product {                    // no name ends a table
    uint32_t spp_vendor;
    uint32_t spp_product;
    const char* spp_name;
    const sf_pci_product* spp_subsys;      // the boards by subsystem ID; null in those rows
};
extern const sf_pci_product sf_pci_products[];

extern const cfattach sf_pci_ca;
extern cfdriver sf_cd;
const sf_pci_product* sf_pci_lookup(const pci_attach_args* pa);
int sf_pci_match(device* parent, cfdata* cf, void* aux);
void sf_pci_attach(device* parent, device* self, void* aux);
