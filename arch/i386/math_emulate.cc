// The floating-point emulator's decoder: one x87 instruction at the frame's eip, performed
// on the register file the process's FNSAVE image holds.
//
// Rules:
// - User memory (the instruction bytes and the operands) only through the user-access
//   routines; a fault gives 11 with eip back at the instruction.
// - Numeric exceptions only set status-word flags.
#include "arch/i386/math_emulate.h"

#include "arch/i386/pcb.h"
#include "arch/i386/process_machdep.h"
#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "arch/i386/user_access.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"

namespace {
// The constants the load-constant instructions push.
constexpr temp_real k_one{0x8000000000000000ull, 0x3fff}, k_l2t{0xd49a784bcd1b8afeull, 0x4000},
    k_l2e{0xb8aa3b295c17f0bcull, 0x3fff}, k_pi{0xc90fdaa22168c235ull, 0x4000},
    k_lg2{0x9a209a84fbcff799ull, 0x3ffd}, k_ln2{0xb17217f7d1cf79acull, 0x3ffe}, k_zero{0, 0};

struct emu {
    trap_frame* f;
    fpe_state* s;
    uint32_t start_eip;

    int top() const { return (s->sw >> FPE_SW_TOP_SHIFT) & 7; }
    void set_top(int t) { s->sw = (s->sw & ~(7u << FPE_SW_TOP_SHIFT)) | (uint32_t(t & 7) << FPE_SW_TOP_SHIFT); }
    uint8_t* reg(int i) { return s->regs[(top() + i) & 7]; }
    temp_real st(int i) {
        temp_real t;
        memcpy(&t.sig, reg(i), 8);
        memcpy(&t.sign_exp, reg(i) + 8, 2);
        return t;
    }
    void set_st(int i, const temp_real& t) {
        memcpy(reg(i), &t.sig, 8);
        memcpy(reg(i) + 8, &t.sign_exp, 2);
    }
    void push(const temp_real& t) {
        set_top(top() - 1);
        set_st(0, t);
    }
    void pop() { set_top(top() + 1); }
    void exchange(int i) {
        temp_real a = st(0), b = st(i);
        set_st(0, b);
        set_st(i, a);
    }
    // fcom and ftst flag invalid for any NaN; fucom (quiet) only for a signalling one.
    void compare(const temp_real& a, const temp_real& b, bool quiet = false) {
        const uint32_t cc = fpe_compare(a, b, quiet, &s->sw);
        s->sw = (s->sw & ~(FPE_SW_C0 | FPE_SW_C2 | FPE_SW_C3)) | cc;
    }
    // dest = op(a, b) unless the operation refused to store.
    void arith(int op, const temp_real& a, const temp_real& b, int dest) {
        temp_real r;
        switch (op) {
        case 0: fpe_add(a, b, &r, s->cw, &s->sw); break;
        case 1:
            if (fpe_mul(a, b, &r, &s->sw) != 0) return;
            break;
        case 4: fpe_sub(a, b, &r, s->cw, &s->sw); break;
        case 5: fpe_sub(b, a, &r, s->cw, &s->sw); break;
        case 6:
            if (fpe_div(a, b, &r, s->cw, &s->sw) != 0) return;
            break;
        case 7:
            if (fpe_div(b, a, &r, s->cw, &s->sw) != 0) return;
            break;
        default: return;
        }
        set_st(dest, r);
    }

