// Signals: posting and the stop/continue state machine, issignal, the system calls' checks,
// the kill rule, action tables, ending a process on a signal and the core-file name.
#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "arch/i386/intr.h"
#include "arch/i386/trap.h"
#include "core/kern_sig.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sysent.h"

// The exit path and the core file's writing, as signal_exit and core_dump_write see them.
namespace {
struct exit_record { pid_t pid; int status; };
std::vector<exit_record> exits;
std::vector<std::string> core_files;
int core_file_error;
}  // namespace

// The exit path never returns to its caller: the recorder ends the call by throwing.
struct process_exited {};
[[noreturn]] void process_exit(proc* p, int status) {
    exits.push_back({p->p_pid, status});
    throw process_exited{};
}
int core_dump_cwd_check(proc*) { return 0; }
int core_dump_to_file(proc*, const char* name) {
    core_files.push_back(name);
    return core_file_error;
}

namespace {

int chan;

class signals : public ::testing::Test {
protected:
    void SetUp() override {
        (void)hosted::kmem_pages_outstanding();
        static bool pool_ready = false;
        if (!pool_ready) signal_init();
        pool_ready = true;
        hosted::sched_reset();
        hosted::npx_reset();
        cold = 0;
        cpl = 0;
        exits.clear();
        core_files.clear();
        core_file_error = 0;
        kern_logsigexit = 0;
        hosted::console_clear();
    }
    void TearDown() override { reset_world(); }
    // Gives back every table and forgets every process.
    void reset_world() {
        for (proc* p : made) sigacts_release(p);
        made.clear();
        hosted::sched_reset();
    }
    // A process with a fresh table: every action default, the default-ignored signals
    // (except SIGCONT) ignored, none caught or blocked.
    proc* make(pid_t pid, uint32_t uid = 0) {
        proc* p = hosted::proc_make(pid, uid);
        sigacts_make(p, nullptr, false);
        made.push_back(p);
        p->p_sigcatch = p->p_sigmask = p->p_siglist = {};
        p->p_sigignore = {};
        for (int sig = 1; sig < NSIG; ++sig)
            if ((signal_property_table[sig] & SIGPROP_IGNORE) && sig != SIGCONT) sigset_add(p->p_sigignore, sig);
        p->p_sigstk = {0, 0, SS_DISABLE};
        return p;
    }
    static void catch_it(proc* p, int sig, uint32_t flags = 0) {
        sigaction_entry sa{0x4000, {}, flags};
        ASSERT_EQ(sig_set_action(p, sig, &sa, nullptr), 0);
    }
    // Sends p into an interruptible sleep on `chan` in a fiber; returns the sleep's result
    // through *r.
    static void sleep_catching(proc* p, int* r) {
        hosted::proc_spawn(p, [p, r] {
            *r = timed_sleep(&chan, PWAIT | PCATCH, "sigwait", 0, nullptr);
            (void)p;
        });
        hosted::sched_run();
    }
    std::vector<proc*> made;
};

TEST_F(signals, sigaction_checks_and_readback) {
    proc* p = make(10);
    struct action_case { const char* name; int sig; uint32_t flags; int want; };
    const action_case cases[] = {
        {"SIGKILL cannot be caught", SIGKILL, 0, EINVAL},
        {"SIGSTOP cannot be caught", SIGSTOP, 0, EINVAL},
        {"signal 64 does not exist", 64, 0, EINVAL},
        {"signal 0 does not exist", 0, 0, EINVAL},
        {"flags above 0x7f", SIGUSR1, 0x80, EINVAL},
        {"an ordinary catch", SIGUSR1, SA_RESTART, 0},
    };
    for (const action_case& c : cases) {
        sigaction_entry sa{0x4000, {}, c.flags};
        EXPECT_EQ(sig_set_action(p, c.sig, &sa, nullptr), c.want) << c.name;
    }
    // Reading an action without a new one works for 1..63, SIGKILL included.
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction_entry old{};
        EXPECT_EQ(sig_set_action(p, sig, nullptr, &old), 0) << sig;
    }
    sigaction_entry old{};
    ASSERT_EQ(sig_set_action(p, SIGUSR1, nullptr, &old), 0);
    EXPECT_EQ(old.sa_handler, 0x4000u);
    EXPECT_TRUE(sigset_has(old.sa_mask, SIGUSR1)) << "blocked in its own handler";
    EXPECT_TRUE(sigset_has(p->p_sigcatch, SIGUSR1));

