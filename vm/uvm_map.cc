// Address maps: entry storage, locking, lookup, free-space search, mapping, clipping and
// removal.
//
// Rules:
// - The static entry list changes only at the VM level (interrupt-safe maps use it from
//   interrupt context); pool entries are taken and given back in process context.
// - Entry-list changes need the map's write lock (interrupt-safe maps: the caller's level).
#include "vm/uvm_map.h"

#include "arch/i386/intr.h"
#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "vm/uvm_amap.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_km.h"
#include "vm/uvm_object.h"

uvm_counter* uvm_counter_list;
uvm_counter uvm_map_count_calls, uvm_map_count_bmerge, uvm_map_count_fmiss,
    uvm_map_count_lookups, uvm_map_count_hint_hits;

pool uvm_map_entry_kmem_pool;              // "vmmpekpl": kernel_map

namespace {
vm_map_entry kernel_map_entry[MAX_KMAPENT];
// Head of the unused static entries, chained through next; the chain is touched only at the VM
// level.
vm_map_entry* kentry_free;
pool uvm_map_entry_pool;                   // "vmmpepl": user and pageable maps

// Pushes the counter on the front of the list, so the list runs in reverse order of linking.
void counter_link(uvm_counter* c, const char* name) {
    c->value = 0;
    c->type = 0;
    c->name = name;
    c->priv = nullptr;
    c->next = uvm_counter_list;
    uvm_counter_list = c;
}


}  // namespace

// The list is a ring through the map's header, so neither neighbour is ever null and an empty map
// needs no special case. Callers adjust map->size themselves.
void uvm_map_entry_link(vm_map* map, vm_map_entry* after, vm_map_entry* e) {
    ++map->nentries;
    e->prev = after;
    e->next = after->next;
    after->next->prev = e;
    after->next = e;
}

void uvm_map_entry_unlink(vm_map* map, vm_map_entry* e) {
    --map->nentries;
    e->next->prev = e->prev;
    e->prev->next = e->next;
}

// Copies every field but the allocation byte.
void uvm_map_entry_copy(vm_map_entry* dst, const vm_map_entry* src) {
    // Only the bytes in front of flags are copied, so a field declared after it would be missed.
    // The byte records where dst was allocated, and uvm_mapent_free would return it to the wrong
    // place if it were overwritten.
    uint8_t keep = dst->flags;
    memcpy(dst, src, offsetof(vm_map_entry, flags));
    dst->flags = keep;
}

// Drops a reference on an object through its pager, if it has a detach operation.
void uvm_map_object_detach(uvm_object* o) {
    if (o != nullptr && o->pgops != nullptr && o->pgops->pgo_detach != nullptr)
        o->pgops->pgo_detach(o);
}

// Clamps [*start, *end) to the map's range; an inverted range becomes empty at *end.
void uvm_map_clamp(const vm_map* map, vaddr_t* start, vaddr_t* end) {
    if (*start < vm_map_min(map)) *start = vm_map_min(map);
    if (*end > vm_map_max(map)) *end = vm_map_max(map);
    // In a map of 0x1000 to 0x9000, a request for 0xa000 to 0xb000 has its end cut to 0x9000 and
    // then its start pulled down to it, leaving nothing to do.
    if (*start > *end) *start = *end;
}

