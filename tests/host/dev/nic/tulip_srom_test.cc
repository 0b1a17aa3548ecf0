// The tlp serial ROM over the MicroWire model: sizing and reading, the CRC and ISV checks,
// the station address of a controller, the old address-ROM layout and its checksum, and ROM
// contents that point beyond the copy.
#include "tests/host/dev/nic/tlp_fixture.h"

namespace tlptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tlp_srom = tlp_fixture;

constexpr const char* rejected = "tlp0: sorry, unable to handle your board\n";

// A ROM image changed at these offsets, its CRC made good again.
std::vector<uint8_t> with_crc(std::vector<uint8_t> r, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> at) {
    for (const auto& [off, b] : at) std::copy(b.begin(), b.end(), r.begin() + static_cast<long>(off));
    uint16_t c = rom_crc16(r, 126);
    r[126] = static_cast<uint8_t>(c);
    r[127] = static_cast<uint8_t>(c >> 8);
    return r;
}

TEST_F(tlp_srom, the_rom_is_sized_by_its_data_line_and_read_whole) {
    struct {
        int width;                         // 0: the line never goes low
        int addrbits;
        bool broken;
    } cases[] = {{6, 6, false}, {8, 8, false}, {4, 4, false}, {12, 12, false}, {3, 6, true}, {0, 6, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // A Davicom takes its address from bytes 20-25 of a ROM of any size.
        tlp_board b = preset(kind::dm9102);
        chip.rom_width = c.width;
        size_t words = size_t(1) << (c.width ? c.width : 6);
        std::vector<uint8_t> bytes = plain_rom(2 * words, {{20, bytes_of(board_address)}});
        for (size_t i = 32; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
        chip.srom = rom_words(bytes, words);
        attach(b);
        EXPECT_EQ(sc->sc_srom_addrbits, c.addrbits);
        const std::string& out = hosted::console_text();
        if (c.broken) {
            EXPECT_THAT(out, HasSubstr("tlp0: broken MicroWire interface detected; setting SROM size to 1Kb\n"));
        } else {
            ASSERT_NE(sc->sc_srom, nullptr);
            EXPECT_EQ(tlp_srom_size(sc), 2u << c.width);
            EXPECT_EQ(std::vector<uint8_t>(sc->sc_srom, sc->sc_srom + bytes.size()), bytes);
            EXPECT_THAT(out, HasSubstr("tlp0: Ethernet address 52:54:00:12:34:56\n"));
        }
        next_case();
    }
}

TEST_F(tlp_srom, the_debug_switch_prints_the_size_and_contents) {
    tlp_srom_debug = 1;
    chip.rom_width = 4;
    std::vector<uint8_t> bytes(32);
    for (size_t i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i);
    chip.srom = rom_words(bytes, 16);
    attach();
    std::string want = "tlp0: SROM size is 2^4*16 bits (32 bytes)\nSROM CONTENTS:";
    char b[16];
    for (int i = 0; i < 32; ++i) {
        if (i % 8 == 0) want += "\n\t";
        snprintf(b, sizeof b, "0x%02x ", i);
        want += b;
    }
    want += "\n";
    EXPECT_THAT(hosted::console_text(), HasSubstr(want));
}

TEST_F(tlp_srom, an_isv_rom_is_its_crc_or_an_unprogrammed_version_one) {
    struct {
        const char* name;
        int version;
        int crc;                           // -1: the good CRC at 126
        bool crc94;                        // a good CRC at 94 instead
        bool zero_header;
        bool isv;
    } cases[] = {
        {"good CRC", 4, -1, false, false, true},
        {"CRC at byte 94", 4, 0x1234, true, false, true},
        {"version 1, CRC 0", 1, 0x0000, false, true, true},
        {"version 1, CRC ffff", 1, 0xffff, false, true, true},
        {"version 1, other CRC", 1, 0x1234, false, true, false},
        {"version 3, CRC 0", 3, 0x0000, false, true, false},
        {"version 1, header not zero", 1, 0x0000, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rom = isv_rom(board_address, {{3, leaf({ext_block(TULIP_ROM_MB_21142_MII, {0, 0, 0})})}},
                                           c.version);
        if (!c.zero_header) rom[5] = 0x42;
        if (c.crc94) {
            uint16_t crc = rom_crc16(rom, 94);
            rom[94] = static_cast<uint8_t>(crc);
            rom[95] = static_cast<uint8_t>(crc >> 8);
        } else if (c.crc < 0) {
            uint16_t crc = rom_crc16(rom, 126);
            rom[126] = static_cast<uint8_t>(crc);
            rom[127] = static_cast<uint8_t>(crc >> 8);
        }
        if (c.crc >= 0) {
            rom[126] = static_cast<uint8_t>(c.crc);
            rom[127] = static_cast<uint8_t>(c.crc >> 8);
        }
        EXPECT_EQ(tlp_isv_srom(rom.data(), 128) != 0, c.isv);
        // A 21142 without an ISV ROM has no media switch.
        chip.srom = rom_words(rom, 64);
        attach();
        EXPECT_EQ(hosted::console_text().find(rejected) == std::string::npos, c.isv);
        next_case();
    }
}

TEST_F(tlp_srom, a_port_finds_its_controller_by_device_number) {
    struct {
        int devno;
        const char* address;               // null: no controller for it
    } cases[] = {{9, "52:54:00:12:34:56"}, {10, "52:54:00:12:34:57"}, {11, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devno);
        std::vector<uint8_t> l = leaf({ext_block(TULIP_ROM_MB_21142_MII, {0, 0, 0})});
        chip.srom = rom_words(isv_rom(board_address, {{0x09, l}, {0x0a, l}}), 64);
        tlp_board b;
        b.devno = c.devno;
        attach(b);
        const std::string& out = hosted::console_text();
        EXPECT_THAT(out, HasSubstr(c.address ? std::string("tlp0: Ethernet address ") + c.address + "\n" : rejected));
        next_case();
    }
}

TEST_F(tlp_srom, the_old_layout_and_its_folded_checksum) {
    const uint8_t folds[6] = {0x00, 0x00, 0x00, 0x00, 0xff, 0xff};   // the sum comes to 0xffff
    struct {
        const char* name;
        std::vector<uint8_t> rom;
        const char* address;               // null: rejected
    } cases[] = {
        {"good", address_rom(board_address), "52:54:00:12:34:56"},
        {"sum 0xffff folds to 0", address_rom(folds), "00:00:00:00:ff:ff"},
        {"sum 0xffff stored unfolded", [&] { auto r = address_rom(folds); r[6] = r[7] = 0xff; return r; }(), nullptr},
        {"bad checksum", [] { auto r = address_rom(board_address); r[6] ^= 1; return r; }(), nullptr},
        {"bad mirror", [] { auto r = address_rom(board_address); r[9] ^= 1; return r; }(), nullptr},
        {"no test pattern", [] { auto r = address_rom(board_address); r[26] = 0; return r; }(), nullptr},
        {"plain address", plain_rom(128, {{0, {0x00, 0xa0, 0xc9, 0x12, 0x34, 0x56}}}), "00:a0:c9:12:34:56"},
        {"plain local address", plain_rom(128, {{0, bytes_of(board_address)}}), nullptr},
        {"plain group address", plain_rom(128, {{0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}}), nullptr},
        {"plain zero OUI", plain_rom(128, {{0, {0, 0, 0, 0x04, 0x05, 0x06}}}), nullptr},
        {"plain, programmed bytes after it", plain_rom(128, {{0, {0x00, 0xa0, 0xc9, 0x12, 0x34, 0x56}}, {20, {0x42}}}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tlp_board b = preset(kind::dec21040);
        chip.addr_rom = c.rom;
        attach(b);
        const std::string& out = hosted::console_text();
        EXPECT_THAT(out, HasSubstr(c.address ? std::string("tlp0: Ethernet address ") + c.address + "\n" : rejected));
        next_case();
    }
}

// Everything read from the ROM is bounded by the copy: what lies beyond is absent.
TEST_F(tlp_srom, rom_contents_beyond_the_copy_are_absent) {
    struct {
        const char* name;
        int width;
        std::vector<uint8_t> rom;
        const char* line;                  // what attach says
        bool attached;
    } cases[] = {
        // The ISV header of a big ROM, cut to 64 or 32 bytes: no CRC word, so not ISV.
        {"64-byte ROM", 5, mii_21142_rom(), rejected, false},
        {"32-byte ROM", 4, mii_21142_rom(), rejected, false},
        {"leaf past the copy", 6, with_crc(mii_21142_rom(), {{27, {0x00, 0x02}}}),
         "tlp0: unable to locate info leaf in SROM\n", true},
        // The leaf at byte 120: three blocks promised, the first 16 bytes long past the end.
        {"blocks running past the copy", 6,
         with_crc(mii_21142_rom(), {{27, {120, 0}}, {120, {0x00, 0x08, 0x03, 0x90, 0x03, 0x00}}}),
         "tlp0: no media found!\n", true},
        // 200 controllers, none of those inside the copy this port's.
        {"controller table past the copy", 6,
         with_crc(isv_rom(board_address, {{0x07, leaf({ext_block(TULIP_ROM_MB_21142_MII, {0, 0, 0})})}}), {{19, {200}}}),
         rejected, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.rom_width = c.width;
        chip.srom = rom_words(c.rom, size_t(1) << c.width);
        attach();
        if (c.line) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        }
        EXPECT_EQ((sc->sc_flags & TULIPF_ATTACHED) != 0, c.attached);
        if (c.attached) {
            // Whatever the leaf gave, the interface has a medium to report.
            ASSERT_NE(sc->sc_mii.mii_media.ifm_cur, nullptr);
            bring_up();
        }
        next_case();
    }
}

// The copy is handed over as the head of a bigger buffer whose rest would be accepted: a
// read past the copy's end shows as a different answer.
class tlp_srom_poisoned : public tlp_srom {
protected:
    // Makes `buf` the record's copy, `addrbits` long.
    void use_copy(std::vector<uint8_t>& buf, int addrbits) {
        if (own == nullptr) own = sc->sc_srom;
        sc->sc_srom = buf.data();
        sc->sc_srom_addrbits = addrbits;
    }
    void TearDown() override {
        if (own != nullptr) sc->sc_srom = own;
        own = nullptr;
        tlp_srom::TearDown();
    }
    uint8_t* own = nullptr;
};

TEST_F(tlp_srom_poisoned, rom_reads_stop_at_the_copys_end) {
    // A good ISV ROM, or an unprogrammed one, cut to 64 bytes.
    std::vector<uint8_t> rom = mii_21142_rom();
    EXPECT_EQ(tlp_isv_srom(rom.data(), 128), 1);
    EXPECT_EQ(tlp_isv_srom(rom.data(), 64), 0);
    std::vector<uint8_t> v1 = isv_rom(board_address, {{3, {}}}, 1);
    std::fill(v1.begin(), v1.begin() + 18, 0);
    v1[126] = v1[127] = 0;
    EXPECT_EQ(tlp_isv_srom(v1.data(), 128), 1);
    EXPECT_EQ(tlp_isv_srom(v1.data(), 64), 0);
    std::vector<uint8_t> c94 = isv_rom(board_address, {{3, {}}});
    c94[126] ^= 0xff;
    uint16_t crc = rom_crc16(c94, 94);
    c94[94] = uint8_t(crc);
    c94[95] = uint8_t(crc >> 8);
    EXPECT_EQ(tlp_srom_crcok(c94.data(), 128), 1);
    EXPECT_EQ(tlp_srom_crcok(c94.data(), 64), 0);

    attach();
    ASSERT_TRUE(sc->sc_flags & TULIPF_ATTACHED);
    // Sixty controllers, this port's the fortieth: past a 128-byte copy.
    std::vector<uint8_t> table = rom;
    table.resize(256, 0xee);
    table[19] = 60;
    table[26 + 3 * 40] = 3;
    table[26] = 9;
    uint16_t c = rom_crc16(table, 126);
    table[126] = uint8_t(c);
    table[127] = uint8_t(c >> 8);
    use_copy(table, 6);
    EXPECT_EQ(tlp_isv_srom_controller(sc), -1);
    use_copy(table, 7);
    EXPECT_EQ(tlp_isv_srom_controller(sc), 40) << "the same table in a 256-byte copy";

    // A leaf, and then a block, beyond the copy: a 10baseT SIA leaf where the copy ends.
    std::vector<uint8_t> sia = {0x00, 0x08, 0x01, 0x86, TULIP_ROM_MB_21142_SIA, 0x00, 0, 0, 0, 0};
    struct {
        const char* name;
        uint32_t leaf_at;
        const char* line;
    } cases[] = {{"leaf at 128", 128, "tlp0: unable to locate info leaf in SROM\n"}, {"block from 123", 120, nullptr}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> r = rom;
        r.resize(256, 0);
        r[27] = uint8_t(k.leaf_at);
        r[28] = 0;
        std::copy(sia.begin(), sia.end(), r.begin() + k.leaf_at);
        uint16_t c2 = rom_crc16(r, 126);
        r[126] = uint8_t(c2);
        r[127] = uint8_t(c2 >> 8);
        use_copy(r, 6);
        tlp_free_media(sc);
        size_t mark = hosted::console_text().size();
        tlp_2114x_isv_tmsw_init(sc);
        if (k.line) {
            EXPECT_THAT(console_since(mark), HasSubstr(k.line));
        }
        EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, uint32_t(IFM_ETHER | IFM_NONE)) << "nothing from beyond";
    }

    // The DEC name bytes 29-36 of a 32-byte copy.
    std::vector<uint8_t> dec = plain_rom(64, {{29, {'D', 'E', '5', '0', '0', '-', 'X', 'A'}}});
    use_copy(dec, 4);
    tlp_pci_dec_quirks(psc, board_address);
    EXPECT_STREQ(sc->sc_name, "DEC ");
    use_copy(dec, 5);
    tlp_pci_dec_quirks(psc, board_address);
    EXPECT_STREQ(sc->sc_name, "DEC DE500-XA");
}

TEST_F(tlp_srom, block_data_and_sequences_longer_than_their_block_are_not_used) {
    // A 21142 MII block claiming 40 general-purpose words in a 3-byte block, then a good
    // SIA block: the first is skipped whole, the second parsed.
    std::vector<uint8_t> bad = ext_block(TULIP_ROM_MB_21142_MII, {0, 40, 0});
    std::vector<uint8_t> sia = ext_block(TULIP_ROM_MB_21142_SIA, {0x00, 0x0f, 0x00, 0x0b, 0x00});
    chip.srom = rom_words(isv_rom(board_address, {{3, leaf({bad, sia})}}), 64);
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: 10baseT, auto\n"));
    EXPECT_TRUE(chip.writes_to(TLP_CSR_SIAGEN).empty()) << "a sequence from outside the block was replayed";
    EXPECT_EQ(sc->sc_reset, nullptr);
}

TEST_F(tlp_srom, macronix_bytes_beyond_a_small_copy_are_not_read) {
    // Byte 0x70 points the address past the copy.
    tlp_board b = preset(kind::pmac);
    chip.srom = rom_words(plain_rom(128, {{0x70, {0x7c}}}), 64);
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr(rejected));
    next_case();

    // The set-up bytes 0x76 and 0x77 of a copy that ends before them: CSR9 is left alone.
    b = preset(kind::pmac);
    attach(b);
    ASSERT_TRUE(sc->sc_flags & TULIPF_ATTACHED);
    std::vector<uint32_t> before = chip.writes_to(TLP_CSR_MIIROM);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), 0x0b000000u) << "byte 0x77 to the top of CSR9";
    for (uint32_t c : {TULIP_CHIP_MX98715A, TULIP_CHIP_MX98715AEC_X}) {
        sc->sc_chip = c;
        sc->sc_srom_addrbits = 5;          // 64 bytes
        size_t n = chip.writes_to(TLP_CSR_MIIROM).size();
        tlp_pmac_reset(sc);
        EXPECT_EQ(chip.writes_to(TLP_CSR_MIIROM).size(), n);
    }
    sc->sc_srom_addrbits = 6;
}

}  // namespace
}  // namespace tlptest
