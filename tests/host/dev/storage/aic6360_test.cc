// The aic core on the AIC-6360 model: the stack probe and the attach through the ISA and
// Plug-and-Play front ends, transfers through the host FIFO, the automatic REQUEST SENSE,
// selection time-outs, disconnection and reselection, time-outs (abort, then a bus reset),
// bus resets by another initiator, and what hostile targets and chips do: message bytes past
// the buffer, surplus data, FIFO counts past what was written, waits that never end,
// reselections that fit nothing.
#include "tests/host/dev/storage/aic6360_fixture.h"

#include "tests/host/dev/nic/isa_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/storage/aic6360reg.h"

namespace storagetest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using aic = aic_fixture;

// The port range is the base plus the 32-port window: 0x340 + 0x20 - 1 = 0x35f. Tests that need a
// working controller compare the whole attach output with this text, so an extra warning during
// attach fails them at once.
const char* const attach_lines = "aic0 at isa0 port 0x340-0x35f irq 11\nscsibus0 at aic0: 8 targets, 8 luns per target\n";

// ---- Probe and attach.

TEST_F(aic, stack_probe_finds_the_chip_and_prints_its_id_when_asked) {
    chip.attach();
    aic_debug = AIC_SHOWPROBE;
    size_t start = mark();
    // aic_find() is called directly, without a front end, so the console holds the probe's own
    // lines and no attach line.
    EXPECT_EQ(aic_find(I386_BUS_SPACE_IO, chip.base), 1);
    EXPECT_EQ(console_since(start), "aic: probing for aic-chip\nAIC found ID: " + chip.id_string +
                                        " chip revision 2\n");
    next_case();
    chip.present = false;                  // the ports read all ones
    chip.attach();
    aic_debug = AIC_SHOWPROBE;
    start = mark();
    EXPECT_EQ(aic_find(I386_BUS_SPACE_IO, chip.base), 0);
    // All ones do not match the pattern written to the chip's stack, so the comparison already
    // fails at index 0 and the probe never gets as far as the identification string.
    EXPECT_EQ(console_since(start), "aic: probing for aic-chip\nSTACK futzed at 0.\n");
}

TEST_F(aic, isa_row_at_0x340_irq_11_attaches_and_loads_the_chip) {
    EXPECT_EQ(attach(), attach_lines);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->sc_state, AIC_IDLE);
    EXPECT_EQ(sc->sc_initiator, 7);
    EXPECT_EQ(sc->sc_adapter.openings, AIC_NACB);
    EXPECT_EQ(sc->free_list.count(), size_t(AIC_NACB));
    EXPECT_EQ(chip.bus_resets, 1) << "attach resets the bus";
    // The chip reset's registers in order, after the bus reset.
    const std::vector<std::pair<uint8_t, uint8_t>> reset_regs = {
        {SSTAT3, 0}, {TEST, 0}, {SXFRCTL0, 0x32}, {DMACNTRL0, 0x02}, {DMACNTRL1, 0}, {SCSISEQ, 0}, {SXFRCTL1, 0},
        {SIMODE0, 0}, {SSTAT0, 0x7f}, {SIMODE1, 0}, {SSTAT1, 0xef}, {SCSIRATE, 0}, {SSTAT4, 7}, {SELID, 0x70},
        {BRSTCNTRL, 0xf1}};
    // std::search wants the fifteen writes next to each other and in this order; a stray register
    // write between them makes it miss. The assertion on the first hit must stay fatal, because
    // the next search starts at it + 1.
    auto it = std::search(chip.writes.begin(), chip.writes.end(), reset_regs.begin(), reset_regs.end());
    ASSERT_NE(it, chip.writes.end());
    // Starting one past the first hit keeps the same run of writes from being counted twice, so a
    // second hit proves a second chip reset.
    auto second = std::search(it + 1, chip.writes.end(), reset_regs.begin(), reset_regs.end());
    EXPECT_NE(second, chip.writes.end()) << "reset again after the bus reset";
    // The reset sequence itself writes 0x02 to DMACNTRL0, so the enable bit has to come from a
    // later write; only the last value counts. back() has an element to return because the
    // sequence was found above.
    EXPECT_EQ(chip.writes_to(DMACNTRL0).back() & INTEN, INTEN) << "interrupts on";
    nictest::isa_intr ih = nictest::isa_intr_on(11);
    EXPECT_EQ(ih.fun, aicintr);
    EXPECT_EQ(ih.type, IST_EDGE);
}