// Needed whenever an entry is duplicated, as in clipping: uvm_unmap_detach drops one reference for
// each entry, so each half must hold its own. The submap test comes first because the object field
// then holds a map.
void uvm_map_entry_reference(vm_map_entry* e) {
    if (e->etype & UVM_ET_SUBMAP) {
        uvm_map_reference(e->object.sub_map);
    } else if (e->object.uvm_obj != nullptr && e->object.uvm_obj->pgops != nullptr &&
               e->object.uvm_obj->pgops->pgo_reference != nullptr) {
        e->object.uvm_obj->pgops->pgo_reference(e->object.uvm_obj);
    }
}
void uvm_map_init() {
    uvm_counter_list = nullptr;
    counter_link(&uvm_map_count_calls, "# uvm_map() successful calls");
    counter_link(&uvm_map_count_bmerge, "# uvm_map() back merges");
    counter_link(&uvm_map_count_fmiss, "# uvm_map() missed forward");
    counter_link(&uvm_map_count_lookups, "# map lookup calls");
    counter_link(&uvm_map_count_hint_hits, "# map lookup hint hits");
    kentry_free = nullptr;
    // Chains the static entries before any map is used; uvm_km_init already takes one for its
    // reservation while the system is cold.
    for (int i = 0; i < MAX_KMAPENT; ++i) {
        kernel_map_entry[i].next = kentry_free;
        kentry_free = &kernel_map_entry[i];
    }
    pool_init(&uvm_map_entry_pool, sizeof(vm_map_entry), 0, 0, 0, "vmmpepl",
              &pool_allocator_kernel);
    pool_init(&uvm_map_entry_kmem_pool, sizeof(vm_map_entry), 0, 0, 0, "vmmpekpl", nullptr);
    uvmspace_pool_init();
}

vm_map_entry* uvm_mapent_alloc(vm_map* map) {
    vm_map_entry* me;
    // A cold system has no kernel allocator to draw on yet, and interrupt-safe maps cannot wait
    // for a pool, so both use the fixed array. Running out is fatal.
    if ((map->flags & VM_MAP_INTRSAFE) || cold) {
        uint32_t s = spl_raise(IPL_VM);
        me = kentry_free;
        if (me != nullptr) kentry_free = me->next;
        spl_restore(s);
        if (me == nullptr)
            panic("uvm_mapent_alloc: out of static map entries, check MAX_KMAPENT "
                  "(currently %d)", MAX_KMAPENT);
        // The origin is noted in the entry itself, so it can be freed correctly without knowing
        // its map, even long after start-up.
        me->flags = UVM_MAP_STATIC;
    } else if (map == kernel_map) {
        me = static_cast<vm_map_entry*>(pool_get(&uvm_map_entry_kmem_pool, PR_WAITOK));
        me->flags = UVM_MAP_KMEM;
    } else {
        me = static_cast<vm_map_entry*>(pool_get(&uvm_map_entry_pool, PR_WAITOK));
        me->flags = 0;
    }
    return me;
}

void uvm_mapent_free(vm_map_entry* me) {
    if (me->flags & UVM_MAP_STATIC) {
        uint32_t s = spl_raise(IPL_VM);
        me->next = kentry_free;
        kentry_free = me;
        spl_restore(s);
    } else if (me->flags & UVM_MAP_KMEM) {
        pool_put(&uvm_map_entry_kmem_pool, me);
    } else {
        pool_put(&uvm_map_entry_pool, me);
    }
}

// ---- Locking.

// Process context for pageable maps; may sleep.
void vm_map_lock(vm_map* map) {
    // Interrupt-safe maps are protected by the caller's interrupt level instead of the lock.
    if (map->flags & VM_MAP_INTRSAFE) return;
    for (;;) {
        while (map->flags & VM_MAP_BUSY) {
            map->flags |= VM_MAP_WANTLOCK;
            timed_sleep(&map->flags, PVM, "vmmapbsy", 0, nullptr);
        }
        // With LK_SLEEPFAIL a lock request that had to sleep fails, which sends the loop back to
        // check for busy again; the map may have been marked busy meanwhile.
        if (lockmgr(&map->map_lock, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, nullptr) == 0)
            break;
    }
    // Every write lock moves the timestamp. Code that dropped a read lock compares it to learn
    // whether its lookup may be stale.
    ++map->timestamp;
}

