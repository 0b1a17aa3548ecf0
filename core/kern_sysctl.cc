// The sysctl tree: the system call, the kern, hw, proc and emul subtrees, and the typed value
// routines.
//
// Rules:
// - Process context; copies to and from user memory may sleep.
// - A new value is always copied into a kernel temporary and checked before it replaces the
//   old one, so a faulting or refused write leaves the old value whole.
// - One request that returns data at a time (sysctl_lock): its old buffer is wired for the
//   whole handler call. The wiring is bounded: an old buffer above sysctl_wire_max, or one
//   whose pages exceed the caller's locked-memory limit, is refused with 12 before anything
//   is wired; an empty one is neither wired nor unwired.
#include "core/sysctl.h"

#include "arch/i386/clock.h"
#include "arch/i386/cpu.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/machdep.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/disk.h"
#include "core/file.h"
#include "core/hooks.h"
#include "core/init_main.h"
#include "core/kern_clock.h"
#include "core/kern_sig.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/lock.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/resource.h"
#include "core/sleep.h"
#include "core/subr_autoconf.h"
#include "core/time.h"
#include "dev/console/cons.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "net/domain.h"
#include "net/mbuf.h"
#include "net/socketvar.h"
#include "tty/pty.h"
#include "tty/tty.h"
#include "vm/uvm.h"
#include "vm/uvm_meter.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {

// A system call enters at sys_sysctl, which copies in a name made of integers, picks a handler by
// the first of them and passes on the rest. The handler switches on its own first component and
// often ends in a typed value routine, which copies the old value out before it takes the new one
// in. The small wrappers let such a routine work on a local and then store the result under their
// own range or permission rule. The old length travels by pointer: handlers change the kernel's
// copy, and sys_sysctl writes it back when they succeed. This lock serialises the requests that
// pass an old buffer.
lock sysctl_lock;

// The largest old buffer a request may have wired: room for the biggest table exported (the
// vnode table, about 250 bytes a vnode) on the machines this kernel runs on.
constexpr size_t sysctl_wire_max = 8u << 20;

// Whether the caller may have [addr, addr + len) wired for the call: within the ceiling, and
// its pages within the locked-memory limit, as an mlock of the buffer would be. An empty
// buffer wires nothing.
bool old_buffer_wirable(proc* p, vaddr_t addr, size_t len) {
    // The rounding below would count one whole page for an empty buffer at an unaligned address,
    // so a caller whose limit is zero would be refused without this return.
    if (len == 0) return true;
    if (len > sysctl_wire_max) return false;
    // The sum is done in 64 bits, so a buffer near the top of the 32-bit address space cannot wrap
    // to a small end. Whole pages count: 4 bytes at 0x1ffe end at 0x3000 after rounding and start
    // at 0x1000, a span of two pages.
    const uint64_t end = (uint64_t(addr) + len + PAGE_MASK) & ~uint64_t(PAGE_MASK);
    const uint64_t span = end - page_trunc(addr);
    const int64_t limit = p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur;
    // A negative limit is taken as no limit; it must be tested first, because the cast would turn
    // it into a huge unsigned number by accident rather than by rule.
    return limit < 0 || span <= uint64_t(limit);
}

// The old half every fixed-size form shares: with an old address a buffer under len bytes
// gives 12, else the length becomes len and the value is copied out; without one the length
// becomes len.
int copy_old(void* oldp, size_t* oldlenp, const void* sp, size_t len) {
    // No length pointer means the caller wants no old value. That is success, so a pure write goes
    // on to its new half.
    if (oldlenp == nullptr) return 0;
    // A fixed-size value is not cut: a buffer of 3 bytes for a 4-byte integer gets nothing, and
    // the length stays as it was.
    if (oldp != nullptr && *oldlenp < len) return ENOMEM;
    *oldlenp = len;
    // Without an old address this is a size query, which has been answered by the length alone.
    return oldp != nullptr ? copy_to_user(sp, oldp, len) : 0;
}

