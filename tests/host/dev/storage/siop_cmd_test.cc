// The command path on the chip model: data through tables of many entries, with the program
// in host memory and in RAM, and what an entry costs in instructions; the scheduler's 40 slots and the end of the busy ones; time-outs and the polled wait;
// commands of a unit held while its untagged command runs; CHECK CONDITION pulling the
// unit's commands that were not selected yet; the identify's disconnect bit; targets the
// switches have no room for; the page tail of a table page.
#include "tests/host/dev/storage/siop_fixture.h"

#include "core/autoconf.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/storage/siopreg.h"

using namespace sioptest;

namespace {

struct siop_cmd : siop_fixture {
    // Attached and probed with disks at the given targets; interrupts from now on.
    void ready(uint16_t product, std::initializer_list<int> disks, uint8_t flags3 = 0x02) {
        for (int t : disks) chip.disk(t, 4096, flags3);
        ASSERT_NE(attach(product), nullptr);
        (void)probe();
        cold = 0;
    }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
        return v;
    }
    // Runs a transfer to completion through the whole engine; its error number.
    int command(int target, const std::vector<uint8_t>& cdb, void* data, int len, uint32_t flags) {
        scsipi_periph* p = scsipi_lookup_periph(&sc->sc_chan, target, 0);
        EXPECT_NE(p, nullptr);
        return scsipi_command(p, cdb.data(), static_cast<int>(cdb.size()), data, len, 0, 5000, nullptr, flags);
    }
};

TEST_F(siop_cmd, data_moves_through_17_entries_in_both_directions_from_host_memory_and_ram) {
    for (uint16_t product : {uint16_t{0x0001}, uint16_t{0x0012}}) {
        SCOPED_TRACE(product);
        next_case();
        ready(product, {0});
        dma.split_pages = true;
        int loads = dma.loads_live;
        // 64 KB starting 7 bytes before a page boundary: 17 pieces.
        std::vector<uint8_t> space(65536 + 8192);
        uint8_t* buf = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(space.data()) + 4095) & ~uintptr_t{4095}) + 4089;
        std::vector<uint8_t> data = pattern(65536, static_cast<uint8_t>(product));
        memcpy(buf, data.data(), data.size());
        EXPECT_EQ(command(0, rw10(true, 100, 128), buf, 65536, XFER_DATA_OUT), 0);
        auto& image = chip.units.unit(0, 0).image;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 100 * 512)) << "the disk holds what was written";
        memset(buf, 0, 65536);
        EXPECT_EQ(command(0, rw10(false, 100, 128), buf, 65536, XFER_DATA_IN), 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buf)) << "it reads back";
        EXPECT_EQ(dma.loads_live, loads) << "every data and command map unloaded";
    }
}

TEST_F(siop_cmd, a_data_entry_costs_five_instructions_and_a_reselected_17_entry_read_ends_within_200) {
    ready(0x0012, {0});
    dma.split_pages = true;
    std::vector<uint8_t> space(65536 + 8192);
    uint8_t* page = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(space.data()) + 4095) & ~uintptr_t{4095});
    uint8_t* unaligned = page + 4089;      // 64 KB from 7 bytes before a page boundary: 17 entries
    auto cost = [&](bool in, uint8_t* buf, int len) {
        uint64_t before = chip.executed;
        EXPECT_EQ(command(0, rw10(!in, 100, len / 512), buf, len, in ? XFER_DATA_IN : XFER_DATA_OUT), 0);
        return chip.executed - before;
    };
    for (bool in : {false, true}) {
        SCOPED_TRACE(in ? "read" : "write");
        uint64_t one = cost(in, page, 4096), seventeen = cost(in, unaligned, 65536);
        EXPECT_EQ(seventeen - one, 16u * 5) << "16 entries more cost 5 instructions each";
    }
    // A read that disconnects, from its reselection to its completion interrupt: the
    // emulated chip runs a hundred instructions at a time before it waits on a timer.
    chip.behaviour[0].disconnect = true;
    chip.behaviour[0].hold_reselection = true;
    std::vector<uint8_t> data = pattern(65536, 9);
    auto& image = chip.units.unit(0, 0).image;
    std::copy(data.begin(), data.end(), image.begin() + 200 * 512);
    scsipi_xfer* xs = start(scsipi_lookup_periph(&sc->sc_chan, 0, 0), rw10(false, 200, 128), unaligned, 65536);
    ASSERT_TRUE(chip.waiting_reselect());
    chip.ints.clear();
    uint64_t before = chip.executed;
    chip.release_reselection();
    uint64_t run = chip.executed - before;
    EXPECT_TRUE(xs->status & XFER_DONE);
    EXPECT_EQ(xs->error, XERR_NONE);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), unaligned));
    EXPECT_EQ(chip.ints[SIOP_INT_DONE], 1);
    EXPECT_LE(run, 200u) << "with the scheduler's run to the wait after it";
    while (!started.empty()) put(started.back());
}

