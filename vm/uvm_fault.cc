// The page-fault handler: lookup through submaps, protection checks, the neighbour window,
// the anon layer (with loan breaking and copy-on-write) and the object layer (with promotion
// into a new anon and zero fill), wiring and unwiring of ranges.
//
// Rules:
// - Process context. Sleeps happen only with every map lock released; afterwards the fault
//   either relocks with an unchanged timestamp or restarts from the lookup.
// - Neighbour pages are entered with PMAP_CANFAIL and never waited for: the fault never
//   sleeps for a page nobody asked for.
#include "vm/uvm_fault.h"

#include "arch/i386/pmap.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "vm/uvm_amap.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_aobj.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"
#include "vm/uvm_swap.h"

namespace {
// Resolves a page fault by finding the map entry, then the page, and entering it in the pmap. The
// amap is asked first; if it has no anon for the address, the object supplies the page, or a
// zeroed one is made. uvm_fault runs as a loop: whenever it had to sleep or found the map changed,
// it drops its locks and starts again at the lookup, so each pass must leave a state the next can
// build on. The uvmfault_ helpers share a uvm_faultinfo that records the map, entry and timestamp
// of the current pass. Wiring a range is a series of such faults, undone page by page if one
// fails.
struct fault_window { uint32_t advice; int nback, nforw; };
// Indexed by entry->advice, so the rows must stay in the order of the advice values. The
// sequential row covers 8 + 1 + 7 = 16 pages, exactly UVM_MAXRANGE.
constexpr fault_window fault_windows[] = {
    {UVM_ADV_NORMAL, 3, 4}, {UVM_ADV_RANDOM, 0, 0}, {UVM_ADV_SEQUENTIAL, 8, 7},
};
constexpr int UVM_MAXRANGE = 16;           // pages examined per fault at most
static_assert(fault_windows[2].nback + fault_windows[2].nforw + 1 <= UVM_MAXRANGE);

// A fault is major when the page was not in memory. Without a process or its statistics there is
// nobody to charge.
void count_fault(bool major) {
    if (curproc == nullptr || curproc->p_stats == nullptr) return;
    if (major) ++curproc->p_stats->p_ru.ru_majflt;
    else ++curproc->p_stats->p_ru.ru_minflt;
}

void backoff(const char* wmsg) { timed_sleep(&second_channel, PVM, wmsg, 0, nullptr); }

// Wakes the page's waiters and makes it available again.
void page_release(vm_page* pg) {
    // Waking first is fine: on one processor the sleepers run only after this process yields, and
    // by then the flags are clear.
    if (pg->flags & PG_WANTED) wakeup(pg);
    pg->flags &= ~(PG_BUSY | PG_WANTED | PG_FAKE);
}

// No more memory can be had by waiting: every swap page holds data only swap has.
bool swap_exhausted() { return uvmexp.swap_only_pages == uvmexp.swap_pages; }

// After an allocation failure with the maps released: ENOMEM when waiting cannot help (no
// anon left, or swap holds nothing but swap-only data), else 0 after waiting for memory.
int out_of_memory(bool no_anon, const char* wmsg) {
    // Without any swap both counters are 0 and compare equal, so a page shortage is then reported
    // at once instead of being waited out.
    if (no_anon || swap_exhausted()) {
        ++uvmexp.fault_no_anon;
        return ENOMEM;
    }
    ++uvmexp.fault_no_ram;
    uvm_wait(wmsg);
    return 0;
}

// PMAP_CANFAIL makes pmap_enter return an error when it lacks memory, which the fault either
// recovers from or, for neighbours, ignores.
int pmap_flags(int access, bool wired) {
    return access | PMAP_CANFAIL | (wired ? PMAP_WIRED : 0);
}
}  // namespace

