// ahc interrupts over the model: the bus interrupt hook, break-address errors, sequencer
// codes (with hostile tags), parity errors, selection time-outs, unexpected bus frees and
// bus resets seen on the bus.
#include "tests/host/dev/storage/ahc_cmd_fixture.h"

namespace ahctest {
namespace {

using ahc_intr_f = ahc_cmd_base;

int hook_answer = 0;
int hook_calls = 0;
int hook(ahc_softc*) {
    ++hook_calls;
    return hook_answer;
}

TEST_F(ahc_intr_f, no_chip_interrupt_goes_to_the_bus_hook) {
    up();
    EXPECT_EQ(ahc_intr(sc), 0);              // no hook
    sc->bus_intr = hook;
    for (int answer : {0, 1}) {
        hook_answer = answer;
        EXPECT_EQ(ahc_intr(sc), answer);
    }
    EXPECT_EQ(hook_calls, 2);
}

TEST_F(ahc_intr_f, break_address_is_fatal_with_the_error_text) {
    up();
    chip.error_reg = 0x10 | 0x02;            // the highest bit names the error
    chip.reg(0x62) = 0x34;
    chip.reg(0x63) = 0x01;
    EXPECT_EQ(hosted::expect_panic([&] { chip.interrupt(0x08); }),
              "ahc0: brkadrint, Data-path Parity Error at seqaddr = 0x134\n");
}

// A sequencer code that names an SCB beyond the array, or one not active, is reported and
// nothing is touched; the sequencer runs on.
TEST_F(ahc_intr_f, hostile_tags_in_sequencer_interrupts) {
    up();
    request& keep = pending(periph(0));
    uint8_t kept = tag_of(keep);
    struct row {
        uint8_t code;
        uint8_t tag;
        uint8_t phase;
    };
    const row rows[] = {
        {0x71, 200, 0xc0}, {0x71, 3, 0xc0},        // bad status: beyond the SCBs, a free SCB
        {0xf1, 254, 0x40}, {0xf1, 3, 0x40},        // data overrun
        {0xa1, 201, 0xa0}, {0xa1, 4, 0xa0},        // host message loop, message out
    };
    for (const row& r : rows) {
        chip.load_slot(1, 0);
        chip.slot_byte(1, 0x19) = r.tag;
        chip.reg(0x03) = r.phase;
        chip.reg(0x37) = 0x20;
        size_t m = mark();
        chip.interrupt(r.code);
        std::string text = console_since(m);
        char want[120];
        snprintf(want, sizeof want, "ahc0:A:2: ahc_intr - referenced scb not valid during seqint 0x%x scb(%d)\n",
                 r.code, r.tag);
        EXPECT_NE(text.find(want), std::string::npos) << text;
        EXPECT_FALSE(chip.paused()) << int(r.code);
        EXPECT_EQ(sc->msg_type, 0u) << int(r.code);
        EXPECT_TRUE(scb(kept)->flags & SCB_ACTIVE);
        EXPECT_FALSE(keep.xs.status & XFER_DONE);
        EXPECT_EQ(chip.intstat() & 0x0f, 0) << int(r.code);
    }
}

// Parity errors: the message to send follows the phase.
TEST_F(ahc_intr_f, parity_error_message_by_phase) {
    up();
    struct row {
        uint8_t phase;
        uint8_t want_msg;
        const char* text;
    };
    const row rows[] = {
        {0x40, 0x05, "in Data-in phase"},       {0xe0, 0x09, "in Message-in phase"},
        {0x00, 0x08, "in Data-out phase"},      {0x80, 0x08, "in Command phase"},
        {0xc0, 0x05, "in Status phase"},
    };
    for (const row& r : rows) {
        chip.reg(0x34) = 0x08;
        chip.reg(0x03) = r.phase;
        chip.reg(0x3d) = r.phase;
        chip.reg(0x36) = 0;
        chip.reg(0x37) = 0x30;
        size_t m = mark();
        chip.scsi_interrupt(0x04);
        std::string text = console_since(m);
        EXPECT_NE(text.find(std::string("ahc0:A:3: parity error detected ") + r.text + ". SEQADDR(0x0) SCSIRATE(0x0)\n"),
                  std::string::npos) << text;
        EXPECT_EQ(chip.reg(0x34), r.want_msg) << r.text;
        EXPECT_FALSE(chip.paused());
    }
    // During a host message exchange the parity message is sent by the loop instead.
    sc->msg_type = MSG_TYPE_INITIATOR_MSGIN;
    chip.reg(0x03) = chip.reg(0x3d) = 0xe0;
    chip.reg(0x34) = 0x08;
    chip.scsi_interrupt(0x04);
    EXPECT_EQ(sc->send_msg_perror, 1);
    EXPECT_EQ(chip.reg(0x34), 0x08);
}

// A target that does not answer selection: its SCB ends with error 5; a waiting list that
// names an SCB that is not active is reported.
TEST_F(ahc_intr_f, selection_timeout) {
    up();
    chip.targets[5].present = false;
    int restarts = chip.restarts;
    request& r = run(periph(5), read10(0, 1), 512, XFER_DATA_IN);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_SELTIMEOUT);
    EXPECT_EQ(chip.restarts, restarts + 1);
    EXPECT_EQ(chip.reg(0x00), 0);
    EXPECT_EQ(sc->untagged_scbs[0x50], 0xff);

