// The wm driver's media over the i8254x register model: the fibre link followed through
// STATUS, interrupts and the tick, and the copper PHY reached through MDIC or bit-banged
// pins.
#include "tests/host/dev/nic/wm_fixture.h"

#include "arch/i386/intr.h"

namespace wmtest {
namespace {

using miitest::delayed_usec;

// Gives the COLD field as a plain number. The tests expect 0x200 at full duplex and 0x40 at half
// duplex.
uint32_t collision_distance(uint32_t tctl) { return (tctl & TCTL_COLD_MASK) >> TCTL_COLD_SHIFT; }

// Attaches a fibre board without a PHY but leaves init to the tests, because init reads the link
// and they have to set STATUS or the signal first. The driver's media status and tick functions
// are called directly, so a test decides when a tick happens.
class wm_fibre : public wm_fixture {
protected:
    void SetUp() override {
        wm_fixture::SetUp();
        wm_board b;
        b.product = 0x1011;                // i82545EM 1000BASE-X
        b.status = STATUS_TBIMODE;
        b.phy = false;
        attach(b);
        hosted::console_clear();
    }
    ifmediareq status() {
        ifmediareq r{};
        wm_tbi_mediastatus(ifp, &r);
        return r;
    }
    void tick() { wm_tick(sc); }
};

TEST_F(wm_fibre, no_signal_reports_no_medium_without_waiting_for_a_link) {
    // Has to be off before init, which looks at the signal to decide whether waiting for a link
    // makes sense.
    chip.signal = false;
    uint64_t before = delayed_usec();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(delayed_usec() - before, 10000u + 10000u) << "the reset and the TXCW settling only";
    EXPECT_EQ(sc->sc_tbi_linkup, 0);
    EXPECT_EQ(chip.reg(WMREG_CTRL) & CTRL_SWDPIN(0), 0u) << "link LED lit";
    // Auto advertises both duplexes, with both pause bits for the flow control in CTRL.
    EXPECT_EQ(chip.reg(WMREG_TXCW), TXCW_ANE | TXCW_FD | TXCW_HD | TXCW_SYM_PAUSE | TXCW_ASYM_PAUSE);
    ifmediareq r = status();
    // Valid without active: the driver knows the state of the link, and the state is that there is
    // none.
    EXPECT_EQ(r.ifm_status, int32_t(IFM_AVALID));
    EXPECT_EQ(r.ifm_active, int32_t(IFM_ETHER | IFM_NONE));
    // 0xdd is the mask of a copper board. The extra 0x400 is the receive-configuration cause,
    // which tells a fibre board that the partner is negotiating.
    EXPECT_EQ(chip.ims, 0x4ddu);
}

TEST_F(wm_fibre, link_duplex_sets_collision_distance_led_and_status) {
    struct {
        uint32_t status;
        uint32_t distance;
        uint32_t active;
    } cases[] = {
        {STATUS_TBIMODE | STATUS_LU | STATUS_FD, 0x200, IFM_ETHER | IFM_1000_SX | IFM_FDX},
        {STATUS_TBIMODE | STATUS_LU, 0x40, IFM_ETHER | IFM_1000_SX},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.distance);
        // STATUS is set before init, which waits for the link, finds LU at once and takes the
        // duplex from the FD bit.
        chip.reg(WMREG_STATUS) = c.status;
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(sc->sc_tbi_linkup, 1);
        EXPECT_EQ(collision_distance(chip.reg(WMREG_TCTL)), c.distance);
        EXPECT_TRUE(chip.reg(WMREG_CTRL) & CTRL_SWDPIN(0));
        // The medium reported must come from the same link state: without STATUS_FD the active
        // word has no IFM_FDX.
        ifmediareq r = status();
        EXPECT_EQ(r.ifm_status, int32_t(IFM_AVALID | IFM_ACTIVE));
        EXPECT_EQ(r.ifm_active, int32_t(c.active));
    }
}

TEST_F(wm_fibre, signal_without_link_gives_up_after_a_bounded_wait) {
    uint64_t before = delayed_usec();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(sc->sc_tbi_linkup, 0);
    // The fixed part is the reset and the TXCW settling, 20000 us. The wait adds 50 polls of 10000
    // us, so init returns after 520000 us. It still succeeds, since a cable may be plugged in
    // later.
    EXPECT_EQ(delayed_usec() - before, 10000u + 10000u + 50u * 10000);
}

TEST_F(wm_fibre, chosen_medium_is_advertised) {
    chip.reg(WMREG_STATUS) = STATUS_TBIMODE | STATUS_LU | STATUS_FD;
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    ifreq ifr{};
    // The media word shares the request's union with ifru_metric, so setting that member sets the
    // medium.
    ifr.ifru_metric = int32_t(IFM_ETHER | IFM_1000_SX | IFM_FDX);
    EXPECT_EQ(wm_ioctl(ifp, SIOCSIFMEDIA, &ifr), 0);
    // A fixed duplex narrows what is advertised to that one duplex bit. Negotiation stays on and
    // the pause bits stay, because flow control is chosen separately.
    EXPECT_EQ(chip.reg(WMREG_TXCW), TXCW_ANE | TXCW_FD | TXCW_SYM_PAUSE | TXCW_ASYM_PAUSE);
    ifr.ifru_metric = int32_t(IFM_ETHER | IFM_1000_SX);
    EXPECT_EQ(wm_ioctl(ifp, SIOCSIFMEDIA, &ifr), 0);
    EXPECT_EQ(chip.reg(WMREG_TXCW), TXCW_ANE | TXCW_HD | TXCW_SYM_PAUSE | TXCW_ASYM_PAUSE);
}

TEST_F(wm_fibre, link_change_is_read_again_one_to_two_ticks_later) {
    chip.reg(WMREG_STATUS) = STATUS_TBIMODE | STATUS_LU | STATUS_FD;
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(sc->sc_tbi_linkup, 1);

    // The link drops: the interrupt sees it at once.
    chip.reg(WMREG_STATUS) = STATUS_TBIMODE;
    chip.raise(ICR_LSC);
    intr();
    EXPECT_EQ(sc->sc_tbi_linkup, 0);
    // The counter starts at 2 because the next tick may come at any moment after the interrupt.
    // Starting at 1 could mean almost no delay.
    EXPECT_EQ(sc->sc_tbi_anstate, 2);
    EXPECT_EQ(chip.reg(WMREG_CTRL) & CTRL_SWDPIN(0), 0u);

    // It comes back at half duplex while the partner negotiates; the tick reads it.
    chip.reg(WMREG_STATUS) = STATUS_TBIMODE | STATUS_LU;
    chip.raise(ICR_RXCFG);
    intr();
    // The new interrupt does not read the link as up although STATUS already says so. It sets the
    // delay again, so STATUS is read after the partner's negotiation has had time to settle.
    EXPECT_EQ(sc->sc_tbi_anstate, 2);
    tick();
    // The first tick just counts from 2 to 1. The second reaches 0 and reads STATUS.
    EXPECT_EQ(sc->sc_tbi_linkup, 0);
    EXPECT_EQ(sc->sc_tbi_anstate, 1);
    tick();
    EXPECT_EQ(sc->sc_tbi_linkup, 1);
    EXPECT_EQ(sc->sc_tbi_anstate, 0);
    EXPECT_EQ(collision_distance(chip.reg(WMREG_TCTL)), 0x40u);
    EXPECT_TRUE(chip.reg(WMREG_CTRL) & CTRL_SWDPIN(0));
    // Nothing more to do until the next change.
    uint32_t ctrl_writes = 0;
    // Updating the link LED writes CTRL, so an unchanged count of CTRL writes shows that the idle
    // tick did not handle the link again.
    for (const auto& w : hosted::port_writes()) ctrl_writes += w.port == wm_model::base + WMREG_CTRL;
    tick();
    uint32_t after = 0;
    for (const auto& w : hosted::port_writes()) after += w.port == wm_model::base + WMREG_CTRL;
    EXPECT_EQ(after, ctrl_writes);
}

// ---- Copper.

class wm_copper : public wm_fixture {
protected:
    void SetUp() override {
        wm_fixture::SetUp();
        attach();
        hosted::console_clear();
    }
};

TEST_F(wm_copper, mdic_reads_floating_bus_errors_and_timeouts_as_zero) {
    EXPECT_EQ(wm_gmii_mdic_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0x0141);
    // With no PHY at the address nothing drives the data line and the bits read as ones. The
    // reader turns that into 0, so that a caller looking for a PHY does not take 0xffff for an ID.
    EXPECT_EQ(wm_gmii_mdic_readreg(&sc->sc_dev, 5, MII_PHYIDR1), 0) << "no PHY answers 0xffff";
    chip.mdic_error = true;
    EXPECT_EQ(wm_gmii_mdic_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0);
    wm_gmii_mdic_writereg(&sc->sc_dev, 1, MII_BMCR, 0);
    // The whole text is compared: the failed read before it printed nothing, and only the write
    // reported its error.
    EXPECT_EQ(hosted::console_text(), "wm0: MDIC write error: phy 1 reg 0\n");
    chip.mdic_error = false;
    chip.mdic_never_ready = true;
    hosted::console_clear();
    uint64_t before = delayed_usec();
    EXPECT_EQ(wm_gmii_mdic_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0);
    // 100 polls of 10 us. On a timeout, unlike on an error, both directions print a message.
    EXPECT_EQ(delayed_usec() - before, 100u * 10);
    wm_gmii_mdic_writereg(&sc->sc_dev, 1, MII_BMCR, 0);
    EXPECT_EQ(hosted::console_text(), "wm0: MDIC read timed out: phy 1 reg 2\n"
                                      "wm0: MDIC write timed out: phy 1 reg 0\n");
}

TEST_F(wm_copper, collision_distance_follows_the_phy_duplex) {
    ASSERT_EQ(init(), 0);
    // The medium is set directly in the MII state, and the status callback is then called by hand,
    // so the test does not depend on the PHY model negotiating.
    sc->sc_mii.mii_media_active = IFM_ETHER | IFM_100_TX;
    wm_gmii_statchg(&sc->sc_dev);
    EXPECT_EQ(collision_distance(chip.reg(WMREG_TCTL)), 0x40u);
    sc->sc_mii.mii_media_active = IFM_ETHER | IFM_1000_T | IFM_FDX;
    wm_gmii_statchg(&sc->sc_dev);
    EXPECT_EQ(collision_distance(chip.reg(WMREG_TCTL)), 0x200u);
    // The distance is one field in a register that also holds the transmit enable bit, so the
    // update has to preserve the others.
    EXPECT_TRUE(chip.reg(WMREG_TCTL) & TCTL_EN);
}

TEST_F(wm_copper, media_change_reaches_the_phy_only_when_up) {
    // Init stops the PHYs (the MII layer's down command) and then asks for the medium.
    ASSERT_EQ(init(), 0);
    // Counted after init, which talks to the PHY itself. While IFF_UP is clear the call returns 0
    // without touching the PHY. The same call reaches it once the flag is set.
    size_t accesses = phys.log.size();
    EXPECT_EQ(wm_gmii_mediachange(ifp), 0);
    EXPECT_EQ(phys.log.size(), accesses);
    if_flags_set(ifp, IFF_UP);
    EXPECT_EQ(wm_gmii_mediachange(ifp), 0);
    EXPECT_GT(phys.log.size(), accesses);
    ifmediareq r{};
    wm_gmii_mediastatus(ifp, &r);
    EXPECT_TRUE(r.ifm_status & IFM_AVALID);
}

using wm_i82543 = wm_fixture;

TEST_F(wm_i82543, phy_is_found_through_the_bit_banged_pins) {
    miitest::bitbang_bus_model bus(0x3000, CTRL_SWDPIN(2), CTRL_SWDPIN(2), CTRL_SWDPIN(3), CTRL_SWDPIO(2));
    bus.bus = &phys;
    // The bus model has to be in place before attach, since the driver looks for its PHYs there.
    bus.attach();
    chip.bitbang_port = 0x3000;
    wm_board b;
    b.product = 0x1004;                    // i82543GC copper
    attach(b);
    EXPECT_THAT(hosted::console_text(),
                ::testing::HasSubstr("ukphy0 at wm0 phy 1: Generic IEEE 802.3u media interface\n"));
    EXPECT_EQ(wm_gmii_bitbang_readreg(&sc->sc_dev, 1, MII_PHYIDR2), 0x0c20);
    wm_gmii_bitbang_writereg(&sc->sc_dev, 1, MII_ANAR, 0x01e1);
    EXPECT_EQ(phys.phys[1]->writes.back(), (std::pair<int, uint16_t>{MII_ANAR, 0x01e1}));
    // The bit-banged read passes the floating bus through as 0xffff, where the MDIC read gives 0.
    EXPECT_EQ(wm_gmii_bitbang_readreg(&sc->sc_dev, 7, MII_PHYIDR1), 0xffff) << "no PHY at 7";
    // The bus model is local to the test body, while the chip model belongs to the fixture and
    // outlives it. Clearing the port cuts the tie between them.
    chip.bitbang_port = 0;
}

using wm_no_phy = wm_fixture;

TEST_F(wm_no_phy, copper_board_without_a_phy_offers_no_medium) {
    wm_board b;
    b.phy = false;
    attach(b);
    EXPECT_EQ(sc->sc_mii.mii_phys.first, nullptr);
    // The media list must have a current entry even without a PHY, because init asks for the
    // current medium. A single "none" entry serves for that.
    ASSERT_NE(sc->sc_mii.mii_media.ifm_cur, nullptr);
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE);
    ASSERT_EQ(init(), 0);
}

