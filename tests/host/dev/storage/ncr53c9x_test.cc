// The 53C9x core: attach and the chip's set-up per variant, the scheduler's rules (one
// untagged command per LUN, tags), completion with its automatic REQUEST SENSE, selection
// time-outs, the one-minute watch, bus resets, and command time-outs (abort, then reset).
#include "tests/host/dev/storage/pcscp_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/time.h"

namespace storagetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using pcscp = pcscp_fixture;

// ---- Attach and the chip's set-up, on a bare chip whose register writes are recorded.

std::vector<std::pair<int, uint8_t>> bare_writes;
// Every register reads 0, so the bare chip never reports an interrupt or a status. The core's
// set-up can thus be seen by its writes alone.
uint8_t bare_read(ncr53c9x_softc*, int) { return 0; }
// The log is shared by all bare cores; the constructor of bare_core empties it, so just one core
// should be in use at a time.
void bare_write(ncr53c9x_softc*, int reg, uint8_t v) { bare_writes.push_back({reg, v}); }
// Serves as the answer to is there an interrupt, is DMA active and what did DMA do: no, no and
// nothing.
int bare_zero(ncr53c9x_softc*) { return 0; }
void bare_none(ncr53c9x_softc*) {}
int bare_setup(ncr53c9x_softc*, uint8_t**, int32_t*, int, uint32_t*) { return 0; }
// The smallest set of hooks the core can attach with. Nothing here moves data or raises an
// interrupt, so a core on this glue stays waiting for the bus reset it starts.
constinit const ncr53c9x_glue bare_glue = {
    .gl_read_reg = bare_read, .gl_write_reg = bare_write, .gl_dma_isintr = bare_zero, .gl_dma_reset = bare_none,
    .gl_dma_intr = bare_zero, .gl_dma_setup = bare_setup, .gl_dma_go = bare_none, .gl_dma_stop = bare_none,
    .gl_dma_isactive = bare_zero, .gl_clear_latched_intr = nullptr,
};

// A softc filled in by hand in place of a bus front end. The constructor does not attach, so that
// a test can first mark the console or pick the variant; ncr53c9x_attach() is the test's own call.
// The configuration values differ from one another, which makes it plain in the log which one went
// to which register.
struct bare_core {
    ncr53c9x_softc sc{};
    bare_core(int variant, int mhz) {
        strcpy(sc.sc_dev.dev_name, "esp0");
        sc.sc_glue = &bare_glue;
        sc.sc_id = 7;
        sc.sc_freq = mhz;
        sc.sc_rev = variant;
        sc.sc_cfg1 = 0x17;
        sc.sc_cfg2 = 0x48;
        sc.sc_cfg3 = 0x88;
        sc.sc_cfg4 = 0x04;
        sc.sc_cfg5 = 0x01;
        sc.sc_minsync = 25;
        sc.sc_maxxfer = 65536;
        sc.sc_adapter.request = ncr53c9x_scsipi_request;
        bare_writes.clear();
    }
    ~bare_core() {
        // The watch timer refers to sc, which is about to go away, so it is stopped first.
        callout_stop(&sc.sc_watchdog);
        // Detach is for a core that got as far as having a message buffer. One whose variant was
        // refused may have none.
        if (sc.sc_imess != nullptr) (void)ncr53c9x_detach(&sc, 0);
    }
    // The register writes after the chip reset's two commands, up to the bus reset.
    std::vector<std::pair<int, uint8_t>> load() const {
        // The log is expected to run: chip reset, NOP, register loads, bus reset. The loop skips
        // to the first NOP and then copies until the next write to the command register. If there
        // is no NOP, i ends past the log and the result is empty.
        std::vector<std::pair<int, uint8_t>> v;
        size_t i = 0;
        while (i < bare_writes.size() && !(bare_writes[i] == std::pair<int, uint8_t>{NCR_CMD, NCRCMD_NOP})) ++i;
        for (++i; i < bare_writes.size() && bare_writes[i].first != NCR_CMD; ++i) v.push_back(bare_writes[i]);
        return v;
    }
};

