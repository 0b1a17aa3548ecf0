// The tlp PCI front end over the 21x4x register model: the products and revision
// promotions, waking the chip, the ROMs of the 21040 and the Lite-On, the station address
// and media switch by chip type, the board quirks, multi-port boards sharing a ROM and an
// interrupt, and what a failed attach leaves behind.
#include "tests/host/dev/nic/tlp_fixture.h"

#include "arch/i386/intr.h"

namespace tlptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nictest::bar;
using tlp_pci = tlp_fixture;

// The general refusal that ends an attach. Some tests also require its absence, where a more
// specific message has already told the cause.
constexpr const char* rejected = "tlp0: sorry, unable to handle your board\n";

// A board address with this prefix.
std::vector<uint8_t> with_prefix(uint8_t a, uint8_t b, uint8_t c) { return {a, b, c, 0x12, 0x34, 0x56}; }
// The parameter is a reference to an array of six, so a buffer of another size does not compile.
// The vector is copied whole and must not hold more than six bytes.
void set_address(uint8_t (&ea)[6], const std::vector<uint8_t>& v) { std::copy(v.begin(), v.end(), ea); }

TEST_F(tlp_pci, the_products_match_above_a_plain_driver) {
    const uint32_t ids[][2] = {{0x1011, 0x0002}, {0x1011, 0x0014}, {0x1011, 0x0009}, {0x1011, 0x0019},
                               {0x11ad, 0x0002}, {0x11ad, 0xc115}, {0x10d9, 0x0512}, {0x10d9, 0x0531},
                               {0x11f6, 0x9881}, {0x1050, 0x0840}, {0x11f6, 0x2011}, {0x1282, 0x9102},
                               {0x1317, 0x0981}, {0x1317, 0x0985}, {0x1113, 0x1216}};
    pci_attach_args a{};
    for (const auto& id : ids) {
        // The id register has the vendor in the low half and the product in the high half, so
        // {0x1011, 0x0002} becomes 0x00021011.
        a.pa_id = id[0] | id[1] << 16;
        EXPECT_EQ(tlp_pci_match(nullptr, nullptr, &a), 10) << std::hex << a.pa_id;
    }
    // One unlisted product of a listed vendor, then the listed product number 0x0019 under two
    // vendors that do not have it. Both halves must therefore match together.
    for (uint32_t id : {0x00011011u, 0x00198086u, 0x001911adu}) {
        a.pa_id = id;
        EXPECT_EQ(tlp_pci_match(nullptr, nullptr, &a), 0) << std::hex << id;
    }
}

