// Sleep, wakeup and the decay scheduler, over the hosted context switch.
#include "tests/host/core/proc_fixture.h"

#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/vm_machdep.h"
#include "core/callout.h"
#include "core/kern_clock.h"

using sched = proc_world;

namespace {
// Drives the scheduler with hand-made processes: a test sets their fields, calls a scheduler entry
// point and reads fields, queues and counters back. Where real blocking matters, proc_spawn gives
// a process a body and sched_run lets the bodies run until they finish or sleep. Between two runs
// the test body plays the outside world, posting wakeups, timeouts and signals. A result preset to
// -99 shows that a sleep has not returned. The sleep channels matter by their addresses, and cold
// must be 0 for a sleep to block.
int chan_a, chan_b;
// They differ in the result of the sleep they end: 30 gives kerr::restart, 31 gives kerr::intr.
constexpr int SIG_RESTARTING = 30, SIG_PLAIN = 31;   // the hosted sigacts: both caught
}

// The wanted values follow 50 + estcpu + 2 x (nice - 20). Estimate 10 at nice 24 gives 50 + 10 + 8
// = 68; nice 0 takes 40 off and gives 10. A lower number is a better priority.
TEST_F(sched, priority_from_estimate_and_nice) {
    spl_guard at_clock(IPL_CLOCK);               // the scheduler's lock, as its callers hold it
    struct prio_case { uint32_t estcpu; uint8_t nice; uint8_t want; };
    const prio_case cases[] = {
        {0, 20, 50}, {36, 40, 126}, {0, 0, 10}, {10, 24, 68}, {36, 20, 86},
    };
    for (const prio_case& c : cases) {
        proc* p = hosted::proc_make(100);
        p->p_estcpu = c.estcpu;
        p->p_nice = c.nice;
        sched_reset_priority(p);
        EXPECT_EQ(p->p_usrpri, c.want) << c.estcpu << " " << int(c.nice);
    }
    // A better user priority than the running one asks for a reschedule.
    curcpu()->ci_schedstate.spc_curpriority = 60;
    // Cleared first, since the cases above may have set it. The new process then computes to 50,
    // which beats the running 60.
    resched_wanted = 0;
    proc* p = hosted::proc_make(101);
    sched_reset_priority(p);
    EXPECT_EQ(resched_wanted, 1);
}

// Starting at 35, the first tick reaches the limit of 36 and the second must not pass it. The user
// priority settles at 50 + 36 = 86.
TEST_F(sched, clock_ticks_raise_the_estimate_to_its_limit) {
    proc* p = hosted::proc_make(102);
    p->p_estcpu = 35;
    p->p_priority = 60;
    sched_clock_tick(p);
    EXPECT_EQ(p->p_estcpu, 36u);
    sched_clock_tick(p);
    EXPECT_EQ(p->p_estcpu, 36u);
    EXPECT_EQ(p->p_usrpri, 86);
    EXPECT_EQ(p->p_priority, 86);                // a user priority follows
    // 20 is better than 50, where user priorities start at nice 20, so it counts as a sleep
    // priority: the tick may recompute p_usrpri but must not overwrite p_priority.
    p->p_priority = 20;                          // a kernel sleep priority stays
    sched_clock_tick(p);
    EXPECT_EQ(p->p_priority, 20);
}

// At this load each step keeps 2048 / (2048 + 2048), a half. Five seconds asleep count as three
// steps, not five: 32, 16, 8, 4, and so the user priority is 50 + 4 = 54.
TEST_F(sched, update_after_sleep_decays_with_load) {
    spl_guard at_clock(IPL_CLOCK);               // the scheduler's lock, as its callers hold it
    load_average.ldavg[0] = 1024;                   // 0.5: load factor 2048
    proc* p = hosted::proc_make(103);
    p->p_estcpu = 32;
    p->p_slptime = 5;
    sched_update_priority(p);
    EXPECT_EQ(p->p_estcpu, 4u);                  // three halvings
    EXPECT_EQ(p->p_usrpri, 54);
    p->p_estcpu = 32;
    // The limit is 10 x 1024 = 10240, so 10241 is the first sleep time beyond it, and the estimate
    // must be gone entirely.
    p->p_slptime = 5 * 2048 + 1;                 // above 10 x the load average
    sched_update_priority(p);
    EXPECT_EQ(p->p_estcpu, 0u);
    // The load average is shared state, so it goes back to 0 rather than skew a later decay.
    load_average.ldavg[0] = 0;
}

