// The file-data windows: the window table with its hash of (object, offset) and its LRU
// queue, window allocation and release, and the fault hook that maps a file's pages into a
// window when it is touched.
//
// Rules:
// - Process context; the level is the lock on one processor, nothing here runs from an
//   interrupt.
// - A window is free (no object, on the LRU queue), cached (hashed, unreferenced, on the
//   queue) or in use (referenced, off the queue). Only the queue's head is recycled.
// - The fault hook releases the map at once, so the file system may sleep for I/O.
#include "vm/uvm_ubc.h"

#include "arch/i386/pmap.h"
#include "core/hashinit.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/kern_assert.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

int ubc_nwins = 1024;
int ubc_winshift = 13;
int ubc_winsize;
ubc_object_t ubc_object;

extern const uvm_pagerops ubc_pager = {
    .pgo_init = nullptr,
    .pgo_reference = nullptr,
    .pgo_detach = nullptr,
    .pgo_fault = ubc_fault,
    .pgo_get = nullptr,
    .pgo_put = nullptr,
};

namespace {

// The largest window the fault hook and ubc_alloc keep a page array for on the stack.
constexpr int ubc_max_winshift = 16;
constexpr int ubc_max_pages = (1 << ubc_max_winshift) / PAGE_SIZE;

constexpr int64_t page_trunc64(int64_t o) { return o & ~static_cast<int64_t>(PAGE_MASK); }
constexpr int64_t page_round64(int64_t o) { return page_trunc64(o + PAGE_MASK); }
constexpr int64_t min_span(int64_t a, int64_t b) { return a < b ? a : b; }

ubc_hash_list& bucket_of(const uvm_object* uobj, int64_t offset) {
    uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uobj) >> 8) +
                 static_cast<uint32_t>(static_cast<uint64_t>(offset) >> PAGE_SHIFT);
    return ubc_object.hash[h & ubc_object.hashmask];
}

vaddr_t window_va(const ubc_window* umap) {
    return ubc_object.kva + (static_cast<vaddr_t>(umap - ubc_object.umap) << ubc_winshift);
}

ubc_window* window_of(vaddr_t va) {
    debug_assert(va >= ubc_object.kva &&
                 va - ubc_object.kva < static_cast<vaddr_t>(ubc_nwins) << ubc_winshift);
    return &ubc_object.umap[(va - ubc_object.kva) >> ubc_winshift];
}

void drop_cached_mapping(ubc_window* umap) {
    if (!(umap->flags & UMAP_MAPPING_CACHED)) return;
    umap->flags &= ~UMAP_MAPPING_CACHED;
    vaddr_t va = window_va(umap);
    pmap_remove(pmap_kernel(), va, va + static_cast<vaddr_t>(ubc_winsize));
}

// The window of (uobj, umap_offset), taking the least recently released one for a new piece;
// sleeps while every window is in use.
ubc_window* get_window(uvm_object* uobj, int64_t umap_offset) {
    for (;;) {
        if (ubc_window* umap = ubc_find_mapping(uobj, umap_offset)) return umap;
        ubc_window* umap = ubc_object.inactive->first;
        if (umap == nullptr) {
            (void)timed_sleep(&second_channel, PVM, "ubc_alloc", 0, nullptr);
            continue;                      // the piece may have been mapped meanwhile
        }
        if (umap->uobj != nullptr) ubc_hash_list::remove(umap);
        umap->uobj = uobj;
        umap->offset = umap_offset;
        bucket_of(uobj, umap_offset).insert_head(umap);
        drop_cached_mapping(umap);
        return umap;
    }
}

}  // namespace