TEST_F(tlp_pci, revisions_promote_the_chip_and_old_passes_are_refused) {
    // The pass is printed from the two halves of the revision byte, each in decimal: 0x41 is 4.1
    // and 0x1f is 1.15. One product id can stand for several chips, as 0x0531 does with revisions
    // 0x20, 0x25 and 0x30. The two rows with product 0x0985 share a revision too, and only
    // configuration register 0x80 tells them apart.
    struct {
        uint16_t vendor, product;
        uint8_t revision;
        uint32_t admtek_id;                // configuration register 0x80
        uint32_t chip_type;
        const char* line;
    } cases[] = {
        {0x1011, 0x0009, 0x11, 0, TULIP_CHIP_21140, ": DECchip 21140 Ethernet, pass 1.1\n"},
        {0x1011, 0x0009, 0x20, 0, TULIP_CHIP_21140A, ": DECchip 21140A Ethernet, pass 2.0\n"},
        {0x1011, 0x0019, 0x1f, 0, TULIP_CHIP_21142, ": DECchip 21142 Ethernet, pass 1.15\n"},
        {0x1011, 0x0019, 0x41, 0, TULIP_CHIP_21143, ": DECchip 21143 Ethernet, pass 4.1\n"},
        {0x11ad, 0x0002, 0x20, 0, TULIP_CHIP_82C169, ": Lite-On 82C169 Ethernet, pass 2.0\n"},
        {0x10d9, 0x0512, 0x10, 0, TULIP_CHIP_MX98713A, ": Macronix MX98713A Ethernet, pass 1.0\n"},
        {0x10d9, 0x0531, 0x20, 0, TULIP_CHIP_MX98715A, ": Macronix MX98715A Ethernet, pass 2.0\n"},
        {0x10d9, 0x0531, 0x25, 0, TULIP_CHIP_MX98715AEC_X, ": Macronix MX98715AEC-x Ethernet, pass 2.5\n"},
        {0x10d9, 0x0531, 0x30, 0, TULIP_CHIP_MX98725, ": Macronix MX98725 Ethernet, pass 3.0\n"},
        {0x1282, 0x9102, 0x30, 0, TULIP_CHIP_DM9102A, ": Davicom DM9102A Ethernet, pass 3.0\n"},
        {0x1317, 0x0985, 0x11, 0x09851317, TULIP_CHIP_AN983, ": ADMtek AN983 Ethernet, pass 1.1\n"},
        {0x1317, 0x0985, 0x11, 0x09811317, TULIP_CHIP_AN985, ": ADMtek AN985 Ethernet, pass 1.1\n"},
        {0x1050, 0x0840, 0x00, 0, TULIP_CHIP_WB89C840F, ": Winbond 89C840F Ethernet, pass 0.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        tlp_board b;
        b.vendor = c.vendor;
        b.product = c.product;
        b.revision = c.revision;
        b.phy_addr = -1;
        b.config = {{0x80, c.admtek_id}};
        // The model has to space its registers as the chip does before attach touches them. A
        // shift of 2 puts them 4 bytes apart, the usual shift of 3 puts them 8 apart.
        if (c.chip_type == TULIP_CHIP_WB89C840F) chip.shift = 2;
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_EQ(sc->sc_chip, c.chip_type);
        EXPECT_EQ(sc->sc_regshift, c.chip_type == TULIP_CHIP_WB89C840F ? 2 : 3);
        next_case();
    }
    // The second row is one step below the limit: revision 0x10 is refused here, while 0x11 of the
    // same product is accepted in the table above.
    struct {
        uint16_t product;
        uint8_t revision;
        const char* line;
    } refused[] = {
        {0x0002, 0x11, "tlp0: 21040 must be at least pass 2.0\n"},
        {0x0009, 0x10, "tlp0: 21140 must be at least pass 1.1\n"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.line);
        tlp_board b;
        b.product = r.product;
        b.revision = r.revision;
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(r.line));
        EXPECT_EQ(bar().unmaps, 0) << "refused before anything was mapped";
        EXPECT_FALSE(sc->sc_flags & TULIPF_ATTACHED);
        next_case();
    }
    // An MX98715 before pass 2.0 has no ROM layout the driver knows.
    tlp_board b = preset(kind::pmac);
    // The table above promotes this family from revision 0x20 on, so 0x10 keeps the plain chip
    // type. The chip is still recognised, and the refusal comes later in attach.
    b.revision = 0x10;
    attach(b);
    EXPECT_EQ(sc->sc_chip, TULIP_CHIP_MX98715);
    EXPECT_THAT(hosted::console_text(), HasSubstr(rejected));
}

TEST_F(tlp_pci, sleeping_and_powered_down_chips_are_woken) {
    // From D1 and D2 the chip goes on working once D0 is written. Leaving D3 can cost a device its
    // configuration, its register addresses included, so attach writes D0 but stops there.
    struct {
        int pm_state;
        const char* line;
        bool attached;
    } cases[] = {
        {1, ": waking up from power state D1\ntlp0", true},
        {2, ": waking up from power state D2\ntlp0", true},
        {3, ": unable to wake up from power state D3, reboot required.\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pm_state);
        tlp_board b;
        b.pm_state = c.pm_state;
        b.config = {{0x40, 0xc0000000}};   // sleep and snooze set
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        // The power state is the low two bits of the control word that follows the capability's
        // header word, hence the + 1. The check holds for the D3 row too, although that attach
        // fails.
        EXPECT_EQ(pci.at(0, 3, 0).regs[board_pm_cap / 4 + 1] & 3, 0u) << "written to D0";
        EXPECT_EQ(pci.at(0, 3, 0).regs[0x40 / 4], 0u) << "sleep and snooze cleared";
        EXPECT_EQ((sc->sc_flags & TULIPF_ATTACHED) != 0, c.attached);
        next_case();
    }
    // Chips without those bits are left alone.
    tlp_board b = preset(kind::winbond);
    // The same value as in the loop, which must now come back unchanged: on this chip the driver
    // has no business writing to the register.
    b.config = {{0x40, 0xc0000000}};
    attach(b);
    EXPECT_EQ(pci.at(0, 3, 0).regs[0x40 / 4], 0xc0000000u);
}

TEST_F(tlp_pci, the_21040_and_lite_on_roms_are_read_by_the_front_end) {
    attach(preset(kind::dec21040));
    EXPECT_EQ(tlp_srom_size(sc), 128u);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: Ethernet address 52:54:00:12:34:56\n"));
    next_case();

    // An address ROM that never answers leaves the last value read.
    tlp_board b = preset(kind::dec21040);
    // On this chip the missing answer shows up only when the contents turn out unusable, so the
    // general refusal is expected. The other chip below gives up with a timeout message of its
    // own.
    chip.rom_never_ready = true;
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr(rejected));
    next_case();

    attach(preset(kind::pnic));
    EXPECT_EQ(tlp_srom_size(sc), 8u);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: Ethernet address 52:54:00:12:34:56\n"));
    // Each write is the command 0x600 with a word address in its low bits. Words 0, 1 and 2 are 16
    // bits wide and give the six bytes of the station address.
    EXPECT_EQ(chip.writes_to(TLP_CSR_PNIC_SROMCTL), (std::vector<uint32_t>{0x600, 0x601, 0x602}));
    next_case();

    b = preset(kind::pnic);
    chip.rom_never_ready = true;
    // The delay counter runs on from the attaches before, so only the difference belongs to this
    // one.
    uint64_t waited = miitest::delayed_usec();
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: EEPROM timed out\n"));
    EXPECT_THAT(hosted::console_text(), Not(HasSubstr(rejected)));
    EXPECT_EQ(miitest::delayed_usec() - waited, 1000u) << "500 reads, 2 us apart";
    EXPECT_EQ(bar().unmaps, 1);
    EXPECT_EQ(sc->sc_srom, nullptr);
}

