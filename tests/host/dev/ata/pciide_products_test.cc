// The generic chip routine: PIO only without the configuration's DMA flag, and a channel
// kept only when something answers at its ports and stops answering once the function's I/O
// decoding is off.
#include "tests/host/dev/ata/pciide_fixture.h"

#include "tests/host/dev/ata/ata_model.h"

namespace pciide_test {
namespace {

struct generic_fixture : pciide_fixture {
    ata_test::channel_model primary, secondary;

    // Runs the generic routine on an unknown IDE function; the console output.
    std::string run(bool disk_on_primary) {
        secondary.base = 0x170;
        secondary.ctl = 0x376;
        // The model answers whatever the function's I/O enable says: another device.
        if (disk_on_primary) primary.set_disk(0, "D", 1000);
        primary.attach();
        secondary.attach();
        function(0x43211234, 0x01018000);
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
        sc.sc_pc = nullptr;
        sc.sc_tag = pci_make_tag(nullptr, 0, 1, 1);
        sc.sc_pp = &default_product_desc;
        pci_attach_args pa = attach_args(0x43211234, 0x01018000);
        pa.pa_dmat = &i386_bus_dma_tag;
        hosted::console_clear();
        default_chip_map(&sc, &pa);
        return hosted::console_text();
    }
    void expect_ignored_and_released(const std::string& out, const char* primary_line) {
        EXPECT_EQ(out.rfind("pciide0: bus-master DMA support present, but unused (no driver support)\n", 0), 0u) << out;
        EXPECT_EQ(sc.sc_dma_ok, 0);
        EXPECT_EQ(sc.sc_wdcdev.cap & WDC_CAP_DMA, 0);
        EXPECT_NE(out.find(primary_line), std::string::npos) << out;
        EXPECT_NE(out.find("pciide0: secondary channel ignored (not responding; disabled or no drives?)\n"),
                  std::string::npos) << out;
        EXPECT_EQ(sc.pciide_channels[0].hw_ok, 0);
        // The I/O decoding is back on, and the ports are free again.
        EXPECT_TRUE(conf(PCI_COMMAND_STATUS_REG) & PCI_COMMAND_IO_ENABLE);
        for (bus_addr_t port : {0x1f0, 0x170}) {
            bus_space_handle h;
            ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, port, 8, 0, &h), 0) << port;
            i386_memio_unmap(I386_BUS_SPACE_IO, h, 8);
        }
    }
};

TEST_F(generic_fixture, nothing_at_the_ports) {
    expect_ignored_and_released(run(false),
                                "pciide0: primary channel ignored (not responding; disabled or no drives?)\n");
}

TEST_F(generic_fixture, another_device_answers_with_the_function_decoding_off) {
    expect_ignored_and_released(run(true), "pciide0: primary channel ignored (other hardware responding at addresses)\n");
}

// The PIIX3 of the emulated PC without disks: attach through the product row, both channels
// in compatibility mode and turned off in the chip once found empty, bus mastering on at the end.
TEST_F(generic_fixture, piix3_attach_turns_off_empty_channels_and_enables_bus_mastering) {
    secondary.base = 0x170;
    secondary.ctl = 0x376;
    primary.attach();
    secondary.attach();
    fake_function& f = function(0x70108086, 0x01018000);
    f.regs[0x40 / 4] = 0x80008000;         // both channels decoded
    strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
    pci_attach_args pa = attach_args(0x70108086, 0x01018000);
    pa.pa_dmat = &i386_bus_dma_tag;
    hosted::console_clear();
    pciide_attach(nullptr, &sc.sc_wdcdev.sc_dev, &pa);
    EXPECT_EQ(hosted::console_text(),
              ": Intel 82371SB IDE Interface (PIIX3) (rev. 0x00)\n"
              "pciide0: bus-master DMA support present\n"
              "pciide0: primary channel wired to compatibility mode\n"
              "pciide0: disabling primary channel (no drives)\n"
              "pciide0: secondary channel wired to compatibility mode\n"
              "pciide0: disabling secondary channel (no drives)\n");
    EXPECT_TRUE(sc.sc_dma_ok);
    EXPECT_TRUE(conf(PCI_COMMAND_STATUS_REG) & PCI_COMMAND_MASTER_ENABLE);
    EXPECT_EQ(conf(0x40) & 0x80008000u, 0u);
    EXPECT_EQ(sc.sc_wdcdev.cap & (WDC_CAP_DMA | WDC_CAP_UDMA), WDC_CAP_DMA);
    EXPECT_EQ(sc.sc_wdcdev.set_modes, piix3_4_setup_channel);
}

}  // namespace
}  // namespace pciide_test