// Once, at start-up, after kernel_map and malloc exist.
void ubc_init() {
    if (ubc_winshift < static_cast<int>(PAGE_SHIFT)) ubc_winshift = PAGE_SHIFT;
    if (ubc_winshift > ubc_max_winshift) ubc_winshift = ubc_max_winshift;
    uvm_obj_init(&ubc_object.uobj, &ubc_pager, UVM_OBJ_KERN);

    const uint32_t nwins = static_cast<uint32_t>(ubc_nwins);
    ubc_object.umap = static_cast<ubc_window*>(
        malloc(nwins * sizeof(ubc_window), M_TEMP, M_NOWAIT | M_ZERO));
    if (ubc_object.umap == nullptr) panic("ubc_init: failed to allocate ubc_map");

    ubc_winsize = 1 << ubc_winshift;
    ubc_object.inactive =
        static_cast<ubc_lru_queue*>(malloc(sizeof(ubc_lru_queue), M_TEMP, M_NOWAIT));
    if (ubc_object.inactive == nullptr)
        panic("ubc_init: failed to allocate inactive queue heads");
    ubc_object.inactive->init();
    for (uint32_t i = 0; i < nwins; ++i) ubc_object.inactive->insert_tail(&ubc_object.umap[i]);

    // Start-up may wait for memory: a table that could come back empty would be a null
    // bucket array at the first look-up.
    ubc_object.hash = static_cast<ubc_hash_list*>(
        hashinit(ubc_nwins, HASH_LIST, M_TEMP, 0, &ubc_object.hashmask));

    ubc_object.kva = vm_map_min(kernel_map);
    if (uvm_map(kernel_map, &ubc_object.kva, nwins << ubc_winshift, &ubc_object.uobj, 0, 1,
                UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM,
                            UVM_FLAG_NOMERGE)) != 0)
        panic("ubc_init: failed to map ubc_object\n");
}

// Process context; may sleep for a free window and, with UBC_FAULTBUSY, in the file system.
void* ubc_alloc(uvm_object* uobj, int64_t offset, uint32_t* lenp, int flags) {
    assert_may_sleep();
    const int64_t umap_offset = offset & ~static_cast<int64_t>(ubc_winsize - 1);
    const vaddr_t slot_offset = static_cast<vaddr_t>(offset & (ubc_winsize - 1));
    const uint32_t room = static_cast<uint32_t>(ubc_winsize) - slot_offset;
    if (*lenp > room) *lenp = room;

    ubc_window* umap = get_window(uobj, umap_offset);
    if (umap->refcount == 0) ubc_object.inactive->remove(umap);
    // A busy fetch is an overwrite: the release must know which pages it holds.
    if (flags & (UBC_WRITE | UBC_FAULTBUSY)) {
        umap->writeoff = static_cast<int64_t>(slot_offset);
        umap->writelen = *lenp;
    }
    ++umap->refcount;
    const vaddr_t va = window_va(umap);

    if ((flags & UBC_FAULTBUSY) && *lenp != 0) {
        // Every page the range touches, also when it starts inside a page.
        const vaddr_t first = page_trunc(slot_offset);
        int npages = static_cast<int>((page_round(slot_offset + *lenp) - first) >> PAGE_SHIFT);
        vm_page* pgs[ubc_max_pages] = {};
        drop_cached_mapping(umap);
        int error = VOP_GETPAGES(reinterpret_cast<vnode*>(uobj),
                                 page_trunc64(offset), pgs, &npages, 0,
                                 VM_PROT_READ | VM_PROT_WRITE, 0,
                                 PGO_SYNCIO | PGO_OVERWRITE | PGO_PASTEOF);
        // An error leaves the window without pages: the caller's copy faults them in.
        if (error == 0) {
            umap->lockedpages = 0;
            for (int i = 0; i < npages && i < ubc_max_pages; ++i) {
                if (pgs[i] == nullptr || pgs[i] == PGO_DONTCARE) continue;
                pmap_kernel_enter(va + first + (static_cast<vaddr_t>(i) << PAGE_SHIFT),
                                  pgs[i]->phys_addr, VM_PROT_READ | VM_PROT_WRITE);
                umap->lockedpages |= 1u << ((first >> PAGE_SHIFT) + static_cast<uint32_t>(i));
            }
            umap->flags |= UMAP_PAGES_LOCKED;
        }
    }
    return reinterpret_cast<void*>(va + slot_offset);
}