    // The action's mask never holds the signals that cannot be masked; SA_NODEFER leaves the
    // signal out; reset-on-delivery is dropped for SIGILL.
    sigaction_entry sa{0x4000, {}, SA_NODEFER | SA_RESETHAND};
    sigset_add(sa.sa_mask, SIGKILL);
    sigset_add(sa.sa_mask, SIGSTOP);
    sigset_add(sa.sa_mask, SIGINT);
    ASSERT_EQ(sig_set_action(p, SIGILL, &sa, &old), 0);
    const sigaction_entry& now = p->p_sigacts->sa_actions[SIGILL];
    EXPECT_FALSE(sigset_has(now.sa_mask, SIGKILL));
    EXPECT_FALSE(sigset_has(now.sa_mask, SIGSTOP));
    EXPECT_FALSE(sigset_has(now.sa_mask, SIGILL));
    EXPECT_TRUE(sigset_has(now.sa_mask, SIGINT));
    EXPECT_EQ(now.sa_flags, uint32_t(SA_NODEFER));
    EXPECT_EQ(cpl, 0u) << "ends with nothing masked";
}

TEST_F(signals, ignoring_sigchld_drops_it_but_sigcont_still_continues) {
    proc* p = make(11);
    proc* child = make(12);
    child->p_pptr = p;
    // SIGCHLD caught, then posted while blocked: it waits in the pending set.
    catch_it(p, SIGCHLD);
    sigset_add(p->p_sigmask, SIGCHLD);
    proc_signal(p, SIGCHLD, 1);
    ASSERT_TRUE(sigset_has(p->p_siglist, SIGCHLD));
    sigaction_entry ign{SIG_HANDLER_IGNORE, {}, 0};
    ASSERT_EQ(sig_set_action(p, SIGCHLD, &ign, nullptr), 0);
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGCHLD));
    EXPECT_TRUE(sigset_has(p->p_sigignore, SIGCHLD));

    // SIGCONT set to ignore stays out of the ignored set: it still continues a stop.
    ASSERT_EQ(sig_set_action(child, SIGCONT, &ign, nullptr), 0);
    EXPECT_FALSE(sigset_has(child->p_sigignore, SIGCONT));
    child->p_stat = SSTOP;
    proc_signal(child, SIGCONT, 1);
    EXPECT_EQ(child->p_stat, SRUN);
}

TEST_F(signals, terminal_stops_in_an_orphaned_group) {
    pgrp orphan{};
    orphan.pg_jobc = 0;
    orphan.pg_session = &session0;
    proc* parent = make(13);
    proc* p = make(14);
    p->p_pptr = parent;
    int r = -99;
    sleep_catching(p, &r);
    pgrp* own = p->p_pgrp;
    p->p_pgrp = &orphan;
    proc_signal(p, SIGTSTP, 1);
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGTSTP)) << "dropped";
    EXPECT_EQ(p->p_stat, SSLEEP);
    proc_signal(p, SIGSTOP, 1);
    EXPECT_EQ(p->p_stat, SSTOP) << "SIGSTOP stops it all the same";
    EXPECT_EQ(p->p_xstat, SIGSTOP);
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGSTOP));
    EXPECT_FALSE(sigset_has(parent->p_siglist, SIGCHLD)) << "SIGCHLD is ignored by default";
    p->p_pgrp = own;
    // Continued, it goes back to the sleep the stop interrupted.
    proc_signal(p, SIGCONT, 1);
    EXPECT_EQ(p->p_stat, SSLEEP);
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGCONT));
    wakeup(&chan);
    hosted::sched_run();
    EXPECT_EQ(r, 0);
}

TEST_F(signals, sigcont_to_a_stopped_process) {
    struct cont_case { const char* name; bool asleep; bool caught; uint8_t want; };
    const cont_case cases[] = {
        {"stopped while asleep, default", true, false, SSLEEP},
        {"stopped while asleep, caught: runs the handler", true, true, SRUN},
        {"stopped while running", false, false, SRUN},
    };
    for (const cont_case& c : cases) {
        proc* p = make(15);
        int r = -99;
        if (c.asleep) sleep_catching(p, &r);
        if (c.caught) catch_it(p, SIGCONT);
        uint32_t s = spl_raise(IPL_CLOCK);
        proc_make_stopped(p);
        spl_restore(s);
        proc_signal(p, SIGCONT, 1);
        EXPECT_EQ(p->p_stat, c.want) << c.name;
        EXPECT_EQ(sigset_has(p->p_siglist, SIGCONT), c.caught) << c.name;
        reset_world();
    }
}

TEST_F(signals, stop_and_continue_signals_cancel_each_other) {
    proc* p = make(16);
    sigset_add(p->p_sigmask, SIGTSTP);       // held, so that it stays pending
    proc_signal(p, SIGTSTP, 1);
    ASSERT_TRUE(sigset_has(p->p_siglist, SIGTSTP));
    proc_signal(p, SIGCONT, 1);
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGTSTP));
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGCONT));
    proc_signal(p, SIGTSTP, 1);
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGCONT));
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGTSTP));
}

