// The sf driver's PCI front end, attach, register access, MII, init, filter and statistics
// over the AIC-6915 register model.
#include "tests/host/dev/nic/sf_fixture.h"

#include "arch/i386/intr.h"
#include "net/if.h"

namespace sftest {
namespace {

using ::testing::HasSubstr;

using sf_attach_path = sf_fixture;

// The station address is store bytes 20 down to 15, read through the indirect window.
TEST_F(sf_attach_path, prints_its_lines_with_the_address_from_store_bytes_20_to_15) {
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0 (root): ANA-62022 10/100 Ethernet, rev. 2\n"
                                                  "sf0: interrupting at irq 11\n"
                                                  "sf0: Ethernet address 52:54:00:12:34:56\n"
                                                  "ukphy0 at sf0 phy 1: "));
    EXPECT_TRUE(sc->sc_attached);
    EXPECT_EQ(sc->sc_iomapped, 1);
    // In I/O space one handle serves both register groups; the separate functional handle matters
    // only for the memory mapping.
    EXPECT_EQ(sc->sc_sh_func, sc->sc_sh);
    EXPECT_GT(chip.indirect_accesses, 0);
    EXPECT_EQ(sc->sc_txthresh, 10);
    // The cast keeps 16 bits, so that the set top bit compares alike whether the flags come back
    // signed or unsigned. The running flag is not among them: attach alone does not start the
    // interface.
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), 0x8802);
    // One map is for the control data, the others are one for each transmit and receive
    // descriptor.
    EXPECT_EQ(dma.maps_live, 1 + SF_NTXDESC + SF_NRXDESC);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_THAT(hosted::console_text(), ::testing::Not(HasSubstr("64-bit")));
    next_case();
    // Set before the second attach, which has to find the wide slot while it runs; the first
    // attach has already shown that the line is absent otherwise.
    chip.slot64 = true;
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: 64-bit PCI slot detected\n"));
}

TEST_F(sf_attach_path, boards_are_named_by_subsystem_and_others_by_the_chip) {
    // The word at 0x2c holds the subsystem vendor in its low half and the subsystem id in its high
    // half. 0x00281234 has the id of the ANA-69011 under another vendor, and 0x00309004 has the
    // known vendor with an id that has no name; both fall back to the chip's name but still match.
    struct {
        uint32_t subsys;
        const char* name;
    } cases[] = {
        {0x00089004, "ANA-62011 (rev 0) 10/100 Ethernet"},
        {0x00209004, "ANA-62020 100baseFX Ethernet"},
        {0x00289004, "ANA-69011 10/100 Ethernet"},
        {0x00281234, "AIC-6915 10/100 Ethernet"},
        {0x00309004, "AIC-6915 10/100 Ethernet"},
    };
    for (auto& c : cases) {
        make_function(0x6915, 0, -1, PCI_FLAGS_IO_ENABLED, 0x9004);
        // Written after make_function and before the lookup, which has to see this row's subsystem
        // in configuration space.
        pci.at(0, 3, 0).regs[0x2c / 4] = c.subsys;
        ASSERT_NE(sf_pci_lookup(&pa), nullptr);
        EXPECT_STREQ(sf_pci_lookup(&pa)->spp_name, c.name) << c.subsys;
        EXPECT_EQ(sf_pci_match(nullptr, nullptr, &pa), 1);
    }
    make_function(0x6916, 0, -1, PCI_FLAGS_IO_ENABLED, 0x9004);
    EXPECT_EQ(sf_pci_match(nullptr, nullptr, &pa), 0);
}

