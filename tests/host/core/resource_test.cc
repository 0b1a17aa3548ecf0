// Limits, nice values, run-time splitting and usage arithmetic.
#include "tests/host/core/proc_fixture.h"

#include "core/resource.h"

namespace {
// Start of the 4096-byte window of simulated user memory that the system call tests read and
// write.
constexpr uint32_t UBASE = 0x10000;

// Calls the kernel's limit code directly with the process's own credentials, so these tests need
// no user memory; the system call's copying has a test of its own.
int setrlimit(proc* p, int which, int64_t cur, int64_t max) {
    rlimit r{cur, max};
    return set_resource_limit(p, p->p_cred, which, &r);
}
}  // namespace

using limits = proc_world;

// Every row sets one limit, makes one request and compares the error and the record left behind.
// Rows with an error expect the old record unchanged.
TEST_F(limits, clamps_and_errors) {
    struct limit_case {
        const char* name;
        uint32_t uid;
        int which;
        rlimit before, req;
        int error;
        rlimit after;
    };
    constexpr int64_t INF = RLIM_INFINITY;
    // The second row shows that infinity asked for over infinity is left as it is, though the
    // first row clamps the same request to 0x40000000. In the fourth, an ordinary user's 532
    // becomes 527, which lowers the maximum and so needs no privilege.
    const limit_case cases[] = {
        {"data to infinity by root", 0, RLIMIT_DATA, {0x100000, 0x200000}, {INF, INF}, 0, {0x40000000, 0x40000000}},
        {"data already at infinity: unchanged", 0, RLIMIT_DATA, {INF, INF}, {INF, INF}, 0, {INF, INF}},
        {"processes clamp below root's reserve", 0, RLIMIT_NPROC, {100, 200}, {INF, INF}, 0, {527, 527}},
        {"processes clamp, ordinary user", 5, RLIMIT_NPROC, {100, 532}, {532, 532}, 0, {527, 527}},
        {"open files clamp", 0, RLIMIT_NOFILE, {64, 1772}, {5000, 5000}, 0, {1772, 1772}},
        {"raise max without privilege", 5, RLIMIT_CORE, {10, 20}, {10, 30}, kerr::perm, {10, 20}},
        {"lower max without privilege", 5, RLIMIT_CORE, {10, 20}, {10, 15}, 0, {10, 15}},
        {"current above maximum", 0, RLIMIT_CORE, {10, 20}, {30, 20}, kerr::inval, {10, 20}},
        {"negative value", 0, RLIMIT_CORE, {10, 20}, {-1, 20}, kerr::inval, {10, 20}},
        {"number out of range", 0, 9, {0, 0}, {1, 1}, kerr::inval, {0, 0}},
    };
    for (const limit_case& c : cases) {
        // Process 80 is made again for each row, so the one from the row before has to be cleared
        // first.
        hosted::sched_reset();
        proc* p = hosted::proc_make(80, c.uid);
        // The row with number 9 has no slot in the table, so both the setup and the comparison
        // must skip it.
        if (c.which < RLIM_NLIMITS) p->p_limit->pl_rlimit[c.which] = c.before;
        EXPECT_EQ(setrlimit(p, c.which, c.req.rlim_cur, c.req.rlim_max), c.error) << c.name;
        if (c.which >= RLIM_NLIMITS) continue;
        EXPECT_EQ(p->p_limit->pl_rlimit[c.which].rlim_cur, c.after.rlim_cur) << c.name;
        EXPECT_EQ(p->p_limit->pl_rlimit[c.which].rlim_max, c.after.rlim_max) << c.name;
    }
}

TEST_F(limits, lowered_maximum_cannot_be_raised_again) {
    proc* p = hosted::proc_make(80, 5);
    p->p_limit->pl_rlimit[RLIMIT_FSIZE] = {100, 1000};
    EXPECT_EQ(setrlimit(p, RLIMIT_FSIZE, 100, 500), 0);
    // The earlier maximum of 1000 is not remembered: once it is 500, going back counts as a raise,
    // which user 5 may not do.
    EXPECT_EQ(setrlimit(p, RLIMIT_FSIZE, 100, 1000), kerr::perm);
    EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_FSIZE].rlim_max, 500);
}

