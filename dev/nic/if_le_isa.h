// The ISA front ends of the LANCE driver for the bus-mastering boards, the Novell NE2100 and
// the BICC Isolan: each board is a device of its own (`nele`, `bicc`) with one `le` child,
// an Am7990 that reaches 16 KB of host memory below 16 MB through an ISA DMA channel in
// cascade mode.
//
// Rules: as lancevar.h; match and attach run during autoconfiguration.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "bus/isa/isavar.h"
#include "dev/nic/lancevar.h"

struct intr_handler;

struct le_isa_params {                     // one board
    const char* name;
    int iosize;                            // ports
    int rap, rdp;                          // register address and data ports
    int macstart, macstride;               // station address PROM: first port, step
};
extern const le_isa_params ne2100_params;
extern const le_isa_params bicc_params;

// Bit 0 of a board row's flags: the DMA channel may be left open (no channel is used then).
constexpr int LE_ISA_FLAG_NODRQ = 0x1;
constexpr uint32_t LE_ISA_MEMSIZE = 16384;

struct le_isa_softc {                      // fields in this order
    lance_softc sc_am7990;                 // first: the common layer's record
    intr_handler* sc_ih;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmam;
    int sc_rap, sc_rdp;
};

extern const cfattach nele_ca, bicc_ca, le_nele_ca, le_bicc_ca;
extern cfdriver nele_cd, bicc_cd;

int nele_match(device* parent, cfdata* cf, void* aux);
int bicc_match(device* parent, cfdata* cf, void* aux);
void nele_bicc_attach(device* parent, device* self, void* aux);
int le_isa_match(device* parent, cfdata* cf, void* aux);
void le_nele_attach(device* parent, device* self, void* aux);
void le_bicc_attach(device* parent, device* self, void* aux);
// The board at the attach arguments' port answers as a LANCE: 1, with the arguments
// rewritten to the resources it uses, or 0.
int le_isa_probe(isa_attach_args* ia, const le_isa_params* p, int flags);
void le_isa_attach(device* parent, le_isa_softc* lesc, isa_attach_args* ia, const le_isa_params* p);
// The LANCE test of the ISA probes: told to stop, a LANCE reads back exactly the stop bit in
// CSR0. Leaves CSR0 selected.
bool le_isa_chip_answers(bus_space_tag iot, bus_space_handle ioh, bus_size_t rap, bus_size_t rdp);
uint16_t le_isa_rdcsr(lance_softc* sc, uint16_t port);
void le_isa_wrcsr(lance_softc* sc, uint16_t port, uint16_t val);
// The edge-triggered interrupt: the chip is served until it stops interrupting, at most
// LE_INTR_ROUNDS times. 1 when it had interrupted.
int le_isa_intredge(void* arg);