TEST_F(siop_cmd, the_41st_waiting_command_is_requeued_and_freezes_the_channel_until_one_ends) {
    ready(0x0012, {0, 1, 2, 3});
    chip.behaviour[0].stall_selection = true;   // the chip stays in the first selection
    const std::vector<uint8_t> tur{SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    std::vector<scsipi_xfer*> xs;
    xs.push_back(start(scsipi_lookup_periph(&sc->sc_chan, 0, 0), tur));
    // Thirteen tagged commands each for three more targets wait in slots behind it.
    for (int t = 1; t <= 3; ++t)
        for (int i = 0; i < 13; ++i) xs.push_back(start(scsipi_lookup_periph(&sc->sc_chan, t, 0), tur));
    ASSERT_EQ(xs.size(), 40u);
    for (scsipi_xfer* x : xs) EXPECT_FALSE(x->status & XFER_DONE);
    EXPECT_EQ(sc->sc_chan.freeze, 0);
    scsipi_xfer* last = start(scsipi_lookup_periph(&sc->sc_chan, 3, 0), tur);
    EXPECT_TRUE(last->status & XFER_DONE);
    EXPECT_EQ(last->error, XERR_REQUEUE);
    EXPECT_EQ(sc->sc_chan.freeze, 1);
    EXPECT_TRUE(sc->flags & SIOP_FROZEN_NO_SLOT);
    chip.release();                        // everything runs; the first end thaws the channel
    EXPECT_EQ(sc->sc_chan.freeze, 0);
    EXPECT_FALSE(sc->flags & SIOP_FROZEN_NO_SLOT);
    for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_TRUE(xs[i]->status & XFER_DONE) << i;
        EXPECT_EQ(xs[i]->error, XERR_NONE) << i;
    }
    while (!started.empty()) put(started.back());
}

