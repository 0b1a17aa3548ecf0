// The kernel's memory maps and their allocators.
//
// Rules:
// - kernel_map covers [0xc0000000, end of kernel VA); a page of the kernel object at kernel
//   address va has offset va - 0xc0000000.
// - Pool pages and kmem_map allocations are made at the VM level; the waiting allocators
//   only in process context.
#include "vm/uvm_km.h"

#include "arch/i386/intr.h"
#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "vm/uvm_aobj.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"

namespace {
// Static storage, because uvm_km_init fills this map in before kmem_map_init has run, when no map
// could come from malloc.
vm_map kernel_map_store;
vm_map early_submap_store;                 // a submap made before malloc works (kmem_map)
bool early_submap_used;
constexpr uint32_t kmem_mapflags =
    UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM, 0);
// Wired, with the access type read and write.
constexpr int kmem_enter_flags = PMAP_WIRED | int(VM_PROT_READ | VM_PROT_WRITE);
}  // namespace

vm_map* kernel_map;
vm_map* exec_map;
vm_map* phys_map;
vm_map* mb_map;
uvm_object* kernel_object;

void uvm_km_init(vaddr_t start, vaddr_t end) {
    uao_init();
    uvm.kernel_object = uao_create(KERNEL_OBJECT_SIZE, UAO_FLAG_KERNOBJ);
    kernel_object = uvm.kernel_object;
    uvm_map_setup(&kernel_map_store, VM_MIN_KERNEL_ADDRESS, end, VM_MAP_PAGEABLE);
    // uvm_map_setup does not touch map_pmap, so it is filled in by hand before the map is
    // published in kernel_map.
    kernel_map_store.map_pmap = pmap_kernel();
    kernel_map = &kernel_map_store;
    // Blocks the range below start so that no later search hands it out. With start at 0xc0800000
    // the entry covers 0x800000 bytes; it has no object behind it.
    if (start > VM_MIN_KERNEL_ADDRESS) {
        vaddr_t base = VM_MIN_KERNEL_ADDRESS;
        if (uvm_map(kernel_map, &base, start - base, nullptr, UVM_UNKNOWN_OFFSET, 0,
                    kmem_mapflags | UVM_FLAG_FIXED) != 0)
            panic("uvm_km_init: could not reserve space for kernel");
    }
}

vm_map* uvm_km_suballoc(vm_map* parent, vaddr_t* start, vaddr_t* end, vsize_t size, int flags,
                        bool fixed, vm_map* submap) {
    size = page_round(size);
    // NOMERGE gives the range an entry of its own instead of growing a neighbour, ready for
    // uvm_map_submap, which needs a blank entry with exactly these bounds.
    if (uvm_map(parent, start, size, nullptr, UVM_UNKNOWN_OFFSET, 0,
                kmem_mapflags | UVM_FLAG_NOMERGE | (fixed ? uint32_t(UVM_FLAG_FIXED) : 0u)) != 0)
        panic("uvm_km_suballoc: unable to allocate space in parent map");
    *end = *start + size;
    // The submap shares the parent's pmap and must hold its own reference, since
    // uvm_map_deallocate drops one with pmap_destroy.
    pmap_reference(vm_map_pmap(parent));
    // Only one submap can be made this way: the static store is handed out once, and a second
    // request before kmem_map is set panics.
    if (submap == nullptr && kmem_map == nullptr) {
        // The kernel allocator's own map cannot come from the allocator it serves.
        if (early_submap_used) panic("uvm_km_suballoc: unable to create submap");
        early_submap_used = true;
        submap = &early_submap_store;
        uvm_map_setup(submap, *start, *end, static_cast<uint32_t>(flags));
        submap->map_pmap = vm_map_pmap(parent);
    } else if (submap == nullptr) {
        submap = uvm_map_create(vm_map_pmap(parent), *start, *end, static_cast<uint32_t>(flags));
        if (submap == nullptr) panic("uvm_km_suballoc: unable to create submap");
    } else {
        uvm_map_setup(submap, *start, *end, static_cast<uint32_t>(flags));
        submap->map_pmap = vm_map_pmap(parent);
    }
    if (uvm_map_submap(parent, *start, *end, submap) != 0)
        panic("uvm_km_suballoc: submap allocation failed");
    return submap;
}

