// The VGA's PCI front end: which functions it takes, its attach line and BARs, the mapping
// of display memory and the pass-through of configuration registers.
#include "tests/host/support/hosted.h"

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/console/display_fixture.h"

#include "bus/pci/pcivar.h"
#include "core/malloc.h"
#include "core/param.h"
#include "dev/console/vgavar.h"
#include "dev/pci/pciio.h"

namespace {

constexpr uint32_t VGA_ID = 0x11111234;

// A VGA function at bus 0 device 2 with a prefetchable 16 MB frame buffer at BAR 0 and a
// 4 KB register BAR at BAR 2.
struct vga_pci_fixture {
    pci_fixture pci{1};
    display_fixture d{display_fixture::vga_colour, false};
    pci_attach_args pa{};

    explicit vga_pci_fixture(uint32_t class_reg = 0x03000002, uint32_t csr = 0x3) {
        fake_function& f = pci.add(0, 2, 0, VGA_ID, class_reg);
        f.regs[1] = csr;
        f.regs[4] = 0xfd000008;
        f.bar_writable[0] = 0xff000000;
        f.regs[6] = 0xfebf0000;
        f.bar_writable[2] = 0xfffff000;
        EXPECT_EQ(pci_mode_detect(), 1);
        pa.pa_iot = I386_BUS_SPACE_IO;
        pa.pa_memt = I386_BUS_SPACE_MEM;
        pa.pa_tag = pci_make_tag(nullptr, 0, 2, 0);
        pa.pa_id = VGA_ID;
        pa.pa_class = class_reg;
    }
};

struct match_case {
    const char* name;
    uint32_t class_reg, csr;
    int want;
};
constexpr match_case match_cases[] = {
    {"VGA display", 0x03000002, 0x3, 1},
    {"VGA from before the class codes", 0x00010000, 0x7, 1},
    {"another display", 0x03800000, 0x3, 0},
    {"I/O decoding off", 0x03000002, 0x2, 0},
    {"memory decoding off", 0x03000002, 0x1, 0},
};

TEST(vga_pci_match, takes_vga_functions_that_decode_io_and_memory) {
    for (const auto& c : match_cases) {
        vga_pci_fixture f(c.class_reg, c.csr);
        EXPECT_EQ(vga_pci_match(nullptr, nullptr, &f.pa), c.want) << c.name;
        EXPECT_TRUE(f.d.reserved.empty()) << c.name;
    }
}

TEST(vga_pci, attaches_with_its_description_and_maps_bars_and_display_memory) {
    vga_pci_fixture f;
    // A 64-bit BAR at 0x18: reported and skipped with its upper half.
    fake_function& fn = f.pci.at(0, 2, 0);
    fn.regs[6] = 0xfe000004;
    fn.bar_writable[2] = 0xffffc000;
    fn.regs[7] = 0;
    fn.bar_writable[3] = 0xffffffff;
    auto* sc = static_cast<vga_pci_softc*>(malloc(sizeof(vga_pci_softc), M_DEVBUF, M_ZERO));
    strlcpy(sc->sc_dev.dev_name, "vga0", sizeof sc->sc_dev.dev_name);
    vga_pci_attach(nullptr, &sc->sc_dev, &f.pa);
    EXPECT_EQ(hosted::console_text(), ": vendor 0x1234 product 0x1111 (rev. 0x02)\n"
                                      "vga0: WARNING: ignoring 64-bit BAR @ 0x18\n");
    ASSERT_EQ(children.size(), 1u);
    auto* vc = static_cast<vga_config*>(children[0].cookie);
    EXPECT_EQ(vc->vc_type, WSDISPLAY_TYPE_PCIVGA);
    EXPECT_EQ(sc->sc_bars[0].vb_base, 0xfd000000u);
    EXPECT_EQ(sc->sc_bars[0].vb_size, 0x1000000u);

    // Inside the frame buffer: that BAR with its flags; the legacy window; nothing else.
    EXPECT_EQ(vga_mmap(vc, 0xfd001000, 1), 0xfd001);
    ASSERT_EQ(f.d.mmaps.size(), 1u);
    EXPECT_EQ(f.d.mmaps[0].addr, 0xfd000000u);
    EXPECT_EQ(f.d.mmaps[0].off, 0x1000);
    EXPECT_EQ(f.d.mmaps[0].flags, BUS_SPACE_MAP_PREFETCHABLE);
    EXPECT_EQ(vga_mmap(vc, 0xb8000, 1), 0xb8);
    EXPECT_EQ(f.d.mmaps[1].addr, 0xa0000u);
    EXPECT_EQ(f.d.mmaps[1].off, 0x18000);
    EXPECT_EQ(f.d.mmaps[1].flags, 0);
    EXPECT_EQ(vga_mmap(vc, 0xfe000000, 1), -1);              // the skipped 64-bit BAR
    EXPECT_EQ(vga_mmap(vc, 0x100000, 1), -1);
    EXPECT_EQ(vga_mmap(vc, 0xfd000000 + 0x1000000, 1), -1);

    // Configuration registers of this function through the display's ioctl.
    pciio_cfgreg r{PCI_ID_REG, 0};
    EXPECT_EQ(vga_ioctl(vc, PCI_IOC_CFGREAD, &r, 0, nullptr), 0);
    EXPECT_EQ(r.value, VGA_ID);
    EXPECT_EQ(vga_ioctl(vc, 0x20007479, &r, 0, nullptr), EPASSTHROUGH);
    free(vc, M_DEVBUF);
    free(sc, M_DEVBUF);
}

}  // namespace
