// The vr driver's attach, wake-up, station address, management port, media, init, stop and
// filter over the VIA Rhine register model.
#include "tests/host/dev/nic/vr_fixture.h"

#include "arch/i386/intr.h"
#include "net/if.h"

namespace vrtest {
namespace {

using ::testing::HasSubstr;

using vr_attach_path = vr_fixture;

// The address printed is the one the EEPROM reload put in the station address registers,
// not what they held before.
TEST_F(vr_attach_path, prints_its_lines_with_the_address_reloaded_from_the_eeprom) {
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("vr0 (root): VIA VT6102 (Rhine II) 10/100 Ethernet\n"
                                                  "vr0: interrupting at irq 11\n"
                                                  "vr0: Ethernet address: 52:54:00:12:34:56\n"
                                                  "ukphy0 at vr0 phy 1: "));
    // Exactly one reload is expected. The address compared below can therefore only come from that
    // single EEPROM read.
    EXPECT_EQ(chip.reloads, 1);
    EXPECT_GE(chip.resets, 1);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    // Word 1 of configuration space is offset 4, the PCI command register. Without bus mastering
    // the chip could not fetch descriptors or move packets by DMA.
    EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
    ASSERT_NE(line_handlers[board_irq], nullptr);
    // 0x8802 is broadcast, simplex and multicast, so neither up nor running is set after attach.
    // The cast to 16 bits keeps a sign-extended bit 15 from upsetting the comparison.
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), 0x8802);
    EXPECT_EQ(ifp->if_data.ifi_mtu, 1500u);
    EXPECT_EQ(sc->vr_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    EXPECT_NE(sc->vr_ats, nullptr);
    // One map covers the control data that holds both rings, and each transmit and receive slot
    // has its own. They are created at attach, so a later init only has to load them.
    EXPECT_EQ(dma.maps_live, 1 + VR_NTXDESC + VR_NRXDESC);
    EXPECT_EQ(nettest::live_count(), 0u) << "no buffers before the interface comes up";
    // Every management access starts from direct programming, and every pattern keeps it.
    for (auto& a : chip.mii_bb.log)
        if (a.write) {
            EXPECT_TRUE(a.value & VR_MIICMD_DIRECTPGM) << a.value;
        }
}

// Matching needs the vendor and the product together, which the last two rows break one at a time.
// The second half attaches a board with no PHY, where the media must fall back to none instead of
// autoselect.
TEST_F(vr_attach_path, products_match_by_vendor_and_id_and_no_phy_gives_no_media) {
    struct {
        uint16_t vendor, product;
        const char* name;                  // null: no match
    } cases[] = {
        {0x1106, 0x3043, "VIA VT3043 (Rhine) 10/100"},
        {0x1106, 0x3065, "VIA VT6102 (Rhine II) 10/100"},
        {0x1106, 0x6100, "VIA VT86C100A (Rhine-II) 10/100"},
        {0x1106, 0x3053, nullptr},
        {0x1107, 0x3043, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.product);
        make_function(c.product, 0, -1, PCI_FLAGS_IO_ENABLED, c.vendor);
        EXPECT_EQ(vr_match(nullptr, nullptr, &pa), c.name != nullptr ? 1 : 0);
        if (c.name != nullptr) {
            // The table name stops at the speed. The word Ethernet in the attach line is not part
            // of it.
            EXPECT_STREQ(vr_lookup(&pa)->vr_name, c.name);
        }
    }
    vr_board b;
    b.phys = {};
    attach(b);
    EXPECT_EQ(sc->vr_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE);
}

