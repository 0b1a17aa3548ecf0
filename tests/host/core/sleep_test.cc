// The context rules the sleep and scheduler entry points check: a sleep, or an allocation
// that may sleep, inside a hardware interrupt handler stops the system; routines that expect
// the clock level refuse to run below it.
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_synch.h"
#include "core/malloc.h"
#include "core/sleep.h"

using ::testing::HasSubstr;

namespace {
// Runs sleep, allocation and wakeup calls inside a modelled hardware interrupt or at a chosen
// priority level, and checks the panic text each one produces. A test stores a body in
// handler_body, establishes run_handler_body on an interrupt line and raises that line, so the
// body executes in handler context. The channel variable only lends its address as something to
// sleep on or wake. The fixture resets the interrupt model around each test, so handlers have to
// be established again every time.
int chan;
// A plain function pointer, so a body must be a lambda without captures. It has to be set before a
// line is raised, because run_handler_body calls it without a null check.
void (*handler_body)();
int run_handler_body(void*) {
    handler_body();
    return 1;
}

struct context_rules : ::testing::Test {
    void SetUp() override {
        if (kmem_map == nullptr) kmem_map_init();  // malloc's pages from the hosted source
        hosted::ports_reset();
        hosted::intr_reset(0);
    }
    void TearDown() override {
        hosted::intr_reset(0);
        // One case sets cold, and while it is set timed_sleep returns at once; left set, it would
        // hide the assertion from later tests.
        cold = 0;
    }
};

TEST_F(context_rules, what_may_sleep_refuses_a_hardware_interrupt_handler) {
    struct handler_case { const char* name; void (*body)(); bool cold; bool trips; };
    const handler_case cases[] = {
        {"timed_sleep", [] { (void)timed_sleep(&chan, PWAIT, "intr", 0, nullptr); }, false, true},
        {"timed_sleep while cold returns at once", [] { (void)timed_sleep(&chan, PWAIT, "intr", 0, nullptr); },
         true, false},
        {"malloc that may wait", [] { free(malloc(32, M_TEMP, 0), M_TEMP); }, false, true},
        {"malloc without waiting", [] { free(malloc(32, M_TEMP, M_NOWAIT), M_TEMP); }, false, false},
        {"wakeup", [] { wakeup(&chan); }, false, false},
        {"yield_cpu", [] { yield_cpu(); }, false, true},
    };
    for (const handler_case& c : cases) {
        // A tripped assertion leaves the handler half way through, so each case starts from a
        // reset model and establishes its handler again.
        hosted::intr_reset(0);
        isa_intr_establish(nullptr, 14, IST_EDGE, IPL_BIO, run_handler_body, nullptr);
        handler_body = c.body;
        cold = c.cold;
        // A body that finishes yields the text "<no panic>", so one string serves both the
        // tripping and the passing cases.
        std::string text = hosted::expect_panic([] { hosted::intr_raise_line(14); });
        if (c.trips) {
            EXPECT_THAT(text, HasSubstr("assertion \"assert_may_sleep: not in an interrupt handler\" failed"))
                << c.name;
        } else {
            EXPECT_EQ(text, "<no panic>") << c.name;
        }
    }
}

TEST_F(context_rules, clock_level_routines_refuse_a_lower_level) {
    struct level_case { const char* name; int level; bool trips; };
    const level_case cases[] = {
        {"level none", IPL_NONE, true},
        {"soft clock", IPL_SOFTCLOCK, true},
        {"block I/O", IPL_BIO, true},
        {"clock", IPL_CLOCK, false},
        {"high", IPL_HIGH, false},
    };
    // Both lines share one handler function and differ in their level, so the two checks at the
    // end depend on the level alone.
    isa_intr_establish(nullptr, 0, IST_PULSE, IPL_CLOCK, run_handler_body, nullptr);
    isa_intr_establish(nullptr, 14, IST_EDGE, IPL_BIO, run_handler_body, nullptr);
    for (const level_case& c : cases) {
        std::string text = hosted::expect_panic([&] {
            spl_guard s(c.level);
            wakeup_channel(&chan);
        });
        if (c.trips) {
            EXPECT_THAT(text, HasSubstr("\"spl_assert: the level is held\" failed: file \"")) << c.name;
            EXPECT_THAT(text, HasSubstr("kern_synch.cc")) << c.name << ": names the caller";
        } else {
            EXPECT_EQ(text, "<no panic>") << c.name;
        }
        // Cleared by hand, so that a case that ended in a panic cannot hand its level on to the
        // next.
        cpl = 0;
    }
    // The clock interrupt's handler holds the clock level; a disk handler does not.
    handler_body = [] { wakeup_channel(&chan); };
    EXPECT_EQ(hosted::expect_panic([] { hosted::intr_raise_line(0); }), "<no panic>");
    EXPECT_THAT(hosted::expect_panic([] { hosted::intr_raise_line(14); }), HasSubstr("spl_assert"));
}
}  // namespace