TEST_F(sched, once_a_second_pass_ages_and_requeues) {
    spl_guard at_clock(IPL_CLOCK);               // the scheduler's lock, as its callers hold it
    load_average.ldavg[0] = 1024;
    proc* p = hosted::proc_make(104);
    p->p_stat = SRUN;
    p->p_estcpu = 36;
    // 86 puts the process on queue 86 / 4 = 21. The pass halves its estimate to 18, priority 68,
    // which belongs on queue 17, so it has to be moved: a new priority alone would leave it on a
    // queue that no longer matches.
    p->p_priority = p->p_usrpri = 86;
    p->p_cpticks = 10;
    p->p_pctcpu = 2048;
    runqueue_insert(p);
    proc* sleeper = hosted::proc_make(105);
    sleeper->p_stat = SSLEEP;
    // The pass adds a second first, making 2, and a sleeper beyond one second keeps its estimate.
    // The decay it misses is made up by sched_update_priority from p_slptime.
    sleeper->p_slptime = 1;
    sleeper->p_estcpu = 20;
    sched_cpu_recompute(nullptr);
    EXPECT_EQ(p->p_estcpu, 18u);
    EXPECT_EQ(p->p_usrpri, 68);
    EXPECT_EQ(p->p_priority, 68);
    // The old share decays before the new ticks are added: 2048 x 1948 >> 11 = 1948, plus 10 is
    // 1958. The tick count then restarts from 0 for the next second.
    EXPECT_EQ(p->p_pctcpu, (2048u * 1948 >> 11) + 10);
    EXPECT_EQ(p->p_cpticks, 0);
    EXPECT_TRUE(runqueue_check());
    EXPECT_EQ(run_queue_mask, 1u << (68 / 4));
    EXPECT_EQ(sleeper->p_slptime, 2u);
    EXPECT_EQ(sleeper->p_estcpu, 20u);           // asleep over a second: only aged
    load_average.ldavg[0] = 0;
}

// A queue covers four priorities, index priority / 4: 50 and 51 share queue 12, 20 goes to 5 and
// 127 to 31. Within a queue, arrival decides, so b stands behind a.
TEST_F(sched, run_queues_order_by_queue_then_arrival) {
    spl_guard at_clock(IPL_CLOCK);               // the scheduler's lock, as its callers hold it
    proc* a = hosted::proc_make(110);
    proc* b = hosted::proc_make(111);
    proc* c = hosted::proc_make(112);
    proc* d = hosted::proc_make(113);
    a->p_priority = 50;
    b->p_priority = 51;                          // same queue as a
    c->p_priority = 20;
    d->p_priority = 127;
    for (proc* p : {a, b, c, d}) runqueue_insert(p);
    EXPECT_TRUE(runqueue_check());
    EXPECT_EQ(run_queue_mask, (1u << 12) | (1u << 5) | (1u << 31));
    EXPECT_EQ(run_queues[12].ph_link, a);
    EXPECT_EQ(a->p_forw, b);
    // Queue 12 still holds b after this. Its mask bit must go when b leaves as well, which leaves
    // bits 5 and 31. The null p_back marks a as being on no queue.
    runqueue_remove(a);
    EXPECT_EQ(a->p_back, nullptr);
    EXPECT_TRUE(runqueue_check());
    runqueue_remove(b);
    EXPECT_EQ(run_queue_mask, (1u << 5) | (1u << 31));
    runqueue_remove(c);
    runqueue_remove(d);
    EXPECT_EQ(run_queue_mask, 0u);
    EXPECT_TRUE(runqueue_check());
}