// What a failed attach made is released: the mapping, the ROM copy and the interrupt.
TEST_F(tlp_pci, a_failed_attach_releases_its_mapping_rom_and_interrupt) {
    // The number says which call of its kind fails. The first map created is the one for the
    // control data, so the ninth is transmit map 7, counted from 0, and call 1 + TULIP_TXQUEUELEN
    // + 64 is receive map 63. Failing on the last receive map checks that a whole set of earlier
    // maps is undone.
    const nictest::dma_failure cases[] = {
        {"control data", &nictest::dma_model::fail_alloc, 1, "tlp0: unable to allocate control data, error = 12\n"},
        {"map", &nictest::dma_model::fail_map, 1, "tlp0: unable to map control data, error = 12\n"},
        {"create", &nictest::dma_model::fail_create, 1, "tlp0: unable to create control data DMA map, error = 12\n"},
        {"load", &nictest::dma_model::fail_load, 1, "tlp0: unable to load control data DMA map, error = 12\n"},
        {"tx map", &nictest::dma_model::fail_create, 9, "tlp0: unable to create tx DMA map 7, error = 12\n"},
        {"rx map", &nictest::dma_model::fail_create, 1 + TULIP_TXQUEUELEN + 64, "tlp0: unable to create rx DMA map 63, error = 12\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dma.*c.counter = c.n;
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        expect_attach_undone("tlp0");
        EXPECT_EQ(sc->sc_srom, nullptr);
        next_case();
    }
    // These two fail after the registers are mapped and before any control data is allocated, so
    // one unmapping is expected and no handler may stay on the interrupt line. An interrupt line
    // of 255 is the PC convention for one that is not connected.
    struct {
        const char* name;
        tlp_board b;
        const char* line;
    } early[] = {
        {"rejected", [] { tlp_board b; return b; }(), rejected},
        {"no interrupt line", [] { tlp_board b; b.intrline = 255; return b; }(), "tlp0: unable to map interrupt\n"},
    };
    for (const auto& e : early) {
        SCOPED_TRACE(e.name);
        if (std::string(e.name) == "rejected") chip.srom = rom_words(plain_rom(128, {}), 64);
        attach(e.b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(e.line));
        EXPECT_EQ(bar().unmaps, 1);
        EXPECT_EQ(sc->sc_srom, nullptr);
        EXPECT_EQ(line_handlers[board_irq], nullptr);
        next_case();
    }
    // Nothing mapped, nothing to release.
    bar().fails = true;
    // Here the count of unmappings must stay 0: a cleanup that did not look how far attach had
    // come would release a mapping it does not own.
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr(": unable to map device registers\n"));
    EXPECT_EQ(bar().unmaps, 0);
}

// ---- Board quirks.