TEST_F(siop_cmd, a_lone_command_ends_the_scan_behind_its_slot_and_later_commands_still_start) {
    ready(0x0012, {0, 1, 2});
    for (int t : {0, 1, 2}) {
        chip.behaviour[t].disconnect = true;
        auto& im = chip.units.unit(t, 0).image;
        std::vector<uint8_t> d = pattern(im.size(), static_cast<uint8_t>(t + 3));
        std::copy(d.begin(), d.end(), im.begin());
    }
    chip.behaviour[0].hold_reselection = true;
    auto periph = [&](int t) { return scsipi_lookup_periph(&sc->sc_chan, t, 0); };
    auto slot_fetches = [&](int i) { return chip.fetches[sc->script_bus_addr + SIOP_E_SLOTS + 8 * static_cast<uint32_t>(i)]; };
    std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(4096));
    // A lone read disconnects: the scheduler that follows goes to the wait from the slot
    // behind the command's, never walking the free slots after it.
    chip.fetches.clear();
    scsipi_xfer* lone = start(periph(0), rw10(false, 0, 8), bufs[0].data(), 4096);
    const int k = sc->last_slot;
    ASSERT_TRUE(chip.waiting_reselect());
    ASSERT_EQ(chip.record[0].waiting.size(), 1u);
    ASSERT_LT(k + 1, SIOP_NSLOTS);
    EXPECT_GT(slot_fetches(k + 1), 0);
    for (int i = k + 2; i < SIOP_NSLOTS; ++i) EXPECT_EQ(slot_fetches(i), 0) << "slot " << i;
    EXPECT_GT(chip.fetches[sc->script_bus_addr + SIOP_E_WAIT], 0);
    // While one command waits in its slot (its selection stalls), the next take the slots
    // behind it, the first the one the mark held; none is hidden and all complete.
    chip.behaviour[1].stall_selection = true;
    std::vector<scsipi_xfer*> xs{start(periph(1), rw10(false, 8, 8), bufs[1].data(), 4096),
                                 start(periph(2), rw10(false, 16, 8), bufs[2].data(), 4096),
                                 start(periph(2), rw10(false, 24, 8), bufs[3].data(), 4096)};
    for (scsipi_xfer* x : xs) EXPECT_FALSE(x->status & XFER_DONE);
    chip.release();
    chip.release_reselection();
    xs.insert(xs.begin(), lone);
    const int target[] = {0, 1, 2, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(xs[i]->status & XFER_DONE) << i;
        EXPECT_EQ(xs[i]->error, XERR_NONE) << i;
        auto& im = chip.units.unit(target[i], 0).image;
        EXPECT_TRUE(std::equal(bufs[i].begin(), bufs[i].end(), im.begin() + 8 * i * 512)) << i;
    }
    while (!started.empty()) put(started.back());
}

TEST_F(siop_cmd, time_outs_arm_their_ticks_and_the_first_expiry_resets_the_bus) {
    ready(0x0001, {0});
    for (int l = 1; l <= 3; ++l) chip.units.unit(0, l).make_disk(64);
    chip.behaviour[0].stall_data = true;
    struct tick_case {
        int ms;
        uint64_t ticks;
    };
    const tick_case cases[] = {{200000, uint64_t(200) * hz}, {1500, uint64_t(1500) * hz / 1000}, {0, 1}};
    std::vector<scsipi_xfer*> xs;
    static uint8_t data[3][512];
    for (const auto& c : cases) {
        scsipi_periph* p = unit(0, static_cast<int>(xs.size()) + 1);   // one unit each: all untagged
        xs.push_back(start(p, rw10(false, 1, 1), data[xs.size()], 512, false, 0, c.ms));
        ASSERT_TRUE(callout_pending(&xs.back()->timer));
        EXPECT_EQ(xs.back()->timer.c_time - hardclock_ticks, c.ticks) << c.ms;
    }
    size_t at = hosted::console_text().size();
    hosted::clock_tick(2);
    std::string out = console_since(at);
    EXPECT_NE(out.find("(siop0:0:0:3): command timeout\n"), std::string::npos) << out;
    EXPECT_NE(out.find("siop0: scsi bus reset\n"), std::string::npos) << out;
    for (scsipi_xfer* x : xs) EXPECT_TRUE(x->status & XFER_DONE);
    EXPECT_EQ(xs[2]->error, XERR_TIMEOUT) << "the command that timed out";
    EXPECT_EQ(xs[0]->error, XERR_RESET);
    EXPECT_EQ(xs[1]->error, XERR_RESET);
    for (scsipi_xfer* x : xs) EXPECT_FALSE(callout_pending(&x->timer));
    while (!started.empty()) put(started.back());
}

