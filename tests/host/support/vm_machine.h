// Hosted machine layer of the VM system: RAM-backed physical pages, a fake physical map that
// records mappings instead of writing page tables, host memory standing in for the kernel's
// virtual address space, and a one-time boot of the real VM start-up on top of them.
//
// Physical page pa lives at vm_phys_ptr(pa). Kernel virtual addresses from 0xc0000000 are
// host memory (mapped at that address) so that kernel allocations can be written; the fake
// pmap does not alias them to the physical pages unless vm_alias_kernel_mappings was called.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/types.h"

struct pmap;

namespace hosted {
constexpr uint32_t vm_kva_size = 64u << 20;            // host-backed kernel VA
constexpr uint32_t vm_kernel_image_size = 1u << 20;    // reserved at the bottom of kernel VA

// Host address of a physical address inside the fake RAM.
uint8_t* vm_phys_ptr(paddr_t pa);

// Boots the VM system once per process over RAM [0, top) handed out as the segments
// {start frame, end frame, free list}. Later calls do nothing.
struct vm_segment { uint32_t start, end; int free_list; };
void vm_boot(uint32_t top, const std::vector<vm_segment>& segs, int colors);
bool vm_booted();

// Mappings the fake physical map holds for pm (kernel: pmap_kernel()).
bool vm_mapped(pmap* pm, vaddr_t va, paddr_t* pa = nullptr);
int vm_mappings_of(paddr_t pa);
// Protection of the mapping of va in pm, -1 when none; whether it was entered wired.
int vm_mapped_prot(pmap* pm, vaddr_t va);
bool vm_mapped_wired(pmap* pm, vaddr_t va);
// Counters of the fake physical map.
struct vm_pmap_counts { int zero_pages, copy_pages, page_removes, kernel_enters, kernel_removes; };
vm_pmap_counts& vm_pmap_counts_now();
// The next idle zeroing makes a process runnable after n words (-1: never).
void vm_zero_idle_interrupt_after(int n);
// The next n pmap_enter calls that may fail (PMAP_CANFAIL) fail for lack of memory.
void vm_fail_pmap_enters(int n);
// Called instead of sleeping when the VM system waits for free memory; by default the test
// fails. The hook may free pages and return.
void vm_set_wait_hook(void (*fn)(const char* wmsg));
int vm_waits();
// From now on kernel pages entered with pmap_kernel_enter show the physical page's bytes at
// their virtual address (as the real map does), until pmap_kernel_remove; for code that moves
// page contents through kernel mappings (page I/O).
void vm_alias_kernel_mappings();
}  // namespace hosted
