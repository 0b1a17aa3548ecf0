// The native emulation: this system's own system-call table and handler set-up, signal
// delivery, the signal trampoline copied to the top of every user stack, and the register
// set-up of a new image.
#include "arch/i386/sig_machdep.h"
#include "arch/i386/syscall.h"
#include "arch/i386/user_access.h"
#include "core/emul.h"
#include "core/kern_sig.h"
#include "core/sysent.h"

constinit const emul emul_mirast = {
    .e_name = "mirast",
    .e_path = nullptr,
    .e_sysent = sysent_native.ent,
    .e_syscallnames = nullptr,
    .e_sendsig = cpu_send_signal,
    .e_trapsignal = trap_signal,
    .e_sigcode = signal_trampoline,
    .e_esigcode = signal_trampoline_end,
    .e_setregs = cpu_set_exec_registers,
    .e_proc_exec = nullptr,
    .e_proc_fork = nullptr,
    .e_proc_exit = nullptr,
    .e_syscall = syscall_set_handler,
    .e_sysctl = nullptr,
};
