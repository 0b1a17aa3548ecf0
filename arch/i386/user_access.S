/*
 * Copies between kernel and user space, user string copies, single fetches and stores.
 *
 * Every routine sets the current pcb's fault-recovery address before touching user memory;
 * trap resumes a failing access at that landing with the error in eax. The block copies
 * share one frame layout (esi, edi, then the saved recovery address) so that copy_fault can
 * unwind any of them. Copies move length/4 words with rep movsl, then the byte tail.
 */
#include "arch/i386/assym.h"

        .text

        /* Vectors: identifycpu points copy_to_user at the 486 routine on classes 1-3. */
        .globl  copy_to_user, copy_string_to_user
        .p2align 4
copy_to_user:
        jmp     *copyout_func
        .p2align 4
copy_string_to_user:
        jmp     *copyoutstr_func

        /*
         * The frame of the checked copies: esi, edi and the recovery address to restore on
         * the stack, `landing` as the pcb's recovery address, the arguments in esi, edi and
         * `len` (a register).
         */
        .macro  RECOVER_FRAME len
        pushl   %esi
        pushl   %edi
        pushl   $0                      /* recovery address to restore */
        movl    16(%esp), %esi
        movl    20(%esp), %edi
        movl    24(%esp), \len
        .endm

        .macro  RECOVER_ENTER landing, len
        RECOVER_FRAME \len
        movl    current_pcb, %eax
        movl    $\landing, PCB_ONFAULT(%eax)
        .endm

        .macro  COPY_ENTER
        RECOVER_ENTER copy_fault, %ecx
        .endm

        /* Fails with EFAULT unless [`user`, `user` + ecx) lies within user space. */
        .macro  USER_RANGE user
        movl    \user, %edx
        addl    %ecx, %edx
        jc      copy_efault
        cmpl    $USER_SPACE_END, %edx
        ja      copy_efault
        .endm

        /* Upward copy of ecx bytes from esi to edi, then success. */
        .macro  COPY_BODY
        movl    %ecx, %edx
        shrl    $2, %ecx
        cld
        rep movsl
        movl    %edx, %ecx
        andl    $3, %ecx
        rep movsb
        xorl    %eax, %eax
        jmp     copy_done
        .endm

        /* copy_from_user(user src, kernel dst, len): the same on every processor. */
        .globl  copy_from_user
        .p2align 4
copy_from_user:
        COPY_ENTER
        USER_RANGE %esi
        COPY_BODY

        /* copy_to_user_486(kernel src, user dst, len): the processor honours WP. */
        .globl  copy_to_user_486
        .p2align 4
copy_to_user_486:
        COPY_ENTER
        USER_RANGE %edi
        COPY_BODY

        /*
         * copy_to_user_386: supervisor writes ignore page protection, so each destination
         * page is made writable by hand first (copy-on-write, stack growth). The page loop
         * runs the fault handler with no recovery address: a kernel fault in there must
         * stop the system, not land in copy_fault on the handler's stack. copy_fault is
         * the landing only for the copy itself.
         */
        .globl  copy_to_user_386
        .p2align 4
copy_to_user_386:
        RECOVER_FRAME %ecx
        USER_RANGE %edi
        testl   %ecx, %ecx
        jz      copy_done_zero
        pushl   %ebx
        leal    -1(%edi, %ecx), %ebx
        andl    $~0xfff, %ebx           /* last page */
        movl    %edi, %edx
        andl    $~0xfff, %edx
1:      pushl   %edx
        pushl   $1
        pushl   %edx
        call    user_page_make_writable_386
        addl    $8, %esp
        popl    %edx
        testl   %eax, %eax
        jnz     2f
        cmpl    %ebx, %edx
        je      3f
        addl    $0x1000, %edx
        jmp     1b
2:      popl    %ebx
        jmp     copy_efault
3:      popl    %ebx
        movl    current_pcb, %eax
        movl    $copy_fault, PCB_ONFAULT(%eax)
        movl    24(%esp), %ecx
        COPY_BODY

        /* kernel_copy_checked(src, dst, len): both in the kernel, overlap allowed. */
        .globl  kernel_copy_checked
        .p2align 4
kernel_copy_checked:
        pushl   %esi
        pushl   %edi
        movl    current_pcb, %eax
        pushl   PCB_ONFAULT(%eax)
        movl    $copy_fault, PCB_ONFAULT(%eax)
        movl    16(%esp), %esi
        movl    20(%esp), %edi
        movl    24(%esp), %ecx
        movl    %edi, %eax
        subl    %esi, %eax
        cmpl    %ecx, %eax
        jb      1f
        COPY_BODY