TEST_F(signals, posting_to_a_sleeper_and_a_stopped_process) {
    proc* p = make(17);
    int r = -99;
    sleep_catching(p, &r);
    p->p_priority = 80;
    // A killing signal with default action to a sleeper wakes it at priority 50.
    proc_signal(p, SIGTERM, 1);
    EXPECT_EQ(p->p_stat, SRUN);
    EXPECT_EQ(p->p_priority, PUSER);
    hosted::sched_run();
    EXPECT_EQ(r, EINTR);

    // Stopped and asleep: an ordinary signal takes it off the sleep queue; it stays
    // stopped and, continued, runs at once to look at the signal.
    proc* q = make(18);
    int rq = -99;
    sleep_catching(q, &rq);
    uint32_t s = spl_raise(IPL_CLOCK);
    proc_make_stopped(q);
    spl_restore(s);
    proc_signal(q, SIGTERM, 1);
    EXPECT_EQ(q->p_stat, SSTOP);
    EXPECT_EQ(q->p_wchan, nullptr);
    proc_signal(q, SIGCONT, 1);
    EXPECT_EQ(q->p_stat, SRUN);
    hosted::sched_run();
    EXPECT_EQ(rq, EINTR);
    // SIGKILL always continues a stopped process.
    proc* k = make(19);
    s = spl_raise(IPL_CLOCK);
    proc_make_stopped(k);
    spl_restore(s);
    sigset_add(k->p_sigmask, SIGTERM);
    proc_signal(k, SIGTERM, 1);
    EXPECT_EQ(k->p_stat, SSTOP) << "a held signal leaves it stopped";
    proc_signal(k, SIGKILL, 1);
    EXPECT_EQ(k->p_stat, SRUN);
}

TEST_F(signals, issignal_picks_what_to_act_on) {
    proc* p = make(20);
    catch_it(p, SIGUSR2);
    sigset_add(p->p_sigmask, SIGHUP);
    // Pending: SIGHUP (blocked), SIGURG (default ignore), SIGUSR1 (default kill), SIGUSR2
    // (caught).
    for (int sig : {SIGHUP, SIGURG, SIGUSR2, SIGUSR1}) sigset_add(p->p_siglist, sig);
    EXPECT_EQ(issignal(p), SIGUSR1) << "lowest deliverable; SIGURG dropped on the way";
    EXPECT_FALSE(sigset_has(p->p_siglist, SIGURG));
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGUSR1)) << "left pending for sig_post";
    sigset_del(p->p_siglist, SIGUSR1);
    EXPECT_EQ(issignal(p), SIGUSR2);
    sigset_del(p->p_siglist, SIGUSR2);
    EXPECT_EQ(issignal(p), 0);
    EXPECT_EQ(p->p_sigcheck, 0);
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGHUP));

    // Process 1 ignores every default action.
    proc* init = make(1);
    sigset_add(init->p_siglist, SIGTERM);
    EXPECT_EQ(issignal(init), 0);
    EXPECT_FALSE(sigset_has(init->p_siglist, SIGTERM));
}

TEST_F(signals, issignal_stops_then_continues) {
    proc* parent = make(21);
    catch_it(parent, SIGCHLD);
    proc* p = make(22);
    p->p_pptr = parent;
    pgrp attached{};                         // not orphaned: terminal stops stop it
    attached.pg_jobc = 1;
    attached.pg_session = &session0;
    pgrp* own = p->p_pgrp;
    p->p_pgrp = &attached;
    int got = -1;
    sigset_add(p->p_siglist, SIGTSTP);
    sigset_add(p->p_siglist, SIGUSR1);
    hosted::proc_spawn(p, [&] { got = issignal(p); });
    hosted::sched_run();
    EXPECT_EQ(p->p_stat, SSTOP);
    EXPECT_EQ(p->p_xstat, SIGTSTP);
    EXPECT_TRUE(sigset_has(parent->p_siglist, SIGCHLD));
    EXPECT_EQ(got, -1);
    proc_signal(p, SIGCONT, 1);
    hosted::sched_run();
    EXPECT_EQ(got, SIGUSR1) << "after the stop, the next signal";
    sigset_del(p->p_siglist, SIGUSR1);       // as its delivery would

    // A parent asking for no SIGCHLD on stops gets none.
    sigset_del(parent->p_siglist, SIGCHLD);
    parent->p_flag |= P_NOCLDSTOP;
    sigset_add(p->p_siglist, SIGTTIN);
    got = -1;
    hosted::proc_spawn(p, [&] { got = issignal(p); });
    hosted::sched_run();
    EXPECT_EQ(p->p_stat, SSTOP);
    EXPECT_FALSE(sigset_has(parent->p_siglist, SIGCHLD));
    proc_signal(p, SIGCONT, 1);
    hosted::sched_run();
    EXPECT_EQ(got, 0);
    p->p_pgrp = own;
}

