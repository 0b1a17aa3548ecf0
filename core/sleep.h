// Sleeping on an address and waking its sleepers: the one way kernel code waits.
//
// Rules:
// - timed_sleep only from process context (during the cold phase and after a panic it
//   returns at once); wakeup and wakeup_one from anywhere, interrupt handlers included.
// - The priority's low 8 bits are the priority the process gets when woken (lower is
//   better); kernel waits use values below 50.
#pragma once

#include <cstdint>

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kprintf.h"

constexpr int PRIMASK = 0xff;              // priority bits of timed_sleep's argument
constexpr int PCATCH = 0x100;              // the sleep may be interrupted by a signal
constexpr int PNORELOCK = 0x200;           // accepted; no effect on one processor

// Usual sleep priorities.
enum : int {
    PSWP = 0, PVM = 4, PINOD = 10, PRIBIO = 16, PVFS = 20, PZERO = 22, PSOCK = 24,
    PWAIT = 32, PLOCK = 36, PPAUSE = 40, PUSER = 50, MAXPRI = 127,
};

// Checks (where debug_assert runs) that the caller may sleep: it is not a hardware
// interrupt handler. While cold and after a panic a sleep returns at once, so then anyone may.
// A failure names the caller's file and line.
inline void assert_may_sleep(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (debug_checks_on() && !(cold || panicking || !(cpl & CPL_IN_HW_HANDLER)))
        kernel_assertion_failed("debugging ", file, line, "assert_may_sleep: not in an interrupt handler");
}

// Sleeps on `chan` until woken (0), timed out after `timo` ticks (35, timo 0: never) or
// interrupted by a signal (4, or -3 when the call should restart). `interlock` is accepted
// and ignored. May sleep.
int timed_sleep(const volatile void* chan, int priority, const char* wmesg, int timo,
                void* interlock);
// Makes every sleeper on `chan` runnable. Any context.
void wakeup(const volatile void* chan);
// Makes the best-priority sleeper on `chan` runnable. Any context.
void wakeup_one(const volatile void* chan);