bool vm_map_lock_try(vm_map* map) {
    if (map->flags & VM_MAP_INTRSAFE) {
        ++map->timestamp;
        return true;
    }
    // A busy map refuses writers even though its lock may be free.
    if (map->flags & VM_MAP_BUSY) return false;
    if (lockmgr(&map->map_lock, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, nullptr) != 0)
        return false;
    ++map->timestamp;
    return true;
}

void vm_map_unlock(vm_map* map) {
    if ((map->flags & VM_MAP_INTRSAFE) == 0) (void)lockmgr(&map->map_lock, LK_RELEASE, nullptr);
}

void vm_map_lock_read(vm_map* map) {
    if ((map->flags & VM_MAP_INTRSAFE) == 0) (void)lockmgr(&map->map_lock, LK_SHARED, nullptr);
}

void vm_map_unlock_read(vm_map* map) { vm_map_unlock(map); }

// Keeps writers out through a flag while the lock itself can be let go. vm_map_lock_read does not
// look at it, so readers still get in.
void vm_map_busy(vm_map* map) { map->flags |= VM_MAP_BUSY; }

// Process context; may sleep.
void vm_map_lock_unpinned(vm_map* map) {
    for (;;) {
        // Waits for pins before asking for the lock, so the sleep does not hold up others that
        // need the map.
        while (map->kernel_pins != 0) {
            map->flags |= VM_MAP_WANTLOCK;
            timed_sleep(&map->flags, PVM, "vmpinned", 0, nullptr);
        }
        vm_map_lock(map);
        if (map->kernel_pins == 0) return;
        // A transfer pinned pages while this one slept for the lock.
        vm_map_unlock(map);
    }
}

// Counts transfers, so several may overlap; uvm_unmap removes nothing until the count is back to
// zero.
void vm_map_pin(vm_map* map) { ++map->kernel_pins; }

void vm_map_unpin(vm_map* map) {
    if (--map->kernel_pins != 0 || (map->flags & VM_MAP_WANTLOCK) == 0) return;
    // Lockers waiting for busy to clear sleep on the same word; each looks again.
    map->flags &= ~VM_MAP_WANTLOCK;
    wakeup(&map->flags);
}

void vm_map_unbusy(vm_map* map) {
    // The wanted bit is read before it is cleared, since it decides whether anybody needs waking.
    bool waiting = map->flags & VM_MAP_WANTLOCK;
    map->flags &= ~(VM_MAP_BUSY | VM_MAP_WANTLOCK);
    if (waiting) wakeup(&map->flags);
}

// ---- Maps.

void uvm_map_setup(vm_map* map, vaddr_t min, vaddr_t max, uint32_t flags) {
    // The header is the sentinel of the ring and also carries the bounds: its start and end are
    // the map's minimum and maximum. An empty map has first_free and hint pointing at it.
    map->header.next = map->header.prev = &map->header;
    map->nentries = 0;
    map->size = 0;
    // This first reference belongs to the creator.
    map->ref_count = 1;
    map->header.start = min;
    map->header.end = max;
    map->flags = flags;
    map->first_free = &map->header;
    map->hint = &map->header;
    map->timestamp = 0;
    map->kernel_pins = 0;
    lock_init(&map->map_lock, PVM, "vmmaplk", 0, 0);
    map->ref_lock = map->hint_lock = map->flags_lock = 0;
}

// Takes over the caller's reference on pm, which uvm_map_deallocate drops with the map's last
// reference.
vm_map* uvm_map_create(pmap* pm, vaddr_t min, vaddr_t max, uint32_t flags) {
    auto* map = static_cast<vm_map*>(malloc(sizeof(vm_map), M_VM_MAP, 0));
    uvm_map_setup(map, min, max, flags);
    map->map_pmap = pm;
    return map;
}

void uvm_map_reference(vm_map* map) { ++map->ref_count; }

