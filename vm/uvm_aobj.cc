// Anonymous memory objects: swap-slot tables and the anonymous pager's operations.
//
// Rules:
// - Process context; sleeps on busy pages (priority PVM) release nothing on one processor.
// - Slot clusters of the hash exist only while they hold a non-zero slot.
#include "vm/uvm_aobj.h"

#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "core/proc.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_param.h"
#include "vm/uvm_swap.h"

// Serves memory that has no backing file: a page index with neither a resident page nor a swap
// slot reads as zeros, and one with a slot is read back from swap. uao_get turns an offset into a
// busy page by trying the resident pages first, then the slot storage, then zero fill. Slots are
// kept per page index in an array or a hash, chosen by the size of the object. Objects stay on a
// list from creation to the last detach so that swap-off can walk them and pull their pages back
// in. uao_init has to run before the first uao_create.
const uvm_pagerops aobj_pager = {
    .pgo_init = nullptr,
    .pgo_reference = uao_reference,
    .pgo_detach = uao_detach,
    .pgo_fault = nullptr,
    .pgo_get = uao_get,
    .pgo_put = uao_flush,
};

namespace {
using aobj_list = tailq_head<uvm_aobj, &uvm_aobj::aobj_list_link>;
// The kernel object is on this list too, and stays there because uao_detach returns early for it.
aobj_list uao_list;
bool uao_initialized;
pool uao_swhash_elt_pool;                  // "uaoeltpl"
pool uvm_aobj_pool;                        // "aobjpl"
uvm_aobj kernel_object_store;
// Enforces the order of the two kernel-object calls: attaching swap storage panics unless the
// state is exactly 1, so it can happen neither too early nor twice.
int kobj_state;                            // 0 none, 1 created, 2 swap storage attached

// Valid because aobj_object is the first member, so both pointers have the same address.
uvm_aobj* aobj_of(uvm_object* o) { return reinterpret_cast<uvm_aobj*>(o); }
// Decides which of the two storage pointers is in use, so object_pages must not change once
// storage exists. 64 pages still use the array, 65 use the hash.
bool uses_hash(const uvm_aobj* a) { return a->object_pages > UAO_SWHASH_THRESHOLD; }

// Finds the cluster of 16 slots that covers pageidx: index 291 has tag 18 and, with a mask of 63,
// lies in bucket 18. A cluster made here starts with count 0, so the caller must store a non-zero
// slot at once. With create set, null means that the pool had nothing to give without sleeping.
uao_swhash_elt* find_swhash_elt(uvm_aobj* aobj, int pageidx, bool create) {
    int64_t tag = pageidx >> UAO_SWHASH_CLUSTER_SHIFT;
    uao_swhash& bucket = aobj->swap_hash[static_cast<uint32_t>(tag) & aobj->swap_hash_mask];
    for (uao_swhash_elt* e = bucket.first; e != nullptr; e = e->list.next)
        if (e->tag == tag) return e;
    if (!create) return nullptr;
    auto* e = static_cast<uao_swhash_elt*>(pool_get(&uao_swhash_elt_pool, PR_NOWAIT));
    if (e == nullptr) return nullptr;
    bucket.insert_head(e);
    e->tag = tag;
    e->count = 0;
    // Pool memory is not cleared, and a stale value here would be taken for a swap slot.
    memset(e->slots, 0, sizeof e->slots);
    return e;
}

// Allocates the slot storage of an ordinary object or of the kernel object's swap.
void alloc_slots(uvm_aobj* aobj, bool may_wait) {
    int mflags = may_wait ? 0 : M_NOWAIT;
    if (uses_hash(aobj)) {
        // One bucket for every 16 pages, at most 256, rounded up to a power of two so that masking
        // the tag picks a bucket: 1000 pages give want 62, n 64 and mask 63.
        uint32_t want = static_cast<uint32_t>(aobj->object_pages) >> UAO_SWHASH_CLUSTER_SHIFT;
        if (want > UAO_SWHASH_MAXBUCKETS) want = UAO_SWHASH_MAXBUCKETS;
        uint32_t n = 1;
        while (n < want) n <<= 1;
        aobj->swap_hash = static_cast<uao_swhash*>(malloc(n * sizeof(uao_swhash), M_UVM_AOBJ, mflags));
        if (aobj->swap_hash == nullptr) panic("uao_create: hashinit swhash failed");
        for (uint32_t i = 0; i < n; ++i) aobj->swap_hash[i].init();
        aobj->swap_hash_mask = n - 1;
    } else {
        aobj->swap_slots = static_cast<int32_t*>(
            malloc(aobj->object_pages * sizeof(int32_t), M_UVM_AOBJ, mflags));
        if (aobj->swap_slots == nullptr) panic("uao_create: malloc swslots failed");
        memset(aobj->swap_slots, 0, aobj->object_pages * sizeof(int32_t));
    }
}

// Frees every slot and the slot storage; returns the number of slots freed.
int free_slots(uvm_aobj* aobj) {
    int freed = 0;
    if (uses_hash(aobj)) {
        if (aobj->swap_hash == nullptr) return 0;
        for (uint32_t b = 0; b <= aobj->swap_hash_mask; ++b) {
            // A cluster is unlinked before it returns to the pool, so the loop does not follow a
            // link in freed memory.
            while (uao_swhash_elt* e = aobj->swap_hash[b].remove_head()) {
                for (int32_t slot : e->slots) {
                    if (slot != 0) {
                        uvm_swap_free(slot, 1);
                        ++freed;
                    }
                }
                pool_put(&uao_swhash_elt_pool, e);
            }
        }
        free(aobj->swap_hash, M_UVM_AOBJ);
    } else {
        if (aobj->swap_slots == nullptr) return 0;
        for (int i = 0; i < aobj->object_pages; ++i) {
            if (aobj->swap_slots[i] != 0) {
                uvm_swap_free(aobj->swap_slots[i], 1);
                ++freed;
            }
        }
        free(aobj->swap_slots, M_UVM_AOBJ);
    }
    return freed;
}

// Sleeps until the holder of the busy page wakes its address. The page may have been freed by
// then, so callers must look it up again before using it.
void wait_for_page(vm_page* pg, const char* wmesg) {
    assert_may_sleep();
    pg->flags |= PG_WANTED;
    timed_sleep(pg, PVM, wmesg, 0, nullptr);
}

// Flush action on one resident page; false when it was busy and has been waited for.
bool flush_page(uvm_aobj* aobj, vm_page* pg, int flags) {
    // While others hold references a request to free is weakened to deactivation, since they may
    // still need the contents.
    if ((flags & (PGO_FREE | PGO_DEACTIVATE)) == PGO_FREE && aobj->aobj_object.uo_refs > 1)
        flags = (flags & ~PGO_FREE) | PGO_DEACTIVATE;
    // Loaned and wired pages are left alone but count as done, so the walk by offset moves past
    // them.
    if (pg->loan_count != 0 || pg->wire_count != 0) return true;
    switch (flags & (PGO_CLEANIT | PGO_FREE | PGO_DEACTIVATE)) {
    case PGO_FREE:
        pmap_page_remove(pg);
        if (pg->flags & PG_BUSY) {
            wait_for_page(pg, "uao_put");
            return false;
        }
        // A slot left behind would make a later uao_get read the old data back instead of giving
        // zeros. The offset must also be read before the page is freed.
        uao_dropswap(&aobj->aobj_object, static_cast<int>(pg->offset >> PAGE_SHIFT));
        uvm_pagefree(pg);
        return true;
    case PGO_DEACTIVATE:
    case PGO_DEACTIVATE | PGO_CLEANIT:
    // A request to clean and free does not free either: the page is only deactivated and keeps its
    // contents.
    case PGO_CLEANIT | PGO_FREE:
        (void)pmap_clear_reference(pg);
        uvm_pagedeactivate(pg);
        return true;
    default:
        return true;
    }
}
}  // namespace