// The factor is the clock in MHz divided by 5, rounded up, with 2 as the least: 16 gives 4 and 25
// gives 5. The time-out is 250 ms in units of 8192 times the factor clocks, rounded down. At 40
// MHz that is 10,000,000 / 65,536 = 152, so the division must use 8 although the register gets 0.
// At 5 MHz it is 1,250,000 / 16,384 = 76.
TEST_F(pcscp, clock_conversion_factor_and_selection_timeout) {
    struct { int mhz; uint8_t ccf, timeout; } cases[] = {
        {40, 0, 152},                      // factor 8, written as 0
        {5, 2, 76},                        // factor 1 becomes 2
        {25, 5, 152},
        {16, 4, 122},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mhz);
        bare_core b(NCR_VARIANT_AM53C974, c.mhz);
        size_t start = mark();
        ncr53c9x_attach(&b.sc);
        // The whole output is compared. The second line appears because no scsibus is configured
        // under this hand-made device.
        EXPECT_EQ(console_since(start), ": AM53C974, " + std::to_string(c.mhz) + "MHz, SCSI ID 7\n"
                                        "scsibus at esp0 not configured\n");
        EXPECT_EQ(b.sc.sc_ccf, c.ccf);
        EXPECT_EQ(b.sc.sc_timeout, c.timeout);
        auto regs = b.load();
        EXPECT_THAT(regs, ::testing::Contains(std::pair<int, uint8_t>{NCR_CCF, c.ccf}));
        EXPECT_THAT(regs, ::testing::Contains(std::pair<int, uint8_t>{NCR_TIMEOUT, c.timeout}));
        EXPECT_EQ(b.sc.sc_state, NCR_SBR) << "attach resets the bus";
    }
}

