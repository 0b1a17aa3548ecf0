// The iha core on the Initio chip model: the EEPROM and attach through the PCI front end,
// transfers by DMA with scatter/gather, the automatic REQUEST SENSE, selection time-outs,
// disconnection and reselection, padding, time-outs that reset the bus before the SCB ends,
// wide and synchronous negotiation, and what hostile targets and chips do.
#include "tests/host/dev/storage/iha_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"

namespace storagetest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using iha = iha_fixture;

// Runs mid-layer requests through the driver against the scripted chip, then compares the
// request's outcome with the target's media, its message and command logs, the chip's counters and
// the console. Scripted behaviour has to be in place before the call that meets it, since the chip
// does its bus work as soon as a command is written. This fixture attaches a board with a valid
// EEPROM image and a disk at target 0. Tests on the plain fixture attach for themselves, because
// what they vary must be set before attach().
class iha_attached : public iha_fixture {
protected:
    // The EEPROM image and the disk come before attach(), which reads the one and resets the bus
    // of the other. A failed assertion here keeps the test body from running, so tests may use sc
    // and p0 unchecked.
    void SetUp() override {
        iha_fixture::SetUp();
        chip.eeprom = iha_eeprom_image();
        chip.target(0).make_disk(512);
        text = attach();
        ASSERT_NE(sc, nullptr) << text;
        p0 = periph(0);
    }
    std::string text;
    scsipi_periph* p0 = nullptr;
};

// The target's answers can still be set after attach(), because negotiation goes out with the
// first command to a target and not while attaching.
TEST_F(iha_attached, read_and_write_of_64k_by_dma) {
    scsi_target& t = chip.target(0);
    t.sdtr = sync_answer{25, 8};
    t.reject_wdtr = false;
    expect_64k_read_and_write(p0, t);
    // Correct data alone would not show which chip command moved it, so the command log is
    // searched as well.
    EXPECT_GT(std::count(chip.commands.begin(), chip.commands.end(), 0xc3), 0);
    // A full free list shows that each SCB used by the many transfers came back.
    EXPECT_EQ(sc->sc_freescb.count(), size_t(IHA_MAX_SCB));
    size_t start = mark();
    // Five simulated seconds outlast read10's time-out, which one second is enough to expire in
    // the time-out test below. A timer still armed after completion would print its message here.
    ticks(5 * hz);
    EXPECT_EQ(console_since(start), "") << "no time-out left behind";
}


// ---- Attach and the EEPROM.

TEST_F(iha, attach_lines_registers_and_pci_command_bits) {
    // The third case repeats the first product with another channel configuration, 0x1e. It is the
    // only one with the tested bits set: 0x1e & 0x0c gives 0x0c for dctrl0, and 0x1e & 0x10 gives
    // a 1 in gctrl1. With 0x02 and 0x00 both come out as 0.
    struct {
        uint16_t product;
        int ntargets;
        uint8_t cfg;
        uint8_t sconfig0;
    } cases[] = {{0x9400, 16, 0x02, 0xe3}, {0x9500, 8, 0x00, 0xc3}, {0x9400, 16, 0x1e, 0xe3}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.product);
        // Every round expects the name iha0 and exactly one bus reset, so each has to begin from a
        // new board and new counters.
        next_case();
        // Own id 6 and target byte 0x12 differ from the image's defaults of 7 and 0x02, so the
        // values checked below can only have come from the words read out of the EEPROM.
        chip.eeprom = iha_eeprom_image(6, c.cfg, c.ntargets, 0x12);
        std::string want = "iha0 (root): vendor 0x1101 product 0x" + std::string(c.product == 0x9400 ? "9400" : "9500") +
                           " (rev. 0x02)\niha0: interrupting at irq 10\nscsibus0 at iha0: " +
                           std::to_string(c.ntargets) + " targets, 8 luns per target\n";
        // The whole attach output is compared, so an extra line fails the test as surely as a
        // wrong one.
        EXPECT_EQ(attach(c.product), want);
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->sc_id, 6);
        EXPECT_EQ(sc->sc_channel.id, 6);
        EXPECT_EQ(sc->sc_channel.ntargets, c.ntargets);
        EXPECT_EQ(pci_command() & 0x44u, 0x44u) << "bus master and parity-error response";
        EXPECT_EQ(chip.sconfig0, c.sconfig0);
        EXPECT_EQ(chip.salvc_w, 0x99);
        EXPECT_EQ(chip.dctrl0, c.cfg & 0x0c);
        EXPECT_EQ(chip.gctrl1 & 1, (c.cfg & 0x10) ? 1 : 0);
        // The own id sits in the upper half of the register: 6 << 4 is 0x60.
        EXPECT_EQ(chip.sbid_w, 6 << 4);
        EXPECT_EQ(chip.bus_resets, 1);
        EXPECT_EQ(chip.imsk, IMSK_ALL) << "masked until the main loop first runs";
        EXPECT_EQ(sc->sc_tcs[3].flags, 0x12) << "the target's byte: rate 2, no synchronous transfer";
    }
    // Other Initio products and other vendors are not ours.
    pci_attach_args other{};
    // The vendor is in the low 16 bits and the product in the high 16, which makes this
    // 0x96001101. Each of the two probes changes one half and keeps the other at a value that
    // matches, so both halves have to be compared.
    other.pa_id = 0x1101u | 0x9600u << 16;
    EXPECT_EQ(iha_pci_match(nullptr, nullptr, &other), 0);
    other.pa_id = 0x1102u | 0x9400u << 16;
    EXPECT_EQ(iha_pci_match(nullptr, nullptr, &other), 0);
}