void uao_init() {
    // A second pass would empty a list and reset pools that are already in use.
    if (uao_initialized) return;
    uao_initialized = true;
    uao_list.init();
    pool_init(&uao_swhash_elt_pool, sizeof(uao_swhash_elt), 0, 0, 0, "uaoeltpl", nullptr);
    pool_init(&uvm_aobj_pool, sizeof(uvm_aobj), 0, 0, 0, "aobjpl", &pool_allocator_kernel);
}

// Process context; an ordinary object may sleep for memory.
uvm_object* uao_create(vsize_t size, int flags) {
    int32_t pages = static_cast<int32_t>(page_round(size) >> PAGE_SHIFT);
    uvm_aobj* aobj;
    if (flags & UAO_FLAG_KERNOBJ) {
        // Static storage, so this step needs no allocation. NOSWAP makes slot lookups answer 0
        // until a UAO_FLAG_KERNSWAP call supplies the storage.
        aobj = &kernel_object_store;
        *aobj = uvm_aobj{};
        aobj->object_pages = pages;
        aobj->aobj_flags = UAO_FLAG_NOSWAP;
        kobj_state = 1;
    } else if (flags & UAO_FLAG_KERNSWAP) {
        aobj = &kernel_object_store;
        if (kobj_state != 1) panic("uao_create: kernel object not created");
        kobj_state = 2;
        // The storage must exist before NOSWAP is cleared, because lookups use it from then on.
        // Its size follows object_pages from the first call, not the size passed now.
        alloc_slots(aobj, false);
        aobj->aobj_flags &= ~UAO_FLAG_NOSWAP;
        return &aobj->aobj_object;
    } else {
        aobj = static_cast<uvm_aobj*>(pool_get(&uvm_aobj_pool, PR_WAITOK));
        *aobj = uvm_aobj{};
        aobj->object_pages = pages;
        alloc_slots(aobj, true);
    }
    uvm_obj_init(&aobj->aobj_object, &aobj_pager, (flags & UAO_FLAG_KERNOBJ) ? UVM_OBJ_KERN : 1);
    uao_list.insert_head(aobj);
    return &aobj->aobj_object;
}