    // Operand access.
    int fetch(uint32_t addr, void* buf, size_t n) {
        return copy_from_user(reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), buf, n) != 0 ? 11 : 0;
    }
    int store(uint32_t addr, const void* buf, size_t n) {
        return copy_to_user(buf, reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), n) != 0 ? 11 : 0;
    }
    int next_byte(uint8_t* b) {
        int e = fetch(f->tf_eip, b, 1);
        if (e == 0) ++f->tf_eip;
        return e;
    }
    uint32_t regval(int r) {
        switch (r) {
        case 0: return f->tf_eax;
        case 1: return f->tf_ecx;
        case 2: return f->tf_edx;
        case 3: return f->tf_ebx;
        case 4: return f->tf_esp;
        case 5: return f->tf_ebp;
        case 6: return f->tf_esi;
        default: return f->tf_edi;
        }
    }
    // The operand address of a memory form: ModRM, SIB and displacement.
    int effective_address(uint8_t modrm, uint32_t* out) {
        int mod = modrm >> 6, rm = modrm & 7;
        uint32_t addr = 0;
        int e;
        if (rm == 4) {
            uint8_t sib;
            if ((e = next_byte(&sib)) != 0) return e;
            int base = sib & 7, index = (sib >> 3) & 7, scale = sib >> 6;
            if (index != 4) addr = regval(index) << scale;
            if (base == 5 && mod == 0) {
                uint32_t d;
                if ((e = fetch(f->tf_eip, &d, 4)) != 0) return e;
                f->tf_eip += 4;
                addr += d;
            } else {
                addr += regval(base);
            }
        } else if (rm == 5 && mod == 0) {
            if ((e = fetch(f->tf_eip, &addr, 4)) != 0) return e;
            f->tf_eip += 4;
        } else {
            addr = regval(rm);
        }
        if (mod == 1) {
            int8_t d;
            if ((e = fetch(f->tf_eip, &d, 1)) != 0) return e;
            ++f->tf_eip;
            addr += static_cast<uint32_t>(static_cast<int32_t>(d));
        } else if (mod == 2) {
            uint32_t d;
            if ((e = fetch(f->tf_eip, &d, 4)) != 0) return e;
            f->tf_eip += 4;
            addr += d;
        }
        *out = addr;
        return 0;
    }

    // Operands of the arithmetic memory forms by escape: 32-bit real, 32-bit integer,
    // 64-bit real, 16-bit integer.
    int load_arith(int esc, uint32_t addr, temp_real* t) {
        int e;
        switch (esc) {
        case 0: {
            uint32_t v;
            if ((e = fetch(addr, &v, 4)) == 0) *t = fpe_from_single(v);
            return e;
        }
        case 2: {
            int32_t v;
            if ((e = fetch(addr, &v, 4)) == 0) *t = fpe_from_int(v);
            return e;
        }
        case 4: {
            uint64_t v;
            if ((e = fetch(addr, &v, 8)) == 0) *t = fpe_from_double(v);
            return e;
        }
        default: {
            int16_t v;
            if ((e = fetch(addr, &v, 2)) == 0) *t = fpe_from_int(v);
            return e;
        }
        }
    }

    void initialise() {
        s->cw = 0x37f;
        s->sw = 0;
        s->tw = 0;
    }

    int register_form(uint16_t code);
    int memory_form(uint16_t code, uint8_t modrm);
};