TEST_F(iha, board_whose_eeprom_cannot_be_read_is_left_unattached) {
    // Each entry spoils an image that was valid until then, so the refusal comes from that one
    // change. The lambdas capture nothing and therefore convert to plain function pointers.
    struct {
        const char* name;
        void (*spoil)(std::array<uint16_t, 64>&);
    } cases[] = {
        {"bad signature", [](std::array<uint16_t, 64>& w) { w[0] = 0xc924; }},
        {"bad checksum", [](std::array<uint16_t, 64>& w) { w[31] ^= 1; }},
        {"blank part", [](std::array<uint16_t, 64>& w) { w.fill(0xffff); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.eeprom = iha_eeprom_image();
        c.spoil(chip.eeprom);
        std::string text = attach();
        EXPECT_THAT(text, HasSubstr("iha0: cannot read EEPROM\n"));
        EXPECT_THAT(text, Not(HasSubstr("scsibus")));
        // The EEPROM is read after the registers are mapped and the interrupt is established, so a
        // refusal has to undo both. Memory and maps for DMA must be back at zero as well.
        EXPECT_EQ(pci_bar_unmaps(), 1) << "registers released";
        EXPECT_EQ(sc->sc_ih, nullptr) << "interrupt released";
        EXPECT_EQ(dma.mem_live, 0);
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(chip.bus_resets, 0) << "the chip is not touched";
    }
}

// Registers are mapped before the interrupt. The first failure therefore leaves nothing to undo,
// while the second must give back the one mapping already made. The second attach has to get past
// the registers to reach its own failure, hence the new case in between.
TEST_F(iha, front_end_failures_end_the_attach) {
    chip.eeprom = iha_eeprom_image();
    pci_bar_map_fails() = true;
    EXPECT_EQ(attach(), "iha0 (root): vendor 0x1101 product 0x9400 (rev. 0x02)\niha0: unable to map registers\n");
    next_case();
    chip.eeprom = iha_eeprom_image();
    EXPECT_EQ(attach(0x9400, false),
              "iha0 (root): vendor 0x1101 product 0x9400 (rev. 0x02)\niha0: couldn't map interrupt\n");
    EXPECT_EQ(pci_bar_unmaps(), 1);
}

// ---- Transfers.

TEST_F(iha_attached, short_replies_residuals_and_under_runs) {
    scsi_target& t = chip.target(0);
    // INQUIRY may answer less: no error, the residual.
    t.short_data = 20;
    // The target sends 20 of the 36 bytes asked for, which leaves a residual of 16. INQUIRY's
    // length is only an upper limit, so this is success, whereas the READ below is an error for
    // the same kind of shortfall.
    request& q = run(p0, {0x12, 0, 0, 0, 36, 0}, 36, XFER_DATA_IN);
    EXPECT_EQ(q.xs.error, XERR_NONE);
    EXPECT_EQ(q.xs.resid, 16);
    EXPECT_TRUE(q.guards_intact());
    // A READ that stops short is a data under-run.
    t.short_data = 1024;
    // Four blocks are 2048 bytes. The target stops at 1024, so 1024 remain, and the half that did
    // arrive must still be in the buffer.
    request& r = read10(p0, 0, 4);
    EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(r.xs.resid, 1024);
    EXPECT_EQ(slice(r.bytes(), 0, 1024), slice(t.image, 0, 1024));
    t.short_data = -1;
}

TEST_F(iha_attached, check_condition_is_answered_by_request_sense) {
    scsi_target& t = chip.target(0);
    t.status_next = SCSI_CHECK;
    t.sense_key = 0x03;
    t.sense_asc = 0x11;
    // CHECK CONDITION comes before any data, so all 512 bytes of the block remain. The sense
    // transfer runs on the same request and must not overwrite that residual with its own.
    request& r = read10(p0, 1, 1);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_SENSE);
    EXPECT_EQ(r.xs.resid, 512) << "the failed command's residual, not the sense's";
    EXPECT_EQ(r.xs.sense.flags & 0x0f, 0x03);
    EXPECT_EQ(r.xs.sense.asc, 0x11);
    ASSERT_GE(t.commands.size(), 2u);
    // The sense command is the target's last one. Its fifth byte, 32, is the allocation length.
    // IDENTIFY is 0x80 here and 0xc0 for ordinary commands: bit 6, the permission to disconnect,
    // is clear.
    EXPECT_EQ(t.commands.back().cdb, (std::vector<uint8_t>{0x03, 0, 0, 0, 32, 0}));
    EXPECT_EQ(t.commands.back().identify, 0x80) << "no disconnection for the sense";
    // A REQUEST SENSE that fails too is a driver error.
    t.status_next = SCSI_CHECK;
    // REQUEST SENSE itself now ends with CHECK CONDITION. The driver must end the request there,
    // because answering with another REQUEST SENSE could go on without end.
    t.sense_status = 0x02;
    size_t start = mark();
    request& f = read10(p0, 1, 1);
    EXPECT_EQ(f.xs.error, XERR_DRIVER_ERROR);
    EXPECT_THAT(console_since(start), HasSubstr("iha0: request sense failed\n"));
    t.sense_status.reset();
    // BUSY is error 7.
    t.status_next = 0x08;
    request& b = read10(p0, 1, 1);
    EXPECT_EQ(b.xs.error, XERR_BUSY);
}

TEST_F(iha_attached, selection_timeout_gives_error_5) {
    // No disk was set up at target 4, so nothing answers the selection. The read from target 0
    // afterwards shows that the failed selection does not block the queue.
    request& r = read10(periph(4), 0, 1);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_SELTIMEOUT);
    request& ok = read10(p0, 0, 1);
    EXPECT_EQ(ok.xs.error, XERR_NONE);
}

