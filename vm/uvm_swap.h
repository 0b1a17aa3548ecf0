// The swap-slot operations the anonymous-memory code calls.
#pragma once

#include <cstdint>

struct vm_page;

// Frees nslots drum slots starting at slot.
void uvm_swap_free(int slot, int nslots);
// Marks nslots drum slots bad: they are never handed out again.
void uvm_swap_markbad(int slot, int nslots);
// Reads one page from a drum slot; 0 or an error number. May sleep.
int uvm_swap_get(vm_page* pg, int slot, int flags);
