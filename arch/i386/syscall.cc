// The system-call handler and the first return of a new process.
//
// Rules:
// - Runs in the calling process's context; handlers may sleep.
// - Nothing of the frame changes before the handler has run, except through its result: a
//   restart leaves every register as the user had it and backs eip up onto the call.
#include "arch/i386/syscall.h"

#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "arch/i386/user_access.h"
#include "core/emul.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sysent.h"
#include "vm/uvm_page.h"

void syscall_set_handler(proc* p) { p->p_md.md_syscall = syscall_plain; }

void syscall_dispatch(trap_frame* f) {
    proc* p = curproc;
    p->p_md.md_regs = f;
    p->p_md.md_syscall(f);
}

void syscall_plain(trap_frame* f) {
    ++uvmexp.syscalls;
    proc* p = curproc;
    const sysent* table = p->p_emul->e_sysent;
    uint32_t code = f->tf_eax;
    uint32_t params = f->tf_esp + 4;
    // An unreadable number word gives -1: the last entry, which has no call.
    switch (code) {
    case SYSCALL_INDIRECT:
        code = static_cast<uint32_t>(fetch_user_word(reinterpret_cast<void*>(params)));
        params += 4;
        break;
    case SYSCALL_INDIRECT64:
        code = static_cast<uint32_t>(fetch_user_word(reinterpret_cast<void*>(params)));
        params += 8;
        break;
    default:
        break;
    }
    const sysent& e = table[code & (SYS_MAXSYSCALL - 1)];
    alignas(8) uint32_t args[SYSCALL_ARGS_MAX / 4];
    int error = 0;
    if (e.sy_argsize != 0)
        error = copy_from_user(reinterpret_cast<void*>(params), args, static_cast<size_t>(e.sy_argsize));
    if (error == 0) {
        int32_t rval[2] = {0, 0};
        error = e.sy_call(p, args, rval);
        if (error == 0) {
            f->tf_eax = static_cast<uint32_t>(rval[0]);
            f->tf_edx = static_cast<uint32_t>(rval[1]);
            f->tf_eflags &= ~PSL_C;
        } else if (error == ERESTART) {
            f->tf_eip -= f->tf_err;
        }
    }
    if (error != 0 && error != ERESTART && error != EJUSTRETURN) {
        f->tf_eax = static_cast<uint32_t>(error);
        f->tf_eflags |= PSL_C;
    }
    trap_userret(p);
}

void child_return(void* arg) {
    auto* p = static_cast<proc*>(arg);
    trap_frame* f = p->p_md.md_regs;
    f->tf_eax = 0;
    f->tf_eflags &= ~PSL_C;
    trap_userret(p);
}