// May sleep for pages unless UVM_KMF_NOWAIT.
vaddr_t uvm_km_kmemalloc(vm_map* map, uvm_object* obj, vsize_t size, int flags) {
    size = page_round(size);
    // Starting at the map's minimum makes uvm_map search from the lowest free address.
    vaddr_t kva = vm_map_min(map);
    if (uvm_map(map, &kva, size, obj, UVM_UNKNOWN_OFFSET, 0,
                kmem_mapflags | (flags & UVM_KMF_TRYLOCK)) != 0)
        return 0;
    if (flags & UVM_KMF_VALLOC) return kva;
    // Offsets count from kernel_map's base even when map is a submap, so two submaps never use the
    // same offset of a shared object. A kva of 0xc0123000 gives offset 0x123000.
    int64_t offset = kva - vm_map_min(kernel_map);
    for (vaddr_t va = kva; va < kva + size;) {
        vm_page* pg = uvm_pagealloc_strat(obj, offset, nullptr, UVM_PGA_USERESERVE,
                                          UVM_PGA_STRAT_NORMAL, 0);
        if (pg == nullptr) {
            if (flags & UVM_KMF_NOWAIT) {
                // Gives back the whole range, including the pages already entered for lower
                // addresses. After a wait, by contrast, the loop retries the same va, because va
                // and offset advance only on success.
                uvm_unmap(map, kva, kva + size);
                return 0;
            }
            uvm_wait("km_getwait2");
            continue;
        }
        pg->flags &= ~PG_BUSY;
        // Pages without an object are entered straight into the kernel pmap; the interrupt-safe
        // branch of uvm_unmap_remove finds them again through their translations.
        if (obj == nullptr) {
            pmap_kernel_enter(va, pg->phys_addr, VM_PROT_ALL);
        } else {
            (void)pmap_enter(vm_map_pmap(map), va, pg->phys_addr, VM_PROT_ALL,
                             kmem_enter_flags);
        }
        va += PAGE_SIZE;
        offset += PAGE_SIZE;
    }
    return kva;
}

// Process context: waits for pages.
vaddr_t uvm_km_alloc1(vm_map* map, vsize_t size, bool zero) {
    assert_may_sleep();
    size = page_round(size);
    vaddr_t kva = vm_map_min(map);
    if (uvm_map(map, &kva, size, uvm.kernel_object, UVM_UNKNOWN_OFFSET, 0, kmem_mapflags) != 0)
        return 0;
    int64_t offset = kva - vm_map_min(kernel_map);
    for (vaddr_t va = kva; va < kva + size;) {
        vm_page* pg = uvm_pagealloc(uvm.kernel_object, offset, nullptr, 0);
        if (pg == nullptr) {
            uvm_wait("km_alloc1w");
            continue;
        }
        pg->flags &= ~PG_BUSY;
        (void)pmap_enter(vm_map_pmap(map), va, pg->phys_addr, VM_PROT_ALL,
                         kmem_enter_flags);
        va += PAGE_SIZE;
        offset += PAGE_SIZE;
    }
    // The pages were allocated without asking for zeroed ones, so without this their contents are
    // undefined. It has to wait until the whole range is mapped.
    if (zero) memset(reinterpret_cast<void*>(kva), 0, size);
    return kva;
}

// Reserves addresses backed by the kernel object and enters no pages. A nonzero align must be a
// power of two, and it is a preference: uvm_map_findspace drops it when no aligned gap fits, so
// the result can be unaligned.
vaddr_t uvm_km_valloc_align(vm_map* map, vsize_t size, vsize_t align) {
    size = page_round(size);
    vaddr_t kva = vm_map_min(map);
    if (uvm_map(map, &kva, size, uvm.kernel_object, UVM_UNKNOWN_OFFSET, align, kmem_mapflags) != 0)
        return 0;
    return kva;
}

vaddr_t uvm_km_valloc(vm_map* map, vsize_t size) { return uvm_km_valloc_align(map, size, 0); }

