// The mly transport and SCSI channels over the controller model: attach per interface, the
// handshake, the match table, transfers through the memory mailboxes, completions for
// slots the driver does not hold, sense lengths beyond the packet's, lost completions,
// mailbox wrap, scans of the device table and the transfer modes they report.
#include "tests/host/dev/storage/mly/mly_fixture.h"
#include "tests/host/dev/storage/sd_raw.h"

#include "tests/host/support/fibers.h"

#include "core/kern_clock.h"
#include "dev/scsipi/scsipi_all.h"
#include "sys/errno.h"

namespace mlytest {
namespace {

// Sends commands through the attached driver and checks both ends: the request's error and data,
// and the packets, mailbox indexes and counters the model kept. A test scripts the model first,
// because attach() already talks to it, then picks a channel with use_channel(). Normally the
// model completes a command inside the doorbell write, so read10() and write10() return with the
// request finished. Setting hold or stall breaks that chain, so a test can look at the state in
// between. Many tests end by counting 36 free CCBs, the model's max_commands, to show that no
// command kept or doubled one.
class mly_test : public mly_fixture {};

TEST_F(mly_test, each_interface_attaches_and_carries_a_raw_disk) {
    struct row {
        board b;
        const char* line;
    } rows[] = {{ACCELERAID_170, ": Mylex AcceleRAID 170\n"}, {EXTREMERAID_2000, ": Mylex eXtremeRAID 2000\n"}};
    for (const row& r : rows) {
        // Rebuilds the model and the DMA model, so units and other settings must be made after it,
        // for each row anew.
        next_case();
        model.chans[1].unit(4).present = true;
        model.chans[1].unit(4).make_disk(512);
        std::string text = attach(r.b);
        ASSERT_NE(sc, nullptr);
        EXPECT_TRUE(has(text, r.line)) << text;
        EXPECT_TRUE(has(text, "mly0: interrupting at irq 9\n")) << text;
        EXPECT_TRUE(has(text, "mly0: 2 physical channels, firmware 6.00-7-00 (20010425), 32MB RAM\n")) << text;
        // Two physical channels and one virtual one, which comes last as channel 2.
        EXPECT_EQ(sc->mly_nchans, 3);
        EXPECT_EQ(sc->mly_adapt.openings, 32);        // 36 commands, 4 kept back
        EXPECT_EQ(sc->mly_chans[2].id, 7);
        EXPECT_TRUE(sc->mly_state & MLY_SC_MMBOX);
        // The model raises its interrupt only with this mask value, so attach has left interrupts
        // open.
        EXPECT_EQ(model.imask, 0xfb);
        EXPECT_EQ(free_ccbs(), 36);
        use_channel(1);
        std::vector<uint8_t> data(65536);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        storagetest::request& w = write10(periph(4), 10, 128, data);
        ASSERT_NE(w.xs.status & XFER_DONE, 0u);
        EXPECT_EQ(w.xs.error, XERR_NONE);
        const std::vector<uint8_t>& p = model.packets.back();
        EXPECT_EQ(p[2], 0x04);
        EXPECT_EQ(p[3], 0x18);             // external list, data out
        // The buffer does not start on a page boundary, so its 64 KiB touch 17 pages of 4 KiB, and
        // split_pages makes an entry of each. That is more than the two inline entries hold.
        EXPECT_EQ(p[32], 17);
        EXPECT_EQ(p[17], 4);
        EXPECT_EQ(p[18], 1);
        // The model records -1 for packets that came through the register mailbox.
        EXPECT_GE(model.mailbox_index.back(), 0);   // through a memory mailbox
        storagetest::request& rd = read10(periph(4), 10, 128);
        ASSERT_NE(rd.xs.status & XFER_DONE, 0u);
        EXPECT_EQ(rd.xs.error, XERR_NONE);
        EXPECT_EQ(rd.bytes(), data);
        EXPECT_TRUE(rd.guards_intact());
        // Two pieces: the packet's own entries.
        storagetest::request& two = run(periph(4), storagetest::read10_cdb(0, 2), 1024, XFER_DATA_IN, 4096 - 512);
        ASSERT_NE(two.xs.status & XFER_DONE, 0u);
        // The buffer starts 512 bytes before a page boundary, so 1024 bytes split into 512 and
        // 512. Both fit inline and the external-list flag stays clear.
        EXPECT_EQ(model.packets.back()[3] & 0x08, 0);
        EXPECT_EQ(free_ccbs(), 36);
    }
}

// Joins the attached controller to the raw-disk helpers. The override replaces the fixture's SetUp
// and so must call it itself, which it does before buffers().
class mly_sd_test : public mly_fixture, public storagetest::sd_raw {
protected:
    void SetUp() override {
        mly_fixture::SetUp();
        buffers();
    }
};

TEST_F(mly_sd_test, a_whole_raw_channel_disk_through_sd_written_and_read_back) {
    scsipi_test::mem_unit& u = model.chans[1].unit(4);
    u.present = true;
    u.make_disk(2048);                     // 1 MiB
    // The disk has to be entered twice: the scan's query is answered from pdevs, while SCSI
    // commands reach the unit in chans. With either one missing the disk would not be usable.
    model.pdevs[{1, 4}] = {0, 16, 80, 0};  // an unconfigured wide disk, found by the scan
    // Must come before attach(), which is when the configuration table is searched.
    with_buses();
    std::string out;
    hosted::fiber_id f = in_process([&] {
        out = attach_and_probe([&] { return attach(); });
        // A failed ASSERT inside the lambda leaves only the lambda. The fiber then still counts as
        // done, and the checks after it run as well.
        ASSERT_NE(sc, nullptr) << out;
        ASSERT_NE(sd(0), nullptr) << out;
        // The callback inspects the last packet the model took, so its expectations hold only
        // directly after a full-sized write.
        whole_disk(0, u.image, [&] {
            const std::vector<uint8_t>& p = model.packets.back();
            EXPECT_EQ(p[3], 0x18);         // external list, data out
            EXPECT_EQ(p[32], 17);
            EXPECT_EQ(p[17], 4);           // target
            EXPECT_EQ(p[18], 1);           // channel
        });
    });
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_TRUE(has(out, "scsibus1 at mly0 channel 1: 16 targets")) << out;
    EXPECT_TRUE(has(out, "sd0 at scsibus1 target 4 lun 0: <MIRAST, MEMDISK, 1.0>")) << out;
    EXPECT_EQ(free_ccbs(), 36);
}

TEST_F(mly_test, the_match_table) {
    // The last three rows each spoil one thing: the subsystem, then the class, then the vendor
    // half of the id, 0x1068 instead of 0x1069.
    struct row {
        uint32_t id, subsys, class_reg;
        bool match;
    } rows[] = {
        {0xba561069, 0x00401069, 0x01040000, true},  {0xba561069, 0x00301069, 0x01040000, true},
        {0x00501069, 0x00501069, 0x01040000, true},  {0x00501069, 0x00541069, 0x01040000, true},
        {0x00501069, 0x00561069, 0x01040000, false}, {0xba561069, 0x00401069, 0x0e000000, false},
        {0x00501068, 0x00501069, 0x01040000, false},
    };
    // Each row gets a device number of its own, 12 to 18, clear of the 8 that attach() uses. The
    // subsystem is not in the attach arguments and has to be read from configuration space through
    // the tag.
    int dev = 12;
    for (const row& r : rows) {
        pci.add(0, dev, 0, r.id, r.class_reg).regs[0x2c / 4] = r.subsys;
        pci_attach_args a{};
        a.pa_id = r.id;
        a.pa_class = r.class_reg;
        a.pa_tag = pci_mode1_tag(0, dev++, 0);
        EXPECT_EQ(mly_match(nullptr, nullptr, &a), r.match ? 1 : 0) << std::hex << r.id << " " << r.subsys;
    }
}

TEST_F(mly_test, the_handshake_reports_its_messages_and_gives_up_after_300_s) {
    struct row {
        std::deque<uint8_t> messages;
        bool never;
        std::vector<const char*> lines;
        bool online;
    } rows[] = {
        {{0x00, 0x00, 0x70, 0xb0, 0x60, 0x44}, false,
         {"mly0: controller initialisation started\n", "mly0: drive spinup in progress\n",
          "mly0: mirror race recovery in progress\n", "mly0: mirror race recovery on critical drive\n",
          "mly0: mirror race recovery failed - \nmly0: one or more drives offline\n",
          "mly0: unknown initialisation code 0x44\n"},
         true},
        {{0xf0}, false, {"mly0: FATAL MEMORY PARITY ERROR\n", "mly0: unable to bring controller online\n"}, false},
        {{}, true, {"mly0: unable to bring controller online\n"}, false},
    };
    for (const row& r : rows) {
        next_case();
        model.messages = r.messages;
        // Twenty polls leave room for the six queued codes, which the model gives out one per read
        // of the error register. never_ready needs no count, as it holds the bit set by itself.
        model.init_polls = r.never ? 0 : 20;
        model.never_ready = r.never;
        std::string text = attach(EXTREMERAID_2000);   // inverted doorbells
        for (const char* l : r.lines) EXPECT_TRUE(has(text, l)) << l << " in " << text;
        EXPECT_EQ(sc->mly_state & MLY_SC_ONLINE ? 1 : 0, r.online ? 1 : 0);
        if (r.lines.size() > 1) {
            // Code 0x00 is queued twice, but the spin-up line may appear only once. In the
            // parity-error row the word is absent, which passes too.
            size_t first = text.find("spinup");
            EXPECT_EQ(first == std::string::npos || text.find("spinup", first + 1) == std::string::npos, true);
        }
        // A controller that never came online still has its softc, but no interrupt handle and no
        // live DMA memory, and the interrupt handler must return 0 for it.
        if (!r.online) {
            EXPECT_EQ(sc->mly_ih, nullptr);
            EXPECT_EQ(dma.mem_live, 0);
            EXPECT_EQ(mly_intr(sc), 0);
        }
    }
}

TEST_F(mly_test, completions_for_slots_the_driver_does_not_hold_are_reported_and_dropped) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    use_channel(0);
    model.hold = true;
    storagetest::request& r = read10(periph(1), 0, 1);
    ASSERT_EQ(model.held.size(), 1u);
    // Kept as a copy, so that the same completion can be posted again after the driver has
    // finished with the slot.
    mly_completion real = model.held.front();
    struct row {
        uint16_t slot;
        const char* message;
    } rows[] = {
        {0, "mly0: got AM completion for illegal slot 0 at"},
        {37, "mly0: got AM completion for illegal slot 37 at"},
        {0xffff, "mly0: got AM completion for illegal slot 65535 at"},
        {static_cast<uint16_t>(real.slot + 1), "for illegal slot"},   // a free CCB
    };
    for (const row& w : rows) {
        size_t start = mark();
        // Calling complete() directly goes past hold, so the real completion stays in held and the
        // outstanding request must remain unfinished.
        model.complete({w.slot, 1, 0, 0});
        EXPECT_TRUE(has(console_since(start), w.message)) << w.slot << ": " << console_since(start);
        EXPECT_EQ(r.xs.status & XFER_DONE, 0u);
    }
    model.hold = false;
    model.release();
    ASSERT_NE(r.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    size_t start = mark();
    model.complete(real);                  // again: nothing ends twice
    EXPECT_TRUE(has(console_since(start), "illegal slot")) << console_since(start);
    // A CCB freed a second time would be linked into the free list twice, and the count would no
    // longer be 36.
    EXPECT_EQ(free_ccbs(), 36);
    // A further read shows that the dropped completions left the status ring in step and the slots
    // usable. Block 1 begins at byte 512 of the image.
    storagetest::request& after = read10(periph(1), 1, 1);
    ASSERT_NE(after.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(after.bytes(), storagetest::slice(model.chans[0].unit(1).image, 512, 512));
}

TEST_F(mly_test, scsi_statuses_and_sense_bound_to_the_packets_maximum) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    use_channel(0);
    // The lengths run from the usual 18, through the whole 64-byte packet, to the largest the
    // status byte can carry. The command fails because block 100 lies past the 64 blocks of the
    // disk, hence additional sense code 0x21.
    for (int sense : {18, 32, 64, 255}) {
        model.sense_override = sense;
        storagetest::request& r = read10(periph(1), 100, 1);   // beyond the disk
        ASSERT_NE(r.xs.status & XFER_DONE, 0u);
        EXPECT_EQ(r.xs.error, XERR_SENSE) << sense;
        EXPECT_EQ(r.xs.sense.flags & SSD_KEY, SKEY_ILLEGAL_REQUEST);
        EXPECT_EQ(r.xs.sense.asc, 0x21);
        EXPECT_TRUE(r.guards_intact());
    }
    model.sense_override = -1;
    // Block 0 is readable, so the error comes from the override alone. The SCSI statuses busy
    // (0x08) and queue full (0x28) both become XERR_BUSY; one the driver does not know is a driver
    // error and is printed.
    struct row {
        uint8_t status;
        int error;
    } rows[] = {{0x08, XERR_BUSY}, {0x28, XERR_BUSY}, {0x30, XERR_DRIVER_ERROR}};
    for (const row& w : rows) {
        model.status_override = w.status;
        size_t start = mark();
        storagetest::request& r = read10(periph(1), 0, 1);
        ASSERT_NE(r.xs.status & XFER_DONE, 0u);
        EXPECT_EQ(r.xs.error, w.error);
        if (w.error == XERR_DRIVER_ERROR) {
            EXPECT_TRUE(has(console_since(start), "mly0: unknown SCSI status 0x30\n"));
        }
    }
    EXPECT_EQ(free_ccbs(), 36);
}

TEST_F(mly_test, time_outs_encode_seconds_minutes_and_hours) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    use_channel(0);
    // The rows sit on either side of each change of unit. Up to 59 s the byte is plain seconds,
    // 0x40 marks minutes and 0x80 hours. Fractions are dropped: 59999 ms gives 59, and 3599999 ms
    // gives 59 minutes, not an hour.
    struct row {
        int ms;
        uint8_t byte;
    } rows[] = {{59999, 59}, {60000, 0x41}, {3599999, 0x40 | 59}, {3600000, 0x81}};
    for (const row& w : rows) {
        // make() and submit() are used separately, because the time-out has to be set before the
        // command is started.
        storagetest::request& r = make(periph(1), storagetest::read10_cdb(0, 1), 512, XFER_DATA_IN);
        r.xs.timeout = w.ms;
        submit(r);
        EXPECT_EQ(model.packets.back()[19], w.byte) << w.ms;
    }
}

TEST_F(mly_test, a_polled_transfer_that_times_out_keeps_its_ccb_until_the_late_completion) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    use_channel(0);
    model.hold = true;
    // A polled request waits inside the call. With the completion held back, the wait runs out and
    // the request ends with XERR_REQUEUE.
    storagetest::request& r = read10(periph(1), 0, 1, XFER_POLL);
    ASSERT_NE(r.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(r.xs.error, XERR_REQUEUE);
    // One CCB stays out because the controller still has its slot. If it were freed here, a new
    // command could take the slot and be ended by the late completion.
    EXPECT_EQ(free_ccbs(), 35);
    model.hold = false;
    model.release();                       // freed, no second end
    EXPECT_EQ(free_ccbs(), 36);
    storagetest::request& q = read10(periph(1), 0, 1, XFER_POLL);
    EXPECT_EQ(q.xs.error, XERR_NONE);
}

TEST_F(mly_test, the_command_mailboxes_wrap_at_64_and_a_full_one_keeps_the_queue) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    use_channel(0);
    // Attaching may already have moved the index, so the test counts from wherever it stands; 70
    // commands pass the wrap from any start and end 6 further on.
    int start_cmd = model.command_index();
    for (int i = 0; i < 70; ++i) {
        storagetest::request& r = read10(periph(1), static_cast<uint32_t>(i % 64), 1);
        ASSERT_NE(r.xs.status & XFER_DONE, 0u) << i;
    }
    EXPECT_EQ(model.command_index(), (start_cmd + 70) % 64);
    // Both sides keep their own index. Were they to drift apart, the driver would fill one mailbox
    // while the model looked at another.
    EXPECT_EQ(sc->mly_mmbox_cmd_idx, model.command_index());
    EXPECT_EQ(sc->mly_mmbox_sts_idx, model.status_index());
    // The mailbox at the index still holds a command the controller has not taken: the
    // driver keeps its CCBs queued, in order, until the mailbox frees.
    model.stall = true;
    uint8_t* box = sc->mly_mmbox + 64 * sc->mly_mmbox_cmd_idx;
    // A non-zero first word is what marks a mailbox as taken. The model is stalled so that it does
    // not run this byte as a command.
    box[0] = 0x55;
    std::vector<storagetest::request*> rs;
    for (int i = 0; i < 3; ++i) rs.push_back(&read10(periph(1), static_cast<uint32_t>(i), 1));
    EXPECT_NE(sc->mly_ccb_ready, nullptr);
    for (storagetest::request* r : rs) EXPECT_EQ(r->xs.status & XFER_DONE, 0u);
    // The mailbox is emptied before the stall ends; otherwise the next doorbell write would have
    // the model carry out the made-up packet.
    box[0] = 0;
    model.stall = false;
    rs.push_back(&read10(periph(1), 3, 1));   // the next start drains the queue
    for (size_t i = 0; i < rs.size(); ++i) {
        ASSERT_NE(rs[i]->xs.status & XFER_DONE, 0u) << i;
        EXPECT_EQ(rs[i]->bytes(), storagetest::slice(model.chans[0].unit(1).image, 512 * i, 512)) << i;
    }
    EXPECT_EQ(free_ccbs(), 36);
}

