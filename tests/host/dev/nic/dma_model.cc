// The host-memory DMA tag of dma_model.h.
#include "tests/host/dev/nic/dma_model.h"

#include <new>

#include "net/mbuf.h"

namespace nictest {
namespace {

// Implements the bus DMA operations over ordinary host memory, so that a driver's use of them can
// be checked. The constructor fills the tag with these functions, and each finds its model again
// from the tag pointer. Maps, loads and memory blocks are counted as they come and go, syncs are
// recorded, and chosen calls can be made to fail.
dma_model* model_of(bus_dma_tag* t) { return reinterpret_cast<dma_model*>(t); }
// The cast in model_of is right only while the tag sits at offset 0.
static_assert(offsetof(dma_model, tag) == 0);

// Counts down to one failure: 3 lets two calls pass and fails the third, then rests at 0, which
// never fails.
bool hit(int& n) { return n != 0 && --n == 0; }
constexpr size_t mem_align = 8192;        // every DMA memory block is aligned to 8 KB at least

int create(bus_dma_tag* t, uint32_t size, int nsegments, uint32_t maxsegsz, uint32_t boundary,
           int flags, bus_dmamap_t* mapp) {
    dma_model* d = model_of(t);
    // Checked before anything is allocated, so a failed create leaves the live count and the
    // caller's pointer alone.
    if (hit(d->fail_create)) return d->fail_error;
    // The map already contains one segment, so only nsegments - 1 more are added.
    size_t bytes = sizeof(bus_dmamap) + sizeof(bus_dma_segment) * (nsegments - 1);
    auto* map = static_cast<bus_dmamap*>(::operator new(bytes));
    memset(map, 0, bytes);
    map->dm_maxsize = size;
    map->dm_segcnt = nsegments;
    map->dm_maxsegsz = maxsegsz;
    map->dm_boundary = boundary;
    map->dm_flags = flags & ~BUS_DMA_NOWAIT;
    *mapp = map;
    ++d->maps_live;
    return 0;
}

void destroy(bus_dma_tag* t, bus_dmamap_t map) {
    EXPECT_EQ(map->dm_nsegs, 0) << "a loaded map destroyed";
    ::operator delete(map);
    --model_of(t)->maps_live;
}

// Appends [p, p + len) in pieces of the map's segment size (and of pages with `pages`);
// false when the slots run out.
bool add_range(bus_dmamap_t map, const char* p, uint32_t len, bool pages = false) {
    while (len > 0) {
        uint32_t n = len < map->dm_maxsegsz ? len : map->dm_maxsegsz;
        if (pages) {
            // Cuts at page boundaries: 200 bytes starting at page offset 4000 become pieces of 96
            // and 104.
            uint32_t to_page = 4096 - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 4095);
            if (n > to_page) n = to_page;
        }
        // Segments added so far stay in the map, so the callers set dm_nsegs back to 0 on failure.
        if (map->dm_nsegs == map->dm_segcnt) return false;
        // The bus address is the host address cut to 32 bits.
        map->dm_segs[map->dm_nsegs++] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), n};
        p += n;
        len -= n;
    }
    return true;
}

int load(bus_dma_tag* t, bus_dmamap_t map, void* buf, uint32_t buflen, proc*, int) {
    dma_model* d = model_of(t);
    EXPECT_EQ(map->dm_nsegs, 0) << "a loaded map loaded again";
    if (hit(d->fail_load)) return d->fail_error;
    if (buflen > map->dm_maxsize) return EINVAL;
    map->dm_nsegs = 0;
    // A buffer lying wholly inside one mem_alloc block counts as contiguous and is not split at
    // pages, even with split_pages set.
    bool contiguous = false;
    for (auto& [start, size] : d->blocks)
        if (reinterpret_cast<uintptr_t>(buf) >= start && reinterpret_cast<uintptr_t>(buf) + buflen <= start + size)
            contiguous = true;
    if (!add_range(map, static_cast<const char*>(buf), buflen, d->split_pages && !contiguous)) {
        map->dm_nsegs = 0;
        return EFBIG;
    }
    map->dm_mapsize = buflen;
    ++d->loads_live;
    // Called last, so the callback sees the map fully loaded and counted.
    if (d->on_op) d->on_op(d->on_op_arg);
    return 0;
}

