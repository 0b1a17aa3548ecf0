// Self-tests of trap entry from user mode and of signal delivery to it: process 0 is given
// its TSS and the default LDT, runs a few bytes of user code on a page mapped by hand, and
// the trap-signal hook records the signal the fault became, then jumps back into the test;
// a handler in user code runs through a real signal frame and the trampoline.
#include "arch/i386/cpufunc.h"
#include "arch/i386/gdt.h"
#include "arch/i386/machdep.h"
#include "arch/i386/npx.h"
#include "arch/i386/pcb.h"
#include "arch/i386/segments.h"
#include "arch/i386/sig_machdep.h"
#include "arch/i386/syscall.h"
#include "arch/i386/trap.h"
#include "arch/i386/user_access.h"
#include "core/kern_sig.h"
#include "core/kern_fork.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/emul.h"
#include "core/proc.h"
#include "core/sysent.h"
#include "tests/kernel/ktest.h"

extern "C" {
[[gnu::returns_twice]] int ktest_setjmp(uint32_t* buf);
[[noreturn]] void ktest_longjmp(uint32_t* buf);
}

// Saves ebx, esp, ebp, esi, edi and the return address; the longjmp returns 1 there.
__asm__(
    ".text\n"
    "ktest_setjmp:\n"
    "   movl 4(%esp), %eax\n"
    "   movl %ebx, 0(%eax)\n"
    "   movl %esp, 4(%eax)\n"
    "   movl %ebp, 8(%eax)\n"
    "   movl %esi, 12(%eax)\n"
    "   movl %edi, 16(%eax)\n"
    "   movl (%esp), %edx\n"
    "   movl %edx, 20(%eax)\n"
    "   xorl %eax, %eax\n"
    "   ret\n"
    "ktest_longjmp:\n"
    "   movl 4(%esp), %eax\n"
    "   movl 0(%eax), %ebx\n"
    "   movl 4(%eax), %esp\n"
    "   movl 8(%eax), %ebp\n"
    "   movl 12(%eax), %esi\n"
    "   movl 16(%eax), %edi\n"
    "   movl 20(%eax), %edx\n"
    "   movl %edx, (%esp)\n"
    "   movl $1, %eax\n"
    "   ret\n");