TEST_F(mly_test, scans_build_the_device_table_and_report_transfer_modes) {
    model.pdevs[{0, 2}] = {0, 16, 80, 0};      // unconfigured wide disk
    model.pdevs[{0, 3}] = {0, 16, 80, 4};      // with command tags
    model.pdevs[{0, 4}] = {1, 16, 80, 0};      // a member of a logical drive
    // Drive 1 appears as target 1 on channel 2, the first after the two physical channels.
    model.ldevs[1] = {0x01, 0x05};
    model.chans[2].unit(1).present = true;
    model.chans[2].unit(1).make_disk(64);
    // The member disk really answers on its channel, so the selection time-out expected later can
    // come only from the driver's protection.
    model.chans[0].unit(4).present = true;
    model.chans[0].unit(4).make_disk(64);
    attach();
    // Reports made while attaching are thrown away, so that the count below covers only the scans
    // made here.
    storagetest::adapter_mode_reports().clear();
    for (auto [c, t] : std::vector<std::pair<int, int>>{{0, 2}, {0, 3}, {0, 4}, {0, 7}, {0, 9}, {2, 1}}) {
        spl_guard s(IPL_BIO);
        (void)mly_scan_btl(sc, c, t);
    }
    EXPECT_EQ(sc->mly_table[0][2].mb_flags, MLY_BTL_PHYSICAL);
    EXPECT_EQ(sc->mly_table[0][3].mb_flags, MLY_BTL_PHYSICAL | MLY_BTL_TQING);
    EXPECT_EQ(sc->mly_table[0][4].mb_flags & MLY_BTL_PROTECTED, MLY_BTL_PROTECTED);
    EXPECT_EQ(sc->mly_table[0][7].mb_flags, MLY_BTL_PROTECTED);   // the controller's own id
    EXPECT_EQ(sc->mly_table[0][9].mb_flags, MLY_BTL_PROTECTED);   // nothing there
    EXPECT_EQ(sc->mly_table[2][1].mb_flags, MLY_BTL_LOGICAL | MLY_BTL_TQING);
    auto& modes = storagetest::adapter_mode_reports();
    // One report for each usable device, in scan order: 0:2, 0:3 and 2:1. The protected targets
    // give none.
    ASSERT_EQ(modes.size(), 3u);
    // 0x80 stands for synchronous and 0x10 for 16 bits wide; command tags add 0x200, which makes
    // 0x290 in the next two.
    EXPECT_EQ(modes[0].xm_mode, 0x90);
    EXPECT_EQ(modes[0].xm_period, 12);
    EXPECT_EQ(modes[0].xm_offset, 8);
    EXPECT_EQ(modes[1].xm_mode, 0x290);
    EXPECT_EQ(modes[2].xm_mode, 0x290);       // a logical drive: wide, synchronous, tagged
    // A protected member disk gets selection time-outs; the logical drive's INQUIRY names it.
    use_channel(0);
    storagetest::request& member = read10(periph(4), 0, 1);
    EXPECT_EQ(member.xs.error, XERR_SELTIMEOUT);
    use_channel(2);
    storagetest::request& inq = run(periph(1), {0x12, 0, 0, 0, 36, 0}, 36, XFER_DATA_IN);
    ASSERT_EQ(inq.xs.error, XERR_NONE);
    std::string id(reinterpret_cast<char*>(inq.data) + 8, 28);
    // Eight characters of vendor, sixteen of product and four of revision, taken from the drive's
    // raid value 0x05 and state 0x01. The model's own unit would have called itself MEMDISK.
    EXPECT_EQ(id, "MYLEX   RAID 5          ONLN");
    EXPECT_EQ(free_ccbs(), 36);
}

