// Context-switch benchmark: two kernel threads handing the processor to each other, once
// through yield_cpu (a bare switch between runnable processes) and once through
// sleep and wakeup on a channel. Prints switches per second by the clock and cycles per
// switch by the time-stamp counter.
#include "arch/i386/intr.h"
#include "bench/bench.h"
#include "core/kern_clock.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "core/time.h"
#include "tests/kernel/ktest.h"
#include "tests/kernel/ktest_proc.h"

namespace {
constexpr uint32_t ROUNDS = 200000;
volatile uint32_t remaining;
volatile int done;
volatile int turn;

uint64_t now_usec() {
    spl_guard s(IPL_CLOCK);
    return uint64_t(mono_time.tv_sec) * 1000000 + uint32_t(mono_time.tv_usec);
}

void yielder(void*) {
    while (remaining != 0) {
        remaining = remaining - 1;
        yield_cpu();
    }
    done = done + 1;
    wakeup(&done);
    ktest_thread_park();
}

void sleeper(void* arg) {
    int me = static_cast<int>(reinterpret_cast<uintptr_t>(arg)) - 1;   // 1 and 2: null is taken
    for (;;) {
        while (turn != me && remaining != 0) (void)timed_sleep(&turn, PWAIT, "pingpong", 0, nullptr);
        if (remaining == 0) break;
        remaining = remaining - 1;
        turn = 1 - me;
        wakeup(&turn);
    }
    turn = 1 - me;
    wakeup(&turn);
    done = done + 1;
    wakeup(&done);
    ktest_thread_park();
}

void report(const char* what, uint32_t switches, uint64_t usec, uint64_t cycles) {
    uint32_t per_sec = usec ? static_cast<uint32_t>(uint64_t(switches) * 1000000 / usec) : 0;
    printf("bench_switch %s: %u switches in %u us: %u switches/s, %u cycles/switch\n", what, switches,
           static_cast<uint32_t>(usec), per_sec, static_cast<uint32_t>(cycles / switches));
}

void run(const char* what, void (*body)(void*)) {
    remaining = ROUNDS;
    done = 0;
    turn = 0;
    uint32_t before = sched_switch_count;
    // Process 0 waits at a worse priority than the threads so that it stays out of the way.
    ktest_thread_create(body, reinterpret_cast<void*>(1));
    ktest_thread_create(body, reinterpret_cast<void*>(2));
    uint64_t t0 = now_usec(), c0 = bench_rdtsc();
    while (done < 2) (void)timed_sleep(&done, 60, "bench", 0, nullptr);
    uint64_t c1 = bench_rdtsc(), t1 = now_usec();
    report(what, sched_switch_count - before, t1 - t0, c1 - c0);
}
}  // namespace

KTEST(bench_switch) {
    ktest_proc_setup();
    run("yield", yielder);
    run("sleep/wakeup", sleeper);
}