TEST_F(aic, isa_match_needs_a_chip_and_fixed_port_and_irq) {
    chip.present = false;
    EXPECT_EQ(attach(), "");
    EXPECT_EQ(sc, nullptr);
    next_case();
    // The chip answers again from here on, so the zeros expected in the loop come from the
    // wildcard or the Plug-and-Play name alone and not from a failed probe.
    chip.attach();
    struct {
        const char* name;
        int port, irq;
        const char* pnp;
    } cases[] = {{"wildcard port", -1, 11, nullptr}, {"wildcard irq", 0x340, -1, nullptr},
                 {"a Plug-and-Play card", 0x340, 11, "ADP1520"}};
    for (auto& c : cases) {
        nictest::isa_args a(c.port, LOC_ANY, 0, c.irq);
        a.ia.ia_pnpname = c.pnp;
        EXPECT_EQ(aic_isa_match(nullptr, &config_table[0], &a.ia), 0) << c.name;
    }
    // With the same chip and the configured row the match succeeds, and it also fills in the
    // resources: 32 ports and no DMA channel. Tests that call config_attach() without matching
    // first have to set these fields by hand.
    nictest::isa_args a(&config_table[0]);
    EXPECT_EQ(aic_isa_match(nullptr, &config_table[0], &a.ia), 1);
    EXPECT_EQ(a.ia.ia_io[0].ir_size, 32);
    EXPECT_EQ(a.ia.ia_ndrq, 0);
}

TEST_F(aic, pnp_ids_match_and_attach_with_their_interrupt) {
    for (const char* id : {"ADP1520", "ADP1502", "ADP1505", "ADP1530"}) {
        isapnp_attach_args a{};
        strcpy(a.ipa_devlogic, id);
        EXPECT_EQ(aic_isapnp_match(nullptr, nullptr, &a), 1) << id;
    }
    // "ADP152" is the front part of the accepted "ADP1520", so a comparison that stops at the
    // shorter string would wrongly match it.
    for (const char* id : {"ADP1540", "ADP152"}) {
        isapnp_attach_args a{};
        strcpy(a.ipa_devlogic, id);
        EXPECT_EQ(aic_isapnp_match(nullptr, nullptr, &a), 0) << id;
    }
    struct {
        uint8_t flags;
        int type;
    } triggers[] = {{0x01, IST_EDGE}, {0x08, IST_LEVEL}};
    // The interrupt type must follow the flags the card was given: 0x01 has to end as an
    // edge-triggered handler and 0x08 as a level-triggered one. The ISA front end, by contrast, is
    // expected to use edge.
    for (auto& t : triggers) {
        SCOPED_TRACE(t.type);
        next_case();
        EXPECT_EQ(attach_pnp("ADP1505", t.flags), "aic1 at isa0\nscsibus0 at aic1: 8 targets, 8 luns per target\n");
        nictest::isa_intr ih = nictest::isa_intr_on(11);
        EXPECT_EQ(ih.fun, aicintr);
        EXPECT_EQ(ih.type, t.type);
    }
    next_case();
    chip.present = false;
    EXPECT_EQ(attach_pnp("ADP1520"), "aic1 at isa0\naic1: couldn't find device\n");
    // The device line is printed before the chip is looked for, so the console alone does not show
    // where attach stopped; the empty interrupt slot shows that it gave up before hooking the
    // handler.
    EXPECT_EQ(nictest::isa_intr_on(11).fun, nullptr);
}

TEST_F(aic, front_end_attach_failures_print_their_line) {
    // The chip gone between match and attach.
    chip.present = false;
    chip.attach();
    nictest::isa_args a(&config_table[0]);
    a.ia.ia_io[0].ir_size = 32;            // as the match leaves them
    a.ia.ia_niomem = a.ia.ia_ndrq = 0;
    size_t start = mark();
    // config_attach() goes straight to the attach function, which lets the chip be absent after a
    // match that would have refused it. A device is still returned, so a non-null result does not
    // mean that the controller works.
    device* d = config_attach(nictest::isa_bus(), &config_table[0], &a.ia, isa_print);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(console_since(start), "aic0 at isa0 port 0x340-0x35f irq 11\naic0: aic_find failed");
    EXPECT_EQ(nictest::isa_intr_on(11).fun, nullptr);

    // The ports already taken.
    next_case();
    chip.attach();
    bus_space_handle h;
    // Claiming the 32 ports first makes the driver's own mapping fail while the chip itself is
    // present, so the message can only come from the mapping step.
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x340, 32, 0, &h), 0);
    nictest::isa_args b(&config_table[0]);
    b.ia.ia_io[0].ir_size = 32;
    b.ia.ia_niomem = b.ia.ia_ndrq = 0;
    start = mark();
    (void)config_attach(nictest::isa_bus(), &config_table[0], &b.ia, isa_print);
    EXPECT_EQ(console_since(start), "aic0 at isa0 port 0x340-0x35f irq 11\naic0: can't map i/o space\n");
    next_case();
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x340, 32, 0, &h), 0);
    EXPECT_EQ(attach_pnp("ADP1530"), "aic1 at isa0\naic1: error in region allocation\n");
}

