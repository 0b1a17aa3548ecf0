// The constants and record offsets the assembly files use, taken from their C++ definitions.
//
// Rules:
// - Compiled with the kernel's flags but never linked: each ASSYM leaves the line
//   "@assym NAME value" in the object's .assym section, and tools/genassym.py turns those
//   lines into the #defines of the generated arch/i386/assym.h (cmake/assym.cmake).
// - Every .S file takes its numbers from that header; none keeps a copy of its own.
#include <cstddef>

#include "arch/i386/bootinfo.h"
#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pcb.h"
#include "arch/i386/pmap.h"
#include "arch/i386/segments.h"
#include "arch/i386/trap.h"
#include "core/param.h"
#include "core/proc.h"

#define ASSYM(name, value)                                                        \
    __asm__ volatile(".pushsection .assym, \"\", @progbits\n\t"                    \
                     ".ascii \"@assym " #name " %c0\\n\"\n\t.popsection"           \
                     : : "i"(static_cast<int32_t>(value)))

// The frame of an entry from user mode fills the top of the ring-0 stack.
constexpr uint32_t UAREA_STACK_TOP = UAREA_ESP0 - sizeof(trap_frame);
static_assert(UAREA_STACK_TOP == 0x1fa8);

// Never called; `used` keeps it, and so its markers, in the object.
[[gnu::used]] static void assym_markers() {
    // Memory layout and page tables.
    ASSYM(KERNBASE, KERNBASE);
    ASSYM(USER_SPACE_END, USER_SPACE_END);
    ASSYM(PTE_V, PTE_V);
    ASSYM(PTE_W, PTE_W);
    ASSYM(PDSLOT_PTE, PDSLOT_PTE);
    ASSYM(PDSLOT_KERN, PDSLOT_KERN);
    ASSYM(NKPTP_BOOT, NKPTP_BOOT);
    ASSYM(ISA_HOLE_START, ISA_HOLE_START);
    ASSYM(ISA_HOLE_PAGES, (ISA_HOLE_END - ISA_HOLE_START) >> PAGE_SHIFT);
    ASSYM(BOOTINFO_AREA_SIZE, BOOTINFO_AREA_SIZE);
    ASSYM(UAREA_STACK_TOP, UAREA_STACK_TOP);

    // Selectors.
    ASSYM(GSEL_KCODE_SEL, GSEL_KCODE_SEL);
    ASSYM(GSEL_KDATA_SEL, GSEL_KDATA_SEL);

    // Error numbers of the user-access routines.
    ASSYM(EFAULT, EFAULT);
    ASSYM(ENAMETOOLONG, ENAMETOOLONG);

    // The pcb.
    ASSYM(PCB_CR3, offsetof(pcb, pcb_tss) + offsetof(i386tss, tss_cr3));
    ASSYM(PCB_ESP, offsetof(pcb, pcb_tss) + offsetof(i386tss, tss_esp));
    ASSYM(PCB_EBP, offsetof(pcb, pcb_tss) + offsetof(i386tss, tss_ebp));
    ASSYM(PCB_CR0, offsetof(pcb, pcb_cr0));
    ASSYM(PCB_CR2, offsetof(pcb, pcb_cr2));
    ASSYM(PCB_ONFAULT, offsetof(pcb, pcb_onfault));

    // The process record.
    ASSYM(P_FORW, offsetof(proc, p_forw));
    ASSYM(P_BACK, offsetof(proc, p_back));
    ASSYM(P_STAT, offsetof(proc, p_stat));
    ASSYM(P_ADDR, offsetof(proc, p_addr));
    ASSYM(P_MD_TSS_SEL, offsetof(proc, p_md) + offsetof(proc_md, md_tss_sel));
    ASSYM(SONPROC, SONPROC);

    // The trap frame, trap numbers and flags.
    ASSYM(TF_TRAPNO, offsetof(trap_frame, tf_trapno));
    ASSYM(TF_ERR, offsetof(trap_frame, tf_err));
    ASSYM(TF_CS, offsetof(trap_frame, tf_cs));
    ASSYM(TF_EFLAGS, offsetof(trap_frame, tf_eflags));
    ASSYM(T_PRIVINFLT, T_PRIVINFLT);
    ASSYM(T_BPTFLT, T_BPTFLT);
    ASSYM(T_ASTFLT, T_ASTFLT);
    ASSYM(T_PROTFLT, T_PROTFLT);
    ASSYM(T_TRCTRAP, T_TRCTRAP);
    ASSYM(T_PAGEFLT, T_PAGEFLT);
    ASSYM(T_ALIGNFLT, T_ALIGNFLT);
    ASSYM(T_DIVIDE, T_DIVIDE);
    ASSYM(T_NMI, T_NMI);
    ASSYM(T_OFLOW, T_OFLOW);
    ASSYM(T_BOUND, T_BOUND);
    ASSYM(T_DNA, T_DNA);
    ASSYM(T_DOUBLEFLT, T_DOUBLEFLT);
    ASSYM(T_FPOPFLT, T_FPOPFLT);
    ASSYM(T_TSSFLT, T_TSSFLT);
    ASSYM(T_SEGNPFLT, T_SEGNPFLT);
    ASSYM(T_STKFLT, T_STKFLT);
    ASSYM(T_RESERVED, T_RESERVED);
    ASSYM(PSL_I, PSL_I);
    ASSYM(PSL_NT, PSL_NT);

    // The interrupt-handler record.
    ASSYM(IH_ARG, offsetof(intr_handler, ih_arg));
    ASSYM(IH_COUNT, offsetof(intr_handler, ih_count));
    ASSYM(IH_NEXT, offsetof(intr_handler, ih_next));
}
