// The NE2000 back end of the DP8390 core: NE1000 and NE2000 boards and their clones, whose
// buffer memory is reached only through the chip's remote DMA, a byte or a 16-bit word at
// a time through the board's data port. Detection, the station address from the address
// PROM, the remote-DMA hooks of the core, and the records of the ne driver's bus front ends
// (PCI, ISA, ISA Plug-and-Play).
//
// Board I/O layout: 32 ports, the DP8390 registers at 0-15 (identity register map), the
// board's ASIC at 16-31: its data port at ASIC offset 0, its reset port at 15.
//
// Rules:
// - Detection and attach run during autoconfiguration; the hooks at IPL_NET through the
//   core, one at a time: the remote-DMA engine is single.
// - Every wait on the remote DMA is a bounded poll.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "dev/nic/dp8390var.h"

struct intr_handler;

enum : int { NE2000_TYPE_UNKNOWN = 0, NE2000_TYPE_NE1000 = 1, NE2000_TYPE_NE2000 = 2 };

// The ASIC's registers, from the ASIC handle.
enum : uint32_t {
    NE2000_ASIC_OFFSET = 0x10,             // the ASIC sub-range in the board's ports
    NE2000_ASIC_NPORTS = 16,
    NE2000_NPORTS = 32,
    NE2000_ASIC_DATA = 0x00,               // remote DMA data port, bytes or words
    NE2000_ASIC_RESET = 0x0f,              // read it and write the value back: board reset
};

// Buffer memory (the chip's local addresses).
enum : int {
    NE1000_MEMSTART = 8192, NE1000_MEMSIZE = 8192,
    NE2000_MEMSTART = 16384, NE2000_MEMSIZE = 16384,
};

struct ne2000_softc {                      // fields in this order
    dp8390_softc sc_dp8390;
    bus_space_tag sc_asict;
    bus_space_handle sc_asich;
    int sc_type;                           // NE2000_TYPE_*; unknown: detect on attach
    intr_handler* sc_ih;                   // the front end's interrupt
};

// Autoconfiguration. The board type (0 none, NE1000, NE2000); the board is left stopped
// with its interrupt status cleared.
int ne2000_detect(bus_space_tag nict, bus_space_handle nich, bus_space_tag asict, bus_space_handle asich);
// 0 once the interface is attached; 1 after printing why not. `myea`: the station address
// the front end knows, or null to read the PROM.
[[nodiscard]] int ne2000_attach(ne2000_softc* nsc, const uint8_t* myea);
int ne2000_detach(ne2000_softc* nsc, int flags);

// Remote DMA, at IPL_NET or during autoconfiguration. An odd count is rounded up: `dst`
// must have room for one byte more.
void ne2000_readmem(bus_space_tag nict, bus_space_handle nich, bus_space_tag asict, bus_space_handle asich,
                    int src, uint8_t* dst, size_t amount, int useword);
// 0, or 1 when the chip never reported the DMA complete ("failed to complete" unless quiet).
int ne2000_writemem(bus_space_tag nict, bus_space_handle nich, bus_space_tag asict, bus_space_handle asich,
                    const uint8_t* src, int dst, size_t len, int useword, int quiet);

// The core's hooks.
int ne2000_test_mem(dp8390_softc* sc);
void ne2000_read_hdr(dp8390_softc* sc, int buf, dp8390_ring* hdr);
int ne2000_ring_copy(dp8390_softc* sc, int src, char* dst, uint16_t amount);
int ne2000_write_mbuf(dp8390_softc* sc, mbuf* m, int buf);

// ---- The ne driver's bus front ends (if_ne_pci.cc, if_ne_isa.cc, if_ne_isapnp.cc).
extern cfdriver ne_cd;
extern const cfattach ne_pci_ca, ne_isa_ca, ne_isapnp_ca;

int ne_pci_match(device* parent, cfdata* cf, void* aux);
void ne_pci_attach(device* parent, device* self, void* aux);
int ne_isa_match(device* parent, cfdata* cf, void* aux);
void ne_isa_attach(device* parent, device* self, void* aux);
int ne_isapnp_match(device* parent, cfdata* cf, void* aux);
void ne_isapnp_attach(device* parent, device* self, void* aux);

struct ne_pci_product {                    // a null name ends the table
    uint16_t vendor;
    uint16_t product;
    const char* name;
    // The hooks stored in the core record; null for none.
    int (*mediachange)(dp8390_softc* sc);
    void (*mediastatus)(dp8390_softc* sc, ifmediareq* req);
    void (*init_card)(dp8390_softc* sc);
    void (*media_init)(dp8390_softc* sc);
};
extern const ne_pci_product ne_pci_products[];
struct pci_attach_args;
const ne_pci_product* ne_pci_lookup(const pci_attach_args* pa);


// The ISA and Plug-and-Play front ends' common part, once the board's 32 ports are mapped
// at `nich`: the ASIC sub-range, detection and the board's name (an RTL8019 gets its media
// hooks), the back end's attach, then the interrupt on `irq` of type `ist`.
void ne_isa_attach_board(ne2000_softc* nsc, bus_space_tag nict, bus_space_handle nich, void* ic, int irq, int ist);
