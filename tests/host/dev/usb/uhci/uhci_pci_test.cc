// The uhci PCI front end: matching, the attach lines, the USB release byte, legacy support
// and bus mastering, and a failed set-up leaving no interrupt and no mapping behind.
#include "tests/host/dev/usb/uhci/uhci_fixture.h"

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/usb/usb_dma_arena.h"

#include "core/hooks.h"
#include "core/autoconf.h"
#include "dev/usb/uhci_pci.h"

namespace {
// When set, the mapping stub returns 1 before it stores a tag or handle, so the driver gets
// nothing to release.
bool bar_fails;
// Calls of the unmapping stub since SetUp, which zeroes it; a set-up that maps and then fails must
// leave it at 1.
int unmaps;
}  // namespace

// The I/O base address register maps to the model's ports.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int reg, int type, int,
                                                                    bus_space_tag* tagp, bus_space_handle* handlep,
                                                                    bus_addr_t*, bus_size_t* sizep) {
    EXPECT_EQ(reg, PCI_UHCI_CBIO);
    EXPECT_EQ(type, PCI_MAPREG_TYPE_IO);
    if (bar_fails) return 1;
    *tagp = I386_BUS_SPACE_IO;
    *handlep = uhcitest::uhci_model::base;
    if (sizep != nullptr) *sizep = uhcitest::uhci_model::span;
    return 0;
}
// The wrapped name is the mangled one and so carries the parameter types: a changed signature of
// i386_memio_unmap needs a new name here. The stub only counts, and the model's ports stay
// reachable after an unmap.
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag t, bus_space_handle h, bus_size_t size) {
    EXPECT_EQ(t, I386_BUS_SPACE_IO);
    EXPECT_EQ(h, uhcitest::uhci_model::base);
    EXPECT_EQ(size, uhcitest::uhci_model::span);
    ++unmaps;
}

namespace uhcitest {
namespace {

constexpr int irq = 11;

class uhci_pci : public uhci_fixture {
protected:
    void SetUp() override {
        uhci_fixture::SetUp();
        pci_ = std::make_unique<pci_fixture>(1);   // the configuration ports, and the chip's again
        chip.attach();
        bar_fails = false;
        unmaps = 0;
        pci_mode = 1;
        // The empty parentheses value-initialise the softc, so methods and sc_ih read as null in
        // attach() unless the driver filled them in.
        usc = new uhci_pci_softc();
        strcpy(usc->sc.sc_bus.bdev.dev_name, "uhci0");
    }
    void TearDown() override {
        // Tests that detach by themselves clear `attached` first, so that detach never runs twice
        // on one softc.
        if (attached) {
            // The callout lives inside the softc deleted below, so it has to be stopped before
            // that memory goes.
            callout_stop(&usc->sc.sc_poll_handle);
            EXPECT_EQ(uhci_pci_detach(&usc->sc.sc_bus.bdev, 0), 0);
            (void)uhci_run(&usc->sc, 0);
        }
        delete usc;
        pci_mode = -1;
        pci_.reset();
        uhci_fixture::TearDown();
    }
    // A function of this class register (revision in bits 0-7) and USB release byte.
    void function(uint32_t class_reg, uint8_t release, uint16_t vendor = 0x8086) {
        // The shift binds tighter than the or: the product lands in the upper half, giving
        // 0x70208086 for the default vendor.
        uint32_t id = vendor | 0x7020u << 16;
        fake_function& f = pci_->add(0, 7, 2, id, class_reg);
        // Interrupt pin 4 in bits 8-15 and the line in the low byte, 0x040b together; pa_intrpin
        // and pa_intrline below must agree with it.
        f.regs[PCI_INTERRUPT_REG / 4] = 0x0400u | irq;
        f.regs[PCI_UHCI_USBREV / 4] = release;
        // A test may call this several times, so nothing of the previous function may stay in the
        // arguments.
        pa = {};
        pa.pa_iot = I386_BUS_SPACE_IO;
        pa.pa_dmat = &dma().tag;
        pa.pa_device = 7;
        pa.pa_function = 2;
        pa.pa_tag = pci_mode1_tag(0, 7, 2);
        pa.pa_id = id;
        pa.pa_class = class_reg;
        pa.pa_intrpin = 4;
        pa.pa_intrline = irq;
        pa.pa_rawintrpin = 4;
    }
    // Returns just the text this attach printed. `attached` needs both the bus methods and the
    // interrupt handle, since a set-up that fails late may have filled in one of them.
    std::string attach() {
        size_t from = hosted::console_text().size();
        uhci_pci_attach(nullptr, &usc->sc.sc_bus.bdev, &pa);
        attached = usc->sc.sc_bus.methods != nullptr && usc->sc_ih != nullptr;
        return console_since(from);
    }
    uint32_t conf(int reg) { return pci_->at(0, 7, 2).regs[reg / 4]; }
    // The line asserted with a completion pending: whether the driver's handler took it.
    bool line_reaches_driver() {
        chip.sts |= UHCI_STS_USBINT;
        // The driver's handler leaves a soft interrupt pending when it takes a completion, so a
        // rise in the count shows that the line is still connected to it.
        int before = soft_pending();
        hosted::intr_raise_line(irq);
        bool reached = soft_pending() > before;
        chip.sts = 0;
        return reached;
    }