TEST_F(limits, shared_record_is_copied_only_on_change) {
    proc* p = hosted::proc_make(80);
    plimit* shared = p->p_limit;
    // A second holder is imitated by setting the count by hand, so a change has to go to a private
    // copy.
    shared->pl_refcnt = 2;
    shared->pl_rlimit[RLIMIT_CORE] = {10, 20};
    EXPECT_EQ(setrlimit(p, RLIMIT_CORE, 10, 20), 0);          // the present value
    EXPECT_EQ(p->p_limit, shared);
    EXPECT_EQ(setrlimit(p, RLIMIT_CORE, 5, 20), 0);
    // The process moves to a new record and gives up its reference to the old one, whose values
    // must stay as the other holder knows them.
    EXPECT_NE(p->p_limit, shared);
    EXPECT_EQ(shared->pl_refcnt, 1u);
    EXPECT_EQ(shared->pl_rlimit[RLIMIT_CORE].rlim_cur, 10);
    EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_CORE].rlim_cur, 5);
    EXPECT_EQ(p->p_limit->pl_corename, corename_default);
}

TEST_F(limits, stack_limit_rounds_and_protects) {
    proc* p = hosted::proc_make(80);
    p->p_limit->pl_rlimit[RLIMIT_STACK] = {0x800000, 0x2000000};
    standin_stack_pages = 300;                                 // 1228800 bytes in use
    standin_last_protect = {};
    // The request of 1000000 bytes is less than the 1228800 in use, so it is refused before any
    // page protection is touched.
    EXPECT_EQ(setrlimit(p, RLIMIT_STACK, 1000000, 0x2000000), kerr::inval);   // below the present size
    EXPECT_EQ(standin_last_protect.calls, 0);

    standin_stack_pages = 200;                                 // 819200 bytes in use
    EXPECT_EQ(setrlimit(p, RLIMIT_STACK, 1000000, 0x2000000), 0);
    // 1000000 bytes is a little over 244 pages, so it is rounded up to 245 pages of 4096, which is
    // 1003520.
    EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur, 1003520);
    EXPECT_EQ(standin_last_protect.calls, 1);
    // The stack grows down from 0xbfbfe000, so a limit marks its lowest address. Lowering it
    // closes the strip from the old low end, 8 MB below the top, up to the new one, 1003520 bytes
    // below the top.
    EXPECT_EQ(standin_last_protect.start, 0xbfbfe000u - 0x800000u);
    EXPECT_EQ(standin_last_protect.size, 0x800000u - 1003520u);
    EXPECT_EQ(standin_last_protect.prot, VM_PROT_NONE);

    EXPECT_EQ(setrlimit(p, RLIMIT_STACK, 0x1000000, 0x4000000), 0);     // grows; both capped
    EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_max, 0x2000000);
    // Growing opens the opposite strip: it starts at the new low end, 16 MB below the top, and
    // stops where the 1003520 bytes already open begin.
    EXPECT_EQ(standin_last_protect.start, 0xbfbfe000u - 0x1000000u);
    EXPECT_EQ(standin_last_protect.size, 0x1000000u - 1003520u);
    EXPECT_EQ(standin_last_protect.prot, VM_PROT_ALL);
    // SetUp does not reset this global, so a size left here would make later tests see a stack in
    // use.
    standin_stack_pages = 0;
}

