// The trm driver on the TRM-S1040 model: the EEPROM (used, or rewritten with the defaults),
// attach and its model lines, transfers by DMA through the scatter/gather list, the
// automatic REQUEST SENSE, selection time-outs, disconnection and reselection, padding,
// time-outs and bus resets, WDTR and SDTR negotiation, and what hostile targets and chips do.
#include "tests/host/dev/storage/trm_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"

namespace storagetest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using trm = trm_fixture;

// Drives the driver through its normal entry points and judges it by the finished request, by what
// the target and chip recorded, and by the console text. A request runs as far as the scripted
// target lets it before the submitting call returns; what stalls there waits for chip.reselect or
// for time to pass through ticks. Tests on this class start from a good EEPROM and a disk at
// target 0, both set up before attach. Those on the bare fixture alter the chip first and attach
// by themselves, calling next_case for a fresh board.
class trm_attached : public trm_fixture {
protected:
    void SetUp() override {
        trm_fixture::SetUp();
        chip.eeprom = trm_eeprom_image();
        chip.target(0).make_disk(512);
        text = attach();
        // A failed attach stops here with the console text, before periph can be asked for a bus
        // that is not there.
        ASSERT_NE(sc, nullptr) << text;
        p0 = periph(0);
    }
    std::string text;
    scsipi_periph* p0 = nullptr;
};

TEST_F(trm_attached, read_and_write_of_64k_by_dma) {
    scsi_target& t = chip.target(0);
    expect_64k_read_and_write(p0, t);
    // Every SRB is back on the free list, so the transfers leaked none.
    EXPECT_EQ(sc->sc_freesrb.count(), size_t(TRM_MAX_SRB));
    size_t start = mark();
    // Five seconds give a timer that was not cancelled the chance to fire and print.
    ticks(5 * hz);
    EXPECT_EQ(console_since(start), "") << "no time-out left behind";
}


// ---- Attach and the EEPROM.

TEST_F(trm, attach_model_lines_and_target_counts) {
    struct {
        bool wide;
        const char* line;
        int ntargets;
    } cases[] = {
        {true, "trm0 (root): Tekram DC395UW/F (TRM-S1040) Fast40 Ultra Wide SCSI Adapter\n", 16},
        {false, "trm0 (root): Tekram DC395U, DC315/U (TRM-S1040) Fast20 Ultra SCSI Adapter\n", 8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.ntargets);
        next_case();
        // next_case replaces the chip, so its settings come after that call and before attach,
        // when the driver reads them.
        chip.wide = c.wide;
        chip.eeprom = trm_eeprom_image(5, 0x77, 2);
        EXPECT_EQ(attach(), std::string(c.line) + "trm0: interrupting at irq 9\nscsibus0 at trm0: " +
                                std::to_string(c.ntargets) + " targets, 8 luns per target\n");
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->sc_id, 5);
        // The EEPROM holds a period index, not a period: index 2 becomes 25 here, and index 0
        // becomes 12 in the test of the defaults.
        EXPECT_EQ(sc->sc_tinfo[0].period, 25);
        // Both cards get the same target configuration, so the difference comes from the card's
        // general status alone.
        EXPECT_EQ((sc->sc_tinfo[0].flag & WIDE_NEGO_ENABLE) != 0, c.wide) << "a narrow card never asks for wide";
        EXPECT_EQ(sc->sc_tinfo[0].flag & SYNC_ENABLE, SYNC_ENABLE);
        // Bits 0 and 2 of the PCI command register: I/O space and bus mastering.
        EXPECT_EQ(pci_command() & 0x5u, 0x5u);
        EXPECT_EQ(chip.eeprom_writes, 0) << "a good image is used as it is";
        EXPECT_GE(chip.bus_resets, 1);
    }
    pci_attach_args other{};
    // The same vendor with the next device id must not match.
    other.pa_id = 0x1de1u | 0x0392u << 16;
    EXPECT_EQ(trm_match(nullptr, nullptr, &other), 0);
}