// The log holds every port write of the test in order. Passing its size from before a step as
// `from` limits the result to what that step wrote.
std::vector<uint32_t> writes_to(uint32_t reg, size_t from = 0) {
    std::vector<uint32_t> v;
    const auto& w = hosted::port_writes();
    for (size_t i = from; i < w.size(); ++i)
        if (w[i].port == wm_model::base + reg) v.push_back(w[i].value);
    return v;
}

TEST_F(wm_copper, phy_reset_per_chip_generation) {
    size_t from = hosted::port_writes().size();
    uint64_t before = delayed_usec();
    wm_gmii_phy_reset(sc);
    // The reset is a pulse: the bit is set on top of the saved CTRL value, and the saved value is
    // then written back. The waits around it add up to 40000 us.
    EXPECT_EQ(writes_to(WMREG_CTRL, from), (std::vector<uint32_t>{sc->sc_ctrl | CTRL_PHY_RESET, sc->sc_ctrl}));
    EXPECT_EQ(delayed_usec() - before, 40000u);

    // Changes the type of an already attached board, to take the other branch of the reset
    // function without a new attach.
    sc->sc_type = WM_T_82543;
    chip.reg(WMREG_CTRL_EXT) = 0x00440d0f;
    from = hosted::port_writes().size();
    wm_gmii_phy_reset(sc);
    // The starting 0x00440d0f loses its 0x0d00 bits in the first write. Bit 0x00040000 then goes
    // high, low and high again, which is the reset pulse. The bits 0x0040000f stay as they were
    // throughout.
    EXPECT_EQ(writes_to(WMREG_CTRL_EXT, from), (std::vector<uint32_t>{0x0044000f, 0x0040000f, 0x0044000f}));
    EXPECT_TRUE(writes_to(WMREG_CTRL, from).empty());
}