TEST_F(tlp_pci, dec_boards_take_their_name_from_the_rom_when_it_holds_one) {
    // The first two ROMs hold a model name that the driver accepts. The third holds eight
    // printable characters that are no such name, and the line then has an empty place where the
    // name would be.
    struct {
        std::vector<uint8_t> name;
        const char* line;
    } cases[] = {
        {{'D', 'E', '5', '0', '0', '-', 'X', 'A'}, "tlp0: DEC DE500-XA, Ethernet address 08:00:2b:12:34:56\n"},
        {{'D', 'E', '4', '5', '0', '-', 'C', 'A'}, "tlp0: DEC DE450-CA, Ethernet address 08:00:2b:12:34:56\n"},
        {{'X', 'Y', 'Z', '1', '2', '3', '4', '5'}, "tlp0: DEC , Ethernet address 08:00:2b:12:34:56\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        uint8_t ea[6];
        set_address(ea, with_prefix(0x08, 0x00, 0x2b));
        std::vector<uint8_t> rom = isv_rom(ea, {{3, leaf({ext_block(TULIP_ROM_MB_21142_MII, {0, 0, 0})})}}, 4, 64);
        // The name goes into bytes 29 to 36 of a finished ROM, which makes its checksum stale. The
        // checksum over the first 126 bytes is therefore computed again and stored low byte first
        // in the last two.
        std::copy(c.name.begin(), c.name.end(), rom.begin() + 29);
        uint16_t crc = rom_crc16(rom, 126);
        rom[126] = uint8_t(crc);
        rom[127] = uint8_t(crc >> 8);
        chip.srom = rom_words(rom, 64);
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        next_case();
    }
}

TEST_F(tlp_pci, smc_8432_boards_are_named_by_their_rom_and_get_their_ports) {
    // The fields are called after their byte offsets in the address ROM. The word at 0x60 selects
    // the name and the ports, and 0x4131 falls back to the general name with the full set of
    // ports. With 0x15 at 0x62 the same 0x4133 becomes a two-channel board, where the word at 0x66
    // tells the channels apart: 0 is the first and 7 the second.
    struct {
        uint16_t w60, w62, w66;
        const char* name;
        const tlp_media_switch* sw;
    } cases[] = {
        {0x0034, 0, 0, "SMC 8432BTA", &tlp_21040_mediasw},
        {0x4034, 0, 0, "SMC 8432BT", &tlp_21040_mediasw},
        {0x4133, 0, 0, "SMC 8432T", &tlp_21040_tp_mediasw},
        {0x0030, 0, 0, "SMC 8432BA", &tlp_21040_auibnc_mediasw},
        {0x4131, 0, 0, "SMC 8432", &tlp_21040_mediasw},
        {0x4133, 0x15, 0, "SMC 8434T-CH1", &tlp_21040_tp_mediasw},
        {0x4133, 0x15, 7, "SMC 8434T-CH2", &tlp_21040_tp_mediasw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tlp_board b = preset(kind::dec21040);
        uint8_t ea[6];
        // The first three bytes of the station address select the board quirk, so they must be in
        // the ROM before attach reads it.
        set_address(ea, with_prefix(0x00, 0x00, 0xc0));
        chip.addr_rom = address_rom(ea);
        for (auto [off, w] : {std::pair{0x60, c.w60}, {0x62, c.w62}, {0x66, c.w66}}) {
            // Words are stored low byte first: 0x4133 at 0x60 puts 0x33 there and 0x41 at 0x61.
            chip.addr_rom[off] = uint8_t(w);
            chip.addr_rom[off + 1] = uint8_t(w >> 8);
        }
        attach(b);
        EXPECT_STREQ(sc->sc_name, c.name);
        EXPECT_EQ(sc->sc_mediasw, c.sw);
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("tlp0: ") + c.name + ", Ethernet address 00:00:c0:12:34:56\n"));
        next_case();
    }
}

TEST_F(tlp_pci, other_21040_boards) {
    // In the first four rows the record at byte 32 names the board by its last two bytes. Without
    // that record the fourth address byte decides: 0xf1 and 0xee select a model, and 0x10 matches
    // none and gives the general name. One name can come with different flags, as the two rows for
    // the four-port model show, so name and flags are checked separately.
    struct {
        std::vector<uint8_t> ea;
        std::vector<std::pair<int, std::vector<uint8_t>>> rom;   // bytes after the address layout
        const char* name;
        const tlp_media_switch* sw;
        int flags;
    } cases[] = {
        {with_prefix(0x00, 0xc0, 0x95), {{32, {'J', 'R', 0, 0, 0x06, 0x02}}}, "ZNYX ZX312", &tlp_21040_mediasw, 0},
        {with_prefix(0x00, 0xc0, 0x95), {{32, {'J', 'R', 0, 0, 0x06, 0x22}}}, "ZNYX ZX312T", &tlp_21040_tp_mediasw, 0},
        {with_prefix(0x00, 0xc0, 0x95), {{32, {'J', 'R', 0, 0, 0x07, 0x11}}}, "ZNYX ZX314", &tlp_21040_tp_mediasw,
         TULIP_PCI_SHAREDROM},
        {with_prefix(0x00, 0xc0, 0x95), {{32, {'J', 'R', 0, 0, 0x08, 0x01}}}, "ZNYX ZX315", &tlp_21040_mediasw,
         TULIP_PCI_SHAREDROM | TULIP_PCI_SHAREDINTR},
        {{0x00, 0xc0, 0x95, 0xf1, 0x00, 0x04}, {}, "ZNYX ZX314", &tlp_21040_tp_mediasw,
         TULIP_PCI_SHAREDROM | TULIP_PCI_SHAREDINTR},
        {{0x00, 0xc0, 0x95, 0xee, 0x00, 0x04}, {}, "ZNYX ZX312", &tlp_21040_mediasw, 0},
        {{0x00, 0xc0, 0x95, 0x10, 0x00, 0x04}, {}, "ZNYX ZX31x", &tlp_21040_mediasw, 0},
        {with_prefix(0x00, 0x00, 0x92), {}, "Cogent multi-port", &tlp_21040_mediasw,
         TULIP_PCI_SHAREDROM | TULIP_PCI_SHAREDINTR},
        {with_prefix(0x00, 0x00, 0xe8), {}, "ACCTON EN1203", &tlp_21040_mediasw, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tlp_board b = preset(kind::dec21040);
        uint8_t ea[6];
        set_address(ea, c.ea);
        chip.addr_rom = address_rom(ea);
        for (const auto& [off, bytes] : c.rom) std::copy(bytes.begin(), bytes.end(), chip.addr_rom.begin() + off);
        attach(b);
        EXPECT_STREQ(sc->sc_name, c.name);
        EXPECT_EQ(sc->sc_mediasw, c.sw);
        // The mask leaves out flags that have nothing to do with sharing, so a row with 0 says
        // only that the board shares neither ROM nor interrupt.
        EXPECT_EQ(psc->sc_flags & (TULIP_PCI_SHAREDROM | TULIP_PCI_SHAREDINTR), c.flags);
        // The longest board name prints whole.
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("tlp0: ") + c.name + ", Ethernet address "));
        next_case();
    }
}

