/*
 * Drives lockmgr() through sharing, upgrades, recursion, draining and broken sleeps, and checks
 * the return codes together with the lock's counters and flags. The test body acts as pid 1, and
 * fibers spawned with other pids act as its rivals. Requests that have to sleep are made in
 * fibers; the body makes those that are granted, refused or end in a panic at once. fibers_run()
 * lets the fibers go on until they have ended or sleep, after which the body inspects the lock and
 * ends a sleep by a release, a gate, a signal or a timeout.
 */
#include "tests/host/support/hosted.h"

#include "tests/host/support/fibers.h"

#include "core/lock.h"
#include "core/sleep.h"
#include "arch/i386/intr.h"

namespace {
using hosted::fiber_spawn;
using hosted::fiber_state;
using hosted::fibers_run;

// A fiber parks here until the test opens the gate.
void park(const void* gate) { (void)timed_sleep(gate, 0, "gate", 0, nullptr); }
// A gate is just an address to sleep on and its value is not read, so callers leave the variable
// unset. A wakeup is not remembered: the fiber must already be parked, which takes a fibers_run()
// first.
void open_gate(const void* gate) { wakeup(gate); }

// Expected return codes as plain numbers, since the host's errno.h may disagree: EDEADLK is 35 on
// Linux but 11 here. The trailing underscore keeps the names clear of the macros there.
constexpr int EBUSY_ = 16, EDEADLK_ = 11, ENOLCK_ = 77, EINTR_ = 4, ETIMEDOUT_ = 35;

// Gives each test a fresh lock and no fibers. Tests that need other flags, or several rounds, call
// lock_init() on lk again.
class lock_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        hosted::fibers_reset();
        // The arguments after the lock are the sleep priority, the sleep message, the timeout in
        // ticks and the flags. The first test reads 20 and "testlk" back from a sleeping fiber.
        lock_init(&lk, 20, "testlk", 0, 0);
    }
    // A test may end with a fiber still asleep on lk, so the fibers are dropped here, before the
    // fixture and its lock are destroyed.
    void TearDown() override { hosted::fibers_reset(); }
    lock lk;
};

TEST_F(lock_fixture, upgrade_waits_for_the_other_sharer) {
    int ra = -1;
    int b_gate;
    auto a = fiber_spawn(10, [&] {
        ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr), 0);
        // Lets b take its shared hold first. Without this a would be the sole sharer and the
        // upgrade would succeed without sleeping.
        hosted::fiber_yield();
        ra = lockmgr(&lk, LK_UPGRADE, nullptr);
    });
    auto b = fiber_spawn(11, [&] {
        ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr), 0);
        park(&b_gate);
        ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr), 0);
    });
    fibers_run();
    EXPECT_EQ(hosted::fiber_channel(a), &lk);
    EXPECT_EQ(hosted::fiber_wmesg(a), "testlk");
    EXPECT_EQ(hosted::fiber_priority(a), 20);
    // Asking for the upgrade already gave up a's own share, so the one left is b's.
    EXPECT_EQ(lk.lk_sharecount, 1);
    EXPECT_TRUE(lk.lk_flags & LK_WANT_UPGRADE);
    EXPECT_EQ(hosted::fiber_channel(b), &b_gate);
    open_gate(&b_gate);
    fibers_run();
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(lock_status(&lk), int(LK_EXCLUSIVE));
    EXPECT_EQ(lk.lk_exclusivecount, 1);
    EXPECT_EQ(lk.lk_lockholder, 10);
    EXPECT_EQ(lk.lk_sharecount, 0);
    EXPECT_FALSE(lk.lk_flags & LK_WANT_UPGRADE);
}