// The old half of the string forms: a short buffer gets what fits and 12.
int copy_old_string(void* oldp, size_t* oldlenp, const char* str) {
    if (oldlenp == nullptr) return 0;
    // The terminator counts, so "i386" has length 5.
    size_t len = strlen(str) + 1;
    if (oldp != nullptr && *oldlenp < len) {
        // The partial copy carries no terminator: a 3-byte buffer gets "i38" from "i386". A fault
        // during the copy takes precedence over the short-buffer error.
        int error = copy_to_user(str, oldp, *oldlenp);
        return error != 0 ? error : ENOMEM;
    }
    *oldlenp = len;
    return oldp != nullptr ? copy_to_user(str, oldp, len) : 0;
}

// The name must end here: one component left.
inline bool leaf(uint32_t namelen) { return namelen == 1; }

// A writable integer the caller may set to any value.
int int_node(void* oldp, size_t* oldlenp, void* newp, size_t newlen, int* var) {
    // The exchange runs on a local copy, so the variable is stored to once, after both copies have
    // succeeded.
    int32_t v = *var;
    int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
    if (error == 0) *var = v;
    return error;
}

// A writable string with a recorded length (host and domain names).
int named_string(void* oldp, size_t* oldlenp, void* newp, size_t newlen, char* str, size_t max,
                 int* lenp) {
    int error = sysctl_string(oldp, oldlenp, newp, newlen, str, max);
    // The recorded length is the caller's byte count without the terminator. sysctl_string has
    // already refused counts of max or more, so it fits the int.
    if (error == 0 && newp != nullptr) *lenp = static_cast<int>(newlen);
    return error;
}

// The vnode limit can grow but not shrink. With a limit of 1000, writing 999 gives EINVAL, 1000
// succeeds without further work, and 1001 is stored before vfs_reinit and nchreinit run, so both
// see the new limit.
int kern_maxvnodes(void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    int32_t v = maxvnodes;
    int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
    if (error != 0 || newp == nullptr) return error;
    if (v < maxvnodes) return EINVAL;
    if (v != maxvnodes) {
        maxvnodes = v;
        vfs_reinit();
        nchreinit();
    }
    return 0;
}

// Lowering the level is reserved for process 1; raising it or writing the same value needs just
// the superuser check sys_sysctl has made. At level 1, a write of 0 by process 5 gives EPERM and a
// write of 2 is stored. The comparison uses the level as it stands after the user copies, which
// may sleep.
int kern_securelevel(void* oldp, size_t* oldlenp, void* newp, size_t newlen, proc* p) {
    int32_t v = securelevel;
    int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
    if (error != 0 || newp == nullptr) return error;
    if (v < securelevel && p->p_pid != 1) return EPERM;
    securelevel = v;
    return 0;
}

// A negative time leaves the setting unchanged, yet the call still returns 0.
int kern_autonice_time(void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    int32_t v = autonice_time;
    int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
    if (error == 0 && v >= 0) autonice_time = v;
    return error;
}

// Out-of-range values are clamped to -20 through 20 instead of refused: a write of 25 stores 20
// and returns 0.
int kern_autonice_value(void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    int32_t v = autonice_value;
    int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
    if (error == 0) autonice_value = v < -20 ? -20 : v > 20 ? 20 : v;
    return error;
}

// The size is read from the buffer's own header, so the magic number is tested first, and the null
// test must come before that. A failed test also clears msgbuf_enabled, which makes later requests
// here and in sysctl_msgbuf stop at the first condition.
int kern_msgbuf_size(void* oldp, size_t* oldlenp, void* newp) {
    if (!msgbuf_enabled || msgbuf_ptr == nullptr || msgbuf_ptr->msg_magic != MSGBUF_MAGIC) {
        msgbuf_enabled = 0;
        return ENXIO;
    }
    return sysctl_int_readonly(oldp, oldlenp, newp, msgbuf_ptr->msg_bufs);
}

int kern_corename(void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    // sysctl_string accepts a zero length and would store an empty template, so that case is
    // refused before it is called.
    if (newp != nullptr && newlen == 0) return EINVAL;
    return sysctl_string(oldp, oldlenp, newp, newlen, corename_default, CORENAME_MAX);
}

