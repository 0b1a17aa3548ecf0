// The SCSI port: a disk behind it through sd, the target map (claimed, absent and
// out-of-range peripherals), the command-block frames, adapter and SCSI status, sense,
// rescans, empty wrapper pools, time-outs and the queue-depth drain.
#include "tests/host/dev/storage/i2o/iop_fixture.h"
#include "tests/host/dev/storage/sd_raw.h"

#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/sdvar.h"
#include "dev/storage/i2o/iopspvar.h"

namespace ioptest {
namespace {

// Exercises the SCSI port driver against a modelled IOP along two paths. On the first, attach()
// configures the driver from the model's table, commands go down through sd or scsipi_command, and
// the tests compare the request words the model recorded. On the second, reply_to builds a reply
// by hand and passes it straight to iopsp_intr, so the step from reply to error, sense and
// residual runs without traffic. Both reach the driver's state through port(), which is null until
// a port has attached; sc_curqd and sc_tidmap are the fields they watch.
class iopsp_fixture : public iop_fixture, public storagetest::sd_raw {
protected:
    void SetUp() override {
        iop_fixture::SetUp();
        buffers();
    }
    iopsp_softc* port() const {
        return iopsp_cd.cd_ndevs > 0 ? reinterpret_cast<iopsp_softc*>(iopsp_cd.cd_devs[0]) : nullptr;
    }
    // Ends a polled wrapper's transfer with this reply (`words` in its size field).
    scsipi_xfer reply_to(std::vector<uint8_t> r, uint32_t words, int data_len = 0) {
        scsipi_xfer xs{};
        xs.data_len = data_len;
        iop_msg* im = iop_msg_alloc(sc, IM_POLL | IM_POLL_INTR);
        im->im_dvcontext = &xs;
        // Padding to a full frame keeps the buffer as large as the handler may assume: a size word
        // that claims more than the caller supplied then reads zeros, not memory past the vector.
        r.resize(static_cast<size_t>(sc->sc_framesize), 0);
        i2o_put32(&r[0], words << 16 | 1);
        // The handler takes one off this count for each completion, and no request was really sent
        // here, so the count goes up first to end where it began.
        ++port()->sc_curqd;
        iopsp_intr(&port()->sc_dv, im, r.data());
        iop_msg_free(sc, im);
        return xs;
    }
};

TEST_F(iopsp_fixture, a_whole_disk_through_sd_written_and_read_back) {
    model.add_port(0x30);
    storagetest::scsi_target& t = model.add_periph(0x30, 0x40, 0, 0, 1024);
    std::string out = attach();
    ASSERT_NE(port(), nullptr) << out;
    EXPECT_TRUE(has(out, "iopsp0 at iop0 tid 48: SCSI port <MODEL, PORT, 2.0>\n")) << out;
    ASSERT_NE(sd(), nullptr) << out;
    EXPECT_EQ(port()->sc_channel.ntargets, 16);
    EXPECT_EQ(port()->sc_channel.id, 7);
    EXPECT_EQ(port()->sc_tidmap[0], 0x40);
    hosted::fibers_run();
    // With scattered pages no two can be merged into one segment, which forces one address per
    // page in the frame.
    dma.split_pages = true;                                 // the pages of a buffer are scattered
    hosted::fiber_id f = in_process([&] {
        whole_disk(0, t.image, [&] {
            const request w = model.of_fn(0x81).back();
            // 64 KiB is 16 pages of 4 KiB, and a buffer that starts inside a page touches a 17th.
            // Ten fixed words, a list header and 17 addresses make 28 words, or 112 bytes.
            ASSERT_EQ(w.words.size(), 10u + 1 + 17u);   // 17 pages: a page list
            EXPECT_EQ(w.words[1], i2o_msgfunc(0x40, 0x81));
            EXPECT_EQ(w.words[2], port()->sc_ii.ii_ictx);
            // The mask drops bits 24 to 29 and keeps the direction in the top two bits and the
            // command length in the low byte.
            EXPECT_EQ(w.words[4] & 0xc0ffffffu, 0x80200000u | 6);   // data out, 6-byte command
            EXPECT_EQ(w.words[5] & 0xff, 0x0au);                    // WRITE(6)
            EXPECT_EQ(w.words[9], 65536u);
            EXPECT_EQ(w.words[10], 0xe4000000u | 65536);
        });
        EXPECT_EQ(model.of_fn(0x81).back().words[4] & 0xc0000000u, 0x40000000u);   // data in
        EXPECT_EQ(port()->sc_curqd, 0);
    });
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
}

TEST_F(iopsp_fixture, the_map_leaves_out_claimed_absent_and_out_of_range_peripherals) {
    model.add_port(0x30);
    model.add_periph(0x30, 0x40, 0, 0, 64);
    model.add_periph(0x30, 0x41, 1, 0, 64, 0x005);          // another user's
    model.add_periph(0x30, 0x42, 16, 0, 64);                // target past the 16-wide bus
    // The map holds eight LUNs per target at target * 8 + LUN. Without a range check, target 2 LUN
    // 8 would give 2 * 8 + 8 = 24, the slot of target 3 LUN 0, and target 16 would give 128, one
    // past the last slot.
    model.add_periph(0x30, 0x43, 2, 8, 64);                 // LUN 8
    model.add_periph(0x31, 0x44, 3, 0, 64);                 // on another bus
    std::string out = attach();
    ASSERT_NE(port(), nullptr);
    const uint16_t* map = port()->sc_tidmap;
    for (int i = 0; i < 16 * 8; ++i) {
        // Slot 8 is target 1 LUN 0, the claimed peripheral. It gets a marker of its own, distinct
        // from the 0 of an absent one.
        uint16_t want = i == 0 ? 0x40 : i == 8 ? IOPSP_TID_INUSE : 0;
        EXPECT_EQ(map[i], want) << i;
    }
    // The probe found only the disk: the claimed and absent ones ended with a selection
    // time-out without reaching the IOP.
    EXPECT_NE(sd(0), nullptr);
    EXPECT_EQ(sd(1), nullptr);
    // A command for a slot without a usable TID must end inside the driver, so the disk's TID is
    // the only one the model may have seen.
    for (const request& r : model.of_fn(0x81)) EXPECT_EQ(r.tid(), 0x40u);
}

TEST_F(iopsp_fixture, a_fibre_channel_port_has_127_targets) {
    model.add_port(0x30, true);
    attach();
    ASSERT_NE(port(), nullptr);
    EXPECT_EQ(port()->sc_channel.ntargets, 127);
}

TEST_F(iopsp_fixture, adapter_status_scsi_status_and_sense_give_their_errors) {
    model.add_port(0x30);
    attach();
    ASSERT_NE(port(), nullptr);
    // One reply and what it must become: `hba` and `scsi` go to bytes 17 and 16, `words` to the
    // size field and `sense_len` to byte 24. `sense_copied` is the smallest of that length, the 32
    // bytes xs.sense can take and what lies after the 28-byte header: 10 words are 40 bytes, which
    // leaves 12.
    struct row {
        uint8_t hba, scsi;
        uint32_t words;
        uint32_t sense_len;
        int error;
        size_t sense_copied;
        const char* line;
    } rows[] = {
        {5, 0, 7, 0, XERR_BUSY, 0, nullptr},
        {14, 0, 7, 0, XERR_BUSY, 0, nullptr},
        {63, 0, 7, 0, XERR_BUSY, 0, nullptr},
        {10, 0, 7, 0, XERR_SELTIMEOUT, 0, nullptr},
        {8, 0, 7, 0, XERR_TIMEOUT, 0, nullptr},
        {11, 0, 7, 0, XERR_TIMEOUT, 0, nullptr},
        {56, 0, 7, 0, XERR_TIMEOUT, 0, nullptr},
        {57, 0, 7, 0, XERR_TIMEOUT, 0, nullptr},
        {1, 0, 7, 0, XERR_DRIVER_ERROR, 0, "iopsp0: HBA status 0x01\n"},
        {0, 0x02, 17, 40, XERR_SENSE, 32, nullptr},
        {0, 0x02, 17, 255, XERR_SENSE, 32, nullptr},
        {0, 0x02, 10, 40, XERR_SENSE, 12, nullptr},            // only what the reply holds
        {0, 0x02, 0xffff, 255, XERR_SENSE, 32, nullptr},       // the frame bounds a huge size word
        {0, 0x08, 7, 0, XERR_BUSY, 0, nullptr},
        {0, 0x28, 7, 0, XERR_BUSY, 0, nullptr},
        {0, 0x18, 7, 0, XERR_DRIVER_ERROR, 0, nullptr},
        {0, 0, 7, 0, XERR_NONE, 0, nullptr},
    };
    for (const row& r : rows) {
        // 28 bytes of header and 40 of sense make 68 bytes, the 17 words used by the rows with a
        // full sense area.
        std::vector<uint8_t> rep(28 + 40, 0);
        rep[16] = r.scsi;
        rep[17] = r.hba;
        i2o_put32(&rep[24], r.sense_len);
        // Each sense byte has its own non-zero value, so a copy from the wrong offset shows, and a
        // zero in xs.sense means the byte was not written.
        for (int i = 0; i < 40; ++i) rep[28 + static_cast<size_t>(i)] = static_cast<uint8_t>(0x70 + i);
        size_t start = mark();
        scsipi_xfer xs = reply_to(rep, r.words);
        EXPECT_EQ(xs.error, r.error) << int(r.hba) << " " << int(r.scsi);
        const auto* s = reinterpret_cast<const uint8_t*>(&xs.sense);
        for (size_t i = 0; i < sizeof xs.sense; ++i)
            EXPECT_EQ(s[i], i < r.sense_copied ? 0x70 + i : 0) << i << " of " << r.words;
        // A row without a line expects an empty console: those errors are passed up silently.
        EXPECT_EQ(console_since(start), r.line != nullptr ? r.line : "");
    }
}

TEST_F(iopsp_fixture, the_residual_never_underflows_and_a_transport_failure_moves_nothing) {
    model.add_port(0x30);
    attach();
    // The residual is 512 less the count, so 100 gives 412 and 0 gives 512. For 0xffffffff the
    // plain unsigned subtraction would wrap to 513; the driver must report 0.
    for (uint32_t count : {512u, 100u, 0u, 0xffffffffu}) {
        std::vector<uint8_t> rep(28, 0);
        i2o_put32(&rep[20], count);
        scsipi_xfer xs = reply_to(rep, 7, 512);
        EXPECT_EQ(xs.resid, count >= 512 ? 0 : static_cast<int>(512 - count)) << count;
    }
    // A transport failure: nothing moved, whatever the reply's count says.
    model.add_periph(0x30, 0x40, 0, 0, 64);
    std::vector<uint8_t> buf(512);
    scsipi_xfer xs{};
    xs.data = buf.data();
    xs.data_len = 512;
    xs.timeout = 1000;
    // With these flags the post below returns 0 although the request fails, so the failure has to
    // be read from IM_FAIL and from the transfer itself.
    iop_msg* im = iop_msg_alloc(sc, IM_POLL | IM_POLL_INTR | IM_NOSTATUS);
    im->im_dvcontext = &xs;
    // A request built by hand in the driver's layout: word 4 says data in with a 6-byte command,
    // the command bytes stay zero, and word 9 is the data length. It names TID 0x40 directly, so
    // it does not matter that the peripheral was added after the port built its map.
    uint32_t mb[IOP_MAX_FRAME / 4] = {i2o_msg_word0(10), i2o_msgfunc(0x40, 0x81), port()->sc_ii.ii_ictx, im->im_tctx,
                                      0x40200006u};
    mb[9] = 512;
    ASSERT_EQ(iop_msg_map_bio(sc, im, mb, buf.data(), 512, false), 0);
    model.fail_fns.insert(0x81);
    // The request bypasses the driver's own start path, so it is counted here; the completion
    // brings the count back to 0.
    ++port()->sc_curqd;
    EXPECT_EQ(iop_msg_post(sc, im, mb, 1000), 0);
    EXPECT_NE(im->im_flags & IM_FAIL, 0u);
    EXPECT_EQ(xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(xs.resid, 512);
    EXPECT_EQ(port()->sc_curqd, 0);
    iop_msg_free(sc, im);
}

TEST_F(iopsp_fixture, a_rescan_from_process_0_does_nothing_and_from_another_rebuilds_the_map) {
    model.add_port(0x30);
    model.add_periph(0x30, 0x40, 0, 0, 64);
    // Runs when the model is asked to scan the bus. The check for 0x45 keeps a second scan from
    // entering the same peripheral twice.
    model.on_scan[0x30] = [](iop_model& m) {
        if (m.periphs.count(0x45) == 0) {
            m.add_periph(0x30, 0x45, 5, 1, 64);
            m.change_lct();
        }
    };
    attach();
    ASSERT_NE(port(), nullptr);
    // The first configuration's scan already added it.
    EXPECT_EQ(port()->sc_tidmap[5 * 8 + 1], 0x45);
    // Takes the scanned peripheral out of both the table and the model's set. If it stayed in the
    // set, the hook would not add it again and the rescan would have nothing to find.
    model.lct.pop_back();
    model.periphs.erase(0x45);
    model.change_lct();
    size_t scans = model.of_fn(0x89).size();
    EXPECT_EQ(iopsp_scsipi_ioctl(&port()->sc_channel, SCBUSIORESCAN, nullptr, 0, &proc0), 0);
    EXPECT_EQ(model.of_fn(0x89).size(), scans);
    int rv = -1;
    // The rescan may sleep for its replies, so it runs in a process; curproc is read inside the
    // lambda and is therefore that process and not proc0.
    in_process([&] { rv = iopsp_scsipi_ioctl(&port()->sc_channel, SCBUSIORESCAN, nullptr, 0, curproc); });
    EXPECT_EQ(rv, 0);
    ASSERT_EQ(model.of_fn(0x89).size(), scans + 1);
    EXPECT_EQ(model.of_fn(0x89).back().tid(), 0x30u);
    EXPECT_EQ(port()->sc_tidmap[5 * 8 + 1], 0x45);
    EXPECT_EQ(iopsp_scsipi_ioctl(&port()->sc_channel, 0x12345678, nullptr, 0, curproc), ENOTTY);
}

TEST_F(iopsp_fixture, an_empty_wrapper_pool_ends_the_transfer_with_a_resource_shortage) {
    model.add_port(0x30);
    model.add_periph(0x30, 0x40, 0, 0, 64);
    attach();
    ASSERT_NE(sd(), nullptr);
    std::vector<iop_msg*> all;
    while (iop_msg* im = iop_msg_alloc(sc, 0)) all.push_back(im);
    size_t sent = model.of_fn(0x81).size();
    size_t start = mark();
    const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(scsipi_command(sd()->periph, tur, 6, nullptr, 0, 0, 1000, nullptr, XFER_POLL), EBUSY);
    EXPECT_TRUE(has(console_since(start), "adapter resource shortage")) << console_since(start);
    // The shortage must be noticed before anything is posted, so the model's request count stays
    // the same.
    EXPECT_EQ(model.of_fn(0x81).size(), sent);
    for (iop_msg* im : all) iop_msg_free(sc, im);
    EXPECT_EQ(scsipi_command(sd()->periph, tur, 6, nullptr, 0, 0, 1000, nullptr, XFER_POLL), 0);
}

TEST_F(iopsp_fixture, an_unanswered_transfer_is_aborted_then_ended_and_its_late_reply_rejected) {
    model.add_port(0x30);
    model.add_periph(0x30, 0x40, 0, 0, 64);
    attach();
    ASSERT_NE(sd(), nullptr);
    hosted::fibers_run();                                   // the thread waits for a change
    // Counted once the thread is idle, since a wrapper it held at this moment would spoil the
    // comparison at the end.
    int wrappers = free_wrappers();
    model.hold = true;
    const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
    int rv = -1;
    // Without XFER_POLL the caller sleeps until the transfer ends, which leaves the clock to the
    // test.
    hosted::fiber_id f = in_process([&] { rv = scsipi_command(sd()->periph, tur, 6, nullptr, 0, 0, 100, nullptr, 0); });
    ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    uint32_t tctx = model.of_fn(0x81).back().words[3];
    hosted::clock_tick(iop_ms_to_ticks(100) + 1);          // first expiry: an abort for it
    std::vector<request> aborts = model.of_fn(0x01);
    ASSERT_EQ(aborts.size(), 1u);
    // The abort goes to the port's TID, not the disk's, and names the transfer by the transaction
    // context from word 3 of its request.
    EXPECT_EQ(aborts[0].tid(), 0x30u);
    EXPECT_EQ(aborts[0].words[5], tctx);
    hosted::clock_tick(iop_ms_to_ticks(100) + 1);          // second: ended with a time-out
    hosted::fibers_run();
    EXPECT_EQ(rv, EIO);
    EXPECT_EQ(port()->sc_curqd, 0);
    // The held replies come late: the transfer's is rejected, the abort's frees its wrapper.
    size_t start = mark();
    model.hold = false;
    model.release();
    EXPECT_TRUE(has(console_since(start), "bad tctx returned")) << console_since(start);
    // The abort's own reply was held too, so its wrapper comes back only on release. An equal
    // count shows that neither path loses a wrapper or frees one twice.
    EXPECT_EQ(free_wrappers(), wrappers);
}

TEST_F(iopsp_fixture, the_queue_depth_drain_waits_at_most_30_seconds) {
    model.add_port(0x30);
    model.add_periph(0x30, 0x40, 0, 0, 64);
    attach();
    iopsp_softc* p = port();
    ASSERT_NE(p, nullptr);
    // No real requests stand behind this count, so no completion can lower it and only the
    // time-out can end the wait.
    p->sc_curqd = 5;                                        // five requests the IOP keeps
    hosted::fiber_id f = in_process([&] { iopsp_adjqparam(&p->sc_dv, 2); });
    EXPECT_EQ(hosted::fiber_wmesg(f), "iopspdrn");
    EXPECT_EQ(hosted::fiber_timeout_ticks(f), 30 * hz);
    // The new depth is already in place while the drain sleeps, so it does not depend on the old
    // requests finishing.
    EXPECT_EQ(p->sc_adapter.openings, 2);
    ASSERT_TRUE(hosted::fiber_timeout(f));
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    p->sc_curqd = 0;
}

// Kept last: the limit is the smallest of every port attached in this process.
TEST_F(iopsp_fixture, small_frames_lower_the_transfer_limit_so_the_page_list_fits) {
    model.frame_words = 16;                // 64-byte frames: 6 words after the 10 of the request
    model.add_port(0x30);
    storagetest::scsi_target& t = model.add_periph(0x30, 0x40, 0, 0, 256);
    attach();
    ASSERT_NE(sd(), nullptr);
    buf b{};
    b.b_bcount = 65536;
    iopsp_minphys(&b);
    // Six words after the request are one header and five addresses. A buffer that starts inside a
    // page touches one page more than its length fills, so four full pages, 4 * 4096 = 16384, are
    // the most that fit.
    EXPECT_EQ(b.b_bcount, 16384);
    dma.split_pages = true;
    std::vector<uint8_t> block(16384 + 3 * 4096);
    // Rounds up to a page and then steps 0x80 into it, so 16384 bytes touch exactly five pages,
    // the worst case for the limit. Rounding and offset use at most 4095 + 128 bytes of the 12288
    // spare.
    uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block.data()) + 4095) & ~uintptr_t(4095)) + 0x80;
    const uint8_t rd[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 32, 0};   // READ(10): 32 blocks at 8
    EXPECT_EQ(scsipi_command(sd()->periph, rd, 10, p, 16384, 0, 1000, nullptr, XFER_POLL | XFER_DATA_IN), 0);
    EXPECT_EQ(memcmp(p, &t.image[8 * 512], 16384), 0);
    const request rq = model.of_fn(0x81).back();
    EXPECT_EQ(rq.words.size(), 16u);                        // a page list of five addresses
    EXPECT_EQ(rq.words[10], 0xe0000000u | 16384);
}

}  // namespace
}  // namespace ioptest
