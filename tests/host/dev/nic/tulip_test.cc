// The tlp core's set-up side over the 21x4x register model: the per-chip values, reset,
// what init programs, stop, the ioctl, the power, shutdown and activate hooks, and detach.
#include "tests/host/dev/nic/tlp_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if.h"

namespace tlptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tlp_setup = tlp_fixture;

// Calls the tlp core's entry points and compares what they leave in the softc, the register model,
// the DMA counters and the console text. Most cases run attach() for a board and then bring_up()
// to get the interface running, and from there work on the fixture's sc, ifp and chip. The cases
// that loop over boards end each pass with next_case(), so that the next attach() starts afresh.
// The hand-made Xircom record stays outside sc, so its case has to detach it itself.
TEST_F(tlp_setup, attach_finds_the_address_the_phy_and_sets_the_interface_up) {
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0 (root): DECchip 21142 Ethernet, pass 0.0\n"
                                                  "tlp0: interrupting at irq 11\n"
                                                  "tlp0: Ethernet address 52:54:00:12:34:56\n"
                                                  "ukphy0 at tlp0 phy 1: Generic IEEE 802.3u media interface\n"));
    EXPECT_THAT(hosted::console_text(), Not(HasSubstr("tlp0: 10base"))) << "no media line of its own";
    EXPECT_EQ(sc->sc_flags & (TULIPF_ATTACHED | TULIPF_ENABLED | TULIPF_HAS_MII),
              TULIPF_ATTACHED | TULIPF_ENABLED | TULIPF_HAS_MII);
    EXPECT_EQ(sc->sc_mediasw, &tlp_2114x_isv_mediasw);
    EXPECT_EQ(sc->sc_tick, tlp_mii_tick);
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, uint32_t(IFM_ETHER | IFM_AUTO));
    // One map for the control data, one for each transmit job and one for each receive slot. All
    // are made at attach, so init and stop only load and unload them.
    EXPECT_EQ(dma.maps_live, 1 + TULIP_TXQUEUELEN + TULIP_NRXDESC);
    EXPECT_EQ(dma.mem_live, 1);
    // An exact comparison, not a mask test: attach must leave both IFF_UP and IFF_RUNNING clear,
    // since nothing has been started yet.
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    EXPECT_EQ(sc->sc_ethercom.ec_capabilities, uint32_t(ETHERCAP_VLAN_MTU));
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_NE(sc->sc_sdhook, nullptr);
    EXPECT_NE(sc->sc_powerhook, nullptr);
    EXPECT_EQ(chip.resets, 1);
}

