// The VM system's start-up entry.
#pragma once

// Called once by main before any kernel memory is allocated.
void uvm_init();
