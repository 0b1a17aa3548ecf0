// The instructions behind processor identification that have no hosted model: the
// time-stamp counter and model-specific registers.
//
// Rules:
// - Split from identcpu.cc only so that identcpu.cc builds hosted: the unit tests give
//   their own versions of these routines, the kernel links this file.
#include "arch/i386/identcpu.h"

#include "arch/i386/clock.h"

namespace {
inline uint64_t rdtsc() {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return static_cast<uint64_t>(hi) << 32 | lo;
}
}  // namespace

uint64_t cpu_tsc_measure() {
    uint64_t t0 = rdtsc();
    delay(100000);
    return rdtsc() - t0;
}

uint64_t cpu_rdmsr(uint32_t msr) {
    uint32_t lo, hi;
    __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return static_cast<uint64_t>(hi) << 32 | lo;
}

void cpu_wrmsr(uint32_t msr, uint64_t v) {
    __asm__ volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(v)),
                     "d"(static_cast<uint32_t>(v >> 32)));
}
