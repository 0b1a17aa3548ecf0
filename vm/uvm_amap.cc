// Amaps: slot arrays of anons shared by reference between map entries, with optional
// per-page reference runs, copy on demand and immediate copy for wired entries.
//
// Rules:
// - Process context, under the lock of the map whose entry refers to the amap.
// - Per-page runs cover [0, slot_count): a run of length n with count r starting at slot s is
//   stored at s only: n == 1 stores r + 1; n > 1 stores -(r + 1) at s and n at s + 1.
// - A page_refs allocation failure abandons per-page counting for good (AMAP_PPREF_NONE):
//   partly unreferenced anons then live until the amap goes.
#include "vm/uvm_amap.h"

#include "arch/i386/cpu.h"
#include "arch/i386/pmap.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {
// Keeps three arrays per amap in step: anons by slot, a packed list of the slots in use, and a
// back index from slot to list position, so that adding, removing and walking anons skips empty
// slots. A filled slot stands for one reference on its anon, while the amap counts its own holders
// separately. When holders cover different parts, amap_pp_establish turns the holder count into
// per-page runs, amap_pp_adjref splits and adjusts them, and a run that reaches zero has its anons
// dropped by amap_wiperange. The last holder goes through amap_wipeout to amap_free. amap_init
// must run before the first allocation, because the records come from this pool.
pool uvm_amap_pool;                        // "amappl"

// The added one keeps a count of zero apart from an unset word and leaves the sign free to tell
// the two forms apart. Count 2 over one slot is stored as 3; count 2 over five slots as -3, then
// 5. A one-slot run has no room for a length, since the next word belongs to the next run.
void pp_setreflen(int32_t* ppref, int32_t slot, int32_t ref, int32_t len) {
    if (len == 1) {
        ppref[slot] = ref + 1;
    } else {
        ppref[slot] = -(ref + 1);
        ppref[slot + 1] = len;
    }
}

// The offset is in bytes from the start of the range the aref covers, not from the start of the
// amap. With ar_pageoff 3 and offset 0x2000 the slot is 3 + 2 = 5.
int32_t slot_of(const vm_aref* aref, vaddr_t offset) {
    return aref->ar_pageoff + static_cast<int32_t>(offset >> PAGE_SHIFT);
}

// Takes the anon out of the slot arrays (the slot must hold one).
void slot_remove(vm_amap* amap, int32_t slot) {
    amap->anon_array[slot] = nullptr;
    // The hole in the packed list is filled by its last member, so removal takes constant time but
    // does not keep order. Removing slot 5 from {5, 2, 9} leaves {9, 2}, with the back index of 9
    // now 0. The anon's reference count is untouched; that is left to the caller.
    int32_t p = amap->slot_back_index[slot];
    int32_t last = amap->used_count - 1;
    if (p != last) {
        amap->used_slots[p] = amap->used_slots[last];
        amap->slot_back_index[amap->used_slots[p]] = p;
    }
    --amap->used_count;
}

// The slot must be empty: a second listing would break the one-to-one match between list and back
// index. As a slot is listed once at most, used_count cannot pass slot_count and the list cannot
// outgrow its array. The reference on the anon must already be counted by the caller.
void slot_append(vm_amap* amap, int32_t slot, vm_anon* anon) {
    amap->slot_back_index[slot] = amap->used_count;
    amap->used_slots[amap->used_count++] = slot;
    amap->anon_array[slot] = anon;
}

// Dropping the last reference can sleep, because uvm_anfree waits for a busy page. Callers that go
// on using the amap therefore take the anon out of its slot first.
void anon_unref(vm_anon* anon) {
    if (--anon->anon_refs == 0) uvm_anfree(anon);
}