// On success the map holding the entry is left locked in the requested mode; on failure nothing is
// locked. The address is used unchanged in a submap.
bool uvmfault_lookup(uvm_faultinfo* ufi, bool write_lock) {
    ufi->map = ufi->orig_map;
    ufi->size = ufi->orig_size;
    for (;;) {
        // Checked before the lock is taken, so such a map is refused without being touched.
        if (ufi->map->flags & VM_MAP_INTRSAFE) return false;
        if (write_lock) vm_map_lock(ufi->map);
        else vm_map_lock_read(ufi->map);
        if (!uvm_map_lookup_entry(ufi->map, ufi->orig_rvaddr, &ufi->entry)) {
            uvmfault_unlockmaps(ufi, write_lock);
            return false;
        }
        // The size shrinks to what the entry covers, and keeps shrinking if a submap entry ends
        // sooner.
        if (ufi->entry->end - ufi->orig_rvaddr < ufi->size)
            ufi->size = ufi->entry->end - ufi->orig_rvaddr;
        if (ufi->entry->etype & UVM_ET_SUBMAP) {
            // Read while the map is still locked, since the entry may change once it is unlocked.
            vm_map* sub = ufi->entry->object.sub_map;
            uvmfault_unlockmaps(ufi, write_lock);
            ufi->map = sub;
            continue;
        }
        // uvmfault_relock compares against this value to learn whether the entry can still be used
        // after a sleep.
        ufi->mapv = ufi->map->timestamp;
        return true;
    }
}

// True means read-locked again with ufi->entry still valid. False means unlocked, and the entry
// must not be touched, since it may have been removed.
bool uvmfault_relock(uvm_faultinfo* ufi) {
    ++uvmexp.fault_relock;
    vm_map_lock_read(ufi->map);
    if (ufi->mapv != ufi->map->timestamp) {
        vm_map_unlock_read(ufi->map);
        return false;
    }
    ++uvmexp.fault_relock_ok;
    return true;
}

void uvmfault_unlockmaps(uvm_faultinfo* ufi, bool write_locked) {
    if (write_locked) vm_map_unlock(ufi->map);
    else vm_map_unlock_read(ufi->map);
}

// Process context; sleeps for memory.
void uvmfault_amapcopy(uvm_faultinfo* ufi) {
    for (;;) {
        // Failure is not reported: the caller starts its fault over and meets the same failure in
        // its own lookup.
        if (!uvmfault_lookup(ufi, true)) return;
        if (ufi->entry->etype & UVM_ET_NEEDSCOPY)
            amap_copy(ufi->map, ufi->entry, AMAP_NOWAIT, true, ufi->orig_rvaddr,
                      ufi->orig_rvaddr + 1);
        // The flag still being set means amap_copy found no memory. The wait must happen without
        // the write lock, and the entry is looked up again afterwards.
        if (ufi->entry->etype & UVM_ET_NEEDSCOPY) {
            uvmfault_unlockmaps(ufi, true);
            uvm_wait("fltamapcopy");
            continue;
        }
        uvmfault_unlockmaps(ufi, true);
        return;
    }
}

