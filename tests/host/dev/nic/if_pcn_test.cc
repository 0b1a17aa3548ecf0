// The pcn driver's attach, variants, media, PHY access, initialization block, filter and
// ioctl over the PCnet-PCI register model.
#include "tests/host/dev/nic/pcn_fixture.h"

#include "arch/i386/intr.h"
#include "net/if.h"

namespace pcntest {
namespace {

using ::testing::HasSubstr;

using pcn_attach_path = pcn_fixture;

// Attaches the default board and never runs init, so what is checked here is what attach alone
// leaves behind: console lines, variant, FIFO settings, interrupt handler, flags and DMA maps.
TEST_F(pcn_attach_path, am79c970a_prints_its_lines_and_lists_six_media) {
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("pcn0 (root): AMD PCnet-PCI Ethernet\n"
                                                  "pcn0: Am79c970A PCnet-PCI II rev 0, Ethernet address 52:54:00:12:34:56\n"
                                                  "pcn0: interrupting at irq 11\n"
                                                  "pcn0: 10base5, 10base5-FDX, 10baseT, 10baseT-FDX, auto, auto-FDX\n"));
    EXPECT_EQ(sc->sc_variant->pcv_chipid, PARTID_Am79c970A);
    EXPECT_EQ(sc->sc_flags, 0) << "built-in ports, no MII";
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    // These three fields end up in CSR80 at init: 1 in bits 12-13 and 1 in bits 10-11 with 0 in
    // bits 8-9 make the 0x1400 that the init test expects.
    EXPECT_EQ(sc->sc_rcvfw, 1);
    EXPECT_EQ(sc->sc_xmtsp, 1);
    EXPECT_EQ(sc->sc_xmtfw, 0);
    // Word 1 of configuration space is offset 4, the command register. Without bus mastering the
    // chip could not fetch its init block, descriptors or buffers.
    EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
    ASSERT_NE(line_handlers[board_irq], nullptr);
    EXPECT_EQ(line_handlers[board_irq]->ih_arg, sc);
    // IFF_MULTICAST is bit 15, so the cast keeps a signed 16-bit flag word from comparing unequal
    // through sign extension.
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_NE(sc->sc_sdhook, nullptr);
    // One map for the control data, one for each transmit job and one for each receive descriptor.
    // They are created at attach, while receive buffers are loaded into theirs only at init.
    EXPECT_EQ(dma.maps_live, 1 + PCN_TXQUEUELEN + PCN_NRXDESC);
    EXPECT_TRUE(chip.dwio);
    EXPECT_EQ(chip.narrow_in_dwio, 0);
    EXPECT_EQ(nettest::live_count(), 0u) << "no buffers before the interface comes up";
}

// Decision: after the reset every access is 32 bits wide, the address PROM too: two
// 32-bit reads, low byte first. The emulator's chip answers byte reads with 0xff then.
TEST_F(pcn_attach_path, decision_address_prom_is_read_with_two_32_bit_reads) {
    // The chip may come up in either access width, and attach must end in 32-bit mode with one
    // reset from both.
    for (bool left_in_32_bit_mode : {false, true}) {
        SCOPED_TRACE(left_in_32_bit_mode);
        chip.dwio = left_in_32_bit_mode;
        // Six different bytes, so any swap shows. Low byte first, the first read gives 0x81c9a002
        // and the low half of the second 0x3f7e.
        const uint8_t other[6] = {0x02, 0xa0, 0xc9, 0x81, 0x7e, 0x3f};
        memcpy(chip.prom, other, 6);
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr("Ethernet address 02:a0:c9:81:7e:3f\n"));
        EXPECT_EQ(chip.narrow_in_dwio, 0);
        EXPECT_EQ(chip.resets, 1);
        next_case();
    }
}