// Attaches one board of each kind and checks the values picked for it, then runs the receive ring
// past its end to show that the chosen descriptor layout works and is not just stored.
TEST_F(tlp_setup, each_chip_type_gets_its_values) {
    struct {
        kind k;
        const tlp_txthresh_tab* txth;
        int txthresh;
        void (*filter)(tlp_softc*);
        void (*statchg)(device*);
        void (*preinit)(tlp_softc*);
        // Chooses between two ways of closing a ring: TDCTL_CH in every descriptor when true,
        // TDCTL_ER in the last one alone when false.
        bool chained;
        int segs;
        uint32_t flags;
    } cases[] = {
        {kind::dec21040, tlp_10_txthresh_tab, 0, tlp_filter_setup, tlp_mii_statchg, nullptr, false, 16, 0},
        {kind::dec21142, tlp_10_100_txthresh_tab, 0, tlp_filter_setup, tlp_mii_statchg, tlp_2114x_preinit, false, 16, 0},
        {kind::pnic, tlp_10_100_txthresh_tab, 4, tlp_filter_setup, tlp_pnic_nway_statchg, tlp_pnic_preinit, false, 16, 0},
        {kind::winbond, tlp_10_100_txthresh_tab, 0, tlp_winb_filter_setup, tlp_winb_mii_statchg, nullptr, true, 16,
         TULIPF_IC_FS},
        {kind::dm9102, tlp_dm9102_txthresh_tab, 3, tlp_filter_setup, tlp_dm9102_mii_statchg, tlp_dm9102_preinit, true, 1, 0},
        {kind::al981, tlp_10_100_txthresh_tab, 0, tlp_al981_filter_setup, tlp_mii_statchg, nullptr, false, 16, 0},
        {kind::pmac, tlp_10_100_txthresh_tab, 0, tlp_filter_setup, tlp_2114x_nway_statchg, tlp_2114x_preinit, false, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.k));
        attach(preset(c.k));
        EXPECT_EQ(sc->sc_txth, c.txth);
        EXPECT_EQ(sc->sc_txthresh, c.txthresh);
        EXPECT_EQ(sc->sc_filter_setup, c.filter);
        EXPECT_EQ(sc->sc_statchg, c.statchg);
        EXPECT_EQ(sc->sc_preinit, c.preinit);
        // One of the two fields is always zero. That lets the ring checks below OR them together
        // without asking which layout the chip uses.
        EXPECT_EQ(sc->sc_tdctl_ch, c.chained ? uint32_t(TDCTL_CH) : 0u);
        EXPECT_EQ(sc->sc_tdctl_er, c.chained ? 0u : uint32_t(TDCTL_ER));
        EXPECT_EQ(sc->sc_ntxsegs, c.segs);
        EXPECT_EQ(sc->sc_flags & TULIPF_IC_FS, c.flags);
        bring_up();
        // The rings as init leaves them: every fourth word the next descriptor's address.
        const tlp_control_data* cd = sc->sc_control_data;
        // Slot 0 must point at slot 1, and slot 63 back at slot 0, as (63 + 1) % 64 is 0. The link
        // is filled in for unchained chips too; only the control bits differ.
        for (int i = 0; i < TULIP_NRXDESC; ++i) {
            EXPECT_EQ(cd->tcd_rxdescs[i].td_bufaddr2, TULIP_CDRXADDR(sc, (i + 1) % TULIP_NRXDESC));
            EXPECT_EQ(cd->tcd_rxdescs[i].td_ctl, TULIP_RXBUFLEN | sc->sc_tdctl_ch | (i == 63 ? sc->sc_tdctl_er : 0));
        }
        EXPECT_EQ(cd->tcd_txdescs[TULIP_NTXDESC - 1].td_bufaddr2, TULIP_CDTXADDR(sc, 0));
        // The last transmit descriptor shows whichever bit applies: TDCTL_CH on a chained chip,
        // TDCTL_ER on the others.
        EXPECT_EQ(cd->tcd_txdescs[TULIP_NTXDESC - 1].td_ctl & (TDCTL_CH | TDCTL_ER), sc->sc_tdctl_ch | sc->sc_tdctl_er);
        EXPECT_EQ(chip.inten, c.k == kind::winbond ? 0x1a1e7u : 0x1a3efu);
        // Frames keep landing once the receive ring has gone round.
        std::vector<uint8_t> f = frame(60);
        // The first six bytes are the destination. With the board's own address there the frame is
        // plain unicast and needs neither promiscuous mode nor a multicast entry.
        memcpy(f.data(), board_address, 6);
        // With 64 slots this makes 67 frames. The last three fit only if the driver has refilled
        // slots 0 to 2 and handed them back to the chip.
        for (int i = 0; i < TULIP_NRXDESC + 3; ++i) deliver(f);
        EXPECT_EQ(ether().input.size(), size_t(TULIP_NRXDESC + 3));
        next_case();
    }
}

// Checks what sets this part apart: the driver has to clear the reset bit itself, and every frame
// must fit one descriptor. It also follows a record through detach and looks for leftovers.
TEST_F(tlp_setup, the_xircom_part_resets_by_hand_sends_one_segment_and_detaches) {
    // No front end names the part: a record made as one would.
    auto record = std::make_unique<tlp_softc>();
    tlp_softc* s = record.get();
    strlcpy(s->sc_dev.dev_name, "tlp9", sizeof s->sc_dev.dev_name);
    s->sc_dev.dev_flags = DVF_ACTIVE;
    s->sc_st = I386_BUS_SPACE_IO;
    s->sc_sh = chip.base;
    s->sc_dmat = &dma.tag;
    s->sc_chip = TULIP_CHIP_X3201_3;
    s->sc_regshift = 3;
    s->sc_flags = TULIPF_ENABLED;
    s->sc_mediasw = &tlp_sio_mii_mediasw;
    // A bus without PHYs. The probe finds nothing, which is why the current media below is
    // IFM_NONE and not autoselect.
    phys = miitest::mii_bus_model{};
    {
        // Attach runs as it does during boot configuration. The flag is cleared again before init,
        // which belongs to normal running.
        cold = 1;
        tlp_attach(s, board_address);
        cold = 0;
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp9: Ethernet address 52:54:00:12:34:56\n"));
    // The whole list is compared, so attach may write the bus mode twice and no more: the reset
    // bit set, then zero to take it away.
    EXPECT_EQ(chip.writes_to(TLP_CSR_BUSMODE), (std::vector<uint32_t>{BUSMODE_SWR, 0}));
    EXPECT_EQ(s->sc_ntxsegs, 1);
    EXPECT_EQ(s->sc_mii.mii_media.ifm_cur->ifm_media, uint32_t(IFM_ETHER | IFM_NONE));
    ifnet* i = tlp_ifp(s);
    if_flags_set(i, IFF_UP);
    {
        // Init is entered at network interrupt level. The block ends the guard before tlp_detach()
        // is called.
        spl_guard g(IPL_NET);
        ASSERT_EQ(tlp_init(i), 0);
    }
    ASSERT_FALSE(chip.setups.empty());
    // With one segment per frame, the setup frame's only descriptor must be marked both first and
    // last.
    EXPECT_EQ(chip.setups.back().ctl & (TDCTL_Tx_FS | TDCTL_Tx_LS), TDCTL_Tx_FS | TDCTL_Tx_LS);
    // Detach has to undo everything while the record still exists, because it is freed when the
    // test returns. The zero counts show that no map, memory or load is left, and the lookup that
    // the interface is off the list.
    EXPECT_EQ(tlp_detach(s), 0);
    EXPECT_EQ(dma.maps_live, 0);
    EXPECT_EQ(dma.mem_live, 0);
    EXPECT_EQ(dma.loads_live, 0);
    EXPECT_EQ(ifunit("tlp9"), nullptr);
}

TEST_F(tlp_setup, a_reset_that_never_ends_is_reported_and_attach_goes_on) {
    chip.reset_reads = -1;
    // The delay count runs on across calls, so the time spent in attach is the difference from
    // this reading. It must reach at least 10000 + 1000 = 11000 microseconds, showing that the
    // driver waited before giving up.
    uint64_t waited = miitest::delayed_usec();
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: reset failed to complete\n"));
    EXPECT_TRUE(sc->sc_flags & TULIPF_ATTACHED);
    EXPECT_GE(miitest::delayed_usec() - waited, 10000u + 1000u);
}

// Each row pairs a cache line size and the bus's read-command permissions with the one bus mode
// value init must write. A size of 0 falls back to 8 longwords, and the DM9102 row stays 0
// whatever the bus offers.
TEST_F(tlp_setup, init_sets_the_bus_mode_for_the_chip_and_the_bus) {
    struct {
        kind k;
        uint8_t cacheline;
        uint32_t pa_flags;
        uint32_t busmode;
    } cases[] = {
        {kind::dec21142, 16, PCI_FLAGS_MRL_OKAY | PCI_FLAGS_MRM_OKAY, BUSMODE_BAR | BUSMODE_RLE | BUSMODE_RME | BUSMODE_CAL_16LW},
        {kind::dec21142, 32, 0, BUSMODE_BAR | BUSMODE_CAL_32LW},
        {kind::dec21142, 0, PCI_FLAGS_MRM_OKAY, BUSMODE_BAR | BUSMODE_RME | BUSMODE_CAL_8LW},
        {kind::pnic, 8, 0, BUSMODE_BAR | BUSMODE_PNIC_MBO | BUSMODE_CAL_8LW | BUSMODE_PBL_16},
        {kind::pmac, 16, PCI_FLAGS_MRL_OKAY, BUSMODE_BAR | BUSMODE_CAL_16LW},   // an MX98715A reads no lines
        {kind::winbond, 32, PCI_FLAGS_MRL_OKAY, BUSMODE_BAR | BUSMODE_CAL_32LW},
        {kind::dm9102, 16, PCI_FLAGS_MRL_OKAY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busmode);
        tlp_board b = preset(c.k);
        // The row's flags are added to those of the preset board, so a 0 in the table means
        // nothing extra and takes no preset flag away.
        b.pa_flags |= c.pa_flags;
        attach(b);
        // The bus's cache line size comes from configuration register 0x0c.
        sc->sc_cacheline = c.cacheline;
        // Init composes the bus mode from sc_cacheline, so the value has to be replaced after
        // attach and before this call.
        bring_up();
        EXPECT_EQ(chip.busmode, c.busmode);
        next_case();
    }
}

TEST_F(tlp_setup, init_programs_the_lists_and_masks_and_starts_only_with_the_media) {
    attach();
    bring_up();
    // Status bits are cleared by writing ones. The first write must therefore cover the whole
    // register, or an event from before init could raise an interrupt afterwards.
    EXPECT_EQ(chip.writes_to(TLP_CSR_STATUS).front(), 0xffffffffu);
    EXPECT_EQ(chip.csr[TLP_CSR_TXLIST], TULIP_CDTXADDR(sc, 0));
    EXPECT_EQ(chip.csr[TLP_CSR_RXLIST], TULIP_CDRXADDR(sc, 0));
    EXPECT_EQ(chip.rx_polls, 1);
    EXPECT_EQ(sc->sc_rxint_mask, STATUS_RI | STATUS_RU | STATUS_RWT);
    EXPECT_EQ(sc->sc_txint_mask, STATUS_TI | STATUS_TJT | STATUS_UNF);
    // The start bits are in every operation mode the media set writes.
    EXPECT_EQ(chip.opmode & (OPMODE_ST | OPMODE_SR | OPMODE_MBO | OPMODE_PS), OPMODE_ST | OPMODE_SR | OPMODE_MBO | OPMODE_PS);
    EXPECT_TRUE(callout_pending(&sc->sc_tick_callout));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
}

TEST_F(tlp_setup, init_without_clusters_fails_and_gives_them_back) {
    attach();
    size_t before = nettest::live_count();
    // Each slot takes two allocations, an mbuf and then its cluster. Slots 0 to 9 use up 20, so
    // the 21st is the first one for slot 10, the number in the console message.
    nettest::fail_nowait(2 * 10 + 1);      // the eleventh slot's mbuf
    if_flags_set(ifp, IFF_UP);
    EXPECT_EQ(init(), ENOBUFS);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: unable to allocate or map rx buffer 10, error = 55\n"
                                                  "tlp0: interface not running\n"));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    // The ten slots filled before the failure must be emptied too. Comparing with the earlier
    // count catches a leaked cluster that the null pointers below would not show.
    EXPECT_EQ(nettest::live_count(), before);
    for (const tlp_rxslot& r : sc->sc_rxsoft) EXPECT_EQ(r.rxs_mbuf, nullptr);
}

