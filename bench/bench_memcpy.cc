// memcpy and memset throughput in the booted kernel, for 4 KB and 64 KB blocks.
//
// Time comes from the processor's time-stamp counter, turned into MB/s with the counter rate
// measured at start-up. Cycles per byte are printed as well, since they need no calibration.
#include "bench/bench.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "tests/kernel/ktest.h"

namespace {
alignas(4096) uint8_t bench_src[65536];
alignas(4096) uint8_t bench_dst[65536];

void report(const char* what, uint32_t size, uint64_t cycles, uint64_t rate) {
    uint64_t mbps = cycles ? rate * size / cycles / 1000000 : 0;
    uint32_t cpb100 = static_cast<uint32_t>(cycles * 100 / size);   // cycles per byte, x100
    printf("bench_memcpy: %s %u bytes: %llu MB/s, %u.%02u cycles/byte\n", what, size,
           static_cast<unsigned long long>(mbps), cpb100 / 100, cpb100 % 100);
}
}  // namespace

KTEST(bench_memcpy) {
    uint64_t rate = cpu_tsc_freq;
    printf("bench_memcpy: time-stamp counter %llu kHz\n", static_cast<unsigned long long>(rate / 1000));
    for (uint32_t i = 0; i < sizeof bench_src; ++i) bench_src[i] = static_cast<uint8_t>(i);
    for (uint32_t size : {4096u, 65536u}) {
        int reps = size == 4096 ? 2000 : 200;
        uint64_t c = bench_best_cycles(reps, [&] {
            memcpy(bench_dst, bench_src, size);
            __asm__ volatile("" ::: "memory");
        });
        report("memcpy", size, c, rate);
        c = bench_best_cycles(reps, [&] {
            memset(bench_dst, 0x5a, size);
            __asm__ volatile("" ::: "memory");
        });
        report("memset", size, c, rate);
    }
    KTEST_CHECK(bench_dst[100] == 0x5a);
}