TEST_F(iha_attached, disconnect_mid_entry_and_reselect_resume_at_the_right_byte) {
    scsi_target& t = chip.target(0);
    t.disconnect_at = 5000;                // inside the second page's entry
    // The read is 8192 bytes long and breaks off after 5000, so 3192 are still to come. The driver
    // has to move the partly used scatter/gather entry's address forward and shorten its length.
    // Restarting at the entry's beginning would put the rest in the wrong place.
    request& r = read10(p0, 16, 16);
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 0);
    EXPECT_EQ(r.bytes(), slice(t.image, 16 * 512, 8192));
    EXPECT_TRUE(r.guards_intact());
    // Writes too.
    t.disconnect_at = 700;
    std::vector<uint8_t> data(4096, 0x3c);
    // The write breaks off after 700 of 4096 bytes, so 3396 are sent after the reselection. The
    // data is one repeated byte, and the comparison covers all eight blocks on the medium.
    request& w = write10(p0, 40, 8, data);
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(slice(t.image, 40 * 512, 4096), data);
}

TEST_F(iha_attached, target_wanting_more_data_is_padded_and_ends_with_error_3) {
    scsi_target& t = chip.target(0);
    // A little more, and more than a 16-bit count of padding allows (the target never
    // leaving its data phase): the second is a bad sequence that resets the bus.
    struct {
        // The read asks for 1024 bytes and the target offers this many more. 3 * 0x10000 is
        // 196608, well above the 65535 that a 16-bit count can hold.
        int extra;
        int resets;
    } cases[] = {{100, 0}, {3 * 0x10000, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.extra);
        t.extra_data = c.extra;
        int resets = chip.bus_resets;
        request& r = read10(p0, 0, 2);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR);
        EXPECT_EQ(r.bytes(), slice(t.image, 0, 1024));
        EXPECT_TRUE(r.guards_intact()) << "the surplus is dropped, never stored";
        EXPECT_EQ(sc->sc_actscb, nullptr);
        EXPECT_EQ(chip.bus_resets, resets + c.resets);
        // The target has to behave again before the follow-up read, which proves that the driver
        // recovered from either ending.
        t.extra_data = 0;
        ticks(5 * hz);                     // past the settle time of a reset
        request& ok = read10(p0, 0, 1);
        EXPECT_EQ(ok.xs.error, XERR_NONE);
    }
}