// The floor is 16384 bytes: 16383 gives EINVAL and leaves the limit alone. The test comes after
// the exchange, so the old value may already be in the caller's buffer when the new one is
// refused.
int kern_sbmax(void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    int32_t v = socket_buffer_max;
    int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
    if (error != 0 || newp == nullptr) return error;
    if (v < 16 * 1024) return EINVAL;
    socket_buffer_max = v;
    return 0;
}

int kern_console_device(void* oldp, size_t* oldlenp, void* newp) {
    // With no console chosen the request still succeeds and reports NODEV.
    dev_t d = cn_tab != nullptr ? cn_tab->cn_dev : NODEV;
    return sysctl_struct_readonly(oldp, oldlenp, newp, &d, sizeof d);
}

// The five statistics-clock counters, 40 bytes.
int kern_cp_time(void* oldp, size_t* oldlenp, void* newp) {
    uint64_t t[5];
    memcpy(t, curcpu()->ci_schedstate.spc_cp_time, sizeof t);
    return sysctl_struct_readonly(oldp, oldlenp, newp, t, sizeof t);
}

// The local array serves both directions: it is filled with the current sequence when an old
// buffer is given, and sysctl_string then overwrites it with the caller's text. The console's
// setting changes in cn_set_magic alone, whose error becomes the result.
int hw_console_magic(void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    char magic[CNS_LEN];
    magic[0] = '\0';
    if (oldp != nullptr) cn_get_magic(magic, sizeof magic);
    int error = sysctl_string(oldp, oldlenp, newp, newlen, magic, sizeof magic);
    if (error == 0 && newp != nullptr) error = cn_set_magic(magic);
    return error;
}

// The target of a proc-subtree request: the caller for 0x7fffffff, else the process with
// that pid, live or zombie and not being created, whose ids the caller may act on.
int proc_target(int pid, proc* p, proc** out) {
    // The caller needs no permission check to name itself, so this returns before the lookup and
    // the id comparison.
    if (pid == 0x7fffffff) {
        *out = p;
        return 0;
    }
    proc* t = proc_find(pid);
    // A process still being created is reported as absent, since its fields may not be filled in
    // yet.
    if (t == nullptr || t->p_stat == SIDL) return ESRCH;
    const pcred* pc = p->p_cred;
    const pcred* tc = t->p_cred;
    // An effective uid of 0 passes. Otherwise the caller's real uid must match both the target's
    // real and saved uid, and the target's real and saved group must be equal and one the caller
    // belongs to. Comparing the saved ids keeps callers away from set-id programs: a caller with
    // uid 100 is refused a target whose real uid is 100 and saved uid is 0.
    if (pc->pc_ucred->cr_uid != 0 &&
        (pc->p_ruid != tc->p_ruid || pc->p_ruid != tc->p_svuid || tc->p_rgid != tc->p_svgid ||
         !cred_group_member(tc->p_rgid, pc->pc_ucred)))
        return EPERM;
    *out = t;
    return 0;
}

// A core-file name template must end in "core", as the whole name or after '.' or '/'.
bool corename_ok(const char* s, size_t len) {
    // The length test guards the subtraction: with fewer than 4 bytes, s + len - 4 would point
    // before the string.
    if (len < 4 || memcmp(s + len - 4, "core", 4) != 0) return false;
    // Length 4 returns first, so s[len - 5] exists when it is read. "core" and "a.core" pass,
    // while "score" fails because the byte before "core" is 's'.
    return len == 4 || s[len - 5] == '.' || s[len - 5] == '/';
}

