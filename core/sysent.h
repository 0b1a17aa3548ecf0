// The system-call table: one entry per call number, what the dispatcher copies in for it
// and the handler it calls.
//
// Rules:
// - Handlers run in the calling process's context at level 0 and may sleep.
// - A handler returns 0 (the two result words go to eax and edx), a positive error number,
//   EJUSTRETURN (the frame stays as the handler left it) or ERESTART (the call instruction
//   runs again).
#pragma once

#include <cstdint>

#include "core/util.h"
#include "sys/syscall_numbers.h"

struct proc;

using sy_call_t = int (*)(proc* p, const void* args, int32_t* retval);

struct sysent {                            // 12 bytes, fields in this order
    int16_t sy_narg;                       // argument words
    int16_t sy_argsize;                    // argument bytes copied from the user stack
    uint32_t sy_flags;                     // SYCALL_* (not read by the dispatcher)
    sy_call_t sy_call;
};
static_assert(size_is<sysent, 12>());
constexpr uint32_t SYCALL_TWO_RESULTS = 0x1;   // the handler may set the second result word
constexpr uint32_t SYSCALL_ARGS_MAX = 32;      // the largest argument block (mmap's)

struct sysent_table {
    sysent ent[SYS_MAXSYSCALL];
};
extern const sysent_table sysent_native;
// Calls the table provides a handler for (the rest hold sys_nosys with no arguments).
constexpr int SYSCALLS_PROVIDED = 163;

// The handler of every number without a call: posts SIGSYS, returns ENOSYS.
int sys_nosys(proc* p, const void* args, int32_t* retval);

// Handlers declared with their own argument record go into the table through sy_typed<F>.
template <auto F>
struct sy_adapt;
template <class A, int (*F)(proc*, const A*, int32_t*)>
struct sy_adapt<F> {
    static int call(proc* p, const void* args, int32_t* retval) {
        return F(p, static_cast<const A*>(args), retval);
    }
};
template <auto F>
constexpr sy_call_t sy_typed = &sy_adapt<F>::call;
