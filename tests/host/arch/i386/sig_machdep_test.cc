// Signal frames on fake user memory: the bytes a handler finds, the trampoline's registers,
// sigreturn's round trip and checks, the alternate stack, and a new program's registers.
#include "tests/host/support/hosted.h"
#include "tests/host/support/sched.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"
#include "arch/i386/npx.h"
#include "arch/i386/pcb.h"
#include "arch/i386/process_machdep.h"
#include "arch/i386/sig_machdep.h"
#include "arch/i386/trap.h"
#include "core/exec.h"
#include "core/kern_sig.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"

namespace {
// Filled by process_exit and emptied in SetUp, so a test sees just its own exits.
std::vector<int> exit_statuses;
}
// The exit path never returns to its caller: the recorder ends the call by throwing.
struct process_exited {};
// The status is stored before the throw, so a test can read it after catching process_exited.
[[noreturn]] void process_exit(proc*, int status) {
    exit_statuses.push_back(status);
    throw process_exited{};
}

namespace {

// Fake user memory runs from 0x10000 up to 0x20000 and holds both stacks. The trampoline and the
// handler lie outside it: they are compared as register values and their memory is not touched.
constexpr uint32_t USER_BASE = 0x10000, USER_SIZE = 0x10000;
constexpr uint32_t STACK_TOP = 0x18000, ALT_STACK = 0x12000, TRAMPOLINE = 0xbfbfdfe8;
constexpr uint32_t HANDLER = 0x4000;

// Gives each test a current process p whose saved user registers are tf. Signal delivery rewrites
// tf and puts a frame in fake user memory; sigreturn reads the context back from there into tf.
class sigframes : public ::testing::Test {
protected:
    void SetUp() override {
        static bool pool_ready = false;
        // Run once for the whole test program, while the process, its signal actions and user
        // memory are set up again for each test.
        if (!pool_ready) signal_init();
        pool_ready = true;
        hosted::sched_reset();
        hosted::npx_reset();
        hosted::user_memory_reset(USER_BASE, USER_SIZE);
        exit_statuses.clear();
        cpl = 0;
        p = hosted::proc_make(40);
        sigacts_make(p, nullptr, false);
        p->p_sigcatch = p->p_sigmask = p->p_siglist = {};
        p->p_sigstk = {0, 0, SS_DISABLE};
        p->p_sigcode = TRAMPOLINE;
        // The general registers hold different values so that two swapped in the frame would show.
        // The trap flag is set so that the tests can see it saved in the frame and cleared for the
        // handler.
        tf = trap_frame{0x1f, 0x1f, 0x1f, 0x1f, 7, 6, 5, 4, 3, 2, 1, T_PAGEFLT, PGEX_U | PGEX_W,
                        0x1234, 0x17, 0x202 | PSL_T, STACK_TOP, 0x1f};
        p->p_md.md_regs = &tf;
        curproc = p;
    }
    void TearDown() override {
        sigacts_release(p);
        hosted::sched_reset();
    }
    void catch_it(int sig, uint32_t flags = 0) {
        sigaction_entry sa{HANDLER, {}, flags};
        // SIGINT is in the action's mask so that a test can tell the mask's effect from the
        // blocking of the delivered signal itself.
        sigset_add(sa.sa_mask, SIGINT);
        ASSERT_EQ(sig_set_action(p, sig, &sa, nullptr), 0);
    }
    // Returns a copy, so a later delivery or sigreturn does not alter what the test examines.
    sigframe frame_at(uint32_t va) {
        sigframe f;
        memcpy(&f, hosted::user_memory_ptr(va, sizeof f), sizeof f);
        return f;
    }
    // Takes the user address of the sigcontext, not of the frame: that is the frame address plus
    // 16.
    int sigreturn(uint32_t scp) {
        sys_sigreturn_args a{scp};
        return sys_sigreturn(p, &a, nullptr);
    }
    proc* p = nullptr;
    trap_frame tf{};
};

TEST_F(sigframes, handler_frame_and_sigreturn_round_trip) {
    catch_it(SIGUSR1);
    // Blocked beforehand so that the mask from before the delivery can be recognised in the frame
    // and again after sigreturn.
    sigset_add(p->p_sigmask, SIGHUP);
    const trap_frame before = tf;
    trap_signal(p, SIGUSR1, 77);             // caught and not blocked: delivered at once

    // The frame takes 112 bytes: four words of handler arguments (16) and the context (96). With
    // the stack at 0x18000 it starts at 0x17f90 and the context at 0x17fa0.
    const uint32_t fp = STACK_TOP - 112;
    sigframe f = frame_at(fp);
    EXPECT_EQ(f.sf_signum, SIGUSR1);
    EXPECT_EQ(f.sf_code, 77u);
    EXPECT_EQ(f.sf_scp, fp + 16);
    EXPECT_EQ(f.sf_handler, HANDLER);
    const sigcontext& sc = f.sf_sc;
    EXPECT_EQ(sc.sc_gs, 0x1fu);
    EXPECT_EQ(sc.sc_edi, 7u);
    EXPECT_EQ(sc.sc_eax, 1u);
    EXPECT_EQ(sc.sc_eip, 0x1234u);
    EXPECT_EQ(sc.sc_cs, 0x17u);
    EXPECT_EQ(sc.sc_eflags, 0x202u | PSL_T);
    EXPECT_EQ(sc.sc_esp, STACK_TOP);
    EXPECT_EQ(sc.sc_ss, 0x1fu);
    EXPECT_EQ(sc.sc_onstack, 0);
    EXPECT_EQ(sc.sc_unused, 0);
    EXPECT_EQ(sc.sc_trapno, uint32_t(T_PAGEFLT));
    EXPECT_EQ(sc.sc_err, uint32_t(PGEX_U | PGEX_W));
    EXPECT_TRUE(sigset_has(sc.sc_mask, SIGHUP));
    EXPECT_FALSE(sigset_has(sc.sc_mask, SIGUSR1)) << "the mask from before the delivery";

    // The trampoline runs with the global user selectors, tracing off.
    EXPECT_EQ(tf.tf_cs, 0x23u);
    for (uint32_t sel : {tf.tf_ds, tf.tf_es, tf.tf_fs, tf.tf_gs, tf.tf_ss}) EXPECT_EQ(sel, 0x2bu);
    EXPECT_EQ(tf.tf_eip, TRAMPOLINE);
    EXPECT_EQ(tf.tf_esp, fp);
    EXPECT_EQ(tf.tf_eflags, 0x202u);
    // While the handler runs: its own signal and its action's mask are blocked.
    EXPECT_TRUE(sigset_has(p->p_sigmask, SIGUSR1));
    EXPECT_TRUE(sigset_has(p->p_sigmask, SIGINT));
    EXPECT_EQ(p->p_stats->p_ru.ru_nsignals, 1);

    EXPECT_EQ(sigreturn(fp + 16), EJUSTRETURN);
    // Compares the whole trap frame, so the selectors and the trap flag, which the delivery
    // replaced, must be back as well.
    EXPECT_EQ(memcmp(&tf, &before, sizeof tf), 0) << "every register as it was";
    EXPECT_TRUE(sigset_has(p->p_sigmask, SIGHUP));
    EXPECT_FALSE(sigset_has(p->p_sigmask, SIGUSR1));
    EXPECT_FALSE(sigset_has(p->p_sigmask, SIGINT));
}

// A refused context must change neither the registers nor the signal mask, so sigreturn has to
// finish its checks before it stores anything.
TEST_F(sigframes, sigreturn_refuses_bad_contexts_whole) {
    catch_it(SIGUSR1);
    trap_signal(p, SIGUSR1, 0);
    const uint32_t scp = STACK_TOP - 112 + 16;
    // Points into fake user memory itself, so the edits below are what sigreturn reads.
    auto* sc = reinterpret_cast<sigcontext*>(hosted::user_memory_ptr(scp, sizeof(sigcontext)));
    const sigcontext good = *sc;
    struct bad_case { const char* name; uint32_t eflags_xor; uint32_t cs; int want; };
    // The low two bits of a selector are its privilege: 0x17 gives 3 and is accepted, 0x08 gives 0
    // and 0x19 gives 1.
    const bad_case cases[] = {
        {"interrupt flag changed", PSL_I, 0x17, EINVAL},
        {"I/O privilege level changed", 0x3000, 0x17, EINVAL},
        {"virtual-8086 mode set", PSL_VM, 0x17, EINVAL},
        {"kernel code selector", 0, 0x08, EINVAL},
        {"user selector of privilege 1", 0, 0x19, EINVAL},
        {"carry, direction and trap flags may change", 0x1 | 0x400 | PSL_T, 0x17, EJUSTRETURN},
    };
    for (const bad_case& c : cases) {
        *sc = good;
        // The bits are flipped, not set: PSL_I turns the saved 0x202 into a context with
        // interrupts off, and PSL_T in the last case clears the trap flag.
        sc->sc_eflags ^= c.eflags_xor;
        sc->sc_cs = c.cs;
        // A marker that shows whether any register was loaded from the context.
        sc->sc_eax = 0xdead;
        trap_frame snapshot = tf;
        sigset_t mask = p->p_sigmask;
        EXPECT_EQ(sigreturn(scp), c.want) << c.name;
        if (c.want == EINVAL) {
            EXPECT_EQ(memcmp(&tf, &snapshot, sizeof tf), 0) << c.name << ": frame changed";
            EXPECT_EQ(memcmp(&mask, &p->p_sigmask, sizeof mask), 0) << c.name << ": mask changed";
        } else {
            EXPECT_EQ(tf.tf_eax, 0xdeadu) << c.name;
        }
    }
    // A fault on the first word alone is enough to make the whole call fail.
    hosted::user_memory_fault(scp, scp + 4);
    EXPECT_EQ(sigreturn(scp), EFAULT);
}

TEST_F(sigframes, alternate_stack_and_nesting_on_it) {
    catch_it(SIGUSR1, SA_ONSTACK);
    signal_stack ss{ALT_STACK, 8192, 0};
    ASSERT_EQ(sig_altstack(p, &ss, nullptr), 0);
    trap_signal(p, SIGUSR1, 0);
    // The first frame sits at the top of the alternate stack: 0x12000 + 0x2000 - 112 = 0x13f90.
    const uint32_t fp1 = ALT_STACK + 8192 - 112;
    EXPECT_EQ(tf.tf_esp, fp1);
    EXPECT_EQ(p->p_sigstk.ss_flags, SS_ONSTACK);
    EXPECT_EQ(frame_at(fp1).sf_sc.sc_onstack, 0);
    EXPECT_EQ(frame_at(fp1).sf_sc.sc_esp, STACK_TOP);

    // A second signal while on it goes below the current stack pointer.
    p->p_sigmask = {};
    tf.tf_esp -= 40;                         // the handler's own use of the stack
    tf.tf_cs = 0x23;
    // The first delivery blocked SIGUSR1, and a blocked trap signal would end the process, which
    // is why the mask was emptied for this second one.
    trap_signal(p, SIGUSR1, 0);
    // 0x13f90 - 40 - 112 = 0x13ef8. Starting from the top again would overwrite the first
    // handler's frame.
    const uint32_t fp2 = fp1 - 40 - 112;
    EXPECT_EQ(tf.tf_esp, fp2);
    EXPECT_EQ(frame_at(fp2).sf_sc.sc_onstack, 1);

    // The contexts are undone in reverse order. Each one's sc_onstack decides the flag: the inner
    // holds 1 and keeps SS_ONSTACK, the outer holds 0 and clears it.
    EXPECT_EQ(sigreturn(fp2 + 16), EJUSTRETURN);
    EXPECT_EQ(p->p_sigstk.ss_flags, SS_ONSTACK) << "still inside the first handler";
    EXPECT_EQ(sigreturn(fp1 + 16), EJUSTRETURN);
    EXPECT_EQ(p->p_sigstk.ss_flags, 0);
    EXPECT_EQ(tf.tf_esp, STACK_TOP);
}

TEST_F(sigframes, unwritable_stack_ends_the_process_with_sigill) {
    catch_it(SIGUSR1);
    // Makes exactly the bytes of the frame unwritable.
    hosted::user_memory_fault(STACK_TOP - 112, STACK_TOP);
    const trap_frame before = tf;
    EXPECT_THROW(trap_signal(p, SIGUSR1, 0), process_exited);
    ASSERT_EQ(exit_statuses.size(), 1u);
    // The low seven bits of an exit status hold the signal that ended the process.
    EXPECT_EQ(exit_statuses[0] & 0x7f, SIGILL);
    // The registers are redirected to the handler only after the frame has been written, so a
    // failed write leaves them alone.
    EXPECT_EQ(memcmp(&tf, &before, sizeof tf), 0);
}

TEST_F(sigframes, delivery_details) {
    // After sigsuspend the frame carries the mask saved before the wait.
    catch_it(SIGUSR1, SA_RESETHAND);
    sigset_add(p->p_oldmask, SIGQUIT);
    p->p_sigctx_flags |= SIGCTX_OLDMASK;
    // The signal is marked pending by hand and posted directly, without going through trap_signal.
    sigset_add(p->p_siglist, SIGUSR1);
    sig_post(SIGUSR1);
    sigframe f = frame_at(STACK_TOP - 112);
    EXPECT_TRUE(sigset_has(f.sf_sc.sc_mask, SIGQUIT));
    EXPECT_EQ(p->p_sigctx_flags & SIGCTX_OLDMASK, 0);
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGUSR1));
    // Reset on delivery: back to the default action.
    EXPECT_EQ(p->p_sigacts->sa_actions[SIGUSR1].sa_handler, SIG_HANDLER_DEFAULT);
    EXPECT_FALSE(sigset_has(p->p_sigcatch, SIGUSR1));

    // A trap signal that waits (raised while another process runs, as the FPU's error
    // interrupt raises it for the unit's owner) keeps its code; the delivery hands it over.
    // (A blocked trap signal does not wait: it ends the process, tested with the signals.)
    tf.tf_esp = STACK_TOP;
    // The first delivery left signals blocked. With the stack pointer also put back, the next
    // frame lands at the same address as the last.
    p->p_sigmask = {};
    catch_it(SIGSEGV);
    proc* other = hosted::proc_make(41);
    // With another process current, trap_signal cannot build p's frame at once and leaves the
    // signal pending.
    curproc = other;
    trap_signal(p, SIGSEGV, 0x55);
    curproc = p;
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGSEGV));
    EXPECT_EQ(p->p_lasttrap_sig, SIGSEGV);
    // Picks the pending signal that sig_post then delivers, the same order a process follows on
    // its way back to user mode.
    ASSERT_EQ(issignal(p), SIGSEGV);
    sig_post(SIGSEGV);
    EXPECT_EQ(frame_at(STACK_TOP - 112).sf_code, 0x55u);
    // Cleared once the code has been handed over, so that a later SIGSEGV does not receive the
    // stale 0x55.
    EXPECT_EQ(p->p_lasttrap_sig, 0);
}

