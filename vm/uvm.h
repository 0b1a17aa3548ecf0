// The VM system's start-up entry, its defaults for the first process, and the fault handler.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;
struct vm_map;

// Called once by main before any kernel memory is allocated.
void uvm_init();

// Gives process 0 the VM system's default data, stack and resident-set limits.
void uvm_init_limits(proc* p);

// Resolves a fault at page `va` of `map` for `access` (VM_PROT_*); 0 or an error number.
// Process context; may sleep.
int uvm_fault(vm_map* map, vaddr_t va, int fault_type, int access);
