// Register access for tracing and core files, and the FXSAVE / FNSAVE conversions.
//
// Rules:
// - The target is stopped or is the caller; p_md.md_regs is its user frame.
// - Reading saves a live FPU state into the pcb first; writing drops it first, so that the
//   next use of the unit loads what was written.
#include "arch/i386/process_machdep.h"

#include "arch/i386/npx.h"
#include "arch/i386/pcb.h"
#include "arch/i386/sig_machdep.h"
#include "arch/i386/trap.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"

namespace {
fxsave_image* fxsave_area(proc* p) { return reinterpret_cast<fxsave_image*>(proc_pcb(p)->pcb_savefpu); }
fpreg* s87_area(proc* p) { return reinterpret_cast<fpreg*>(proc_pcb(p)->pcb_savefpu); }

// Gives a process that never used the unit its initial state and marks it a user; otherwise
// brings a live state into the pcb.
void fpu_state_to_pcb(proc* p) {
    pcb* pcb = proc_pcb(p);
    if (!(p->p_md.md_flags & MDP_USEDFPU)) {
        if (npx_fxsave_form()) {
            fxsave_image* fx = fxsave_area(p);
            const uint16_t cw = fx->fx_cw;
            const uint32_t mxcsr = fx->fx_mxcsr;
            memset(fx, 0, sizeof *fx);
            fx->fx_cw = cw;
            fx->fx_mxcsr = mxcsr;
        } else {
            fpreg* f = s87_area(p);
            const uint32_t cw = f->fp_cw;
            memset(f, 0, sizeof *f);
            f->fp_cw = cw;
            f->fp_tw = 0xffff;
        }
        pcb->pcb_fpu_ex_sw = 0;
        pcb->pcb_fpu_ex_tw = 0;
        p->p_md.md_flags |= MDP_USEDFPU;
    } else if (npx_owner == p) {
        npx_save_state();
    }
}

// Before the pcb's copy is replaced: the live state, if any, is thrown away.
void fpu_state_replace(proc* p) {
    if (!(p->p_md.md_flags & MDP_USEDFPU))
        p->p_md.md_flags |= MDP_USEDFPU;
    else if (npx_owner == p)
        npx_drop_state();
}
}  // namespace

int process_get_regs(proc* p, reg* r) {
    const trap_frame* tf = p->p_md.md_regs;
    *r = {tf->tf_eax, tf->tf_ecx, tf->tf_edx, tf->tf_ebx, tf->tf_esp, tf->tf_ebp, tf->tf_esi,
          tf->tf_edi, tf->tf_eip, tf->tf_eflags, tf->tf_cs, tf->tf_ss, tf->tf_ds, tf->tf_es,
          tf->tf_fs, tf->tf_gs};
    return 0;
}

int process_set_regs(proc* p, const reg* r) {
    trap_frame* tf = p->p_md.md_regs;
    if (!user_context_valid(tf, r->r_eflags, r->r_cs)) return EINVAL;
    tf->tf_eax = r->r_eax;
    tf->tf_ecx = r->r_ecx;
    tf->tf_edx = r->r_edx;
    tf->tf_ebx = r->r_ebx;
    tf->tf_esp = r->r_esp;
    tf->tf_ebp = r->r_ebp;
    tf->tf_esi = r->r_esi;
    tf->tf_edi = r->r_edi;
    tf->tf_eip = r->r_eip;
    tf->tf_eflags = r->r_eflags;
    tf->tf_cs = r->r_cs;
    tf->tf_ss = r->r_ss;
    tf->tf_ds = r->r_ds;
    tf->tf_es = r->r_es;
    tf->tf_fs = r->r_fs;
    tf->tf_gs = r->r_gs;
    return 0;
}

int process_fpreg_tag(const uint8_t* reg10, int i, uint8_t abridged) {
    if (!(abridged & (1u << i))) return 3;                    // empty
    const uint32_t exponent = (reg10[8] | uint32_t(reg10[9]) << 8) & 0x7fff;
    if (exponent == 0) {
        for (int b = 0; b < 8; ++b)
            if (reg10[b] != 0) return 2;                      // denormal
        return 1;                                             // zero
    }
    if (exponent == 0x7fff) return 2;                         // infinity or NaN
    return (reg10[7] & 0x80) ? 0 : 2;                         // valid, or unnormal
}

void process_fxsave_to_s87(const fxsave_image* fx, fpreg* s87) {
    s87->fp_cw = fx->fx_cw;
    s87->fp_sw = fx->fx_sw;
    s87->fp_opcode = fx->fx_opcode;
    s87->fp_ip = fx->fx_ip;
    s87->fp_ipsel = fx->fx_ipsel;
    s87->fp_dp = fx->fx_dp;
    s87->fp_dpsel = fx->fx_dpsel;
    // Both images list the registers from ST(0), but both tags are by physical register:
    // physical register i is ST((i - top) mod 8).
    const int top = (fx->fx_sw >> 11) & 7;
    uint32_t tw = 0;
    for (int i = 0; i < 8; ++i) {
        tw |= uint32_t(process_fpreg_tag(fx->fx_regs[(i - top) & 7], i, fx->fx_tag)) << (2 * i);
        memcpy(s87->fp_regs[i], fx->fx_regs[i], 10);
    }
    s87->fp_tw = tw;
}

void process_s87_to_fxsave(const fpreg* s87, fxsave_image* fx) {
    fx->fx_cw = static_cast<uint16_t>(s87->fp_cw);
    fx->fx_sw = static_cast<uint16_t>(s87->fp_sw);
    fx->fx_opcode = s87->fp_opcode;
    fx->fx_ip = s87->fp_ip;
    fx->fx_ipsel = s87->fp_ipsel;
    fx->fx_dp = s87->fp_dp;
    fx->fx_dpsel = static_cast<uint16_t>(s87->fp_dpsel);
    uint8_t tag = 0;
    for (int i = 0; i < 8; ++i) {
        if (((s87->fp_tw >> (2 * i)) & 3) != 3) tag |= uint8_t(1u << i);
        memcpy(fx->fx_regs[i], s87->fp_regs[i], 10);
    }
    fx->fx_tag = tag;
}

int process_get_fpregs(proc* p, fpreg* f) {
    fpu_state_to_pcb(p);
    if (npx_fxsave_form())
        process_fxsave_to_s87(fxsave_area(p), f);
    else
        memcpy(f, s87_area(p), sizeof *f);
    return 0;
}

int process_set_fpregs(proc* p, const fpreg* f) {
    fpu_state_replace(p);
    if (npx_fxsave_form()) {
        process_s87_to_fxsave(f, fxsave_area(p));
        fxsave_area(p)->fx_mxcsr &= npx_mxcsr_mask;   // never a faulting FXRSTOR
    } else
        memcpy(s87_area(p), f, sizeof *f);
    return 0;
}

int process_set_single_step(proc* p, bool on) {
    if (on)
        p->p_md.md_regs->tf_eflags |= PSL_T;
    else
        p->p_md.md_regs->tf_eflags &= ~PSL_T;
    return 0;
}

int process_set_pc(proc* p, uint32_t addr) {
    p->p_md.md_regs->tf_eip = addr;
    return 0;
}

bool process_xmmregs_valid(const proc* p) { return !(p->p_flag & P_SYSTEM) && npx_fxsave_form(); }

int process_get_xmmregs(proc* p, fxsave_image* fx) {
    fpu_state_to_pcb(p);
    memcpy(fx, fxsave_area(p), sizeof *fx);
    return 0;
}

int process_set_xmmregs(proc* p, const fxsave_image* fx) {
    fpu_state_replace(p);
    fxsave_image* dst = fxsave_area(p);
    memcpy(dst, fx, sizeof *dst);
    // FXRSTOR faults on an unsupported MXCSR bit, and it runs in the kernel: never let one in.
    dst->fx_mxcsr &= npx_mxcsr_mask;
    return 0;
}

namespace {
// May sleep.
int process_xmmregs_io(proc* tracer, proc* target, uio* uio) {
    assert_may_sleep();
    int e = process_check_io_permission(tracer, target);
    if (e != 0) return e;
    // Held while its pcb is used; u-areas stay resident here, so nothing to bring in.
    ++target->p_holdcnt;
    fxsave_image fx;
    e = process_get_xmmregs(target, &fx);
    if (e == 0) e = uio_move(&fx, sizeof fx, uio);
    if (e == 0 && uio->uio_rw == UIO_WRITE) {
        if (target->p_stat != SSTOP)
            e = EBUSY;
        else
            e = process_set_xmmregs(target, &fx);
    }
    --target->p_holdcnt;
    uio->uio_offset = 0;
    return e;
}
}  // namespace

int process_md_request(proc* tracer, proc* target, int request, vaddr_t addr, int) {
    if (request != PT_GETXMMREGS && request != PT_SETXMMREGS) return 0;
    if (!process_xmmregs_valid(target)) return EINVAL;
    iovec iov{reinterpret_cast<void*>(addr), sizeof(fxsave_image)};
    uio u{&iov, 1, 0, sizeof(fxsave_image), UIO_USERSPACE,
          request == PT_GETXMMREGS ? UIO_READ : UIO_WRITE, tracer};
    return process_xmmregs_io(tracer, target, &u);
}