1:      /* destination inside the source: copy downward, byte tail first */
        leal    -1(%esi, %ecx), %esi
        leal    -1(%edi, %ecx), %edi
        movl    %ecx, %edx
        andl    $3, %ecx
        std
        rep movsb
        subl    $3, %esi
        subl    $3, %edi
        movl    %edx, %ecx
        shrl    $2, %ecx
        rep movsl
        cld
        xorl    %eax, %eax
        jmp     copy_done

copy_done_zero:
        xorl    %eax, %eax
        jmp     copy_done
copy_efault:
        movl    $EFAULT, %eax
        /* fall into copy_fault */
        .globl  copy_fault
copy_fault:                             /* eax: the error */
copy_done:
        popl    %edx
        movl    current_pcb, %ecx
        movl    %edx, PCB_ONFAULT(%ecx)
        cld
        popl    %edi
        popl    %esi
        ret

        /*
         * User string copies. esi source, edi destination, edx the clamped maximum, ecx the
         * bytes left; the common exit stores edx - ecx into *done.
         * An address at or above the end of user space fails at once with nothing copied:
         * clamping the maximum to (end - address) would otherwise wrap.
         */
        .macro  STR_ENTER
        RECOVER_ENTER copystr_fault, %edx
        movl    %edx, %ecx
        .endm

        /* eax = the user address to clamp against */
        .macro  STR_CLAMP
        cmpl    $USER_SPACE_END, %eax
        jae     copystr_efault
        negl    %eax
        addl    $USER_SPACE_END, %eax         /* distance to the end of user space */
        cmpl    %eax, %edx
        jbe     1f
        movl    %eax, %edx
        movl    %eax, %ecx
1:
        .endm

        /* Copies bytes from esi to edi until ecx runs out or after a NUL, which goes to `nul`. */
        .macro  STR_BYTES nul
2:      lodsb
        stosb
        decl    %ecx
        testb   %al, %al
        jz      \nul
        testl   %ecx, %ecx
        jnz     2b
        .endm

        /* Stores edx - ecx, the bytes copied, through the done pointer (if any) and returns. */
        .macro  STR_DONE
        movl    24(%esp), %esi          /* done */
        testl   %esi, %esi
        jz      1f
        subl    %ecx, %edx
        movl    %edx, (%esi)
1:      popl    %edi
        popl    %esi
        ret
        .endm

        .macro  STR_LOOP user_reg
        cld
        jecxz   3f
        STR_BYTES 4f
3:      movl    $ENAMETOOLONG, %eax
        cmpl    $USER_SPACE_END, \user_reg
        jb      copystr_exit
        movl    $EFAULT, %eax
        jmp     copystr_exit
4:      xorl    %eax, %eax
        jmp     copystr_exit
        .endm

        .globl  copy_string_from_user
        .p2align 4
copy_string_from_user:
        STR_ENTER
        movl    %esi, %eax
        STR_CLAMP
        STR_LOOP %esi

        .globl  copy_string_to_user_486
        .p2align 4
copy_string_to_user_486:
        STR_ENTER
        movl    %edi, %eax
        STR_CLAMP
        STR_LOOP %edi

copystr_efault:
        movl    $EFAULT, %eax
copystr_fault:                          /* eax: the error */
copystr_exit:
        popl    %esi                    /* saved recovery address (scratch) */
        movl    current_pcb, %edi
        movl    %esi, PCB_ONFAULT(%edi)
        STR_DONE

        /* copy_string_kernel(src, dst, max, done): no range check, no recovery. */
        .globl  copy_string_kernel
        .p2align 4
copy_string_kernel:
        pushl   %esi
        pushl   %edi
        movl    12(%esp), %esi
        movl    16(%esp), %edi
        movl    20(%esp), %edx
        movl    %edx, %ecx
        cld
        movl    $ENAMETOOLONG, %eax
        jecxz   3f
        STR_BYTES 4f
        movl    $ENAMETOOLONG, %eax
        jmp     3f
4:      xorl    %eax, %eax
3:      STR_DONE

        /* A single fetch's or store's entry: the user address in edx, refused (-1) unless
         * `size` bytes there lie within user space. */
        .macro  SINGLE_ENTER name, size
        .globl  \name
        .p2align 4
