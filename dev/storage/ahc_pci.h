// The PCI front end of the ahc core (aic7850 to aic7899 chips and the boards built on them):
// the identification table, the per-chip set-up routines, attach, the external SCB memory
// probe and the PCI error interrupt the core forwards.
//
// Rules:
// - Match and attach run during autoconfiguration.
// - ahc_pci_intr runs as the core's bus interrupt hook, at IPL_BIO.
#pragma once

#include <cstdint>

#include "bus/pci/pcivar.h"
#include "core/subr_autoconf.h"
#include "dev/storage/aic7xxxvar.h"

using ahc_pci_setup_fn = int (*)(pci_attach_args* pa, char* channel, uint32_t* chip, uint32_t* features,
                                 uint32_t* flags);

struct ahc_pci_identity {
    uint32_t id;                           // device id << 16 | vendor
    uint32_t id_mask;
    uint32_t subid;                        // subsystem id << 16 | subsystem vendor
    uint32_t subid_mask;
    const char* name;
    ahc_pci_setup_fn setup;
};
constexpr int AHC_PCI_NROWS = 53;
extern const ahc_pci_identity ahc_pci_ident_table[AHC_PCI_NROWS];

struct ahc_pci_busdata {                   // the core's bus data
    pci_chipset_tag pc;
    pci_tag tag;
    int device;
    int function;
};

const ahc_pci_identity* ahc_pci_lookup(uint32_t id, uint32_t subid);
int ahc_pci_match(device* parent, cfdata* cf, void* aux);
void ahc_pci_attach(device* parent, device* self, void* aux);
int ahc_pci_intr(ahc_softc* sc);
bool ahc_pci_ext_sram_present(ahc_softc* sc);
void ahc_pci_sram_config(ahc_softc* sc, bool enable, bool pcheck, bool fast);
void ahc_pci_probe_ext_sram(ahc_softc* sc);

extern const cfattach ahc_pci_ca;
extern cfdriver ahc_cd;
