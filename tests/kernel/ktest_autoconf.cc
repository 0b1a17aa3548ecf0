// Self-tests of the end of start-up configuration: the clock runs and the cold phase is
// over without any test starting them.
#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "core/autoconf.h"
#include "core/subr_autoconf.h"
#include "tests/kernel/ktest.h"

namespace {
uint64_t ticks_now() {
    spl_guard s(IPL_CLOCK);
    return *static_cast<volatile uint64_t*>(&hardclock_ticks);
}
}  // namespace

KTEST(configured_clock_ticks) {
    KTEST_CHECK(cold == 0);
    KTEST_CHECK(config_pending == 0);
    uint64_t start = ticks_now();
    // Ten ticks are 100 ms of guest time; the bound only turns a stopped clock into a failure.
    for (uint32_t spins = 0; ticks_now() - start < 10 && spins < 2000000000u; ++spins)
        __asm__ volatile("pause");
    KTEST_CHECK(ticks_now() - start >= 10);
}
