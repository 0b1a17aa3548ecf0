// The swap-slot operations the anonymous-memory code calls.
#pragma once

#include <cstdint>

struct vm_page;

// Up to *nslots consecutive drum slots (fewer when `lessok`); returns the first and sets
// *nslots to the count, or returns 0 when there are none.
int uvm_swap_alloc(int* nslots, bool lessok);
// Writes npages pages to the slots from `slot` on: asynchronously unless flags ask for
// synchronous I/O. 0 or an error number.
int uvm_swap_put(int slot, vm_page** pages, int npages, int flags);
// Frees nslots drum slots starting at slot.
void uvm_swap_free(int slot, int nslots);
// Marks nslots drum slots bad: they are never handed out again.
void uvm_swap_markbad(int slot, int nslots);
// Reads one page from a drum slot; 0 or an error number. May sleep.
int uvm_swap_get(vm_page* pg, int slot, int flags);