TEST_F(aic, debug_dumps_and_warnings_that_panic) {
    ASSERT_EQ(attach(), attach_lines);
    size_t start = mark();
    aic_dump_registers(sc);
    aic_dump_state(sc);
    aic_print_queues(sc);
    std::string text = console_since(start);
    EXPECT_THAT(text, ::testing::ContainsRegex("^aic6360: SCSISEQ=[0-9a-f]+ SXFRCTL0=[0-9a-f]+ SXFRCTL1=[0-9a-f]+ "
                                               "SCSISIG=[0-9a-f]+\n         SSTAT0="));
    EXPECT_THAT(text, HasSubstr("         SIMODE0="));
    EXPECT_THAT(text, HasSubstr("\nstate=1 msgin="));
    EXPECT_THAT(text, HasSubstr("tinfo6: 0 cmds 0 disconnects 0 timeouts 0 senses flags=0\n"));
    // Id 7 is the controller's own, so the dump has per-target lines up to tinfo6 and none for
    // tinfo7.
    EXPECT_THAT(text, Not(HasSubstr("tinfo7")));
    EXPECT_THAT(text, HasSubstr("ready list:\nnexus:\nnexus list:\n"));

    // With the warning bit, a warning panics; without it, nothing happens.
    EXPECT_EQ(hosted::expect_panic([] { aic_warned(); }), "<no panic>");
    aic_debug = AIC_PANIC_WARN;
    EXPECT_EQ(hosted::expect_panic([] { aic_warned(); }), "should call debugger here (aic6360)");
    aic_debug = 0;
}

TEST_F(aic, activation_and_detach_reach_the_scsi_bus) {
    ASSERT_EQ(attach(), attach_lines);
    EXPECT_EQ(aic_activate(&sc->sc_dev, DVACT_ACTIVATE), 45);
    ASSERT_NE(sc->sc_child, nullptr);
    // The result is compared with what deactivating the child returns directly, so the test pins
    // down that the request is passed on without fixing a particular error number.
    EXPECT_EQ(aic_activate(&sc->sc_dev, DVACT_DEACTIVATE), config_deactivate(sc->sc_child));
}

// ---- Transfers.

class aic_attached : public aic_fixture {
protected:
    // The disk is in place before the controller attaches. A fatal failure in SetUp keeps the test
    // body from running, so the tests below can use sc and p0 without checking them for null.
    void SetUp() override {
        aic_fixture::SetUp();
        chip.target(0).make_disk(512);
        ASSERT_EQ(attach(), attach_lines);
        p0 = periph(0);
    }
    scsipi_periph* p0 = nullptr;
};

TEST_F(aic_attached, read_and_write_of_64k_through_the_host_fifo) {
    scsi_target& t = chip.target(0);
    expect_64k_read_and_write(p0, t);
    // Two commands for two transfers means that 64K goes out in one piece: 128 blocks of 512 bytes
    // are 65536 bytes.
    ASSERT_EQ(t.commands.size(), 2u);
    // 0xc0 is IDENTIFY (0x80) with the disconnect permission (0x40) and LUN 0 in the low bits.
    EXPECT_EQ(t.commands[0].identify, 0xc0);
    EXPECT_EQ(t.commands[0].cdb, read10_cdb(8, 128));
    // Odd lengths take the 8-bit path for their last byte.
    request& odd = run(p0, {0x12, 0, 0, 0, 35, 0}, 35, XFER_DATA_IN);
    EXPECT_EQ(odd.xs.error, XERR_NONE);
    // Byte 8 starts the vendor field of INQUIRY data, so the right letter there shows that the
    // bytes were not shifted on their way through the FIFO.
    EXPECT_EQ(odd.bytes()[8], 'M');
    EXPECT_TRUE(odd.guards_intact());
    EXPECT_EQ(sc->free_list.count(), size_t(AIC_NACB));
    EXPECT_EQ(sc->sc_tinfo[0].lubusy, 0);
    // The three commands are the 64K read, the 64K write and the INQUIRY.
    EXPECT_EQ(sc->sc_tinfo[0].cmds, 3u);
    size_t start = mark();
    // Five seconds of clock give a timer that was not cancelled at completion the chance to expire
    // and print its message.
    ticks(5 * hz);
    EXPECT_EQ(console_since(start), "") << "no time-out left behind";
}

