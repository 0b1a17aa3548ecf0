// Kernel threads: processes that share process 0's address space, directories, descriptor
// table and signal actions, and the queue of threads asked for before process 1 exists.
//
// Rules:
// - Process context; creating a thread may sleep.
// - Deferred creation functions run in the order they were queued, once, from main.
#pragma once

#include <cstdarg>

struct proc;

// 0 or fork_process's error. The name is cut to 15 characters.
[[nodiscard]] int kthread_create_named(void (*func)(void*), void* arg, proc** out, const char* fmt,
                                       ...) __attribute__((format(__printf__, 4, 5)));
// Ends the running kernel thread; never returns.
[[noreturn]] void kthread_exit(int status);
// Calls func(arg) now once kernel threads may be made, else queues it.
void kthread_create_deferred(void (*func)(void*), void* arg);
// Lets threads be made at once and runs the queue; called once by main after process 1.
void kthread_run_deferred_queue();