// Returns 0 for an index without a slot and -1 for one whose data could not be read back. The
// index must be below object_pages, as the array is used directly.
int uao_find_swslot(uvm_object* uobj, int pageidx) {
    uvm_aobj* aobj = aobj_of(uobj);
    if (aobj->aobj_flags & UAO_FLAG_NOSWAP) return 0;
    if (uses_hash(aobj)) {
        uao_swhash_elt* e = find_swhash_elt(aobj, pageidx, false);
        return e != nullptr ? e->slots[pageidx & (UAO_SWHASH_CLUSTER_SIZE - 1)] : 0;
    }
    return aobj->swap_slots[pageidx];
}

// Stores slot and returns the previous value, which the caller must then free or otherwise account
// for. For a hashed object -1 can also mean that no cluster could be allocated; nothing is stored
// in that case.
int uao_set_swslot(uvm_object* uobj, int pageidx, int slot) {
    uvm_aobj* aobj = aobj_of(uobj);
    if (aobj->aobj_flags & UAO_FLAG_NOSWAP) {
        // Clearing is accepted so that uao_dropswap works on objects without swap.
        if (slot == 0) return 0;
        printf("uao_set_swslot: uobj = %p\n", static_cast<void*>(uobj));
        panic("uao_set_swslot: NOSWAP object");
    }
    if (uses_hash(aobj)) {
        // A cluster is created only to hold a non-zero slot; clearing a slot in an absent cluster
        // has nothing to do.
        uao_swhash_elt* e = find_swhash_elt(aobj, pageidx, slot != 0);
        if (e == nullptr) return slot != 0 ? -1 : 0;
        int32_t& cell = e->slots[pageidx & (UAO_SWHASH_CLUSTER_SIZE - 1)];
        int old = cell;
        cell = slot;
        // The count follows changes between zero and non-zero: replacing slot 7 by 9 leaves it
        // alone, and clearing the last slot gives the cluster back.
        if (slot != 0 && old == 0) {
            ++e->count;
        } else if (slot == 0 && old != 0) {
            if (--e->count == 0) {
                aobj->swap_hash[static_cast<uint32_t>(e->tag) & aobj->swap_hash_mask].remove(e);
                pool_put(&uao_swhash_elt_pool, e);
            }
        }
        return old;
    }
    int old = aobj->swap_slots[pageidx];
    aobj->swap_slots[pageidx] = slot;
    return old;
}