TEST_F(aic_attached, polled_transfer_and_short_read_residual) {
    scsi_target& t = chip.target(0);
    // With the interrupt delivered, and with it lost on the way (a line nobody handles):
    // then the poll itself runs the service, at the level the interrupt would have.
    for (int line : {chip.irq, 3}) {
        SCOPED_TRACE(line);
        chip.irq = line;
        t.short_data = 1000;
        request& r = read10(p0, 0, 4, XFER_POLL);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        // Four blocks ask for 2048 bytes and the target sends 1000, which leaves 1048. A short
        // transfer is reported through the residual and is not an error.
        EXPECT_EQ(r.xs.resid, 2048 - 1000);
        EXPECT_EQ(slice(r.bytes(), 0, 1000), slice(t.image, 0, 1000));
        EXPECT_TRUE(r.guards_intact());
    }
}

// The chip reports being selected as a target while our own selection is under way: the
// command is not lost with it, but selected again and completed.
TEST_F(aic_attached, a_target_mode_selection_during_ours_keeps_the_command) {
    int shown = 0;
    hosted::port_read_filter = [&](uint16_t port, int, uint32_t v) -> uint32_t {
        // The TARGET bit is added to one read of SSTAT0 only, the first one made while a selection
        // is pending. If it were shown every time, the repeated selection would be broken off as
        // well and the command could not finish.
        if (port == chip.base + SSTAT0 && sc->sc_state == AIC_SELECTING && shown == 0) {
            ++shown;
            return v | TARGET;
        }
        return v;
    };
    size_t start = mark();
    request& r = read10(p0, 2, 1);
    // The filter refers to the local counter by reference, so it has to be removed before the test
    // returns.
    hosted::port_read_filter = nullptr;
    ticks(hz);
    EXPECT_EQ(shown, 1);
    EXPECT_THAT(console_since(start), HasSubstr("aic0: target mode selected; going to BUS FREE\n"));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(chip.target(0).image, 2 * 512, 512));
}

TEST_F(aic_attached, check_condition_is_answered_by_request_sense) {
    scsi_target& t = chip.target(0);
    struct {
        const char* name;
        std::optional<uint8_t> sense_status;
        int error;
    } cases[] = {{"sense read", std::nullopt, XERR_SENSE}, {"the REQUEST SENSE fails too", 0x02, XERR_DRIVER_ERROR}};
    // In the second case the REQUEST SENSE gets CHECK CONDITION itself. The driver must then give
    // up with a driver error: the command count grows by two, the read and one REQUEST SENSE, so a
    // failed sense does not start another.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.status_next = SCSI_CHECK;
        t.sense_key = 0x03;
        t.sense_asc = 0x11;
        t.sense_status = c.sense_status;
        size_t before = t.commands.size();
        request& r = read10(p0, 1, 1);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, c.error);
        EXPECT_EQ(r.xs.scsi_status, SCSI_CHECK);
        // The residual belongs to the original read, which moved none of its 512 bytes; the sense
        // transfer that follows must not overwrite it.
        EXPECT_EQ(r.xs.resid, 512);
        ASSERT_EQ(t.commands.size(), before + 2);
        // REQUEST SENSE (0x03) with an allocation length of 32 bytes.
        EXPECT_EQ(t.commands[before + 1].cdb, (std::vector<uint8_t>{0x03, 0, 0, 0, 32, 0}));
        if (c.error == XERR_SENSE) {
            // The low four bits hold the sense key; the bits above them are flags and are masked
            // off.
            EXPECT_EQ(r.xs.sense.flags & 0x0f, 0x03);
            EXPECT_EQ(r.xs.sense.asc, 0x11);
        }
        EXPECT_EQ(sc->sc_tinfo[0].lubusy, 0);
    }
    // BUSY completes with no error and the residual.
    t.status_next = 0x08;
    request& b = read10(p0, 1, 1);
    EXPECT_EQ(b.xs.error, XERR_NONE);
    EXPECT_EQ(b.xs.resid, 512);
}