TEST_F(pcn_attach_path, variants_by_part_number_choose_name_and_media) {
    // A chip id holds the revision in bits 28-31 and the part number in bits 12-27: 0x52621003 is
    // revision 5 of part 0x2621. The last row's part, 0x1234, is in no variant entry, and the
    // driver then takes the chip for one with an MII.
    struct {
        uint32_t chip_id;
        const char* line;
        const char* media;                 // the built-in ports' line, or the PHY's attach line
        bool mii;
    } cases[] = {
        {0x00242003, "Am79c970 PCnet-PCI rev 0", "pcn0: 10base5, 10baseT, auto\n", false},
        {0x52621003, "Am79c970A PCnet-PCI II rev 5", "pcn0: 10base5, 10base5-FDX, 10baseT, 10baseT-FDX, auto, auto-FDX\n", false},
        {0x12623003, "Am79c971 PCnet-FAST rev 1", "ukphy0 at pcn0 phy 1: ", true},
        {0x02624003, "Am79c972 PCnet-FAST+ rev 0", "ukphy0 at pcn0 phy 1: ", true},
        {0x22625003, "Am79c973 PCnet-FAST III rev 2", "ukphy0 at pcn0 phy 1: ", true},
        {0x02627003, "Am79c975 PCnet-FAST III rev 0", "ukphy0 at pcn0 phy 1: ", true},
        {0x01234003, "Unknown PCnet-PCI variant rev 0", "ukphy0 at pcn0 phy 1: ", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        pcn_board b;
        b.chip_id = c.chip_id;
        // Every row has a PHY at address 1, the first two as well, so a clear PCN_F_HAS_MII there
        // comes from the part number and not from a missing PHY.
        b.phys = {1};
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("pcn0: ") + c.line + ", Ethernet address"));
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.media));
        EXPECT_EQ((sc->sc_flags & PCN_F_HAS_MII) != 0, c.mii);
        EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
        next_case();
    }
    // An MII chip without a PHY: no media.
    pcn_board b;
    b.chip_id = 0x02625003;
    attach(b);
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE);
}

// The bus probe goes up through the addresses. Once PHY 3 has answered, sc_phyaddr is fixed and
// reads for other addresses return 0 without using the chip, which the probe takes as no PHY
// there. That is why PHY 5 never attaches.
TEST_F(pcn_attach_path, driver_talks_to_the_first_phy_that_answers) {
    pcn_board b;
    b.chip_id = 0x02625003;
    b.phys = {3, 5};
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ukphy0 at pcn0 phy 3: "));
    EXPECT_THAT(hosted::console_text(), ::testing::Not(HasSubstr("ukphy1")));
    EXPECT_EQ(sc->sc_phyaddr, 3);
    // The model counts management frames, so an unchanged count proves that the 0 for PHY 5 comes
    // from the driver and not off the wire.
    int frames = chip.mii_frames;
    EXPECT_EQ(pcn_mii_readreg(&sc->sc_dev, 5, MII_BMSR), 0);
    EXPECT_EQ(chip.mii_frames, frames) << "another PHY is not asked";
    EXPECT_EQ(pcn_mii_readreg(&sc->sc_dev, 3, MII_PHYIDR1), 0x0141);
    pcn_mii_writereg(&sc->sc_dev, 3, MII_ANAR, 0x01e1);
    EXPECT_EQ(phys.phys[3]->regs[MII_ANAR], 0x01e1);
    // Addresses 0-2 were asked through the chip and read all ones: no PHY.
    EXPECT_EQ(std::count(phys.log.begin(), phys.log.end(), "r 0 1"), 1);
    // Register 1 is MII_BMSR. Neither the probe at attach nor the direct read above may have
    // reached PHY 5.
    EXPECT_EQ(std::count(phys.log.begin(), phys.log.end(), "r 5 1"), 0);
}

