// Map range operations: protection, inheritance, advice, wiring and unwiring (of a range or
// of the whole map, within the wired-page maximum and a caller's limit), cleaning, the
// protection check, extraction of a range into another map, and copying through it.
//
// Rules:
// - Every operation clamps its range to the map and clips entries that overlap it only
//   partly, so that a change applies exactly to [start, end). An empty range is done at once
//   with 0: it clips nothing (clipping both ends at one address would split an amap at offset
//   zero) and needs no entry at its address.
// - Protect, inherit, advice and extract hold the write lock throughout; clean holds only a
//   read lock. Wiring changes wired counts under the write lock, then faults pages in holding
//   the read lock with the map busy, so that no writer changes entries meanwhile.
// - Extract never waits for the destination's lock while holding the source's.
#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/uio.h"
#include "vm/uvm_amap.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {
void clip_start(vm_map* map, vm_map_entry* e, vaddr_t start) {
    if (e->start < start) uvm_map_clip_start(map, e, start);
}
void clip_end(vm_map* map, vm_map_entry* e, vaddr_t end) {
    if (end < e->end) uvm_map_clip_end(map, e, end);
}

// The entry holding start (clipped to begin there), or the first entry after the gap.
vm_map_entry* range_first(vm_map* map, vaddr_t start) {
    vm_map_entry* e;
    if (uvm_map_lookup_entry(map, start, &e)) {
        clip_start(map, e, start);
        return e;
    }
    return e->next;
}

bool in_range(const vm_map* map, const vm_map_entry* e, vaddr_t end) {
    return e != &map->header && e->start < end;
}

// An entry that ends before end without the next entry starting right there leaves a hole.
bool hole_after(const vm_map* map, const vm_map_entry* e, vaddr_t end) {
    return e->end < end && (e->next == &map->header || e->next->start != e->end);
}

void unlock_unless(vm_map* map, int lockflags) {
    if ((lockflags & UVM_LK_EXIT) == 0) vm_map_unlock(map);
}

// Wired entries about to be faulted in need no map change from the fault routine.
void wire_prepare(vm_map* map, vm_map_entry* e, vaddr_t start, vaddr_t end) {
    if (e->wired_count == 0 && (e->etype & UVM_ET_SUBMAP) == 0 &&
        (e->etype & UVM_ET_NEEDSCOPY) &&
        ((e->max_protection & VM_PROT_WRITE) || e->object.uvm_obj == nullptr))
        amap_copy(map, e, AMAP_WAITOK, true, start, end);
}

void entry_unwire(vm_map* map, vm_map_entry* e) {
    e->wired_count = 0;
    uvm_fault_unwire_locked(map, e->start, e->end);
}

// Caller holds the write lock and has counted the wirings of the accessible entries of
// [first, end). Faults in those wired for the first time, with the map busy and read-locked.
// 0: the map is still busy and read-locked. An error: this call's wirings are taken back and
// the map is write-locked and no longer busy.
int wire_entries(vm_map* map, vm_map_entry* first, vaddr_t end) {
    int rv = 0;
    vm_map_entry* e = first;
    vm_map_busy(map);
    vm_map_downgrade(map);
    for (; in_range(map, e, end); e = e->next) {
        if (e->protection != VM_PROT_NONE && e->wired_count == 1) {
            rv = uvm_fault_wire(map, e->start, e->end, VM_FAULT_WIREMAX,
                                static_cast<int>(e->max_protection));
            if (rv != 0) break;
        }
    }
    if (rv == 0) return 0;
    vm_map_upgrade(map);
    vm_map_unbusy(map);
    vm_map_entry* failed = e;
    for (; in_range(map, e, end); e = e->next)
        if (e->protection != VM_PROT_NONE) --e->wired_count;
    for (e = first; e != failed; e = e->next)
        if (e->protection != VM_PROT_NONE && --e->wired_count == 0) entry_unwire(map, e);
    return rv;
}
}  // namespace

void vm_map_downgrade(vm_map* map) {
    if ((map->flags & VM_MAP_INTRSAFE) == 0) (void)lockmgr(&map->map_lock, LK_DOWNGRADE, nullptr);
}

void vm_map_upgrade(vm_map* map) {
    if ((map->flags & VM_MAP_INTRSAFE) == 0) (void)lockmgr(&map->map_lock, LK_UPGRADE, nullptr);
}

