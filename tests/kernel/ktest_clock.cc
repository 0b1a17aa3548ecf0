// Self-tests of the interrupt path and the clock on the real machine: the 8254 tick rate
// measured against the real-time clock, the time of day read from it, a clock interrupt
// held pending while the level blocks it, and a callout run through the soft clock.
#include "arch/i386/clock.h"
#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "core/time.h"
#include "tests/kernel/ktest.h"

int64_t ktest_usec_now() {
    timeval tv;
    clock_microtime(&tv);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

device* ktest_device_named(const char* name) {
    for (device* d = device_list.first; d != nullptr; d = device_list_head::next(d))
        if (strcmp(d->dev_name, name) == 0) return d;
    return nullptr;
}

void ktest_clock_start() {
    static bool time_set;
    if (!time_set) {
        time_set = true;
        clock_init_time(0);
        printf("time of day %d\n", time_of_day.tv_sec);
        ktest_counters_restart();
    }
    // Every time: a test run before may have left the processor's interrupts off.
    spl0();
    enable_intr();
}

namespace {

uint8_t rtc_seconds() {
    spl_guard s(IPL_CLOCK);
    while (mc146818_read(nullptr, RTC_STATUSA) & RTCSA_UIP) {
    }
    return mc146818_read(nullptr, RTC_SEC);
}

// Waits for the real-time clock's seconds register to change; the tick count at that moment.
uint64_t ticks_at_next_second() {
    uint8_t start = rtc_seconds();
    while (rtc_seconds() == start) {
    }
    spl_guard s(IPL_CLOCK);
    return hardclock_ticks;
}

}  // namespace

KTEST(clock_rate) {
    ktest_clock_start();
    uint64_t first = ticks_at_next_second();
    uint64_t last = first;
    constexpr int seconds = 3;
    for (int i = 0; i < seconds; ++i) last = ticks_at_next_second();
    uint32_t n = static_cast<uint32_t>(last - first);
    printf("clock ticks in %d RTC seconds: %u\n", seconds, n);
    // Guest time does not follow the host's load: only the phase of the 10.0002 ms tick
    // against the second's edges moves the count, by one at most.
    KTEST_CHECK(n >= seconds * 100 - 1 && n <= seconds * 100 + 1);
    KTEST_CHECK(mono_time.tv_sec >= seconds);
}

KTEST(clock_pending_replay) {
    ktest_clock_start();
    uint64_t before;
    uint32_t s = spl_raise(IPL_CLOCK);
    before = hardclock_ticks;
    // The next tick arrives while the level blocks it: it must wait, masked at the controller.
    while (!(pending_interrupts & 1u)) {
    }
    KTEST_CHECK(hardclock_ticks == before);
    KTEST_CHECK(inb(0x21) & 1u);
    spl_restore(s);
    uint64_t ran = hardclock_ticks - before;
    printf("ticks run on lowering: %u\n", static_cast<uint32_t>(ran));
    KTEST_CHECK(ran >= 1 && ran <= 2);
    KTEST_CHECK(!(pending_interrupts & 1u));
    KTEST_CHECK(!(inb(0x21) & 1u));
}

KTEST(clock_callout) {
    ktest_clock_start();
    static volatile int fired;
    static volatile uint32_t cpl_in_callout;
    static uint64_t due;
    callout co;
    callout_init(&co);
    fired = 0;
    {
        spl_guard s(IPL_CLOCK);
        due = hardclock_ticks + 5;
        callout_reset(&co, 5, [](void*) {
            cpl_in_callout = cpl;
            fired = static_cast<int>(hardclock_ticks - due) + 1;
        }, nullptr);
    }
    while (!fired) {
    }
    KTEST_CHECK(fired >= 1);                // not before its tick
    KTEST_CHECK(cpl_in_callout == level_masks[IPL_SOFTCLOCK]);
    KTEST_CHECK(co.c_flags == CALLOUT_ACTIVE);
}

KTEST(delay_long) {
    ktest_clock_start();
    // 200 ms of busy-waiting must span about 20 ticks of the clock interrupt.
    uint64_t start;
    {
        spl_guard s(IPL_CLOCK);
        start = hardclock_ticks;
    }
    delay(200000);
    uint64_t n;
    {
        spl_guard s(IPL_CLOCK);
        n = hardclock_ticks - start;
    }
    printf("ticks during delay(200000): %u\n", static_cast<uint32_t>(n));
    KTEST_CHECK(n >= 19 && n <= 21);       // one tick either way for the phase
}
