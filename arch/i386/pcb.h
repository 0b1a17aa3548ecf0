// The process control block: the machine state of a process kept at the start of its
// two-page u-area, below its kernel stack.
//
// Rules:
// - The first 104 bytes are the hardware task-state layout. The process's TSS descriptor
//   ends one byte past the I/O permission bitmap, on pcb_iomap_end (always 0xff): the
//   processor reads two bitmap bytes for every check, and any port whose bit would lie past
//   that byte is outside the segment, so every port from 1024 up traps.
// - pcb_onfault is the fault-recovery address of the user-access routines: when not 0, a
//   kernel fault resumes there with the error in eax. Only the running process's pcb's
//   field is ever set; only kernel_copy_checked and the interrupt-safe fetch and store
//   nest, saving and restoring the value they found.
// - The offsets are read by assembly (trap entry, copy routines, context switch) through
//   the generated arch/i386/assym.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

struct pmap;

// Hardware 32-bit task-state segment image.
struct i386tss {
    uint32_t tss_link;                     // back link
    uint32_t tss_esp0;                     // ring-0 stack pointer: u-area + 0x1ff0
    uint32_t tss_ss0;                      // ring-0 stack segment: 0x10
    uint32_t tss_esp1, tss_ss1, tss_esp2, tss_ss2;   // not used
    uint32_t tss_cr3;                      // physical address of the page directory
    uint32_t tss_eip, tss_eflags;
    uint32_t tss_eax, tss_ecx, tss_edx, tss_ebx;
    uint32_t tss_esp;                      // kernel stack pointer saved at a switch
    uint32_t tss_ebp;                      // frame pointer saved at a switch
    uint32_t tss_esi, tss_edi;
    uint32_t tss_es, tss_cs, tss_ss, tss_ds, tss_fs, tss_gs;
    uint32_t tss_ldt;                      // LDT selector (0x18)
    uint16_t tss_trap;                     // trap-on-switch flag
    uint16_t tss_iobase;                   // offset of the I/O bitmap from the pcb start
};
static_assert(size_is<i386tss, 104>() && offsetof(i386tss, tss_cr3) == 0x1c &&
              offsetof(i386tss, tss_esp) == 0x38 && offsetof(i386tss, tss_ldt) == 0x60 &&
              offsetof(i386tss, tss_iobase) == 0x66);

constexpr uint32_t FPU_SAVE_SIZE = 512;    // room for FXSAVE; FNSAVE uses the first 108
constexpr uint32_t IOMAP_BYTES = 128;      // ports 0-1023, a set bit denies the port

struct pcb {
    i386tss pcb_tss;                       // +0x00
    uint32_t pcb_cr0;                      // +0x68 loaded into CR0 at every switch
    uint32_t pcb_cr2;                      // +0x6c CR2 of the last page fault
    alignas(16) uint8_t pcb_savefpu[FPU_SAVE_SIZE];   // +0x70 FXSAVE or FNSAVE image
    uint16_t pcb_fpu_ex_sw;                // status word at the last numeric error
    uint16_t pcb_fpu_ex_tw;                // tag at the last numeric error
    uint32_t pcb_flags;                    // cleared at exec
    uint32_t pcb_onfault;                  // fault-recovery code address, or 0
    uint8_t pcb_iomap[IOMAP_BYTES];        // I/O permission bitmap
    uint8_t pcb_iomap_end;                 // 0xff: the last byte inside the TSS limit
    pmap* pcb_pmap;                        // set by pmap_activate
};
static_assert(offsetof(pcb, pcb_cr0) == 0x68 && offsetof(pcb, pcb_cr2) == 0x6c &&
              offsetof(pcb, pcb_savefpu) == 0x70 && offsetof(pcb, pcb_flags) == 0x274 &&
              offsetof(pcb, pcb_onfault) == 0x278 && offsetof(pcb, pcb_iomap) == 0x27c &&
              offsetof(pcb, pcb_iomap_end) == 0x2fc && offsetof(pcb, pcb_pmap) == 0x300);

constexpr uint32_t UAREA_SIZE = 0x2000;                // two pages
constexpr uint32_t UAREA_ESP0 = 0x1ff0;                // ring-0 stack pointer offset
// The task-state descriptor's limit: its last byte is the bitmap's 0xff trailer.
constexpr uint32_t TSS_LIMIT = offsetof(pcb, pcb_iomap_end);
static_assert(TSS_LIMIT == offsetof(pcb, pcb_iomap) + IOMAP_BYTES);

extern "C" pcb* current_pcb;               // the running process's pcb