// The expected lists are built from the ESP100's four writes, with the extra registers of the
// larger chips put in front; the AM53C974 also gets one after them. The comparison is of order as
// well as values. Some values differ from what bare_core sets: FAS408 loads cfg5 as 0x05 instead
// of 0x01, and FAS366 loads cfg3 as 0x81 and cfg2 as 0.
TEST_F(pcscp, each_variant_loads_its_registers_and_the_smaller_chips_ones) {
    using R = std::vector<std::pair<int, uint8_t>>;
    const R esp100 = {{NCR_CFG1, 0x17}, {NCR_CCF, 0}, {NCR_SYNCOFF, 0}, {NCR_TIMEOUT, 152}};
    // head is taken by value, so esp100 itself stays unchanged and can be used in each row.
    auto with = [](R head, const R& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct {
        int variant;
        const char* name;
        R regs;
        int features;                      // added by the reset
    } cases[] = {
        {NCR_VARIANT_ESP100, "ESP100", esp100, 0},
        {NCR_VARIANT_NCR53C90_86C01, "NCR53C90 (86C01)", esp100, 0},
        {NCR_VARIANT_ESP100A, "ESP100A", with({{NCR_CFG2, 0x48}}, esp100), NCR_F_SELATN3},
        {NCR_VARIANT_NCR53C94, "NCR53C94", with({{NCR_CFG3, 0x88}, {NCR_CFG2, 0x48}}, esp100),
         NCR_F_SELATN3 | NCR_F_HASCFG3},
        {NCR_VARIANT_FAS408, "FAS408", with({{NCR_CFG5, 0x05}, {NCR_CFG4, 0x04}, {NCR_CFG3, 0x88}, {NCR_CFG2, 0x48}}, esp100),
         NCR_F_SELATN3 | NCR_F_HASCFG3},
        {NCR_VARIANT_AM53C974, "AM53C974", with(with({{NCR_CFG3, 0x88}, {NCR_CFG2, 0x48}}, esp100), {{NCR_CFG4, 0x04}}),
         NCR_F_SELATN3 | NCR_F_HASCFG3},
        {NCR_VARIANT_FAS366, "FAS366/HME", with({{NCR_CFG3, 0x81}, {NCR_CFG2, 0}}, esp100),
         NCR_F_SELATN3 | NCR_F_HASCFG3 | NCR_F_FASTSCSI},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bare_core b(c.variant, 40);
        size_t start = mark();
        ncr53c9x_attach(&b.sc);
        EXPECT_THAT(console_since(start), HasSubstr(std::string(": ") + c.name + ", 40MHz, SCSI ID 7\n"));
        EXPECT_EQ(b.load(), c.regs);
        // bare_core starts with no features, so equality shows exactly what the chip reset adds.
        EXPECT_EQ(b.sc.sc_features, c.features);
        // The 86C01 keeps its own name in the attach line but is handled as an ESP100 from then
        // on.
        if (c.variant == NCR_VARIANT_NCR53C90_86C01) {
            EXPECT_EQ(b.sc.sc_rev, NCR_VARIANT_ESP100);
        }
    }
    // A number that matches no known variant has to be refused before the first register write,
    // since the core would not know which registers exist.
    bare_core unknown(11, 40);
    size_t start = mark();
    ncr53c9x_attach(&unknown.sc);
    EXPECT_EQ(console_since(start), "\nesp0: unknown variant 11, devices not attached\n");
    EXPECT_TRUE(bare_writes.empty()) << "nothing is touched";
    EXPECT_EQ(unknown.sc.sc_state, NCR_UNINIT);
}

TEST_F(pcscp, attach_lines_registers_and_the_reset_that_makes_it_idle) {
    EXPECT_EQ(attach(), "pcscp0 (root)\n"
                        "pcscp0: interrupting at irq 11\n"
                        "pcscp0: AM53C974, 40MHz, SCSI ID 7\n"
                        "scsibus0 at pcscp0: 8 targets, 8 luns per target\n");
    EXPECT_EQ(chip.cfg1, 0x17);
    EXPECT_EQ(chip.cfg2, 0x48);
    EXPECT_EQ(chip.cfg3, 0x88);
    EXPECT_EQ(chip.cfg4, 0x04);
    EXPECT_EQ(chip.ccf, 0);
    EXPECT_EQ(chip.timeout, 152);
    // The list is complete: one chip reset, the NOP after it, and one bus reset. Other tests here
    // rely on that single bus reset when they expect a count of 2.
    EXPECT_EQ(chip.commands, (std::vector<uint8_t>{NCRCMD_RSTCHIP, NCRCMD_NOP, NCRCMD_RSTSCSI}));
    EXPECT_EQ(sc->sc_state, NCR_IDLE) << "the bus reset's interrupt ran the scheduler";
    // The table above shows SELATN3 and HASCFG3 as what the reset adds for this variant, so the
    // other two do not come from there.
    EXPECT_EQ(sc->sc_features, NCR_F_FASTSCSI | NCR_F_HASCFG3 | NCR_F_SELATN3 | NCR_F_DMASELECT);
    EXPECT_EQ(sc->sc_adapter.openings, 256);
    EXPECT_EQ(sc->sc_channel.ntargets, 8);
    EXPECT_EQ(sc->sc_channel.id, 7);
    EXPECT_TRUE(pci.at(0, 4, 0).regs[1] & (PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MASTER_ENABLE));
    // No target starts with a negotiation pending; that begins with a transfer mode request.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(tinfo(t).flags, 0) << "synchronous transfer possible for " << t;
}

TEST_F(pcscp, configuration_flags_forbid_per_target) {
    // The flags are set before attach because attach turns them into per-target flags. Targets 1,
    // 2 and 3 each get one prohibition and target 0 none, for comparison.
    config_table[0].cf_flags = ncr_cf_nodisc(1) | ncr_cf_nosync(2) | ncr_cf_notag(3);
    attach();
    EXPECT_EQ(tinfo(1).flags, T_RSELECTOFF);
    EXPECT_EQ(tinfo(2).flags, T_SYNCHOFF);
    EXPECT_EQ(tinfo(0).flags, 0);
    // All four targets are asked for the same thing, so any difference in the flags below comes
    // from the configuration.
    for (int t : {0, 1, 2, 3}) {
        scsipi_xfer_mode xm{t, CAP_SYNC | CAP_TAGGED, 0, 0};
        sc->sc_adapter.request(&sc->sc_channel, REQ_SET_XFER_MODE, &xm);
    }
    EXPECT_EQ(tinfo(0).flags, T_NEGOTIATE | T_TAG);
    EXPECT_EQ(tinfo(1).flags, T_RSELECTOFF | T_TAG | T_NEGOTIATE);
    EXPECT_EQ(tinfo(2).flags, T_SYNCHOFF | T_TAG) << "never offered synchronous transfer";
    EXPECT_EQ(tinfo(3).flags, T_NEGOTIATE);
    // No negotiation pending: reported at once, tags only where disconnection is allowed.
    ASSERT_NE(reported_mode(2), nullptr);
    // The synchronous bit was asked for and is missing from the report, because target 2 is barred
    // from it.
    EXPECT_EQ(reported_mode(2)->xm_mode, CAP_TAGGED);
    EXPECT_EQ(reported_mode(0), nullptr) << "reported after the negotiation";
    // Target 1 may not disconnect: its commands go untagged with IDENTIFY 0x80.
    chip.target(1).make_disk(16);
    scsipi_periph* p = periph(1);
    request& r = make(p, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, XFER_DATA_IN);
    // T_TAG is set for target 1, but the bar on disconnection wins: tags serve commands that leave
    // the bus and return. Bit 0x40 of IDENTIFY grants disconnection, so 0x80 is lun 0 without it.
    tag(r, MSG_SIMPLE_Q_TAG, 5);
    submit(r);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(chip.target(1).commands.back().identify, 0x80);
    EXPECT_EQ(chip.target(1).commands.back().tag_type, 0);
}

// ---- Queueing and completion.

TEST_F(pcscp, one_untagged_command_per_lun_and_other_luns_overtake) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    // The first command disconnects before its data and keeps lun 0 occupied while the others are
    // queued.
    t.disconnect_at = 0;
    scsipi_periph* l0 = periph(0, 0);
    scsipi_periph* l1 = periph(0, 1);
    request& first = read10(l0, 1, 2);
    ASSERT_EQ(t.disconnected_commands(), 1u);
    EXPECT_EQ(t.commands.back().identify, 0xc0) << "disconnection allowed";
    request& second = read10(l0, 3, 1);
    EXPECT_EQ(t.commands.size(), 1u) << "the second untagged command for lun 0 waits";
    // The waiting command sits at the head of the ready list, so the scheduler has to look past it
    // to start the one for lun 1.
    EXPECT_EQ(sc->ready_list.first->xs, &second.xs);
    // This affects new commands; the first has already disconnected and still needs its
    // reselection.
    t.disconnect_at = -1;
    request& other = read10(l1, 5, 1);
    EXPECT_TRUE(other.xs.status & XFER_DONE) << "lun 1 overtakes";
    EXPECT_EQ(t.commands.back().identify, 0xc1);
    EXPECT_FALSE(second.xs.status & XFER_DONE);
    // One reselection finishes both commands of lun 0: the end of the first frees the lun, and the
    // scheduler starts the second before the call returns.
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_TRUE(first.xs.status & XFER_DONE);
    EXPECT_TRUE(second.xs.status & XFER_DONE) << "started once the first ended";
    EXPECT_EQ(first.xs.error, XERR_NONE);
    EXPECT_EQ(second.xs.error, XERR_NONE);
    EXPECT_EQ(first.bytes(), slice(t.image, 512, 1024));
    EXPECT_EQ(second.bytes(), slice(t.image, 3 * 512, 512));
    // One disconnection, and three commands counted for the target across both luns.
    EXPECT_EQ(tinfo(0).dconns, 1);
    EXPECT_EQ(tinfo(0).cmds, 3);
    EXPECT_EQ(sc->sc_state, NCR_IDLE);
    EXPECT_EQ(sc->sc_nexus, nullptr);
}

