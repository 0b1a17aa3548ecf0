// A bus-DMA tag whose bus addresses are scattered physical pages: over the host-memory tag
// of dma_model.h (which keeps its counters and failures), every loaded buffer and DMA
// memory block is cut into 4 KB pages and each page gets the bus address of its pair
// partner (page n and page n ^ 1 swap), so a buffer that is contiguous to the processor is
// not contiguous on the bus. A device model turns bus addresses back into host bytes with
// host(), which also checks that the range lies inside something loaded.
//
// With `scatter` off the bus address is the host address, as in dma_model.h.
#pragma once

#include "tests/host/dev/nic/dma_model.h"

namespace storagetest {

struct scatter_dma {
    bus_dma_tag tag{};                     // first: the driver's tag
    nictest::dma_model base;               // bookkeeping and failures
    bool scatter = true;
    std::vector<bus_dmamap_t> loaded;      // maps now loaded

    scatter_dma();
    uint32_t to_bus(uintptr_t host) const;
    uintptr_t to_host(uint32_t bus) const;
    // Host bytes of [bus, bus + len) when that range lies in a loaded map (or in DMA memory
    // when `memory_too`); null otherwise.
    uint8_t* host(uint32_t bus, uint32_t len, bool memory_too = true) const;
    std::vector<std::pair<uint32_t, uint32_t>> memory;   // DMA memory blocks: bus address, size
};

}  // namespace storagetest