// One process sleeps twice on the same channel, ended first by its timeout and then by a wakeup,
// so the second half also shows that the first left nothing behind.
TEST_F(sched, timeout_and_wakeup) {
    proc* p = hosted::proc_make(120);
    int r = -99;
    hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_a, PWAIT, "tmo", 5, nullptr); });
    hosted::sched_run();
    EXPECT_EQ(p->p_stat, SSLEEP);
    EXPECT_EQ(p->p_wchan, &chan_a);
    EXPECT_STREQ(p->p_wmesg, "tmo");
    EXPECT_EQ(hosted::fiber_timeout_ticks(hosted::proc_fiber(p)), 5);
    ASSERT_TRUE(callout_pending(&p->p_tsleep_ch));
    EXPECT_EQ(p->p_tsleep_ch.c_time, hardclock_ticks + 5);
    // The timeout's callout runs: 35, and the process is off its queue.
    void (*fn)(void*) = p->p_tsleep_ch.c_func;
    // The test stands in for the clock interrupt. It saves the function and argument, takes the
    // callout off its list, and then makes the call, so the callout is not still pending while its
    // own function runs.
    void* arg = p->p_tsleep_ch.c_arg;
    callout_stop(&p->p_tsleep_ch);
    fn(arg);
    hosted::sched_run();
    EXPECT_EQ(r, kerr::again);
    // A P_TIMEOUT left set could pass for the timeout of the next sleep, so both flags must be
    // clear once the sleep returns.
    EXPECT_FALSE(p->p_flag & (P_TIMEOUT | P_SINTR));
    EXPECT_EQ(sleep_queue_of(&chan_a).sq_head, nullptr);

    // A wakeup before the timeout: 0, and the callout is stopped.
    r = -99;
    hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_a, PWAIT, "tmo", 5, nullptr); });
    hosted::sched_run();
    EXPECT_EQ(p->p_stat, SSLEEP);
    wakeup(&chan_a);
    EXPECT_EQ(p->p_stat, SRUN);
    hosted::sched_run();
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(callout_pending(&p->p_tsleep_ch));
    // One voluntary switch for each of the two sleeps; a body that runs to its end adds none.
    EXPECT_EQ(p->p_stats->p_ru.ru_nvcsw, 2);
}

// The signal is there before the sleep begins, so timed_sleep must notice it before giving up the
// cpu and undo its preparations: the channel, the queue entry, the callout and P_SINTR.
TEST_F(sched, pending_signal_ends_an_interruptible_sleep_at_once) {
    struct sig_case { int sig; int want; };
    for (const sig_case& c : {sig_case{SIG_RESTARTING, kerr::restart}, sig_case{SIG_PLAIN, kerr::intr}}) {
        hosted::sched_reset();
        // With cold set, timed_sleep would return 0 at once and no signal check would be seen.
        cold = 0;
        proc* p = hosted::proc_make(130);
        sigset_add(p->p_siglist, c.sig);
        // The signal is put straight into the set without proc_signal, so the flag that asks for a
        // signal check is raised by hand.
        p->p_sigcheck = 1;
        int r = -99;
        hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_a, PWAIT | PCATCH, "sig", 10, nullptr); });
        hosted::sched_run();
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(p->p_stats->p_ru.ru_nvcsw, 0);      // never switched
        EXPECT_EQ(p->p_wchan, nullptr);
        EXPECT_EQ(sleep_queue_of(&chan_a).sq_head, nullptr);
        EXPECT_FALSE(callout_pending(&p->p_tsleep_ch));
        EXPECT_FALSE(p->p_flag & P_SINTR);
    }
}

