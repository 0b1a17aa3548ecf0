// The VM system's start-up entry and its defaults for the first process.
#pragma once

#include <cstdint>

struct proc;

// Called once by main before any kernel memory is allocated.
void uvm_init();

// Gives process 0 the VM system's default data, stack and resident-set limits.
void uvm_init_limits(proc* p);
