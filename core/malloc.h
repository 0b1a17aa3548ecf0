// Kernel malloc: power-of-two buckets of 16 to 8192 bytes and whole page runs, all inside
// kmem_map.
//
// Rules:
// - The bucket lists and the usage table change only at the VM level (IPL_VM), which malloc
//   and free raise themselves: handlers of block-I/O, network and terminal interrupts may call
//   malloc with M_NOWAIT, and free. Nothing running above IPL_VM (the clock) may allocate.
// - Without M_NOWAIT malloc may sleep for pages: process context only.
// - free finds a block's size from the page usage table; it trusts the address.
#pragma once

#include <bit>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/malloc_types.h"
#include "core/util.h"
#include "core/types.h"

struct vm_map;

// Flags of malloc and realloc.
enum : int {
    M_NOWAIT = 0x1,                    // the page allocation must not sleep
    M_ZERO = 0x2,                      // clear the requested bytes
    M_CANFAIL = 0x4,                   // null instead of a panic when no space can be had
};

constexpr int KMEM_MIN_BUCKET = 4;     // 16-byte items
constexpr int KMEM_MAX_ITEM_BUCKET = 13;   // 8192-byte items; larger indexes are page runs
constexpr int KMEM_NBUCKETS = 20;
constexpr uint32_t KMEM_MAX_ITEM = 8192;

// Bucket index: the smallest i >= 4 with size <= 2^i, up to 262144 (18); 19 for larger sizes.
constexpr int kmem_bucket_index(uint32_t size) {
    if (size <= 16) return 4;
    if (size > 262144) return 19;
    return static_cast<int>(std::bit_width(size - 1));   // one bit scan
}

struct kmem_bucket {
    void* kb_next;                     // first free item; null: empty
    void* kb_last;                     // last free item
};

struct kmem_usage {                    // one per page of kmem_map
    int16_t ku_indx;                   // bucket index of the block starting on this page
    uint16_t ku_pagecnt;               // pages of a page-run block (blocks above 8192 bytes)
};
static_assert(size_is<kmem_usage, 4>());

extern kmem_bucket kmem_buckets[KMEM_NBUCKETS];
extern kmem_usage* kmem_usage_table;
extern vm_map* kmem_map;
extern vaddr_t kmem_map_base, kmem_map_limit;
extern uint32_t kmem_map_pages;        // 0 until kmem_map_init computes it

// kmem_map's size in pages for a machine with `physpages` pages of RAM.
constexpr uint32_t kmem_map_pages_for(uint32_t physpages) {
    uint32_t n = physpages / 4;
    return n > 32768 ? 32768 : n < 2048 ? 2048 : n;
}

// Creates kmem_map and its usage table; once, after kernel_map exists, before any malloc.
void kmem_map_init();

// Any level up to IPL_VM; may sleep unless M_NOWAIT.
void* malloc(uint32_t size, malloc_type type, int flags);
// Any level up to IPL_VM; never sleeps.
void free(void* addr, malloc_type type);
// As malloc; the old block stays valid when null is returned.
void* realloc(void* addr, uint32_t size, malloc_type type, int flags);
// The number of bytes malloc really reserves for `size`.
uint32_t malloc_roundup(uint32_t size);
