// The interrupt handler on the chip model: reselections routed by the switches and by the
// driver, the free area's room, save-data-pointer disconnects with the three kinds of FIFO
// count, synchronous and wide negotiation, hostile message lengths, tags and reselections
// that match no command, unexpected disconnects, DMA errors and bus resets.
#include "tests/host/dev/storage/siop_fixture.h"

#include "core/autoconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/storage/siopreg.h"
#include "sys/scsiio.h"

using namespace sioptest;

namespace {

// Bit 0x02 announces tagged queueing, 0x10 synchronous and 0x20 16-bit wide transfers; the tests
// below also use 0x12 and 0x22.
constexpr uint8_t TAGGED = 0x02, SYNC_WIDE_TAGGED = 0x32;   // INQUIRY byte 7

struct siop_intr_test : siop_fixture {
    // Disks are added before the attach so that the probe finds them. Clearing cold afterwards
    // makes later commands run by interrupts instead of polling. The function returns void because
    // ASSERT_NE needs that.
    void ready(uint16_t product, std::initializer_list<int> disks, uint8_t flags3 = TAGGED, uint8_t rev = 0) {
        for (int t : disks) chip.disk(t, 4096, flags3);
        ASSERT_NE(attach(product, rev), nullptr);
        (void)probe();
        cold = 0;
    }
    scsipi_periph* periph(int t, int l = 0) { return scsipi_lookup_periph(&sc->sc_chan, t, l); }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        // The i >> 8 term keeps the pattern from repeating every 256 bytes, so data shifted by a
        // multiple of 256 still shows. With seed 5, byte 0 is 5 and byte 256 is 4.
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed ^ (i * 13 + (i >> 8)));
        return v;
    }
    // The disk image's bytes of blocks [lba, lba + n).
    std::vector<uint8_t> image(int t, uint32_t lba, uint32_t blocks, int lun = 0) {
        auto& im = chip.units.unit(t, lun).image;
        // Blocks are 512 bytes: lba 40 and 8 blocks give bytes 20480 up to 24576. The range has to
        // lie inside the image.
        return {im.begin() + lba * 512, im.begin() + (lba + blocks) * 512};
    }
    // Runs one command to its end with no retries, so a first failure reaches the test. Unlike
    // start, the caller has to pass the data direction in flags.
    int command(scsipi_periph* p, const std::vector<uint8_t>& cdb, void* data, int len, uint32_t flags) {
        return scsipi_command(p, cdb.data(), static_cast<int>(cdb.size()), data, len, 0, 5000, nullptr, flags);
    }
    // The console lines printed while fn ran.
    std::string during(const std::function<void()>& fn) {
        size_t at = hosted::console_text().size();
        fn();
        return console_since(at);
    }
};

// Four reads wait disconnected at once, three tagged on target 0 and one untagged on target 1, and
// are then let go together. Each has its own buffer and blocks, so a reselection matched to the
// wrong command shows up as wrong data.
TEST_F(siop_intr_test, reselections_through_the_switches_find_their_commands_in_any_order) {
    chip.disk(1, 4096, 0);                 // target 1 answers untagged only...
    ready(0x0012, {0});
    chip.behaviour[0].disconnect = chip.behaviour[1].disconnect = true;
    chip.behaviour[0].hold_reselection = chip.behaviour[1].hold_reselection = true;
    // Target 0's commands come back in the reverse of their start order, so a driver or program
    // that assumed first in, first out would fail here.
    chip.behaviour[0].reselect_newest_first = true;
    for (int t : {0, 1}) {
        auto& u = chip.units.unit(t, 0).image;
        // The seed differs by target (1 and 2), which makes data from the wrong disk visible as
        // well.
        std::vector<uint8_t> d = pattern(u.size(), static_cast<uint8_t>(t + 1));
        std::copy(d.begin(), d.end(), u.begin());
    }
    std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(4096));
    std::vector<scsipi_xfer*> xs;
    for (int i = 0; i < 3; ++i) xs.push_back(start(periph(0), rw10(false, 8 * i, 8), bufs[i].data(), 4096));
    scsipi_periph* u1 = unit(1, 1);        // ...as does its second unit
    chip.units.unit(1, 1).make_disk(64);
    xs.push_back(start(periph(1), rw10(false, 40, 8), bufs[3].data(), 4096));
    // Checked before the release: without the hold the commands could already be finished, and the
    // order of reselection would not be tested.
    EXPECT_EQ(chip.record[0].waiting.size(), 3u) << "all three disconnected";
    EXPECT_EQ(chip.record[1].waiting.size(), 1u);
    for (scsipi_xfer* x : xs) EXPECT_FALSE(x->status & XFER_DONE);
    chip.release_reselection();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(xs[i]->error, XERR_NONE) << i;
        EXPECT_EQ(bufs[i], image(0, 8 * i, 8)) << i;
    }
    EXPECT_EQ(xs[3]->error, XERR_NONE);
    EXPECT_EQ(bufs[3], image(1, 40, 8));
    // A zero count shows that the chip's program found the target, unit and tag by itself; the
    // right data alone would not, as the driver can route a reselection too.
    EXPECT_EQ(chip.ints[SIOP_INT_NO_LUN], 0) << "no reselection needed the driver";
    EXPECT_EQ(chip.record[0].reselections, 3);
    (void)u1;
    while (!started.empty()) put(started.back());
}

