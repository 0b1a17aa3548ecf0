// The 3ware controller: match, attach and its failures, the reset's bounded drains, AEN
// reporting, hostile response IDs, and an interrupt that arrives before attach is done.
#include "tests/host/dev/storage/twe/twe_fixture.h"

#include "core/lib/libkern.h"

namespace twetest {
namespace {

// Runs the twe driver against a controller model and judges it by the console text, the softc and
// disks left behind, and the control words and packets the model recorded. Apart from the match
// table, each test puts units or faults into the model first and then calls attach(), because that
// is where units are detected. Tests of later events take a console mark or clear the console,
// inject the event through the model, and look at what follows. Several end with an ordinary read,
// to show that the driver still works after the fault.
TEST_F(twe_fixture, match_takes_the_two_products_of_the_vendor) {
    struct row {
        // The vendor sits in the low half and the product in the high half: the shift binds
        // tighter than the or, so the first row is 0x100013c1. The third row has the right vendor
        // with another product and the fourth the reverse, so a match on one half alone fails.
        uint32_t id;
        int match;
    } rows[] = {{0x13c1u | 0x1000u << 16, 1}, {0x13c1u | 0x1001u << 16, 1}, {0x13c1u | 0x1002u << 16, 0},
                {0x8086u | 0x1000u << 16, 0}};
    for (const row& r : rows) {
        pci_attach_args a{};
        a.pa_id = r.id;
        EXPECT_EQ(twe_match(nullptr, nullptr, &a), r.match) << std::hex << r.id;
    }
}

TEST_F(twe_fixture, attach_resets_reads_the_units_and_attaches_a_disk_per_unit_with_capacity) {
    model.add_unit(0, 2048);
    model.add_unit(2, 4096).capacity_fails = true;      // present, capacity unreadable
    model.add_unit(3, 1024).present = false;            // in the table, not present
    model.add_unit(5, 8192);
    std::string out = attach(0x1001);
    EXPECT_TRUE(has(out, ": 3ware Escalade\n")) << out;
    EXPECT_TRUE(has(out, "twe0: interrupting at irq 10\n")) << out;
    EXPECT_TRUE(has(out, "twe0: error 5 fetching capacity for unit 2\n")) << out;
    EXPECT_TRUE(has(out, "ld0 at twe0 unit 0\n")) << out;
    EXPECT_TRUE(has(out, "ld1 at twe0 unit 5\n")) << out;
    // The capacity error checked above already ends in "unit 2\n", so the first operand is true
    // and the second decides: no disk line may name unit 2.
    EXPECT_FALSE(has(out, "unit 2\n") && has(out, "at twe0 unit 2")) << out;
    EXPECT_FALSE(has(out, "at twe0 unit 3")) << out;
    ASSERT_NE(sc, nullptr);
    // Counts the units that got a disk, 0 and 5, not the four entries of the table.
    EXPECT_EQ(sc->sc_nunits, 2);
    EXPECT_EQ(sc->sc_dsize[5], 8192u);
    EXPECT_EQ(disk(0)->sc_ld.secperunit, 2048);
    // The 128 requests of the free list are shared out evenly: 128 / 2 units is 64 here, and 128 /
    // 4 is 32 in the next test.
    EXPECT_EQ(disk(5)->sc_ld.maxqueuecnt, 64);
    EXPECT_EQ(disk(5)->sc_ld.maxxfer, 65536);
    EXPECT_EQ(disk(5)->sc_ld.flush, nullptr);
    // The register array holds 32-bit words, so the byte offset is divided by 4. Without bus
    // mastering the controller could not reach the packets in memory.
    EXPECT_NE(pci.at(0, 5, 0).regs[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE, 0u);
    // Interrupts off, the reset, the attention acknowledged by the connection, then enabled.
    ASSERT_GE(model.ctl_writes.size(), 3u);
    EXPECT_EQ(model.ctl_writes[0], 0x40u);
    EXPECT_EQ(model.ctl_writes[1], 0x000f0340u);
    EXPECT_EQ(model.ctl_writes.back(), 0x00044080u);
    // The connection packet: opcode 1, three words, 255 credits, from a free-list CCB.
    bool seen = false;
    // The packet's position is not fixed, so it is searched for by opcode. The flag catches the
    // case where nothing matches and the checks inside the loop never run.
    for (const auto& p : model.packets)
        if (p[0] == 0x01) {
            seen = true;
            EXPECT_EQ(p[1], 3);
            // The credits are two bytes, low one first: 0xff and 0x00 give 255.
            EXPECT_EQ(p[6] | p[7] << 8, 255);
            EXPECT_NE(p[2], 0);
        }
    EXPECT_TRUE(seen);
    // Parameter reads use the reserved CCB 0 and leave the free list whole.
    EXPECT_EQ(model.packets[0][0], 0x52);
    EXPECT_EQ(model.packets[0][2], 0);
    // A count below 128 would mean that a command of the attach kept its CCB.
    EXPECT_EQ(free_ccbs(), 128);
}

TEST_F(twe_fixture, four_units_get_32_requests_each) {
    for (int u = 0; u < 4; ++u) model.add_unit(u, 64);
    attach();
    for (int u = 0; u < 4; ++u) EXPECT_EQ(disk(u)->sc_ld.maxqueuecnt, 32);
}

TEST_F(twe_fixture, a_capacity_beyond_the_disk_layers_count_is_served_up_to_its_limit) {
    model.add_unit(0, 0xffffffffu);
    attach();
    // 0xffffffff sectors exceed the largest signed 32-bit value, so the size is clipped to
    // 0x7fffffff instead of wrapping to a negative one.
    EXPECT_EQ(disk(0)->sc_ld.secperunit, 0x7fffffff);
    req& rd = io(0, true, 0, 4096);
    ASSERT_TRUE(rd.done());
    EXPECT_EQ(rd.b.b_error, 0);
    EXPECT_EQ(memcmp(rd.data, model.units[0].media.data(), 4096), 0);
}

TEST_F(twe_fixture, attach_failures_print_one_line_and_attach_no_disks) {
    struct row {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each one changes
        // the model only after next_case() has renewed it.
        void (*arm)(twe_model&);
        std::vector<std::string> lines;
    } rows[] = {
        {"bar", [](twe_model&) { bar_map_fails() = true; }, {"twe0: can't map i/o space\n"}},
        {"not ready", [](twe_model& m) { m.ready = false; }, {"twe0: microcontroller not ready\n"}},
        {"no attention", [](twe_model& m) { m.reset_attention = false; },
         {"twe0: no attention interrupt\n", "twe0: reset failed\n"}},
        {"not reported", [](twe_model& m) { m.reset_reports = false; },
         {"twe0: reset not reported\n", "twe0: reset failed\n"}},
        {"drain read fails", [](twe_model& m) { m.aen_read_fails_after = 0; },
         {"twe0: error 5 while draining response queue\n", "twe0: reset not reported\n"}},
        {"error bits", [](twe_model& m) { m.error_bits = 0x00100000; },
         {"twe0: unexpected status bits: 0x00100000\n", "twe0: controller errors detected\n",
          "twe0: reset failed\n"}},
        {"responses never drain", [](twe_model& m) { m.stuck_responses = true; },
         {"twe0: can't drain response queue\n", "twe0: reset failed\n"}},
        {"summary", [](twe_model& m) { m.summary_fails = true; }, {"twe0: can't detect attached units (5)\n"}},
    };
    for (const row& r : rows) {
        next_case();
        model.add_unit(0, 64);
        r.arm(model);
        std::string out = attach();
        // Each line is looked for separately, so other output may stand between them and their
        // order is not checked.
        for (const std::string& l : r.lines) EXPECT_TRUE(has(out, l)) << r.name << ": " << out;
        EXPECT_FALSE(has(out, "ld0 at")) << r.name;
        // The device array may not exist when no disk ever attached, so the count is tested before
        // slot 0 is read.
        EXPECT_EQ(ld_cd.cd_ndevs == 0 || ld_cd.cd_devs[0] == nullptr, true) << r.name;
    }
}

TEST_F(twe_fixture, the_reset_drain_of_a_queue_that_never_empties_stops_after_256) {
    model.add_unit(0, 64);
    model.aen_bottomless = true;           // soft resets forever
    std::string out = attach();
    // Equality shows two things: the bound of 256 ended the drain, and nothing later in the attach
    // fetched another AEN.
    EXPECT_EQ(model.aen_reads, 256 + 0);
    EXPECT_TRUE(has(out, "ld0 at twe0 unit 0\n")) << out;   // the soft reset was seen
}

TEST_F(twe_fixture, a_shared_interrupt_during_the_reset_claims_nothing) {
    // Without the guard the handler would fetch the queued soft reset itself, and the drain
    // would report it missing.
    model.add_unit(0, 64);
    model.shared_irq_in_reset = true;
    std::string out = attach();
    EXPECT_FALSE(has(out, "reset not reported")) << out;
    EXPECT_FALSE(has(out, "AEN 0x0001")) << out;
    EXPECT_TRUE(has(out, "ld0 at twe0 unit 0\n")) << out;
}

TEST_F(twe_fixture, aens_are_fetched_in_a_chain_and_printed_with_their_texts) {
    model.add_unit(0, 64);
    attach();
    size_t from = mark();
    // These five wait in the queue and post_aen() adds the sixth and raises the attention, so one
    // interrupt must report all six in order. The low byte is the code and the high byte the unit:
    // 0x0305 is code 0x05 for unit 3. For 0x0742 the code is unknown, so the 7 is not printed as a
    // unit.
    model.aens = {0x0305, 0x0015, 0x0742, 0x00ff, 0x0a0a};
    model.post_aen(0x020c);
    std::string out = console_since(from);
    EXPECT_EQ(out,
              "twe0: AEN 0x0005 (rebuild done) received for unit 3\n"
              "twe0: AEN 0x0015 (table undefined) received\n"
              "twe0: AEN 0x0042 (<unknown>) received\n"
              "twe0: AEN 0x00ff (aen queue full) received\n"
              "twe0: AEN 0x000a (drive error) received for unit 10\n"
              "twe0: AEN 0x000c (init started) received for unit 2\n");
    EXPECT_EQ(sc->sc_flags & TWE_AEN_OUTSTANDING, 0);
    EXPECT_EQ(model.ctl_writes.back(), 0x00040000u);   // attention acknowledged once empty
    // Every text of the table.
    struct row {
        int code;
        const char* text;
        bool unit;
    } rows[] = {{0x00, "queue empty", false},      {0x01, "soft reset", false},      {0x02, "degraded mirror", true},
                {0x03, "controller error", false}, {0x04, "rebuild fail", true},     {0x06, "incompatible unit", true},
                {0x07, "init done", true},         {0x08, "unclean shutdown", true}, {0x09, "aport timeout", true},
                {0x0b, "rebuild started", true},   {0x0d, "<unknown>", false}};
    // Codes 0x05, 0x0a, 0x0c, 0x15 and 0xff are left out of the table because the chain above has
    // printed them.
    for (const row& r : rows) {
        // Starts as the opposite of the expected value, so the function has to store the flag for
        // true and for false alike.
        bool unit = !r.unit;
        EXPECT_STREQ(twe_aen_text(r.code, &unit), r.text);
        EXPECT_EQ(unit, r.unit) << r.code;
    }
}

TEST_F(twe_fixture, a_failed_aen_read_ends_the_chain_and_acknowledges) {
    model.add_unit(0, 64);
    attach();
    model.aen_fails = true;
    size_t from = mark();
    model.post_aen(0x0305);
    EXPECT_EQ(console_since(from), "twe0: error retrieving AEN\n");
    // The flag has to drop on the error path too, since the next attention can start a chain only
    // when none is outstanding.
    EXPECT_EQ(sc->sc_flags & TWE_AEN_OUTSTANDING, 0);
    // The failed read did not consume 0x0305, so it is still at the head of the queue and is
    // printed before the 0x0001 posted next.
    model.aen_fails = false;
    from = mark();
    model.post_aen(0x0001);                 // the next attention starts a fresh chain
    EXPECT_EQ(console_since(from),
              "twe0: AEN 0x0005 (rebuild done) received for unit 3\ntwe0: AEN 0x0001 (soft reset) received\n");
}

TEST_F(twe_fixture, stray_response_ids_are_reported_and_ignored) {
    model.add_unit(0, 64);
    attach();
    struct row {
        // The request ID starts at bit 4. With the reserved CCB 0 and 128 free ones the IDs run
        // from 0 to 128, so 0x81 (129) is the first out of range, while 5 and 0 name real CCBs
        // that have no command running.
        uint32_t word;
        const char* line;
    } rows[] = {{0x81u << 4, "twe0: bad completion\n"},
                {0xffu << 4, "twe0: bad completion\n"},
                {5u << 4, "twe0: bad completion (not active)\n"},
                {0u << 4, "twe0: bad completion (not active)\n"}};
    for (const row& r : rows) {
        size_t from = mark();
        model.respond_raw(r.word);
        EXPECT_EQ(console_since(from), r.line) << std::hex << r.word;
    }
    // An idle CCB named by a stray response must not be put on the free list a second time.
    EXPECT_EQ(free_ccbs(), 128);
    std::vector<uint8_t> expect = model.units[0].media;
    req& rd = io(0, true, 0, 64 * 512);
    ASSERT_TRUE(rd.done());
    EXPECT_EQ(rd.b.b_error, 0);
    EXPECT_EQ(memcmp(rd.data, expect.data(), expect.size()), 0);
}

TEST_F(twe_fixture, a_response_queue_that_never_empties_ends_each_poll_after_256_reads) {
    model.add_unit(0, 64);
    attach();
    model.stuck_responses = true;          // reads as ID 0 forever
    // The attach has read responses already, so only the difference belongs to the poll under
    // test.
    int before = model.resp_reads;
    hosted::console_clear();
    // Each read returns another ID 0, so the queue never looks empty and only the handler's own
    // bound lets this call return.
    model.respond_raw(0);
    EXPECT_EQ(model.resp_reads - before, 256);
    model.stuck_responses = false;
    req& rd = io(0, true, 0, 512);
    ASSERT_TRUE(rd.done());
    EXPECT_EQ(rd.b.b_error, 0);
}

}  // namespace
}  // namespace twetest