TEST_F(pcscp, check_condition_brings_the_sense_before_anything_else_of_the_lun) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(64);
    // The read ends with CHECK CONDITION. The core then sends REQUEST SENSE in the same request's
    // name and must put it ahead of the read already queued for the lun, because another command
    // would clear the sense data the target holds.
    t.status_next = SCSI_STATUS_CHECK;
    t.sense_key = 0x03;
    t.sense_asc = 0x11;
    scsipi_periph* p = periph(0);
    request& r = make(p, {0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0}, 1024, XFER_DATA_IN);
    request& next = make(p, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, XFER_DATA_IN);
    {
        // Both queued before either runs.
        spl_guard s(IPL_BIO);
        submit(r);
        submit(next);
    }
    EXPECT_EQ(r.xs.error, XERR_SENSE);
    EXPECT_EQ(r.xs.sense.flags & 0x0f, 0x03);
    EXPECT_EQ(r.xs.sense.asc, 0x11);
    // The REQUEST SENSE has a residual of its own, which must not replace that of the read: none
    // of its 1024 bytes arrived.
    EXPECT_EQ(r.xs.resid, 1024) << "the failed command's residual";
    EXPECT_EQ(r.xs.scsi_status, SCSI_STATUS_GOOD) << "the REQUEST SENSE's own status";
    // These are the read, its REQUEST SENSE and the second read, in that order.
    ASSERT_EQ(t.commands.size(), 3u);
    EXPECT_EQ(t.commands[1].cdb, (std::vector<uint8_t>{0x03, 0, 0, 0, 32, 0}));
    EXPECT_EQ(t.commands[1].identify, 0) << "REQUEST SENSE goes without messages";
    EXPECT_EQ(t.commands[2].cdb[5], 8) << "the next command of the lun only after the sense";
    EXPECT_EQ(next.xs.error, XERR_NONE);
    EXPECT_EQ(tinfo(0).senses, 1);
}

