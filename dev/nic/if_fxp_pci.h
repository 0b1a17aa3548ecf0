// The PCI front end of the fxp driver: the Intel i8255x products, the chip name by revision,
// the configuration saved and restored around power changes, and the power states of chips
// with PCI power management (asleep while the interface is down).
#pragma once

#include <cstdint>

#include "bus/pci/pcivar.h"
#include "dev/nic/i82557var.h"

struct fxp_pci_softc {                     // fields in this order
    fxp_softc psc_fxp;
    pci_chipset_tag psc_pc;
    uint32_t psc_regs[5];                  // command/status, then 0x0c, 0x10, 0x14, 0x18
    pci_tag psc_tag;
    powerhook* psc_powerhook;
    int psc_pwrmgmt_csr_reg;               // the power-management control/status register
    uint32_t psc_pwrmgmt_csr;              // its saved value, state D0
};

struct fxp_pci_product {                   // a null name ends the table
    uint32_t fpp_prodid;
    const char* fpp_name;
};
extern const fxp_pci_product fxp_pci_products[];

extern const cfattach fxp_pci_ca;
extern cfdriver fxp_cd;

const fxp_pci_product* fxp_pci_find_product(const pci_attach_args* pa);
int fxp_pci_match(device* parent, cfdata* cf, void* aux);
void fxp_pci_attach(device* parent, device* self, void* aux);
int fxp_pci_enable(fxp_softc* sc);
void fxp_pci_disable(fxp_softc* sc);
void fxp_pci_restore_config(fxp_pci_softc* psc);
void fxp_pci_power(int why, void* arg);
