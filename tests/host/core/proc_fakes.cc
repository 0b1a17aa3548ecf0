// The signal code and the address-space operations as the process tests see them: posted
// signals are recorded on their way into the kernel's proc_signal; the stack region's size
// is set by the test and protection changes are recorded. Linked as an object of each test
// program, so these definitions replace the kernel's weak stand-ins whatever the link order.
#include "tests/host/core/proc_fixture.h"

#include "vm/uvm_map.h"

uint32_t standin_stack_pages;
standin_protect_call standin_last_protect;

uint32_t vmspace_stack_pages(vmspace*) { return standin_stack_pages; }

int vmspace_protect(vmspace*, vaddr_t start, vsize_t size, int prot) {
    standin_last_protect = {start, size, prot, standin_last_protect.calls + 1};
    return 0;
}

// Every proc_signal call from another file of the test program comes here first (the
// programs are linked with proc_signal wrapped), is recorded, then runs the kernel's.
extern "C" void __real__Z11proc_signalP4procii(proc* p, int sig, int lock);
extern "C" void __wrap__Z11proc_signalP4procii(proc* p, int sig, int lock) {
    proc_world::signals.push_back({p->p_pid, sig});
    __real__Z11proc_signalP4procii(p, sig, lock);
}