void uvm_map_deallocate(vm_map* map) {
    if (--map->ref_count > 0) return;
    // The mappings go first, since removing them still needs the pmap.
    uvm_unmap(map, vm_map_min(map), vm_map_max(map));
    pmap_destroy(map->map_pmap);
    free(map, M_VM_MAP);
}

// On a miss the entry returned is the one before the address, or the header when there is none, so
// callers can link a new entry after it. With entries 0x1000-0x2000 and 0x3000-0x4000, address
// 0x2800 gives false and the first entry.
bool uvm_map_lookup_entry(vm_map* map, vaddr_t address, vm_map_entry** entry) {
    vm_map_entry* cur = map->hint;
    vm_map_entry* last = &map->header;
    if (cur == last) cur = cur->next;
    ++uvm_map_count_lookups.value;
    // The hint splits the list: from its start address on, the search runs forward from it; below
    // that it begins at the first entry and stops after the hint.
    if (address >= cur->start) {
        if (cur != &map->header && address < cur->end) {
            ++uvm_map_count_hint_hits.value;
            *entry = cur;
            return true;
        }
    } else {
        // Search from the first entry up to and including the hint.
        last = cur->next;
        cur = map->header.next;
    }
    while (cur != last) {
        if (address < cur->end) {
            if (address >= cur->start) {
                map->hint = cur;
                *entry = cur;
                return true;
            }
            // Entries are sorted, so the first one ending above the address yet starting beyond it
            // proves that the address is unmapped.
            break;
        }
        cur = cur->next;
    }
    *entry = cur->prev;
    // Remembering misses too helps a caller that maps something at this address next. The hint
    // must always be on the list, which is why removals move it.
    map->hint = *entry;
    return false;
}

// Caller holds the map lock. The lowest fitting gap at or above the hint; none: null.
vm_map_entry* uvm_map_findspace(vm_map* map, vaddr_t hint, vsize_t length, vaddr_t* result,
                                uvm_object*, int64_t, vsize_t align, uint32_t flags) {
    const bool fixed = flags & UVM_FLAG_FIXED;
    const vaddr_t orig_hint = hint;
    for (;;) {
        // Restarts from the caller's hint, as the pass with alignment may have moved it far up.
        hint = orig_hint;
        if (hint < vm_map_min(map)) {
            if (fixed) return nullptr;
            hint = vm_map_min(map);
        }
        if (hint > vm_map_max(map)) return nullptr;

        vm_map_entry* entry;
        // Below the end of first_free there is no gap, so a search from the bottom can begin
        // there.
        if (!fixed && hint == vm_map_min(map)) {
            entry = map->first_free;
            if (entry != &map->header) hint = entry->end;
        } else {
            vm_map_entry* tmp;
            if (uvm_map_lookup_entry(map, hint, &tmp)) {
                // A fixed request fails on any overlap instead of moving elsewhere; here the
                // address itself is already taken.
                if (fixed) return nullptr;
                hint = tmp->end;
            }
            entry = tmp;
        }

        bool retry_unaligned = false;
        for (;;) {
            if (align != 0 && (hint & (align - 1)) != 0) {
                // Rounds up to a power of two: 0x5000 with align 0x4000 becomes 0x8fff and,
                // masked, 0x8000.
                vaddr_t rounded = (hint + align - 1) & ~(align - 1);
                if (rounded < hint) {      // wrapped: no aligned space left
                    retry_unaligned = true;
                    break;
                }
                hint = rounded;
            }
            vaddr_t end = hint + length;
            // The second test catches a sum that wraps in 32 bits: 0xfffff000 plus 0x2000 is
            // 0x1000, which would pass the first.
            if (end > vm_map_max(map) || end < hint) {
                if (align != 0) retry_unaligned = true;
                break;
            }
            vm_map_entry* next = entry->next;
            // The gap after entry is long enough when the next entry starts at or above end, or
            // when no entry follows.
            if (next == &map->header || next->start >= end) {
                map->hint = entry;
                *result = hint;
                return entry;
            }
            if (fixed) return nullptr;
            entry = next;
            hint = entry->end;
        }
        if (!retry_unaligned) return nullptr;
        // Alignment is only a preference: a second pass without it takes any gap that fits.
        align = 0;
    }
}