// Both fibers share the lock and then ask to upgrade. If each kept its share while waiting for the
// other to go, neither could proceed; the second gives its share up and waits for a plain
// exclusive lock, so the first gets through.
TEST_F(lock_fixture, second_upgrader_queues_as_exclusive_behind_the_first) {
    std::vector<int> order;
    auto upgrader = [&](int id) {
        // id is copied because it is a parameter of the outer lambda and is gone by the time the
        // fiber runs; order and the fixture outlive the run and are taken by reference.
        return [&, id] {
            ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr), 0);
            hosted::fiber_yield();
            ASSERT_EQ(lockmgr(&lk, LK_UPGRADE, nullptr), 0);
            order.push_back(id);
            hosted::fiber_yield();
            ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr), 0);
        };
    };
    auto a = fiber_spawn(10, upgrader(10));
    auto b = fiber_spawn(11, upgrader(11));
    fibers_run();
    EXPECT_EQ(order, (std::vector<int>{10, 11}));
    EXPECT_EQ(hosted::fiber_state_of(a), fiber_state::done);
    EXPECT_EQ(hosted::fiber_state_of(b), fiber_state::done);
    EXPECT_EQ(lock_status(&lk), 0);
    EXPECT_EQ(lk.lk_waitcount, 0);
    // A want flag left behind would hold back later requests, so the flags are checked as well as
    // the counts.
    EXPECT_EQ(lk.lk_flags & (LK_WANT_EXCL | LK_WANT_UPGRADE | LK_HAVE_EXCL), 0);
}

TEST_F(lock_fixture, exclusive_holder_asking_shared_downgrades_every_level) {
    lock_init(&lk, 20, "testlk", 0, LK_CANRECURSE);
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr), 0);
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr), 0);
    ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr), 0);
    // The two exclusive levels turn into two shares and the request itself adds a third, so three
    // releases would be due.
    EXPECT_EQ(lk.lk_sharecount, 3);
    EXPECT_EQ(lk.lk_exclusivecount, 0);
    EXPECT_EQ(lk.lk_lockholder, LK_NOPROC);
    EXPECT_EQ(lock_status(&lk), int(LK_SHARED));

    // A waiting sharer gets in on a downgrade.
    lock_init(&lk, 20, "testlk", 0, 0);
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr), 0);
    int rb = -1;
    // Pid 11 must already be asleep when the downgrade comes, so that its grant depends on the
    // downgrade waking it.
    auto b = fiber_spawn(11, [&] { rb = lockmgr(&lk, LK_SHARED, nullptr); });
    fibers_run();
    ASSERT_EQ(hosted::fiber_channel(b), &lk);
    ASSERT_EQ(lockmgr(&lk, LK_DOWNGRADE, nullptr), 0);
    fibers_run();
    EXPECT_EQ(rb, 0);
    // One share is what remains of the body's exclusive hold, the other is the new sharer's.
    EXPECT_EQ(lk.lk_sharecount, 2);
}

// One row of the no-wait table: who holds what beforehand, the request made with LK_NOWAIT added,
// and the code it must return.
struct nowait_case {
    const char* name;
    std::vector<uint32_t> others;          // requests another process holds
    uint32_t mine_first;                   // what the requester holds first (0 none)
    uint32_t request;
    int want;
};

