// The floating-point unit; see npx.h.
#include "arch/i386/npx.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/segments.h"
#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "bus/isa/isavar.h"
#include "core/test_hooks.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "vm/uvm_page.h"

proc* npx_owner;
uint32_t npx_mxcsr_mask = 0xffbf;          // what a processor that reports no mask supports
int npx_saving;
int npx_type;
int fpu_present;

constinit const cfattach npx_ca = {
    .ca_devsize = sizeof(npx_softc),
    .ca_match = npx_isa_match,
    .ca_attach = npxattach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};
extern "C" {
int (*npxdna_func)(proc* p) = npxdna_uninitialised;
volatile int npx_probe_intr_count, npx_probe_trap_count;
void npx_probe_intr();
void npx_probe_trap();
}

// Probe-time handlers: the interrupt one acknowledges both controllers and clears the
// unit's busy latch; the trap one clears the pending exception.
__asm__(
    ".text\n"
    ".p2align 4\n"
    "npx_probe_intr:\n"
    "   incl npx_probe_intr_count\n"
    "   pushl %eax\n"
    "   movb $0x20, %al\n"
    "   outb %al, $0xa0\n"
    "   outb %al, $0x20\n"
    "   movb $0, %al\n"
    "   outb %al, $0xf0\n"
    "   popl %eax\n"
    "   iret\n"
    ".p2align 4\n"
    "npx_probe_trap:\n"
    "   incl npx_probe_trap_count\n"
    "   fnclex\n"
    "   iret\n");

namespace {
constexpr uint16_t NPX_CW_DEFAULT = 0x127f;

inline void fninit() { __asm__ volatile("fninit"); }
inline void fwait() { __asm__ volatile("fwait"); }
inline void clts() { __asm__ volatile("clts"); }
inline void stts() { lcr0(rcr0() | CR0_TS); }
inline void fnstsw(uint16_t* sw) { __asm__ volatile("fnstsw %0" : "=m"(*sw)); }
inline void fnstcw(uint16_t* cw) { __asm__ volatile("fnstcw %0" : "=m"(*cw)); }
inline void fldcw(const uint16_t* cw) { __asm__ volatile("fldcw %0" : : "m"(*cw)); }
inline void fnsave(void* a) { __asm__ volatile("fnsave %0" : "=m"(*static_cast<uint8_t(*)[108]>(a))); }
inline void frstor(const void* a) { __asm__ volatile("frstor %0" : : "m"(*static_cast<const uint8_t(*)[108]>(a))); }
inline void fxsave(void* a) { __asm__ volatile("fxsave %0" : "=m"(*static_cast<uint8_t(*)[512]>(a))); }
inline void fxrstor(const void* a) { __asm__ volatile("fxrstor %0" : : "m"(*static_cast<const uint8_t(*)[512]>(a))); }

int npx_probed_type;                       // from the match, for the attach

gate_descriptor saved_gate(int vec) { return idt[vec]; }

// Saves the owner's state into its pcb and marks its CR0 image so that it traps again.
void save_owner(bool use_fxsave) {
    pcb* op = proc_pcb(npx_owner);
    if (use_fxsave) {
        fxsave(op->pcb_savefpu);
        fninit();
    } else {
        fnsave(op->pcb_savefpu);
    }
    op->pcb_cr0 |= CR0_TS;
    fwait();
}

int dna_common(proc* p, bool use_fxsave) {
    pcb* pp = proc_pcb(p);
    pp->pcb_cr0 &= ~CR0_TS;
    clts();
    npx_saving = 1;
    if (npx_owner != nullptr && npx_owner != p) {
        save_owner(use_fxsave);
    } else {
        fninit();
        fwait();
    }
    npx_saving = 0;
    npx_owner = p;
    if (!(p->p_md.md_flags & MDP_USEDFPU)) {
        fldcw(reinterpret_cast<const uint16_t*>(pp->pcb_savefpu));
        p->p_md.md_flags |= MDP_USEDFPU;
    } else if (use_fxsave) {
        fxrstor(pp->pcb_savefpu);
    } else {
        frstor(pp->pcb_savefpu);
    }
    return 1;
}
}  // namespace

