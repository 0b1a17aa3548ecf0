// The fxp driver's PCI front end: chip names and flags by product and revision, the
// power states of chips with power management, the configuration restored on enable, and
// its failures.
#include "tests/host/dev/nic/fxp_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"

namespace fxptest {
namespace {

using ::testing::HasSubstr;

using fxp_pci = fxp_fixture;

// Each row checks the printed name, the revision passed to the core and the three flags that
// depend on the chip. Revision 0x41 prints as 65 although the core receives 1, so the printed
// value is taken before the reduction. The two rows with revision 5 differ only in what the bus
// allows: write-and-invalidate needs both a capable chip and the PCI flag. The last rows show that
// the resume bug and the extended transmit block are decided separately.
TEST_F(fxp_pci, chip_name_revision_and_flags) {
    struct {
        uint16_t product;
        uint8_t revision;
        uint32_t pa_flags;
        const char* line;
        int rev;                           // as the core sees it
        int flags;                         // of FXPF_HAS_RESUME_BUG | FXPF_MWI | FXPF_EXT_TXCB
    } cases[] = {
        {0x1229, 2, 0, "Intel i82557 Ethernet, rev 2", 2, 0},
        {0x1229, 5, PCI_FLAGS_MWI_OKAY, "i82558 Ethernet, rev 5", 5, FXPF_MWI | FXPF_EXT_TXCB},
        {0x1229, 5, 0, "i82558 Ethernet, rev 5", 5, FXPF_EXT_TXCB},
        {0x1229, 8, 0, "i82559 Ethernet, rev 8", 8, FXPF_HAS_RESUME_BUG | FXPF_EXT_TXCB},
        {0x1209, 9, 0, "i82559S Ethernet, rev 9", 9, FXPF_HAS_RESUME_BUG | FXPF_EXT_TXCB},
        {0x1229, 12, 0, "i82550 Ethernet, rev 12", 12, FXPF_HAS_RESUME_BUG | FXPF_EXT_TXCB},
        {0x1031, 0x41, 0, "Intel PRO/100 VE Network Controller, rev 65", 1, FXPF_HAS_RESUME_BUG},
        {0x2449, 3, 0, "Intel i82562 Ethernet, rev 3", 3, FXPF_HAS_RESUME_BUG},
        {0x1039, 9, 0, "Intel PRO/100 VE Network Controller with 82562ET/EZ PHY, rev 9", 9, FXPF_EXT_TXCB},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        fxp_board b;
        b.product = c.product;
        b.revision = c.revision;
        b.pa_flags = PCI_FLAGS_IO_ENABLED | c.pa_flags;
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("fxp0 (root): ") + c.line + "\n"));
        EXPECT_EQ(sc->sc_rev, c.rev);
        EXPECT_EQ(sc->sc_flags & (FXPF_HAS_RESUME_BUG | FXPF_MWI | FXPF_EXT_TXCB), c.flags);
        EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
        next_case();
    }
}

// The chip starts in power state 2, so attach has to wake it before using its registers. Revision
// 8 is then put into state 3 whenever the interface is down. Revision 5 stays in state 0, although
// the enabled flag is cleared for both.
TEST_F(fxp_pci, chips_with_power_management_sleep_while_down) {
    struct {
        uint8_t revision;
        uint32_t asleep;                   // the state while down
    } cases[] = {{8, 3}, {5, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.revision));
        fxp_board b;
        b.revision = c.revision;
        b.pm_state = 2;
        attach(b);
        // A reference to the power register, whose low two bits are the state, so the later checks
        // read its current value.
        uint32_t& pmcsr = pci.at(0, 3, 0).regs[0x44 / 4];
        EXPECT_EQ(pmcsr & 3, c.asleep) << "after attach";
        EXPECT_EQ(sc->sc_enabled, 0) << "the first chips are not put to sleep, but still disabled";
        // Init wakes it with its configuration as it was at attach.
        pci.at(0, 3, 0).regs[PCI_BHLC_REG / 4] = 0xdead;
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(pmcsr & 3, 0u);
        // The overwritten register returns to 0, its value at attach, which shows that enabling
        // writes back the saved configuration as well as changing the power state.
        EXPECT_EQ(pci.at(0, 3, 0).regs[PCI_BHLC_REG / 4], 0u);
        EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
        stop(1);
        EXPECT_EQ(pmcsr & 3, c.asleep) << "after stop";
        EXPECT_EQ(sc->sc_rxq.ifq_len, 0);
        next_case();
    }
}

// The configuration is damaged before the suspend, not after. Were it saved at suspend time, the
// cleared master bit would be saved with it and resume would bring it back clear; the copy
// therefore has to date from attach.
TEST_F(fxp_pci, resume_restores_the_configuration) {
    attach();
    pci.at(0, 3, 0).regs[0x10 / 4] = 0;
    pci.at(0, 3, 0).regs[1] &= ~PCI_COMMAND_MASTER_ENABLE;
    fxp_pci_power(PWR_SUSPEND, psc);
    EXPECT_EQ(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE, 0u);
    fxp_pci_power(PWR_RESUME, psc);
    EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
}

// The two failures sit on either side of the register mapping. When the mapping itself fails there
// is nothing to undo, hence no unmapping; when the interrupt fails, the mapping exists and must be
// released exactly once.
TEST_F(fxp_pci, failures_leave_no_interface_and_give_the_registers_back) {
    struct {
        const char* name;
        bool unmappable, no_pin;
        const char* message;
        int unmaps;
    } cases[] = {
        {"no registers", true, false, ": unable to map device registers\n", 0},
        {"no interrupt", false, true, "fxp0: couldn't map interrupt\n", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        nictest::bar().fails = c.unmappable;
        make_function(0x1229, 8, -1, PCI_FLAGS_IO_ENABLED);
        // Interrupt pin 0 means the function has no interrupt. It is cleared after the attach
        // arguments are built, which would otherwise set the pin.
        if (c.no_pin) pa.pa_intrpin = 0;
        attach_root("fxp");
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_EQ(nictest::bar().unmaps, c.unmaps);
        EXPECT_EQ(line_handlers[board_irq], nullptr);
        EXPECT_EQ(ifunit("fxp0"), nullptr);
        EXPECT_EQ(dma.maps_live, 0);
        next_case();
    }
}

}  // namespace
}  // namespace fxptest