// Reads or replaces the target's core-file template. The new template is copied in and checked
// before the old one goes out, and it is installed last, so an earlier error leaves the target
// unchanged. Until it is installed, this function owns the new string and must free it on each way
// out.
int proc_corename(proc* t, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
                  size_t newlen) {
    if (namelen != 2) return EINVAL;
    const char* cur = t->p_limit->pl_corename;
    size_t curlen = strlen(cur) + 1;
    if (oldlenp != nullptr && *oldlenp < curlen) {
        if (oldp == nullptr) *oldlenp = curlen;
        return ENOMEM;
    }
    char* fresh = nullptr;
    if (newp != nullptr) {
        if (securelevel > 2) return EPERM;
        if (newlen > CORENAME_MAX) return ENAMETOOLONG;
        // Exactly the caller's bytes, then a terminator of our own: reading one byte past
        // them would fail a template that ends at the end of its page.
        fresh = static_cast<char*>(malloc(static_cast<uint32_t>(newlen + 1), M_TEMP, 0));
        int error = copy_from_user(newp, fresh, newlen);
        fresh[newlen] = '\0';
        // The check uses strlen rather than newlen, so a caller may include the terminator: "core"
        // sent as 5 bytes is judged as 4. It is skipped after a failed copy, when the bytes before
        // the terminator were not all written.
        if (error == 0 && !corename_ok(fresh, strlen(fresh))) error = EINVAL;
        if (error != 0) {
            free(fresh, M_TEMP);
            return error;
        }
    }
    int error = 0;
    if (oldlenp != nullptr) {
        *oldlenp = curlen;
        if (oldp != nullptr) error = copy_to_user(cur, oldp, curlen);
    }
    if (fresh == nullptr) return error;
    // Writing the current template again ends here, which avoids splitting a shared limits record
    // for no change.
    if (error != 0 || strcmp(fresh, cur) == 0) {
        free(fresh, M_TEMP);
        return error;
    }
    plimit* lim = t->p_limit;
    // Limits may be shared by several processes. Unless the record is marked PL_SHAREMOD, the
    // target gets its own copy first, or the new template would apply to the other holders too.
    if (lim->pl_refcnt > 1 && (lim->pl_flags & PL_SHAREMOD) == 0) {
        t->p_limit = plimit_copy(lim);
        // The target's reference to the old record is dropped after the copy has been made from
        // it; the other order could free the source.
        plimit_release(lim);
        lim = t->p_limit;
    }
    // corename_default is the kernel-wide buffer that kern_corename edits, not a malloc block, so
    // it must not reach free. After the next assignment the limits record owns the new string.
    if (lim->pl_corename != corename_default) free(lim->pl_corename, M_TEMP);
    lim->pl_corename = fresh;
    return 0;
}

// Here name[0] is the pid and name[1] the request, name[2] the resource counted from 1, and
// name[3] is 1 for the current limit or 2 for the maximum. Thus name[2] of 1 selects pl_rlimit[0].
// The edit is made on a copy of the pair, and set_resource_limit receives both halves together
// with the caller's credentials, not the target's.
int proc_rlimit(proc* t, int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
                size_t newlen, proc* p) {
    if (namelen != 4 || name[2] < 1 || name[2] > RLIM_NLIMITS || (name[3] != 1 && name[3] != 2))
        return EINVAL;
    int which = name[2] - 1;
    rlimit lim = t->p_limit->pl_rlimit[which];
    int64_t* field = name[3] == 1 ? &lim.rlim_cur : &lim.rlim_max;
    int error = sysctl_quad(oldp, oldlenp, newp, newlen, field);
    if (error != 0 || newp == nullptr) return error;
    return set_resource_limit(t, p->p_cred, which, &lim);
}

}  // namespace

// Must run before the first request with an old buffer. PCATCH lets a signal interrupt the wait,
// which is why sys_sysctl has to handle a failing lockmgr.
void sysctl_init() { lock_init(&sysctl_lock, PRIBIO | PCATCH, "sysctl", 0, 0); }