// Process context for pageable maps: may sleep for the lock and for entries.
int uvm_map(vm_map* map, vaddr_t* startp, vsize_t size, uvm_object* uobj, int64_t uoffset,
            vsize_t align, uint32_t flags) {
    // The flag word packs four fields: 0x1713 gives protection 3, inheritance 1, maximum
    // protection 7 and advice 1. Protection 3 under a maximum of 1 is refused, as 3 & 1 is not 3.
    const uint32_t prot = flags & 0x7, maxprot = (flags >> 8) & 0x7;
    const uint32_t inh = (flags >> 4) & 0x3, advice = (flags >> 12) & 0x7;
    if ((prot & maxprot) != prot) return EACCES;

    // Page-out must never sleep for memory under the pager map's lock.
    vm_map_entry* newe = (map == pager_map) ? uvm_mapent_alloc(map) : nullptr;
    if (!vm_map_lock_try(map)) {
        if (flags & UVM_FLAG_TRYLOCK) {
            if (newe != nullptr) uvm_mapent_free(newe);
            return EAGAIN;
        }
        vm_map_lock(map);
    }
    vm_map_entry* prev =
        uvm_map_findspace(map, *startp, size, startp, uobj, uoffset, align, flags);
    if (prev == nullptr) {
        vm_map_unlock(map);
        if (newe != nullptr) uvm_mapent_free(newe);
        return ENOMEM;
    }
    const vaddr_t start = *startp;
    // Page tables must reach the new end before anything is entered there. This concerns only
    // kernel_map, and only when the mapping passes the highest address covered so far.
    if (map == kernel_map && start + size > uvm_maxkaddr)
        uvm_maxkaddr = pmap_growkernel(start + size);

    ++uvm_map_count_calls.value;
    if (uobj == nullptr) uoffset = 0;
    else if (uoffset == UVM_UNKNOWN_OFFSET) uoffset = start - vm_map_min(kernel_map);

    if ((flags & UVM_FLAG_NOMERGE) == 0) {
        // Growing the previous entry is right only if one entry can describe both ranges: adjacent
        // addresses, contiguous object offsets, equal attributes and no wiring. A shared amap
        // rules it out, because its other users would see it grow.
        if (prev != &map->header && prev->end == start && prev->object.uvm_obj == uobj &&
            (uobj == nullptr || prev->offset + (prev->end - prev->start) == uoffset) &&
            (prev->etype & UVM_ET_SUBMAP) == 0 && prev->protection == prot &&
            prev->max_protection == maxprot && prev->inheritance == inh &&
            prev->advice == advice && prev->wired_count == 0 &&
            (prev->aref.ar_amap == nullptr || amap_refs(prev->aref.ar_amap) == 1)) {
            ++uvm_map_count_bmerge.value;
            // The previous entry already holds a reference on the object.
            uvm_map_object_detach(uobj);
            // The amap has to grow along with the entry, and while prev->end still holds the old
            // end.
            if (prev->aref.ar_amap != nullptr) amap_extend(prev, size);
            prev->end += size;
            map->size += size;
            vm_map_unlock(map);
            if (newe != nullptr) uvm_mapent_free(newe);
            return 0;
        }
        if (prev->next != &map->header && prev->next->start == start + size)
            ++uvm_map_count_fmiss.value;
    }

    // Taken with the map locked, so it may sleep for a pool entry; the pager map brought its own
    // for that reason.
    if (newe == nullptr) newe = uvm_mapent_alloc(map);
    newe->start = start;
    newe->end = start + size;
    newe->object.uvm_obj = uobj;
    newe->offset = uoffset;
    newe->etype = uobj != nullptr ? uint32_t(UVM_ET_OBJ) : 0u;
    if (flags & UVM_FLAG_COPYONW) {
        newe->etype |= UVM_ET_COPYONWRITE;
        // Without an amap of its own yet, the entry is marked to get one later; an overlay mapping
        // has it allocated below.
        if ((flags & UVM_FLAG_OVERLAY) == 0) newe->etype |= UVM_ET_NEEDSCOPY;
    }
    newe->protection = prot;
    newe->max_protection = maxprot;
    newe->inheritance = inh;
    newe->advice = advice;
    newe->wired_count = 0;
    newe->aref.ar_pageoff = 0;
    newe->aref.ar_amap = nullptr;
    if (flags & UVM_FLAG_OVERLAY)
        newe->aref.ar_amap = amap_alloc(size, (flags & UVM_FLAG_AMAPPAD) ? 0x10000 : 0, AMAP_WAITOK);

    uvm_map_entry_link(map, prev, newe);
    map->size += size;
    // The header's "end" for this purpose is the map's minimum: a mapping that leaves a gap
    // at the bottom must not hide that gap from later searches.
    vaddr_t prev_end = prev == &map->header ? vm_map_min(map) : prev->end;
    // first_free moves on only if the new entry closes up with it. In an empty map starting at
    // 0x1000, a mapping at 0x3000 leaves it on the header, and the gap below stays findable.
    if (map->first_free == prev && prev_end >= start) map->first_free = newe;
    vm_map_unlock(map);
    return 0;
}

