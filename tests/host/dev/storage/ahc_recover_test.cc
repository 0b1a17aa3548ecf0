// ahc error recovery over the model: the SCB matching rule, the time-out's escalation from
// BUS DEVICE RESET to a bus reset, the immediate reset of an SCB still queued, a time-out
// while another target holds the bus, a BDR SCB for a disconnected one, the reset of the
// channel the chip is not addressing, and on-chip lists the chip left inconsistent.
#include "tests/host/dev/storage/ahc_cmd_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"

namespace ahctest {
namespace {

using ahc_recover = ahc_cmd_base;

TEST_F(ahc_recover, scb_matching_rule) {
    up();
    request& r = pending(periph(2, 3));
    ahc_scb* s = scb(tag_of(r));
    uint8_t tag = s->hscb->tag;
    struct row {
        int target;
        char channel;
        int lun, tag;
        bool want;
    };
    const row rows[] = {
        {2, 'A', 3, AHC_TAG_ANY, true}, {-1, 0, -1, AHC_TAG_ANY, true}, {2, 'B', 3, AHC_TAG_ANY, false},
        {1, 'A', 3, AHC_TAG_ANY, false}, {2, 'A', 2, AHC_TAG_ANY, false}, {2, 'A', 3, tag, true},
        {2, 'A', 3, (tag + 1) & 0xff, false},                      // another tag: not this SCB
    };
    for (const row& c : rows)
        EXPECT_EQ(ahc_scb_matches(s, c.target, c.channel, c.lun, c.tag), c.want)
            << c.target << c.channel << c.lun << " tag " << c.tag;
}

// A time-out on a target that holds the bus sends BUS DEVICE RESET through the message-out
// byte; when that times out too, the bus is reset and the SCB ends with error 6.
TEST_F(ahc_recover, bdr_then_bus_reset_on_a_connected_target) {
    up();
    request& other = pending(periph(2));
    chip.targets[1].hang = true;
    request& r = make(periph(1), read10(0, 1), 512, XFER_DATA_IN);
    r.xs.timeout = 100;
    submit(r);
    uint8_t tag = tag_of(r);
    size_t m = mark();
    ticks(10);
    std::string text = console_since(m);
    EXPECT_NE(text.find("BDR message in message buffer\n"), std::string::npos) << text;
    EXPECT_EQ(chip.reg(0x34), 0x0c);
    EXPECT_TRUE(chip.reg(0x03) & 0x10);
    EXPECT_TRUE(scb(tag)->flags & (SCB_DEVICE_RESET | SCB_RECOVERY_SCB));
    EXPECT_EQ(sc->sc_channel.freeze, 1);
    EXPECT_FALSE(chip.paused());
    m = mark();
    ticks(2 * hz);
    text = console_since(m);
    EXPECT_NE(text.find("ahc0: Issued Channel A Bus Reset. 2 SCBs aborted\n"), std::string::npos) << text;
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(other.xs.error, XERR_RESET);
    EXPECT_EQ(sc->sc_channel.freeze, 0);     // the recovery SCB's release thawed it
    EXPECT_EQ(sc->pending_ccbs.first, nullptr);
}

// An SCB that never left the input queue resets the bus at once.
TEST_F(ahc_recover, immediate_reset_for_a_queued_scb) {
    up();
    chip.running = false;
    request& r = make(periph(1), read10(0, 1), 512, XFER_DATA_IN);
    r.xs.timeout = 100;
    submit(r);
    size_t m = mark();
    ticks(10);
    std::string text = console_since(m);
    EXPECT_NE(text.find(": Immediate reset.  Flags = 0x4040\n"), std::string::npos) << text;
    // It never ran: the reset's queue search hands it back for requeueing.
    EXPECT_NE(text.find("Issued Channel A Bus Reset. 0 SCBs aborted\n"), std::string::npos) << text;
    EXPECT_EQ(r.xs.error, XERR_REQUEUE);
    EXPECT_EQ(sc->sc_channel.freeze, 0);
}

// A time-out while another target holds the bus only re-arms, with the longer limit, and
// says " again" from the second time on.
TEST_F(ahc_recover, other_scb_timeout_and_again) {
    up();
    chip.targets[2].hang = true;
    request& holder = make(periph(2), read10(0, 1), 512, XFER_DATA_IN);
    holder.xs.timeout = 50000;
    submit(holder);
    chip.targets[1].disconnect = true;
    request& r = make(periph(1), read10(0, 1), 512, XFER_DATA_IN);
    r.xs.timeout = 100;
    submit(r);
    chip.load_slot(0, tag_of(holder));       // target 2 holds the bus
    chip.reg(0x3d) = 0x40;
    callout_stop(&holder.xs.timer);          // its own limit is far off
    size_t m = mark();
    ticks(10);
    EXPECT_NE(console_since(m).find("Other SCB Timeout\n"), std::string::npos) << console_since(m);
    EXPECT_TRUE(scb(tag_of(r))->flags & SCB_OTHERTCL_TIMEOUT);
    m = mark();
    ticks(4000);                             // the re-armed limit is the holder's 50 s
    EXPECT_EQ(console_since(m).find("Other SCB Timeout"), std::string::npos);
    ticks(1000);
    EXPECT_NE(console_since(m).find("Other SCB Timeout again\n"), std::string::npos) << console_since(m);
    EXPECT_FALSE(r.xs.status & XFER_DONE);
}

// A disconnected SCB gets a BUS DEVICE RESET SCB: message flag in its on-chip copy, the
// other queued SCBs of the lun requeued, its tag at the end of the input queue.
TEST_F(ahc_recover, queuing_a_bdr_scb_for_a_disconnected_target) {
    up();
    request& r = make(periph(1), read10(0, 1), 512, XFER_DATA_IN);
    r.xs.timeout = 100;
    chip.targets[1].disconnect = true;
    submit(r);
    uint8_t tag = tag_of(r);
    chip.load_slot(3, tag);
    chip.reg(0x3f) = 3;                      // the disconnected list holds it
    chip.reg(0x3d) = 0x01;                   // bus free
    chip.running = false;                    // keep what is queued in the queue
    size_t m = mark();
    uint8_t next = sc->qinfifonext;
    ticks(10);
    std::string text = console_since(m);
    EXPECT_NE(text.find("Queuing a BDR SCB\n"), std::string::npos) << text;
    EXPECT_EQ(scb(tag)->flags & (SCB_DEVICE_RESET | SCB_QUEUED_FOR_DONE), SCB_DEVICE_RESET | SCB_QUEUED_FOR_DONE);
    EXPECT_TRUE(scb(tag)->hscb->control & SCBC_MK_MESSAGE);
    EXPECT_TRUE(chip.slot_byte(3, 0) & SCBC_MK_MESSAGE);
    EXPECT_EQ(sc->qinfifo[next], tag);
    EXPECT_EQ(chip.reg(0xf4), static_cast<uint8_t>(next + 1));
    EXPECT_EQ(sc->untagged_scbs[0x10], 0xff);
}

TEST_F(ahc_recover, handled_by_another_timeout) {
    up();
    request& r = pending(periph(1));
    ahc_scb* s = scb(tag_of(r));
    chip.post(s->hscb->tag);                 // completed meanwhile, interrupt masked
    {
        spl_guard g(IPL_BIO);
        size_t m = mark();
        s->flags &= ~SCB_ACTIVE;
        ahc_scb_timeout(s);
        EXPECT_NE(console_since(m).find("Timedout SCB handled by another timeout\n"), std::string::npos);
        s->flags |= SCB_ACTIVE;
    }
}

// The time-out's interrupt drain is bounded: a chip whose interrupt never clears cannot
// hold it.
TEST_F(ahc_recover, interrupt_drain_is_bounded) {
    up();
    request& r = pending(periph(1));
    chip.intstat_stuck = 0x04;
    size_t m = mark();
    {
        spl_guard g(IPL_BIO);
        ahc_scb_timeout(scb(tag_of(r)));
    }
    std::string text = console_since(m);
    EXPECT_NE(text.find(" - timed out "), std::string::npos);
    chip.intstat_stuck = 0;
}

// Resetting the channel the chip is not addressing leaves the addressed one alone and
// unpauses the sequencer instead of restarting it.
TEST_F(ahc_recover, reset_of_the_unaddressed_channel_unpauses) {
    chip.sblkctl_reset = 0x08;
    chip.attach();
    std::string text = bring_up({.chip = AHC_AIC7770 | AHC_VL, .features = 0x4000, .flags = 0});
    ASSERT_EQ(init_result, 0) << text;
    for (int t = 0; t < 4; ++t) chip.targets[t].present = true;
    request& a = pending(periph(1));
    chip.reg(0x1f) |= 0x08;                  // the chip addresses channel B
    int restarts = chip.restarts, pulses = chip.bus_reset_pulses;
    int found;
    {
        spl_guard g(IPL_BIO);
        found = ahc_channel_reset(sc, 'A', true);
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(a.xs.error, XERR_RESET);
    EXPECT_EQ(chip.restarts, restarts);
    EXPECT_EQ(chip.bus_reset_pulses, pulses + 1);
    EXPECT_FALSE(chip.paused());
    EXPECT_TRUE(chip.reg(0x1f) & 0x08);      // still addressing B
    // The addressed channel: the sequencer restarts, the completion queue from 0.
    {
        spl_guard g(IPL_BIO);
        found = ahc_channel_reset(sc, 'B', false);
    }
    EXPECT_EQ(chip.restarts, restarts + 1);
    EXPECT_EQ(sc->qoutfifonext, 0);
}

// Lists the chip corrupted: a cycle or a tag beyond the SCBs is reported as the named
// inconsistency after a bounded walk.
TEST_F(ahc_recover, hostile_on_chip_lists) {
    up();
    struct row {
        uint32_t head_reg;
        uint8_t next, tag;
        const char* want;
    };
    const row rows[] = {
        {0x3e, 0, 1, "Waiting List inconsistency. SCB index == 0, yet numscbs == 30."},   // slot 0 -> slot 0
        {0x3e, 0xff, 250, "Waiting List inconsistency. SCB index == 250, yet numscbs == 30."},
        {0x3f, 0, 1, "Disconnected List inconsistency. SCB index == 0, yet numscbs == 30."},
        {0x3f, 0xff, 240, "Disconnected List inconsistency. SCB index == 240, yet numscbs == 30."},
    };
    for (const row& r : rows) {
        chip.reg(0x3e) = chip.reg(0x3f) = 0xff;
        chip.reg(r.head_reg) = 0;
        chip.slot_byte(0, 0x1a) = r.next;
        chip.slot_byte(0, 0x19) = r.tag;
        chip.slot_byte(0, 0x01) = 0x50;      // a target nobody asks for
        std::string got = hosted::expect_panic([&] {
            spl_guard g(IPL_BIO);
            (void)ahc_scbs_abort(sc, 9, 'A', -1, AHC_TAG_ANY, 0, XERR_RESET);   // matches nothing
        });
        EXPECT_EQ(got, r.want);
    }
}

// Queue positions the chip misreports: input-queue entries the host never filled are
// dropped by a search, never completed.
TEST_F(ahc_recover, hostile_queue_position) {
    up();
    request& r = pending(periph(1));
    chip.reg(0x4e) = static_cast<uint8_t>(sc->qinfifonext - 40);   // 40 entries back
    memset(sc->qinfifo, 3, 256);                                   // stale tags of free SCBs
    int found;
    {
        spl_guard g(IPL_BIO);
        found = ahc_qinfifo_search(sc, -1, 0, -1, AHC_TAG_ANY, 0, SCB_REQUEUE, SEARCH_COMPLETE);
    }
    EXPECT_EQ(found, 0);
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    EXPECT_EQ(sc->qinfifonext, chip.reg(0x4e));
}

}  // namespace
}  // namespace ahctest