TEST_F(tlp_pci, asante_and_smc_21140_boards_without_an_isv_rom) {
    // The Asante: its own reset pulse and a PHY on bit-banged MII.
    tlp_board b = preset(kind::dec21140);
    uint8_t ea[6];
    set_address(ea, with_prefix(0x00, 0x00, 0x94));
    // This ROM has just the address layout and no media information, so the media switch has to
    // come from the quirk chosen by the address.
    chip.srom = rom_words(address_rom(ea), 64);
    attach(b);
    EXPECT_STREQ(sc->sc_name, "Asante");
    EXPECT_EQ(sc->sc_mediasw, &tlp_sio_mii_mediasw);
    EXPECT_EQ(sc->sc_preinit, tlp_2114x_mii_preinit);
    // The direction mask comes back in the first write below with bit 8 added: 0x100 + 0xbf =
    // 0x1bf. The two writes after it raise and drop bit 3, which is the pulse.
    EXPECT_EQ(sc->sc_gp_dir, 0xbf);
    EXPECT_EQ(chip.writes_to(TLP_CSR_GPP), (std::vector<uint32_t>{0x1bf, 0x8, 0x0})) << "the reset pulse at attach";
    next_case();

    // The SMC 9332DST senses its speed on pins 6 and 7.
    struct {
        const char* name;
        // The pins are bits 6 and 7, so 0xc0 means both are high. In the third row every fiftieth
        // read drops pin 6, which leaves runs of 49 good reads at most, and that is not long
        // enough for 100 Mbit/s. In the last row a single drop at read 20 only makes the count
        // start over.
        std::function<uint32_t(int)> pins;   // CSR12 at the n-th read
        uint32_t media;
    } cases[] = {
        {"both pins held", [](int) { return 0xc0u; }, IFM_ETHER | IFM_100_TX},
        {"pin 7 low", [](int) { return 0x40u; }, IFM_ETHER | IFM_10_T},
        {"pin 6 flickering", [](int n) { return n % 50 == 49 ? 0x80u : 0xc0u; }, IFM_ETHER | IFM_10_T},
        {"flicker, then held", [](int n) { return n == 20 ? 0x80u : 0xc0u; }, IFM_ETHER | IFM_100_TX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b = preset(kind::dec21140);
        set_address(ea, with_prefix(0x00, 0x00, 0xc0));
        chip.srom = rom_words(address_rom(ea), 64);
        // Declared inside the loop so that the read number starts at 0 for each board.
        int reads = 0;
        chip.gpp_in = [&] { return c.pins(reads++); };
        attach(b);
        EXPECT_STREQ(sc->sc_name, "SMC 9332DST");
        EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX\n"));
        EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, c.media);
        // A flickering pin must not keep attach waiting without end, so the number of samples is
        // bounded.
        EXPECT_LE(reads, 1000);
        // The hook refers to c and reads, which end with this pass of the loop, so it is removed
        // before the model is used any further.
        chip.gpp_in = nullptr;
        bring_up();
        EXPECT_EQ(chip.writes_to(TLP_CSR_GPP).back(), 0x09u);
        next_case();
    }
}