// Process context; may sleep with the maps unlocked.
int uvmfault_anonget(uvm_faultinfo* ufi, vm_amap*, vm_anon* anon) {
    // Makes the anon's page resident and not busy. On 0 the maps are still locked as on entry; on
    // any other result they are unlocked. A null ufi means that no map is involved, as in
    // swap-off, and then lack of memory is an error instead of a wait.
    ++uvmexp.fault_anon_get;
    count_fault(anon->an_page == nullptr);
    for (;;) {
        bool we_own = false;
        int result = 0;
        vm_page* pg = anon->an_page;
        if (pg != nullptr && pg->loan_count != 0) pg = uvm_anon_lockloanpg(anon);
        if (pg != nullptr) {
            if ((pg->flags & PG_BUSY) == 0) return 0;
            // The holder of the page wakes its address only if this flag is set.
            pg->flags |= PG_WANTED;
            ++uvmexp.fault_busy_waits;
            if (ufi != nullptr) uvmfault_unlockmaps(ufi, false);
            timed_sleep(pg, PVM, pg->uobject != nullptr ? "anonget1" : "anonget2", 0, nullptr);
        } else {
            pg = uvm_pagealloc(nullptr, 0, anon, 0);
            if (pg == nullptr && ufi == nullptr) {
                // A swap-off page-in: it must not wait for memory that perhaps no page-out
                // can make. The anon stays as it was, in its slot.
                ++uvmexp.fault_no_ram;
                return ENOMEM;
            }
            if (pg == nullptr) {
                if (ufi != nullptr) uvmfault_unlockmaps(ufi, false);
                ++uvmexp.fault_no_ram;
                uvm_wait("flt_noram1");
            } else {
                // The new page is busy and belongs to the anon, so another fault on the same anon
                // waits for it instead of starting a second read.
                we_own = true;
                if (ufi != nullptr) uvmfault_unlockmaps(ufi, false);
                ++uvmexp.page_ins;
                result = uvm_swap_get(pg, anon->swap_slot, PGO_SYNCIO);
            }
        }
        // Relocking may sleep, so it comes before the busy flag is cleared: while the page is
        // busy, uvm_anfree waits and the anon cannot be reused under us.
        const bool locked = ufi == nullptr || uvmfault_relock(ufi);
        if (we_own) {
            if (pg->flags & PG_WANTED) wakeup(pg);
            if (result != 0) {
                // The slot is never handed out again; the anon keeps no page.
                uvm_swap_markbad(anon->swap_slot, 1);
                anon->swap_slot = -1;
                uvm_pagefree(pg);
                if (locked && ufi != nullptr) uvmfault_unlockmaps(ufi, false);
                return result;
            }
            uvm_pageactivate(pg);
            pg->flags &= ~(PG_WANTED | PG_BUSY | PG_FAKE);
        }
        if (!locked) return ERESTART;
        // An unchanged timestamp speaks for the map, not for the amap's contents: another process
        // may have replaced this anon during the sleep, so the slot is compared again.
        if (ufi != nullptr &&
            amap_lookup(&ufi->entry->aref, ufi->orig_rvaddr - ufi->entry->start) != anon) {
            uvmfault_unlockmaps(ufi, false);
            return ERESTART;
        }
        // The next round normally finds the page resident and returns 0, but it checks everything
        // again because the page may have become busy or been paged out.
        ++uvmexp.fault_anon_get_retry;
    }
}

