// Amaps: the anonymous layer of map entries. An amap is an array of slots, one per page of
// the range it covers, each holding an anon or nothing; entries refer to it through an aref
// {first slot, amap}. Optional per-page reference counts, stored as runs, tell which slots
// are still referenced when parts of the amap are referenced by different numbers of entries.
//
// Rules:
// - Process context, under the lock of the map whose entry refers to the amap (write lock
//   for copy, extend and split; read lock for the fault path's amap_add and amap_lookups).
// - amap_wipeout may preempt between anons; amap_cow_now sleeps on busy pages and for memory.
#pragma once

#include <cstdint>

#include "core/types.h"

struct vm_anon;
struct vm_aref;
struct vm_map;
struct vm_map_entry;

struct vm_amap {
    int am_lock;                           // 0: no spin locking on one processor
    int32_t amap_refs;                     // references (entries and transient holders)
    uint32_t amap_flags;                   // AMAP_SHARED
    int32_t max_slots;                     // capacity of the slot arrays
    int32_t slot_count;                    // slots covered (pages)
    int32_t used_count;                    // slots holding an anon
    int32_t* used_slots;                   // [0, used_count): the slots in use
    int32_t* slot_back_index;              // for a slot in use: its index in used_slots
    vm_anon** anon_array;                  // empty slots none; none beyond slot_count
    int32_t* page_refs;                    // per-page runs, none, or AMAP_PPREF_NONE
};

// Flags of amap_ref / amap_unref, and the amap's own shared flag (same bit).
enum : int { AMAP_SHARED = 0x1, AMAP_REFALL = 0x2 };
// amap_alloc's wait flag.
enum : int { AMAP_WAITOK = 0, AMAP_NOWAIT = 1 };
// Per-page counting abandoned after an allocation failure.
inline int32_t* const AMAP_PPREF_NONE = reinterpret_cast<int32_t*>(-1);
inline bool amap_pp_real(const vm_amap* a) {
    return a->page_refs != nullptr && a->page_refs != AMAP_PPREF_NONE;
}

constexpr int32_t UVM_AMAP_LARGE = 256;    // entries of at least this many pages may be chunked
constexpr int32_t UVM_AMAP_CHUNK = 16;     // chunk size and padding, in pages

void amap_init();
// May sleep when waitf is AMAP_WAITOK.
vm_amap* amap_alloc(vaddr_t sz, vaddr_t padsz, int waitf);
void amap_free(vm_amap* amap);
void amap_extend(vm_map_entry* entry, vsize_t addsize);
void amap_wipeout(vm_amap* amap);
// Gives a needs-copy entry its own amap; the entry may be clipped to a chunk around
// [startva, endva) when canchunk. Leaves needs copy set when memory ran out.
void amap_copy(vm_map* map, vm_map_entry* entry, int waitf, bool canchunk, vaddr_t startva,
               vaddr_t endva);
void amap_cow_now(vm_map* map, vm_map_entry* entry);
void amap_splitref(vm_aref* origref, vm_aref* splitref, vaddr_t offset);
void amap_pp_establish(vm_amap* amap);
void amap_pp_adjref(vm_amap* amap, int32_t curslot, int32_t slotlen, int adjval);
void amap_wiperange(vm_amap* amap, int32_t slotoff, int32_t slots);

vm_anon* amap_lookup(const vm_aref* aref, vaddr_t offset);
void amap_lookups(const vm_aref* aref, vaddr_t offset, vm_anon** anons, int npages);
void amap_add(vm_aref* aref, vaddr_t offset, vm_anon* anon, bool replace);
void amap_unadd(vm_aref* aref, vaddr_t offset);
void amap_ref(vm_amap* amap, uint32_t offset, uint32_t len, int flags);
void amap_unref(vm_amap* amap, uint32_t offset, uint32_t len, int flags);
inline int32_t amap_refs(const vm_amap* amap) { return amap->amap_refs; }

// The reference count and length of the run starting at slot (per-page counts).
void amap_pp_getreflen(const int32_t* ppref, int32_t slot, int32_t* ref, int32_t* len);
// Checks the slot arrays against each other and the runs against slot_count; returns a
// description of the first fault or null.
const char* amap_check(const vm_amap* amap);
