// A fake scheduler for hosted tests of code that sleeps: one fiber per fake process.
//
// Kernel code under test calls timed_sleep, wakeup and wakeup_one as in the kernel; here a
// sleep saves the fiber's context and returns control to the test, which decides what happens
// next. Nothing runs unless the test runs it, so every interleaving is deterministic:
//
//     hosted::fibers_reset();
//     auto a = hosted::fiber_spawn(10, [&] { lockmgr(&lk, LK_EXCLUSIVE, nullptr); ... });
//     auto b = hosted::fiber_spawn(11, [&] { err = lockmgr(&lk, LK_SHARED, nullptr); });
//     hosted::fibers_run();                        // a holds the lock, b sleeps on it
//     EXPECT_EQ(hosted::fiber_channel(b), &lk);
//
// Rules:
// - fibers_run runs runnable fibers one at a time, in spawn order, each until it sleeps,
//   yields or ends, and returns when none is runnable. A fiber made runnable by another
//   (through wakeup) runs in the same fibers_run call. A yielding fiber stays runnable, so a
//   fiber that waits for the test must sleep (timed_sleep on a channel the test wakes), not
//   spin on fiber_yield.
// - Ending a sleep from the test (fiber_interrupt, fiber_timeout) makes the fiber runnable;
//   it runs at the next fibers_run.
// - A sleep in the test's own context (outside any fiber) cannot block: it throws
//   hosted::sleep_outside_fiber, failing the test.
// - A panic inside a fiber ends that fiber; its text is kept (fiber_panic).
// - Each fiber has its own curproc: at first a process record of the fiber's own with only
//   the pid set (a fiber body may point curproc at a record of its own instead); it is saved
//   when the fiber stops and restored when it runs again. The test's own context keeps its
//   curproc likewise: after fibers_reset, a record with pid 1 (see set_main_pid).
//
// The timed_sleep, wakeup and wakeup_one here are weak: the scheduler's real ones replace them
// when they are in the kernel library, and a hosted context switch under them can be built
// from fiber_block / fiber_unblock below.
#pragma once

#include <functional>
#include <string>

#include "core/types.h"

namespace hosted {
using fiber_id = int;
constexpr fiber_id no_fiber = -1;

enum class fiber_state { runnable, sleeping, done };

struct sleep_outside_fiber {
    const char* wmesg;
};

// Creates a runnable fiber for a process with this id.
fiber_id fiber_spawn(pid_t pid, std::function<void()> body);
// Runs fibers until none is runnable.
void fibers_run();
// Forgets every fiber (those still sleeping are abandoned); the test's own context becomes
// process 1.
void fibers_reset();

fiber_state fiber_state_of(fiber_id f);
// What a sleeping fiber sleeps on: channel (null when not sleeping), wait message, priority
// word as passed to timed_sleep, timeout in ticks.
const volatile void* fiber_channel(fiber_id f);
std::string fiber_wmesg(fiber_id f);
int fiber_priority(fiber_id f);
int fiber_timeout_ticks(fiber_id f);
// Panic text of a fiber that panicked, empty otherwise.
std::string fiber_panic(fiber_id f);
// How many fibers sleep on `chan`.
int fibers_sleeping_on(const volatile void* chan);

// Ends a sleep as a signal would: timed_sleep returns `error` (4 or -3). Only sleeps whose
// priority word has the signal flag are interrupted; returns whether this one was.
bool fiber_interrupt(fiber_id f, int error);
// Ends a sleep that has a timeout as its expiry would (timed_sleep returns 35); returns
// whether the fiber slept with a timeout.
bool fiber_timeout(fiber_id f);

// Inside a fiber: lets the other runnable fibers run first.
void fiber_yield();
// The fiber running now, or no_fiber in the test's own context.
fiber_id fiber_current();
// The process the test's own context runs as; -1 for no process (curproc null).
void set_main_pid(pid_t pid);

// Low-level switch for a hosted scheduler: the running fiber stops until fiber_unblock makes
// it runnable again; fiber_block returns the value given there.
int fiber_block(const volatile void* chan, const char* wmesg, int priority, int timo);
void fiber_unblock(fiber_id f, int result);
}  // namespace hosted