TEST_F(signals, a_traced_process_stops_for_its_tracer) {
    proc* tracer = make(23);
    catch_it(tracer, SIGCHLD);
    proc* p = make(24);
    p->p_pptr = tracer;
    p->p_flag |= P_TRACED;
    struct trace_case { const char* name; int posted; uint16_t tracer_sets; int want; };
    const trace_case cases[] = {
        {"passed on unchanged", SIGINT, SIGINT, SIGINT},
        {"changed by the tracer", SIGINT, SIGUSR2, SIGUSR2},
        {"cancelled by the tracer", SIGINT, 0, 0},
        {"an ignored signal still stops it", SIGURG, SIGURG, 0},
    };
    for (const trace_case& c : cases) {
        sigset_add(p->p_sigignore, SIGURG);
        sigset_del(tracer->p_siglist, SIGCHLD);
        sigset_add(p->p_siglist, c.posted);
        int got = -1;
        hosted::proc_spawn(p, [&] { got = issignal(p); });
        hosted::sched_run();
        ASSERT_EQ(p->p_stat, SSTOP) << c.name;
        EXPECT_EQ(p->p_xstat, c.posted) << c.name;
        EXPECT_TRUE(sigset_has(tracer->p_siglist, SIGCHLD)) << c.name;
        // The tracer resumes it with its choice of signal (0: none).
        p->p_xstat = c.tracer_sets;
        setrunnable(p);
        hosted::sched_run();
        EXPECT_EQ(got, c.want) << c.name;
        p->p_siglist = {};
    }
}

// SIGKILL is never the tracer's to hold: posted to a traced process stopped for its tracer
// it takes the process out of the stop and is what issignal returns; pending with others it
// comes first and stops nothing; and a traced process is never stopped to show it.
TEST_F(signals, sigkill_ends_a_traced_process_whatever_its_tracer_does) {
    proc* tracer = make(25);
    catch_it(tracer, SIGCHLD);
    proc* p = make(26);
    p->p_pptr = tracer;
    p->p_flag |= P_TRACED;
    struct kill_case { const char* name; int first; bool stopped_before_kill; };
    const kill_case cases[] = {
        {"stopped for SIGINT, never continued", SIGINT, true},
        {"stopped for SIGTERM, never continued", SIGTERM, true},
        {"SIGKILL pending beside SIGHUP", SIGHUP, false},
        {"SIGKILL alone", 0, false},
    };
    for (const kill_case& c : cases) {
        p->p_siglist = {};
        if (c.first != 0) sigset_add(p->p_siglist, c.first);
        int got = -1;
        if (!c.stopped_before_kill) sigset_add(p->p_siglist, SIGKILL);
        hosted::proc_spawn(p, [&] { got = issignal(p); });
        hosted::sched_run();
        if (c.stopped_before_kill) {
            ASSERT_EQ(p->p_stat, SSTOP) << c.name;
            EXPECT_EQ(got, -1) << c.name;
            proc_signal(p, SIGKILL, 1);      // the tracer never continues it
            EXPECT_EQ(p->p_stat, SRUN) << c.name;
            hosted::sched_run();
        }
        EXPECT_EQ(got, SIGKILL) << c.name;
        EXPECT_NE(p->p_stat, SSTOP) << c.name;
        EXPECT_TRUE(sigset_has(p->p_siglist, SIGKILL)) << c.name << ": left for sig_post";
    }
}

TEST_F(signals, masks_altstack_and_suspend) {
    proc* p = make(23);
    sigset_t set{}, old{};
    sigset_add(set, SIGKILL);
    sigset_add(set, SIGINT);
    EXPECT_EQ(sig_procmask(p, SIG_BLOCK, &set, &old), 0);
    EXPECT_TRUE(sigset_has(p->p_sigmask, SIGINT));
    EXPECT_FALSE(sigset_has(p->p_sigmask, SIGKILL)) << "cannot be blocked";
    EXPECT_EQ(sig_procmask(p, 4, &set, nullptr), EINVAL);
    EXPECT_EQ(cpl, 0u);
    EXPECT_EQ(sig_procmask(p, SIG_UNBLOCK, &set, &old), 0);
    EXPECT_TRUE(sigset_has(old, SIGINT));
    EXPECT_TRUE(sigset_empty(p->p_sigmask));

    struct stack_case { const char* name; signal_stack cur, nss; int want; };
    const stack_case stacks[] = {
        {"4096 bytes without disable", {0, 0, SS_DISABLE}, {0x10000, 4096, 0}, ENOMEM},
        {"8192 bytes", {0, 0, SS_DISABLE}, {0x10000, 8192, 0}, 0},
        {"unknown flag", {0, 0, SS_DISABLE}, {0x10000, 8192, 0x2}, EINVAL},
        {"disable while on it", {0x10000, 8192, SS_ONSTACK}, {0, 0, SS_DISABLE}, EINVAL},
        {"disable a small one", {0x10000, 8192, 0}, {0, 16, SS_DISABLE}, 0},
    };
    for (const stack_case& c : stacks) {
        p->p_sigstk = c.cur;
        signal_stack o{};
        EXPECT_EQ(sig_altstack(p, &c.nss, &o), c.want) << c.name;
        EXPECT_EQ(o.ss_sp, c.cur.ss_sp) << c.name;
        EXPECT_EQ(p->p_sigstk.ss_size, c.want == 0 ? c.nss.ss_size : c.cur.ss_size) << c.name;
    }

    // sigsuspend sleeps with the new mask until a signal comes; the old mask is kept for the
    // return to user mode.
    sigset_add(p->p_sigmask, SIGUSR1);
    catch_it(p, SIGUSR1);
    sigset_t during{};
    sigset_add(during, SIGINT);
    int r = -99;
    hosted::proc_spawn(p, [&] { r = sig_suspend(p, &during); });
    hosted::sched_run();
    EXPECT_EQ(p->p_wmesg, std::string("pause"));
    EXPECT_TRUE(sigset_has(p->p_sigmask, SIGINT));
    EXPECT_TRUE(sigset_has(p->p_oldmask, SIGUSR1));
    EXPECT_EQ(p->p_sigctx_flags & SIGCTX_OLDMASK, SIGCTX_OLDMASK);
    proc_signal(p, SIGINT, 1);
    hosted::sched_run();
    EXPECT_EQ(p->p_stat, SSLEEP) << "SIGINT is blocked while it waits";
    proc_signal(p, SIGUSR1, 1);
    hosted::sched_run();
    EXPECT_EQ(r, EINTR);
}