int npxdna_handler(proc* p) { return dna_common(p, true); }
int npxdna_s87_handler(proc* p) { return dna_common(p, false); }
int npxdna_none(proc*) { return 0; }
int npxdna_uninitialised(proc* p) {
    printf("npxdna: FPU used before it was probed (p = %p)\n", static_cast<void*>(p));
    return 0;
}

int fdiv_check(int x, int y) {
    int r;
    __asm__ volatile("fildl %1\n\tfidivl %2\n\tfimull %2\n\tfistpl %0\n\tfwait"
                     : "=m"(r) : "m"(x), "m"(y));
    return x - r;
}

int npx_probe(int irq) {
    if (const test_hooks* h = test_hooks_linked(); h && h->hide_fpu && h->hide_fpu()) {
        npxdna_func = npxdna_none;
        return NPX_NONE;
    }
    uint32_t ef = read_eflags();
    disable_intr();
    int ivec = 32 + irq;
    gate_descriptor save_irq = saved_gate(ivec), save_16 = saved_gate(16);
    idt_set_gate(ivec, npx_probe_intr, SDT_SYS386IGT, SEL_KPL);
    idt_set_gate(16, npx_probe_trap, SDT_SYS386TGT, SEL_KPL);

    uint32_t save_mask = icu_mask_image;
    uint32_t mask = ~((1u << irq) | (1u << 2)) & 0xffff;
    outb(0x21, static_cast<uint8_t>(mask));
    outb(0xa1, static_cast<uint8_t>(mask >> 8));

    outb(0xf1, 0);                         // reset the unit
    delay(1000);
    outb(0xf0, 0);                         // clear the busy latch

    lcr0(rcr0() & ~(CR0_EM | CR0_TS));
    enable_intr();
    fninit();
    delay(1000);

    int result = NPX_NONE;
    uint16_t sw = 0xffff, cw = 0;
    fnstsw(&sw);
    if ((sw & 0xb8ff) == 0) {
        fnstcw(&cw);
        if ((cw & 0x1f3f) == 0x033f) {
            // Unmask divide-by-zero and make the unit report one.
            uint16_t ncw = static_cast<uint16_t>(cw & ~0x04);
            fldcw(&ncw);
            npx_probe_intr_count = 0;
            npx_probe_trap_count = 0;
            __asm__ volatile("fld1\n\tfldz\n\tfdivrp %%st, %%st(1)\n\tfwait\n\tfstp %%st(0)"
                             ::: "memory");
            if (npx_probe_trap_count != 0) result = NPX_EXCEPTION;
            else if (npx_probe_intr_count != 0) result = NPX_INTERRUPT;
            else result = NPX_BROKEN;
            fninit();
        }
    }

    disable_intr();
    lcr0(rcr0() | CR0_EM | CR0_TS);
    outb(0x21, static_cast<uint8_t>(save_mask));
    outb(0xa1, static_cast<uint8_t>(save_mask >> 8));
    idt[ivec] = save_irq;
    idt[16] = save_16;
    write_eflags(ef);
    if (result == NPX_NONE) npxdna_func = npxdna_none;
    return result;
}

// The attach by probe result: "...: using exception 16" and the like.
static void npx_attach_type(int type) {
    npx_type = type;
    switch (type) {
    case NPX_INTERRUPT:
        // Errors come through the external line 13, not exception 16.
        printf("\n");
        lcr0(rcr0() & ~CR0_NE);
        if (isa_intr_establish(nullptr, NPX_IRQ, IST_EDGE, IPL_NONE, npxintr, nullptr) == nullptr)
            printf("npx0: can't establish interrupt\n");
        npxinit();
        break;
    case NPX_EXCEPTION:
        printf(": using exception 16\n");
        npxinit();
        break;
    case NPX_BROKEN:
        printf(": error reporting broken; not using\n");
        npx_type = NPX_NONE;
        break;
    default:
        break;
    }
}

