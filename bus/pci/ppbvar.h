// PCI-PCI bridges: the driver that attaches the bus behind a bridge.
//
// Rules:
// - Start-up only. The child bus keeps a pointer to sc_tag: the softc is never freed.
#pragma once

#include "bus/pci/pcivar.h"

struct ppb_softc {
    device sc_dev;
    pci_chipset_tag sc_pc;
    pci_tag sc_tag;                        // the bridge's own tag, the child bus's bridge tag
};

extern const cfattach ppb_ca;

int ppb_match(device* parent, cfdata* cf, void* aux);
void ppb_attach(device* parent, device* self, void* aux);
int ppb_print(void* aux, const char* parent_name);