TEST_F(iha_attached, timeout_of_a_command_on_the_bus_resets_it_before_the_scb_ends) {
    scsi_target& t = chip.target(0);
    // The target disconnects before the first data byte and has no reselections left, so only the
    // time-out can end this command.
    t.disconnect_at = 0;
    t.reselects_left = 0;
    request& r = read10(p0, 0, 1);
    ASSERT_FALSE(r.xs.status & XFER_DONE);
    int resets = chip.bus_resets;
    size_t start = mark();
    ticks(hz);
    EXPECT_THAT(console_since(start), HasSubstr("SCSI OpCode 0x28 timed out\n"));
    EXPECT_EQ(chip.bus_resets, resets + 1) << "the target is cleared first";
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    // If the SCB were freed while the target still held the command, a later reselection could
    // reach an SCB that already serves another request and move data into the wrong buffer. The
    // bus reset makes the target forget the command first.
    EXPECT_EQ(t.disconnected_commands(), 0u) << "nothing left to reconnect for";
    EXPECT_EQ(sc->sc_freescb.count(), size_t(IHA_MAX_SCB));
    t.disconnect_at = -1;
    t.reselects_left = 1000;
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE);
}

TEST_F(iha_attached, timeout_of_a_pending_command_ends_it_unselected) {
    scsi_target& t = chip.target(0);
    t.disconnect_at = 0;
    t.reselects_left = 0;
    request& a = read10(p0, 0, 1);         // holds the target's untagged slot
    // The first read has left the pending list for the bus, so this one is the list's first entry.
    // The line that takes sc_pendscb.first relies on that.
    request& b = read10(p0, 1, 1);
    b.xs.timeout = 100;
    ASSERT_FALSE(b.xs.status & XFER_DONE);
    // Rearming the timer for one tick makes this request expire well ahead of the first read,
    // whose own time-out is still running.
    callout_reset(&b.xs.timer, 1, iha_timeout, sc->sc_pendscb.first);
    ticks(1);
    EXPECT_TRUE(b.xs.status & XFER_DONE);
    EXPECT_EQ(b.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(t.commands.size(), 1u) << "never selected";
    // A command that never reached the target can be ended without a bus reset. A reset here would
    // have ended the first read too.
    EXPECT_FALSE(a.xs.status & XFER_DONE);
}

TEST_F(iha_attached, polled_transfers_and_bus_device_reset) {
    scsi_target& t = chip.target(0);
    request& r = read10(p0, 3, 2, XFER_POLL);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(t.image, 3 * 512, 1024));
    // A reset transfer sends BUS DEVICE RESET; the target's disconnected command ends with it.
    t.disconnect_at = 0;
    request& d = read10(p0, 0, 1);
    ASSERT_FALSE(d.xs.status & XFER_DONE);
    // The log is emptied first, so the message found below was sent by the reset request.
    t.msgs_out.clear();
    // The request names lun 1 while the disconnected read belongs to lun 0. BUS DEVICE RESET
    // clears the whole target, so the read must end too, with the reset error and not a time-out.
    request& reset = run(periph(0, 1), {0x00, 0, 0, 0, 0, 0}, 0, XFER_RESET);
    EXPECT_THAT(t.msgs_out, Contains(std::vector<uint8_t>{0x0c}));
    EXPECT_TRUE(reset.xs.status & XFER_DONE);
    EXPECT_EQ(reset.xs.error, XERR_NONE);
    EXPECT_TRUE(d.xs.status & XFER_DONE);
    EXPECT_EQ(d.xs.error, XERR_RESET);
    // A time-out with no transfer only says so.
    iha_scb idle{};
    size_t start = mark();
    // A zeroed SCB has a null transfer pointer and belongs to no controller, so the handler must
    // return before it follows either.
    iha_timeout(&idle);
    EXPECT_EQ(console_since(start), "[debug] iha_timeout called with xs == NULL\n");
}

