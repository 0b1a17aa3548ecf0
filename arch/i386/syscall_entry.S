/*
 * System-call entries: software interrupt 0x80 (a trap gate of privilege 3) and the far call
 * through the call gate of every local descriptor table. Both build a trap frame with trap
 * number 3 and, as error code, the length of the instruction that entered, call the
 * process's handler through syscall_dispatch and leave through trap_return, which runs
 * pending ASTs before going back to user mode.
 */
#include "arch/i386/assym.h"

#include "arch/i386/frame.inc"

        .text
        .p2align 4
        .globl  syscall_int80_entry
        .type   syscall_int80_entry, @function
syscall_int80_entry:
        pushl   $2                      /* int $0x80 is two bytes */
        pushl   $T_ASTFLT
        FRAME_SAVE
        jmp     syscall_common
        .size   syscall_int80_entry, . - syscall_int80_entry

/*
 * The call gate copies one argument word; EFLAGS goes over it, so that the frame has the
 * iret layout eip, cs, eflags, esp, ss. A traced caller traps after the first instruction:
 * the trap handler knows syscall_lcall_entry_next and stops tracing the kernel there.
 * Unlike a trap gate, the call gate leaves every flag as the caller had it, and a program
 * may set the nested-task flag with popf: the kernel clears it, or its iret would be a
 * return to the task in the TSS's back link (the frame keeps the caller's value).
 */
        .p2align 4
        .globl  syscall_lcall_entry, syscall_lcall_entry_next
        .type   syscall_lcall_entry, @function
syscall_lcall_entry:
        pushfl
syscall_lcall_entry_next:
        popl    8(%esp)                 /* the address is taken after the pop */
        pushfl
        andl    $~PSL_NT, (%esp)
        popfl
        pushl   $7                      /* lcall $sel, $off is seven bytes */
        pushl   $T_ASTFLT
        FRAME_SAVE
syscall_common:
        pushl   %esp
        call    syscall_dispatch
        addl    $4, %esp
        jmp     trap_return
        .size   syscall_lcall_entry, . - syscall_lcall_entry

        .section .note.GNU-stack, "", @progbits
