// The host-memory DMA tags of usb_dma_arena.h.
#include "tests/host/dev/usb/usb_dma_arena.h"

#include <new>

#include "core/lib/libkern.h"
#include "sys/errno.h"

namespace usbtest {
namespace {

// Backs the callbacks of a bus-DMA tag with plain heap memory and counts what is live, so a test
// can check that the driver gives everything back. Each callback gets only the tag and casts it to
// its arena, which holds because tag is the first member; counters and armed failures are
// therefore separate for each arena. mem_alloc yields a bus address, mem_map turns it back into a
// pointer, and create and load describe a buffer as one segment.
dma_arena* arena_of(bus_dma_tag* t) { return reinterpret_cast<dma_arena*>(t); }
static_assert(offsetof(dma_arena, tag) == 0);
// Counts an armed failure down: 1 fails the next call, 3 lets two calls pass and fails the third.
// At 0 it is disarmed, so a failure strikes once.
bool hit(int& n) { return n != 0 && --n == 0; }

int create(bus_dma_tag* t, uint32_t size, int nsegments, uint32_t maxsegsz, uint32_t boundary, int flags,
           bus_dmamap_t* mapp) {
    dma_arena* a = arena_of(t);
    if (hit(a->fail_create)) return ENOMEM;
    // bus_dmamap already has room for one segment, so a map for 4 segments adds 3.
    size_t bytes = sizeof(bus_dmamap) + sizeof(bus_dma_segment) * (nsegments - 1);
    auto* map = static_cast<bus_dmamap*>(::operator new(bytes));
    memset(map, 0, bytes);
    map->dm_maxsize = size;
    map->dm_segcnt = nsegments;
    map->dm_maxsegsz = maxsegsz;
    map->dm_boundary = boundary;
    map->dm_flags = flags & ~BUS_DMA_NOWAIT;
    *mapp = map;
    a->maps_live++;
    return 0;
}

void destroy(bus_dma_tag* t, bus_dmamap_t map) {
    ::operator delete(map);
    arena_of(t)->maps_live--;
}

int load(bus_dma_tag* t, bus_dmamap_t map, void* buf, uint32_t buflen, proc*, int) {
    if (hit(arena_of(t)->fail_load)) return ENOMEM;
    if (buflen > map->dm_maxsize) return EINVAL;
    // Host memory is contiguous to the model, so one segment covers the buffer whatever dm_segcnt
    // allows.
    map->dm_segs[0] = {dma_arena::bus_address(buf), buflen};
    map->dm_nsegs = 1;
    map->dm_mapsize = buflen;
    return 0;
}

void unload(bus_dma_tag*, bus_dmamap_t map) {
    map->dm_nsegs = 0;
    map->dm_mapsize = 0;
}

void sync(bus_dma_tag*, bus_dmamap_t, uint32_t, uint32_t, int) {}

int mem_alloc(bus_dma_tag* t, uint32_t size, uint32_t alignment, uint32_t, bus_dma_segment* segs, int, int* rsegs,
              int) {
    dma_arena* a = arena_of(t);
    if (hit(a->fail_alloc)) return ENOMEM;
    EXPECT_LE(alignment, 4096u);
    void* p = ::operator new(size, std::align_val_t(4096));   // every block page-aligned
    memset(p, 0xa5, size);                 // what the driver does not set is not zero
    segs[0] = {dma_arena::bus_address(p), size};
    *rsegs = 1;
    a->allocs++;
    a->bytes += size;
    a->last_size = size;
    a->last_align = alignment;
    a->mem_live++;
    return 0;
}

void mem_free(bus_dma_tag* t, bus_dma_segment* segs, int nsegs) {
    // The alignment must match the one given to operator new in mem_alloc.
    for (int i = 0; i < nsegs; ++i) ::operator delete(dma_arena::at<void>(segs[i].ds_addr), std::align_val_t(4096));
    arena_of(t)->mem_live--;
}

int mem_map(bus_dma_tag* t, bus_dma_segment* segs, int, uint32_t, void** kvap, int) {
    if (hit(arena_of(t)->fail_map)) return ENOMEM;
    *kvap = dma_arena::at<void>(segs[0].ds_addr);
    return 0;
}

void mem_unmap(bus_dma_tag*, void*, uint32_t) {}

dma_arena* make() {
    auto* a = new dma_arena;
    a->tag.dmamap_create = create;
    a->tag.dmamap_destroy = destroy;
    a->tag.dmamap_load = load;
    a->tag.dmamap_unload = unload;
    a->tag.dmamap_sync = sync;
    a->tag.dmamem_alloc = mem_alloc;
    a->tag.dmamem_free = mem_free;
    a->tag.dmamem_map = mem_map;
    a->tag.dmamem_unmap = mem_unmap;
    return a;
}

}  // namespace

dma_arena& dma_arena_main() {
    static dma_arena* a = make();
    return *a;
}

dma_arena& dma_arena_other() {
    static dma_arena* a = make();
    return *a;
}

}  // namespace usbtest