int sys_sysctl(proc* p, const sys_sysctl_args* uap, int32_t*) {
    // The upper bound keeps the copy inside the name array on the stack; the lower one guarantees
    // that handlers can read their first component.
    if (uap->namelen < 2 || uap->namelen > CTL_MAXNAME) return EINVAL;
    int name[CTL_MAXNAME];
    int error = copy_from_user(uap->name, name, uap->namelen * sizeof(int));
    if (error != 0) return error;
    // Writes to the proc subtree skip this check because ordinary users may change their own
    // processes; proc_target decides there whose process may be named.
    if (uap->newp != nullptr && name[0] != CTL_PROC) {
        error = superuser_check(p->p_cred->pc_ucred, &p->p_acflag);
        if (error != 0) return error;
    }
    sysctl_handler fn;
    switch (name[0]) {
    case CTL_KERN: fn = sysctl_kern; break;
    case CTL_VM: fn = uvm_sysctl; break;
    case CTL_VFS: fn = vfs_sysctl; break;
    case CTL_NET: fn = net_sysctl; break;
    case CTL_HW: fn = sysctl_hw; break;
    case CTL_MACHDEP: fn = machdep_sysctl; break;
    case CTL_PROC: fn = sysctl_proc; break;
    case CTL_EMUL: fn = sysctl_emul; break;
    default: return EOPNOTSUPP;
    }
    size_t oldlen = 0;
    // With no length pointer oldlen stays 0 and the handler is given a null pointer, which the
    // copy helpers take as no old value wanted.
    if (uap->oldlenp != nullptr) {
        error = copy_from_user(uap->oldlenp, &oldlen, sizeof oldlen);
        if (error != 0) return error;
    }
    auto oldva = static_cast<vaddr_t>(reinterpret_cast<uintptr_t>(uap->oldp));
    // What is wired now is unwired after the handler, whatever it does to the length.
    const size_t wired = uap->oldp != nullptr ? oldlen : 0;
    if (uap->oldp != nullptr) {
        // Checked before the lock is taken, so a refusal has nothing to undo.
        if (!old_buffer_wirable(p, oldva, wired)) return ENOMEM;
        error = lockmgr(&sysctl_lock, LK_EXCLUSIVE, nullptr);
        if (error != 0) return error;
        // The buffer is wired for writing since the handler stores into it. When wiring fails, the
        // lock is released and the unwiring below is not reached.
        if (wired != 0) error = uvm_vslock(p, oldva, wired, VM_PROT_WRITE);
        if (error != 0) {
            (void)lockmgr(&sysctl_lock, LK_RELEASE, nullptr);
            return error;
        }
    }
    // The subtree number is stripped, so in the handlers name[0] is the second component the user
    // gave.
    error = fn(name + 1, uap->namelen - 1, uap->oldp, uap->oldlenp != nullptr ? &oldlen : nullptr,
               uap->newp, uap->newlen, p);
    if (uap->oldp != nullptr) {
        if (wired != 0) uvm_vsunlock(p, oldva, wired);
        (void)lockmgr(&sysctl_lock, LK_RELEASE, nullptr);
    }
    // After a handler error the user's length word is left unwritten, even if the handler changed
    // oldlen.
    if (error != 0) return error;
    if (uap->oldlenp != nullptr) error = copy_to_user(&oldlen, uap->oldlenp, sizeof oldlen);
    return error;
}

// ---- the typed value routines

int sysctl_int(void* oldp, size_t* oldlenp, void* newp, size_t newlen, int32_t* valp) {
    // The size comes from the type, so a new value must be exactly 4 bytes; other lengths give
    // EINVAL.
    return sysctl_struct(oldp, oldlenp, newp, newlen, valp, sizeof *valp);
}

// As sysctl_int, for values of exactly 8 bytes.
int sysctl_quad(void* oldp, size_t* oldlenp, void* newp, size_t newlen, int64_t* valp) {
    return sysctl_struct(oldp, oldlenp, newp, newlen, valp, sizeof *valp);
}

