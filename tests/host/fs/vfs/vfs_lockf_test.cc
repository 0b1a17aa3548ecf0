// Advisory record locks: argument checks, coexisting shared locks, conflicts without waiting,
// splitting and trimming of an owner's own locks, locks to the end of the file, waiting,
// interrupted waits and deadlock between two processes.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include <tuple>

#include "fs/vfs/lockf.h"
#include "include/sys/fcntl.h"

namespace {

using range = std::tuple<void*, int, int64_t, int64_t>;    // owner, type, start, end

struct lock_file {
    lockf* head = nullptr;
    int64_t size = 1000;

    int request(void* owner, int op, int16_t type, int64_t start, int64_t len,
                int flags = F_POSIX, int16_t whence = 0, flock* out = nullptr) {
        flock fl{start, len, 0, type, whence};
        vop_advlock_args a{&vop_advlock_desc, nullptr, owner, op, &fl, flags};
        int e = lf_advlock(&a, &head, size);
        if (out) *out = fl;
        return e;
    }
    std::vector<range> ranges() const {
        std::vector<range> r;
        for (lockf* lf = head; lf != nullptr; lf = lf->lf_next)
            r.emplace_back(lf->lf_id, lf->lf_type, lf->lf_start, lf->lf_end);
        return r;
    }
    ~lock_file() {
        while (lockf* lf = head) {
            head = lf->lf_next;
            free(lf, M_LOCKF);
        }
    }
};

int owner_a, owner_b, owner_c;             // flock-style owners: only their addresses count

TEST(vfs_lockf, bad_requests_are_refused_and_testing_an_unlocked_file_allocates_nothing) {
    hosted::vfs_env env;
    lock_file f;
    struct bad_case { const char* name; int op; int64_t start, len; int16_t whence; int16_t type; };
    const bad_case bad[] = {
        {"unknown origin", F_SETLK, 0, 10, 3, F_WRLCK},
        {"negative start", F_SETLK, -1, 10, 0, F_WRLCK},
        {"negative start from the end", F_SETLK, -1001, 10, 2, F_WRLCK},
        {"negative length", F_SETLK, 10, -5, 0, F_WRLCK},
        {"range past the largest offset", F_SETLK, INT64_MAX - 5, 10, 0, F_WRLCK},
        {"another operation", F_SETLKW, 0, 10, 0, F_WRLCK},
        {"set with no lock type", F_SETLK, 0, 10, 0, F_UNLCK},
    };
    for (const auto& c : bad)
        EXPECT_EQ(f.request(&owner_a, c.op, c.type, c.start, c.len, F_FLOCK, c.whence), 22) << c.name;
    EXPECT_EQ(f.head, nullptr);

    flock out;
    EXPECT_EQ(f.request(&owner_a, F_GETLK, F_WRLCK, 0, 0, F_FLOCK, 0, &out), 0);
    EXPECT_EQ(out.l_type, F_UNLCK);
    EXPECT_EQ(f.head, nullptr);

    // From the end of the file: start 1000 - 10.
    ASSERT_EQ(f.request(&owner_a, F_SETLK, F_WRLCK, -10, 5, F_FLOCK, 2), 0);
    EXPECT_EQ(f.ranges(), (std::vector<range>{{&owner_a, F_WRLCK, 990, 994}}));
}

TEST(vfs_lockf, shared_locks_coexist_an_exclusive_one_conflicts_and_length_0_reaches_any_offset) {
    hosted::vfs_env env;
    lock_file f;
    ASSERT_EQ(f.request(&owner_a, F_SETLK, F_RDLCK, 0, 100, F_FLOCK), 0);
    ASSERT_EQ(f.request(&owner_b, F_SETLK, F_RDLCK, 0, 100, F_FLOCK), 0);
    EXPECT_EQ(f.request(&owner_c, F_SETLK, F_WRLCK, 50, 1, F_FLOCK), 35);
    EXPECT_EQ(f.request(&owner_c, F_SETLK, F_WRLCK, 100, 1, F_FLOCK), 0) << "just past the shared range";
    flock out;
    ASSERT_EQ(f.request(&owner_c, F_GETLK, F_WRLCK, 0, 10, F_FLOCK, 0, &out), 0);
    EXPECT_EQ(out.l_type, F_RDLCK);
    EXPECT_EQ(out.l_start, 0);
    EXPECT_EQ(out.l_len, 100);
    EXPECT_EQ(out.l_pid, -1) << "a flock-style owner has no process";

    // A lock of length 0 covers every later offset, also far beyond the current size.
    lock_file g;
    ASSERT_EQ(g.request(&owner_a, F_SETLK, F_WRLCK, 500, 0, F_FLOCK), 0);
    EXPECT_EQ(g.request(&owner_b, F_SETLK, F_RDLCK, int64_t{1} << 40, 1, F_FLOCK), 35);
    EXPECT_EQ(g.request(&owner_b, F_SETLK, F_RDLCK, 0, 500, F_FLOCK), 0);
    ASSERT_EQ(g.request(&owner_b, F_GETLK, F_RDLCK, 600, 1, F_FLOCK, 0, &out), 0);
    EXPECT_EQ(out.l_type, F_WRLCK);
    EXPECT_EQ(out.l_len, 0) << "to the end of the file";
}

TEST(vfs_lockf, an_owners_locks_are_split_trimmed_and_replaced) {
    hosted::vfs_env env;
    void* a = &owner_a;
    struct step { int op; int16_t type; int64_t start, len; std::vector<range> want; };
    const step steps[] = {
        {F_SETLK, F_WRLCK, 0, 100, {{a, F_WRLCK, 0, 99}}},
        // Same type, overlapping the end: trimmed, not merged.
        {F_SETLK, F_WRLCK, 50, 100, {{a, F_WRLCK, 0, 49}, {a, F_WRLCK, 50, 149}}},
        // Clearing across the two.
        {F_UNLCK, F_UNLCK, 40, 20, {{a, F_WRLCK, 0, 39}, {a, F_WRLCK, 60, 149}}},
        // A shared lock inside an exclusive one splits it in three.
        {F_SETLK, F_RDLCK, 80, 10, {{a, F_WRLCK, 0, 39}, {a, F_WRLCK, 60, 79}, {a, F_RDLCK, 80, 89},
                                    {a, F_WRLCK, 90, 149}}},
        // Clearing the middle of a lock leaves two.
        {F_UNLCK, F_UNLCK, 10, 10, {{a, F_WRLCK, 0, 9}, {a, F_WRLCK, 20, 39}, {a, F_WRLCK, 60, 79},
                                    {a, F_RDLCK, 80, 89}, {a, F_WRLCK, 90, 149}}},
        // Covering several locks replaces them with one.
        {F_SETLK, F_RDLCK, 15, 100, {{a, F_WRLCK, 0, 9}, {a, F_RDLCK, 15, 114}, {a, F_WRLCK, 115, 149}}},
        // Same start, other type: the request goes first.
        {F_SETLK, F_WRLCK, 15, 5, {{a, F_WRLCK, 0, 9}, {a, F_WRLCK, 15, 19}, {a, F_RDLCK, 20, 114},
                                   {a, F_WRLCK, 115, 149}}},
        // To the end of the file over everything from 5 on.
        {F_SETLK, F_RDLCK, 5, 0, {{a, F_WRLCK, 0, 4}, {a, F_RDLCK, 5, -1}}},
        {F_UNLCK, F_UNLCK, 0, 0, {}},
    };
    lock_file f;
    int n = 0;
    for (const auto& s : steps) {
        ASSERT_EQ(f.request(a, s.op, s.type, s.start, s.len, F_FLOCK), 0) << n;
        EXPECT_EQ(f.ranges(), s.want) << "step " << n;
        ++n;
    }
}

TEST(vfs_lockf, a_waiter_is_granted_after_the_release_interrupted_waits_leave_and_a_cycle_gives_11) {
    hosted::vfs_env env;
    hosted::fibers_reset();
    lock_file f;
    int got_a = -1, got_b = -1, got_c = -1;
    proc *pa = nullptr, *pb = nullptr;
    auto fa = hosted::fiber_spawn(10, [&] {
        pa = curproc;
        ASSERT_EQ(f.request(pa, F_SETLK, F_WRLCK, 0, 10), 0);          // X
        hosted::fiber_yield();
        got_a = f.request(pa, F_SETLK, F_WRLCK, 10, 10, F_POSIX | F_WAIT);   // Y, B's
    });
    auto fb = hosted::fiber_spawn(11, [&] {
        pb = curproc;
        ASSERT_EQ(f.request(pb, F_SETLK, F_WRLCK, 10, 10), 0);         // Y
        hosted::fiber_yield();
        hosted::fiber_yield();
        got_b = f.request(pb, F_SETLK, F_WRLCK, 0, 10, F_POSIX | F_WAIT);    // X, A's: a cycle
    });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(fa), "lockf");
    EXPECT_EQ(hosted::fiber_priority(fa), 40 | PCATCH);
    EXPECT_EQ(got_b, 11);
    EXPECT_EQ(hosted::fiber_state_of(fb), hosted::fiber_state::done);

    // A third process waits for X with a shared request and is interrupted.
    auto fc = hosted::fiber_spawn(12, [&] {
        got_c = f.request(curproc, F_SETLK, F_RDLCK, 5, 1, F_POSIX | F_WAIT);
    });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_priority(fc), 36 | PCATCH);
    ASSERT_TRUE(hosted::fiber_interrupt(fc, 4));
    hosted::fibers_run();
    EXPECT_EQ(got_c, 4);
    EXPECT_EQ(f.head->lf_blkhd.first, nullptr) << "the interrupted request left X's queue";

    // B releases Y: A is woken and granted it.
    ASSERT_EQ(f.request(pb, F_UNLCK, F_UNLCK, 10, 10), 0);
    hosted::fibers_run();
    EXPECT_EQ(got_a, 0);
    EXPECT_EQ(f.ranges(), (std::vector<range>{{pa, F_WRLCK, 0, 9}, {pa, F_WRLCK, 10, 19}}));
    flock out;
    ASSERT_EQ(f.request(pb, F_GETLK, F_WRLCK, 0, 0, F_POSIX, 0, &out), 0);
    EXPECT_EQ(out.l_pid, 10);
    hosted::fibers_reset();
}

}  // namespace
