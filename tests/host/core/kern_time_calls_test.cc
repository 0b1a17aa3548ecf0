// The time system calls over fake processes and the hosted clock: the superuser rule, the
// interval timers through the callout wheel and the clock interrupt, nanosleep's errors,
// remainder and interruption, adjtime's old value, and the reboot call's refusal.
#include "tests/host/core/proc_fixture.h"
#include "tests/host/support/intr_model.h"

#include <cstring>

#include "core/kern_clock.h"
#include "core/kern_reboot.h"
#include "core/sleep.h"
#include "core/time.h"

namespace {

// Base of the one fake user page the tests use. The system calls take 32-bit user addresses, so
// arguments and results sit at small offsets from here.
constexpr uint32_t UBASE = 0x50000;

// Adds a clock and two callers to the process world: root is pid 20 with uid 0, user is pid 21
// with uid 100. A test starts at 1000 seconds with no adjustment outstanding and root as the
// current process.
struct time_calls : proc_world {
    void SetUp() override {
        hosted::intr_reset(0);
        proc_world::SetUp();
        hosted::clock_start();
        time_of_day = mono_time = timeval{1000, 0};
        time_adjust = time_adjust_step = 0;
        hosted::user_memory_reset(UBASE, 4096);
        root = hosted::proc_make(20, 0);
        user = hosted::proc_make(21, 100);
        curproc = root;
    }
    void TearDown() override {
        // The callout is embedded in root's proc. It has to leave the wheel before the process
        // world goes, or a timer that a test left armed would still refer to that proc.
        callout_stop(&root->p_realit_ch);
        proc_world::TearDown();
        hosted::intr_reset(0xffffffffu);
    }
    // Copies raw bytes, so the address needs no alignment for T. The whole object must lie inside
    // the page.
    template <class T> void put(uint32_t at, const T& v) { memcpy(hosted::user_memory_ptr(at, sizeof v), &v, sizeof v); }
    template <class T> T get(uint32_t at) {
        T v;
        memcpy(&v, hosted::user_memory_ptr(at, sizeof v), sizeof v);
        return v;
    }
    // Counts the recorded signals of one kind sent to one process. Nothing clears the record
    // within a test, so successive expectations are running totals.
    int alarms(pid_t pid, int sig) {
        int n = 0;
        for (const auto& s : signals) n += s.pid == pid && s.sig == sig;
        return n;
    }
    proc* root = nullptr;
    proc* user = nullptr;
};

TEST_F(time_calls, setting_the_clock_is_for_the_superuser) {
    put(UBASE, timeval{5000, 0});
    put(UBASE + 8, timespec{6000, 0});
    put(UBASE + 16, timeval{0, 1000000});
    sys_settimeofday_args st{UBASE, 0};
    sys_clock_settime_args cs{0, UBASE + 8};
    sys_adjtime_args aj{UBASE + 16, 0};
    sys_reboot_args rb{0, 0};
    // Root succeeds below with the same two clock-setting arguments, so these refusals come from
    // the caller's uid and not from the values.
    EXPECT_EQ(sys_settimeofday(user, &st, nullptr), kerr::perm);
    EXPECT_EQ(sys_clock_settime(user, &cs, nullptr), kerr::perm);
    EXPECT_EQ(sys_adjtime(user, &aj, nullptr), kerr::perm);
    EXPECT_EQ(sys_reboot(user, &rb, nullptr), kerr::perm) << "and the machine runs on";
    EXPECT_EQ(time_of_day.tv_sec, 1000);
    EXPECT_EQ(time_adjust, 0);

    EXPECT_EQ(sys_settimeofday(root, &st, nullptr), 0);
    EXPECT_EQ(time_of_day.tv_sec, 5000);
    EXPECT_EQ(sys_clock_settime(root, &cs, nullptr), 0);
    EXPECT_EQ(time_of_day.tv_sec, 6000);
    // clock_getres accepts id 3 further down, but setting it is refused even for root.
    sys_clock_settime_args mono{3, UBASE + 8};
    EXPECT_EQ(sys_clock_settime(root, &mono, nullptr), kerr::inval);
    // Valid microseconds run from 0 to 999999, so 1000000 is the first bad value. The clock
    // staying at 6000 shows that the check comes before the store.
    put(UBASE + 24, timeval{7000, 1000000});
    sys_settimeofday_args bad{UBASE + 24, 0};
    EXPECT_EQ(sys_settimeofday(root, &bad, nullptr), kerr::inval) << "microseconds out of range";
    EXPECT_EQ(time_of_day.tv_sec, 6000);
}

// No tick runs between the calls, so the remainder handed back is the whole earlier request. One
// second, 1000000 µs, still gets the small step of 40; two seconds get 400.
TEST_F(time_calls, adjtime_reports_the_replaced_adjustment_and_checks_its_place_first) {
    put(UBASE, timeval{0, 1000000});
    sys_adjtime_args first{UBASE, UBASE + 8};
    ASSERT_EQ(sys_adjtime(root, &first, nullptr), 0);
    EXPECT_EQ(time_adjust, 1000000);
    EXPECT_EQ(time_adjust_step, 40);
    timeval old = get<timeval>(UBASE + 8);
    EXPECT_EQ(old.tv_sec, 0);
    EXPECT_EQ(old.tv_usec, 0);

    put(UBASE, timeval{2, 0});
    ASSERT_EQ(sys_adjtime(root, &first, nullptr), 0);
    old = get<timeval>(UBASE + 8);
    EXPECT_EQ(old.tv_sec, 1) << "the second call returns the first's remainder";
    EXPECT_EQ(time_adjust_step, 400);

    // Makes the eight bytes meant for the old value unwritable. Had the new delta been installed
    // before the copy out failed, time_adjust would read 80 and the caller would have lost the old
    // remainder.
    hosted::user_memory_fault(UBASE + 64, UBASE + 72);
    put(UBASE, timeval{0, 80});
    sys_adjtime_args unwritable{UBASE, UBASE + 64};
    EXPECT_EQ(sys_adjtime(root, &unwritable, nullptr), kerr::fault);
    EXPECT_EQ(time_adjust, 2000000) << "nothing changed";
}

TEST_F(time_calls, resolution_and_calls_not_provided) {
    sys_clock_getres_args r{3, UBASE};
    ASSERT_EQ(sys_clock_getres(root, &r, nullptr), 0);
    timespec ts = get<timespec>(UBASE);
    EXPECT_EQ(ts.tv_sec, 0);
    // 10000000 ns is one clock tick of 10 ms.
    EXPECT_EQ(ts.tv_nsec, 10000000);
    // A zero result address means that the caller wants no result, and the call still succeeds.
    sys_clock_getres_args no_place{0, 0};
    EXPECT_EQ(sys_clock_getres(root, &no_place, nullptr), 0);
    sys_clock_getres_args other{1, UBASE};
    EXPECT_EQ(sys_clock_getres(root, &other, nullptr), kerr::inval);
    // 78 is ENOSYS, the answer for a system call that is not provided.
    EXPECT_EQ(sys_ntp_gettime(root, nullptr, nullptr), 78);
    EXPECT_EQ(sys_unimplemented_306(root, nullptr, nullptr), 78);
}

TEST_F(time_calls, real_timer_arms_fires_repeats_and_disarms) {
    // {0, 1}: one tick ahead; then every 5 ticks.
    put(UBASE, itimerval{timeval{0, 50000}, timeval{0, 1}});
    // An itimerval takes 16 bytes here: the new setting is at UBASE, the old one goes to +16, and
    // getitimer below writes at +32, so the three do not overlap.
    sys_setitimer_args set{ITIMER_WHICH_REAL, UBASE, UBASE + 16};
    ASSERT_EQ(sys_setitimer(root, &set, nullptr), 0);
    EXPECT_EQ(alarms(20, SIGALRM), 0);
    EXPECT_EQ(root->p_realtimer.it_value.tv_usec, 10000) << "one tick ahead";
    hosted::clock_tick(1);
    EXPECT_EQ(alarms(20, SIGALRM), 0) << "the tick under way is not counted";
    hosted::clock_tick(1);
    EXPECT_EQ(alarms(20, SIGALRM), 1);
    // After the first expiry the 50000 µs interval takes over, which is five ticks of 10000 µs.
    hosted::clock_tick(5);
    EXPECT_EQ(alarms(20, SIGALRM), 2);

    // What is left, as getitimer and the old value of the next setitimer see it.
    sys_getitimer_args g{ITIMER_WHICH_REAL, UBASE + 32};
    ASSERT_EQ(sys_getitimer(root, &g, nullptr), 0);
    itimerval left = get<itimerval>(UBASE + 32);
    EXPECT_EQ(left.it_interval.tv_usec, 50000);
    // A range and not an exact value: a rearmed timer has more than nothing and at most one
    // interval left.
    EXPECT_GT(left.it_value.tv_usec, 0);
    EXPECT_LE(left.it_value.tv_usec, 50000);

    // A zero it_value disarms the timer. The old setting copied to +16 still carries the interval
    // that was running.
    put(UBASE, itimerval{});
    ASSERT_EQ(sys_setitimer(root, &set, nullptr), 0);
    EXPECT_EQ(get<itimerval>(UBASE + 16).it_interval.tv_usec, 50000);
    // Twenty ticks cover four of the old intervals, so a callout left in the wheel would show up
    // as extra alarms.
    hosted::clock_tick(20);
    EXPECT_EQ(alarms(20, SIGALRM), 2) << "disarmed";
    ASSERT_EQ(sys_getitimer(root, &g, nullptr), 0);
    EXPECT_FALSE(timeval_isset(get<itimerval>(UBASE + 32).it_value));
}

TEST_F(time_calls, timer_arguments_are_checked) {
    // The timers are numbered 0 to 2, so 3 is the first number out of range.
    sys_setitimer_args which{3, UBASE, 0};
    EXPECT_EQ(sys_setitimer(root, &which, nullptr), kerr::inval);
    sys_getitimer_args gwhich{3, UBASE};
    EXPECT_EQ(sys_getitimer(root, &gwhich, nullptr), kerr::inval);
    put(UBASE, itimerval{timeval{0, 0}, timeval{0, 1000000}});
    sys_setitimer_args bad{ITIMER_WHICH_VIRTUAL, UBASE, 0};
    EXPECT_EQ(sys_setitimer(root, &bad, nullptr), kerr::inval);
    hosted::user_memory_fault(UBASE + 64, UBASE + 80);
    sys_setitimer_args unreadable{ITIMER_WHICH_VIRTUAL, UBASE + 64, 0};
    EXPECT_EQ(sys_setitimer(root, &unreadable, nullptr), kerr::fault);
    // A zero address for the new setting makes the call a query: the old value is copied out and
    // no new one is read.
    sys_setitimer_args query_only{ITIMER_WHICH_PROF, 0, UBASE + 16};
    EXPECT_EQ(sys_setitimer(root, &query_only, nullptr), 0);
}

// 20000 µs is two ticks of 10000. The two kernel ticks use up the profiling timer while the
// virtual one stands still; the virtual one then needs two user ticks of its own.
TEST_F(time_calls, virtual_timer_runs_in_user_mode_only_and_profiling_in_both) {
    put(UBASE, itimerval{timeval{0, 0}, timeval{0, 20000}});
    sys_setitimer_args v{ITIMER_WHICH_VIRTUAL, UBASE, 0};
    sys_setitimer_args pr{ITIMER_WHICH_PROF, UBASE, 0};
    ASSERT_EQ(sys_setitimer(root, &v, nullptr), 0);
    ASSERT_EQ(sys_setitimer(root, &pr, nullptr), 0);
    // The ticks are delivered by hand at clock interrupt level, which lets the test choose user or
    // kernel mode for each one through the argument.
    spl_guard s(IPL_CLOCK);
    proc_clock_itimers(false);
    proc_clock_itimers(false);
    EXPECT_EQ(alarms(20, SIGVTALRM), 0) << "kernel time is not virtual time";
    EXPECT_EQ(alarms(20, SIGPROF), 1);
    proc_clock_itimers(true);
    EXPECT_EQ(alarms(20, SIGVTALRM), 0);
    proc_clock_itimers(true);
    EXPECT_EQ(alarms(20, SIGVTALRM), 1);
    proc_clock_itimers(true);
    EXPECT_EQ(alarms(20, SIGVTALRM), 1) << "no interval: it stays expired";
}

TEST_F(time_calls, nanosleep_sleeps_until_its_time_and_reports_what_is_left) {
    put(UBASE, timespec{0, 1000000000});
    sys_nanosleep_args bad{UBASE, 0};
    EXPECT_EQ(sys_nanosleep(root, &bad, nullptr), kerr::inval);
    put(UBASE, timespec{-1, 0});
    EXPECT_EQ(sys_nanosleep(root, &bad, nullptr), kerr::inval);

    put(UBASE, timespec{0, 999999999});
    // -1 means that the call has not returned yet; neither 0 nor an error looks like it.
    int done = -1, interrupted = -1;
    sys_nanosleep_args a{UBASE, UBASE + 8};
    // The call runs on its own fiber. The first sched_run takes it as far as its sleep,
    // fiber_timeout ends that sleep, and the second sched_run lets it return and store its result.
    auto f = hosted::proc_spawn(root, [&] { done = sys_nanosleep(root, &a, nullptr); });
    hosted::sched_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "nanosleep");
    EXPECT_EQ(hosted::fiber_priority(f), PWAIT | PCATCH);
    // 999999999 ns rounds up to a full second, 100 ticks, and one more may be added for the tick
    // already under way, so the sleeper does not wake early.
    EXPECT_GE(hosted::fiber_timeout_ticks(f), 100);
    EXPECT_LE(hosted::fiber_timeout_ticks(f), 101);
    ASSERT_TRUE(hosted::fiber_timeout(f));
    // What is left is worked out from time_of_day, so the test moves the clock to the deadline
    // itself.
    time_of_day = timeval{1001, 0};
    hosted::sched_run();
    EXPECT_EQ(done, 0) << "the timeout is the normal end";
    EXPECT_EQ(get<timespec>(UBASE + 8).tv_sec, 0);
    EXPECT_EQ(get<timespec>(UBASE + 8).tv_nsec, 0);

    put(UBASE, timespec{10, 0});
    auto g = hosted::proc_spawn(user, [&] { interrupted = sys_nanosleep(user, &a, nullptr); });
    hosted::sched_run();
    // The sleep began at 1001 and was to end at 1011. Interrupted at 1004.5, it has 6.5 seconds
    // left.
    time_of_day = timeval{1004, 500000};
    // If the call were restarted with the same arguments it would sleep the full ten seconds
    // again, so the restart code becomes an interruption and the caller gets the remainder.
    ASSERT_TRUE(hosted::fiber_interrupt(g, kerr::restart));
    hosted::sched_run();
    EXPECT_EQ(interrupted, kerr::intr) << "a restarting signal still ends the sleep with 4";
    EXPECT_EQ(get<timespec>(UBASE + 8).tv_sec, 6);
    EXPECT_EQ(get<timespec>(UBASE + 8).tv_nsec, 500000000);
}

}  // namespace