void uao_dropswap(uvm_object* uobj, int pageidx) {
    int slot = uao_set_swslot(uobj, pageidx, 0);
    if (slot != 0) uvm_swap_free(slot, 1);
}

void uao_reference(uvm_object* uobj) {
    if (uvm_obj_is_kernel(uobj)) return;
    ++uobj->uo_refs;
}

// Process context; may sleep on busy pages.
void uao_detach(uvm_object* uobj) {
    if (uvm_obj_is_kernel(uobj)) return;
    if (--uobj->uo_refs > 0) return;
    uvm_aobj* aobj = aobj_of(uobj);
    // Taken off the list before the first possible sleep, so that a swap-off starting meanwhile
    // cannot pick up a dying object.
    uao_list.remove(aobj);
    // Starting from the list head each time stays correct across sleeps, since pages may have left
    // the list meanwhile.
    while (vm_page* pg = uobj->memq.first) {
        pmap_page_remove(pg);
        if (pg->flags & PG_BUSY) {
            wait_for_page(pg, "uao_det");
            continue;
        }
        uao_dropswap(uobj, static_cast<int>(pg->offset >> PAGE_SHIFT));
        uvm_pagefree(pg);
    }
    // Resident pages gave up their slots in the loop above, so the slots counted here belong to
    // pages held in swap alone, which is what swap_only_pages has to lose.
    int freed = free_slots(aobj);
    pool_put(&uvm_aobj_pool, aobj);
    uvmexp.swap_only_pages -= freed;
}

// Process context; may sleep on busy pages.
int uao_flush(uvm_object* uobj, int64_t start, int64_t stop, int flags) {
    uvm_aobj* aobj = aobj_of(uobj);
    const int64_t objsize = static_cast<int64_t>(aobj->object_pages) << PAGE_SHIFT;
    bool by_list;
    if (flags & PGO_ALLPAGES) {
        start = 0;
        stop = objsize;
        by_list = true;
    } else {
        // Rounds outwards to whole pages: 0x1800 to 0x2001 becomes 0x1000 to 0x3000.
        start = start & ~static_cast<int64_t>(PAGE_MASK);
        stop = (stop + PAGE_MASK) & ~static_cast<int64_t>(PAGE_MASK);
        if (stop > objsize) {
            printf("uao_flush: strange, got an out of range flush (fixed)\n");
            stop = objsize;
        }
        // Walks the resident list unless the object has more than four times as many resident
        // pages as the range. With 100 resident, a range of 30 pages uses the list and one of 20
        // is looked up page by page.
        by_list = uobj->uo_npages <= 4 * ((stop - start) >> PAGE_SHIFT);
    }
    // Cleaning alone does nothing here, as there is no file to write to.
    if ((flags & (PGO_DEACTIVATE | PGO_FREE)) == 0) return 0;
    flags &= PGO_CLEANIT | PGO_DEACTIVATE | PGO_FREE;

    if (!by_list) {
        for (int64_t off = start; off < stop;) {
            vm_page* pg = uvm_pagelookup(uobj, off);
            // After a wait the offset stays the same, so the page is looked up afresh.
            if (pg == nullptr || flush_page(aobj, pg, flags)) off += PAGE_SIZE;
        }
        return 0;
    }

    // Walk the resident list between markers: sleeping on a busy page lets it change.
    vm_page endmark{}, curmark{};
    // An offset of -1 lies outside any range that starts at 0 or above, so another walk of this
    // list skips the marker.
    endmark.offset = -1;
    endmark.flags = PG_BUSY;
    curmark.offset = -1;
    curmark.flags = PG_BUSY;
    uobj->memq.insert_tail(&endmark);
    // The markers live on this kernel stack while linked into a shared list, so the process is
    // held in memory until both are unlinked.
    if (curproc != nullptr) ++curproc->p_holdcnt;
    vm_page* pg = uobj->memq.first;
    while (pg != &endmark) {
        vm_page* next = pg->listq.next;
        if (pg == &curmark || pg->offset < start || pg->offset >= stop) {
            pg = next;
            continue;
        }
        uobj->memq.insert_after(pg, &curmark);
        // After a sleep on a busy page, pg may be gone: carry on after the marker.
        (void)flush_page(aobj, pg, flags);
        next = curmark.listq.next;
        uobj->memq.remove(&curmark);
        pg = next;
    }
    uobj->memq.remove(&endmark);
    if (curproc != nullptr) --curproc->p_holdcnt;
    return 0;
}

