// The 53C9x core's message layer and the selection steps it depends on: synchronous
// negotiation either way, the step-1 path of select-with-ATN-and-stop, tagged reselection,
// rejected tags, messages resent on request, and what targets and the chip may get wrong
// (unknown and over-long messages, a FIFO full of bytes, reselections that match nothing,
// interrupts nothing explains).
#include "tests/host/dev/storage/pcscp_fixture.h"

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"

namespace storagetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Contains;
using ::testing::Not;
using pcscp = pcscp_fixture;
using msg = std::vector<uint8_t>;

// Fixture for a core that talks to target 0 alone. start() attaches, gives the target a 64-block
// disk and, when asked, files a transfer mode request before the first command, so any negotiation
// rides on the first command a test submits. Tests that loop over cases call next_case() and then
// start() again, which sets t and p anew; neither may be used before start().
struct negotiating : pcscp_fixture {
    scsi_target* t = nullptr;
    scsipi_periph* p = nullptr;
    // mode holds CAP_ bits. With 0 no request is made and the target's flags stay as attach left
    // them, so the core has no reason of its own to negotiate.
    void start(int mode) {
        attach();
        t = &chip.target(0);
        t->make_disk(64);
        p = periph(0);
        if (mode != 0) {
            scsipi_xfer_mode xm{0, mode, 0, 0};
            sc->sc_adapter.request(&sc->sc_channel, REQ_SET_XFER_MODE, &xm);
        }
    }
};

// An SDTR period counts units of 4 ns and the chip runs at 40 MHz, 25 ns a clock. Period 50 is 200
// ns, or 8 clocks; 25 is 100 ns, or 4 clocks. The 100 row is 400 ns, yet 15 clocks are expected
// rather than 16, and it is the one agreement whose cfg3 lacks bit 0x10. A request of 12/20 is
// faster and deeper than the core allows and is answered with 25/15. Period 125 is too slow and
// ends asynchronous: our answer to that request keeps the period but carries offset 0.
TEST_F(negotiating, synchronous_transfer_both_ways) {
    struct {
        const char* name;
        bool ours;                         // we ask (else the target does, after its command)
        std::optional<sync_answer> answer; // the target's answer to ours; none: MESSAGE REJECT
        msg asks;                          // the target's own request
        bool sync;
        uint8_t period, offset;            // agreed
        uint8_t clocks, cfg3;              // in the chip
        msg our_answer;                    // what we sent to the target's request
        const char* line;
    } cases[] = {
        {"ours answered 50/8", true, sync_answer{50, 8}, {}, true, 50, 8, 8, 0x98, {}, nullptr},
        {"ours answered 100/8", true, sync_answer{100, 8}, {}, true, 100, 8, 15, 0x88, {}, nullptr},
        {"ours answered with offset 0", true, sync_answer{50, 0}, {}, false, 0, 0, 0, 0x88, {}, nullptr},
        {"ours answered with period 125", true, sync_answer{125, 8}, {}, false, 0, 0, 0, 0x88, {}, nullptr},
        {"ours rejected", true, {}, {}, false, 0, 0, 0, 0x88, {}, "pcscp0: sync transfer rejected: target 0\n"},
        {"target asks 12/20", false, {}, {1, 3, 1, 12, 20}, true, 25, 15, 4, 0x98, {1, 3, 1, 25, 15}, nullptr},
        {"target asks 125/8", false, {}, {1, 3, 1, 125, 8}, false, 0, 0, 0, 0x88, {1, 3, 1, 125, 0}, nullptr},
        {"target asks offset 0", false, {}, {1, 3, 1, 25, 0}, false, 0, 0, 0, 0x88, {1, 3, 1, 25, 0}, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the rows where the target asks, the core must not start a negotiation itself, or the
        // target's request would meet ours.
        start(c.ours ? CAP_SYNC : 0);
        t->sdtr = c.answer;
        // The target sends its request after it has taken the command, so the exchange happens in
        // the middle of a running read that must still deliver its data.
        if (!c.asks.empty()) t->after_command = {c.asks};
        size_t m = mark();
        request& r = read10(p, 3, 2);
        std::string out = console_since(m);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(t->image, 3 * 512, 1024));
        EXPECT_EQ(bool(tinfo(0).flags & T_SYNCMODE), c.sync);
        // Both the wish to negotiate and the mark of one under way must be gone, whatever the
        // outcome; a flag left behind would start a second negotiation or misread a later message.
        EXPECT_FALSE(tinfo(0).flags & T_NEGOTIATE);
        EXPECT_FALSE(sc->sc_flags & NCR_SYNCHNEGO);
        if (c.sync) {
            EXPECT_EQ(tinfo(0).period, c.period);
            EXPECT_EQ(tinfo(0).offset, c.offset);
        }
        // For asynchronous outcomes clocks is 0, so this also checks that a refused agreement
        // leaves no timing in the chip.
        EXPECT_EQ(chip.period, c.clocks);
        EXPECT_EQ(chip.offset, c.sync ? c.offset : 0);
        EXPECT_EQ(chip.cfg3, c.cfg3);
        // The bytes are extended message, length 3, code 1 for SDTR, period 25 and offset 15.
        if (c.ours) { EXPECT_THAT(t->msgs_out, Contains(msg{1, 3, 1, 25, 15})) << "we offer the fastest we can"; }
        if (!c.our_answer.empty()) { EXPECT_THAT(t->msgs_out, Contains(c.our_answer)); }
        if (c.line != nullptr) { EXPECT_THAT(out, HasSubstr(c.line)); }
        const scsipi_xfer_mode* xm = reported_mode(0);
        ASSERT_NE(xm, nullptr) << "the mode is reported after the negotiation";
        EXPECT_EQ(xm->xm_mode & CAP_SYNC, c.sync ? CAP_SYNC : 0);
        if (c.sync) { EXPECT_EQ(xm->xm_offset, c.offset); }
        // The next command runs with the agreement.
        EXPECT_EQ(read10(p, 0, 1).xs.error, XERR_NONE);
        // The chip's registers must still hold this target's agreement after a command that did
        // not negotiate.
        EXPECT_EQ(chip.period, c.clocks);
        next_case();
    }
}

