/*
 * Stand-in boot loader: Multiboot header and entry. The emulator loads this image at 16 MB
 * and the kernel ELF as module 0.
 */
#define MB_MAGIC        0x1badb002
#define MB_FLAGS        0x00000003      /* page-align modules, give memory information */

        .section .multiboot, "a"
        .align  4
        .long   MB_MAGIC
        .long   MB_FLAGS
        .long   -(MB_MAGIC + MB_FLAGS)

        .text
        .globl  loader_start
loader_start:
        cli
        movl    $loader_stack_top, %esp
        pushl   $0
        popfl
        pushl   %ebx                    /* Multiboot information block */
        pushl   %eax                    /* Multiboot magic */
        call    loader_main
1:      hlt
        jmp     1b

        /* enter_kernel(entry, flags, list): the six words, then a call into the kernel. */
        .globl  enter_kernel
enter_kernel:
        movl    4(%esp), %eax           /* entry */
        movl    8(%esp), %ebx           /* boot flags */
        movl    12(%esp), %ecx          /* boot-information list */
        movl    16(%esp), %edx          /* extended memory KB */
        movl    20(%esp), %esi          /* base memory KB */
        movl    $loader_stack_top, %esp
        pushl   %esi
        pushl   %edx
        pushl   $0                      /* symbol table end */
        pushl   %ecx
        pushl   $0                      /* boot device */
        pushl   %ebx
        call    *%eax
2:      hlt
        jmp     2b

        .bss
        .align  16
        .space  16384
loader_stack_top:
