// Physical memory layout at start-up: the RAM clusters from the BIOS memory map (or the
// BIOS base and extended sizes), the segments handed to the VM system, and the message
// buffer carved from the top of the highest one.
//
// Rules:
// - Runs once from init386 with interrupts off; the pure layout logic lives here so that it
//   can be tested without the machine.
#pragma once

#include <cstdint>

struct btinfo_memmap;

constexpr int MEM_CLUSTER_MAX = 5;
constexpr int MEM_SEGMENT_MAX = 16;
constexpr uint64_t FOUR_GB = 0x100000000ull;
constexpr uint32_t ISA_DMA_LIMIT = 16u << 20;      // memory below this goes to free list 1

struct mem_cluster {
    uint64_t start;                        // page-aligned
    uint64_t size;                         // page-aligned
};

// Reserves [start, end) in the "iomem" extent; false when the range is taken.
using mem_reserve_fn = bool (*)(uint64_t start, uint64_t end);

struct mem_layout {
    mem_cluster clusters[MEM_CLUSTER_MAX];
    int count;
    uint32_t physmem;                      // RAM pages in the clusters
    uint64_t avail_end;                    // end of the highest RAM cluster
    mem_reserve_fn reserve;
};

// One entry of the memory map (types 1, 3 and 4 reserve I/O memory; only 1 is RAM).
void init386_add_mem_cluster(mem_layout& ml, uint64_t start, uint64_t end, uint32_t type);
// The whole memory map record; entries of other types are skipped.
void mem_layout_from_map(mem_layout& ml, const btinfo_memmap* map);
// The BIOS sizes, when the map gave no cluster.
void mem_layout_from_bios(mem_layout& ml, uint32_t base_kb, uint32_t extended_kb);

// A physical segment for the VM system, in pages.
struct mem_segment {
    uint32_t start, end;                   // page frame numbers, end exclusive
    int free_list;                         // 0 default, 1 below 16 MB
};
struct mem_segments {
    mem_segment seg[MEM_SEGMENT_MAX];
    int count;
};

// Splits the clusters into the segments handed to the VM system: nothing below
// avail_start, nothing between 1 MB and first_avail (the kernel image and its bootstrap
// tables), and memory below 16 MB on free list 1 when there is memory above it.
void mem_segments_build(const mem_layout& ml, uint32_t avail_start, uint32_t first_avail,
                        mem_segments& out);

// Takes the message buffer (8192 bytes, less when the segment is smaller) from the end of
// the segment that ends at avail_end; recomputes avail_end. Returns the bytes taken and
// the buffer's physical address in *pa.
uint32_t mem_msgbuf_carve(mem_segments& segs, uint64_t& avail_end, uint32_t* pa);