// While a negotiation is pending the chip is told to send the IDENTIFY alone and stop with ATN
// still asserted. The core then sends the rest by hand in message out: the SDTR, and for a tagged
// command the two tag bytes after it. Selection with three message bytes has room for IDENTIFY and
// a tag but not for an SDTR.
TEST_F(negotiating, select_with_atn_and_stop_then_the_promised_messages) {
    struct {
        const char* name;
        int mode;
        uint8_t tag_type;
        std::vector<msg> seen;             // by the target, in order
    } cases[] = {
        {"untagged", CAP_SYNC, 0, {{0xc0}, {1, 3, 1, 25, 15}}},
        {"tagged", CAP_SYNC | CAP_TAGGED, MSG_SIMPLE_Q_TAG, {{0xc0}, {1, 3, 1, 25, 15}, {0x20, 9}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.mode);
        // The target accepts exactly what the core offers, so the agreement needs no adjustment
        // and the message order is the sole subject.
        t->sdtr = sync_answer{25, 15};
        request& r = make(p, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, XFER_DATA_IN);
        tag(r, c.tag_type, 9);
        submit(r);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_THAT(chip.commands, Contains(NCRCMD_SELATNS));
        EXPECT_THAT(chip.commands, Not(Contains(NCRCMD_SELATN3 | NCRCMD_DMA))) << "never with a negotiation";
        // The whole list is compared, so an extra message, a missing one or a tag ahead of the
        // SDTR fails the test. 0xc0 is IDENTIFY for lun 0 with disconnection allowed, and 0x20, 9
        // is a simple queue tag.
        EXPECT_EQ(t->msgs_out, c.seen);
        EXPECT_EQ(t->commands[0].tag_type, c.tag_type);
        EXPECT_TRUE(tinfo(0).flags & T_SYNCMODE);
        EXPECT_EQ(t->commands[0].cdb.size(), 10u) << "the command once, whole";
        next_case();
    }
}

// No negotiation was requested, so the core did not ask the chip to stop after the first message
// byte. A target still in message out then leaves the core with nothing to send, and it resets the
// bus, which ends the command as timed out.
TEST_F(negotiating, a_target_in_message_out_after_an_unasked_step_1_resets_the_bus) {
    start(0);
    t->repeat_msgout = 1;                  // stays in message out after the IDENTIFY
    size_t m = mark();
    request& r = read10(p, 0, 1);
    EXPECT_THAT(console_since(m), HasSubstr("pcscp0: step 1 & !NEG\n"));
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    // One reset is attach's own, the other answers the target.
    EXPECT_EQ(t->bus_resets, 2);
}

// The target returns to message out on its own, without ATN from us. The first time there is
// nothing pending and the core fills the phase with a harmless message; the second time it repeats
// what it last had to say. The agreement must survive the repetition.
TEST_F(negotiating, a_target_that_asks_for_message_out_again_gets_the_messages_again) {
    start(CAP_SYNC);
    t->sdtr = sync_answer{50, 8};
    t->repeat_msgout = 2;                  // twice without ATN after our SDTR
    request& r = read10(p, 0, 1);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(t->msgs_out, (std::vector<msg>{{0xc0}, {1, 3, 1, 25, 15}, {0x08}, {1, 3, 1, 25, 15}}))
        << "nothing left: NO OPERATION; asked again: the same SDTR";
    EXPECT_TRUE(tinfo(0).flags & T_SYNCMODE);
}

// The target goes straight to the command phase and never takes the IDENTIFY. The core has to drop
// ATN itself and carry on with the command, which completes normally with no message received by
// the target.
TEST_F(negotiating, a_target_that_ignores_atn_at_selection) {
    start(0);
    t->ignore_atn = true;
    request& r = read10(p, 5, 1);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(t->image, 5 * 512, 512));
    EXPECT_THAT(chip.commands, Contains(NCRCMD_RSTATN));
    EXPECT_TRUE(t->msgs_out.empty());
}