// The record and its three arrays for `slots` slots plus padding; none on failure.
vm_amap* amap_alloc1(int32_t slots, int32_t padslots, int waitf) {
    int mflags = waitf == AMAP_NOWAIT ? M_NOWAIT : 0;
    auto* amap = static_cast<vm_amap*>(
        pool_get(&uvm_amap_pool, waitf == AMAP_NOWAIT ? 0 : PR_WAITOK));
    if (amap == nullptr) return nullptr;
    // Capacity is whatever the rounded allocation holds, and the surplus lets amap_extend grow
    // later without new arrays. If 5 slots, 20 bytes, round up to 32, the capacity is 8. One
    // figure serves all three arrays because indexes and pointers are both four bytes here.
    int32_t cap = static_cast<int32_t>(malloc_roundup((slots + padslots) * 4) / 4);
    amap->am_lock = 0;
    amap->amap_refs = 1;
    amap->amap_flags = 0;
    amap->page_refs = nullptr;
    amap->max_slots = cap;
    amap->slot_count = slots;
    amap->used_count = 0;
    amap->used_slots = static_cast<int32_t*>(malloc(cap * 4, M_UVM_AMAP, mflags));
    // Each array is tried only if the one before it was obtained, so a null anon_array below
    // stands for a failure at any of the three steps. The contents are left unset: the caller must
    // clear anon_array up to max_slots before the amap is used.
    amap->slot_back_index = amap->used_slots == nullptr ? nullptr
        : static_cast<int32_t*>(malloc(cap * 4, M_UVM_AMAP, mflags));
    amap->anon_array = amap->slot_back_index == nullptr ? nullptr
        : static_cast<vm_anon**>(malloc(cap * 4, M_UVM_AMAP, mflags));
    if (amap->anon_array == nullptr) {
        if (amap->slot_back_index != nullptr) free(amap->slot_back_index, M_UVM_AMAP);
        if (amap->used_slots != nullptr) free(amap->used_slots, M_UVM_AMAP);
        pool_put(&uvm_amap_pool, amap);
        return nullptr;
    }
    return amap;
}
}  // namespace

// The slot must be the first of a run, since words inside a longer run are leftovers with no
// meaning. A word of 0 decodes to count -1, which amap_check reports as broken.
void amap_pp_getreflen(const int32_t* ppref, int32_t slot, int32_t* ref, int32_t* len) {
    int32_t v = ppref[slot];
    if (v > 0) {
        *ref = v - 1;
        *len = 1;
    } else {
        *ref = -v - 1;
        *len = ppref[slot + 1];
    }
}

void amap_init() {
    pool_init(&uvm_amap_pool, sizeof(vm_amap), 0, 0, 0, "amappl", &pool_allocator_kernel);
}

vm_amap* amap_alloc(vaddr_t sz, vaddr_t padsz, int waitf) {
    vm_amap* amap = amap_alloc1(static_cast<int32_t>(sz >> PAGE_SHIFT),
                                static_cast<int32_t>(padsz >> PAGE_SHIFT), waitf);
    // The whole capacity is cleared, not just the covered slots, because amap_extend later takes
    // in the spare slots without clearing them.
    if (amap != nullptr) memset(amap->anon_array, 0, amap->max_slots * sizeof(vm_anon*));
    return amap;
}

void amap_free(vm_amap* amap) {
    free(amap->used_slots, M_UVM_AMAP);
    free(amap->slot_back_index, M_UVM_AMAP);
    free(amap->anon_array, M_UVM_AMAP);
    // page_refs may be null or the AMAP_PPREF_NONE marker, neither of which is an allocation to
    // free.
    if (amap_pp_real(amap)) free(amap->page_refs, M_UVM_AMAP);
    pool_put(&uvm_amap_pool, amap);
}

