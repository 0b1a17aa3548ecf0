// Weak stand-in for the VM fault handler until it is built: every fault is unresolved, so a
// user fault becomes a signal and a kernel fault outside the user-access routines a panic.
#include "core/param.h"
#include "vm/uvm.h"

[[gnu::weak]] int uvm_fault(vm_map*, vaddr_t, int, int) { return EFAULT; }