// With both windows usable, memory space is chosen: general registers directly at their chip
// address, the functional window at 0x50000.
TEST_F(sf_attach_path, memory_space_is_chosen_when_it_maps) {
    // Zeroed memory stands in for the whole register window: 0x50000 bytes up to the functional
    // registers and 0x8000 from there on. Nothing in it reacts to a write, so it shows which
    // addresses the driver uses but not how a chip would answer.
    std::vector<uint32_t> window(0x58000 / 4);
    auto* bytes = reinterpret_cast<uint8_t*>(window.data());
    // The address lies backwards in the store: k = 0 puts the first byte, 0x52, at offset 20, and
    // k = 5 puts the last, 0x56, at offset 15.
    for (int k = 0; k < 6; ++k) bytes[SF_STATION_STORE + 20 - k] = board_address[k];
    nictest::bar().second_fails = false;
    nictest::bar().second_tag = I386_BUS_SPACE_MEM;
    nictest::bar().second_base = static_cast<bus_space_handle>(reinterpret_cast<uintptr_t>(bytes));
    nictest::bar().second_span = 0x58000;
    sf_board b;
    b.phys = {};
    make_board(b);
    device* d = attach_root("sf");
    ASSERT_NE(d, nullptr);
    sc = reinterpret_cast<sf_softc*>(d);
    ifp = sf_ifp(sc);
    EXPECT_EQ(sc->sc_iomapped, 0);
    EXPECT_EQ(sc->sc_st, I386_BUS_SPACE_MEM);
    // The functional handle has to be the offset one, since functional registers are then
    // addressed from 0 within their own window.
    EXPECT_EQ(sc->sc_sh_func, sc->sc_sh + 0x50000);
    EXPECT_EQ(chip.indirect_accesses, 0);
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: Ethernet address 52:54:00:12:34:56\n"));
    // Plain memory never clears the reset bit: reported and written back to 0.
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: reset failed to complete\n"));
    EXPECT_EQ(window[(0x50000 + SF_PciDeviceConfig) / 4], 0u);
    // The window is a local vector that goes when the test returns, so the device is taken apart
    // by hand while it still exists. The callout goes first, so that no later tick can reach the
    // registers.
    callout_stop(&sc->sc_mii_callout);
    release(sc->sc_ih, sc->sc_sdhook, ifp);
    ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    // The memory mapping is plain memory: nothing for teardown's interface stop to reach.
    {
        // The receive ring is drained at network interrupt level, and the block ends the guard as
        // soon as that is done.
        spl_guard s(IPL_NET);
        sf_rxdrain(sc);
    }
    sc->sc_attached = false;
}

TEST_F(sf_attach_path, a_functional_window_that_cannot_be_had_undoes_the_attach) {
    std::vector<uint32_t> window(0x58000 / 4);
    nictest::bar().second_fails = false;
    nictest::bar().second_tag = I386_BUS_SPACE_MEM;
    nictest::bar().second_base = static_cast<bus_space_handle>(reinterpret_cast<uintptr_t>(window.data()));
    nictest::bar().second_span = 0x58000;
    // The same number has to come back in the console message, which shows that the driver reports
    // the error it was given.
    subregion_error = 12;
    make_board();
    attach_root("sf");
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: unable to sub-region functional registers, error = 12\n"));
    // The memory window was already mapped when the sub-region failed, so it must be given back,
    // and exactly once.
    EXPECT_EQ(nictest::bar().second_unmaps, 1);
    EXPECT_EQ(line_handlers[board_irq], nullptr);
    EXPECT_EQ(dma.maps_live, 0);
    EXPECT_EQ(ifunit("sf0"), nullptr);
}

