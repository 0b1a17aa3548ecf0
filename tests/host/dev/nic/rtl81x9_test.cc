// The rtk core's attach, EEPROM, PHY access, receive filter, ioctl and power hooks over the
// RTL8129/8139 register model.
#include "tests/host/dev/nic/rtk_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if.h"

namespace rtktest {
namespace {

using ::testing::HasSubstr;

using rtk_attach_path = rtk_fixture;

// Baseline for a healthy board: one attach, then its traces in turn: console text, softc fields,
// interface flags, interrupt line, hooks and DMA counts. Nothing is brought up, so the state
// checked is what attach alone leaves behind.
TEST_F(rtk_attach_path, rtl8139_reads_its_address_and_finds_the_internal_phy_at_7_only) {
    attach();
    // One unbroken string, so the order is checked too: the station address is printed before the
    // PHY is probed.
    EXPECT_THAT(hosted::console_text(), HasSubstr("rtk0 (root): RealTek 8139 10/100BaseTX\n"
                                                  "rtk0: interrupting at irq 11\n"
                                                  "rtk0: Ethernet address 52:54:00:12:34:56\n"
                                                  "ukphy0 at rtk0 phy 7: Generic IEEE 802.3u media interface\n"
                                                  "ukphy0: OUI 0x000000, model 0x0000, rev. 0\n"));
    EXPECT_EQ(sc->rtk_type, RTK_8139);
    // Compared whole rather than masked: any other flag left set by attach fails here.
    EXPECT_EQ(sc->sc_flags, RTK_ATTACHED);
    EXPECT_EQ(sc->sc_txthresh, RTK_TXTH_DEFAULT);
    EXPECT_EQ(chip.resets, 1);
    ASSERT_NE(sc->sc_mii.mii_phys.first, nullptr);
    EXPECT_EQ(mii_phys_head::next(sc->sc_mii.mii_phys.first), nullptr) << "one PHY only";
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    // An exact match again: neither IFF_UP nor IFF_RUNNING may be set by attach.
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    EXPECT_STREQ(ifp->if_xname, "rtk0");
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
    ASSERT_NE(line_handlers[board_irq], nullptr);
    EXPECT_EQ(line_handlers[board_irq]->ih_arg, sc);
    EXPECT_NE(sc->sc_sdhook, nullptr);
    EXPECT_NE(sc->sc_powerhook, nullptr);
    // One map for the receive ring and one per transmit slot. Only the ring's is loaded at this
    // point; a slot's map is loaded while it holds a packet.
    EXPECT_EQ(dma.maps_live, 1 + RTK_TX_LIST_CNT);
    EXPECT_EQ(dma.loads_live, 1);
    for (int i = 0; i < RTK_TX_LIST_CNT; ++i) {
        // Each slot has its own 32-bit address and status register, so the offsets step by 4: slot
        // 3 uses 0x2c and 0x1c.
        EXPECT_EQ(sc->rtk_tx_descs[i].txd_txaddr, 0x20u + 4 * i);
        EXPECT_EQ(sc->rtk_tx_descs[i].txd_txstat, 0x10u + 4 * i);
    }
    EXPECT_EQ(nettest::live_count(), 0u) << "no buffers before the interface comes up";
}

// A 93C46 read with 8 address bits does not show the signature at word 0; a 93C56 does.
// The wrong width would read the address from other words.
TEST_F(rtk_attach_path, eeprom_address_width_is_probed_both_ways) {
    struct {
        const char* name;
        int width;
        bool signature;
    } cases[] = {
        {"93C46 with the signature", 6, true},
        {"93C46 without it", 6, false},
        {"93C56 with the signature", 8, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.ee_width = c.width;
        // With word 0 overwritten neither width can show the signature, so this case passes only
        // if the driver falls back to 6 address bits instead of giving up.
        if (!c.signature) chip.eeprom[0] = 0x1234;
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr("rtk0: Ethernet address 52:54:00:12:34:56\n"));
        next_case();
    }
}

TEST_F(rtk_attach_path, rtl8139_phy_registers_it_lacks_read_0_without_touching_the_chip) {
    attach();
    // Attach itself writes ports and reaches the PHY, so both counts are taken after it and
    // compared for no change.
    int writes = static_cast<int>(hosted::port_writes().size());
    int accesses = chip.phy_accesses;
    struct {
        int phy, reg;
    } cases[] = {{7, MII_PHYIDR1}, {7, MII_PHYIDR2}, {7, 16}, {1, MII_BMSR}, {0, MII_BMCR}};
    // Two ID registers and register 16 at the right PHY address, then ordinary registers at wrong
    // addresses. The ID registers reading 0 are why attach prints an OUI and model of zero.
    for (auto& c : cases) {
        EXPECT_EQ(rtk_mii_readreg(&sc->sc_dev, c.phy, c.reg), 0) << c.phy << " " << c.reg;
        // All ones would show up in any register it reached. Were the PHY number ignored, the
        // write for PHY 0 would land in the internal PHY's control register.
        rtk_mii_writereg(&sc->sc_dev, c.phy, c.reg, 0xffff);
    }
    EXPECT_EQ(int(hosted::port_writes().size()), writes);
    EXPECT_EQ(chip.phy_accesses, accesses);
    // The ones it has are the chip's 16-bit PHY registers.
    chip.internal.regs[MII_ANLPAR] = 0x45e1;
    EXPECT_EQ(rtk_mii_readreg(&sc->sc_dev, 7, MII_ANLPAR), 0x45e1);
    rtk_mii_writereg(&sc->sc_dev, 7, MII_ANAR, 0x0061);
    EXPECT_EQ(chip.internal.regs[MII_ANAR], 0x0061);
}

TEST_F(rtk_attach_path, rtl8129_reaches_its_phy_by_bit_banged_frames) {
    rtk_board b;
    // The PCI product number alone makes this board an RTL8129; the rest of the description keeps
    // its defaults.
    b.product = 0x8129;
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("rtk0 (root): RealTek 8129 10/100BaseTX\n"));
    EXPECT_THAT(hosted::console_text(), HasSubstr("ukphy0 at rtk0 phy 1: Generic IEEE 802.3u media interface\n"));
    EXPECT_EQ(sc->rtk_type, RTK_8129);
    miitest::phy_model& phy = *phys.phys[1];
    // Every one of the 16 bits, both ways.
    rtk_mii_writereg(&sc->sc_dev, 1, 17, 0xa5c3);
    // The model is looked at before the driver reads back: a bit-order mistake made alike in both
    // directions would cancel out in a round trip.
    EXPECT_EQ(phy.at(17), 0xa5c3);
    EXPECT_EQ(rtk_mii_readreg(&sc->sc_dev, 1, 17), 0xa5c3);
    EXPECT_EQ(rtk_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0x0141);
    // Nobody at 5 acknowledges: 0, and the next frame is read rightly again.
    EXPECT_EQ(rtk_mii_readreg(&sc->sc_dev, 5, MII_BMSR), 0);
    EXPECT_EQ(rtk_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR2), 0x0c20);
    EXPECT_EQ(chip.phy_accesses, 0) << "the RTL8139's PHY registers are not the RTL8129's";
}