// Process context; may sleep for the lock.
int uvm_map_protect(vm_map* map, vaddr_t start, vaddr_t end, uint32_t new_prot, bool set_max) {
    vm_map_lock_unpinned(map);
    uvm_map_clamp(map, &start, &end);
    if (start == end) {
        vm_map_unlock(map);
        return 0;
    }
    vm_map_entry* first = range_first(map, start);
    for (vm_map_entry* e = first; in_range(map, e, end); e = e->next) {
        int err = 0;
        if (e->etype & UVM_ET_SUBMAP) err = EINVAL;
        else if ((new_prot & e->max_protection) != new_prot) err = EACCES;
        if (err != 0) {
            vm_map_unlock(map);
            return err;
        }
    }
    int result = 0;
    for (vm_map_entry* e = first; in_range(map, e, end); e = e->next) {
        clip_end(map, e, end);
        const uint32_t old = e->protection;
        if (set_max) {
            e->max_protection = new_prot;
            e->protection = new_prot & old;
        } else {
            e->protection = new_prot;
        }
        if (e->protection != old) {
            // Raised access is granted by the next fault; lowered access must go now.
            uint32_t prot = e->protection;
            if (e->etype & UVM_ET_COPYONWRITE) prot &= ~VM_PROT_WRITE;
            if ((prot & VM_PROT_WRITE) == 0) {
                if (prot & (VM_PROT_READ | VM_PROT_EXECUTE))
                    pmap_protect_range(map->map_pmap, e->start, e->end, prot);
                else
                    pmap_remove(map->map_pmap, e->start, e->end);
            }
        }
        if ((map->flags & VM_MAP_WIREFUTURE) && e->wired_count == 0 && old == VM_PROT_NONE &&
            new_prot != VM_PROT_NONE &&
            uvm_map_pageable(map, e->start, e->end, false, UVM_LK_ENTER | UVM_LK_EXIT) != 0)
            result = ENOMEM;
    }
    vm_map_unlock(map);
    return result;
}

int uvm_map_inherit(vm_map* map, vaddr_t start, vaddr_t end, uint32_t inh) {
    if (inh > UVM_INH_NONE) return EINVAL;
    vm_map_lock(map);
    uvm_map_clamp(map, &start, &end);
    if (start == end) {
        vm_map_unlock(map);
        return 0;
    }
    for (vm_map_entry* e = range_first(map, start); in_range(map, e, end); e = e->next) {
        clip_end(map, e, end);
        e->inheritance = inh;
    }
    vm_map_unlock(map);
    return 0;
}

int uvm_map_advice(vm_map* map, vaddr_t start, vaddr_t end, uint32_t advice) {
    vm_map_lock(map);
    uvm_map_clamp(map, &start, &end);
    if (start == end) {
        vm_map_unlock(map);
        return 0;
    }
    for (vm_map_entry* e = range_first(map, start); in_range(map, e, end); e = e->next) {
        clip_end(map, e, end);
        if (advice > UVM_ADV_SEQUENTIAL) {
            vm_map_unlock(map);
            return EINVAL;
        }
        e->advice = advice;
    }
    vm_map_unlock(map);
    return 0;
}

// Process context; faults the pages in (may sleep).
int uvm_map_pageable(vm_map* map, vaddr_t start, vaddr_t end, bool unwire, int lockflags) {
    if ((lockflags & UVM_LK_ENTER) == 0) vm_map_lock_unpinned(map);
    uvm_map_clamp(map, &start, &end);
    if (start == end) {
        unlock_unless(map, lockflags);
        return 0;
    }
    vm_map_entry* first;
    if (!uvm_map_lookup_entry(map, start, &first)) {
        unlock_unless(map, lockflags);
        return EFAULT;
    }

    if (unwire) {
        clip_start(map, first, start);
        for (vm_map_entry* e = first; in_range(map, e, end); e = e->next) {
            if (e->wired_count == 0 || hole_after(map, e, end)) {
                unlock_unless(map, lockflags);
                return EINVAL;
            }
        }
        for (vm_map_entry* e = first; in_range(map, e, end); e = e->next) {
            clip_end(map, e, end);
            if (e->wired_count != 0) entry_unwire(map, e);
        }
        unlock_unless(map, lockflags);
        return 0;
    }

    // First pass: copy amaps, clip, count the wiring; a no-access entry or a hole undoes it.
    for (vm_map_entry* e = first; in_range(map, e, end); e = e->next) {
        wire_prepare(map, e, start, end);
        clip_start(map, e, start);
        clip_end(map, e, end);
        ++e->wired_count;
        if (e->protection == VM_PROT_NONE || hole_after(map, e, end)) {
            for (; e != &map->header && e->end > start; e = e->prev) --e->wired_count;
            unlock_unless(map, lockflags);
            return EINVAL;
        }
    }

    // Second pass: fault the newly wired entries in, readers allowed, writers held off.
    if (int rv = wire_entries(map, first, end); rv != 0) {
        unlock_unless(map, lockflags);
        return rv;
    }
    if (lockflags & UVM_LK_EXIT) {
        vm_map_upgrade(map);
        vm_map_unbusy(map);
    } else {
        vm_map_unbusy(map);
        vm_map_unlock_read(map);
    }
    return 0;
}