TEST_F(sf_attach_path, power_states_are_woken_or_refused) {
    // Both states are written back to D0, as the check on register 0x44 shows, but only the D1
    // chip goes on to attach; for D3 the attach ends there and no interface may exist.
    struct {
        int state;
        const char* message;
        bool attached;
    } cases[] = {
        {1, "sf0: waking up from power state D1\n", true},
        {3, "sf0: unable to wake up from power state D3\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        sf_board b;
        b.pm_state = c.state;
        make_board(b);
        device* d = attach_root("sf");
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_EQ(pci.at(0, 3, 0).regs[0x44 / 4] & 3, 0u);
        EXPECT_EQ(ifunit("sf0") != nullptr, c.attached);
        // The softc is taken over only where the attach succeeded; in the refused case there is no
        // interface to look up.
        if (c.attached) {
            sc = reinterpret_cast<sf_softc*>(d);
            ifp = sf_ifp(sc);
        }
        next_case();
    }
}

// Decision: a failed attach step undoes everything before it, the interrupt and the
// register mapping included.
TEST_F(sf_attach_path, decision_failed_attach_disestablishes_its_interrupt_and_gives_everything_back) {
    // Each row names a failure counter and the call on which it strikes, counted from 1. Map
    // creation 1 is the control map, so transmit map 0 is creation 2 and transmit map 200 is
    // creation 2 + 200. The receive maps follow all SF_NTXDESC transmit maps, hence 2 + SF_NTXDESC
    // + 255 for the last one. Failing late in each loop checks that the maps made earlier are
    // destroyed too.
    nictest::dma_failure cases[] = {
        {"control memory", &nictest::dma_model::fail_alloc, 1, "sf0: unable to allocate control data, error = 12\n"},
        {"mapping", &nictest::dma_model::fail_map, 1, "sf0: unable to map control data, error = 12\n"},
        {"control map", &nictest::dma_model::fail_create, 1, "sf0: unable to create control data DMA map, error = 12\n"},
        {"control load", &nictest::dma_model::fail_load, 1, "sf0: unable to load control data DMA map, error = 12\n"},
        {"tx map 200", &nictest::dma_model::fail_create, 2 + 200, "sf0: unable to create tx DMA map 200, error = 12\n"},
        {"rx map 255", &nictest::dma_model::fail_create, 2 + SF_NTXDESC + 255, "sf0: unable to create rx DMA map 255, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is a pointer to member, so this arms one failure in the shared DMA model
        // before the attach runs.
        dma.*c.counter = c.n;
        make_board();
        attach_root("sf");
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        expect_attach_undone("sf0");
        next_case();
    }
    make_board();
    // Has to follow make_board, which prepares the function that attach is handed.
    pa.pa_intrpin = 0;
    attach_root("sf");
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: unable to map interrupt\n"));
    expect_attach_undone("sf0");
    next_case();
    make_board();
    nictest::bar().fails = true;
    attach_root("sf");
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: unable to map device registers\n"));
    EXPECT_EQ(line_handlers[board_irq], nullptr);
}

TEST_F(sf_attach_path, reset_that_never_completes_is_reported_after_a_bounded_wait) {
    chip.reset_reads = -1;
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("sf0: reset failed to complete\n"));
    EXPECT_EQ(chip.fr(SF_PciDeviceConfig), 0u) << "the bit written back to 0";
    // Drops the delays that attach has already run up, so that the sum below belongs to this
    // single sf_reset call: 1000 + 10000 + 1000 = 12000 microseconds.
    miitest::delay_reset();
    sf_reset(sc);
    EXPECT_EQ(miitest::delayed_usec(), 1000u + 1000u * 10 + 1000u) << "MAC reset, 1000 polls, settling";
}

TEST_F(sf_attach_path, mii_reads_that_never_become_valid_or_read_all_ones_give_zero) {
    attach();
    EXPECT_EQ(sf_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0x0022);
    // An address where no PHY answers reads as all ones. The driver turns that into 0, so a caller
    // cannot take 0xffff for a real identifier.
    EXPECT_EQ(sf_mii_readreg(&sc->sc_dev, 9, MII_PHYIDR1), 0) << "0xffff";
    chip.mii_never_valid = true;
    miitest::delay_reset();
    EXPECT_EQ(sf_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0);
    // The wait for a valid read is bounded: the driver gives up after 1000 microseconds in all and
    // returns 0 instead of hanging.
    EXPECT_EQ(miitest::delayed_usec(), 1000u);
    chip.mii_never_valid = false;
    sf_mii_writereg(&sc->sc_dev, 1, MII_ANAR, 0x01e1);
    EXPECT_EQ(phys.phys[1]->regs[MII_ANAR], 0x01e1);
    chip.mii_write_busy = true;
    // Cleared because the next check compares the whole console text, not a part of it.
    hosted::console_clear();
    sf_mii_writereg(&sc->sc_dev, 1, MII_ANAR, 0x01e1);
    EXPECT_EQ(hosted::console_text(), "sf0: MII write timed out\n");
}

TEST_F(sf_attach_path, duplex_sets_the_mac_and_its_gap) {
    attach();
    // Full duplex comes first, so the half duplex pass also proves that the bit set before is
    // taken out again.
    for (bool fdx : {true, false}) {
        chip.macconfig_writes.clear();
        sc->sc_mii.mii_media_active = IFM_ETHER | IFM_100_TX | (fdx ? IFM_FDX : 0);
        sf_mii_statchg(&sc->sc_dev);
        uint32_t want = fdx ? uint32_t(MC1_FullDuplex) : 0u;
        // An assertion rather than an expectation, because the lines below index the recorded
        // writes. The first write must already carry the new duplex bit, before the reset begins.
        ASSERT_EQ(chip.macconfig_writes.size(), 3u) << "the shadow, then the MAC reset pair";
        EXPECT_EQ(chip.macconfig_writes[0] & MC1_FullDuplex, want);
        EXPECT_TRUE(chip.macconfig_writes[1] & MC1_SoftRst);
        EXPECT_EQ(chip.gen[SF_BkToBkIPG], fdx ? 0x15u : 0x11u);
    }
}

using sf_init_path = sf_fixture;

TEST_F(sf_init_path, init_programs_the_rings_and_starts_the_chip) {
    attach_running();
    EXPECT_EQ(chip.fr(SF_TxDescQueueHighAddr), SF_CDADDR(sc, SF_CDTXDOFF(0)));
    EXPECT_EQ(chip.fr(SF_TxCompletionQueueCtrl), SF_CDADDR(sc, SF_CDTXCOFF(0)));
    EXPECT_EQ(chip.fr(SF_RxDescQueue1LowAddress), SF_CDADDR(sc, SF_CDRXDOFF(0)));
    EXPECT_EQ(chip.fr(SF_RxCompletionQueue1Ctrl), SF_CDADDR(sc, SF_CDRXCOFF(0)) | 0x30);
    EXPECT_EQ(chip.fr(SF_TransmitFrameCSR), 10u);
    // The transmit threshold sits in the top byte: 10 << 24 with 0x430 gives 0x0a000430. It is the
    // same 10 that the frame control register holds, and the two have to agree.
    EXPECT_EQ(chip.fr(SF_TxDescQueueCtrl), 0x430u | 10u << 24);
    EXPECT_EQ(chip.fr(SF_RxDescQueue1Ctrl), 0x08000000u);
    // The producer starts on the ring's last descriptor, so the first buffer handed back moves it
    // to (255 + 1) modulo 256 = 0.
    EXPECT_EQ(chip.fr(SF_RxDescQueue1Ptrs), 255u);
    EXPECT_EQ(chip.fr(SF_RxDmaCtrl), 0x604u);
    EXPECT_EQ(chip.fr(SF_InterruptEn), 0x08083101u);
    EXPECT_EQ(chip.fr(SF_PciDeviceConfig), 0x802100u);
    EXPECT_EQ(chip.fr(SF_GeneralEthernetCtrl), 0x0fu);
    // The first and last descriptors are checked, which catches a fill loop that starts late or
    // stops early. Each holds its buffer's bus address with bit 0 set.
    for (int i : {0, 255}) EXPECT_EQ(cd()->scd_rxbufdescs[i], sc->sc_rxsoft[i].ds_dmamap->dm_segs[0].ds_addr | 1);
    EXPECT_EQ(cd()->scd_txcomp[1023], 0x80000000u);
    EXPECT_EQ(cd()->scd_rxcomp[1023].rcd_word0, 0x40000000u);
    EXPECT_EQ(chip.gen[SF_STATS_BASE + 4 * 32], 0u);
    EXPECT_TRUE(callout_pending(&sc->sc_mii_callout));
}

// ifconfig down and up: stop keeps the receive buffers unless told to drop them.
TEST_F(sf_init_path, down_and_up_keep_or_free_the_buffers) {
    attach_running();
    send(packet({100}));
    stop(0);
    EXPECT_EQ(chip.fr(SF_InterruptEn), 0u);
    EXPECT_EQ(chip.fr(SF_GeneralEthernetCtrl), 0u);
    // Every receive buffer counts as two live allocations, so a full ring is twice SF_NRXDESC; the
    // frame still waiting to be sent must be gone from the count.
    EXPECT_EQ(nettest::live_count(), size_t(2 * SF_NRXDESC));
    ASSERT_EQ(init(), 0);
    stop(1);
    EXPECT_EQ(nettest::live_count(), 0u);
    // With two allocations for each buffer, buffer 0 uses the first and second, and the third,
    // which fails, belongs to buffer 1. That is why the message names buffer 1; error 55 is
    // ENOBUFS. Buffer 0 must then be freed again, as the live count of 0 below checks.
    nettest::fail_nowait(3);
    EXPECT_EQ(init(), ENOBUFS);
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("sf0: unable to allocate or map rx buffer 1, error = 55\nsf0: interface not running\n"));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(nettest::live_count(), 0u);
}