TEST_F(tlp_pci, adaptec_and_cogent_boards) {
    // Without an ISV ROM the byte at 0x20 names the board and also selects its media, so an
    // unknown value there ends the attach. With an ISV ROM words 0 and 1 name the board, and the
    // media come from the ROM's own blocks. An unknown word 1 under 0x1109 then costs a message
    // and the name, nothing more, and a word 0 other than 0x1109 leaves the name empty without a
    // message.
    struct {
        bool isv;
        uint16_t w0, w1;                   // ROM words 0 and 1
        uint8_t byte20;
        const char* name;                  // null: unknown, with `line`
        const char* line;
        int flags;
    } cases[] = {
        {false, 0, 0, 0x12, "Cogent EM100TX", "tlp0: 100baseTX, 100baseTX-FDX\n", 0},
        {false, 0, 0, 0x15, "Cogent EM100FX", "tlp0: 100baseFX, 100baseFX-FDX\n", 0},
        {false, 0, 0, 0x33, nullptr, "tlp0: unknown Cogent board ID 0x33\n", 0},
        {true, 0x1109, 0x1900, 0, "Adaptec ANA-6911", nullptr, 0},
        {true, 0x1109, 0x2b00, 0, "Adaptec ANA-6911A", nullptr, 0},
        {true, 0x1109, 0x3000, 0, "Adaptec ANA-6922", nullptr, TULIP_PCI_SHAREDROM | TULIP_PCI_SHAREDINTR},
        {true, 0x1109, 0x4444, 0, "", "tlp0: unknown Adaptec/Cogent board ID 0x1109/0x4444\n", 0},
        {true, 0x1234, 0x2400, 0, "", nullptr, 0},
    };
    for (const auto& c : cases) {
        // Either field can be null, but no row leaves both null, so the trace text is valid for
        // every row.
        SCOPED_TRACE(c.line ? c.line : c.name);
        tlp_board b = preset(kind::dec21140);
        uint8_t ea[6];
        set_address(ea, with_prefix(0x00, 0x00, 0x92));
        std::vector<uint8_t> rom;
        if (c.isv) {
            rom = isv_rom(ea, {{3, leaf({ext_block(TULIP_ROM_MB_21140_MII, {0, 0, 0})}, 0x1f)}}, 4, 64);
            // The words go in low byte first, 0x1109 as 0x09 and 0x11, and overwrite part of a
            // finished ROM. The checksum has to follow them, or the ROM would no longer count as
            // an ISV ROM.
            rom[0] = uint8_t(c.w0);
            rom[1] = uint8_t(c.w0 >> 8);
            rom[2] = uint8_t(c.w1);
            rom[3] = uint8_t(c.w1 >> 8);
            uint16_t crc = rom_crc16(rom, 126);
            rom[126] = uint8_t(crc);
            rom[127] = uint8_t(crc >> 8);
        } else {
            rom = address_rom(ea);
            rom[0x20] = c.byte20;
        }
        chip.srom = rom_words(rom, 64);
        attach(b);
        if (c.line) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        }
        // A null name and an empty one mean different things: with null the attach is refused,
        // with an empty string the board attaches and merely has no name.
        if (c.name == nullptr) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(rejected)) << "no media switch";
        } else {
            EXPECT_STREQ(sc->sc_name, c.name);
            EXPECT_TRUE(sc->sc_flags & TULIPF_ATTACHED);
            EXPECT_EQ(psc->sc_flags & (TULIP_PCI_SHAREDROM | TULIP_PCI_SHAREDINTR), c.flags);
        }
        next_case();
    }
}

TEST_F(tlp_pci, oui_quirks_of_21142_boards_install_their_resets) {
    // The address prefix picks the row. Two boards have a reset hook with its own sequence of
    // CSR15 writes. The third expects none: it gets the MII switch but no hook that writes there.
    struct {
        std::vector<uint8_t> prefix;
        std::vector<uint32_t> csr15;       // at every reset
        int txthresh;
    } cases[] = {
        {{0x00, 0x10, 0xe0}, {0x08010000, 0x08000000}, 4},
        {{0x00, 0x10, 0x57}, {0x08210000, 0, 0x10000}, 0},
        {{0x00, 0x40, 0xbc}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix[2]);
        uint8_t ea[6];
        set_address(ea, with_prefix(c.prefix[0], c.prefix[1], c.prefix[2]));
        chip.srom = rom_words(mii_21142_rom(ea), 64);
        attach();
        EXPECT_EQ(sc->sc_mediasw, &tlp_sio_mii_mediasw) << "in place of the ISV switch";
        EXPECT_EQ(sc->sc_preinit, tlp_2114x_mii_preinit);
        EXPECT_EQ(sc->sc_txthresh, c.txthresh);
        // Read before bring_up, because another reset would repeat the sequence and the comparison
        // is with the exact list.
        std::vector<uint32_t> w = chip.writes_to(TLP_CSR_SIAGEN);
        EXPECT_EQ(w, c.csr15) << "the reset hook ran with attach's reset";
        bring_up();
        // A threshold of 4 stands for store and forward. It shows in the operating mode once the
        // interface is up, and the boards that start at 0 must not have the bit.
        EXPECT_EQ((chip.opmode & OPMODE_SF) != 0, c.txthresh == 4);
        next_case();
    }
}