// The tag of a reselection arrives in message-in phase while the core is identified and has
// no nexus yet: those bytes are gathered, and the tag finds its command.
TEST_F(negotiating, tag_bytes_of_a_reselection_are_gathered_without_a_nexus_and_find_their_command) {
    start(CAP_TAGGED);
    // With 0 the target disconnects before the first data byte, which leaves the command
    // outstanding and the bus free for the next one.
    t->disconnect_at = 0;
    request& a = make(p, {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0}, 512, XFER_DATA_IN);
    tag(a, MSG_SIMPLE_Q_TAG, 3);
    submit(a);
    request& b = make(p, {0x28, 0, 0, 0, 0, 7, 0, 0, 2, 0}, 1024, XFER_DATA_IN);
    tag(b, MSG_ORDERED_Q_TAG, 200);
    submit(b);
    ASSERT_EQ(t->disconnected_commands(), 2u) << "both out at once";
    // With no negotiation pending, both selections send IDENTIFY, tag type and tag number in one
    // go.
    EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), NCRCMD_SELATN3 | NCRCMD_DMA), 2);
    EXPECT_EQ(t->commands[1].tag_type, MSG_ORDERED_Q_TAG);
    ncr53c9x_linfo* li = tinfo(0).lun[0];
    ASSERT_NE(li, nullptr);
    // used counts the tagged commands of this lun that are out. It must come back to 0, as checked
    // at the end, or the lun would look busy for good.
    EXPECT_EQ(li->used, 2);
    // The second argument picks among the disconnected commands. Answering them in reverse order
    // proves that the tag chooses the command, since a core that took the oldest would deliver
    // block 2 into the buffer meant for blocks 7 and 8.
    ASSERT_TRUE(chip.reselect(0, 1));      // the second first
    EXPECT_TRUE(b.xs.status & XFER_DONE);
    EXPECT_FALSE(a.xs.status & XFER_DONE);
    EXPECT_EQ(b.bytes(), slice(t->image, 7 * 512, 1024));
    ASSERT_TRUE(chip.reselect(0, 0));
    EXPECT_EQ(a.xs.error, XERR_NONE);
    EXPECT_EQ(a.bytes(), slice(t->image, 2 * 512, 512));
    EXPECT_EQ(li->used, 0);
    EXPECT_EQ(t->reselections, 2);
    EXPECT_EQ(t->bus_resets, 1);
}