// Exit ignores every signal: an interruptible sleep of the exit path would never end (a
// terminal whose output cannot drain), so it ends at once; an uninterruptible one still sleeps.
TEST_F(sched, an_exiting_process_does_not_wait_in_an_interruptible_sleep) {
    proc* p = hosted::proc_make(132);
    p->p_flag |= P_WEXIT;
    int r = -99;
    hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_a, PWAIT | PCATCH, "exit", 0, nullptr); });
    hosted::sched_run();
    EXPECT_EQ(r, kerr::intr);
    EXPECT_EQ(p->p_stats->p_ru.ru_nvcsw, 0);          // never switched
    EXPECT_EQ(sleep_queue_of(&chan_a).sq_head, nullptr);
    r = -99;
    // P_WEXIT is still set. Dropping PCATCH is what makes this sleep block until the wakeup, with
    // result 0.
    hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_a, PWAIT, "exit", 0, nullptr); });
    hosted::sched_run();
    EXPECT_EQ(p->p_stat, SSLEEP);
    wakeup(&chan_a);
    hosted::sched_run();
    EXPECT_EQ(r, 0);
}

// The same process goes through several sleeps in turn. A signal left pending would end the next
// PCATCH sleep before it blocked, so the set is emptied between them.
TEST_F(sched, signal_during_sleep) {
    proc* p = hosted::proc_make(131);
    int r = -99;
    hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_a, PWAIT | PCATCH, "sig", 10, nullptr); });
    hosted::sched_run();
    // The mark of an interruptible sleep, present while the process is blocked with PCATCH.
    EXPECT_TRUE(p->p_flag & P_SINTR);
    proc_signal(p, SIG_PLAIN, 1);
    hosted::sched_run();
    EXPECT_EQ(r, kerr::intr);
    EXPECT_FALSE(callout_pending(&p->p_tsleep_ch));
    // The signal stays pending until the way back to user mode delivers it.
    EXPECT_TRUE(sigset_has(p->p_siglist, SIG_PLAIN));
    sigset_del(p->p_siglist, SIG_PLAIN);

    // The fake scheduler's own interruption follows the same path.
    r = -99;
    hosted::fiber_id f = hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_a, PWAIT | PCATCH, "sig", 0, nullptr); });
    hosted::sched_run();
    EXPECT_TRUE(hosted::fiber_interrupt(f, kerr::restart));
    hosted::sched_run();
    EXPECT_EQ(r, kerr::restart);
    sigset_del(p->p_siglist, SIG_RESTARTING);

    // The timeout fires, then a signal arrives before the process runs: the timeout is the
    // result and the signal stays pending for the next check.
    r = -99;
    f = hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_a, PWAIT | PCATCH, "sig", 10, nullptr); });
    hosted::sched_run();
    // The order is the point here: the timeout has already ended the sleep when the signal comes,
    // so the later event must not replace the result.
    ASSERT_TRUE(hosted::fiber_timeout(f));
    proc_signal(p, SIG_PLAIN, 1);
    hosted::sched_run();
    EXPECT_EQ(r, kerr::again);
    EXPECT_TRUE(sigset_has(p->p_siglist, SIG_PLAIN)) << "left pending";
    sigset_del(p->p_siglist, SIG_PLAIN);

    // Without PCATCH a signal does not end the sleep.
    r = -99;
    hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_a, PWAIT, "nosig", 0, nullptr); });
    hosted::sched_run();
    // The signal is recorded but the process stays in SSLEEP; the wakeup below is what ends the
    // sleep.
    proc_signal(p, SIG_PLAIN, 1);
    hosted::sched_run();
    EXPECT_EQ(p->p_stat, SSLEEP);
    wakeup(&chan_a);
    hosted::sched_run();
    EXPECT_EQ(r, 0);
}

