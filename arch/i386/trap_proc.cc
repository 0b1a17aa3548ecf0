// The process and address-space side of trap handling: the saved user frame, the return to
// user mode, the AST, and resolving a page fault in the right map.
//
// Rules:
// - Runs in the context of the trapping process; the page-fault path may sleep.
#include "arch/i386/cpu.h"
#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "arch/i386/vm_machdep.h"
#include "core/cred.h"
#include "core/kern_prof.h"
#include "core/kern_sig.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/resource.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_km.h"
#include "core/kern_clock.h"
#include "vm/uvm_map.h"

trap_fault_result trap_vm_fault(proc* p, uint32_t va, int access, bool user) {
    vmspace* vm = p != nullptr ? p->p_vmspace : nullptr;
    if (vm == nullptr) return {TRAP_NO_SPACE, nullptr};
    vm_map* map = !user && va >= KERNBASE ? kernel_map : &vm->map;
    uint32_t page = page_trunc(va);
    // A fault below the stack's current extent grows it, up to the stack limit.
    uint32_t nss = 0;
    if (map != kernel_map && va >= vm->stack_limit_address && va < USER_SPACE_END) {
        nss = (USER_SPACE_END - page) >> PAGE_SHIFT;
        if (p->p_limit != nullptr &&
            static_cast<int64_t>(nss) > p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur / PAGE_SIZE)
            nss = 0;
    }
    int rv = uvm_fault(map, page, 0, access);
    if (rv == 0 && static_cast<int32_t>(nss) > vm->stack_pages) vm->stack_pages = static_cast<int32_t>(nss);
    return {rv, map};
}

void trap_user_entry(proc* p, trap_frame* f) {
    if (p != nullptr) p->p_md.md_regs = f;
}

void trap_userret(proc* p) {
    if (p == nullptr) return;
    while (p->p_sigcheck) {
        int sig = issignal(p);
        if (sig == 0) break;
        sig_post(sig);
    }
    p->p_priority = p->p_usrpri;
    curcpu()->ci_schedstate.spc_curpriority = p->p_usrpri;
}

void trap_ast(proc* p) {
    if (p == nullptr) return;
    if (p->p_flag & P_OWEUPC) {
        p->p_flag &= ~P_OWEUPC;
        prof_add_pc_task(p, p->p_stats->p_prof.pr_addr, p->p_stats->p_prof.pr_ticks);
        p->p_stats->p_prof.pr_ticks = 0;
    }
    if (resched_wanted) preempt(nullptr);
}

void trap_report_out_of_swap(proc* p) {
    int uid = p->p_cred != nullptr && p->p_cred->pc_ucred != nullptr
                  ? static_cast<int>(p->p_cred->pc_ucred->cr_uid) : -1;
    printf("UVM: pid %d (%s), uid %d killed: out of swap\n", static_cast<int>(p->p_pid), p->p_comm, uid);
}
