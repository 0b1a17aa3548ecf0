// The sip driver's attach, station address, PHY access and receive filter over the SiS
// 900/7016 and DP83815 register model.
#include "tests/host/dev/nic/sip_fixture.h"

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"

namespace siptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sip_attach = sip_fixture;

// Attaches the sip driver to modelled boards and checks what it decides from the chip type and
// revision, then what it programs into the chip. board() builds the description, attach() runs the
// driver over it, and the tests read back the console text, the softc, the chip's write log and
// the live DMA maps and buffers. Failure tests arm one step to fail and expect no resources left
// over. The filter tests bring the interface up first and then call the chip variant's own filter
// routine. Loops over boards end each round with next_case(), so that the next attach begins on a
// clean machine.
sip_board board(sip_chip c, uint16_t product, uint8_t rev, std::vector<int> phys) {
    sip_board b;
    b.chip = c;
    b.product = product;
    b.revision = rev;
    b.phys = std::move(phys);
    return b;
}

// Which chip gets the CFG prototype, where the address comes from and which PHYs answer.
TEST_F(sip_attach, chip_revision_picks_cfg_address_source_and_phys) {
    // The same revision number means different things by product: at 0x90 both SiS chips reload
    // the address, but the CFG value is set for the 900 alone. A 900 at 0x8f has PHYs 0 and 1 on
    // its bus and must find just PHY 0, while the 7016 finds both.
    struct {
        const char* name;
        sip_board b;
        const char* lines;
        uint32_t cfg;
        bool reload;                       // the address is reloaded into the filter RAM
        std::vector<int> phys_found;
    } cases[] = {
        {"SiS 900 rev 0x90", board(sip_chip::sis900, PCI_PRODUCT_SIS_900, 0x90, {1}),
         "sip0 (root): SiS 900 10/100 Ethernet, rev 0x90\nsip0: interrupting at irq 11\n"
         "sip0: Ethernet address 52:54:00:12:34:56\nukphy0 at sip0 phy 1: Generic IEEE 802.3u media interface\n",
         CFG_SIS900_REV90, true, {1}},
        {"SiS 900 rev 0x8f: PHY 0 only", board(sip_chip::sis900, PCI_PRODUCT_SIS_900, 0x8f, {0, 1}),
         "sip0: Ethernet address 52:54:00:12:34:56\nukphy0 at sip0 phy 0:", 0, false, {0}},
        {"SiS 7016 rev 0x90", board(sip_chip::sis900, PCI_PRODUCT_SIS_7016, 0x90, {0, 1}),
         "sip0 (root): SiS 7016 10/100 Ethernet, rev 0x90\n", 0, true, {0, 1}},
        {"DP83815", board(sip_chip::dp83815, PCI_PRODUCT_NS_DP83815, 0x00, {0}),
         "sip0: Ethernet address 52:54:00:12:34:56\nukphy0 at sip0 phy 0:", 0, false, {0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach(c.b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.lines));
        EXPECT_THAT(hosted::console_text(), Not(HasSubstr("Checksum")));
        EXPECT_EQ(sc->sc_cfg, c.cfg);
        EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
        bool reloaded = false;
        // The reload leaves no other trace here, so it is looked for in the write log as a command
        // register write with CR_RELOAD set.
        for (auto& w : chip.writes) reloaded |= w.first == SIP_CR && (w.second & CR_RELOAD);
        EXPECT_EQ(reloaded, c.reload);
        std::vector<int> found;
        for (mii_softc* p = sc->sc_mii.mii_phys.first; p != nullptr; p = mii_phys_head::next(p))
            found.push_back(p->mii_phy);
        // Sorted because the order of the PHY list is not under test, just its members.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.phys_found);
        // Finding the right PHY is not enough: on a chip limited to PHY 0, probing must not even
        // address another one.
        if (chip.phy0_only) {
            for (int p : chip.enphy_phys) EXPECT_EQ(p, 0) << "an access to a PHY the chip lacks";
        }
        // Bus mastering, the boot ROM decoder off, the interrupt ours, the hooks in place.
        EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
        ASSERT_NE(line_handlers[board_irq], nullptr);
        // The cast confines the comparison to 16 bits, since IFF_MULTICAST is the top bit and
        // would be negative in a signed short. An exact match also shows that attach sets neither
        // IFF_UP nor IFF_RUNNING.
        EXPECT_EQ(uint16_t(if_flags_of(ifp)), IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
        EXPECT_EQ(sc->sc_ethercom.ec_capabilities, ETHERCAP_VLAN_MTU);
        // In units of 32 bytes, 47 is 1504 bytes.
        EXPECT_EQ(sc->sc_tx_drain_thresh, 47u);
        // One map for the control data, one per transmit queue entry and one per receive
        // descriptor. The maps exist from attach on, while buffers wait for init.
        EXPECT_EQ(dma.maps_live, 1 + SIP_TXQUEUELEN + sip_softc::NRXDESC);
        EXPECT_EQ(nettest::live_count(), 0u) << "buffers before the interface is up";
        next_case();
    }
}

TEST_F(sip_attach, no_phy_leaves_one_none_medium) {
    sip_board b;
    // An empty PHY bus must not make attach fail: the interface is registered, with a "none"
    // medium as its current one so that media requests have something to work on.
    b.phys = {};
    attach(b);
    ASSERT_NE(sc->sc_mii.mii_media.ifm_cur, nullptr);
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE);
    EXPECT_EQ(ifunit("sip0"), ifp);
}

// The bit-serial address of the DP83815 EEPROM, and a checksum that does not match: the
// message, and the address used all the same.
TEST_F(sip_attach, dp83815_address_is_taken_bit_serially_even_after_a_checksum_mismatch) {
    sip_board b = board(sip_chip::dp83815, PCI_PRODUCT_NS_DP83815, 0, {0});
    attach(b);
    EXPECT_THAT(hosted::console_text(), Not(HasSubstr("Checksum")));
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    next_case();

    // Byte 6 one higher: the sum is one past the check byte's complement.
    std::vector<uint16_t> w = dp83815_eeprom(board_address);
    // The check byte is the high half of word 11, and the bytes before it must sum to its two's
    // complement. With a check byte of 0x30 the sum wanted is 0xd0; raising word 3 by one gives
    // 0xd1, and the message reads "Checksum (d1) mismatch (d0)". The mask in the message covers a
    // sum of 0xff going round to 0.
    unsigned want = static_cast<uint8_t>(-(w[11] >> 8));
    b.eeprom_words[3] = static_cast<uint16_t>(w[3] + 1);
    attach(b);
    char msg[64];
    snprintf(msg, sizeof msg, "sip0: Checksum (%x) mismatch (%x)", (want + 1) & 0xff, want);
    EXPECT_THAT(hosted::console_text(), HasSubstr(msg));
    // Word 3 feeds the sum but not the address, so the address still compares equal.
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
}

TEST_F(sip_attach, each_failed_dma_step_leaves_nothing_behind) {
    // Each row names the model's counter to arm and which call of that kind fails. Map creation
    // number 1 is the control data, so number 5 is transmit map 3, counting from 0, and the
    // largest number is the last receive map, 127. Late failures matter most, as the most has to
    // be undone by then.
    const nictest::dma_failure cases[] = {
        {"control data", &nictest::dma_model::fail_alloc, 1, "sip0: unable to allocate control data, error = 12\n"},
        {"control map", &nictest::dma_model::fail_map, 1, "sip0: unable to map control data, error = 12\n"},
        {"control create", &nictest::dma_model::fail_create, 1,
         "sip0: unable to create control data DMA map, error = 12\n"},
        {"control load", &nictest::dma_model::fail_load, 1, "sip0: unable to load control data DMA map, error = 12\n"},
        {"fourth tx map", &nictest::dma_model::fail_create, 5, "sip0: unable to create tx DMA map 3, error = 12\n"},
        {"last rx map", &nictest::dma_model::fail_create, 1 + SIP_TXQUEUELEN + sip_softc::NRXDESC,
         "sip0: unable to create rx DMA map 127, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        dma.*c.counter = c.n;
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        // The interrupt handler goes too (a shared line must not call into a dead record).
        expect_attach_undone("sip0");
        // The failed attach has released the softc, so the fixture's pointer is dropped before
        // next_case() cleans up.
        sc = nullptr;
        next_case();
    }
}

TEST_F(sip_attach, power_states) {
    // D1 and D2 are woken and attach goes on. From D3 the driver gives up early, before it has an
    // interrupt handler or any DMA map.
    struct {
        int state;
        const char* line;
        bool attached;
    } cases[] = {{3, "sip0: unable to wake up from power state D3\n", false},
                 {1, "sip0: waking up from power state D1\n", true},
                 {2, "sip0: waking up from power state D2\n", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        sip_board b;
        b.pm_state = c.state;
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_EQ(ifunit("sip0") != nullptr, c.attached);
        if (c.attached) {
            // The low two bits of this configuration word are the power state; 0 is D0, fully on.
            EXPECT_EQ(pci.at(0, 3, 0).regs[0x44 / 4] & 3, 0u);
        } else {
            EXPECT_EQ(line_handlers[board_irq], nullptr);
            EXPECT_EQ(dma.maps_live, 0);
            sc = nullptr;
        }
        next_case();
    }
}

TEST_F(sip_attach, init_without_receive_buffers_fails_cleanly) {
    attach();
    // The very first receive buffer fails, so the message names buffer 0 and error 55, which is
    // ENOBUFS. Init must then undo itself: not running, and no buffer kept.
    nettest::fail_nowait(1);
    EXPECT_EQ(init(), ENOBUFS);
    EXPECT_THAT(hosted::console_text(), HasSubstr("sip0: unable to allocate or map rx buffer 0, error = 55\n"
                                                  "sip0: interface not running\n"));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(nettest::live_count(), 0u);
}

// ---- PHY access: the waits on the chip end.

TEST_F(sip_attach, sis_phy_engine_that_never_finishes_reads_zero) {
    attach();
    phys.phys[1]->regs[MII_PHYIDR1] = 0x0141;
    // The engine reports busy for three reads and then finishes, so the real register value must
    // come back. With -1 below it stays busy for good.
    chip.enphy_busy_reads = 3;
    EXPECT_EQ(sip_sis900_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0x0141) << "a short wait";
    chip.enphy_busy_reads = -1;
    // The delay count is cleared so that it covers the endless wait alone. The limit allows at
    // most one microsecond per poll on average.
    miitest::delay_reset();
    EXPECT_EQ(sip_sis900_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0);
    EXPECT_LE(miitest::delayed_usec(), uint64_t(SIP_PHY_POLLS));
}

TEST_F(sip_attach, dp83815_status_register_rereads_are_bounded) {
    attach(board(sip_chip::dp83815, PCI_PRODUCT_NS_DP83815, 0, {0}));
    // The link bit is latched in this register and may change from one read to the next, so both
    // sides of the comparison below leave it out.
    uint16_t bmsr = phys.phys[0]->read(MII_BMSR);
    chip.status_reads_zero(5);
    EXPECT_EQ(sip_dp83815_mii_readreg(&sc->sc_dev, 0, MII_BMSR) & ~BMSR_LINK, bmsr & ~BMSR_LINK);
    // Zero on every read: the driver must stop rereading and return 0, where the five zeros before
    // were passed over.
    chip.status_reads_zero(-1);
    EXPECT_EQ(sip_dp83815_mii_readreg(&sc->sc_dev, 0, MII_BMSR), 0);
    EXPECT_EQ(sip_dp83815_mii_readreg(&sc->sc_dev, 1, MII_BMSR), 0) << "only PHY 0 exists";
}

// ---- The receive filter.

// The hash word and bit a multicast address sets, by chip: `shift` picks the index from the
// big-endian CRC; `nwords` words are written at `hash(n)`.
struct filter_case {
    const char* name;
    sip_board b;
    int shift, nwords;
    // addr1 selects the second of the station address's three 16-bit words. Hash word n is at
    // hash0 + hash_step * n, so word 3 is 0x70000 on the SiS chips and 0x206 on the DP83815.
    uint32_t addr1, hash0, hash_step;      // filter RAM selectors
    uint32_t rfcr;                         // for one hashed group
};

TEST_F(sip_attach, filters_hash_ranges_and_promiscuous_per_chip) {
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    filter_case cases[] = {
        {"SiS 900 rev 0x90: 256 bits", board(sip_chip::sis900, PCI_PRODUCT_SIS_900, 0x90, {1}), 24, 16, 0x10000,
         0x40000, 0x10000, RFCR_RFEN | RFCR_AAB},
        {"SiS 7016: 128 bits", board(sip_chip::sis900, PCI_PRODUCT_SIS_7016, 0x90, {1}), 25, 8, 0x10000, 0x40000,
         0x10000, RFCR_RFEN | RFCR_AAB},
        {"DP83815: 512 bits", board(sip_chip::dp83815, PCI_PRODUCT_NS_DP83815, 0, {0}), 23, 32, 2, 0x200, 2,
         RFCR_RFEN | RFCR_AAB | RFCR_APM | RFCR_MHEN},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_running(c.b);
        ethercom* ec = &sc->sc_ethercom;
        nictest::add_group(ec, {group[0], group[1], group[2], group[3], group[4], group[5]});
        chip.filter_writes.clear();
        {
            spl_guard s(IPL_NET);
            // Called through the model's variant table, so the same test code reaches each chip's
            // own routine, at the network interrupt level.
            sc->sc_model->sip_variant->sipv_set_filter(sc);
        }
        // The shift leaves as many top CRC bits as the table needs: 24 leaves 8 bits for 256
        // entries, 25 leaves 7 and 23 leaves 9. The low four bits then pick the bit and the rest
        // the word, so 0x5a is bit 10 of word 5, or 0x0400.
        uint32_t h = ether_crc32_be(group, 6) >> c.shift;
        EXPECT_EQ(chip.reg(SIP_RFCR), c.rfcr);
        // Address bytes go in pairs with the later one on top: for 52:54:00:12:34:56 the second
        // word is 0x1200.
        EXPECT_EQ(chip.filter[c.addr1], board_address[3] << 8 | board_address[2]);
        // Three address words and the complete hash table. Words without a bit are written as zero
        // too, or bits of groups left earlier would keep matching.
        ASSERT_EQ(chip.filter_writes.size(), size_t(3 + c.nwords));
        for (int n = 0; n < c.nwords; ++n)
            EXPECT_EQ(chip.filter[c.hash0 + c.hash_step * n], n == int(h >> 4) ? 1u << (h & 15) : 0u) << n;
        EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);

        // A range: every multicast frame, the hash table left alone.
        nictest::add_group(ec, {0x01, 0x00, 0x5e, 0, 0, 0}, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff});
        chip.filter_writes.clear();
        {
            spl_guard s(IPL_NET);
            sc->sc_model->sip_variant->sipv_set_filter(sc);
        }
        // A hash cannot express an address range, so the chip takes all multicast instead. Hash
        // matching is switched off where it was on, which changes the value for the DP83815 alone.
        EXPECT_EQ(chip.reg(SIP_RFCR), (c.rfcr & ~RFCR_MHEN) | RFCR_AAM);
        EXPECT_EQ(chip.filter_writes.size(), 3u) << "hash words written with all multicast taken";
        EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);

        // And back: the range gone, the flag cleared again.
        nictest::free_groups(ec);
        nictest::add_group(ec, {group[0], group[1], group[2], group[3], group[4], group[5]});
        {
            spl_guard s(IPL_NET);
            sc->sc_model->sip_variant->sipv_set_filter(sc);
        }
        EXPECT_EQ(chip.reg(SIP_RFCR), c.rfcr);
        // The flag is worked out afresh on each call; one left set would report all-multicast
        // after the range has gone.
        EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);

        // Promiscuous: every station and every group.
        if_flags_set(ifp, IFF_PROMISC);
        chip.filter_writes.clear();
        {
            spl_guard s(IPL_NET);
            sc->sc_model->sip_variant->sipv_set_filter(sc);
        }
        EXPECT_EQ(chip.reg(SIP_RFCR), (c.rfcr & ~RFCR_MHEN) | RFCR_AAM | RFCR_AAU);
        EXPECT_EQ(chip.filter_writes.size(), 3u);
        next_case();
    }
}

// A multicast change reaches the chip through ioctl: the filter is reprogrammed and the
// request answers 0.
TEST_F(sip_attach, ioctl_reset_answer_reprograms_the_filter) {
    attach_running();
    // The common Ethernet layer is made to answer ENETRESET, its way of saying that the group list
    // changed. The driver must turn that into a filter write and not pass it to the caller as an
    // error.
    ether().ioctl_result = ENETRESET;
    int before = chip.writes_to(SIP_RFCR);
    ifreq ifr{};
    EXPECT_EQ(sip_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    EXPECT_GT(chip.writes_to(SIP_RFCR), before);
}

}  // namespace
}  // namespace siptest
