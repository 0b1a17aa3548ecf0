// The hosted context switch: runs the kernel's own scheduler (timed_sleep, wakeup, run
// queues) over the fake scheduler's fibers.
//
// Each fake process is a proc record driven by one fiber. When kernel code switches away
// from a process that went to sleep, its fiber blocks; when the kernel makes the process
// runnable again (it lands on a run queue), sched_run unblocks the fiber, which resumes
// inside context_switch as the running process. Nothing runs unless the test runs it.
//
//     hosted::sched_reset();
//     proc* a = hosted::proc_make(10);
//     hosted::proc_spawn(a, [&] { err = timed_sleep(&chan, PWAIT, "wait", 5, nullptr); });
//     hosted::sched_run();                  // a sleeps on chan
//     wakeup(&chan);
//     hosted::sched_run();                  // a returns 0
//
// Rules:
// - Ending a sleep through the fibers' own interface works as the kernel's paths would:
//   fiber_timeout runs the sleep's timeout; fiber_interrupt(f, 4 or -3) posts a caught
//   signal whose action restarts (-3) or not (4).
// - A sleep outside any fiber throws hosted::sleep_outside_fiber.
#pragma once

#include <functional>

#include "tests/host/support/fibers.h"

struct proc;

namespace hosted {
// A fresh runnable-in-memory process: credentials of uid 0, its own limits (a copy of
// process 0's), statistics, priority PUSER, nice 20, on the all-process list and pid hash,
// in process group 0's session. Kept until sched_reset.
proc* proc_make(pid_t pid, uint32_t uid = 0);
// Runs body in a fiber as process p (curproc is p while it runs).
fiber_id proc_spawn(proc* p, std::function<void()> body);
// Runs fibers and resumes the processes the kernel made runnable until nothing is left.
void sched_run();
// Forgets fibers and processes; resets the process tables, run queues and sleep queues.
void sched_reset();
// The fiber of a process, or no_fiber.
fiber_id proc_fiber(proc* p);
}  // namespace hosted
