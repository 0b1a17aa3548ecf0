/* The stand-in loader: linked and loaded at 16 MB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS
{
    . = 0x1000000;
    loader_begin = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    loader_end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
