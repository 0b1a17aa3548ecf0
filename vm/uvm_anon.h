// Anons: one page of anonymous memory each, resident, in a swap slot, or both. Free anons
// come from blocks allocated in advance so that the number of anons follows memory plus swap.
//
// Rules:
// - Process context only; the free list and counters change without locking (one processor,
//   no interrupt-level user).
// - uvm_anfree may sleep while the anon's page is busy; the anon stays off the free list
//   meanwhile.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"

struct vm_page;

struct vm_anon {
    int32_t anon_refs;                     // amap slots referring to it; 0 while free
    int anon_lock;
    union {
        vm_anon* an_nxt;                   // free: the next free anon
        vm_page* an_page;                  // in use: the resident page or none
    };
    int32_t swap_slot;                     // 0 none, -1 bad
};
static_assert(sizeof(vm_anon) == 16);

struct anon_block {
    list_link<anon_block> ab_list;
    int32_t ab_count;
    vm_anon* ab_anons;
};

void uvm_anon_init();
// Process context; may sleep for kernel memory. 0 or ENOMEM.
[[nodiscard]] int uvm_anon_add(int count);
void uvm_anon_remove(int count);
// Never sleeps; none when every anon is in use.
vm_anon* uvm_analloc();
// A new anon holding a new page (busy, as uvm_pagealloc leaves it; pgflags UVM_PGA_*), or
// none; then *out_of_anons tells whether the anons or the pages ran out. Never sleeps.
vm_anon* uvm_analloc_page(int pgflags, bool* out_of_anons);
// The caller has brought anon_refs to 0. May sleep on a busy page.
void uvm_anfree(vm_anon* anon);
void uvm_anon_dropswap(vm_anon* anon);
vm_page* uvm_anon_lockloanpg(vm_anon* anon);
// Swap-off: pages every anon with a slot in [startslot, endslot) back in. 0, or ENOMEM when
// memory for one could not be had: that anon keeps its slot, those before stay in memory.
int anon_swap_off(int startslot, int endslot);
int anon_pagein(vm_anon* anon, int startslot);
// Swap-off context; may sleep. Whether a page can be allocated for a page-in from the device
// holding startslot: waits a few rounds of the page daemon for memory, and not at all when no
// other device has room for the daemon's page-outs.
bool uvm_swapoff_page_wait(int startslot);