// Process context; may sleep.
int uvm_map_pageable_all(vm_map* map, int flags, vsize_t limit) {
    vm_map_lock_unpinned(map);
    vm_map_entry* const header = &map->header;
    if (flags == 0) {
        for (vm_map_entry* e = header->next; e != header; e = e->next)
            if (e->wired_count != 0) entry_unwire(map, e);
        map->flags &= ~VM_MAP_WIREFUTURE;
        vm_map_unlock(map);
        return 0;
    }
    if (flags & MCL_FUTURE) map->flags |= VM_MAP_WIREFUTURE;
    if ((flags & MCL_CURRENT) == 0) {
        vm_map_unlock(map);
        return 0;
    }
    vsize_t size = 0;
    for (vm_map_entry* e = header->next; e != header; e = e->next)
        if (e->wired_count == 0 && e->protection != VM_PROT_NONE) size += e->end - e->start;
    if (static_cast<int64_t>(atop(size)) + uvmexp.wired_pages > uvmexp.wired_max ||
        (limit != 0 &&
         static_cast<uint64_t>(size) + ptoa(static_cast<uint32_t>(map->map_pmap->pm_wired)) >
             limit)) {
        vm_map_unlock(map);
        return ENOMEM;
    }
    for (vm_map_entry* e = header->next; e != header; e = e->next) {
        if (e->protection == VM_PROT_NONE) continue;
        wire_prepare(map, e, e->start, e->end);
        ++e->wired_count;
    }

    if (int rv = wire_entries(map, header->next, vm_map_max(map)); rv != 0) {
        vm_map_unlock(map);
        return rv;
    }
    vm_map_unbusy(map);
    vm_map_unlock_read(map);
    return 0;
}

// Process context; the pagers' put operations may sleep.
int uvm_map_clean(vm_map* map, vaddr_t start, vaddr_t end, int flags) {
    vm_map_lock_read(map);
    uvm_map_clamp(map, &start, &end);
    if (start == end) {
        vm_map_unlock_read(map);
        return 0;
    }
    vm_map_entry* first;
    if (!uvm_map_lookup_entry(map, start, &first)) {
        vm_map_unlock_read(map);
        return EFAULT;
    }
    for (vm_map_entry* e = first; in_range(map, e, end); e = e->next) {
        int err = (e->etype & UVM_ET_SUBMAP) ? EINVAL : hole_after(map, e, end) ? EFAULT : 0;
        if (err != 0) {
            vm_map_unlock_read(map);
            return err;
        }
    }
    int error = 0;
    for (vm_map_entry* e = first; start < end; e = e->next) {
        const vaddr_t stop = end < e->end ? end : e->end;
        vm_amap* amap = e->aref.ar_amap;
        if (amap != nullptr && (flags & (PGO_DEACTIVATE | PGO_FREE))) {
            for (vaddr_t va = start; va < stop; va += PAGE_SIZE) {
                const vaddr_t off = va - e->start;
                vm_anon* anon = amap_lookup(&e->aref, off);
                vm_page* pg = anon != nullptr ? anon->an_page : nullptr;
                if (pg == nullptr) continue;
                int how = flags & (PGO_CLEANIT | PGO_FREE | PGO_DEACTIVATE);
                // Others still reference the amap: freeing would take their pages away.
                if (how == PGO_FREE && amap_refs(amap) > 1) how = PGO_DEACTIVATE;
                if (how == PGO_FREE) {
                    if (pg->wire_count != 0) continue;
                    amap_unadd(&e->aref, off);
                    if (--anon->anon_refs == 0) uvm_anfree(anon);
                } else if (how == PGO_DEACTIVATE || how == (PGO_CLEANIT | PGO_DEACTIVATE) ||
                           how == (PGO_CLEANIT | PGO_FREE)) {
                    if (pg->loan_count != 0 || pg->wire_count != 0) continue;
                    pmap_clear_reference(pg);
                    uvm_pagedeactivate(pg);
                }
            }
        }
        uvm_object* uobj = (e->etype & UVM_ET_OBJ) ? e->object.uvm_obj : nullptr;
        if (uobj != nullptr && uobj->pgops != nullptr && uobj->pgops->pgo_put != nullptr) {
            const int64_t uoff = e->offset + static_cast<int64_t>(start - e->start);
            error = uobj->pgops->pgo_put(uobj, uoff, uoff + (stop - start), flags | PGO_CLEANIT);
        }
        start = stop;
    }
    vm_map_unlock_read(map);
    return error;
}