TEST_F(lock_fixture, no_wait_requests_fail_instead_of_sleeping) {
    const nowait_case cases[] = {
        {"exclusive vs one sharer", {LK_SHARED}, 0, LK_EXCLUSIVE, EBUSY_},
        {"exclusive vs exclusive", {LK_EXCLUSIVE}, 0, LK_EXCLUSIVE, EBUSY_},
        {"shared vs exclusive", {LK_EXCLUSIVE}, 0, LK_SHARED, EBUSY_},
        {"shared vs shared", {LK_SHARED}, 0, LK_SHARED, 0},
        {"upgrade vs another sharer", {LK_SHARED}, LK_SHARED, LK_UPGRADE, EBUSY_},
        {"upgrade alone", {}, LK_SHARED, LK_UPGRADE, 0},
        {"drain vs sharer", {LK_SHARED}, 0, LK_DRAIN, EBUSY_},
        {"drain unused", {}, 0, LK_DRAIN, 0},
    };
    for (const auto& c : cases) {
        hosted::fibers_reset();
        lock_init(&lk, 20, "testlk", 0, 0);
        // Pid 50 ends without releasing. The lock keeps its own record of the hold, so it stays
        // taken for the rest of the row.
        for (uint32_t r : c.others)
            fiber_spawn(50, [&, r] { ASSERT_EQ(lockmgr(&lk, r, nullptr), 0); });
        // The rival holds must be in place before the body asks for anything.
        fibers_run();
        if (c.mine_first) { ASSERT_EQ(lockmgr(&lk, c.mine_first, nullptr), 0) << c.name; }
        int shared_before = lk.lk_sharecount;
        EXPECT_EQ(lockmgr(&lk, c.request | LK_NOWAIT, nullptr), c.want) << c.name;
        // The count drops from 2 to 1 although the call failed, so the caller holds nothing
        // afterwards and must not release.
        if (c.request == LK_UPGRADE && c.want == EBUSY_) {
            EXPECT_EQ(lk.lk_sharecount, shared_before - 1) << "a failed upgrade gives up the shared hold";
        }
    }
}

TEST_F(lock_fixture, recursion_rules) {
    // depth is the number of exclusive levels held after the second request, and so the number of
    // releases owed. A refused request adds no level, which leaves 1 in the recursion-fails row.
    struct { const char* name; uint32_t init_flags, first, second; int want; int depth; } cases[] = {
        {"can-recurse", LK_CANRECURSE, LK_EXCLUSIVE, LK_EXCLUSIVE, 0, 2},
        {"can-recurse on the request", 0, LK_EXCLUSIVE, LK_EXCLUSIVE | LK_CANRECURSE, 0, 2},
        {"recursion fails", LK_RECURSEFAIL, LK_EXCLUSIVE, LK_EXCLUSIVE, EDEADLK_, 1},
        {"level set on the first lock", 0, LK_EXCLUSIVE | LK_SETRECURSE, LK_EXCLUSIVE, 0, 2},
    };
    for (auto& c : cases) {
        lock_init(&lk, 20, "testlk", 0, c.init_flags);
        ASSERT_EQ(lockmgr(&lk, c.first, nullptr), 0) << c.name;
        EXPECT_EQ(lockmgr(&lk, c.second, nullptr), c.want) << c.name;
        EXPECT_EQ(lk.lk_exclusivecount, c.depth) << c.name;
        for (int i = 0; i < c.depth; ++i) ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr), 0);
        EXPECT_EQ(lock_status(&lk), 0) << c.name;
        // LK_SETRECURSE on the first request lets later plain requests nest; the final release
        // must clear that level, or the next holder would inherit it.
        EXPECT_EQ(lk.lk_recurselevel, 0) << c.name;
    }
    lock_init(&lk, 20, "testlk", 0, 0);
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr), 0);
    // Without a recursion flag the caller would wait for a lock it holds itself, so the request
    // panics instead of sleeping.
    EXPECT_EQ(hosted::expect_panic([&] { (void)lockmgr(&lk, LK_EXCLUSIVE, nullptr); }),
              "lockmgr: locking against myself");
}

