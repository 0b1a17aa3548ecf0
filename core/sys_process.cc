// Process tracing.
//
// Rules:
// - Everything runs in the tracer's context while the target is stopped; resuming the target
//   happens at the clock level.
// - Addresses in the target are 32-bit user addresses: they are zero-extended into the
//   transfer's offset, so the stack and everything above 2 GB stay reachable.
#include "core/sys_process.h"

#include "arch/i386/intr.h"
#include "arch/i386/process_machdep.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/kern_exit.h"
#include "core/kern_sig.h"
#include "core/kern_synch.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/signal.h"
#include "core/uio.h"
#include "fs/vfs/namei.h"
#include "vm/uvm.h"
#include "vm/uvm_map.h"

namespace {
// Keeps t's u-area in memory while its registers are used.
void proc_hold(proc* t) {
    if (t->p_holdcnt++ == 0 && (t->p_flag & P_INMEM) == 0) uvm_swapin(t);
}
void proc_release(proc* t) { --t->p_holdcnt; }

bool needs_superuser(const proc* p, const proc* t) {
    return p->p_cred->p_ruid != t->p_cred->p_ruid || (t->p_flag & P_SUGID) != 0;
}

// A transfer of len bytes between kernel memory and t's address addr.
uio kernel_transfer(iovec* iov, void* buf, uint32_t len, uint32_t addr, int rw, proc* p) {
    *iov = {buf, len};
    return uio{iov, 1, static_cast<off_t>(addr), len, UIO_SYSSPACE, rw, p};
}

template <class R, int (*get)(proc*, R*), int (*set)(proc*, const R*)>
int regs_io(proc* p, proc* t, uio* u) {
    int error = process_check_io_permission(p, t);
    if (error != 0) return error;
    int64_t n = int64_t(sizeof(R)) - u->uio_offset;
    if (n > u->uio_resid) n = u->uio_resid;
    proc_hold(t);
    if (n < 0) {
        error = EINVAL;
    } else {
        R r;
        error = get(t, &r);
        if (error == 0)
            error = uio_move(reinterpret_cast<char*>(&r) + u->uio_offset, static_cast<int32_t>(n), u);
        if (error == 0 && u->uio_rw == UIO_WRITE)
            error = t->p_stat != SSTOP ? EBUSY : set(t, &r);
    }
    proc_release(t);
    u->uio_offset = 0;
    return error;
}
}  // namespace

int process_check_io_permission(proc* p, proc* t) {
    if (t->p_flag & P_INEXEC) return EAGAIN;
    if (needs_superuser(p, t)) {
        int error = superuser_check(p->p_cred->pc_ucred, &p->p_acflag);
        if (error != 0) return error;
    }
    if (t->p_pid == 1 && securelevel >= 0) return EPERM;
    if (!proc_isunder(t, p)) return EPERM;
    return 0;
}

int process_memory_io(proc* p, proc* t, uio* u) {
    if (u->uio_resid == 0) return 0;
    int error = process_check_io_permission(p, t);
    if (error != 0) return error;
    vmspace* vm = t->p_vmspace;
    if ((t->p_flag & P_WEXIT) != 0 || vm == nullptr || vm->space_refs < 1) return EFAULT;
    ++vm->space_refs;
    error = uvm_io(&vm->map, u);
    uvmspace_free(vm);
    return error;
}

bool process_regs_valid(const proc* t) { return (t->p_flag & P_SYSTEM) == 0; }
bool process_fpregs_valid(const proc* t) { return (t->p_flag & P_SYSTEM) == 0; }

namespace {
int set_regs(proc* t, const reg* r) { return process_set_regs(t, r); }
}  // namespace

int process_regs_io(proc* p, proc* t, uio* u) {
    return regs_io<reg, process_get_regs, set_regs>(p, t, u);
}

int process_fpregs_io(proc* p, proc* t, uio* u) {
    return regs_io<fpreg, process_get_fpregs, process_set_fpregs>(p, t, u);
}