TEST_F(signals, kill_permission_and_broadcast) {
    proc* sender = make(30, 1000);
    proc* same_uid = make(31, 1000);
    proc* other = make(32, 2000);
    proc* root_owned = make(33, 0);
    (void)root_owned;
    struct kill_case { const char* name; pid_t pid; int sig; int want; };
    const kill_case cases[] = {
        {"same user", 31, SIGTERM, 0},
        {"another user", 32, SIGTERM, EPERM},
        {"another user, SIGCONT in the same session", 32, SIGCONT, 0},
        {"no such process", 99, SIGTERM, ESRCH},
        {"signal 64", 31, 64, EINVAL},
        {"negative signal", 31, -1, EINVAL},
    };
    for (const kill_case& c : cases) {
        sys_kill_args a{c.pid, c.sig};
        EXPECT_EQ(sys_kill(sender, &a, nullptr), c.want) << c.name;
    }
    EXPECT_TRUE(sigset_has(same_uid->p_siglist, SIGTERM));
    EXPECT_FALSE(sigset_has(other->p_siglist, SIGTERM));

    // Broadcast: the sender itself never counts; with nobody else of its user, 3.
    same_uid->p_cred->p_ruid = 3000;
    same_uid->p_cred->pc_ucred->cr_uid = 3000;
    sys_kill_args all{-1, 0};
    EXPECT_EQ(sys_kill(sender, &all, nullptr), ESRCH);
    same_uid->p_cred->p_ruid = 1000;
    EXPECT_EQ(sys_kill(sender, &all, nullptr), 0) << "matching the real uid is enough";
    // Root reaches everyone but processes 0 and 1, system processes and itself.
    proc* root = make(34, 0);
    proc* sys = make(35, 0);
    sys->p_flag |= P_SYSTEM;
    proc* init = make(1, 0);
    sys_kill_args hup{-1, SIGHUP};
    EXPECT_EQ(sys_kill(root, &hup, nullptr), 0);
    for (proc* q : {sender, same_uid, other}) EXPECT_TRUE(sigset_has(q->p_siglist, SIGHUP)) << q->p_pid;
    for (proc* q : {root, sys, init}) EXPECT_FALSE(sigset_has(q->p_siglist, SIGHUP)) << q->p_pid;

    // The owner rule for SIGIO: the same permission, checked when the owner is set.
    EXPECT_EQ(sig_owner_check(sender, 31), 0);
    EXPECT_EQ(sig_owner_check(sender, 32), EPERM);
    EXPECT_EQ(sig_owner_check(sender, 99), ESRCH);
    EXPECT_EQ(sig_owner_check(sender, -4242), ESRCH);
    EXPECT_EQ(sig_owner_check(sender, 0), 0);
}

TEST_F(signals, group_kill_skips_init_and_counts_zombies) {
    proc* sender = make(40, 1000);
    proc* member = make(41, 1000);
    proc* zombie = make(42, 1000);
    zombie->p_stat = SZOMB;
    // Every process made here is in group 0, with process 1 when it exists.
    proc* init = make(1, 1000);
    sys_kill_args a{0, SIGUSR2};
    EXPECT_EQ(sys_kill(sender, &a, nullptr), 0);
    EXPECT_TRUE(sigset_has(member->p_siglist, SIGUSR2));
    EXPECT_TRUE(sigset_has(sender->p_siglist, SIGUSR2)) << "a group kill includes the sender";
    EXPECT_FALSE(sigset_has(zombie->p_siglist, SIGUSR2));
    EXPECT_FALSE(sigset_has(init->p_siglist, SIGUSR2));
    sys_kill_args none{-77, SIGUSR2};
    EXPECT_EQ(sys_kill(sender, &none, nullptr), ESRCH);
    // Terminal signals reach only the members with a controlling terminal.
    member->p_flag |= P_CONTROLT;
    pgrp_signal(sender->p_pgrp, SIGINT, true);
    EXPECT_TRUE(sigset_has(member->p_siglist, SIGINT));
    EXPECT_FALSE(sigset_has(sender->p_siglist, SIGINT));
    pgrp_signal_by_id(0, SIGINT);            // group 0 as an id means none
    EXPECT_FALSE(sigset_has(sender->p_siglist, SIGINT));
    // A logged kill says why, and kills.
    proc_kill_logged(member, "out of swap");
    EXPECT_NE(hosted::console_text().find("pid 41 was killed: out of swap"), std::string::npos);
    EXPECT_TRUE(sigset_has(member->p_siglist, SIGKILL));
}