\name:
        movl    4(%esp), %edx
        cmpl    $(USER_SPACE_END - \size), %edx
        ja      fetch_store_refuse
        .endm

        /* Single fetches: the value, or -1. */
        .macro  FETCH name, size, insn
        SINGLE_ENTER \name, \size
        movl    current_pcb, %ecx
        movl    $fetch_store_fault, PCB_ONFAULT(%ecx)
        \insn   (%edx), %eax
        movl    $0, PCB_ONFAULT(%ecx)
        ret
        .endm

        FETCH   fetch_user_word, 4, movl
        FETCH   fetch_user_short, 2, movzwl
        FETCH   fetch_user_byte, 1, movzbl

        /*
         * The interrupt-safe fetch and store may run in an interrupt handler on top of a
         * copy: they keep the interrupted routine's recovery address on the stack and put
         * it back on both exits (fetch_store_intr_fault pops it).
         */
        SINGLE_ENTER fetch_user_short_intr, 2
        movl    current_pcb, %ecx
        pushl   PCB_ONFAULT(%ecx)
        movl    $fetch_store_intr_fault, PCB_ONFAULT(%ecx)
        movzwl  (%edx), %eax
        popl    PCB_ONFAULT(%ecx)
        ret

        /* On a 386 the page's protection is checked by hand before a store (refused with -1
         * when the page cannot be made writable); then eax = the value, edx = the address. */
        .macro  STORE_CHECK_386 may_fault
        cmpl    $0, store_check_386
        je      1f
        pushl   $\may_fault
        pushl   %edx
        call    user_page_make_writable_386
        addl    $8, %esp
        testl   %eax, %eax
        jnz     fetch_store_refuse
        movl    4(%esp), %edx
1:      movl    8(%esp), %eax
        .endm

        /* Single stores: 0, or -1. */
        .macro  STORE name, size, reg
        SINGLE_ENTER \name, \size
        STORE_CHECK_386 1
        movl    current_pcb, %ecx
        movl    $fetch_store_fault, PCB_ONFAULT(%ecx)
        mov     \reg, (%edx)
        movl    $0, PCB_ONFAULT(%ecx)
        xorl    %eax, %eax
        ret
        .endm

        STORE   store_user_word, 4, %eax
        STORE   store_user_short, 2, %ax
        STORE   store_user_byte, 1, %al

        /* On a 386 a page that is not writable is refused at once: no fault handler here. */
        SINGLE_ENTER store_user_short_intr, 2
        STORE_CHECK_386 0
        movl    current_pcb, %ecx
        pushl   PCB_ONFAULT(%ecx)
        movl    $fetch_store_intr_fault, PCB_ONFAULT(%ecx)
        movw    %ax, (%edx)
        popl    PCB_ONFAULT(%ecx)
        xorl    %eax, %eax
        ret

        /* Two landings: trap tells the interrupt-safe one apart and never resolves its faults. */
        .globl  fetch_store_fault, fetch_store_intr_fault
        .p2align 4
fetch_store_intr_fault:                 /* the interrupted recovery address on top */
        movl    current_pcb, %ecx
        popl    PCB_ONFAULT(%ecx)
        movl    $-1, %eax
        ret
        .p2align 4
fetch_store_fault:
        movl    current_pcb, %ecx
        movl    $0, PCB_ONFAULT(%ecx)
fetch_store_refuse:
        movl    $-1, %eax
        ret

        /* fill_words(16-bit value, dst, count) */
        .globl  fill_words
        .p2align 4
fill_words:
        pushl   %edi
        movl    8(%esp), %eax
        movl    12(%esp), %edi
        movl    16(%esp), %ecx
        cld
        rep stosw
        popl    %edi
        ret

        /*
         * Signal trampoline (user code, copied to the top of every user stack): the signal
         * frame is at esp: signal, code, context address, handler, then the context at +16.
         */
        .section .rodata
        .globl  signal_trampoline, signal_trampoline_end
signal_trampoline:
        call    *12(%esp)
        leal    16(%esp), %eax
        pushl   %eax
        pushl   %eax
        movl    $295, %eax
        int     $0x80
        movl    $1, %eax
        int     $0x80
signal_trampoline_end:
        .if     signal_trampoline_end - signal_trampoline != 24
        .error  "the signal trampoline must be 24 bytes"
        .endif
