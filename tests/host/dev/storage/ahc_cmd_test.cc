// The ahc command path over the model: queueing through the queue registers and through
// scratch 0x4d with a pause, segments and the SG list, completions and residuals, the
// automatic REQUEST SENSE, tags the chip posts that name nothing, time-out arithmetic and
// the adapter hooks.
#include "tests/host/dev/storage/ahc_cmd_fixture.h"

#include "core/lib/libkern.h"
#include "fs/vfs/buf.h"
#include "include/sys/scsiio.h"

namespace ahctest {
namespace {

using ahc_cmd = ahc_cmd_base;

// A read completes through either way of feeding the input queue; chips without queue
// registers are paused for each update of scratch 0x4d.
TEST_F(ahc_cmd, read_through_either_queue) {
    for (bool qregs : {true, false}) {
        next_case();
        up(qregs);
        scsipi_periph* p = periph(1);
        (void)run(p, read10(0, 1), 512, XFER_DATA_IN);   // the first one also sets up negotiation
        int pauses = chip.pause_requests;
        request& r = run(p, read10(3, 4), 4 * 512, XFER_DATA_IN);
        EXPECT_TRUE(r.xs.status & XFER_DONE) << qregs;
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.xs.resid, 0);
        EXPECT_TRUE(same_as_image(r, 1, 3));
        EXPECT_EQ(chip.reg(qregs ? 0xf4 : 0x4d), 2);
        EXPECT_EQ(chip.pause_requests > pauses, !qregs);
        EXPECT_EQ(sc->untagged_scbs[0x10], 0xff);    // released at completion
        EXPECT_EQ(sc->pending_ccbs.first, nullptr);
        EXPECT_EQ(chip.targets[1].cdbs.back(), read10(3, 4));
    }
}

// 64 KB on a page-unaligned buffer: 17 segments, the first in the hardware SCB, all in the
// SG list, the SG pointer at the list's second element.
TEST_F(ahc_cmd, sixty_four_kilobytes_unaligned_take_17_segments) {
    up();
    dma.split_pages = true;
    scsipi_periph* p = periph(2);
    uint8_t seen_count = 0;
    std::vector<std::pair<uint32_t, uint32_t>> segs;
    chip.on_start = [&](ahc_model& m, uint8_t tag) {
        seen_count = m.hscb(tag)[3];
        segs = m.segments(tag);
        return false;
    };
    request& r = run(p, read10(0, 128), 65536, XFER_DATA_IN, 0x200);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(seen_count, 17);
    ASSERT_EQ(segs.size(), 17u);
    uint32_t total = 0;
    for (auto& s : segs) total += s.second;
    EXPECT_EQ(total, 65536u);
    EXPECT_EQ(segs[0].first, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r.data)));
    EXPECT_TRUE(same_as_image(r, 2, 0));
}

// A short transfer: the residual is the bytes left in the segment where it stopped and the
// segments after it. A chip residual beyond the SCB's list is taken no further than it.
TEST_F(ahc_cmd, residuals) {
    up();
    dma.split_pages = true;
    scsipi_periph* p = periph(0);
    chip.targets[0].short_by = 5000;
    request& r = run(p, read10(0, 16), 8192, XFER_DATA_IN, 0x100);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 5000);

    // Hostile: 50 segments left and 0xffffff bytes in the current one.
    chip.resid_sgcnt_override = 50;
    chip.resid_dcnt_override = 0xffffff;
    request& h = run(p, read10(0, 4), 2048, XFER_DATA_IN);
    EXPECT_EQ(h.xs.error, XERR_NONE);
    EXPECT_EQ(h.xs.resid, 2048);             // at most the transfer
}

// Tags in the completion queue that name no active SCB are warned about and dropped.
TEST_F(ahc_cmd, unknown_posted_tag_is_warned_and_dropped) {
    up();
    for (uint8_t tag : {uint8_t(200), uint8_t(3)}) {
        size_t m = mark();
        uint8_t pos = sc->qoutfifonext;
        chip.post(tag);
        std::string want = "ahc0: WARNING no command for scb " + std::to_string(tag) + " (cmdcmplt)\nQOUTPOS = " +
                           std::to_string(pos) + "\n";
        EXPECT_NE(console_since(m).find(want), std::string::npos) << console_since(m);
        EXPECT_EQ(sc->qoutfifo[pos], 0xff);
    }
    // The queue still works afterwards.
    request& r = run(periph(1), read10(0, 1), 512, XFER_DATA_IN);
    EXPECT_EQ(r.xs.error, XERR_NONE);
}

