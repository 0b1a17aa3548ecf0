/*
 * Exception entry for the bring-up kernel: every one of the 32 exception vectors pushes a
 * uniform frame and calls early_trap, which reports the fault instead of letting the
 * processor reset silently.
 */
        .text
        .macro  vector num, has_error
        .globl  early_vector\num
early_vector\num:
        .if     \has_error == 0
        pushl   $0
        .endif
        pushl   $\num
        jmp     early_trap_common
        .endm

        vector 0, 0
        vector 1, 0
        vector 2, 0
        vector 3, 0
        vector 4, 0
        vector 5, 0
        vector 6, 0
        vector 7, 0
        vector 8, 1
        vector 9, 0
        vector 10, 1
        vector 11, 1
        vector 12, 1
        vector 13, 1
        vector 14, 1
        vector 15, 0
        vector 16, 0
        vector 17, 1
        vector 18, 0
        vector 19, 0
        vector 20, 0
        vector 21, 0
        vector 22, 0
        vector 23, 0
        vector 24, 0
        vector 25, 0
        vector 26, 0
        vector 27, 0
        vector 28, 0
        vector 29, 0
        vector 30, 0
        vector 31, 0

early_trap_common:
        pushal
        pushl   %esp
        call    early_trap
1:      hlt
        jmp     1b

        .section .rodata
        .align  4
        .globl  early_vectors
early_vectors:
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .long   early_vector\n
        .endr
