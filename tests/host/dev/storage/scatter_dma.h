// A bus-DMA tag whose bus addresses are scattered physical pages: over the host-memory tag
// of dma_model.h (which keeps its counters and failures), every loaded buffer and DMA
// memory block is cut into 4 KB pages and each page gets the bus address of its pair
// partner (page n and page n ^ 1 swap), so a buffer that is contiguous to the processor is
// not contiguous on the bus. A device model turns bus addresses back into host bytes with
// host(), which also checks that the range lies inside something loaded.
//
// With `scatter` off the bus address is the host address, as in dma_model.h. With `bus24`
// on, every host page is given a bus page of its own below 16 MB, as the ISA DMA tag's
// bounce pages would be, for boards that take 24-bit addresses; neighbouring host pages
// are never neighbours on the bus.
#pragma once

#include "tests/host/dev/nic/dma_model.h"

namespace storagetest {

struct scatter_dma {
    bus_dma_tag tag{};                     // first: the driver's tag
    nictest::dma_model base;               // bookkeeping and failures
    bool scatter = true;
    bool bus24 = false;
    std::vector<bus_dmamap_t> loaded;      // maps now loaded

    scatter_dma();
    uint32_t to_bus(uintptr_t host) const;
    uintptr_t to_host(uint32_t bus) const;
    // bus24: the pages of [host, host + size) get consecutive bus pages (DMA memory larger
    // than a page stays contiguous on the bus).
    void map_run(uintptr_t host, uint32_t size);
    // Host bytes of [bus, bus + len) when that range lies in a loaded map (or in DMA memory
    // when `memory_too`); null otherwise.
    uint8_t* host(uint32_t bus, uint32_t len, bool memory_too = true) const;
    std::vector<std::pair<uint32_t, uint32_t>> memory;   // DMA memory blocks: bus address, size
    // bus24 bookkeeping (public: the tag must stay the first member of a standard layout).
    mutable std::vector<std::pair<uintptr_t, uint32_t>> pages_;   // host page, bus page
    mutable uint32_t next_bus_ = 0x100000;
};

}  // namespace storagetest