TEST_F(mly_test, the_rescan_ioctl_scans_every_target_of_the_channel_past_the_controllers_own) {
    model.pdevs[{1, 0}] = {0, 8, 40, 0};
    model.pdevs[{1, 15}] = {0, 16, 0, 0};   // asynchronous
    attach();
    storagetest::adapter_mode_reports().clear();
    int rv = -1;
    hosted::fibers_reset();
    // The ioctl gets a fiber of its own so that it can sleep while it waits for the controller's
    // answers.
    hosted::fiber_spawn(50, [&] { rv = mly_scsipi_ioctl(&sc->mly_chans[1], MLY_SCSI_RESCAN, nullptr, 0, nullptr); });
    hosted::fibers_run();
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(sc->mly_table[1][0].mb_flags, MLY_BTL_PHYSICAL);
    EXPECT_EQ(sc->mly_table[1][15].mb_flags, MLY_BTL_PHYSICAL);
    // Target 7 is in this range too: it ends up protected like the empty targets, but without a
    // query.
    for (int t = 1; t < 15; ++t) EXPECT_EQ(sc->mly_table[1][t].mb_flags, MLY_BTL_PROTECTED) << t;
    size_t queries = 0;
    // Goes through the packets since the model was made, so a query for this channel during attach
    // would be counted as well. Sixteen targets less the controller's own leave 15.
    for (const std::vector<uint8_t>& p : model.packets) queries += p[2] == 0x20 && p[21] == 0x05 && p[18] == 1;
    EXPECT_EQ(queries, 15u);               // not the controller's own target 7
    auto& modes = storagetest::adapter_mode_reports();
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].xm_mode, 0x80);     // 8 bits wide, synchronous
    EXPECT_EQ(modes[1].xm_mode, 0x10);     // 16 bits, asynchronous: no period or offset
    EXPECT_EQ(modes[1].xm_period, 0);
    EXPECT_EQ(mly_scsipi_ioctl(&sc->mly_chans[1], 0x20005501, nullptr, 0, nullptr), ENOTTY);
    hosted::fibers_reset();
}

TEST_F(mly_test, more_channels_than_the_table_holds_are_bound) {
    model.phys_channels = 3;
    model.virt_channels = 5;
    std::string text = attach();
    // Three physical and five virtual channels make 8, but the driver's channel table has room for
    // 6.
    EXPECT_TRUE(has(text, "mly0: 8 channels reported, using 6\n")) << text;
    EXPECT_EQ(sc->mly_nchans, 6);
    EXPECT_EQ(sc->mly_adapt.nchannels, 6);
    next_case();
    model.max_commands = 3;                // every channel still gets an opening
    attach();
    // Three commands less the 4 kept back would come to -1, so the driver has to hold the figure
    // at 1.
    EXPECT_EQ(sc->mly_adapt.openings, 1);
}

}  // namespace
}  // namespace mlytest