void npxinit() {
    lcr0(rcr0() & ~(CR0_EM | CR0_TS));
    fninit();
    if (fdiv_check(4195835, 3145727) != 0) printf("WARNING: Pentium FDIV bug detected!\n");
    if (i386_use_fxsave) {
        // The supported MXCSR bits, as FXSAVE reports them (0: the default mask).
        alignas(16) static uint8_t image[512];
        fxsave(image);
        uint32_t mask;
        memcpy(&mask, image + 28, sizeof mask);
        if (mask != 0) npx_mxcsr_mask = mask;
    }
    stts();
    fpu_present = 1;
    npxdna_func = i386_use_fxsave ? npxdna_handler : npxdna_s87_handler;
}

// Without a unit the emulator keeps the FNSAVE form, whatever the processor could save.
bool npx_fxsave_form() { return i386_use_fxsave != 0 && fpu_present != 0; }

void npx_save_state() {
    if (npx_owner == nullptr) return;
    clts();
    npx_saving = 1;
    save_owner(i386_use_fxsave != 0);
    npx_saving = 0;
    npx_owner = nullptr;
    stts();
}

void npx_drop_state() {
    if (npx_owner == nullptr) return;
    proc_pcb(npx_owner)->pcb_cr0 |= CR0_TS;
    npx_owner = nullptr;
    stts();
}

extern "C" int npxintr(void* arg) {
    auto* tf = reinterpret_cast<trap_frame*>(static_cast<uint32_t*>(arg) + 1);
    ++uvmexp.traps;
    proc* p = npx_owner;
    if (p == nullptr || npx_type == NPX_NONE) {
        printf("npxintr: p = %p, curproc = %p, npx_type = %d\n", static_cast<void*>(p),
               static_cast<void*>(curproc), npx_type);
        panic("npxintr: came from nowhere");
    }
    outb(0xf0, 0);
    if (npx_saving) return 1;
    pcb* pp = proc_pcb(p);
    uint16_t* image = reinterpret_cast<uint16_t*>(pp->pcb_savefpu);
    if (i386_use_fxsave) {
        fxsave(pp->pcb_savefpu);
        fninit();
    } else {
        fnsave(pp->pcb_savefpu);
    }
    fwait();
    fldcw(&image[0]);
    fwait();
    // The status word and tag at the error: FXSAVE keeps the abridged tag in byte 4.
    // FXSAVE: status word at +2, abridged tag at +4; FNSAVE: status at +4, tag at +8.
    if (i386_use_fxsave) {
        pp->pcb_fpu_ex_sw = image[1];
        pp->pcb_fpu_ex_tw = static_cast<uint16_t>(image[2] & 0xff);
    } else {
        pp->pcb_fpu_ex_sw = image[2];
        pp->pcb_fpu_ex_tw = image[4];
    }
    if (trap_from_user(tf)) {
        p->p_md.md_regs = tf;
        trap_signal_hook(p, 8, 0);
    } else {
        proc_signal(p, 8, 1);
    }
    return 1;
}

int npx_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr)
        return 0;
    int irq = ia->ia_irq[0].ir_irq;
    if (irq < 0 || irq >= 16) return 0;
    bus_space_handle ioh;
    if (i386_memio_map(ia->ia_iot, NPX_PORT, NPX_NPORTS, 0, &ioh) != 0) return 0;
    int type = npx_probe(irq);
    i386_memio_unmap(ia->ia_iot, ioh, NPX_NPORTS);
    if (type == NPX_NONE) return 0;
    ia->ia_nio = 1;
    ia->ia_io[0] = {NPX_PORT, NPX_NPORTS};
    ia->ia_nirq = type == NPX_INTERRUPT ? 1 : 0;
    ia->ia_niomem = 0;
    ia->ia_ndrq = 0;
    npx_probed_type = type;
    return 1;
}

void npxattach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<npx_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    sc->sc_iot = ia->ia_iot;
    if (i386_memio_map(sc->sc_iot, NPX_PORT, NPX_NPORTS, 0, &sc->sc_ioh) != 0) {
        printf("\n");
        panic("npxattach: unable to map I/O space");
    }
    sc->sc_type = npx_probed_type;
    npx_attach_type(sc->sc_type);
}
