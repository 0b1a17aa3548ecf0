// The Compaq array controller, its logical disks and its PCI front end: identification and
// window choice, attach and its failures, whole drives through both register families, the
// error bytes, a full command FIFO, blocks running out, hostile completion values, polled
// time-outs and the unanswered-command sweep with their late completions, dumps and the
// shutdown flush.
#include "tests/host/dev/storage/cac/cac_fixture.h"

#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/time.h"

namespace cactest {
namespace {

// Digits go in at the front from the lowest nibble up, with no leading zeros: 0x1a3 grows as "3",
// "a3", "1a3". The loop tests at its end so that 0 still gives "0". The result is a whole console
// line, which lets callers compare it for equality.
std::string hex_line(const char* prefix, uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    do {
        h.insert(h.begin(), digits[v & 0xf]);
        v >>= 4;
    } while (v != 0);
    return prefix + h + "\n";
}

// Chip and board are varied separately: a listed board on an unlisted chip fails just as an
// unlisted board on a listed chip does.
TEST_F(cac_fixture, match_needs_a_listed_chip_and_a_listed_board) {
    struct row {
        uint32_t id, subsys;
        int match;
    } rows[] = {
        {0xae100e11u, SA4200, 1},      {0x00461011u, 0x40580e11u, 1}, {0x00101000u, SMART2P, 1},
        {0xae100e11u, 0x40410e11u, 0}, {0x00101000u, 0x10001000u, 0}, {0xae110e11u, SA4200, 0},
        {0x00121000u, SA4200, 0},
    };
    for (const row& r : rows) {
        fake_function& f = pci.add(0, 7, 0, r.id);
        // The attach arguments below carry only the chip id and the tag, so the board id can reach
        // the match only through this configuration register.
        f.regs[PCI_SUBSYS_ID_REG / 4] = r.subsys;
        pci_attach_args a{};
        a.pa_id = r.id;
        a.pa_tag = pci_mode1_tag(0, 7, 0);
        EXPECT_EQ(cac_pci_match(nullptr, nullptr, &a), r.match) << std::hex << r.id << " " << r.subsys;
    }
}

// The share is the 20 command blocks divided by the number of drives, rounded down but at least 1:
// 20/3 gives 6, 20/2 gives 10, and 20/25 would give 0, which would leave each disk unable to queue
// anything.
TEST_F(cac_fixture, attach_names_the_board_and_gives_each_drive_its_share_of_the_blocks) {
    struct row {
        uint32_t subsys;
        int drives;
        const char* board;
        bool startfw;
        int share;
    } rows[] = {
        {SA4200, 3, ": Compaq Smart Array 4200\n", false, 6},
        {RAID_LC2, 1, ": Compaq RAID LC2\n", true, 20},
        {SMART2P, 2, ": Compaq SMART-2/P\n", false, 10},
        {0x40400e11u, 25, ": Compaq Integrated Array\n", true, 1},   // more drives than blocks
    };
    const char* types[] = {"standalone disk or RAID0", "RAID4", "RAID1", "RAID5", "unknown type of"};
    for (const row& r : rows) {
        next_case();
        // Each drive has 2*2*2 = 8 sectors, the secperunit checked below. The fault tolerance runs
        // through 0 to 4, so the 25-drive row reaches each name in types, the last standing for a
        // value the driver has no name for.
        for (int i = 0; i < r.drives; ++i) model.add_drive(2, 2, 2).fault_tolerance = static_cast<uint8_t>(i % 5);
        std::string out = attach(r.subsys);
        EXPECT_TRUE(has(out, r.board)) << out;
        EXPECT_TRUE(has(out, "cac0: interrupting at irq 11\n")) << out;
        for (int i = 0; i < r.drives; ++i) {
            std::string line = "ld" + std::to_string(i) + " at cac0 unit " + std::to_string(i) + ": " + types[i % 5] +
                               " array\n";
            EXPECT_TRUE(has(out, line)) << line << out;
            ASSERT_NE(disk(i), nullptr);
            EXPECT_EQ(disk(i)->sc_ld.maxqueuecnt, r.share) << r.board;
            EXPECT_EQ(disk(i)->sc_ld.secperunit, 8);
            EXPECT_EQ(disk(i)->sc_ld.secsize, 512);
        }
        // The comparison is itself compared with startfw, so this checks both ways: boards marked
        // true must send 0x99 as their very first list, and the others must not begin with it.
        EXPECT_EQ(model.lists.front().bytes[6] == 0x99, r.startfw) << r.board;
        EXPECT_NE(pci.at(0, 6, 0).regs[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE, 0u);
        EXPECT_EQ(model.masked, 0) << r.board;
        EXPECT_EQ(cac_free_count(sc), 20);
    }
}

// Each expected call is a BAR offset and a flag, 0 for a memory window and 1 for an I/O one. Bit 0
// of the BAR value tells the kinds apart, so 0x0000c001 is I/O at 0xc000. The second row shows
// that the order follows the kind and not the BAR's position: memory at 0x14 is tried before I/O
// at 0x10.
TEST_F(cac_fixture, the_memory_window_is_tried_first_and_the_io_window_taken_when_it_fails) {
    struct row {
        const char* name;
        uint32_t bar10, bar14;
        bool io_fails;
        std::vector<std::pair<int, int>> calls;
        bool attached;
    } rows[] = {
        {"memory fails, i/o next", 0xfe000000u, 0x0000c001u, false, {{0x10, 0}, {0x14, 1}}, true},
        {"i/o first in the BARs", 0x0000c001u, 0xfe000000u, false, {{0x14, 0}, {0x10, 1}}, true},
        {"empty memory BAR skipped", 0x00000008u, 0x0000c001u, false, {{0x14, 1}}, true},
        {"neither maps", 0xfe000000u, 0x0000c001u, true, {{0x10, 0}, {0x14, 1}}, false},
        {"none at all", 0, 0x00000001u, false, {}, false},
    };
    for (const row& r : rows) {
        next_case();
        model.add_drive();
        bars().io_fails = r.io_fails;
        std::string out = attach(SA4200, 0xae100e11u, r.bar10, r.bar14);
        EXPECT_EQ(bars().calls, r.calls) << r.name;
        EXPECT_EQ(has(out, "ld0 at cac0"), r.attached) << r.name << out;
        EXPECT_EQ(has(out, "cac0: can't map i/o or memory space\n"), !r.attached) << r.name << out;
    }
}

// Each row arms one failure and names the line it must print. The DMA rows end in error 12,
// ENOMEM. The lambdas capture nothing, which is what lets them be stored as plain function
// pointers, so they reach the model and the DMA tag only through their arguments.
TEST_F(cac_fixture, attach_failures_attach_no_disks_and_give_the_interrupt_back) {
    struct row {
        const char* name;
        uint32_t subsys;
        void (*arm)(cac_model&, nictest::dma_model&);
        const char* line;
    } rows[] = {
        {"controller information", SA4200, [](cac_model& m, nictest::dma_model&) { m.ctrl_info_fails = true; },
         "cac0: CAC_CMD_GET_CTRL_INFO failed\n"},
        {"start firmware", RAID_LC2, [](cac_model& m, nictest::dma_model&) { m.start_fw_fails = true; },
         "cac0: CAC_CMD_START_FIRMWARE failed\n"},
        {"block area", SA4200, [](cac_model&, nictest::dma_model& d) { d.fail_alloc = 1; },
         "cac0: unable to allocate CCBs, error = 12\n"},
        {"block area map", SA4200, [](cac_model&, nictest::dma_model& d) { d.fail_create = 1; },
         "cac0: unable to create CCB DMA map, error = 12\n"},
        {"block area load", SA4200, [](cac_model&, nictest::dma_model& d) { d.fail_load = 1; },
         "cac0: unable to load CCB DMA map, error = 12\n"},
    };
    for (const row& r : rows) {
        next_case();
        model.add_drive();
        r.arm(model, dma);
        std::string out = attach(r.subsys);
        EXPECT_TRUE(has(out, r.line)) << r.name << ": " << out;
        EXPECT_FALSE(has(out, "ld0 at")) << r.name;
        // The softc outlives a failed attach, so the interrupt handler can still be called on it
        // below.
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->sc_ih, nullptr) << r.name;
        EXPECT_EQ(cac_intr(sc), 0) << r.name;   // claims nothing for a core that never came up
    }
    // A drive whose information is rejected is left out; the others attach.
    next_case();
    // The returned reference is used at once, because adding the next drive can move the elements
    // of the drives vector.
    model.add_drive().info_fails = true;
    model.add_drive();
    std::string out = attach();
    EXPECT_TRUE(has(out, "ld0: CMD_GET_LOG_DRV_INFO failed\n")) << out;
    // The second drive keeps unit 1 and the name ld1: a rejected drive does not shift the numbers
    // of those after it.
    EXPECT_TRUE(has(out, "ld1 at cac0 unit 1: standalone disk or RAID0 array\n")) << out;
}

// Offset 0x104 puts the data off a page boundary. A 65536-byte chunk then covers 0x10104 bytes
// from the start of its first page and touches 17 pages of 4096 instead of 16, which is the entry
// count checked in the list.
TEST_F(cac_fixture, a_whole_drive_written_and_read_back_through_both_register_families) {
    constexpr size_t chunk = 65536;
    struct row {
        const char* name;
        uint32_t subsys;
        size_t offset;
    } rows[] = {{"native, unaligned", SMART2P, 0x104}, {"pci, unaligned", SA4200, 0x104}, {"pci, aligned", SA4200, 0}};
    for (const row& r : rows) {
        next_case();
        model.add_drive(64, 2, 16);        // 2048 sectors, 1 MiB
        attach(r.subsys);
        ASSERT_NE(disk(0), nullptr) << r.name;
        size_t bytes = model.drives[0].media.size();
        std::vector<uint8_t> image(bytes);
        // The byte depends on bits 13 to 20 of the product, and the multiplier is odd, so the
        // pattern repeats only after 2^21 bytes. The drive holds 2^20, so a chunk that lands in
        // another chunk's place changes the checksum.
        for (size_t i = 0; i < bytes; ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        for (size_t off = 0; off < bytes; off += chunk) {
            req& w = io(0, false, static_cast<int>(off / 512), chunk, r.offset, &image[off]);
            ASSERT_TRUE(w.done()) << r.name;
            ASSERT_EQ(w.b.b_error, 0) << r.name;
        }
        EXPECT_EQ(fnv_checksum(model.drives[0].media.data(), bytes), fnv_checksum(image.data(), bytes)) << r.name;
        // The last write's list: drive, size word, command, block, count, its entries.
        const std::vector<uint8_t>& l = model.lists.back().bytes;
        EXPECT_EQ(l[0], 0);
        EXPECT_EQ(l[2] | l[3] << 8, 0x43);
        EXPECT_EQ(l[6], 0x30);
        // The last of the 16 chunks starts at sector 1920, 0x780, stored low byte first as 0x80,
        // 0x07. A swapped byte order would show here, where a small block number in one byte could
        // hide it.
        EXPECT_EQ(l[8] | l[9] << 8, 2048 - 128);
        EXPECT_EQ(l[12] | l[13] << 8, 128);
        EXPECT_EQ(l[14], r.offset != 0 ? 17 : 16) << r.name;
        std::vector<uint8_t> back;
        for (size_t off = 0; off < bytes; off += chunk) {
            req& rd = io(0, true, static_cast<int>(off / 512), chunk, r.offset);
            ASSERT_TRUE(rd.done()) << r.name;
            EXPECT_EQ(rd.b.b_resid, 0);
            // The bytes around the buffer must be unchanged: with an unaligned start, a wrong
            // length in the first or last entry would spill over them.
            EXPECT_TRUE(rd.guards_intact()) << r.name;
            back.insert(back.end(), rd.data, rd.data + chunk);
        }
        EXPECT_EQ(fnv_checksum(back.data(), bytes), fnv_checksum(image.data(), bytes)) << r.name;
        EXPECT_EQ(cac_free_count(sc), 20);
        EXPECT_EQ(dma.loads_live, 1) << r.name;   // the block area only
    }
}

TEST_F(cac_fixture, error_bytes_fail_the_buffer_or_count_soft_errors_once_a_minute) {
    // A fixed starting time keeps the once-a-minute limit under the test's control: it moves only
    // where the test adds seconds.
    mono_time = {1000, 0};
    model.add_drive();
    attach();
    struct row {
        uint8_t error;
        int b_error;
        const char* text;
    } rows[] = {
        {0x04, 5, "ld0: hard error\nld0: invalid request\n"},
        {0x10, 5, "ld0: invalid request\n"},
        {0x14, 5, "ld0: hard error\nld0: invalid request\n"},
        {0x02, 0, "ld0: 1 soft errors; array may be degraded\n"},
        {0x02, 0, ""},                     // within the minute: counted only
    };
    for (const row& r : rows) {
        model.drives[0].error = r.error;
        size_t from = mark();
        req& rd = io(0, true, 0, 4096);
        ASSERT_TRUE(rd.done());
        EXPECT_EQ(rd.b.b_error, r.b_error) << int(r.error);
        // A failed transfer reports all of its 4096 bytes as left over, while a soft error counts
        // as success and leaves none.
        EXPECT_EQ(rd.b.b_resid, r.b_error != 0 ? 4096 : 0);
        std::string out = console_since(from);
        // Only the start is compared, since further text may follow the driver's lines. For the
        // empty row this holds for whatever was printed, so the next check is the one that proves
        // the silence.
        EXPECT_EQ(out.substr(0, strlen(r.text)), r.text) << int(r.error);
        EXPECT_EQ(has(out, "soft error"), r.error == 0x02 && r.text[0] != 0) << out;
    }
    // The drive still answers 0x02 from the last row. Printing restarted the count at zero, so the
    // silent row made 1, this read makes 2, and the read after 61 seconds makes 3 and is reported.
    io(0, true, 0, 512);
    mono_time.tv_sec += 61;
    size_t from = mark();
    io(0, true, 0, 512);
    EXPECT_EQ(console_since(from), "ld0: 3 soft errors; array may be degraded\n");
    EXPECT_EQ(cac_free_count(sc), 20);
}

// One held list fills a FIFO with room for one, so later commands cannot be posted. A buffer then
// waits its turn, whereas a polled command is refused, since its caller wants an answer now.
TEST_F(cac_fixture, with_the_fifo_full_commands_wait_on_the_run_queue_and_are_accepted) {
    model.add_drive();
    attach();
    model.hold = true;
    model.fifo_room = 1;
    req& a = io(0, true, 0, 512);
    size_t sent = model.lists.size();
    req& b = io(0, true, 1, 512);
    req& c = io(0, true, 2, 512);
    // Accepted, not failed: left on the run queue.
    EXPECT_FALSE(b.done());
    EXPECT_FALSE(c.done());
    EXPECT_EQ(model.lists.size(), sent);
    // A polled command meets the full FIFO: -1 at once, its block back.
    int before = cac_free_count(sc);
    uint8_t info[512];
    EXPECT_EQ(cac_cmd(sc, CAC_CMD_GET_CTRL_INFO, info, sizeof info, 0, 0, CAC_CCB_DATA_IN, nullptr), -1);
    EXPECT_EQ(cac_free_count(sc), before);
    // Holding must end before the release, or b's own completion would be held as well and c would
    // never be posted.
    model.hold = false;
    model.release();                       // a's completion posts b, whose completion posts c
    for (req* r : {&a, &b, &c}) {
        ASSERT_TRUE(r->done());
        EXPECT_EQ(r->b.b_error, 0);
    }
    EXPECT_EQ(memcmp(c.data, &model.drives[0].media[2 * 512], 512), 0);
    EXPECT_EQ(cac_free_count(sc), 20);
}

TEST_F(cac_fixture, a_request_finding_no_block_waits_for_one_without_failing) {
    model.add_drive();
    model.add_drive();
    attach();
    // Draining the pool by hand leaves the disks with room in their own queues but no block to
    // build a command in.
    std::vector<cac_ccb*> taken;
    while (cac_ccb* c = cac_ccb_alloc(sc, 1)) taken.push_back(c);
    ASSERT_EQ(taken.size(), 20u);
    req& a = io(0, true, 0, 512);
    req& b = io(1, false, 3, 512);
    req& c = io(0, true, 1, 512);
    for (req* r : {&a, &b, &c}) EXPECT_FALSE(r->done());
    // With completions held, the one block freed below stays with a, so exactly one new list can
    // be seen. Otherwise it would pass on to b and c at once.
    model.hold = true;
    size_t sent = model.lists.size();
    cac_ccb_free(sc, taken.back());        // one block: the first waiter in order takes it
    taken.pop_back();
    ASSERT_EQ(model.lists.size(), sent + 1);
    EXPECT_EQ(model.lists.back().bytes[8], 0);   // a's block number
    EXPECT_FALSE(b.done());
    model.hold = false;
    model.release();                       // a's block passes to b, then to c
    for (cac_ccb* t : taken) cac_ccb_free(sc, t);
    for (req* r : {&a, &b, &c}) {
        ASSERT_TRUE(r->done());
        EXPECT_EQ(r->b.b_error, 0);
    }
    EXPECT_EQ(memcmp(c.data, &model.drives[0].media[512], 512), 0);
    EXPECT_EQ(cac_free_count(sc), 20);
}

// A completion value comes back from the board and is turned into a block address, so it has to be
// checked for range, for alignment to a block and for a block that is really posted before it is
// used.
TEST_F(cac_fixture, hostile_completion_values_are_reported_and_dropped) {
    for (bool pci_family : {true, false}) {
        next_case();
        model.add_drive();
        attach(pci_family ? SA4200 : SMART2P);
        model.hold = true;
        req& a = io(0, true, 0, 512);
        ASSERT_EQ(model.held.size(), 1u);
        uint32_t posted = model.held.front();
        uint32_t area = sc->sc_ccbs_paddr;
        // Blocks are 304 bytes apart and there are 20, so the last starts at area + 304 * 19. Only
        // one is posted: if it happens to be the last, the first one is free and serves instead.
        uint32_t free_block = area + 304 * 19 == posted ? area : area + 304 * 19;
        struct row {
            uint32_t v;
            const char* text;
        } rows[] = {
            {area - 304, "cac0: completion names no command list: "},
            {area + 6080, "cac0: completion names no command list: "},
            {area + 300, "cac0: completion names no command list: "},   // off a block boundary
            {area + 0x7fffffe0u, "cac0: completion names no command list: "},
            {free_block, "cac0: completion of a command list not posted: "},
        };
        for (const row& r : rows) {
            size_t from = mark();
            model.complete_raw(r.v);
            EXPECT_EQ(console_since(from), hex_line(r.text, r.v)) << pci_family;
            EXPECT_FALSE(a.done());
        }
        // Only a's block is out: none of the bad values freed it or put the free block on the list
        // a second time.
        EXPECT_EQ(cac_free_count(sc), 19);
        // A failure bit is reported, and the block still ends.
        size_t from = mark();
        // The raw value takes the place of the model's own completion, which is dropped here so
        // that it cannot end the block a second time later on.
        model.held.clear();
        // Bit 1 lies below the alignment of a block address, so it has to be stripped before the
        // look-up, or the value would name no block and a would never end.
        model.complete_raw(posted | 0x2);
        EXPECT_EQ(console_since(from), hex_line("cac0: failed command list returned: ", posted | 0x2));
        ASSERT_TRUE(a.done());
        // The same block again: no second completion.
        from = mark();
        model.complete_raw(posted);
        EXPECT_EQ(console_since(from), hex_line("cac0: completion of a command list not posted: ", posted));
        EXPECT_EQ(cac_free_count(sc), 20);
        model.hold = false;
        req& again = io(0, true, 5, 1024);
        ASSERT_TRUE(again.done());
        EXPECT_EQ(again.b.b_error, 0);
        EXPECT_EQ(memcmp(again.data, &model.drives[0].media[5 * 512], 1024), 0);
    }
}

TEST_F(cac_fixture, an_empty_completion_fifo_gives_no_block_and_is_not_popped) {
    model.add_drive();
    attach();
    // Attaching has already popped completions of its own, so the count is compared with its value
    // here and not with zero.
    int pops = model.pops;
    spl_guard s(IPL_BIO);
    EXPECT_EQ(sc->sc_cl.cl_completed(sc), nullptr);
    EXPECT_EQ(model.pops, pops);
}

// Each value points 4 bytes into the first block, so it names no block and is dropped. Without a
// limit on the completions taken per interrupt, a board that keeps supplying such values would
// hold the CPU in the handler.
TEST_F(cac_fixture, a_completion_fifo_that_never_empties_ends_each_interrupt) {
    model.add_drive();
    attach();
    for (int i = 0; i < 1000; ++i) model.complete_raw(sc->sc_ccbs_paddr + 4);
    EXPECT_LT(model.waiting(), 1000u);     // the interrupt took some, within its bound
    hosted::console_clear();
    while (model.waiting() != 0) model.interrupt();
    req& rd = io(0, true, 0, 512);
    ASSERT_TRUE(rd.done());
    EXPECT_EQ(rd.b.b_error, 0);
}

// After a time-out the controller still has the block's address. Were the block freed at once,
// another command could take it, and the late completion would end that command instead. The
// result 16 thus means sent but unanswered, unlike the -1 for a command that was never posted.
TEST_F(cac_fixture, a_polled_time_out_keeps_the_block_until_the_late_completion_frees_it) {
    model.add_drive();
    attach();
    model.hold = true;
    size_t from = mark();
    uint8_t info[512];
    EXPECT_EQ(cac_cmd(sc, CAC_CMD_GET_CTRL_INFO, info, sizeof info, 0, 0, CAC_CCB_DATA_IN, nullptr), 16);
    EXPECT_EQ(console_since(from), "cac0: timeout\n");
    EXPECT_EQ(cac_free_count(sc), 19);     // still in the controller
    EXPECT_EQ(dma.loads_live, 1);          // its data given back
    model.hold = false;
    from = mark();
    model.release();                       // the late answer ends nothing a second time
    EXPECT_EQ(console_since(from), "");
    EXPECT_EQ(cac_free_count(sc), 20);
    req& rd = io(0, true, 1, 512);
    ASSERT_TRUE(rd.done());
    EXPECT_EQ(rd.b.b_error, 0);
    EXPECT_EQ(memcmp(rd.data, &model.drives[0].media[512], 512), 0);
}

// The two requests differ in who holds the block. The posted one is in the controller, so its
// buffer ends but its block stays out; the queued one never left the driver, so its block comes
// back at once. That gives 19 free, not 18.
TEST_F(cac_fixture, commands_unanswered_for_60_s_end_with_5_from_the_sweep) {
    model.add_drive();
    attach();
    model.hold = true;
    model.fifo_room = 1;
    req& posted = io(0, true, 0, 512);
    req& queued = io(0, true, 1, 512);     // behind it on the run queue
    hosted::clock_tick(55 * hz);
    EXPECT_FALSE(posted.done());
    size_t from = mark();
    // This makes 65 seconds in all, past the 60-second limit that the first 55 stayed under.
    hosted::clock_tick(10 * hz);
    ASSERT_TRUE(posted.done());
    ASSERT_TRUE(queued.done());
    EXPECT_EQ(posted.b.b_error, 5);
    EXPECT_EQ(queued.b.b_error, 5);
    std::string out = console_since(from);
    EXPECT_TRUE(has(out, "ld0: command timed out\nld0d: error reading fsbn 1\n")) << out;
    EXPECT_TRUE(has(out, "ld0: command timed out\nld0d: error reading fsbn 0\n")) << out;
    EXPECT_EQ(cac_free_count(sc), 19);     // the posted one waits for the controller
    model.hold = false;
    model.fifo_room = 1000;
    from = mark();
    model.release();
    EXPECT_EQ(console_since(from), "");
    EXPECT_EQ(cac_free_count(sc), 20);
    req& rd = io(0, true, 2, 512);
    ASSERT_TRUE(rd.done());
    EXPECT_EQ(rd.b.b_error, 0);
    // A lost completion: the block never comes back, the buffer still ends.
    model.hold = true;
    req& lost = io(0, true, 3, 512);
    // No completion can follow now, so only the sweep can end this buffer.
    model.lose();
    hosted::clock_tick(66 * hz);
    ASSERT_TRUE(lost.done());
    EXPECT_EQ(lost.b.b_error, 5);
}

TEST_F(cac_fixture, dumps_are_polled_writes_and_shutdown_flushes_every_controller) {
    model.add_drive();
    attach();
    std::vector<uint8_t> data(8 * 512, 0x5a);
    ld_softc* ld = &disk(0)->sc_ld;
    // Eight sectors from sector 16 on fill media bytes 8192 to 12287, which the next line
    // compares.
    EXPECT_EQ(ld->dump(ld, data.data(), 16, 8), 0);
    EXPECT_EQ(memcmp(&model.drives[0].media[16 * 512], data.data(), data.size()), 0);
    // A dump's list carries 0x31 in its command byte, where the ordinary writes checked earlier
    // carry 0x30.
    EXPECT_EQ(model.lists.back().bytes[6], 0x31);
    model.drives[0].error = 0x04;
    EXPECT_EQ(ld->dump(ld, data.data(), 16, 8), 5);
    // No controller is passed, so the function has to find the attached ones itself.
    cac_shutdown(nullptr);
    EXPECT_EQ(model.lists.back().bytes[6], 0xc2);
    ASSERT_EQ(model.last_flush.size(), 512u);
    EXPECT_EQ(model.last_flush[0], 1);
    // The whole 512-byte buffer goes to the controller, so the bytes after the first must be
    // cleared and not left with stale memory.
    for (size_t i = 1; i < 512; ++i) ASSERT_EQ(model.last_flush[i], 0);
    EXPECT_EQ(cac_free_count(sc), 20);
}

}  // namespace
}  // namespace cactest
