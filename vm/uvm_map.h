// Address maps: a sorted, circular list of map entries under a lock-manager lock, with a
// lookup hint, a first-free hint, free-space search, mapping, clipping and removal; range
// operations over them (vm/uvm_map_ops.cc) and address spaces (vm/uvm_vmspace.cc).
//
// Rules:
// - Pageable maps are locked through the lock manager; every write lock advances the map's
//   timestamp. Interrupt-safe maps are never locked and take entries from the static pool.
// - uvm_map, uvm_unmap, the range operations and the address-space routines lock the map
//   themselves; the other entry operations expect the caller to hold the lock (write lock
//   for changes).
// - A wiring operation leaves the map busy and read-locked while it faults pages in; writers
//   wait for busy to clear, so no one sleeps for the lock while holding entries half-changed.
// - While the kernel holds user pages of a map pinned for a transfer (uvm_vslock: sysctl,
//   mincore, raw I/O), another process sharing the map must not take those pages or their
//   translations away, re-protect or re-wire them, or share them with a new address space:
//   removal, protection, wiring and fork lock the map with vm_map_lock_unpinned, which waits
//   until no pin is left. Faults, new mappings and extraction do not wait: the pin's holder
//   may need them inside its pinned section.
// - uvm_unmap_detach runs without the map lock: detaching an object may sleep.
#pragma once

#include <cstdint>

#include "core/lock.h"
#include "core/types.h"
#include "core/util.h"
#include "vm/uvm_param.h"

struct pool;

struct pmap;
struct proc;
struct uio;
struct uvm_object;
struct vm_amap;
struct vm_map;

struct vm_aref {
    int32_t ar_pageoff;                    // first amap slot used by the entry
    vm_amap* ar_amap;
};

// Entry type bits.
enum : uint32_t {
    UVM_ET_OBJ = 0x1, UVM_ET_SUBMAP = 0x2, UVM_ET_COPYONWRITE = 0x4, UVM_ET_NEEDSCOPY = 0x8,
};
// Where an entry came from (the allocation byte).
enum : uint8_t { UVM_MAP_STATIC = 0x1, UVM_MAP_KMEM = 0x2 };

struct vm_map_entry {
    vm_map_entry* prev;
    vm_map_entry* next;
    vaddr_t start, end;                    // [start, end)
    union {
        uvm_object* uvm_obj;
        vm_map* sub_map;
    } object;
    int64_t offset;                        // object offset of the byte at start
    uint32_t etype;                        // UVM_ET_*
    uint32_t protection, max_protection;
    uint32_t inheritance;
    int32_t wired_count;
    vm_aref aref;
    uint32_t advice;
    uint8_t flags;                         // UVM_MAP_*; never copied with the rest
};
static_assert(size_is<vm_map_entry, 64>());

// Map flags.
enum : uint32_t {
    VM_MAP_PAGEABLE = 0x1, VM_MAP_INTRSAFE = 0x2, VM_MAP_WIREFUTURE = 0x4, VM_MAP_BUSY = 0x8,
    VM_MAP_WANTLOCK = 0x10,
};

struct vm_map {
    pmap* map_pmap;
    lock map_lock;                         // "vmmaplk", priority 4
    vm_map_entry header;                   // list head; start/end hold the map's min/max
    int32_t nentries;
    uint32_t size;                         // bytes mapped
    int32_t ref_count;
    int ref_lock;
    vm_map_entry* hint;                    // entry of the last lookup
    int hint_lock;
    vm_map_entry* first_free;              // no free space worth searching before it
    uint32_t flags;                        // VM_MAP_*
    int flags_lock;
    uint32_t timestamp;                    // advanced by every write lock
    int32_t kernel_pins;                   // transfers holding user pages wired (uvm_vslock)
};

// An address space: a map plus the segment sizes and addresses used by break, stack growth
// and core dumps.
struct vmspace {
    vm_map map;
    int32_t space_refs;                    // processes using it
    void* vm_shm;                          // always none here
    // Copied to the child as one block at fork.
    int32_t resident_pages, swapped_resident_pages, text_pages, data_pages, stack_pages;
    vaddr_t text_start, data_start, stack_limit_address, stack_top_address;
};

// Pages of the address space's stack region in use.
uint32_t vmspace_stack_pages(vmspace* vm);
// Gives [start, start + size) of the address space protection `prot` (VM_PROT_*); 0 or an
// error.
int vmspace_protect(vmspace* vm, vaddr_t start, vsize_t size, int prot);