// Caller holds the map's write lock. May sleep for the larger arrays.
void amap_extend(vm_map_entry* entry, vsize_t addsize) {
    assert_may_sleep();
    vm_amap* amap = entry->aref.ar_amap;
    const int32_t slotoff = entry->aref.ar_pageoff;
    const int32_t mapped = static_cast<int32_t>((entry->end - entry->start) >> PAGE_SHIFT);
    const int32_t add = static_cast<int32_t>(addsize >> PAGE_SHIFT);
    // The slots needed are counted from the start of the amap, not of the entry. With first slot
    // 2, 6 pages mapped and 4 added, need is 12, and the new pages take slots 8 to 11.
    const int32_t need = slotoff + mapped + add;

    // The amap already covers the new range, for example with slot_count 16, so only the counts of
    // the added slots rise.
    if (need <= amap->slot_count) {
        if (amap_pp_real(amap)) amap_pp_adjref(amap, slotoff + mapped, add, 1);
        return;
    }
    if (need <= amap->max_slots) {
        if (amap_pp_real(amap)) {
            // Some added slots may lie inside the old slot_count and some beyond it. With need 12,
            // the entry's old end at slot 8 and slot_count 10, slots 8 and 9 gain one reference
            // and slots 10 and 11 become a fresh run of count 1. The runs then end at the new
            // slot_count again.
            if (slotoff + mapped < amap->slot_count)
                amap_pp_adjref(amap, slotoff + mapped, amap->slot_count - (slotoff + mapped), 1);
            pp_setreflen(amap->page_refs, amap->slot_count, 1, need - amap->slot_count);
        }
        // No clearing is needed, because anon_array is kept null from slot_count up to max_slots.
        amap->slot_count = need;
        return;
    }

    const int32_t cap = static_cast<int32_t>(malloc_roundup(need * 4) / 4);
    int32_t* newppref = nullptr;
    if (amap_pp_real(amap)) {
        // Counting per page is optional, so this allocation does not wait; when it fails the
        // marker replaces the runs and the extension still goes ahead.
        newppref = static_cast<int32_t*>(malloc(cap * 4, M_UVM_AMAP, M_NOWAIT));
        if (newppref == nullptr) {
            free(amap->page_refs, M_UVM_AMAP);
            amap->page_refs = AMAP_PPREF_NONE;
        }
    }
    auto* newsl = static_cast<int32_t*>(malloc(cap * 4, M_UVM_AMAP, 0));
    auto* newbck = static_cast<int32_t*>(malloc(cap * 4, M_UVM_AMAP, 0));
    auto* newover = static_cast<vm_anon**>(malloc(cap * 4, M_UVM_AMAP, 0));
    // The packed list is copied only up to used_count, but the two arrays indexed by slot need all
    // slot_count words, since used slots can lie anywhere among them.
    memcpy(newsl, amap->used_slots, amap->used_count * 4);
    memcpy(newover, amap->anon_array, amap->slot_count * sizeof(vm_anon*));
    memset(newover + amap->slot_count, 0, (cap - amap->slot_count) * sizeof(vm_anon*));
    memcpy(newbck, amap->slot_back_index, amap->slot_count * 4);
    if (newppref != nullptr) {
        memcpy(newppref, amap->page_refs, amap->slot_count * 4);
        memset(newppref + amap->slot_count, 0, (cap - amap->slot_count) * 4);
        free(amap->page_refs, M_UVM_AMAP);
        // The new array must be in place before amap_pp_adjref runs, as that works on
        // amap->page_refs. slot_count still has its old value here, which the copies and the run
        // arithmetic depend on.
        amap->page_refs = newppref;
        if (slotoff + mapped < amap->slot_count)
            amap_pp_adjref(amap, slotoff + mapped, amap->slot_count - (slotoff + mapped), 1);
        pp_setreflen(newppref, amap->slot_count, 1, need - amap->slot_count);
    }
    free(amap->used_slots, M_UVM_AMAP);
    free(amap->slot_back_index, M_UVM_AMAP);
    free(amap->anon_array, M_UVM_AMAP);
    amap->used_slots = newsl;
    amap->slot_back_index = newbck;
    amap->anon_array = newover;
    amap->slot_count = need;
    amap->max_slots = cap;
}