TEST_F(signals, action_table_life_cycle) {
    const uint32_t before = sigacts_pool.pr_nout;
    proc* parent = make(50);
    catch_it(parent, SIGINT);
    sigaction_entry ign{SIG_HANDLER_IGNORE, {}, 0};
    ASSERT_EQ(sig_set_action(parent, SIGPIPE, &ign, nullptr), 0);
    proc* thread = hosted::proc_make(51);
    proc* child = hosted::proc_make(52);
    sigacts_make(thread, parent, true);
    sigacts_make(child, parent, false);
    EXPECT_EQ(thread->p_sigacts, parent->p_sigacts);
    EXPECT_EQ(parent->p_sigacts->sa_refcnt, 2u);
    EXPECT_NE(child->p_sigacts, parent->p_sigacts);
    EXPECT_EQ(child->p_sigacts->sa_actions[SIGINT].sa_handler, 0x4000u);
    EXPECT_EQ(child->p_sigacts->sa_refcnt, 1u);

    // Exec in the thread: a private table, caught signals back to default, ignored ones kept.
    thread->p_sigcatch = parent->p_sigcatch;
    thread->p_sigignore = parent->p_sigignore;
    thread->p_sigstk = {0x1000, 8192, SS_ONSTACK};
    signal_exec_reset(thread);
    EXPECT_NE(thread->p_sigacts, parent->p_sigacts);
    EXPECT_EQ(parent->p_sigacts->sa_refcnt, 1u);
    EXPECT_EQ(thread->p_sigacts->sa_actions[SIGINT].sa_handler, SIG_HANDLER_DEFAULT);
    EXPECT_EQ(thread->p_sigacts->sa_actions[SIGPIPE].sa_handler, SIG_HANDLER_IGNORE);
    EXPECT_EQ(thread->p_sigacts->sa_actions[SIGINT].sa_flags, uint32_t(SA_RESTART));
    EXPECT_TRUE(sigset_empty(thread->p_sigacts->sa_actions[SIGINT].sa_mask));
    EXPECT_TRUE(sigset_empty(thread->p_sigcatch));
    EXPECT_TRUE(sigset_has(thread->p_sigignore, SIGPIPE));
    EXPECT_EQ(thread->p_sigstk.ss_flags, SS_DISABLE);
    EXPECT_EQ(parent->p_sigacts->sa_actions[SIGINT].sa_handler, 0x4000u) << "the parent's is untouched";

    sigacts_release(thread);
    sigacts_release(child);
    EXPECT_EQ(thread->p_sigacts, nullptr);
    sigacts_release(parent);
    made.clear();
    EXPECT_EQ(sigacts_pool.pr_nout, before) << "every table back in the pool";
}

TEST_F(signals, core_names) {
    proc* p = make(60);
    strcpy(p->p_comm, "ls");
    p->p_stats->p_start.tv_sec = 1234567;
    session ses{};
    strcpy(ses.s_login, "operator");
    pgrp g{};
    g.pg_session = &ses;
    pgrp* own = p->p_pgrp;
    p->p_pgrp = &g;
    struct name_case { const char* tmpl; const char* want; };
    const name_case cases[] = {
        {"%n.core", "ls.core"},
        {"/var/crash/%u/%n-%p-%t", "/var/crash/operator/ls-60-1234567"},
        {"%%x%q%", "%%x%q%"},
        {"plain", "plain"},
    };
    char buf[CORENAME_MAX];
    for (const name_case& c : cases) {
        p->p_limit->pl_corename = const_cast<char*>(c.tmpl);
        ASSERT_EQ(core_name_build(p, buf), 0) << c.tmpl;
        EXPECT_STREQ(buf, c.want);
    }
    // 1023 characters fit with their NUL; 1024 do not, nor an expansion that reaches it.
    std::string t(CORENAME_MAX - 1, 'a');
    p->p_limit->pl_corename = t.data();
    EXPECT_EQ(core_name_build(p, buf), 0);
    EXPECT_EQ(strlen(buf), CORENAME_MAX - 1);
    std::string full(CORENAME_MAX, 'a');
    p->p_limit->pl_corename = full.data();
    EXPECT_EQ(core_name_build(p, buf), ENAMETOOLONG);
    std::string near = std::string(CORENAME_MAX - 2, 'a') + "%n";
    p->p_limit->pl_corename = near.data();
    EXPECT_EQ(core_name_build(p, buf), ENAMETOOLONG);
    p->p_pgrp = own;
    p->p_limit->pl_corename = corename_default;
}