TEST_F(siop_cmd, polled_command_follows_the_poll_rule_and_always_ends) {
    ready(0x0001, {0});
    scsipi_periph* p = scsipi_lookup_periph(&sc->sc_chan, 0, 0);
    struct poll_case {
        const char* name;
        bool reset_lost;                   // the chip never reports the reset it sees
        int expiries;
    };
    const poll_case cases[] = {{"the reset ends it", false, 1}, {"nothing answers", true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.behaviour[0].stall_data = true;
        if (c.reset_lost) chip.set_reg(SIOP_SIEN0, 0);   // the chip raises no reset interrupt
        uint64_t before = delayed_usec();
        size_t at = hosted::console_text().size();
        cold = 1;
        uint8_t data[512];
        int error = scsipi_command(p, rw10(false, 1, 1).data(), 10, data, 512, 0, 50, nullptr, XFER_DATA_IN);
        cold = 0;
        std::string out = console_since(at);
        EXPECT_EQ(error, 5) << out;        // a time-out without retries
        size_t n = 0;
        for (size_t i = out.find("command timeout"); i != std::string::npos; i = out.find("command timeout", i + 1)) ++n;
        EXPECT_EQ(n, static_cast<size_t>(c.expiries)) << out;
        EXPECT_LE(delayed_usec() - before, uint64_t(2 * 50 + 20) * 1000) << "the wait is bounded";
        EXPECT_NE(out.find("siop0: scsi bus reset\n"), std::string::npos) << out;
        chip.behaviour[0].stall_data = false;
        // The channel works afterwards.
        EXPECT_EQ(command(0, rw10(false, 2, 1), data, 512, XFER_DATA_IN), 0);
    }
}

TEST_F(siop_cmd, a_second_untagged_command_for_a_busy_unit_waits_for_the_first_to_end) {
    ready(0x0012, {0}, 0);                 // no tagged queueing
    chip.behaviour[0].stall_data = true;
    scsipi_periph* p = scsipi_lookup_periph(&sc->sc_chan, 0, 0);
    uint8_t a[512], b[512];
    scsipi_xfer* first = start(p, rw10(false, 5, 1), a, 512);
    // The adapter is handed a second untagged command of the same unit (the transfer
    // engine would hold it back; the driver must not lose it either).
    p->flags &= ~PF_UNTAGGED;
    scsipi_xfer* second = start(p, rw10(false, 6, 1), b, 512);
    ASSERT_NE(second, nullptr);
    int selected = chip.record[0].selections;
    EXPECT_FALSE(second->status & XFER_DONE);
    chip.behaviour[0].stall_data = false;
    chip.release();
    EXPECT_TRUE(first->status & XFER_DONE);
    EXPECT_TRUE(second->status & XFER_DONE);
    EXPECT_EQ(first->error, XERR_NONE);
    EXPECT_EQ(second->error, XERR_NONE);
    EXPECT_EQ(chip.record[0].selections, selected + 1) << "the second was selected after the first ended";
    EXPECT_TRUE(std::equal(a, a + 512, chip.units.unit(0, 0).image.begin() + 5 * 512));
    EXPECT_TRUE(std::equal(b, b + 512, chip.units.unit(0, 0).image.begin() + 6 * 512));
    put(first);
    put(second);
}

TEST_F(siop_cmd, check_condition_requeues_the_units_tagged_commands_not_yet_selected) {
    ready(0x0012, {0, 1});
    scsipi_periph* p = scsipi_lookup_periph(&sc->sc_chan, 1, 0);
    ASSERT_TRUE(p->mode & CAP_TAGGED);
    chip.behaviour[1].stall_selection = true;
    chip.units.unit(1, 0).script.push_back({.error = XERR_BUSY, .status = SCSI_CHECK, .key = SKEY_MEDIUM_ERROR,
                                            .asc = 0x11, .opcode = SCSI_READ_10});
    uint8_t bufs[4][512];
    std::vector<scsipi_xfer*> xs;
    for (int i = 0; i < 4; ++i) xs.push_back(start(p, rw10(false, 10 + i, 1), bufs[i], 512));
    // A command of another target waits in a slot too, and stays.
    uint8_t other[512];
    scsipi_xfer* o = start(scsipi_lookup_periph(&sc->sc_chan, 0, 0), rw10(false, 1, 1), other, 512);
    size_t received = chip.record[1].commands.size();
    chip.release();
    EXPECT_EQ(chip.record[1].commands.size(), received + 1) << "none but the first was selected";
    EXPECT_EQ(xs[0]->error, XERR_BUSY);
    EXPECT_EQ(xs[0]->scsi_status, SCSI_CHECK);
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(xs[i]->status & XFER_DONE) << i;
        EXPECT_EQ(xs[i]->error, XERR_REQUEUE) << i;
    }
    EXPECT_TRUE(o->status & XFER_DONE);
    EXPECT_EQ(o->error, XERR_NONE) << "another target's command is not pulled";
    for (scsipi_xfer* x : xs) put(x);
    put(o);
}

