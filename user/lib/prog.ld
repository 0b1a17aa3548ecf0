/* User programs: static ELF32 with two loadable segments (text with the headers and the
   note, then data and bss) and a note segment whose first note identifies the system. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

PHDRS {
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    data PT_LOAD FLAGS(6);
    note PT_NOTE FLAGS(4);
}

SECTIONS {
    . = 0x08048000 + SIZEOF_HEADERS;
    .note.mirast : { KEEP(*(.note.mirast)) } :text :note
    .text : { *(.text.startup .text.startup.*) *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) } :text
    .init_array : {
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*))) KEEP(*(.init_array))
        PROVIDE_HIDDEN(__init_array_end = .);
    } :text
    . = ALIGN(0x1000);
    .data : { *(.data .data.*) } :data
    .bss : { *(.bss .bss.*) *(COMMON) } :data
    . = ALIGN(4);
    _end = .;
    PROVIDE(end = .);
    /DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame*) *(.gnu.*) *(.interp) *(.dynamic) }
}