// Process context; may preempt between anons.
void amap_wipeout(vm_amap* amap) {
    assert_may_sleep();
    // Slots are not unlinked one by one, since the arrays are freed as a whole right after. A
    // listed slot that is empty, or an anon without references, means the bookkeeping is damaged,
    // hence the panic.
    for (int32_t i = 0; i < amap->used_count; ++i) {
        vm_anon* anon = amap->anon_array[amap->used_slots[i]];
        if (anon == nullptr || anon->anon_refs == 0) panic("amap_wipeout: corrupt amap");
        anon_unref(anon);
        if (curcpu()->ci_schedstate.spc_flags & SPCF_SHOULDYIELD) preempt(nullptr);
    }
    amap->amap_refs = 0;
    amap->used_count = 0;
    amap_free(amap);
}

// Caller holds the map's write lock.
void amap_copy(vm_map* map, vm_map_entry* entry, int waitf, bool canchunk, vaddr_t startva,
               vaddr_t endva) {
    vm_amap* old = entry->aref.ar_amap;
    if (old == nullptr) {
        // A large entry without an amap is cut down to the chunks around the requested range, so
        // slot arrays are not allocated for pages that may never be touched. With 4 KB pages a
        // chunk is 0x10000 bytes: a request for 0x12345000 to 0x12346000 gives 0x12340000 to
        // 0x12350000.
        if (canchunk && static_cast<int32_t>(atop(entry->end - entry->start)) >= UVM_AMAP_LARGE) {
            constexpr vaddr_t chunk = ptoa(UVM_AMAP_CHUNK);
            startva = startva & ~(chunk - 1);
            endva = (endva + chunk - 1) & ~(chunk - 1);
            if (entry->start < startva) uvm_map_clip_start(map, entry, startva);
            // Rounding endva up near the top of the address space can wrap to a small value; the
            // comparison with startva then skips the clip.
            if (endva >= startva && endva < entry->end) uvm_map_clip_end(map, entry, endva);
        }
        entry->aref.ar_pageoff = 0;
        // The size is read after the clipping, which may have moved the entry's start and end.
        entry->aref.ar_amap = amap_alloc(entry->end - entry->start, 0, waitf);
        if (entry->aref.ar_amap != nullptr) entry->etype &= ~UVM_ET_NEEDSCOPY;
        return;
    }
    // With a single reference nobody else uses this amap, so the entry keeps it and only the flag
    // is cleared.
    if (old->amap_refs == 1) {
        entry->etype &= ~UVM_ET_NEEDSCOPY;
        return;
    }
    const int32_t slots = static_cast<int32_t>(atop(entry->end - entry->start));
    vm_amap* amap = amap_alloc1(slots, 0, waitf);
    if (amap == nullptr) return;
    // The allocation may have slept while another reference went away.
    if (old->amap_refs == 1) {
        entry->etype &= ~UVM_ET_NEEDSCOPY;
        // The new amap has not been filled, so it holds no anon references and can go straight to
        // amap_free without amap_wipeout.
        amap->amap_refs = 0;
        amap_free(amap);
        return;
    }
    const int32_t base = entry->aref.ar_pageoff;
    for (int32_t i = 0; i < slots; ++i) {
        vm_anon* anon = old->anon_array[base + i];
        amap->anon_array[i] = anon;
        if (anon == nullptr) continue;
        // The new amap's references are taken before the old amap's counts drop below. If that
        // drop brings a run to zero, amap_wiperange releases the old references, and an anon held
        // once goes 1, 2, 1 instead of being freed while the copy points to it.
        ++anon->anon_refs;
        slot_append(amap, i, anon);
    }
    // amap_alloc1 left the array unset and the loop filled only the first slots, so the spare tail
    // is cleared here.
    memset(amap->anon_array + slots, 0, (amap->max_slots - slots) * sizeof(vm_anon*));
    if (--old->amap_refs == 1) old->amap_flags &= ~AMAP_SHARED;
    if (amap_pp_real(old)) amap_pp_adjref(old, base, slots, -1);
    entry->aref.ar_pageoff = 0;
    entry->aref.ar_amap = amap;
    entry->etype &= ~UVM_ET_NEEDSCOPY;
}

