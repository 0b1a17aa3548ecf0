// Exit, the reaper and wait: status words, the reaper's order of release, options and
// their errors, stopped and traced children, children handed to process 1, "init died".
#include "tests/host/core/fork_fixture.h"

#include <algorithm>

#include "core/lib/libkern.h"
#include "tty/tty.h"

namespace {
constexpr int echild = 10;
constexpr uint32_t USER_BASE = 0x10000;
constexpr uint32_t STATUS_VA = USER_BASE, RUSAGE_VA = USER_BASE + 16;

class exit_world : public fork_world {
protected:
    void SetUp() override {
        fork_world::SetUp();
        hosted::user_memory_reset(USER_BASE, 4096);
        start_reaper();
        parent = make_proc(100);
        // SIGCHLD is ignored by default; the stand-in signal code would let it end waits.
        sigset_add(parent->p_sigmask, SIGCHLD);
    }
    // A child of `parent` that runs `user` as its program (nothing: it stays alive).
    proc* spawn_child(std::function<void(proc*)> user = nullptr, int flags = 0) {
        fork_fake::on_child_return = std::move(user);
        proc* c = nullptr;
        int32_t rv[2];
        EXPECT_EQ(fork_process(parent, flags, SIGCHLD, nullptr, 0, nullptr, nullptr, rv, &c), 0);
        hosted::sched_run();
        fork_fake::on_child_return = nullptr;
        return c;
    }
    // sys_wait4 in the parent's context; the error, with the result in *pid.
    int wait_in_parent(pid_t pid, int32_t options, int32_t* result, bool with_addresses = true) {
        int e = -100;
        run_as(parent, [&] {
            sys_wait4_args a{pid, with_addresses ? STATUS_VA : 0, options, with_addresses ? RUSAGE_VA : 0};
            int32_t rv[2] = {-1, -1};
            e = sys_wait4(parent, &a, rv);
            *result = rv[0];
        });
        hosted::sched_run();
        return e;
    }
    int32_t status_word() {
        int32_t w;
        memcpy(&w, hosted::user_memory_ptr(STATUS_VA, 4), 4);
        return w;
    }
    static void exit_with(proc* c, int code) {
        sys_exit_args a{code};
        sys_exit(c, &a, nullptr);
    }
    proc* parent = nullptr;
};

TEST_F(exit_world, exit_status_reaches_the_waiting_parent_and_the_record_is_freed_once) {
    proc* c = spawn_child([](proc* p) {
        p->p_stats->p_ru.ru_nvcsw = 4;
        exit_with(p, 3);
    });
    const pid_t pid = c->p_pid;
    EXPECT_EQ(nprocs, 1);
    int32_t result;
    ASSERT_EQ(wait_in_parent(WAIT_ANY, 0, &result), 0);
    EXPECT_EQ(result, pid);
    EXPECT_EQ(status_word(), 0x0300);
    rusage ru;
    memcpy(&ru, hosted::user_memory_ptr(RUSAGE_VA, sizeof ru), sizeof ru);
    EXPECT_EQ(ru.ru_nvcsw, 4);
    EXPECT_EQ(parent->p_stats->p_cru.ru_nvcsw, 4);
    // The reaper gave up the task-state slot before the address space and u-area.
    EXPECT_EQ(fork_fake::events,
              (std::vector<std::string>{"cpu_wait " + std::to_string(pid), "uvm_exit " + std::to_string(pid)}));
    EXPECT_EQ(nprocs, 0);
    EXPECT_EQ(fork_fake::uareas_live, 0);
    EXPECT_EQ(zombproc.first, nullptr);
    EXPECT_EQ(proc_find(pid), nullptr);
    EXPECT_EQ(chgproccnt(0, 0), 0);
    EXPECT_EQ(parent->p_limit->pl_refcnt, 1u);
    EXPECT_EQ(parent->p_cred->pc_ucred->cr_ref, 1u);
    // Collected once: nothing is left to wait for.
    EXPECT_EQ(wait_in_parent(WAIT_ANY, WNOHANG, &result), echild);
}

TEST_F(exit_world, waiting_parent_sleeps_until_the_reaper_makes_a_zombie) {
    static int go;
    proc* c = spawn_child([](proc* p) {
        (void)timed_sleep(&go, PWAIT, "hold", 0, nullptr);
        exit_with(p, 7);
    });
    int32_t result = -1;
    int e = -100;
    run_as(parent, [&] {
        sys_wait4_args a{c->p_pid, STATUS_VA, 0, 0};
        int32_t rv[2];
        e = sys_wait4(parent, &a, rv);
        result = rv[0];
    });
    hosted::sched_run();
    EXPECT_EQ(e, -100);
    EXPECT_EQ(parent->p_wmesg, std::string("wait"));
    const pid_t pid = c->p_pid;
    wakeup(&go);
    hosted::sched_run();
    EXPECT_EQ(e, 0);
    EXPECT_EQ(result, pid);
    EXPECT_EQ(status_word(), 0x0700);
    // A signal ends the wait with the sleep's error.
    spawn_child();
    int ie = -100;
    hosted::fiber_id f = hosted::proc_spawn(parent, [&] {
        sys_wait4_args a{WAIT_ANY, 0, 0, 0};
        int32_t rv[2];
        ie = sys_wait4(parent, &a, rv);
    });
    hosted::sched_run();
    EXPECT_TRUE(hosted::fiber_interrupt(f, kerr::intr));
    hosted::sched_run();
    EXPECT_EQ(ie, kerr::intr);
}

struct option_case {
    const char* name;
    pid_t pid;
    int32_t options;
    int want;
};

TEST_F(exit_world, options_and_matching) {
    proc* live = spawn_child();
    const option_case cases[] = {
        {"unknown option 0x8", WAIT_ANY, 0x8, kerr::inval},
        {"unknown high bit", WAIT_ANY, int32_t(0x80000000), kerr::inval},
        {"no such child", 9999, WNOHANG, echild},
        {"other group", -4242, WNOHANG, echild},
        {"only non-SIGCHLD children", WAIT_ANY, WNOHANG | WALTSIG, echild},
        {"running child, do not wait", WAIT_ANY, WNOHANG, 0},
        {"by pid", live->p_pid, WNOHANG, 0},
        {"by own group (pid 0)", 0, WNOHANG, 0},
        {"by group id", -live->p_pgrp->pg_id, WNOHANG, 0},
    };
    for (const auto& c : cases) {
        int32_t result = -1;
        EXPECT_EQ(wait_in_parent(c.pid, c.options, &result), c.want) << c.name;
        if (c.want == 0) {
            EXPECT_EQ(result, 0) << c.name;
        }
    }
}

TEST_F(exit_world, stopped_children_are_reported_once) {
    proc* traced = spawn_child();
    proc* plain = spawn_child();
    for (proc* c : {traced, plain}) {
        c->p_stat = SSTOP;
        c->p_xstat = SIGSTOP;
    }
    traced->p_flag |= P_TRACED;
    int32_t result;
    // The traced child is reported without WUNTRACED; the other one only with it.
    ASSERT_EQ(wait_in_parent(WAIT_ANY, WNOHANG, &result), 0);
    EXPECT_EQ(result, traced->p_pid);
    EXPECT_EQ(status_word(), 0x117f);
    ASSERT_EQ(wait_in_parent(WAIT_ANY, WNOHANG, &result), 0);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(wait_in_parent(WAIT_ANY, WNOHANG | WUNTRACED, &result), 0);
    EXPECT_EQ(result, plain->p_pid);
    ASSERT_EQ(wait_in_parent(WAIT_ANY, WNOHANG | WUNTRACED, &result), 0);
    EXPECT_EQ(result, 0);
    // A bad status address is an error.
    plain->p_flag &= ~P_WAITED;
    hosted::user_memory_fault(STATUS_VA, STATUS_VA + 4);
    EXPECT_EQ(wait_in_parent(WAIT_ANY, WNOHANG | WUNTRACED, &result), kerr::fault);
}

TEST_F(exit_world, children_of_an_exiting_process_go_to_init_and_traced_ones_are_killed) {
    static proc* grandchild[2];
    proc* c = spawn_child([](proc* p) {
        for (proc*& g : grandchild) {
            int32_t rv[2];
            auto idle = [](void*) {
                static int never;
                (void)timed_sleep(&never, PWAIT, "idle", 0, nullptr);
            };
            EXPECT_EQ(fork_process(p, 0, 30, nullptr, 0, idle, nullptr, rv, &g), 0);
        }
        grandchild[0]->p_flag |= P_TRACED;
        exit_with(p, 0);
    });
    for (proc* g : grandchild) {
        EXPECT_EQ(g->p_pptr, initproc);
        EXPECT_EQ(g->p_exitsig, SIGCHLD);
    }
    EXPECT_FALSE(grandchild[0]->p_flag & P_TRACED);
    EXPECT_NE(std::find(signals.begin(), signals.end(), signal_record{grandchild[0]->p_pid, SIGKILL}),
              signals.end());
    EXPECT_EQ(std::count_if(signals.begin(), signals.end(), [](auto& s) { return s.sig == SIGKILL; }), 1);
    // The dead child signals its parent.
    EXPECT_NE(std::find(signals.begin(), signals.end(), signal_record{parent->p_pid, SIGCHLD}), signals.end());
    EXPECT_EQ(c->p_stat, SZOMB);
}

// Process 1 never traces: a traced process handed to it, stopped or not, is traced no more.
TEST_F(exit_world, a_traced_child_handed_to_init_is_no_longer_traced) {
    for (int state : {SSTOP, SSLEEP}) {
        proc* c = spawn_child();
        c->p_flag |= P_TRACED | P_WAITED;
        c->p_opptr = parent;
        c->p_stat = state;
        proc_set_parent(c, initproc);
        EXPECT_EQ(c->p_pptr, initproc);
        EXPECT_EQ(c->p_flag & (P_TRACED | P_WAITED), 0u) << state;
        EXPECT_EQ(c->p_opptr, nullptr) << state;
        c->p_stat = SSLEEP;
    }
}

TEST_F(exit_world, parent_that_waits_for_no_child_never_sees_zombies) {
    parent->p_flag |= P_NOCLDWAIT;
    proc* c = spawn_child([](proc* p) { exit_with(p, 1); });
    EXPECT_EQ(c->p_pptr, initproc);
    EXPECT_EQ(c->p_stat, SZOMB);
    int32_t result;
    EXPECT_EQ(wait_in_parent(WAIT_ANY, 0, &result), echild);
}

TEST_F(exit_world, init_dying_panics) {
    EXPECT_EQ(hosted::expect_panic([] { process_exit(initproc, w_exitcode(1, 9)); }),
              "init died (signal 9, exit 1)");
}
}  // namespace

