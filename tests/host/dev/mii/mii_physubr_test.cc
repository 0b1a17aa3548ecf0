// The common PHY routines: fixed media, the media list, autonegotiation and its waits, the
// link watchdog, bounded resets, the generic status decode and reports to the NIC.
#include "tests/host/dev/mii/mii_fixture.h"

#include "tests/host/support/fibers.h"

#include "core/callout.h"

namespace miitest {
namespace {

// 0x7800 holds the four abilities 100 full, 100 half, 10 full and 10 half; 0x0008 is the ability
// to autonegotiate and 0x0001 the extended register set.
constexpr uint16_t BMSR_10_100 = 0x7809;
constexpr uint16_t UNKNOWN_ID1 = 0x1234, UNKNOWN_ID2 = 0x5670;

class physubr : public mii_fixture {
protected:
    // One generic PHY at address 0 (instance 0), attached.
    mii_softc* one_phy(uint16_t bmsr = BMSR_10_100, int flags = 0) {
        // The order matters: mii_attach needs the NIC as parent and probes the bus at once, so the
        // PHY model must already be there. The failure is an EXPECT with a null return because
        // gtest's ASSERT macros work only in functions returning void.
        make_nic();
        phy = &bus.add(0, UNKNOWN_ID1, UNKNOWN_ID2, bmsr);
        attach(-1, -1, flags);
        EXPECT_EQ(phys().size(), 1u);
        return phys().empty() ? nullptr : phys()[0];
    }
    phy_model* phy = nullptr;
};

TEST_F(physubr, fixed_media_program_anar_then_bmcr) {
    // The ANAR values are the 802.3 selector 0x0001 plus one ability bit: 0x0100 for 100 full,
    // 0x0080 for 100 half, 0x0040 for 10 full, 0x0020 for 10 half. In BMCR, 0x2000 selects 100
    // Mbit/s, 0x0100 full duplex and 0x0400 isolation, so 100 full gives 0x2100.
    struct { uint32_t media; std::vector<std::pair<int, uint16_t>> writes; } cases[] = {
        {IFM_ETHER | IFM_100_TX | IFM_FDX, {{MII_ANAR, 0x0101}, {MII_BMCR, 0x2100}}},
        {IFM_ETHER | IFM_100_TX, {{MII_ANAR, 0x0081}, {MII_BMCR, 0x2000}}},
        {IFM_ETHER | IFM_10_T | IFM_FDX, {{MII_ANAR, 0x0041}, {MII_BMCR, 0x0100}}},
        {IFM_ETHER | IFM_10_T, {{MII_ANAR, 0x0021}, {MII_BMCR, 0x0000}}},
        {IFM_ETHER | IFM_NONE, {{MII_ANAR, 0x0001}, {MII_BMCR, 0x0400}}},
        {IFM_ETHER | IFM_AUTO, {}},        // BMCR already has autonegotiation on
    };
    mii_softc* sc = one_phy();
    for (const auto& c : cases) {
        select(c.media);
        if (ifm_subtype(c.media) == IFM_AUTO) phy->regs[MII_BMCR] = BMCR_AUTOEN;
        phy->writes.clear();
        mii_phy_setmedia(sc);
        EXPECT_EQ(phy->writes, c.writes) << std::hex << c.media;
    }
    // Auto with autonegotiation off starts it: advertisement from the abilities, then restart.
    phy->regs[MII_BMCR] = 0;
    phy->aneg_reads = 3;
    select(IFM_ETHER | IFM_AUTO);
    phy->writes.clear();
    mii_phy_setmedia(sc);
    ASSERT_GE(phy->writes.size(), 2u);
    // The abilities of BMSR sit six bits above their places in ANAR: 0x7809 >> 6 is 0x01e0, and
    // the selector makes it 0x01e1. The BMCR value 0x1200 is autonegotiation enable 0x1000 plus
    // restart 0x0200.
    EXPECT_EQ(phy->writes[0], std::make_pair(int(MII_ANAR), uint16_t(0x01e1)));
    EXPECT_EQ(phy->writes[1], std::make_pair(int(MII_BMCR), uint16_t(0x1200)));
}

TEST_F(physubr, loopback_and_master_options) {
    mii_softc* sc = one_phy();
    // The third argument is the index of the setting to program, here 1 for 10BASE-T half duplex.
    // That setting leaves BMCR at 0, so the loopback option alone yields 0x4000.
    ifmedia_add(&mii.mii_media, IFM_ETHER | IFM_10_T | IFM_LOOP, 1, nullptr);
    select(IFM_ETHER | IFM_10_T | IFM_LOOP);
    phy->writes.clear();
    mii_phy_setmedia(sc);
    EXPECT_EQ(phy->writes.back(), std::make_pair(int(MII_BMCR), uint16_t(0x4000)));

    // A fixed entry whose data word indexes no setting programs nothing.
    ifmedia_add(&mii.mii_media, IFM_ETHER | IFM_10_5, 42, nullptr);
    select(IFM_ETHER | IFM_10_5);
    phy->writes.clear();
    mii_phy_setmedia(sc);
    EXPECT_TRUE(phy->writes.empty());

    // Index 4 is a valid 100BASE-TX setting, so it is the master option that causes the panic:
    // master and slave roles exist only for 1000BASE-T.
    ifmedia_add(&mii.mii_media, IFM_ETHER | IFM_100_TX | IFM_ETH_MASTER, 4, nullptr);
    select(IFM_ETHER | IFM_100_TX | IFM_ETH_MASTER);
    EXPECT_EQ(hosted::expect_panic([&] { mii_phy_setmedia(sc); }), "mii_phy_setmedia: MASTER on wrong media");
}

TEST_F(physubr, gigabit_abilities_add_1000baseT_and_raise_the_tick_limit) {
    make_nic();
    // BMSR_EXTSTAT announces the extended status register, which is where the gigabit abilities
    // are read.
    phy_model& p = bus.add(0, UNKNOWN_ID1, UNKNOWN_ID2, BMSR_10_100 | BMSR_EXTSTAT);
    // The power-on copy gets the same value, so that the abilities are still there after a reset
    // of the model.
    p.regs[MII_EXTSR] = p.power_on[MII_EXTSR] = EXTSR_1000TFDX | EXTSR_1000THDX;
    size_t start = hosted::console_text().size();
    attach();
    ASSERT_EQ(phys().size(), 1u);
    mii_softc* sc = phys()[0];
    EXPECT_NE(console_since(start).find("100baseTX-FDX, 1000baseT, 1000baseT-FDX, auto\n"), std::string::npos);
    EXPECT_EQ(sc->mii_anegticks, MII_ANEGTICKS_GIGE);
    EXPECT_TRUE(sc->mii_flags & MII_PHYF_GTCR);
    EXPECT_TRUE(mii.mii_media.ifm_mask & IFM_ETH_MASTER);

    // The entry must carry the master bit itself, because select compares the whole word and does
    // not apply ifm_mask.
    ifmedia_add(&mii.mii_media, IFM_ETHER | IFM_1000_T | IFM_FDX | IFM_ETH_MASTER, 9, nullptr);
    select(IFM_ETHER | IFM_1000_T | IFM_FDX | IFM_ETH_MASTER);
    p.writes.clear();
    mii_phy_setmedia(sc);
    // ANAR holds only the selector since no 10/100 mode is offered, and 0x0040 in BMCR is the
    // gigabit speed bit. 0x1a00 is manual master/slave configuration 0x1000, the master role
    // 0x0800 and the offer of 1000BASE-T full duplex 0x0200.
    std::vector<std::pair<int, uint16_t>> want = {{MII_ANAR, 0x0001}, {MII_BMCR, 0x0040}, {MII_100T2CR, 0x1a00}};
    EXPECT_EQ(p.writes, want);
}

TEST_F(physubr, the_none_entry_and_no_media_present) {
    one_phy();
    EXPECT_EQ(media_words().front(), IFM_ETHER | IFM_NONE);
    // The six are none, the four 10/100 modes and auto.
    EXPECT_EQ(media_words().size(), 6u);

    SetUp();
    bus.phys.clear();
    // A PHY that must not be isolated gets no "none" entry, since selecting that entry means
    // isolating it; the list then starts with 10BASE-T.
    one_phy(BMSR_10_100, MII_PHYF_NOISOLATE);
    EXPECT_EQ(media_words().front(), IFM_ETHER | IFM_10_T);

    SetUp();
    bus.phys.clear();
    size_t start = hosted::console_text().size();
    // The extended status bit lies within the bits that the probe accepts, so the PHY attaches. It
    // offers neither a 10/100 nor a gigabit mode, which leaves the media list empty.
    one_phy(BMSR_EXTSTAT);                 // a PHY with no media ability of its own
    EXPECT_NE(console_since(start).find("ukphy0: no media present\n"), std::string::npos);
    EXPECT_TRUE(media_words().empty());
}

TEST_F(physubr, the_watchdog_restarts_autonegotiation_after_five_link_down_ticks) {
    mii_softc* sc = one_phy();
    select(IFM_ETHER | IFM_AUTO);
    int resets = phy->resets;
    // The count goes up by one for each tick without link. The PHY must not be reset before the
    // fifth, or a negotiation still under way would be cut short.
    for (int t = 1; t <= 4; ++t) {
        EXPECT_EQ(mii_phy_tick(sc), MII_JUSTRETURN) << t;
        EXPECT_EQ(phy->resets, resets) << t;
    }
    // A tick with the link up neither counts nor clears the count.
    phy->set_link(true);
    // Returning 0 instead of MII_JUSTRETURN lets the service routine go on to read the status. The
    // count stays at 4, so the next tick without link is the fifth.
    EXPECT_EQ(mii_phy_tick(sc), 0);
    EXPECT_EQ(sc->mii_ticks, 4);
    phy->set_link(false);
    phy->writes.clear();
    // At the fifth tick the PHY is reset, the count returns to 0 and autonegotiation starts
    // without waiting, which leaves the pending flag set.
    EXPECT_EQ(mii_phy_tick(sc), MII_JUSTRETURN);
    EXPECT_EQ(phy->resets, resets + 1);
    EXPECT_EQ(sc->mii_ticks, 0);
    EXPECT_EQ(phy->writes.back(), std::make_pair(int(MII_BMCR), uint16_t(0x1200)));
    EXPECT_TRUE(sc->mii_flags & MII_PHYF_AUTOPENDING);
    // Taking the PHY down has to cancel both the flag and the callout; a callout left armed would
    // poll the PHY later.
    mii_phy_down(sc);
    EXPECT_FALSE(sc->mii_flags & MII_PHYF_AUTOPENDING);
    EXPECT_FALSE(callout_pending(&sc->mii_nway_ch));

    // Through the service command: ticks 1-4 report nothing.
    int calls = bus.statchg_calls;
    // The restart put the count back to 0, so four more ticks stay below the limit whatever the
    // test did before.
    for (int t = 0; t < 4; ++t) mii_periodic_tick(&mii);
    EXPECT_EQ(bus.statchg_calls, calls);
    // Manual media are not watched; a down interface is not either.
    select(IFM_ETHER | IFM_10_T);
    // The two results differ: with manual media the caller still refreshes the status, while with
    // the interface down the tick ends there.
    EXPECT_EQ(mii_phy_tick(sc), 0);
    if_flags_clear(&ifp, IFF_UP);
    EXPECT_EQ(mii_phy_tick(sc), MII_JUSTRETURN);
}

TEST_F(physubr, an_unwaited_autonegotiation_arms_one_callout_that_polls_status) {
    mii_softc* sc = one_phy();
    select(IFM_ETHER | IFM_AUTO);
    phy->aneg_reads = 2;
    phy->writes.clear();
    EXPECT_EQ(mii_phy_autonegotiate(sc, 0), MII_JUSTRETURN);
    // The second call finds MII_PHYF_AUTOPENDING set and returns without touching a register, so a
    // negotiation in progress is not restarted.
    EXPECT_EQ(mii_phy_autonegotiate(sc, 0), MII_JUSTRETURN);
    EXPECT_EQ(phy->writes.size(), 2u);     // ANAR and BMCR once: the second asked for nothing
    int calls = bus.statchg_calls;
    // Half a second of clock ticks makes the callout due. It clears the pending flag and polls the
    // status, which gives the one extra report to the NIC.
    hosted::clock_tick(hz / 2);
    EXPECT_FALSE(sc->mii_flags & MII_PHYF_AUTOPENDING);
    EXPECT_EQ(bus.statchg_calls, calls + 1);
    EXPECT_TRUE(mii.mii_media_status & IFM_AVALID);
}

TEST_F(physubr, a_sleeping_autonegotiation_wait_polls_status_when_it_ends) {
    mii_softc* sc = one_phy(BMSR_10_100, MII_PHYF_AUTOSLEEP);
    select(IFM_ETHER | IFM_AUTO);
    hosted::fibers_reset();
    int r = 0;
    // With MII_PHYF_AUTOSLEEP the call blocks its caller, so it runs on a fiber while the test
    // itself stays free to look at the sleeper and wake it.
    hosted::fiber_id f = hosted::fiber_spawn(10, [&] { r = mii_phy_autonegotiate(sc, 0); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), &sc->mii_flags);
    EXPECT_EQ(hosted::fiber_wmesg(f), "miiaut");
    EXPECT_EQ(hosted::fiber_timeout_ticks(f), hz / 2);
    EXPECT_TRUE(sc->mii_flags & MII_PHYF_AUTOPENDING);
    // The sleeper finishes the negotiation itself, so no callout may be armed as well; otherwise
    // the status would be polled twice.
    EXPECT_FALSE(callout_pending(&sc->mii_nway_ch));
    int calls = bus.statchg_calls;
    // Nothing wakes the channel; the sleep ends by its timeout. The second fibers_run lets the
    // call finish its status poll and store its result in r.
    EXPECT_TRUE(hosted::fiber_timeout(f));
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(r, MII_JUSTRETURN);
    EXPECT_FALSE(sc->mii_flags & MII_PHYF_AUTOPENDING);
    EXPECT_EQ(bus.statchg_calls, calls + 1);
    hosted::fibers_reset();
}

TEST_F(physubr, waits_on_a_phy_are_bounded_and_end_with_a_message) {
    mii_softc* sc = one_phy();
    // Autonegotiation that never completes: 500 polls 1 ms apart, then EIO.
    phy->aneg_reads = -1;
    // Attaching may have added to the delay total, so it is cleared to count only the wait under
    // test: 500 polls of 1000 microseconds make 500000.
    delay_reset();
    size_t start = hosted::console_text().size();
    EXPECT_EQ(mii_phy_autonegotiate(sc, 1), EIO);
    EXPECT_EQ(delayed_usec(), 500000u);
    EXPECT_EQ(console_since(start), "ukphy0: autonegotiation timed out\n");

    // A reset bit that never clears: 100 polls, then ETIMEDOUT.
    phy->reset_reads = -1;
    delay_reset();
    start = hosted::console_text().size();
    // The same arithmetic holds for the reset: 100 polls of 1000 microseconds make 100000.
    EXPECT_EQ(mii_phy_reset_wait(sc), ETIMEDOUT);
    EXPECT_EQ(delayed_usec(), 100000u);
    EXPECT_EQ(console_since(start), "ukphy0: reset timed out\n");
    // An isolated instance is isolated without writing the stuck reset bit back.
    sc->mii_inst = 1;
    phy->writes.clear();
    (void)mii_phy_reset_wait(sc);
    ASSERT_EQ(phy->writes.size(), 2u);
    // 0x8400 is reset 0x8000 plus isolate 0x0400, so the PHY of a nonzero instance is isolated
    // from the start. BMCR still reads back with the reset bit set after the timeout, and writing
    // it back unmasked would start another reset.
    EXPECT_EQ(phy->writes[0].second, 0x8400);
    EXPECT_FALSE(phy->writes[1].second & BMCR_RESET);
    EXPECT_TRUE(phy->writes[1].second & BMCR_ISO);
    sc->mii_inst = 0;
}

TEST_F(physubr, generic_status_decode) {
    // With autonegotiation on, the medium is the best mode found in both anar and anlpar: 0x01e1 &
    // 0x0041 leaves 0x0041, whose ability bit is 10 full duplex, while 0x01e1 & 0x0001 leaves only
    // the selector and gives none. Link and medium are decided apart, so a PHY with link can
    // report none, and one without link can still report a negotiated mode.
    struct c {
        const char* name;
        uint16_t bmcr, anar, anlpar;
        bool link, done;
        uint32_t status, active;
    } cases[] = {
        {"isolated", 0x1400, 0x01e1, 0x01e1, true, true, 0, IFM_ETHER | IFM_NONE},
        {"10 full duplex", 0x1000, 0x01e1, 0x0041, true, true, IFM_AVALID | IFM_ACTIVE, IFM_ETHER | IFM_10_T | IFM_FDX},
        {"nothing common", 0x1000, 0x01e1, 0x0001, true, true, IFM_AVALID | IFM_ACTIVE, IFM_ETHER | IFM_NONE},
        {"100 full wins", 0x1000, 0x01e1, 0x01e1, false, true, IFM_AVALID, IFM_ETHER | IFM_100_TX | IFM_FDX},
        {"not complete", 0x1000, 0x01e1, 0x01e1, true, false, IFM_AVALID | IFM_ACTIVE, IFM_ETHER | IFM_NONE},
        {"loopback", 0x5000, 0x01e1, 0x0081, true, true, IFM_AVALID | IFM_ACTIVE, IFM_ETHER | IFM_LOOP | IFM_100_TX},
        {"manual", 0x2000, 0x01e1, 0x01e1, true, true, IFM_AVALID | IFM_ACTIVE, IFM_ETHER | IFM_100_TX},
    };
    mii_softc* sc = one_phy();
    // The "manual" row turns autonegotiation off, so its expected medium comes from this selection
    // and not from the two advertisements.
    select(IFM_ETHER | IFM_100_TX);
    for (const auto& k : cases) {
        phy->regs[MII_BMCR] = k.bmcr;
        phy->regs[MII_ANAR] = k.anar;
        phy->regs[MII_ANLPAR] = k.anlpar;
        phy->link = k.link;
        phy->aneg_done = k.done;
        phy->aneg_left = -1;
        ukphy_status(sc);
        EXPECT_EQ(mii.mii_media_status, k.status) << k.name;
        EXPECT_EQ(mii.mii_media_active, k.active) << k.name;
    }
    // A link lost and back since the last poll: the second BMSR read shows it up.
    phy->regs[MII_BMCR] = 0x2000;
    // The link bit of BMSR latches low: after a loss, one read returns the old failure and only
    // the next one shows the present state. A single read would report this link as down.
    phy->set_link(false);
    phy->set_link(true);
    ukphy_status(sc);
    EXPECT_TRUE(mii.mii_media_status & IFM_ACTIVE);
}

TEST_F(physubr, reports_reach_the_nic_and_the_routing_socket_only_on_change) {
    mii_softc* sc = one_phy();
    select(IFM_ETHER | IFM_AUTO);
    phy->link = true;
    phy->regs[MII_ANLPAR] = 0x01e1;
    mii_poll_status(&mii);
    // Two paths are counted. The NIC's callback runs when the PHY's status or medium changes, the
    // routing message only when link state or speed changes. Both partners offer 0x01e1, so the
    // speed is 100 Mbit/s.
    EXPECT_EQ(bus.statchg_calls, 1);
    EXPECT_EQ(ifmsgs(), 1);
    EXPECT_EQ(ifp.if_data.ifi_link_state, LINK_STATE_UP);
    EXPECT_EQ(ifp.if_data.ifi_baudrate, 100000000u);
    mii_poll_status(&mii);
    EXPECT_EQ(bus.statchg_calls, 1);       // nothing changed
    EXPECT_EQ(mii_media_change(&mii), 0);  // a media change always reports
    EXPECT_EQ(bus.statchg_calls, 2);
    EXPECT_EQ(ifmsgs(), 1);                // but link and speed stayed
    phy->set_link(false);
    // Losing the link changes the status and the link state, so this poll produces the second
    // routing message. IFM_AVALID stays, as the status is still known.
    mii_poll_status(&mii);
    EXPECT_EQ(ifp.if_data.ifi_link_state, LINK_STATE_DOWN);
    EXPECT_EQ(ifmsgs(), 2);
    EXPECT_EQ(sc->mii_media_status, IFM_AVALID);
}

TEST_F(physubr, generic_activate_and_detach) {
    mii_softc* sc = one_phy();
    EXPECT_EQ(mii_phy_generic_activate(&sc->mii_dev, DVACT_ACTIVATE), EOPNOTSUPP);
    EXPECT_EQ(mii_phy_generic_activate(&sc->mii_dev, DVACT_DEACTIVATE), 0);
    (void)mii_phy_autonegotiate(sc, 0);
    EXPECT_TRUE(callout_pending(&sc->mii_nway_ch));
    // The auto timeout of a deactivated PHY touches nothing.
    sc->mii_dev.dev_flags &= ~DVF_ACTIVE;
    int calls = bus.statchg_calls;
    hosted::clock_tick(hz);
    EXPECT_EQ(bus.statchg_calls, calls);
    sc->mii_dev.dev_flags |= DVF_ACTIVE;
    (void)mii_phy_autonegotiate(sc, 0);
    // -1 for both address and offset means every PHY of the bus; its media entries go with it.
    mii_detach(&mii, -1, -1);
    EXPECT_TRUE(media_words().empty());
}

}  // namespace
}  // namespace miitest
