// Fake processes for the fake scheduler of fibers.h: complete process records on the
// process tables, run by fibers under the kernel's own sleep, wakeup and run queues.
//
//     hosted::sched_reset();
//     proc* a = hosted::proc_make(10);
//     hosted::proc_spawn(a, [&] { err = timed_sleep(&chan, PWAIT, "wait", 5, nullptr); });
//     hosted::sched_run();                  // a sleeps on chan
//     wakeup(&chan);
//     hosted::sched_run();                  // a returns 0
//
// Rules: those of fibers.h (interrupting a sleep, its timeout, sleeps outside any fiber).
#pragma once

#include <functional>

#include "tests/host/support/fibers.h"

struct proc;

namespace hosted {
// A fresh runnable-in-memory process: credentials of uid 0, its own limits (a copy of
// process 0's), statistics, priority PUSER, nice 20, on the all-process list and pid hash,
// in process group 0's session. Kept until sched_reset.
proc* proc_make(pid_t pid, uint32_t uid = 0);
// Runs body in a fiber as process p (curproc is p while it runs): fiber_spawn_as.
fiber_id proc_spawn(proc* p, std::function<void()> body);
// Runs processes until none is runnable: fibers_run.
void sched_run();
// Forgets fibers and processes; resets the process tables, run queues and sleep queues.
void sched_reset();
// The fiber of a process, or no_fiber.
fiber_id proc_fiber(proc* p);
}  // namespace hosted