TEST_F(tlp_setup, stop_halts_the_chip_and_frees_what_the_ring_held) {
    attach();
    bring_up();
    // Holding the transmitter keeps both packets on the driver's dirty queue, so stop() has
    // something to free.
    chip.hold_tx = true;
    send(packet({60}));
    send(packet({60}));
    size_t ring = nettest::live_count();
    stop(0);
    EXPECT_EQ(chip.inten, 0u);
    EXPECT_EQ(chip.opmode, 0u);
    EXPECT_EQ(chip.csr[TLP_CSR_RXLIST], 0u);
    EXPECT_EQ(chip.csr[TLP_CSR_TXLIST], 0u);
    EXPECT_TRUE(sc->sc_txdirtyq.empty());
    EXPECT_LT(nettest::live_count(), ring) << "the queued packets were freed";
    EXPECT_NE(sc->sc_rxsoft[0].rxs_mbuf, nullptr) << "receive buffers stay without disable";
    EXPECT_FALSE(if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE));
    EXPECT_FALSE(callout_pending(&sc->sc_tick_callout));
    // The second stop passes the disable argument, which also drains the receive slots. It runs on
    // an interface that is already stopped, so stop must bear being repeated.
    stop(1);
    for (const tlp_rxslot& r : sc->sc_rxsoft) EXPECT_EQ(r.rxs_mbuf, nullptr);
    EXPECT_EQ(dma.loads_live, 1) << "only the control data stays loaded";
}

// Media requests must be answered from the media list, and other requests go on to the Ethernet
// layer, whose result comes back unchanged. A successful one must also restart output.
TEST_F(tlp_setup, the_ioctl_passes_media_requests_and_starts_queued_packets) {
    attach();
    bring_up();
    ifmediareq r{};
    EXPECT_EQ(tlp_ioctl(ifp, SIOCGIFMEDIA, &r), 0);
    EXPECT_EQ(uint32_t(r.ifm_current), uint32_t(IFM_ETHER | IFM_AUTO));
    EXPECT_TRUE(ether().ioctls.empty()) << "media requests are not Ethernet requests";
    chip.hold_tx = true;
    {
        spl_guard s(IPL_NET);
        // Goes straight onto the send queue without calling start, so the frame counted in
        // chip.sent can only have been moved by the ioctl.
        IF_ENQUEUE(&ifp->if_snd, packet({60}));
    }
    chip.hold_tx = false;
    ether().ioctl_result = 0;
    EXPECT_EQ(tlp_ioctl(ifp, SIOCSIFMTU, nullptr), 0);
    EXPECT_EQ(ether().ioctls, (std::vector<uint32_t>{SIOCSIFMTU}));
    EXPECT_EQ(chip.sent.size(), 1u) << "the queue was pushed out";
    ether().ioctl_result = EINVAL;
    EXPECT_EQ(tlp_ioctl(ifp, SIOCSIFMTU, nullptr), EINVAL);
}

TEST_F(tlp_setup, power_shutdown_and_activate_hooks) {
    attach();
    bring_up();
    tlp_power(PWR_SUSPEND, sc);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    tlp_power(PWR_RESUME, sc);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING) << "an interface that is up comes back";
    intr();
    tlp_power(PWR_STANDBY, sc);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING) << "other events do nothing";
    // With the interface marked down, resume must not run init: suspend and resume bring back what
    // was wanted up and nothing else.
    if_flags_clear(ifp, IFF_UP);
    tlp_power(PWR_SUSPEND, sc);
    tlp_power(PWR_RESUME, sc);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);

    if_flags_set(ifp, IFF_UP);
    bring_up();
    // Shutdown stops with disable, so the receive buffers go as well and the chip is left with no
    // memory to write into.
    tlp_shutdown(sc);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    for (const tlp_rxslot& r : sc->sc_rxsoft) EXPECT_EQ(r.rxs_mbuf, nullptr);

    EXPECT_EQ(tlp_activate(&sc->sc_dev, DVACT_ACTIVATE), EOPNOTSUPP);
    EXPECT_EQ(tlp_activate(&sc->sc_dev, DVACT_DEACTIVATE), 0);
}

}  // namespace
}  // namespace tlptest