int sysctl_struct(void* oldp, size_t* oldlenp, void* newp, size_t newlen, void* sp, size_t len) {
    // Tested before the old value is copied out, so a wrong length changes nothing on either side.
    if (newp != nullptr && newlen != len) return EINVAL;
    int error = copy_old(oldp, oldlenp, sp, len);
    if (error == 0 && newp != nullptr) {
        // Through a temporary, so a fault part-way leaves the value as it was.
        alignas(8) uint8_t small[16];
        // Values up to 16 bytes, which covers the integer and quad forms, avoid an allocation;
        // larger ones need the matching free below.
        void* tmp = len <= sizeof small ? small : malloc(static_cast<uint32_t>(len), M_TEMP, 0);
        error = copy_from_user(newp, tmp, len);
        if (error == 0) memcpy(sp, tmp, len);
        if (tmp != small) free(tmp, M_TEMP);
    }
    return error;
}

int sysctl_string(void* oldp, size_t* oldlenp, void* newp, size_t newlen, char* str,
                  size_t maxlen) {
    // The limit leaves space for the terminator: a 16-byte field accepts at most 15 bytes.
    if (newp != nullptr && newlen >= maxlen) return EINVAL;
    int error = copy_old_string(oldp, oldlenp, str);
    if (error == 0 && newp != nullptr) {
        // The extra byte also keeps the request above zero when the caller writes an empty string.
        char* tmp = static_cast<char*>(malloc(static_cast<uint32_t>(newlen + 1), M_TEMP, 0));
        error = copy_from_user(newp, tmp, newlen);
        if (error == 0) {
            memcpy(str, tmp, newlen);
            // The terminator is supplied here, so the caller's bytes need not include one.
            str[newlen] = '\0';
        }
        free(tmp, M_TEMP);
    }
    return error;
}

// A write attempt is refused before the old value is copied, so the caller gets EPERM and no data.
// The other read-only forms follow the same order.
int sysctl_int_readonly(void* oldp, size_t* oldlenp, void* newp, int32_t val) {
    if (newp != nullptr) return EPERM;
    return copy_old(oldp, oldlenp, &val, sizeof val);
}

int sysctl_quad_readonly(void* oldp, size_t* oldlenp, void* newp, int64_t val) {
    if (newp != nullptr) return EPERM;
    return copy_old(oldp, oldlenp, &val, sizeof val);
}

int sysctl_string_readonly(void* oldp, size_t* oldlenp, void* newp, const char* str) {
    if (newp != nullptr) return EPERM;
    return copy_old_string(oldp, oldlenp, str);
}

int sysctl_struct_readonly(void* oldp, size_t* oldlenp, void* newp, const void* sp, size_t len) {
    if (newp != nullptr) return EPERM;
    return copy_old(oldp, oldlenp, sp, len);
}

// Unlike the other fixed-size forms, this one cuts the value instead of failing: a 10-byte buffer
// for a 40-byte value gets 10 bytes, a length of 10 and no error.
int sysctl_struct_readonly_trunc(void* oldp, size_t* oldlenp, void* newp, const void* sp,
                                 size_t len) {
    if (newp != nullptr) return EPERM;
    if (oldlenp == nullptr) return 0;
    if (*oldlenp < len) len = *oldlenp;
    *oldlenp = len;
    return oldp != nullptr ? copy_to_user(sp, oldp, len) : 0;
}

// ---- kern

