// Anons: the free list fed by blocks sized to the shortfall, allocation and freeing with the
// anon's page, loan and swap slot, and paging in during swap-off.
//
// Rules:
// - Process context only. The free list is a stack: the last anon of a block goes out first.
// - A page on loan from an object stays with the object when its anon goes; a page the anon
//   owns is freed once no one holds it busy.
#include "vm/uvm_anon.h"

#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_km.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"
#include "vm/uvm_swap.h"

namespace {
vm_anon* anon_free_list;
list_head<anon_block, &anon_block::ab_list> anon_blocks;

void anon_push_free(vm_anon* anon) {
    anon->an_nxt = anon_free_list;
    anon_free_list = anon;
}
}  // namespace

void uvm_anon_init() {
    anon_free_list = nullptr;
    anon_blocks.init();
    (void)uvm_anon_add(uvmexp.free_pages - uvmexp.free_pages / 16);
}

int uvm_anon_add(int count) {
    uvmexp.anons_needed += count;
    int missing = uvmexp.anons_needed - uvmexp.anons;
    if (missing <= 0) return 0;
    auto* anons = reinterpret_cast<vm_anon*>(
        uvm_km_alloc1(kernel_map, page_round(missing * sizeof(vm_anon)), false));
    if (anons == nullptr) {
        uvmexp.anons_needed -= count;
        return ENOMEM;
    }
    auto* block = static_cast<anon_block*>(malloc(sizeof(anon_block), M_UVM_AMAP, 0));
    block->ab_count = missing;
    block->ab_anons = anons;
    anon_blocks.insert_head(block);
    memset(anons, 0, missing * sizeof(vm_anon));
    uvmexp.anons += missing;
    uvmexp.free_anons += missing;
    for (int i = 0; i < missing; ++i) {
        anons[i].anon_lock = 0;
        anon_push_free(&anons[i]);
    }
    return 0;
}

void uvm_anon_remove(int count) { uvmexp.anons_needed -= count; }

vm_anon* uvm_analloc() {
    vm_anon* a = anon_free_list;
    if (a == nullptr) return nullptr;
    anon_free_list = a->an_nxt;
    --uvmexp.free_anons;
    a->anon_refs = 1;
    a->swap_slot = 0;
    a->an_page = nullptr;
    return a;
}

vm_anon* uvm_analloc_page(int pgflags, bool* out_of_anons) {
    vm_anon* anon = uvm_analloc();
    *out_of_anons = anon == nullptr;
    if (anon == nullptr) return nullptr;
    if (uvm_pagealloc(nullptr, 0, anon, pgflags) == nullptr) {
        anon->anon_refs = 0;
        uvm_anfree(anon);
        return nullptr;
    }
    return anon;
}

// Process context; may sleep while the page is busy.
void uvm_anfree(vm_anon* anon) {
    assert_may_sleep();
    vm_page* pg = anon->an_page;
    if (pg != nullptr && pg->loan_count != 0) pg = uvm_anon_lockloanpg(anon);
    if (pg != nullptr && pg->uobject != nullptr) {
        // Loaned to us by an object: the object keeps its page.
        --pg->loan_count;
        pg->uanon = nullptr;
        anon->an_page = nullptr;
    } else if (pg != nullptr) {
        pmap_page_remove(pg);
        while ((pg = anon->an_page) != nullptr && (pg->flags & PG_BUSY)) {
            pg->flags |= PG_WANTED;
            timed_sleep(pg, PVM, "anfree", 0, nullptr);
        }
        if (pg != nullptr) uvm_pagefree(pg);
    }
    if (anon->an_page == nullptr && anon->swap_slot != 0) --uvmexp.swap_only_pages;
    uvm_anon_dropswap(anon);
    anon->an_page = nullptr;
    anon_push_free(anon);
    ++uvmexp.free_anons;
}

void uvm_anon_dropswap(vm_anon* anon) {
    if (anon->swap_slot == 0) return;
    uvm_swap_free(anon->swap_slot, 1);
    anon->swap_slot = 0;
}

vm_page* uvm_anon_lockloanpg(vm_anon* anon) {
    vm_page* pg = anon->an_page;
    if (pg == nullptr) return nullptr;
    // The object gave the page up: it becomes the anon's, ending the anon's own loan.
    if (pg->loan_count != 0 && pg->uobject == nullptr && (pg->pqflags & PQ_ANON) == 0) {
        pg->pqflags |= PQ_ANON;
        --pg->loan_count;
    }
    return pg;
}

int anon_swap_off(int startslot, int endslot) {
    for (anon_block* b = anon_blocks.first; b != nullptr; b = decltype(anon_blocks)::next(b)) {
        for (int32_t i = 0; i < b->ab_count; ++i) {
            vm_anon* anon = &b->ab_anons[i];
            if (anon->anon_refs == 0) continue;
            if (anon->swap_slot >= startslot && anon->swap_slot < endslot) {
                int err = anon_pagein(anon, startslot);
                if (err != 0) return err;
            }
        }
    }
    return 0;
}

// Swap-off context; may sleep. The page daemon can make room only by paging out to another
// device, so with none free there is nothing to wait for; the rounds bound the wait either way.
bool uvm_swapoff_page_wait(int startslot) {
    assert_may_sleep();
    constexpr int rounds = 8;
    for (int i = 0;; ++i) {
        if (uvmexp.free_pages > uvmexp.reserve_kernel) return true;
        if (i == rounds || uvm_swap_free_elsewhere(swap_device_of_slot(startslot)) == 0) return false;
        uvm_wait("swapoff");
    }
}

int anon_pagein(vm_anon* anon, int startslot) {
    if (anon->an_page == nullptr && !uvm_swapoff_page_wait(startslot)) return ENOMEM;
    int rv = uvmfault_anonget(nullptr, nullptr, anon);
    if (rv == ENOMEM) return ENOMEM;
    if (rv == EIO || rv == ERESTART) return 0;
    vm_page* pg = anon->an_page;
    uvm_swap_free(anon->swap_slot, 1);
    anon->swap_slot = 0;
    // Its only copy is now in memory.
    pg->flags &= ~PG_CLEAN;
    pmap_clear_reference(pg);
    uvm_pagedeactivate(pg);
    return 0;
}
