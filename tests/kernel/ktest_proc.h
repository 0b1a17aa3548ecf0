// Kernel threads for self-tests and benchmarks.
#pragma once

struct proc;

// Starts the clock; once.
void ktest_proc_setup();
// A kernel thread "ktest" that runs fn(arg) (fn(the thread) when arg is null) when first
// switched to; it must never return (end it with ktest_thread_park).
proc* ktest_thread_create(void (*fn)(void*), void* arg);
[[noreturn]] void ktest_thread_park();
