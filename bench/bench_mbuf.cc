// m_get/m_free, m_gethdr/m_freem and cluster pairs per second in the booted kernel.
//
// The mbuf pools are set up here when start-up has not done it yet.
#include "bench/bench.h"
#include "net/mbuf.h"
#include "tests/kernel/ktest.h"

namespace {
void report(const char* what, uint64_t cycles_per_pair) {
    bench_report_pairs("bench_mbuf", what, cycles_per_pair);
}
constexpr int batch = 64;
mbuf* held[batch];
}  // namespace

KTEST(bench_mbuf) {
    constexpr int reps = 20000;
    if (mbpool.pr_size == 0) mbinit();
    mbuf* warm = m_get(M_DONTWAIT, MT_DATA);
    KTEST_CHECK(warm != nullptr);
    if (warm == nullptr) return;
    m_free(warm);

    report("m_get/m_free", bench_best_cycles(reps, [] {
        m_free(m_get(M_DONTWAIT, MT_DATA));
    }));
    report("m_gethdr/m_freem", bench_best_cycles(reps, [] {
        m_freem(m_gethdr(M_DONTWAIT, MT_HEADER));
    }));
    report("m_get + MCLGET / m_free", bench_best_cycles(reps, [] {
        if (mbuf* m = m_get(M_DONTWAIT, MT_DATA)) {
            MCLGET(m, M_DONTWAIT);
            m_free(m);
        }
    }));
    report("m_get/m_free, 64 held", bench_best_cycles(reps / batch, [] {
        for (mbuf*& m : held) m = m_get(M_DONTWAIT, MT_DATA);
        for (mbuf* m : held) m_free(m);
    }) / batch);
}