TEST_F(aic_attached, selection_timeout_gives_error_5) {
    // No disk was set up at target 4, so the selection gets no answer. The read from target 0
    // afterwards shows that the controller is usable again.
    request& r = read10(periph(4), 0, 1);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_SELTIMEOUT);
    EXPECT_EQ(sc->sc_state, AIC_IDLE);
    request& ok = read10(p0, 0, 1);
    EXPECT_EQ(ok.xs.error, XERR_NONE);
}

TEST_F(aic_attached, disconnect_and_reselect) {
    scsi_target& t = chip.target(0);
    // The target leaves after 1024 of the 2048 bytes, so the data compared at the end is right
    // only if the transfer resumes in the middle of the buffer after the reselection.
    t.disconnect_at = 1024;
    request& r = read10(p0, 16, 4);
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    EXPECT_EQ(sc->nexus_list.count(), 1u);
    EXPECT_EQ(sc->sc_tinfo[0].lubusy, 1);
    // A second command to the same LUN waits; one to another target goes ahead.
    chip.target(2).make_disk(64, 5);
    request& same = read10(p0, 0, 1);
    request& other = read10(periph(2), 3, 1);
    EXPECT_FALSE(same.xs.status & XFER_DONE);
    EXPECT_EQ(other.xs.error, XERR_NONE);
    EXPECT_TRUE(other.xs.status & XFER_DONE);
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(t.image, 16 * 512, 2048));
    EXPECT_TRUE(same.xs.status & XFER_DONE) << "the LUN freed, the waiting one ran";
    EXPECT_EQ(same.xs.error, XERR_NONE);
    EXPECT_EQ(sc->sc_tinfo[0].dconns, 1u);
}

TEST_F(aic_attached, reselection_overtaking_our_selection_requeues_the_command) {
    scsi_target& t = chip.target(0);
    // With 0 the target disconnects before any data has moved, which leaves command a waiting for
    // a reselection that is triggered below.
    t.disconnect_at = 0;
    request& a = read10(p0, 2, 1);
    ASSERT_FALSE(a.xs.status & XFER_DONE);
    chip.target(3).make_disk(64, 1);
    chip.reselect_on_select = 0;           // target 0 wins over our selection of target 3
    request& b = read10(periph(3), 1, 1);
    EXPECT_TRUE(a.xs.status & XFER_DONE);
    EXPECT_EQ(a.xs.error, XERR_NONE);
    EXPECT_EQ(a.bytes(), slice(t.image, 2 * 512, 512));
    EXPECT_TRUE(b.xs.status & XFER_DONE) << "selected again after the reselected one";
    EXPECT_EQ(b.xs.error, XERR_NONE);
    // One selection means that the attempt lost to target 0 never reached target 3, and that the
    // requeued command was selected once and not twice.
    EXPECT_EQ(chip.target(3).selections, 1);
}

TEST_F(aic_attached, disconnected_timeout_aborts_and_a_second_one_resets_the_bus) {
    scsi_target& t = chip.target(0);
    t.disconnect_at = 0;
    // The target will not come back by itself, so only the driver's timer can end the command.
    t.reselects_left = 0;
    size_t start = mark();
    request& r = read10(p0, 0, 1);
    ticks(hz);
    // Selected again with IDENTIFY and ABORT: the target drops it, the command ends.
    EXPECT_THAT(console_since(start), HasSubstr("timed out\n"));
    EXPECT_THAT(t.msgs_out, Contains(std::vector<uint8_t>{0x06}));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(sc->sc_tinfo[0].lubusy, 0);

    // A target that ignores the abort: the second expiry resets the bus.
    t.disconnect_at = -1;
    t.reselects_left = 1000;
    // Here the target stays connected and stalls in the data phase, so the first expiry cannot end
    // the command. It is still open after one second, and the next two seconds bring the second
    // expiry and exactly one bus reset.
    t.hang_in = tphase::data_in;
    // Attach has already reset the bus, so resets are counted from here and not from zero.
    int resets = chip.bus_resets;
    start = mark();
    request& h = read10(p0, 1, 1);
    EXPECT_FALSE(h.xs.status & XFER_DONE);
    ticks(hz);
    EXPECT_FALSE(h.xs.status & XFER_DONE);
    ticks(2 * hz);
    EXPECT_THAT(console_since(start), HasSubstr("timed out AGAIN\n"));
    EXPECT_TRUE(h.xs.status & XFER_DONE);
    EXPECT_EQ(h.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(chip.bus_resets, resets + 1);
    t.hang_in.reset();
    request& next = read10(p0, 2, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE);
}

TEST_F(aic_attached, bus_reset_by_another_initiator_ends_the_active_commands) {
    scsi_target& t = chip.target(0);
    t.disconnect_at = 0;
    request& r = read10(p0, 0, 1);
    size_t start = mark();
    // The command is disconnected at this moment and not on the bus, yet a reset makes targets
    // forget such commands too, so it has to be completed here. It ends as a driver error and not
    // as a time-out.
    chip.external_bus_reset();
    EXPECT_EQ(console_since(start), "aic0: SCSI bus reset\n");
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(sc->sc_state, AIC_IDLE);
    t.disconnect_at = -1;
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE);
}

