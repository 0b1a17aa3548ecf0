// pool_get/pool_put and malloc/free pairs per second in the booted kernel.
//
// Time comes from the processor's time-stamp counter, turned into pairs per second with the
// counter rate measured at start-up (cycles per pair are printed either way). Each figure is
// the best of several rounds, so that a stray interrupt does not count.
#include "arch/i386/intr.h"
#include "bench/bench.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "tests/kernel/ktest.h"

namespace {
void report(const char* what, uint64_t cycles_per_pair) {
    bench_report_pairs("bench_pool", what, cycles_per_pair);
}

pool bench_pl;
constexpr int batch = 64;
void* held[batch];
}  // namespace

KTEST(bench_pool) {
    constexpr int reps = 20000;
    pool_init(&bench_pl, 64, 0, 0, 0, "benchpl", nullptr);
    void* warm = pool_get(&bench_pl, PR_NOWAIT);
    KTEST_CHECK(warm != nullptr);
    if (warm == nullptr) return;
    pool_put(&bench_pl, warm);

    report("pool_get/pool_put 64 bytes", bench_best_cycles(reps, [] {
        pool_put(&bench_pl, pool_get(&bench_pl, PR_NOWAIT));
    }));
    report("pool_get/pool_put 64 bytes at IPL_VM", bench_best_cycles(reps, [] {
        uint32_t s = spl_raise(IPL_VM);
        pool_put(&bench_pl, pool_get(&bench_pl, PR_NOWAIT));
        spl_restore(s);
    }));
    report("pool_get/pool_put 64 bytes, 64 held", bench_best_cycles(reps / batch, [] {
        for (void*& p : held) p = pool_get(&bench_pl, PR_NOWAIT);
        for (void* p : held) pool_put(&bench_pl, p);
    }) / batch);

    struct { const char* what; uint32_t size; } sizes[] = {
        {"malloc/free 64 bytes", 64}, {"malloc/free 2048 bytes", 2048}, {"malloc/free 16384 bytes", 16384},
    };
    for (auto& s : sizes) {
        void* p = malloc(s.size, M_TEMP, M_NOWAIT);
        KTEST_CHECK(p != nullptr);
        if (p == nullptr) return;
        free(p, M_TEMP);
        uint32_t size = s.size;
        report(s.what, bench_best_cycles(s.size > KMEM_MAX_ITEM ? reps / 20 : reps, [size] {
            free(malloc(size, M_TEMP, M_NOWAIT), M_TEMP);
        }));
    }
    pool_destroy(&bench_pl);
}
