// The OS-identification note the kernel requires of every program: name "Mirast" with its
// zero byte (7 bytes, padded to 8), a 4-byte description, type 1. The linker script puts it
// first in the program's note segment.
    .section .note.mirast, "a", @note
    .balign 4
    .long 7
    .long 4
    .long 1
    .asciz "Mirast"
    .balign 4
    .long 0

    .section .note.GNU-stack, "", @progbits