    std::unique_ptr<pci_fixture> pci_;
    pci_attach_args pa{};
    uhci_pci_softc* usc = nullptr;
    bool attached = false;
};

TEST_F(uhci_pci, matches_uhci_functions_only) {
    struct match_case {
        uint32_t class_reg;
        int want;
    };
    // The low byte is the revision and must not matter. The next byte tells USB controller
    // interfaces apart: 0x00 matches, while 0x10 and 0x20 share class and subclass and must still
    // be refused.
    const match_case cases[] = {{0x0c030001, 1}, {0x0c031000, 0}, {0x0c032000, 0}, {0x0c020000, 0}, {0x02000000, 0}};
    for (const auto& c : cases) {
        function(c.class_reg, 0x10);
        EXPECT_EQ(uhci_pci_match(nullptr, nullptr, &pa), c.want) << std::hex << c.class_reg;
    }
}

TEST_F(uhci_pci, attach_prints_its_lines_and_starts_the_controller) {
    function(0x0c030001, 0x10);
    cold = 1;
    std::string out = attach();
    EXPECT_EQ(out,
              ": vendor 0x8086 product 0x7020 (rev. 0x01)\n"
              "uhci0: interrupting at irq 11\n"
              "usb at uhci0 not configured\n");
    ASSERT_TRUE(attached);
    uhci_softc* s = &usc->sc;
    EXPECT_EQ(s->sc_bus.usbrev, USBREV_1_0);
    EXPECT_STREQ(s->sc_vendor, "vendor 0x8086");
    EXPECT_EQ(s->sc_id_vendor, 0x8086);
    EXPECT_EQ(s->sc_bus.dmatag, &dma().tag);
    // The whole register is compared, so every other legacy support bit must be off as well.
    EXPECT_EQ(conf(PCI_UHCI_LEGSUP), PCI_UHCI_LEGSUP_USBPIRQDEN);
    EXPECT_NE(conf(PCI_COMMAND_STATUS_REG) & PCI_COMMAND_MASTER_ENABLE, 0u);
    EXPECT_EQ(chip.cmd & UHCI_CMD_RS, UHCI_CMD_RS);
    EXPECT_TRUE(line_reaches_driver());
}

TEST_F(uhci_pci, the_release_byte_gives_the_bus_revision) {
    struct rev_case {
        uint8_t release;
        int want;
    };
    const rev_case cases[] = {{0x00, USBREV_PRE_1_0}, {0x10, USBREV_1_0}, {0x11, USBREV_1_1}, {0x20, USBREV_UNKNOWN},
                              {0x01, USBREV_UNKNOWN}};
    // The cast to int makes gtest print a number; a uint8_t would come out as a character.
    for (const auto& c : cases) EXPECT_EQ(uhci_pci_usbrev(c.release), c.want) << int(c.release);
    function(0x0c030000, 0x11);
    cold = 1;
    (void)attach();
    EXPECT_EQ(usc->sc.sc_bus.usbrev, USBREV_1_1);
}

// A failed set-up undoes what came before it: the interrupt and the mapping.
TEST_F(uhci_pci, failures_leave_no_interrupt_and_no_mapping) {
    function(0x0c030001, 0x10);
    bar_fails = true;
    EXPECT_EQ(attach(), ": vendor 0x8086 product 0x7020 (rev. 0x01)\nuhci0: can't map i/o space\n");
    EXPECT_FALSE(attached);
    // The mapping itself failed, so there is nothing to unmap.
    EXPECT_EQ(unmaps, 0);

    bar_fails = false;
    // The same softc is attached again. This time the mapping and the interrupt succeed and the
    // start fails, so both have to be undone; the 13 printed is the status that init returned.
    chip.wont_run = true;
    cold = 1;
    EXPECT_EQ(attach(),
              ": vendor 0x8086 product 0x7020 (rev. 0x01)\n"
              "uhci0: interrupting at irq 11\n"
              "uhci0: cannot start\n"
              "uhci0: init failed, error=13\n");
    EXPECT_EQ(usc->sc_ih, nullptr);
    EXPECT_EQ(unmaps, 1);
    EXPECT_FALSE(line_reaches_driver());
    attached = false;
}

TEST_F(uhci_pci, detach_releases_the_interrupt_and_the_mapping) {
    function(0x0c030001, 0x10);
    cold = 1;
    (void)attach();
    ASSERT_TRUE(attached);
    EXPECT_EQ(uhci_pci_detach(&usc->sc.sc_bus.bdev, 0), 0);
    attached = false;
    EXPECT_EQ(unmaps, 1);
    EXPECT_EQ(usc->sc_ih, nullptr);
    EXPECT_EQ(usc->sc.sc_powerhook, nullptr);
    (void)uhci_run(&usc->sc, 0);
}

}  // namespace
}  // namespace uhcitest