int sys_ptrace(proc* p, const sys_ptrace_args* uap, int32_t* retval) {
    const int req = uap->req;
    proc* t = p;
    if (req != PT_TRACE_ME) {
        t = proc_find(uap->pid);
        if (t == nullptr) return ESRCH;
    }
    if (t->p_flag & P_INEXEC) return EAGAIN;

    switch (req) {
    case PT_TRACE_ME:
        // Process 1 never acts as a tracer: it would never continue the stops it is told
        // of, and its orphans would stay stopped for ever.
        if (p->p_pptr == initproc) return EPERM;
        break;
    case PT_ATTACH:
        if (p == initproc) return EPERM;
        if (t == p) return EINVAL;
        if (t->p_flag & P_SYSTEM) return EPERM;
        if (t->p_flag & P_TRACED) return EBUSY;
        if (needs_superuser(p, t)) {
            int error = superuser_check(p->p_cred->pc_ucred, &p->p_acflag);
            if (error != 0) return error;
        }
        if ((t->p_pid == 1 && securelevel >= 0) || !proc_isunder(t, p)) return EPERM;
        break;
    case PT_READ_I: case PT_READ_D: case PT_WRITE_I: case PT_WRITE_D: case PT_CONTINUE:
    case PT_KILL: case PT_DETACH: case PT_IO: case PT_STEP: case PT_GETREGS: case PT_SETREGS:
    case PT_GETFPREGS: case PT_SETFPREGS: case PT_GETXMMREGS: case PT_SETXMMREGS:
        if ((t->p_flag & P_TRACED) == 0) return EPERM;
        if ((t->p_flag & P_FSTRACE) != 0 || t->p_pptr != p || t->p_stat != SSTOP ||
            (t->p_flag & P_WAITED) == 0)
            return EBUSY;
        break;
    default:
        return EINVAL;
    }

    *retval = 0;
    int data = uap->data;
    switch (req) {
    case PT_TRACE_ME:
        t->p_flag |= P_TRACED;
        t->p_opptr = t->p_pptr;
        return 0;

    case PT_READ_I: case PT_READ_D: case PT_WRITE_I: case PT_WRITE_D: {
        bool write = req == PT_WRITE_I || req == PT_WRITE_D;
        int32_t word = write ? data : 0;
        iovec iov;
        uio u = kernel_transfer(&iov, &word, sizeof word, uap->addr, write ? UIO_WRITE : UIO_READ, p);
        int error = process_memory_io(p, t, &u);
        if (!write) *retval = word;
        return error;
    }

    case PT_CONTINUE: case PT_DETACH: case PT_STEP: {
        if (static_cast<uint32_t>(data) >= NSIG) return EINVAL;
        proc_hold(t);
        int error = process_set_single_step(t, req == PT_STEP);
        if (error == 0 && uap->addr != 1) error = process_set_pc(t, uap->addr);
        proc_release(t);
        if (error != 0) return error;
        if (req == PT_DETACH) {
            if (t->p_opptr != t->p_pptr) proc_set_parent(t, t->p_opptr != nullptr ? t->p_opptr : initproc);
            t->p_opptr = nullptr;
            t->p_flag &= ~(P_TRACED | P_WAITED);
        }
        break;
    }

    case PT_KILL:
        data = SIGKILL;
        break;

    case PT_ATTACH:
        t->p_flag |= P_TRACED;
        t->p_opptr = t->p_pptr;
        if (t->p_pptr != p) {
            t->p_pptr->p_flag |= P_CHTRACED;
            proc_set_parent(t, p);
        }
        data = SIGSTOP;
        break;

    case PT_IO: {
        ptrace_io_desc d;
        void* udesc = reinterpret_cast<void*>(static_cast<uintptr_t>(uap->addr));
        int error = copy_from_user(udesc, &d, sizeof d);
        if (error != 0) return error;
        int rw;
        switch (d.piod_op) {
        case PIOD_READ_D: case PIOD_READ_I: rw = UIO_READ; break;
        case PIOD_WRITE_D: case PIOD_WRITE_I: rw = UIO_WRITE; break;
        default: return EINVAL;
        }
        iovec iov{reinterpret_cast<void*>(static_cast<uintptr_t>(d.piod_addr)), d.piod_len};
        uio u{&iov, 1, static_cast<off_t>(d.piod_offs), d.piod_len, UIO_USERSPACE, rw, p};
        error = process_memory_io(p, t, &u);
        d.piod_len -= u.uio_resid;
        (void)copy_to_user(&d, udesc, sizeof d);
        return error;
    }

    case PT_GETREGS: case PT_SETREGS: {
        if (!process_regs_valid(t)) return EINVAL;
        iovec iov{reinterpret_cast<void*>(static_cast<uintptr_t>(uap->addr)), sizeof(reg)};
        uio u{&iov, 1, 0, sizeof(reg), UIO_USERSPACE, req == PT_GETREGS ? UIO_READ : UIO_WRITE, p};
        return process_regs_io(p, t, &u);
    }

    case PT_GETFPREGS: case PT_SETFPREGS: {
        if (!process_fpregs_valid(t)) return EINVAL;
        iovec iov{reinterpret_cast<void*>(static_cast<uintptr_t>(uap->addr)), sizeof(fpreg)};
        uio u{&iov, 1, 0, sizeof(fpreg), UIO_USERSPACE, req == PT_GETFPREGS ? UIO_READ : UIO_WRITE, p};
        return process_fpregs_io(p, t, &u);
    }

    default:                               // PT_GETXMMREGS, PT_SETXMMREGS
        return process_md_request(p, t, req, uap->addr, data);
    }

    // Resume: a stopped target runs with the signal as its stop status (posted to it as it
    // runs, since it is traced); a running one just gets the signal.
    if (t->p_stat == SSTOP) {
        t->p_xstat = static_cast<uint16_t>(data);
        spl_guard s(IPL_CLOCK);
        setrunnable(t);
    } else if (data != 0) {
        proc_signal(t, data, 1);
    }
    return 0;
}
