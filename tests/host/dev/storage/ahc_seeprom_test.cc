// The ahc serial EEPROM: the bit-banged reader against the model's 93C46 and 93C56 parts,
// the image check, the settings it leaves in the scratch registers, and termination.
#include "tests/host/dev/storage/ahc_fixture.h"

#include "dev/storage/smc93cx6.h"

namespace ahctest {
namespace {

// A valid image: per-target words, adapter control, own id, targets; checksum in word 31.
std::vector<uint16_t> image(std::vector<uint16_t> targets, uint16_t bios, uint16_t adapter, uint16_t id,
                            uint16_t ntargets = 16) {
    std::vector<uint16_t> w(32, 0);
    for (size_t i = 0; i < targets.size() && i < 16; ++i) w[i] = targets[i];
    w[16] = bios;
    w[17] = adapter;
    w[18] = id;
    w[19] = ntargets;
    uint16_t sum = 0;
    for (int i = 0; i < 31; ++i) sum = static_cast<uint16_t>(sum + w[i]);
    w[31] = sum;
    return w;
}

void store(ahc_model& chip, const std::vector<uint16_t>& img, int at_word = 0) {
    for (size_t i = 0; i < img.size(); ++i) chip.seeprom[at_word + i] = img[i];
}

class ahc_seeprom : public ahc_fixture {
protected:
    // The softc after alloc and reset, with the settings read; the termination word.
    int config(const board& b = {.chip = AHC_AIC7880 | AHC_PCI, .features = 0x4001}) {
        EXPECT_EQ(alloc(b), 0);
        int term = -1;
        ahc_seeprom_config(sc, &term);
        return term;
    }
};

TEST_F(ahc_seeprom, reader_sends_read_command_and_takes_the_word_after_the_dummy_bit) {
    for (int bits : {6, 8}) {
        next_case();
        chip.seeprom_bits = bits;
        for (int i = 0; i < 256; ++i) chip.seeprom[i] = static_cast<uint16_t>(0xa5c3 ^ (i * 0x0101));
        chip.attach();
        make_softc();
        seeprom_descriptor sd{I386_BUS_SPACE_IO, chip.base, 0x1e, 0x1e, 0x1e, uint32_t(bits), 0x20, 0x10, 0x08,
                              0x04, 0x02, 0x01};
        bus_space_write_1(I386_BUS_SPACE_IO, chip.base, 0x1e, 0x20);
        uint16_t got[4] = {};
        EXPECT_EQ(seeprom_read(&sd, got, 33, 4), 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], chip.seeprom[33 + i]) << bits << " bits, word " << i;
    }
}

// A 93C56 answers a 6-bit address with shifted bits: the checksum fails and the read is
// retried with 8 bits; "checksum error" only when the retry fails too.
TEST_F(ahc_seeprom, part_size_retry_and_checksum_rules) {
    struct row {
        const char* name;
        int part_bits;
        bool valid;                        // the stored image is valid
        bool large_flag;                   // flag 0x20 set before the read
        bool want_settings;
        int want_reads;
        bool want_checksum_msg;
    };
    const row rows[] = {
        {"93C46 valid", 6, true, false, true, 32, false},
        {"93C56 read with 6 bits, retried with 8", 8, true, false, true, 64, false},
        {"93C56 flagged large", 8, true, true, true, 32, false},
        {"93C46 bad sum, retried and failed", 6, false, false, false, 64, true},
    };
    for (const row& r : rows) {
        next_case();
        boot_flags = 0x20000;
        chip.seeprom_bits = r.part_bits;
        auto img = image({0x18, 0x18}, 0x80, 0x0010, 3);
        if (!r.valid) img[31] ^= 1;
        store(chip, img);
        chip.attach();
        board b{.chip = AHC_AIC7880 | AHC_PCI, .features = 0x4001, .flags = r.large_flag ? AHC_LARGE_SEEPROM : 0u};
        size_t m = mark();
        config(b);
        std::string text = console_since(m);
        EXPECT_EQ(chip.seeprom_reads, r.want_reads) << r.name;
        EXPECT_EQ((sc->flags & AHC_USEDEFAULTS) == 0, r.want_settings) << r.name;
        EXPECT_EQ(text.find("checksum error\n") != std::string::npos, r.want_checksum_msg) << r.name << text;
        if (r.want_settings) {
            EXPECT_NE(text.find("Reading SEEPROM...done.\n"), std::string::npos) << text;
            EXPECT_EQ(sc->our_id, 3) << r.name;
            EXPECT_EQ(chip.reg(0x5a), 0x23) << r.name;      // id | parity
            EXPECT_TRUE(sc->flags & AHC_EXTENDED_TRANS_A) << r.name;
        } else {
            EXPECT_NE(text.find("No SEEPROM available\n"), std::string::npos) << text;
        }
    }
}

TEST_F(ahc_seeprom, words_summing_to_zero_are_no_image) {
    std::vector<uint16_t> w(32, 0);          // sum 0, word 31 0
    store(chip, w);
    config();
    EXPECT_TRUE(sc->flags & AHC_USEDEFAULTS);
    next_case();
    chip.seeprom_grant = false;              // the port is never granted
    config();
    EXPECT_TRUE(sc->flags & AHC_USEDEFAULTS);
    EXPECT_EQ(chip.seeprom_reads, 0);
    EXPECT_EQ(chip.reg(0x1e), 0);            // released
}

// Channel C sits on the boards with the larger part (the three-channel 398X rows).
TEST_F(ahc_seeprom, channels_b_and_c_read_their_own_32_words) {
    for (char ch : {'B', 'C'}) {
        next_case();
        chip.seeprom_bits = ch == 'C' ? 8 : 6;
        store(chip, image({}, 0, 0, 1), 0);
        store(chip, image({}, 0, 0, ch == 'B' ? 5 : 6), (ch - 'A') * 32);
        chip.attach();
        make_softc();
        ASSERT_EQ(alloc({.flags = ch == 'C' ? AHC_LARGE_SEEPROM : 0u}), 0);
        sc->channel = ch;
        int term;
        ahc_seeprom_config(sc, &term);
        EXPECT_EQ(sc->our_id, ch == 'B' ? 5 : 6) << ch;
    }
}

// Per-target words become rates, masks and offsets; rate index 4 with Ultra is plain fast.
TEST_F(ahc_seeprom, image_becomes_scratch_settings) {
    // Old format on an Ultra chip: adapter Ultra bit on, no per-target Ultra bits.
    store(chip, image({0x0018 | 2, 0x0008 | 4, 0x0020, 0x0010}, 0, 0x0002 | 0x0040, 2, 4));
    config();
    EXPECT_EQ(chip.reg(0x20), 0x2f);         // index 2 << 4 | sync
    EXPECT_EQ(chip.reg(0x21), 0x0f);         // index 4 with Ultra: cleared, not Ultra
    EXPECT_EQ(chip.reg(0x22), 0x80);         // wide, asynchronous
    EXPECT_EQ(chip.reg(0x30) | chip.reg(0x31) << 8, 0x000d);   // Ultra on 0, 2, 3
    EXPECT_EQ(chip.reg(0x32) | chip.reg(0x33) << 8, 0xfff6);   // disconnection on 0 and 3
    EXPECT_EQ(chip.reg(0x5a), 0x42);         // id 2, bus reset
    EXPECT_FALSE(sc->flags & AHC_NEWEEPROM_FMT);

    // New format on an Ultra2 chip: per-target Ultra bit, offsets in 0x70+.
    next_case();
    store(chip, image({0x0008 | 0x0040 | 3, 0x0000}, 0, 0x0002, 7, 2));
    config({.chip = AHC_AIC7890 | AHC_PCI, .features = 0x16f2});
    EXPECT_TRUE(sc->flags & AHC_NEWEEPROM_FMT);
    EXPECT_EQ(chip.reg(0x20), 0x0b);         // index 3 | Ultra
    EXPECT_EQ(chip.reg(0x70), 0x7f);
    EXPECT_EQ(chip.reg(0x71), 0x00);
    EXPECT_EQ(chip.reg(0x30), 0x01);
}

// Termination from the cables a 787x board detects (a bit clear: cable present).
TEST_F(ahc_seeprom, termination_follows_the_cables) {
    struct row {
        const char* name;
        bool int50, int68, ext;
        bool want_low, want_high;
        bool illegal;
    };
    const row rows[] = {
        {"only internal 68", false, true, false, true, true, false},
        {"internal 68 and external", false, true, true, false, false, false},
        {"internal 50 and external", true, false, true, false, true, false},
        {"nothing", false, false, false, true, true, false},
        {"all three", true, true, true, false, false, true},
    };
    for (const row& r : rows) {
        next_case();
        boot_flags = 0x20000;
        store(chip, image({}, 0, 0x0001, 7));
        chip.cables_latch0 = static_cast<uint8_t>((r.int50 ? 0 : 0x40) | (r.int68 ? 0 : 0x80));
        chip.cables_latch20 = static_cast<uint8_t>(r.ext ? 0 : 0x40);
        chip.attach();
        size_t m = mark();
        int term = config({.chip = AHC_AIC7880 | AHC_PCI, .features = 0x4001 | AHC_WIDE});
        std::string text = console_since(m);
        EXPECT_EQ(term == 1, r.want_low) << r.name;
        // The board bits written last: high byte termination is BRDDAT6.
        uint8_t data = 0;
        for (uint8_t w : chip.brdctl_writes)
            if ((w & 0x18) == 0x18) data = w & 0xe0;
        EXPECT_EQ((data & 0x40) != 0, r.want_high) << r.name;
        EXPECT_EQ(chip.reg(0x02) & 1, r.want_low ? 1 : 0) << r.name;
        EXPECT_EQ(text.find("Illegal cable configuration") != std::string::npos, r.illegal) << r.name;
        EXPECT_EQ(chip.reg(0x1e), 0) << r.name;     // released at the end
    }
}

// Manual settings print without verbose booting; new-style boards take the enables read
// from the board, and manual SE/LVD bits from the image.
TEST_F(ahc_seeprom, manual_and_new_style_termination) {
    store(chip, image({}, 0, 0x0004 | 0x0008, 7));
    int term = config({.chip = AHC_AIC7880 | AHC_PCI, .features = 0x4001 | AHC_WIDE});
    EXPECT_EQ(term, 1);
    EXPECT_NE(hosted::console_text().find("Low byte termination Enabled\n"), std::string::npos);
    EXPECT_NE(hosted::console_text().find("High byte termination Enabled\n"), std::string::npos);

    next_case();
    chip.newctl = 0x08 | 0x10;               // primary low and high
    store(chip, image({}, 0, 0x0001 | 0x0400, 7));
    chip.attach();
    chip.spiocap = 0x08 | 0x01;
    term = config({.chip = AHC_AIC7890 | AHC_PCI, .features = 0x16f2 | AHC_SPIOCAP});
    EXPECT_EQ(term, 1);
    uint8_t data = 0;
    for (uint8_t w : chip.brdctl_writes)
        if (w & 0x01) data = w & 0xf0;
    EXPECT_EQ(data, 0x10);                   // primary high; no SE bits with two cables
}

}  // namespace
}  // namespace ahctest