TEST_F(lock_fixture, inconsistent_requests_panic) {
    // held_by_other is taken by pid 50 and mine by the body, pid 1, which is why both numbers
    // appear in the first message. An upgrade with no share and one by the exclusive holder end in
    // the same message.
    struct { const char* name; uint32_t held_by_other, mine, request; const char* want; } cases[] = {
        {"release another's lock", LK_EXCLUSIVE, 0, LK_RELEASE, "lockmgr: pid 1, not exclusive lock holder 50 unlocking"},
        {"downgrade without exclusive", 0, LK_SHARED, LK_DOWNGRADE, "lockmgr: not holding exclusive lock"},
        {"upgrade without shared", 0, 0, LK_UPGRADE, "lockmgr: upgrade exclusive lock"},
        {"upgrade while exclusive", 0, LK_EXCLUSIVE, LK_UPGRADE, "lockmgr: upgrade exclusive lock"},
        {"drain against myself", 0, LK_EXCLUSIVE, LK_DRAIN, "lockmgr: draining against myself"},
        {"unknown type", 0, 0, 9, "lockmgr: unknown locktype request 9"},
        {"unknown type 0", 0, 0, 0, "lockmgr: unknown locktype request 0"},
    };
    for (auto& c : cases) {
        hosted::fibers_reset();
        lock_init(&lk, 20, "testlk", 0, 0);
        if (c.held_by_other) fiber_spawn(50, [&] { ASSERT_EQ(lockmgr(&lk, c.held_by_other, nullptr), 0); });
        fibers_run();
        if (c.mine) { ASSERT_EQ(lockmgr(&lk, c.mine, nullptr), 0) << c.name; }
        EXPECT_EQ(hosted::expect_panic([&] { (void)lockmgr(&lk, c.request, nullptr); }), c.want) << c.name;
    }
    // A request is made on behalf of a process, and -1 leaves the body without one.
    hosted::set_main_pid(-1);
    EXPECT_EQ(hosted::expect_panic([&] { (void)lockmgr(&lk, LK_SHARED, nullptr); }), "lockmgr: no context");
}

TEST_F(lock_fixture, sleep_endings) {
    // prio and timo go into lock_init(), extra is added to the request, how picks what ends the
    // sleep, and want is the code the sleeper gets back.
    struct { const char* name; int prio; int timo; uint32_t extra; int how; int want; } cases[] = {
        // how: 0 the holder releases, 1 a signal, 2 the timeout
        {"woken", 20, 0, 0, 0, 0},
        {"sleep-fail after waking", 20, 0, LK_SLEEPFAIL, 0, ENOLCK_},
        {"signal, interruptible", 20 | PCATCH, 0, 0, 1, EINTR_},
        {"timeout", 20, 5, 0, 2, ETIMEDOUT_},
    };
    for (auto& c : cases) {
        hosted::fibers_reset();
        lock_init(&lk, c.prio, "testlk", c.timo, 0);
        // The body's exclusive hold forces the fiber to sleep in each row.
        ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr), 0);
        int r = -1;
        auto f = fiber_spawn(11, [&] { r = lockmgr(&lk, LK_EXCLUSIVE | c.extra, nullptr); });
        fibers_run();
        ASSERT_EQ(hosted::fiber_channel(f), &lk) << c.name;
        EXPECT_EQ(lk.lk_waitcount, 1) << c.name;
        if (c.how == 0) { ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr), 0); }
        if (c.how == 1) { ASSERT_TRUE(hosted::fiber_interrupt(f, EINTR_)) << c.name; }
        if (c.how == 2) { ASSERT_TRUE(hosted::fiber_timeout(f)) << c.name; }
        EXPECT_EQ(hosted::fiber_timeout_ticks(f), c.timo) << c.name;
        fibers_run();
        // With LK_SLEEPFAIL the request fails after the sleep even though the lock has become
        // free, so the caller has to start over.
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_EQ(lk.lk_waitcount, 0) << c.name;
        EXPECT_EQ(lk.lk_flags & LK_WANT_EXCL, 0) << c.name;
        // The holder is pid 11 if the request was granted, nobody if the body released but the
        // request still failed, and otherwise pid 1, which never let go.
        EXPECT_EQ(lk.lk_lockholder, c.want == 0 ? 11 : c.how == 0 ? LK_NOPROC : 1) << c.name;
    }
    // Without the signal flag a signal does not end the sleep.
    hosted::fibers_reset();
    lock_init(&lk, 20, "testlk", 0, 0);
    ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr), 0);
    auto f = fiber_spawn(11, [&] { (void)lockmgr(&lk, LK_SHARED, nullptr); });
    fibers_run();
    EXPECT_FALSE(hosted::fiber_interrupt(f, EINTR_));
}