TEST_F(aic_attached, messages_in_beyond_the_buffer_and_unknown_ones_are_rejected) {
    auto ext = extended_message;
    struct {
        const char* name;
        std::vector<uint8_t> msg;
        const char* console;
        bool rejected;
    } cases[] = {
        {"extended, length 200", ext(200, 202), "", true},
        {"extended, length 0", ext(0, 2), "", false},
        {"SDTR from the target", {0x01, 0x03, 0x01, 25, 8}, "aic0: unrecognized MESSAGE EXTENDED; sending REJECT\n", true},
        {"unknown one-byte", {0x0b}, "aic0: unrecognized MESSAGE; sending REJECT\n", true},
        {"message reject", {0x07}, "", false},
        {"no operation", {0x08}, "", false},
    };
    scsi_target& t = chip.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message arrives between the command and its data, so the read that completes
        // correctly afterwards shows that the bus phases stayed in step.
        t.after_command = {c.msg};
        t.msgs_out.clear();
        size_t start = mark();
        request& r = read10(p0, 2, 1);
        EXPECT_EQ(console_since(start), c.console);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(t.image, 2 * 512, 512));
        // A rejected message must be answered by exactly one MESSAGE REJECT (0x07). The others,
        // among them a reject from the target, get none, since answering a reject with a reject
        // could go on without end.
        EXPECT_EQ(std::count(t.msgs_out.begin(), t.msgs_out.end(), std::vector<uint8_t>{0x07}), c.rejected ? 1 : 0);
        EXPECT_FALSE(t.sync_agreed);
    }
}

TEST_F(aic_attached, surplus_data_is_dropped_never_stored_past_the_buffer) {
    scsi_target& t = chip.target(0);
    struct {
        size_t len;
        int extra;
    } cases[] = {{100, 100}, {512, 300}, {60, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.len);
        t.extra_data = c.extra;
        // READ(10) of one block, into a buffer that takes `len` bytes.
        t.short_data = static_cast<int>(c.len);
        request& r = run(p0, read10_cdb(0, 1), c.len, XFER_DATA_IN);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        // Surplus bytes do not count: the residual stops at zero and does not go negative.
        EXPECT_EQ(r.xs.resid, 0);
        EXPECT_EQ(r.bytes(), slice(t.image, 0, c.len));
        EXPECT_TRUE(r.guards_intact());
    }
}

