// Kernel ELF image checks of the stand-in loader.
#include "boot/kernel_image.h"

#include "boot/elf32.h"

// Validates in dependency order: the file header, then the bounds of the program header table,
// then each segment, then the entry. Each check makes the reads after it valid, and *plan is
// written only when all have passed.
const char* kernel_image_check(const uint8_t* image, uint32_t size, uint32_t min_phys,
                               uint32_t max_phys, kernel_plan* plan) {
    if (size < sizeof(Elf32_Ehdr)) return "kernel module too small for an ELF header";
    auto* eh = reinterpret_cast<const Elf32_Ehdr*>(image);
    if (eh->e_ident[0] != 0x7f || eh->e_ident[1] != 'E' || eh->e_ident[2] != 'L' || eh->e_ident[3] != 'F')
        return "kernel module is not an ELF file";
    if (eh->e_ident[4] != 1 || eh->e_ident[5] != 1) return "kernel is not 32-bit little-endian ELF";
    if (eh->e_type != ET_EXEC || eh->e_machine != EM_386) return "kernel is not an i386 executable";
    if (eh->e_phentsize != sizeof(Elf32_Phdr) || eh->e_phnum == 0) return "kernel has no program headers";
    // The product is formed in 64 bits, and e_phoff is compared first so that the subtraction
    // cannot wrap.
    if (eh->e_phoff > size || uint64_t(eh->e_phnum) * sizeof(Elf32_Phdr) > size - eh->e_phoff)
        return "kernel program headers lie outside the module";
    auto* ph = reinterpret_cast<const Elf32_Phdr*>(image + eh->e_phoff);
    uint32_t low = 0xffffffff, high = 0, entry_phys = 0;
    bool entry_found = false;
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        const Elf32_Phdr& p = ph[i];
        if (p.p_type != PT_LOAD || p.p_memsz == 0) continue;
        if (p.p_filesz > p.p_memsz) return "kernel segment larger in the file than in memory";
        // Comparing against the remaining size avoids the overflow that p_offset + p_filesz could
        // have.
        if (p.p_offset > size || p.p_filesz > size - p.p_offset) return "kernel segment lies outside the module";
        // In 64 bits, a segment reaching past 4 GB fails the max_phys test instead of wrapping to
        // a small end.
        uint64_t end = uint64_t(p.p_paddr) + p.p_memsz;
        if (p.p_paddr < min_phys || end > max_phys) return "kernel segment outside usable memory";
        if (p.p_paddr < low) low = p.p_paddr;
        if (end > high) high = static_cast<uint32_t>(end);
        // The entry is a virtual address. For p_vaddr 0xc0100000, p_paddr 0x100000 and entry
        // 0xc0100000, entry_phys becomes 0x100000.
        if (eh->e_entry >= p.p_vaddr && eh->e_entry - p.p_vaddr < p.p_memsz) {
            entry_phys = p.p_paddr + (eh->e_entry - p.p_vaddr);
            entry_found = true;
        }
    }
    // A segment that was accepted has a nonzero size and so a nonzero end; high is 0 only if none
    // was.
    if (high == 0) return "kernel has no loadable segment";
    if (!entry_found) return "kernel entry lies in no loadable segment";
    if (entry_phys != low) return "kernel entry is not its first byte";
    plan->entry_phys = entry_phys;
    plan->low = low;
    plan->high = high;
    return nullptr;
}
