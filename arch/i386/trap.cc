// The trap dispatcher: what to do with each processor exception.
//
// Rules:
// - Kernel faults inside the user-access routines resume at the current pcb's recovery
//   address with the error in eax; page faults go to the VM fault handler first.
// - User faults become signals through the process's trap-signal operation.
// - Anything else in kernel mode prints the fatal-trap report and panics "trap".
#include "arch/i386/trap.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/segments.h"
#include "arch/i386/trap_md.h"
#include "arch/i386/user_access.h"
#include "core/kern_sig.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/signal.h"
#include "vm/uvm_page.h"

const char* const trap_type_names[TRAP_TYPE_COUNT] = {
    "privileged instruction fault", "breakpoint trap", "arithmetic trap",
    "asynchronous system trap", "protection fault", "trace trap", "page fault",
    "alignment fault", "integer divide fault", "non-maskable interrupt", "overflow trap",
    "bounds check fault", "FPU not available fault", "double fault",
    "FPU operand fetch fault", "invalid TSS fault", "segment not present fault",
    "stack fault", "reserved trap",
};

namespace {

[[noreturn]] void trap_fatal(const trap_frame* f, uint32_t type) {
    if (f->tf_trapno < TRAP_TYPE_COUNT)
        printf("fatal %s", trap_type_names[f->tf_trapno]);
    else
        printf("fatal unknown trap %d", static_cast<int>(f->tf_trapno));
    printf(" in %s mode\n", (type & T_USER) ? "user" : "supervisor");
    printf("trap type %d code %x eip %x cs %x eflags %x cr2 %x cpl %x\n", static_cast<int>(type),
           f->tf_err, f->tf_eip, f->tf_cs, f->tf_eflags, rcr2(), cpl);
    panic("trap");
}

void post_signal(proc* p, int sig, uint32_t code) { trap_signal_hook(p, sig, code); }

// The return path of trap_common restores these; a fault on one of them means the user's
// saved state was bad. Returns the resume entry, or 0 when the faulting instruction is not
// one of them or the frame it was restoring is not a user frame.
uint32_t return_path_resume(const trap_frame* f) {
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(f->tf_eip);
    // The word the failed instruction was about to pop lies just above this trap's eflags.
    uint32_t above = reinterpret_cast<uint32_t>(&f->tf_eflags) + 4;
    uint32_t word_offset;                  // where that word lives in the frame it restores
    uint32_t resume;
    if (ip[0] == 0xcf) {
        word_offset = offsetof(trap_frame, tf_eip);
        resume = reinterpret_cast<uint32_t>(resume_iret);
    } else if (ip[0] == 0x1f) {
        word_offset = offsetof(trap_frame, tf_ds);
        resume = reinterpret_cast<uint32_t>(resume_pop_ds);
    } else if (ip[0] == 0x07) {
        word_offset = offsetof(trap_frame, tf_es);
        resume = reinterpret_cast<uint32_t>(resume_pop_es);
    } else if (ip[0] == 0x0f && ip[1] == 0xa1) {
        word_offset = offsetof(trap_frame, tf_fs);
        resume = reinterpret_cast<uint32_t>(resume_pop_fs);
    } else if (ip[0] == 0x0f && ip[1] == 0xa9) {
        word_offset = offsetof(trap_frame, tf_gs);
        resume = reinterpret_cast<uint32_t>(resume_pop_gs);
    } else {
        return 0;
    }
    auto* vf = reinterpret_cast<const trap_frame*>(above - word_offset);
    return trap_from_user(vf) ? resume : 0;
}

// Kernel fault recovery: the user-access landing when one is set, else a fault in the return
// path to user mode; anything else is fatal.
void fault_recover(trap_frame* f, uint32_t type, int error) {
    if (current_pcb->pcb_onfault != 0) {
        f->tf_eip = current_pcb->pcb_onfault;
        f->tf_eax = static_cast<uint32_t>(error);
        return;
    }
    if (uint32_t resume = return_path_resume(f)) {
        f->tf_eip = resume;
        return;
    }
    trap_fatal(f, type);
}

void page_fault(trap_frame* f, uint32_t type, proc* p, uint32_t va) {
    bool user = (type & T_USER) != 0;
    current_pcb->pcb_cr2 = va;
    int access = (f->tf_err & PGEX_W) ? VM_PROT_WRITE : VM_PROT_READ;
    // A fault inside the fault handler must be fatal: no recovery address across it.
    uint32_t onfault = current_pcb->pcb_onfault;
    current_pcb->pcb_onfault = 0;
    trap_fault_result r = trap_vm_fault(p, va, access, user);
    current_pcb->pcb_onfault = onfault;
    if (r.error == 0) return;
    if (r.error == TRAP_NO_SPACE) {
        // No process or no address space to fault in (start-up): only a user-access
        // routine's recovery can help.
        if (user || onfault == 0) trap_fatal(f, type);
        r.error = EFAULT;
    }
    int error = r.error == EACCES ? EFAULT : r.error;
    if (!user) {
        if (onfault != 0) {
            fault_recover(f, type, error);
            return;
        }
        printf("uvm_fault(%p, 0x%lx, 0, %d) -> %x\n", r.map, static_cast<unsigned long>(page_trunc(va)),
               access, error);
        trap_fatal(f, type);
    }
    if (error == ENOMEM) {
        trap_report_out_of_swap(p);
        post_signal(p, SIGKILL, T_PAGEFLT);
    } else {
        post_signal(p, SIGSEGV, T_PAGEFLT);
    }
}

}  // namespace

