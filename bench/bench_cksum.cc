// Internet checksum throughput in the booted kernel over 1500-byte packets: from an aligned
// and from an odd address, in one piece and split in three pieces at odd addresses, with the
// machine's word summer and with the portable one. MiB/s from the time-stamp counter rate
// measured at start-up, cycles per packet always.
#include "bench/bench.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "inet/in_cksum.h"
#include "tests/kernel/ktest.h"

namespace {
constexpr uint32_t packet = 1500;
alignas(64) uint8_t cksum_buf[packet + 64];
volatile uint16_t cksum_sink;

void report(const char* what, uint64_t cycles, uint64_t rate) {
    uint64_t mibps = cycles ? rate * packet / cycles / (1024 * 1024) : 0;
    printf("bench_cksum: %s: %llu MiB/s, %u cycles/packet\n", what,
           static_cast<unsigned long long>(mibps), static_cast<uint32_t>(cycles));
}

// One packet through in_cksum_add, in pieces of the given lengths.
uint16_t sum_pieces(const uint8_t* p, const uint32_t* lens, int n) {
    in_cksum_acc acc{};
    for (int i = 0; i < n; ++i) {
        in_cksum_add(&acc, p, lens[i]);
        p += lens[i];
    }
    return in_cksum_fold(&acc);
}

// The portable word summer over the aligned packet, for comparison.
uint16_t sum_portable(const uint8_t* p) {
    in_cksum_acc acc{in_cksum_words_portable(0, reinterpret_cast<const uint32_t*>(p), packet / 4), 0, 0};
    return in_cksum_fold(&acc);
}
}  // namespace

KTEST(bench_cksum) {
    uint64_t rate = cpu_tsc_freq;
    for (uint32_t i = 0; i < sizeof cksum_buf; ++i) cksum_buf[i] = static_cast<uint8_t>(i * 7 + 3);
    constexpr uint32_t split[3] = {57, 1001, 442};   // odd lengths: later pieces start odd
    constexpr int reps = 2000;
    report("aligned", bench_best_cycles(reps, [] { cksum_sink = in_cksum_buf(cksum_buf, packet); }), rate);
    report("odd address", bench_best_cycles(reps, [] { cksum_sink = in_cksum_buf(cksum_buf + 1, packet); }),
           rate);
    report("three pieces, odd", bench_best_cycles(reps, [&] { cksum_sink = sum_pieces(cksum_buf + 1, split, 3); }),
           rate);
    report("aligned, portable summer", bench_best_cycles(reps, [] { cksum_sink = sum_portable(cksum_buf); }), rate);
    uint16_t flat = in_cksum_buf(cksum_buf + 1, packet);
    KTEST_CHECK(sum_pieces(cksum_buf + 1, split, 3) == flat);
    KTEST_CHECK(in_cksum_buf(cksum_buf, packet) == sum_portable(cksum_buf));
}
