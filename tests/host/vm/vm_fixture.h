// Shared set-up of the VM tests that work on user-style maps: the booted VM system, a
// pageable map over its own recording pmap, anons with filled pages, a fake file pager, and
// leak checks on the anon counters.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/no_host_macros.h"

#include <vector>

#include "tests/host/support/vm_machine.h"

#include "arch/i386/pmap.h"
#include "core/lib/libkern.h"
#include "vm/uvm_amap.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace vmtest {
constexpr uint32_t ram_top = 16u << 20;
inline void boot() { hosted::vm_boot(ram_top, {{0x100, 0x1000, 0}}, 1); }

constexpr vaddr_t map_min = 0x10000, map_max = 0x800000;
constexpr uint32_t anon_rw =
    UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, 0);

constexpr uint32_t shared_ro = UVM_MAPFLAG(VM_PROT_READ, VM_PROT_READ, UVM_INH_SHARE,
                                          UVM_ADV_NORMAL, 0);

inline uint8_t* page_bytes(const vm_page* pg) { return hosted::vm_phys_ptr(pg->phys_addr); }

// An anon holding a resident page filled with `fill`.
inline vm_anon* anon_with_page(uint8_t fill) {
    vm_anon* a = uvm_analloc();
    vm_page* pg = uvm_pagealloc(nullptr, 0, a, 0);
    memset(page_bytes(pg), fill, PAGE_SIZE);
    pg->flags &= ~(PG_BUSY | PG_FAKE);
    uvm_pageactivate(pg);
    return a;
}

// Pages that belong to an anon or are held by one (a loan).
inline int32_t anon_held_pages() {
    int32_t n = 0;
    for (int s = 0; s < vm_nphysseg; ++s)
        for (vm_page* pg = vm_physmem[s].pgs; pg != vm_physmem[s].lastpg + 1; ++pg)
            if (pg->uanon != nullptr || (pg->pqflags & PQ_ANON)) ++n;
    return n;
}

// Free anons and anon-held pages at construction; same() tells whether they came back.
// (Free pages are no measure here: malloc and the pools keep the pages they took.)
struct counters {
    int32_t free_anons = uvmexp.free_anons, anon_pages = anon_held_pages();
    bool same() const {
        EXPECT_EQ(uvmexp.free_anons, free_anons);
        EXPECT_EQ(anon_held_pages(), anon_pages);
        return uvmexp.free_anons == free_anons && anon_held_pages() == anon_pages;
    }
};

// A pageable map over [map_min, map_max) with a pmap of its own.
struct user_map {
    vm_map map;
    user_map() {
        boot();
        uvm_map_setup(&map, map_min, map_max, VM_MAP_PAGEABLE);
        map.map_pmap = pmap_create();
    }
    ~user_map() {
        uvm_unmap(&map, map_min, map_max);
        pmap_destroy(map.map_pmap);
    }
    vaddr_t map_at(vaddr_t at, vsize_t size, uint32_t flags, uvm_object* obj = nullptr,
                   int64_t off = 0) {
        vaddr_t va = at;
        int e = uvm_map(&map, &va, size, obj, off, 0, flags | UVM_FLAG_FIXED);
        EXPECT_EQ(e, 0) << "mapping 0x" << std::hex << at;
        return va;
    }
    vm_map_entry* entry_at(vaddr_t va) {
        vm_map_entry* e;
        return uvm_map_lookup_entry(&map, va, &e) ? e : nullptr;
    }
};
// A file object: page n holds bytes 0x10 + n; a get of page fail_page fails with EIO; the
// first busy_gets synchronous gets answer EAGAIN.
struct fake_file {
    uvm_object obj;
    int refs = 1;
    int64_t fail_page = -1;
    int busy_gets = 0;                     // synchronous gets answering EAGAIN first
    std::vector<std::pair<int64_t, int>> puts;   // start offset, flags
};
inline fake_file* file_of(uvm_object* o) { return reinterpret_cast<fake_file*>(o); }

inline vm_page* file_page_in(fake_file* f, int64_t off) {
    vm_page* pg = uvm_pagealloc(&f->obj, off, nullptr, 0);
    memset(page_bytes(pg), 0x10 + int(off >> PAGE_SHIFT), PAGE_SIZE);
    pg->flags &= ~(PG_FAKE | PG_CLEAN);
    return pg;
}

inline int file_get(uvm_object* o, int64_t off, vm_page** pps, int* npages, int, int, int, int flags) {
    fake_file* f = file_of(o);
    if (flags & PGO_LOCKED) {
        int got = 0;
        for (int i = 0; i < *npages; ++i, off += PAGE_SIZE) {
            if (pps[i] == PGO_DONTCARE) continue;
            vm_page* pg = uvm_pagelookup(o, off);
            if (pg == nullptr || (pg->flags & PG_BUSY)) continue;
            pg->flags |= PG_BUSY;
            pps[i] = pg;
            ++got;
        }
        *npages = got;
        return 0;
    }
    if (off >> PAGE_SHIFT == f->fail_page) return EIO;
    if (f->busy_gets > 0) {
        --f->busy_gets;
        return EAGAIN;
    }
    vm_page* pg = uvm_pagelookup(o, off);
    if (pg == nullptr) pg = file_page_in(f, off);
    pg->flags |= PG_BUSY;
    pps[0] = pg;
    return 0;
}
inline int file_put(uvm_object* o, int64_t start, int64_t, int flags) {
    file_of(o)->puts.push_back({start, flags});
    return 0;
}
inline void file_reference(uvm_object* o) { ++file_of(o)->refs; }
inline void file_detach(uvm_object* o) { --file_of(o)->refs; }
inline constexpr uvm_pagerops file_pager = {
    .pgo_init = nullptr, .pgo_reference = file_reference, .pgo_detach = file_detach,
    .pgo_fault = nullptr, .pgo_get = file_get, .pgo_put = file_put,
};

struct file_fixture {
    fake_file f;
    file_fixture() { uvm_obj_init(&f.obj, &file_pager, 1); }
    ~file_fixture() {
        while (vm_page* pg = f.obj.memq.first) uvm_pagefree(pg);
    }
};

}  // namespace vmtest