// sense_status is the status with which the REQUEST SENSE itself ends; the busy rows leave it
// unset since no sense is fetched there. The target has a valid sense key ready in all rows, so
// the driver errors come from the failed REQUEST SENSE alone. The device is attached once, as each
// case has to leave the core idle for the next.
TEST_F(pcscp, sense_that_fails_and_busy_statuses) {
    struct {
        const char* name;
        uint8_t status;
        std::optional<uint8_t> sense_status;
        int error;
    } cases[] = {
        {"busy", SCSI_STATUS_BUSY, {}, XERR_BUSY},
        {"queue full", SCSI_STATUS_QUEUE_FULL, {}, XERR_BUSY},
        {"sense ends well", SCSI_STATUS_CHECK, SCSI_STATUS_GOOD, XERR_SENSE},
        // The sense area holds nothing the mid-layer may read as a success.
        {"sense ends in check condition", SCSI_STATUS_CHECK, SCSI_STATUS_CHECK, XERR_DRIVER_ERROR},
        {"sense ends busy", SCSI_STATUS_CHECK, SCSI_STATUS_BUSY, XERR_DRIVER_ERROR},
    };
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    scsipi_periph* p = periph(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.status_next = c.status;
        t.sense_key = 0x06;
        t.sense_status = c.sense_status;
        request& r = read10(p, 0, 1);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, c.error);
        EXPECT_EQ(sc->sc_state, NCR_IDLE);
    }
}

TEST_F(pcscp, selection_timeout_leaves_no_lun_record) {
    attach();
    // No disk was made at target 3, so nothing answers the selection.
    scsipi_periph* p = periph(3);
    request& r = run(p, {0x00, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(r.xs.error, XERR_SELTIMEOUT);
    // The lun record was made for this command. Keeping it would leave a record behind for each
    // absent device that is probed.
    EXPECT_EQ(tinfo(3).lun[0], nullptr);
    EXPECT_TRUE(tinfo(3).luns.empty());
    EXPECT_EQ(chip.commands.back(), NCRCMD_ENSEL) << "reselections enabled at the bus free";
    EXPECT_EQ(sc->sc_state, NCR_IDLE);
}

TEST_F(pcscp, the_watch_frees_lun_records_idle_for_ten_minutes) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    scsipi_periph* l0 = periph(0, 0);
    scsipi_periph* l1 = periph(0, 1);
    (void)read10(l0, 0, 1);
    // The command on lun 1 disconnects and stays out, so its record is as old as the other but
    // still in use.
    t.disconnect_at = 0;
    request& held = read10(l1, 0, 1);
    ASSERT_NE(tinfo(0).lun[0], nullptr);
    ASSERT_NE(tinfo(0).lun[1], nullptr);
    // One second past the ten minutes. The watch is then called directly instead of waiting for
    // its timer.
    mono_time.tv_sec += 601;
    ncr53c9x_watch(sc);
    EXPECT_EQ(tinfo(0).lun[0], nullptr) << "idle";
    EXPECT_NE(tinfo(0).lun[1], nullptr) << "a disconnected command keeps its record";
    // The watch has to arm its own timer again, or it would run just once.
    EXPECT_TRUE(callout_pending(&sc->sc_watchdog));
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_EQ(held.xs.error, XERR_NONE);
}

TEST_F(pcscp, bus_reset_by_another_initiator_ends_what_was_active) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    // The command is off the bus when the reset comes, so the target has forgotten it and it would
    // never be reselected. The core has to end it itself.
    t.disconnect_at = 0;
    scsipi_periph* p = periph(0);
    request& r = read10(p, 0, 1);
    ASSERT_FALSE(r.xs.status & XFER_DONE);
    // Commands after this index are the ones given in answer to the foreign reset. A reset of our
    // own among them would disturb the bus a second time.
    size_t cmds = chip.commands.size(), start = mark();
    chip.external_bus_reset();
    EXPECT_THAT(console_since(start), HasSubstr("pcscp0: SCSI bus reset\n"));
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    std::vector<uint8_t> after = commands_since(cmds);
    EXPECT_EQ(std::count(after.begin(), after.end(), NCRCMD_RSTSCSI), 0) << "no reset of its own";
    EXPECT_EQ(sc->sc_state, NCR_IDLE);
    t.disconnect_at = -1;
    EXPECT_EQ(read10(p, 1, 1).xs.error, XERR_NONE) << "and the next command works";
}

