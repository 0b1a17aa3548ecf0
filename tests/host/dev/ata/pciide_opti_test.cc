// The OPTi chips: the register window in the command block (its access sequence, all at
// IPL_CLOCK) and the drive timings written through it.
#include "tests/host/dev/ata/pciide_fixture.h"

#include "tests/host/dev/ata/ata_model.h"

namespace pciide_test {
namespace {

// Channel 0's command block as eight logged ports. A test calls attach_window(), presets regs,
// runs a routine on chan(0) and then checks the log in access order.
struct opti_fixture : pciide_fixture {
    struct access { int reg, width; bool write; uint8_t value; bool at_clock; };
    std::vector<access> log;
    // What reads return. Port writes go to the log and leave this array alone, so a routine that
    // reads a register back sees the preset value, not its own last write.
    uint8_t regs[8] = {};

    void attach_window() {
        hosted::ports_attach(0xe000, 0xe007,
                             {[this](uint16_t p, int w) {
                                  int r = p - 0xe000;
                                  // The interrupt level is sampled during the access itself; by
                                  // the time the routine returns it has been lowered again.
                                  log.push_back({r, w, false, regs[r], at_clock()});
                                  return static_cast<uint32_t>(regs[r]);
                              },
                              [this](uint16_t p, uint32_t v, int w) {
                                  log.push_back({p - 0xe000, w, true, static_cast<uint8_t>(v), at_clock()});
                              }});
        function(0xc6211045, 0x01018013);
        controller(0xc6211045, WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA, 0);
        // controller() leaves the command tag and handle unset, and the window is reached through
        // them.
        chan(0)->cmd_iot = I386_BUS_SPACE_IO;
        chan(0)->cmd_ioh = 0xe000;
    }
    // Compares the whole mask: a level that blocks just some of the clock level's interrupts
    // shares bits with it and must not pass.
    static bool at_clock() { return (cpl & level_masks[IPL_CLOCK]) == level_masks[IPL_CLOCK]; }
    // The window writes other than the open and close strokes on register 2.
    std::vector<std::pair<int, uint8_t>> window_writes() const {
        std::vector<std::pair<int, uint8_t>> out;
        for (const access& a : log)
            if (a.write && a.reg != 2) out.push_back({a.reg, a.value});
        return out;
    }
};

TEST_F(opti_fixture, window_access_sequence_runs_at_the_clock_level) {
    attach_window();
    regs[5] = 0x01;
    EXPECT_EQ(opti_read_config(chan(0), 5), 0x01);
    ASSERT_EQ(log.size(), 5u);
    // Two 16-bit reads of register 1 and a write of 0x03 to register 2 open the window, the fourth
    // access is the transfer, and 0x83 to register 2 closes it.
    const access want[] = {{1, 2, false, 0, true}, {1, 2, false, 0, true}, {2, 1, true, 0x03, true},
                           {5, 1, false, 0x01, true}, {2, 1, true, 0x83, true}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(log[i].reg, want[i].reg) << i;
        EXPECT_EQ(log[i].width, want[i].width) << i;
        EXPECT_EQ(log[i].write, want[i].write) << i;
        // The byte read from register 5 is already checked through the return value above.
        if (want[i].write) {
            EXPECT_EQ(log[i].value, want[i].value) << i;
        }
        EXPECT_TRUE(log[i].at_clock) << i;
    }
    EXPECT_FALSE(at_clock());
    log.clear();
    opti_write_config(chan(0), 6, 0x42);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_TRUE(log[3].write);
    EXPECT_EQ(log[3].reg, 6);
    EXPECT_EQ(log[3].value, 0x42);
}

// PIO 4 beside PIO 1 on a 33 MHz bus: one address setup time serves both, so the faster
// drive runs at the slower drive's timing, never the other way round.
TEST_F(opti_fixture, the_faster_drive_takes_the_slower_drives_mode) {
    attach_window();
    regs[6] = 0xa7;                        // index bits cleared, the rest kept
    regs[5] = 0x00;                        // 33 MHz
    // Byte 0x43 is the top byte of the word at 0x40. It starts as all ones so that cleared bits
    // show up.
    conf(0x40) = 0xff000000;               // enhanced mode byte 0x43
    set_drive(0, 0, DRV_ATA, 4, 0, 0);
    set_drive(0, 1, DRV_ATA, 1, 0, 0);
    opti_setup_channel(chan(0));
    EXPECT_EQ(drive(0, 0)->PIO_mode, 1);
    EXPECT_EQ(drive(0, 1)->PIO_mode, 1);
    // Register 3 is written first and last. Between them, register 6 selects the drive in bit 0
    // (0xb0, then 0xb1) before each pair of timing writes to registers 0 and 1. Both pairs are
    // 0x44 because both drives end at PIO 1.
    EXPECT_EQ(window_writes(), (std::vector<std::pair<int, uint8_t>>{
                                   {3, 0x11}, {6, 0xb0}, {0, 0x44}, {1, 0x44}, {6, 0xb1}, {0, 0x44}, {1, 0x44}, {3, 0x95}}));
    // From 0xff to 0xf0: the low four bits are cleared and the upper four must survive.
    EXPECT_EQ(conf(0x40) >> 24, 0xf0u);    // channel 0's enhanced-mode bits: 0 for PIO 1
    expect_status_write(0, 0, "no DMA-capable bits");
}

TEST_F(pciide_fixture, opti_refuses_dma_on_early_revisions) {
    ata_test::channel_model primary;       // empty
    primary.attach();
    // The two sides of the limit: 0x12 is the last revision refused, 0x13 the first accepted.
    for (uint8_t rev : {0x12, 0x13}) {
        pci.funcs.clear();
        fake_function& f = function(0xc6211045, 0x01018000u | rev);
        f.regs[0x40 / 4] = 0x08;           // second channel off
        // A fresh record, so capabilities set in one pass cannot decide the checks of the next.
        sc = pciide_softc{};
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
        sc.sc_tag = pci_make_tag(nullptr, 0, 1, 1);
        sc.sc_pp = pciide_lookup_product(0xc6211045);
        pci_attach_args pa = attach_args(0xc6211045, 0x01018000u | rev);
        pa.pa_dmat = &i386_bus_dma_tag;
        hosted::console_clear();
        opti_chip_map(&sc, &pa);
        const std::string& out = hosted::console_text();
        if (rev == 0x12) {
            // rfind with position 0 matches at the start of the text alone, so this must be the
            // first message.
            EXPECT_EQ(out.rfind("pciide0: bus-master DMA support present but disabled due to chip rev. <= 0x12\n", 0), 0u) << out;
            EXPECT_EQ(sc.sc_wdcdev.cap & WDC_CAP_DMA, 0);
        } else {
            EXPECT_EQ(out.rfind("pciide0: bus-master DMA support present\n", 0), 0u) << out;
            EXPECT_NE(out.find("pciide0: secondary channel ignored (disabled)\n"), std::string::npos) << out;
            EXPECT_EQ(sc.sc_wdcdev.cap & WDC_CAP_DMA, WDC_CAP_DMA);
            // The port map outlives a single test, so a range left claimed would make a later
            // mapping of the same ports fail.
            i386_memio_unmap(sc.sc_dma_iot, sc.sc_dma_ioh, 16);
        }
        EXPECT_EQ(sc.sc_wdcdev.cap & WDC_CAP_UDMA, 0);
    }
}

}  // namespace
}  // namespace pciide_test