// Process context; may sleep.
int uvm_fault(vm_map* orig_map, vaddr_t vaddr, int fault_type, int access_type) {
    assert_may_sleep();
    ++uvmexp.faults;
    uvm_faultinfo ufi{};
    ufi.orig_map = orig_map;
    ufi.orig_rvaddr = page_trunc(vaddr);
    ufi.orig_size = PAGE_SIZE;
    const bool wire_fault = fault_type == VM_FAULT_WIRE || fault_type == VM_FAULT_WIREMAX;
    // Wiring deals with exactly one page per fault, so it gets no neighbours.
    bool narrow = wire_fault;
    pmap* const pm = orig_map->map_pmap;

refault:
    if (!uvmfault_lookup(&ufi, false)) return EFAULT;
    vm_map_entry* entry = ufi.entry;
    // VM_FAULT_WIREMAX is judged by the maximum protection, yet the page is still entered with the
    // current one.
    const uint32_t check_prot =
        fault_type == VM_FAULT_WIREMAX ? entry->max_protection : entry->protection;
    if ((check_prot & access_type) != static_cast<uint32_t>(access_type)) {
        uvmfault_unlockmaps(&ufi, false);
        return EACCES;
    }
    uint32_t enter_prot = entry->protection;
    const bool wired = entry->wired_count != 0 || wire_fault;
    bool cow_now;
    // A wired page must not fault later, so it is entered for every access the entry allows, and a
    // pending copy is made now even if this access only reads.
    if (wired) {
        access_type = static_cast<int>(enter_prot);
        cow_now = check_prot & VM_PROT_WRITE;
    } else {
        cow_now = access_type & VM_PROT_WRITE;
    }
    uvm_object* uobj = (entry->etype & UVM_ET_OBJ) ? entry->object.uvm_obj : nullptr;
    if (entry->etype & UVM_ET_NEEDSCOPY) {
        // A write needs a private amap to hold the copy, and memory without an object needs one to
        // hold its zeroed page. A read from an object can put the amap copy off.
        if (cow_now || uobj == nullptr) {
            uvmfault_unlockmaps(&ufi, false);
            uvmfault_amapcopy(&ufi);
            ++uvmexp.fault_amap_copy;
            goto refault;
        }
        // The shared page is mapped read-only until the first write.
        enter_prot &= ~VM_PROT_WRITE;
    }
    vm_amap* amap = entry->aref.ar_amap;
    // Neither layer can supply a page.
    if (amap == nullptr && uobj == nullptr) {
        uvmfault_unlockmaps(&ufi, false);
        return EFAULT;
    }

    // The window of neighbours around the faulting page.
    int nback = 0, nforw = 0;
    if (!narrow) {
        const fault_window& w = fault_windows[entry->advice <= UVM_ADV_SEQUENTIAL ? entry->advice : 0];
        // Clips the window to the entry. For an entry from 0x1000 to 0x6000 and a normal fault at
        // 0x2000, behind is 1 and ahead is 3, so nback is 1, nforw is 3 and five pages starting at
        // 0x1000 are examined.
        const int behind = static_cast<int>(atop(ufi.orig_rvaddr - entry->start));
        const int ahead = static_cast<int>(atop(entry->end - ufi.orig_rvaddr)) - 1;
        nback = w.nback < behind ? w.nback : behind;
        nforw = w.nforw < ahead ? w.nforw : ahead;
        narrow = true;                     // a restarted fault looks at this page only
    }
    vaddr_t startva = ufi.orig_rvaddr - ptoa(nback);
    int npages = nback + nforw + 1;
    int centeridx = nback;
    vm_anon* anon_store[UVM_MAXRANGE] = {};
    vm_anon** anons = anon_store;
    vm_page* pages[UVM_MAXRANGE];
    if (amap != nullptr) amap_lookups(&entry->aref, startva - entry->start, anons, npages);

    if (entry->advice == UVM_ADV_SEQUENTIAL && nback != 0) {
        // Pages left behind by a sequential reader go towards reuse.
        for (int i = 0; i < nback; ++i) {
            vm_anon* a = anons[i];
            vm_page* pg = a != nullptr ? a->an_page : nullptr;
            if (pg == nullptr || (pg->flags & PG_BUSY) || pg->loan_count != 0 ||
                pg->wire_count != 0)
                continue;
            // The old reference bit is cleared as well, since it would make the page look recently
            // used.
            pmap_clear_reference(pg);
            uvm_pagedeactivate(pg);
        }
        if (uobj != nullptr && uobj->pgops->pgo_put != nullptr) {
            int64_t off = entry->offset + static_cast<int64_t>(startva - entry->start);
            (void)uobj->pgops->pgo_put(uobj, off, off + ptoa(nback), PGO_DEACTIVATE);
        }
        // The pages behind are now dropped from the window: a full 16-page window with its centre
        // at 8 becomes 8 pages with the centre at 0.
        anons += nback;
        startva += ptoa(nback);
        npages -= nback;
        nback = centeridx = 0;
    }

    // Upper layer: map resident anon neighbours.
    bool shadowed = false;
    vaddr_t currva = startva;
    for (int i = 0; i < npages; ++i, currva += PAGE_SIZE) {
        // Neighbours that are already mapped are skipped. The faulting page is looked at even if
        // mapped, since the fault may be about its protection.
        if (i != centeridx && pmap_va_to_pa(pm, currva, nullptr)) {
            pages[i] = PGO_DONTCARE;
            continue;
        }
        if (anons[i] == nullptr) {
            // Null asks the object layer for this page, while PGO_DONTCARE tells it to leave the
            // page alone.
            pages[i] = nullptr;
            continue;
        }
        pages[i] = PGO_DONTCARE;
        if (i == centeridx) {
            shadowed = true;
            continue;
        }
        vm_anon* a = anons[i];
        vm_page* pg = a->an_page;
        if (pg != nullptr && pg->loan_count == 0 && (pg->flags & PG_BUSY) == 0) {
            uvm_pageactivate(pg);
            ++uvmexp.fault_neighbour_anon;
            // An anon with several references is entered read-only, so that a write faults and
            // makes a private copy. A failed enter is ignored, as it costs only a later fault.
            uint32_t prot = a->anon_refs > 1 ? enter_prot & ~VM_PROT_WRITE : enter_prot;
            (void)pmap_enter(pm, currva, pg->phys_addr, prot, pmap_flags(0, wired));
        }
    }

    if (uobj != nullptr && !shadowed && uobj->pgops->pgo_fault != nullptr) {
        // The object's own fault routine unlocks everything.
        int result = uobj->pgops->pgo_fault(&ufi, startva, pages, npages, centeridx, fault_type,
                                            access_type, PGO_LOCKED | PGO_SYNCIO);
        // Device objects end here with their frames already entered; ERESTART means that the
        // routine waited for memory and wants the fault repeated.
        if (result == ERESTART) goto refault;
        return result;
    }

    // Lower layer: resident object neighbours, without sleeping.
    const int copy_mask = (entry->etype & UVM_ET_COPYONWRITE) ? ~VM_PROT_WRITE : VM_PROT_ALL;
    vm_page* uobjpage = nullptr;
    if (uobj != nullptr && !shadowed) {
        ++uvmexp.fault_obj_no_io;
        int gotpages = npages;
        int64_t off = entry->offset + static_cast<int64_t>(startva - entry->start);
        // The result is ignored on purpose: if the centre page could not be had without sleeping,
        // uobjpage stays null and the page is fetched further down.
        if (uobj->pgops->pgo_get != nullptr)
            (void)uobj->pgops->pgo_get(uobj, off, pages, &gotpages, centeridx,
                                       access_type & copy_mask, static_cast<int>(entry->advice),
                                       PGO_LOCKED);
        currva = startva;
        for (int i = 0; gotpages != 0 && i < npages; ++i, currva += PAGE_SIZE) {
            vm_page* pg = pages[i];
            if (pg == nullptr || pg == PGO_DONTCARE) continue;
            if (i == centeridx) {
                uobjpage = pg;             // kept busy
                continue;
            }
            uvm_pageactivate(pg);
            ++uvmexp.fault_neighbour_obj;
            // A loaned page stays read-only everywhere: the borrower still reads it.
            const bool readonly = (pg->flags & PG_RDONLY) || pg->loan_count != 0 ||
                                  (entry->etype & UVM_ET_COPYONWRITE);
            uint32_t prot = readonly ? enter_prot & ~VM_PROT_WRITE : enter_prot;
            (void)pmap_enter(pm, currva, pg->phys_addr, prot, pmap_flags(0, wired));
            // pgo_get returned the neighbours busy, so each is released here; only the centre page
            // stays busy.
            if (pg->flags & PG_WANTED) wakeup(pg);
            pg->flags &= ~(PG_BUSY | PG_WANTED);
        }
    }

    const vaddr_t slotoff = ufi.orig_rvaddr - entry->start;
    if (shadowed) {
        // ---- The amap holds an anon for the faulting page.
        vm_anon* anon = anons[centeridx];
        // After a result of 0 the maps are locked and the anon's page is resident; the other
        // results leave the maps unlocked.
        int result = uvmfault_anonget(&ufi, amap, anon);
        if (result == ERESTART) goto refault;
        if (result == EAGAIN) {
            backoff("fltagain1");
            goto refault;
        }
        if (result != 0) return result;

        vm_page* pg = anon->an_page;
        if (pg->loan_count != 0) {
            if (!cow_now) {
                enter_prot &= ~VM_PROT_WRITE;
            } else if (anon->anon_refs == 1) {
                // Break the loan: the borrower keeps the old page, the anon gets a copy.
                vm_page* npg = uvm_pagealloc(nullptr, 0, anon, 0);
                if (npg == nullptr) {
                    uvmfault_unlockmaps(&ufi, false);
                    ++uvmexp.fault_no_ram;
                    uvm_wait("flt_noram2");
                    goto refault;
                }
                uvm_pagecopy(pg, npg);
                // Mappings of the old page must go, or other processes sharing this anon's amap
                // would keep using it instead of the copy.
                pmap_page_remove(pg);
                // If an object owns the page, the anon was the borrower and returns its loan.
                // Otherwise the anon owned it and gives up ownership, leaving the page to its
                // borrowers.
                if (pg->uobject != nullptr) {
                    --pg->loan_count;
                } else if (pg->pqflags & PQ_ANON) {
                    --uvmexp.anon_pages;   // ownerless now: freed when its last loan ends
                }
                pg->uanon = nullptr;
                pg->pqflags &= ~PQ_ANON;
                npg->flags &= ~(PG_BUSY | PG_FAKE | PG_CLEAN);
                pg = npg;
            }
        }

        // A write to a shared anon goes to a copy. With anon_refs at 2, the slot gets a new anon
        // with one reference and the old one drops to 1, so it does not have to be freed.
        if (cow_now && anon->anon_refs > 1) {
            ++uvmexp.fault_anon_cow;
            bool no_anon;
            vm_anon* nanon = uvm_analloc_page(0, &no_anon);
            if (nanon == nullptr) {
                uvmfault_unlockmaps(&ufi, false);
                if (int err = out_of_memory(no_anon, "flt_noram3"); err != 0) return err;
                goto refault;
            }
            vm_page* npg = nanon->an_page;
            uvm_pagecopy(pg, npg);
            uvm_pageactivate(npg);
            npg->flags &= ~(PG_BUSY | PG_FAKE | PG_CLEAN);
            amap_add(&entry->aref, slotoff, nanon, true);
            --anon->anon_refs;             // other references remain
            anon = nanon;
            pg = npg;
        } else {
            ++uvmexp.fault_anon_layer;
            // Only reading for now: the mapping stays read-only so that the first write comes back
            // here and copies.
            if (anon->anon_refs > 1) enter_prot &= ~VM_PROT_WRITE;
        }

        // If this fails after a copy was made, nothing is lost: the amap already has the new anon,
        // and the next pass finds it with a single reference.
        if (pmap_enter(pm, ufi.orig_rvaddr, pg->phys_addr, enter_prot,
                       pmap_flags(access_type, wired)) != 0) {
            uvmfault_unlockmaps(&ufi, false);
            if (swap_exhausted()) return ENOMEM;
            uvm_wait("flt_pmfail1");
            goto refault;
        }
        if (wire_fault) {
            // A wired page is never paged out: its swap copy is useless.
            uvm_pagewire(pg);
            // The swap slot is given up next, so memory will hold the only copy and the page must
            // not count as clean.
            pg->flags &= ~PG_CLEAN;
            uvm_anon_dropswap(anon);
        } else {
            uvm_pageactivate(pg);
        }
        uvmfault_unlockmaps(&ufi, false);
        return 0;
    }

    // ---- The object layer, or zero fill.
    bool promote;
    if (uobj == nullptr) {
        // Stands for a page without a source, which the promotion step below answers with a zeroed
        // anon page.
        uobjpage = PGO_DONTCARE;
        promote = true;
    } else {
        // Only a write to a copy-on-write entry needs an anon; other accesses use the object's
        // page itself.
        promote = cow_now && (entry->etype & UVM_ET_COPYONWRITE);
    }
    if (uobjpage != nullptr) {
        count_fault(false);
    } else {
        count_fault(true);
        // Everything needed from the entry is read before the unlock, because the entry may
        // disappear while the pager sleeps.
        const int64_t uoff = entry->offset + static_cast<int64_t>(slotoff);
        const int advice = static_cast<int>(entry->advice);
        uvmfault_unlockmaps(&ufi, false);
        ++uvmexp.fault_obj_pager_reads;
        int gotpages = 1;
        int result = uobj->pgops->pgo_get != nullptr
            ? uobj->pgops->pgo_get(uobj, uoff, &uobjpage, &gotpages, 0, access_type & copy_mask,
                                   advice, PGO_SYNCIO)
            : EIO;
        if (result == EAGAIN) {
            backoff("fltagain2");
            goto refault;
        }
        if (result != 0) return result;
        uvm_pageactivate(uobjpage);
        bool locked = uvmfault_relock(&ufi);
        // During the read another process sharing the amap may have installed an anon for this
        // address, which would now take precedence over the object's page.
        if (locked && amap != nullptr && amap_lookup(&entry->aref, slotoff) != nullptr) {
            uvmfault_unlockmaps(&ufi, false);
            locked = false;
        }
        if (locked && (uobjpage->flags & PG_RELEASED)) {
            uvmfault_unlockmaps(&ufi, false);
            locked = false;
        }
        if (!locked) {
            // The page is released and the fault repeated. Unless it was marked released it stays
            // with the object, so the next pass can normally find it without another read.
            if (uobjpage->flags & PG_WANTED) wakeup(uobjpage);
            if (uobjpage->flags & PG_RELEASED) {
                ++uvmexp.fault_released;
                uvm_pagefree(uobjpage);
            } else {
                uobjpage->flags &= ~(PG_BUSY | PG_WANTED);
            }
            goto refault;
        }
    }

    vm_page* pg;
    if (!promote) {
        ++uvmexp.fault_obj_layer;
        if (entry->etype & UVM_ET_COPYONWRITE) enter_prot &= ~VM_PROT_WRITE;
        pg = uobjpage;
        if (pg->loan_count != 0) {
            if (!cow_now) {
                enter_prot &= ~VM_PROT_WRITE;
            } else {
                // The borrowers keep the old page; the object gets a copy in its place.
                vm_page* npg = uvm_pagealloc(nullptr, 0, nullptr, 0);
                if (npg == nullptr) {
                    page_release(uobjpage);
                    uvmfault_unlockmaps(&ufi, false);
                    ++uvmexp.fault_no_ram;
                    uvm_wait("flt_noram4");
                    goto refault;
                }
                uvm_pagecopy(uobjpage, npg);
                npg->flags &= ~(PG_FAKE | PG_CLEAN);
                pmap_page_remove(uobjpage);
                // The order matters: the offset is saved before the rename takes the page out of
                // the object, and the old page leaves before the new one takes its place at that
                // offset.
                page_release(uobjpage);
                const int64_t off = uobjpage->offset;
                uvm_page_rename(uobjpage, nullptr, 0);
                uvm_pageactivate(npg);
                uvm_page_rename(npg, uobj, off);
                pg = npg;
            }
        }
    } else {
        bool no_anon;
        // A page that will be overwritten by a copy is not zeroed first.
        vm_anon* nanon = uvm_analloc_page(uobjpage == PGO_DONTCARE ? UVM_PGA_ZERO : 0, &no_anon);
        if (nanon == nullptr) {
            if (uobjpage != PGO_DONTCARE) page_release(uobjpage);
            uvmfault_unlockmaps(&ufi, false);
            if (int err = out_of_memory(no_anon, "flt_noram5"); err != 0) return err;
            goto refault;
        }
        vm_page* npg = nanon->an_page;
        if (uobjpage != PGO_DONTCARE) {
            ++uvmexp.fault_promote_copy;
            uvm_pagecopy(uobjpage, npg);
            npg->flags &= ~PG_CLEAN;       // its only copy is in memory
            // Others sharing this amap may still map the object's page. Removing those mappings
            // makes them fault and find the new anon.
            if (amap->amap_flags & AMAP_SHARED) pmap_page_remove(uobjpage);
            page_release(uobjpage);
            uobj = nullptr;
        } else {
            ++uvmexp.fault_promote_zero;
        }
        // The slot was empty, so this adds an anon, whereas the copy of a shared anon above
        // replaces one.
        amap_add(&entry->aref, slotoff, nanon, false);
        pg = npg;
    }

    if (pmap_enter(pm, ufi.orig_rvaddr, pg->phys_addr,
                   (pg->flags & PG_RDONLY) ? enter_prot & ~VM_PROT_WRITE : enter_prot,
                   pmap_flags(access_type, wired)) != 0) {
        // The page must not stay busy across the wait. A promoted page is already in the amap, so
        // the next pass finds it there instead of copying again.
        page_release(pg);
        uvmfault_unlockmaps(&ufi, false);
        if (swap_exhausted()) return ENOMEM;
        uvm_wait("flt_pmfail2");
        goto refault;
    }
    if (wire_fault) {
        uvm_pagewire(pg);
        // Pages of anonymous objects may have a swap slot, which is useless while the page is
        // wired; without it the page is the only copy and no longer clean.
        if (pg->pqflags & PQ_AOBJ) {
            pg->flags &= ~PG_CLEAN;
            uao_dropswap(pg->uobject, static_cast<int>(pg->offset >> PAGE_SHIFT));
        }
    } else {
        uvm_pageactivate(pg);
    }
    // The object's page or the new page has been busy up to here, which kept others from using it
    // before it was mapped and queued.
    page_release(pg);
    uvmfault_unlockmaps(&ufi, false);
    return 0;
}