// Caller holds the write lock; start lies strictly inside the entry.
void uvm_map_clip_start(vm_map* map, vm_map_entry* entry, vaddr_t start) {
    // The new entry takes the front part and the old one keeps the rest, so the caller's pointer
    // now begins exactly at start. Map size is unchanged.
    vm_map_entry* ne = uvm_mapent_alloc(map);
    uvm_map_entry_copy(ne, entry);
    ne->end = start;
    vaddr_t adj = start - ne->start;
    // Clipping 0x1000-0x5000 at 0x3000 gives adj 0x2000: the rear part now begins 0x2000 further
    // into the object.
    if (entry->object.uvm_obj != nullptr) entry->offset += adj;
    if (entry->aref.ar_amap != nullptr) amap_splitref(&ne->aref, &entry->aref, adj);
    entry->start = start;
    uvm_map_entry_link(map, entry->prev, ne);
    uvm_map_entry_reference(ne);
}

// Caller holds the write lock; end lies strictly inside the entry.
void uvm_map_clip_end(vm_map* map, vm_map_entry* entry, vaddr_t end) {
    // Mirror image of uvm_map_clip_start: the new entry takes the rear part, so the caller's
    // pointer still covers the range up to end.
    vm_map_entry* ne = uvm_mapent_alloc(map);
    uvm_map_entry_copy(ne, entry);
    ne->start = end;
    vaddr_t adj = end - entry->start;
    if (ne->object.uvm_obj != nullptr) ne->offset += adj;
    if (entry->aref.ar_amap != nullptr) amap_splitref(&entry->aref, &ne->aref, adj);
    entry->end = end;
    uvm_map_entry_link(map, entry, ne);
    uvm_map_entry_reference(ne);
}