inline vaddr_t vm_map_min(const vm_map* m) { return m->header.start; }
inline vaddr_t vm_map_max(const vm_map* m) { return m->header.end; }
inline pmap* vm_map_pmap(const vm_map* m) { return m->map_pmap; }

// The uvm_map flags word.
enum : uint32_t {
    UVM_FLAG_FIXED = 0x10000, UVM_FLAG_OVERLAY = 0x20000, UVM_FLAG_NOMERGE = 0x40000,
    UVM_FLAG_COPYONW = 0x80000, UVM_FLAG_AMAPPAD = 0x100000, UVM_FLAG_TRYLOCK = 0x200000,
};
constexpr uint32_t UVM_MAPFLAG(uint32_t prot, uint32_t maxprot, uint32_t inh, uint32_t advice,
                               uint32_t flags) {
    return prot | (inh << 4) | (maxprot << 8) | (advice << 12) | flags;
}
static_assert(UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM, 0) == 0x1727);
static_assert(UVM_MAPFLAG(VM_PROT_NONE, VM_PROT_NONE, UVM_INH_NONE, UVM_ADV_RANDOM,
                          UVM_FLAG_NOMERGE) == 0x41020);
constexpr int64_t UVM_UNKNOWN_OFFSET = -1;

constexpr int MAX_KMAPENT = 1114;
// Kernel-map entries after the cold phase (interrupt-safe maps and cold use static ones).
extern pool uvm_map_entry_kmem_pool;

// Statistics records; nothing reads them back.
struct uvm_counter {
    uint32_t value;
    int type;
    uvm_counter* next;
    const char* name;
    void* priv;
};
extern uvm_counter* uvm_counter_list;
extern uvm_counter uvm_map_count_calls, uvm_map_count_bmerge, uvm_map_count_fmiss,
    uvm_map_count_lookups, uvm_map_count_hint_hits;

extern vm_map* pager_map;

void uvm_map_init();
void uvm_map_setup(vm_map* map, vaddr_t min, vaddr_t max, uint32_t flags);
vm_map* uvm_map_create(pmap* pm, vaddr_t min, vaddr_t max, uint32_t flags);
void uvm_map_reference(vm_map* map);
void uvm_map_deallocate(vm_map* map);

// Process context for pageable maps (may sleep for the lock unless UVM_FLAG_TRYLOCK).
[[nodiscard]] int uvm_map(vm_map* map, vaddr_t* startp, vsize_t size, uvm_object* uobj,
                          int64_t uoffset, vsize_t align, uint32_t flags);
bool uvm_map_lookup_entry(vm_map* map, vaddr_t address, vm_map_entry** entry);
vm_map_entry* uvm_map_findspace(vm_map* map, vaddr_t hint, vsize_t length, vaddr_t* result,
                                uvm_object* uobj, int64_t uoffset, vsize_t align, uint32_t flags);
void uvm_map_clip_start(vm_map* map, vm_map_entry* entry, vaddr_t start);
void uvm_map_clip_end(vm_map* map, vm_map_entry* entry, vaddr_t end);
void uvm_unmap_remove(vm_map* map, vaddr_t start, vaddr_t end, vm_map_entry** entry_list);
void uvm_unmap_detach(vm_map_entry* list, int amap_flags);
void uvm_unmap(vm_map* map, vaddr_t start, vaddr_t end);
void uvm_deallocate(vm_map* map, vaddr_t start, vsize_t size);
bool uvm_map_reserve(vm_map* map, vsize_t size, vaddr_t offset, vsize_t align, vaddr_t* raddr);
bool uvm_map_replace(vm_map* map, vaddr_t start, vaddr_t end, vm_map_entry* newents,
                     int nnewents);

// Range operations. Process context; all may sleep for the map lock.
// Lock flags of uvm_map_pageable: the caller holds the write lock / keeps it afterwards.
enum : int { UVM_LK_ENTER = 0x1, UVM_LK_EXIT = 0x2 };
// Flags of uvm_map_pageable_all.
enum : int { MCL_CURRENT = 0x1, MCL_FUTURE = 0x2 };
// Flags of uvm_map_extract.
enum : int {
    UVM_EXTRACT_REMOVE = 0x1, UVM_EXTRACT_CONTIG = 0x2, UVM_EXTRACT_QREF = 0x4,
    UVM_EXTRACT_FIXPROT = 0x8,
};
constexpr vsize_t UVM_IO_CHUNK = 65536;    // largest piece uvm_io maps at once

