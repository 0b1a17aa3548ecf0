// Register access for process tracing and core files: general registers, the x87 registers
// (converted from and to the FXSAVE form when the processor uses it), the 512-byte FXSAVE
// image, single step and the program counter.
//
// Rules:
// - The target is stopped or is the caller itself; its user frame is p_md.md_regs.
// - A live FPU state is saved before it is read and dropped before it is replaced, so the
//   pcb's save area is the one copy.
// - Values from a tracer are checked as sigreturn checks a context (flags and code selector)
//   or masked (MXCSR) before they can reach the processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "core/util.h"

struct proc;

struct reg {                               // 64 bytes, the order of traces and core files
    uint32_t r_eax, r_ecx, r_edx, r_ebx, r_esp, r_ebp, r_esi, r_edi;
    uint32_t r_eip, r_eflags, r_cs, r_ss, r_ds, r_es, r_fs, r_gs;
};
static_assert(size_is<reg, 64>() && offsetof(reg, r_eip) == 32 && offsetof(reg, r_gs) == 60);

struct fpreg {                             // 108 bytes, the FNSAVE layout
    uint32_t fp_cw;                        // control word (low 16 bits)
    uint32_t fp_sw;                        // status word
    uint32_t fp_tw;                        // two bits per register: 0 valid, 1 zero, 2 special, 3 empty
    uint32_t fp_ip;                        // instruction offset
    uint16_t fp_ipsel;                     // instruction selector
    uint16_t fp_opcode;
    uint32_t fp_dp;                        // operand offset
    uint32_t fp_dpsel;                     // operand selector (low 16 bits)
    uint8_t fp_regs[8][10];
};
static_assert(size_is<fpreg, 108>() && offsetof(fpreg, fp_ipsel) == 16 &&
              offsetof(fpreg, fp_opcode) == 18 && offsetof(fpreg, fp_dpsel) == 24 &&
              offsetof(fpreg, fp_regs) == 28);

struct fxsave_image {                      // 512 bytes, the processor's FXSAVE layout
    uint16_t fx_cw;
    uint16_t fx_sw;
    uint8_t fx_tag;                        // abridged: bit n set = register n not empty
    uint8_t fx_reserved0;
    uint16_t fx_opcode;
    uint32_t fx_ip;
    uint16_t fx_ipsel, fx_reserved1;
    uint32_t fx_dp;
    uint16_t fx_dpsel, fx_reserved2;
    uint32_t fx_mxcsr;
    uint32_t fx_mxcsr_mask;
    uint8_t fx_regs[8][16];                // 10 bytes used of each
    uint8_t fx_xmm[8][16];
    uint8_t fx_reserved3[224];
};
static_assert(size_is<fxsave_image, 512>() && offsetof(fxsave_image, fx_tag) == 4 &&
              offsetof(fxsave_image, fx_opcode) == 6 && offsetof(fxsave_image, fx_ip) == 8 &&
              offsetof(fxsave_image, fx_dp) == 16 && offsetof(fxsave_image, fx_mxcsr) == 24 &&
              offsetof(fxsave_image, fx_regs) == 32 && offsetof(fxsave_image, fx_xmm) == 160);

constexpr uint16_t NPX_INITIAL_CW = 0x127f;
constexpr uint32_t NPX_INITIAL_MXCSR = 0x1f80;

int process_get_regs(proc* p, reg* r);
// 0, or 22 for flags a program may not change or a non-user code selector.
[[nodiscard]] int process_set_regs(proc* p, const reg* r);
int process_get_fpregs(proc* p, fpreg* f);
int process_set_fpregs(proc* p, const fpreg* f);
int process_set_single_step(proc* p, bool on);
int process_set_pc(proc* p, uint32_t addr);

// The x87 tag (0-3) of physical register i from its 10 bytes and the abridged tag.
int process_fpreg_tag(const uint8_t* reg10, int i, uint8_t abridged);
void process_fxsave_to_s87(const fxsave_image* fx, fpreg* s87);
void process_s87_to_fxsave(const fpreg* s87, fxsave_image* fx);

// Whether p's FXSAVE image may be read or written: not a system process, FXSAVE in use.
bool process_xmmregs_valid(const proc* p);
int process_get_xmmregs(proc* p, fxsave_image* fx);
// Installs a tracer's image; MXCSR keeps only the bits the processor supports.
int process_set_xmmregs(proc* p, const fxsave_image* fx);

// The machine's trace requests: 37 reads, 38 writes the target's FXSAVE image at `addr`.
// Any other request gives 0 (not a machine request). May sleep.
enum : int { PT_GETXMMREGS = 37, PT_SETXMMREGS = 38 };
[[nodiscard]] int process_md_request(proc* tracer, proc* target, int request, vaddr_t addr, int data);