TEST_F(trm, damaged_eeprom_is_rewritten_with_the_defaults) {
    struct {
        const char* name;
        void (*spoil)(std::array<uint8_t, 128>&);
    } cases[] = {
        {"blank", [](std::array<uint8_t, 128>& b) { b.fill(0xff); }},
        {"one bit off", [](std::array<uint8_t, 128>& b) { b[74] ^= 1; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        // Id, configuration and period all differ from the defaults, so an old value that survived
        // the rewrite would show up below.
        chip.eeprom = trm_eeprom_image(3, 0x00, 5);
        c.spoil(chip.eeprom);
        EXPECT_THAT(attach(), HasSubstr("scsibus0 at trm0"));
        EXPECT_EQ(chip.eeprom, trm_eeprom_image()) << "the default image, checksum included";
        EXPECT_EQ(chip.eeprom_writes, 128);
        EXPECT_EQ(sc->sc_id, 7);
        EXPECT_EQ(sc->sc_tinfo[9].config0, 0x77);
        EXPECT_EQ(sc->sc_tinfo[9].period, 12);
    }
    // Odd vendor fields with a good sum are kept.
    next_case();
    std::array<uint8_t, 128> odd = trm_eeprom_image(6);
    odd[0] ^= 0x10;
    // Byte 0 goes from 0xe1 to 0xf1, raising the sum by 0x10. Taking 0x10 off the check word,
    // 0x6417 to 0x6407, restores the total without a borrow into the high byte.
    odd[126] = static_cast<uint8_t>(odd[126] - 0x10);
    chip.eeprom = odd;
    (void)attach();
    EXPECT_EQ(chip.eeprom_writes, 0);
    EXPECT_EQ(sc->sc_id, 6);
}

TEST_F(trm, eeprom_that_never_finishes_a_write_is_given_up_on) {
    // A blank image fails the checksum and so forces the rewrite; the very first byte then never
    // reports ready, hence address 0x00 in the message.
    chip.eeprom.fill(0xff);
    chip.eeprom_stuck = true;
    std::string text = attach();
    EXPECT_THAT(text, HasSubstr("trm0: EEPROM write did not complete at 0x00\n"));
    EXPECT_THAT(text, HasSubstr("scsibus0 at trm0")) << "the defaults are used all the same";
    EXPECT_EQ(sc->sc_id, 7);
}

TEST_F(trm, failed_initialisation_releases_what_it_took) {
    struct {
        const char* name;
        int nictest::dma_model::*knob;
        int nth;
        const char* message;
    } cases[] = {
        {"DMA memory", &nictest::dma_model::fail_alloc, 1, ": unable to allocate SCSI REQUEST BLOCKS, error = 12\n"},
        {"its map", &nictest::dma_model::fail_create, 1, ": unable to create SRB DMA maps, error = 12\n"},
        {"the tenth SRB map", &nictest::dma_model::fail_create, 11, ": unable to create DMA transfer map...\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.eeprom = trm_eeprom_image();
        dma.*c.knob = c.nth;
        std::string text = attach();
        EXPECT_THAT(text, HasSubstr(c.message));
        EXPECT_THAT(text, HasSubstr(": Error during initialization\n"));
        EXPECT_THAT(text, Not(HasSubstr("scsibus")));
        // Maps, memory and loads are counted separately, so forgetting any one step of the
        // unwinding shows.
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(dma.mem_live, 0);
        EXPECT_EQ(dma.loads_live, 0);
    }
}

// ---- Transfers.

TEST_F(trm_attached, short_read_check_condition_and_busy) {
    scsi_target& t = chip.target(0);
    t.short_data = 1000;
    request& r = read10(p0, 0, 4);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    // 1000 of the 2048 bytes asked for arrive, which leaves a residue of 1048 and is not an error.
    EXPECT_EQ(r.xs.resid, 2048 - 1000);
    EXPECT_EQ(slice(r.bytes(), 0, 1000), slice(t.image, 0, 1000));
    t.short_data = -1;

    t.status_next = SCSI_CHECK;
    t.sense_key = 0x03;
    t.sense_asc = 0x11;
    request& c = read10(p0, 1, 1);
    EXPECT_EQ(c.xs.error, XERR_SENSE);
    EXPECT_EQ(c.xs.sense.flags & 0x0f, 0x03);
    EXPECT_EQ(c.xs.sense.asc, 0x11);
    // The residue is that of the read, which moved nothing; the bytes of the REQUEST SENSE must
    // not overwrite it.
    EXPECT_EQ(c.xs.resid, 512);
    EXPECT_EQ(t.commands.back().cdb, (std::vector<uint8_t>{0x03, 0, 0, 0, 32, 0}));

    t.status_next = SCSI_CHECK;
    // The REQUEST SENSE itself now ends in CHECK CONDITION. The driver has to give up with an
    // error, not ask for sense about the sense.
    t.sense_status = 0x02;
    size_t start = mark();
    request& f = read10(p0, 1, 1);
    EXPECT_EQ(f.xs.error, XERR_DRIVER_ERROR);
    EXPECT_THAT(console_since(start), HasSubstr("trm0: request sense failed\n"));
    t.sense_status.reset();

    t.status_next = 0x28;
    request& b = read10(p0, 1, 1);
    EXPECT_EQ(b.xs.error, XERR_BUSY);
}

TEST_F(trm_attached, odd_statuses_spent_srbs_and_requests_seen_twice) {
    scsi_target& t = chip.target(0);
    t.status_next = 0x40;
    size_t start = mark();
    request& u = read10(p0, 0, 1);
    EXPECT_EQ(u.xs.error, XERR_DRIVER_ERROR);
    EXPECT_THAT(console_since(start), HasSubstr("trm0: trm_done(): unknown status = 40\n"));
    // All 32 SRBs taken (one disconnected, the rest queued behind it): the next gets error 4.
    t.disconnect_at = 0;
    t.reselects_left = 0;
    // The first read reaches the target and disconnects; the other 31 wait for the unit, each
    // holding an SRB.
    for (int i = 0; i < TRM_MAX_SRB; ++i) (void)read10(p0, 0, 1);
    EXPECT_EQ(sc->sc_freesrb.count(), 0u);
    request& spare = read10(p0, 0, 1);
    EXPECT_EQ(spare.xs.error, XERR_RESOURCE_SHORTAGE);
    // The two commands seen are the one that ended with status 0x40 and the first of the 32.
    EXPECT_EQ(t.commands.size(), 2u) << "the chip was not touched";
    start = mark();
    request& twice = make(p0, read10_cdb(0, 1), 512, XFER_DATA_IN);
    // Marked finished before it is submitted, which the driver must notice and report.
    twice.xs.status |= XFER_DONE;
    submit(twice);
    EXPECT_THAT(console_since(start), HasSubstr("trm0: Is it done?\n"));
    // A zeroed SRB has no transfer attached, as when a timer fires for a command already gone.
    trm_srb idle{};
    start = mark();
    trm_timeout(&idle);
    EXPECT_EQ(console_since(start), "trm_timeout called with xs == NULL\n");
}

// A command's time-out that fires while the command waits on the ready list again (as one
// put back there for its sense does, its timer running) ends it there, and leaves the
// lists whole for the commands after it.
TEST_F(trm_attached, a_command_timed_out_while_waiting_comes_off_the_ready_list) {
    scsi_target& t = chip.target(0);
    t.disconnect_at = 0;                   // the first disconnects and never comes back
    t.reselects_left = 0;
    // Long time-outs keep both real timers from firing before the test calls the handler by hand.
    request& first = make(p0, read10_cdb(0, 1), 512, XFER_DATA_IN);
    first.xs.timeout = 60000;
    submit(first);
    request& waiting = make(p0, read10_cdb(1, 1), 512, XFER_DATA_IN);
    waiting.xs.timeout = 60000;
    submit(waiting);
    ASSERT_FALSE(waiting.xs.status & XFER_DONE);
    trm_srb* srb = sc->sc_readysrb.first;
    ASSERT_NE(srb, nullptr);
    // Makes sure the SRB taken from the head of the ready list is the waiting command, not the
    // disconnected one.
    ASSERT_EQ(srb->xs, &waiting.xs);
    size_t start = mark();
    trm_timeout(srb);                      // its timer, as it fires
    EXPECT_THAT(console_since(start), HasSubstr("SCSI OpCode 0x28 timed out\n"));
    EXPECT_TRUE(waiting.xs.status & XFER_DONE);
    EXPECT_EQ(waiting.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(sc->sc_readysrb.first, nullptr);
    t.disconnect_at = -1;
    t.reselects_left = 1000;
    // One second past the 60000 ms limit. The first command's time-out must still find consistent
    // lists after the other was removed.
    ticks(61 * hz);                        // the first one's time-out too
    request& after = read10(p0, 2, 1);
    EXPECT_TRUE(after.xs.status & XFER_DONE);
    EXPECT_EQ(after.xs.error, XERR_NONE);
}

TEST_F(trm_attached, selection_timeout_gives_error_5) {
    // No disk was made at id 4, so the selection gets no answer. The read after it shows that the
    // bus is usable again.
    request& r = read10(periph(4), 0, 1);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_SELTIMEOUT);
    request& ok = read10(p0, 0, 1);
    EXPECT_EQ(ok.xs.error, XERR_NONE);
}

TEST_F(trm_attached, disconnect_mid_entry_and_reselect) {
    scsi_target& t = chip.target(0);
    // The target leaves after 5000 of 8192 bytes, so the driver has to pick up the remaining 3192
    // from the right place in the scatter/gather list.
    t.disconnect_at = 5000;
    request& r = read10(p0, 16, 16);
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    ASSERT_TRUE(chip.reselect(0));
    // Done without any ticks: the reselection interrupt carried the command to its end inside
    // chip.reselect.
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(t.image, 16 * 512, 8192));
    EXPECT_TRUE(r.guards_intact());
    request& q = read10(p0, 2, 2, XFER_POLL);
    EXPECT_EQ(q.xs.error, XERR_NONE);
    EXPECT_EQ(q.bytes(), slice(t.image, 2 * 512, 1024));
}

TEST_F(trm_attached, target_wanting_more_data_is_padded_and_ends_with_error_3) {
    scsi_target& t = chip.target(0);
    // The target wants to send 100 bytes more than the 1024 asked for. They must be taken off the
    // bus for the command to end, yet stay out of the buffer, which the guards confirm.
    t.extra_data = 100;
    size_t start = mark();
    request& r = read10(p0, 0, 2);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR);
    EXPECT_THAT(console_since(start), HasSubstr("trm0: over/under run error\n"));
    EXPECT_EQ(r.bytes(), slice(t.image, 0, 1024));
    EXPECT_TRUE(r.guards_intact());
    t.extra_data = 0;
    request& ok = read10(p0, 0, 1);
    EXPECT_EQ(ok.xs.error, XERR_NONE);
}

TEST_F(trm_attached, timeout_resets_the_bus_and_ends_with_6) {
    scsi_target& t = chip.target(0);
    t.disconnect_at = 0;
    t.reselects_left = 0;
    request& r = read10(p0, 0, 1);
    int resets = chip.bus_resets;
    size_t start = mark();
    ticks(hz);
    EXPECT_THAT(console_since(start), HasSubstr("SCSI OpCode 0x28 timed out\n"));
    // Exactly one more reset, measured against the count after attach, which resets the bus too.
    EXPECT_EQ(chip.bus_resets, resets + 1);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    // The target must behave again before the next command, or that one would stall in the same
    // way.
    t.disconnect_at = -1;
    t.reselects_left = 1000;
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE);
}