TEST_F(pcn_attach_path, power_states_are_woken_or_refused) {
    struct {
        int state;
        const char* message;
        bool attached;
    } cases[] = {
        {1, "pcn0: waking up from power date D1\n", true},
        {2, "pcn0: waking up from power date D2\n", true},
        {3, "pcn0: unable to wake from power state D3\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        pcn_board b;
        b.pm_state = c.state;
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_EQ(ifunit("pcn0") != nullptr, c.attached);
        if (c.attached) {
            // Offset 0x44 is the power management control and status word; its low two bits are
            // the power state, and 0 is D0, fully on.
            EXPECT_EQ(pci.at(0, 3, 0).regs[0x44 / 4] & 3, 0u);
        } else {
            expect_attach_undone("pcn0");
            EXPECT_EQ(chip.resets, 0) << "a chip in D3 is left alone";
        }
        next_case();
    }
}

// Decision: a failed step undoes what came before it, the interrupt and the register
// mapping too.
TEST_F(pcn_attach_path, decision_failed_attach_disestablishes_its_interrupt_and_gives_everything_back) {
    // Each row names a failure counter of the DMA model and which call is to fail. Map creation
    // runs control map, transmit maps, receive maps: call 1 is the control map, calls 2 to 8 are
    // tx maps 0 to 6, so call 9 is tx map 7, and rx map 0 comes after 1 + PCN_TXQUEUELEN others.
    nictest::dma_failure cases[] = {
        {"control memory", &nictest::dma_model::fail_alloc, 1, "pcn0: unable to allocate control data, error = 12\n"},
        {"mapping", &nictest::dma_model::fail_map, 1, "pcn0: unable to map control data, error = 12\n"},
        {"control map", &nictest::dma_model::fail_create, 1, "pcn0: unable to create control data DMA map, error = 12\n"},
        {"control load", &nictest::dma_model::fail_load, 1, "pcn0: unable to load control data DMA map, error = 12\n"},
        {"tx map 7", &nictest::dma_model::fail_create, 9, "pcn0: unable to create tx DMA map 7, error = 12\n"},
        {"rx map 0", &nictest::dma_model::fail_create, 2 + PCN_TXQUEUELEN, "pcn0: unable to create rx DMA map 0, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Armed before attach, since all of these allocations happen inside it.
        dma.*c.counter = c.n;
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        expect_attach_undone("pcn0");
        next_case();
    }
    // Interrupt pin 0 means in PCI that the function uses no interrupt, so mapping it fails. The
    // attach arguments are built by hand here because the pin has to be changed before the driver
    // sees them.
    make_function(0x2000, 0x10, -1, PCI_FLAGS_IO_ENABLED, 0x1022);
    pa.pa_intrpin = 0;
    attach_root("pcn");
    EXPECT_THAT(hosted::console_text(), HasSubstr("pcn0: unable to map interrupt\n"));
    expect_attach_undone("pcn0");
}

// The LANCE driver's front end matches the chip too, with a plain match: pcn's is higher.
TEST_F(pcn_attach_path, matches_the_amd_chip_above_a_plain_match) {
    // Autoconfiguration gives the device to the driver with the highest match value. The two calls
    // that follow change the product and then the vendor, one at a time, and either one alone must
    // give 0.
    make_function(0x2000, 0x10, -1, PCI_FLAGS_IO_ENABLED, 0x1022);
    EXPECT_EQ(pcn_match(nullptr, nullptr, &pa), 10);
    make_function(0x2001, 0x10, -1, PCI_FLAGS_IO_ENABLED, 0x1022);
    EXPECT_EQ(pcn_match(nullptr, nullptr, &pa), 0);
    make_function(0x2000, 0x10, -1, PCI_FLAGS_IO_ENABLED, 0x1023);
    EXPECT_EQ(pcn_match(nullptr, nullptr, &pa), 0);
}

using pcn_media = pcn_fixture;

TEST_F(pcn_media, built_in_ports_set_auto_selection_port_and_duplex) {
    struct {
        uint32_t media;
        bool asel;
        uint32_t portsel;                  // CSR15 bits 7-8, when not automatic
        uint32_t bcr9;
    } cases[] = {
        {IFM_ETHER | IFM_AUTO, true, 0, 0},
        {IFM_ETHER | IFM_AUTO | IFM_FDX, true, 0, LE_B9_FDEN},
        {IFM_ETHER | IFM_10_5, false, PORTSEL_AUI, 0},
        {IFM_ETHER | IFM_10_5 | IFM_FDX, false, PORTSEL_AUI, LE_B9_FDEN | LE_B9_AUIFD},
        {IFM_ETHER | IFM_10_T, false, PORTSEL_10T, 0},
        {IFM_ETHER | IFM_10_T | IFM_FDX, false, PORTSEL_10T, LE_B9_FDEN},
    };
    attach();
    for (auto& c : cases) {
        SCOPED_TRACE(c.media);
        // Both port bits start set, so a change that only ORs its value in would be caught:
        // 10baseT must leave 0x0083 and AUI 0x0003.
        chip.csr[LE_CSR15] = 0x0180 | 0x0003;          // another port, and other bits kept
        ifmedia_set(&sc->sc_mii.mii_media, c.media);
        EXPECT_EQ(pcn_79c970_mediachange(ifp), 0);
        EXPECT_EQ((chip.bcr[LE_BCR2] & LE_B2_ASEL) != 0, c.asel);
        // With automatic selection the chip picks the port itself, so the port bits in CSR15 are
        // not checked.
        if (!c.asel) {
            EXPECT_EQ(chip.csr[LE_CSR15], c.portsel << 7 | 0x0003);
        }
        EXPECT_EQ(chip.bcr[LE_BCR9], c.bcr9);
        ifmediareq req{};
        // The status must come back as the same media word that was set, duplex included. A status
        // of 0 means that no link state is claimed for the built-in ports.
        pcn_79c970_mediastatus(ifp, &req);
        EXPECT_EQ(uint32_t(req.ifm_active), c.media);
        EXPECT_EQ(req.ifm_status, 0);
    }
}

TEST_F(pcn_media, mii_duplex_follows_the_phy) {
    pcn_board b;
    b.chip_id = 0x02625003;
    b.phys = {1};
    attach(b);
    // Full duplex goes first, so the second pass also shows that the bit is cleared again and not
    // merely left unset.
    for (bool fdx : {true, false}) {
        sc->sc_mii.mii_media_active = IFM_ETHER | IFM_100_TX | (fdx ? IFM_FDX : 0);
        pcn_mii_statchg(&sc->sc_dev);
        EXPECT_EQ(chip.bcr[LE_BCR9], fdx ? LE_B9_FDEN : 0u);
    }
}

using pcn_init_path = pcn_fixture;

TEST_F(pcn_init_path, init_programs_block_rings_and_registers_per_chip) {
    struct {
        uint32_t chip_id;
        int style;
        bool csr7;
        uint32_t bcr18;
        uint32_t mode;
    } cases[] = {
        {0x00242003, 2, false, 0x9001, 0},
        {0x02621003, 3, false, 0x9061, 0},
        {0x02625003, 3, true, 0x9861, LE_MODE_PORTSEL_MII},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.chip_id);
        pcn_board b;
        b.chip_id = c.chip_id;
        b.phys = {1};
        attach_running(b);
        EXPECT_EQ(chip.bcr[LE_BCR20], uint32_t(c.style));
        EXPECT_EQ(chip.csr[LE_CSR3], LE_C3_DEFAULT);
        EXPECT_EQ(chip.csr[LE_CSR4], LE_C4_DEFAULT);
        EXPECT_EQ(chip.csr[LE_CSR5], LE_C5_DEFAULT);
        // Compared as a truth value: CSR7 must hold the default on the Am79c973 and must not on
        // the two older chips.
        EXPECT_EQ(chip.csr[LE_CSR7] == LE_C7_DEFAULT, c.csr7);
        EXPECT_EQ(chip.bcr[LE_BCR18], c.bcr18);
        EXPECT_EQ(chip.csr[LE_CSR80], 0x1400u);
        ASSERT_EQ(chip.inits.size(), 1u);
        const pcn_init_block& ib = block();
        // Ring lengths go in as powers of two, receive in bits 20-23 and transmit in bits 28-31: 7
        // is 128 descriptors and 9 is 512. Changing PCN_NRXDESC or PCN_NTXDESC means changing
        // these too.
        EXPECT_EQ(ib.init_mode, c.mode | 7u << 20 | 9u << 28);
        // The station address is packed low byte first: 52:54:00:12 becomes 0x12005452 and 34:56
        // becomes 0x5634.
        EXPECT_EQ(ib.init_padr[0], 0x12005452u);
        EXPECT_EQ(ib.init_padr[1], 0x5634u);
        EXPECT_EQ(ib.init_rdra, PCN_CDADDR(sc, PCN_CDRXOFF(0)));
        EXPECT_EQ(ib.init_tdra, PCN_CDADDR(sc, PCN_CDTXOFF(0)));
        // A stride of 31 samples the ring from its first descriptor to near its end.
        for (int i = 0; i < PCN_NRXDESC; i += 31) {
            // Bit 31 gives the descriptor to the chip, the 0xf000 bits are ones, and the low 12
            // bits are the negated buffer size: 4096 - 2046 = 0x802. The buffer starts 2 bytes
            // into its cluster, which puts the data after the 14-byte Ethernet header on a 4-byte
            // boundary.
            EXPECT_EQ(pcn_desc_ctl(rxd(i)), 0x8000f802u);
            EXPECT_EQ(pcn_desc_addr(sc, rxd(i)), sc->sc_rxsoft[i].rxs_dmamap->dm_segs[0].ds_addr + 2);
            EXPECT_EQ(chip.addr_of(chip.rx_desc(i)), pcn_desc_addr(sc, rxd(i))) << "the style the chip reads";
        }
        // IDON has to be acknowledged once the init block is taken; left set, it would hold the
        // interrupt line active as soon as INEA is on.
        EXPECT_EQ(chip.csr0() & (LE_C0_STRT | LE_C0_INEA | LE_C0_TXON | LE_C0_RXON | LE_C0_IDON),
                  LE_C0_STRT | LE_C0_INEA | LE_C0_TXON | LE_C0_RXON);
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        bool mii = c.mode != 0;
        // DANAS stops the chip from setting itself up from autonegotiation, which leaves speed and
        // duplex to the driver's PHY code.
        EXPECT_EQ((chip.bcr[LE_BCR32] & LE_B32_DANAS) != 0, mii);
        if (mii) {
            EXPECT_FALSE(chip.bcr[LE_BCR2] & LE_B2_ASEL);
        }
        EXPECT_EQ(callout_pending(&sc->sc_tick_ch), mii) << "the tick runs on MII chips only";
        EXPECT_EQ(chip.narrow_in_dwio, 0);
        next_case();
    }
}

// Decision: chip waits are bounded: an initialization block never taken fails init.
TEST_F(pcn_init_path, decision_init_failures_report_after_a_bounded_wait_and_leave_the_interface_stopped) {
    struct {
        const char* name;
        bool never_inits;
        int fail_nowait;
        const char* message;
        int error;
    } cases[] = {
        {"block never taken", true, 0, "pcn0: timeout processing init block\npcn0: interface not running\n", EIO},
        {"no receive buffer", false, 1,
         "pcn0: unable to allocate or map rx buffer 0, error = 55\npcn0: interface not running\n", ENOBUFS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach();
        chip.never_inits = c.never_inits;
        if_flags_set(ifp, IFF_UP);
        // Zeroes the delay total so that the limit below measures init alone.
        miitest::delay_reset();
        // Armed after attach, so the first non-waiting buffer allocation of init is the one that
        // fails.
        if (c.fail_nowait != 0) nettest::fail_nowait(c.fail_nowait);
        EXPECT_EQ(init(), c.error);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
        EXPECT_LT(miitest::delayed_usec(), 1000000u) << "the wait is bounded";
        // The control data stays loaded in both cases. A block timeout comes after the receive
        // ring is filled, and those buffers stay loaded; a failure on buffer 0 leaves none.
        EXPECT_EQ(dma.loads_live, 1 + (c.never_inits ? PCN_NRXDESC : 0));
        next_case();
    }
}

using pcn_filter = pcn_fixture;

// Filter bits: the top six bits of the little-endian CRC pick one of 64 (01:00:5e:00:00:01
// is bit 54, 01:00:5e:00:00:fb bit 33, 33:33:00:00:00:01 bit 23).
TEST_F(pcn_filter, groups_set_filter_bits_and_ranges_or_promiscuity_take_every_group) {
    // The filter is four 16-bit words, so bit n is bit n % 16 of word n / 16: bit 54 is 0x0040 in
    // word 3, bit 33 is 0x0002 in word 2 and bit 23 is 0x0080 in word 1.
    struct {
        const char* name;
        bool promisc, no_broadcast;
        int groups;
        bool range;
        uint16_t ladrf[4];
        uint32_t mode;
        bool allmulti;
    } cases[] = {
        {"no groups", false, false, 0, false, {0, 0, 0, 0}, 0, false},
        {"three groups", false, false, 3, false, {0, 0x0080, 0x0002, 0x0040}, 0, false},
        {"a range", false, false, 1, true, {0xffff, 0xffff, 0xffff, 0xffff}, 0, true},
        {"promiscuous", true, false, 0, false, {0xffff, 0xffff, 0xffff, 0xffff}, LE_MODE_PROM, true},
        {"no broadcasts", false, true, 0, false, {0, 0, 0, 0}, LE_MODE_DRCVBC, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_running();
        const std::initializer_list<uint8_t> groups[] = {
            {1, 0, 0x5e, 0, 0, 1}, {1, 0, 0x5e, 0, 0, 0xfb}, {0x33, 0x33, 0, 0, 0, 1}};
        for (int i = 0; i < c.groups; ++i) nictest::add_group(&sc->sc_ethercom, groups[i]);
        // A range cannot be hashed as one address, so the driver opens the whole filter and sets
        // IFF_ALLMULTI.
        if (c.range) nictest::add_group(&sc->sc_ethercom, {1, 0, 0x5e, 0, 0, 1}, {1, 0, 0x5e, 0, 0, 0x10});
        if (c.promisc) if_flags_set(ifp, IFF_PROMISC);
        if (c.no_broadcast) if_flags_clear(ifp, IFF_BROADCAST);
        // Groups and flags changed above reach the chip only through a new init block, so init
        // must run before the block is looked at.
        ASSERT_EQ(init(), 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(block().init_ladrf[i], c.ladrf[i]) << i;
        // The mask drops the ring lengths in the upper half of the word.
        EXPECT_EQ(block().init_mode & 0xffff, c.mode);
        EXPECT_EQ((if_flags_of(ifp) & IFF_ALLMULTI) != 0, c.allmulti);
        nictest::free_groups(&sc->sc_ethercom);
        next_case();
    }
}

// Decision: a changed filter re-initialises only a running interface; a group added while
// the interface is down leaves it down.
TEST_F(pcn_filter, decision_group_added_while_down_leaves_it_down) {
    attach();
    ifreq ifr{};
    // ENETRESET is how the Ethernet layer says that the multicast list has changed. The driver
    // must act on it and return 0, not pass it up.
    ether().ioctl_result = ENETRESET;
    nictest::add_group(&sc->sc_ethercom, {1, 0, 0x5e, 0, 0, 1});
    EXPECT_EQ(pcn_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_TRUE(chip.inits.empty()) << "the chip was initialised";
    EXPECT_EQ(nettest::live_count(), 0u) << "no receive buffers were taken";

    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    nictest::add_group(&sc->sc_ethercom, {0x33, 0x33, 0, 0, 0, 1});
    EXPECT_EQ(pcn_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    // One init from the call above and one from the ioctl. The block then holds both groups, so
    // the one added while the interface was down was not lost.
    ASSERT_EQ(chip.inits.size(), 2u) << "a running chip takes the filter at a new init";
    EXPECT_EQ(block().init_ladrf[1], 0x0080);
    EXPECT_EQ(block().init_ladrf[3], 0x0040);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    nictest::free_groups(&sc->sc_ethercom);
}

}  // namespace
}  // namespace pcntest