// A lying chip: once the target sends the data of the command with opcode `opcode`, the
// phase reads as data out, the host FIFO's status claims the phase ended at once, and `reg`
// (the host FIFO's count or the SCSI FIFO's) claims `count` bytes not taken. Nothing was put
// in the FIFO, so nothing is taken back: the data in that follows lands in the buffer, never
// in front of it (the data buffer's guard bytes, or the transfer record a REQUEST SENSE's
// area sits in).
TEST_F(aic_attached, fifo_counts_beyond_what_was_written_never_move_the_pointers_back) {
    scsi_target& t = chip.target(0);
    struct {
        const char* name;
        // SEMPTY together with SFCNT contradicts itself, an empty FIFO that claims 15 bytes, so
        // the count has to be checked against what was really written.
        bool sense;                        // the lie comes in the REQUEST SENSE after CHECK CONDITION
        uint16_t reg;
        uint8_t count;
    } cases[] = {
        {"a read, host FIFO count 200", false, FIFOSTAT, 200},
        {"a read, SCSI FIFO count 15", false, SSTAT2, SEMPTY | SFCNT},
        {"the REQUEST SENSE, host FIFO count 8", true, FIFOSTAT, 8},
        {"the REQUEST SENSE, host FIFO count 255", true, FIFOSTAT, 255},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int stage = 0;                     // 0: waiting, 1: lying, 2: done
        uint8_t opcode = c.sense ? 0x03 : 0x28;
        hosted::port_read_filter = [&](uint16_t port, int, uint32_t v) -> uint32_t {
            // The lie starts at the first phase read after the chosen command reached its data
            // phase. Checking the opcode keeps the sense cases from lying during the READ(10) that
            // comes first.
            if (stage == 0 && port == chip.base + SCSISIG && t.phase() == tphase::data_in &&
                !t.commands.empty() && t.commands.back().cdb[0] == opcode) {
                stage = 1;
                return (v & ~uint32_t(PH_MASK)) | PH_DATAOUT;
            }
            // INTSTAT makes the driver's data-out loop stop waiting before it has put a byte into
            // the FIFO, which is what makes any count of leftover bytes impossible.
            if (stage == 1 && port == chip.base + DMASTAT) return v | INTSTAT;
            if (stage == 1 && port == chip.base + c.reg) {
                // One false count is enough. From here every register reads true again, so the
                // real data-in phase can run and show where the pointers ended up.
                stage = 2;
                return c.count;
            }
            return v;
        };
        if (c.sense) {
            t.status_next = SCSI_CHECK;
            t.sense_key = 0x03;
            t.sense_asc = 0x11;
        }
        request& r = read10(p0, 5, 1);
        hosted::port_read_filter = nullptr;
        // If the driver never reads the chosen register the stage stays at 1, and the checks below
        // would pass without having tested anything.
        EXPECT_EQ(stage, 2) << "the lie was told";
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_TRUE(r.guards_intact());
        // The sense area lies inside the transfer record, so a pointer moved back by 8 or 255
        // bytes would let the sense data overwrite fields in front of it. These fields are
        // compared because the guard bytes surround only the data buffer.
        EXPECT_EQ(r.xs.periph, p0);
        EXPECT_EQ(r.xs.data, static_cast<void*>(r.data));
        EXPECT_EQ(r.xs.data_len, 512);
        EXPECT_EQ(r.xs.bp, nullptr);
        if (c.sense) {
            EXPECT_EQ(r.xs.error, XERR_SENSE);
            EXPECT_EQ(r.xs.resid, 512);
            EXPECT_EQ(r.xs.sense.flags & 0x0f, 0x03);
            EXPECT_EQ(r.xs.sense.asc, 0x11);
        } else {
            EXPECT_EQ(r.xs.error, XERR_NONE);
            EXPECT_EQ(r.xs.resid, 0);
            EXPECT_EQ(r.bytes(), slice(t.image, 5 * 512, 512));
        }
        EXPECT_EQ(sc->sc_state, AIC_IDLE);
        EXPECT_EQ(sc->free_list.count(), size_t(AIC_NACB));
    }
}