TEST_F(iha_attached, bus_reset_by_another_initiator) {
    scsi_target& t = chip.target(0);
    t.disconnect_at = 0;
    request& r = read10(p0, 0, 1);
    // No ticks pass between the reset and the checks: the command must end through the chip's
    // reset interrupt, not through its timer.
    chip.external_bus_reset();
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_RESET);
    t.disconnect_at = -1;
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE);
}

// ---- Negotiation.

TEST_F(iha_attached, target_wdtr_widths_and_our_answers) {
    // The width byte is an exponent: 0 is 8 bits, 1 is 16 and 2 is 32. The chip's limit is 16, so
    // 2 is answered with a counter-offer of 1, and 3 with MESSAGE REJECT (0x07), which leaves the
    // target narrow.
    struct {
        uint8_t width;
        std::vector<uint8_t> answer;       // what we send back, if anything
        bool wide;
    } cases[] = {
        {0, {}, false},
        {1, {}, true},
        {2, {0x01, 0x02, 0x03, 0x01}, true},
        {3, {0x07}, false},
    };
    scsi_target& t = chip.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.width));
        sc->sc_tcs[0].syncm = 0;
        // With both done flags set the driver starts no negotiation of its own, so a WDTR in the
        // log is an answer to the target's. Clearing syncm before it keeps one round's wide bit
        // out of the next.
        sc->sc_tcs[0].flags |= FLAG_WIDE_DONE | FLAG_SYNC_DONE;
        t.msgs_out.clear();
        t.after_command = {{0x01, 0x02, 0x03, c.width}};
        request& r = read10(p0, 0, 1);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        if (!c.answer.empty()) {
            EXPECT_THAT(t.msgs_out, Contains(c.answer));
        }
        EXPECT_EQ((sc->sc_tcs[0].syncm & SYNCM_WIDE) != 0, c.wide);
    }
    t.after_command.clear();
}

// The expected syncm holds the rate index from bit 4 up and the offset in the low four bits.
// Period 25 is index 2, so with offset 8 it gives 0x28. Period 10 with offset 20 is held to 12 and
// 15, index 0, giving 0x0f. A target configured for index 4 gets period 37 at best, giving 0x48.
// Asynchronous transfer is 0.
TEST_F(iha_attached, sdtr_against_the_rate_table) {
    struct {
        const char* name;
        uint8_t tcfg;                      // the target's configured rate index
        uint8_t period, offset;            // the target's SDTR
        std::vector<uint8_t> answer;       // ours, or none
        uint8_t syncm;
    } cases[] = {
        {"accepted as it is", 2, 25, 8, {}, 0x28},
        {"too fast and too deep", 0, 10, 20, {0x01, 0x03, 0x01, 12, 15}, 0x0f},
        {"faster than configured", 4, 25, 8, {0x01, 0x03, 0x01, 37, 8}, 0x48},
        {"period 63: asynchronous", 2, 63, 8, {0x01, 0x03, 0x01, 63, 0}, 0x00},
        {"offset 0: asynchronous", 2, 25, 0, {}, 0x00},
    };
    scsi_target& t = chip.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags are overwritten, not merged, so that the rate index of the previous case
        // cannot remain in the low bits.
        sc->sc_tcs[0].flags = static_cast<uint16_t>(c.tcfg | FLAG_WIDE_DONE | FLAG_SYNC_DONE);
        sc->sc_tcs[0].syncm = 0;
        t.msgs_out.clear();
        t.after_command = {{0x01, 0x03, 0x01, c.period, c.offset}};
        request& r = read10(p0, 0, 1);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        if (!c.answer.empty()) {
            EXPECT_THAT(t.msgs_out, Contains(c.answer));
        }
        EXPECT_EQ(sc->sc_tcs[0].syncm, c.syncm);
    }
    t.after_command.clear();
}