// The sleep priority decides, lower first: with 30 and 20 the second sleeper goes first, with 20
// and 30 the first. At 25 and 25 the one that went to sleep earlier wins. A second call must then
// reach the one left over.
TEST_F(sched, wakeup_one_picks_best_priority_then_first_sleeper) {
    struct one_case { int pri_a, pri_b; int want_first; };
    for (const one_case& c : {one_case{30, 20, 1}, one_case{20, 30, 0}, one_case{25, 25, 0}}) {
        hosted::sched_reset();
        cold = 0;
        proc* ps[2] = {hosted::proc_make(140), hosted::proc_make(141)};
        int done[2] = {0, 0};
        hosted::proc_spawn(ps[0], [&] { (void)timed_sleep(&chan_a, c.pri_a, "one", 0, nullptr); done[0] = 1; });
        hosted::proc_spawn(ps[1], [&] { (void)timed_sleep(&chan_a, c.pri_b, "one", 0, nullptr); done[1] = 1; });
        hosted::sched_run();
        wakeup_one(&chan_a);
        hosted::sched_run();
        EXPECT_EQ(done[c.want_first], 1) << c.pri_a << "/" << c.pri_b;
        EXPECT_EQ(done[1 - c.want_first], 0) << c.pri_a << "/" << c.pri_b;
        wakeup_one(&chan_a);
        hosted::sched_run();
        EXPECT_EQ(done[1 - c.want_first], 1);
    }
}

// Two processes sleep on c1 and one on c2, in the order c1, c2, c1, so the wakeup has to unlink
// both ends of a shared queue and keep the middle.
TEST_F(sched, wakeup_wakes_all_of_a_channel_and_only_them) {
    // Channels 32 KB apart share a sleep queue.
    static char chans[32768 + 1];
    const void* c1 = &chans[0];
    const void* c2 = &chans[32768];
    // If the two addresses fell on different queues, the rest would pass without testing anything,
    // so this ends the test.
    ASSERT_EQ(&sleep_queue_of(c1), &sleep_queue_of(c2));
    proc* ps[3] = {hosted::proc_make(150), hosted::proc_make(151), hosted::proc_make(152)};
    int woke[3] = {};
    const void* on[3] = {c1, c2, c1};
    for (int i = 0; i < 3; ++i)
        hosted::proc_spawn(ps[i], [&, i] { (void)timed_sleep(on[i], PWAIT, "all", 0, nullptr); woke[i] = 1; });
    hosted::sched_run();
    wakeup(c1);
    hosted::sched_run();
    EXPECT_EQ(woke[0] + woke[2], 2);
    EXPECT_EQ(woke[1], 0);
    EXPECT_EQ(sleep_queue_of(c1).sq_head, ps[1]);
    // The tail has to move back to the survivor along with the head; a stale tail would link the
    // next sleeper behind a process that has left.
    EXPECT_EQ(sleep_queue_of(c1).sq_tail, ps[1]);
    wakeup(c2);
    hosted::sched_run();
    EXPECT_EQ(woke[1], 1);
    EXPECT_EQ(sleep_queue_of(c1).sq_tail, nullptr);
}

// Wakeup and continuation are separate steps. Wakeup takes the stopped process off the channel but
// leaves it in SSTOP and off the run queues; setrunnable then lets it run and the sleep returns 0.
TEST_F(sched, stopped_sleeper_is_taken_off_without_running) {
    proc* p = hosted::proc_make(160);
    int r = -99;
    hosted::proc_spawn(p, [&] { r = timed_sleep(&chan_b, PWAIT, "stop", 0, nullptr); });
    hosted::sched_run();
    // Set directly while the process is still on the sleep queue, which gives a stopped process
    // with a channel.
    p->p_stat = SSTOP;
    wakeup(&chan_b);
    EXPECT_EQ(p->p_wchan, nullptr);
    EXPECT_EQ(p->p_stat, SSTOP);
    EXPECT_EQ(run_queue_mask, 0u);
    setrunnable(p);                                 // continued: the channel is already clear
    hosted::sched_run();
    EXPECT_EQ(r, 0);
}