TEST_F(aic_attached, waits_that_never_end_reset_the_bus_with_a_timeout) {
    struct {
        const char* name;
        void (*arm)(aic6360_model&);
        const char* message;
    } cases[] = {
        {"ACK never drops", [](aic6360_model& c) { c.ack_stuck = true; }, "aic0: timed out waiting for ACK; resetting\n"},
        {"REQ stops inside a message", [](aic6360_model& c) {
             // The length byte 3 promises three more bytes, but REQ stops after the first two of
             // the five. The driver is then in the middle of a message with no phase change to end
             // its wait.
             c.target(0).after_command = {{0x01, 3, 1, 25, 8}};
             c.req_dies_after = c.bytes + 1 + 10 + 2;   // identify, command, two of the message's bytes
         }, "aic0: timed out waiting for REQ; resetting\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.target(1).make_disk(64, 2);
        // This command is disconnected when the bus is reset. It shows that the reset ends all
        // outstanding commands with a time-out, not only the one that was on the bus.
        chip.target(1).disconnect_at = 0;
        request& other = read10(periph(1), 0, 1);
        ASSERT_EQ(sc->nexus_list.count(), 1u);
        // The misbehaviour is armed only after the other command has disconnected, so that
        // command's own handshakes are not affected.
        c.arm(chip);
        int resets = chip.bus_resets;
        size_t start = mark();
        request& r = read10(p0, 0, 1);
        EXPECT_THAT(console_since(start), HasSubstr(c.message));
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
        EXPECT_TRUE(other.xs.status & XFER_DONE);
        EXPECT_EQ(other.xs.error, XERR_TIMEOUT);
        EXPECT_EQ(chip.bus_resets, resets + 1);
        EXPECT_EQ(sc->sc_state, AIC_IDLE);
        EXPECT_EQ(sc->free_list.count(), size_t(AIC_NACB));
    }
}

TEST_F(aic_attached, reselections_that_fit_nothing_are_answered) {
    scsi_target& t = chip.target(0);
    struct {
        const char* name;
        int selid;
        const char* console;
        uint8_t answer;
    } cases[] = {
        {"two id bits", 0x83, "aic0: reselect with invalid selid 03; sending DEVICE RESET\n", 0x0c},
        {"only our own bit", 0x80, "aic0: reselect with invalid selid 00; sending DEVICE RESET\n", 0x0c},
        {"a target with nothing disconnected", 0x80 | 0x20, "aic0: reselect from target 5 lun 0 with no nexus; sending ABORT\n",
         0x06},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.disconnect_at = 0;
        t.msgs_out.clear();
        request& r = read10(p0, 3, 1);
        ASSERT_FALSE(r.xs.status & XFER_DONE);
        chip.selid_override = c.selid;
        size_t start = mark();
        // Only the snapshot lies; target 0 is the one on the bus, so the answer is looked for
        // among the messages target 0 received.
        ASSERT_TRUE(chip.reselect(0));
        chip.selid_override = -1;
        EXPECT_EQ(console_since(start), c.console);
        EXPECT_THAT(t.msgs_out, Contains(std::vector<uint8_t>{c.answer}));
        // The command, gone from the target, ends through its time-outs.
        ticks(4 * hz);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_NE(r.xs.error, XERR_NONE);
        EXPECT_EQ(sc->sc_state, AIC_IDLE);
        t.disconnect_at = -1;
        request& next = read10(p0, 4, 1);
        EXPECT_EQ(next.xs.error, XERR_NONE);
    }
}

TEST_F(aic_attached, missing_nexus_prints_the_assertion_and_resets) {
    scsi_target& t = chip.target(0);
    t.disconnect_at = 0;
    request& r = read10(p0, 0, 1);
    {
        // As if a selection were under way with no command behind it.
        spl_guard s(IPL_BIO);
        sc->sc_state = AIC_SELECTING;
        ASSERT_TRUE(chip.reselect(0));
    }
    EXPECT_THAT(hosted::console_text(), ::testing::ContainsRegex("aic0 at line [0-9]+: assertion failed\n"));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    // The disconnected command had nothing to do with the forged state, but the reset that follows
    // the assertion ends it as well.
    EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(sc->sc_state, AIC_IDLE);
}

TEST_F(aic_attached, parity_errors_and_repeated_message_out) {
    scsi_target& t = chip.target(0);
    // The flag spoils the next byte read from the bus. The test requires the error to be reported
    // to the target and the command to end, and leaves open with which result.
    chip.parity_next = true;
    size_t start = mark();
    request& r = read10(p0, 0, 1);
    EXPECT_THAT(console_since(start), HasSubstr("aic0: SCSI bus parity error\n"));
    EXPECT_THAT(t.msgs_out, Contains(std::vector<uint8_t>{0x05})) << "INITIATOR DETECTED ERROR";
    EXPECT_TRUE(r.xs.status & XFER_DONE);

    // A target that stays in message out gets the whole set again, in order.
    t.msgs_out.clear();
    t.repeat_msgout = 1;
    request& q = read10(p0, 1, 1);
    EXPECT_EQ(q.xs.error, XERR_NONE);
    // The target stays in message out for one extra round, so the IDENTIFY is sent twice, each
    // time as a message of its own.
    EXPECT_EQ(t.msgs_out, (std::vector<std::vector<uint8_t>>{{0xc0}, {0xc0}}));
}

TEST_F(aic_attached, transfer_mode_is_asynchronous_narrow) {
    scsipi_xfer_mode want = {.xm_target = 0, .xm_mode = CAP_SYNC | CAP_WIDE16, .xm_period = 25, .xm_offset = 8};
    // Earlier reports are dropped so that the one counted below must be the answer to this
    // request.
    adapter_mode_reports().clear();
    sc->sc_adapter.request(&sc->sc_channel, REQ_SET_XFER_MODE, &want);
    ASSERT_EQ(adapter_mode_reports().size(), 1u);
    // The request asks for synchronous and wide transfers, and the adapter still answers with a
    // report: mode 0 and offset 0 tell the upper layer what is really in use.
    EXPECT_EQ(adapter_mode_reports()[0].xm_mode, 0);
    EXPECT_EQ(adapter_mode_reports()[0].xm_offset, 0);
}

}  // namespace
}  // namespace storagetest
