// Bus DMA: the physical segments a device must be handed for a buffer, and DMA-safe memory.
//
// A driver creates a map once, then per transfer loads a buffer, syncs before the transfer,
// starts the device, syncs after completion and unloads. Two tags exist: the main tag loads
// buffers wherever they are; the ISA tag serves devices that reach only the first 16 MB and
// copies a buffer above that through a bounce buffer below it.
//
// Rules:
// - Loads, syncs and unloads run in the driver's context, often at its interrupt level, and
//   never sleep; create, destroy and the memory routines may sleep unless BUS_DMA_NOWAIT.
// - No lock: a map belongs to one driver, which serialises its use with its level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "core/util.h"

struct proc;
struct uio;
struct mbuf;
struct bus_dmamap;
struct bus_dma_segment;
using bus_dmamap_t = bus_dmamap*;

// Operation flags.
enum : int {
    BUS_DMA_WAITOK = 0x0,
    BUS_DMA_NOWAIT = 0x1,                  // use non-waiting allocations
    BUS_DMA_ALLOCNOW = 0x2,                // take resources now (the ISA bounce buffer)
    BUS_DMA_COHERENT = 0x4,                // map memory: the device and the processor see alike
    BUS_DMA_STREAMING = 0x8,
    BUS_DMA_BUS1 = 0x10,                   // the device addresses all 32 bits
    BUS_DMA_READ = 0x100,                  // load: the device writes memory
    BUS_DMA_WRITE = 0x200,                 // load: the device reads memory
};
// Sync operations.
enum : int {
    BUS_DMASYNC_PREREAD = 0x1, BUS_DMASYNC_POSTREAD = 0x2,
    BUS_DMASYNC_PREWRITE = 0x4, BUS_DMASYNC_POSTWRITE = 0x8,
};

struct bus_dma_segment {
    uint32_t ds_addr;                      // bus (physical) address
    uint32_t ds_len;                       // bytes
};
static_assert(size_is<bus_dma_segment, 8>());

struct bus_dma_tag {                       // slots in this order
    uint32_t bounce_thresh;                // physical addresses at or above it bounce (0: none)
    int (*dmamap_create)(bus_dma_tag*, uint32_t size, int nsegments, uint32_t maxsegsz,
                         uint32_t boundary, int flags, bus_dmamap_t* mapp);
    void (*dmamap_destroy)(bus_dma_tag*, bus_dmamap_t);
    int (*dmamap_load)(bus_dma_tag*, bus_dmamap_t, void* buf, uint32_t buflen, proc* p, int flags);
    int (*dmamap_load_mbuf)(bus_dma_tag*, bus_dmamap_t, mbuf* m, int flags);
    int (*dmamap_load_uio)(bus_dma_tag*, bus_dmamap_t, uio* u, int flags);
    int (*dmamap_load_raw)(bus_dma_tag*, bus_dmamap_t, bus_dma_segment* segs, int nsegs,
                           uint32_t size, int flags);
    void (*dmamap_unload)(bus_dma_tag*, bus_dmamap_t);
    void (*dmamap_sync)(bus_dma_tag*, bus_dmamap_t, uint32_t offset, uint32_t len, int ops);
    int (*dmamem_alloc)(bus_dma_tag*, uint32_t size, uint32_t alignment, uint32_t boundary,
                        bus_dma_segment* segs, int nsegs, int* rsegs, int flags);
    void (*dmamem_free)(bus_dma_tag*, bus_dma_segment* segs, int nsegs);
    int (*dmamem_map)(bus_dma_tag*, bus_dma_segment* segs, int nsegs, uint32_t size,
                      void** kvap, int flags);
    void (*dmamem_unmap)(bus_dma_tag*, void* kva, uint32_t size);
    int (*dmamem_mmap)(bus_dma_tag*, bus_dma_segment* segs, int nsegs, int64_t off, int prot,
                       int flags);
};

struct bus_dmamap {
    uint32_t dm_maxsize;                   // largest transfer
    int dm_segcnt;                         // segment slots
    uint32_t dm_maxsegsz;
    uint32_t dm_boundary;                  // 0, or a power of two no segment crosses
    uint32_t dm_bounce_thresh;             // from the tag; the ISA tag may clear it
    int dm_flags;                          // creation flags without BUS_DMA_NOWAIT
    void* dm_cookie;                       // the ISA tag's bounce state
    uint32_t dm_mapsize;                   // bytes of the current load; 0 unloaded
    int dm_nsegs;                          // segments in use; 0 unloaded
    bus_dma_segment dm_segs[1];            // really dm_segcnt slots
};

// The ISA tag's bounce state of one map.
enum : int { ID_MIGHT_NEED_BOUNCE = 0x1, ID_HAS_BOUNCE = 0x2, ID_IS_BOUNCING = 0x4 };
enum : int {
    ID_BUFTYPE_INVALID = 0, ID_BUFTYPE_LINEAR = 1, ID_BUFTYPE_MBUF = 2, ID_BUFTYPE_UIO = 3,
    ID_BUFTYPE_RAW = 4,
};
struct isa_dma_cookie {
    int id_flags;
    void* id_origbuf;                      // the caller's buffer, or its first mbuf
    uint32_t id_origbuflen;
    int id_buftype;
    void* id_bouncebuf;                    // kernel address
    uint32_t id_bouncebuflen;              // page-rounded
    int id_nbouncesegs;
    bus_dma_segment id_bouncesegs[1];      // dm_segcnt slots with ID_MIGHT_NEED_BOUNCE, else 0
};