using sf_filter = sf_fixture;

// Decision: pass-all-multicast and the all-multicast flag go when promiscuity or a range no
// longer needs them; the filter returns to perfect and hash mode.
TEST_F(sf_filter, decision_filter_after_promiscuous_or_a_range_returns_to_hash_mode) {
    attach_running();
    nictest::add_group(&sc->sc_ethercom, {1, 0, 0x5e, 0, 0, 1});
    // The steps build on each other, and each starts from the filter state the last one left. The
    // range comes at the end because its group stays in the list until free_groups.
    struct {
        const char* name;
        bool promisc, range;
        uint32_t ctl;
        bool allmulti;
    } steps[] = {
        {"hash", false, false, RAFC_PassBroadcast | RAFC_PerfectFilter | RAFC_HashFilter, false},
        {"promiscuous", true, false, RAFC_PassBroadcast | RAFC_PromiscuousMode | RAFC_PassMulticast, true},
        {"back from promiscuous", false, false, RAFC_PassBroadcast | RAFC_PerfectFilter | RAFC_HashFilter, false},
        {"a range", false, true, RAFC_PassBroadcast | RAFC_PerfectFilter | RAFC_PassMulticast, true},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.promisc) if_flags_set(ifp, IFF_PROMISC);
        else if_flags_clear(ifp, IFF_PROMISC);
        // Low and high addresses differ, 2 to 8, so this entry is a range and not a single group.
        // The driver does not hash it but passes all multicast.
        if (s.range) nictest::add_group(&sc->sc_ethercom, {1, 0, 0x5e, 0, 0, 2}, {1, 0, 0x5e, 0, 0, 8});
        // ENETRESET from the common ioctl code means that the group list changed and the hardware
        // filter must be set again. The driver does that and reports 0 to its caller.
        ether().ioctl_result = ENETRESET;
        ifreq ifr{};
        EXPECT_EQ(sf_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
        // Compared as a whole, so a mode bit left over from the step before fails the check as
        // well.
        EXPECT_EQ(chip.fr(SF_RxAddressFilteringCtl), s.ctl);
        EXPECT_EQ((if_flags_of(ifp) & IFF_ALLMULTI) != 0, s.allmulti);
    }
    nictest::free_groups(&sc->sc_ethercom);
    ifreq ifr{};
    // Emptying the list does not touch the chip; this call has to take away the pass-all-multicast
    // mode that the range left behind.
    EXPECT_EQ(sf_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    EXPECT_EQ(chip.fr(SF_RxAddressFilteringCtl), RAFC_PassBroadcast | RAFC_PerfectFilter) << "no groups: no hash";
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
}

// The station address in perfect entry 0; a group's hash bit: word crc >> 27, bit
// (crc >> 23) & 0xf.
TEST_F(sf_filter, perfect_entry_and_hash_bits) {
    attach_running();
    // The address is stored in three 16-bit parts, four bytes apart, with its last two bytes
    // first: 34:56, then 00:12, then 52:54.
    EXPECT_EQ(chip.gen[SF_PERFECT_BASE + 0], 0x3456u);
    EXPECT_EQ(chip.gen[SF_PERFECT_BASE + 4], 0x0012u);
    EXPECT_EQ(chip.gen[SF_PERFECT_BASE + 8], 0x5254u);
    const std::array<uint8_t, 6> g = {0x33, 0x33, 0, 0, 0, 1};
    nictest::add_group(&sc->sc_ethercom, {0x33, 0x33, 0, 0, 0, 1});
    {
        spl_guard s(IPL_NET);
        sf_set_filter(sc);
    }
    uint32_t crc = ether_crc32_be(g.data(), 6);
    // The top nine bits of the CRC choose the place: five for one of 32 entries spaced 16 bytes
    // apart, four for the bit inside it. A CRC of 0x80800000, for example, gives entry 16, at
    // offset 256, and bit 1.
    EXPECT_EQ(chip.gen[SF_HASH_BASE + (crc >> 27) * 16], 1u << ((crc >> 23) & 0xf));
    int set = 0;
    // Steps through all 512 bytes of the table in 4-byte words, so a stray write between two
    // entries is counted too.
    for (int i = 0; i < 128; ++i) set += chip.gen[SF_HASH_BASE + 4u * i] != 0;
    EXPECT_EQ(set, 1);
    nictest::free_groups(&sc->sc_ethercom);
}

TEST_F(sf_filter, statistics_are_read_cleared_and_counted) {
    attach_running();
    // Counter i holds i + 1, so the sums below tell which counters were added: output errors of 10
    // + 11 + 14 = 35 come from counters 9, 10 and 13.
    for (int i = 0; i < SF_NSTATS; ++i) chip.gen[SF_STATS_BASE + 4u * i] = uint32_t(i + 1);
    {
        spl_guard s(IPL_NET);
        sf_stats_update(sc);
    }
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 2u + 3);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 10u + 11 + 14);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 15u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 16u + 17 + 22 + 23 + 24 + 32);
    // Reading must also clear: a counter left standing would be added to the interface totals
    // again at the next update.
    for (int i = 0; i < SF_NSTATS; ++i) EXPECT_EQ(chip.gen[SF_STATS_BASE + 4u * i], 0u) << i;
}

}  // namespace
}  // namespace sftest