// A process already runnable, running or dead, or with no state yet, must not be queued, so
// setrunnable panics. Sleeping and stopped processes are the ones it is meant for.
TEST_F(sched, setrunnable_rejects_bad_states) {
    for (uint8_t st : {uint8_t(0), uint8_t(SRUN), uint8_t(SZOMB), uint8_t(SDEAD), uint8_t(SONPROC)}) {
        proc* p = hosted::proc_make(170);
        p->p_stat = st;
        EXPECT_EQ(hosted::expect_panic([&] { setrunnable(p); }), "setrunnable") << int(st);
    }
    EXPECT_EQ(hosted::expect_panic([] { preempt(&proc0); }), "preempt: cpu_preempt not yet implemented");
}

// The address of turn is the channel and its value the condition, tested again after every wakeup.
// Bodies switch only when they sleep or end, so no wakeup can slip in between the test and the
// sleep.
TEST_F(sched, two_processes_alternate_through_sleep_and_wakeup) {
    proc* a = hosted::proc_make(180);
    proc* b = hosted::proc_make(181);
    std::vector<int> order;
    int turn = 0;
    auto player = [&](int me) {
        for (int i = 0; i < 3; ++i) {
            while (turn != me) (void)timed_sleep(&turn, PWAIT, "turn", 0, nullptr);
            order.push_back(me);
            turn = 1 - me;
            // Must follow the change of turn, or the other player would have nothing new to find.
            // When nobody sleeps yet, as on the first move, the call has no effect and the other
            // player sees turn by itself.
            wakeup(&turn);
        }
    };
    hosted::proc_spawn(a, [&] { player(0); });
    hosted::proc_spawn(b, [&] { player(1); });
    hosted::sched_run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 0, 1, 0, 1}));
}

// The checks are made when a process gives up the cpu. Above 600 seconds a non-root process at
// nice 20 goes to 24. Reaching the soft limit of 10 sends SIGXCPU and moves it to 15; reaching the
// hard limit of 20 sends SIGKILL and leaves the soft limit alone.
TEST_F(sched, switch_accounting_cpu_limit_and_autonice) {
    struct switch_case {
        const char* name;
        uint32_t uid;
        int32_t run_sec;
        rlimit cpu;
        std::vector<int> sigs;
        int64_t cpu_cur_after;
        uint8_t nice_after;
    };
    constexpr int64_t INF = RLIM_INFINITY;
    const switch_case cases[] = {
        {"ordinary user past the auto-nice time", 1000, 601, {INF, INF}, {}, INF, 24},
        {"root is never auto-niced", 0, 601, {INF, INF}, {}, INF, 20},
        {"at the auto-nice time exactly", 1000, 600, {INF, INF}, {}, INF, 20},
        {"soft CPU limit: SIGXCPU and 5 more seconds", 0, 10, {10, 20}, {SIGXCPU}, 15, 20},
        {"hard CPU limit: SIGKILL", 0, 20, {10, 20}, {SIGKILL}, 10, 20},
    };
    for (const switch_case& c : cases) {
        hosted::sched_reset();
        cold = 0;
        signals.clear();
        proc* p = hosted::proc_make(190, c.uid);
        // The time used so far is preset, so a single yield is enough to meet the limits.
        p->p_rtime = {c.run_sec, 0};
        p->p_limit->pl_rlimit[RLIMIT_CPU] = c.cpu;
        hosted::proc_spawn(p, [&] { yield_cpu(); });
        hosted::sched_run();
        std::vector<int> got;
        for (auto& s : signals) got.push_back(s.sig);
        EXPECT_EQ(got, c.sigs) << c.name;
        EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_CPU].rlim_cur, c.cpu_cur_after) << c.name;
        EXPECT_EQ(p->p_nice, c.nice_after) << c.name;
        // A yield counts as a voluntary switch, and with no other process to run, the same one
        // comes straight back as SONPROC.
        EXPECT_EQ(p->p_stats->p_ru.ru_nvcsw, 1) << c.name;
        EXPECT_EQ(p->p_stat, SONPROC) << c.name;
    }
}