bool uvm_map_checkprot(vm_map* map, vaddr_t start, vaddr_t end, uint32_t prot) {
    vm_map_entry* e;
    if (!uvm_map_lookup_entry(map, start, &e)) return false;
    while (start < end) {
        if (e == &map->header || start < e->start || (e->protection & prot) != prot) return false;
        start = e->end;
        e = e->next;
    }
    return true;
}

// Process context; may sleep for the destination's lock after the source is released.
int uvm_map_extract(vm_map* srcmap, vaddr_t start, vsize_t len, vm_map* dstmap,
                    vaddr_t* dstaddrp, int flags) {
    vaddr_t dstaddr = vm_map_min(dstmap);
    if (!uvm_map_reserve(dstmap, len, start, 0, &dstaddr)) return ENOMEM;
    *dstaddrp = dstaddr;
    const vaddr_t end = start + len, newend = dstaddr + len;
    vm_map_entry* chain = nullptr;
    vm_map_entry* endchain = nullptr;
    int nchain = 0, error = 0;
    bool src_locked = true;

    vm_map_lock(srcmap);
    vm_map_entry* entry;
    vaddr_t fudge = 0;
    if (uvm_map_lookup_entry(srcmap, start, &entry)) {
        if (flags & UVM_EXTRACT_QREF) {
            fudge = start - entry->start;      // the source entry stays whole
        } else {
            clip_start(srcmap, entry, start);
            srcmap->hint = entry->prev;
        }
    } else {
        if (flags & UVM_EXTRACT_CONTIG) {
            error = EINVAL;
            goto bad;
        }
        entry = entry->next;
    }
    {
        vm_map_entry* const first = entry;
        for (; in_range(srcmap, entry, end); entry = entry->next, fudge = 0) {
            if ((flags & UVM_EXTRACT_QREF) == 0) clip_end(srcmap, entry, end);
            if (entry->etype & UVM_ET_NEEDSCOPY) {
                const vaddr_t oldstart = entry->start;
                amap_copy(srcmap, entry, AMAP_NOWAIT, true, start, end);
                if (entry->etype & UVM_ET_NEEDSCOPY) {
                    error = ENOMEM;
                    goto bad;
                }
                if (fudge != 0) fudge -= entry->start - oldstart;
            }
            vm_map_entry* ne = uvm_mapent_alloc(dstmap);
            ne->start = dstaddr + (entry->start + fudge - start);
            ne->end = ne->start + (entry->end - (entry->start + fudge));
            if (ne->end > newend || ne->end < ne->start) ne->end = newend;
            ne->object = entry->object;
            ne->etype = entry->etype;
            ne->offset = entry->object.uvm_obj != nullptr ? entry->offset + fudge : 0;
            uvm_map_entry_reference(ne);
            ne->protection = (flags & UVM_EXTRACT_FIXPROT) ? entry->max_protection
                                                           : entry->protection;
            ne->max_protection = entry->max_protection;
            ne->inheritance = entry->inheritance;
            ne->advice = entry->advice;
            ne->wired_count = 0;
            ne->aref.ar_amap = entry->aref.ar_amap;
            ne->aref.ar_pageoff = 0;
            if (ne->aref.ar_amap != nullptr) {
                ne->aref.ar_pageoff = entry->aref.ar_pageoff + static_cast<int32_t>(atop(fudge));
                amap_ref(ne->aref.ar_amap, ne->aref.ar_pageoff, atop(ne->end - ne->start),
                         (flags & UVM_EXTRACT_QREF) ? AMAP_SHARED | AMAP_REFALL : AMAP_SHARED);
            }
            ne->next = nullptr;
            ne->prev = endchain;
            if (endchain != nullptr) endchain->next = ne;
            else chain = ne;
            endchain = ne;
            ++nchain;
            if ((flags & UVM_EXTRACT_CONTIG) && hole_after(srcmap, entry, end)) {
                error = EINVAL;
                goto bad;
            }
        }
        if (chain != nullptr) chain->prev = endchain;

        bool replaced = false;
        const bool dst_trylocked = srcmap != dstmap && vm_map_lock_try(dstmap);
        if (srcmap == dstmap || dst_trylocked) {
            if (!uvm_map_replace(dstmap, dstaddr, dstaddr + len, chain, nchain)) {
                if (dst_trylocked) vm_map_unlock(dstmap);
                error = EIO;
                goto bad;
            }
            replaced = true;
            chain = nullptr;               // the destination owns it now
        }
        vm_map_entry* dead = nullptr;
        if (replaced || (flags & UVM_EXTRACT_REMOVE)) {
            if (flags & UVM_EXTRACT_REMOVE) {
                srcmap->hint = first->prev;
                if (srcmap->first_free->start >= start) srcmap->first_free = first->prev;
            }
            for (entry = first; in_range(srcmap, entry, end);) {
                vm_map_entry* next = entry->next;
                if (flags & UVM_EXTRACT_REMOVE) {
                    pmap_remove(srcmap->map_pmap, entry->start, entry->end);
                    uvm_map_entry_unlink(srcmap, entry);
                    srcmap->size -= entry->end - entry->start;
                    entry->next = dead;
                    dead = entry;
                }
                entry = next;
            }
            if (dst_trylocked) vm_map_unlock(dstmap);
        }
        vm_map_unlock(srcmap);
        src_locked = false;
        if (dead != nullptr) uvm_unmap_detach(dead, 0);
        if (!replaced) {
            vm_map_lock(dstmap);
            bool ok = uvm_map_replace(dstmap, dstaddr, dstaddr + len, chain, nchain);
            vm_map_unlock(dstmap);
            if (!ok) {
                error = EIO;
                goto bad;
            }
        }
        return 0;
    }
bad:
    if (src_locked) vm_map_unlock(srcmap);
    if (chain != nullptr) {
        endchain->next = nullptr;
        uvm_unmap_detach(chain, (flags & UVM_EXTRACT_QREF) ? AMAP_REFALL : 0);
    }
    uvm_unmap(dstmap, dstaddr, dstaddr + len);
    return error;
}