namespace {

constexpr uint32_t CODE_VA = 0x00003000, STACK_TOP = 0x00005000;
alignas(4096) uint32_t user_page_table[1024];
alignas(4096) uint8_t user_code[4096];
alignas(4096) uint8_t user_stack[4096];
// The kernel stack of the user-mode runs: process 0's own stack is in use by this test.
alignas(16) uint8_t trap_stack[8192];

uint32_t jb[6];
struct {
    int calls;
    int sig;
    uint32_t code;
    uint32_t trapno;
    uint32_t eax, edx, eflags;             // the user's registers at the trap
    int corrupt;                           // 1: bad ds in the saved frame, 2: bad cs
} seen;

void record_signal(proc* p, int sig, uint32_t code) {
    ++seen.calls;
    seen.sig = sig;
    seen.code = code;
    trap_frame* f = p->p_md.md_regs;
    seen.trapno = f->tf_trapno;
    seen.eax = f->tf_eax;
    seen.edx = f->tf_edx;
    seen.eflags = f->tf_eflags;
    if (seen.corrupt != 0) {
        // Return to user mode with a selector that cannot be loaded: the return path
        // faults in the kernel and must turn that into a signal as well.
        if (seen.corrupt == 1) f->tf_ds = 0x1b;
        else f->tf_cs = 0x1b;
        seen.corrupt = 0;
        return;
    }
    ktest_longjmp(jb);
}

[[gnu::noinline]] void enter_user() {
    __asm__ volatile(
        "movl $0x1f, %%eax\n\t"
        "movw %%ax, %%ds\n\t"
        "movw %%ax, %%es\n\t"
        "pushl $0x1f\n\t"
        "pushl %0\n\t"
        "pushl $0x202\n\t"
        "pushl $0x17\n\t"
        "pushl %1\n\t"
        "iret"
        : : "i"(STACK_TOP), "i"(CODE_VA) : "eax", "memory");
    __builtin_unreachable();
}

uint32_t kphys(const void* p) { return reinterpret_cast<uint32_t>(p) - KERNBASE; }

// Runs `code` in user mode until the trap-signal hook jumps back; returns what it saw.
void run_user(const uint8_t* code, int len, int corrupt, trap_signal_fn hook = record_signal) {
    pcb* pcb = proc_pcb(&proc0);
    trap_signal_fn old_hook = trap_signal_hook;
    uint32_t old_esp0 = pcb->pcb_tss.tss_esp0;
    trap_frame* old_regs = proc0.p_md.md_regs;     // user traps record their frame there
    trap_signal_hook = hook;
    pcb->pcb_tss.tss_esp0 = reinterpret_cast<uint32_t>(trap_stack + sizeof trap_stack);
    if (code != nullptr) {
        memset(user_code, 0x90, sizeof user_code);
        memcpy(user_code, code, len);
    }
    memset(&seen, 0, sizeof seen);
    seen.corrupt = corrupt;
    if (ktest_setjmp(jb) == 0) enter_user();
    trap_signal_hook = old_hook;
    pcb->pcb_tss.tss_esp0 = old_esp0;
    proc0.p_md.md_regs = old_regs;
}

uint32_t rcr0_now() {
    uint32_t v;
    __asm__ volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void unmap_user_pages() {
    reinterpret_cast<volatile uint32_t*>(bootstrap_page_directory + KERNBASE)[0] = 0;
    __asm__ volatile("movl %%cr3, %%eax; movl %%eax, %%cr3" ::: "eax", "memory");
}

void map_user_pages() {
    memset(user_page_table, 0, sizeof user_page_table);
    user_page_table[CODE_VA >> 12] = kphys(user_code) | 0x7;
    user_page_table[(STACK_TOP >> 12) - 1] = kphys(user_stack) | 0x7;
    reinterpret_cast<volatile uint32_t*>(bootstrap_page_directory + KERNBASE)[0] = kphys(user_page_table) | 0x7;
    __asm__ volatile("movl %%cr3, %%eax; movl %%eax, %%cr3" ::: "eax", "memory");
}

struct user_case {
    const char* name;
    uint8_t code[12];
    int len;
    int corrupt;
    int want_sig, want_calls;
    uint32_t want_code;
    uint32_t want_trapno;                  // in the frame the last signal came from
};

}  // namespace

KTEST(user_traps_become_signals) {
    uint16_t tr;
    __asm__ volatile("str %0" : "=r"(tr));
    KTEST_CHECK(tr == proc0.p_md.md_tss_sel && tr >= NGDT * 8);
    // One task-state slot for process 0 and one for every process start-up made.
    KTEST_CHECK(gdt_size == MINGDTSIZ && gdt_count == NGDT + 1 + nprocs && gdt_check());
    pcb* pcb = proc_pcb(&proc0);
    KTEST_CHECK(pcb->pcb_tss.tss_iobase == offsetof(struct pcb, pcb_iomap) && pcb->pcb_iomap[127] == 0xff);
    // The segment ends on the 0xff byte after the bitmap: no port from 1024 up is open.
    uint32_t tss_limit;
    __asm__ volatile("lsl %1, %0" : "=r"(tss_limit) : "r"(static_cast<uint32_t>(tr)));
    KTEST_CHECK(tss_limit == 0x2fc && pcb->pcb_iomap_end == 0xff);
    KTEST_CHECK(reinterpret_cast<uint32_t>(proc0.p_md.md_regs) ==
                reinterpret_cast<uint32_t>(proc0.p_addr) + 0x1ff0 - 88);

    map_user_pages();
    const user_case cases[] = {
        {"invalid opcode", {0x0f, 0x0b}, 2, 0, 4, 1, 0, T_PRIVINFLT},
        {"breakpoint", {0xcc}, 1, 0, 5, 1, 1, T_BPTFLT},
        {"overflow trap", {0xb0, 0x7f, 0x04, 0x01, 0xce}, 5, 0, 8, 1, 10, T_OFLOW},   // mov $0x7f,%al; add $1,%al; into
        {"divide by zero", {0x31, 0xc9, 0xf7, 0xf1}, 4, 0, 8, 1, 8, T_DIVIDE},      // xor %ecx,%ecx; div %ecx
        {"privileged instruction", {0xf4}, 1, 0, 10, 1, 4, T_PROTFLT},               // hlt
        // mov $5,%eax; push $3; push $0; bound %eax,(%esp): 5 lies outside [0, 3]
        {"bounds check", {0xb8, 0x05, 0x00, 0x00, 0x00, 0x6a, 0x03, 0x6a, 0x00, 0x62, 0x04, 0x24}, 12, 0, 8, 1, 11, T_BOUND},
        // pushf; orl $0x100,(%esp); popf; nop: single-stepping traps after the popf
        {"trace trap", {0x9c, 0x81, 0x0c, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9d, 0x90}, 10, 0, 5, 1, 5, T_TRCTRAP},
        {"bad data segment on return", {0x0f, 0x0b}, 2, 1, 10, 2, 4, T_PROTFLT},
        {"bad code segment on return", {0x0f, 0x0b}, 2, 2, 10, 2, 4, T_PROTFLT},
    };
    for (const auto& c : cases) {
        run_user(c.code, c.len, c.corrupt);
        if (seen.sig != c.want_sig || seen.code != c.want_code || seen.calls != c.want_calls)
            ktest_fail("%s: signal %d code %u after %d calls, want %d code %u after %d", c.name,
                       seen.sig, seen.code, seen.calls, c.want_sig, c.want_code, c.want_calls);
        if (seen.trapno != c.want_trapno) ktest_fail("%s: trap number %u", c.name, seen.trapno);
    }
    unmap_user_pages();
    KTEST_CHECK(current_pcb->pcb_onfault == 0);
}

KTEST(fpu_lazy_ownership_and_error_signal) {
    map_user_pages();
    KTEST_CHECK(fpu_present && npx_owner == nullptr && (rcr0_now() & CR0_TS));
    // The first FPU instruction makes process 0 the owner; the ud2 after it comes back.
    const uint8_t use_fpu[] = {0xd9, 0xe8, 0xdd, 0xd8, 0x0f, 0x0b};   // fld1; fstp %st(0); ud2
    run_user(use_fpu, sizeof use_fpu, 0);
    KTEST_CHECK(seen.sig == 4);
    KTEST_CHECK(npx_owner == &proc0 && (proc0.p_md.md_flags & MDP_USEDFPU));
    KTEST_CHECK(!(rcr0_now() & CR0_TS) && !(proc_pcb(&proc0)->pcb_cr0 & CR0_TS));
    npx_save_state();
    KTEST_CHECK(npx_owner == nullptr && (rcr0_now() & CR0_TS) && (proc_pcb(&proc0)->pcb_cr0 & CR0_TS));

    // A numeric error in user code: divide by zero with the exception unmasked, reported
    // through exception 16 as signal 8 with the status word recorded.
    uint8_t fp_error[32];
    int n = 0;
    const uint8_t prologue[] = {
        0x83, 0xec, 0x04,                  // sub $4,%esp
        0xc7, 0x04, 0x24, 0x7b, 0x03, 0x00, 0x00,   // movl $0x37b,(%esp): ZM unmasked
        0xd9, 0x2c, 0x24,                  // fldcw (%esp)
        0xd9, 0xe8,                        // fld1
        0xd9, 0xee,                        // fldz
        0xde, 0xf9,                        // fdivrp: 1/0
        0x9b,                              // fwait: the error is reported here
        0x0f, 0x0b,                        // ud2: not reached
    };
    memcpy(fp_error, prologue, sizeof prologue);
    n = sizeof prologue;
    run_user(fp_error, n, 0);
    if (seen.sig != 8 || seen.code != 0) ktest_fail("numeric error: signal %d code %u", seen.sig, seen.code);
    KTEST_CHECK(proc_pcb(&proc0)->pcb_fpu_ex_sw & 0x4);
    npx_drop_state();
    KTEST_CHECK(npx_owner == nullptr && (rcr0_now() & CR0_TS));
    unmap_user_pages();
}

KTEST(arch_control_operations) {
    map_user_pages();
    trap_frame* tf = proc0.p_md.md_regs;
    tf->tf_eflags = 0x202;
    uint32_t* uword = reinterpret_cast<uint32_t*>(CODE_VA + 0x800);
    uint32_t ubuf = CODE_VA + 0x900;
    int32_t rv[2];
    sys_arch_control_args args;
    // Process 0's credentials, when start-up has not given it any yet: the superuser.
    static cred root_cred;
    static pcred root_pcred;
    if (proc0.p_cred == nullptr) {
        root_pcred.pc_ucred = &root_cred;
        proc0.p_cred = &root_pcred;
    }
    for (int op : {0, 1, 5, -1}) {
        args = {op, 0};
        KTEST_CHECK(sys_arch_control(&proc0, &args, rv) == EINVAL);
    }
    // Get the bitmap: all ports denied.
    memset(user_code + 0x900, 0, 128);
    *uword = ubuf;
    args = {I386_GET_IOPERM, CODE_VA + 0x800};
    KTEST_CHECK(sys_arch_control(&proc0, &args, rv) == 0);
    KTEST_CHECK(user_code[0x900] == 0xff && user_code[0x97f] == 0xff);
    // Set it: port 0x80's bit cleared.
    user_code[0x900 + 0x10] = 0xfe;
    args = {I386_SET_IOPERM, CODE_VA + 0x800};
    KTEST_CHECK(sys_arch_control(&proc0, &args, rv) == 0);
    KTEST_CHECK(proc_pcb(&proc0)->pcb_iomap[0x10] == 0xfe);
    memset(proc_pcb(&proc0)->pcb_iomap, 0xff, IOMAP_BYTES);
    // I/O privilege in the saved user flags.
    *uword = 1;
    args = {I386_IOPL, CODE_VA + 0x800};
    KTEST_CHECK(sys_arch_control(&proc0, &args, rv) == 0 && (tf->tf_eflags & 0x3000) == 0x3000);
    *uword = 0;
    KTEST_CHECK(sys_arch_control(&proc0, &args, rv) == 0 && (tf->tf_eflags & 0x3000) == 0);
    // A bad argument pointer.
    args = {I386_GET_IOPERM, USER_SPACE_END};
    KTEST_CHECK(sys_arch_control(&proc0, &args, rv) == EFAULT);
    // An ordinary user may read the bitmap but not change it or its I/O privilege.
    uid_t uid = proc0.p_cred->pc_ucred->cr_uid;
    proc0.p_cred->pc_ucred->cr_uid = 100;
    *uword = ubuf;
    args = {I386_GET_IOPERM, CODE_VA + 0x800};
    KTEST_CHECK(sys_arch_control(&proc0, &args, rv) == 0);
    args = {I386_SET_IOPERM, CODE_VA + 0x800};
    KTEST_CHECK(sys_arch_control(&proc0, &args, rv) == EPERM);
    args = {I386_IOPL, CODE_VA + 0x800};
    KTEST_CHECK(sys_arch_control(&proc0, &args, rv) == EPERM);
    proc0.p_cred->pc_ucred->cr_uid = uid;
    unmap_user_pages();
}

namespace {
// A SIGALRM handler in user code, entered through a real signal frame and the trampoline.
constexpr uint32_t HANDLER_VA = CODE_VA + 0x400, TRAMPOLINE_VA = CODE_VA + 0x800;
constexpr uint32_t MARK_VA = STACK_TOP - 0x1000;  // the handler writes here: 0x600d, the signal
constexpr uint32_t SIGNAL_FP = STACK_TOP - sizeof(sigframe);   // the user stack was empty

struct {
    int step;                                // 0 until the first ud2 posted the alarm
    uint32_t ebx, eip, cs;
} handler_run;

// Reads the context the frame holds; its privilege level or flags changed, sigreturn must
// refuse it and leave the registers alone.
void check_refused_contexts(proc* p) {
    const uint32_t scp = SIGNAL_FP + offsetof(sigframe, sf_sc);
    sigcontext good;
    KTEST_CHECK(copy_from_user(reinterpret_cast<void*>(scp), &good, sizeof good) == 0);
    trap_frame before = *p->p_md.md_regs;
    for (int which = 0; which < 3; ++which) {
        sigcontext bad = good;
        if (which == 0) bad.sc_cs = (bad.sc_cs & ~3u);         // ring 0
        if (which == 1) bad.sc_eflags ^= 0x3000;               // I/O privilege level
        if (which == 2) bad.sc_eflags ^= 0x200;                // interrupt flag
        KTEST_CHECK(copy_to_user(&bad, reinterpret_cast<void*>(scp), sizeof bad) == 0);
        sys_sigreturn_args a{scp};
        int e = sys_sigreturn(p, &a, nullptr);
        if (e != EINVAL) ktest_fail("sigreturn of a bad context %d: %d", which, e);
        KTEST_CHECK(memcmp(&before, p->p_md.md_regs, sizeof before) == 0);
    }
    KTEST_CHECK(copy_to_user(&good, reinterpret_cast<void*>(scp), sizeof good) == 0);
}

void handler_hook(proc* p, int sig, uint32_t code) {
    trap_frame* f = p->p_md.md_regs;
    if (handler_run.step == 0 && sig == SIGILL) {
        // The ud2: step over it and let an alarm arrive before the return to user mode.
        handler_run.step = 1;
        f->tf_eip += 2;
        proc_signal(p, SIGALRM, 1);
        return;
    }
    // The second ud2, after the handler and the trampoline's sigreturn: the interrupted
    // registers are back.
    handler_run.ebx = f->tf_ebx;
    handler_run.eip = f->tf_eip;
    handler_run.cs = f->tf_cs;
    seen.sig = sig;
    seen.code = code;
    ktest_longjmp(jb);
}
}  // namespace

KTEST(signal_handler_returns_through_the_trampoline) {
    map_user_pages();
    memset(user_code, 0x90, sizeof user_code);
    const uint8_t main_code[] = {
        0xbb, 0x11, 0x11, 0x11, 0x11,        // mov $0x11111111,%ebx
        0x0f, 0x0b,                          // ud2: the hook posts SIGALRM
        0x0f, 0x0b,                          // ud2: reached after sigreturn
    };
    const uint8_t handler[] = {
        0x8b, 0x44, 0x24, 0x04,              // mov 4(%esp),%eax: the signal number
        0xa3, 0x04, 0x40, 0x00, 0x00,        // mov %eax,MARK_VA + 4
        0xc7, 0x05, 0x00, 0x40, 0x00, 0x00, 0x0d, 0x60, 0x00, 0x00,   // movl $0x600d,MARK_VA
        0xbb, 0x22, 0x22, 0x22, 0x22,        // mov $0x22222222,%ebx: clobbered, sigreturn restores
        0xc3,                                // ret
    };
    static_assert(MARK_VA == 0x4000);   // the handler's stores above
    memcpy(user_code, main_code, sizeof main_code);
    memcpy(user_code + (HANDLER_VA - CODE_VA), handler, sizeof handler);
    memcpy(user_code + (TRAMPOLINE_VA - CODE_VA), signal_trampoline, signal_trampoline_end - signal_trampoline);
    memset(user_stack, 0, sizeof user_stack);

    sigaction_entry sa{HANDLER_VA, {}, 0};
    KTEST_CHECK(sig_set_action(&proc0, SIGALRM, &sa, nullptr) == 0);
    const uint32_t old_sigcode = proc0.p_sigcode;
    const sigset_t old_mask = proc0.p_sigmask;
    proc0.p_sigcode = TRAMPOLINE_VA;
    memset(&handler_run, 0, sizeof handler_run);
    run_user(nullptr, 0, 0, handler_hook);

    const uint32_t* mark = reinterpret_cast<const uint32_t*>(user_stack);
    if (mark[0] != 0x600d || mark[1] != uint32_t(SIGALRM))
        ktest_fail("handler marks %x %u", mark[0], mark[1]);
    if (handler_run.ebx != 0x11111111 || handler_run.eip != CODE_VA + 7 || handler_run.cs != 0x17)
        ktest_fail("after sigreturn: ebx %x eip %x cs %x", handler_run.ebx, handler_run.eip, handler_run.cs);
    KTEST_CHECK(seen.sig == SIGILL);
    KTEST_CHECK(memcmp(&proc0.p_sigmask, &old_mask, sizeof old_mask) == 0);
    KTEST_CHECK(!sigset_has(proc0.p_siglist, SIGALRM));
    // The frame the handler returned through is still below the stack pointer.
    check_refused_contexts(&proc0);

    sa = {SIG_HANDLER_DEFAULT, {}, 0};
    KTEST_CHECK(sig_set_action(&proc0, SIGALRM, &sa, nullptr) == 0);
    proc0.p_sigcode = old_sigcode;
    unmap_user_pages();
}

namespace {
int restarts_left, restart_calls;
int restart_once(proc*, const void*, int32_t* rv) {
    ++restart_calls;
    if (restarts_left-- > 0) return ERESTART;
    rv[0] = 0x77;
    return 0;
}
sysent restart_table[SYS_MAXSYSCALL];
emul restart_emul;

struct syscall_case {
    const char* name;
    uint8_t code[20];
    int len;
    uint32_t want_eax, want_carry;
};
}  // namespace

// System calls from user mode through both entries: each stub ends in ud2, whose trap frame
// shows the registers the call returned with.
KTEST(system_calls_from_user_mode) {
    map_user_pages();
    KTEST_CHECK(proc0.p_emul == &emul_mirast && proc0.p_md.md_syscall == syscall_plain);
    const syscall_case cases[] = {
        // stc; mov $20,%eax; mov $0x55,%edx; int $0x80; ud2
        {"getpid through int 0x80", {0xf9, 0xb8, 20, 0, 0, 0, 0xba, 0x55, 0, 0, 0, 0xcd, 0x80, 0x0f, 0x0b}, 15, 0, 0},
        // The gate copies the word at the top of the user stack (a caller's return address).
        // push $0; stc; mov $20,%eax; lcall $7,$0; ud2
        {"getpid through the call gate", {0x6a, 0, 0xf9, 0xb8, 20, 0, 0, 0, 0x9a, 0, 0, 0, 0, 7, 0, 0x0f, 0x0b}, 17, 0, 0},
        // mov $532,%eax; int $0x80; ud2
        {"number modulo 512", {0xb8, 0x14, 0x02, 0, 0, 0xcd, 0x80, 0x0f, 0x0b}, 9, 0, 0},
        // push $20; push $0; xor %eax,%eax; int $0x80; ud2
        {"indirect", {0x6a, 20, 0x6a, 0, 0x31, 0xc0, 0xcd, 0x80, 0x0f, 0x0b}, 10, 0, 0},
        // push $-1; push $0; mov $6,%eax; int $0x80; ud2: close(-1)
        {"failing close", {0x6a, 0xff, 0x6a, 0, 0xb8, 6, 0, 0, 0, 0xcd, 0x80, 0x0f, 0x0b}, 13, EBADF, 1},
        // push $0; mov $511,%eax; lcall $7,$0; ud2
        {"no such call", {0x6a, 0, 0xb8, 0xff, 0x01, 0, 0, 0x9a, 0, 0, 0, 0, 7, 0, 0x0f, 0x0b}, 16, ENOSYS, 1},
    };
    for (const auto& c : cases) {
        run_user(c.code, c.len, 0);
        if (seen.sig != 4 || seen.eax != c.want_eax || (seen.eflags & PSL_C) != c.want_carry)
            ktest_fail("%s: signal %d eax %u eflags %x", c.name, seen.sig, seen.eax, seen.eflags);
    }
    KTEST_CHECK(seen.calls == 1);
    // A restarted call runs again from the same instruction, for both entries.
    for (int i = 0; i < SYS_MAXSYSCALL; ++i) restart_table[i] = sysent_native.ent[i];
    restart_table[301] = {0, 0, 0, restart_once};
    restart_emul = emul_mirast;
    restart_emul.e_sysent = restart_table;
    proc0.p_emul = &restart_emul;
    const uint8_t by_int[] = {0xb8, 0x2d, 0x01, 0, 0, 0xcd, 0x80, 0x0f, 0x0b};
    const uint8_t by_gate[] = {0x6a, 0, 0xb8, 0x2d, 0x01, 0, 0, 0x9a, 0, 0, 0, 0, 7, 0, 0x0f, 0x0b};
    for (const uint8_t* code : {by_int, by_gate}) {
        restarts_left = 1;
        restart_calls = 0;
        run_user(code, code == by_int ? sizeof by_int : sizeof by_gate, 0);
        if (restart_calls != 2 || seen.eax != 0x77 || seen.sig != 4)
            ktest_fail("restart: %d calls, eax %x", restart_calls, seen.eax);
    }
    proc0.p_emul = &emul_mirast;
    unmap_user_pages();
}
