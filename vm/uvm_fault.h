// Page faults: making one page of a map accessible through the amap's anons or the entry's
// object, with copy-on-write, zero fill, a window of resident neighbours and wiring.
//
// Rules:
// - Process context (the faulting process or a kernel thread), never at interrupt level.
// - A fault holds at most one map's read lock while it works; every sleep (busy page, free
//   memory, page-in) happens with no map lock held, after which the fault relocks and checks
//   the map's timestamp or restarts from the lookup.
#pragma once

#include <cstdint>

#include "core/types.h"

struct vm_amap;
struct vm_anon;
struct vm_map;
struct vm_map_entry;
struct uvm_object;

// The fault's view of where it is, on the faulting thread's stack.
struct uvm_faultinfo {
    vm_map* orig_map;                      // the top-level map
    vaddr_t orig_rvaddr;                   // the faulting address, page aligned
    vsize_t orig_size;                     // one page
    vm_map* map;                           // the map now locked (top level or a submap)
    vm_map_entry* entry;                   // the entry found
    vsize_t size;                          // bytes left inside the entry
    uint32_t mapv;                         // map->timestamp at lookup
};

// Fault types; anything else is an ordinary fault.
enum : int { VM_FAULT_INVALID = 0, VM_FAULT_WIRE = 2, VM_FAULT_WIREMAX = 3 };

// Returns 0, EFAULT, EACCES, ENOMEM or a pager's error.
[[nodiscard]] int uvm_fault(vm_map* map, vaddr_t va, int fault_type, int access_type);
// Faults and wires every page of [start, end); on an error unwires what it wired.
[[nodiscard]] int uvm_fault_wire(vm_map* map, vaddr_t start, vaddr_t end, int fault_type,
                                 int access_type);
void uvm_fault_unwire(vm_map* map, vaddr_t start, vaddr_t end);
// The caller holds the map locked.
void uvm_fault_unwire_locked(vm_map* map, vaddr_t start, vaddr_t end);

// Gives the entry of the faulting address its own amap, waiting for memory as needed.
void uvmfault_amapcopy(uvm_faultinfo* ufi);
// 0 with the anon's page resident and not busy; ERESTART when the world changed while it
// slept (the maps are unlocked); EIO when the page-in failed (the maps are unlocked).
// Without fault information (a swap-off page-in) nothing is locked or checked, and a page
// that cannot be allocated gives ENOMEM at once instead of a wait.
[[nodiscard]] int uvmfault_anonget(uvm_faultinfo* ufi, vm_amap* amap, vm_anon* anon);
// Locks (read or write) and descends to the entry of orig_rvaddr; false: no entry (unlocked).
bool uvmfault_lookup(uvm_faultinfo* ufi, bool write_lock);
// Read-locks the map found before; false (unlocked) when its timestamp moved.
bool uvmfault_relock(uvm_faultinfo* ufi);
void uvmfault_unlockmaps(uvm_faultinfo* ufi, bool write_locked);