// The call comes from the test body, not from a spawned process, so it must return 0 without
// trying to switch.
TEST_F(sched, cold_sleep_returns_at_once) {
    cold = 1;
    EXPECT_EQ(timed_sleep(&chan_a, PWAIT, "cold", 0, nullptr), 0);
    cold = 0;
}

// The runnable user process is stopped and leaves its queue; the P_SYSTEM process stays runnable
// and the zombie keeps its state.
TEST_F(sched, suspend_all_stops_user_processes) {
    spl_guard at_clock(IPL_CLOCK);               // the scheduler's lock, as its callers hold it
    proc* run = hosted::proc_make(200);
    proc* sys = hosted::proc_make(201);
    proc* zomb = hosted::proc_make(202);
    run->p_stat = SRUN;
    runqueue_insert(run);
    sys->p_stat = SRUN;
    sys->p_flag |= P_SYSTEM;
    runqueue_insert(sys);
    zomb->p_stat = SZOMB;
    sched_suspend_all();
    EXPECT_EQ(run->p_stat, SSTOP);
    EXPECT_EQ(sys->p_stat, SRUN);
    EXPECT_EQ(zomb->p_stat, SZOMB);
    // Both processes were made with the same priority and share a queue, so once the first is
    // taken off, sys is its head.
    EXPECT_EQ(run_queues[run->p_priority / 4].ph_link, sys);
    EXPECT_TRUE(runqueue_check());
}

TEST_F(sched, statistics_ticks_charge_the_right_counter) {
    spl_guard at_clock(IPL_CLOCK);               // the scheduler's lock, as its callers hold it
    proc* p = hosted::proc_make(210);
    sched_state& spc = curcpu()->ci_schedstate;
    curproc = p;
    struct tick_case { int mode; uint8_t nice; int counter; };
    const tick_case cases[] = {
        {STAT_USER_MODE, 20, CP_USER}, {STAT_USER_MODE, 21, CP_NICE},
        {STAT_INTERRUPT, 20, CP_INTR}, {STAT_KERNEL, 20, CP_SYS},
    };
    // User ticks go to CP_USER at nice 20 and to CP_NICE above it, yet both count in p_uticks,
    // hence 2 below.
    for (const tick_case& c : cases) {
        p->p_nice = c.nice;
        uint64_t before = spc.spc_cp_time[c.counter];
        sched_statclock_tick(c.mode);
        EXPECT_EQ(spc.spc_cp_time[c.counter], before + 1) << c.mode << " " << int(c.nice);
    }
    EXPECT_EQ(p->p_uticks, 2u);
    EXPECT_EQ(p->p_iticks, 1u);
    EXPECT_EQ(p->p_sticks, 1u);
    EXPECT_EQ(p->p_cpticks, 4);
    EXPECT_EQ(p->p_estcpu, 1u);                  // every fourth tick
    // With no current process, a kernel-mode tick is charged as idle time and not to CP_SYS.
    curproc = nullptr;
    sched_statclock_tick(STAT_KERNEL);
    EXPECT_EQ(spc.spc_cp_time[CP_IDLE], 1u);

    // The round-robin countdown: a reschedule when it runs out, flags on a running process.
    curproc = p;
    // Two ticks from the end: the first just counts down, the second asks for a reschedule,
    // reloads 10 and sets SPCF_SEENRR.
    spc.spc_rrticks = 2;
    resched_wanted = 0;
    sched_roundrobin_tick();
    EXPECT_EQ(resched_wanted, 0);
    sched_roundrobin_tick();
    EXPECT_EQ(resched_wanted, 1);
    EXPECT_EQ(spc.spc_rrticks, 10);
    EXPECT_EQ(spc.spc_flags, SPCF_SEENRR);
    // SPCF_SEENRR is already set, so the process has used a whole further slice without switching
    // and SPCF_SHOULDYIELD joins it.
    sched_roundrobin(&spc);
    EXPECT_EQ(spc.spc_flags, SPCF_SEENRR | SPCF_SHOULDYIELD);
    curproc = nullptr;
}