// Wires page by page and is all or nothing: on an error the pages already wired are unwired again.
// An empty range succeeds, a reversed one gives EFAULT.
int uvm_fault_wire(vm_map* map, vaddr_t start, vaddr_t end, int fault_type, int access_type) {
    assert_may_sleep();
    if (start > end) return EFAULT;
    for (vaddr_t va = start; va < end; va += PAGE_SIZE) {
        int rv = uvm_fault(map, va, fault_type, access_type);
        if (rv != 0) {
            // The page at va failed and was not wired, so the range to undo ends just before it.
            if (va != start) uvm_fault_unwire(map, start, va);
            return rv;
        }
    }
    return 0;
}

void uvm_fault_unwire(vm_map* map, vaddr_t start, vaddr_t end) {
    vm_map_lock_read(map);
    uvm_fault_unwire_locked(map, start, end);
    vm_map_unlock_read(map);
}

// The caller holds the map lock, and the start of a range that is not empty must lie in an entry,
// or the lookup panics.
void uvm_fault_unwire_locked(vm_map* map, vaddr_t start, vaddr_t end) {
    // Nothing was wired for an empty range, wherever it lies.
    if (start >= end) return;
    pmap* pm = map->map_pmap;
    vm_map_entry* entry;
    if (!uvm_map_lookup_entry(map, start, &entry))
        panic("uvm_fault_unwire_locked: address not in map");
    for (vaddr_t va = start; va < end; va += PAGE_SIZE) {
        paddr_t pa;
        // Addresses without a mapping are skipped, as there is no page to find through them.
        if (!pmap_va_to_pa(pm, va, &pa)) continue;
        while (va >= entry->end && entry->next != &map->header) entry = entry->next;
        // The mapping stays wired while the entry still has a wire count, but the page gives up
        // one wiring in either case.
        if (entry->wired_count == 0) pmap_unwire(pm, va);
        vm_page* pg = uvm_phys_to_page(pa);
        // Null for frames that have no vm_page, such as device memory.
        if (pg != nullptr) uvm_pageunwire(pg);
    }
}