// ---- Boards whose ports share a ROM and an interrupt.

class tlp_pci_ports : public tlp_pci {
protected:
    // The second port needs a register model of its own, at another base than the fixture's chip,
    // while both ports see the same PHYs.
    void SetUp() override {
        tlp_pci::SetUp();
        if (!second_attached) {
            second.base = 0x7100;
            second.attach();
            second_attached = true;
        }
        // Assigning a new model wipes the base along with everything else, which is why the base
        // is set again right after it.
        second = tlp_model{};
        second.base = 0x7100;
        second.phys = &phys;
        second.rom_width = 0;              // its ROM must never be needed
    }
    // The ANA-6944A: 21140 ports from device 3 on, one ISV ROM listing four.
    tlp_board ana_6944a() {
        tlp_board b = preset(kind::dec21140);
        set_address(ea, with_prefix(0x00, 0x00, 0xd1));
        std::vector<uint8_t> l = leaf({ext_block(TULIP_ROM_MB_21140_MII, {0, 0, 0})}, 0x1f);
        // The ROM lists devices 3 to 6, all with the same media leaf. It is loaded into the first
        // port's chip only, so a second port that gets its address right must have taken it from
        // there.
        std::vector<uint8_t> rom = isv_rom(ea, {{3, l}, {4, l}, {5, l}, {6, l}}, 4, 64);
        rom[0] = 0x09;
        rom[1] = 0x11;
        rom[2] = 0x00;
        rom[3] = 0x24;
        uint16_t crc = rom_crc16(rom, 126);
        rom[126] = uint8_t(crc);
        rom[127] = uint8_t(crc >> 8);
        chip.srom = rom_words(rom, 64);
        return b;
    }
    // Returns void because ASSERT_EQ leaves the function with a plain return. tlp_init is called
    // at network priority, as is the shared handler below.
    void up(tlp_softc* s) {
        ifnet* i = tlp_ifp(s);
        if_flags_set(i, IFF_UP);
        spl_guard g(IPL_NET);
        ASSERT_EQ(tlp_init(i), 0);
    }
    int shared_intr(tlp_pci_softc* master) {
        spl_guard g(IPL_NET);
        return tlp_pci_shared_intr(master);
    }
    tlp_model second;
    bool second_attached = false;
    uint8_t ea[6];
};