TEST_F(iha, our_negotiation_and_the_rejects_that_fall_back) {
    struct {
        const char* name;
        bool reject_wdtr;
        std::optional<sync_answer> sdtr;
        // The agreed value is 0x80 for wide, 0x20 for rate index 2 and 8 for the offset: 0xa8
        // together.
        uint8_t syncm;
    } cases[] = {
        {"wide, then sync 25/8", false, sync_answer{25, 8}, 0x80 | 0x28},
        {"WDTR and SDTR rejected: narrow and asynchronous", true, std::nullopt, 0x00},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        // Rate index 2 in the target's byte is what makes our SDTR ask for period 25. We offer
        // offset 15, and the target's answer lowers it to 8.
        chip.eeprom = iha_eeprom_image(7, 0x02, 16, 0x02);
        scsi_target& t = chip.target(0);
        t.make_disk(64);
        t.reject_wdtr = c.reject_wdtr;
        t.sdtr = c.sdtr;
        t.wdtr_width = 1;
        ASSERT_NE(attach(), "");
        scsipi_periph* p = periph(0);
        request& r = read10(p, 0, 1);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(t.image, 0, 512));
        ASSERT_GE(t.msgs_out.size(), 2u);
        EXPECT_EQ(t.msgs_out[0], (std::vector<uint8_t>{0xc0}));
        EXPECT_EQ(t.msgs_out[1], (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x01})) << "WDTR first";
        EXPECT_THAT(t.msgs_out, Contains(std::vector<uint8_t>{0x01, 0x03, 0x01, 25, 15})) << "then SDTR";
        EXPECT_EQ(sc->sc_tcs[0].syncm, c.syncm);
        // Without these flags after a reject, the same refused messages would go out again with
        // the next command.
        EXPECT_EQ(sc->sc_tcs[0].flags & (FLAG_WIDE_DONE | FLAG_SYNC_DONE), FLAG_WIDE_DONE | FLAG_SYNC_DONE)
            << "settled either way: no negotiation at every command";
        // An agreement is reported; rejects leave the mode the mid-layer starts with.
        if (c.syncm != 0) {
            ASSERT_FALSE(adapter_mode_reports().empty());
            // Wide and synchronous agreements are reached one after the other, so only the last
            // report is required to hold both.
            EXPECT_EQ(adapter_mode_reports().back().xm_mode, CAP_WIDE16 | CAP_SYNC);
            EXPECT_EQ(adapter_mode_reports().back().xm_period, 25);
            EXPECT_EQ(adapter_mode_reports().back().xm_offset, 8);
        } else {
            EXPECT_TRUE(adapter_mode_reports().empty());
        }
        EXPECT_EQ(chip.syncm_at_data.back(), c.syncm) << "the data moved under the agreed mode";
    }
}

// ---- Hostile targets and chips.

