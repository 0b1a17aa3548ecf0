// The Cypress 82C693: one channel per PCI function, the function turned off when its channel
// is empty, and one DMA timing per channel written through the hyperCache ports.
#include "tests/host/dev/ata/pciide_fixture.h"

#include "tests/host/dev/ata/ata_model.h"

namespace pciide_test {
namespace {

struct cy693_fixture : pciide_fixture {
    ata_test::channel_model primary;
    std::vector<std::pair<int, uint8_t>> hc_writes;   // port offset, value
    uint8_t hc_index = 0;

    void attach_hypercache() {
        hosted::ports_attach(0x22, 0x23, {[](uint16_t, int) { return 0u; },
                                          [this](uint16_t p, uint32_t v, int) {
                                              hc_writes.push_back({p - 0x22, static_cast<uint8_t>(v)});
                                          }});
    }
    std::string run(int function_no) {
        primary.attach();
        attach_hypercache();
        fake_function& f = pci.add(0, 1, function_no, 0xc6931080, 0x01018000);
        f.regs[PCI_COMMAND_STATUS_REG / 4] = PCI_COMMAND_IO_ENABLE;
        f.regs[PCIIDE_REG_BUS_MASTER_DMA / 4] = bm.base | 1u;
        f.bar_writable[4] = 0xfffffff0u;
        sc = pciide_softc{};
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
        sc.sc_tag = pci_make_tag(nullptr, 0, 1, function_no);
        sc.sc_pp = pciide_lookup_product(0xc6931080);
        pci_attach_args pa = attach_args(0xc6931080, 0x01018000);
        pa.pa_function = function_no;
        pa.pa_tag = sc.sc_tag;
        pa.pa_dmat = &i386_bus_dma_tag;
        hosted::console_clear();
        cy693_chip_map(&sc, &pa);
        return hosted::console_text();
    }
};

TEST_F(cy693_fixture, an_empty_channel_turns_the_whole_function_off) {
    const std::string out = run(1);
    EXPECT_EQ(out,
              "pciide0: bus-master DMA support present\n"
              "pciide0: primary channel wired to compatibility mode\n"
              "pciide0: disabling primary channel (no drives)\n")
        << out;
    EXPECT_EQ(pci.at(0, 1, 1).regs[PCI_COMMAND_STATUS_REG / 4], 0u);
    // Bus mastering stays off with the rest of the function.
    EXPECT_EQ(sc.sc_dma_ok, 0);
    EXPECT_EQ(sc.sc_wdcdev.nchannels, 1);
}

TEST_F(cy693_fixture, only_functions_1_and_2_are_channels) {
    EXPECT_EQ(run(3), "pciide0: unexpected PCI function 3\n");
}

// Drives in DMA modes 2 and 1: the chip's one DMA timing takes the lower, for both.
TEST_F(cy693_fixture, both_drives_share_the_lower_dma_mode) {
    (void)run(1);                          // sets up the hyperCache access
    hc_writes.clear();
    pci.funcs.clear();
    function(0xc6931080, 0x01018080);
    sc = pciide_softc{};
    controller(0xc6931080, WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE | WDC_CAP_DMA, 0);
    sc.sc_wdcdev.nchannels = 1;
    set_drive(0, 0, DRV_ATA | DRV_DMA, 4, 2, 0);
    set_drive(0, 1, DRV_ATA | DRV_DMA, 3, 1, 0);
    conf(0x4c) = 0xffffffff;
    cy693_setup_channel(chan(0));
    EXPECT_EQ(drive(0, 0)->DMA_mode, 1);
    EXPECT_EQ(drive(0, 1)->DMA_mode, 1);
    // PIO 4: pulse 2, recovery 0; PIO 3: pulse 2, recovery 2; for writes and reads alike.
    EXPECT_EQ(conf(0x4c), 0x22222020u);
    EXPECT_EQ(hc_writes, (std::vector<std::pair<int, uint8_t>>{{0, 0x30}, {1, 1}}));
    expect_status_write(0, 0x60, "both DMA");
}

}  // namespace
}  // namespace pciide_test
