// A fake scheduler for hosted tests of code that sleeps: one fiber per fake process, under
// the kernel's own sleep and wakeup code (timed_sleep, wakeup, wakeup_one, setrunnable, the
// run queues and the sleep queues are the kernel's; only the context switch is faked).
//
//     hosted::fibers_reset();
//     auto a = hosted::fiber_spawn(10, [&] { lockmgr(&lk, LK_EXCLUSIVE, nullptr); ... });
//     auto b = hosted::fiber_spawn(11, [&] { err = lockmgr(&lk, LK_SHARED, nullptr); });
//     hosted::fibers_run();                        // a holds the lock, b sleeps on it
//     EXPECT_EQ(hosted::fiber_channel(b), &lk);
//
// Processes and fibers:
// - fiber_spawn creates a process record of the fiber's own, complete enough for the
//   scheduler: statistics, credentials of uid 0, limits (all infinite), signal actions, a
//   u-area, P_INMEM, priorities PUSER, nice 20, state SRUN on its run queue. It is not on the
//   all-process list nor the pid hash (hosted::proc_make in sched.h makes such processes;
//   fiber_spawn_as runs a fiber as one of them). The record lives until fibers_reset.
// - While a fiber runs, curproc is its process. A fiber body may point curproc at a complete
//   process record of its own; the fiber then runs as that process from its next switch on.
// - The test's own context runs as a process too (curproc, pid 1 after fibers_reset, see
//   set_main_pid), but it is not a fiber: it is where the processor goes when nothing is
//   runnable (the idle loop).
//
// Scheduling (deterministic; nothing runs unless the test runs it):
// - fibers_run switches to the best runnable process of the kernel's run queues (best
//   priority, then arrival: fibers of one priority run in spawn order) and returns when the
//   run queues are empty. A fiber runs until the kernel switches away from it (timed_sleep,
//   yield_cpu, preempt) or its body ends; the kernel's context switch then picks the next
//   process from the run queues. A process woken by another runs in the same fibers_run.
// - fiber_yield inside a fiber is yield_cpu: the fiber goes to the back of its run queue.
//   A fiber that waits for the test must sleep (timed_sleep on a channel the test wakes):
//   one that keeps yielding while nothing else can run fails the test (fiber_spinning).
// - Ending a sleep from the test (wakeup, fiber_interrupt, fiber_timeout) makes the process
//   runnable; it runs at the next fibers_run.
// - A sleep in the test's own context can never be woken (nothing runs while the test
//   waits): it throws hosted::sleep_outside_fiber, failing the test, with the sleep undone.
//   A yield there lets the runnable fibers run first.
// - A panic inside a fiber ends that fiber; its text is kept (fiber_panic). Any other
//   exception escaping a fiber body fails the test and ends the fiber.
// - A fiber whose body returned is done; its process stays as it was (running, off every
//   queue) and may be given a new fiber.
// - fibers_reset also clears `cold`, so that sleeps block as after start-up.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "core/types.h"

struct proc;

namespace hosted {
using fiber_id = int;
constexpr fiber_id no_fiber = -1;

enum class fiber_state { runnable, sleeping, done };

// A sleep in the test's own context.
struct sleep_outside_fiber : std::logic_error {
    explicit sleep_outside_fiber(const char* wmesg);
    const char* wmesg;
};
// A fiber kept yielding while no other process could run.
struct fiber_spinning : std::logic_error {
    using std::logic_error::logic_error;
};

// Creates a runnable fiber for a fresh process with this id.
fiber_id fiber_spawn(pid_t pid, std::function<void()> body);
// Creates a runnable fiber running as p (which must have no live fiber): p becomes SRUN on
// its run queue.
fiber_id fiber_spawn_as(proc* p, std::function<void()> body);
// Runs processes until none is runnable.
void fibers_run();
// fibers_run, then a test failure naming every fiber still asleep; returns whether all ended.
bool fibers_run_to_end();
// Forgets every fiber (those still asleep are abandoned and taken off the sleep and run
// queues, their timeouts stopped); the test's own context becomes process 1.
void fibers_reset();

fiber_state fiber_state_of(fiber_id f);
// The fiber's process (its own record, or the one it runs as).
proc* fiber_proc(fiber_id f);
// What a sleeping fiber sleeps on: channel (null when not sleeping). Of its last sleep: wait
// message, priority word as passed to timed_sleep (PCATCH when interruptible), timeout in
// ticks (0 none).
const volatile void* fiber_channel(fiber_id f);
std::string fiber_wmesg(fiber_id f);
int fiber_priority(fiber_id f);
int fiber_timeout_ticks(fiber_id f);
// Panic text of a fiber that panicked, empty otherwise.
std::string fiber_panic(fiber_id f);
// How many fibers sleep on `chan`.
int fibers_sleeping_on(const volatile void* chan);

// Ends a sleep as a signal would, by posting a caught signal whose action restarts
// (error -3) or not (error 4): timed_sleep returns `error`. Only interruptible sleeps (the
// priority word had PCATCH) are ended; returns whether this one was.
bool fiber_interrupt(fiber_id f, int error);
// Runs the sleep's timeout now, as its expiry would (timed_sleep returns 35); returns
// whether the fiber slept with a timeout.
bool fiber_timeout(fiber_id f);

// Inside a fiber: lets the other runnable processes run first (yield_cpu). In the test's
// own context: nothing.
void fiber_yield();
// Inside a fiber: ends it now, as if its body had returned (the machine's last switch away
// from a process that exited).
[[noreturn]] void fiber_exit();
// The fiber running now, or no_fiber in the test's own context.
fiber_id fiber_current();
// The process the test's own context runs as; -1 for no process (curproc null).
void set_main_pid(pid_t pid);
}  // namespace hosted
