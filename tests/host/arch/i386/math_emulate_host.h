// The host's own x87 unit as the reference for the emulator's tests: the hosted build is
// 32-bit x86, so an instruction can run on the real unit between an FRSTOR of the emulator's
// register file and an FNSAVE of the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "arch/i386/math_emulate.h"

constexpr size_t HOST_MEM = 128;           // the operand buffer [ebx] points at

struct host_result {
    fpe_state s;                           // registers by physical number, as the emulator's
    uint32_t eax;
    uint8_t mem[HOST_MEM];
};

// Runs the instruction bytes on the host from the emulator-form state `in`, whose stack holds
// `depth` registers from ST0 (the others are tagged empty for the unit), with ebx pointing at
// a copy of `mem` and eax as given. The carry flag is set, so that the conditional move that
// later units read in DB D0+i does not move.
host_result on_host(const fpe_state& in, int depth, const uint8_t* insn, size_t n, const uint8_t* mem, uint32_t eax);

// ST(i) of a state in the emulator's form.
temp_real reg_of(const fpe_state& s, int i);
// "seee:ssssssssssssssss".
std::string hex(const temp_real& t);
