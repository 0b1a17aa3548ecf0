// The icp core and its PCI front end over the class-5 board model: the match table and
// classes, the DPMEM window and start-up dialogue, the services at attach, the command
// budget, the channels' own ids, controller values out of range, status 7 bounces, lost and
// late completions, and the raw channels.
#include "tests/host/dev/storage/icp_fixture.h"
#include "tests/host/dev/storage/sd_raw.h"

#include "core/kern_clock.h"
#include "dev/scsipi/scsipi_all.h"

namespace icptest {
namespace {

// Attaches the icp driver to a modelled RAID board and checks what it prints, what it posts and
// what it still holds afterwards. A test sets up the model before attach(), because attaching runs
// the whole start-up dialogue against it, and then drives the ld disks or the raw SCSI channels.
// model.hold keeps completions back until release(), model.bounce turns posted commands away, and
// ticks() moves time on so that the driver's watchdog runs. free_ccbs() is the common measure: it
// must return to ICP_MAXCMDS once the controller has answered everything.
class icp_attach_test : public icp_fixture {};

TEST_F(icp_attach_test, a_class_5_board_attaches_its_drives_and_channels) {
    model.add_drive(0, 4096).name = "ARRAY0";
    model.add_drive(1, 2048);
    model.chan_ids[1] = 0x85;              // beyond a channel's ids: 127
    std::string text = attach();
    ASSERT_NE(sc, nullptr);
    EXPECT_TRUE(has(text, "icp0 (root): ICP-Vortex RAID controller\n")) << text;
    EXPECT_TRUE(has(text, "icp0: interrupting at irq 11\n")) << text;
    EXPECT_TRUE(has(text, "icp0: model <GDT8514RZ       >, firmware <2.32.05         >, 2 channel(s), 64MB memory\n"))
        << text;
    EXPECT_TRUE(has(text, "icpsp0 at icp0 unit 100: physical SCSI channel 0\n")) << text;
    EXPECT_TRUE(has(text, "icpsp1 at icp0 unit 101: physical SCSI channel 1\n")) << text;
    // Drive names print at a fixed width of eight: ARRAY0 gets two blanks, and the default HOSTDRV
    // gets one.
    EXPECT_TRUE(has(text, "ld0 at icp0 unit 0: <ARRAY0  >, type: JBOD, status: optimal\n")) << text;
    EXPECT_TRUE(has(text, "ld1 at icp0 unit 1: <HOSTDRV >, type: JBOD, status: optimal\n")) << text;
    EXPECT_EQ(channel(0)->sc_channel.id, 7);
    EXPECT_EQ(channel(1)->sc_channel.id, 127);
    // Product 0x0200: the channels address 127 targets.
    EXPECT_EQ(channel(0)->sc_channel.ntargets, 127);
    EXPECT_EQ(channel(0)->sc_channel.nluns, 7);
    // 124 blocks, 4 kept back, 2 drives and 2 channels.
    EXPECT_EQ(sc->icp_child_queue, 30);
    EXPECT_EQ(disk(0)->sc_ld.maxqueuecnt, 30);
    EXPECT_EQ(channel(1)->sc_adapter.openings, 30);
    EXPECT_FALSE(model.intr_masked());     // enabled once the core is up
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
    // The service dialogue, in order.
    std::vector<std::pair<uint16_t, uint16_t>> want = {{11, 0}, {9, 0}, {9, 26}, {9, 10}, {9, 0}, {3, 0},
                                                       {3, 12}, {3, 13}, {9, 12}, {9, 13}, {9, 5}};
    // Later commands may follow the dialogue, so a longer list is fine, but a shorter one must
    // stop here or the loop would index past its end.
    ASSERT_GE(model.commands.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(model.services[i], want[i].first) << i;
        // The opcode sits in bytes 8 and 9, low byte first, so bytes 26 and 0 compare as 26.
        EXPECT_EQ(model.commands[i][8] | model.commands[i][9] << 8, want[i].second) << i;
    }
}

// Two drives and two channels share five blocks here. With four kept back, the plain division
// gives each child 0, and a child with a queue depth of 0 could start nothing, so the depth must
// stop at 1.
TEST_F(icp_attach_test, every_child_gets_a_command_however_few_blocks_are_usable) {
    model.add_drive(0, 64);
    model.add_drive(1, 64);
    dma.fail_create = 7;                   // the scratch map and five block maps only
    attach();
    ASSERT_TRUE(sc->icp_running);
    EXPECT_EQ(sc->icp_nccbs, 5);
    EXPECT_EQ(sc->icp_child_queue, 1);     // (5 - 4) / 4 children would be 0
    EXPECT_EQ(disk(1)->sc_ld.maxqueuecnt, 1);
    EXPECT_EQ(channel(0)->sc_adapter.openings, 1);
    // A depth of one must still carry a read from start to finish on the last drive.
    req& r = io(1, true, 0, 512);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 0);
}

TEST_F(icp_attach_test, the_host_drive_line_names_type_and_state) {
    // Type 0 prints as JBOD for a lone, unlinked drive. The two RAID-1 rows each change one thing:
    // a count of 2, or a link other than 0xffffffff. Type 5 has no name and reads as missing even
    // with no status flag set.
    struct row {
        uint8_t type;
        uint32_t count, link;
        uint8_t flags;
        bool info_fails;
        const char* line;
    } rows[] = {
        {1, 1, 0xffffffff, 0, false, ": <HOSTDRV >, type: RAID-0, status: optimal\n"},
        {2, 1, 0xffffffff, 0x1, false, ": <HOSTDRV >, type: Chain, status: fault\n"},
        {5, 1, 0xffffffff, 0, false, ": <HOSTDRV >, type: unknown type, status: missing\n"},
        {0, 2, 0xffffffff, 0x2, false, ": <HOSTDRV >, type: RAID-1, status: invalid\n"},
        {0, 1, 0, 0, false, ": <HOSTDRV >, type: RAID-1, status: optimal\n"},
        {0, 1, 0xffffffff, 0, true, ": unable to retrieve device info\n"},
    };
    for (const row& r : rows) {
        // Each row expects its drive to be ld0 again, so the previous row's devices must be gone
        // first.
        next_case();
        icp_drive& d = model.add_drive(0, 64);
        d.type = r.type;
        d.count = r.count;
        d.link = r.link;
        d.status_flags = r.flags;
        d.info_fails = r.info_fails;
        std::string text = attach();
        EXPECT_TRUE(has(text, std::string("ld0 at icp0 unit 0") + r.line)) << text;
        ASSERT_NE(disk(0), nullptr);
        // In the last row the info query fails, and that may cost the descriptive line but not the
        // disk.
        EXPECT_NE(disk(0)->sc_ld.flags & LD_ENABLED, 0);   // attached and enabled either way
    }
}

// The ICP products change class between 0x0001 and 0x0002 and again between 0x00ff and 0x0100, and
// the rows sit on both sides of each step. The Intel rows show that 0x0601 is refused although
// 0x0600 and 0x061f are taken.
TEST_F(icp_attach_test, the_match_table_and_the_window_by_class) {
    struct row {
        uint32_t vendor, product, class_reg;
        int cls;                           // -1: not matched
        int dpmem_bar;
    } rows[] = {
        {0x1119, 0x0000, 0x01040000, 3, 0x10}, {0x1119, 0x0001, 0x01040000, 3, 0x10},
        {0x1119, 0x0002, 0x01040000, 4, 0x18}, {0x1119, 0x00ff, 0x01040000, 4, 0x18},
        {0x1119, 0x0100, 0x01040000, 5, 0x10}, {0x1119, 0x0200, 0x01040000, 5, 0x10},
        {0x8086, 0x0600, 0x01040000, 5, 0x10}, {0x8086, 0x061f, 0x01040000, 5, 0x10},
        {0x8086, 0x0601, 0x01040000, -1, 0},   {0x1119, 0x0200, 0x0e000000, -1, 0},
    };
    for (const row& r : rows) {
        next_case();
        pci_attach_args a{};
        // A PCI id register holds the vendor in its low half: 0x1119 with product 0x0200 gives
        // 0x02001119.
        a.pa_id = r.vendor | r.product << 16;
        a.pa_class = r.class_reg;
        // The 0x0e row has a vendor and product that an earlier row matches. Its PCI class code
        // alone turns it away, so only icp_pci_match is asked about it.
        if (r.class_reg >> 24 != 0x0e) {
            EXPECT_EQ(icp_pci_class(&a), r.cls) << std::hex << r.product;
        }
        EXPECT_EQ(icp_pci_match(nullptr, nullptr, &a), r.cls != -1 ? 1 : 0) << std::hex << r.product;
        if (r.cls == -1) continue;
        std::string text = attach(a.pa_id, r.class_reg);
        ASSERT_FALSE(bars().calls.empty());
        // The first mapping call must be for the DPMEM window, whose register differs for class 4.
        EXPECT_EQ(bars().calls[0].reg, r.dpmem_bar) << std::hex << r.product;
        EXPECT_EQ(bars().calls[0].type, 0);
        if (r.cls != 5) {
            // No register protocol for these classes: reported, everything given back.
            EXPECT_TRUE(has(text, "unsupported controller class " + std::to_string(r.cls) + "\n")) << text;
            // Class 4 has three windows to give back by the time it is refused, class 3 has one.
            EXPECT_EQ(bars().unmaps, r.cls == 4 ? 3 : 1);
            EXPECT_EQ(ld_cd.cd_ndevs, 0);
        } else {
            EXPECT_TRUE(has(text, r.vendor == 0x8086 ? ": Intel Storage RAID controller\n"
                                                     : ": ICP-Vortex RAID controller\n")) << text;
            // The flag needs both conditions: Intel's 0x0600 is above 0x0200 too, yet must come
            // out without it.
            EXPECT_EQ(sc->icp_class & ICP_FC, r.product >= 0x0200 && r.vendor == 0x1119 ? ICP_FC : 0);
        }
    }
}

// The rows follow the attach from its first mapping to the core's own start, each breaking one
// step. Whatever the step, no handler, DMA map or DMA memory may remain, and a window that was
// mapped is unmapped exactly once.
TEST_F(icp_attach_test, front_end_failures_release_what_they_took) {
    struct row {
        const char* name;
        const char* message;
        int unmaps;
    } rows[] = {
        {"dpmem", "cannot map DPMEM\n", 0},
        {"shadowed", "cannot access DPMEM at 0xfe000000 (shadowed?)\n", 1},
        {"deinit", "DEINIT failed\n", 1},
        {"protocol", "unsupported protocol 2\n", 1},
        {"init", "initialization error\n", 1},
        {"intr", "couldn't map interrupt\n", 1},
        {"core", "icp0: screen service init error 14\n", 1},
    };
    for (const row& r : rows) {
        next_case();
        std::string n = r.name;
        // Both kinds of mapping have to fail, since a refusal of type 0 alone is made good by a
        // second try with type 2, as the end of this test shows.
        if (n == "dpmem") bars().fails = {{0x10, 0}, {0x10, 2}};
        if (n == "shadowed") model.shadowed = true;
        if (n == "deinit") model.deinit_answers = false;
        if (n == "protocol") model.protocol = 2;
        if (n == "init") model.init_answers = false;
        if (n == "core") model.screen_init_status = 14;
        if (n == "intr") pci.at(0, 6, 0);  // made below without a pin
        std::string text;
        if (n == "intr") {
            // This row builds its own function at device 6 and fills the attach arguments by hand,
            // because it needs an interrupt pin of 0.
            pci.add(0, 6, 0, 0x02001119u, 0x01040000u);
            pa = {};
            pa.pa_dmat = &dma.tag;
            pa.pa_tag = pci_mode1_tag(0, 6, 0);
            pa.pa_id = 0x02001119u;
            pa.pa_class = 0x01040000u;
            pa.pa_intrpin = 0;
            size_t start = mark();
            sc = reinterpret_cast<icp_softc*>(config_root_found("icp", &pa));
            text = console_since(start);
        } else {
            text = attach();
        }
        EXPECT_TRUE(has(text, r.message)) << r.name << ": " << text;
        EXPECT_EQ(bars().unmaps, r.unmaps) << r.name;
        // A failed attach still leaves a softc to look at, so success shows in its fields and not
        // in this pointer.
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->icp_ih, nullptr) << r.name;   // no handler left behind
        EXPECT_EQ(dma.maps_live, 0) << r.name;
        EXPECT_EQ(dma.mem_live, 0) << r.name;
        if (n == "protocol") {
            EXPECT_EQ(model.mem[0x1001], 0);   // the start-up status cleared first
        }
        if (n == "core") {
            EXPECT_TRUE(model.intr_masked());  // left masked
            // The core never came up: its interrupt routine claims nothing.
            model.complete_raw({0x82, 1, 0, 0});
            // A completion is waiting in the model, so a return of 0 shows that the routine
            // declined it and not that there was nothing to see.
            EXPECT_EQ(icp_intr(sc), 0);
        }
    }
    // A DPMEM window that maps only below 1 MB is taken there.
    next_case();
    // With type 0 refused and type 2 allowed, the second call on the same register must succeed
    // and the attach must go on to the end.
    bars().fails = {{0x10, 0}};
    attach();
    ASSERT_GE(bars().calls.size(), 2u);
    EXPECT_EQ(bars().calls[1].type, 2);
    EXPECT_TRUE(sc->icp_running);
}