TEST_F(iha_attached, reselections_naming_nothing_end_in_a_message_and_a_reset) {
    struct {
        const char* name;
        int target;                        // what the chip reports (-1: the real one)
        std::deque<uint8_t> inject;        // message bytes shown after the IDENTIFY
        const char* message;
    } cases[] = {
        {"target id 20", 20, {}, "iha0: reselection by target 20 outside the table; aborting\n"},
        {"tag id 32", 5, {0x20, 32}, "iha0: reselection with tag 32 outside the table; aborting\n"},
        {"tag id 255", 5, {0x20, 255}, "iha0: reselection with tag 255 outside the table; aborting\n"},
    };
    scsi_target& t = chip.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The command must be disconnected before the chip is told to lie, so that the wrong id or
        // tag is met only by the reselection.
        t.disconnect_at = 0;
        request& r = read10(p0, 0, 1);
        ASSERT_FALSE(r.xs.status & XFER_DONE);
        chip.resel_target = c.target;
        chip.msgin_inject = c.inject;
        size_t start = mark();
        // The driver handles the reselection inside this call, so the overrides are set before it
        // and withdrawn directly after it. Byte 0x20 announces a queue tag and the next byte is
        // the tag id, which comes from the target and must be checked before it is used as an
        // index.
        ASSERT_TRUE(chip.reselect(0));
        chip.resel_target = -1;
        chip.msgin_inject.clear();
        EXPECT_THAT(console_since(start), HasSubstr(c.message));
        // The board goes on; the lost command ends by its time-out at the latest.
        ticks(2 * hz);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_NE(r.xs.error, XERR_NONE);
        EXPECT_EQ(sc->sc_actscb, nullptr);
        t.disconnect_at = -1;
        request& next = read10(p0, 1, 1);
        EXPECT_EQ(next.xs.error, XERR_NONE);
    }
}

TEST_F(iha_attached, messages_beyond_the_buffer_are_rejected) {
    auto ext = extended_message;
    struct {
        const char* name;
        std::vector<uint8_t> msg;
        bool rejected;
    } cases[] = {
        {"extended, length 200", ext(200, 202), true},
        {"extended, length 0", ext(0, 2), false},
        {"unknown extended code", {0x01, 0x02, 0x09, 0x00}, true},
        {"unknown one-byte", {0x0b}, true},
        {"ignore wide residue", {0x23, 0x01}, false},
    };
    scsi_target& t = chip.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.after_command = {c.msg};
        t.msgs_out.clear();
        request& r = read10(p0, 2, 1);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(t.image, 2 * 512, 512));
        // The exact count matters: one reject for the whole message, not one for each byte, and
        // none for messages that are merely ignored.
        EXPECT_EQ(std::count(t.msgs_out.begin(), t.msgs_out.end(), std::vector<uint8_t>{0x07}), c.rejected ? 1 : 0);
    }
    t.after_command.clear();
}

TEST_F(iha_attached, a_chip_that_never_interrupts_is_given_up_on) {
    chip.target(1).make_disk(64, 3);
    chip.target(1).disconnect_at = 0;
    // This read must disconnect while interrupts still work. It is then a bystander that the
    // recovery has to end along with the polled one, since the reset wipes out both.
    request& other = read10(periph(1), 0, 1);
    ASSERT_FALSE(other.xs.status & XFER_DONE);
    // Polled, so that the wait is the driver's own.
    chip.mute = true;
    size_t start = mark();
    request& r = read10(p0, 0, 1, XFER_POLL);
    EXPECT_THAT(console_since(start), HasSubstr("iha0: timed out waiting for the chip's interrupt; resetting\n"));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_TRUE(other.xs.status & XFER_DONE);
    EXPECT_EQ(other.xs.error, XERR_TIMEOUT);
    chip.mute = false;
}


TEST_F(iha_attached, dma_engine_that_never_drains_is_given_up_on) {
    chip.dma_dead = true;                  // the engine stays pending after the transfer
    size_t start = mark();
    // The driver's wait is bounded by itself, as no ticks pass here. A read waits for the engine
    // to drain into memory and a write aborts it, so the two directions reach separate waits with
    // separate messages.
    request& r = read10(p0, 0, 1);
    EXPECT_THAT(console_since(start), HasSubstr("iha0: timed out waiting for the DMA FIFO to drain; resetting\n"));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    // The same for the abort of a write.
    start = mark();
    request& w = write10(p0, 4, 1, std::vector<uint8_t>(512, 7));
    EXPECT_THAT(console_since(start), HasSubstr("iha0: timed out waiting for the DMA abort; resetting\n"));
    EXPECT_EQ(w.xs.error, XERR_TIMEOUT);
    chip.dma_dead = false;
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE);
}

}  // namespace
}  // namespace storagetest