// Caller holds the map's write lock; sleeps on busy pages and for memory.
void amap_cow_now(vm_map*, vm_map_entry* entry) {
    assert_may_sleep();
    vm_amap* amap = entry->aref.ar_amap;
restart:
    for (int32_t i = 0; i < amap->used_count; ++i) {
        int32_t slot = amap->used_slots[i];
        vm_anon* anon = amap->anon_array[slot];
        vm_page* pg = anon->an_page;
        if (pg == nullptr) panic("amap_cow_now: non-resident wired page in anon %p", anon);
        // An anon with one reference is already private. This also makes the restarts below
        // harmless, since slots copied earlier now hold such anons and are passed over.
        if (anon->anon_refs <= 1 || pg->loan_count != 0) continue;
        if (pg->flags & PG_BUSY) {
            pg->flags |= PG_WANTED;
            timed_sleep(pg, PVM, "cownow", 0, nullptr);
            // The list and the anons may have changed during the sleep, so the walk starts again
            // instead of trusting the values read before.
            goto restart;
        }
        bool no_anon;
        vm_anon* nanon = uvm_analloc_page(0, &no_anon);
        if (nanon == nullptr) {
            uvm_wait("cownowpage");
            goto restart;
        }
        vm_page* npg = nanon->an_page;
        uvm_pagecopy(pg, npg);
        // The count was above 1, so this cannot be the last reference and nothing has to be freed.
        // The slot stays in use with another anon, and the packed list and back index remain
        // right.
        --anon->anon_refs;
        amap->anon_array[slot] = nanon;
        npg->flags &= ~(PG_BUSY | PG_FAKE);
        uvm_pageactivate(npg);
    }
}

void amap_splitref(vm_aref* origref, vm_aref* splitref, vaddr_t offset) {
    vm_amap* amap = origref->ar_amap;
    int32_t left = static_cast<int32_t>(offset >> PAGE_SHIFT);
    if (left == 0) panic("amap_splitref: split at zero offset");
    if (amap->slot_count - origref->ar_pageoff - left <= 0)
        panic("amap_splitref: map size check failed");
    // The runs must hold the count from before this reference.
    if (amap->page_refs == nullptr) amap_pp_establish(amap);
    splitref->ar_pageoff = origref->ar_pageoff + left;
    splitref->ar_amap = amap;
    ++amap->amap_refs;
}

void amap_pp_establish(vm_amap* amap) {
    auto* ppref = static_cast<int32_t*>(malloc(amap->max_slots * 4, M_UVM_AMAP, M_NOWAIT));
    if (ppref == nullptr) {
        amap->page_refs = AMAP_PPREF_NONE;
        return;
    }
    memset(ppref, 0, amap->max_slots * 4);
    // Until now all slots shared the holder count, so one run with that count over the whole amap
    // describes the state exactly.
    pp_setreflen(ppref, 0, amap->amap_refs, amap->slot_count);
    amap->page_refs = ppref;
}

