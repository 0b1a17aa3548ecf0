// Program entry. The kernel starts a program with esp at argc, followed by the argument
// pointers, a null pointer, the environment pointers, a null pointer and the auxiliary
// vector. _start hands that address to the C start-up with a 16-byte aligned stack.
    .text
    .globl _start
    .type _start, @function
_start:
    xorl %ebp, %ebp
    movl %esp, %eax
    andl $-16, %esp
    subl $12, %esp
    pushl %eax
    call ulib_start
    hlt
    .size _start, . - _start

    .section .note.GNU-stack, "", @progbits