// The board's counts are one byte's worth of anything up to 255, while the driver holds 6 channels
// and 35 drives. Taking a reported count as it stands would run past those tables, so it is cut
// down and the attach carries on.
TEST_F(icp_attach_test, counts_beyond_the_tables_are_bound) {
    struct row {
        int channels;
        int64_t drives;
        int want_channels, want_drives;
        const char* message;
    } rows[] = {
        {7, 2, 6, 2, "icp0: 7 channels reported, using 6\n"},
        {255, 2, 6, 2, "icp0: 255 channels reported, using 6\n"},
        {2, 255, 2, 35, "icp0: 255 host drives reported, using 35\n"},
    };
    for (const row& r : rows) {
        next_case();
        model.nchannels = r.channels;
        model.drive_count = r.drives;
        model.add_drive(0, 64);
        // Unit 34 is the last that fits in 35 places. It must appear when 255 drives are reported
        // and stay away when only 2 are.
        model.add_drive(34, 64);
        std::string text = attach();
        EXPECT_TRUE(has(text, r.message)) << text;
        EXPECT_EQ(sc->icp_nchannels, r.want_channels);
        EXPECT_EQ(sc->icp_ndrives, r.want_drives);
        EXPECT_EQ(channels(), r.want_channels);
        EXPECT_EQ(disk(34) != nullptr, r.want_drives == 35);
        EXPECT_TRUE(sc->icp_running);
    }
}