// Decision: a failed attach disestablishes its interrupt (and gives back the rest).
TEST_F(rtk_attach_path, decision_failed_attach_disestablishes_its_interrupt_and_gives_everything_back) {
    // The number says which call of that kind fails. The ring's map is the first one created and
    // the slots' maps follow, so the fourth creation is the third slot, with two slot maps and a
    // loaded ring to give back.
    nictest::dma_failure cases[] = {
        {"ring memory", &nictest::dma_model::fail_alloc, 1, "rtk0: can't allocate recv buffer, error = 12\n"},
        {"ring mapping", &nictest::dma_model::fail_map, 1, "rtk0: can't map recv buffer, error = 12\n"},
        {"ring map", &nictest::dma_model::fail_create, 1, "rtk0: can't create recv buffer DMA map, error = 12\n"},
        {"ring load", &nictest::dma_model::fail_load, 1, "rtk0: can't load recv buffer DMA map, error = 12\n"},
        {"third slot map", &nictest::dma_model::fail_create, 4, "rtk0: can't create snd buffer DMA map, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The member pointer picks the counter to arm; it has to be set before attach makes its
        // DMA calls.
        dma.*c.counter = c.n;
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_EQ(sc->sc_flags & RTK_ATTACHED, 0);
        expect_attach_undone("rtk0");
        next_case();
    }
}

// Decision: chip waits are bounded.
TEST_F(rtk_attach_path, decision_reset_that_never_ends_is_reported_after_a_bounded_wait) {
    chip.reset_sticks = true;
    // Clears the summed delays, so the bounds below measure this attach alone: at least 10 ms of
    // waiting, but less than a second.
    miitest::delay_reset();
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("rtk0: reset never completed!\n"));
    EXPECT_GE(miitest::delayed_usec(), 10000u);
    EXPECT_LT(miitest::delayed_usec(), 1000000u);
    EXPECT_EQ(sc->sc_flags & RTK_ATTACHED, RTK_ATTACHED) << "attach goes on";
}

using rtk_filter = rtk_fixture;

