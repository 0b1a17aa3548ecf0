// The ahc PCI front end: the identification table, the set-up routines, attach on the
// model (the BIOS-less defaults, left-over BIOS settings), the unwinding of a failed attach,
// external SCB memory and the PCI error interrupt.
#include "tests/host/dev/storage/ahc_cmd_fixture.h"

#include <optional>

#include "tests/host/bus/pci/pci_fixture.h"

#include "core/autoconf.h"
#include "dev/storage/ahc_pci.h"

namespace ahctest {
namespace {

TEST(ahc_pci_table, rows_match_by_masked_words) {
    struct row {
        uint32_t id, subid;
        const char* want;
    };
    const row rows[] = {
        {0x71789004, 0, "Adaptec 2940 SCSI adapter"},
        {0x71789004, 0x12349004, nullptr},                 // rows 5-9 take only subsystem 0
        {0x50789004, 0x78509004, "Adaptec 2910/15/20/30C SCSI adapter"},
        {0x50789004, 0x11119004, "Adaptec aic7850 SCSI adapter"},
        {0x00109005, 0xA1809005, "Adaptec 2940 Ultra2 SCSI adapter"},
        {0x00129005, 0x55555555, "Adaptec aic7890/91 Ultra2 SCSI adapter"},   // the generic row
        {0x00C39005, 0, "Adaptec aic7899 Ultra160 SCSI adapter"},
        {0x78959004, 0x78929004, "Adaptec 3940A Ultra SCSI adapter"},
        {0x78939004, 0x1, "Adaptec aic7895 Ultra SCSI adapter (RAID PORT)"},
        {0x10789004, 0, "Adaptec aic7810 RAID memory controller"},
        {0x12345678, 0, nullptr},
    };
    for (const row& r : rows) {
        const ahc_pci_identity* e = ahc_pci_lookup(r.id, r.subid);
        if (r.want == nullptr) {
            EXPECT_EQ(e, nullptr) << std::hex << r.id;
        } else {
            ASSERT_NE(e, nullptr) << std::hex << r.id;
            EXPECT_STREQ(e->name, r.want);
        }
    }
}

class ahc_pci_f : public ahc_cmd_base {
protected:
    void SetUp() override {
        ahc_cmd_base::SetUp();
        pci.emplace(1);
        pci_mode = 1;
        chip.attach();                     // the PCI ports came after a reset of the port map
    }
    void TearDown() override {
        ahc_cmd_base::TearDown();
        pci.reset();
    }
    // The function at bus 0 (device, function) with the id, subsystem and revision;
    // attached as autoconfiguration would. The console text.
    std::string attach_pci(uint32_t id, uint32_t subid = 0, int dev = 4, int fn = 0, uint8_t rev = 0) {
        fake_function& f = pci->add(0, dev, fn, id, 0x01000000u | rev);
        f.regs[PCI_SUBSYS_ID_REG / 4] = subid;
        f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | chip.irq;
        func = &f;
        pa = {};
        pa.pa_iot = I386_BUS_SPACE_IO;
        pa.pa_memt = I386_BUS_SPACE_MEM;
        pa.pa_dmat = &dma.tag;
        pa.pa_flags = PCI_FLAGS_IO_ENABLED;
        pa.pa_device = dev;
        pa.pa_function = fn;
        pa.pa_tag = pci_mode1_tag(0, dev, fn);
        pa.pa_id = id;
        pa.pa_class = 0x01000000u | rev;
        pa.pa_intrpin = 1;
        pa.pa_intrline = static_cast<uint8_t>(chip.irq);
        pa.pa_rawintrpin = 1;
        size_t start = mark();
        cold = 1;
        device* d = config_root_found("ahcp", &pa);
        cold = 0;
        sc = reinterpret_cast<ahc_softc*>(d);
        return console_since(start);
    }
    std::optional<pci_fixture> pci;
    fake_function* func = nullptr;
    pci_attach_args pa{};
};

// No SEEPROM and a BIOS that never ran: own id 7 programmed as 0x67, termination on.
TEST_F(ahc_pci_f, bios_less_board) {
    chip.seeprom_grant = false;
    std::string text = attach_pci(0x81789004);
    ASSERT_NE(sc, nullptr);
    EXPECT_NE(text.find("ahcp0: aic7880 Wide Channel A, SCSI Id=7, 16/255 SCBs\n"), std::string::npos) << text;
    EXPECT_EQ(chip.reg(0x5a), 0x67);
    EXPECT_TRUE(sc->flags & AHC_TERM_ENB_A);
    EXPECT_EQ(chip.reg(0x02) & 1, 1);
    EXPECT_EQ(sc->chip, AHC_AIC7880 | AHC_PCI);
    EXPECT_EQ(sc->features & 0x4001u, 0x4001u);
    EXPECT_TRUE(sc->flags & AHC_PAGESCBS);
    EXPECT_TRUE(func->regs[1] & PCI_COMMAND_MASTER_ENABLE);
    EXPECT_EQ(sc->bus_intr, ahc_pci_intr);
    EXPECT_NE(sc->sc_child, nullptr);
    EXPECT_EQ(chip.reg(0x86), 0xc0);
}

TEST_F(ahc_pci_f, left_over_bios_settings) {
    chip.seeprom_grant = false;
    chip.reg(0x00) = 0x12;                   // the BIOS ran
    chip.reg(0x05) = 5;
    std::string text = attach_pci(0x81789004);
    EXPECT_NE(text.find("ahcp0: Using left over BIOS settings\n"), std::string::npos) << text;
    EXPECT_EQ(sc->our_id, 5);
    EXPECT_EQ(chip.reg(0x5a), 0x65);
    EXPECT_FALSE(sc->flags & AHC_USEDEFAULTS);
}

// Set-up routines: the aic7895 by revision and function, a 3940 at an unexpected slot,
// the 398X slots, RAID controllers refused.
TEST_F(ahc_pci_f, setup_routines) {
    struct row {
        uint32_t id, subid;
        int dev, fn;
        uint8_t rev;
        char channel;
        uint32_t chip, features, flags;
        const char* text;
    };
    const row rows[] = {
        {0x78959004, 0x78929004, 4, 0, 3, 'A', 10, 0x6031, AHC_NEWEEPROM_FMT, nullptr},
        {0x78959004, 0x78929004, 4, 1, 4, 'B', 10, 0x6231, AHC_NEWEEPROM_FMT, nullptr},
        {0x72789004, 0, 6, 0, 0, 'A', 6, 0x4000, 0, "adapter at unexpected slot 6\nunable to map to a channel\n"},
        {0x72789004, 0, 5, 0, 0, 'B', 6, 0x4000, 0, nullptr},
        {0x73789004, 0, 12, 0, 0, 'C', 6, 0x4000, AHC_LARGE_SEEPROM, nullptr},
        {0x87789004, 0, 4, 0, 0, 'A', 7, 0x4001, AHC_INT50_SPEEDFLEX, nullptr},
        {0x00CF9005, 0, 4, 1, 0, 'B', 12, 0x3ef2, AHC_NEWEEPROM_FMT, nullptr},
    };
    for (const row& r : rows) {
        const ahc_pci_identity* e = ahc_pci_lookup(r.id, r.subid);
        ASSERT_NE(e, nullptr);
        fake_function& f = pci->add(0, r.dev, r.fn, r.id, r.rev);
        f.regs[0x40 / 4] = 0x00010000;
        pci_attach_args a{};
        a.pa_device = r.dev;
        a.pa_function = r.fn;
        a.pa_class = r.rev;
        a.pa_tag = pci_mode1_tag(0, r.dev, r.fn);
        char channel = 0;
        uint32_t chip_id = 0, features = 0, flags = 0;
        size_t m = mark();
        EXPECT_EQ(e->setup(&a, &channel, &chip_id, &features, &flags), 0) << e->name;
        EXPECT_EQ(channel, r.channel) << e->name;
        EXPECT_EQ(chip_id, r.chip) << e->name;
        EXPECT_EQ(features, r.features) << e->name;
        EXPECT_EQ(flags, r.flags) << e->name;
        if (r.text) {
            EXPECT_EQ(console_since(m), r.text);
        }
        if (r.chip == 10) {
            EXPECT_EQ(f.regs[0x40 / 4] & 0x00010000u, 0u);
        }
    }
    size_t m = mark();
    std::string text = attach_pci(0x10789004);
    EXPECT_NE(text.find(": RAID functionality unsupported\n"), std::string::npos) << text;
    EXPECT_EQ(chip.chip_resets, 0);
    (void)m;
}

// A failure after the interrupt is established removes it before the core is freed.
TEST_F(ahc_pci_f, failed_init_removes_the_interrupt_first) {
    chip.seeprom_grant = false;
    ahc_seqprog = &ahc_shipped_program;
    std::string text = attach_pci(0x81789004);
    EXPECT_NE(text.find("ahcp0: no sequencer program available\n"), std::string::npos) << text;
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->ih, nullptr);
    EXPECT_EQ(sc->scb_data, nullptr);
    EXPECT_EQ(dma.maps_live + dma.mem_live, 0);
    // The line is quiet: a chip interrupt now reaches no handler.
    chip.intstat_stuck = 0;
    chip.interrupt(0x02);
    EXPECT_EQ(sc->sc_child, nullptr);