int emu::register_form(uint16_t code) {
    const int i = code & 7;
    const int op = (code >> 3) & 7;            // the ModRM reg field
    switch (code) {
    case 0x1d0: case 0x3d0: case 0x3d1: case 0x3e4:
        return 0;                              // fnop and the obsolete controls
    case 0x1e0: {
        temp_real t = st(0);
        t.sign_exp ^= FPE_SIGN;
        set_st(0, t);
        return 0;
    }
    case 0x1e1: {
        temp_real t = st(0);
        t.sign_exp &= ~FPE_SIGN;
        set_st(0, t);
        return 0;
    }
    case 0x1e4: compare(st(0), k_zero); return 0;
    case 0x1e5:
        user_printf("math_emulate: fxam not implemented\n\r");
        return 4;
    case 0x1e8: push(k_one); return 0;
    case 0x1e9: push(k_l2t); return 0;
    case 0x1ea: push(k_l2e); return 0;
    case 0x1eb: push(k_pi); return 0;
    case 0x1ec: push(k_lg2); return 0;
    case 0x1ed: push(k_ln2); return 0;
    case 0x1ee: push(k_zero); return 0;
    case 0x1fc: {
        temp_real t = st(0);
        fpe_round_int(&t, s->cw, &s->sw);
        set_st(0, t);
        return 0;
    }
    case 0x1fd: {
        temp_real t = st(0);
        fpe_scale(&t, st(1), s->cw, &s->sw);
        set_st(0, t);
        return 0;
    }
    case 0x2e9: case 0x6d9:
        compare(st(0), st(1), code == 0x2e9);
        pop();
        pop();
        return 0;
    case 0x3e2:
        s->sw &= 0x7f00;
        return 0;
    case 0x3e3:
        initialise();
        return 0;
    case 0x7e0:
        f->tf_eax = (f->tf_eax & 0xffff0000u) | (s->sw & 0xffff);
        return 0;
    default:
        break;
    }
    if (code >= 0x1f0 && code <= 0x1ff) {      // the transcendental and remainder group
        user_printf("math_emulate: 0x%04x not implemented\n", 0xd800 + code);
        return 4;
    }
    if ((code >= 0x1d1 && code <= 0x1d7) || code == 0x1e2 || code == 0x1e3 || code == 0x1e6 ||
        code == 0x1e7 || code == 0x1ef)
        return 4;

    switch (code >> 3) {
    case 0x18: case 0x19: case 0x1c: case 0x1d: case 0x1e: case 0x1f:   // D8: ST0 op STi
        arith(op, st(0), st(i), 0);
        return 0;
    case 0x1a: compare(st(0), st(i)); return 0;
    case 0x1b: compare(st(0), st(i)); pop(); return 0;
    case 0x38: push(st(i)); return 0;                                    // D9 C0+i
    case 0x39: case 0xb9: case 0xf9: exchange(i); return 0;              // D9/DD/DF C8+i
    case 0x3b: case 0xbb: case 0xfa: case 0xfb:                          // fstp STi
        set_st(i, st(0));
        pop();
        return 0;
    case 0xba: set_st(i, st(0)); return 0;                               // DD D0+i
    case 0x98: case 0x99: case 0x9c: case 0x9d: case 0x9e: case 0x9f:   // DC: STi = ST0 op STi
        arith(op == 4 ? 5 : op == 5 ? 4 : op == 6 ? 7 : op == 7 ? 6 : op, st(i), st(0), i);
        return 0;
    case 0x9a: compare(st(0), st(i)); return 0;
    case 0xbc: compare(st(0), st(i), true); return 0;                     // fucom
    case 0x9b: compare(st(0), st(i)); pop(); return 0;
    case 0xbd: compare(st(0), st(i), true); pop(); return 0;              // fucomp
    case 0xd8: case 0xd9: case 0xdc: case 0xdd: case 0xde: case 0xdf:   // DE: as DC, then pop
        arith(op == 4 ? 5 : op == 5 ? 4 : op == 6 ? 7 : op == 7 ? 6 : op, st(i), st(0), i);
        pop();
        return 0;
    case 0xda: compare(st(0), st(i)); pop(); return 0;
    case 0xdb: compare(st(0), st(i)); pop(); pop(); return 0;
    case 0xb8: case 0xf8:                                                 // DD/DF C0+i: ffree
        user_printf("ffree not implemented\n\r");
        return 4;
    default:
        return 4;                                                         // other encodings
    }
}

