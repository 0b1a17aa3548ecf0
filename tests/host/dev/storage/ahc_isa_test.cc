// The aic7770 routines and the AHA-284x front end: the interrupt setting, the revision
// probe, the board identifier, the slot scan with its markers, the board's EEPROM and
// attach.
#include "tests/host/dev/storage/ahc_cmd_fixture.h"

#include <memory>

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "dev/storage/ahc_isa.h"

namespace ahctest {
namespace {

// Runs the aic7770 and AHA-284x code against the chip model through port I/O. The fixture's
// board() turns a model into a card at a slot address, and args holds the attach arguments that a
// probe both reads and fills in. The early tests call the interrupt, revision, identifier and
// probe routines directly; the later ones go through config_root_found() and then inspect the
// softc it returns. The model must be configured and attached before any driver call, and an
// EEPROM image must be in place before the device attaches, because the driver reads it during
// attach.
constexpr uint8_t id_bios_on[4] = {0x04, 0x90, 0x77, 0x56};    // "ADP7756"

// Word 31 holds the 16-bit sum of words 0 to 30, wrapping on overflow. The image in the attach
// test adds 0x1b + 0x20 + 0x20 + 0x30 + 5, so its checksum is 0x0090. Give at most 16 target
// words: a longer list would be overwritten from word 16 on.
std::vector<uint16_t> image284x(std::vector<uint16_t> targets, uint16_t w16, uint16_t w17, uint16_t w18) {
    std::vector<uint16_t> w(32, 0);
    for (size_t i = 0; i < targets.size(); ++i) w[i] = targets[i];
    w[16] = w16;
    w[17] = w17;
    w[18] = w18;
    uint16_t sum = 0;
    for (int i = 0; i < 31; ++i) sum = static_cast<uint16_t>(sum + w[i]);
    w[31] = sum;
    return w;
}

class ahc_isa_f : public ahc_cmd_base {
protected:
    // An AHA-284x at `slot` with its interrupt setting.
    void board(ahc_model& m, int slot, uint8_t intdef = 11) {
        // The slot address must be set before m.attach(), which claims the 256 ports starting at
        // base. Slot 2 gives 0x2c00 and slot 5 gives 0x5c00.
        m.base = static_cast<uint16_t>(ahc_isa_slot_base(slot));
        m.aha284x = true;
        memcpy(m.eisa_id, id_bios_on, 4);
        m.reg(0x5c) = intdef;
        // Replaces the model's wide default of 0x02. attach() copies this value into the block
        // control register, so setting it later would have no effect until a chip reset.
        m.sblkctl_reset = 0;
        m.attach();
    }
    // ia points into the object's own io and irq members, so use an args where it was built: a
    // copy would still point at the original. The probe's answers are read back from those same
    // two members. The defaults leave port and line as wildcards.
    struct args {
        isa_attach_args ia{};
        isa_io io{ISACF_PORT_DEFAULT, 0};
        isa_irq irq{ISACF_IRQ_DEFAULT};
        args(int port = ISACF_PORT_DEFAULT, int line = ISACF_IRQ_DEFAULT) {
            io.ir_addr = port;
            irq.ir_irq = line;
            ia.ia_iot = I386_BUS_SPACE_IO;
            ia.ia_dmat = nullptr;
            ia.ia_io = &io;
            ia.ia_nio = 1;
            ia.ia_irq = &irq;
            ia.ia_nirq = 1;
        }
    };
};

TEST_F(ahc_isa_f, aic7770_irq_setting) {
    struct row {
        uint8_t intdef;
        int want;
    };
    // Only the low four bits select the line: 0x1b is accepted as 11, just like 0x0b. 13 and
    // anything below 9 are refused with -1, and the message prints the whole register in decimal,
    // so 0x0d appears as 13.
    const row rows[] = {{0x09, 9}, {0x0a, 10}, {0x0b, 11}, {0x0c, 12}, {0x0e, 14}, {0x0f, 15},
                        {0x0d, -1}, {0x1b, 11}, {0x08, -1}, {0x00, -1}};
    chip.hcntrl_power_on = 0x08;
    chip.attach();
    for (const row& r : rows) {
        chip.reg(0x5c) = r.intdef;
        size_t m = mark();
        EXPECT_EQ(ahc_aic77xx_irq(I386_BUS_SPACE_IO, chip.base), r.want) << int(r.intdef);
        if (r.want < 0) {
            EXPECT_NE(console_since(m).find("ahc_aic77xx_irq: illegal irq setting " + std::to_string(r.intdef) + "\n"),
                      std::string::npos);
        }
        // The chip was paused when the routine was called, so reading the setting must not let the
        // sequencer go.
        EXPECT_TRUE(chip.paused());
    }
}

TEST_F(ahc_isa_f, aic7770_revision_probe) {
    // The two revisions differ in one thing here: the model lets block control bit 0x20 change
    // only when revision_e is set. The driver tells them apart by whether the bit can be cleared,
    // so the bit has to be set beforehand.
    for (bool rev_e : {false, true}) {
        next_case();
        chip.revision_e = rev_e;
        chip.sblkctl_reset = 0;
        chip.attach();
        ASSERT_EQ(alloc({.chip = AHC_AIC7770 | AHC_VL, .features = 0x4000, .flags = 0}), 0);
        // Written through reg(), which bypasses the model's write rule; the older revision would
        // otherwise refuse to take the bit.
        chip.reg(0x1f) = 0x20;
        chip.reg(0x5d) = 0xd5;
        sc->flags |= AHC_USEDEFAULTS;
        size_t m = mark();
        cold = 1;                          // the bus's probe waits, as at boot
        EXPECT_EQ(ahc_aic77xx_attach(sc), 0);
        cold = 0;
        std::string text = console_since(m);
        EXPECT_NE(text.find(rev_e ? "ahc0: aic7770 >= Rev E, Single Channel A" : "ahc0: aic7770 <= Rev C, Single Channel A"),
                  std::string::npos) << text;
        EXPECT_EQ(chip.reg(0x1f) & 0x20, rev_e ? 0 : 0x20);
        EXPECT_EQ(chip.reg(0x86), 0xc0);
        EXPECT_EQ(chip.reg(0x85), 0x50);
        EXPECT_EQ(chip.reg(0x84), 0x01);
    }
    // A failing init returns 6.
    next_case();
    ASSERT_EQ(alloc({.chip = AHC_AIC7770 | AHC_VL, .features = 0x4000, .flags = 0}), 0);
    ahc_seqprog = &ahc_shipped_program;
    EXPECT_EQ(ahc_aic77xx_attach(sc), 6);
}

TEST_F(ahc_isa_f, identifier_string) {
    struct row {
        uint8_t id[4];
        int want;
        const char* text;
        const char* printed;
    };
    // Three outcomes are covered: a valid identifier returns 1 and fills the string, all ones
    // (nothing in the slot) returns 0 silently, and a malformed one returns 0 with a console line.
    const row rows[] = {
        {{0x04, 0x90, 0x77, 0x56}, 1, "ADP7756", ""},
        {{0x04, 0x90, 0x77, 0x57}, 1, "ADP7757", ""},
        {{0xff, 0xff, 0xff, 0xff}, 0, nullptr, ""},
        {{0x74, 0x90, 0x77, 0x56}, 0, nullptr, "ahc_isa_idstring: BIOS biffed it at 0x2c00\n"},
    };
    for (const row& r : rows) {
        next_case();
        board(chip, 2);
        // Replacing the bytes after board() works because the model looks them up at each read and
        // keeps no copy from attach time.
        memcpy(chip.eisa_id, r.id, 4);
        char id[8] = {};
        size_t m = mark();
        EXPECT_EQ(ahc_isa_idstring(I386_BUS_SPACE_IO, chip.base, id), r.want);
        if (r.text) {
            EXPECT_STREQ(id, r.text);
        }
        EXPECT_EQ(console_since(m), r.printed);
    }
    EXPECT_EQ(ahc_isa_board_name("ADP7758"), nullptr);
}

// Two wildcard rows with boards in slots 2 and 5: the first finds slot 2, the second slot 5,
// a third nothing; an empty slot is skipped silently.
TEST_F(ahc_isa_f, wildcard_rows_take_successive_boards) {
    board(chip, 2);
    ahc_model second;
    board(second, 5, 10);
    device bus{};
    bus.dev_unit = 41;                     // a bus of this test alone: markers outlive tests
    size_t m = mark();
    args a1, a2, a3;
    EXPECT_EQ(ahc_isa_probe(&bus, nullptr, &a1.ia), 1);
    EXPECT_EQ(a1.io.ir_addr, 0x2c00);
    EXPECT_EQ(a1.io.ir_size, 0x100);
    EXPECT_EQ(a1.irq.ir_irq, 11);
    EXPECT_EQ(ahc_isa_probe(&bus, nullptr, &a2.ia), 1);
    EXPECT_EQ(a2.io.ir_addr, 0x5c00);
    EXPECT_EQ(a2.irq.ir_irq, 10);
    // Both boards are now marked as taken, so a third wildcard row must not find slot 2 again.
    EXPECT_EQ(ahc_isa_probe(&bus, nullptr, &a3.ia), 0);
    EXPECT_EQ(console_since(m), "");
    EXPECT_EQ(window_maps(), 0);             // every probe unmapped its window
    // Another bus starts at slot 1 again.
    device other{};
    other.dev_unit = 42;
    args a4;
    EXPECT_EQ(ahc_isa_probe(&other, nullptr, &a4.ia), 1);
    EXPECT_EQ(a4.io.ir_addr, 0x2c00);
}

TEST_F(ahc_isa_f, configured_irq_must_match) {
    board(chip, 3);
    args a(static_cast<int>(ahc_isa_slot_base(3)), 9);
    size_t m = mark();
    EXPECT_EQ(ahc_isa_probe(nullptr, nullptr, &a.ia), 0);
    EXPECT_NE(console_since(m).find("ahc_isa_match: irq mismatch (kernel 9, card 11)\n"), std::string::npos);
}

// Attach at a configured slot: the board's EEPROM becomes the scratch settings; a bad
// checksum leaves the core's defaults.
TEST_F(ahc_isa_f, attach_with_and_without_the_eeprom) {
    for (bool good : {true, false}) {
        next_case();
        boot_flags = 0x20000;
        board(chip, 4);
        // Word 18 is the adapter's id, 5, chosen to differ from the default 7 so that the checks
        // below show which source was used. Words 0 and 1 belong to targets 0 and 1: the first has
        // rate 3 in its low bits, and only the first ends up with its bit in discenable.
        auto img = image284x({0x08 | 0x10 | 3, 0x20}, 0x20, 0x10 | 0x20, 5);
        // Changes the stored sum from 0x0090 to 0x0190 and leaves the settings intact, so the id
        // falls back to 7 only because the checksum was refused.
        if (!good) img[31] ^= 0x100;
        for (size_t i = 0; i < img.size(); ++i) chip.seeprom[i] = img[i];
        args a(static_cast<int>(ahc_isa_slot_base(4)));
        a.ia.ia_dmat = &dma.tag;
        size_t m = mark();
        cold = 1;
        device* d = config_root_found("ahci", &a.ia);
        cold = 0;
        std::string text = console_since(m);
        ASSERT_NE(d, nullptr) << text;
        // The cast holds only while the device structure sits at the very start of ahc_softc.
        sc = reinterpret_cast<ahc_softc*>(d);
        EXPECT_NE(text.find(": Adaptec AHA-284x SCSI (BIOS enabled)\n"), std::string::npos) << text;
        EXPECT_NE(text.find("ahci0: Using edge triggered interrupts\n"), std::string::npos) << text;
        EXPECT_NE(text.find("ahci0: aic7770 >= Rev E, Single Channel A, SCSI Id="), std::string::npos) << text;
        EXPECT_EQ(sc->sc_dmaflags, BUS_DMA_BUS1);
        EXPECT_EQ(sc->chip, AHC_AIC7770 | AHC_VL);
        if (good) {
            EXPECT_NE(text.find("ahci0: Reading SEEPROM...done.\n"), std::string::npos) << text;
            EXPECT_EQ(sc->our_id, 5);
            EXPECT_FALSE(sc->flags & AHC_USEDEFAULTS);
            EXPECT_TRUE(sc->flags & AHC_TERM_ENB_A);
            EXPECT_TRUE(sc->flags & AHC_EXTENDED_TRANS_A);
            EXPECT_EQ(chip.reg(0x5a), 0x25);
            tmode_tstate* ts = sc->enabled_targets[5];
            ASSERT_NE(ts, nullptr);
            EXPECT_EQ(ts->transinfo[0].user.period, 43);   // rate 3: 5.7
            EXPECT_EQ(ts->discenable & 0x3, 0x1);
        } else {
            EXPECT_NE(text.find("checksum error\nahci0: No SEEPROM available\n"), std::string::npos) << text;
            EXPECT_EQ(sc->our_id, 7);
        }
        // The handler refers to this pass's softc, so it is taken off the line before the next
        // pass attaches a new one.
        if (sc->ih != nullptr) intr_disestablish(nullptr, static_cast<intr_handler*>(sc->ih));
    }
}

// An init that fails undoes the interrupt, the core and the mapping.
TEST_F(ahc_isa_f, failed_attach_undoes_its_steps) {
    board(chip, 6);
    ahc_seqprog = &ahc_shipped_program;
    args a(static_cast<int>(ahc_isa_slot_base(6)));
    a.ia.ia_dmat = &dma.tag;
    cold = 1;
    device* d = config_root_found("ahci", &a.ia);
    cold = 0;
    // Autoconf still hands back the device when the driver's init fails, which is what allows the
    // softc to be checked for leftovers.
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<ahc_softc*>(d);
    EXPECT_EQ(sc->ih, nullptr);
    EXPECT_EQ(sc->scb_data, nullptr);
    EXPECT_EQ(dma.mem_live + dma.maps_live, 0);
    EXPECT_EQ(window_maps(), 0);
    chip.interrupt(0x02);                    // reaches no handler
}

}  // namespace
}  // namespace ahctest