    next_case();
    bar_map_fails() = true;
    text = attach_pci(0x81789004);
    EXPECT_NE(text.find(": unable to map registers\n"), std::string::npos);
}

// The PCI error interrupt: one line per status bit, the bits written back, and the
// bus-interface error cleared for aborts and PERR#.
TEST_F(ahc_pci_f, pci_error_interrupt) {
    chip.seeprom_grant = false;
    attach_pci(0x81789004);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(ahc_intr(sc), 0);              // no error latched: not ours
    struct row {
        uint32_t status;
        std::vector<const char*> lines;
        bool clears;
    };
    const row rows[] = {
        {1u << 31, {"Data Parity Error Detected during address or write data phase"}, false},
        {(1u << 30) | (1u << 29), {"Signal System Error Detected", "Received a Master Abort"}, true},
        {(1u << 28) | (1u << 27), {"Received a Target Abort", "Signaled a Target Abort"}, true},
        {1u << 24, {"Data Parity Error has been reported via PERR#"}, true},
        {0, {"Latched PCIERR interrupt with no status bits set"}, false},
    };
    for (const row& r : rows) {
        chip.error_reg = 0x40;
        func->regs[1] = (func->regs[1] & 0xffff) | r.status;
        size_t writes = hosted::port_writes().size();
        size_t m = mark();
        EXPECT_EQ(ahc_intr(sc), 1);
        std::string text = console_since(m);
        for (const char* l : r.lines) EXPECT_NE(text.find(std::string("ahcp0: ") + l + "\n"), std::string::npos) << text;
        bool cleared = false;
        const auto& w = hosted::port_writes();
        for (size_t i = writes; i < w.size(); ++i)
            if (w[i].port == chip.base + 0x92 && w[i].value == 0x10) cleared = true;
        EXPECT_EQ(cleared, r.clears) << std::hex << r.status;
    }
    chip.error_reg = 0;
}

// External SCB memory on an aic7870-class board: present by configuration bits, probed
// slow then fast with parity; the final configuration written back.
TEST_F(ahc_pci_f, external_scb_memory) {
    chip.seeprom_grant = false;
    boot_flags = 0x20000;
    pci->add(0, 4, 0, 0x81789004, 0);
    fake_function& f = pci->at(0, 4, 0);
    f.regs[0x40 / 4] = (1u << 9) | (1u << 10);
    std::string text = attach_pci(0x81789004);
    EXPECT_NE(text.find("ahcp0: External SRAM, fast access, parity checking enabled\n"), std::string::npos) << text;
    uint32_t devconfig = func->regs[0x40 / 4];
    EXPECT_EQ(devconfig & (1u << 7), 0u);    // enabled
    EXPECT_EQ(devconfig & (1u << 5), 0u);    // fast
    EXPECT_TRUE(devconfig & (1u << 4));      // parity checking
}

}  // namespace
}  // namespace ahctest
