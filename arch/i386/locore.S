/*
 * Kernel entry: the first byte of the image.
 *
 * The loader jumps here in 32-bit protected mode, flat segments, paging off, with the boot
 * flags, boot device, boot-information list, symbol-table end and the BIOS extended and base
 * memory sizes on the stack. Until paging is on every data reference uses the physical
 * address (linked address - KERNBASE). Interrupts stay off throughout.
 */
#include "arch/i386/assym.h"
#define RELOC(x)        ((x) - KERNBASE)

        /* Zero flag clear when EFLAGS bit `bit` can be toggled; the flags are put back. Uses
         * eax and ecx. */
        .macro  FLAG_TOGGLES bit
        pushfl
        popl    %eax
        movl    %eax, %ecx
        xorl    $\bit, %eax
        pushl   %eax
        popfl
        pushfl
        popl    %eax
        xorl    %ecx, %eax
        pushl   %ecx
        popfl
        testl   $\bit, %eax
        .endm

        .section .text.entry, "ax"
        .globl  kernel_entry
        .type   kernel_entry, @function
kernel_entry:
        /* 1. BIOS warm-boot flag: a later reset skips the memory test. */
        movw    $0x1234, 0x472

        /* 2. Boot flags. */
        movl    4(%esp), %eax
        movl    %eax, RELOC(boot_flags)

        /* 3. Copy the boot-information records that fit into bootinfo_area. */
        movl    12(%esp), %eax
        testl   %eax, %eax
        jz      2f
        pushl   %eax
        pushl   $RELOC(bootinfo_area)
        call    bootinfo_copy                   /* position-independent: no globals */
        addl    $8, %esp
2:
        /* 4. Symbol table end and the BIOS memory sizes (values set in the image win). */
        movl    16(%esp), %eax
        testl   %eax, %eax
        jz      4f
        addl    $KERNBASE, %eax
4:      movl    %eax, RELOC(symbols_end)
        cmpl    $0, RELOC(bios_extended_memory)
        jne     5f
        movl    20(%esp), %eax
        movl    %eax, RELOC(bios_extended_memory)
5:      cmpl    $0, RELOC(bios_base_memory)
        jne     6f
        movl    24(%esp), %eax
        movl    %eax, RELOC(bios_base_memory)
6:
        /* 5. Clean flags; fs and gs null. */
        pushl   $2
        popfl
        xorl    %eax, %eax
        movw    %ax, %fs
        movw    %ax, %gs

        /* 6. Classify the processor. */
        FLAG_TOGGLES 0x40000                    /* can the alignment-check flag toggle? */
        jnz     try486
        /* A 386; a NexGen 586 leaves the zero flag alone in a division. */
        movl    $0x5555, %eax
        xorl    %edx, %edx
        movl    $2, %ecx
        cmpl    %edx, %edx                      /* zero flag set */
        divl    %ecx
        jnz     is386
        movl    $6, RELOC(cpu_type)
        jmp     cpu_done
is386:  movl    $1, RELOC(cpu_type)
        jmp     cpu_done

try486: FLAG_TOGGLES 0x200000                   /* can the identification flag toggle? */
        jnz     try_cpuid
        /* A 486 class without CPUID; Cyrix parts keep the flags over a division. */
        movl    $3, RELOC(cpu_type)
        movl    $0x5555, %eax
        xorl    %edx, %edx
        movl    $2, %ecx
        clc
        divl    %ecx
        jc      cpu_done
        movl    $5, RELOC(cpu_type)
        movl    $0xffffffff, %eax
        xorl    %edx, %edx
        movl    $4, %ecx
        xorl    %ebx, %ebx
        cmpl    %ebx, %ebx
        pushfl
        divl    %ecx
        pushfl
        popl    %eax
        popl    %ebx
        xorl    %ebx, %eax
        testl   $0x8d5, %eax
        jnz     cpu_done
        movl    $4, RELOC(cpu_type)             /* Cyrix 486DLC: set configuration bits */
        wbinvd
        movb    $0xc0, %al
        outb    %al, $0x22
        inb     $0x23, %al
        orb     $0x22, %al
        movb    %al, %ah
        movb    $0xc0, %al
        outb    %al, $0x22
        movb    %ah, %al
        outb    %al, $0x23
        wbinvd
        jmp     cpu_done

try_cpuid:
        xorl    %eax, %eax
        cpuid
        movl    %eax, RELOC(cpuid_level)
        movl    %ebx, RELOC(cpu_vendor_string)
        movl    %edx, RELOC(cpu_vendor_string) + 4
        movl    %ecx, RELOC(cpu_vendor_string) + 8
        movl    $0, RELOC(cpu_vendor_string) + 12
        testl   %eax, %eax
        jz      cpu_done
        movl    $1, %eax
        cpuid
        movl    %eax, RELOC(cpu_signature)
        movl    %edx, RELOC(cpu_feature)
        andl    $0xff, %ebx
        movl    %ebx, RELOC(cpu_brand_id)
