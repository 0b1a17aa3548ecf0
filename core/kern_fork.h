// Process creation: fork_process and the system calls built on it.
//
// Rules:
// - fork_process runs in the parent's context and may sleep (pools, the address-space copy,
//   wiring the child's u-area); it fails only before anything is allocated for the child.
// - The pid choice and the list insertions run under proc_list_lock_write, the child's
//   first run-queue insertion at the clock level.
#pragma once

#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/types.h"

// Hosted builds: the host headers define these names as macros; the kernel's win.
#ifdef MIRAST_HOSTED
#undef CLONE_CSIGNAL
#undef CLONE_VM
#undef CLONE_FS
#undef CLONE_FILES
#undef CLONE_SIGHAND
#undef CLONE_PID
#undef CLONE_PTRACE
#undef CLONE_VFORK
#endif

struct proc;

// What the child shares with its parent instead of copying.
enum : int {
    FORK_PPWAIT = 0x1,                     // the parent waits until the child execs or exits
    FORK_SHAREVM = 0x2,                    // the address space
    FORK_SHARECWD = 0x4,                   // the directory record
    FORK_SHAREFILES = 0x8,                 // the descriptor table
    FORK_SHARESIGS = 0x10,                 // the signal-action table
};

constexpr pid_t PID_MAX = 30000;           // pids are below this
constexpr pid_t PID_SKIP = 500;            // where the pid search restarts after a wrap

extern int nprocs;                         // processes in existence, zombies included
extern pid_t lastpid;                      // the pid handed out last
extern pid_t pidchecked;                   // pids in (lastpid, pidchecked) are free

// Makes a child of p1 that starts in func(arg) in the kernel (null func: child_return, to
// user mode with result 0; null arg: the child itself). retval, when given, receives
// {child pid, 0}; *out, when given, the child. 0, EAGAIN (table or user limit) or ENOMEM
// (no room for the u-area). Process context; may sleep.
[[nodiscard]] int fork_process(proc* p1, int flags, int exitsig, void* stack, uint32_t stacksize,
                               void (*func)(void*), void* arg, int32_t* retval, proc** out);

struct sys_clone_args {
    int32_t flags;                         // sharing bits, exit signal in bits 0-7
    vaddr_t stack;
};

// Clone flag bits.
enum : int32_t {
    CLONE_CSIGNAL = 0xff, CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400,
    CLONE_SIGHAND = 0x800, CLONE_PID = 0x1000, CLONE_PTRACE = 0x2000, CLONE_VFORK = 0x4000,
};

int sys_fork(proc* p, const void* args, int32_t* retval);
int sys_vfork_copy(proc* p, const void* args, int32_t* retval);
int sys_vfork(proc* p, const void* args, int32_t* retval);
int sys_clone(proc* p, const sys_clone_args* uap, int32_t* retval);
