// Entering a signal handler and returning from it, and a new program's first registers.
//
// Rules:
// - cpu_send_signal and sys_sigreturn work on the current process's saved user frame
//   (p_md.md_regs) in its own context; both touch user memory and may sleep.
// - A context from user memory is checked whole before any register is changed: only the
//   flags a program may change differ from the frame's, and the code selector is a user one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/signal.h"
#include "core/types.h"
#include "core/util.h"

struct exec_package;
struct proc;
struct trap_frame;

// The saved context a handler receives and sigreturn restores (user-visible, 96 bytes).
struct sigcontext {
    uint32_t sc_gs, sc_fs, sc_es, sc_ds;
    uint32_t sc_edi, sc_esi, sc_ebp, sc_ebx, sc_edx, sc_ecx, sc_eax;
    uint32_t sc_eip, sc_cs, sc_eflags, sc_esp, sc_ss;
    int32_t sc_onstack;                    // bit 0: it ran on its alternate signal stack
    int32_t sc_unused;                     // written as 0
    uint32_t sc_trapno;
    uint32_t sc_err;
    sigset_t sc_mask;                      // blocked set to restore
};
static_assert(size_is<sigcontext, 96>() && offsetof(sigcontext, sc_edi) == 16 &&
              offsetof(sigcontext, sc_eip) == 44 && offsetof(sigcontext, sc_ss) == 60 &&
              offsetof(sigcontext, sc_onstack) == 64 && offsetof(sigcontext, sc_trapno) == 72 &&
              offsetof(sigcontext, sc_err) == 76 && offsetof(sigcontext, sc_mask) == 80);

// What the trampoline finds at the stack pointer (user-visible, 112 bytes).
struct sigframe {
    int32_t sf_signum;
    uint32_t sf_code;
    uint32_t sf_scp;                       // user address of sf_sc
    uint32_t sf_handler;
    sigcontext sf_sc;
};
static_assert(size_is<sigframe, 112>() && offsetof(sigframe, sf_handler) == 12 &&
              offsetof(sigframe, sf_sc) == 16);

// EFLAGS bits a user context may change: carry, parity, auxiliary, zero, sign, trap,
// direction, overflow, resume, alignment check, identification.
constexpr uint32_t PSL_USERCHANGE = 0x00250dd5;
static_assert(~PSL_USERCHANGE == 0xffdaf22a);
constexpr uint32_t PSL_VM = 0x20000, PSL_AC = 0x40000;
constexpr uint32_t PSL_USERSET = 0x202;    // a new program's flags: interrupts on

// Whether a user-supplied eflags and cs may replace the frame's.
bool user_context_valid(const trap_frame* tf, uint32_t eflags, uint32_t cs);

// The native emulation's send-signal routine: builds a signal frame for the current process
// on its user or alternate stack and points its registers at the signal trampoline. May sleep; ends the process on SIGILL when the
// stack cannot be written.
void cpu_send_signal(uint32_t handler, int sig, const sigset_t* mask, uint32_t code);

struct sys_sigreturn_args { vaddr_t sigcntxp; };
// 295. -2 with the registers restored, 14 or 22.
int sys_sigreturn(proc* p, const sys_sigreturn_args* uap, int32_t* retval);

// A freshly executed program's registers and FPU state: the package's entry point and the
// stack pointer. The native emulation's set-registers routine.
void cpu_set_exec_registers(proc* p, exec_package* pack, uint32_t stack);