cpu_done:
        /* 7. A temporary stack inside the initialised data. */
        movl    $RELOC(tmpstk), %esp

        /* 8. F: the first page at or above the end of the bss. Zero up to the end of the
         *    kernel page tables. */
        movl    $RELOC(_end), %edi
        movl    %edi, %esi
        addl    $0xfff, %esi
        andl    $~0xfff, %esi                   /* esi = F */
        leal    (0x3000 + NKPTP_BOOT * 0x1000)(%esi), %ecx
        subl    %edi, %ecx
        xorl    %eax, %eax
        cld
        rep stosb

        /* 9. Kernel page tables at F + 0x3000, indexed by physical page number. */
        leal    0x3000(%esi), %ebx              /* ebx = first kernel page table */
        movl    $0x100000, %eax                 /* text and read-only data: read-only */
        movl    $RELOC(kernel_data_start), %ecx
        andl    $~0xfff, %ecx
7:      cmpl    %ecx, %eax
        jae     8f
        movl    %eax, %edx
        orl     $PTE_V, %edx
        movl    %eax, %edi
        shrl    $12, %edi
        movl    %edx, (%ebx, %edi, 4)
        addl    $0x1000, %eax
        jmp     7b
8:      leal    (NKPTP_BOOT * 0x1000)(%ebx), %ecx   /* data, bss, bootstrap area */
9:      cmpl    %ecx, %eax
        jae     10f
        movl    %eax, %edx
        orl     $PTE_V | PTE_W, %edx
        movl    %eax, %edi
        shrl    $12, %edi
        movl    %edx, (%ebx, %edi, 4)
        addl    $0x1000, %eax
        jmp     9b
10:     movl    %eax, %edi                      /* ISA hole window right after */
        shrl    $12, %edi
        leal    (%ebx, %edi, 4), %edi
        movl    $ISA_HOLE_START | PTE_V | PTE_W, %edx
        movl    $ISA_HOLE_PAGES, %ecx
11:     movl    %edx, (%edi)
        addl    $4, %edi
        addl    $0x1000, %edx
        loop    11b
        /* Page directory at F: identity and kernel slots, and the recursive slot. */
        movl    %ebx, %eax
        orl     $PTE_V | PTE_W, %eax
        xorl    %ecx, %ecx
12:     movl    %eax, (%esi, %ecx, 4)
        movl    %eax, (PDSLOT_KERN * 4)(%esi, %ecx, 4)
        addl    $0x1000, %eax
        incl    %ecx
        cmpl    $NKPTP_BOOT, %ecx
        jb      12b
        movl    %esi, %eax
        orl     $PTE_V | PTE_W, %eax
        movl    %eax, (PDSLOT_PTE * 4)(%esi)

        /* 10. Paging on; the coprocessor stays "emulated" until it is found. */
        movl    %esi, RELOC(bootstrap_page_directory)
        movl    %esi, %cr3
        movl    %cr0, %eax
        orl     $0x8000002f, %eax
        movl    %eax, %cr0

        /* 11. Continue at the linked address. */
        movl    $begin_high, %eax
        jmp     *%eax
begin_high:
        /* 12. Drop the identity map. */
        leal    KERNBASE(%esi), %edi
        xorl    %eax, %eax
        movl    $NKPTP_BOOT, %ecx
        rep stosl
        movl    %cr3, %eax
        movl    %eax, %cr3

        /* 13. The ISA hole window, process 0's u-area and stack. */
        leal    (KERNBASE + 0x3000 + NKPTP_BOOT * 0x1000)(%esi), %eax
        movl    %eax, isa_hole_va
        leal    (KERNBASE + 0x1000)(%esi), %eax
        movl    %eax, proc0_uarea
        leal    UAREA_STACK_TOP(%eax), %esp
        movl    %esi, PCB_CR3(%eax)
        xorl    %ebp, %ebp

        /* 14. Machine start-up, then the machine-independent start-up. */
        leal    (0x3000 + NKPTP_BOOT * 0x1000)(%esi), %eax
        pushl   %eax
        call    init386
        addl    $4, %esp
        call    main
13:     hlt
        jmp     13b
        .size   kernel_entry, . - kernel_entry

/*
 * void load_gdt(const region_descriptor* rd): loads the GDT register from rd and reloads
 * every segment register from the new table: the data segments with selector 0x10, cs with
 * 0x08 by a far return to the caller.
 */
        .globl  load_gdt
        .type   load_gdt, @function
        .p2align 4
load_gdt:
        movl    4(%esp), %eax
        lgdt    (%eax)
        movl    $0x10, %eax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        popl    %eax                            /* the return address */
        pushl   $0x08
        pushl   %eax
        lret
        .size   load_gdt, . - load_gdt

        .data
        .align  4
        .globl  boot_flags, symbols_end, bios_extended_memory, bios_base_memory
        .globl  cpu_type, cpuid_level, cpu_vendor_string, cpu_signature, cpu_feature
        .globl  cpu_brand_id, bootstrap_page_directory, isa_hole_va, proc0_uarea
boot_flags:             .long 0
symbols_end:            .long 0
bios_extended_memory:   .long 0
bios_base_memory:       .long 0
cpu_type:               .long 0
cpuid_level:            .long -1
cpu_vendor_string:      .fill 16, 1, 0
cpu_signature:          .long 0
cpu_feature:            .long 0
cpu_brand_id:           .long 0
bootstrap_page_directory: .long 0
isa_hole_va:            .long 0
proc0_uarea:            .long 0
        .fill   1024, 4, 0                      /* temporary stack */
tmpstk:
