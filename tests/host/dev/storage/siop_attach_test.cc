// Attach and chip set-up: the product table and its lookup, the register and RAM windows,
// the attach lines, the own id, the clock's synchronous limits, the chip reset with its
// bounded quadrupler wait, the PCI reset hook, script memory failures, the bus probe with a
// disk and empty targets, bus-mode changes and the bus-reset request.
#include "tests/host/dev/storage/siop_fixture.h"

#include "core/autoconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/sdvar.h"
#include "dev/storage/siopreg.h"
#include "sys/scsiio.h"

using namespace sioptest;

namespace {

// Attaches the driver to a modelled chip and compares what it leaves behind: console text, softc
// fields, chip registers and the loaded script program. Cases set their knobs on the chip, the PCI
// bars or the DMA model first, because the attach consumes them, and then read the result through
// sc. Table-driven tests call next_case() before each further attach, and console checks note the
// text length beforehand so that they see only the output of the step under test.
struct siop_attach : siop_fixture {};

// The id carries the product in its upper half and the vendor in its lower half. Of the rows for
// one id, the one with the highest revision not above the chip's wins: product 0x0001 at revision
// 0x0f still gets the 53c810 row, while 0x10 gets the 53c810a.
TEST_F(siop_attach, lookup_takes_the_highest_revision_row_the_chip_meets) {
    struct lookup_case {
        uint32_t id;
        int rev;
        const char* name;                  // null: no row
        uint32_t features;
    };
    // The two 53c875 rows share a name and differ only in feature bit 0x400, so only the features
    // comparison can tell them apart.
    constexpr lookup_case cases[] = {
        {0x000f1000, 3, "Symbios Logic 53c875 (ultra-wide scsi)", 0x1B01F403},
        {0x000f1000, 1, "Symbios Logic 53c875 (ultra-wide scsi)", 0x1B01F003},
        {0x00011000, 0x0f, "Symbios Logic 53c810 (fast scsi)", 0x01008000},
        {0x00011000, 0x10, "Symbios Logic 53c810a (fast scsi)", 0x0500A000},
        {0x00201000, 0, "Symbios Logic 53c1010-33 rev 0 (ultra3-wide scsi)", 0x1B0BF609},
        {0x00201000, 7, "Symbios Logic 53c1010-33 (ultra3-wide scsi)", 0x1B0FF609},
        {0x00121000, 0, "Symbios Logic 53c895a (ultra2-wide scsi)", 0x1B01FA05},
        {0x00991000, 0, nullptr, 0},
        {0x00121001, 0, nullptr, 0},       // another vendor's product 0x12
    };
    for (const auto& c : cases) {
        const siop_pci_product* p = siop_pci_lookup(c.id, c.rev);
        if (c.name == nullptr) {
            EXPECT_EQ(p, nullptr) << std::hex << c.id;
            continue;
        }
        // The check must stop the test here, since the next lines dereference the row.
        ASSERT_NE(p, nullptr) << std::hex << c.id;
        EXPECT_STREQ(p->name, c.name);
        EXPECT_EQ(p->features, c.features) << c.name << " rev " << c.rev;
    }
}

TEST_F(siop_attach, each_chip_attaches_with_its_lines_and_its_program_where_it_runs) {
    struct chip_case {
        uint16_t product;
        uint8_t rev;
        const char* lines;
        // Whether the program runs from on-board RAM; the expected script address and the size of
        // the free area follow from it.
        bool ram;
        int targets;
        int min_sync, max_sync;
    };
    const chip_case cases[] = {
        {0x0001, 0, "siop0 (root): Symbios Logic 53c810 (fast scsi)\nsiop0: interrupting at irq 11\n"
                    "scsibus0 at siop0: 8 targets, 8 luns per target\n", false, 8, 25, 75},
        {0x000f, 2, "siop0 (root): Symbios Logic 53c875 (ultra-wide scsi)\nsiop0: using on-board RAM\n"
                    "siop0: interrupting at irq 11\nscsibus0 at siop0: 16 targets, 8 luns per target\n", true, 16, 12, 50},
        {0x0012, 0, "siop0 (root): Symbios Logic 53c895a (ultra2-wide scsi)\nsiop0: using on-board RAM\n"
                    "siop0: interrupting at irq 11\nscsibus0 at siop0: 16 targets, 8 luns per target\n", true, 16, 10, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        next_case();
        size_t at = hosted::console_text().size();
        ASSERT_NE(attach(c.product, c.rev), nullptr) << console_since(at);
        EXPECT_EQ(console_since(at), c.lines);
        EXPECT_EQ(sc->sc_rt, I386_BUS_SPACE_IO) << "BAR 0x14 is not memory: the I/O window serves";
        EXPECT_EQ(sc->sc_chan.ntargets, c.targets);
        EXPECT_EQ(sc->sync_factor_min, c.min_sync);
        EXPECT_EQ(sc->sync_factor_max, c.max_sync);
        EXPECT_EQ((sc->chip_features & SF_RAM) != 0, c.ram);
        // With RAM the script's bus address is the RAM window; without it the program sits in host
        // memory at some other address.
        EXPECT_EQ(sc->script_bus_addr == siop_ram_bus, c.ram);
        // free_high counts 32-bit words, hence the factor 4: the 4096 bytes of host memory give
        // 1024.
        EXPECT_EQ(sc->free_high * 4, c.ram ? chip.ram_size : 4096u);
        // The program is loaded with its message-buffer moves pointing at the buffer, and
        // the chip waits for reselection.
        EXPECT_EQ(script_word(0), siop_script.words[0]);
        // This word is an address operand that has to be relocated to wherever the program was
        // loaded. Left unpatched, it would send message bytes to a wrong bus address.
        EXPECT_EQ(script_word(175), sc->script_bus_addr + SIOP_E_MSG_BUF);
        EXPECT_TRUE(chip.waiting_reselect());
        EXPECT_EQ(chip.dsp_writes.back(), sc->script_bus_addr + SIOP_E_RESELECT);
        EXPECT_EQ(sc->sc_chan.id, 7);
        // Configuration word 1 is at byte offset 4 and holds the PCI command register.
        EXPECT_TRUE(pci.at(0, 4, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE) << "the chip masters the bus";
    }
}

// The first and last cases call siop_pci_common_attach directly with a softc of their own, so they
// can inspect the mapping and the return value: 1 for success, 0 for failure.
TEST_F(siop_attach, memory_window_preferred_and_ram_that_cannot_be_mapped_leaves_host_memory) {
    static uint8_t regs[0x400];
    bars().type14 = PCI_MAPREG_MEM_TYPE_32BIT;
    // The handle is only 32 bits wide, so the address of the static buffer has to fit into it.
    bars().mem_handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(regs));
    make_function(0x0001);
    siop_pci_softc p{};
    // The direct call bypasses the fixture's attach, so the name used in messages has to be filled
    // in by hand.
    strcpy(p.siop.sc_dev.dev_name, "siop0");
    ASSERT_EQ(siop_pci_common_attach(&p, &p.siop, &pa, siop_intr), 1);
    EXPECT_EQ(p.siop.sc_rt, I386_BUS_SPACE_MEM);
    EXPECT_EQ(p.siop.sc_rh, bars().mem_handle);
    EXPECT_EQ(bars().unmaps, 1) << "the unused I/O window stays mapped";
    // The softc is a local variable; its interrupt must not outlive it or be taken during the
    // attaches that follow.
    pci_intr_disestablish(nullptr, p.psc_ih);

    // Going back to the defaults also drops the memory type set above, so the next attach uses the
    // I/O window again.
    bars() = {};
    bars().ram_fails = true;
    chip.ram_size = 8192;
    chip.attach();
    size_t at = hosted::console_text().size();
    ASSERT_NE(attach(0x0012), nullptr);
    EXPECT_NE(console_since(at).find("siop0: can't map on-board RAM\n"), std::string::npos);
    EXPECT_FALSE(sc->chip_features & SF_RAM);
    // Losing the RAM is not fatal: the feature bit is cleared and the program is loaded into the
    // DMA memory instead.
    EXPECT_EQ(sc->script_bus_addr, sc->script_map->dm_segs[0].ds_addr);
    EXPECT_EQ(sc->script_kva[0], siop_script.words[0]);

    bars() = {};
    // With BAR 0x14 at its default, which is not memory, a failing I/O window leaves no way to
    // reach the registers.
    bars().io_fails = true;
    siop_pci_softc q{};
    strcpy(q.siop.sc_dev.dev_name, "siop1");
    at = hosted::console_text().size();
    EXPECT_EQ(siop_pci_common_attach(&q, &q.siop, &pa, siop_intr), 0);
    // pa still describes the 53c895a of the previous attach. The text starts at the colon because
    // nothing has printed the device name and its parent on this direct path.
    EXPECT_EQ(console_since(at), ": Symbios Logic 53c895a (ultra2-wide scsi)\nsiop1: unable to map device registers\n");
}

// The id is taken from the low four bits of SCID. Zero, or a number the chip's target count does
// not cover, falls back to 7: 9 is refused on the 8-target 53c810, while 15 is kept on a wide
// chip.
TEST_F(siop_attach, own_id_comes_from_scid_unless_it_is_no_target_number) {
    struct id_case {
        uint16_t product;
        uint8_t scid;
        int id;
    };
    constexpr id_case cases[] = {
        {0x0012, 0x47, 7},                 // id 7 with the reselection-enable bit
        {0x0012, 0x00, 7},
        {0x0012, 0x06, 6},
        {0x0012, 0x0f, 15},
        {0x0001, 0x09, 7},                 // a narrow chip has 8 targets
    };
    for (const auto& c : cases) {
        next_case();
        chip.scid_at_reset = c.scid;
        chip.set_reg(SIOP_SCID, c.scid);
        ASSERT_NE(attach(c.product), nullptr);
        EXPECT_EQ(sc->sc_chan.id, c.id) << "scid " << int(c.scid);
        EXPECT_EQ(chip.reg(SIOP_SCID), (c.id | SCID_RRE));
        // The response id is a bit mask spread over two registers. Id 15 gives 0x8000, so RESPID0
        // is 0 and RESPID1 is 0x80; id 7 gives 0x80 and 0.
        EXPECT_EQ(chip.reg(SIOP_RESPID0), static_cast<uint8_t>(1u << c.id));
        EXPECT_EQ(chip.reg(SIOP_RESPID1), c.product == 0x0012 ? static_cast<uint8_t>((1u << c.id) >> 8) : 0);
    }
}

TEST_F(siop_attach, quadrupler_lock_is_awaited_for_10_ms_then_the_attach_fails) {
    // A lock that comes after a few polls is within the limit, so this attach succeeds with the
    // quadrupler both enabled and selected.
    chip.quad_lock_polls = 5;
    ASSERT_NE(attach(0x0012), nullptr);
    EXPECT_EQ(chip.reg(SIOP_STEST1), STEST1_DBLEN | STEST1_DBLSEL);

    next_case();
    chip.quad_lock_polls = -1;             // never locks
    size_t at = hosted::console_text().size();
    EXPECT_EQ(attach(0x0012), nullptr);
    std::string out = console_since(at);
    EXPECT_NE(out.find("siop0: clock quadrupler did not lock\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("scsibus0"), std::string::npos) << out;
    // The upper bound leaves 2 ms for other delays during the attach.
    EXPECT_GE(delayed_usec(), 10000u);
    EXPECT_LT(delayed_usec(), 12000u) << "the wait is bounded";
}

TEST_F(siop_attach, reset_programs_the_chip_and_the_pci_options) {
    struct reset_case {
        uint16_t product;
        uint8_t dmode, dcntl, ctest3_wrie, ctest4, ctest5_dfs, stest1;
    };
    constexpr reset_case cases[] = {
        // burst 4: (4-1)&3 in DMODE bits 6-7; read line; no prefetch
        {0x0001, 0xc8, 0x01, 0, 0x00, 0, 0x00},
        // burst 7: 6&3; read line, read multiple, cache line size, write and invalidate
        {0x0012, 0x8c, 0xa1, 1, 0x00, CTEST5_DFS, STEST1_DBLEN | STEST1_DBLSEL},
    };
    for (const auto& c : cases) {
        next_case();
        ASSERT_NE(attach(c.product), nullptr);
        EXPECT_EQ(chip.reg(SIOP_SCNTL0), 0xca);
        EXPECT_EQ(chip.reg(SIOP_SCNTL3), sc->clock_divisor);
        EXPECT_EQ(chip.reg(SIOP_SIEN0), 0x8f);
        EXPECT_EQ(chip.reg(SIOP_SIEN1), 0xfc);
        EXPECT_EQ(chip.reg(SIOP_STIME0), 0x0b);
        // For the 53c895a, 6 & 3 is 2, which is 0x80 in bits 6-7; read line (0x08) and read
        // multiple (0x04) make it 0x8c. The 53c810 has 3 there, 0xc0, plus read line.
        EXPECT_EQ(chip.reg(SIOP_DMODE), c.dmode) << c.product;
        EXPECT_EQ(chip.reg(SIOP_DCNTL), c.dcntl) << c.product;
        EXPECT_EQ(chip.reg(SIOP_CTEST3) & 1, c.ctest3_wrie) << c.product;
        EXPECT_EQ(chip.reg(SIOP_CTEST4), c.ctest4) << c.product;
        // Only the DFS bit is compared, so other bits of this register may differ without failing
        // the test.
        EXPECT_EQ(chip.reg(SIOP_CTEST5) & CTEST5_DFS, c.ctest5_dfs) << c.product;
        EXPECT_EQ(chip.reg(SIOP_STEST1), c.stest1) << c.product;
    }
    // A burst of 0 disables bursts.
    sc->max_burst = 0;
    // The hook is run alone on the chip attached last, which shows that it takes the burst from
    // the softc at each reset and not just at attach.
    siop_pci_reset(sc);
    EXPECT_EQ(chip.reg(SIOP_CTEST4) & CTEST4_BDIS, CTEST4_BDIS);
}

TEST_F(siop_attach, script_memory_failures_print_and_leave_nothing_behind) {
    struct dma_failure {
        const char* name;
        // A pointer to member, so one loop can arm a different failure counter of the DMA model
        // for each row.
        int nictest::dma_model::*counter;
        int n;
        const char* message;
    };
    const dma_failure failures[] = {
        {"alloc", &nictest::dma_model::fail_alloc, 1, "siop0: unable to allocate script DMA memory, error = 12\n"},
        {"map", &nictest::dma_model::fail_map, 1, "siop0: unable to map script DMA memory, error = 12\n"},
        {"create", &nictest::dma_model::fail_create, 1, "siop0: unable to create script DMA map, error = 12\n"},
        {"load", &nictest::dma_model::fail_load, 1, "siop0: unable to load script DMA map, error = 12\n"},
    };
    for (const auto& f : failures) {
        next_case();
        // The counter names the call that is to fail, so 1 hits the first one, which is the script
        // memory's.
        dma.*f.counter = f.n;
        size_t at = hosted::console_text().size();
        EXPECT_EQ(attach(0x0001), nullptr) << f.name;
        std::string out = console_since(at);
        EXPECT_NE(out.find(f.message), std::string::npos) << out;
        EXPECT_EQ(out.find("scsibus0"), std::string::npos) << out;
        // A later step has more to undo: when the load fails, the memory, its mapping and the map
        // already exist, and all of them have to be gone again.
        EXPECT_EQ(dma.maps_live, 0) << f.name;
        EXPECT_EQ(dma.loads_live, 0) << f.name;
        EXPECT_EQ(dma.mem_live, 0) << f.name;
        EXPECT_EQ(dma.mem_mapped, 0) << f.name;
    }
}

TEST_F(siop_attach, probe_finds_the_disk_and_passes_empty_targets) {
    // Target 0 gets a plain disk and target 3 a removable CD-ROM, for which no driver attaches;
    // the latter must still be reported.
    chip.disk(0, 2048);
    chip.disk(3, 100);
    chip.units.unit(3, 0).device = T_CDROM;
    chip.units.unit(3, 0).removable = true;
    ASSERT_NE(attach(0x0012), nullptr);
    std::string out = probe();
    EXPECT_NE(out.find("sd0 at scsibus0 target 0 lun 0: <MODEL, SCSI DISK, 1.0> SCSI2 0/direct fixed\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("scsibus0 target 3 lun 0: <MODEL, SCSI DISK, 1.0> SCSI2 5/cdrom removable not configured\n"),
              std::string::npos) << out;
    // A selection that nobody answers is the normal result for an empty target, so it must not
    // show up as an error or trigger a reset.
    for (const char* word : {"timeout", "reset", "invalid", "DMA IRQ", "unhandled"})
        EXPECT_EQ(out.find(word), std::string::npos) << word << ": " << out;
    // Every empty target was selected once per probe command, and its records and its
    // slot in the reselection switch were released again.
    for (int t = 1; t < 16; ++t) {
        // 7 is the adapter's own id, and target 3 holds the CD-ROM, whose record is kept even
        // though no driver claimed it.
        if (t == 7) continue;
        if (t == 3) continue;
        EXPECT_EQ(sc->target_table[t], nullptr) << t;
    }
    ASSERT_NE(sc->target_table[0], nullptr);
    int taken = 0;
    // Counts the slots in the loaded program itself, so that the driver's own counter can be
    // checked against what the chip will really compare.
    for (int i = 0; i < SIOP_NTARGET_SLOTS; ++i)
        if (script_word(siop_target_slot_word(i)) != SIOP_TARGET_SLOT_FREE) ++taken;
    EXPECT_EQ(taken, 2) << "targets 0 and 3 only";
    EXPECT_EQ(sc->targets_in_switch, 2);
    // Nothing may have reached a unit at an empty target.
    EXPECT_EQ(chip.units.unit(1, 0).cmds.size(), 0u);
}

TEST_F(siop_attach, bus_mode_change_reruns_the_interrupted_instruction_or_resets) {
    ASSERT_NE(attach(0x0012), nullptr);
    ASSERT_TRUE(chip.waiting_reselect());
    size_t at = hosted::console_text().size();
    chip.change_bus_mode(BUS_MODE_DIFF);
    EXPECT_EQ(console_since(at), "siop0: switching to differential mode\n");
    // The DSP has already moved past the interrupted instruction, which is two words or 8 bytes
    // long. Resuming without stepping back would skip the wait and miss a reselection.
    EXPECT_EQ(chip.dsp_writes.back(), sc->script_bus_addr + SIOP_E_WAIT) << "DSP - 8: the wait again";
    EXPECT_TRUE(chip.waiting_reselect());
    EXPECT_EQ(chip.reg(SIOP_STEST2) & STEST2_DIF, STEST2_DIF);
    EXPECT_EQ(sc->bus_mode, BUS_MODE_DIFF);
    chip.change_bus_mode(BUS_MODE_SE, 2);  // settles within the five reads
    EXPECT_EQ(chip.reg(SIOP_STEST2) & STEST2_DIF, 0);

    struct bad_case {
        uint8_t mode;
        int settling;
        const char* message;
    };
    // LVD is a valid mode, but nine unsettled reads exceed the five allowed; mode 0 is stable at
    // once yet matches no known mode. Both end in a bus reset.
    const bad_case bad[] = {
        {BUS_MODE_LVD, 9, "siop0: timeout waiting for DIFFSENSE to stabilise\nsiop0: scsi bus reset\n"},
        {0x00, 0, "siop0: invalid SCSI mode 0x0\nsiop0: scsi bus reset\n"},
    };
    for (const auto& b : bad) {
        // The count runs on through the test, so each case compares against its own starting
        // value.
        int resets = chip.bus_resets;
        at = hosted::console_text().size();
        chip.change_bus_mode(b.mode, b.settling);
        EXPECT_EQ(console_since(at), b.message);
        EXPECT_EQ(chip.bus_resets, resets + 1);
        EXPECT_TRUE(chip.waiting_reselect()) << "reloaded and waiting again";
    }
}

TEST_F(siop_attach, bus_reset_request_returns_at_once_and_the_abort_resets_the_bus) {
    chip.disk(0, 64);
    ASSERT_NE(attach(0x0001), nullptr);
    (void)probe();
    // Interrupts are delivered from here on, which the abort below depends on.
    cold = 0;
    size_t at = hosted::console_text().size();
    int resets = chip.bus_resets;
    {
        spl_guard s(IPL_BIO);              // the abort's interrupt waits until the request returned
        // The request only sets the abort going, so it can return 0 before anything is printed or
        // reset. The reset itself is left to the interrupt handler.
        EXPECT_EQ(sc->sc_adapt.ioctl(&sc->sc_chan, SCBUS_IOC_RESET, nullptr, 0, nullptr), 0);
        EXPECT_EQ(console_since(at), "");
        EXPECT_EQ(chip.bus_resets, resets);
    }
    // Leaving the block drops the guard and lowers the interrupt level, so the pending interrupt
    // has run by now.
    EXPECT_EQ(console_since(at), "siop0: scsi bus reset\n");
    EXPECT_EQ(chip.bus_resets, resets + 1);
    EXPECT_EQ(chip.reg(SIOP_ISTAT) & ISTAT_ABRT, 0) << "the abort bit is cleared";
    // An unsupported request gets error 25, ENOTTY.
    EXPECT_EQ(sc->sc_adapt.ioctl(&sc->sc_chan, SCBUS_IOC_SCAN, nullptr, 0, nullptr), 25);
    // Transfers go on.
    uint8_t data[512];
    scsipi_periph* p = scsipi_lookup_periph(&sc->sc_chan, 0, 0);
    ASSERT_NE(p, nullptr);
    // A one-block read must succeed after the reset, which needs the script to be running again
    // and the unit's records to be usable.
    EXPECT_EQ(scsipi_command(p, rw10(false, 3, 1).data(), 10, data, 512, 0, 1000, nullptr, XFER_DATA_IN), 0);
}

}  // namespace
