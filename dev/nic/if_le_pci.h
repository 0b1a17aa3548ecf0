// The PCI front end of the LANCE driver: the AMD PCnet-PCI run as an Am79900 (16-byte
// descriptors, 32-bit addresses) in 16 KB of host memory it reaches by DMA, with its port and
// full-duplex choices made through the bus configuration registers.
//
// Rules: as lancevar.h; attach runs during autoconfiguration.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "bus/pci/pcivar.h"
#include "dev/nic/lancevar.h"

struct intr_handler;

// The chip's ports in its 16-bit mode, as offsets from the I/O base.
enum : int { PCNET_PCI_RDP = 0x10, PCNET_PCI_RAP = 0x12, PCNET_PCI_BDP = 0x16 };
constexpr uint32_t LE_PCI_MEMSIZE = 16384;

struct le_pci_softc {                      // fields in this order
    lance_softc sc_am79900;                // first: the common layer's record
    intr_handler* sc_ih;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmam;
    int sc_rap, sc_rdp;                    // PCNET_PCI_RAP and PCNET_PCI_RDP
    uint32_t sc_currentmedia;              // the media word programmed into the chip
};

// The media the card offers, the first the default.
extern const uint32_t le_pci_media[6];

extern const cfattach le_pci_ca;
int le_pci_match(device* parent, cfdata* cf, void* aux);
void le_pci_attach(device* parent, device* self, void* aux);
uint16_t le_pci_rdcsr(lance_softc* sc, uint16_t port);
void le_pci_wrcsr(lance_softc* sc, uint16_t port, uint16_t val);
int le_pci_mediachange(lance_softc* sc);