TEST_F(trm_attached, bus_reset_by_another_initiator_leaves_the_time_outs_to_end_commands) {
    scsi_target& t = chip.target(0);
    t.disconnect_at = 0;
    request& r = read10(p0, 0, 1);
    chip.external_bus_reset();
    // The reset interrupt has been handled by now, and the command is still outstanding; its own
    // timer ends it below.
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    ticks(hz);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    t.disconnect_at = -1;
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE);
}

// Another initiator's reset while our REQUEST SENSE is connected: the sense is left to its
// time-out like a disconnected command, its unit stays claimed by it until then (the next
// command on the unit is not started, nor taken for the sense), and once it has ended the
// next runs.
TEST_F(trm_attached, bus_reset_during_the_request_sense_leaves_the_unit_to_it_until_its_time_out) {
    scsi_target& t = chip.target(0);
    t.status_next = SCSI_CHECK;
    t.disconnect_at = 0;                   // the first disconnects; the next waits behind it
    request& first = read10(p0, 0, 1);
    ASSERT_FALSE(first.xs.status & XFER_DONE);
    request& next = read10(p0, 3, 1);
    ASSERT_FALSE(next.xs.status & XFER_DONE);
    ASSERT_EQ(t.commands.size(), 1u);
    t.disconnect_at = -1;
    // A hung target raises no interrupt, so the sense is still on the bus when the other
    // initiator's reset arrives.
    t.hang_in = tphase::status;            // the REQUEST SENSE stays connected
    ASSERT_TRUE(chip.reselect(0));
    ASSERT_EQ(t.commands.size(), 2u);
    ASSERT_EQ(t.commands.back().cdb[0], 0x03);
    ASSERT_FALSE(first.xs.status & XFER_DONE);
    chip.external_bus_reset();
    EXPECT_FALSE(first.xs.status & XFER_DONE);
    EXPECT_FALSE(next.xs.status & XFER_DONE);
    // Still two commands: the first read and its REQUEST SENSE.
    EXPECT_EQ(t.commands.size(), 2u) << "nothing started on the claimed unit";
    EXPECT_EQ(sc->sc_readysrb.count(), 1u);
    // Two SRBs are out, one held by the first command and its sense and one by the read waiting on
    // the ready list.
    EXPECT_EQ(sc->sc_freesrb.count(), size_t(TRM_MAX_SRB - 2));
    t.hang_in.reset();
    size_t start = mark();
    ticks(2 * hz);
    // The report names the read's opcode, 0x28, although it was the REQUEST SENSE that stalled.
    EXPECT_THAT(console_since(start), HasSubstr("SCSI OpCode 0x28 timed out\n"));
    EXPECT_TRUE(first.xs.status & XFER_DONE);
    EXPECT_EQ(first.xs.error, XERR_TIMEOUT);
    EXPECT_TRUE(next.xs.status & XFER_DONE) << "the one waiting runs once the unit is free";
    EXPECT_EQ(next.xs.error, XERR_NONE);
    EXPECT_EQ(next.bytes(), slice(t.image, 3 * 512, 512));
    EXPECT_EQ(sc->sc_readysrb.count(), 0u);
    EXPECT_EQ(sc->sc_freesrb.count(), size_t(TRM_MAX_SRB));
    request& after = read10(p0, 1, 1);
    EXPECT_EQ(after.xs.error, XERR_NONE);
}