TEST_F(sigframes, exec_registers) {
    for (bool fxsave : {true, false}) {
        hosted::npx_reset(fxsave);
        // Makes the old program's FPU state live in the unit. Exec has to drop it, or it could
        // later be written over the new program's initial state.
        npx_owner = p;
        p->p_md.md_flags = MDP_USEDFPU;
        pcb* pcb = proc_pcb(p);
        // Fills the save area with a pattern so that anything exec fails to initialise shows.
        memset(pcb->pcb_savefpu, 0xee, sizeof pcb->pcb_savefpu);
        pcb->pcb_flags = 5;
        p->p_psstr = 0xbfbfdf00;
        exec_package pack{};
        pack.ep_entry = 0x1000;
        cpu_set_exec_registers(p, &pack, 0xbfbfd000);
        EXPECT_EQ(hosted::npx_drops(), 1);
        EXPECT_EQ(npx_owner, nullptr);
        EXPECT_EQ(p->p_md.md_flags & MDP_USEDFPU, 0u);
        EXPECT_EQ(pcb->pcb_flags, 0u);
        auto* fx = reinterpret_cast<fxsave_image*>(pcb->pcb_savefpu);
        // The control word comes first in both the FXSAVE and the FNSAVE layout, so this view
        // serves either form. MXCSR exists only in the FXSAVE one.
        EXPECT_EQ(fx->fx_cw, 0x127f);
        if (fxsave) {
            EXPECT_EQ(fx->fx_mxcsr, 0x1f80u);
        }
        // The trap flag that SetUp put in the frame must not pass to the new program.
        EXPECT_EQ(tf.tf_eflags, 0x202u);
        EXPECT_EQ(tf.tf_eip, 0x1000u);
        EXPECT_EQ(tf.tf_esp, 0xbfbfd000u);
        // The new program finds p_psstr in ebx, while the other general registers start at zero.
        EXPECT_EQ(tf.tf_ebx, 0xbfbfdf00u);
        for (uint32_t r : {tf.tf_eax, tf.tf_ecx, tf.tf_edx, tf.tf_esi, tf.tf_edi, tf.tf_ebp}) EXPECT_EQ(r, 0u);
        // A new program starts on selectors 0x17 and 0x1f, which refer to the local descriptor
        // table (bit 2 set). The signal trampoline uses 0x23 and 0x2b from the global one.
        EXPECT_EQ(tf.tf_cs, 0x17u);
        for (uint32_t sel : {tf.tf_ds, tf.tf_es, tf.tf_fs, tf.tf_gs, tf.tf_ss}) EXPECT_EQ(sel, 0x1fu);
    }
}

}  // namespace