// Caller holds the write lock. The removed entries come back linked through next.
void uvm_unmap_remove(vm_map* map, vaddr_t start, vaddr_t end, vm_map_entry** entry_list) {
    uvm_map_clamp(map, &start, &end);

    vm_map_entry* entry;
    vm_map_entry* first;
    if (uvm_map_lookup_entry(map, start, &first)) {
        if (first->start < start) uvm_map_clip_start(map, first, start);
        entry = first;
        // hint and first_free must not be left pointing at entries about to leave the list, so
        // both step back to the predecessor, which stays.
        if (entry == map->hint) map->hint = entry->prev;
    } else {
        entry = first->next;
    }
    if (map->first_free->start >= start) map->first_free = entry->prev;

    vm_map_entry* list = nullptr;
    vm_map_entry** tail = &list;
    while (entry != &map->header && entry->start < end) {
        if (end < entry->end) uvm_map_clip_end(map, entry, end);
        // Saved now, because entry->next is reused below to chain the removed entries.
        vm_map_entry* next = entry->next;
        vsize_t len = entry->end - entry->start;
        if (entry->wired_count != 0) {
            entry->wired_count = 0;
            uvm_fault_unwire_locked(map, entry->start, entry->end);
        }
        uvm_object* obj = entry->object.uvm_obj;
        if (map->flags & VM_MAP_INTRSAFE) {
            // Interrupt-safe maps own their pages outright.
            uvm_km_intrsafe_pages_remove(entry->start, entry->end);
            pmap_kernel_remove(entry->start, len);
        } else if ((entry->etype & UVM_ET_OBJ) && obj != nullptr && uvm_obj_is_kernel(obj)) {
            // Here the mappings go first, so that no kernel address still reaches a page once it
            // is freed.
            pmap_remove(pmap_kernel(), entry->start, entry->end);
            uvm_km_object_pages_remove(obj, entry->start - vm_map_min(kernel_map),
                                       entry->end - vm_map_min(kernel_map));
            entry->etype &= ~UVM_ET_OBJ;
            // Clearing the object keeps uvm_unmap_detach from dropping a reference on the kernel
            // object for this entry.
            entry->object.uvm_obj = nullptr;
        } else if (obj != nullptr || entry->aref.ar_amap != nullptr) {
            pmap_remove(map->map_pmap, entry->start, entry->end);
        }
        if (entry == map->hint) map->hint = entry->prev;
        uvm_map_entry_unlink(map, entry);
        map->size -= len;
        // Keep the removed entries in address order.
        entry->next = nullptr;
        *tail = entry;
        tail = &entry->next;
        entry = next;
    }
    *entry_list = list;
}

// Without the map lock: detaching an object may sleep.
void uvm_unmap_detach(vm_map_entry* list, int amap_flags) {
    while (list != nullptr) {
        vm_map_entry* next = list->next;
        if (list->aref.ar_amap != nullptr)
            amap_unref(list->aref.ar_amap, list->aref.ar_pageoff,
                       (list->end - list->start) >> PAGE_SHIFT, amap_flags);
        // The object field of a submap entry holds a map, so the two kinds must be told apart
        // before the reference is dropped.
        if (list->etype & UVM_ET_SUBMAP) uvm_map_deallocate(list->object.sub_map);
        else uvm_map_object_detach(list->object.uvm_obj);
        uvm_mapent_free(list);
        list = next;
    }
}

void uvm_unmap(vm_map* map, vaddr_t start, vaddr_t end) {
    vm_map_entry* dead;
    // Waits until no transfer has pages of the map pinned, then holds the write lock for the
    // removal only.
    vm_map_lock_unpinned(map);
    uvm_unmap_remove(map, start, end, &dead);
    vm_map_unlock(map);
    if (dead != nullptr) uvm_unmap_detach(dead, 0);
}

void uvm_deallocate(vm_map* map, vaddr_t start, vsize_t size) {
    if (size == 0) return;
    uvm_unmap(map, page_trunc(start), page_round(start + size));
}

bool uvm_map_reserve(vm_map* map, vsize_t size, vaddr_t offset, vsize_t, vaddr_t* raddr) {
    // Reserves address space as an entry without access, object or amap. NOMERGE keeps its bounds
    // exact, which uvm_map_replace insists on when it swaps real entries in.
    if (*raddr < vm_map_min(map)) *raddr = vm_map_min(map);
    return uvm_map(map, raddr, page_round(size), nullptr, offset, 0,
                   UVM_MAPFLAG(VM_PROT_NONE, VM_PROT_NONE, UVM_INH_NONE, UVM_ADV_RANDOM,
                               UVM_FLAG_NOMERGE)) == 0;
}