// CHECK CONDITION: the SCB becomes a REQUEST SENSE into its own sense slot; the sense data
// lands in the transfer with error 1 and the residual of the failed command. Nothing moved
// at all: the target is renegotiated before the sense.
TEST_F(ahc_cmd, automatic_request_sense) {
    up();
    scsipi_periph* p = periph(1, 2);
    chip.targets[1].statuses = {0x02};
    chip.targets[1].sense = std::vector<uint8_t>(32, 0);
    chip.targets[1].sense[0] = 0x70;
    chip.targets[1].sense[2] = 0x06;
    chip.targets[1].sense[12] = 0x29;
    chip.targets[1].short_by = 2048;         // nothing moved
    sc->targ_msg_req = 0;
    request& r = run(p, read10(0, 4), 2048, XFER_DATA_IN);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_SENSE);
    EXPECT_EQ(r.xs.scsi_status, 0x02);
    EXPECT_EQ(r.xs.resid, 2048);
    EXPECT_EQ(r.xs.sense.response_code, 0x70);
    EXPECT_EQ(r.xs.sense.flags, 0x06);
    EXPECT_EQ(r.xs.sense.asc, 0x29);
    ASSERT_EQ(chip.targets[1].cdbs.size(), 2u);
    EXPECT_EQ(chip.targets[1].cdbs[1], (std::vector<uint8_t>{0x03, 0x40, 0, 0, 32, 0}));   // lun 2 << 5
    EXPECT_TRUE(sc->targ_msg_req & 0x0002);  // renegotiation asked for
    EXPECT_EQ(chip.reg(0x56), sc->targ_msg_req & 0xff);

    // Data moved: no renegotiation. A REQUEST SENSE that fails itself ends with error 3.
    sc->targ_msg_req = 0;
    chip.targets[1].statuses = {0x02};
    chip.targets[1].sense_status = 0x02;
    request& f = run(p, read10(0, 1), 512, XFER_DATA_IN);
    EXPECT_EQ(f.xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(sc->targ_msg_req, 0);

    // Busy and queue full.
    chip.targets[1].sense_status = 0;
    for (uint8_t st : {uint8_t(0x08), uint8_t(0x28)}) {
        chip.targets[1].statuses = {st};
        request& b = run(p, read10(0, 1), 512, XFER_DATA_IN);
        EXPECT_EQ(b.xs.error, XERR_BUSY) << int(st);
    }
}

TEST_F(ahc_cmd, timeout_ticks) {
    struct row {
        uint32_t ms;
        int ticks;
    };
    for (const row& r : {row{100, 10}, row{200000, 20000}, row{0x1ffff, 13107}, row{1, 0}})
        EXPECT_EQ(ahc_ms_to_ticks(r.ms), r.ticks) << r.ms;
    up();
    chip.targets[0].hang = true;
    request& r = make(periph(0), read10(0, 1), 512, XFER_DATA_IN);
    r.xs.timeout = 100;
    submit(r);
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    size_t m = mark();
    ticks(9);
    EXPECT_EQ(console_since(m).find("timed out"), std::string::npos);
    ticks(1);
    EXPECT_NE(console_since(m).find(" - timed out in Data-in phase, SEQADDR == 0x0\n"), std::string::npos) << console_since(m);
}

// Polled commands poll the interrupt status; a board that never interrupts ends in
// "board is not responding" and the time-out path.
TEST_F(ahc_cmd, polled_commands) {
    up();
    request& r = run(periph(3), read10(1, 1), 512, XFER_DATA_IN | XFER_POLL);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_TRUE(same_as_image(r, 3, 1));
    chip.running = false;                    // the program stopped taking SCBs
    request& q = make(periph(2), read10(1, 1), 512, XFER_DATA_IN | XFER_POLL);
    q.xs.timeout = 5;
    size_t m = mark();
    submit(q);
    std::string text = console_since(m);
    EXPECT_NE(text.find("ahc0: board is not responding\ncmd fail\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Immediate reset"), std::string::npos) << text;
    EXPECT_TRUE(q.xs.status & XFER_DONE);
}

// A transfer with the reset flag carries no CDB: it asks for a message after selection.
TEST_F(ahc_cmd, reset_request_runs_no_cdb) {
    up();
    uint8_t control = 0, flags_seen = 0;
    chip.on_start = [&](ahc_model& m, uint8_t tag) {
        control = m.hscb(tag)[0];
        flags_seen = (sc->scb_data->scbarray[tag].flags & SCB_DEVICE_RESET) != 0;
        return true;                       // the model leaves it pending
    };
    request& r = run(periph(1), {}, 0, XFER_RESET);
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    EXPECT_TRUE(control & SCBC_MK_MESSAGE);
    EXPECT_TRUE(flags_seen);
    EXPECT_EQ(sc->scb_data->scbarray[chip.started.back()].hscb->cdb_pointer, 0u);
}

