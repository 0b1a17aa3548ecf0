/*
 * The root file-system image, in the kernel's initialised (writable) data: md_root_size
 * holds its length in bytes, md_root_image its first byte. MD_ROOT_IMAGE_FILE names the
 * image built and checked by the host tools.
 */
        .section .data
        .balign 4
        .globl  md_root_size
        .type   md_root_size, @object
md_root_size:
        .long   md_root_image_end - md_root_image
        .size   md_root_size, 4

        .balign 16
        .globl  md_root_image
        .type   md_root_image, @object
md_root_image:
        .incbin MD_ROOT_IMAGE_FILE
md_root_image_end:
        .size   md_root_image, md_root_image_end - md_root_image
        .section .note.GNU-stack, "", @progbits