int emu::memory_form(uint16_t code, uint8_t modrm) {
    const int esc = code >> 8;
    const int op = (modrm >> 3) & 7;
    uint32_t addr;
    int e = effective_address(modrm, &addr);
    if (e != 0) return e;
    s->dp = addr;
    s->dpsel = f->tf_ds & 0xffff;

    if ((esc & 1) == 0) {                      // D8, DA, DC, DE: arithmetic
        temp_real m;
        if ((e = load_arith(esc, addr, &m)) != 0) return e;
        switch (op) {
        case 2: compare(st(0), m); return 0;
        case 3: compare(st(0), m); pop(); return 0;
        default: arith(op, st(0), m, 0); return 0;
        }
    }
    uint32_t sw = s->sw;
    switch (esc << 3 | op) {
    case 0x08: case 0x18: case 0x28: case 0x38: {                       // loads
        temp_real t;
        if ((e = load_arith(esc - 1, addr, &t)) != 0) return e;
        fpe_quiet_loaded(&t, &s->sw);
        push(t);
        return 0;
    }
    case 0x0a: case 0x0b: {                                              // fst(p) m32real
        uint32_t v = fpe_to_single(st(0), s->cw, &sw);
        if ((e = store(addr, &v, 4)) != 0) return e;
        s->sw = sw;
        if (op == 3) pop();
        return 0;
    }
    case 0x0c: {                                                         // fldenv
        uint32_t env[7];
        if ((e = fetch(addr, env, sizeof env)) != 0) return e;
        memcpy(s, env, sizeof env);
        return 0;
    }
    case 0x0e: {                                                         // fnstenv
        uint32_t env[7];
        memcpy(env, s, sizeof env);
        if ((e = store(addr, env, sizeof env)) != 0) return e;
        s->cw |= 0x3f;                     // as the unit: every exception masked afterwards
        return 0;
    }
    case 0x0d: {                                                         // fldcw
        uint16_t cw;
        if ((e = fetch(addr, &cw, 2)) != 0) return e;
        s->cw = cw;
        return 0;
    }
    case 0x0f: {                                                         // fnstcw
        auto cw = static_cast<uint16_t>(s->cw);
        return store(addr, &cw, 2);
    }
    case 0x1a: case 0x1b: {                                              // fist(p) m32int
        auto v = static_cast<int32_t>(fpe_to_int(st(0), s->cw, &sw, 32));
        if ((e = store(addr, &v, 4)) != 0) return e;
        s->sw = sw;
        if (op == 3) pop();
        return 0;
    }
    case 0x1d: {                                                         // fld m80real
        uint8_t b[10];
        if ((e = fetch(addr, b, 10)) != 0) return e;
        temp_real t;
        memcpy(&t.sig, b, 8);
        memcpy(&t.sign_exp, b + 8, 2);
        push(t);
        return 0;
    }
    case 0x1f: {                                                         // fstp m80real
        temp_real t = st(0);
        uint8_t b[10];
        memcpy(b, &t.sig, 8);
        memcpy(b + 8, &t.sign_exp, 2);
        if ((e = store(addr, b, 10)) != 0) return e;
        pop();
        return 0;
    }
    case 0x2a: case 0x2b: {                                              // fst(p) m64real
        uint64_t v = fpe_to_double(st(0), s->cw, &sw);
        if ((e = store(addr, &v, 8)) != 0) return e;
        s->sw = sw;
        if (op == 3) pop();
        return 0;
    }
    case 0x2c: {                                                         // frstor
        fpreg n;
        if ((e = fetch(addr, &n, sizeof n)) != 0) return e;
        fpe_state_from_image(n, s);
        return 0;
    }
    case 0x2e: {                                                         // fnsave
        fpreg n;
        fpe_state_to_image(*s, &n);
        if ((e = store(addr, &n, sizeof n)) != 0) return e;
        initialise();
        return 0;
    }
    case 0x2f: {                                                         // fnstsw m16
        auto v = static_cast<uint16_t>(s->sw);
        return store(addr, &v, 2);
    }
    case 0x3a: case 0x3b: {                                              // fist(p) m16int
        auto v = static_cast<int16_t>(fpe_to_int(st(0), s->cw, &sw, 16));
        if ((e = store(addr, &v, 2)) != 0) return e;
        s->sw = sw;
        if (op == 3) pop();
        return 0;
    }
    case 0x3c: {                                                         // fbld
        uint8_t b[10];
        if ((e = fetch(addr, b, 10)) != 0) return e;
        push(fpe_from_bcd(b));
        return 0;
    }
    case 0x3e: {                                                         // fbstp
        uint8_t b[10];
        fpe_to_bcd(st(0), s->cw, &sw, b);
        if ((e = store(addr, b, 10)) != 0) return e;
        s->sw = sw;
        pop();
        return 0;
    }
    case 0x3d: {                                                         // fild m64int
        int64_t v;
        if ((e = fetch(addr, &v, 8)) != 0) return e;
        push(fpe_from_int(v));
        return 0;
    }
    case 0x3f: {                                                         // fistp m64int
        int64_t v = fpe_to_int(st(0), s->cw, &sw, 64);
        if ((e = store(addr, &v, 8)) != 0) return e;
        s->sw = sw;
        pop();
        return 0;
    }
    default:
        printf("Unknown math-insns: %04x:%08x %04x\n\r", f->tf_cs & 0xffff, start_eip, code);
        return 8;
    }
}
}  // namespace