// Caller holds the write lock.
bool uvm_map_replace(vm_map* map, vaddr_t start, vaddr_t end, vm_map_entry* newents,
                     int nnewents) {
    vm_map_entry* old;
    if (!uvm_map_lookup_entry(map, start, &old)) return false;
    // Only a blank entry covering exactly this range is replaced; otherwise the map is left
    // untouched and false is returned.
    if (old->start != start || old->end != end || old->object.uvm_obj != nullptr ||
        old->aref.ar_amap != nullptr)
        return false;
    if (newents != nullptr) {
        // The chain comes with its first entry's prev pointing at its last, so the tail is found
        // without a walk. It must be read before newents->prev is overwritten below.
        vm_map_entry* last = newents->prev;
        map->hint = newents;
        if (map->first_free == old) map->first_free = last;
        last->next = old->next;
        old->next->prev = last;
        newents->prev = old->prev;
        old->prev->next = newents;
        // One entry leaves and nnewents arrive: a chain of three raises the count by two.
        map->nentries += nnewents - 1;
    } else {
        map->hint = old->prev;
        if (map->first_free == old) map->first_free = old->prev;
        uvm_map_entry_unlink(map, old);
    }
    uvm_mapent_free(old);
    return true;
}

int uvm_map_submap(vm_map* map, vaddr_t start, vaddr_t end, vm_map* submap) {
    vm_map_lock(map);
    uvm_map_clamp(map, &start, &end);
    vm_map_entry* entry;
    bool found = uvm_map_lookup_entry(map, start, &entry);
    // Cuts the entry down to the requested range. If the range runs past the entry's end, the test
    // for exact bounds below refuses it.
    if (found) {
        if (entry->start < start) uvm_map_clip_start(map, entry, start);
        if (end < entry->end) uvm_map_clip_end(map, entry, end);
    }
    int result = EINVAL;
    if (found && entry->start == start && entry->end == end && entry->object.uvm_obj == nullptr &&
        entry->aref.ar_amap == nullptr &&
        (entry->etype & (UVM_ET_COPYONWRITE | UVM_ET_NEEDSCOPY)) == 0) {
        entry->etype |= UVM_ET_SUBMAP;
        entry->object.sub_map = submap;
        entry->offset = 0;
        // The parent's entry holds a reference on the submap, which uvm_unmap_detach drops when
        // the entry is removed.
        uvm_map_reference(submap);
        result = 0;
    }
    vm_map_unlock(map);
    return result;
}

// Walks the list and returns a text for the first broken rule, or null if all hold. It takes no
// lock, so the caller must keep the map from changing.
const char* uvm_map_check(const vm_map* map) {
    int32_t n = 0;
    uint32_t size = 0;
    vaddr_t prev_end = vm_map_min(map);
    // The walk never visits the header, so pointers resting on it count as found from the start.
    bool first_free_seen = map->first_free == &map->header;
    bool hint_seen = map->hint == &map->header;
    for (const vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if (e->next->prev != e) return "broken back link";
        if (e->start >= e->end) return "empty or inverted entry";
        // prev_end begins at the map's minimum, so a first entry below the map is reported here
        // too.
        if (e->start < prev_end) return "entries overlap or are out of order";
        if (e->end > vm_map_max(map)) return "entry beyond the map";
        if (e == map->first_free) first_free_seen = true;
        if (e == map->hint) hint_seen = true;
        prev_end = e->end;
        size += e->end - e->start;
        ++n;
    }
    if (n != map->nentries) return "nentries differs from the list";
    if (size != map->size) return "size differs from the entries";
    if (!first_free_seen) return "first_free is not on the list";
    if (!hint_seen) return "hint is not on the list";
    return nullptr;
}
