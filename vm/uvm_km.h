// The kernel's memory maps: kernel_map over the whole kernel address space, its submaps, and
// the allocators that carve wired memory, pageable kernel-object memory and bare address
// ranges out of them.
//
// Rules:
// - kmem_map and mb_map are interrupt-safe: never locked, usable from interrupt handlers at
//   the VM level. Pool pages and kmem_map allocations are made at the VM level.
// - The *_wait allocators and uvm_km_alloc1 may sleep: process context only.
#pragma once

#include <cstdint>

#include "arch/i386/machdep.h"             // physmem
#include "core/malloc.h"                   // kmem_map
#include "core/types.h"

struct vm_map;
struct uvm_object;

extern vm_map* kernel_map;
extern vm_map* exec_map;
extern vm_map* phys_map;
extern vm_map* mb_map;
extern uvm_object* kernel_object;          // the kernel's memory object

// Flags of uvm_km_kmemalloc.
constexpr int UVM_KMF_NOWAIT = 0x1;        // fail instead of waiting for a page
constexpr int UVM_KMF_VALLOC = 0x2;        // reserve the address range only
constexpr int UVM_KMF_TRYLOCK = 0x200000;  // fail instead of waiting for the map lock

void uvm_km_init(vaddr_t start, vaddr_t end);
// Carves a submap of `size` bytes out of `parent`; its range is stored in *start and *end.
vm_map* uvm_km_suballoc(vm_map* parent, vaddr_t* start, vaddr_t* end, vsize_t size, int flags,
                        bool fixed, vm_map* submap);
// Wired pages in `map`, lowest address first; 0 when none can be had. May sleep without
// UVM_KMF_NOWAIT.
vaddr_t uvm_km_kmemalloc(vm_map* map, uvm_object* obj, vsize_t size, int flags);
// Wired, optionally zeroed memory from the kernel object; may sleep.
vaddr_t uvm_km_alloc1(vm_map* map, vsize_t size, bool zero);
vaddr_t uvm_km_valloc(vm_map* map, vsize_t size);
vaddr_t uvm_km_valloc_align(vm_map* map, vsize_t size, vsize_t align);
vaddr_t uvm_km_valloc_prefer_wait(vm_map* map, vsize_t size, int64_t prefer);
vaddr_t uvm_km_valloc_wait(vm_map* map, vsize_t size);
// Unmaps the page-rounded range [addr, addr + size).
void uvm_km_free(vm_map* map, vaddr_t addr, vsize_t size);
void uvm_km_free_wakeup(vm_map* map, vaddr_t addr, vsize_t size);
// One wired page, or 0; sleeps for it only when may_wait. Called at the VM level.
vaddr_t uvm_km_alloc_poolpage(vm_map* map, uvm_object* obj, bool may_wait);
void uvm_km_free_poolpage(vm_map* map, vaddr_t addr);
void uvm_km_object_pages_remove(uvm_object* uobj, int64_t start, int64_t end);
void uvm_km_intrsafe_pages_remove(vaddr_t start, vaddr_t end);