// Process context: sleeps until the map has room.
vaddr_t uvm_km_valloc_prefer_wait(vm_map* map, vsize_t size, int64_t prefer) {
    assert_may_sleep();
    size = page_round(size);
    // A request larger than the whole map could never succeed and would sleep forever. Zero is
    // returned for this case only.
    if (size > vm_map_max(map) - vm_map_min(map)) return 0;
    for (;;) {
        vaddr_t kva = vm_map_min(map);
        if (uvm_map(map, &kva, size, uvm.kernel_object, prefer, 0, kmem_mapflags) == 0)
            return kva;
        // Sleeps on the map's address, which uvm_km_free_wakeup wakes and uvm_km_free does not.
        // Ranges of a map with waiters must therefore be freed through the former.
        timed_sleep(map, PVM, "vallocwait", 0, nullptr);
    }
}

vaddr_t uvm_km_valloc_wait(vm_map* map, vsize_t size) {
    return uvm_km_valloc_prefer_wait(map, size, UVM_UNKNOWN_OFFSET);
}

// Rounds outwards to whole pages: addr 0xc0001800 with size 0x1000 unmaps 0xc0001000 up to
// 0xc0003000, two pages.
void uvm_km_free(vm_map* map, vaddr_t addr, vsize_t size) {
    uvm_unmap(map, page_trunc(addr), page_round(addr + size));
}

void uvm_km_free_wakeup(vm_map* map, vaddr_t addr, vsize_t size) {
    vm_map_entry* dead;
    vm_map_lock(map);
    uvm_unmap_remove(map, page_trunc(addr), page_round(addr + size), &dead);
    // Sleepers of uvm_km_valloc_prefer_wait search again from the start, so a wakeup that freed
    // too little room only sends them back to sleep.
    wakeup(map);
    vm_map_unlock(map);
    if (dead != nullptr) uvm_unmap_detach(dead, 0);
}

vaddr_t uvm_km_alloc_poolpage(vm_map* map, uvm_object* obj, bool may_wait) {
    // Interrupt-safe maps have no lock, so the raised level is what keeps a handler from changing
    // the same entry list halfway through.
    uint32_t s = spl_raise(IPL_VM);
    vaddr_t va = uvm_km_kmemalloc(map, obj, PAGE_SIZE, may_wait ? 0 : UVM_KMF_NOWAIT);
    spl_restore(s);
    return va;
}

void uvm_km_free_poolpage(vm_map* map, vaddr_t addr) {
    uint32_t s = spl_raise(IPL_VM);
    uvm_km_free(map, addr, PAGE_SIZE);
    spl_restore(s);
}

// Process context: sleeps on busy pages.
void uvm_km_object_pages_remove(uvm_object* uobj, int64_t start, int64_t end) {
    int swap_only = 0;
    for (int64_t off = start; off < end; off += PAGE_SIZE) {
        vm_page* pg = uvm_pagelookup(uobj, off);
        if (pg != nullptr && (pg->flags & PG_BUSY)) {
            pg->flags |= PG_WANTED;
            timed_sleep(pg, PVM | PNORELOCK, "km_pgrm", 0, nullptr);
            // Cancels the loop's own increment so that the same offset is looked up again after
            // the sleep; the page may be gone by then.
            off -= PAGE_SIZE;
            continue;
        }
        int idx = static_cast<int>(off >> PAGE_SHIFT);
        // Counts pages that exist in swap alone. The slot has to be read before uao_dropswap
        // releases it.
        if (pg == nullptr && uao_find_swslot(uobj, idx) != 0) ++swap_only;
        uao_dropswap(uobj, idx);
        if (pg != nullptr) uvm_pagefree(pg);
    }
    uvmexp.swap_only_pages -= swap_only;
}

// Finds the pages through the kernel pmap, so it must run before the translations are removed.
// Addresses with no translation are skipped.
void uvm_km_intrsafe_pages_remove(vaddr_t start, vaddr_t end) {
    for (vaddr_t va = start; va < end; va += PAGE_SIZE) {
        paddr_t pa;
        if (!pmap_va_to_pa(pmap_kernel(), va, &pa)) continue;
        if (vm_page* pg = uvm_phys_to_page(pa)) uvm_pagefree(pg);
    }
}