TEST_F(siop_cmd, request_sense_is_sent_without_disconnect_permission) {
    ready(0x0012, {0});
    uint8_t sense[32];
    size_t before = chip.record[0].msg_out.size();
    EXPECT_EQ(command(0, {SCSI_REQUEST_SENSE, 0, 0, 0, 32, 0}, sense, 32, XFER_DATA_IN | XFER_REQSENSE), 0);
    EXPECT_EQ(command(0, {SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, nullptr, 0, 0), 0);
    ASSERT_EQ(chip.record[0].msg_out.size(), before + 2);
    EXPECT_EQ(chip.record[0].msg_out[before][0], 0x80) << "identify without disconnect";
    EXPECT_EQ(chip.record[0].msg_out[before + 1][0], 0xc0) << "identify with disconnect";
}

TEST_F(siop_cmd, a_target_the_switches_have_no_room_for_is_refused_and_not_kept) {
    ready(0x0001, {0});
    chip.disk(1, 64);                      // appears after the probe
    sc->free_high = sc->free_low + SIOP_LUNSW_WORDS;   // the free area is used up
    size_t at = hosted::console_text().size();
    scsipi_xfer* x = start(unit(1, 0), {SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(console_since(at), "siop0: can't alloc lunsw for target 1\n");
    EXPECT_TRUE(x->status & XFER_DONE);
    EXPECT_EQ(x->error, XERR_RESOURCE_SHORTAGE);
    EXPECT_EQ(sc->target_table[1], nullptr);
    EXPECT_EQ(chip.record[1].selections, 0);
    put(x);
}

TEST_F(siop_cmd, a_dsa_in_the_page_tail_finds_no_command) {
    ready(0x0012, {0});
    uint32_t page = sc->cmd_blocks.first->map->dm_segs[0].ds_addr;
    EXPECT_EQ(siop_cmd_of_dsa(sc, page + 11 * 332 + 100), &sc->cmd_blocks.first->cmds[11]);
    EXPECT_EQ(siop_cmd_of_dsa(sc, page + 12 * 332), nullptr);
    EXPECT_EQ(siop_cmd_of_dsa(sc, page + 4095), nullptr);
    size_t at = hosted::console_text().size();
    int resets = chip.bus_resets;
    chip.inject_script_interrupt(SIOP_INT_DONE, page + 12 * 332, sc->script_bus_addr + SIOP_E_COMPLETE + 16);
    EXPECT_EQ(console_since(at), "siop0: script interrupt (0xff00) with invalid DSA !!!\nsiop0: scsi bus reset\n");
    EXPECT_EQ(chip.bus_resets, resets + 1);
}

TEST_F(siop_cmd, command_blocks_grow_the_openings_and_a_failed_one_is_undone) {
    ready(0x0001, {0});
    EXPECT_EQ(sc->sc_adapt.openings, 12) << "one block, made for the probe";
    dma.fail_alloc = 1;
    size_t at = hosted::console_text().size();
    siop_alloc_cmd_block(sc);
    EXPECT_EQ(console_since(at), "siop0: unable to allocate cbd DMA memory, error = 12\n");
    EXPECT_EQ(sc->sc_adapt.openings, 12);
    int maps = dma.maps_live;
    int mem = dma.mem_live;
    dma.fail_create = 4;                   // after the page's map, the second command's data map
    at = hosted::console_text().size();
    siop_alloc_cmd_block(sc);
    EXPECT_EQ(console_since(at), "siop0: unable to create data DMA map for cbd: error 12\n");
    EXPECT_EQ(dma.maps_live, maps) << "the maps made before it are destroyed";
    EXPECT_EQ(dma.mem_live, mem);
    siop_alloc_cmd_block(sc);
    EXPECT_EQ(sc->sc_adapt.openings, 24);
}

}  // namespace