// ---- Negotiation.

TEST_F(trm, wdtr_and_sdtr_answers_and_the_rejects_that_fall_back) {
    struct {
        const char* name;
        bool reject_wdtr;
        uint8_t width;
        std::optional<sync_answer> sdtr;
        uint8_t synctl, offset;
        bool rejected;                     // we answered with MESSAGE REJECT
    } cases[] = {
        {"16-bit, 25/8", false, 1, sync_answer{25, 8}, WIDE_SYNC | ALT_SYNC | 2, 8, false},
        {"32-bit asked: 16-bit", false, 2, sync_answer{25, 8}, WIDE_SYNC | ALT_SYNC | 2, 8, false},
        {"width 3: rejected, narrow", false, 3, sync_answer{25, 8}, 0, 0, true},
        {"period 200: asynchronous", false, 0, sync_answer{200, 20}, 0, 0, false},
        {"period 100, offset 20", false, 0, sync_answer{100, 20}, ALT_SYNC | 7, 15, false},
        {"offset 0: asynchronous", false, 0, sync_answer{25, 0}, 0, 0, false},
        {"both rejected: narrow and asynchronous", true, 0, std::nullopt, 0, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.eeprom = trm_eeprom_image(7, 0x77, 2);
        scsi_target& t = chip.target(0);
        t.make_disk(64);
        t.reject_wdtr = c.reject_wdtr;
        t.wdtr_width = c.width;
        t.sdtr = c.sdtr;
        ASSERT_NE(attach(), "");
        request& r = read10(periph(0), 0, 1);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(t.image, 0, 512));
        ASSERT_GE(t.msgs_out.size(), 2u);
        EXPECT_EQ(t.msgs_out[0], (std::vector<uint8_t>{0x80})) << "IDENTIFY without disconnection";
        EXPECT_EQ(t.msgs_out[1], (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x01})) << "WDTR first";
        if (!c.rejected) {
            EXPECT_THAT(t.msgs_out, Contains(std::vector<uint8_t>{0x01, 0x03, 0x01, 25, 15})) << "then SDTR";
        }
        // A target that rejects our messages must not be answered with a reject; the one case
        // expecting a 0x07 is the impossible width 3.
        EXPECT_EQ(std::count(t.msgs_out.begin(), t.msgs_out.end(), std::vector<uint8_t>{0x07}), c.rejected ? 1 : 0);
        EXPECT_EQ(sc->sc_tinfo[0].synctl, c.synctl);
        EXPECT_EQ(sc->sc_tinfo[0].offset, c.offset);
        EXPECT_EQ(chip.syncs_at_data.back(), c.synctl) << "the data moved under the agreed mode";
        if (c.rejected) {
            // Wide is off for good; SDTR follows at the next selection.
            EXPECT_EQ(sc->sc_tinfo[0].flag & (WIDE_NEGO_ENABLE | WIDE_NEGO_DONE), 0);
            // Another LUN of the same target: the agreement is kept per target, so this selection
            // finishes what the first left open, now without WIDE_SYNC.
            request& again = read10(periph(0, 1), 0, 1);
            (void)again;
            EXPECT_THAT(t.msgs_out, Contains(std::vector<uint8_t>{0x01, 0x03, 0x01, 25, 15}));
            EXPECT_EQ(sc->sc_tinfo[0].synctl, ALT_SYNC | 2);
            EXPECT_EQ(sc->sc_tinfo[0].offset, 8);
        } else {
            EXPECT_EQ(sc->sc_tinfo[0].flag & (WIDE_NEGO_DONE | SYNC_NEGO_DONE), WIDE_NEGO_DONE | SYNC_NEGO_DONE);
        }
    }
}