// The bits the host drove on MDIO at each rising MDC edge of CTRL writes since `from`.
std::string mdio_bits(size_t from) {
    std::string bits;
    uint32_t last = 0;
    for (uint32_t v : writes_to(WMREG_CTRL, from)) {
        // The data line counts at the moment the clock pin goes from 0 to 1. Since `last` starts
        // at 0, a first write with the clock already high counts as an edge.
        bool rising = (v & CTRL_SWDPIN(3)) && !(last & CTRL_SWDPIN(3));
        // Bits are taken while the data pin is an output. During a read the host releases the pin
        // after the register number, so the PHY's answer is not part of the string.
        if (rising && (v & CTRL_SWDPIO(2))) bits += (v & CTRL_SWDPIN(2)) ? '1' : '0';
        last = v;
    }
    return bits;
}

TEST_F(wm_copper, i82543_bit_bangs_management_frames_on_two_pins) {
    const std::string preamble(32, '1');
    size_t from = hosted::port_writes().size();
    // Nothing drives the data line back: the read answers all ones.
    EXPECT_EQ(wm_gmii_bitbang_readreg(&sc->sc_dev, 3, 17), 0xffff);
    // After 32 ones come start 01, opcode 10 for a read, PHY 3 as 00011 and register 17 as 10001.
    // The host drives 46 bits and then lets go of the line.
    EXPECT_EQ(mdio_bits(from), preamble + "0110" + "00011" + "10001");
    from = hosted::port_writes().size();
    wm_gmii_bitbang_writereg(&sc->sc_dev, 3, 17, 0xa5c3);
    // A write has opcode 01 and goes on with the turnaround 10 and the data, highest bit first:
    // 0xa5c3 is 1010 0101 1100 0011. That makes 64 bits, all driven by the host.
    EXPECT_EQ(mdio_bits(from), preamble + "0101" + "00011" + "10001" + "10" + "1010010111000011");
    // The clock and data lines are outputs while the host sends, and data is an input while
    // the PHY answers.
    for (uint32_t v : writes_to(WMREG_CTRL, from)) EXPECT_TRUE(v & CTRL_SWDPIO(3));
}

}  // namespace
}  // namespace wmtest
