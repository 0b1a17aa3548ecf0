// The rtk driver's PCI front end: boards by vendor and product, the wake-up of a chip found
// asleep, and the failures before the core is reached.
#include "tests/host/dev/nic/rtk_fixture.h"

#include "arch/i386/intr.h"

namespace rtktest {
namespace {

using ::testing::HasSubstr;

using rtk_pci = rtk_fixture;

// Two vendors' boards share product 0x1360: the vendor tells them apart.
TEST_F(rtk_pci, boards_are_known_by_vendor_and_product) {
    // The three refused rows each reuse half of a matched row: product 0x1360 under another
    // vendor, vendor 0x10ec with another product, and product 0x8139 under a vendor that has no
    // row. A lookup that compared only one half would accept at least one of them.
    struct {
        uint16_t vendor, product;
        const char* name;                  // null: not matched
        int type;
    } cases[] = {
        {0x10ec, 0x8129, "RealTek 8129 10/100BaseTX", RTK_8129},
        {0x10ec, 0x8139, "RealTek 8139 10/100BaseTX", RTK_8139},
        {0x1113, 0x1211, "Accton MPX 5030/5038 10/100BaseTX", RTK_8139},
        {0x1500, 0x1360, "Delta Electronics 8139 10/100BaseTX", RTK_8139},
        {0x4033, 0x1360, "Addtron Technology 8139 10/100BaseTX", RTK_8139},
        {0x11db, 0x1234, "SEGA Broadband Adapter", RTK_8139},
        {0x1186, 0x1300, "D-Link Systems DFE 530TX+", RTK_8139},
        {0x1501, 0x1360, nullptr, 0},
        {0x10ec, 0x8169, nullptr, 0},
        {0x8086, 0x8139, nullptr, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.product);
        make_function(c.product, 0x10, -1, PCI_FLAGS_IO_ENABLED, c.vendor);
        EXPECT_EQ(rtk_pci_match(nullptr, nullptr, &pa), c.name != nullptr ? 1 : 0);
        if (c.name != nullptr) {
            const rtk_pci_product* p = rtk_pci_find_product(&pa);
            // Stops the test here on a null product, since the next two checks read through p.
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p->rtk_name, c.name);
            EXPECT_EQ(p->rtk_type, c.type);
        } else {
            EXPECT_EQ(rtk_pci_find_product(&pa), nullptr);
        }
    }
}

// Decision: a chip leaving D3 has lost its configuration: the wake-up writes back both base
// address registers and the interrupt line register, all inside the function's own header.
TEST_F(rtk_pci, decision_wake_up_restores_both_bars_and_the_interrupt_line) {
    // State 0 is the control case: a chip already awake must attach without any power message.
    struct {
        int state;
        const char* message;               // null: none
    } cases[] = {
        {3, "rtk0: chip is is in D3 power mode -- setting to D0\n"},
        {1, "rtk0: chip is is in D1 power mode -- setting to D0\n"},
        {0, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        rtk_board b;
        b.pm_state = c.state;
        make_function(b.product, 0x10, b.pm_state, PCI_FLAGS_IO_ENABLED, b.vendor);
        fake_function& f = pci.at(0, 3, 0);
        f.bar_writable[0] = f.bar_writable[1] = 0xffffffff;
        // Bit 0 set marks an I/O base address register and clear a memory one, so the restore is
        // tested with one window of each kind.
        f.regs[0x10 / 4] = 0xc001;
        f.regs[0x14 / 4] = 0xfebf1000;
        // Copied before the attach, because the hook below zeroes the live registers during it.
        const uint32_t saved[3] = {f.regs[0x10 / 4], f.regs[0x14 / 4], f.regs[PCI_INTERRUPT_REG / 4]};
        int other_writes = 0;
        // The hook acts after a write to 0x44 that leaves the two power state bits at 0, which is
        // the change to D0. Values the driver put back before that write are wiped again, so the
        // comparisons below pass only if the restore follows the wake-up. Any other register
        // written, apart from the command register, is counted; so is a write to 0x44 that leaves
        // the chip asleep.
        f.after_write = [&](fake_function& fn, int reg) {
            if (reg == 0x44 && (fn.regs[0x44 / 4] & 3) == 0) {
                // Out of its sleep: what it held is gone.
                fn.regs[0x10 / 4] = fn.regs[0x14 / 4] = fn.regs[PCI_INTERRUPT_REG / 4] = 0;
            } else if (reg != 0x10 && reg != 0x14 && reg != PCI_INTERRUPT_REG && reg != PCI_COMMAND_STATUS_REG) {
                ++other_writes;
            }
        };
        device* d = attach_root("rtk");
        ASSERT_NE(d, nullptr);
        sc = reinterpret_cast<rtk_softc*>(d);
        ifp = rtk_ifp(sc);
        if (c.message != nullptr) EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        else EXPECT_THAT(hosted::console_text(), ::testing::Not(HasSubstr("power mode")));
        EXPECT_EQ(f.regs[0x44 / 4] & 3, 0u);
        EXPECT_EQ(f.regs[0x10 / 4], saved[0]);
        EXPECT_EQ(f.regs[0x14 / 4], saved[1]);
        EXPECT_EQ(f.regs[PCI_INTERRUPT_REG / 4], saved[2]);
        EXPECT_EQ(other_writes, 0) << "a register outside the header was written";
        EXPECT_EQ(sc->sc_flags & RTK_ATTACHED, RTK_ATTACHED);
        // The lambda refers to other_writes, which dies with this pass of the loop, so it is
        // removed before next_case can cause another register write.
        f.after_write = nullptr;
        next_case();
    }
}

TEST_F(rtk_pci, failures_leave_no_interface_and_give_the_registers_back) {
    // The unmaps column follows how far the attach got: 0 when the mapping itself failed and there
    // is nothing to return, 1 when the interrupt failed after a successful mapping.
    struct {
        const char* name;
        bool unmappable, no_pin;
        const char* message;
        int unmaps;
    } cases[] = {
        {"no registers", true, false, "rtk0: can't map i/o space\n", 0},
        {"no interrupt", false, true, "rtk0: couldn't map interrupt\n", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned for both rows, so the second row also switches the first row's mapping failure
        // off.
        nictest::bar().fails = c.unmappable;
        make_function(0x8139, 0x10, -1, PCI_FLAGS_IO_ENABLED, 0x10ec);
        // Interrupt pin 0 means in PCI that the function uses no interrupt. It is overwritten
        // after make_function so that the row's value is the one attach sees.
        if (c.no_pin) pa.pa_intrpin = 0;
        attach_root("rtk");
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_EQ(nictest::bar().unmaps, c.unmaps);
        EXPECT_EQ(line_handlers[board_irq], nullptr);
        EXPECT_EQ(ifunit("rtk0"), nullptr);
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(dma.mem_live, 0);
        next_case();
    }
}

}  // namespace
}  // namespace rtktest