// ---- Hostile targets and chips.

TEST_F(trm_attached, extended_messages_past_the_buffer_are_rejected_and_dropped) {
    auto ext = extended_message;
    struct {
        const char* name;
        std::vector<uint8_t> msg;
    } cases[] = {
        {"length 200", ext(200, 202)},
        {"length 0", ext(0, 2)},
        {"length 5 (seven bytes)", {0x01, 5, 0x09, 1, 2, 3, 4}},
        {"unknown code", {0x01, 2, 0x09, 0}},
    };
    scsi_target& t = chip.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.after_command = {c.msg};
        // Emptied for each case so that a reject left from the previous one cannot satisfy the
        // check below.
        t.msgs_out.clear();
        request& r = read10(p0, 2, 1);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        // The bad message arrives in the middle of a command, which must still complete with its
        // data intact.
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(t.image, 2 * 512, 512));
        EXPECT_THAT(t.msgs_out, Contains(std::vector<uint8_t>{0x07}));
    }
}

TEST_F(trm_attached, reselections_naming_nothing_are_aborted) {
    struct {
        const char* name;
        int target;
        std::deque<uint8_t> inject;
        const char* message;
    } cases[] = {
        {"target id 20", 20, {}, "trm0: reselect from target 20 lun 0 without nexus; sending abort\n"},
        {"a target with nothing", 5, {}, "trm0: reselect from target 5 lun 0 without nexus; sending abort\n"},
        {"tag id 32", 5, {0x20, 32}, "trm0: invalid tag id\n"},
        {"tag id 255", 5, {0x20, 255}, "trm0: invalid tag id\n"},
    };
    scsi_target& t = chip.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.disconnect_at = 0;
        request& r = read10(p0, 0, 1);
        ASSERT_FALSE(r.xs.status & XFER_DONE);
        chip.resel_target = c.target;
        chip.msgin_inject = c.inject;
        size_t start = mark();
        // Target 0 really reselects; resel_target changes just the id the driver reads, so it
        // looks up a nexus that does not exist.
        ASSERT_TRUE(chip.reselect(0));
        chip.resel_target = -1;
        EXPECT_THAT(console_since(start), HasSubstr(c.message));
        ticks(2 * hz);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        // The command may end through the abort or through its time-out, so the exact error is
        // left open.
        EXPECT_NE(r.xs.error, XERR_NONE);
        t.disconnect_at = -1;
        request& next = read10(p0, 1, 1);
        EXPECT_EQ(next.xs.error, XERR_NONE);
    }
}

