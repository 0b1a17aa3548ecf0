// The native emulation: this system's own system-call table and handler set-up, and the
// signal trampoline copied to the top of every user stack, and the register set-up of a new
// image. The signal slots are filled when their routines exist; nothing calls them before.
#include "arch/i386/syscall.h"
#include "arch/i386/user_access.h"
#include "core/emul.h"
#include "core/exec_deps.h"
#include "core/sysent.h"

constinit const emul emul_mirast = {
    .e_name = "mirast",
    .e_path = nullptr,
    .e_sysent = sysent_native.ent,
    .e_syscallnames = nullptr,
    .e_sendsig = nullptr,
    .e_trapsignal = nullptr,
    .e_sigcode = signal_trampoline,
    .e_esigcode = signal_trampoline_end,
    .e_setregs = cpu_set_exec_registers,
    .e_proc_exec = nullptr,
    .e_proc_fork = nullptr,
    .e_proc_exit = nullptr,
    .e_syscall = syscall_set_handler,
    .e_sysctl = nullptr,
};
