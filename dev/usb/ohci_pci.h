// The PCI front end of the ohci driver: any function of class serial bus, subclass USB,
// programming interface OHCI.
#pragma once

#include "bus/pci/pcivar.h"
#include "dev/usb/ohcivar.h"

struct intr_handler;

struct ohci_pci_softc {
    ohci_softc sc;                         // first: the controller
    pci_chipset_tag sc_pc;
    pci_tag sc_tag;
    intr_handler* sc_ih;
};

extern const cfattach ohci_pci_ca;
extern cfdriver ohci_cd;

int ohci_pci_match(device* parent, cfdata* cf, void* aux);
void ohci_pci_attach(device* parent, device* self, void* aux);
int ohci_pci_detach(device* self, int flags);
