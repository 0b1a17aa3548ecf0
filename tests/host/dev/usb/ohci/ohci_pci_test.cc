// The ohci driver's PCI front end: what it matches, the attach lines, and a failed
// initialisation that leaves neither the interrupt nor the register mapping behind.
#include "tests/host/dev/usb/ohci/ohci_fixture.h"

#include "tests/host/bus/pci/pci_fixture.h"

#include <memory>

#include "core/autoconf.h"
#include "dev/usb/ohci_pci.h"

// ---- Autoconfiguration: the controller at the root, nothing below it.
namespace {
// Holds nothing but the terminator, so the ohci entry below has no possible parent and is found
// only as a root.
constexpr int16_t none[] = {-1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const no_names[] = {nullptr};
// Compared after each step: 0 while attached, 1 after a detach or a failed initialisation.
int unmaps;
bool map_fails;
}  // namespace
cfdriver ohci_cd = {nullptr, "ohci", DV_DULL, 0};
cfdata config_table[2] = {
    {&ohci_pci_ca, &ohci_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
// Index 0 into config_table makes ohci a root device; -1 ends the list.
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

// The register window is the model's port range.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int reg, int type, int,
                                                                       bus_space_tag* tagp,
                                                                       bus_space_handle* handlep, bus_addr_t*,
                                                                       bus_size_t* sizep) {
    EXPECT_EQ(reg, 0x10);
    EXPECT_EQ(type, PCI_MAPREG_TYPE_MEM);
    // Fails before any output is written, so the driver gets no tag, handle or size to release
    // later.
    if (map_fails) return 1;
    *tagp = I386_BUS_SPACE_IO;
    *handlep = ohcitest::ohci_model::base;
    *sizep = ohcitest::ohci_model::span;
    return 0;
}
// The symbol is the linker's __wrap_ prefix plus the mangled i386_memio_unmap; a changed parameter
// type changes the mangling, and this function would no longer stand in for it.
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle h, bus_size_t) {
    EXPECT_EQ(h, ohcitest::ohci_model::base);
    ++unmaps;
}

namespace ohcitest {
namespace {

constexpr int irq = 11;

class ohci_pci_test : public ohci_test {
protected:
    void SetUp() override {
        ohci_test::SetUp();
        unmaps = 0;
        map_fails = false;
        // With no units recorded, the next attach is unit 0 again, which the expected "ohci0"
        // lines rely on.
        ohci_cd.cd_devs = nullptr;
        ohci_cd.cd_ndevs = 0;
        // Autoconfiguration marks an entry once a device attaches to it; without this a second
        // attach in the same process would not find it.
        config_table[0].cf_fstate = FSTATE_NOTFOUND;
        pci = std::make_unique<pci_fixture>(1);   // after the base's port reset; it clears the console
        pci_mode = 1;
        console_start_ = 0;
        hc.attach();
        pci->add(0, 5, 0, id, class_reg).regs[PCI_INTERRUPT_REG / 4] = 0x0100u | irq;
        pa.pa_iot = I386_BUS_SPACE_IO;
        pa.pa_memt = I386_BUS_SPACE_MEM;
        pa.pa_dmat = &dma.tag;
        pa.pa_device = 5;
        pa.pa_tag = pci_mode1_tag(0, 5, 0);
        pa.pa_id = id;
        pa.pa_class = class_reg;
        pa.pa_intrpin = 1;
        pa.pa_intrline = irq;
        pa.pa_rawintrpin = 1;
    }
    ::device* attach() {
        // The driver sees a machine that is still booting, but only for the length of the attach.
        cold = 1;
        ::device* d = config_root_found("ohci", &pa);
        cold = 0;
        return d;
    }
    // Product 0x003f is in the upper half and vendor 0x106b in the lower, as the attach line
    // prints them.
    static constexpr uint32_t id = 0x003f106b;
    static constexpr uint32_t class_reg = 0x0c031000;
    std::unique_ptr<pci_fixture> pci;
    pci_attach_args pa{};
};

TEST_F(ohci_pci_test, matches_the_ohci_interface_only) {
    struct match_case {
        uint32_t class_reg;
        int want;
    };
    // From the top byte down: class, subclass, interface, revision. The second case differs only
    // in revision and still matches; each later one changes the interface, the subclass or the
    // class.
    for (const auto& c : {match_case{0x0c031000, 1}, match_case{0x0c031002, 1}, match_case{0x0c030000, 0},
                          match_case{0x0c032000, 0}, match_case{0x0c001000, 0}, match_case{0x02031000, 0}}) {
        pa.pa_class = c.class_reg;
        EXPECT_EQ(ohci_pci_match(nullptr, nullptr, &pa), c.want) << std::hex << c.class_reg;
    }
}

TEST_F(ohci_pci_test, attach) {
    ::device* d = attach();
    ASSERT_NE(d, nullptr);
    auto* psc = reinterpret_cast<ohci_pci_softc*>(d);
    EXPECT_THAT(console_since_setup(), ::testing::HasSubstr("ohci0 (root): vendor 0x106b product 0x003f (rev. 0x00)\n"
                                                           "ohci0: interrupting at irq 11\n"
                                                           "ohci0: OHCI version 1.0\n"));
    EXPECT_STREQ(psc->sc.sc_vendor, "vendor 0x106b");
    EXPECT_EQ(psc->sc.sc_id_vendor, 0x106b);
    EXPECT_EQ(psc->sc.sc_bus.dmatag, &dma.tag);
    EXPECT_NE(line_handlers[irq], nullptr);
    // The controller fetches its descriptors from memory by itself, which needs bus mastering.
    EXPECT_EQ(pci->at(0, 5, 0).regs[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE, PCI_COMMAND_MASTER_ENABLE);
    // Interrupts were off before the handler was there.
    EXPECT_EQ(hc.writes.front(), std::make_pair(uint32_t{OHCI_INTERRUPT_DISABLE}, uint32_t{OHCI_ALL_INTRS}));
    EXPECT_EQ(unmaps, 0);
    // The handler is the controller's.
    hc.raise(OHCI_RD);
    EXPECT_EQ(line_handlers[irq]->ih_fun(line_handlers[irq]->ih_arg), 1);
    // Detach undoes it.
    EXPECT_EQ(ohci_pci_detach(d, 0), 0);
    EXPECT_EQ(line_handlers[irq], nullptr);
    EXPECT_EQ(unmaps, 1);
    // The driver's detach was called directly, not through autoconfiguration, so the softc is
    // still allocated and can be read.
    EXPECT_EQ(psc->sc.sc_powerhook, nullptr);
}

TEST_F(ohci_pci_test, failures_leave_nothing_established) {
    struct failure_case {
        const char* name;
        bool map_fails;
        uint32_t revision;
        const char* message;
        int unmaps;
    };
    // Without a window there is nothing to unmap; a refused revision comes after the mapping,
    // which must then be undone exactly once.
    const failure_case cases[] = {
        {"no register window", true, 0x10, "ohci0: can't map mem space\n", 0},
        {"init fails", false, 0x11, "ohci0: init failed, error=4\n", 1},
    };
    for (const auto& c : cases) {
        SetUp();
        // Must follow SetUp(), which puts map_fails back to false.
        map_fails = c.map_fails;
        hc.revision = c.revision;
        ::device* d = attach();
        // An attach function returns no status, so even a failed one leaves a device behind.
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_THAT(console_since_setup(), ::testing::HasSubstr(c.message)) << c.name;
        EXPECT_EQ(line_handlers[irq], nullptr) << c.name;
        EXPECT_EQ(unmaps, c.unmaps) << c.name;
        EXPECT_EQ(reinterpret_cast<ohci_pci_softc*>(d)->sc.sc_child, nullptr) << c.name;
        TearDown();
    }
    // The loop ended with a TearDown() and the framework runs another, so the fixture has to be
    // set up once more.
    SetUp();
}

}  // namespace
}  // namespace ohcitest
