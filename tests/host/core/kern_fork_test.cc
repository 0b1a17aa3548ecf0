// fork_process and its system calls: the table and per-user limits, the pid search, what
// the child shares, the parent's wait for a vfork child, and clone's flag checks.
#include "tests/host/core/fork_fixture.h"

#include "tests/host/support/proc_record.h"

#include "core/filedesc.h"
#include "core/kern_kthread.h"
#include "core/kprintf.h"
#include "vm/uvm_page.h"

namespace {

int fork_plain(proc* p, int32_t* rv = nullptr, proc** out = nullptr, int flags = 0) {
    int32_t local[2];
    return fork_process(p, flags, SIGCHLD, nullptr, 0, nullptr, nullptr, rv ? rv : local, out);
}

struct limit_case {
    const char* name;
    int existing;                          // nprocs before the fork
    uint32_t uid;
    int want;
};
// The table's last five slots are root's.
constexpr limit_case table_cases[] = {
    {"below root's reserve, any user", 526, 1000, 0},
    {"first reserved slot, ordinary user", 527, 1000, kerr::again},
    {"last slot, ordinary user", 531, 1000, kerr::again},
    {"first reserved slot, superuser", 527, 0, 0},
    {"last slot, superuser", 531, 0, 0},
    {"table full, superuser too", 532, 0, kerr::again},
};

using fork_limits = fork_world;
TEST_F(fork_limits, process_table_keeps_its_last_slots_for_root) {
    maxproc = 532;
    for (const auto& c : table_cases) {
        proc* p = make_proc(100 + static_cast<int>(&c - table_cases), c.uid);
        (void)chgproccnt(c.uid, 1);
        nprocs = c.existing;
        hosted::console_clear();
        EXPECT_EQ(fork_plain(p), c.want) << c.name;
        EXPECT_EQ(nprocs, c.existing + (c.want == 0)) << c.name;
        EXPECT_EQ(chgproccnt(c.uid, 0), 1 + (c.want == 0)) << c.name;
        if (c.want != 0) {
            EXPECT_NE(hosted::console_text().find("proc: table is full"), std::string::npos) << c.name;
        }
        (void)chgproccnt(c.uid, -1 - (c.want == 0));
    }
}

TEST_F(fork_limits, per_user_limit_and_no_u_area_take_back_the_counts) {
    proc* p = make_proc(100, 1000);
    p->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_cur = 3;
    (void)chgproccnt(1000, 3);
    nprocs = 3;
    EXPECT_EQ(fork_plain(p), kerr::again);
    EXPECT_EQ(chgproccnt(1000, 0), 3);
    EXPECT_EQ(nprocs, 3);
    EXPECT_EQ(fork_fake::uareas_live, 0);

    // Root is not held to its limit; a failed u-area reservation gives 12 and leaves nothing.
    proc* r = make_proc(101, 0);
    r->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_cur = 0;
    fork_fake::valloc_failures = 1;
    const int root_count = chgproccnt(0, 0);
    EXPECT_EQ(fork_plain(r), 12);
    EXPECT_EQ(chgproccnt(0, 0), root_count);
    EXPECT_EQ(nprocs, 3);
    EXPECT_EQ(r->p_children.first, nullptr);
    EXPECT_EQ(fork_plain(r), 0);
    EXPECT_EQ(nprocs, 4);
}

using fork_pids = fork_world;
TEST_F(fork_pids, wrap_restarts_at_500_and_skips_live_ids_groups_and_sessions) {
    proc* parent = make_proc(100);
    make_proc(500);
    // Group 501 of session 502 lives on through a member whose own pid is elsewhere; no
    // process has pid 501 or 502.
    static session s{};
    static pgrp g{};
    s.s_sid = 502;
    s.s_count = 1;
    g.pg_id = 501;
    g.pg_session = &s;
    proc* member = make_proc(700);
    member->p_pgrp = &g;
    lastpid = 29998;
    int32_t rv[2];
    ASSERT_EQ(fork_plain(parent, rv), 0);
    EXPECT_EQ(rv[0], 29999);
    ASSERT_EQ(fork_plain(parent, rv), 0);
    EXPECT_EQ(rv[0], 503);
    EXPECT_EQ(rv[1], 0);
    ASSERT_EQ(fork_plain(parent, rv), 0);
    EXPECT_EQ(rv[0], 504);
    // The free range above is remembered up to the next id in use.
    EXPECT_EQ(pidchecked, 700);
    lastpid = 699;
    ASSERT_EQ(fork_plain(parent, rv), 0);
    EXPECT_EQ(rv[0], 701);
    member->p_pgrp = parent->p_pgrp;
}

TEST_F(fork_pids, child_record_lists_and_shared_parts) {
    proc* parent = make_proc(100, 1000);
    parent->p_flag |= P_SUGID | P_TRACED | P_PROFIL;
    parent->p_nice = 30;
    parent->p_estcpu = 7;
    parent->p_stats->p_timer[1].it_value.tv_sec = 9;
    parent->p_stats->p_ru.ru_nvcsw = 5;
    proc* older;
    ASSERT_EQ(fork_plain(parent, nullptr, &older), 0);
    proc* c;
    ASSERT_EQ(fork_plain(parent, nullptr, &c, FORK_SHAREVM | FORK_SHARESIGS), 0);
    prof_clock_stop(c);
    prof_clock_stop(older);
    // Only the credential-change mark is inherited; the record is the parent's in the
    // copied block, fresh in the cleared one.
    EXPECT_EQ(c->p_flag, P_SUGID | P_INMEM);
    EXPECT_EQ(c->p_stat, SRUN);
    EXPECT_EQ(c->p_nice, 30);
    EXPECT_EQ(c->p_estcpu, 7u);
    EXPECT_EQ(c->p_opptr, nullptr);
    EXPECT_EQ(c->p_acflag, AFORK);
    EXPECT_EQ(c->p_exitsig, SIGCHLD);
    EXPECT_EQ(c->p_stats->p_timer[1].it_value.tv_sec, 9);
    EXPECT_EQ(c->p_stats->p_ru.ru_nvcsw, 0);
    // Lists: newest child first, right after the parent in its group.
    EXPECT_EQ(parent->p_children.first, c);
    EXPECT_EQ(c->p_sibling.next, older);
    EXPECT_EQ(parent->p_pglist.next, c);
    EXPECT_EQ(proc_find(c->p_pid), c);
    EXPECT_EQ(allproc.first, c);
    // Shared: limits always, signal actions when asked; credentials copied.
    EXPECT_EQ(c->p_limit, parent->p_limit);
    EXPECT_EQ(parent->p_limit->pl_refcnt, 3u);
    EXPECT_EQ(c->p_sigacts, parent->p_sigacts);
    EXPECT_NE(older->p_sigacts, parent->p_sigacts);
    EXPECT_NE(c->p_cred, parent->p_cred);
    EXPECT_EQ(c->p_cred->pc_ucred, parent->p_cred->pc_ucred);
    EXPECT_EQ(parent->p_cred->pc_ucred->cr_ref, 3u);
    EXPECT_EQ(uvmexp.forks_sharing_vm, 1);
    EXPECT_EQ(parent->p_holdcnt, 0);
    // Descriptor table and directories: copied, or shared when asked.
    EXPECT_NE(c->p_fd, parent->p_fd);
    EXPECT_NE(c->p_cwdi, parent->p_cwdi);
    proc* sharer;
    ASSERT_EQ(fork_plain(parent, nullptr, &sharer, FORK_SHAREFILES | FORK_SHARECWD), 0);
    EXPECT_EQ(sharer->p_fd, parent->p_fd);
    EXPECT_EQ(sharer->p_cwdi, parent->p_cwdi);
    EXPECT_EQ(parent->p_fd->fd_refcnt, 2);
}

TEST_F(fork_pids, swapped_out_parent_is_brought_in_while_copied) {
    proc* parent = make_proc(100);
    parent->p_flag &= ~P_INMEM;
    ASSERT_EQ(fork_plain(parent), 0);
    EXPECT_EQ(fork_fake::events, std::vector<std::string>{"swapin 100"});
    EXPECT_EQ(parent->p_holdcnt, 0);
}

using fork_calls = fork_world;
TEST_F(fork_calls, vfork_parent_returns_after_the_child_exits) {
    start_reaper();
    proc* parent = make_proc(100);
    std::vector<std::string> order;
    fork_fake::on_child_return = [&](proc* c) {
        order.push_back("child runs");
        EXPECT_EQ(c->p_vmspace, parent->p_vmspace);
        sys_exit_args a{0};
        sys_exit(c, &a, nullptr);
    };
    int32_t rv[2] = {0, 0};
    run_as(parent, [&] {
        EXPECT_EQ(sys_vfork(parent, nullptr, rv), 0);
        order.push_back("vfork returns");
        EXPECT_FALSE(parent->p_flag & P_PPWAIT);
    });
    hosted::sched_run();
    EXPECT_EQ(order, (std::vector<std::string>{"child runs", "vfork returns"}));
    EXPECT_GT(rv[0], 1);
    EXPECT_EQ(uvmexp.forks_waiting, 1);
}

struct clone_case {
    int32_t flags;
    int want;
};
constexpr clone_case clone_refused[] = {
    {0x1000, kerr::inval}, {0x2000, kerr::inval}, {0x3014, kerr::inval}, {64, kerr::inval},
    {0xff, kerr::inval},
};

TEST_F(fork_calls, clone_refuses_pid_and_trace_sharing_and_large_signals) {
    proc* p = make_proc(100);
    for (const auto& c : clone_refused) {
        sys_clone_args a{c.flags, 0};
        int32_t rv[2];
        EXPECT_EQ(sys_clone(p, &a, rv), c.want) << std::hex << c.flags;
    }
    EXPECT_EQ(nprocs, 0);
    EXPECT_EQ(p->p_children.first, nullptr);
}

TEST_F(fork_calls, clone_sharing_everything_with_no_exit_signal) {
    start_reaper();
    proc* p = make_proc(100);
    proc* child = nullptr;
    fork_fake::on_child_return = [&](proc* c) {
        child = c;
        process_exit(c, w_exitcode(0, 0));
    };
    int32_t rv[2] = {0, 0};
    run_as(p, [&] {
        sys_clone_args a{0x4F00, 0};
        EXPECT_EQ(sys_clone(p, &a, rv), 0);
    });
    hosted::sched_run();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->p_exitsig, 0);
    EXPECT_EQ(child->p_stat, SZOMB);
    // The parent waited for the exit; nothing was sent to it.
    EXPECT_EQ(uvmexp.forks_waiting, 1);
    EXPECT_EQ(uvmexp.forks_sharing_vm, 1);
    EXPECT_TRUE(signals.empty());
    // No exit signal: an ordinary wait does not see it, WALTSIG does.
    run_as(p, [&] {
        sys_wait4_args w{WAIT_ANY, 0, WNOHANG, 0};
        EXPECT_EQ(sys_wait4(p, &w, rv), 10);      // no child processes
        w.options = WALTSIG;
        EXPECT_EQ(sys_wait4(p, &w, rv), 0);
        EXPECT_EQ(rv[0], child->p_pid);
    });
    hosted::sched_run();
    EXPECT_EQ(nprocs, 0);
}