void trap(trap_frame* f) {
    uint32_t type = f->tf_trapno;
    uint32_t fault_va = 0;
    if (type == T_PAGEFLT) {
        // Entered with interrupts off: the entry saved CR2 into the pcb, and an interrupt
        // handler's fault would overwrite it there once interrupts are on again.
        fault_va = current_pcb->pcb_cr2;
        if (f->tf_eflags & PSL_I) enable_intr();
    }
    proc* p = curproc;
    ++uvmexp.traps;
    if (trap_from_user(f)) {
        type |= T_USER;
        trap_user_entry(p, f);
        current_pcb->pcb_cr2 = 0;
    }

    switch (type) {
    case T_PROTFLT:
    case T_ALIGNFLT:
    case T_TSSFLT:
    case T_SEGNPFLT:
        fault_recover(f, type, EFAULT);
        return;
    case T_PAGEFLT:
        if (current_pcb->pcb_onfault == reinterpret_cast<uint32_t>(fetch_store_intr_fault)) {
            fault_recover(f, type, EFAULT);
            return;
        }
        page_fault(f, type, p, fault_va);
        return;
    case T_TRCTRAP:
        // Single-stepping into the call-gate system call: the entry's first instruction
        // traps in the kernel; on its second, stop tracing the kernel's copy of the flags.
        if (syscall_lcall_entry != nullptr) {
            uint32_t entry = reinterpret_cast<uint32_t>(syscall_lcall_entry);
            if (f->tf_eip == entry) return;
            if (syscall_lcall_entry_next != nullptr &&
                f->tf_eip == reinterpret_cast<uint32_t>(syscall_lcall_entry_next)) {
                f->tf_eflags &= ~PSL_T;
                return;
            }
        }
        trap_fatal(f, type);
    case T_NMI:
        if (isa_nmi_report() != 0) trap_fatal(f, type);
        return;

    case T_USER | T_PRIVINFLT:
    case T_USER | T_FPOPFLT:
        post_signal(p, SIGILL, type - T_USER);
        break;
    case T_USER | T_BPTFLT:
    case T_USER | T_TRCTRAP:
        post_signal(p, SIGTRAP, type - T_USER);
        break;
    case T_USER | T_ARITHTRAP:
        post_signal(p, SIGFPE, f->tf_err);
        break;
    case T_USER | T_ASTFLT:
        ++uvmexp.soft_interrupts;
        trap_ast(p);
        break;
    case T_USER | T_PROTFLT:
    case T_USER | T_ALIGNFLT:
    case T_USER | T_NMI:
    case T_USER | T_TSSFLT:
    case T_USER | T_SEGNPFLT:
    case T_USER | T_STKFLT:
        post_signal(p, SIGBUS, type - T_USER);
        break;
    case T_USER | T_PAGEFLT:
        page_fault(f, type, p, fault_va);
        break;
    case T_USER | T_DIVIDE:
    case T_USER | T_OFLOW:
    case T_USER | T_BOUND:
        post_signal(p, SIGFPE, type - T_USER);
        break;
    case T_USER | T_DNA: {
        int s = math_emulate(f);
        if (s == 0) {
            if (!(f->tf_eflags & PSL_T)) return;
            post_signal(p, SIGTRAP, T_DNA);
        } else {
            post_signal(p, s, T_DNA);
        }
        break;
    }
    default:
        trap_fatal(f, type);
    }

    trap_userret(p);
}

int copy_write_fault(uint32_t uaddr) {
    uint32_t page = page_trunc(uaddr);
    if (page >= USER_SPACE_END) return 1;
    return trap_vm_fault(curproc, page, VM_PROT_WRITE, true).error != 0 ? 1 : 0;
}

trap_signal_fn trap_signal_hook = trap_signal;
