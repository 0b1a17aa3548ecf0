// The two 8237 DMA controllers of the PC: channel (DRQ) reservation, one DMA map per
// channel, programming a transfer, residual counts, terminal-count detection, masking, and
// memory a channel can reach.
//
// Channels 0-3 are the 8-bit controller, 4-7 the 16-bit one; channel 4 cascades the first
// controller into the second and is reserved from set-up on. One transfer is one physically
// contiguous segment that crosses no 64 KB (8-bit) or 128 KB (16-bit) boundary.
//
// Rules:
// - The state is set up by the first ISA bus attach; drivers reserve channels at attach time.
// - The caller serialises the use of one channel (its driver's interrupt level); each mask,
//   flip-flop and register sequence on a channel runs with that channel masked.
// - Freeze and thaw run their count and mask-register updates at IPL_CLOCK.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/malloc.h"

struct device;
struct proc;

constexpr int ISA_NDRQ = 8;

struct isa_dma_state {
    device* ids_dev;                       // the ISA bus (its name starts messages)
    bus_space_tag ids_bst;
    bus_space_handle ids_dma1h;            // ports 0x00-0x0f
    bus_space_handle ids_dma2h;            // ports 0xc0-0xdf
    bus_space_handle ids_dmapgh;           // ports 0x80-0x8e
    bus_dma_tag* ids_dmat;
    bus_dmamap* ids_dmamaps[ISA_NDRQ];
    uint32_t ids_dmalength[ISA_NDRQ];      // bytes of the transfer last started
    uint32_t ids_maxsize[ISA_NDRQ];
    uint8_t ids_drqmap;                    // reserved channels
    uint8_t ids_dmareads;                  // device-to-memory transfers running
    uint8_t ids_dmafinished;               // terminal counts seen
    uint8_t ids_masked;
    int ids_frozen;
    int ids_initialized;
    uint8_t ids_dmaloops;                  // channels running auto-initialising transfers
};

// Transfer flags.
enum : int { DMAMODE_READ = 0x1, DMAMODE_DEMAND = 0x2, DMAMODE_LOOP = 0x4 };

void _isa_dmainit(isa_dma_state* ids, bus_space_tag bst, bus_dma_tag* dmat, device* dev);
[[nodiscard]] int _isa_dmacascade(isa_dma_state* ids, int chan);
uint32_t _isa_dmamaxsize(isa_dma_state* ids, int chan);
[[nodiscard]] int _isa_dmamap_create(isa_dma_state* ids, int chan, uint32_t size, int flags);
void _isa_dmamap_destroy(isa_dma_state* ids, int chan);
[[nodiscard]] int _isa_dmastart(isa_dma_state* ids, int chan, void* addr, uint32_t nbytes,
                                proc* p, int flags, int busdmaflags);
void _isa_dmaabort(isa_dma_state* ids, int chan);
uint32_t isa_dmacount(isa_dma_state* ids, int chan);
int _isa_dmafinished(isa_dma_state* ids, int chan);
void _isa_dmadone(isa_dma_state* ids, int chan);
void _isa_dmafreeze(isa_dma_state* ids);
void _isa_dmathaw(isa_dma_state* ids);
[[nodiscard]] int _isa_dmamem_alloc(isa_dma_state* ids, int chan, uint32_t size, uint32_t* addrp,
                                    int flags);
void _isa_dmamem_free(isa_dma_state* ids, int chan, uint32_t addr, uint32_t size);
[[nodiscard]] int _isa_dmamem_map(isa_dma_state* ids, int chan, uint32_t addr, uint32_t size,
                                  void** kvap, int flags);
void _isa_dmamem_unmap(isa_dma_state* ids, int chan, void* kva, uint32_t size);
int _isa_dmamem_mmap(isa_dma_state* ids, int chan, uint32_t addr, uint32_t size, int64_t off,
                     int prot, int flags);
int _isa_drq_isfree(isa_dma_state* ids, int chan);
void* _isa_malloc(isa_dma_state* ids, int chan, uint32_t size, malloc_type type, int flags);
void _isa_free(void* addr, malloc_type type);
int _isa_mappage(void* mem, int64_t off, int prot);
