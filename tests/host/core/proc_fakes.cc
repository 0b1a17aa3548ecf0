// The signal code and the address-space operations as the process tests see them: signals
// are posted as the kernel's stand-in posts them and recorded; the stack region's size is
// set by the test and protection changes are recorded. Linked as an object of each test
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

void proc_signal(proc* p, int sig, int) {
    proc_world::signals.push_back({p->p_pid, sig});
    sigset_add(p->p_siglist, sig);
    p->p_sigcheck = 1;
    if (p->p_stat == SSLEEP && (p->p_flag & P_SINTR) && !sigset_has(p->p_sigmask, sig))
        setrunnable(p);
}