// Hands pages back busy; the caller releases them. With PGO_LOCKED it does not sleep, sets
// *npagesp to the number obtained and returns EBUSY if the centre page, or with PGO_ALLPAGES any
// wanted page, is missing. Otherwise it waits for busy pages and memory, reads from swap, and
// returns 0 or the swap error.
int uao_get(uvm_object* uobj, int64_t offset, vm_page** pps, int* npagesp, int centeridx, int,
            int, int flags) {
    const int maxpages = *npagesp;
    if (flags & PGO_LOCKED) {
        bool done = true;
        int gotpages = 0;
        int64_t off = offset;
        for (int i = 0; i < maxpages; ++i, off += PAGE_SIZE) {
            if (pps[i] == PGO_DONTCARE) continue;
            vm_page* pg = uvm_pagelookup(uobj, off);
            // A page that has a slot is left alone here, because reading it in would sleep.
            if (pg == nullptr && uao_find_swslot(uobj, static_cast<int>(off >> PAGE_SHIFT)) == 0) {
                pg = uvm_pagealloc(uobj, off, nullptr, UVM_PGA_ZERO);
                if (pg != nullptr) {
                    pg->flags &= ~PG_FAKE;
                    pg->pqflags |= PQ_AOBJ;
                    pps[i] = pg;
                    ++gotpages;
                    continue;
                }
            }
            if (pg == nullptr || (pg->flags & PG_BUSY)) {
                if (i == centeridx || (flags & PGO_ALLPAGES)) done = false;
                continue;
            }
            pg->flags |= PG_BUSY;
            pps[i] = pg;
            ++gotpages;
        }
        *npagesp = gotpages;
        return done ? 0 : EBUSY;
    }

    int64_t off = offset;
    for (int i = 0; i < maxpages; ++i, off += PAGE_SIZE) {
        if ((flags & PGO_ALLPAGES) == 0 && i != centeridx) continue;
        if (pps[i] != nullptr) continue;
        const int pageidx = static_cast<int>(off >> PAGE_SHIFT);
        vm_page* pg = nullptr;
        bool fresh = false;
        // Ends with the page busy on our behalf. After each sleep the lookup is repeated, since
        // another process may have brought the page in or freed it.
        while (pg == nullptr) {
            pg = uvm_pagelookup(uobj, off);
            if (pg == nullptr) {
                pg = uvm_pagealloc(uobj, off, nullptr, 0);
                if (pg == nullptr) {
                    uvm_wait("uao_getpage");
                    continue;
                }
                pg->pqflags |= PQ_AOBJ;
                fresh = true;
                break;
            }
            if (pg->flags & PG_BUSY) {
                wait_for_page(pg, "uao_get");
                pg = nullptr;
                continue;
            }
            pg->flags |= PG_BUSY;
        }
        if (fresh) {
            int slot = uao_find_swslot(uobj, pageidx);
            if (slot == 0) {
                uvm_pagezero(pg);
            } else {
                int rv = uvm_swap_get(pg, slot, PGO_SYNCIO);
                if (rv != 0) {
                    if (pg->flags & PG_WANTED) wakeup(pg);
                    // Recording 0 instead would make the index look untouched, and the next fault
                    // would hand out zeros in place of the lost data.
                    int old = uao_set_swslot(uobj, pageidx, -1);
                    if (old != -1) uvm_swap_markbad(old, 1);
                    pg->flags &= ~(PG_WANTED | PG_BUSY);
                    uvm_pagefree(pg);
                    return rv;
                }
            }
            pg->flags &= ~PG_FAKE;
        }
        pps[i] = pg;
    }
    return 0;
}

