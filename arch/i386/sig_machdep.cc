// Signal frames on the user stack, sigreturn's checks, and the registers a new program
// starts with.
//
// Rules:
// - Runs in the context of the current process, whose user frame is p_md.md_regs.
// - sigreturn checks the whole context before it changes the frame: a bad one leaves every
//   register as it was.
#include "arch/i386/sig_machdep.h"

#include "arch/i386/npx.h"
#include "arch/i386/pcb.h"
#include "arch/i386/process_machdep.h"
#include "arch/i386/segments.h"
#include "arch/i386/trap.h"
#include "arch/i386/user_access.h"
#include "core/exec.h"
#include "core/kern_sig.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"

namespace {
constexpr uint32_t GUCODE = gsel(GUCODE_SEL, SEL_UPL), GUDATA = gsel(GUDATA_SEL, SEL_UPL);
constexpr uint32_t LUCODE = lsel(LUCODE_SEL, SEL_UPL), LUDATA = lsel(LUDATA_SEL, SEL_UPL);
}  // namespace

bool user_context_valid(const trap_frame* tf, uint32_t eflags, uint32_t cs) {
    return ((eflags ^ tf->tf_eflags) & ~PSL_USERCHANGE) == 0 && (cs & SEL_RPL_MASK) == SEL_UPL;
}

// May sleep.
void cpu_send_signal(uint32_t handler, int sig, const sigset_t* mask, uint32_t code) {
    proc* p = curproc;
    trap_frame* tf = p->p_md.md_regs;
    const bool onstack = !(p->p_sigstk.ss_flags & (SS_ONSTACK | SS_DISABLE)) &&
                         (p->p_sigacts->sa_actions[sig].sa_flags & SA_ONSTACK);
    const uint32_t top = onstack ? p->p_sigstk.ss_sp + p->p_sigstk.ss_size : tf->tf_esp;
    const uint32_t fp = top - sizeof(sigframe);

    sigframe f;
    f.sf_signum = sig;
    f.sf_code = code;
    f.sf_scp = fp + offsetof(sigframe, sf_sc);
    f.sf_handler = handler;
    sigcontext& sc = f.sf_sc;
    sc.sc_gs = tf->tf_gs;
    sc.sc_fs = tf->tf_fs;
    sc.sc_es = tf->tf_es;
    sc.sc_ds = tf->tf_ds;
    sc.sc_edi = tf->tf_edi;
    sc.sc_esi = tf->tf_esi;
    sc.sc_ebp = tf->tf_ebp;
    sc.sc_ebx = tf->tf_ebx;
    sc.sc_edx = tf->tf_edx;
    sc.sc_ecx = tf->tf_ecx;
    sc.sc_eax = tf->tf_eax;
    sc.sc_eip = tf->tf_eip;
    sc.sc_cs = tf->tf_cs;
    sc.sc_eflags = tf->tf_eflags;
    sc.sc_esp = tf->tf_esp;
    sc.sc_ss = tf->tf_ss;
    sc.sc_onstack = p->p_sigstk.ss_flags & SS_ONSTACK;
    sc.sc_unused = 0;
    sc.sc_trapno = tf->tf_trapno;
    sc.sc_err = tf->tf_err;
    sc.sc_mask = *mask;

    if (copy_to_user(&f, reinterpret_cast<void*>(fp), sizeof f) != 0) {
        // The stack is gone: nothing can run the handler.
        signal_exit(p, SIGILL);
        return;
    }
    tf->tf_gs = tf->tf_fs = tf->tf_es = tf->tf_ds = tf->tf_ss = GUDATA;
    tf->tf_cs = GUCODE;
    tf->tf_eip = p->p_sigcode;
    tf->tf_esp = fp;
    tf->tf_eflags &= ~(PSL_T | PSL_VM | PSL_AC);
    if (onstack) p->p_sigstk.ss_flags |= SS_ONSTACK;
}

// May sleep.
int sys_sigreturn(proc* p, const sys_sigreturn_args* uap, int32_t*) {
    assert_may_sleep();
    sigcontext sc;
    if (copy_from_user(reinterpret_cast<const void*>(uap->sigcntxp), &sc, sizeof sc) != 0) return EFAULT;
    trap_frame* tf = p->p_md.md_regs;
    if (!user_context_valid(tf, sc.sc_eflags, sc.sc_cs)) return EINVAL;
    tf->tf_gs = sc.sc_gs;
    tf->tf_fs = sc.sc_fs;
    tf->tf_es = sc.sc_es;
    tf->tf_ds = sc.sc_ds;
    tf->tf_eflags = sc.sc_eflags;
    tf->tf_edi = sc.sc_edi;
    tf->tf_esi = sc.sc_esi;
    tf->tf_ebp = sc.sc_ebp;
    tf->tf_ebx = sc.sc_ebx;
    tf->tf_edx = sc.sc_edx;
    tf->tf_ecx = sc.sc_ecx;
    tf->tf_eax = sc.sc_eax;
    tf->tf_eip = sc.sc_eip;
    tf->tf_cs = sc.sc_cs;
    tf->tf_esp = sc.sc_esp;
    tf->tf_ss = sc.sc_ss;
    if (sc.sc_onstack & 1)
        p->p_sigstk.ss_flags |= SS_ONSTACK;
    else
        p->p_sigstk.ss_flags &= ~SS_ONSTACK;
    (void)sig_procmask(p, SIG_SETMASK, &sc.sc_mask, nullptr);
    return EJUSTRETURN;
}

void cpu_set_exec_registers(proc* p, exec_package* pack, uint32_t stack) {
    pcb* pcb = proc_pcb(p);
    if (npx_owner == p) npx_drop_state();
    p->p_md.md_flags &= ~MDP_USEDFPU;
    pcb->pcb_flags = 0;
    // The control word is the first 16 bits of either form.
    const uint16_t cw = NPX_INITIAL_CW;
    memcpy(pcb->pcb_savefpu, &cw, sizeof cw);
    if (npx_fxsave_form())
        memcpy(pcb->pcb_savefpu + offsetof(fxsave_image, fx_mxcsr), &NPX_INITIAL_MXCSR,
               sizeof NPX_INITIAL_MXCSR);
    trap_frame* tf = p->p_md.md_regs;
    tf->tf_gs = tf->tf_fs = tf->tf_es = tf->tf_ds = tf->tf_ss = LUDATA;
    tf->tf_cs = LUCODE;
    tf->tf_edi = tf->tf_esi = tf->tf_ebp = tf->tf_edx = tf->tf_ecx = tf->tf_eax = 0;
    tf->tf_ebx = p->p_psstr;
    tf->tf_eip = pack->ep_entry;
    tf->tf_eflags = PSL_USERSET;
    tf->tf_esp = stack;
}