[[nodiscard]] int uvm_map_protect(vm_map* map, vaddr_t start, vaddr_t end, uint32_t new_prot,
                                  bool set_max);
[[nodiscard]] int uvm_map_inherit(vm_map* map, vaddr_t start, vaddr_t end, uint32_t inh);
[[nodiscard]] int uvm_map_advice(vm_map* map, vaddr_t start, vaddr_t end, uint32_t advice);
// Wires (unwire false) or unwires [start, end); wiring faults the pages in.
[[nodiscard]] int uvm_map_pageable(vm_map* map, vaddr_t start, vaddr_t end, bool unwire,
                                   int lockflags);
// MCL_* flags (0 unwires everything); limit in bytes, 0 for none.
[[nodiscard]] int uvm_map_pageable_all(vm_map* map, int flags, vsize_t limit);
// PGO_* put flags; returns the last pager error.
[[nodiscard]] int uvm_map_clean(vm_map* map, vaddr_t start, vaddr_t end, int flags);
// The caller holds the map locked.
bool uvm_map_checkprot(vm_map* map, vaddr_t start, vaddr_t end, uint32_t prot);
[[nodiscard]] int uvm_map_extract(vm_map* srcmap, vaddr_t start, vsize_t len, vm_map* dstmap,
                                  vaddr_t* dstaddrp, int flags);
// Copies between the uio and the map's memory (tracing, process memory); 0, EIO or the
// map's or the copy's error.
[[nodiscard]] int uvm_io(vm_map* map, uio* uio);

// Installs a submap over exactly [start, end), which must be one bare entry; 0 or EINVAL.
int uvm_map_submap(vm_map* map, vaddr_t start, vaddr_t end, vm_map* submap);

vm_map_entry* uvm_mapent_alloc(vm_map* map);
void uvm_mapent_free(vm_map_entry* me);

// Entry-list steps shared by the map's own files (caller holds the write lock).
void uvm_map_entry_link(vm_map* map, vm_map_entry* after, vm_map_entry* e);
void uvm_map_entry_unlink(vm_map* map, vm_map_entry* e);
// Copies every field but the allocation byte.
void uvm_map_entry_copy(vm_map_entry* dst, const vm_map_entry* src);
// Takes a reference on the entry's submap or object; drops one on an object.
void uvm_map_entry_reference(vm_map_entry* e);
void uvm_map_object_detach(uvm_object* o);
// Clamps [*start, *end) to the map's range; an inverted range becomes empty at *end.
void uvm_map_clamp(const vm_map* map, vaddr_t* start, vaddr_t* end);

// Address spaces. Process context; all may sleep.
void uvmspace_pool_init();
vmspace* uvmspace_alloc(vaddr_t min, vaddr_t max);
void uvmspace_init(vmspace* vm, pmap* pm, vaddr_t min, vaddr_t max);
void uvmspace_share(proc* p1, proc* p2);
void uvmspace_unshare(proc* p);
void uvmspace_exec(proc* p, vaddr_t start, vaddr_t end);
void uvmspace_free(vmspace* vm);
vmspace* uvmspace_fork(vmspace* vm1);

// Map locking.
void vm_map_lock(vm_map* map);
bool vm_map_lock_try(vm_map* map);
void vm_map_unlock(vm_map* map);
void vm_map_lock_read(vm_map* map);
void vm_map_unlock_read(vm_map* map);
void vm_map_downgrade(vm_map* map);
void vm_map_upgrade(vm_map* map);
void vm_map_busy(vm_map* map);
void vm_map_unbusy(vm_map* map);
// The write lock for removing, re-protecting or re-wiring entries and for fork: it waits for
// every kernel pin of the map to go as well. Process context; may sleep.
void vm_map_lock_unpinned(vm_map* map);
// A kernel transfer's hold on pages of the map, taken before they are wired and dropped after
// they are unwired; the last unpin wakes the lockers waiting for it.
void vm_map_pin(vm_map* map);
void vm_map_unpin(vm_map* map);

// Checks the entry list against nentries, size, ordering and the map's range; returns a
// description of the first fault or null.
const char* uvm_map_check(const vm_map* map);
