// The kernel's pseudo-random numbers: the minimal standard generator
// x' = 16807 x mod (2^31 - 1), computed without division.
//
// The sequence is fixed from boot (seed 1): fine for spreading directory placement and report
// delays, never for anything an attacker could exploit.
#include "core/lib/libkern.h"

namespace {
uint32_t random_seed = 1;
}

uint32_t random() {
    int64_t p = int64_t(16807) * random_seed;
    uint32_t r = static_cast<uint32_t>(p >> 31) + static_cast<uint32_t>(p & 0x7fffffff);
    if (r & 0x80000000u) r -= 0x7fffffff;
    random_seed = r;
    return r;
}
