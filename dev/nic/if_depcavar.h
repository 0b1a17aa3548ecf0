// The DEPCA driver: the board device `depca` on ISA with its `le` child, an Am7990 whose
// memory is the board's own. The child reaches the board's ports and memory through its
// parent; its copy hooks move bytes in and out of the board memory one at a time.
//
// Rules: as lancevar.h; match and attach run during autoconfiguration.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "bus/isa/isavar.h"
#include "dev/nic/lancevar.h"

struct intr_handler;
struct isa_chipset;

struct depca_softc {                       // fields in this order
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_tag sc_memt;
    bus_space_handle sc_ioh;
    bus_space_handle sc_memh;
    bus_size_t sc_memsize;
    // Establishes the child's interrupt on the bus the board sits on; null on failure.
    intr_handler* (*sc_intr_establish)(depca_softc* sc, lance_softc* child);
    isa_chipset* sc_ic;
    int sc_irq;
};

struct le_depca_softc {                    // fields in this order
    lance_softc sc_am7990;                 // first: the common layer's record
    intr_handler* sc_ih;
};

struct depca_attach_args {                 // what the board offers its child
    const char* da_name;                   // "le"
};

extern const cfattach depca_isa_ca, le_depca_ca;
extern cfdriver depca_cd;

int depca_isa_match(device* parent, cfdata* cf, void* aux);
void depca_isa_attach(device* parent, device* self, void* aux);
intr_handler* depca_isa_intr_establish(depca_softc* sc, lance_softc* child);
void depca_attach(depca_softc* sc);
int depca_print(void* aux, const char* parent_name);
int le_depca_match(device* parent, cfdata* cf, void* aux);
void le_depca_attach(device* parent, device* self, void* aux);
// The station address after the PROM's signature, into `laddr` when given: 0, or -1 with
// "depca: address not found" printed.
int depca_readprom(bus_space_tag iot, bus_space_handle ioh, uint8_t* laddr);
uint16_t depca_rdcsr(lance_softc* sc, uint16_t port);
void depca_wrcsr(lance_softc* sc, uint16_t port, uint16_t val);
void depca_copytobuf(lance_softc* sc, const void* from, int off, int len);
void depca_copyfrombuf(lance_softc* sc, void* to, int off, int len);
void depca_zerobuf(lance_softc* sc, int off, int len);
// As le_isa_intredge.
int depca_intredge(void* arg);
