// Kernel malloc: buckets of power-of-two items carved from page runs of kmem_map, and page runs
// for requests above 8192 bytes.
//
// Rules:
// - Bucket lists and the usage table change only at IPL_VM.
// - Free items are linked through their first word; malloc takes from the front and free
//   appends at the end, so freed items are reused first in, first out.
// - A bucket's pages stay with it for good; only page runs go back to the map.
#include "core/malloc.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/sleep.h"
#include "vm/uvm_km.h"

kmem_bucket kmem_buckets[KMEM_NBUCKETS];
kmem_usage* kmem_usage_table;
vm_map* kmem_map;
vaddr_t kmem_map_base, kmem_map_limit;
uint32_t kmem_map_pages;

static_assert(kmem_bucket_index(0) == 4 && kmem_bucket_index(16) == 4 &&
              kmem_bucket_index(17) == 5 && kmem_bucket_index(8192) == 13 &&
              kmem_bucket_index(8193) == 14 && kmem_bucket_index(262144) == 18 &&
              kmem_bucket_index(262145) == 19);

namespace {
// The largest request that still fits the 16-bit page count of a usage entry; anything larger
// (including sizes whose page rounding would wrap) is refused before pages are asked for.
constexpr uint32_t max_run_pages = 65535;

inline kmem_usage* usage_of(const void* addr) {
    return &kmem_usage_table[(reinterpret_cast<vaddr_t>(addr) - kmem_map_base) >> PAGE_SHIFT];
}

inline void*& item_link(void* item) { return *static_cast<void**>(item); }
}  // namespace

void kmem_map_init() {
    if (kmem_map_pages == 0) kmem_map_pages = kmem_map_pages_for(physmem);
    kmem_usage_table = reinterpret_cast<kmem_usage*>(
        uvm_km_alloc1(kernel_map, kmem_map_pages * sizeof(kmem_usage), true));
    kmem_map_base = 0;
    kmem_map = uvm_km_suballoc(kernel_map, &kmem_map_base, &kmem_map_limit,
                               kmem_map_pages * PAGE_SIZE, /*interrupt-safe*/ 0x2, false, nullptr);
}

void* malloc(uint32_t size, malloc_type, int flags) {
    if (!(flags & M_NOWAIT)) assert_may_sleep();
    int indx = kmem_bucket_index(size);
    kmem_bucket* kb = &kmem_buckets[indx];
    uint32_t s = spl_raise(IPL_VM);
    if (kb->kb_next == nullptr) {
        kb->kb_last = nullptr;
        uint32_t npg;
        if (size > KMEM_MAX_ITEM) {
            if (size > max_run_pages * PAGE_SIZE) {
                spl_restore(s);
                panic("malloc: allocation too large");
            }
            npg = page_round(size) >> PAGE_SHIFT;
        } else {
            npg = ((1u << indx) + PAGE_MASK) >> PAGE_SHIFT;
        }
        uint32_t allocsize = npg << PAGE_SHIFT;
        auto va = reinterpret_cast<char*>(uvm_km_kmemalloc(
            kmem_map, nullptr, allocsize, (flags & M_NOWAIT) ? UVM_KMF_NOWAIT : 0));
        if (va == nullptr) {
            spl_restore(s);
            if ((flags & (M_NOWAIT | M_CANFAIL)) == 0) panic("malloc: out of space in kmem_map");
            return nullptr;
        }
        kmem_usage* ku = usage_of(va);
        ku->ku_indx = static_cast<int16_t>(indx);
        if (size > KMEM_MAX_ITEM) {
            ku->ku_pagecnt = static_cast<uint16_t>(npg);
            spl_restore(s);
            if (flags & M_ZERO) memset(va, 0, size);
            return va;
        }
        // Link the run's items from the highest down; the lowest links to whatever the
        // bucket gained while the page allocation slept. When the list is empty now, the
        // lowest is its tail, whatever kb_last was left naming: another caller may have
        // refilled the bucket and taken every item meanwhile.
        uint32_t isize = 1u << indx;
        char* lowest = va;
        char* item = va + allocsize - isize;
        void* below = kb->kb_next;
        kb->kb_next = item;
        for (; item > lowest; item -= isize) item_link(item) = item - isize;
        item_link(lowest) = below;
        if (below == nullptr) kb->kb_last = lowest;
    }
    void* va = kb->kb_next;
    kb->kb_next = item_link(va);
    spl_restore(s);
    if (flags & M_ZERO) memset(va, 0, size);
    return va;
}

void free(void* addr, malloc_type) {
    kmem_usage* ku = usage_of(addr);
    uint32_t s = spl_raise(IPL_VM);
    if (ku->ku_indx > KMEM_MAX_ITEM_BUCKET) {
        uvm_km_free(kmem_map, reinterpret_cast<vaddr_t>(addr), uint32_t(ku->ku_pagecnt) << PAGE_SHIFT);
    } else {
        kmem_bucket* kb = &kmem_buckets[ku->ku_indx];
        item_link(addr) = nullptr;
        if (kb->kb_next == nullptr)
            kb->kb_next = addr;
        else
            item_link(kb->kb_last) = addr;
        kb->kb_last = addr;
    }
    spl_restore(s);
}

void* realloc(void* addr, uint32_t size, malloc_type type, int flags) {
    if (addr == nullptr) return malloc(size, type, flags);
    if (size == 0) {
        free(addr, type);
        return nullptr;
    }
    const kmem_usage* ku = usage_of(addr);
    uint32_t cursize = ku->ku_indx > KMEM_MAX_ITEM_BUCKET ? uint32_t(ku->ku_pagecnt) << PAGE_SHIFT
                                                          : 1u << ku->ku_indx;
    if (size <= cursize) return addr;
    void* n = malloc(size, type, flags);
    if (n == nullptr) return nullptr;
    memcpy(n, addr, cursize);
    free(addr, type);
    return n;
}

uint32_t malloc_roundup(uint32_t size) {
    if (size > KMEM_MAX_ITEM) return page_round(size);
    return 1u << kmem_bucket_index(size);
}
