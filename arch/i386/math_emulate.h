// The floating-point emulator: x87 instructions of user programs on a machine without a
// floating-point unit, performed on an emulated register file kept in the process's pcb.
//
// Rules:
// - Called from the device-not-available trap of a user-mode instruction, in the process's
//   context; operands are reached only through the user-access routines and may fault.
// - On any refusal the frame's eip is left at the start of the instruction.
// - Between instructions the pcb holds the FNSAVE image (registers from ST(0)), as after a
//   unit's save: tracing, core files and fork read and write it without knowing who
//   executes the program.
#pragma once

#include <cstdint>

struct fpreg;
struct trap_frame;

// The x87 extended format: a 64-bit significand with an explicit integer bit, then the
// sign (bit 15) and the biased exponent (bias 16383; 0 for zero).
struct temp_real {
    uint64_t sig;
    uint16_t sign_exp;
};
constexpr uint16_t FPE_BIAS = 16383;
constexpr uint16_t FPE_SIGN = 0x8000;

// The emulated unit while it executes: the fields of the FNSAVE image (control, status and
// tag words, instruction and operand pointers, eight 10-byte registers), but the registers
// kept by physical number (ST(i) is regs[(top + i) mod 8]), so that a push or pop moves
// only the stack top.
struct fpe_state {
    uint32_t cw, sw, tw, ip;
    uint16_t ipsel, opcode;
    uint32_t dp, dpsel;
    uint8_t regs[8][10];
};
static_assert(sizeof(fpe_state) == 108);

// The register file to and from the FNSAVE image (the pcb's between instructions, and the
// ones fnsave stores and frstor loads): the words and pointers as they are, the registers
// turned through the stack top.
void fpe_state_to_image(const fpe_state& s, fpreg* image);
void fpe_state_from_image(const fpreg& image, fpe_state* s);

// Status-word bits.
enum : uint32_t {
    FPE_SW_INVALID = 0x01, FPE_SW_DENORMAL = 0x02, FPE_SW_ZERODIV = 0x04, FPE_SW_OVERFLOW = 0x08, FPE_SW_UNDERFLOW = 0x10,
    FPE_SW_PRECISION = 0x20, FPE_SW_C0 = 0x100, FPE_SW_C2 = 0x400, FPE_SW_C3 = 0x4000,
    FPE_SW_BUSY = 0x8000, FPE_SW_TOP_SHIFT = 11,
};

// math_emulate (arch/i386/trap_md.h) answers 0 done (eip past the instruction), or the
// signal for the caller to post: 4 refused, 8 unknown memory form, 11 an unreadable
// instruction or operand. This is the same on a given register file (math_emulate passes
// the running process's).
int math_emulate_state(trap_frame* f, fpe_state* s);

// The arithmetic on extended values, for the emulator and its tests. `sw` collects the
// exception flags; the rounding mode is the control word's bits 10-11. Sums are truncated
// (the mode decides only the sign of an exact zero and what an overflow gives); products and
// quotients are chopped. A NaN operand, an infinity or an encoding a unit refuses gives what
// a unit gives with the exception masked (invalid sets FPE_SW_INVALID).
void fpe_add(const temp_real& a, const temp_real& b, temp_real* r, uint32_t cw, uint32_t* sw);
void fpe_sub(const temp_real& a, const temp_real& b, temp_real* r, uint32_t cw, uint32_t* sw);
// 0, or the flag that kept the destination unchanged: overflow, or a divide by zero with that
// exception unmasked in `cw` (masked, the quotient is the signed infinity).
uint32_t fpe_mul(const temp_real& a, const temp_real& b, temp_real* r, uint32_t* sw);
uint32_t fpe_div(const temp_real& a, const temp_real& b, temp_real* r, uint32_t cw, uint32_t* sw);
// C0, C2 and C3 for a compared with b; all three for unordered (a NaN or an unsupported
// operand), flagging invalid unless `quiet` (the unordered compares) and the NaN is quiet.
uint32_t fpe_compare(const temp_real& a, const temp_real& b, bool quiet, uint32_t* sw);
void fpe_round_int(temp_real* v, uint32_t cw, uint32_t* sw);
// v * 2^n for n the integer part of `by`, rounded by the mode where it leaves the normal range.
void fpe_scale(temp_real* v, const temp_real& by, uint32_t cw, uint32_t* sw);

// Conversions.
temp_real fpe_from_single(uint32_t bits);
temp_real fpe_from_double(uint64_t bits);
temp_real fpe_from_int(int64_t v);
// A load from a 32- or 64-bit operand makes a signalling NaN quiet and flags invalid.
void fpe_quiet_loaded(temp_real* v, uint32_t* sw);
uint32_t fpe_to_single(const temp_real& v, uint32_t cw, uint32_t* sw);
uint64_t fpe_to_double(const temp_real& v, uint32_t cw, uint32_t* sw);
// Rounded by the control word; out of range sets overflow in *sw and gives `indefinite`, as
// does an encoding a unit refuses, flagging invalid instead.
int64_t fpe_to_int(const temp_real& v, uint32_t cw, uint32_t* sw, int bits);
temp_real fpe_from_bcd(const uint8_t* b);
void fpe_to_bcd(const temp_real& v, uint32_t cw, uint32_t* sw, uint8_t* b);