// A chip leaving a power-saving state has lost its configuration: both base address
// registers and the interrupt line are written back.
TEST_F(vr_attach_path, wake_up_from_d3_rewrites_bars_and_interrupt_line) {
    struct {
        int state;
        const char* message;               // null: none
    } cases[] = {
        {3, "vr0: chip is in D3 power mode -- setting to D0\n"},
        {1, "vr0: chip is in D1 power mode -- setting to D0\n"},
        {0, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        make_function(0x3065, 0x40, -1, PCI_FLAGS_IO_ENABLED, 0x1106);
        fake_function& f = pci.at(0, 3, 0);
        // Capability ID 1 is PCI power management. Its control register follows four bytes later,
        // at 0xe0, with the power state in the low two bits. In the D3 row it starts as 0x0103 and
        // must end as 0x0100.
        f.regs[0xdc / 4] = 0x0001;
        f.regs[0xe0 / 4] = 0x0100u | static_cast<uint32_t>(c.state);
        f.bar_writable[0] = f.bar_writable[1] = 0xffffffff;
        f.regs[0x10 / 4] = 0xd001;
        f.regs[0x14 / 4] = 0xfebf0000;
        // Taken before the attach, since the hook below wipes these three registers as soon as the
        // chip reaches D0.
        const uint32_t saved[3] = {f.regs[0x10 / 4], f.regs[0x14 / 4], f.regs[PCI_INTERRUPT_REG / 4]};
        // The hook imitates the loss of configuration: a write that leaves state 0 in 0xe0 clears
        // both base address registers and the interrupt register. A driver that restored them
        // before changing the state would lose them again, so this also checks the order.
        f.after_write = [](fake_function& fn, int reg) {
            if (reg == 0xe0 && (fn.regs[0xe0 / 4] & 3) == 0)
                fn.regs[0x10 / 4] = fn.regs[0x14 / 4] = fn.regs[PCI_INTERRUPT_REG / 4] = 0;
        };
        device* d = attach_root("vr");
        ASSERT_NE(d, nullptr);
        // The cast relies on the generic device being the first member of the softc.
        sc = reinterpret_cast<vr_softc*>(d);
        ifp = vr_ifp(sc);
        if (c.message != nullptr) EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        else EXPECT_THAT(hosted::console_text(), ::testing::Not(HasSubstr("power mode")));
        EXPECT_EQ(f.regs[0xe0 / 4], 0x0100u) << "the state is 0, the other bits kept";
        EXPECT_EQ(f.regs[0x10 / 4], saved[0]);
        EXPECT_EQ(f.regs[0x14 / 4], saved[1]);
        EXPECT_EQ(f.regs[PCI_INTERRUPT_REG / 4], saved[2]);
        f.after_write = nullptr;
        next_case();
    }
}

// Decision: a failed attach step undoes everything before it, the interrupt and the
// register mapping included.
TEST_F(vr_attach_path, decision_failed_attach_disestablishes_its_interrupt_and_gives_everything_back) {
    // The number says which call of that kind fails. Map creation runs control data first, then
    // transmit, then receive. Transmit map 9 is thus call 1 + 10 = 11, and receive map 63 is call
    // 2 + VR_NTXDESC + 63. Failing the last receive map means every earlier map must be destroyed.
    nictest::dma_failure cases[] = {
        {"control memory", &nictest::dma_model::fail_alloc, 1, "vr0: unable to allocate control data, error = 12\n"},
        {"mapping", &nictest::dma_model::fail_map, 1, "vr0: unable to map control data, error = 12\n"},
        {"control map", &nictest::dma_model::fail_create, 1, "vr0: unable to create control data DMA map, error = 12\n"},
        {"control load", &nictest::dma_model::fail_load, 1, "vr0: unable to load control data DMA map, error = 12\n"},
        {"tx map 9", &nictest::dma_model::fail_create, 11, "vr0: unable to create tx DMA map 9, error = 12\n"},
        {"rx map 63", &nictest::dma_model::fail_create, 2 + VR_NTXDESC + 63,
         "vr0: unable to create rx DMA map 63, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row holds a pointer to a member of the DMA model, so one loop can arm a failure in
        // allocation, mapping, map creation or loading.
        dma.*c.counter = c.n;
        make_function(0x3065, 0x40, -1, PCI_FLAGS_IO_ENABLED, 0x1106);
        attach_root("vr");
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        expect_attach_undone("vr0");
        next_case();
    }
    make_function(0x3065, 0x40, -1, PCI_FLAGS_IO_ENABLED, 0x1106);
    // Pin 0 means that a PCI function uses no interrupt, so mapping the interrupt has to fail
    // while the rest of the board is normal.
    pa.pa_intrpin = 0;
    attach_root("vr");
    EXPECT_THAT(hosted::console_text(), HasSubstr("vr0: couldn't map interrupt\n"));
    expect_attach_undone("vr0");
    next_case();

    make_function(0x3065, 0x40, -1, PCI_FLAGS_IO_ENABLED, 0x1106);
    nictest::bar().fails = true;
    attach_root("vr");
    EXPECT_THAT(hosted::console_text(), HasSubstr("VIA VT6102 (Rhine II) 10/100 Ethernet\n: unable to map device registers\n"));
    EXPECT_EQ(line_handlers[board_irq], nullptr);
    EXPECT_EQ(dma.maps_live, 0);
}

// Decision: chip waits are bounded: a reset that never clears is reported and work goes on.
TEST_F(vr_attach_path, decision_reset_that_never_completes_is_reported_after_a_bounded_wait) {
    // A negative count keeps the reset bit set however often it is read.
    chip.reset_reads = -1;
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("vr0: reset never completed!\n"));
    EXPECT_THAT(hosted::console_text(), HasSubstr("vr0: Ethernet address: 52:54:00:12:34:56\n"));
    // Drops the delays that attach added up, so the total below belongs to one reset: 1000 x 10 +
    // 1000 = 11000 us.
    miitest::delay_reset();
    vr_reset(sc);
    EXPECT_EQ(miitest::delayed_usec(), 1000u * 10 + 1000) << "1000 polls 10 us apart, then the settling time";
}

using vr_media = vr_fixture;

// The write is checked in the PHY model's own register instead of being read back, so matching
// mistakes in the read and write bit patterns cannot hide each other.
TEST_F(vr_media, phy_registers_go_through_the_bit_banged_port) {
    attach();
    EXPECT_EQ(vr_mii_readreg(&sc->vr_dev, 1, MII_PHYIDR1), 0x0101);
    EXPECT_EQ(vr_mii_readreg(&sc->vr_dev, 7, MII_PHYIDR1), 0) << "no PHY drove the turnaround bit";
    vr_mii_writereg(&sc->vr_dev, 1, MII_ANAR, 0x01e1);
    EXPECT_EQ(phys.phys[1]->regs[MII_ANAR], 0x01e1);
}

// The MAC's duplex follows the PHY, receiver and transmitter off while it changes and on
// again only on a running interface; the start command of init keeps what the media change
// set (the start pattern alone would clear the duplex bit).
TEST_F(vr_media, duplex_follows_the_phy_and_survives_the_start_command) {
    attach();
    for (bool running : {false, true}) {
        for (bool fdx : {true, false}) {
            SCOPED_TRACE(testing::Message() << running << fdx);
            if (running) if_flags_set(ifp, IFF_RUNNING);
            else if_flags_clear(ifp, IFF_RUNNING);
            // Starts from the opposite duplex with both engines on, so every expected result needs
            // a real change: for full duplex the bit starts clear, and for a stopped interface the
            // engines must end up off.
            chip.command = VR_CMD_RX_ON | VR_CMD_TX_ON | (fdx ? 0 : VR_CMD_FDX);
            // Emptied so that entry 0 is the first command write of the status change itself.
            chip.command_writes.clear();
            sc->vr_mii.mii_media_active = IFM_ETHER | IFM_100_TX | (fdx ? IFM_FDX : 0);
            vr_mii_statchg(&sc->vr_dev);
            EXPECT_EQ(chip.command & VR_CMD_FDX, fdx ? VR_CMD_FDX : 0);
            EXPECT_EQ(chip.command & (VR_CMD_RX_ON | VR_CMD_TX_ON), running ? VR_CMD_RX_ON | VR_CMD_TX_ON : 0);
            ASSERT_FALSE(chip.command_writes.empty());
            EXPECT_EQ(chip.command_writes[0] & (VR_CMD_RX_ON | VR_CMD_TX_ON), 0) << "turned off first";
        }
    }
    // The last pass of the loop left the running flag set; init should start from a stopped
    // interface.
    if_flags_clear(ifp, IFF_RUNNING);
    // Autonegotiation done at 100 Mb/s full duplex: the media change sets the bit before the
    // start command.
    phys.phys[1]->regs[MII_ANLPAR] = ANAR_TX_FD | ANAR_TX | ANAR_10_FD | ANAR_10 | 1;
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(sc->vr_mii.mii_media_active & IFM_FDX);
    EXPECT_EQ(chip.command & VR_CMD_FDX, VR_CMD_FDX);
    EXPECT_EQ(chip.command & ~VR_CMD_FDX, VR_CMD_RUN & ~VR_CMD_RX_GO) << "the demand bit clears itself";
}

using vr_init_path = vr_fixture;

// After init each receive descriptor is armed and points at its loaded buffer, while transmit
// descriptors are linked but have status 0 until a packet is queued.
TEST_F(vr_init_path, init_arms_both_rings_and_starts_the_chip) {
    attach_running();
    // Comparing the masked field with the mask itself requires every threshold bit to be set, not
    // just some of them.
    EXPECT_EQ(chip.rxcfg & VR_RXCFG_THRESH, VR_RXCFG_THRESH);
    EXPECT_EQ(chip.txcfg & VR_TXCFG_THRESH, VR_TXCFG_THRESH);
    EXPECT_EQ(chip.rxcfg & VR_RXCFG_RX_BROAD, VR_RXCFG_RX_BROAD);
    EXPECT_EQ(chip.command & ~VR_CMD_FDX, VR_CMD_RUN & ~VR_CMD_RX_GO) << "the demand bit clears itself";
    EXPECT_EQ(chip.imr, VR_INTRS);
    EXPECT_EQ(chip.rxaddr, rx_bus(0));
    EXPECT_EQ(chip.txaddr, tx_bus(0));
    // Both ends of the ring and their neighbours are enough to check the links: slot 62 points to
    // 63, and slot 63 to (63 + 1) % 64 = 0.
    for (int i : {0, 1, 62, 63}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rxd(i)->vr_status, VR_RXSTAT_ARMED);
        EXPECT_EQ(rxd(i)->vr_ctl, VR_RXCTL_ARMED);
        EXPECT_EQ(rxd(i)->vr_data, sc->vr_rxsoft[i].ds_dmamap->dm_segs[0].ds_addr);
        EXPECT_EQ(rxd(i)->vr_next, rx_bus((i + 1) % 64)) << "the ring wraps after 64";
        EXPECT_EQ(txd(i)->vr_status, 0u);
        EXPECT_EQ(txd(i)->vr_next, tx_bus((i + 1) % 64));
    }
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_TRUE(callout_pending(&sc->vr_tick_ch));
    // Each receive slot accounts for two live objects, the mbuf and its cluster.
    EXPECT_EQ(nettest::live_count(), size_t(2 * VR_NRXDESC));
}