int sysctl_kern(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
                size_t newlen, proc* p) {
    switch (name[0]) {
    // These nodes may carry further components, so the leaf test is skipped for them. Nodes 16, 52
    // and 56 have no case in the second switch and end in EOPNOTSUPP rather than ENOTDIR.
    case 14: case 16: case 39: case 47: case 48: case 52: case 56: case 59:
        break;
    default:
        if (!leaf(namelen)) return ENOTDIR;
    }
    switch (name[0]) {
    case 1: return sysctl_string_readonly(oldp, oldlenp, newp, "Mirast");
    case 2: return sysctl_string_readonly(oldp, oldlenp, newp, kernel_release);
    case 3: return sysctl_int_readonly(oldp, oldlenp, newp, kernel_release_number);
    case 4: return sysctl_string_readonly(oldp, oldlenp, newp, version);
    case 5: return kern_maxvnodes(oldp, oldlenp, newp, newlen);
    case 6: return int_node(oldp, oldlenp, newp, newlen, &maxproc);
    case 7: return int_node(oldp, oldlenp, newp, newlen, &maxfiles);
    case 8: return sysctl_int_readonly(oldp, oldlenp, newp, 262144);
    case 9: return kern_securelevel(oldp, oldlenp, newp, newlen, p);
    case 10:
        return named_string(oldp, oldlenp, newp, newlen, hostname, MAXHOSTNAMELEN, &hostnamelen);
    case 11: return int_node(oldp, oldlenp, newp, newlen, &hostid);
    case 12: {
        clock_rate_record r;
        clock_rate_fill(&r);
        return sysctl_struct_readonly(oldp, oldlenp, newp, &r, sizeof r);
    }
    case 13: return sysctl_vnode(oldp, oldlenp, p);
    // The whole name is passed, unlike nodes 39, 48 and 59, because sysctl_proc_table uses name[0]
    // to choose between the two record formats.
    case 14: case 47: return sysctl_proc_table(name, namelen, oldp, oldlenp);
    case 15: return sysctl_file_table(oldp, oldlenp);
    case 17: return sysctl_int_readonly(oldp, oldlenp, newp, 199009);
    case 18: return sysctl_int_readonly(oldp, oldlenp, newp, NGROUPS);
    case 19: case 32: case 37: case 40: case 41: case 42: case 43:
        return sysctl_int_readonly(oldp, oldlenp, newp, 1);
    case 20: case 33: case 34: case 35: return sysctl_int_readonly(oldp, oldlenp, newp, 0);
    case 21: return sysctl_struct_readonly(oldp, oldlenp, newp, &boottime, sizeof boottime);
    case 22:
        return named_string(oldp, oldlenp, newp, newlen, domainname, MAXHOSTNAMELEN,
                            &domainnamelen);
    case 23: return sysctl_int_readonly(oldp, oldlenp, newp, 16);
    case 24: return sysctl_int_readonly(oldp, oldlenp, newp, 3);
    case 27: return kern_autonice_time(oldp, oldlenp, newp, newlen);
    case 28: return kern_autonice_value(oldp, oldlenp, newp, newlen);
    case 29: return sysctl_int_readonly(oldp, oldlenp, newp, rtc_offset_minutes);
    case 30:
        return sysctl_string_readonly(oldp, oldlenp, newp,
                                      root_device != nullptr ? root_device->dev_name : "");
    case 31: return kern_msgbuf_size(oldp, oldlenp, newp);
    case 38: return sysctl_int_readonly(oldp, oldlenp, newp, 1024);
    case 39: return sysctl_mbuf(name + 1, namelen - 1, oldp, oldlenp, newp, newlen);
    case 44: return sysctl_int_readonly(oldp, oldlenp, newp, 17);
    case 45: return kern_corename(oldp, oldlenp, newp, newlen);
    case 46: return int_node(oldp, oldlenp, newp, newlen, &kern_logsigexit);
    case 48: return sysctl_proc_args(name + 1, namelen - 1, oldp, oldlenp, p);
    case 49: return sysctl_int_readonly(oldp, oldlenp, newp, 2048);
    // This must equal FSCALE in kern_synch.h. Readers divide node 50 by it: 1948 / 2048 is about
    // 0.951, the share of the CPU percentage kept each second.
    case 50: return sysctl_int_readonly(oldp, oldlenp, newp, static_cast<int32_t>(CCPU_DECAY));
    case 51: return kern_cp_time(oldp, oldlenp, newp);
    case 53: return sysctl_msgbuf(oldp, oldlenp);
    case 54: return kern_console_device(oldp, oldlenp, newp);
    case 55: return sysctl_pty_limit(oldp, oldlenp, newp, newlen);
    case 57: return sysctl_int_readonly(oldp, oldlenp, newp, 65536);
    case 58: return kern_sbmax(oldp, oldlenp, newp, newlen);
    case 59: return sysctl_tty_counters(name + 1, namelen - 1, oldp, oldlenp, newp);
    case 60: return sysctl_int_readonly(oldp, oldlenp, newp, 200112);
    default: return EOPNOTSUPP;
    }
}