    chip.reg(0x3e) = 0;
    chip.slot_byte(0, 0x19) = 250;
    size_t m = mark();
    chip.scsi_interrupt(0x80);
    EXPECT_NE(console_since(m).find("ahc0: ahc_intr - referenced scb not valid during SELTO scb(0, 250)\n"),
              std::string::npos);
}

// A bus free right after BUS DEVICE RESET went out: the reset request ends with no error,
// the target's other SCBs with the reset error, and no "Unexpected busfree" line.
TEST_F(ahc_intr_f, bus_free_after_bus_device_reset) {
    up();
    request& other = pending(periph(1, 1));
    chip.on_start = [](ahc_model&, uint8_t) { return true; };
    request& rst = run(periph(1), {}, 0, XFER_RESET);
    uint8_t t = tag_of(rst);
    ASSERT_NE(t, 0xff);
    chip.load_slot(2, t);
    chip.reg(0x36) = 0x80;
    chip.reg(0x37) = 0x10;
    chip.reg(0x3d) = 0xa0;
    chip.reg(0x11) |= 0x08;
    sc->msgout_buf[0] = 0x0c;
    sc->msgout_len = 1;
    sc->msgout_index = 1;
    size_t m = mark();
    chip.scsi_interrupt(0x08);
    std::string text = console_since(m);
    EXPECT_TRUE(rst.xs.status & XFER_DONE);
    EXPECT_EQ(rst.xs.error, XERR_NONE);
    EXPECT_TRUE(other.xs.status & XFER_DONE);
    EXPECT_EQ(other.xs.error, XERR_RESET);
    EXPECT_EQ(text.find("Unexpected busfree"), std::string::npos) << text;
    EXPECT_EQ(chip.reg(0x11) & 0x08, 0);
}

// ABORT TAG ends only the SCB with that tag, not the target and lun's others.
TEST_F(ahc_intr_f, abort_tag_ends_only_that_scb) {
    up();
    tmode_tstate* ts = sc->enabled_targets[7];
    ts->tagenable |= 0x0002;
    request& a = make(periph(1), read10(0, 1), 512, XFER_DATA_IN);
    a.xs.tag_type = MSG_SIMPLE_Q_TAG;
    chip.targets[1].disconnect = true;
    submit(a);
    request& b = make(periph(1), read10(1, 1), 512, XFER_DATA_IN);
    b.xs.tag_type = MSG_SIMPLE_Q_TAG;
    chip.targets[1].disconnect = true;
    submit(b);
    uint8_t ta = tag_of(a);
    chip.load_slot(2, ta);
    chip.reg(0x36) = 0x80;
    chip.reg(0x37) = 0x10;
    chip.reg(0x3d) = 0xa0;
    chip.reg(0x11) |= 0x08;
    sc->msgout_buf[0] = 0x0d;
    sc->msgout_len = 1;
    sc->msgout_index = 1;
    size_t m = mark();
    chip.scsi_interrupt(0x08);
    EXPECT_NE(console_since(m).find("SCB " + [&] { char s[8]; snprintf(s, 8, "%x", ta); return std::string(s); }() +
                                    " - Abort Tag Completed.\n"),
              std::string::npos) << console_since(m);
    EXPECT_EQ(a.xs.error, XERR_DRIVER_ERROR);
    EXPECT_FALSE(b.xs.status & XFER_DONE);
}

// Any other bus free is unexpected: the connected SCB ends with error 3.
TEST_F(ahc_intr_f, unexpected_bus_free) {
    up();
    request& a = pending(periph(2));
    chip.load_slot(2, tag_of(a));
    chip.reg(0x36) = 0x80;
    chip.reg(0x37) = 0x20;
    chip.reg(0x3d) = 0x40;
    chip.reg(0x11) |= 0x08;
    size_t m = mark();
    chip.scsi_interrupt(0x08);
    EXPECT_NE(console_since(m).find("Unexpected busfree in Data-in phase\nSEQADDR == 0x0\n"), std::string::npos)
        << console_since(m);
    EXPECT_EQ(a.xs.error, XERR_DRIVER_ERROR);
}

// A reset on the bus by someone else ends everything with error 8 and renegotiates.
TEST_F(ahc_intr_f, someone_reset_the_bus) {
    up();
    request& a = pending(periph(1));
    request& b = pending(periph(2));
    size_t m = mark();
    chip.scsi_interrupt(0x20);
    EXPECT_NE(console_since(m).find("ahc0: Someone reset channel A\n"), std::string::npos);
    EXPECT_EQ(a.xs.error, XERR_RESET);
    EXPECT_EQ(b.xs.error, XERR_RESET);
    EXPECT_EQ(sc->pending_ccbs.first, nullptr);
    m = mark();
    chip.scsi_interrupt(0);
    EXPECT_NE(console_since(m).find("ahc0: Spurious SCSI interrupt\n"), std::string::npos);
}

// The remaining sequencer codes.
TEST_F(ahc_intr_f, sequencer_codes) {
    up();
    sc->targ_msg_req = 0x1234;
    chip.interrupt(0x61);
    EXPECT_EQ(chip.reg(0x56), 0x34);
    EXPECT_EQ(chip.reg(0x57), 0x12);

    chip.reg(0x37) = 0x30;
    chip.reg(0x3d) = 0x00;
    size_t m = mark();
    chip.interrupt(0x31);
    EXPECT_NE(console_since(m).find("ahc0:A:3: no active SCB for reconnecting target - issuing BUS DEVICE RESET\n"),
              std::string::npos);
    EXPECT_EQ(chip.reg(0x34), 0xff);
    EXPECT_EQ(sc->msg_type, 1u);
    EXPECT_EQ(sc->msgout_buf[0], 0x0c);
    EXPECT_EQ(chip.reg(0x03) & 0x10, 0x10);
    ahc_msg_state_clear(sc);

    chip.reg(0x3d) = 0x01;
    int restarts = chip.restarts;
    m = mark();
    chip.interrupt(0x01);
    EXPECT_NE(console_since(m).find("Missed busfree."), std::string::npos);
    EXPECT_EQ(chip.restarts, restarts + 1);

    m = mark();
    chip.interrupt(0xe1);
    EXPECT_NE(console_since(m).find("ahc_intr: seqint, intstat == 0xe1"), std::string::npos);

    m = mark();
    request& a = pending(periph(1));
    chip.reg(0x3d) = 0x80;
    chip.interrupt(0x21);
    EXPECT_NE(console_since(m).find("ahc0: Issued Channel A Bus Reset. 1 SCBs aborted\n"), std::string::npos)
        << console_since(m);
    EXPECT_EQ(a.xs.error, XERR_RESET);
}

}  // namespace
}  // namespace ahctest