// ifconfig down and up: stop keeps the receive buffers unless told to drop them, and the
// next init re-arms what it kept.
TEST_F(vr_init_path, down_and_up_keep_or_free_buffers_and_rearm_the_rings) {
    attach_running();
    // The packet is never completed by the chip, so stop finds it still queued and has to free it.
    send(packet({100}));
    stop(0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(chip.imr, 0);
    EXPECT_EQ(chip.rxaddr, 0u);
    EXPECT_EQ(chip.txaddr, 0u);
    EXPECT_EQ(chip.command & (VR_CMD_RX_ON | VR_CMD_TX_ON | VR_CMD_STOP), VR_CMD_STOP);
    EXPECT_FALSE(callout_pending(&sc->vr_tick_ch));
    EXPECT_EQ(nettest::live_count(), size_t(2 * VR_NRXDESC)) << "the packet in flight was freed";
    // An unchanged pointer after the next init shows that the buffer was reused, not freed and
    // allocated again.
    mbuf* kept = sc->vr_rxsoft[5].ds_mbuf;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(sc->vr_rxsoft[5].ds_mbuf, kept);
    EXPECT_EQ(rxd(5)->vr_status, VR_RXSTAT_ARMED);
    stop(1);
    EXPECT_EQ(nettest::live_count(), 0u);
    // The one load left is the control data, which stays loaded from attach on and is not released
    // by stop.
    EXPECT_EQ(dma.loads_live, 1);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(nettest::live_count(), size_t(2 * VR_NRXDESC));
}

// A partly filled ring is not usable, so init must give back the buffers it already has, return
// the error and leave the interface stopped.
TEST_F(vr_init_path, init_without_receive_buffers_fails_and_frees_what_it_took) {
    attach();
    if_flags_set(ifp, IFF_UP);
    // With two allocations per buffer, calls 1 to 4 fill slots 0 and 1, and the fifth fails in
    // slot 2, the one named in the message.
    nettest::fail_nowait(5);
    EXPECT_EQ(init(), ENOBUFS);
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("vr0: unable to allocate or map rx buffer 2, error = 55\nvr0: interface not running\n"));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(nettest::live_count(), 0u);
    EXPECT_EQ(dma.loads_live, 1);
}

