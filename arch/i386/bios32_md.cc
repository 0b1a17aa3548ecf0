// The far call into the BIOS32 directory: a flat 32-bit code segment, registers in and out.
//
// Rules:
// - Called with the kernel's segments loaded; the BIOS code runs on the caller's stack.
#include "arch/i386/bios32.h"

void bios32_call(const bios32_far_ptr* entry, bios32_regs* regs) {
    uint32_t a = regs->eax, b = regs->ebx, c, d;
    __asm__ volatile("lcall *(%%edi)"
                     : "+a"(a), "+b"(b), "=c"(c), "=d"(d)
                     : "D"(entry)
                     : "memory", "cc");
    *regs = {a, b, c, d};
}
