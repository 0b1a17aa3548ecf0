// Bring-up and configuration: the PCI match and window, the attach lines, the IOP's limits,
// the LCT reads, children by class and owner, the system table, allocation failures, the
// reconfiguration thread and shutdown.
#include "tests/host/dev/storage/i2o/iop_fixture.h"

#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/ld/ldvar.h"
#include "dev/storage/i2o/ld_iopvar.h"

namespace ioptest {
namespace {

// Attaches the driver to a modelled IOP and checks the outcome from three sides: the softc the
// driver fills in, the requests the model recorded, and the console text that attach() returns.
// Settings that bring-up should see go into the model before attach(), since the first
// configuration runs inside it. Tests that attach once per table row call next_case() before
// touching the model. Where later traffic matters, a test notes model.requests.size() first and
// reads from that index on. The thread test goes further and steps the driver's thread as a fiber
// with fibers_run().
class iop_config_fixture : public iop_fixture {};

TEST_F(iop_config_fixture, the_match_takes_the_i2o_class_only) {
    // The register holds base class, subclass, interface and revision, from the top byte down.
    // Only 0x0e/0x00/0x01 matches, and the revision is ignored: 0x0e000100 and 0x0e000101 both
    // match, while 0x0e000200 has another interface and 0x0e010100 another subclass.
    struct row {
        uint32_t class_reg;
        int match;
    } rows[] = {{0x0e000100, 1}, {0x0e000101, 1}, {0x0e000000, 0}, {0x0e010100, 0}, {0x01040000, 0}, {0x0e000200, 0}};
    for (const row& r : rows) {
        pci_attach_args a{};
        a.pa_class = r.class_reg;
        EXPECT_EQ(iop_pci_match(nullptr, nullptr, &a), r.match) << std::hex << r.class_reg;
    }
}

TEST_F(iop_config_fixture, attach_maps_the_first_memory_bar_and_prints_its_lines) {
    std::string out = attach();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(bar_maps(), std::vector<int>{0x14});            // the I/O BAR at 0x10 is skipped
    // The fixture puts 0xfebf0008 in the BAR. The low four bits of a memory BAR are flags, so the
    // address is 0xfebf0000.
    EXPECT_EQ(sc->sc_memaddr, 0xfebf0000u);
    // Configuration registers are held as 32-bit words, so index 1 is the command register at
    // offset 4. Without bus mastering the IOP could not fetch or write host memory.
    EXPECT_NE(pci.at(0, 6, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE, 0u);
    EXPECT_TRUE(has(out, ": I2O adapter <Model IOP>\n"
                         "iop0: interrupting at irq 11\n"
                         "iop0: configuring...\n"))
        << out;
    EXPECT_NE(sc->sc_flags & IOP_ONLINE, 0);
    // attach() runs the deferred thread creation, so the name is already recorded here, although
    // this test never steps the thread.
    EXPECT_EQ(thread_names(), std::vector<std::string>{"iop0"});
    // Bring-up in order: reset, status, outbound queue, then the configuration's requests.
    std::vector<uint32_t> fns;
    for (const request& r : model.requests) fns.push_back(r.fn());
    std::vector<uint32_t> head(fns.begin(), fns.begin() + 9);
    EXPECT_EQ(head, (std::vector<uint32_t>{0xbd, 0x00, 0xa0, 0xa1, 0xa8, 0xa8, 0xa0, 0xa3, 0xd1})) << out;
    // The system table: one IOP, ID 2, the inbound queue port's bus address.
    ASSERT_EQ(model.systab.size(), 3u);
    const std::vector<uint8_t>& t = model.systab[0];
    // A 16-byte header and one 32-byte entry. Offsets from 16 on are inside the entry: its inbound
    // port address at 40 is the window's 0xfebf0000 plus 0x40.
    ASSERT_EQ(t.size(), 48u);
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(i2o_le16(&t[16]), 0x0042);
    EXPECT_EQ(i2o_le32(&t[20]), 2u);
    EXPECT_EQ(i2o_le32(&t[24]), 0x00051000u);                 // segment number cleared
    EXPECT_EQ(i2o_le32(&t[40]), 0xfebf0040u);
    // The IOP's ID goes in from bit 12 up, so ID 2 gives 0x2000.
    EXPECT_EQ(model.of_fn(0xa3)[0].words[4], 2u << 12);
    // Event registration carries the context of the driver's own event initiator, which is how
    // event replies find their way back to it.
    EXPECT_EQ(model.event_ictx[0], sc->sc_eventii.ii_ictx);
    EXPECT_EQ(model.of_fn(0x13)[0].words[4], 0xc40004ffu);
}

TEST_F(iop_config_fixture, the_iop_limits_are_capped_and_unusable_ones_refused) {
    struct row {
        uint32_t ib, ob;
        uint16_t words;
        bool ok;
        int maxib, maxob, frame;
    } rows[] = {
        {257, 257, 50, true, 256, 256, 160},
        {32, 8, 16, true, 32, 8, 64},
        {0, 32, 32, false, 0, 0, 0},
        {32, 0, 32, false, 0, 0, 0},
        {32, 32, 15, false, 0, 0, 0},          // 60-byte frames
        {32, 32, 0, false, 0, 0, 0},
    };
    for (const row& r : rows) {
        next_case();
        model.maxib = r.ib;
        model.maxob = r.ob;
        model.frame_words = r.words;
        // Taken before attach(), so that a refused IOP can be shown to leave no DMA map or memory
        // behind.
        int maps = dma.maps_live, mem = dma.mem_live;
        std::string out = attach();
        ASSERT_NE(sc, nullptr);
        if (r.ok) {
            EXPECT_EQ(sc->sc_maxib, r.maxib);
            EXPECT_EQ(sc->sc_maxob, r.maxob);
            EXPECT_EQ(sc->sc_framesize, r.frame);
            // The IOP is told the reply frame size in 32-bit words: 160 bytes are 40.
            EXPECT_EQ(model.outbound_words, static_cast<uint32_t>(r.frame / 4));
            ASSERT_GE(model.reply_addrs.size(), static_cast<size_t>(r.maxob));
            // Reply frames lie back to back in one area and are posted in order. With 160-byte
            // frames, frame 2 is at sc_rep_phys + 320, and the whole area for 256 of them is 40960
            // bytes.
            for (int i = 0; i < r.maxob; ++i)
                ASSERT_EQ(model.reply_addrs[static_cast<size_t>(i)], sc->sc_rep_phys + static_cast<uint32_t>(i * r.frame));
            EXPECT_EQ(sc->sc_rep_size, static_cast<uint32_t>(r.maxob * r.frame));
            // There is one wrapper for each inbound frame, and all of them are free again once
            // bring-up is over.
            EXPECT_EQ(free_wrappers(), r.maxib);
            EXPECT_NE(sc->sc_flags & IOP_ONLINE, 0) << out;
        } else {
            EXPECT_TRUE(has(out, "iop0: unsupported frame limits\n")) << out;
            // The refusal comes before the wrappers are allocated, and the softc itself stays
            // attached but offline.
            EXPECT_EQ(sc->sc_ims, nullptr);
            EXPECT_EQ(dma.maps_live, maps);
            EXPECT_EQ(dma.mem_live, mem);
            EXPECT_EQ(sc->sc_flags & IOP_ONLINE, 0);
            EXPECT_FALSE(has(out, "configuring")) << out;
        }
    }
}

TEST_F(iop_config_fixture, bring_up_failures_stop_with_their_line) {
    struct row {
        const char* name;
        std::function<void(iop_model&)> set;
        const char* line;
    } rows[] = {
        {"reset rejected", [](iop_model& m) { m.reset_status = 2; }, "iop0: reset rejected, status 0x2\n"
                                                                      "iop0: not responding (reset)\n"},
        {"no frame after reset", [](iop_model& m) { m.reset_gives_frame = false; }, "iop0: reset failed\n"},
        {"status never written", [](iop_model& m) { m.status_silent = true; }, "iop0: STATUS_GET timed out\n"
                                                                                "iop0: not responding (get status)\n"},
    };
    for (const row& r : rows) {
        next_case();
        r.set(model);
        int maps = dma.maps_live;
        std::string out = attach();
        EXPECT_TRUE(has(out, r.line)) << r.name << "\n" << out;
        // The map count must be back at its value from before attach() on these error paths too.
        EXPECT_EQ(dma.maps_live, maps) << r.name;
        EXPECT_EQ(sc->sc_flags & IOP_ONLINE, 0) << r.name;
    }
}

TEST_F(iop_config_fixture, the_lct_is_read_again_with_the_size_it_gives_and_that_read_is_final) {
    struct row {
        const char* name;
        uint32_t expected;                 // the status block's expected size
        int claims;                        // the header's size in words; -1 the true size
        std::vector<uint32_t> reads;       // buffer sizes of the notifies
        int entries;
    } rows[] = {
        {"expected size", 0, -1, {84}, 2},
        {"too small a guess", 12, -1, {12, 84}, 2},
        {"too large a guess", 400, -1, {400, 84}, 2},
        {"header of 0", 84, 0, {84, 12}, 0},
        {"header of 1 word", 84, 1, {84, 12}, 0},
        {"header past the buffer", 84, 65535, {84, 65536}, (65536 - 12) / 36},
    };
    for (const row& r : rows) {
        next_case();
        model.lct = {{0x20, 0x000}, {0x21, 0x041}};
        // Bring-up runs before the sizes are falsified, so only the explicit iop_lct_get() below
        // meets them.
        attach();
        model.lct_expected = r.expected;
        model.lct_size_words = r.claims;
        // The expected size comes from the status block, so the driver's copy has to be refreshed
        // before the LCT is read.
        ASSERT_EQ(iop_status_get(sc, true), 0);
        size_t first = model.requests.size();
        ASSERT_EQ(iop_lct_get(sc), 0) << r.name;
        std::vector<uint32_t> reads;
        // The buffer length is the low 24 bits of word 6; the top byte holds flags and is masked
        // off.
        for (size_t i = first; i < model.requests.size(); ++i)
            if (model.requests[i].fn() == 0xa2) reads.push_back(model.requests[i].words[6] & 0xffffff);
        EXPECT_EQ(reads, r.reads) << r.name;
        EXPECT_EQ(sc->sc_nlctent, r.entries) << r.name;
        EXPECT_EQ(sc->sc_lctsize, r.reads.back()) << r.name;
    }
}

TEST_F(iop_config_fixture, children_attach_by_class_and_owner) {
    model.add_drive(0x10, 64);
    model.add_drive(0x11, 64);
    // add_drive() has put the two drives in the LCT in call order, so index 1 is TID 0x11.
    model.lct[1].user = 0x005;             // claimed by another user: no child
    model.lct.push_back({0x12, 0x020});    // a LAN device: nothing matches
    model.groups[{0x10, 0}] = std::vector<uint8_t>(24);
    model.groups[{0x10, 3}] = std::vector<uint8_t>(24);
    // In group 0 the block size is at offset 4 and the capacity in bytes at offset 8: 64 blocks of
    // 512 are 32768.
    i2o_put32(&model.groups[{0x10, 0}][4], 512);
    i2o_put32(&model.groups[{0x10, 0}][8], 64 * 512);
    std::string out = attach();
    EXPECT_TRUE(has(out, "ld0 at iop0 tid 16:")) << out;
    EXPECT_TRUE(has(out, "device (class 0x20) at iop0 tid 18 not configured")) << out;
    // A claimed device is passed over silently, unlike the LAN device, which gets a "not
    // configured" line.
    EXPECT_FALSE(has(out, "tid 17")) << out;
    // The map has an entry for all three LCT entries, attached or not; IT_CONFIGURED and the name
    // tell which one has a driver.
    ASSERT_EQ(sc->sc_ntidmap, 3);
    EXPECT_EQ(sc->sc_tidmap[0].it_tid, 0x10);
    EXPECT_EQ(sc->sc_tidmap[0].it_flags, IT_CONFIGURED);
    EXPECT_STREQ(sc->sc_tidmap[0].it_dvname, "ld0");
    EXPECT_EQ(sc->sc_tidmap[1].it_flags, 0);
    EXPECT_EQ(sc->sc_tidmap[2].it_flags, 0);
}

TEST_F(iop_config_fixture, a_second_iop_reuses_the_system_table) {
    attach();
    iop_model second;
    second.orgid = 0x0077;
    iop_softc* sc2 = attach_second(second);
    ASSERT_NE(sc2, nullptr);
    EXPECT_NE(sc2->sc_flags & IOP_ONLINE, 0);
    ASSERT_EQ(second.systab.size(), 3u);
    EXPECT_EQ(second.systab[0], model.systab[0]);             // built once, for iop0
    EXPECT_EQ(second.of_fn(0xa3)[0].words[4], 3u << 12);      // its own ID
}

TEST_F(iop_config_fixture, failed_allocations_stop_the_configuration) {
    struct row {
        const char* name;
        uint32_t size;
    } rows[] = {
        {"HRT", 8 + 16 * 3},
        {"system table", 16 + 32},
        {"TID map", 2 * 20},
    };
    for (const row& r : rows) {
        next_case();
        model.hrt_entries = 3;
        model.lct = {{0x20, 0x000}, {0x21, 0x041}};
        fail_nowait_size() = r.size;
        std::string out = attach();
        // Switched off at once, so that allocations made after this attach() succeed again.
        fail_nowait_size() = 0;
        EXPECT_TRUE(has(out, "iop0: memory allocation failure\n")) << r.name << "\n" << out;
        EXPECT_EQ(sc->sc_flags & IOP_ONLINE, 0) << r.name;
        EXPECT_TRUE(thread_names().empty()) << r.name;
        // An IOP left offline has no control device.
        EXPECT_EQ(iopopen(dev_make(76, 0), 0, 0, nullptr), ENXIO) << r.name;
    }
}

TEST_F(iop_config_fixture, shutdown_clears_every_iop_but_the_one_that_must_not_be) {
    for (uint16_t org : {uint16_t{0x0042}, uint16_t{0x1000}}) {
        next_case();
        model.orgid = org;
        attach();
        size_t start = mark();
        size_t first = model.requests.size();
        iop_shutdown(nullptr);
        std::vector<uint32_t> fns;
        for (size_t i = first; i < model.requests.size(); ++i) fns.push_back(model.requests[i].fn());
        // Both organisations are sent 0xc3, but the clear, 0xbe, is held back from 0x1000.
        if (org == 0x1000) {
            EXPECT_EQ(fns, std::vector<uint32_t>{0xc3});
        } else {
            EXPECT_EQ(fns, (std::vector<uint32_t>{0xc3, 0xbe}));
        }
        EXPECT_EQ(console_since(start), "shutting down iop devices... done\n");
    }
}

TEST_F(iop_config_fixture, the_thread_waits_for_a_change_and_reconfigures) {
    model.lct = {{0x20, 0x000}};
    attach();
    hosted::fiber_id f = start_thread();
    // It asks for the table past the current indicator and sleeps until the IOP answers.
    EXPECT_EQ(hosted::fiber_wmesg(f), "iopmsg");
    // A timeout of 0 is a sleep without limit: the table may never change.
    EXPECT_EQ(hosted::fiber_timeout_ticks(f), 0);
    // A copy, because the model's list of requests grows later in the test.
    const request notify = model.of_fn(0xa2).back();
    EXPECT_EQ(notify.words[5], model.chgind + 1);
    // One entry so far: 12 + 36 = 48 bytes.
    EXPECT_EQ(notify.words[6] & 0xffffff, 48u);
    // A change: the thread reads the table and configures what is new.
    model.add_drive(0x10, 64);
    model.groups[{0x10, 0}] = std::vector<uint8_t>(24);
    model.groups[{0x10, 3}] = std::vector<uint8_t>(24);
    i2o_put32(&model.groups[{0x10, 0}][4], 512);
    i2o_put32(&model.groups[{0x10, 0}][8], 64 * 512);
    size_t start = mark();
    // Answers the notify the IOP has been holding, which wakes the thread on the next
    // fibers_run().
    model.change_lct();
    hosted::fibers_run();
    EXPECT_TRUE(has(console_since(start), "ld0 at iop0 tid 16:")) << console_since(start);
    EXPECT_EQ(sc->sc_chgind, model.chgind);
    EXPECT_EQ(hosted::fiber_wmesg(f), "iopzzz");
    // Five seconds between reconfigurations, so that a run of changes does not keep the thread
    // busy without a pause.
    EXPECT_EQ(hosted::fiber_timeout_ticks(f), 5 * hz);
    EXPECT_EQ(hosted::fiber_priority(f), 32);
    // After the pause it waits for the next change.
    ASSERT_TRUE(hosted::fiber_timeout(f));
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "iopmsg");
    // The indicator has moved on, so the new notify asks past the new value; asking past the old
    // one would be answered at once.
    EXPECT_EQ(model.of_fn(0xa2).back().words[5], model.chgind + 1);
}

}  // namespace
}  // namespace ioptest
