// The PCI front end of the rtk driver: the RealTek RTL8129 and RTL8139 boards by vendor and
// product, with the chip type each carries.
#pragma once

#include <cstdint>

#include "bus/pci/pcivar.h"
#include "dev/nic/rtl81x9var.h"

struct rtk_pci_product {                   // a null name ends the table
    uint16_t rtk_vid;
    uint16_t rtk_did;
    int rtk_type;                          // RTK_8129 or RTK_8139
    const char* rtk_name;
};
extern const rtk_pci_product rtk_pci_products[];

extern const cfattach rtk_pci_ca;
extern cfdriver rtk_cd;

const rtk_pci_product* rtk_pci_find_product(const pci_attach_args* pa);
int rtk_pci_match(device* parent, cfdata* cf, void* aux);
void rtk_pci_attach(device* parent, device* self, void* aux);