// pty_max_count is called with 0 as its second argument for the current limit, and with 1 to ask
// for a new one. In the second case a result other than the requested number is reported as
// EINVAL.
int sysctl_pty_limit(void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    int32_t cur = pty_max_count(0, 0);
    int error = copy_old(oldp, oldlenp, &cur, sizeof cur);
    if (error != 0 || newp == nullptr) return error;
    if (newlen != sizeof(int32_t)) return EINVAL;
    int32_t v;
    error = copy_from_user(newp, &v, sizeof v);
    if (error != 0) return error;
    return pty_max_count(v, 1) == v ? 0 : EINVAL;
}

// The caller has already stripped the node number, so exactly one component, the counter's number,
// must remain.
int sysctl_tty_counters(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp) {
    if (!leaf(namelen)) return ENOTDIR;
    switch (name[0]) {
    case 1: return sysctl_quad_readonly(oldp, oldlenp, newp, static_cast<int64_t>(tty_chars_in));
    case 2: return sysctl_quad_readonly(oldp, oldlenp, newp, static_cast<int64_t>(tty_chars_out));
    case 3: return sysctl_quad_readonly(oldp, oldlenp, newp, static_cast<int64_t>(tty_canon_chars));
    case 4: return sysctl_quad_readonly(oldp, oldlenp, newp, static_cast<int64_t>(tty_raw_chars));
    default: return EOPNOTSUPP;
    }
}

// ---- hw

int sysctl_hw(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
              size_t newlen, proc*) {
    // Node 9 takes further components, which disk_stats_sysctl receives without the node number.
    if (name[0] != 9 && !leaf(namelen)) return ENOTDIR;
    switch (name[0]) {
    case 1: case 10: return sysctl_string_readonly(oldp, oldlenp, newp, "i386");
    case 2: return sysctl_string_readonly(oldp, oldlenp, newp, cpu_model);
    case 3: return sysctl_int_readonly(oldp, oldlenp, newp, 1);
    case 4: return sysctl_int_readonly(oldp, oldlenp, newp, 1234);
    case 5: return sysctl_int_readonly(oldp, oldlenp, newp, static_cast<int32_t>(physmem * PAGE_SIZE));
    case 6:
        return sysctl_int_readonly(oldp, oldlenp, newp,
                                   static_cast<int32_t>((physmem - uvmexp.wired_pages) * PAGE_SIZE));
    case 7: return sysctl_int_readonly(oldp, oldlenp, newp, PAGE_SIZE);
    case 8:
        // disk_names_sysctl has no parameter for a new value, so a write has to be refused here;
        // the same holds for node 9.
        if (newp != nullptr) return EPERM;
        return disk_names_sysctl(oldp, oldlenp);
    case 9:
        if (newp != nullptr) return EPERM;
        return disk_stats_sysctl(name + 1, namelen - 1, oldp, oldlenp);
    case 11: return sysctl_int_readonly(oldp, oldlenp, newp, 3);
    case 12: return hw_console_magic(oldp, oldlenp, newp, newlen);
    default: return EOPNOTSUPP;
    }
}

// ---- proc and emul

int sysctl_proc(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
                size_t newlen, proc* p) {
    // Both a pid and a request number are read below, so two components are the minimum; the
    // request handlers then check their exact count.
    if (namelen < 2) return EINVAL;
    proc* t;
    int error = proc_target(name[0], p, &t);
    if (error != 0) return error;
    switch (name[1]) {
    case 1: return proc_corename(t, namelen, oldp, oldlenp, newp, newlen);
    case 2: return proc_rlimit(t, name, namelen, oldp, oldlenp, newp, newlen, p);
    default: return EINVAL;
    }
}

int sysctl_emul(int*, uint32_t namelen, void*, size_t*, void*, size_t, proc*) {
    // Only number 1 has a name, and no such emulation is built in.
    return namelen < 2 ? ENOTDIR : EOPNOTSUPP;
}