// Hash bits: the top six bits of the big-endian CRC of the address (01:00:5e:00:00:01 is
// bit 31, 01:00:5e:00:00:fb bit 15, 33:33:00:00:00:01 bit 62).
TEST_F(rtk_filter, groups_set_hash_bits_and_ranges_or_promiscuity_take_every_group) {
    // With three groups, bits 31 and 15 both fall in the first word, 0x80000000 | 0x8000 =
    // 0x80008000, and bit 62 is bit 30 of the second, 0x40000000. A range or promiscuous mode sets
    // all 64 bits instead.
    struct {
        const char* name;
        bool promisc;
        int groups;                        // of the three below
        bool range;                        // and 01:00:5e:00:00:01-10
        uint32_t mar0, mar4;
        bool multi, allmulti;
    } cases[] = {
        {"no groups", false, 0, false, 0, 0, false, false},
        {"three groups", false, 3, false, 0x80008000, 0x40000000, true, false},
        {"a range", false, 1, true, 0xffffffff, 0xffffffff, true, true},
        {"promiscuous", true, 1, false, 0xffffffff, 0xffffffff, true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_running();
        const std::initializer_list<uint8_t> groups[] = {
            {1, 0, 0x5e, 0, 0, 1}, {1, 0, 0x5e, 0, 0, 0xfb}, {0x33, 0x33, 0, 0, 0, 1}};
        for (int i = 0; i < c.groups; ++i) nictest::add_group(&sc->sc_ethercom, groups[i]);
        if (c.range) nictest::add_group(&sc->sc_ethercom, {1, 0, 0x5e, 0, 0, 1}, {1, 0, 0x5e, 0, 0, 0x10});
        // Flags and groups must be in place before init, which programs the filter from them.
        if (c.promisc) if_flags_set(ifp, IFF_PROMISC);
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(chip.mar[0], c.mar0);
        EXPECT_EQ(chip.mar[1], c.mar4);
        EXPECT_EQ((chip.rxcfg & RTK_RXCFG_RX_MULTI) != 0, c.multi);
        EXPECT_EQ((if_flags_of(ifp) & IFF_ALLMULTI) != 0, c.allmulti);
        EXPECT_EQ((chip.rxcfg & RTK_RXCFG_RX_ALLPHYS) != 0, c.promisc);
        // With the two bits that vary masked off, the rest must be the same in every case: own
        // address and broadcasts are accepted even in promiscuous mode.
        EXPECT_EQ(chip.rxcfg & ~uint32_t(RTK_RXCFG_RX_MULTI | RTK_RXCFG_RX_ALLPHYS),
                  RTK_RXCFG_CONFIG | RTK_RXCFG_RX_INDIV | RTK_RXCFG_RX_BROAD);
        nictest::free_groups(&sc->sc_ethercom);
        next_case();
    }
}

// Decision: a filter change reaches a running chip at once (the enabled flag a front end
// without power hooks never sets is not what decides); a stopped chip gets it at init.
TEST_F(rtk_filter, decision_group_change_reaches_a_running_chip_at_once) {
    attach_running();
    ifreq ifr{};
    nictest::add_group(&sc->sc_ethercom, {1, 0, 0x5e, 0, 0, 1});
    // ENETRESET is how the Ethernet layer says the group list changed and the hardware filter must
    // follow. The driver acts on it and returns 0; the result stays set for the second ioctl
    // below.
    ether().ioctl_result = ENETRESET;
    EXPECT_EQ(rtk_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    EXPECT_EQ(chip.mar[0], 0x80000000u);
    EXPECT_TRUE(chip.rxcfg & RTK_RXCFG_RX_MULTI);

    stop(0);
    nictest::add_group(&sc->sc_ethercom, {0x33, 0x33, 0, 0, 0, 1});
    EXPECT_EQ(rtk_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    // The first group set a bit only in the first word, so anything nonzero here would come from
    // this ioctl.
    EXPECT_EQ(chip.mar[1], 0u) << "a stopped chip is not programmed";
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(chip.mar[1], 0x40000000u);
    nictest::free_groups(&sc->sc_ethercom);
}

using rtk_power_hooks = rtk_fixture;

TEST_F(rtk_power_hooks, suspend_stops_and_resume_brings_an_up_interface_back) {
    attach_running();
    rtk_power(PWR_SUSPEND, sc);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(chip.command, 0);
    EXPECT_EQ(chip.imr, 0);
    rtk_power(PWR_RESUME, sc);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(chip.command, RTK_CMD_TX_ENB | RTK_CMD_RX_ENB);
    // This is the mask init sets; the narrower one for free slots appears only once the interrupt
    // routine has run.
    EXPECT_EQ(chip.imr, RTK_INTRS);
    // Down: resume leaves it stopped; shutdown stops a running one.
    rtk_shutdown(sc);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    // Shutdown cleared IFF_RUNNING only; with IFF_UP still set, resume would start the chip again.
    if_flags_clear(ifp, IFF_UP);
    rtk_power(PWR_RESUME, sc);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

TEST_F(rtk_power_hooks, detach_stops_the_chip_and_gives_back_ring_and_maps) {
    attach_running();
    // Never completed, so detach finds a slot still holding a packet and a loaded map besides the
    // ring's.
    send(packet({100}));
    EXPECT_EQ(rtk_detach(&sc->sc_dev, 0), 0);
    EXPECT_EQ(chip.command, 0) << "the chip must not write into a freed ring";
    EXPECT_EQ(dma.maps_live, 0);
    EXPECT_EQ(dma.loads_live, 0);
    EXPECT_EQ(dma.mem_live, 0);
    EXPECT_EQ(ifunit("rtk0"), nullptr);
    EXPECT_EQ(sc->sc_sdhook, nullptr);
    EXPECT_EQ(sc->sc_powerhook, nullptr);
    // Detach leaves the interrupt handler established, so the test releases it here and clears the
    // handle so that it can't be released twice.
    pci_intr_disestablish(nullptr, sc->sc_ih);
    sc->sc_ih = nullptr;
}

}  // namespace
}  // namespace rtktest
