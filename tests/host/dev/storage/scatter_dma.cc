// The scattering bus-DMA tag of scatter_dma.h.
#include "tests/host/support/hosted.h"

#include <algorithm>

#include "tests/host/dev/storage/scatter_dma.h"

namespace storagetest {
namespace {

// Lays a renaming layer over the host-memory DMA tag. The constructor copies the base tag and puts
// its own entries in the copy; each entry gets back to its scatter_dma from the tag pointer and
// passes the work to the base tag. Loading a map or allocating memory turns host addresses into
// bus addresses and records the result in loaded or memory, and unloading or freeing takes it out
// again. host() goes the other way for a device model and answers only for ranges found in those
// records.
constexpr uint32_t PAGE = 4096;

// The cast holds because tag is the first member, which the constructor asserts.
scatter_dma* of(bus_dma_tag* t) { return reinterpret_cast<scatter_dma*>(t); }

int create(bus_dma_tag* t, uint32_t size, int nsegs, uint32_t maxsegsz, uint32_t boundary, int flags, bus_dmamap_t* mapp) {
    scatter_dma* d = of(t);
    return d->base.tag.dmamap_create(&d->base.tag, size, nsegs, maxsegsz, boundary, flags, mapp);
}

void destroy(bus_dma_tag* t, bus_dmamap_t map) {
    scatter_dma* d = of(t);
    d->base.tag.dmamap_destroy(&d->base.tag, map);
}

void unload(bus_dma_tag* t, bus_dmamap_t map) {
    scatter_dma* d = of(t);
    // The map leaves the list before the base unload, so host() no longer resolves its addresses;
    // a map that is not in the list changes nothing.
    d->loaded.erase(std::remove(d->loaded.begin(), d->loaded.end(), map), d->loaded.end());
    d->base.tag.dmamap_unload(&d->base.tag, map);
}

// The host tag's segments cut at pages and renamed, pieces that stay contiguous on the bus
// joined again.
int load(bus_dma_tag* t, bus_dmamap_t map, void* buf, uint32_t len, proc* p, int flags) {
    scatter_dma* d = of(t);
    if (int e = d->base.tag.dmamap_load(&d->base.tag, map, buf, len, p, flags); e != 0) return e;
    std::vector<bus_dma_segment> host(map->dm_segs, map->dm_segs + map->dm_nsegs), out;
    for (const bus_dma_segment& s : host) {
        uint32_t a = s.ds_addr, left = s.ds_len;
        while (left > 0) {
            // A piece ends at the next page boundary: 0x2000 bytes from offset 0x800 give 0x800,
            // 0x1000 and 0x800. At host 0x10800 with the swap they go to bus 0x11800, 0x10000 and
            // 0x13000, so three segments remain.
            uint32_t n = std::min(left, PAGE - (a & (PAGE - 1)));
            uint32_t bus = d->to_bus(a);
            // With scatter off the pieces are neighbours again and join into one segment, unless
            // that would exceed dm_maxsegsz.
            if (!out.empty() && out.back().ds_addr + out.back().ds_len == bus && out.back().ds_len + n <= map->dm_maxsegsz)
                out.back().ds_len += n;
            else
                out.push_back({bus, n});
            a += n;
            left -= n;
        }
    }
    // The check comes before the copy, so the map never gets more than dm_segcnt entries. The base
    // load is undone, because the caller sees a failed load and will not unload it.
    if (out.size() > static_cast<size_t>(map->dm_segcnt)) {
        d->base.tag.dmamap_unload(&d->base.tag, map);
        return EFBIG;
    }
    std::copy(out.begin(), out.end(), map->dm_segs);
    map->dm_nsegs = static_cast<int>(out.size());
    d->loaded.push_back(map);
    return 0;
}

void sync(bus_dma_tag* t, bus_dmamap_t map, uint32_t off, uint32_t len, int ops) {
    scatter_dma* d = of(t);
    d->base.tag.dmamap_sync(&d->base.tag, map, off, len, ops);
}

int mem_alloc(bus_dma_tag* t, uint32_t size, uint32_t align, uint32_t boundary, bus_dma_segment* segs, int nsegs,
              int* rsegs, int flags) {
    scatter_dma* d = of(t);
    // One page at most, so that the block stays contiguous under the renaming; with 24-bit
    // addresses a larger block gets a run of bus pages.
    if (!d->bus24) {
        EXPECT_LE(size, PAGE);
    }
    if (int e = d->base.tag.dmamem_alloc(&d->base.tag, size, align, boundary, segs, nsegs, rsegs, flags); e != 0) return e;
    // The run must be mapped before to_bus looks up the first page; otherwise to_bus would give
    // that page a lone bus page with a hole behind it.
    if (d->bus24 && size > PAGE) d->map_run(segs[0].ds_addr, size);
    segs[0].ds_addr = d->to_bus(segs[0].ds_addr);
    d->memory.push_back({segs[0].ds_addr, size});
    return 0;
}

void mem_free(bus_dma_tag* t, bus_dma_segment* segs, int nsegs) {
    scatter_dma* d = of(t);
    for (int i = 0; i < nsegs; ++i) {
        // The record is found by bus address, so it goes before the segment is turned back into
        // the host address that the base tag handed out.
        d->memory.erase(std::remove_if(d->memory.begin(), d->memory.end(),
                                       [&](auto& m) { return m.first == segs[i].ds_addr; }),
                        d->memory.end());
        segs[i].ds_addr = static_cast<uint32_t>(d->to_host(segs[i].ds_addr));
    }
    d->base.tag.dmamem_free(&d->base.tag, segs, nsegs);
}

int mem_map(bus_dma_tag* t, bus_dma_segment* segs, int nsegs, uint32_t size, void** kvap, int flags) {
    scatter_dma* d = of(t);
    // A translated copy, so that the caller's segment keeps the bus address that mem_free looks
    // for later.
    bus_dma_segment host = {static_cast<uint32_t>(d->to_host(segs[0].ds_addr)), segs[0].ds_len};
    return d->base.tag.dmamem_map(&d->base.tag, &host, nsegs, size, kvap, flags);
}

void mem_unmap(bus_dma_tag* t, void* kva, uint32_t size) {
    scatter_dma* d = of(t);
    d->base.tag.dmamem_unmap(&d->base.tag, kva, size);
}

}  // namespace

scatter_dma::scatter_dma() {
    static_assert(offsetof(scatter_dma, tag) == 0);
    // Only the copy gets the new entries. base.tag keeps its own, which the functions above call,
    // so they do not call themselves.
    tag = base.tag;
    tag.dmamap_create = create;
    tag.dmamap_destroy = destroy;
    tag.dmamap_load = load;
    tag.dmamap_load_mbuf = nullptr;
    tag.dmamap_unload = unload;
    tag.dmamap_sync = sync;
    tag.dmamem_alloc = mem_alloc;
    tag.dmamem_free = mem_free;
    tag.dmamem_map = mem_map;
    tag.dmamem_unmap = mem_unmap;
}

uint32_t scatter_dma::to_bus(uintptr_t host) const {
    if (bus24) {
        uintptr_t page = host & ~uintptr_t(PAGE - 1);
        auto it = std::find_if(pages_.begin(), pages_.end(), [&](auto& p) { return p.first == page; });
        if (it == pages_.end()) {
            // A page gets its bus page on first use and keeps it: the first two new pages get
            // 0x100000 and 0x102000.
            pages_.push_back({page, next_bus_});
            it = pages_.end() - 1;
            next_bus_ += 2 * PAGE;         // a hole after every page
            EXPECT_LT(next_bus_, 1u << 24);
        }
        return it->second | static_cast<uint32_t>(host & (PAGE - 1));
    }
    // Flipping the page bit swaps 0x4800 and 0x5800, and doing it twice gives the address back, so
    // to_host uses the same operation.
    return static_cast<uint32_t>(scatter ? host ^ PAGE : host);
}

void scatter_dma::map_run(uintptr_t host, uint32_t size) {
    EXPECT_EQ(host & (PAGE - 1), 0u);
    for (uint32_t off = 0; off < size; off += PAGE) {
        pages_.push_back({host + off, next_bus_});
        next_bus_ += PAGE;
    }
    // One page is skipped after the run, so the next page mapped is not its neighbour: 0x2800
    // bytes from bus 0x100000 take three pages, and the next free one is 0x104000.
    next_bus_ += PAGE;
}

uintptr_t scatter_dma::to_host(uint32_t bus) const {
    if (bus24) {
        auto it = std::find_if(pages_.begin(), pages_.end(), [&](auto& p) { return p.second == (bus & ~(PAGE - 1)); });
        return it == pages_.end() ? 0 : it->first | (bus & (PAGE - 1));
    }
    return scatter ? bus ^ PAGE : bus;
}

uint8_t* scatter_dma::host(uint32_t bus, uint32_t len, bool memory_too) const {
    // The sums are 64 bits wide so that a range near the top of the address space cannot wrap and
    // pass. The whole range must lie in a single segment or block.
    auto inside = [&](uint32_t a, uint32_t n) { return bus >= a && uint64_t(bus) + len <= uint64_t(a) + n; };
    bool ok = false;
    for (bus_dmamap_t m : loaded)
        for (int i = 0; i < m->dm_nsegs && !ok; ++i) ok = inside(m->dm_segs[i].ds_addr, m->dm_segs[i].ds_len);
    if (memory_too)
        for (auto& m : memory) ok = ok || inside(m.first, m.second);
    if (!ok) return nullptr;
    if (bus24) {                           // each page on its own: the range must stay in one
        uintptr_t h = to_host(bus);
        // Checks each later page the range touches: bus 0x100f00 with 0x200 bytes looks at offset
        // 0x100, the start of bus page 0x101000. Pages of one run_map block pass, since their host
        // pages follow each other too.
        for (uint32_t off = PAGE - (bus & (PAGE - 1)); off < len; off += PAGE)
            if (to_host(bus + off) != h + off) return nullptr;
        return reinterpret_cast<uint8_t*>(h);
    }
    return reinterpret_cast<uint8_t*>(to_host(bus));
}

}  // namespace storagetest