namespace {
// Brings one page in from swap and makes memory its only copy.
int pagein_page(uvm_object* uobj, int pageidx, int startslot) {
    // A resident page needs no new memory: only its slot has to be given up.
    if (uvm_pagelookup(uobj, static_cast<int64_t>(pageidx) << PAGE_SHIFT) == nullptr &&
        !uvm_swapoff_page_wait(startslot))
        return ENOMEM;
    vm_page* pg = nullptr;
    int npages = 1;
    int rv = uao_get(uobj, static_cast<int64_t>(pageidx) << PAGE_SHIFT, &pg, &npages, 0,
                     VM_PROT_READ | VM_PROT_WRITE, 0, 0);
    // uao_get has already recorded the failed slot as -1, so swap-off can carry on with the next
    // page.
    if (rv == EIO || rv == ERESTART) return 0;
    int old = uao_set_swslot(uobj, pageidx, 0);
    if (old != 0 && old != -1) uvm_swap_free(old, 1);
    if (pg != nullptr) {
        // With the slot gone memory holds the only copy, so a page still marked clean could be
        // dropped without being written out.
        pg->flags &= ~(PG_BUSY | PG_CLEAN | PG_FAKE);
        uvm_pagedeactivate(pg);
    }
    return 0;
}

// Handles slots from startslot up to but not including endslot; empty (0) and bad (-1) slots are
// skipped.
int pagein(uvm_aobj* aobj, int startslot, int endslot) {
    uvm_object* uobj = &aobj->aobj_object;
    if (!uses_hash(aobj)) {
        for (int i = 0; i < aobj->object_pages; ++i) {
            int slot = aobj->swap_slots[i];
            if (slot <= 0 || slot < startslot || slot >= endslot) continue;
            if (int rv = pagein_page(uobj, i, startslot)) return rv;
        }
        return 0;
    }
restart:
    // The scan starts over after each page. It still ends, because a slot that was dealt with is
    // now 0 or -1 and no longer matches.
    for (int b = static_cast<int>(aobj->swap_hash_mask); b >= 0; --b) {
        for (uao_swhash_elt* e = aobj->swap_hash[b].first; e != nullptr; e = e->list.next) {
            for (int i = 0; i < UAO_SWHASH_CLUSTER_SIZE; ++i) {
                int slot = e->slots[i];
                if (slot <= 0 || slot < startslot || slot >= endslot) continue;
                // Reverses the split into tag and position: tag 18 and position 3 give index 291.
                int idx = static_cast<int>(e->tag * UAO_SWHASH_CLUSTER_SIZE + i);
                if (int rv = pagein_page(uobj, idx, startslot)) return rv;
                goto restart;   // the cluster may be gone
            }
        }
    }
    return 0;
}
}  // namespace

int uao_swap_off(int startslot, int endslot) {
    uvm_aobj* aobj = uao_list.first;
    if (aobj == nullptr) return 0;
    uao_reference(&aobj->aobj_object);
    while (aobj != nullptr) {
        int rv = pagein(aobj, startslot, endslot);
        if (rv != 0) {
            uao_detach(&aobj->aobj_object);
            return rv;
        }
        uvm_aobj* next = aobj->aobj_list_link.next;
        // The next object is referenced before the current one is let go, because that detach may
        // be the last one, and then it unlinks the object and may sleep.
        if (next != nullptr) uao_reference(&next->aobj_object);
        uao_detach(&aobj->aobj_object);
        aobj = next;
    }
    return 0;
}