// Adds adjval to the counts of the given slots, splitting runs at both ends of the range. Starting
// from one run of count 1 over 10 slots, raising 3 slots from slot 4 gives counts 1, 2, 1 over
// lengths 4, 3, 3. Lowering them again merges the middle run into the one before it, leaving
// lengths 7 and 3: the run after the range is not merged.
void amap_pp_adjref(vm_amap* amap, int32_t curslot, int32_t slotlen, int adjval) {
    int32_t* ppref = amap->page_refs;
    const int32_t stop = curslot + slotlen;
    int32_t lcv = 0, len = 0, ref = 0;
    int32_t prevlcv = 0, prevlen = 0, prevref = -1;

    for (; lcv < curslot; lcv += len) {
        amap_pp_getreflen(ppref, lcv, &ref, &len);
        if (lcv + len > curslot) {
            pp_setreflen(ppref, lcv, ref, curslot - lcv);
            pp_setreflen(ppref, curslot, ref, len - (curslot - lcv));
            len = curslot - lcv;
        }
        prevlcv = lcv;
    }
    // The run before the range is read again because a split may have shortened it. When the range
    // starts at slot 0 there is none, and prevref stays -1 so that no merge is tried.
    if (lcv != 0) amap_pp_getreflen(ppref, prevlcv, &prevref, &prevlen);
    if (lcv != curslot) panic("amap_pp_adjref: overshot target");

    for (; lcv < stop; lcv += len) {
        amap_pp_getreflen(ppref, lcv, &ref, &len);
        if (lcv + len > stop) {
            pp_setreflen(ppref, lcv, ref, stop - lcv);
            pp_setreflen(ppref, stop, ref, len - (stop - lcv));
            len = stop - lcv;
        }
        ref += adjval;
        if (ref < 0) panic("amap_pp_adjref: negative reference count");
        if (prevref >= 0 && lcv == prevlcv + prevlen && ref == prevref)
            pp_setreflen(ppref, prevlcv, ref, prevlen + len);
        else
            pp_setreflen(ppref, lcv, ref, len);
        // Only the slots just lowered are wiped, even if the run was merged into an earlier one
        // that already had count zero.
        if (ref == 0) amap_wiperange(amap, lcv, len);
    }
}

void amap_wiperange(vm_amap* amap, int32_t slotoff, int32_t slots) {
    const int32_t stop = slotoff + slots;
    // The shorter walk is chosen: 3 slots in an amap with 200 anons are checked directly, while
    // 500 slots with 20 anons are found through the packed list.
    if (slots < amap->used_count) {
        for (int32_t slot = slotoff; slot < stop; ++slot) {
            vm_anon* anon = amap->anon_array[slot];
            if (anon == nullptr) continue;
            slot_remove(amap, slot);
            anon_unref(anon);
        }
        return;
    }
    for (int32_t i = 0; i < amap->used_count;) {
        int32_t slot = amap->used_slots[i];
        if (slot < slotoff || slot >= stop) {
            ++i;
            continue;
        }
        vm_anon* anon = amap->anon_array[slot];
        slot_remove(amap, slot);        // the last used slot moves into position i
        anon_unref(anon);
    }
}

// Returns null for an empty slot; only an offset beyond the covered slots is fatal.
vm_anon* amap_lookup(const vm_aref* aref, vaddr_t offset) {
    int32_t slot = slot_of(aref, offset);
    if (slot >= aref->ar_amap->slot_count) panic("amap_lookup: offset out of range");
    return aref->ar_amap->anon_array[slot];
}

void amap_lookups(const vm_aref* aref, vaddr_t offset, vm_anon** anons, int npages) {
    int32_t slot = slot_of(aref, offset);
    // The last slot wanted must be covered: 4 pages from slot 6 end at slot 9, which fits a
    // slot_count of 10. Empty slots come back as null entries.
    if (slot + npages - 1 >= aref->ar_amap->slot_count)
        panic("amap_lookups: offset out of range");
    memcpy(anons, aref->ar_amap->anon_array + slot, npages * sizeof(vm_anon*));
}

// The slot takes over the caller's reference on the new anon, so no count is raised here. On
// replacement the old anon's count is not lowered either; the caller has to account for it.
void amap_add(vm_aref* aref, vaddr_t offset, vm_anon* anon, bool replace) {
    vm_amap* amap = aref->ar_amap;
    int32_t slot = slot_of(aref, offset);
    if (slot >= amap->slot_count) panic("amap_add: offset out of range");
    if (replace) {
        vm_anon* old = amap->anon_array[slot];
        if (old == nullptr) panic("amap_add: replacing null anon");
        // Other sharers must fault and find the new anon.
        if (old->an_page != nullptr && (amap->amap_flags & AMAP_SHARED))
            pmap_page_remove(old->an_page);
        amap->anon_array[slot] = anon;
    } else {
        if (amap->anon_array[slot] != nullptr) panic("amap_add: slot in use");
        slot_append(amap, slot, anon);
    }
}

