// Buffer completion: what biodone does for each kind of buffer.
#include "tests/host/support/hosted.h"
#include "tests/host/support/fibers.h"

#include "core/sleep.h"
#include "fs/vfs/buf.h"

namespace {
std::vector<std::string> calls;
void record_iodone(buf*) { calls.push_back("iodone"); }
}  // namespace

// The buffer cache's routines biodone hands a buffer to, recorded.
void vwakeup(buf*) { calls.push_back("vwakeup"); }
void brelse(buf*) { calls.push_back("brelse"); }

namespace {
TEST(biodone, each_kind_of_buffer) {
    struct done_case { const char* name; uint32_t flags; std::vector<std::string> want; uint32_t cleared; };
    const done_case cases[] = {
        {"read with a completion routine", B_READ | B_CALL, {"iodone"}, B_CALL},
        {"write with a completion routine", B_CALL, {"vwakeup", "iodone"}, B_CALL},
        {"asynchronous read", B_READ | B_ASYNC, {"brelse"}, 0},
        {"asynchronous write", B_ASYNC, {"vwakeup", "brelse"}, 0},
        {"synchronous read", B_READ | B_WANTED, {}, B_WANTED},
    };
    for (const done_case& c : cases) {
        calls.clear();
        buf b{};
        b.b_flags = c.flags | B_BUSY;
        b.b_iodone = record_iodone;
        biodone(&b);
        EXPECT_EQ(calls, c.want) << c.name;
        EXPECT_EQ(b.b_flags, (c.flags | B_BUSY | B_DONE) & ~c.cleared) << c.name;
    }
}

TEST(biodone, wakes_the_sleeper_of_a_synchronous_buffer) {
    hosted::fibers_reset();
    buf b{};
    b.b_flags = B_READ | B_BUSY;
    bool done_seen = false;
    auto f = hosted::fiber_spawn(10, [&] {
        while (!(b.b_flags & B_DONE)) (void)timed_sleep(&b, PRIBIO, "biowait", 0, nullptr);
        done_seen = true;
    });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_channel(f), &b);
    biodone(&b);
    hosted::fibers_run();
    EXPECT_TRUE(done_seen);
    hosted::fibers_reset();
}

TEST(biodone, a_buffer_done_twice_stops_the_system) {
    buf b{};
    b.b_flags = B_READ | B_CALL;
    b.b_iodone = record_iodone;
    biodone(&b);
    EXPECT_EQ(hosted::expect_panic([&] { biodone(&b); }), "biodone already");
}
}  // namespace
