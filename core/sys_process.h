// Process tracing: the ptrace system call and the memory and register transfers a tracer
// makes into a stopped process it traces.
//
// Rules: process context, in the tracer; the target is held in memory (p_holdcnt) while its
// registers are used. May sleep.
#pragma once

#include <cstdint>

struct proc;
struct uio;

enum : int {
    PT_TRACE_ME = 0, PT_READ_I = 1, PT_READ_D = 2, PT_WRITE_I = 4, PT_WRITE_D = 5,
    PT_CONTINUE = 7, PT_KILL = 8, PT_ATTACH = 9, PT_DETACH = 10, PT_IO = 11, PT_STEP = 32,
    PT_GETREGS = 33, PT_SETREGS = 34, PT_GETFPREGS = 35, PT_SETFPREGS = 36,
};

struct ptrace_io_desc {                    // user-visible, 16 bytes
    int32_t piod_op;                       // PIOD_*
    uint32_t piod_offs;                    // address in the traced process
    uint32_t piod_addr;                    // the tracer's buffer
    uint32_t piod_len;                     // bytes; stored back as the bytes moved
};
static_assert(sizeof(ptrace_io_desc) == 16);
enum : int { PIOD_READ_D = 1, PIOD_WRITE_D = 2, PIOD_READ_I = 3, PIOD_WRITE_I = 4 };

struct sys_ptrace_args {                   // 16 bytes
    int32_t req;
    int32_t pid;
    uint32_t addr;
    int32_t data;
};
int sys_ptrace(proc* p, const sys_ptrace_args* uap, int32_t* retval);

// 0, 35 (the target is inside exec), 1, or superuser_check's error.
[[nodiscard]] int process_check_io_permission(proc* p, proc* t);
// Moves the transfer between the tracer and t's address space (the transfer's offset is the
// address in t). 14 when t is exiting or has no address space left.
[[nodiscard]] int process_memory_io(proc* p, proc* t, uio* u);
// Moves (part of) t's 64-byte general or 108-byte floating-point register record; a write
// needs t still stopped (16) and values the machine accepts (22).
[[nodiscard]] int process_regs_io(proc* p, proc* t, uio* u);
[[nodiscard]] int process_fpregs_io(proc* p, proc* t, uio* u);
bool process_regs_valid(const proc* t);
bool process_fpregs_valid(const proc* t);