extern bus_dma_tag i386_bus_dma_tag;       // the main tag
extern bus_dma_tag isa_bus_dma_tag;        // bounces above 16 MB
constexpr uint32_t ISA_DMA_BOUNCE_THRESHOLD = 0x1000000;

extern uint32_t isa_dma_loads;             // linear loads on the ISA tag
extern uint32_t isa_dma_bounces;           // loads that bounced
extern uint32_t isa_dma_bounce_buffers;    // bounce buffers allocated now

// The main tag's operations.
[[nodiscard]] int _bus_dmamap_create(bus_dma_tag* t, uint32_t size, int nsegments,
                                     uint32_t maxsegsz, uint32_t boundary, int flags,
                                     bus_dmamap_t* mapp);
void _bus_dmamap_destroy(bus_dma_tag* t, bus_dmamap_t map);
[[nodiscard]] int _bus_dmamap_load(bus_dma_tag* t, bus_dmamap_t map, void* buf, uint32_t buflen,
                                   proc* p, int flags);
[[nodiscard]] int _bus_dmamap_load_mbuf(bus_dma_tag* t, bus_dmamap_t map, mbuf* m, int flags);
[[nodiscard]] int _bus_dmamap_load_uio(bus_dma_tag* t, bus_dmamap_t map, uio* u, int flags);
[[nodiscard]] int _bus_dmamap_load_raw(bus_dma_tag* t, bus_dmamap_t map, bus_dma_segment* segs,
                                       int nsegs, uint32_t size, int flags);
void _bus_dmamap_unload(bus_dma_tag* t, bus_dmamap_t map);
[[nodiscard]] int _bus_dmamem_alloc(bus_dma_tag* t, uint32_t size, uint32_t alignment,
                                    uint32_t boundary, bus_dma_segment* segs, int nsegs,
                                    int* rsegs, int flags);
[[nodiscard]] int _bus_dmamem_alloc_range(bus_dma_tag* t, uint32_t size, uint32_t alignment,
                                          uint32_t boundary, bus_dma_segment* segs, int nsegs,
                                          int* rsegs, int flags, paddr_t low, paddr_t high);
void _bus_dmamem_free(bus_dma_tag* t, bus_dma_segment* segs, int nsegs);
[[nodiscard]] int _bus_dmamem_map(bus_dma_tag* t, bus_dma_segment* segs, int nsegs, uint32_t size,
                                  void** kvap, int flags);
void _bus_dmamem_unmap(bus_dma_tag* t, void* kva, uint32_t size);
int _bus_dmamem_mmap(bus_dma_tag* t, bus_dma_segment* segs, int nsegs, int64_t off, int prot,
                     int flags);

// The ISA tag's operations.
[[nodiscard]] int _isa_bus_dmamap_create(bus_dma_tag* t, uint32_t size, int nsegments,
                                         uint32_t maxsegsz, uint32_t boundary, int flags,
                                         bus_dmamap_t* mapp);
void _isa_bus_dmamap_destroy(bus_dma_tag* t, bus_dmamap_t map);
[[nodiscard]] int _isa_bus_dmamap_load(bus_dma_tag* t, bus_dmamap_t map, void* buf,
                                       uint32_t buflen, proc* p, int flags);
[[nodiscard]] int _isa_bus_dmamap_load_mbuf(bus_dma_tag* t, bus_dmamap_t map, mbuf* m, int flags);
[[nodiscard]] int _isa_bus_dmamap_load_uio(bus_dma_tag* t, bus_dmamap_t map, uio* u, int flags);
[[nodiscard]] int _isa_bus_dmamap_load_raw(bus_dma_tag* t, bus_dmamap_t map, bus_dma_segment* segs,
                                           int nsegs, uint32_t size, int flags);
void _isa_bus_dmamap_unload(bus_dma_tag* t, bus_dmamap_t map);
void _isa_bus_dmamap_sync(bus_dma_tag* t, bus_dmamap_t map, uint32_t offset, uint32_t len, int ops);
[[nodiscard]] int _isa_bus_dmamem_alloc(bus_dma_tag* t, uint32_t size, uint32_t alignment,
                                        uint32_t boundary, bus_dma_segment* segs, int nsegs,
                                        int* rsegs, int flags);
[[nodiscard]] int _isa_dma_alloc_bouncebuf(bus_dma_tag* t, bus_dmamap_t map, uint32_t size, int flags);
void _isa_dma_free_bouncebuf(bus_dma_tag* t, bus_dmamap_t map);

// Calls the tag's sync operation when it has one (the main tag has none: memory is coherent).
inline void bus_dmamap_sync(bus_dma_tag* t, bus_dmamap_t map, uint32_t offset, uint32_t len, int ops) {
    if (t->dmamap_sync != nullptr) t->dmamap_sync(t, map, offset, len, ops);
}
