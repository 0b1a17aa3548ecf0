/*
 * Drives the interrupt code through a hosted model of the interrupt controller and checks masks,
 * deferral, sharing, allocation and controller programming. Handlers are established first, which
 * recalculates the masks; hosted::intr_raise_line then delivers a line, and spl_raise and
 * spl_restore decide whether its handler runs at once or later. Most tests give the handlers a
 * name as argument, and the fixture's static list collects the names in call order. The interrupt
 * state is global, so the fixture resets it before and after each test.
 */
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"

namespace {

// The software interrupt bits share one word with the 16 hardware lines, which take the low half.
constexpr uint32_t SOFT_ALL = SIR_SERIAL_BIT | SIR_NET_BIT | SIR_CLOCK_BIT;

struct intr_fixture : ::testing::Test {
    void SetUp() override {
        hosted::ports_reset();
        hosted::intr_reset(0);
        softintr_init();
        calls.clear();
    }
    void TearDown() override { hosted::intr_reset(0xffffffffu); }
    // Static because handlers are plain function pointers and cannot reach the fixture object. It
    // outlives a test, hence the clearing in SetUp.
    static std::vector<std::string> calls;
    // Takes its argument as a C string, so a line whose handler was established with a null
    // argument must not be raised with it.
    static int record(void* arg) {
        calls.push_back(static_cast<const char*>(arg));
        return 1;
    }
};
std::vector<std::string> intr_fixture::calls;

TEST_F(intr_fixture, level_masks_follow_the_established_handlers) {
    // Keyboard at tty (3), a network card at net (5), a disk at bio (6), the FPU at none (9).
    isa_intr_establish(nullptr, 1, IST_EDGE, IPL_TTY, record, (void*)"kbd");
    isa_intr_establish(nullptr, 11, IST_LEVEL, IPL_NET, record, (void*)"net");
    isa_intr_establish(nullptr, 14, IST_EDGE, IPL_BIO, record, (void*)"disk");
    isa_intr_establish(nullptr, 13, IST_EDGE, IPL_NONE, record, (void*)"npx");
    const uint32_t used = (1u << 1) | (1u << 11) | (1u << 14) | (1u << 13);
    const uint32_t free_lines = ~used & 0xffffu;
    // A lower level number blocks more. Each mask below is the one before it plus the lines or
    // software bit of its own level, and free lines are blocked from bio onward. By tty this
    // reaches 0xdfff, every line except 13.
    const uint32_t bio = free_lines | (1u << 14) | SIR_NET_BIT | SIR_CLOCK_BIT;
    const uint32_t net = bio | (1u << 11);
    const uint32_t softserial = net | SIR_SERIAL_BIT;
    const uint32_t tty = softserial | free_lines | (1u << 1);
    struct { int level; uint32_t want; } cases[] = {
        {IPL_NONE, 0},
        {IPL_SOFTCLOCK, SIR_CLOCK_BIT},
        {IPL_SOFTNET, SIR_NET_BIT | SIR_CLOCK_BIT},
        {IPL_BIO, bio},
        {IPL_NET, net},
        {IPL_SOFTSERIAL, softserial},
        {IPL_TTY, tty},
        {2, tty},                          // no lines of its own: level 3 plus the free lines
        {IPL_CLOCK, tty},
        {IPL_HIGH, tty},
    };
    for (const auto& c : cases) EXPECT_EQ(level_masks[c.level], c.want) << "level " << c.level;
    // A level-9 handler's line is in no level mask, and its line mask is itself and bit 28.
    for (int level = 0; level < NIPL; ++level) EXPECT_FALSE(level_masks[level] & (1u << 13));
    // A line's mask is what is blocked while its handler runs: at least the line itself, so that
    // it cannot interrupt itself, and the bit that marks a hardware handler.
    EXPECT_EQ(line_masks[13], (1u << 13) | CPL_IN_HW_HANDLER);
    EXPECT_EQ(line_masks[11], net | (1u << 11) | CPL_IN_HW_HANDLER);
    EXPECT_EQ(line_masks[1], tty | CPL_IN_HW_HANDLER);
    // Lines in use are open at the controller, the cascade line too since 11-14 are slaves.
    EXPECT_EQ(icu_mask_image, ~(used | (1u << IRQ_SLAVE)) & 0xffffu);
    EXPECT_EQ(hosted::icu_written_mask(), icu_mask_image);
}

TEST_F(intr_fixture, level_masks_with_no_handlers_block_every_line_below_soft_serial) {
    // Called directly because no handler is established here to trigger the calculation.
    intr_calculatemasks();
    EXPECT_EQ(level_masks[IPL_BIO], 0xffffu | SIR_NET_BIT | SIR_CLOCK_BIT);
    EXPECT_EQ(level_masks[IPL_SOFTSERIAL], 0xffffu | SOFT_ALL);
    EXPECT_EQ(level_masks[IPL_HIGH], 0xffffu | SOFT_ALL);
    EXPECT_EQ(icu_mask_image, 0xffffu);
}

TEST_F(intr_fixture, blocked_line_runs_once_when_the_level_drops_and_stays_masked_meanwhile) {
    isa_intr_establish(nullptr, 5, IST_EDGE, IPL_NET, record, (void*)"net");
    uint32_t s = spl_raise(IPL_BIO);       // bio includes net's line? no: net is below bio
    // The line is established at net, which bio does not block, so the handler runs inside this
    // call.
    hosted::intr_raise_line(5);
    EXPECT_EQ(calls.size(), 1u) << "bio does not block a net line";
    spl_restore(s);

    calls.clear();
    s = spl_raise(IPL_NET);
    hosted::intr_raise_line(5);
    // The second raise finds the line already pending and masked, so the two together give a
    // single handler run once the level drops.
    hosted::intr_raise_line(5);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(pending_interrupts & (1u << 5));
    EXPECT_TRUE(hosted::icu_written_mask() & (1u << 5)) << "masked at the controller while pending";
    spl_restore(s);
    EXPECT_EQ(calls, std::vector<std::string>{"net"});
    EXPECT_FALSE(pending_interrupts & (1u << 5));
    EXPECT_FALSE(hosted::icu_written_mask() & (1u << 5));
    EXPECT_EQ(cpl, s);
    EXPECT_EQ(intr_counters[5], 2u);
}

TEST_F(intr_fixture, pending_sources_run_lowest_bit_first_and_soft_ones_after_lines) {
    std::vector<std::string> order;
    // Lambdas converted to handler pointers cannot capture, so they reach the local list through a
    // static pointer. It is valid only until this test returns.
    static std::vector<std::string>* out;
    out = &order;
    auto soft = [](void* a) { out->push_back(static_cast<const char*>(a)); };
    auto hard = [](void* a) { out->push_back(static_cast<const char*>(a)); return 1; };
    isa_intr_establish(nullptr, 9, IST_LEVEL, IPL_BIO, hard, (void*)"irq9");
    isa_intr_establish(nullptr, 3, IST_EDGE, IPL_TTY, hard, (void*)"irq3");
    softintr_handler* sh = softintr_establish(IPL_SOFTCLOCK, soft, (void*)"softclock");
    // Blocks all three sources, so that they become pending in an order (software, 9, 3) different
    // from the one they must run in.
    uint32_t s = spl_raise(IPL_HIGH);
    softintr_schedule(sh);
    hosted::intr_raise_line(9);
    hosted::intr_raise_line(3);
    EXPECT_TRUE(order.empty());
    spl_restore(s);
    EXPECT_EQ(order, (std::vector<std::string>{"irq3", "irq9", "softclock"}));
    softintr_disestablish(sh);
}

TEST_F(intr_fixture, handler_argument_or_frame_and_call_counts) {
    // Static for the same reason, since a lambda without captures can still write to it. The
    // handler copies the frame out while the interrupt is being handled.
    static intr_frame seen;
    auto frame_handler = [](void* a) { seen = *static_cast<intr_frame*>(a); return 1; };
    intr_handler* ih = isa_intr_establish(nullptr, 7, IST_EDGE, IPL_TTY, frame_handler, nullptr);
    cpl = 0x40;                            // an unrelated bit, to see it in the frame
    hosted::intr_raise_line(7);
    EXPECT_EQ(seen.if_ppl, 0x40u);
    EXPECT_EQ(seen.if_trapno, 3u);
    EXPECT_EQ(ih->ih_count, 1u);
    EXPECT_EQ(cpl, 0x40u);
}

TEST_F(intr_fixture, sharing_rules_by_trigger_type) {
    struct { const char* name; int first, second; bool accepted; } cases[] = {
        {"edge then edge", IST_EDGE, IST_EDGE, true},
        {"level then level", IST_LEVEL, IST_LEVEL, true},
        {"edge then level", IST_EDGE, IST_LEVEL, false},
        {"level then edge", IST_LEVEL, IST_EDGE, false},
        {"pulse then pulse", IST_PULSE, IST_PULSE, false},
    };
    for (const auto& c : cases) {
        hosted::intr_reset(0);
        calls.clear();
        ASSERT_NE(isa_intr_establish(nullptr, 10, c.first, IPL_NET, record, (void*)"a"), nullptr) << c.name;
        intr_handler* second = isa_intr_establish(nullptr, 10, c.second, IPL_BIO, record, (void*)"b");
        EXPECT_EQ(second != nullptr, c.accepted) << c.name;
        hosted::intr_raise_line(10);
        // On a shared line one interrupt calls both handlers in the order they were established,
        // although the first already returned 1.
        EXPECT_EQ(calls, c.accepted ? (std::vector<std::string>{"a", "b"}) : std::vector<std::string>{"a"}) << c.name;
        EXPECT_EQ(line_types[10], c.first) << c.name;
        // A refused handler leaves the masks as they were.
        EXPECT_EQ(!!(level_masks[IPL_BIO] & (1u << 10)), c.accepted) << c.name;
    }
}

TEST_F(intr_fixture, removing_the_last_handler_masks_the_line_and_frees_its_type) {
    intr_handler* a = isa_intr_establish(nullptr, 4, IST_EDGE, IPL_TTY, record, (void*)"a");
    intr_handler* b = isa_intr_establish(nullptr, 4, IST_EDGE, IPL_TTY, record, (void*)"b");
    intr_disestablish(nullptr, a);
    EXPECT_EQ(line_types[4], IST_EDGE);
    // One handler is still left, so the line has to stay open at the controller.
    EXPECT_FALSE(hosted::icu_written_mask() & (1u << 4));
    hosted::intr_raise_line(4);
    EXPECT_EQ(calls, std::vector<std::string>{"b"});
    intr_disestablish(nullptr, b);
    EXPECT_EQ(line_types[4], IST_NONE);
    EXPECT_TRUE(hosted::icu_written_mask() & (1u << 4));
    EXPECT_TRUE(level_masks[IPL_NET] & (1u << 4)) << "a free line again";
    // A level trigger would be refused if the line had kept its edge type.
    EXPECT_NE(isa_intr_establish(nullptr, 4, IST_LEVEL, IPL_BIO, record, (void*)"c"), nullptr);
}

TEST_F(intr_fixture, establishment_errors_panic) {
    // An irq past the last line, the cascade line, a negative irq, and a valid irq without a
    // trigger type.
    struct { int irq, type; } bogus[] = {{16, IST_EDGE}, {2, IST_EDGE}, {-1, IST_EDGE}, {5, IST_NONE}};
    for (const auto& c : bogus)
        EXPECT_EQ(hosted::expect_panic([&] { isa_intr_establish(nullptr, c.irq, c.type, IPL_BIO, record, nullptr); }),
                  "intr_establish: bogus irq or type") << c.irq << "/" << c.type;
    intr_handler stranger{record, nullptr, 0, nullptr, IPL_BIO, 6};
    EXPECT_EQ(hosted::expect_panic([&] { intr_disestablish(nullptr, &stranger); }),
              "intr_disestablish: handler not registered");
    stranger.ih_irq = 2;
    EXPECT_EQ(hosted::expect_panic([&] { intr_disestablish(nullptr, &stranger); }), "intr_disestablish: bogus irq");
    int irq;
    EXPECT_EQ(hosted::expect_panic([&] { (void)intr_alloc(nullptr, 0xffff, IST_NONE, &irq); }), "intr_alloc: bogus type");
}

TEST_F(intr_fixture, intr_alloc_prefers_a_free_line_then_the_least_shared) {
    int irq = -1;
    EXPECT_EQ(intr_alloc(nullptr, 0xffff, IST_EDGE, &irq), 0);
    // Everything is free, and 3 is the lowest line that may be chosen.
    EXPECT_EQ(irq, 3);
    // Only 10 and 11 acceptable: both level, 10 with two handlers, 11 with one.
    isa_intr_establish(nullptr, 10, IST_LEVEL, IPL_BIO, record, nullptr);
    isa_intr_establish(nullptr, 10, IST_LEVEL, IPL_BIO, record, nullptr);
    isa_intr_establish(nullptr, 11, IST_LEVEL, IPL_BIO, record, nullptr);
    EXPECT_EQ(intr_alloc(nullptr, (1u << 10) | (1u << 11), IST_LEVEL, &irq), 0);
    EXPECT_EQ(irq, 11);
    EXPECT_EQ(intr_alloc(nullptr, (1u << 10) | (1u << 11), IST_EDGE, &irq), 1) << "type mismatch";
    // Lines outside 3, 4, 5, 7, 9, 10, 11, 14, 15 are never chosen.
    EXPECT_EQ(intr_alloc(nullptr, (1u << 0) | (1u << 1) | (1u << 8) | (1u << 12), IST_EDGE, &irq), 1);
    isa_intr_establish(nullptr, 15, IST_PULSE, IPL_BIO, record, nullptr);
    EXPECT_EQ(intr_alloc(nullptr, 1u << 15, IST_PULSE, &irq), 1) << "pulse lines are not shared";
}

// The only test that takes stray interrupts: the log limit counts for the whole run.
TEST_F(intr_fixture, stray_interrupts_are_counted_always_and_logged_five_times) {
    // Only text printed after this point is compared, so earlier console output does not matter.
    size_t start = hosted::console_text().size();
    for (int i = 0; i < 7; ++i) hosted::intr_raise_line(6);
    std::string out = hosted::console_text().substr(start);
    EXPECT_EQ(out, "stray interrupt 6\nstray interrupt 6\nstray interrupt 6\nstray interrupt 6\n"
                   "stray interrupt 6; stopped logging\n");
    // Stray counts and their names sit ICU_LEN places after the ordinary ones for the same line.
    EXPECT_EQ(intr_counters[ICU_LEN + 6], 7u);
    EXPECT_STREQ(intr_counter_names[ICU_LEN + 6], "stray6");
    EXPECT_STREQ(intr_counter_names[6], "irq6");
}

TEST_F(intr_fixture, nmi_report_reads_both_ports) {
    // The ports return different values, so the expected text also shows that neither is reported
    // in place of the other.
    hosted::ports_attach(0x61, 0x61, {[](uint16_t, int) { return 0x3cu; }, nullptr});
    hosted::ports_attach(0x70, 0x70, {[](uint16_t, int) { return 0x8fu; }, nullptr});
    size_t start = hosted::console_text().size();
    EXPECT_EQ(isa_nmi_report(), 0);
    EXPECT_EQ(hosted::console_text().substr(start), "NMI port 61 3c, port 70 8f\n");
}

TEST_F(intr_fixture, controllers_are_programmed_in_order) {
    icu_program();
    // Master first, then slave. After 0x11 on the command port the 8259 takes the next data port
    // writes by position: vector base, cascade wiring, mode. Swapping them would change their
    // meaning. Then every line is masked with 0xff and two commands select special mask mode and
    // request-register reads.
    const std::vector<std::pair<uint16_t, uint32_t>> want = {
        {0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x01}, {0x21, 0xff}, {0x20, 0x68}, {0x20, 0x0a},
        {0xa0, 0x11}, {0xa1, 0x28}, {0xa1, 0x02}, {0xa1, 0x01}, {0xa1, 0xff}, {0xa0, 0x68}, {0xa0, 0x0a},
    };
    std::vector<std::pair<uint16_t, uint32_t>> got;
    for (const auto& w : hosted::port_writes()) got.push_back({w.port, w.value});
    // Compares the complete list, so an additional, absent or reordered write fails.
    EXPECT_EQ(got, want);
}

}  // namespace
