/*
 * Exception entries and the common trap path.
 *
 * Every vector pushes an error code (the processor's, or 0) and a trap number, then
 * trap_common saves the rest of a trap_frame and calls trap(frame). On the way out, while an
 * AST is pending and the frame returns to user mode, trap runs again with trap number 3.
 * The return path's iret and segment pops are recognised by trap's fault recovery: a fault
 * there re-enters through resume_iret / resume_pop_* so that the user gets a signal.
 */
#include "arch/i386/assym.h"

#include "arch/i386/frame.inc"

        /* A vector without a hardware error code pushes 0 first. */
        .macro  TRAP_NOERR name, num
        .p2align 4
\name:
        pushl   $0
        pushl   $\num
        jmp     trap_common
        .endm
        .macro  TRAP_ERR name, num
        .p2align 4
\name:
        pushl   $\num
        jmp     trap_common
        .endm

        .text
        TRAP_NOERR Xdiv,  T_DIVIDE
        TRAP_NOERR Xdbg,  T_TRCTRAP
        TRAP_NOERR Xnmi,  T_NMI
        TRAP_NOERR Xbpt,  T_BPTFLT
        TRAP_NOERR Xofl,  T_OFLOW
        TRAP_NOERR Xbnd,  T_BOUND
        TRAP_NOERR Xill,  T_PRIVINFLT
        TRAP_ERR   Xdble, T_DOUBLEFLT
        TRAP_NOERR Xfpusegm, T_FPOPFLT
        TRAP_ERR   Xtss,  T_TSSFLT
        TRAP_ERR   Xmissing, T_SEGNPFLT
        TRAP_ERR   Xstk,  T_STKFLT
        TRAP_ERR   Xprot, T_PROTFLT
        TRAP_ERR   Xalign, T_ALIGNFLT
        TRAP_NOERR Xrsvd, T_RESERVED

        /* Device not available: the floating-point unit's hook first. */
        .p2align 4
Xdna:
        pushl   $0
        pushl   $T_DNA
        FRAME_SAVE
        pushl   curproc
        call    *npxdna_func
        addl    $4, %esp
        testl   %eax, %eax
        jz      calltrap
        FRAME_EXIT

        /*
         * Page fault, through an interrupt gate: CR2 goes into the pcb before anything can
         * interrupt (an interrupt handler's own fault would replace it); trap takes it from
         * there and enables interrupts again. A supervisor-mode fault on the read-only IDT
         * alias's gate of vector 6 is the processor failing to deliver an invalid-opcode
         * trap: report it as one, with interrupts as they were.
         */
        .p2align 4
Xpage:
        pushl   $T_PAGEFLT
        FRAME_SAVE
        movl    %cr2, %eax
        movl    current_pcb, %ecx
        movl    %eax, PCB_CR2(%ecx)
        testl   $4, TF_ERR(%esp)
        jnz     calltrap
        subl    idt_alias, %eax
        cmpl    $0x30, %eax
        jne     calltrap
        movl    $T_PRIVINFLT, TF_TRAPNO(%esp)
        testl   $PSL_I, TF_EFLAGS(%esp)
        jz      calltrap
        sti
        jmp     calltrap

        /* Spurious vector 15 (the master controller's line 7 before it is programmed). */
        .p2align 4
Xintrspurious:
        iret

        /* Floating-point error through exception 16. */
        .p2align 4
Xfpu:
        pushl   $0
        pushl   $T_ASTFLT
        FRAME_SAVE
        pushl   cpl                     /* an intr_frame: the mask, then the trap frame */
        pushl   %esp
        call    npxintr
        addl    $8, %esp
        FRAME_EXIT

        .p2align 4
        .globl  trap_common, calltrap, trap_return
trap_common:
        FRAME_SAVE
calltrap:
        pushl   %esp
        call    trap
        addl    $4, %esp
trap_return:
        /* Run pending ASTs before going back to user mode. */
        FRAME_AST_LOOP 2f, T_ASTFLT
2:
        .globl  trap_pop_gs, trap_pop_fs, trap_pop_es, trap_pop_ds, trap_iret
trap_pop_gs:
        popl    %gs
trap_pop_fs:
        popl    %fs
trap_pop_es:
        popl    %es
trap_pop_ds:
        popl    %ds
        FRAME_POP_REGS
        addl    $8, %esp
trap_iret:
        iret

        /*
         * Re-entries after a fault in the return path: the user's frame is still on the
         * stack; complete it as a protection fault so the user gets a signal.
         */
        .globl  resume_iret, resume_pop_ds, resume_pop_es, resume_pop_fs, resume_pop_gs
resume_iret:
        pushl   $0
        pushl   $T_PROTFLT
        jmp     trap_common
resume_pop_ds:
        pushl   %es
        movl    $GSEL_KDATA_SEL, %eax
        movw    %ax, %es
resume_pop_es:
        pushl   %fs
        movl    $GSEL_KDATA_SEL, %eax
        movw    %ax, %fs
resume_pop_fs:
        pushl   %gs
        movl    $GSEL_KDATA_SEL, %eax
        movw    %ax, %gs
resume_pop_gs:
        FRAME_LOAD_KSEGS
        movl    $T_PROTFLT, TF_TRAPNO(%esp)
        jmp     calltrap

        .section .rodata
        .p2align 2
        .globl  trap_entry_table
trap_entry_table:
        .long   Xdiv, Xdbg, Xnmi, Xbpt, Xofl, Xbnd, Xill, Xdna
        .long   Xdble, Xfpusegm, Xtss, Xmissing, Xstk, Xprot, Xpage, Xintrspurious
        .long   Xfpu, Xalign, Xrsvd, Xrsvd, Xrsvd, Xrsvd, Xrsvd, Xrsvd
        .long   Xrsvd, Xrsvd, Xrsvd, Xrsvd, Xrsvd, Xrsvd, Xrsvd, Xrsvd