TEST_F(lock_fixture, interrupted_exclusive_request_lets_blocked_sharers_on) {
    // PCATCH is needed for the signal further down to end the exclusive request's sleep.
    lock_init(&lk, 20 | PCATCH, "testlk", 0, 0);
    int rs = -1, rx = -1;
    auto holder = fiber_spawn(10, [&] { ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr), 0); });
    fibers_run();
    auto x = fiber_spawn(11, [&] { rx = lockmgr(&lk, LK_EXCLUSIVE, nullptr); });
    fibers_run();                               // waits for the sharer with WANT_EXCL set
    // The lock is just shared at this point, so this request would fit; it waits because a pending
    // exclusive request goes first, which keeps a stream of sharers from starving it.
    auto s = fiber_spawn(12, [&] { rs = lockmgr(&lk, LK_SHARED, nullptr); });
    fibers_run();                               // held back by WANT_EXCL
    ASSERT_EQ(hosted::fiber_channel(s), &lk);
    ASSERT_TRUE(hosted::fiber_interrupt(x, EINTR_));
    fibers_run();
    EXPECT_EQ(rx, EINTR_);
    EXPECT_EQ(rs, 0) << "the sharer was woken when the exclusive request gave up";
    // The shares belong to pid 10, which ended without releasing, and pid 12.
    EXPECT_EQ(lk.lk_sharecount, 2);
    (void)holder;
}

TEST_F(lock_fixture, drain_waits_for_users_then_leaves_the_lock_drained) {
    // Both rounds drain the same way and differ in the final release, with and without
    // LK_REENABLE.
    for (bool reenable : {false, true}) {
        hosted::fibers_reset();
        lock_init(&lk, 20, "testlk", 0, 0);
        ASSERT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr), 0);
        int rw = -1, rd = -1;
        int waiter_gate;
        auto w = fiber_spawn(11, [&] {
            rw = lockmgr(&lk, LK_SHARED, nullptr);
            park(&waiter_gate);
            ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr), 0);
        });
        auto d = fiber_spawn(12, [&] { rd = lockmgr(&lk, LK_DRAIN, nullptr); });
        fibers_run();
        EXPECT_EQ(hosted::fiber_channel(w), &lk);
        // The drainer sleeps on the address of the flags and ordinary waiters on the lock itself,
        // so waking one group does not wake the other.
        EXPECT_EQ(hosted::fiber_channel(d), &lk.lk_flags);
        EXPECT_TRUE(lk.lk_flags & LK_WAITDRAIN);
        // Frees the lock for the waiting sharer. The drain must still wait, since it needs the
        // lock to have no holder and no waiter.
        ASSERT_EQ(lockmgr(&lk, LK_RELEASE, nullptr), 0);
        fibers_run();
        EXPECT_EQ(rw, 0);
        EXPECT_EQ(hosted::fiber_channel(d), &lk.lk_flags) << "the sharer still uses it";
        open_gate(&waiter_gate);
        fibers_run();
        EXPECT_EQ(rd, 0);
        EXPECT_EQ(lk.lk_lockholder, 12);
        EXPECT_TRUE(lk.lk_flags & LK_DRAINING);
        EXPECT_FALSE(lk.lk_flags & LK_WAITDRAIN);
        // The drained lock is held in the name of pid 12, whose first fiber has ended, so a second
        // fiber with the same pid has to release it.
        fiber_spawn(12, [&] { ASSERT_EQ(lockmgr(&lk, LK_RELEASE | (reenable ? LK_REENABLE : 0), nullptr), 0); });
        fibers_run();
        // The release turns LK_DRAINING into LK_DRAINED, which marks the lock as finished, unless
        // LK_REENABLE puts it back into normal use.
        EXPECT_EQ(bool(lk.lk_flags & LK_DRAINED), !reenable) << reenable;
        EXPECT_FALSE(lk.lk_flags & LK_DRAINING);
        EXPECT_EQ(lock_status(&lk), 0);
    }
}

