/*
 * Hardware interrupt entry: one copy of the entry per ISA line, each with its line number,
 * controller ports, mask bit and end-of-interrupt value built in, plus its resume and recurse
 * entries and the common interrupt_return.
 *
 * Line entry (interrupt gate, interrupts off): save a trap frame (trap number 3, error 0),
 * mask the line at its controller and acknowledge it, count it; if cpl blocks the line, mark
 * it pending and return with the line still masked. Otherwise push cpl (the intr_frame),
 * raise to the line's mask, call the chain with interrupts on, unmask the line and leave
 * through interrupt_return, which restores the mask and runs whatever became unblocked.
 *
 * Resume entry: jumped to by interrupt_return on the frame already present; runs the chain.
 * Recurse entry: called by spl_lower_run_pending; builds an iret frame to its caller and
 * enters the line as if it had just interrupted.
 */
#include "arch/i386/assym.h"

#include "arch/i386/frame.inc"

        .macro  LINE n
        .if     \n < 8
        .set    mask_port, 0x21
        .set    cmd_port, 0x20
        .set    line_bit, 1 << \n
        .set    mask_byte, icu_mask_image
        .else
        .set    mask_port, 0xa1
        .set    cmd_port, 0xa0
        .set    line_bit, 1 << (\n - 8)
        .set    mask_byte, icu_mask_image + 1
        .endif

        .p2align 4
        .globl  line_entry\n
line_entry\n:
        pushl   $0
        pushl   $3
        FRAME_SAVE
        inb     $0x84, %al
        orb     $line_bit, mask_byte
        movb    mask_byte, %al
        outb    %al, $mask_port
        .if     \n < 8
        movb    $(0x60 + \n), %al
        outb    %al, $0x20
        .else
        movb    $(0x60 + \n - 8), %al
        outb    %al, $0xa0
        movb    $0x62, %al
        outb    %al, $0x20
        .endif
        incl    intr_vm_count
        testl   $(1 << \n), cpl
        jnz     line_blocked\n
line_run\n:
        pushl   cpl
        movl    line_masks + 4 * \n, %eax
        orl     %eax, cpl
        sti
        movl    line_handlers + 4 * \n, %ebx
        testl   %ebx, %ebx
        jz      line_stray\n
        incl    intr_counters + 4 * \n
1:      movl    IH_ARG(%ebx), %eax
        testl   %eax, %eax
        jnz     2f
        movl    %esp, %eax                      /* null argument: the intr_frame */
2:      pushl   %eax
        call    *(%ebx)
        addl    $4, %esp
        incl    IH_COUNT(%ebx)
        movl    IH_NEXT(%ebx), %ebx
        testl   %ebx, %ebx
        jnz     1b
line_done\n:
        cli
        inb     $0x84, %al
        andb    $(~line_bit & 0xff), mask_byte
        movb    mask_byte, %al
        outb    %al, $mask_port
        sti
        jmp     interrupt_return
line_stray\n:
        pushl   $\n
        call    isa_stray_intr
        addl    $4, %esp
        jmp     line_done\n
line_blocked\n:
        orl     $(1 << \n), pending_interrupts
        FRAME_EXIT

line_resume\n:
        cli
        jmp     line_run\n

line_recurse\n:
        popl    %eax                            /* the caller's return address */
        pushfl
        pushl   $GSEL_KCODE_SEL
        pushl   %eax
        cli
        jmp     line_entry\n
        .endm

        .text
        LINE 0
        LINE 1
        LINE 2
        LINE 3
        LINE 4
        LINE 5
        LINE 6
        LINE 7
        LINE 8
        LINE 9
        LINE 10
        LINE 11
        LINE 12
        LINE 13
        LINE 14
        LINE 15

/*
 * Stack: the interrupted cpl, then the trap frame. Runs every pending source the restored
 * mask allows, lowest bit first: lines through their resume entries (which come back here
 * on a fresh copy of the same frame), soft sources by call. Then delivers an asynchronous
 * system trap when returning to user mode with one requested.
 */
        .p2align 4
        .globl  interrupt_return
interrupt_return:
        popl    %eax
        movl    %eax, cpl
1:      movl    cpl, %eax
        notl    %eax
        andl    pending_interrupts, %eax
        jz      3f
        bsfl    %eax, %eax
        btrl    %eax, pending_interrupts
        jnc     1b                              /* another path took it first */
        cmpl    $16, %eax
        jae     2f
        jmp     *resume_table(, %eax, 4)
2:      call    *resume_table(, %eax, 4)
        jmp     1b
3:      FRAME_AST_LOOP 4f
4:      FRAME_EXIT

/* Bits that name no source. */
intr_nosource:
        ret

        .section .rodata
        .p2align 2
        .globl  line_entry_table
line_entry_table:
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        .long   line_entry\n
        .endr

        /* A word a pending bit: the lines' `kind` entries, 13 bits that name no source, then
         * the soft sources. */
        .macro  SOURCE_TABLE kind
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        .long   line_\kind\n
        .endr
        .rept   13
        .long   intr_nosource
        .endr
        .long   softintr_run_serial
        .long   softintr_run_net
        .long   softintr_run_clock
        .endm

        .globl  recurse_table
recurse_table:
        SOURCE_TABLE recurse

        .globl  resume_table
resume_table:
        SOURCE_TABLE resume
