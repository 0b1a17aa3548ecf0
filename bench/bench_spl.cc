// Costs of the priority-level path: raising and restoring with nothing pending, a soft
// interrupt scheduled and run on the restore, and the clock interrupt's hardware entry
// replayed through the recurse entry. Figures in processor cycles (time-stamp counter).
#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "bench/bench.h"
#include "core/kprintf.h"
#include "tests/kernel/ktest.h"

namespace {

volatile uint32_t soft_runs;
void soft_count(void*) { soft_runs = soft_runs + 1; }
int hard_count(void*) { return 1; }

}  // namespace

KTEST(bench_spl) {
    constexpr int rounds = 100000;
    uint32_t saved = spl_raise(IPL_HIGH);
    spl_restore(0);

    uint64_t raise_restore = bench_mean_cycles(rounds, [] {
        uint32_t s = spl_raise(IPL_NET);
        spl_restore(s);
    });

    softintr_handler* sh = softintr_establish(IPL_SOFTNET, soft_count, nullptr);
    uint64_t soft = bench_mean_cycles(rounds, [sh] {
        uint32_t s = spl_raise(IPL_SOFTNET);
        softintr_schedule(sh);
        spl_restore(s);
    });
    softintr_disestablish(sh);

    // A line with a handler, made pending by hand and replayed through its recurse entry
    // (mask, acknowledge, chain, unmask, interrupt_return). Line 10 has no device here.
    intr_handler* ih = isa_intr_establish(nullptr, 10, IST_LEVEL, IPL_BIO, hard_count, nullptr);
    uint64_t replay = bench_mean_cycles(rounds / 10, [] {
        uint32_t s = spl_raise(IPL_BIO);
        intr_set_pending(10);
        spl_restore(s);
    });
    uint32_t replayed = ih->ih_count;
    intr_disestablish(nullptr, ih);

    spl_restore(saved);
    printf("bench_spl: raise+restore %u cycles, soft interrupt schedule+run %u cycles, "
           "pending line replay %u cycles\n",
           static_cast<uint32_t>(raise_restore), static_cast<uint32_t>(soft), static_cast<uint32_t>(replay));
    KTEST_CHECK(soft_runs == rounds);
    KTEST_CHECK(replayed == rounds / 10);
}
