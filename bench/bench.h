// What the in-kernel benchmarks share: the processor's time-stamp counter, best-of-rounds
// timing of an operation, and the "pairs per second" figure line.
#pragma once

#include <cstdint>

#include "arch/i386/identcpu.h"
#include "core/kprintf.h"

inline uint64_t bench_rdtsc() {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t(hi) << 32) | lo;
}

// Mean cycles for one call of `op` over `reps` calls. `op` is called with the call's number
// when it takes one.
template <class F>
uint64_t bench_mean_cycles(int reps, F&& op) {
    uint64_t t0 = bench_rdtsc();
    for (int i = 0; i < reps; ++i) {
        if constexpr (requires { op(i); })
            op(i);
        else
            op();
    }
    return (bench_rdtsc() - t0) / reps;
}

// Cycles for one call of `op`, the best of five rounds of `reps` calls, so that a stray
// interrupt does not count.
template <class F>
uint64_t bench_best_cycles(int reps, F&& op) {
    uint64_t best = ~0ull;
    for (int round = 0; round < 5; ++round) {
        uint64_t t = bench_mean_cycles(reps, op);
        if (t < best) best = t;
    }
    return best;
}

// "<bench>: <what>: N pairs/s, C cycles/pair", or cycles alone while the counter's rate is
// unknown.
inline void bench_report_pairs(const char* bench, const char* what, uint64_t cycles_per_pair) {
    uint32_t c = static_cast<uint32_t>(cycles_per_pair);
    if (cpu_tsc_freq != 0 && c != 0) {
        printf("%s: %s: %llu pairs/s, %u cycles/pair\n", bench, what,
               static_cast<unsigned long long>(cpu_tsc_freq / c), c);
    } else {
        printf("%s: %s: %u cycles/pair\n", bench, what, c);
    }
}

// "<bench>: <what>: N KiB/s (M MiB/s)" for bytes moved in cycles, or the raw figures while
// the counter's rate is unknown.
inline void bench_report_rate(const char* bench, const char* what, uint64_t bytes, uint64_t cycles) {
    if (cpu_tsc_freq == 0 || cycles == 0) {
        printf("%s: %s: %llu bytes in %llu cycles\n", bench, what, static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(cycles));
        return;
    }
    uint64_t kib_per_s = bytes * cpu_tsc_freq / cycles / 1024;
    printf("%s: %s: %llu KiB/s (%llu MiB/s)\n", bench, what, static_cast<unsigned long long>(kib_per_s),
           static_cast<unsigned long long>(kib_per_s / 1024));
}
