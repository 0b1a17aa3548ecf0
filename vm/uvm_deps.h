// What the VM system uses from the scheduler: sleeping, waking, the running process and the
// run queues.
#pragma once

#include <cstdint>

#include "arch/i386/vm_machdep.h"
#include "core/sleep.h"

struct proc;

extern proc* curproc;
extern int cold;                           // configuration has not finished

// Wakes the page daemon and waits for free memory; process context only.
void uvm_wait(const char* wmsg);
