// The tl driver's attach with the EEPROM's address, the products and the PHY's media flags,
// the MII lines, the hash filter and the statistics over the ThunderLAN register model.
#include "tests/host/dev/nic/tl_fixture.h"

#include "arch/i386/intr.h"
#include "net/if.h"

namespace tltest {
namespace {

using ::testing::HasSubstr;

using tl_attach_path = tl_fixture;

// Only attach runs here, not init: the page for the lists exists already, the DMA maps do not. The
// console lines are matched as one unbroken string, so their order is checked along with their
// wording.
TEST_F(tl_attach_path, prints_a_bare_newline_then_its_lines) {
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tl0 (root)\n"
                                                  "tl0: Compaq Netelligent 10/100 TX\n"
                                                  "tl0: Ethernet address 52:54:00:12:34:56\n"
                                                  "tl0: interrupting at irq 11\n"
                                                  "ukphy0 at tl0 phy 1: "));
    // 0x8822 has bit 15 set, so the cast to an unsigned 16-bit value keeps it from comparing as a
    // negative number if the flags come back signed.
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), 0x8822);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_EQ(dma.mem_live, 1) << "the lists' page";
    EXPECT_EQ(dma.maps_live, 0) << "the lists' maps come with init";
    EXPECT_EQ(chip.resets, 1);
    EXPECT_EQ(chip.int32(TL_INT_NET_CONFIG), 0x680u);
    EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
    // Six random reads, each with its repeated start.
    std::vector<std::string> first(chip.eeprom.log.begin(), chip.eeprom.log.begin() + 6);
    // Spelled out for the first address byte: a start, the device address a0 for writing, the byte
    // address 83, a second start without a stop, a1 for reading, then the data byte 52.
    EXPECT_EQ(first, (std::vector<std::string>{"S", "a0", "83", "S", "a1", "r:52"}));
}

// The ThunderLAN PHY reads its media from the product row of the board it sits on.
TEST_F(tl_attach_path, products_and_the_media_flags_the_phy_reads) {
    // One row per board: the ids put in configuration space, the media flags expected back and the
    // name expected on the console. The last row covers a product whose media flags are 0.
    struct {
        uint16_t vendor, product;
        int flags;
        const char* name;
    } cases[] = {
        {0x0e11, 0xae32, 0x4, "Compaq Netelligent 10/100 TX"},
        {0x0e11, 0xae35, 0x1, "Compaq Integrated NetFlex 3/P"},
        {0x0e11, 0xae43, 0x5, "Compaq ProLiant Integrated Netelligent 10/100 TX"},
        {0x0e11, 0xf130, 0x2, "Compaq NetFlex 3/P"},
        {0x104c, 0x0500, 0, "Texas Instruments ThunderLAN"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tl_board b;
        b.vendor = c.vendor;
        b.product = c.product;
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("tl0: ") + c.name + "\n"));
        EXPECT_EQ(tl_phy_media_flags(&sc->sc_dev), c.flags);
        next_case();
    }
    // An id holds the product in its upper half and the vendor in its lower half. The three near
    // misses are an unlisted product of a known vendor, a known product with the vendor off by
    // one, and a known product under another known vendor.
    for (uint32_t id : {0xae330e11u, 0x0500104du, 0xae32104cu}) EXPECT_EQ(tl_lookup_product(id), nullptr) << id;
}

// Decision: a failed attach step undoes everything before it, the interrupt and the
// register mapping included.
TEST_F(tl_attach_path, decision_attach_failures_give_everything_back) {
    chip.eeprom.present = false;
    make_board();
    attach_root("tl");
    EXPECT_THAT(hosted::console_text(), HasSubstr("tl0: error reading Ethernet adress\n"));
    expect_attach_undone("tl0");
    next_case();
    struct {
        const char* name;
        int nictest::dma_model::*counter;
    } cases[] = {{"page", &nictest::dma_model::fail_alloc}, {"mapping", &nictest::dma_model::fail_map}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter names the call that is to fail, so 1 fails the first allocation or the first
        // mapping. Both end in the same message, which is why the table holds no text.
        dma.*c.counter = 1;
        make_board();
        attach_root("tl");
        EXPECT_THAT(hosted::console_text(), HasSubstr("tl0: can't allocate DMA memory for lists\n"));
        expect_attach_undone("tl0");
        next_case();
    }
    make_board();
    // Pin 0 means in PCI that the device uses no interrupt. Making the board and attaching it are
    // separate calls here so that pa can be changed in between.
    pa.pa_intrpin = 0;
    attach_root("tl");
    EXPECT_THAT(hosted::console_text(), HasSubstr("tl0: couldn't map interrupt\n"));
    expect_attach_undone("tl0");
}

TEST_F(tl_attach_path, mii_frames_on_the_serial_io_byte_and_absent_phys_read_zero) {
    attach();
    EXPECT_EQ(tl_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0x0022);
    EXPECT_EQ(tl_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR2), 0x5410);
    // The log's length is compared after the read of address 9: a 0 that came from a PHY register
    // would return the same value but lengthen the log.
    size_t reads = phys.log.size();
    EXPECT_EQ(tl_mii_readreg(&sc->sc_dev, 9, MII_PHYIDR1), 0);
    EXPECT_EQ(phys.log.size(), reads) << "no PHY was asked";
    tl_mii_writereg(&sc->sc_dev, 1, MII_ANAR, 0x01e1);
    EXPECT_EQ(phys.phys[1]->regs[MII_ANAR], 0x01e1);
    // Full duplex goes first so that the half-duplex pass starts with the bit set and shows that
    // it is cleared, not merely left alone.
    for (bool fdx : {true, false}) {
        sc->tl_mii.mii_media_active = IFM_ETHER | IFM_100_TX | (fdx ? IFM_FDX : 0);
        tl_mii_statchg(&sc->sc_dev);
        EXPECT_EQ(chip.intreg[TL_INT_NET_CMD] & TL_CMD_DUPLEX, fdx ? TL_CMD_DUPLEX : 0);
    }
}