// ---- A session leader's exit and its controlling terminal: a terminal record, with the
// drain and the vnode layer recording.
namespace {
std::vector<std::string> tty_calls;
char terminal_vnode_stub;                  // stands for the session's terminal vnode
}  // namespace

// The test program links with ttywait wrapped: the terminal layer links too (through the
// device switch), and the drain is recorded here instead.
extern "C" int __wrap__Z7ttywaitP3tty(tty*) {
    tty_calls.push_back("ttywait");
    return 0;
}
int vn_revoke(vnode*, int flags) {
    tty_calls.push_back("revoke " + std::to_string(flags));
    return 0;
}
// The test program links with vrele wrapped: releasing the stand-in terminal vnode is
// recorded, any other vnode goes to the vnode layer's vrele.
extern "C" void __real__Z5vreleP5vnode(vnode* vp);
extern "C" void __wrap__Z5vreleP5vnode(vnode* vp) {
    if (vp != reinterpret_cast<vnode*>(&terminal_vnode_stub)) return __real__Z5vreleP5vnode(vp);
    tty_calls.push_back("vrele");
}

namespace {
TEST_F(exit_world, session_leader_exit_hangs_up_the_foreground_group_and_revokes_the_terminal) {
    tty_calls.clear();
    proc* leader = spawn_child();
    proc* member = spawn_child();
    int32_t rv[2];
    run_as(leader, [&] {
        sys_setsid(leader, nullptr, rv);
    });
    hosted::sched_run();
    session* s = leader->p_pgrp->pg_session;
    ASSERT_EQ(s->s_leader, leader);
    // The foreground group: the member's own, in the same session, with a terminal.
    run_as(member, [&] { EXPECT_EQ(pgrp_enter(member, member->p_pid, false), 0); });
    hosted::sched_run();
    member->p_pgrp->pg_session = s;
    member->p_flag |= P_CONTROLT;
    tty tp{};
    tp.tty_session = s;
    tp.foreground_group = member->p_pgrp;
    s->s_ttyp = &tp;
    s->s_ttyvp = reinterpret_cast<vnode*>(&terminal_vnode_stub);
    signals.clear();
    run_as(leader, [&] { exit_with(leader, 0); });
    hosted::sched_run();
    // The group signal is posted inside the signal code (not through the recorder): the
    // member's pending set shows it.
    EXPECT_TRUE(sigset_has(member->p_siglist, SIGHUP));
    EXPECT_EQ(signals, (std::vector<signal_record>{{parent->p_pid, SIGCHLD}}));
    EXPECT_EQ(tty_calls, (std::vector<std::string>{"ttywait", "revoke 1", "vrele"}));
    EXPECT_EQ(s->s_ttyvp, nullptr);
    EXPECT_EQ(s->s_ttyp, &tp) << "the terminal pointer stays";
    EXPECT_EQ(s->s_leader, nullptr);
    member->p_pgrp->pg_session = parent->p_pgrp->pg_session;
    s->s_ttyp = nullptr;
}
}  // namespace
