// The Mylex core, its logical disks and its PCI front end: identification, attach in every
// register interface with its handshake, whole drives, the disks' command budget, the drive
// table's bounds, error statuses, hostile completions, polled time-outs and expiry with
// their late completions, and blocks running out.
#include "tests/host/dev/storage/mlx/mlx_fixture.h"

#include "core/kern_clock.h"
#include "core/lib/libkern.h"

namespace mlxtest {
namespace {

// Checks the driver from outside: tests script the model, attach through the fixture, then compare
// console text, the posts the model recorded and the outcome of disk transfers. next_case
// separates the cases that share one test. A recurring check is mlx_free_count, where 63 means
// that no command block is in use and a lower count shows blocks still out. Tests of lateness set
// hold, let the driver give up on a command, then clear hold and call release to deliver the
// answer.
TEST_F(mlx_fixture, match_table_and_the_subsystem_of_the_v5_board) {
    struct row {
        uint32_t id, subsys;
        int match;
    } rows[] = {
        {0x00011069u, 0, 1},          {0x00021069u, 0x12345678u, 1}, {0x00101069u, 0, 1},
        {0x10651011u, 0x00201069u, 1}, {0x10651011u, 0x00211069u, 0}, {0x10651011u, 0, 0},
        {0x00031069u, 0, 0},          {0x00011011u, 0, 0},
    };
    for (const row& r : rows) {
        fake_function& f = pci.add(0, 9, 0, r.id);
        // The registers are stored as 32-bit words, hence the division by 4. The subsystem decides
        // only for id 0x10651011, which matches with 0x00201069 and not with 0x00211069; id
        // 0x00021069 matches whatever stands here.
        f.regs[PCI_SUBSYS_ID_REG / 4] = r.subsys;
        pci_attach_args a{};
        a.pa_id = r.id;
        a.pa_tag = pci_mode1_tag(0, 9, 0);
        EXPECT_EQ(mlx_pci_match(nullptr, nullptr, &a), r.match) << std::hex << r.id << " " << r.subsys;
    }
}

TEST_F(mlx_fixture, attach_in_every_interface_handshakes_enquires_and_attaches_the_drives) {
    for (int v : {2, 3, 4, 5}) {
        next_case();
        model.add_drive(4096, 3, 5);
        model.add_drive(2048, 4, 7);
        model.add_drive(1024, 0xff, 1);
        std::string out = attach(v);
        std::string head = ": Mylex RAID (v" + std::to_string(v) + " interface)\n";
        EXPECT_TRUE(has(out, head)) << out;
        EXPECT_TRUE(has(out, "mlx0: interrupting at irq 9\n")) << out;
        // Version 2 is enquired with 0x05, whose reply in the model carries no build letter or
        // number, so those print as 0-00. The other versions show the 'c' and 3 that the model
        // puts into its 0x1c reply.
        EXPECT_TRUE(has(out, v == 2 ? "mlx0: DAC960P/PD, 3 channels, firmware 3.51-0-00, 32MB RAM\n"
                                    : "mlx0: DAC960P/PD, 3 channels, firmware 3.51-c-03, 32MB RAM\n"))
            << out;
        EXPECT_TRUE(has(out, "mlx0: initializing (may take some time)...\nmlx0: initialization complete\n")) << out;
        EXPECT_TRUE(has(out, "ld0 at mlx0 unit 0: RAID5, online\n")) << out;
        EXPECT_TRUE(has(out, "ld1 at mlx0 unit 1: JBOD, critical\n")) << out;
        EXPECT_TRUE(has(out, "ld2 at mlx0 unit 2: RAID1, offline\n")) << out;
        EXPECT_EQ(model.handshake_starts, 1);
        ASSERT_NE(disk(2), nullptr);
        EXPECT_EQ(disk(0)->sc_ld.flags & LD_ENABLED, LD_ENABLED);
        EXPECT_EQ(disk(2)->sc_ld.flags & LD_ENABLED, 0);       // offline: a disabled disk
        EXPECT_EQ(disk(0)->sc_ld.secperunit, 4096);
        // Comparing emptiness with the version checks both directions: version 2 must have posted
        // 0x05 and no 0x53, the others 0x53 and no 0x05.
        EXPECT_EQ(model.posts_of(0x05).empty(), v != 2) << v;
        EXPECT_EQ(model.posts_of(0x53).empty(), v == 2) << v;
        // Versions 2 and 3 send 13 mailbox bytes, 4 and 5 all 16, the last three zero.
        for (const mlx_model::post& p : model.posts) {
            EXPECT_EQ(p.highest_written, v <= 3 ? 12 : 15) << v;
            EXPECT_EQ(p.mbox[13] | p.mbox[14] | p.mbox[15], 0);
        }
        EXPECT_TRUE(model.intr_on);
        EXPECT_NE(sc->mlx_flags & MLXF_INITOK, 0);
        // The commands posted during the attach must all have given their blocks back.
        EXPECT_EQ(mlx_free_count(sc), 63);
    }
}

TEST_F(mlx_fixture, a_whole_drive_written_and_read_back_through_each_interface) {
    // 65536 bytes are 128 sectors, so the 2048-sector drive takes 16 transfers and the last one
    // starts at block 15 * 128 = 1920.
    constexpr size_t chunk = 65536;
    for (int v : {2, 3, 4, 5}) {
        next_case();
        model.add_drive(2048);
        attach(v);
        size_t bytes = model.drives[0].media.size();
        std::vector<uint8_t> image(bytes);
        // The byte comes from bits 11 to 18 of the product, which repeat only every 512 KB.
        // Neighbouring sectors and chunks therefore differ, and swapping two of them changes the
        // checksum.
        for (size_t i = 0; i < bytes; ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
        for (size_t off = 0; off < bytes; off += chunk) {
            // The offset 0x204 keeps the buffer off a page boundary: 64 KB that start inside a 4
            // KB page touch 17 pages, the longest segment list the model accepts.
            req& w = io(0, false, static_cast<int>(off / 512), chunk, 0x204, &image[off]);
            ASSERT_TRUE(w.done()) << v;
            ASSERT_EQ(w.b.b_error, 0) << v;
        }
        // The medium is compared before anything is read back, since a write and a read that
        // misplace data in the same way would cancel out in the later check.
        EXPECT_EQ(fnv_checksum(model.drives[0].media.data(), bytes), fnv_checksum(image.data(), bytes)) << v;
        std::vector<uint8_t> back;
        for (size_t off = 0; off < bytes; off += chunk) {
            req& rd = io(0, true, static_cast<int>(off / 512), chunk, 0x204);
            ASSERT_TRUE(rd.done()) << v;
            EXPECT_TRUE(rd.guards_intact());
            back.insert(back.end(), rd.data, rd.data + chunk);
        }
        EXPECT_EQ(fnv_checksum(back.data(), bytes), fnv_checksum(image.data(), bytes)) << v;
        // The last read: 128 sectors, block 1920, drive 0, 17 entries.
        const mlx_model::post& p = model.posts.back();
        EXPECT_EQ(p.mbox[0], v == 2 ? 0x82 : 0xb6);
        EXPECT_EQ(p.mbox[2], 0x80);
        // Zero for every version, though for different reasons: in the older layout the byte holds
        // high block bits, in the newer one the drive and the high count bits, and 128 sectors
        // need none of those.
        EXPECT_EQ(p.mbox[3], 0);
        EXPECT_EQ(p.mbox[4] | p.mbox[5] << 8, 1920);
        EXPECT_EQ(p.mbox[12], 17);
        EXPECT_EQ(mlx_free_count(sc), 63);
    }
}

TEST_F(mlx_fixture, the_disks_share_the_budget_and_each_gets_at_least_one_opening) {
    struct row {
        const char* name;
        uint16_t maxcmds;
        int drives;
        int fail_create;                   // the map creation that fails, 0 none
        // Except in the last row, the openings add up to 7 less than the smallest of the command
        // limit, the usable blocks and 63. With 128 commands that is 63 - 7 = 56, shared by three
        // drives as 19, 19 and 18. With 10 commands only 3 remain for five drives, so the minimum
        // of one each takes over.
        std::vector<int> want;
    } rows[] = {
        {"128 commands, 3 drives", 128, 3, 0, {19, 19, 18}},
        {"37 commands", 37, 1, 0, {30}},
        {"40 usable blocks", 128, 1, 42, {33}},
        {"a budget below the drives", 10, 5, 0, {1, 1, 1, 1, 1}},
    };
    for (const row& r : rows) {
        next_case();
        model.maxcmds = r.maxcmds;
        for (int i = 0; i < r.drives; ++i) model.add_drive(64);
        // Failing the 42nd map creation leaves 40 usable blocks, which then set the budget in
        // place of the 128 commands: 40 - 7 = 33.
        dma.fail_create = r.fail_create;
        std::string out = attach(3);
        if (r.fail_create) {
            EXPECT_TRUE(has(out, "mlx0: 40/63 CCBs usable\n")) << out;
        }
        for (int i = 0; i < r.drives; ++i) {
            ASSERT_NE(disk(i), nullptr) << r.name;
            EXPECT_EQ(disk(i)->sc_ld.maxqueuecnt, r.want[size_t(i)]) << r.name << " drive " << i;
        }
    }
}

TEST_F(mlx_fixture, a_drive_count_beyond_the_table_is_bound_to_32) {
    for (int i = 0; i < 3; ++i) model.add_drive(64);
    // The count no longer agrees with the drive table, in which the model fills three entries and
    // leaves the other 29 with zero sectors.
    model.report_drives = 255;
    std::string out = attach(3);
    EXPECT_EQ(sc->mlx_numsysdrives, 32);
    EXPECT_TRUE(has(out, "ld2 at mlx0 unit 2")) << out;
    EXPECT_FALSE(has(out, "ld3 at")) << out;   // the empty entries attach nothing
    // The last real drive must still work next to the empty entries.
    req& rd = io(2, true, 0, 4096);
    ASSERT_TRUE(rd.done());
    EXPECT_EQ(rd.b.b_error, 0);
}

TEST_F(mlx_fixture, handshake_messages_are_printed_and_a_fatal_one_or_no_end_stops_the_attach) {
    struct row {
        const char* name;
        int version;
        // The model sets bit 0x04 in the error it reports, and the driver strips it before
        // printing: 0x44 appears as 40. For a physical drive the second parameter is printed
        // first, so {0x00, 1, 2} becomes 2:1.
        std::vector<fw_message> msgs;
        bool never_done;
        std::vector<std::string> lines;
        bool attached;
    } rows[] = {
        {"messages", 3, {{0x08, 0, 0}, {0x08, 0, 0}, {0x00, 1, 2}, {0x90, 3, 4}, {0x30, 0, 0}, {0x44, 5, 6}}, false,
         {"mlx0: spinning up drives...\nmlx0: physical drive 2:1 not responding\n"
          "mlx0: physical drive 4:3 COD mismatch\nmlx0: configuration checksum error\n"
          "mlx0: unknown firmware init error 40:05:06\nmlx0: initialization complete\n"},
         true},
        {"v5 messages", 5, {{0xd0, 0, 0}}, false, {"mlx0: new controller configuration found\n"}, true},
        {"fatal", 4, {{0xf0, 0, 0}}, false, {"mlx0: initializing (may take some time)...\n"}, false},
        {"never done", 3, {}, true, {"mlx0: controller initialization timed out\n"}, false},
    };
    for (const row& r : rows) {
        next_case();
        model.add_drive(64);
        model.fw_messages.assign(r.msgs.begin(), r.msgs.end());
        // The initialising bit then never clears, so only the driver's own time limit can end the
        // handshake.
        model.init_never_done = r.never_done;
        std::string out = attach(r.version);
        // Lines joined in one string must appear without a break, which checks their order too.
        for (const std::string& l : r.lines) EXPECT_TRUE(has(out, l)) << r.name << ": " << out;
        EXPECT_EQ(has(out, "ld0 at mlx0"), r.attached) << r.name << out;
        EXPECT_EQ(sc->mlx_ih != nullptr, r.attached) << r.name;   // a failed core gives its interrupt back
        if (!r.msgs.empty()) {
            EXPECT_EQ(model.fwerror_acks, int(r.msgs.size()) - (r.attached ? 0 : 0)) << r.name;
            // Version 5 acknowledges a message by writing 0xff, the others by writing 0.
            EXPECT_EQ(model.last_ack, r.version == 5 ? 0xff : 0) << r.name;
        }
    }
}

TEST_F(mlx_fixture, attach_failures_leave_no_disks_and_no_interrupt) {
    struct row {
        const char* name;
        uint8_t cmd;
        const char* line;
    } rows[] = {{"enquiry2", 0x1c, "mlx0: ENQUIRY2 failed\n"}, {"enquiry", 0x53, "mlx0: ENQUIRY failed\n"},
                {"drive info", 0x19, "mlx0: error fetching drive status\n"}};
    for (const row& r : rows) {
        next_case();
        model.add_drive(64);
        // Only this command fails and the rest still answer, so the attach gets as far as the step
        // under test.
        model.fail_command[r.cmd] = 0x0105;
        std::string out = attach(3);
        EXPECT_TRUE(has(out, r.line)) << r.name << out;
        EXPECT_FALSE(has(out, "ld0 at")) << r.name;
        if (r.cmd == 0x1c) {
            EXPECT_EQ(sc->mlx_ih, nullptr);
            // Called by hand after the failed attach, the handler must return 0, claiming no
            // interrupt.
            EXPECT_EQ(mlx_intr(sc), 0);
        }
    }
}

TEST_F(mlx_fixture, failed_transfers_carry_the_status_text) {
    model.add_drive(64);
    attach(3);
    struct row {
        // The text depends on the command as well as the status: 0x010c is bad data for a read,
        // but an unknown response for the write command 0xb7.
        uint16_t status;
        bool read;
        const char* line;
    } rows[] = {
        {0x0001, true, "ld0: I/O error - irrecoverable data error (0x1)\n"},
        {0x0105, false, "ld0: I/O error - attempt to write beyond end of drive (0x105)\n"},
        {0x010c, true, "ld0: I/O error - bad data encountered (0x10c)\n"},
        {0x010c, false, "ld0: I/O error - unknown response 0x10c for command 0xb7\n"},
        {0x0002, true, "ld0: drive offline\n"},
    };
    for (const row& r : rows) {
        model.drives[0].status = r.status;
        // Marking the console here limits the check to this transfer, so a line from an earlier
        // row cannot satisfy it.
        size_t from = mark();
        req& q = io(0, r.read, 0, 1024);
        ASSERT_TRUE(q.done());
        EXPECT_EQ(q.b.b_error, 5);
        // The model answers a drive status before it moves data, so the whole 1024 bytes remain.
        EXPECT_EQ(q.b.b_resid, 1024);
        EXPECT_TRUE(has(console_since(from), r.line)) << console_since(from);
    }
    char buf[80];
    // Called directly, because disk transfers do not send these two commands.
    EXPECT_STREQ(mlx_status_text(0x13, 0x106, buf, sizeof buf), "channel is busy (0x106)");
    EXPECT_STREQ(mlx_status_text(0x55, 0xdeaf, buf, sizeof buf), "controller wedged (0xdeaf)");
    EXPECT_EQ(mlx_free_count(sc), 63);
}

TEST_F(mlx_fixture, hostile_completions_are_reported_and_dropped) {
    model.add_drive(64);
    attach(3);
    // Holding one read keeps a single block in use, so its ident can be taken from held and any
    // other block is known to be free.
    model.hold = true;
    req& a = io(0, true, 0, 512);
    ASSERT_EQ(model.held.size(), 1u);
    uint8_t ident = model.held.front().first;
    uint8_t free_ident = ident == 0 ? 1 : 0;
    // 63 is the first index past the 63 blocks, 200 and 255 lie far beyond, and the last value
    // names a real block that has no command. complete_raw delivers them although hold is set.
    for (uint8_t bad : {uint8_t(63), uint8_t(200), uint8_t(255), free_ident}) {
        size_t from = mark();
        model.complete_raw(bad, 0);
        EXPECT_EQ(console_since(from), "mlx0: bad completion returned\n") << int(bad);
        EXPECT_FALSE(a.done());
    }
    model.hold = false;
    model.release();
    ASSERT_TRUE(a.done());
    size_t from = mark();
    // The block is free by now. The error status makes a wrongly accepted repeat visible, as it
    // could turn the finished read's b_error from 0 into a failure.
    model.complete_raw(ident, 0x0001);     // the same ident again: no second completion
    EXPECT_EQ(console_since(from), "mlx0: bad completion returned\n");
    EXPECT_EQ(a.b.b_error, 0);
    EXPECT_EQ(mlx_free_count(sc), 63);
    req& again = io(0, true, 4, 2048);
    ASSERT_TRUE(again.done());
    EXPECT_EQ(memcmp(again.data, &model.drives[0].media[4 * 512], 2048), 0);
}

TEST_F(mlx_fixture, a_busy_mailbox_is_not_written_and_a_stuck_completion_register_ends_each_interrupt) {
    for (int v : {3, 5}) {                 // v5 reads busy with doorbell bit 0 clear, the others set
        next_case();
        model.add_drive(64);
        attach(v);
        model.mailbox_busy = true;
        size_t posts = model.posts.size();
        std::vector<uint8_t> data(512, 0x44);
        ld_softc* ld = &disk(0)->sc_ld;
        // The dump has to fail with 5 and post nothing; the model also reports a failure of its
        // own if the doorbell is rung while busy.
        EXPECT_EQ(ld->dump(ld, data.data(), 0, 1), 5) << v;
        EXPECT_EQ(model.posts.size(), posts) << v;
        model.mailbox_busy = false;
        EXPECT_EQ(ld->dump(ld, data.data(), 0, 1), 0) << v;
        EXPECT_EQ(mlx_free_count(sc), 63);
    }
    hosted::console_clear();
    // With the mask closed, complete_raw only queues. Left open, each call would raise its own
    // interrupt and no backlog would build up. The controller is still the version 5 one from the
    // loop's last pass.
    model.intr_on = false;                 // queued up first, then one interrupt
    for (int i = 0; i < 1000; ++i) model.complete_raw(200, 0);
    model.intr_on = true;
    model.interrupt();
    EXPECT_LT(model.waiting(), 1000u);     // taken within the interrupt's bound, not all at once
    EXPECT_GT(model.waiting(), 0u);
    while (model.waiting() != 0) model.interrupt();
    // Completions leave in the order they came, so the backlog had to be drained before this
    // read's answer could reach the front.
    req& rd = io(0, true, 0, 512);
    ASSERT_TRUE(rd.done());
    EXPECT_EQ(rd.b.b_error, 0);
}

TEST_F(mlx_fixture, a_polled_time_out_keeps_the_block_until_its_late_completion) {
    model.add_drive(64);
    attach(4);
    model.hold = true;
    std::vector<uint8_t> data(1024, 0x33);
    ld_softc* ld = &disk(0)->sc_ld;
    size_t from = mark();
    EXPECT_EQ(ld->dump(ld, data.data(), 8, 2), 5);
    EXPECT_EQ(console_since(from), "mlx0: command timed out\n");
    // Were the block reused now, the late answer would carry the ident of a different command and
    // end that one instead.
    EXPECT_EQ(mlx_free_count(sc), 62);     // the controller still holds it
    model.hold = false;
    from = mark();
    model.release();
    // The late answer is expected, so it frees the block without a "bad completion" line.
    EXPECT_EQ(console_since(from), "");
    EXPECT_EQ(mlx_free_count(sc), 63);
    EXPECT_EQ(ld->dump(ld, data.data(), 8, 2), 0);
    EXPECT_EQ(memcmp(&model.drives[0].media[8 * 512], data.data(), 1024), 0);
}

TEST_F(mlx_fixture, an_expired_command_ends_with_a_software_timeout_and_its_block_waits) {
    model.add_drive(64);
    attach(5);
    model.hold = true;
    req& a = io(0, true, 0, 512);
    mlx_periodic_work(sc);                 // not expired yet; the periodic enquiries are held too
    EXPECT_FALSE(a.done());
    advance(61);
    size_t from = mark();
    mlx_periodic_work(sc);
    ASSERT_TRUE(a.done());
    EXPECT_EQ(a.b.b_error, 5);
    EXPECT_TRUE(has(console_since(from), "ld0: I/O error - software timeout (0xdead)\n")) << console_since(from);
    // The count is only bounded from below, because the held periodic enquiries may keep blocks as
    // well as the read.
    int out_with_controller = 63 - mlx_free_count(sc);
    EXPECT_GE(out_with_controller, 1);
    model.hold = false;
    from = mark();
    model.release();                       // late answers free the blocks, ending nothing again
    EXPECT_FALSE(has(console_since(from), "ld0")) << console_since(from);
    EXPECT_FALSE(has(console_since(from), "bad completion")) << console_since(from);
    EXPECT_EQ(mlx_free_count(sc), 63);
    req& b = io(0, true, 1, 512);
    ASSERT_TRUE(b.done());
    EXPECT_EQ(b.b.b_error, 0);
}

TEST_F(mlx_fixture, requests_wait_for_a_block_while_the_last_six_serve_special_commands) {
    model.add_drive(64);
    attach(3);
    std::vector<mlx_ccb*> taken;
    // Takes blocks with flags 0 until the driver refuses: 63 less the reserve of 6 gives 57.
    for (mlx_ccb* mc; mlx_ccb_get(sc, &mc, 0) == 0;) taken.push_back(mc);
    EXPECT_EQ(taken.size(), 57u);
    req& a = io(0, true, 0, 512);
    req& b = io(0, false, 1, 512);
    EXPECT_FALSE(a.done());                // kept, not failed
    EXPECT_FALSE(b.done());
    std::vector<uint8_t> data(512, 0x77);
    ld_softc* ld = &disk(0)->sc_ld;
    EXPECT_EQ(ld->dump(ld, data.data(), 10, 1), 0);   // a dump may use the reserve
    // Returning one block must restart the waiting requests by itself. One is enough for both: the
    // model completes the first at once, and its block then serves the second.
    mlx_ccb_put(sc, taken.back());
    taken.pop_back();
    ASSERT_TRUE(a.done());
    ASSERT_TRUE(b.done());
    EXPECT_EQ(a.b.b_error, 0);
    EXPECT_EQ(b.b.b_error, 0);
    // The test took these blocks itself, so it has to return them before the final count can reach
    // 63.
    for (mlx_ccb* mc : taken) mlx_ccb_put(sc, mc);
    EXPECT_EQ(mlx_free_count(sc), 63);
}

}  // namespace
}  // namespace mlxtest