TEST_F(signals, default_actions_end_the_process_with_or_without_core) {
    struct exit_case { const char* name; int sig; uint32_t flags; int64_t core_limit; int file_error;
                       int want_status; size_t want_files; };
    constexpr int64_t INF = RLIM_INFINITY;
    const exit_case cases[] = {
        {"SIGQUIT writes ls.core", SIGQUIT, 0, INF, 0, SIGQUIT | 0x80, 1},
        {"SIGTERM writes none", SIGTERM, 0, INF, 0, SIGTERM, 0},
        {"a set-id process writes none", SIGQUIT, P_SUGID, INF, 0, SIGQUIT, 0},
        {"below the core limit", SIGSEGV, 0, 8192, 0, SIGSEGV, 0},
        {"the file system refuses", SIGSEGV, 0, INF, EINVAL, SIGSEGV, 1},
    };
    for (const exit_case& c : cases) {
        exits.clear();
        core_files.clear();
        core_file_error = c.file_error;
        proc* p = make(61);
        strcpy(p->p_comm, "ls");
        p->p_flag |= c.flags;
        p->p_limit->pl_rlimit[RLIMIT_CORE].rlim_cur = c.core_limit;
        curproc = p;
        sigset_add(p->p_siglist, c.sig);
        EXPECT_THROW(sig_post(c.sig), process_exited) << c.name;
        ASSERT_EQ(exits.size(), 1u) << c.name;
        EXPECT_EQ(exits[0].status, c.want_status) << c.name;
        EXPECT_EQ(core_files.size(), c.want_files) << c.name;
        if (!core_files.empty()) {
            EXPECT_EQ(core_files[0], "ls.core") << c.name;
        }
        EXPECT_TRUE(p->p_acflag & AXSIG) << c.name;
        EXPECT_FALSE(sigset_has(p->p_siglist, c.sig)) << c.name;
        reset_world();
    }
    // With logging on, the exit is logged with the core's fate.
    kern_logsigexit = 1;
    core_file_error = EINVAL;
    proc* p = make(62, 7);
    strcpy(p->p_comm, "cat");
    EXPECT_THROW(signal_exit(p, SIGBUS), process_exited);
    EXPECT_NE(hosted::console_text().find("pid 62 (cat), uid 7: exited on signal 10 (core not dumped, err = 22)"),
              std::string::npos) << hosted::console_text();
}

TEST_F(signals, system_calls_copy_through_user_memory) {
    constexpr uint32_t U = 0x20000;
    hosted::user_memory_reset(U, 0x1000);
    proc* p = make(71);
    auto* user = hosted::user_memory_ptr(U, 0x1000);
    // A new action from user memory; the old one back to it.
    sigaction_entry nsa{0x4000, {}, SA_RESTART};
    memcpy(user, &nsa, sizeof nsa);
    sys_sigaction_args a{SIGUSR1, U, U + 0x100};
    ASSERT_EQ(sys_sigaction(p, &a, nullptr), 0);
    EXPECT_TRUE(sigset_has(p->p_sigcatch, SIGUSR1));
    a = {SIGUSR1, 0, U + 0x100};
    ASSERT_EQ(sys_sigaction(p, &a, nullptr), 0);
    sigaction_entry back;
    memcpy(&back, user + 0x100, sizeof back);
    EXPECT_EQ(back.sa_handler, 0x4000u);
    // A new action that cannot be read changes nothing.
    hosted::user_memory_fault(U + 0x200, U + 0x220);
    a = {SIGUSR2, U + 0x200, 0};
    EXPECT_EQ(sys_sigaction(p, &a, nullptr), EFAULT);
    EXPECT_FALSE(sigset_has(p->p_sigcatch, SIGUSR2));
    // An error of the call itself leaves the old-value buffer alone.
    memset(user + 0x300, 0x77, 16);
    sigset_t set{};
    memcpy(user + 0x400, &set, sizeof set);
    sys_sigprocmask_args m{7, U + 0x400, U + 0x300};
    EXPECT_EQ(sys_sigprocmask(p, &m, nullptr), EINVAL);
    sigset_add(p->p_sigmask, SIGINT);
    m = {SIG_BLOCK, 0, U + 0x300};
    EXPECT_EQ(sys_sigprocmask(p, &m, nullptr), 0);
    sigset_t old;
    memcpy(&old, user + 0x300, sizeof old);
    EXPECT_TRUE(sigset_has(old, SIGINT));
    // The alternate stack's size check through the call.
    signal_stack small{0x30000, 4096, 0};
    memcpy(user + 0x500, &small, sizeof small);
    sys_sigaltstack_args st{U + 0x500, 0};
    EXPECT_EQ(sys_sigaltstack(p, &st, nullptr), ENOMEM);
    // The pending set.
    sigset_add(p->p_siglist, SIGHUP);
    sys_sigpending_args pa{U + 0x600};
    ASSERT_EQ(sys_sigpending(p, &pa, nullptr), 0);
    sigset_t pend;
    memcpy(&pend, user + 0x600, sizeof pend);
    EXPECT_TRUE(sigset_has(pend, SIGHUP));
}