// Undoes an add without releasing the anon: the reference passes back to the caller.
void amap_unadd(vm_aref* aref, vaddr_t offset) {
    vm_amap* amap = aref->ar_amap;
    int32_t slot = slot_of(aref, offset);
    if (slot >= amap->slot_count) panic("amap_unadd: offset out of range");
    if (amap->anon_array[slot] == nullptr) panic("amap_unadd: nothing there");
    slot_remove(amap, slot);
}

// Unlike the byte offsets of amap_lookup and amap_add, offset and len count slots here and in
// amap_unref, with offset taken from the start of the amap.
void amap_ref(vm_amap* amap, uint32_t offset, uint32_t len, int flags) {
    if (flags & AMAP_SHARED) amap->amap_flags |= AMAP_SHARED;
    const bool all = flags & AMAP_REFALL;
    // Runs are needed only once a reference covers part of the amap. They are built before
    // amap_refs rises, so they start from the old count and the range alone is then raised.
    if (amap->page_refs == nullptr && !all && static_cast<int32_t>(len) != amap->slot_count)
        amap_pp_establish(amap);
    ++amap->amap_refs;
    if (amap_pp_real(amap)) {
        if (all) amap_pp_adjref(amap, 0, amap->slot_count, 1);
        else amap_pp_adjref(amap, static_cast<int32_t>(offset), static_cast<int32_t>(len), 1);
    }
}

void amap_unref(vm_amap* amap, uint32_t offset, uint32_t len, int flags) {
    // The last holder takes everything with it, whatever range it names, so the runs need no
    // adjusting.
    if (amap->amap_refs == 1) {
        amap_wipeout(amap);
        return;
    }
    const bool all = flags & AMAP_REFALL;
    if (--amap->amap_refs == 1) amap->amap_flags &= ~AMAP_SHARED;
    if (amap->page_refs == nullptr && !all && static_cast<int32_t>(len) != amap->slot_count)
        amap_pp_establish(amap);
    if (amap_pp_real(amap)) {
        if (all) amap_pp_adjref(amap, 0, amap->slot_count, -1);
        else amap_pp_adjref(amap, static_cast<int32_t>(offset), static_cast<int32_t>(len), -1);
    }
}

const char* amap_check(const vm_amap* amap) {
    if (amap->slot_count > amap->max_slots) return "slot_count beyond capacity";
    int32_t set = 0;
    for (int32_t s = 0; s < amap->max_slots; ++s) {
        if (amap->anon_array[s] == nullptr) continue;
        if (s >= amap->slot_count) return "anon beyond slot_count";
        // Two set slots cannot share a list position, because used_slots at that position must
        // name the slot itself. Equal totals at the end therefore also prove that the list has no
        // stray members.
        int32_t p = amap->slot_back_index[s];
        if (p < 0 || p >= amap->used_count || amap->used_slots[p] != s)
            return "used slot not listed at its back index";
        ++set;
    }
    if (set != amap->used_count) return "used_count differs from the set slots";
    if (amap_pp_real(amap)) {
        int32_t s = 0, ref, len;
        while (s < amap->slot_count) {
            amap_pp_getreflen(amap->page_refs, s, &ref, &len);
            // Refusing a length of zero or less also guarantees that this walk moves forward and
            // ends.
            if (len <= 0 || ref < 0) return "broken reference run";
            s += len;
        }
        if (s != amap->slot_count) return "reference runs do not end at slot_count";
    }
    return nullptr;
}
