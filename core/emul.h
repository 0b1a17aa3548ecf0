// The emulation record: what a process's program expects of the kernel (its system-call
// table and handler, signal delivery, register set-up at exec). One native record exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/signal.h"

struct proc;
struct sysent;
struct exec_package;

struct emul {                              // fields in this order
    const char* e_name;                    // "mirast"
    const char* e_path;                    // path prefix; none
    const sysent* e_sysent;                // 512 entries
    const char* const* e_syscallnames;     // none
    // Delivers a signal to the current process's user context.
    void (*e_sendsig)(uint32_t catcher, int sig, const sigset_t* mask, uint32_t code);
    void (*e_trapsignal)(proc* p, int sig, uint32_t code);
    const char* e_sigcode;                 // the signal trampoline
    const char* e_esigcode;
    void (*e_setregs)(proc* p, exec_package* pack, uint32_t stack);
    void (*e_proc_exec)(proc* p, exec_package* pack);
    void (*e_proc_fork)(proc* child, proc* parent);
    void (*e_proc_exit)(proc* p);
    void (*e_syscall)(proc* p);            // installs the system-call handler
    int (*e_sysctl)(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
                    size_t newlen, proc* p);
};

extern const emul emul_mirast;