TEST_F(siop_intr_test, a_unit_without_a_switch_entry_is_routed_by_the_driver) {
    ready(0x0012, {0});
    // Made after the probe, so autoconfiguration knows nothing of this unit and sets no transfer
    // mode for it.
    chip.units.unit(0, 1).make_disk(64);
    chip.behaviour[0].disconnect = true;
    scsipi_periph* p = unit(0, 1);         // never given a transfer mode: no switch entry
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(command(p, rw10(false, 3, 1), buf.data(), 512, XFER_DATA_IN), 0);
    // The zero word means the unit has no entry in the target's LUN switch. The program then stops
    // with SIOP_INT_NO_LUN, and the driver resumes the command from its own tables.
    EXPECT_EQ(sc->target_table[0]->lun_table[1]->entry_word, 0u);
    EXPECT_EQ(chip.ints[SIOP_INT_NO_LUN], 1);
    EXPECT_EQ(buf, image(0, 3, 1, 1));
}

// LUN switches are taken from the low end of the script's free area and tag switches from the high
// end, so the room left is what lies between free_low and free_high. Eight tagged targets have to
// fit both kinds without the two ends meeting.
TEST_F(siop_intr_test, the_free_area_holds_eight_lun_and_eight_tag_switches) {
    // A wide chip with its program in host memory: 1024 words of script memory.
    ready(0x0003, {0, 1, 2, 3, 4, 5, 6, 8});
    ASSERT_FALSE(sc->chip_features & SF_RAM);
    // Eight tag switches bring the top down from word 1024.
    EXPECT_EQ(sc->free_high, 1024u - 8 * SIOP_TAGSW_WORDS);
    // For each of the eight targets the bottom rises by one LUN switch and two words for its
    // unit's entry, starting at word 360. The last term is a switch the probe took for a target
    // that did not answer and then kept for reuse.
    EXPECT_EQ(sc->free_low, 360u + 8 * (SIOP_LUNSW_WORDS + 2) + SIOP_LUNSW_WORDS) << "plus the probe's reused one";
    for (int t : {0, 1, 2, 3, 4, 5, 6, 8}) {
        ASSERT_NE(sc->target_table[t], nullptr) << t;
        // A nonzero word shows the unit really got its entry; had the room run out it would be 0
        // and the driver would route its reselections.
        EXPECT_NE(sc->target_table[t]->lun_table[0]->entry_word, 0u) << t;
        chip.behaviour[t].disconnect = true;
    }
    std::vector<uint8_t> buf(512);
    for (int t : {0, 1, 2, 3, 4, 5, 6, 8}) EXPECT_EQ(command(periph(t), rw10(false, 1, 1), buf.data(), 512, XFER_DATA_IN), 0);
    // The reads above all disconnected, so zero here shows the entries work and not just that they
    // were counted.
    EXPECT_EQ(chip.ints[SIOP_INT_NO_LUN], 0);
}