TEST_F(signals, trap_signal_for_another_process_waits_with_its_code) {
    proc* q = make(72);
    catch_it(q, SIGFPE);
    ASSERT_NE(curproc, q);
    trap_signal(q, SIGFPE, 3);               // no frame on someone else's stack
    EXPECT_TRUE(sigset_has(q->p_siglist, SIGFPE));
    EXPECT_EQ(q->p_lasttrap_sig, SIGFPE);
    EXPECT_EQ(q->p_lasttrap_code, 3u);
    EXPECT_EQ(q->p_stats->p_ru.ru_nsignals, 0);
}

// A trap signal the process ignored was dropped, and one it blocked was left pending: the
// instruction that trapped ran again and trapped again, for ever (a vfork parent with it).
// Now the signal's action goes back to the default, the signal is unblocked, and it ends
// the process, with a core file where the default writes one. A traced process keeps its
// actions: its tracer decides.
TEST_F(signals, an_ignored_or_blocked_trap_signal_ends_the_process) {
    enum how { ignored, blocked, caught_and_blocked };
    struct trap_case { const char* name; int sig; how h; int want_status; };
    const trap_case cases[] = {
        {"SIGILL ignored", SIGILL, ignored, SIGILL | 0x80},
        {"SIGILL blocked", SIGILL, blocked, SIGILL | 0x80},
        {"SIGSEGV ignored", SIGSEGV, ignored, SIGSEGV | 0x80},
        {"SIGSEGV caught but blocked", SIGSEGV, caught_and_blocked, SIGSEGV | 0x80},
        {"SIGFPE ignored", SIGFPE, ignored, SIGFPE | 0x80},
        {"SIGBUS blocked", SIGBUS, blocked, SIGBUS | 0x80},
        {"SIGTRAP ignored", SIGTRAP, ignored, SIGTRAP | 0x80},
    };
    for (const trap_case& c : cases) {
        exits.clear();
        core_files.clear();
        proc* p = make(81);
        strcpy(p->p_comm, "spin");
        curproc = p;
        sigaction_entry ign{SIG_HANDLER_IGNORE, {}, 0};
        if (c.h == ignored) {
            ASSERT_EQ(sig_set_action(p, c.sig, &ign, nullptr), 0);
        }
        if (c.h == caught_and_blocked) catch_it(p, c.sig);
        if (c.h != ignored) sigset_add(p->p_sigmask, c.sig);
        sigset_add(p->p_sigmask, SIGUSR1);

        trap_signal(p, c.sig, 0x33);
        EXPECT_TRUE(sigset_has(p->p_siglist, c.sig)) << c.name;
        EXPECT_FALSE(sig_is_masked(p, c.sig)) << c.name;
        EXPECT_FALSE(sigset_has(p->p_sigcatch, c.sig)) << c.name;
        EXPECT_EQ(p->p_sigacts->sa_actions[c.sig].sa_handler, SIG_HANDLER_DEFAULT) << c.name;
        EXPECT_TRUE(sigset_has(p->p_sigmask, SIGUSR1)) << c.name << ": other signals stay blocked";
        EXPECT_EQ(cpl, 0u) << c.name;
        ASSERT_EQ(issignal(p), c.sig) << c.name;
        EXPECT_THROW(sig_post(c.sig), process_exited) << c.name;
        ASSERT_EQ(exits.size(), 1u) << c.name;
        EXPECT_EQ(exits[0].status, c.want_status) << c.name;
        EXPECT_EQ(core_files, std::vector<std::string>{"spin.core"}) << c.name;
        reset_world();
    }

    // Traced: the ignore stays, and the signal is posted for the tracer to see.
    proc* p = make(82);
    curproc = p;
    p->p_flag |= P_TRACED;
    sigaction_entry ign{SIG_HANDLER_IGNORE, {}, 0};
    ASSERT_EQ(sig_set_action(p, SIGSEGV, &ign, nullptr), 0);
    trap_signal(p, SIGSEGV, 0);
    EXPECT_TRUE(sigset_has(p->p_sigignore, SIGSEGV));
    EXPECT_EQ(p->p_sigacts->sa_actions[SIGSEGV].sa_handler, SIG_HANDLER_IGNORE);
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGSEGV));
}

TEST_F(signals, nosys_posts_sigsys) {
    proc* p = make(70);
    EXPECT_EQ(sys_nosys(p, nullptr, nullptr), 78);
    EXPECT_TRUE(sigset_has(p->p_siglist, SIGSYS));
}

}  // namespace