TEST_F(limits, stack_limit_from_an_infinite_present_value) {
    // A present value past the cap counts as the cap: the region closed is the one between
    // the cap and the new limit, never a range computed from infinity.
    struct { const char* name; int64_t cur; vaddr_t start; vsize_t size; int prot; int calls; } cases[] = {
        {"lowered to 1 MB", 0x100000, 0xbfbfe000u - 0x2000000u, 0x2000000u - 0x100000u, VM_PROT_NONE, 1},
        {"set to the cap: nothing to change", 0x2000000, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        hosted::sched_reset();
        proc* p = hosted::proc_make(80);
        p->p_limit->pl_rlimit[RLIMIT_STACK] = {RLIM_INFINITY, RLIM_INFINITY};
        // Clearing the record makes the call count start at 0 for each case, and in the case
        // without a call the zero start, size and protection prove that the fake was not reached.
        standin_last_protect = {};
        EXPECT_EQ(setrlimit(p, RLIMIT_STACK, c.cur, RLIM_INFINITY), 0) << c.name;
        // The new limit is recorded even when no protection change is needed.
        EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur, c.cur) << c.name;
        EXPECT_EQ(standin_last_protect.calls, c.calls) << c.name;
        EXPECT_EQ(standin_last_protect.start, c.start) << c.name;
        EXPECT_EQ(standin_last_protect.size, c.size) << c.name;
        EXPECT_EQ(standin_last_protect.prot, c.prot) << c.name;
    }
}

TEST_F(limits, getrlimit_and_setrlimit_copy_the_record) {
    hosted::user_memory_reset(UBASE, 4096);
    proc* p = hosted::proc_make(80);
    // Eight different bytes make a wrong byte order or a swap of the two fields visible in the
    // comparison below.
    p->p_limit->pl_rlimit[RLIMIT_CORE] = {0x1122334455667788ll, RLIM_INFINITY};
    int32_t rv[2];
    sys_getrlimit_args g{RLIMIT_CORE, UBASE};
    EXPECT_EQ(sys_getrlimit(p, &g, rv), 0);
    // The current value comes first and then the maximum, each as 8 bytes with the lowest byte
    // first; infinity is the largest signed 64-bit number, hence the final 0x7f.
    const uint8_t want[16] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(UBASE, 16), want, 16), 0);
    sys_getrlimit_args bad{9, UBASE};
    EXPECT_EQ(sys_getrlimit(p, &bad, rv), kerr::inval);
    rlimit r{100, 200};
    memcpy(hosted::user_memory_ptr(UBASE + 64, 16), &r, 16);
    sys_setrlimit_args s{RLIMIT_CORE, UBASE + 64};
    EXPECT_EQ(sys_setrlimit(p, &s, rv), 0);
    EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_CORE].rlim_max, 200);
    // Only 6 of the record's 16 bytes lie inside the window, so the copy in must fail instead of
    // using a partial record.
    sys_setrlimit_args fault{RLIMIT_CORE, UBASE + 4090};
    EXPECT_EQ(sys_setrlimit(p, &fault, rv), kerr::fault);
}

