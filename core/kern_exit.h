// The end of a process in three stages: process_exit in the dying process, the reaper
// thread that frees its address space and u-area, and sys_wait4 in the parent that
// collects the status and frees the record.
//
// Rules:
// - process_exit may sleep until it marks the process dead (SDEAD); after that it never
//   sleeps, and it never returns.
// - process_exit_queue runs on process 0's stack after the last switch away from the dead
//   process, with no current process; it must not sleep.
// - The lists change under proc_list_lock_write.
#pragma once

#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/types.h"

// Hosted builds: the host headers define these names as macros; the kernel's win.
#ifdef MIRAST_HOSTED
#undef WCOREFLAG
#undef WNOHANG
#undef WUNTRACED
#undef WAIT_ANY
#endif

struct proc;

// Wait status words (16 bits).
constexpr int w_exitcode(int ret, int sig) { return (ret << 8) | sig; }
constexpr int w_stopcode(int sig) { return (sig << 8) | 0x7f; }
constexpr int WCOREFLAG = 0x80;
static_assert(w_exitcode(3, 0) == 0x300 && w_stopcode(17) == 0x117f);

// sys_wait4 options.
enum : int32_t { WNOHANG = 0x1, WUNTRACED = 0x2, WALTSIG = 0x4 };
constexpr pid_t WAIT_ANY = -1;

[[noreturn]] void process_exit(proc* p, int rv);
void process_exit_queue(proc* p);
// Body of the "reaper" kernel thread.
[[noreturn]] void reaper(void* arg);
void proc_set_parent(proc* child, proc* parent);

struct sys_exit_args { int32_t rval; };
struct sys_wait4_args {
    pid_t pid;
    vaddr_t status;                        // int, or 0
    int32_t options;
    vaddr_t rusage;                        // 72-byte rusage, or 0
};
[[noreturn]] int sys_exit(proc* p, const sys_exit_args* uap, int32_t* retval);
int sys_wait4(proc* p, const sys_wait4_args* uap, int32_t* retval);
