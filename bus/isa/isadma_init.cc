// Setting up the 8237 DMA controllers: their ports are mapped once, by the first ISA bus.
//
// Kept apart from the transfer routines of isadma.cc so that drivers which only start and
// finish transfers do not bring the port-mapping code along.
//
// Rules:
// - Runs during configuration; a second call must name the same tags.
#include "bus/isa/isadmavar.h"

#include "core/kprintf.h"

void _isa_dmainit(isa_dma_state* ids, bus_space_tag bst, bus_dma_tag* dmat, device* dev) {
    ids->ids_dev = dev;
    if (ids->ids_initialized) {
        if (ids->ids_bst != bst || ids->ids_dmat != dmat) panic("_isa_dmainit: inconsistent ISA tags");
        return;
    }
    ids->ids_bst = bst;
    ids->ids_dmat = dmat;
    if (i386_memio_map(bst, 0x00, 16, 0, &ids->ids_dma1h) != 0)
        panic("_isa_dmainit: unable to map DMA controller #1");
    if (i386_memio_map(bst, 0xc0, 32, 0, &ids->ids_dma2h) != 0)
        panic("_isa_dmainit: unable to map DMA controller #2");
    if (i386_memio_map(bst, 0x80, 15, 0, &ids->ids_dmapgh) != 0)
        panic("_isa_dmainit: unable to map DMA page registers");
    ids->ids_masked = 0xff;
    for (int chan = 0; chan < ISA_NDRQ; ++chan)
        if (ids->ids_maxsize[chan] == 0) ids->ids_maxsize[chan] = chan < 4 ? 0x10000 : 0x20000;
    ids->ids_initialized = 1;
    // Channel 4 carries the first controller.
    if (_isa_dmacascade(ids, 4) != 0) panic("_isa_dmainit: unable to cascade DMA controller #1");
}
