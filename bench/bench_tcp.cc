// TCP throughput in the booted kernel: two sockets over the loopback interface, 32 MiB from
// one to the other (no checking of the bytes; the self-test tcp_loopback does that). Prints
// MiB/s and data segments per second.
#include "bench/bench.h"
#include "inet/tcp_var.h"
#include "tests/kernel/ktest.h"
#include "tests/kernel/ktest_tcp.h"

KTEST(bench_tcp) {
    ktest_clock_start();
    constexpr uint32_t total = 32u << 20;
    ktest_tcp_pair p;
    if (ktest_tcp_open(&p, 5002)) {
        const uint64_t segs0 = tcpstat.tcps_sndpack;
        const uint64_t t0 = bench_rdtsc();
        const uint32_t got = ktest_tcp_move(&p, total, nullptr);
        const uint64_t cycles = bench_rdtsc() - t0;
        const uint64_t segs = tcpstat.tcps_sndpack - segs0;
        KTEST_CHECK(got == total);
        if (cpu_tsc_freq != 0 && cycles != 0) {
            const uint64_t kib_s = (uint64_t(got) >> 10) * cpu_tsc_freq / cycles;
            printf("bench_tcp: loopback, 32 MiB: %llu MiB/s, %llu segments/s\n",
                   static_cast<unsigned long long>(kib_s >> 10),
                   static_cast<unsigned long long>(segs * cpu_tsc_freq / cycles));
        } else {
            printf("bench_tcp: loopback, 32 MiB: %llu cycles, %llu segments\n",
                   static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(segs));
        }
    }
    ktest_tcp_close(&p);
}