TEST_F(tl_attach_path, i2c_lines_map_to_the_eeprom_bits_and_unknown_lines_are_refused) {
    attach();
    chip.intreg[TL_INT_NET_SIO] = 0;
    tl_i2c_set(sc, I2C_BIT_OUTPUT);
    tl_i2c_set(sc, I2C_BIT_SDA);
    EXPECT_EQ(tl_i2c_read(sc, I2C_BIT_SDA), TL_SIO_EDATA);
    tl_i2c_clr(sc, I2C_BIT_SDA);
    EXPECT_EQ(tl_i2c_read(sc, I2C_BIT_SDA), 0);
    hosted::console_clear();
    tl_i2c_set(sc, 3);
    tl_i2c_clr(sc, 4);
    // A line reads as 0 or as its mask, so -1 cannot be mistaken for a level. The three calls use
    // different numbers to tie each message to its call.
    EXPECT_EQ(tl_i2c_read(sc, 5), -1);
    EXPECT_EQ(hosted::console_text(), "tl_i2c_set: unknown bit 3\ntl_i2c_clr: unknown bit 4\ntl_i2c_read: unknown bit 5\n");
}

using tl_filter = tl_fixture;

// The hash: the exclusive-or of the eight 6-bit fields of the address, first byte highest.
TEST_F(tl_filter, hash_of_the_address_fields_and_the_filter_words) {
    struct {
        std::array<uint8_t, 6> a;
        int h;
    } cases[] = {
        {{0x01, 0, 0, 0, 0, 0}, 16},
        {{0, 0, 0, 0, 0, 0x3f}, 63},
        {{0, 0, 0, 0, 0, 0x41}, 0},        // fields 0x01 and 0x01 cancel
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0},
    };
    // For 01:00:00:00:00:00 the first field is 0 and the second takes the low two bits of byte 0
    // and the high four of byte 1, binary 010000, which is 16. With all bits set, eight equal
    // fields cancel in pairs to 0.
    for (auto& c : cases) EXPECT_EQ(tl_multicast_hash(c.a.data()), c.h);
    attach_running();
    nictest::add_group(&sc->tl_ec, {0x01, 0, 0, 0, 0, 0});
    nictest::add_group(&sc->tl_ec, {0, 0, 0, 0, 0, 0x3f});
    // ENETRESET is how the Ethernet layer reports that the group list changed. The driver has to
    // reload its filter then and return 0 to the caller.
    ether().ioctl_result = ENETRESET;
    ifreq ifr{};
    EXPECT_EQ(tl_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    // The hash is a bit number across two 32-bit words: 16 is bit 16 of the first, 63 is bit 63 -
    // 32 = 31 of the second.
    EXPECT_EQ(chip.int32(TL_INT_HASH1), 1u << 16);
    EXPECT_EQ(chip.int32(TL_INT_HASH2), 1u << 31);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    // A range of addresses has no single hash, so the filter is opened to all groups and the
    // interface is marked IFF_ALLMULTI. Removing the groups must undo both.
    nictest::add_group(&sc->tl_ec, {1, 0, 0x5e, 0, 0, 1}, {1, 0, 0x5e, 0, 0, 9});
    EXPECT_EQ(tl_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    EXPECT_EQ(chip.int32(TL_INT_HASH1), 0xffffffffu);
    EXPECT_EQ(chip.int32(TL_INT_HASH2), 0xffffffffu);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    nictest::free_groups(&sc->tl_ec);
    EXPECT_EQ(tl_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    EXPECT_EQ(chip.int32(TL_INT_HASH1) | chip.int32(TL_INT_HASH2), 0u);
}

TEST_F(tl_filter, statistics_are_added_and_overruns_reported) {
    attach_running();
    auto put = [&](uint32_t reg, uint32_t v) { memcpy(chip.intreg + reg, &v, 4); };
    put(TL_INT_STATS_TX, 0x02000010);      // 16 sent, 2 underruns
    put(TL_INT_STATS_RX, 0x01000020);      // 32 received, 1 overrun
    put(TL_INT_STATS_FERR, 0x04030005);    // 5 deferred, 3 CRC, 4 code errors
    put(TL_INT_STATS_COLL, 0x00070006);    // 6 multiple, 7 single
    put(TL_INT_STATS_MISC, 0x00030201);    // 1 late, 2 excessive, 3 carrier lost
    EXPECT_EQ(intr_of(TL_INTR_Stat), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 16u);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 32u);
    // Output errors add up the underruns, late collisions, excessive collisions and lost carriers,
    // 2 + 1 + 2 + 3 = 8. Deferred frames are counted apart and are no error.
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 2u + 1 + 2 + 3);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 13u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u + 3 + 4);
    // A message is printed once per interrupt, not once per event: the two underruns give a single
    // line.
    EXPECT_EQ(hosted::console_text(), "tl0: receiver ring buffer overrun\ntl0: transmit buffer underrun\n");
    EXPECT_EQ(sc->oerr_deferred, 5u);
    EXPECT_EQ(chip.int32(TL_INT_STATS_TX), 0u) << "cleared by reading";
    ASSERT_FALSE(chip.acks.empty());
    EXPECT_EQ(chip.acks.back(), TL_INTR_Stat | 1 | 0x20000400);
}

}  // namespace
}  // namespace tltest
