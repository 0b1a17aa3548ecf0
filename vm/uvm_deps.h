// What the VM system uses from the scheduler: sleeping, waking, the running process and the
// run queues.
#pragma once

#include "arch/i386/vm_machdep.h"
#include "core/proc.h"                     // curproc, cold
#include "core/sleep.h"

// Wakes the page daemon and waits for free memory; process context only.
void uvm_wait(const char* wmsg);