TEST_F(limits, priorities_get_and_set) {
    proc* me = hosted::proc_make(90, 1000);
    proc* other = hosted::proc_make(91, 1000);
    ASSERT_EQ(pgrp_enter(me, 90, true), 0);
    ASSERT_EQ(pgrp_enter(other, 90, false), 0);
    int32_t rv[2] = {};
    // A number of 0 stands for the caller itself, or for its own group with PRIO_PGRP below.
    sys_getpriority_args self{PRIO_PROCESS, 0};
    EXPECT_EQ(sys_getpriority(me, &self, rv), 0);
    EXPECT_EQ(rv[0], 0);
    sys_getpriority_args nogroup{PRIO_PGRP, 555};
    EXPECT_EQ(sys_getpriority(me, &nogroup, rv), kerr::srch);
    sys_getpriority_args badkind{7, 0};
    EXPECT_EQ(sys_getpriority(me, &badkind, rv), kerr::inval);

    // The request of 100 is clamped to 20. The stored p_nice is the user's value plus 20, so it
    // becomes 40, and the user priority follows at once: 50 + 2 * 20 = 90.
    sys_setpriority_args up{PRIO_PROCESS, 0, 100};
    EXPECT_EQ(sys_setpriority(me, &up, rv), 0);
    EXPECT_EQ(me->p_nice, 40);
    EXPECT_EQ(me->p_usrpri, 50 + 2 * 20);
    sys_setpriority_args lower{PRIO_PROCESS, 0, 5};
    // A value of 5 would be stored as 25, below the present 40, and only root may lower it. The
    // error is acces, while touching another user's process gives perm.
    EXPECT_EQ(sys_setpriority(me, &lower, rv), kerr::acces);
    EXPECT_EQ(me->p_nice, 40);

    other->p_nice = 30;
    sys_getpriority_args grp{PRIO_PGRP, 0};
    // The group holds stored values 40 and 30; the smaller one less 20 gives 10.
    EXPECT_EQ(sys_getpriority(me, &grp, rv), 0);
    EXPECT_EQ(rv[0], 10);                                      // the smallest nice of the group
    sys_getpriority_args user{PRIO_USER, 1000};
    EXPECT_EQ(sys_getpriority(me, &user, rv), 0);
    EXPECT_EQ(rv[0], 10);
    sys_setpriority_args nobody{PRIO_USER, 4242, 0};
    EXPECT_EQ(sys_setpriority(me, &nobody, rv), kerr::srch);

    // Another user's process: not permitted.
    proc* stranger = hosted::proc_make(92, 2000);
    EXPECT_EQ(set_nice(me, stranger, 10), kerr::perm);
    // Root may lower the value.
    proc* root = hosted::proc_make(93, 0);
    EXPECT_EQ(set_nice(root, stranger, -20), 0);
    EXPECT_EQ(stranger->p_nice, 0);
    // The use of root's privilege is marked on the caller, not on the process whose value changed.
    EXPECT_TRUE(root->p_acflag & ASU);
}

TEST_F(limits, getrusage) {
    hosted::user_memory_reset(UBASE, 4096);
    proc* p = hosted::proc_make(95);
    int32_t rv[2];
    sys_getrusage_args bad{1, UBASE};
    EXPECT_EQ(sys_getrusage(p, &bad, rv), kerr::inval);
    // This counter is set only in the children's usage, so reading 42 back shows that
    // RUSAGE_CHILDREN picked that record.
    p->p_stats->p_cru.ru_nvcsw = 42;
    sys_getrusage_args kids{RUSAGE_CHILDREN, UBASE};
    EXPECT_EQ(sys_getrusage(p, &kids, rv), 0);
    rusage out;
    memcpy(&out, hosted::user_memory_ptr(UBASE, sizeof out), sizeof out);
    EXPECT_EQ(out.ru_nvcsw, 42);

    // Own usage: 3 seconds split 1:2 between user and system ticks.
    p->p_stat = SRUN;
    p->p_rtime = {3, 0};
    // With 300 ticks in all, user time is 3 s * 100 / 300 = 1 s and system time 3 s * 200 / 300 =
    // 2 s.
    p->p_uticks = 100;
    p->p_sticks = 200;
    sys_getrusage_args self{RUSAGE_SELF, UBASE};
    EXPECT_EQ(sys_getrusage(p, &self, rv), 0);
    memcpy(&out, hosted::user_memory_ptr(UBASE, sizeof out), sizeof out);
    EXPECT_EQ(out.ru_utime.tv_sec, 1);
    EXPECT_EQ(out.ru_stime.tv_sec, 2);
    EXPECT_EQ(out.ru_stime.tv_usec, 0);
}

TEST_F(limits, cpu_times_split) {
    proc* p = hosted::proc_make(96);
    p->p_stat = SRUN;
    // The nines must all be overwritten; with no ticks the split must also avoid dividing by zero.
    timeval u{9, 9}, s{9, 9}, i{9, 9};
    proc_cpu_times(p, &u, &s, &i);                             // no ticks: all zero
    EXPECT_EQ(u.tv_sec + u.tv_usec + s.tv_sec + s.tv_usec + i.tv_sec + i.tv_usec, 0);
    p->p_rtime = {1, 0};
    p->p_uticks = 1;
    p->p_sticks = 1;
    p->p_iticks = 1;
    proc_cpu_times(p, &u, &s, &i);
    EXPECT_EQ(u.tv_sec, 0);
    // A third of a second is cut to 333333 microseconds, not rounded, so the three parts add up to
    // 999999.
    EXPECT_EQ(u.tv_usec, 333333);
    EXPECT_EQ(s.tv_usec, 333333);
    EXPECT_EQ(i.tv_usec, 333333);
    // The interrupt time may be left out by passing null, but its tick still counts in the total;
    // otherwise system time would be 500000 here.
    proc_cpu_times(p, &u, &s, nullptr);
    EXPECT_EQ(s.tv_usec, 333333);
}