using vr_filter = vr_fixture;

// 01:00:5e:00:00:01 hashes to bit 31 (register 0), 33:33:00:00:00:01 to bit 62 (register 1 bit 30).
TEST_F(vr_filter, groups_set_hash_bits_and_ranges_or_promiscuity_take_every_group) {
    struct {
        const char* name;
        bool promisc;
        int groups;
        bool range;
        uint32_t mar0, mar1;
        bool multi, allmulti;
    } cases[] = {
        {"no groups", false, 0, false, 0, 0, false, false},
        {"groups in both registers", false, 2, false, 1u << 31, 1u << 30, true, false},
        {"a range", false, 1, true, 0xffffffff, 0xffffffff, true, true},
        {"promiscuous", true, 2, false, 0xffffffff, 0xffffffff, true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_running();
        const std::initializer_list<uint8_t> groups[] = {{1, 0, 0x5e, 0, 0, 1}, {0x33, 0x33, 0, 0, 0, 1}};
        for (int i = 0; i < c.groups; ++i) nictest::add_group(&sc->vr_ec, groups[i]);
        // A range cannot be expressed as single hash bits here, so even these 16 addresses, ending
        // in 01 to 10 hex, must open the whole filter.
        if (c.range) nictest::add_group(&sc->vr_ec, {1, 0, 0x5e, 0, 0, 1}, {1, 0, 0x5e, 0, 0, 0x10});
        if (c.promisc) if_flags_set(ifp, IFF_PROMISC);
        // The groups and flags were changed behind the driver's back on a running interface; this
        // init is what programs them into the chip.
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(chip.mar[0], c.mar0);
        EXPECT_EQ(chip.mar[1], c.mar1);
        EXPECT_EQ((chip.rxcfg & VR_RXCFG_RX_MULTI) != 0, c.multi);
        EXPECT_EQ((chip.rxcfg & VR_RXCFG_RX_PROMISC) != 0, c.promisc);
        EXPECT_EQ((if_flags_of(ifp) & IFF_ALLMULTI) != 0, c.allmulti);
        // The filter is reprogrammed through the ioctl without a new init.
        nictest::free_groups(&sc->vr_ec);
        if_flags_clear(ifp, IFF_PROMISC);
        // Remembered so that an unchanged count proves the ioctl did not go through a full init.
        int resets = chip.resets;
        // ENETRESET from the Ethernet layer means the group list changed and the hardware filter
        // must follow. The driver acts on it and returns 0 to the caller.
        ether().ioctl_result = ENETRESET;
        ifreq ifr{};
        EXPECT_EQ(vr_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
        EXPECT_EQ(chip.resets, resets);
        // The OR is zero only if both hash registers are, so bits left from the earlier groups
        // would show.
        EXPECT_EQ(chip.mar[0] | chip.mar[1], 0u);
        EXPECT_EQ(chip.rxcfg & VR_RXCFG_RX_MULTI, 0);
        // The range and promiscuous rows set this flag earlier, so reprogramming has to clear it
        // as well as set it.
        EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
        next_case();
    }
}

}  // namespace
}  // namespace vrtest
