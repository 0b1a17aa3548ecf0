// The DPT EATA driver and its PCI front end: identification, the configuration read and its
// failures, attach with its channel bound and its failures, whole disks on a raw channel,
// the packet's bits, HBA and SCSI statuses, hostile status packets, time-outs that abort
// and then reset, polled transfers, and the shutdown.
#include "tests/host/dev/storage/dpt/dpt_fixture.h"
#include "tests/host/dev/storage/sd_raw.h"

#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "fs/vfs/buf.h"

namespace dpttest {
namespace {

using storagetest::request;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using storagetest::checksum;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The low half of the id is the vendor and the high half the device. The last two rows change one
// half each, and both must be refused.
TEST_F(dpt_fixture, only_the_eata_chip_is_matched_whatever_the_subsystem) {
    struct row {
        uint32_t id, subsys;
        int match;
    } rows[] = {{0xa4001044u, 0, 1}, {0xa4001044u, 0xdeadbeefu, 1}, {0xa4011044u, 0, 0}, {0xa4001045u, 0, 0}};
    for (const row& r : rows) {
        fake_function& f = pci.add(0, 9, 0, r.id);
        // regs is an array of 32-bit words, so the byte offset of the register is divided by 4.
        f.regs[PCI_SUBSYS_ID_REG / 4] = r.subsys;
        pci_attach_args a{};
        a.pa_id = r.id;
        EXPECT_EQ(dpt_pci_match(nullptr, nullptr, &a), r.match) << std::hex << r.id;
    }
}

// The board reports its highest channel, so 2 means three channels and 0 means one. Depth 512
// shows the driver's own limit of 256 blocks, and a claim of channel 7 must still give three.
TEST_F(dpt_fixture, attach_reads_the_configuration_inquires_and_offers_the_channels) {
    struct row {
        const char* name;
        uint16_t depth;
        uint8_t max_channel;
        int ccbs, channels;
        const char* ids;
    } rows[] = {
        {"three channels", 64, 2, 64, 3, "adapter on ID(s) 7 6 5\n"},
        {"depth 512", 512, 0, 256, 1, "adapter on ID(s) 7\n"},
        {"channel count 7 bound to 3", 16, 7, 16, 3, "adapter on ID(s) 7 6 5\n"},
    };
    for (const row& r : rows) {
        next_case();
        // The model builds its configuration when the driver asks for it, so these fields must be
        // set before attach().
        model.queue_depth = r.depth;
        model.max_channel = r.max_channel;
        std::string out = attach();
        EXPECT_TRUE(has(out, ": DPT SmartRAID IV (PM3334UW)\n")) << out;
        EXPECT_TRUE(has(out, "dpt0: interrupting at irq 10\n")) << out;
        std::string line = "dpt0: " + std::to_string(r.ccbs) + " queued commands, " + std::to_string(r.channels) +
                           " channel(s), " + r.ids;
        EXPECT_TRUE(has(out, line)) << r.name << ": " << out;
        ASSERT_NE(sc, nullptr);
        EXPECT_TRUE(sc->sc_ready);
        EXPECT_EQ(sc->sc_adapt.openings, r.ccbs);
        EXPECT_EQ(sc->sc_adapt.nchannels, r.channels);
        // All blocks are free again, which shows that the one used for the board's own inquiry was
        // given back.
        EXPECT_EQ(dpt_free_count(sc), r.ccbs);
        for (int i = 0; i < r.channels; ++i) {
            EXPECT_EQ(sc->sc_chans[i].ntargets, 16);
            EXPECT_EQ(sc->sc_chans[i].nluns, 8);
            EXPECT_TRUE(has(out, "scsibus" + std::to_string(i) + " at dpt0")) << out;
        }
        // The registers are 16 bytes into the window; the board was reset and initialised.
        EXPECT_EQ(sc->sc_ioh, dpt_model::base + 16u);
        EXPECT_EQ(model.resets, 1);
        ASSERT_FALSE(model.immediates.empty());
        EXPECT_EQ(model.immediates.back(), 2);
        // 0xa0 is data in (0x80) plus addressed to the board (0x20). The sense bit 0x04, which the
        // later commands carry, is absent.
        EXPECT_EQ(model.packets.front()[0], 0xa0);   // the board's own inquiry
        EXPECT_NE(pci_command() & PCI_COMMAND_MASTER_ENABLE, 0u);
    }
    struct name_row {
        const char* digits;
        const char* name;
    } names[] = {{"3332", "SmartRAID IV"}, {"2044", "SmartCache IV"}, {"3021", "SmartRAID III"},
                 {"2124", "SmartCache III"}, {"2011", "SmartCache Plus"}, {"9999", "<unknown>"}};
    for (const name_row& n : names) {
        uint8_t inq[44] = {};
        // The digits are read from byte 18, after the two letters that open the model name at byte
        // 16. The rest of the inquiry stays zero, so the name depends on the digits alone.
        memcpy(inq + 18, n.digits, 4);
        EXPECT_STREQ(dpt_board_name(inq), n.name);
    }
}

// Each row spoils one stage and leaves the others good, so the message proves how far the driver
// got. The default flags are 0x90: 0x10 drops the bit behind the ec_hba check and 0x80 drops the
// one behind the DMA check.
TEST_F(dpt_fixture, configuration_failures_stop_before_init_and_release_the_interrupt) {
    struct row {
        const char* name;
        void (*arm)(dpt_model&);
        const char* line;
    } rows[] = {
        {"never ready", [](dpt_model& m) { m.never_ready = true; },
         "dpt0: HBA not ready after reset (hba status:00)\n"},
        {"starts forever", [](dpt_model& m) { m.starts_forever = true; }, "dpt0: HBA not ready\n"},
        {"no data", [](dpt_model& m) { m.no_config_data = true; }, "dpt0: cfg data didn't appear (hba status:50)\n"},
        {"error bit", [](dpt_model& m) { m.config_error = true; }, "dpt0: HBA error\n"},
        {"signature", [](dpt_model& m) { m.signature = "ETAA"; }, "dpt0: EATA signature mismatch\n"},
        {"ec_hba", [](dpt_model& m) { m.config_flags = 0x10; }, "dpt0: ec_hba field invalid\n"},
        {"no DMA", [](dpt_model& m) { m.config_flags = 0x80; }, "dpt0: DMA not supported\n"},
    };
    for (const row& r : rows) {
        next_case();
        r.arm(model);
        std::string out = attach();
        EXPECT_TRUE(has(out, r.line)) << r.name << ": " << out;
        EXPECT_TRUE(has(out, "dpt0: readcfg failed - see dpt(4)\n")) << r.name;
        // run_packet() records each posted packet, so an empty list means that not even the
        // board's inquiry was sent.
        EXPECT_TRUE(model.packets.empty()) << r.name;   // no init
        ASSERT_NE(sc, nullptr);
        // The softc outlives the failed attach, but the interrupt handle must be gone and the
        // register window unmapped once, neither leaked nor released twice.
        EXPECT_EQ(sc->sc_ih, nullptr) << r.name;
        EXPECT_EQ(storagetest::pci_bar_unmaps(), 1) << r.name;
        // Called on a board that failed, the handler must claim nothing.
        EXPECT_EQ(dpt_intr(sc), 0);
    }
}

// The first packet of an attach is the board's own inquiry, so a status scripted for the next
// command lands on it. The configuration has been read by then, and the interrupt must still be
// released.
TEST_F(dpt_fixture, failures_of_the_boards_own_inquiry_fail_the_attach_without_a_panic) {
    struct row {
        const char* name;
        void (*arm)(dpt_model&);
        const char* line;
    } rows[] = {
        {"hba status", [](dpt_model& m) { m.hba_next = 0x0c; }, "dpt0: inquiry failed (hba:0c scsi:00)\n"},
        {"scsi status", [](dpt_model& m) { m.scsi_next = 0x02; }, "dpt0: inquiry failed (hba:00 scsi:02)\n"},
        {"timed out", [](dpt_model& m) { m.hold = true; }, "dpt0: inquiry timed out\n"},
        {"busy", [](dpt_model& m) { m.aux_busy = true; }, "dpt0: dpt_cmd failed\n"},
    };
    for (const row& r : rows) {
        next_case();
        r.arm(model);
        std::string out = attach();
        EXPECT_TRUE(has(out, r.line)) << r.name << ": " << out;
        EXPECT_FALSE(has(out, "panic")) << r.name;   // a panic would also throw out of the test
        ASSERT_NE(sc, nullptr);
        EXPECT_FALSE(sc->sc_ready);
        EXPECT_EQ(sc->sc_ih, nullptr) << r.name;
        EXPECT_FALSE(has(out, "scsibus0 at")) << r.name;
    }
}

// Sixteen writes of 128 blocks cover the disk, then sixteen reads. The image is compared in the
// middle as well as at the end, since a write and a read that misplace data the same way would
// cancel out.
TEST_F(dpt_fixture, a_whole_raw_channel_disk_written_and_read_back) {
    scsipi_test::mem_unit& u = model.chans[1].unit(3);
    // The unit must exist before attach(), like the rest of the model's set-up.
    u.present = true;
    u.make_disk(2048);                     // 1 MiB
    attach();
    use_channel(1);
    scsipi_periph* p = periph(3);
    std::vector<uint8_t> image(u.image.size());
    // Each byte is bits 9-16 of the product, so the byte one sector further on is larger by 0xb1
    // (modulo 256). Neighbouring sectors therefore differ at every position, and swapping them
    // changes the image.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 9);
    for (uint32_t lba = 0; lba < 2048; lba += 128) {
        request& w = write10(p, lba, 128, storagetest::slice(image, size_t(lba) * 512, 65536));
        ASSERT_NE(w.xs.status & XFER_DONE, 0u);
        ASSERT_EQ(w.xs.error, XERR_NONE);
    }
    EXPECT_EQ(checksum(u.image.data(), u.image.size()), checksum(image.data(), image.size()));
    // The last write's packet: data out, scatter/gather of 17 entries, channel 1 target 3.
    const std::vector<uint8_t>& cp = model.packets.back();
    // Data out, scatter/gather and sense wanted, in that order.
    EXPECT_EQ(cp[0], 0x40 | 0x08 | 0x04);
    // The room for sense data; the model copies no more than this.
    EXPECT_EQ(cp[1], 32);
    EXPECT_EQ(cp[7], 3 | 1 << 5);
    // The lun is in the low three bits, so 0xc0 names lun 0.
    EXPECT_EQ(cp[8], 0xc0);
    // The length field counts the bytes of the list, not of the data: 136 for 17 entries. With 4
    // KiB pages, 64 KiB needs 17 entries when the buffer starts part-way into a page.
    EXPECT_EQ(be32(&cp[24]), 17u * 8);
    std::vector<uint8_t> back;
    for (uint32_t lba = 0; lba < 2048; lba += 128) {
        request& r = read10(p, lba, 128);
        ASSERT_NE(r.xs.status & XFER_DONE, 0u);
        ASSERT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.xs.resid, 0);
        EXPECT_TRUE(r.guards_intact());
        back.insert(back.end(), r.data, r.data + r.len);
    }
    EXPECT_EQ(checksum(back.data(), back.size()), checksum(image.data(), image.size()));
    // A block leaked by any of the 32 transfers would leave the count below 64.
    EXPECT_EQ(dpt_free_count(sc), 64);
    EXPECT_EQ(dma.loads_live, 1);          // the block area only
}

class dpt_sd_fixture : public dpt_fixture, public storagetest::sd_raw {
protected:
    void SetUp() override {
        // This override hides the base SetUp, so it has to be called by hand, and it comes first
        // so that buffers() runs in a fixture that is ready.
        dpt_fixture::SetUp();
        buffers();
    }
};

TEST_F(dpt_sd_fixture, a_whole_raw_channel_disk_through_sd_written_and_read_back) {
    scsipi_test::mem_unit& u = model.chans[1].unit(3);
    u.present = true;
    u.make_disk(2048);                     // 1 MiB
    std::string out;
    // The probe sleeps, so the work runs in a fiber while the loop below moves the clock. The
    // lambda captures by reference; `out` is declared outside it because the checks after the loop
    // read it.
    hosted::fiber_id f = in_process([&] {
        out = attach_and_probe([&] { return attach(); });
        // A failed ASSERT leaves just this lambda. The fiber then still ends, and the checks after
        // the loop run.
        ASSERT_NE(sc, nullptr) << out;
        ASSERT_NE(sd(0), nullptr);
        // The callback must look at the packet list before the reads begin, as back() then still
        // names a write.
        whole_disk(0, u.image, [&] {
            // The last write: data out, scatter/gather of 17 entries, channel 1 target 3.
            const std::vector<uint8_t>& cp = model.packets.back();
            EXPECT_EQ(cp[0], 0x40 | 0x08 | 0x04);
            EXPECT_EQ(cp[7], 3 | 1 << 5);
            EXPECT_EQ(cp[8], 0xc0);
            EXPECT_EQ(be32(&cp[24]), 17u * 8);
        });
        // The mask keeps both direction bits, so this also proves that data out is clear.
        EXPECT_EQ(model.packets.back()[0] & 0xc0, 0x80);   // the last read: data in
    });
    // Each of the three buses lets its devices settle for 2 s before probing.
    for (int s = 0; s < 10 && hosted::fiber_state_of(f) != hosted::fiber_state::done; ++s) {
        // One second of clock, then the fiber gets its turn. Ten rounds leave room for three waits
        // of 2 s one after another; a fiber still asleep after that fails the state check below.
        ticks(hz);
        hosted::fibers_run();
    }
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_TRUE(has(out, "scsibus1: waiting 2 seconds for devices to settle...\n")) << out;
    EXPECT_TRUE(has(out, "sd0 at scsibus1 target 3 lun 0: <MIRAST, MEMDISK, 1.0>")) << out;
    EXPECT_EQ(dpt_free_count(sc), 64);
}

TEST_F(dpt_fixture, packet_bits_for_the_boards_own_id_and_synchronous_writes) {
    model.chans[0].unit(2).present = true;
    model.chans[0].unit(2).make_disk(64);
    attach();
    // A command to the adapter's own id must not go out on the bus: the driver sets bit 0x20 and
    // the model answers with its own inquiry.
    scsipi_periph* own = periph(7);        // channel 0's own id
    request& inq = run(own, {0x12, 0, 0, 0, 44, 0}, 44, XFER_DATA_IN);
    EXPECT_EQ(inq.xs.error, XERR_NONE);
    EXPECT_EQ(model.packets.back()[0], 0x80 | 0x20 | 0x04);
    EXPECT_EQ(memcmp(inq.data + 8, "DPT", 3), 0);
    scsipi_periph* disk = periph(2);
    // Byte 6 of the packet follows the buffer's flags: without B_ASYNC it is 0x04, with it 0. The
    // model ignores the byte, so the recorded packet is the only evidence.
    buf b{};
    b.b_flags = 0;                         // a synchronous write
    // make() and submit() are used separately because the buffer has to be attached before the
    // transfer starts.
    request& w = make(disk, storagetest::write10_cdb(0, 1), 512, XFER_DATA_OUT);
    w.xs.bp = &b;
    submit(w);
    EXPECT_EQ(model.packets.back()[6], 0x04);
    buf a{};
    a.b_flags = B_ASYNC;
    request& aw = make(disk, storagetest::write10_cdb(1, 1), 512, XFER_DATA_OUT);
    aw.xs.bp = &a;
    submit(aw);
    EXPECT_EQ(model.packets.back()[6], 0);
    // A command without data must post a length of 0.
    request& tur = run(disk, {0, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(tur.xs.error, XERR_NONE);
    EXPECT_EQ(be32(&model.packets.back()[24]), 0u);
    buf big{};
    // 200000 bytes are cut to 65536, the 128 blocks that the whole-disk tests move per request.
    big.b_bcount = 200000;
    dpt_minphys(&big);
    EXPECT_EQ(big.b_bcount, 65536);
}

// The rows script the board's answer to a read that would otherwise succeed; the cases after them
// get their errors from the memory units themselves.
TEST_F(dpt_fixture, hba_and_scsi_statuses_become_transfer_errors) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    scsipi_periph* p = periph(1);
    // A value of -1 leaves that half of the status as the command produced it.
    struct row {
        const char* name;
        int hba, scsi;
        int error;
        const char* text;
    } rows[] = {
        {"selection time-out", 1, -1, XERR_SELTIMEOUT, ""},
        {"bus reset", 3, -1, XERR_RESET, ""},
        {"other hba status", 0x0c, -1, XERR_DRIVER_ERROR, "dpt0: HBA status c\n"},
        {"busy", -1, 0x08, XERR_BUSY, ""},
        {"queue full", -1, 0x28, XERR_BUSY, ""},
        {"odd status", -1, 0x18, XERR_DRIVER_ERROR, "SCSI status 18\n"},
    };
    for (const row& r : rows) {
        if (r.hba >= 0) model.hba_next = uint8_t(r.hba);
        if (r.scsi >= 0) model.scsi_next = uint8_t(r.scsi);
        // The mark is taken before the read, so the text of earlier rows cannot satisfy this one.
        size_t from = mark();
        request& q = read10(p, 0, 1);
        EXPECT_EQ(q.xs.error, r.error) << r.name;
        EXPECT_TRUE(has(console_since(from), r.text)) << r.name << ": " << console_since(from);
    }
    // A check condition carries the target's sense.
    request& beyond = read10(p, 64, 1);
    EXPECT_EQ(beyond.xs.error, XERR_SENSE);
    EXPECT_EQ(beyond.xs.sense.flags & 0x0f, 0x05);
    EXPECT_EQ(beyond.xs.sense.asc, 0x21);
    // No target there.
    request& none = read10(periph(9), 0, 1);
    EXPECT_EQ(none.xs.error, XERR_SELTIMEOUT);
    request& reset = make(p, {0, 0, 0, 0, 0, 0}, 0, XFER_RESET);
    submit(reset);
    EXPECT_EQ(reset.xs.error, XERR_DRIVER_ERROR);
    // Each error path above must have returned its block, the refused reset included.
    EXPECT_EQ(dpt_free_count(sc), 64);
}

TEST_F(dpt_fixture, hostile_status_packets_are_reported_acknowledged_and_dropped) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    scsipi_periph* p = periph(1);
    // Holding the read keeps exactly one block in use, so the test knows which id is valid and
    // which are not.
    model.hold = true;
    request& a = read10(p, 0, 1);
    ASSERT_EQ(model.held.size(), 1u);
    uint32_t id = model.held.front().id;
    // An id inside the table whose block is idle: 1 if the read holds 0, otherwise 0. A range
    // check alone would let it through.
    uint32_t free_id = id == 0 ? 1 : 0;
    // With 64 blocks, ids run from 0 to 63, so 64 is the first one outside.
    for (uint32_t bad : {64u, 255u, 9999u, 0x7fffffffu, free_id}) {
        size_t from = mark();
        int reads = model.status_reads;
        model.complete_raw(bad);
        // The whole text is compared, so one bad packet must give one report and nothing else.
        EXPECT_EQ(console_since(from), "dpt0: bogus status (returned CCB id " + std::to_string(int(bad)) + ")\n");
        // Reading the status register is what frees the board for its next packet. A driver that
        // dropped the packet without doing so would get no further completions.
        EXPECT_GT(model.status_reads, reads);   // acknowledged
        EXPECT_FALSE(model.pending());
        EXPECT_EQ(a.xs.status & XFER_DONE, 0u);
    }
    model.hold = false;
    // release() posts what is held whatever `hold` says; clearing the flag is for the read further
    // down.
    model.release();
    ASSERT_NE(a.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(a.xs.error, XERR_NONE);
    size_t from = mark();
    // The block is free again, so its id has become as bogus as the others. Status 0x02 would show
    // up as an error in the finished transfer if the packet were accepted.
    model.complete_raw(id, 0, 0x02);       // the same id again: no second completion
    EXPECT_EQ(console_since(from), "dpt0: bogus status (returned CCB id " + std::to_string(int(id)) + ")\n");
    EXPECT_EQ(a.xs.error, XERR_NONE);
    EXPECT_EQ(dpt_free_count(sc), 64);
    request& b = read10(p, 2, 4);
    EXPECT_EQ(b.xs.error, XERR_NONE);
    // Four blocks from block 2 are 2048 bytes at offset 1024.
    EXPECT_EQ(b.bytes(), storagetest::slice(model.chans[0].unit(1).image, 1024, 2048));
}

TEST_F(dpt_fixture, a_status_packet_stream_that_never_ends_is_taken_in_bounded_pieces) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    hosted::console_clear();
    // With the line off, the first packet stays pending and the other 1999 queue behind it. Each
    // acknowledgement brings the next, so the handler finds more work however much it takes.
    model.line_enabled = false;            // the handler is called by hand below
    for (int i = 0; i < 2000; ++i) model.complete_raw(4000);
    int calls = 0;
    // The limit of 100 ends the loop even if the handler makes no progress; the pending() check
    // below then fails.
    for (; model.pending() && calls < 100; ++calls) {
        // The handler is entered with block I/O interrupts held off, as it would be from the real
        // line.
        spl_guard s(IPL_BIO);
        EXPECT_EQ(dpt_intr(sc), 1);
    }
    // A handler that ran until the board was quiet would finish in one call.
    EXPECT_GE(calls, 3);                   // each call stopped at its bound
    EXPECT_FALSE(model.pending());
    // Without the line the next read would complete with no interrupt to announce it.
    model.line_enabled = true;
    request& r = read10(periph(1), 0, 1);
    EXPECT_EQ(r.xs.error, XERR_NONE);
}

// Two reads are outstanding, started half a second apart. The first runs through both stages, a
// failed abort and then the reset, and the reset has to end the second as well.
TEST_F(dpt_fixture, an_unanswered_transfer_is_aborted_then_the_board_reset_ending_every_posted_block) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    scsipi_periph* p = periph(1);
    model.hold = true;
    model.ignore_abort = true;
    request& a = read10(p, 0, 1);          // times out first (1 s)
    // The gap makes the deadlines differ: at the next check a second has passed for `a` but just
    // over half of one for `b`.
    ticks(hz / 2);
    request& b = read10(p, 1, 1);
    size_t from = mark();
    ticks(hz / 2 + 1);
    // The model is idle while it holds commands, so status reads 0x50 and the auxiliary register
    // 0.
    EXPECT_TRUE(has(console_since(from), "timed out (status:50 aux status:00)\n")) << console_since(from);
    ASSERT_FALSE(model.immediates.empty());
    EXPECT_EQ(model.immediates.back(), 3);                // abort, naming a's block
    // Held commands are in posting order, so the front one is `a`.
    EXPECT_EQ(model.immediate_addrs.back(), model.held.front().ccbaddr);
    EXPECT_EQ(a.xs.status & XFER_DONE, 0u);
    from = mark();
    ticks(2 * hz + 1);
    EXPECT_TRUE(has(console_since(from), " AGAIN, resetting HBA\n")) << console_since(from);
    // One reset came from the attach and the second from the recovery.
    EXPECT_EQ(model.resets, 2);
    ASSERT_NE(a.xs.status & XFER_DONE, 0u);
    ASSERT_NE(b.xs.status & XFER_DONE, 0u);
    // The errors must differ: `a` ran out of time itself, while `b` was lost to the reset.
    EXPECT_EQ(a.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(b.xs.error, XERR_RESET);
    EXPECT_EQ(dpt_free_count(sc), 64);
    // The board forgot them: an old id coming back is not taken.
    from = mark();
    // Byte 28 is the low byte of the little-endian id, and ids below 64 fit in it.
    model.complete_raw(model.packets.back()[28]);
    EXPECT_TRUE(has(console_since(from), "bogus status")) << console_since(from);
    model.hold = false;
    model.ignore_abort = false;
    request& c = read10(p, 3, 1);
    EXPECT_EQ(c.xs.error, XERR_NONE);
}

// Here the board obeys the abort and answers with HBA status 6. The driver must report the
// time-out that caused it, not a plain HBA error, and must not reset.
TEST_F(dpt_fixture, an_answered_abort_ends_the_transfer_with_a_time_out) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    model.hold = true;
    request& a = read10(periph(1), 0, 1);
    ticks(hz + 1);
    ASSERT_NE(a.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(a.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(model.resets, 1);
    EXPECT_EQ(dpt_free_count(sc), 64);
    // The previous test needs about 2 s from abort to reset, so a timer left running would show as
    // a second reset within these 5 s.
    ticks(5 * hz);                         // nothing left armed
    EXPECT_EQ(model.resets, 1);
}

TEST_F(dpt_fixture, a_polled_transfer_that_times_out_twice_ends_after_the_reset) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    model.hold = true;
    model.ignore_abort = true;
    size_t from = mark();
    // No ticks() call follows: the time-out, the abort, the second time-out and the reset all have
    // to pass inside this one call.
    request& a = read10(periph(1), 0, 1, XFER_POLL);
    ASSERT_NE(a.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(a.xs.error, XERR_TIMEOUT);
    EXPECT_TRUE(has(console_since(from), " AGAIN, resetting HBA\n")) << console_since(from);
    EXPECT_EQ(dpt_free_count(sc), 64);
    model.hold = false;
    model.ignore_abort = false;
    // Polling must work again after the reset.
    request& b = read10(periph(1), 0, 1, XFER_POLL);
    EXPECT_EQ(b.xs.error, XERR_NONE);
}

TEST_F(dpt_fixture, shutdown_tells_every_board) {
    attach();
    // Clearing the attach messages lets the next check compare the whole console text.
    hosted::console_clear();
    // The argument names no board, yet the attached one must receive the shutdown command, code
    // 10.
    dpt_shutdown(nullptr);
    EXPECT_EQ(hosted::console_text(), "shutting down dpt devices... done\n");
    EXPECT_EQ(model.immediates.back(), 10);
}

}  // namespace
}  // namespace dpttest