// If the description of all channels is refused, the driver falls back to one query per channel,
// in order from 0. An id of 0xff goes through the same limit as in the ordinary path and becomes
// 127.
TEST_F(icp_attach_test, without_the_channel_description_each_channel_is_asked_by_name) {
    model.raw_desc_fails = true;
    model.nchannels = 3;
    model.chan_ids[0] = 5;
    model.chan_ids[1] = 6;
    model.chan_ids[2] = 0xff;
    attach();
    EXPECT_EQ(model.chan_info_queries, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(channel(0)->sc_channel.id, 5);
    EXPECT_EQ(channel(1)->sc_channel.id, 6);
    EXPECT_EQ(channel(2)->sc_channel.id, 127);

    // A query that fails ends the attach, everything released.
    next_case();
    model.raw_desc_fails = true;
    model.nchannels = 3;
    // The failing query is not the first one, so this also checks that channels already asked
    // about are not left attached.
    model.chan_info_fails_at = 2;
    std::string text = attach();
    EXPECT_TRUE(has(text, "icp0: unable to get chan info")) << text;
    EXPECT_FALSE(sc->icp_running);
    EXPECT_EQ(channels(), 0);
    EXPECT_EQ(dma.maps_live, 0);
    EXPECT_EQ(sc->icp_ih, nullptr);
}

// Status 7 means that the controller did not take the command. The request must neither fail nor
// get lost: its block goes back on the run queue and is posted again by whichever comes first,
// another completion or the watchdog.
TEST_F(icp_attach_test, commands_while_the_controller_is_busy_come_back_at_the_next_completion_or_tick) {
    model.add_drive(0, 64);
    attach();
    size_t before = model.commands.size();
    model.bounce = 1;                      // the first one is answered with status 7
    req& r = io(0, true, 4, 512);
    EXPECT_FALSE(r.done());
    // Exactly one post so far: posting again straight away would only meet the same busy
    // controller.
    EXPECT_EQ(model.commands.size(), before + 1);
    ticks(5 * hz);                         // the watchdog posts it again
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 0);
    EXPECT_EQ(model.commands.size(), before + 2);
    EXPECT_EQ(memcmp(r.data, &model.drives[0].media[4 * 512], 512), 0);

    // A bounced command goes again when another completes.
    model.hold = true;
    // The read for a is held by the model and so stays outstanding while b is turned away.
    req& a = io(0, true, 0, 512);
    model.hold = false;
    // Holding is already off here, so b's status 7 answer reaches the driver at once, while a's
    // completion still waits for release().
    model.bounce = 1;
    req& b = io(0, true, 1, 512);
    EXPECT_FALSE(b.done());
    model.release();                       // a's completion restarts the queue: b again
    EXPECT_TRUE(a.done());
    ASSERT_TRUE(b.done());
    EXPECT_EQ(b.b.b_error, 0);
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
}

