// The VM system's start-up entry.
#pragma once

#include "core/types.h"

struct vm_map;

// Called once by main before any kernel memory is allocated.
void uvm_init();

// Resolves a fault at page `va` of `map` for `access` (VM_PROT_*); 0 or an error number.
// Process context; may sleep.
int uvm_fault(vm_map* map, vaddr_t va, int fault_type, int access);