TEST_F(pcscp, a_data_phase_with_nothing_left_is_padded) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    // The target sends 512 + 88 = 600 bytes for a 512-byte buffer. The core must accept the last
    // 88 to let the target go on to its status, but throw them away.
    t.extra_data = 88;                     // the target sends more than the command asked
    scsipi_periph* p = periph(0);
    request& r = read10(p, 2, 1);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    // The surplus must not be counted, which would push the residual below 0.
    EXPECT_EQ(r.xs.resid, 0);
    EXPECT_EQ(r.bytes(), slice(t.image, 1024, 512));
    EXPECT_TRUE(r.guards_intact()) << "the padding lands nowhere";
    EXPECT_THAT(chip.commands, ::testing::Contains(NCRCMD_TRPAD | NCRCMD_DMA));
}

// A target showing data out for a command with no data to send: the pad that answers it
// ends the phase at once, and the command completes without a byte sent.
TEST_F(pcscp, a_data_out_phase_with_nothing_to_take_is_padded_and_ends) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    t.empty_data_phase = true;             // a data-out phase for a write of no blocks
    scsipi_periph* p = periph(0);
    // Kept to show that the write of no blocks leaves the disk as it was.
    const std::vector<uint8_t> before = t.image;
    size_t from = chip.commands.size();
    request& w = write10(p, 3, 0, std::vector<uint8_t>(1));
    EXPECT_TRUE(w.xs.status & XFER_DONE);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_THAT(commands_since(from), ::testing::Contains(NCRCMD_TRPAD | NCRCMD_DMA));
    ASSERT_FALSE(t.commands.empty());
    EXPECT_TRUE(t.commands.back().data_out.empty()) << "no pad byte reaches the target";
    EXPECT_FALSE(t.connected()) << "status and COMMAND COMPLETE, then bus free";
    EXPECT_EQ(sc->sc_state, NCR_IDLE);
    EXPECT_EQ(t.image, before);
    EXPECT_EQ(read10(p, 0, 1).xs.error, XERR_NONE) << "and the next command works";
}

TEST_F(pcscp, reselection_during_our_selection_puts_our_command_back) {
    attach();
    scsi_target& t0 = chip.target(0);
    t0.make_disk(16);
    // Target 0 needs a command that is out, or its reselection would match nothing and lead to a
    // bus reset.
    t0.disconnect_at = 0;
    chip.target(1).make_disk(16);
    scsipi_periph* p0 = periph(0);
    scsipi_periph* p1 = periph(1);
    request& held = read10(p0, 1, 1);
    ASSERT_EQ(t0.disconnected_commands(), 1u);
    // The core has already given the chip the select command for target 1 when the reselection
    // arrives. It must queue that command again, serve target 0 to the end and then select anew.
    chip.reselect_on_select = 0;           // target 0 takes the bus as we select target 1
    request& r = read10(p1, 2, 1);
    EXPECT_TRUE(held.xs.status & XFER_DONE);
    EXPECT_EQ(held.xs.error, XERR_NONE);
    EXPECT_EQ(held.bytes(), slice(t0.image, 512, 512));
    EXPECT_TRUE(r.xs.status & XFER_DONE) << "selected again once the bus was free";
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(chip.target(1).image, 1024, 512));
    // The attempt that lost the bus never reached target 1, so it sees one selection.
    EXPECT_EQ(chip.target(1).selections, 1);
}

// ---- Time-outs.