// A completion carries only a small ident, and the driver must check it before touching a block.
// It has to be inside the table and has to name a block that the controller currently holds.
// Otherwise a stray answer could end somebody else's request, or end one request twice.
TEST_F(icp_attach_test, completions_naming_no_held_block_are_reported_and_dropped) {
    model.add_drive(0, 64);
    attach();
    model.hold = true;
    req& r = io(0, true, 2, 512);
    ASSERT_EQ(model.held.size(), 1u);
    // Copied, because release() later hands over the held entry and the same completion is
    // replayed after that.
    icp_completion real = model.held.front();
    // The low seven bits are the ident; 0x80 is a separate flag. With one command outstanding,
    // ident + 1 names a block that is free.
    int ident = real.istatus & 0x7f;
    struct row {
        uint8_t istatus;
        const char* message;
    } rows[] = {
        {static_cast<uint8_t>(0x80 | 127), "icp0: icp_intr: bad command index returned\n"},
        {0xff, "icp0: icp_intr: bad command index returned\n"},
        {static_cast<uint8_t>(0x80 | (ident + 1)), "icp0: icp_intr: inactive CCB identified\n"},   // a free block
    };
    for (const row& w : rows) {
        size_t start = mark();
        model.complete_raw({w.istatus, 1, 0, 0});
        EXPECT_TRUE(has(console_since(start), w.message)) << console_since(start);
        EXPECT_FALSE(r.done());
    }
    size_t start = mark();
    // The last two fields come out in the message as (3/4), and no request is touched.
    model.complete_raw({0x01, 0, 3, 4});   // a service report
    EXPECT_TRUE(has(console_since(start), "icp0: uninitialized or unknown service (3/4)\n"));
    model.hold = false;
    model.release();
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 0);
    // The same ident again: the block is free now, so nothing ends twice.
    start = mark();
    model.complete_raw(real);
    EXPECT_TRUE(has(console_since(start), "icp0: icp_intr: inactive CCB identified\n"));
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
    // A write after all the stray completions shows that the free list and the queue still work.
    req& after = io(0, false, 3, 512, 0, r.data);
    EXPECT_TRUE(after.done());
    EXPECT_EQ(after.b.b_error, 0);

    // A block handed back to the run queue but not posted is not the controller's either.
    model.hold = true;
    // With hold and bounce together the refusal itself is kept back, which gives the test a moment
    // to copy its ident before the driver sees it.
    model.bounce = 1;
    req& q = io(0, true, 5, 512);
    ASSERT_EQ(model.held.size(), 1u);      // the status-7 answer, held
    icp_completion bounced = model.held.front();
    model.release();                       // bounced: back on the run queue
    start = mark();
    // The ident is valid and its block is in use, but the block is waiting in the run queue.
    // Accepting this completion would end a request that was never carried out.
    model.complete_raw({static_cast<uint8_t>(bounced.istatus | 0x80), 1, 0, 0});
    EXPECT_TRUE(has(console_since(start), "icp0: icp_intr: inactive CCB identified\n"));
    EXPECT_FALSE(q.done());
    model.hold = false;
    ticks(5 * hz);
    ASSERT_TRUE(q.done());
    EXPECT_EQ(q.b.b_error, 0);
}