// Process context; may sleep in the copy and for kernel_map.
int uvm_io(vm_map* map, uio* uio) {
    if (uio->uio_resid == 0) return 0;
    uint64_t first = static_cast<uint64_t>(uio->uio_offset);
    uint64_t last = first + uio->uio_resid - 1;
    if (last < first || last > 0xffffffffu) return EIO;
    if (first >= VM_MAXUSER_ADDRESS) return 0;
    uint32_t togo = uio->uio_resid;
    if (first + togo > VM_MAXUSER_ADDRESS) togo = VM_MAXUSER_ADDRESS - static_cast<uint32_t>(first);

    vaddr_t baseva = page_trunc(static_cast<vaddr_t>(first));
    vaddr_t pageoff = static_cast<vaddr_t>(first) - baseva;
    vsize_t chunksz = page_round(pageoff + togo);
    if (chunksz > UVM_IO_CHUNK) chunksz = UVM_IO_CHUNK;
    int error = 0;
    while (togo > 0) {
        vaddr_t kva;
        error = uvm_map_extract(map, baseva, chunksz, kernel_map, &kva,
                                UVM_EXTRACT_QREF | UVM_EXTRACT_CONTIG | UVM_EXTRACT_FIXPROT);
        if (error == ENOMEM && chunksz > PAGE_SIZE) {
            chunksz = chunksz < 2 * PAGE_SIZE ? PAGE_SIZE : page_trunc(chunksz / 2);
            continue;
        }
        if (error != 0) break;
        uint32_t sz = chunksz - pageoff;
        if (sz > togo) sz = togo;
        error = uio_move(reinterpret_cast<void*>(kva + pageoff), sz, uio);
        vm_map_entry* dead;
        vm_map_lock(kernel_map);
        uvm_unmap_remove(kernel_map, kva, kva + chunksz, &dead);
        vm_map_unlock(kernel_map);
        if (dead != nullptr) uvm_unmap_detach(dead, AMAP_REFALL);
        if (error != 0) break;
        togo -= sz;
        baseva += chunksz;
        pageoff = 0;
    }
    return error;
}
