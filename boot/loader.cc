// Stand-in boot loader: takes the kernel ELF from Multiboot module 0, copies its loadable
// segments to their physical addresses, zeroes the rest of each segment, builds the
// boot-information list and enters the kernel's first byte with the six hand-off words.
// Anything wrong with what it was given stops it with a message on the screen (and on the
// emulator's debug port).
#include <cstdint>

#include "boot/bootinfo_build.h"
#include "boot/elf32.h"
#include "boot/kernel_image.h"
#include "boot/multiboot.h"

extern "C" {
extern char loader_begin[], loader_end[];
[[noreturn]] void enter_kernel(uint32_t entry, uint32_t flags, uint32_t list, uint32_t ext_kb,
                               uint32_t base_kb);
[[noreturn]] void loader_main(uint32_t magic, const multiboot_info* mbi);
}

namespace {

bootinfo_builder builder;
int screen_pos;

void putc(char c) {
    __asm__ volatile("outb %0, $0xe9" : : "a"(c));
    auto* screen = reinterpret_cast<volatile uint16_t*>(0xb8000);
    if (c == '\n') {
        screen_pos = (screen_pos / 80 + 1) * 80;
    } else {
        screen[screen_pos++] = static_cast<uint16_t>(0x0700 | static_cast<uint8_t>(c));
    }
    if (screen_pos >= 80 * 25) screen_pos = 0;
}

void puts(const char* s) { while (*s) putc(*s++); }

void puthex(uint32_t v) {
    puts("0x");
    for (int i = 28; i >= 0; i -= 4) putc("0123456789abcdef"[(v >> i) & 0xf]);
}

[[noreturn]] void stop(const char* why) {
    puts("loader: ");
    puts(why);
    puts("; halted\n");
    for (;;) __asm__ volatile("cli; hlt");
}

void copy(uint8_t* dst, const uint8_t* src, uint32_t n) {
    if (dst < src) {
        while (n--) *dst++ = *src++;
    } else {
        dst += n;
        src += n;
        while (n--) *--dst = *--src;
    }
}

// Skips the first word of a Multiboot command line: it is the image's own name.
const char* after_first_word(const char* s) {
    while (*s == ' ') ++s;
    while (*s && *s != ' ') ++s;
    return s;
}

}  // namespace

void loader_main(uint32_t magic, const multiboot_info* mbi) {
    for (int i = 0; i < 80 * 25; ++i) reinterpret_cast<volatile uint16_t*>(0xb8000)[i] = 0x0720;
    if (magic != MULTIBOOT_BOOTLOADER_MAGIC) stop("not started by a Multiboot loader");
    if (!(mbi->flags & MBI_MEMORY)) stop("no memory sizes in the Multiboot information");
    if (!(mbi->flags & MBI_MODS) || mbi->mods_count < 1)
        stop("no kernel module (give the kernel ELF as module 0)");

    int flags = 0;
    if (mbi->flags & MBI_CMDLINE) {
        const char* bad = nullptr;
        flags = parse_boot_flags(after_first_word(reinterpret_cast<const char*>(mbi->cmdline)), &bad);
        if (flags < 0) {
            puts("loader: unknown option: ");
            while (*bad && *bad != ' ') putc(*bad++);
            putc('\n');
            stop("options are -a (ask for the root device) and -s (single user)");
        }
    }

    auto* mod = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
    if (mod->mod_end <= mod->mod_start) stop("kernel module is empty");
    auto* image = reinterpret_cast<const uint8_t*>(mod->mod_start);
    uint32_t size = mod->mod_end - mod->mod_start;
    uint32_t mem_top = 0x100000 + mbi->mem_upper * 1024;
    // Segments go below the loader; the module itself lies above it.
    uint32_t limit = reinterpret_cast<uint32_t>(loader_begin);
    if (mem_top < limit) limit = mem_top;
    kernel_plan plan;
    if (const char* why = kernel_image_check(image, size, 0x100000, limit, &plan)) stop(why);

    auto* eh = reinterpret_cast<const Elf32_Ehdr*>(image);
    auto* ph = reinterpret_cast<const Elf32_Phdr*>(image + eh->e_phoff);
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        const Elf32_Phdr& p = ph[i];
        if (p.p_type != PT_LOAD || p.p_memsz == 0) continue;
        auto* dst = reinterpret_cast<uint8_t*>(p.p_paddr);
        copy(dst, image + p.p_offset, p.p_filesz);
        for (uint32_t j = p.p_filesz; j < p.p_memsz; ++j) dst[j] = 0;
    }

    uint32_t dropped = bootinfo_build(builder, *mbi);
    if (dropped) {
        puts("loader: memory map entries dropped: ");
        puthex(dropped);
        putc('\n');
    }
    enter_kernel(plan.entry_phys, static_cast<uint32_t>(flags),
                 reinterpret_cast<uint32_t>(&builder.list), mbi->mem_upper, mbi->mem_lower);
}