// The target answers the tag message with a reject. The core must clear T_TAG, give back the lun's
// tag slot and let the same command finish untagged, without a retry by the caller.
TEST_F(negotiating, rejected_tags_fall_back_to_untagged_commands) {
    start(CAP_TAGGED);
    t->reject_tags = true;
    size_t m = mark();
    request& r = make(p, {0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0}, 512, XFER_DATA_IN);
    tag(r, MSG_SIMPLE_Q_TAG, 12);
    submit(r);
    EXPECT_THAT(console_since(m), HasSubstr("pcscp0: tagged queuing rejected: target 0\n"));
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(t->image, 4 * 512, 512));
    EXPECT_FALSE(tinfo(0).flags & T_TAG);
    EXPECT_EQ(tinfo(0).lun[0]->used, 0);
    // This request still asks for a tag; the core drops it because T_TAG is now off.
    request& next = make(p, {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 512, XFER_DATA_IN);
    tag(next, MSG_SIMPLE_Q_TAG, 13);
    submit(next);
    EXPECT_EQ(next.xs.error, XERR_NONE);
    EXPECT_EQ(t->commands.back().tag_type, 0) << "the next goes untagged";
}

// Each row sends messages between the command and its data. The answer must be MESSAGE REJECT and
// nothing harsher: the read delivers its block and the bus sees no reset beyond attach's. The SDTR
// row declares length 4 where 3 is right, and the last row declares 10 bytes after its two-byte
// header, 12 in all.
TEST_F(negotiating, messages_the_core_cannot_take_are_rejected_and_the_command_goes_on) {
    struct {
        const char* name;
        std::vector<msg> sent;
        const char* line;
    } cases[] = {
        {"unknown message", {{0x0f}}, "probe(pcscp0:0:0:0): unrecognized MESSAGE; sending REJECT\n"},
        {"unknown extended message", {{0x01, 2, 0x7f, 0}}, "unrecognized MESSAGE EXTENDED; sending REJECT\n"},
        {"SDTR of the wrong length", {{0x01, 4, 0x01, 25, 15, 0}}, nullptr},
        {"wide transfer on a narrow chip", {{0x01, 2, 0x03, 1}}, nullptr},
        {"an extended message longer than 8 bytes", {{0x01, 10, 0x7e, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(0);
        t->after_command = c.sent;
        size_t m = mark();
        request& r = read10(p, 1, 1);
        std::string out = console_since(m);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(t->image, 512, 512));
        EXPECT_THAT(t->msgs_out, Contains(msg{MSG_MESSAGE_REJECT}));
        if (c.line != nullptr) { EXPECT_THAT(out, HasSubstr(c.line)); }
        EXPECT_EQ(t->bus_resets, 1) << out;
        // The target's own cfg3 value stays 0, so the refused wide request, for one, has left no
        // setting behind.
        EXPECT_EQ(tinfo(0).cfg3, 0);
        EXPECT_EQ(sc->sc_state, NCR_IDLE);
        next_case();
    }
}

TEST_F(negotiating, fifo_bytes_beyond_the_message_buffer_are_dropped_and_the_message_rejected) {
    // Attach has to come first, because the test then swaps the message buffer that attach gave
    // the core.
    start(0);
    // The core's message-in buffer, with guards on both sides.
    uint8_t guarded[NCR_MSGIN_LEN + 32];
    memset(guarded, GUARD, sizeof guarded);
    uint8_t* old = sc->sc_imess;
    // The core writes at offset 16, leaving 16 guard bytes before the buffer and 16 after it.
    sc->sc_imess = guarded + 16;
    t->after_command = {{MSG_NOOP}};
    chip.msgin_burst = 20;                 // the NO OPERATION comes with 20 more bytes
    request& r = read10(p, 2, 1);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(t->image, 1024, 512));
    EXPECT_THAT(t->msgs_out, Contains(msg{MSG_MESSAGE_REJECT}));
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(guarded[i], GUARD);
    // Subtracting 16 prints the offset within the core's buffer, so the first byte past its end is
    // reported as NCR_MSGIN_LEN.
    for (size_t i = 16 + NCR_MSGIN_LEN; i < sizeof guarded; ++i) EXPECT_EQ(guarded[i], GUARD) << "byte " << i - 16;
    // guarded lives on this stack frame, so the core must have its own buffer back before the test
    // returns.
    sc->sc_imess = old;
}

// A selid is a bit mask of the ids on the bus, and ours, 7, is bit 0x80. Without it 0x83 leaves
// 03, two targets at once, and 0x80 leaves 00, none. IDENTIFY needs its top bit, which 0x08 lacks;
// 0xc3 is a proper IDENTIFY, but for lun 3, where nothing is outstanding. In all four cases the
// disconnected command cannot be resumed and is ended by the bus reset.
TEST_F(negotiating, reselections_that_match_no_command_reset_the_bus) {
    struct {
        const char* name;
        uint8_t selid;                     // 0: the right one
        int identify;                      // -1: the right one
        const char* line;
    } cases[] = {
        {"two targets' ids", 0x83, -1, "pcscp0: reselect with invalid selid 03; sending DEVICE RESET\n"},
        {"only our id", 0x80, -1, "pcscp0: reselect with invalid selid 00; sending DEVICE RESET\n"},
        {"no IDENTIFY", 0, 0x08, "pcscp0: reselect without IDENTIFY; MSG 8; sending DEVICE RESET\n"},
        {"a lun with no command", 0, 0xc3, "pcscp0: reselect from target 0 lun 3 tag 0:0 with no nexus; sending ABORT\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(0);
        t->disconnect_at = 0;
        request& r = read10(p, 0, 1);
        ASSERT_FALSE(r.xs.status & XFER_DONE);
        chip.reselect_selid = c.selid;
        chip.reselect_identify = c.identify;
        size_t m = mark();
        ASSERT_TRUE(chip.reselect(0));
        std::string out = console_since(m);
        EXPECT_THAT(out, HasSubstr(c.line));
        EXPECT_THAT(out, HasSubstr("pcscp0: identify failed, state 3"));
        EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
        EXPECT_EQ(t->bus_resets, 2);
        EXPECT_EQ(sc->sc_state, NCR_IDLE);
        // Without this the read that checks recovery would disconnect as well and stay unfinished.
        t->disconnect_at = -1;
        EXPECT_EQ(read10(p, 1, 1).xs.error, XERR_NONE);
        next_case();
    }
}

// The FAS366 latches the reselecting target's number; one above 7 has no target record.
TEST_F(negotiating, a_fas366_reselection_from_beyond_target_7_resets_the_bus) {
    start(0);
    {
        // Core and chip model change variant together with interrupts held off, so the interrupt
        // of the bus reset that the new initialisation causes is not handled between the two
        // changes.
        spl_guard s(IPL_BIO);
        sc->sc_rev = NCR_VARIANT_FAS366;
        chip.fas366 = true;
        ncr53c9x_init(sc, 1);
    }
    EXPECT_EQ(chip.cfg3, 0x81);
    t->disconnect_at = 0;
    request& r = read10(p, 0, 2);
    ASSERT_FALSE(r.xs.status & XFER_DONE);
    // For this variant 9 is a plain target number. Taken as a bit mask it would name targets 0 and
    // 3.
    chip.reselect_selid = 9;
    size_t m = mark();
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_THAT(console_since(m), HasSubstr("pcscp0: reselect from invalid target 9; sending DEVICE RESET\n"));
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    t->disconnect_at = -1;
    request& ok = read10(p, 1, 2);
    EXPECT_EQ(ok.xs.error, XERR_NONE);
    EXPECT_EQ(ok.bytes(), slice(t->image, 512, 1024));
}

// The interrupts are raised while the core is idle. It cannot know what state the chip is in, so
// it prints a line and resets the bus; the read afterwards shows that it recovers. 10 in the last
// expected line is the bus service bit in hex.
TEST_F(negotiating, interrupts_nothing_explains_reset_the_bus) {
    struct {
        const char* name;
        uint8_t intr;
        const char* line;
    } cases[] = {
        {"selection done without a command", NCRINTR_FC | NCRINTR_BS, "pcscp0: selection done without a command; resetting\n"},
        {"illegal command", NCRINTR_ILL, "pcscp0: illegal command: 0x"},
        {"bus service while idle", NCRINTR_BS, "pcscp0: unexpected status after select: [intr 10"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(0);
        size_t m = mark();
        chip.spurious(c.intr, 4);
        EXPECT_THAT(console_since(m), HasSubstr(c.line));
        EXPECT_EQ(t->bus_resets, 2);
        EXPECT_EQ(sc->sc_state, NCR_IDLE);
        EXPECT_EQ(read10(p, 0, 1).xs.error, XERR_NONE);
        next_case();
    }
}

TEST_F(negotiating, a_command_complete_sequence_without_its_message_byte_fails_the_command) {
    start(0);
    // The sequence normally leaves two bytes in the FIFO, status and message. With one the core
    // cannot tell which it has, so the command must fail rather than pass for good.
    chip.iccs_bytes = 1;
    size_t m = mark();
    request& r = read10(p, 0, 1);
    EXPECT_THAT(console_since(m), HasSubstr("pcscp0: can't get status, only 1 bytes\n"));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR) << "no status byte: not a success";
    EXPECT_EQ(read10(p, 1, 1).xs.error, XERR_NONE);
}

// The core raises ATN and sends INITIATOR DETECTED ERROR. What happens next is the target's
// choice, and this one continues, so the command still ends well.
TEST_F(negotiating, a_parity_error_is_reported_to_the_target) {
    start(0);
    chip.parity_next = true;               // on the bus service after the selection
    size_t m = mark();
    request& r = read10(p, 2, 1);
    EXPECT_THAT(console_since(m), HasSubstr("pcscp0: SCSI bus parity error\n"));
    EXPECT_THAT(t->msgs_out, Contains(msg{MSG_INITIATOR_DET_ERR}));
    EXPECT_EQ(r.xs.error, XERR_NONE) << "the target went on";
    EXPECT_EQ(r.bytes(), slice(t->image, 1024, 512));
}

// By SCSI rules a reselection restores the last saved pointer, and none was saved here. All 1024
// bytes had already arrived, so the residual must be 0 and not fall back to the full length.
TEST_F(negotiating, disconnect_without_save_pointers_after_all_data_ends_with_no_residual) {
    start(0);
    t->disconnect_before_status = true;
    request& r = read10(p, 6, 2);
    ASSERT_FALSE(r.xs.status & XFER_DONE);
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 0);
    EXPECT_EQ(r.bytes(), slice(t->image, 6 * 512, 1024));
}

TEST_F(negotiating, disconnect_in_the_middle_of_the_data_saves_and_restores_the_pointer) {
    start(0);
    // 700 lies inside the second block, so 836 of the 1536 bytes are left for after the
    // reselection.
    t->disconnect_at = 700;
    std::vector<uint8_t> data(1536);
    // The pattern repeats every 256 bytes. Neither 700 nor 300 is a multiple of that, so a pointer
    // that restarts at 0 after the reselection shows up as wrong data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    request& w = write10(p, 10, 3, data);
    ASSERT_FALSE(w.xs.status & XFER_DONE);
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(w.xs.resid, 0);
    EXPECT_EQ(slice(t->image, 10 * 512, 1536), data);
    // The same is tried in the other direction with another split, 300 and 1236 bytes, reading
    // back what was just written.
    t->disconnect_at = 300;
    request& r = read10(p, 10, 3);
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_EQ(r.bytes(), data);
}

}  // namespace
}  // namespace storagetest
