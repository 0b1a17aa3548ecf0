// A bus-DMA tag over host memory for the USB tests: a bus address is the host address of
// the byte (the tests are 32-bit), so a controller model reads and writes the schedules and
// buffers at the addresses the driver gave it. The tag lives for the whole test program,
// as the USB allocator keeps every block it ever got.
#pragma once

#include "tests/host/support/hosted.h"

#include "arch/i386/bus_dma.h"

namespace usbtest {

struct dma_arena {
    bus_dma_tag tag{};
    int allocs = 0;                        // DMA memory blocks ever allocated
    uint32_t bytes = 0;                    // their sizes
    uint32_t last_size = 0, last_align = 0;
    int fail_alloc = 0;                    // the n-th allocation from now fails (0: none)
    int fail_map = 0, fail_create = 0, fail_load = 0;
    int maps_live = 0, mem_live = 0;
    // Bytes at a bus address.
    template <class T = uint8_t>
    static T* at(uint32_t busaddr) { return reinterpret_cast<T*>(static_cast<uintptr_t>(busaddr)); }
    static uint32_t bus_address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
};

// The program's arena (made on first use) and a second one for tests of tag separation.
dma_arena& dma_arena_main();
dma_arena& dma_arena_other();

}  // namespace usbtest