using kthreads = fork_world;
TEST_F(kthreads, names_are_cut_to_15_characters_and_the_queue_runs_in_order) {
    // Process 0 as start-up leaves it.
    static hosted::proc_record rec0;
    hosted::proc_record_init(rec0, 0);
    proc0 = rec0.p;
    proc0.p_flag = P_INMEM | P_SYSTEM | P_NOCLDWAIT;
    proc0.p_pgrp = &pgrp0;
    pgrp0.pg_members.insert_head(&proc0);
    give_tables(&proc0);

    std::vector<int> ran;
    static std::vector<int>* log;
    log = &ran;
    kthread_create_deferred([](void*) { log->push_back(1); }, nullptr);
    kthread_create_deferred([](void*) { log->push_back(2); }, nullptr);
    EXPECT_TRUE(ran.empty());
    kthread_run_deferred_queue();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    kthread_create_deferred([](void*) { log->push_back(3); }, nullptr);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    proc* t = nullptr;
    ASSERT_EQ(kthread_create_named([](void*) {}, nullptr, &t, "%s%d", "a_very_long_name_", 7), 0);
    EXPECT_STREQ(t->p_comm, "a_very_long_nam");
    EXPECT_EQ(t->p_flag & (P_INMEM | P_SYSTEM | P_NOCLDWAIT), P_INMEM | P_SYSTEM | P_NOCLDWAIT);
    EXPECT_EQ(t->p_pptr, &proc0);
    EXPECT_EQ(t->p_sigacts, proc0.p_sigacts);

    // A thread that ends with a status says so.
    start_reaper();
    hosted::console_clear();
    ASSERT_EQ(kthread_create_named([](void*) { kthread_exit(5); }, nullptr, &t, "worker"), 0);
    hosted::sched_run();
    EXPECT_NE(hosted::console_text().find("WARNING: thread `worker' (" + std::to_string(t->p_pid) +
                                          ") exits with status 5\n"),
              std::string::npos);
    // Process 0 waits for no child: the thread went to process 1.
    EXPECT_EQ(t->p_pptr, initproc);
    EXPECT_EQ(t->p_stat, SZOMB);
    EXPECT_EQ(t->p_xstat, 0x500);
    pgrp_member_list::remove(&proc0);
    proc0 = proc{};
}
}  // namespace
