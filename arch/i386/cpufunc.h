// The one interface to port I/O, control registers, CPUID and interrupt-flag control.
//
// Kernel builds inline the instructions. The hosted unit-test build declares the same
// functions and the test support layer provides them (scripted ports, a fake CPUID), so that
// logic above this interface is testable without the machine.
#pragma once

#include <cstdint>

struct cpuid_regs { uint32_t eax, ebx, ecx, edx; };

#ifdef MIRAST_HOSTED
uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
void outb(uint16_t port, uint8_t v);
void outw(uint16_t port, uint16_t v);
void outl(uint16_t port, uint32_t v);
void disable_intr();
void enable_intr();
uint32_t read_eflags();
void write_eflags(uint32_t v);
uint32_t rcr0();
void lcr0(uint32_t v);
uint32_t rcr2();
uint32_t rcr3();
void lcr3(uint32_t v);
uint32_t rcr4();
void lcr4(uint32_t v);
void invlpg(uint32_t va);
void cpu_halt();
cpuid_regs cpuid(uint32_t leaf);
#else
inline uint8_t inb(uint16_t port) {
    uint8_t v;
    __asm__ volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint16_t inw(uint16_t port) {
    uint16_t v;
    __asm__ volatile("inw %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint32_t inl(uint16_t port) {
    uint32_t v;
    __asm__ volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outb(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %w1" : : "a"(v), "Nd"(port)); }
inline void outw(uint16_t port, uint16_t v) { __asm__ volatile("outw %0, %w1" : : "a"(v), "Nd"(port)); }
inline void outl(uint16_t port, uint32_t v) { __asm__ volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }
inline void disable_intr() { __asm__ volatile("cli" ::: "memory"); }
inline void enable_intr() { __asm__ volatile("sti" ::: "memory"); }
inline uint32_t read_eflags() {
    uint32_t v;
    __asm__ volatile("pushfl; popl %0" : "=r"(v));
    return v;
}
inline void write_eflags(uint32_t v) { __asm__ volatile("pushl %0; popfl" : : "r"(v) : "memory", "cc"); }
inline uint32_t rcr0() { uint32_t v; __asm__ volatile("movl %%cr0, %0" : "=r"(v)); return v; }
inline void lcr0(uint32_t v) { __asm__ volatile("movl %0, %%cr0" : : "r"(v) : "memory"); }
inline uint32_t rcr2() { uint32_t v; __asm__ volatile("movl %%cr2, %0" : "=r"(v)); return v; }
inline uint32_t rcr3() { uint32_t v; __asm__ volatile("movl %%cr3, %0" : "=r"(v)); return v; }
inline void lcr3(uint32_t v) { __asm__ volatile("movl %0, %%cr3" : : "r"(v) : "memory"); }
inline uint32_t rcr4() { uint32_t v; __asm__ volatile("movl %%cr4, %0" : "=r"(v)); return v; }
inline void lcr4(uint32_t v) { __asm__ volatile("movl %0, %%cr4" : : "r"(v) : "memory"); }
inline void invlpg(uint32_t va) { __asm__ volatile("invlpg (%0)" : : "r"(va) : "memory"); }
inline void cpu_halt() { __asm__ volatile("hlt" ::: "memory"); }
inline cpuid_regs cpuid(uint32_t leaf) {
    cpuid_regs r;
    __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}
#endif

constexpr uint32_t PSL_I = 0x200;         // EFLAGS interrupt enable
constexpr uint32_t PSL_NT = 0x4000;       // EFLAGS nested task: iret returns to the back-linked task

// CR0 bits.
enum : uint32_t {
    CR0_PE = 0x1, CR0_MP = 0x2, CR0_EM = 0x4, CR0_TS = 0x8, CR0_ET = 0x10, CR0_NE = 0x20,
    CR0_WP = 0x10000, CR0_AM = 0x40000, CR0_PG = 0x80000000u,
};