TEST_F(limits, cpu_times_split_of_a_long_run) {
    // Run time x ticks passes 64 bits after a few days of CPU time; the split stays exact.
    struct { int32_t sec, usec; uint64_t ut, st, it; timeval u, s, i; } cases[] = {
        {5 * 86400, 0, 43200000, 1, 0, {431999, 990000}, {0, 9999}, {0, 0}},
        {30 * 86400, 0, 172800000, 86400000, 1, {1727999, 993333}, {863999, 996666}, {0, 9999}},
        {400 * 86400, 123456, 3000000000u, 456000000, 7, {30000000, 46402}, {4560000, 7053}, {0, 70000}},
    };
    proc* p = hosted::proc_make(96);
    p->p_stat = SRUN;
    for (auto& c : cases) {
        // In the first case 432000000000 microseconds times 43200000 ticks is about 1.87e19, just
        // past the 64-bit limit of about 1.84e19. The single system tick earns 9999 microseconds
        // after cutting.
        p->p_rtime = {c.sec, c.usec};
        p->p_uticks = c.ut;
        p->p_sticks = c.st;
        p->p_iticks = c.it;
        timeval u, s, i;
        proc_cpu_times(p, &u, &s, &i);
        EXPECT_EQ(u.tv_sec, c.u.tv_sec) << c.sec;
        EXPECT_EQ(u.tv_usec, c.u.tv_usec) << c.sec;
        EXPECT_EQ(s.tv_sec, c.s.tv_sec) << c.sec;
        EXPECT_EQ(s.tv_usec, c.s.tv_usec) << c.sec;
        EXPECT_EQ(i.tv_sec, c.i.tv_sec) << c.sec;
        EXPECT_EQ(i.tv_usec, c.i.tv_usec) << c.sec;
    }
}

TEST_F(limits, rusage_add_carries_and_keeps_max_rss) {
    rusage a{}, b{};
    // The microseconds add up to 1100000, so one second is carried and the sum is 4 s and 100000.
    // The system times add up to exactly 1000000, the edge at which the carry must already happen.
    a.ru_utime = {1, 700000};
    b.ru_utime = {2, 400000};
    a.ru_stime = {0, 999999};
    b.ru_stime = {0, 1};
    a.ru_maxrss = 50;
    b.ru_maxrss = 40;
    // The 13 counters from ru_ixrss on are walked as one array, which relies on their being
    // neighbouring 32-bit fields.
    int32_t* ac = &a.ru_ixrss;
    int32_t* bc = &b.ru_ixrss;
    for (int k = 0; k < 13; ++k) {
        ac[k] = k;
        bc[k] = 100 * k;
    }
    rusage_add(&a, &b);
    EXPECT_EQ(a.ru_utime.tv_sec, 4);
    EXPECT_EQ(a.ru_utime.tv_usec, 100000);
    EXPECT_EQ(a.ru_stime.tv_sec, 1);
    EXPECT_EQ(a.ru_stime.tv_usec, 0);
    // The peak size is the larger of the two, 50, and not the sum of 90.
    EXPECT_EQ(a.ru_maxrss, 50);
    for (int k = 0; k < 13; ++k) EXPECT_EQ(ac[k], 101 * k) << k;
    // Reading the last element by its field name proves that the run of 13 ends at ru_nivcsw.
    EXPECT_EQ(a.ru_nivcsw, 101 * 12);
}
