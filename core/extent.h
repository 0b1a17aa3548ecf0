// Extent maps: which parts of a numeric range (I/O ports, I/O memory, swap slots) are in use.
// Resource maps: an older allocator of {size, address} runs in a fixed table.
//
// Rules:
// - Extent operations take no lock of their own; callers serialise them. Region descriptors
//   come from the pool "extent" at IPL_CLOCK, so they can be had at interrupt time without
//   waiting; fixed extents (caller storage) also work before malloc does.
// - With EX_WAITOK, EX_WAITSPACE or waiting for descriptors a call may sleep: process
//   context only. Space waiters sleep on the extent, descriptor waiters on its free list.
// - Regions are sorted by start, never overlap, and (unless EX_NOCOALESCE) touching regions
//   are merged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/malloc_types.h"

// Flags of the extent operations.
enum : int {
    EX_NOWAIT = 0,
    EX_WAITOK = 0x1,                   // allocations (record, descriptor) may sleep
    EX_FAST = 0x2,                     // first fit
    EX_CATCH = 0x4,                    // a sleep may be interrupted by a signal
    EX_NOCOALESCE = 0x8,               // (create only) keep touching regions apart
    EX_MALLOCOK = 0x10,                // a fixed extent may take descriptors from the pool
    EX_WAITSPACE = 0x20,               // wait for space instead of failing
    EX_BOUNDZERO = 0x40,               // boundaries counted from 0, not from the extent's start
};

// Extent state flags.
enum : int {
    EXF_FIXED = 0x1,
    EXF_NOCOALESCE = 0x2,
    EXF_WANTED = 0x4,                  // a thread waits for space
    EXF_FLWANTED = 0x8,                // a thread waits for a region descriptor
};

constexpr int ER_ALLOC = 0x1;          // the descriptor came from the pool

struct extent_region {
    list_link<extent_region> er_link;  // on ex_regions or ex_freelist
    unsigned long er_start;
    unsigned long er_end;              // inclusive
    int er_flags;
};

using extent_region_list = list_head<extent_region, &extent_region::er_link>;

struct extent {
    const char* ex_name;
    extent_region_list ex_regions;     // sorted by start
    unsigned long ex_start;
    unsigned long ex_end;              // inclusive
    int ex_mtype;                      // malloc type of the record, when it was allocated
    int ex_flags;
    // Fixed storage only.
    extent_region_list ex_freelist;    // free descriptors
    void* ex_storage;
    size_t ex_storagesize;
};

// Storage for a fixed extent with room for n region descriptors.
constexpr size_t extent_fixed_storage_size(size_t n) { return sizeof(extent) + n * sizeof(extent_region); }

// Without storage: may sleep with EX_WAITOK. With storage: never sleeps, needs no malloc.
[[nodiscard]] extent* extent_create(const char* name, unsigned long start, unsigned long end,
                                    malloc_type mtype, void* storage, size_t storagesize, int flags);
void extent_destroy(extent* ex);
// The allocation routines and extent_free may sleep with EX_WAITOK or EX_WAITSPACE.
[[nodiscard]] int extent_alloc_region(extent* ex, unsigned long start, unsigned long size, int flags);
[[nodiscard]] int extent_alloc_subregion(extent* ex, unsigned long substart, unsigned long subend,
                                         unsigned long size, unsigned long alignment,
                                         unsigned long skew, unsigned long boundary, int flags,
                                         unsigned long* result);
[[nodiscard]] int extent_free(extent* ex, unsigned long start, unsigned long size, int flags);
void extent_print(const extent* ex);

struct mapent {
    long m_size;
    long m_addr;                       // 0 ends the list
};
struct resource_map {                  // takes the table's first slot
    mapent* m_limit;                   // end of the table
    const char* m_name;
};
static_assert(sizeof(resource_map) == sizeof(mapent));

// `mp` points at a table of `mapsize` slots; the first holds the header. Never sleep; callers
// serialise them.
void rminit(resource_map* mp, long size, long addr, const char* name, int mapsize);
long rmalloc(resource_map* mp, long size);
void rmfree(resource_map* mp, long size, long addr);