TEST_F(trm_attached, dma_engine_that_never_finishes_is_given_up_on) {
    chip.target(1).make_disk(64, 3);
    // A second command, disconnected on another target, shows that the recovery ends everything
    // outstanding and not just the transfer that stalled.
    chip.target(1).disconnect_at = 0;
    request& other = read10(periph(1), 0, 1);
    ASSERT_FALSE(other.xs.status & XFER_DONE);
    chip.dma_stuck = true;
    size_t start = mark();
    request& r = read10(p0, 0, 1);
    EXPECT_THAT(console_since(start), HasSubstr("trm0: timed out waiting for the DMA engine; resetting\n"));
    // Both commands end without any ticks, so it is the driver's reset and not their timers that
    // finishes them.
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_TRUE(other.xs.status & XFER_DONE);
    EXPECT_EQ(other.xs.error, XERR_TIMEOUT);
    chip.dma_stuck = false;
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE);
}


TEST_F(trm_attached, counts_above_the_buffer_are_not_believed) {
    scsi_target& t = chip.target(0);
    struct {
        const char* name;
        uint32_t bias;
        int fifo;
    } cases[] = {{"counter above the buffer", 0x100000, -1}, {"FIFO count above what it holds", 0, 0x1f}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target leaves after 700 of the 2048 bytes. The false counts are set after that, so
        // they affect just the resumed transfer of the remaining 1348.
        t.disconnect_at = 700;
        std::vector<uint8_t> data(2048, 0x6b);
        request& w = write10(p0, 30, 4, data);
        ASSERT_FALSE(w.xs.status & XFER_DONE);
        chip.counter_bias = c.bias;
        chip.fifo_count_lie = c.fifo;
        ASSERT_TRUE(chip.reselect(0));
        chip.counter_bias = 0;
        chip.fifo_count_lie = -1;
        // Time for a time-out, should the driver have stopped believing the chip. If it went on
        // past its scatter/gather list instead, the model's DMA walk would fail the test.
        ticks(2 * hz);
        EXPECT_TRUE(w.xs.status & XFER_DONE) << "ended, one way or another";
        EXPECT_TRUE(w.guards_intact());
        t.disconnect_at = -1;
        request& next = read10(p0, 1, 1);
        EXPECT_EQ(next.xs.error, XERR_NONE);
    }
}

}  // namespace
}  // namespace storagetest