// An untagged command for a busy target and lun is the framework's error.
TEST_F(ahc_cmd, untagged_on_busy_lun_panics) {
    up();
    chip.targets[0].disconnect = true;
    request& a = run(periph(0), read10(0, 1), 512, XFER_DATA_IN);
    EXPECT_FALSE(a.xs.status & XFER_DONE);
    request& b = make(periph(0, 0), read10(0, 1), 512, XFER_DATA_IN);
    EXPECT_EQ(hosted::expect_panic([&] { submit(b); }), "ahc_action: not tagged and device busy");
}

// The SCB supply: the free list grows on demand, and a failed map ends with error 4.
TEST_F(ahc_cmd, resource_shortage) {
    up();
    dma.fail_load = 1;
    request& r = run(periph(1), read10(0, 1), 512, XFER_DATA_IN);
    EXPECT_EQ(r.xs.error, XERR_RESOURCE_SHORTAGE);
    EXPECT_EQ(sc->untagged_scbs[0x10], 0xff);
    int free_count = 0;
    for (ahc_scb* s = sc->scb_data->free_scbs; s != nullptr; s = s->free_next) ++free_count;
    EXPECT_EQ(free_count, 30);
}

// The ioctl resets the channel's bus; every other command is refused with 25. minphys
// clamps to 64 KB.
TEST_F(ahc_cmd, ioctl_and_minphys) {
    up();
    int pulses = chip.bus_reset_pulses;
    EXPECT_EQ(sc->sc_adapter.ioctl(&sc->sc_channel, SCBUS_IOC_RESET, nullptr, 0, nullptr), 0);
    EXPECT_EQ(chip.bus_reset_pulses, pulses + 1);
    EXPECT_EQ(sc->sc_adapter.ioctl(&sc->sc_channel, 0x20005502, nullptr, 0, nullptr), 25);
    buf b{};
    b.b_bcount = 200000;
    ahc_minphys(&b);
    EXPECT_LE(b.b_bcount, 65536);
}

// Mode requests enable tags unless the target refused them, and report what runs.
TEST_F(ahc_cmd, set_xfer_mode_enables_tags) {
    up();
    scsipi_xfer_mode xm{1, CAP_TAGGED, 0, 0};
    sc->sc_adapter.request(&sc->sc_channel, REQ_SET_XFER_MODE, &xm);
    tmode_tstate* ts = sc->enabled_targets[7];
    EXPECT_TRUE(ts->tagenable & 0x0002);
    EXPECT_EQ(sc->inited_targets[1], 2);
    ts->tagenable = 0;
    ts->tagdisable = 0x0004;
    xm.xm_target = 2;
    sc->sc_adapter.request(&sc->sc_channel, REQ_SET_XFER_MODE, &xm);
    EXPECT_FALSE(ts->tagenable & 0x0004);
}

}  // namespace
}  // namespace ahctest

namespace ahctest {
namespace {

// The BIOS's bus-reset setting: the first command on the channel resets its bus once; a
// command on channel B of a two-channel chip carries the channel bit.
TEST_F(ahc_cmd, first_command_resets_the_bus_when_asked) {
    chip.sblkctl_reset = 0x08;
    chip.reg(0x5a) = 0x40;
    chip.attach();
    std::string text = bring_up({.chip = AHC_AIC7770 | AHC_VL, .features = 0x4000, .flags = 0, .defaults = false});
    ASSERT_EQ(init_result, 0) << text;
    EXPECT_TRUE(sc->flags & AHC_RESET_BUS_A);
    for (int t = 0; t < 4; ++t) chip.targets[t].present = true;
    int pulses = chip.bus_reset_pulses;
    uint8_t tcl = 0;
    chip.on_start = [&](ahc_model& m, uint8_t tag) {
        tcl = m.hscb(tag)[1];
        return false;
    };
    request& a = run(periph(1), {0, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(a.xs.error, XERR_NONE);
    EXPECT_EQ(chip.bus_reset_pulses, pulses + 1);
    request& b = run(periph(1), {0, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(b.xs.error, XERR_NONE);
    EXPECT_EQ(chip.bus_reset_pulses, pulses + 1);
    request& c = run(periph(2, 1, true), {0, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(c.xs.error, XERR_NONE);
    EXPECT_EQ(tcl, 0x29);                    // target 2, channel B, lun 1
}

}  // namespace
}  // namespace ahctest