// A timeout ends the request but not the controller's claim on the block. If the block went back
// to the free list at once, a new command could get the same ident, and the late answer would then
// complete the wrong request.
TEST_F(icp_attach_test, an_unanswered_command_ends_after_60_s_and_its_block_waits_for_its_ident) {
    model.add_drive(0, 64);
    attach();
    model.hold = true;
    req& r = io(0, true, 0, 512);
    // 55 s is still inside the limit. The next step ends at 65 s, past 60 s with room for the
    // watchdog's own period.
    ticks(55 * hz);
    EXPECT_FALSE(r.done());
    size_t start = mark();
    ticks(10 * hz);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 5);
    // Nothing counts as transferred, so the whole 512 bytes remain.
    EXPECT_EQ(r.b.b_resid, 512);
    EXPECT_TRUE(has(console_since(start), "icp0: command timed out\n"));
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS - 1);   // still the controller's
    model.hold = false;
    model.release();                       // the late completion: freed, no second end
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
    // The late completion must not lower the disk's queue count a second time either.
    EXPECT_EQ(disk(0)->sc_ld.queuecnt, 0);
    req& again = io(0, true, 1, 512);
    ASSERT_TRUE(again.done());
    EXPECT_EQ(again.b.b_error, 0);
}

// A dump polls for its answer and does not wait for an interrupt, but the same rule holds for its
// block after a timeout.
TEST_F(icp_attach_test, a_polled_command_that_times_out_keeps_its_block_until_the_late_completion) {
    model.add_drive(0, 64);
    attach();
    model.hold = true;
    std::vector<uint8_t> data(1024, 0x5a);
    size_t start = mark();
    // Two sectors from block 8, so 1024 bytes at offset 4096 of the medium.
    int error = disk(0)->sc_ld.dump(&disk(0)->sc_ld, data.data(), 8, 2);
    EXPECT_EQ(error, EIO);
    EXPECT_TRUE(has(console_since(start), "icp0: command timed out\n"));
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS - 1);
    model.hold = false;
    model.release();
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
    EXPECT_EQ(memcmp(&model.drives[0].media[8 * 512], data.data(), 1024), 0);   // it did run
    // A dump that is answered.
    std::vector<uint8_t> more(512, 0x33);
    EXPECT_EQ(disk(0)->sc_ld.dump(&disk(0)->sc_ld, more.data(), 3, 1), 0);
    EXPECT_EQ(memcmp(&model.drives[0].media[3 * 512], more.data(), 512), 0);
}