// Unlike LK_UPGRADE, which queues behind a pending upgrade, LK_EXCLUPGRADE returns an error. It
// still costs the caller its share, and that is what lets the first upgrader in.
TEST_F(lock_fixture, exclusive_upgrade_fails_when_an_upgrade_is_pending) {
    int ra = -1, rb = -1;
    auto a = fiber_spawn(10, [&] {
        ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr), 0);
        hosted::fiber_yield();
        ra = lockmgr(&lk, LK_UPGRADE, nullptr);
    });
    fiber_spawn(11, [&] {
        ASSERT_EQ(lockmgr(&lk, LK_SHARED, nullptr), 0);
        hosted::fiber_yield();
        // The second yield makes sure pid 10 has its upgrade pending before this fiber asks.
        hosted::fiber_yield();
        rb = lockmgr(&lk, LK_EXCLUPGRADE, nullptr);
    });
    fibers_run();
    EXPECT_EQ(rb, EBUSY_);
    EXPECT_EQ(ra, 0) << "the pending upgrade was woken when the last sharer gave up";
    EXPECT_EQ(lk.lk_lockholder, 10);
    EXPECT_EQ(lk.lk_sharecount, 0);
    EXPECT_EQ(hosted::fiber_state_of(a), fiber_state::done);
}

TEST_F(lock_fixture, spin_lock_and_status_text) {
    lock sl;
    // The priority 20 and timeout 7 passed in are dropped, because a spin lock does not sleep.
    lock_init(&sl, 20, "spinlk", 7, LK_SPIN);
    EXPECT_EQ(sl.lk_prio, 0);
    EXPECT_EQ(sl.lk_timo, 0);
    uint32_t level = cpl;
    ASSERT_EQ(lockmgr(&sl, LK_EXCLUSIVE, nullptr), 0);
    EXPECT_EQ(cpl, level) << "level restored after the call";
    // A spin lock records the processor number as its holder, where a sleeping lock records the
    // pid.
    EXPECT_EQ(sl.lk_lockholder, 0) << "processor 0";
    hosted::console_clear();
    lockmgr_printinfo(&sl);
    EXPECT_EQ(hosted::console_text(), " lock type spinlk: EXCL (count 1) by processor 0");
    ASSERT_EQ(lockmgr(&sl, LK_RELEASE, nullptr), 0);
    EXPECT_EQ(lock_status(&sl), 0);

    struct { uint32_t req; const char* want; } texts[] = {
        {0, " not locked"},
        {LK_SHARED, " lock type testlk: SHARED (count 1)"},
        {LK_EXCLUSIVE, " lock type testlk: EXCL (count 1) by pid 1"},
    };
    for (auto& t : texts) {
        lock_init(&lk, 20, "testlk", 0, 0);
        if (t.req) { ASSERT_EQ(lockmgr(&lk, t.req, nullptr), 0); }
        hosted::console_clear();
        lockmgr_printinfo(&lk);
        EXPECT_EQ(hosted::console_text(), t.want);
    }
    // Adds a sleeping sharer behind the exclusive hold left by the last row, to get the pending
    // count into the text.
    fiber_spawn(11, [&] { (void)lockmgr(&lk, LK_SHARED, nullptr); });
    fibers_run();
    hosted::console_clear();
    lockmgr_printinfo(&lk);
    EXPECT_EQ(hosted::console_text(), " lock type testlk: EXCL (count 1) by pid 1 with 1 pending");

    // Returns the number of exclusive levels given up, here one.
    EXPECT_EQ(lock_release_all(&lk), 1);
    EXPECT_EQ(lock_status(&lk), 0);
    // Takes three levels in a single call; as checked below, no process is named as the holder.
    lock_acquire_count(&lk, 3);
    EXPECT_EQ(lk.lk_exclusivecount, 3);
    EXPECT_EQ(lk.lk_lockholder, LK_NOPROC);
}
}  // namespace