// Shows the fallback for a switch with another one behind it: entries are added at a switch's end,
// so one in the middle of the used area has no room for them. Commands still finish, at the price
// of one driver interrupt per reselection.
TEST_F(siop_intr_test, a_reused_switch_does_not_grow_and_its_units_are_routed_by_the_driver) {
    ready(0x0012, {0});
    // Holding the chip in this selection lets the next two commands take their switches in a known
    // order before either one runs.
    chip.behaviour[0].stall_selection = true;
    chip.disk(2, 64);
    chip.behaviour[2].disconnect = true;
    // While the chip is held in a selection: a command to absent target 1 gets the next
    // switch, one to target 3 the switch after it.
    scsipi_xfer* held = start(periph(0), {SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    scsipi_xfer* absent = start(unit(1, 0), {SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    chip.disk(3, 64);
    scsipi_xfer* other = start(unit(3, 0), {SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    // Noted before the release, because the selection timeout frees target 1's record and its
    // pointer goes back to null.
    uint32_t first_of_1 = sc->target_table[1]->lun_switch->first_word;
    chip.release();
    EXPECT_EQ(absent->error, XERR_SELTIMEOUT);
    EXPECT_EQ(sc->target_table[1], nullptr) << "released with its switch";
    EXPECT_EQ(other->error, XERR_NONE);
    // Target 2 takes target 1's old switch: not the last one, so it cannot grow.
    std::vector<uint8_t> buf(512);
    scsipi_periph* p2 = unit(2, 0);
    EXPECT_EQ(command(p2, {SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, nullptr, 0, 0), 0);
    EXPECT_EQ(sc->target_table[2]->lun_switch->first_word, first_of_1);
    // Setting the mode is the moment a unit would normally get its switch entry; here the word has
    // to stay 0.
    scsipi_set_xfer_mode(&sc->sc_chan, 2, 0);
    EXPECT_EQ(sc->target_table[2]->lun_table[0]->entry_word, 0u);
    // Counted after TEST UNIT READY, from which target 2 may have disconnected too, so that the
    // check below sees the read's reselection alone.
    int routed = chip.ints[SIOP_INT_NO_LUN];
    EXPECT_EQ(command(p2, rw10(false, 5, 1), buf.data(), 512, XFER_DATA_IN), 0);
    EXPECT_EQ(chip.ints[SIOP_INT_NO_LUN], routed + 1);
    EXPECT_EQ(buf, image(2, 5, 1));
    for (scsipi_xfer* x : {held, absent, other}) put(x);
}

// When a target disconnects during a write, the chip has fetched bytes that never reached the bus.
// The driver has to count them in the FIFO and the output latches and move the saved address back
// by that much. An error of one byte would shift the rest of the data.
TEST_F(siop_intr_test, save_data_pointer_disconnects_resume_at_the_exact_byte_for_each_fifo_kind) {
    struct fifo_case {
        const char* name;
        uint16_t product;
        uint8_t rev;
        uint8_t flags3;
        uint32_t fifo;
        // A set flag stands for one more byte still in the chip. The first case therefore holds 5
        // + 1 + 1 = 7 bytes, the wide one 77 + 4 = 81.
        bool olf, orf, olf1, orf1;         // SSTAT0 and, for a wide target, SSTAT2
    };
    const fifo_case cases[] = {
        {"7-bit FIFO counter", 0x0001, 0, TAGGED, 5, true, true, false, false},
        {"10-bit FIFO counter", 0x000f, 2, TAGGED, 300, true, false, false, false},
        // This chip lets only wide targets disconnect.
        {"FIFO count register, wide", 0x0020, 0, 0x22, 77, true, true, true, true},
        {"nothing held", 0x0012, 0, TAGGED, 0, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        ready(c.product, {0}, c.flags3, c.rev);
        // The SSTAT2 flags count only for a wide target, so the width is made sure of before the
        // data is judged.
        ASSERT_EQ((sc->target_table[0]->flags & TARF_ISWIDE) != 0, c.flags3 == 0x22);
        // Pages are kept as separate entries. The buffer starts at page offset 4089, so 65536
        // bytes make 7, then fifteen times 4096, then 4089: 17 entries in all. Byte 5000 lies in
        // the entry for bytes 4103 to 8198, well away from its ends.
        dma.split_pages = true;
        chip.behaviour[0].disconnect_after = 5000;   // in the second of 17 data entries
        chip.fifo_bytes = c.fifo;
        chip.sstat0_olf = c.olf;
        chip.sstat0_orf = c.orf;
        chip.sstat2_olf = c.olf1;
        chip.sstat2_orf = c.orf1;
        // The spare 8192 bytes cover the rounding up to a page (at most 4095) and the offset of
        // 4089.
        std::vector<uint8_t> space(65536 + 8192);
        uint8_t* buf = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(space.data()) + 4095) & ~uintptr_t{4095}) + 4089;
        std::vector<uint8_t> data = pattern(65536, static_cast<uint8_t>(c.fifo));
        memcpy(buf, data.data(), data.size());
        EXPECT_EQ(command(periph(0), rw10(true, 16, 128), buf, 65536, XFER_DATA_OUT), 0);
        EXPECT_EQ(image(0, 16, 128), data) << "no byte lost or sent twice";
        // Exactly one disconnect and one reselection, so the data check above really covers a
        // single resume in mid-transfer.
        EXPECT_EQ(chip.record[0].reselections, 1);
        EXPECT_EQ(chip.ints[SIOP_INT_DISCONNECT_SDP], 1);
        // And reading: the same disconnect, no FIFO in that direction.
        memset(buf, 0, 65536);
        EXPECT_EQ(command(periph(0), rw10(false, 16, 128), buf, 65536, XFER_DATA_IN), 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buf));
    }
}

// Feeds the save-data-pointer interrupt directly with counts of finished data entries at the edges
// of the table. The command used is idle, hence the line about an invalid status in each case; the
// table is adjusted all the same.
TEST_F(siop_intr_test, disconnect_offsets_0_17_and_18) {
    ready(0x0012, {0});
    siop_cmd* cmd = &sc->cmd_blocks.first->cmds[5];
    auto fill = [&] {
        // The count is the index plus one, so after a move each entry still tells where it came
        // from.
        for (int i = 0; i < SIOP_NDATA; ++i) cmd->table->data[i] = {static_cast<uint32_t>(i + 1), 0x1000u * (i + 1)};
    };
    struct offset_case {
        int n;
        const char* line;
        bool reset;
        uint32_t first_count;              // data[0].count afterwards
    };
    const offset_case cases[] = {
        {0, "", false, 1},
        {17, "", false, 0},                // everything done: nothing more may move
        {18, "siop0: bad offset for disconnect (18)\nsiop0: scsi bus reset\n", true, 1},
    };
    for (const auto& c : cases) {
        fill();
        // The program reports in this register how many data entries are finished: 0 leaves the
        // table as it is, 17 clears it, and 18 lies beyond it and leads to a bus reset with the
        // table untouched.
        chip.set_reg(SIOP_SCRATCHA1, static_cast<uint8_t>(c.n));
        int resets = chip.bus_resets;
        std::string out = during([&] {
            chip.inject_script_interrupt(SIOP_INT_DISCONNECT_SDP, cmd->dsa, sc->script_bus_addr + 0x388);
        });
        EXPECT_EQ(out, std::string("siop0: command with invalid status (IRQ code 0xff04 current status 0) !\n") + c.line)
            << c.n;
        EXPECT_EQ(chip.bus_resets, resets + (c.reset ? 1 : 0)) << c.n;
        EXPECT_EQ(cmd->table->data[0].count, c.first_count) << c.n;
        if (c.n == 17) {
            for (int i = 0; i < SIOP_NDATA; ++i) EXPECT_EQ(cmd->table->data[i].count, 0u) << i;
        }
    }
    // A real one, a few entries in: what remains moves to the front, the rest moves nothing.
    fill();
    chip.set_reg(SIOP_SCRATCHA1, 3);
    (void)during([&] { chip.inject_script_interrupt(SIOP_INT_DISCONNECT_SDP, cmd->dsa, sc->script_bus_addr + 0x388); });
    // Three entries are done, so old entry 3 (count 4) is now first and old entry 16 (count 17)
    // sits at 13. Entries 14 to 16 must be zero, or the tail would be moved twice.
    EXPECT_EQ(cmd->table->data[0].count, 4u);
    EXPECT_EQ(cmd->table->data[13].count, 17u);
    for (int i = 14; i < SIOP_NDATA; ++i) EXPECT_EQ(cmd->table->data[i].count, 0u) << i;
}

// One row per way a negotiation can end: the target's scripted answers, then what both sides must
// hold afterwards. A -1 appears where the row does not depend on that value, and `initiate` is a
// message the target sends unasked.
struct neg_case {
    const char* name;
    uint8_t flags3;
    answer wdtr, sdtr;
    int wdtr_width, sdtr_period, sdtr_offset;
    std::vector<uint8_t> initiate;
    bool wide;
    int period, offset;                    // agreed
    uint8_t scntl3, sxfer;                 // the target's timing in its select word
    const char* line;                      // printed by the driver, or ""
    bool rejected;                         // we sent MESSAGE REJECT
};

// Negotiation happens during the probe, so each row sets the behaviour first and then attaches a
// fresh chip. In SCNTL3, 0x08 is set for wide and 0x80 for the fast factors: wide with factor 10
// gives 0x9f, narrow with factor 12 gives 0xb7, narrow with factor 25 gives 0x57. A request from
// the target is clamped (8 and 40 become 10 and 31), but an answer to our own offer that breaks
// the limits is rejected.
TEST_F(siop_intr_test, sync_and_wide_negotiation_by_the_targets_answers) {
    // The 895a: 62.5 ns clock (factors 10-25), offsets to 31, SCNTL3 0x07 asynchronous.
    const neg_case cases[] = {
        {"wide then fast sync", SYNC_WIDE_TAGGED, answer::accept, answer::accept, 1, 10, 31, {}, true, 10, 31,
         0x07 | 0x08 | 0x10 | 0x80, 31, "", false},
        {"sync at the slowest factor", 0x12, answer::accept, answer::accept, -1, 25, 8, {}, false, 25, 8,
         0x07 | 0x50, 8, "", false},
        {"width 2 refused: narrow and asynchronous", SYNC_WIDE_TAGGED, answer::accept, answer::accept, 2, -1, -1, {},
         false, 0, 0, 0x07, 0, "siop0: rejecting invalid wide negotiation from target 0 (2)\n", true},
        {"wide refused, then sync", SYNC_WIDE_TAGGED, answer::reject, answer::accept, -1, 12, 16, {}, false, 12, 16,
         0x07 | 0x30 | 0x80, 16, "", false},
        {"a factor below the clock's", 0x12, answer::accept, answer::accept, -1, 9, 8, {}, false, 0, 0, 0x07, 0, "",
         true},
        {"an offset beyond the chip's", 0x12, answer::accept, answer::accept, -1, 12, 40, {}, false, 0, 0, 0x07, 0, "",
         true},
        {"sync refused", 0x12, answer::accept, answer::reject, -1, -1, -1, {}, false, 0, 0, 0x07, 0, "", false},
        {"both ignored", SYNC_WIDE_TAGGED, answer::ignore, answer::ignore, -1, -1, -1, {}, false, 0, 0, 0x07, 0, "",
         false},
        {"the target asks: clamped to the chip", TAGGED, answer::accept, answer::accept, -1, -1, -1,
         {0x01, 0x03, 0x01, 8, 40}, false, 10, 31, 0x07 | 0x10 | 0x80, 31, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.behaviour[0].wdtr = c.wdtr;
        chip.behaviour[0].sdtr = c.sdtr;
        chip.behaviour[0].wdtr_width = c.wdtr_width;
        chip.behaviour[0].sdtr_period = c.sdtr_period;
        chip.behaviour[0].sdtr_offset = c.sdtr_offset;
        chip.behaviour[0].initiate = c.initiate;
        chip.disk(0, 4096, c.flags3);
        ASSERT_NE(attach(0x0012), nullptr);
        std::string out = probe();
        siop_target* t = sc->target_table[0];
        ASSERT_NE(t, nullptr);
        // Refused and ignored offers have to end in NEG_DONE too; a target left in between would
        // negotiate again or wait for an answer that does not come.
        EXPECT_EQ(t->neg_state, NEG_DONE) << out;
        EXPECT_EQ((t->flags & TARF_ISWIDE) != 0, c.wide);
        EXPECT_EQ(t->period, c.period);
        EXPECT_EQ(t->offset, c.offset);
        EXPECT_EQ(siop_select_scntl3(t->select_word), c.scntl3) << std::hex << t->select_word;
        EXPECT_EQ(siop_select_sxfer(t->select_word), c.sxfer);
        if (*c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        bool rejected = false;
        // A rejection is a message of the single byte 0x07; comparing whole messages avoids
        // mistaking an argument byte for it.
        for (const auto& m : chip.record[0].msg_out)
            if (m == std::vector<uint8_t>{0x07}) rejected = true;
        EXPECT_EQ(rejected, c.rejected);
        scsipi_periph* p = periph(0);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->flags & PF_MODE_VALID) << "the transfer mode was reported";
        // The framework keeps what the unit's INQUIRY allows of what was reported.
        EXPECT_EQ((p->mode & CAP_SYNC) != 0, c.period != 0 && (c.flags3 & 0x10));
        EXPECT_EQ((p->mode & CAP_WIDE16) != 0, c.wide);
        // The agreed timing is what the chip runs data phases with, after a reselection too.
        chip.behaviour[0].disconnect = true;
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(command(p, rw10(false, 2, 1), buf.data(), 512, XFER_DATA_IN), 0);
        EXPECT_EQ(chip.reg(SIOP_SCNTL3), c.scntl3);
        EXPECT_EQ(chip.reg(SIOP_SXFER), c.sxfer);
    }
}

// The chip clock fixes which period factors exist. Both ends of each range are tried, values just
// outside them, and factor 30 on the 53c875, which lies between 12 and 50 but has no row in the
// timing table and is rejected as well.
TEST_F(siop_intr_test, sync_limits_follow_the_chip_clock) {
    // Clocks of 25, 12.5 and 6.25 ns: the factors each allows and the largest offset.
    struct limit_case {
        const char* name;
        uint16_t product;
        uint8_t rev;
        int min_factor, max_factor, max_offset;
        int answer_period, answer_offset;  // the target's reply to our SDTR
        int period, offset;                // agreed: 0, 0 when we rejected it
    };
    const limit_case cases[] = {
        {"53c810 at its fastest", 0x0001, 0, 25, 75, 8, 25, 8, 25, 8},
        {"53c810 at its slowest", 0x0001, 0, 25, 75, 8, 75, 4, 75, 4},
        {"53c810 below its clock", 0x0001, 0, 25, 75, 8, 12, 8, 0, 0},
        {"53c810 above its slowest", 0x0001, 0, 25, 75, 8, 76, 8, 0, 0},
        {"53c810 beyond its offset", 0x0001, 0, 25, 75, 8, 25, 9, 0, 0},
        {"53c875 at its fastest", 0x000f, 2, 12, 50, 16, 12, 16, 12, 16},
        {"53c875 between rows", 0x000f, 2, 12, 50, 16, 30, 16, 0, 0},
        {"53c875 below its clock", 0x000f, 2, 12, 50, 16, 11, 16, 0, 0},
        {"53c895a at its fastest", 0x0012, 0, 10, 25, 31, 10, 31, 10, 31},
        {"53c895a above its slowest", 0x0012, 0, 10, 25, 31, 26, 31, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.behaviour[0].sdtr_period = c.answer_period;
        chip.behaviour[0].sdtr_offset = c.answer_offset;
        // A narrow target gets no wide offer first, so the synchronous offer is the one
        // negotiation in play.
        chip.disk(0, 4096, 0x12);          // synchronous, tagged, narrow
        ASSERT_NE(attach(c.product, c.rev), nullptr);
        EXPECT_EQ(sc->sync_factor_min, c.min_factor);
        EXPECT_EQ(sc->sync_factor_max, c.max_factor);
        (void)probe();
        siop_target* t = sc->target_table[0];
        ASSERT_NE(t, nullptr);
        const std::vector<uint8_t> offer{0x01, 0x03, 0x01, static_cast<uint8_t>(c.min_factor),
                                         static_cast<uint8_t>(c.max_offset)};
        bool offered = false, rejected = false;
        for (const auto& m : chip.record[0].msg_out) {
            // The offer follows the identify and tag bytes in the same message, so the tail is
            // compared. The size test has to come first, or the subtraction would run before the
            // start of a shorter message.
            if (m.size() >= offer.size() && std::equal(offer.begin(), offer.end(), m.end() - offer.size())) offered = true;
            if (m == std::vector<uint8_t>{0x07}) rejected = true;
        }
        EXPECT_TRUE(offered) << "our SDTR offers the clock's fastest factor and the chip's offset";
        EXPECT_EQ(t->neg_state, NEG_DONE);
        EXPECT_EQ(t->period, c.period);
        EXPECT_EQ(t->offset, c.offset);
        EXPECT_EQ(rejected, c.period == 0) << "a reply outside the limits is rejected";
        // After a rejection the offset is 0, which is asynchronous.
        EXPECT_EQ(siop_select_sxfer(t->select_word), c.offset);
        // The data phase runs with what was agreed.
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(command(periph(0), rw10(false, 2, 1), buf.data(), 512, XFER_DATA_IN), 0);
        EXPECT_EQ(buf, image(0, 2, 1));
        EXPECT_EQ(chip.reg(SIOP_SXFER), c.offset);
    }
}

// The length byte comes from the target, so the driver must check it before using it to receive
// the rest. A message that is too long has to be dropped, refused with 0x07, and leave the command
// able to finish its read.
TEST_F(siop_intr_test, extended_messages_of_lengths_the_buffer_cannot_hold_are_refused) {
    struct ext_case {
        const char* name;
        std::vector<uint8_t> msg;
        const char* line;
    };
    std::vector<uint8_t> len0{0x01, 0x00, 0x05};
    // A length byte of 0 means 256 bytes: the code and 255 arguments. The console still prints the
    // raw 0. For length 15 the same count gives the code and 14 arguments.
    len0.resize(3 + 255, 0xaa);            // 256 bytes in all after the length
    std::vector<uint8_t> len15{0x01, 15, 0x05};
    len15.resize(3 + 14, 0xbb);
    std::vector<uint8_t> len20{0x01, 20, 0x05};
    len20.resize(3 + 19, 0xcc);
    const ext_case cases[] = {
        {"length 0", len0, "siop0: extended message too big (0)\n"},
        {"length 1", {0x01, 0x01, 0x05}, ""},
        {"length 15", len15, "siop0: extended message too big (15)\n"},
        {"length 20", len20, "siop0: extended message too big (20)\n"},
        {"an unknown code", {0x01, 0x02, 0x05, 0x00}, ""},
        {"a parallel protocol request", {0x01, 0x06, 0x04, 9, 0, 31, 0, 0x02}, ""},
        {"a WDTR of the wrong length", {0x01, 0x03, 0x03, 0x01, 0x00}, ""},
    };
    ready(0x0012, {0});
    siop_cmd* last = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message arrives after the data, just before the status, so the read's result also
        // shows whether the command went on correctly.
        chip.behaviour[0].msg_before_status = c.msg;
        size_t outs = chip.record[0].msg_out.size();
        std::vector<uint8_t> buf(512);
        std::string out = during([&] { EXPECT_EQ(command(periph(0), rw10(false, 7, 1), buf.data(), 512, XFER_DATA_IN), 0); });
        EXPECT_EQ(out, c.line);
        ASSERT_GT(chip.record[0].msg_out.size(), outs);
        EXPECT_EQ(chip.record[0].msg_out.back(), std::vector<uint8_t>{0x07}) << "MESSAGE REJECT sent";
        EXPECT_EQ(buf, image(0, 7, 1));
        for (siop_cmd_block* b = sc->cmd_blocks.first; b != nullptr; b = siop_cmd_block_list::next(b))
            for (int i = 0; i < SIOP_CMDS_PER_BLOCK; ++i) {
                // Bytes written past the message buffer would damage the table around it, so the
                // addresses stored in each command's table are checked, not just those of the
                // command that ran.
                siop_xfer_table* tb = b->cmds[i].table;
                EXPECT_EQ(tb->status_entry.addr, b->cmds[i].dsa + offsetof(siop_xfer_table, status)) << "a table intact";
                EXPECT_EQ(tb->ext_data_entry.addr, b->cmds[i].dsa + offsetof(siop_xfer_table, msg_in) + 3);
                // `last` is not cleared between cases, so a flag left by an earlier message is
                // still seen at the end.
                if (b->cmds[i].flags & CMDF_DISCARDING) last = &b->cmds[i];
            }
    }
    EXPECT_EQ(last, nullptr) << "no command left dropping a message";
}

// Injects reselections with raw message bytes: 0x80 plus the unit number to identify, then 0x20
// and a tag. Finished and unknown commands must end in an interrupt and one bus reset, since
// resuming from an old switch entry would send the program to a command that is gone.
TEST_F(siop_intr_test, reselections_that_match_no_command_reach_the_driver_and_reset) {
    chip.disk(1, 4096, 0);                 // untagged
    ready(0x0012, {0});
    std::vector<uint8_t> buf(512);
    // Commands have ended on tagged target 0 (tag 1) and untagged target 1.
    EXPECT_EQ(command(periph(0), rw10(false, 1, 1), buf.data(), 512, XFER_DATA_IN), 0);
    EXPECT_EQ(command(periph(1), rw10(false, 1, 1), buf.data(), 512, XFER_DATA_IN), 0);
    struct stale_case {
        const char* name;
        int target;
        std::vector<uint8_t> msgs;
        uint32_t code;                     // the program interrupt that reaches the driver
        const char* line;
    };
    // The interrupt code shows which step failed: the target switch, the LUN switch or the tag
    // switch. Tag 0x40 also checks a number beyond the tag switch's range.
    const stale_case cases[] = {
        {"a finished command's tag", 0, {0x80, 0x20, 0x01}, SIOP_INT_NO_TAG, "siop0: reselect with invalid tag\n"},
        {"a tag never used", 0, {0x80, 0x20, 0x09}, SIOP_INT_NO_TAG, "siop0: reselect with invalid tag\n"},
        {"a tag above 15", 0, {0x80, 0x20, 0x40}, SIOP_INT_NO_TAG, "siop0: reselect with invalid tag\n"},
        // The tag switch's entry for untagged commands holds none.
        {"no tag on a tagged unit", 0, {0x80}, SIOP_INT_NO_TAG, "siop0: reselect with invalid tag\n"},
        {"a finished untagged command", 1, {0x80}, SIOP_INT_NO_LUN,
         "siop0: target 1 lun 0 tag 0 reselect without command\n"},
        {"a unit not known", 1, {0x83}, SIOP_INT_NO_LUN, "siop0: target 1 reselect with invalid lun 3\n"},
        {"a target not known", 5, {0x80}, SIOP_INT_NO_TARGET, "siop0: reselect with invalid target\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = chip.ints[c.code];
        int resets = chip.bus_resets;
        std::string out = during([&] { chip.reselect_raw(c.target, c.msgs); });
        EXPECT_EQ(chip.ints[c.code], before + 1);
        // The reset may print more after the expected line, so the beginning alone is compared.
        EXPECT_EQ(out.substr(0, strlen(c.line)), c.line) << out;
        EXPECT_NE(out.find("siop0: scsi bus reset\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("DMA IRQ"), std::string::npos) << "no jump into nowhere: " << out;
        EXPECT_EQ(chip.bus_resets, resets + 1);
        // The program has to be waiting for a reselection again, or the next case would start from
        // a stopped chip.
        EXPECT_TRUE(chip.waiting_reselect());
    }
    // A unit the switches never held, with a tag above 15: the driver finds nothing.
    scsipi_periph* p = unit(1, 2);
    chip.units.unit(1, 2).make_disk(64);
    // This read makes the driver create its record for unit 2. The lookup then gets as far as the
    // tag and reports 64, instead of stopping at an invalid lun.
    EXPECT_EQ(command(p, rw10(false, 1, 1), buf.data(), 512, XFER_DATA_IN), 0);
    std::string out = during([&] { chip.reselect_raw(1, {0x82, 0x20, 0x40}); });
    EXPECT_EQ(out.find("siop0: target 1 lun 2 tag 64 reselect without command\n"), 0u) << out;
    // Afterwards the disks answer.
    EXPECT_EQ(command(periph(0), rw10(false, 3, 1), buf.data(), 512, XFER_DATA_IN), 0);
    EXPECT_EQ(buf, image(0, 3, 1));
}

// The target answers the tag message with MESSAGE REJECT. The driver has to move the command from
// its tag to the untagged place, or the reselection, which then carries no tag, would find
// nothing.
TEST_F(siop_intr_test, a_refused_tag_turns_the_command_untagged_and_it_completes) {
    ready(0x0012, {0});
    chip.behaviour[0].tags = answer::reject;
    chip.behaviour[0].disconnect = true;
    std::vector<uint8_t> buf(512);
    size_t at = hosted::console_text().size();
    EXPECT_EQ(command(periph(0), rw10(false, 9, 1), buf.data(), 512, XFER_DATA_IN), 0);
    EXPECT_EQ(console_since(at), "");
    EXPECT_EQ(buf, image(0, 9, 1));
    EXPECT_EQ(chip.record[0].commands.back().tag, -1) << "the target holds it untagged";
    EXPECT_EQ(chip.ints[SIOP_INT_NO_LUN], 0) << "reselected through the tag switch's untagged entry";
}

// The target leaves the bus without sending a status. The driver treats this as a check condition,
// so the request after the READ has to be REQUEST SENSE; the command's own result is not judged
// here.
TEST_F(siop_intr_test, an_unexpected_disconnect_reads_as_check_condition_and_sense_is_fetched) {
    ready(0x0012, {0});
    chip.behaviour[0].drop_bus_after_command = true;
    size_t before = chip.record[0].commands.size();
    std::vector<uint8_t> buf(512);
    (void)command(periph(0), rw10(false, 9, 1), buf.data(), 512, XFER_DATA_IN);
    // A fatal check, because the next lines index both commands.
    ASSERT_GE(chip.record[0].commands.size(), before + 2);
    EXPECT_EQ(chip.record[0].commands[before].cdb[0], SCSI_READ_10);
    EXPECT_EQ(chip.record[0].commands[before + 1].cdb[0], SCSI_REQUEST_SENSE);
}

// The target sends 600 bytes for a 36-byte request. Had the table kept entries from an earlier
// transfer, the other 564 bytes would go into that old buffer. The entries past the transfer's own
// have to stop the program instead.
TEST_F(siop_intr_test, data_beyond_the_transfer_stops_the_program_and_reaches_no_other_buffer) {
    ready(0x0012, {0});
    dma.split_pages = true;
    // Every table of the block once held a 17-entry transfer whose buffer still exists.
    std::vector<std::vector<uint8_t>> old(SIOP_CMDS_PER_BLOCK, std::vector<uint8_t>(65536 + 4096, 0x5a));
    for (auto& b : old) EXPECT_EQ(command(periph(0), rw10(false, 0, 128), b.data() + 100, 65536, XFER_DATA_IN), 0);
    // Copied after the reads have filled the buffers, so a later difference can come from the
    // INQUIRY alone.
    std::vector<std::vector<uint8_t>> saved = old;
    // A target answering a 36-byte INQUIRY with 600 bytes.
    chip.units.unit(0, 0).answers[SCSI_INQUIRY] = std::vector<uint8_t>(600, 0xee);
    std::vector<uint8_t> inq(36);
    int resets = chip.bus_resets;
    std::string out = during([&] {
        (void)command(periph(0), {SCSI_INQUIRY, 0, 0, 0, 36, 0}, inq.data(), 36, XFER_DATA_IN);
    });
    EXPECT_NE(out.find("DMA IRQ: Illegal instruction"), std::string::npos) << out;
    EXPECT_GT(chip.bus_resets, resets);
    EXPECT_EQ(old, saved) << "no earlier buffer was written";
}

// Raises each DMA cause by itself and expects one report and one bus reset. The beginning is
// compared because the program address printed after it varies.
TEST_F(siop_intr_test, dma_errors_print_and_reset) {
    ready(0x0012, {0});
    struct dma_case {
        uint8_t dstat;
        const char* head;
    };
    const dma_case cases[] = {
        {DSTAT_IID, "DMA IRQ: Illegal instruction dma fifo empty, DSP=0x"},
        {DSTAT_BF, "DMA IRQ: bus fault dma fifo empty, DSP=0x"},
        {DSTAT_MDPE, "DMA IRQ: parity dma fifo empty, DSP=0x"},
        // A DMA interrupt with no cause the handler knows: reported, never a panic.
        {DSTAT_DFE, "siop0: siop_intr: I shouldn't be there !\nsiop0: scsi bus reset\n"},
    };
    for (const auto& c : cases) {
        // This address belongs to no command, so the handler must say so and not follow it.
        chip.set_reg32(SIOP_DSA, 0xffffffff);
        int resets = chip.bus_resets;
        std::string out = during([&] { chip.inject_dma_interrupt(c.dstat); });
        EXPECT_EQ(out.substr(0, strlen(c.head)), c.head) << out;
        if (c.dstat != DSTAT_DFE) {
            EXPECT_NE(out.find(": siop0: current DSA invalid\nsiop0: scsi bus reset\n"), std::string::npos) << out;
        }
        EXPECT_EQ(chip.bus_resets, resets + 1);
    }
}

// Walks an agreement through a reset: negotiate wide and synchronous, stall a read in its data
// phase, reset the bus, then negotiate again. Targets fall back to narrow and asynchronous on a
// reset, so keeping the old timing would garble the next data phase.
TEST_F(siop_intr_test, a_bus_reset_ends_active_commands_and_targets_renegotiate) {
    chip.behaviour[0].sdtr_period = 10;
    ready(0x0012, {0}, SYNC_WIDE_TAGGED);
    siop_target* t = sc->target_table[0];
    ASSERT_EQ(t->period, 10);
    ASSERT_TRUE(t->flags & TARF_ISWIDE);
    // The stall keeps the read active, so the reset has a command to end.
    chip.behaviour[0].stall_data = true;
    std::vector<uint8_t> buf(512);
    scsipi_xfer* x = start(periph(0), rw10(false, 1, 1), buf.data(), 512);
    ASSERT_FALSE(x->status & XFER_DONE);
    std::string out = during([&] {
        // The adapter's entry is called directly here, so the test raises the interrupt level
        // itself to keep the driver's interrupt out.
        spl_guard s(IPL_BIO);
        (void)sc->sc_adapt.ioctl(&sc->sc_chan, SCBUS_IOC_RESET, nullptr, 0, nullptr);
    });
    // The order matters: the reset first, then the command it ended, then the mode the disk has
    // fallen back to.
    EXPECT_EQ(out, "siop0: scsi bus reset\nsd0(siop0:0:0:0): command with tag id 1 reset\n"
                   "sd0: async, 8-bit transfers, tagged queueing\n");
    EXPECT_TRUE(x->status & XFER_DONE);
    EXPECT_EQ(x->error, XERR_RESET);
    // NEG_DUE makes the next command carry a new offer; the period and width are cleared until it
    // is answered.
    EXPECT_EQ(t->neg_state, NEG_DUE);
    EXPECT_EQ(t->period, 0);
    EXPECT_FALSE(t->flags & TARF_ISWIDE);
    EXPECT_EQ(t->select_word, 0x07000000u) << "the old agreement no longer holds";
    EXPECT_EQ(script_word(t->lun_switch->first_word), 0x78030700u) << "nor in the LUN switch";
    EXPECT_EQ(sc->targets_in_switch, 1) << "the rebuilt switch counts each target once";
    put(x);
    // Lifted before the next read, which would otherwise stall in its data phase as well.
    chip.behaviour[0].stall_data = false;
    size_t outs = chip.record[0].msg_out.size();
    EXPECT_EQ(command(periph(0), rw10(false, 2, 1), buf.data(), 512, XFER_DATA_IN), 0);
    ASSERT_GT(chip.record[0].msg_out.size(), outs);
    const auto& m = chip.record[0].msg_out[outs];
    // One identify byte and two tag bytes, then four for the wide offer, 7 in all. The synchronous
    // offer follows once the width is settled, and the period is back at 10 when the read is done.
    EXPECT_EQ(m.size(), 3u + 4) << "identify, tag and WDTR again";
    EXPECT_EQ(t->period, 10);
}

}  // namespace
