// Processor exceptions: the trap frame, trap numbers and the dispatcher.
//
// Rules:
// - trap runs in the context of the interrupted process with interrupts as they were when
//   the exception hit (trap gates leave them enabled). The page fault alone enters through
//   an interrupt gate: its entry saves CR2 into the pcb before an interrupt handler's own
//   fault could replace it, and trap takes the address before it enables interrupts again.
// - A kernel fault with the current pcb's recovery address set resumes there with the error
//   in eax; any other kernel fault that no path handles stops the system with "panic: trap".
// - current_pcb is set before the descriptor tables are loaded, so it is never null here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

struct proc;

// The registers saved by trap_common, from the lowest address. esp and ss are present only
// when the trap came from user mode.
struct trap_frame {
    uint32_t tf_gs, tf_fs, tf_es, tf_ds;
    uint32_t tf_edi, tf_esi, tf_ebp, tf_ebx, tf_edx, tf_ecx, tf_eax;
    uint32_t tf_trapno;
    uint32_t tf_err;
    uint32_t tf_eip, tf_cs, tf_eflags;
    uint32_t tf_esp, tf_ss;
};
static_assert(size_is<trap_frame, 72>() && offsetof(trap_frame, tf_trapno) == 44 &&
              offsetof(trap_frame, tf_eip) == 52);

// Room kept for a frame at the top of a kernel stack: the 18 words and four more.
constexpr uint32_t TRAP_FRAME_AREA = 88;

// Trap numbers (not vector numbers). T_USER is added when the trap came from user mode.
enum : uint32_t {
    T_PRIVINFLT = 0, T_BPTFLT = 1, T_ARITHTRAP = 2, T_ASTFLT = 3, T_PROTFLT = 4,
    T_TRCTRAP = 5, T_PAGEFLT = 6, T_ALIGNFLT = 7, T_DIVIDE = 8, T_NMI = 9, T_OFLOW = 10,
    T_BOUND = 11, T_DNA = 12, T_DOUBLEFLT = 13, T_FPOPFLT = 14, T_TSSFLT = 15,
    T_SEGNPFLT = 16, T_STKFLT = 17, T_RESERVED = 18,
    T_USER = 0x100,
};
constexpr uint32_t TRAP_TYPE_COUNT = 19;
extern const char* const trap_type_names[TRAP_TYPE_COUNT];

constexpr int IDT_VEC_PAGE_FAULT = 14;     // the one exception vector with an interrupt gate

// Page-fault error-code bits.
enum : uint32_t { PGEX_P = 0x1, PGEX_W = 0x2, PGEX_U = 0x4 };
constexpr uint32_t PSL_T = 0x100;          // EFLAGS trace flag
constexpr uint32_t SEL_RPL_MASK = 0x3;

inline bool trap_from_user(const trap_frame* f) { return (f->tf_cs & SEL_RPL_MASK) != 0; }

extern "C" void trap(trap_frame* frame);

// Simulates a user write fault for processors that ignore page protection in supervisor
// mode: 0 when the page is now writable, 1 otherwise. May sleep.
extern "C" int copy_write_fault(uint32_t uaddr);

// Posts a signal caused by a trap to a process (the emulation's trap-signal operation):
// trap_signal, unless a self-test records the signals instead.
using trap_signal_fn = void (*)(proc* p, int sig, uint32_t code);
extern trap_signal_fn trap_signal_hook;

// The entry points installed in the IDT, one per exception vector.
extern "C" void (*const trap_entry_table[32])();