TEST_F(pcscp, a_polled_command_that_never_ends_is_aborted_then_the_bus_reset) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    // The target enters the data phase and then stops. No interrupt will come, so the poll loop
    // has to count down the time-out by itself: the first expiry tries an abort, the second resets
    // the bus.
    t.hang_in = tphase::data_in;
    scsipi_periph* p = periph(0);
    request& r = make(p, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, XFER_DATA_IN | XFER_POLL);
    r.xs.timeout = 20;
    size_t start = mark();
    submit(r);
    std::string out = console_since(start);
    EXPECT_TRUE(r.xs.status & XFER_DONE) << "the request entry returns with it ended";
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_THAT(out, HasSubstr("probe(pcscp0:0:0:0): pcscp0: timed out [ecb"));
    EXPECT_THAT(out, HasSubstr("> AGAIN\n")) << "the second expiry";
    EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), NCRCMD_RSTSCSI), 2) << "attach's and the time-out's";
    EXPECT_EQ(t.bus_resets, 2);
}

// A bus whose reset never shows leaves the core waiting with commands on its ready queue: a
// polled one still comes back, ended after its two time-outs.
TEST_F(pcscp, a_polled_command_that_never_left_the_queue_still_ends) {
    // Set before attach, since it is attach that starts the bus reset. The core then stays in the
    // state that waits for the reset to end and starts no command.
    chip.no_reset_interrupt = true;
    attach();
    ASSERT_EQ(sc->sc_state, NCR_SBR);
    chip.target(0).make_disk(16);
    scsipi_periph* p = periph(0);
    request& r = make(p, {0x00, 0, 0, 0, 0, 0}, 0, XFER_POLL);
    r.xs.timeout = 10;
    submit(r);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    // The command ended without having run, so it must also leave the ready list; otherwise the
    // scheduler could later start a request its owner has already got back.
    EXPECT_TRUE(sc->ready_list.empty());
    EXPECT_TRUE(chip.target(0).commands.empty()) << "never selected";
}

// The ABORT of a timed-out command goes out when its target reselects; the bus free it
// brings ends the command, and is not taken for the end of an abort afterwards.
TEST_F(pcscp, an_aborted_command_that_reconnects_is_ended_by_abort) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    t.disconnect_at = 0;
    scsipi_periph* p = periph(0);
    request& r = read10(p, 0, 1);
    ASSERT_FALSE(r.xs.status & XFER_DONE);
    // 100 ticks are the command's 1000 ms. The target is off the bus, so no message can be sent
    // yet and the command is merely marked for abort.
    ticks(100);
    ASSERT_FALSE(r.xs.status & XFER_DONE);
    // The reselection gives the core its chance: it raises ATN, sends ABORT and takes the bus free
    // that follows as the end of the command.
    ASSERT_TRUE(chip.reselect(0));
    EXPECT_THAT(t.msgs_out, ::testing::Contains(std::vector<uint8_t>{MSG_ABORT}));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(t.bus_resets, 1) << "no reset needed";
    // If this flag stayed set, the next unexpected bus free would pass for a finished abort and
    // its command would be ended as timed out without a sense.
    EXPECT_FALSE(sc->sc_flags & NCR_ABORTING);
    // The next command's bus free in its data is unexpected again: answered with a sense.
    t.disconnect_at = -1;
    t.vanish_next = 1;
    size_t start = mark();
    request& next = read10(p, 1, 1);
    EXPECT_THAT(console_since(start), HasSubstr("unexpected disconnect; sending REQUEST SENSE\n"));
    EXPECT_EQ(next.xs.error, XERR_SENSE);
}

