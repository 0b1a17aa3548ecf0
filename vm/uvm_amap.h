// The amap operations the map code calls: allocation, growth, splitting and dropping of an
// entry's reference into the amap that holds its anonymous pages.
#pragma once

#include <cstdint>

#include "core/types.h"

struct vm_amap;
struct vm_aref;
struct vm_map;
struct vm_map_entry;

enum : int { AMAP_SHARED = 0x1, AMAP_REFALL = 0x2 };

// May sleep when waitf allows it.
vm_amap* amap_alloc(vaddr_t sz, vaddr_t padsz, int waitf);
void amap_extend(vm_map_entry* entry, vsize_t addsize);
void amap_splitref(vm_aref* origref, vm_aref* splitref, vaddr_t offset);
void amap_unref(vm_amap* amap, uint32_t slotoff, uint32_t slots, int flags);
int32_t amap_refs(const vm_amap* amap);

// Unwires the pages of [start, end) of a locked map (the fault handler's work).
void uvm_fault_unwire_locked(vm_map* map, vaddr_t start, vaddr_t end);
