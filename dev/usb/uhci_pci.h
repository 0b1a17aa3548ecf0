// The PCI front end of the uhci driver: any PCI function of class serial bus, subclass USB,
// programming interface UHCI.
#pragma once

#include "bus/pci/pcivar.h"
#include "dev/usb/uhcivar.h"

struct intr_handler;

struct uhci_pci_softc {
    uhci_softc sc;                         // first: the controller's record
    pci_chipset_tag sc_pc;
    pci_tag sc_tag;
    intr_handler* sc_ih;                   // none until established
};

// Configuration registers the front end uses.
constexpr int PCI_UHCI_CBIO = 0x20;        // the I/O base address register
constexpr int PCI_UHCI_USBREV = 0x60;      // bits 0-7: the USB release
constexpr int PCI_UHCI_LEGSUP = 0xc0;      // legacy support
constexpr uint32_t PCI_UHCI_LEGSUP_USBPIRQDEN = 0x2000;   // USB interrupts routed, legacy emulation off

extern const cfattach uhci_pci_ca;
extern cfdriver uhci_cd;

int uhci_pci_match(device* parent, cfdata* cf, void* aux);
void uhci_pci_attach(device* parent, device* self, void* aux);
int uhci_pci_detach(device* self, int flags);
// The bus revision index of a USB release byte.
int uhci_pci_usbrev(uint32_t release);