// Each command goes through two expiries. The first, after 100 ticks, starts an abort that can
// never succeed here, either because the target stays away or because it no longer moves on the
// bus. The second, after 200 more, resets the bus and ends the command. The time-out of the abort
// is what keeps such a command from being lost.
TEST_F(pcscp, every_aborted_command_times_out_again_and_resets_the_bus) {
    struct {
        const char* name;
        bool disconnect;                   // else it hangs on the bus in its data phase
    } cases[] = {{"disconnected, never reselecting", true}, {"hanging on the bus", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach();
        scsi_target& t = chip.target(0);
        t.make_disk(16);
        if (c.disconnect) {
            t.disconnect_at = 0;
            t.reselects_left = 0;
        } else {
            t.hang_in = tphase::data_in;
        }
        scsipi_periph* p = periph(0);
        request& r = read10(p, 0, 1);
        ASSERT_FALSE(r.xs.status & XFER_DONE);
        size_t start = mark();
        ticks(100);                        // its 1000 ms
        EXPECT_FALSE(r.xs.status & XFER_DONE) << "aborted, not yet ended";
        EXPECT_TRUE(callout_pending(&r.xs.timer)) << "the abort has a time-out of its own";
        ticks(200);                        // the abort's 2000 ms
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
        EXPECT_THAT(console_since(start), HasSubstr("> AGAIN\n"));
        // Attach's reset and the one at the second expiry; the abort alone causes none.
        EXPECT_EQ(t.bus_resets, 2);
        EXPECT_EQ(sc->sc_state, NCR_IDLE);
        next_case();
    }
}

TEST_F(pcscp, a_hang_in_a_synchronous_data_phase_turns_synchronous_transfer_off) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    t.sdtr = sync_answer{25, 15};
    scsipi_xfer_mode xm{0, CAP_SYNC, 0, 0};
    sc->sc_adapter.request(&sc->sc_channel, REQ_SET_XFER_MODE, &xm);
    scsipi_periph* p = periph(0);
    // This read carries the negotiation, so that the next one hangs in a data phase that is truly
    // synchronous.
    ASSERT_EQ(read10(p, 0, 1).xs.error, XERR_NONE);
    ASSERT_TRUE(tinfo(0).flags & T_SYNCMODE);
    t.hang_in = tphase::data_in;
    request& r = read10(p, 1, 1);
    size_t start = mark();
    // The first expiry takes the hang for a failure of synchronous transfer and records the bar in
    // the configuration flags, which outlast a reset of the per-target flags.
    ticks(100);
    EXPECT_THAT(console_since(start), HasSubstr("probe(pcscp0:0:0:0): sync negotiation disabled\n"));
    EXPECT_TRUE(sc->sc_cfflags & ncr_cf_nosync(0));
    ticks(200);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    // Both bits are tested in one comparison: the bar must be set and the old agreement gone.
    EXPECT_EQ(tinfo(0).flags & (T_SYNCHOFF | T_SYNCMODE), T_SYNCHOFF) << "asynchronous from the reset on";
}

TEST_F(pcscp, unexpected_disconnect_is_answered_with_request_sense) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    // The value 1 covers the read alone. The bus goes free with no message to announce it, so the
    // core asks the target what happened.
    t.vanish_next = 1;                     // the REQUEST SENSE goes through
    scsipi_periph* p = periph(0);
    size_t start = mark();
    request& r = make(p, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, XFER_DATA_IN);
    submit(r);
    EXPECT_THAT(console_since(start), HasSubstr("pcscp0: unexpected disconnect; sending REQUEST SENSE\n"));
    // The sense of a target that vanished before any data may well say nothing.
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_SENSE);
    // The read that vanished and the REQUEST SENSE, opcode 0x03, that followed it.
    ASSERT_EQ(t.commands.size(), 2u);
    EXPECT_EQ(t.commands[1].cdb[0], 0x03);
}

// A REQUEST SENSE that is itself cut off must not be answered with another, which could go on
// without end; the core resets the bus instead.
TEST_F(pcscp, unexpected_disconnect_during_request_sense_resets) {
    attach();
    scsi_target& t = chip.target(0);
    t.make_disk(16);
    t.status_next = SCSI_STATUS_CHECK;
    scsipi_periph* p = periph(0);
    request& r = make(p, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, XFER_DATA_IN);
    // The target vanishes in its REQUEST SENSE: wait for that command.
    size_t start = mark();
    {
        // With interrupts held off, submit() selects the target but the core handles nothing
        // further until the guard is released. Setting vanish_next after submit() therefore spares
        // the read and hits the REQUEST SENSE.
        spl_guard s(IPL_BIO);
        submit(r);                         // the read is with the target already
        t.vanish_next = 1;
    }
    EXPECT_THAT(console_since(start), HasSubstr("pcscp0: unexpected disconnect; resetting\n"));
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(t.bus_resets, 2);
}

TEST_F(pcscp, commands_longer_than_the_ecb_holds_fail_cleanly) {
    attach();
    chip.target(0).make_disk(16);
    scsipi_periph* p = periph(0);
    // A 16-byte command must be refused before selection. Cutting it short would send the target a
    // different command from the one requested.
    request& r = run(p, std::vector<uint8_t>(16, 0x88), 0, 0);
    EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR);
    EXPECT_TRUE(chip.target(0).commands.empty());
}

}  // namespace
}  // namespace storagetest
