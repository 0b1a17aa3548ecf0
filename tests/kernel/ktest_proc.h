// Kernel threads for self-tests and benchmarks, until fork exists: process 0 made runnable
// from the boot stack, and threads made with cpu_fork from it.
#pragma once

struct proc;

// Starts the clock and makes process 0 the running process; once.
void ktest_proc_setup();
// A system process that runs fn(arg) when first switched to; it must never return (end it
// with ktest_thread_park).
proc* ktest_thread_create(void (*fn)(void*), void* arg);
[[noreturn]] void ktest_thread_park();