static_assert(sizeof(fpreg) == sizeof(fpe_state) && offsetof(fpreg, fp_regs) == offsetof(fpe_state, regs));

void fpe_state_to_image(const fpe_state& s, fpreg* image) {
    const int top = (s.sw >> FPE_SW_TOP_SHIFT) & 7;
    memcpy(image, &s, offsetof(fpe_state, regs));
    for (int i = 0; i < 8; ++i) memcpy(image->fp_regs[i], s.regs[(top + i) & 7], 10);
}

void fpe_state_from_image(const fpreg& image, fpe_state* s) {
    memcpy(s, &image, offsetof(fpe_state, regs));
    const int top = (s->sw >> FPE_SW_TOP_SHIFT) & 7;
    for (int i = 0; i < 8; ++i) memcpy(s->regs[(top + i) & 7], image.fp_regs[i], 10);
}

int math_emulate_state(trap_frame* f, fpe_state* s) {
    emu m{f, s, f->tf_eip};
    // Bit 15 follows the unmasked exceptions pending: flags whose mask bit is clear. (With
    // the mask bits instead, every masked flag would show as pending, which a unit never
    // reports.)
    if (s->sw & ~s->cw & 0x3f) s->sw |= FPE_SW_BUSY;
    else s->sw &= ~FPE_SW_BUSY;

    // WAIT (0x9b) traps here as well: the processor raises device-not-available for it while
    // the task-switched and monitor bits are set. No exception is ever left pending for it to
    // deliver, so it does nothing. Alone it is done, eip past it; before an x87 instruction
    // (the waiting forms a compiler emits, 9b df e0 for fstsw ax) that instruction is
    // performed in the same trap and counts as starting after the WAIT. Whatever follows a
    // WAIT that is no x87 instruction (another instruction, bytes that cannot be read, a
    // lock prefix) is left to the processor, which traps again where it must.
    bool waited = false, decoding = false;
    uint8_t b;
    int e;
    for (;;) {
        if ((e = m.fetch(f->tf_eip, &b, 1)) != 0) goto refuse;
        if (b == 0x9b) {
            m.start_eip = ++f->tf_eip;
            waited = true;
            continue;
        }
        if (b == 0xf0) {
            e = 4;
            goto refuse;
        }
        if (b == 0x26 || b == 0x2e || b == 0x36 || b == 0x3e || b == 0x64 || b == 0x65 ||
            b == 0x66 || b == 0x67 || b == 0xf2 || b == 0xf3) {
            ++f->tf_eip;
            continue;
        }
        break;
    }
    {
        uint8_t insn[2];
        if ((e = m.fetch(f->tf_eip, insn, 2)) != 0) goto refuse;
        if ((insn[0] & 0xf8) != 0xd8) {
            e = 4;
            goto refuse;
        }
        decoding = true;
        s->ip = m.start_eip;
        f->tf_eip += 2;
        s->ipsel = static_cast<uint16_t>(f->tf_cs);
        auto code = static_cast<uint16_t>((insn[0] & 7) << 8 | insn[1]);
        s->opcode = code;
        e = (insn[1] >> 6) == 3 ? m.register_form(code) : m.memory_form(code, insn[1]);
        if (e == 0) return 0;
    }
refuse:
    f->tf_eip = m.start_eip;
    return waited && !decoding ? 0 : e;
}

int math_emulate(trap_frame* f) {
    if ((f->tf_cs & 3) != 3) panic("math emulator called from supervisor mode");
    proc* p = curproc;
    auto* image = reinterpret_cast<fpreg*>(proc_pcb(p)->pcb_savefpu);
    if ((p->p_md.md_flags & MDP_USEDFPU) == 0) {
        image->fp_sw = 0;
        image->fp_tw = 0;
        p->p_md.md_flags |= MDP_USEDFPU;
    }
    // Turning the registers both ways costs two 80-byte copies, little beside the trap.
    fpe_state s;
    fpe_state_from_image(*image, &s);
    const int e = math_emulate_state(f, &s);
    fpe_state_to_image(s, image);
    return e;
}