// The first command goes through, so the failure shows one service later. The attach must come
// back with an error instead of spinning on the semaphore, and release its maps and handler.
TEST_F(icp_attach_test, a_mailbox_that_never_frees_is_waited_for_a_bounded_time_and_fails_its_commands) {
    model.add_drive(0, 64);
    model.stuck_busy = true;               // the screen service's command is taken, the semaphore stays
    std::string text = attach();
    EXPECT_TRUE(has(text, "icp0: submit: busy\n")) << text;
    EXPECT_TRUE(has(text, "icp0: cache service init error")) << text;
    EXPECT_EQ(sc->icp_ih, nullptr);
    EXPECT_EQ(dma.maps_live, 0);
}

// ---- Raw channels.
class icpsp_test : public icp_fixture {};

TEST_F(icpsp_test, a_raw_disk_written_and_read_back_and_a_check_condition_with_sense) {
    model.chans[1].unit(3).present = true;
    model.chans[1].unit(3).make_disk(512);
    // Product 0x0100 lies below 0x0200, so the channel has 16 targets and not 127.
    attach(0x01001119u);                   // without the 127-target flag
    ASSERT_NE(channel(1), nullptr);
    EXPECT_EQ(channel(1)->sc_channel.ntargets, 16);
    use_channel(1);
    scsipi_periph* p = periph(3);
    // 128 sectors of 512 bytes. A 64 KiB buffer that does not start on a page boundary touches 17
    // pages of 4 KiB, hence the 17 pieces below.
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    storagetest::request& w = write10(p, 100, 128, data);
    ASSERT_NE(w.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(w.xs.resid, 0);
    const std::vector<uint8_t>& cmd = model.commands.back();
    EXPECT_EQ(cmd[50], 1);                 // bus
    EXPECT_EQ(cmd[48], 3);
    EXPECT_EQ(cmd[64] | cmd[65] << 8, 17); // a list of 17 pieces (guard page offset)
    storagetest::request& r = read10(p, 100, 128);
    ASSERT_NE(r.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), data);
    EXPECT_TRUE(r.guards_intact());

    // The disk has 512 blocks, so block 600 is past its end. The sense data must arrive with the
    // failed command, and the residual is the one sector that was not read.
    storagetest::request& bad = read10(p, 600, 1);   // beyond the disk: ILLEGAL REQUEST
    ASSERT_NE(bad.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(bad.xs.error, XERR_SENSE);
    EXPECT_EQ(bad.xs.scsi_status, SCSI_CHECK);
    EXPECT_EQ(bad.xs.sense.flags & SSD_KEY, SKEY_ILLEGAL_REQUEST);
    EXPECT_EQ(bad.xs.sense.asc, 0x21);
    EXPECT_EQ(bad.xs.resid, 512);

    // Six zero bytes are TEST UNIT READY. Nothing is present at target 9, which must read as a
    // selection timeout and not as a general failure.
    storagetest::request& none = run(periph(9), {0x00, 0, 0, 0, 0, 0}, 0, XFER_POLL);
    ASSERT_NE(none.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(none.xs.error, XERR_SELTIMEOUT);
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
}

class icpsp_sd_test : public icp_fixture, public storagetest::sd_raw {
protected:
    // This override replaces the fixture's SetUp, so it has to call it, and does so before making
    // the buffers.
    void SetUp() override {
        icp_fixture::SetUp();
        buffers();
    }
};

TEST_F(icpsp_sd_test, a_whole_raw_channel_disk_through_sd_written_and_read_back) {
    scsipi_test::mem_unit& u = model.chans[1].unit(3);
    u.present = true;
    // 2048 sectors of 512 bytes.
    u.make_disk(2048);                     // 1 MiB
    with_buses();
    std::string out;
    // The probe and the transfers run inside a process of their own. An ASSERT in the lambda
    // leaves only the lambda, so the checks after it still run, and out is declared outside for
    // their sake.
    hosted::fiber_id f = in_process([&] {
        out = attach_and_probe([&] { return attach(0x01001119u); });
        ASSERT_NE(channel(1), nullptr) << out;
        ASSERT_NE(sd(0), nullptr) << out;
        whole_disk(0, u.image, [&] {
            // The callback looks at the latest command, which shows that sd's transfers reach the
            // controller with the right bus, target and number of pieces.
            const std::vector<uint8_t>& cmd = model.commands.back();
            EXPECT_EQ(cmd[50], 1);         // bus
            EXPECT_EQ(cmd[48], 3);         // target
            EXPECT_EQ(cmd[64] | cmd[65] << 8, 17);
        });
    });
    // A body still asleep at this point would not be done, so a lost wakeup shows here.
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_TRUE(has(out, "scsibus1 at icpsp1: 16 targets")) << out;
    EXPECT_TRUE(has(out, "sd0 at scsibus1 target 3 lun 0: <MIRAST, MEMDISK, 1.0>")) << out;
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
}

// Both ways of waiting are covered: one request is ended by the watchdog, the other by its own
// polling. Each late completion must give the block back without ending the request again.
TEST_F(icpsp_test, an_unanswered_raw_command_ends_with_a_time_out_once) {
    model.chans[0].unit(2).present = true;
    model.chans[0].unit(2).make_disk(64);
    attach();
    use_channel(0);
    model.hold = true;
    storagetest::request& r = read10(periph(2), 0, 1);
    EXPECT_EQ(r.xs.status & XFER_DONE, 0u);
    ticks(65 * hz);
    ASSERT_NE(r.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    model.hold = false;
    model.release();
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
    // Polled and unanswered.
    model.hold = true;
    storagetest::request& q = read10(periph(2), 1, 1, XFER_POLL);
    // No ticks() is needed, because a polled request is finished by the time the call returns.
    ASSERT_NE(q.xs.status & XFER_DONE, 0u);
    EXPECT_EQ(q.xs.error, XERR_TIMEOUT);
    model.hold = false;
    model.release();
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
}

}  // namespace
}  // namespace icptest
