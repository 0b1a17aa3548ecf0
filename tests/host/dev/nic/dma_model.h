// A bus-DMA tag over host memory for the NIC drivers' hosted tests: a bus address is the
// host address of the byte (the tests are 32-bit), so a device model reads and writes the
// driver's descriptors and buffers through the addresses the driver gave it.
//
// Maps split a buffer into segments no longer than the map's segment size, and a chain of
// mbufs into at least one segment per mbuf. Failures can be armed per operation, and every
// map and DMA memory block is counted so that a test can check that a failed attach or a
// stop released what it made.
#pragma once

#include "tests/host/support/hosted.h"

#include "arch/i386/bus_dma.h"
#include "sys/errno.h"

namespace nictest {

struct sync_record {
    bus_dmamap_t map;
    uint32_t offset, len;
    int ops;
};

struct dma_model {
    bus_dma_tag tag{};
    int maps_live = 0;                     // created and not destroyed
    int loads_live = 0;                    // loaded and not unloaded
    int mem_live = 0;                      // DMA memory blocks allocated and not freed
    int mem_mapped = 0;                    // mapped and not unmapped
    std::vector<sync_record> syncs;
    // Failures: the n-th call from now of that operation answers the error (0: none).
    int fail_alloc = 0, fail_map = 0, fail_create = 0, fail_load = 0;
    int fail_error = ENOMEM;
    // Linear loads break at every 4096-byte boundary, as scattered pages of a user buffer do;
    // DMA memory (contiguous by its allocation) does not.
    bool split_pages = false;
    std::vector<std::pair<uintptr_t, uint32_t>> blocks;   // DMA memory allocated: start, size
    // Called after every load and sync: a device model that runs beside the driver looks at
    // memory at these moments.
    void (*on_op)(void* arg) = nullptr;
    void* on_op_arg = nullptr;

    dma_model();
    ~dma_model();
    // Bytes at a bus address.
    template <class T = uint8_t>
    static T* at(uint32_t busaddr) { return reinterpret_cast<T*>(static_cast<uintptr_t>(busaddr)); }
};

}  // namespace nictest
