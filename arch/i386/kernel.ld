/* The kernel image: linked at 0xc0100000, loaded at physical 0x100000, entry first. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_entry)

KERNBASE = 0xc0000000;

SECTIONS
{
    . = 0xc0100000;
    kernel_text = .;
    .text : AT(ADDR(.text) - KERNBASE) {
        KEEP(*(.text.entry))
        *(.text .text.*)
    }
    etext = .;
    .rodata : AT(ADDR(.rodata) - KERNBASE) {
        *(.rodata .rodata.*)
    }
    /* Text and read-only data end on a page boundary: the entry code maps every page below
       the start of the writable data read-only. */
    . = ALIGN(4096);
    kernel_data_start = .;
    .data : AT(ADDR(.data) - KERNBASE) {
        *(.data .data.*)
        . = ALIGN(4);
        ktest_table_start = .;
        KEEP(*(.ktests))
        ktest_table_end = .;
        . = ALIGN(4);
        test_hooks_start = .;
        KEEP(*(.test_hooks))
        test_hooks_end = .;
    }
    edata = .;
    .bss : AT(ADDR(.bss) - KERNBASE) {
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(4);
    end = .;
    _end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