TEST_F(tlp_pci_ports, the_second_port_of_an_ana_6944a_shares_the_first_ports_rom_and_interrupt) {
    tlp_board b = ana_6944a();
    tlp_pci_softc* p0 = attach(b);
    // The next device number on the same bus is the second port. Its place in the ROM's list is
    // added to the address: device 3 keeps ..:56 and device 4 gets ..:57.
    b.devno = 4;
    tlp_pci_softc* p1 = attach(b, &second);
    const std::string& out = hosted::console_text();
    EXPECT_THAT(out, HasSubstr("tlp0 (root): DECchip 21140 Ethernet, pass 1.2\n"
                               "tlp0: interrupting at irq 11\n"
                               "tlp0: Adaptec ANA-6944A, Ethernet address 00:00:d1:12:34:56\n"));
    EXPECT_THAT(out, HasSubstr("tlp1 (root): DECchip 21140 Ethernet, pass 1.2\n"
                               "tlp1: sharing interrupt with tlp0\n"
                               "tlp1: Adaptec ANA-6944A, Ethernet address 00:00:d1:12:34:57\n"));
    EXPECT_THAT(out, Not(HasSubstr("broken MicroWire"))) << "the second port read its own ROM";
    // The pointers themselves are equal: the ports use one copy of the ROM, not two with the same
    // contents. That copy belongs to the master, so a slave must not free it.
    EXPECT_EQ(p1->sc_tulip.sc_srom, p0->sc_tulip.sc_srom);
    EXPECT_EQ(p1->sc_master, p0);
    EXPECT_EQ(p1->sc_flags, TULIP_PCI_SHAREDINTR | TULIP_PCI_SLAVEINTR | TULIP_PCI_SHAREDROM | TULIP_PCI_SLAVEROM);
    EXPECT_EQ(p1->sc_ih, nullptr);
    ASSERT_NE(line_handlers[board_irq], nullptr);
    EXPECT_EQ(line_handlers[board_irq]->ih_arg, p0);
    EXPECT_EQ(line_handlers[board_irq]->ih_next, nullptr) << "one handler for both";

    // The master's handler serves both ports, the later one first.
    up(&p0->sc_tulip);
    up(&p1->sc_tulip);
    // Serves whatever bringing the ports up has left pending, so that the result checked below
    // comes from the received frame.
    shared_intr(p0);
    std::vector<uint8_t> f = frame(60);
    f[0] = 0x01;                           // broadcast-ish: a group frame passes any filter
    ASSERT_TRUE(second.receive(f));
    EXPECT_EQ(shared_intr(p0), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(ether().input[0]->m_pkthdr.rcvif, tlp_ifp(&p1->sc_tulip));
    size_t mark = hosted::console_text().size();
    // Both chips raise the same condition before one call of the handler, so the order of the two
    // messages shows the order in which the ports are served.
    chip.status |= STATUS_RWT;
    second.status |= STATUS_RWT;
    shared_intr(p0);
    EXPECT_EQ(console_since(mark), "tlp1: receive watchdog timeout\ntlp0: receive watchdog timeout\n");
    // With nothing pending on either port the handler must report that the interrupt was not its
    // own, since the line may have other users.
    EXPECT_EQ(shared_intr(p0), 0);
    {
        spl_guard g(IPL_NET);
        tlp_stop(tlp_ifp(&p1->sc_tulip), 1);
    }
}

TEST_F(tlp_pci_ports, a_second_port_that_fails_leaves_the_masters_rom_and_interrupt) {
    tlp_board b = ana_6944a();
    tlp_pci_softc* p0 = attach(b);
    // The contents are copied before the second port attaches. The pointer alone would not show
    // that a failing port had overwritten the ROM.
    std::vector<uint8_t> rom(p0->sc_tulip.sc_srom, p0->sc_tulip.sc_srom + 128);
    // Set after the first attach, so it is the second port's allocation that fails. By then that
    // port uses the master's ROM and has joined its interrupt, and its cleanup must give up
    // neither for the master.
    dma.fail_alloc = 1;
    b.devno = 4;
    tlp_pci_softc* p1 = attach(b, &second);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp1: unable to allocate control data, error = 12\n"));
    EXPECT_FALSE(p1->sc_tulip.sc_flags & TULIPF_ATTACHED);
    // The one unmapping is the second port's own registers.
    EXPECT_EQ(bar().unmaps, 1);
    ASSERT_NE(p0->sc_tulip.sc_srom, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p0->sc_tulip.sc_srom, p0->sc_tulip.sc_srom + 128), rom) << "the master's copy";
    // The master is the first member of its own list of served ports. With nothing behind it, the
    // failed port has been taken off and the handler will not call into it.
    EXPECT_EQ(p0->sc_intrslaves.first, p0);
    EXPECT_EQ(decltype(p0->sc_intrslaves)::next(p0), nullptr);
    EXPECT_EQ(line_handlers[board_irq]->ih_arg, p0);

    // A third port finds the master, not the port that failed.
    tlp_model third;
    third.base = 0x7200;
    third.phys = &phys;
    third.rom_width = 0;
    third.attach();
    b.devno = 5;
    tlp_pci_softc* p2 = attach(b, &third);
    EXPECT_EQ(p2->sc_master, p0);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp2: sharing interrupt with tlp0\n"));
    // Device 5 gets ..:58, although the port at device 4 failed. The offset follows the device's
    // place in the ROM's list, not the number of ports that attached.
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp2: Adaptec ANA-6944A, Ethernet address 00:00:d1:12:34:58\n"));
}

TEST_F(tlp_pci_ports, a_first_port_that_failed_is_nobodys_master) {
    tlp_board b = ana_6944a();
    // This time the first port itself fails. Its ROM copy and its interrupt handler go with it, so
    // a later port that still took it for the master would use released memory and never be
    // called.
    dma.fail_alloc = 1;
    tlp_pci_softc* p0 = attach(b);
    ASSERT_FALSE(p0->sc_tulip.sc_flags & TULIPF_ATTACHED);
    EXPECT_EQ(line_handlers[board_irq], nullptr);
    // The next port reads its own ROM and serves its own interrupt.
    second.rom_width = 6;
    second.srom = chip.srom;
    b.devno = 4;
    tlp_pci_softc* p1 = attach(b, &second);
    EXPECT_TRUE(p1->sc_tulip.sc_flags & TULIPF_ATTACHED);
    // A port that serves its own interrupt is its own master, and the two slave flags must be off.
    EXPECT_EQ(p1->sc_master, p1);
    EXPECT_FALSE(p1->sc_flags & (TULIP_PCI_SLAVEROM | TULIP_PCI_SLAVEINTR));
    // The address still ends in 57, not 56: the port reads the ROM by itself but remains the
    // second device in its list.
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp1: interrupting at irq 11\n"
                                                  "tlp1: Adaptec ANA-6944A, Ethernet address 00:00:d1:12:34:57\n"));
    ASSERT_NE(line_handlers[board_irq], nullptr);
    EXPECT_EQ(line_handlers[board_irq]->ih_arg, p1);
}

}  // namespace
}  // namespace tlptest