// Process context.
void ubc_release(void* addr, int) {
    const vaddr_t va = reinterpret_cast<vaddr_t>(addr);
    ubc_window* umap = window_of(va);
    const vaddr_t wva = window_va(umap);
    bool unmapped = false;

    if (umap->flags & UMAP_PAGES_LOCKED) {
        const vaddr_t start = static_cast<vaddr_t>(umap->writeoff);
        const vaddr_t end = start + umap->writelen;
        // The rest of the last page written would otherwise keep whatever it held.
        memset(reinterpret_cast<void*>(wva + end), 0, page_round(end) - end);
        umap->flags &= ~UMAP_PAGES_LOCKED;
        vm_page* pgs[ubc_max_pages];
        int npages = 0;
        for (vaddr_t o = page_trunc(start); o < page_round(end); o += PAGE_SIZE) {
            // Only the pages handed out busy: one the copy faulted in itself (the file system
            // gave fewer) was unbusied by the fault hook and may be someone else's busy now.
            if (!(umap->lockedpages & (1u << (o >> PAGE_SHIFT)))) continue;
            paddr_t pa;
            if (!pmap_va_to_pa(pmap_kernel(), wva + o, &pa)) continue;
            vm_page* pg = uvm_phys_to_page(pa);
            if (pg == nullptr) continue;
            pg->flags &= ~(PG_FAKE | PG_CLEAN);     // new data, to be written back
            uvm_pageactivate(pg);
            pgs[npages++] = pg;
        }
        umap->lockedpages = 0;
        pmap_kernel_remove(wva, static_cast<vsize_t>(ubc_winsize));
        uvm_page_unbusy(pgs, npages);
        unmapped = true;
    }

    umap->writeoff = 0;
    umap->writelen = 0;
    if (--umap->refcount == 0) {
        if (!unmapped) umap->flags |= UMAP_MAPPING_CACHED;
        ubc_object.inactive->insert_tail(umap);
    }
}

// Called by uvm_fault with the map read-locked (PGO_LOCKED); returns with it unlocked. May
// sleep in the file system.
int ubc_fault(uvm_faultinfo* ufi, vaddr_t, vm_page**, int, int, int, int access_type,
              int flags) {
    if (flags & PGO_LOCKED) {
        uvmfault_unlockmaps(ufi, false);
        flags &= ~PGO_LOCKED;
    }
    const vaddr_t va = ufi->orig_rvaddr;
    ubc_window* umap = window_of(va);
    const vaddr_t slot_offset = (va - ubc_object.kva) & static_cast<vaddr_t>(ubc_winsize - 1);
    // Only a window handed out by ubc_alloc holds a piece; touching a free one is a stray
    // kernel access.
    if (umap->uobj == nullptr) return EFAULT;
    vnode* vp = reinterpret_cast<vnode*>(umap->uobj);

    // Pages up to the end of the data: the file's, or the end of the range being written.
    int64_t eof = umap->offset + umap->writeoff + umap->writelen;
    if (vp->v_size > eof) eof = vp->v_size;
    // Measured inside the window, so that a size near the largest offset cannot overflow.
    int64_t span = static_cast<int64_t>(ubc_winsize - slot_offset);
    if (int64_t in_window = eof - umap->offset; in_window < ubc_winsize)
        span = min_span(span, page_round64(in_window));
    // A fault wholly past the data still asks for the page it is in (zero-filled past the
    // end of the file), never for none: an empty answer would fault again for ever.
    int want = span >= static_cast<int64_t>(PAGE_SIZE) ? static_cast<int>(span >> PAGE_SHIFT) : 1;

    vm_page* pgs[ubc_max_pages];
    int npages;
    for (;;) {
        npages = want;
        memset(pgs, 0, sizeof pgs);
        int error = VOP_GETPAGES(vp, umap->offset + static_cast<int64_t>(slot_offset), pgs,
                                 &npages, 0, access_type, 0, flags | PGO_PASTEOF);
        if (error == 0) break;
        if (error != EAGAIN) return error;
        (void)timed_sleep(&second_channel, PVM, "ubc_fault", 0, nullptr);
    }

    pmap* pm = vm_map_pmap(ufi->orig_map);
    for (int i = 0; i < want; ++i) {
        vm_page* pg = pgs[i];
        if (pg == nullptr || pg == PGO_DONTCARE) continue;
        if (pg->flags & PG_WANTED) {
            wakeup(pg);
            pg->flags &= ~PG_WANTED;
        }
        if (pg->flags & PG_RELEASED) {
            uvm_pagefree(pg);
            continue;
        }
        uint32_t prot = (pg->flags & PG_RDONLY) ? VM_PROT_READ : VM_PROT_READ | VM_PROT_WRITE;
        (void)pmap_enter(pm, va + (static_cast<vaddr_t>(i) << PAGE_SHIFT), pg->phys_addr, prot,
                         access_type);
        uvm_pageactivate(pg);
        pg->flags &= ~PG_BUSY;
    }
    return 0;
}

ubc_window* ubc_find_mapping(uvm_object* uobj, int64_t offset) {
    for (ubc_window* umap = bucket_of(uobj, offset).first; umap != nullptr;
         umap = ubc_hash_list::next(umap))
        if (umap->uobj == uobj && umap->offset == offset) return umap;
    return nullptr;
}