int load_mbuf(bus_dma_tag* t, bus_dmamap_t map, mbuf* m0, int) {
    dma_model* d = model_of(t);
    EXPECT_EQ(map->dm_nsegs, 0) << "a loaded map loaded again";
    if (hit(d->fail_load)) return d->fail_error;
    if (static_cast<uint32_t>(m0->m_pkthdr.len) > map->dm_maxsize) return EINVAL;
    map->dm_nsegs = 0;
    for (mbuf* m = m0; m != nullptr; m = m->m_next) {
        if (m->m_len == 0) continue;
        if (!add_range(map, m->m_data, static_cast<uint32_t>(m->m_len))) {
            map->dm_nsegs = 0;
            return EFBIG;
        }
    }
    // Taken from the packet header, not summed from the chain, so sync's range check depends on
    // m_pkthdr.len being right.
    map->dm_mapsize = static_cast<uint32_t>(m0->m_pkthdr.len);
    ++d->loads_live;
    if (d->on_op) d->on_op(d->on_op_arg);
    return 0;
}

void unload(bus_dma_tag* t, bus_dmamap_t map) {
    // A non-zero segment count marks a loaded map, so unloading an idle one does not disturb the
    // live count.
    if (map->dm_nsegs != 0) --model_of(t)->loads_live;
    map->dm_nsegs = 0;
    map->dm_mapsize = 0;
}

void sync(bus_dma_tag* t, bus_dmamap_t map, uint32_t offset, uint32_t len, int ops) {
    // An unloaded map has size 0, so any non-empty sync on it is reported too.
    EXPECT_LE(offset + len, map->dm_mapsize) << "a sync past the loaded range";
    dma_model* d = model_of(t);
    d->syncs.push_back({map, offset, len, ops});
    if (d->on_op) d->on_op(d->on_op_arg);
}

int mem_alloc(bus_dma_tag* t, uint32_t size, uint32_t alignment, uint32_t, bus_dma_segment* segs,
              int, int* rsegs, int) {
    dma_model* d = model_of(t);
    if (hit(d->fail_alloc)) return d->fail_error;
    EXPECT_LE(alignment, mem_align);
    void* p = ::operator new(size, std::align_val_t(mem_align));
    memset(p, 0xa5, size);                  // what the driver does not set is not zero
    segs[0] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), size};
    *rsegs = 1;
    ++d->mem_live;
    // Remembered so that load can recognise buffers inside this block.
    d->blocks.push_back({reinterpret_cast<uintptr_t>(p), size});
    return 0;
}

void mem_free(bus_dma_tag* t, bus_dma_segment* segs, int nsegs) {
    auto& blocks = model_of(t)->blocks;
    for (int i = 0; i < nsegs; ++i) {
        uintptr_t p = segs[i].ds_addr;
        // Compares a 32-bit segment address with the full host address, so a block is found only
        // if it lies below 4 GB.
        blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [&](auto& b) { return b.first == p; }), blocks.end());
        ::operator delete(dma_model::at<void>(segs[i].ds_addr), std::align_val_t(mem_align));
    }
    --model_of(t)->mem_live;
}

int mem_map(bus_dma_tag* t, bus_dma_segment* segs, int, uint32_t, void** kvap, int) {
    dma_model* d = model_of(t);
    if (hit(d->fail_map)) return d->fail_error;
    *kvap = dma_model::at<void>(segs[0].ds_addr);
    // Mapping just returns the block's own address; the count shows whether each map was matched
    // by an unmap.
    ++d->mem_mapped;
    return 0;
}

void mem_unmap(bus_dma_tag* t, void*, uint32_t) { --model_of(t)->mem_mapped; }

}  // namespace

dma_model::dma_model() {
    tag.bounce_thresh = 0;
    tag.dmamap_create = create;
    tag.dmamap_destroy = destroy;
    tag.dmamap_load = load;
    tag.dmamap_load_mbuf = load_mbuf;
    // The operations left null are not modelled, so a driver under test must not call them.
    tag.dmamap_load_uio = nullptr;
    tag.dmamap_load_raw = nullptr;
    tag.dmamap_unload = unload;
    tag.dmamap_sync = sync;
    tag.dmamem_alloc = mem_alloc;
    tag.dmamem_free = mem_free;
    tag.dmamem_map = mem_map;
    tag.dmamem_unmap = mem_unmap;
    tag.dmamem_mmap = nullptr;
}

dma_model::~dma_model() = default;

}  // namespace nictest
