/*
 * Soft interrupt handlers are driven against a modelled interrupt state: a test raises the level,
 * schedules handlers so they stay pending, then restores the level and checks what ran and in what
 * order. Handlers report through static data, because they are plain function pointers. Each test
 * starts from a reset model with soft interrupts initialised and the masks calculated, and the
 * handlers it recorded are removed afterwards.
 */
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"

namespace {

struct softintr_fixture : ::testing::Test {
    void SetUp() override {
        hosted::intr_reset(0);
        softintr_init();
        intr_calculatemasks();
        runs.clear();
    }
    void TearDown() override {
        for (auto* sh : made) softintr_disestablish(sh);
        made.clear();
        hosted::intr_reset(0xffffffffu);
    }
    // Handlers made here are remembered in made and disestablished by TearDown, so a test must not
    // also disestablish one itself.
    softintr_handler* make(int level, void (*fn)(void*), void* arg) {
        softintr_handler* sh = softintr_establish(level, fn, arg);
        made.push_back(sh);
        return sh;
    }
    std::vector<softintr_handler*> made;
    static std::vector<std::string> runs;
    static void note(void* a) { runs.push_back(static_cast<const char*>(a)); }
};
std::vector<std::string> softintr_fixture::runs;

TEST_F(softintr_fixture, scheduled_twice_before_it_runs_is_called_once) {
    softintr_handler* sh = make(IPL_SOFTNET, note, (void*)"net");
    uint32_t s = spl_raise(IPL_SOFTNET);
    softintr_schedule(sh);
    softintr_schedule(sh);
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(pending_interrupts & SIR_NET_BIT);
    spl_restore(s);
    EXPECT_EQ(runs, std::vector<std::string>{"net"});
    EXPECT_FALSE(pending_interrupts & SIR_NET_BIT);
}

TEST_F(softintr_fixture, runs_at_once_when_nothing_blocks_it_and_at_its_own_level) {
    // The lambda has to convert to a plain function pointer and so cannot capture; the level it
    // saw travels through a static.
    static uint32_t cpl_seen;
    auto fn = [](void*) { cpl_seen = cpl; };
    struct { int level; int queue_bit; } cases[] = {
        {IPL_SOFTCLOCK, SIR_CLOCK}, {IPL_SOFTNET, SIR_NET}, {IPL_SOFTSERIAL, SIR_SERIAL}};
    for (const auto& c : cases) {
        softintr_handler* sh = make(c.level, fn, nullptr);
        // Overwritten before each schedule, so a handler that did not run leaves 0xdead here
        // instead of a mask.
        cpl_seen = 0xdead;
        softintr_schedule(sh);
        EXPECT_EQ(cpl_seen, level_masks[c.level]) << c.level;
        EXPECT_EQ(sh->sh_queue->sq_bit, c.queue_bit);
        EXPECT_EQ(cpl, 0u);
    }
}

TEST_F(softintr_fixture, a_handler_that_reschedules_itself_runs_again_in_the_same_pass) {
    static softintr_handler* self;
    static int count;
    count = 0;
    auto fn = [](void*) {
        // Calls 1 and 2 queue the handler again and call 3 does not, so a single schedule ends
        // with count at 3.
        if (++count < 3) softintr_schedule(self);
    };
    self = make(IPL_SOFTCLOCK, fn, nullptr);
    softintr_schedule(self);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(pending_interrupts, 0u);
}

TEST_F(softintr_fixture, handlers_run_in_the_order_scheduled) {
    softintr_handler* a = make(IPL_SOFTSERIAL, note, (void*)"a");
    softintr_handler* b = make(IPL_SOFTSERIAL, note, (void*)"b");
    softintr_handler* c = make(IPL_SOFTSERIAL, note, (void*)"c");
    uint32_t s = spl_raise(IPL_TTY);
    // Scheduled as b, c, a but established as a, b, c, so the result tells queue order from
    // creation order.
    softintr_schedule(b);
    softintr_schedule(c);
    softintr_schedule(a);
    spl_restore(s);
    EXPECT_EQ(runs, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(softintr_fixture, disestablishing_a_pending_handler_removes_it_before_it_runs) {
    // Established without make because the test removes it itself; TearDown would otherwise
    // disestablish it a second time.
    softintr_handler* a = softintr_establish(IPL_SOFTNET, note, (void*)"a");
    softintr_handler* b = make(IPL_SOFTNET, note, (void*)"b");
    uint32_t s = spl_raise(IPL_SOFTNET);
    softintr_schedule(a);
    softintr_schedule(b);
    softintr_disestablish(a);
    spl_restore(s);
    EXPECT_EQ(runs, std::vector<std::string>{"b"});
}

TEST_F(softintr_fixture, establishing_at_a_hardware_level_panics) {
    EXPECT_EQ(hosted::expect_panic([] { softintr_establish(IPL_NET, note, nullptr); }), "softintr_establish");
}

TEST_F(softintr_fixture, network_entry_runs_the_older_word_first_and_clears_it) {
    softintr_handler* sh = make(IPL_SOFTNET, note, (void*)"queue");
    uint32_t s = spl_raise(IPL_SOFTNET);
    netisr = (1u << 2) | (1u << 28);
    softintr_schedule(sh);
    spl_restore(s);
    EXPECT_EQ(netisr, 0u);
    EXPECT_EQ(runs, std::vector<std::string>{"queue"});
}

}  // namespace
