// The ThunderLAN, 3c90x and RTL8150L internal PHYs and the generic PHY.
#include "tests/host/dev/mii/mii_fixture.h"

#include "dev/nic/tl.h"

namespace {
// Runs the PHY drivers against the register models and checks which driver claims a PHY, which
// media it offers and how it follows link, ticks and negotiation. A test makes a NIC of a given
// name, adds PHYs with chosen identifiers and only then attaches, since attaching is what probes
// the bus. It then issues media changes, ticks and status polls and compares mii_data, the model's
// registers or the console text. The board flags reach the ThunderLAN PHY driver through the
// function defined below, so they too must be set before attaching.
int board_media_flags = 0;
}  // namespace

// The ThunderLAN driver's answer for the board under test.
int tl_phy_media_flags(device*) { return board_media_flags; }

namespace miitest {
namespace {

// Both duplex modes at 100 and at 10 Mbit/s (0x7800), able to autonegotiate (0x0008), with
// extended registers (0x0001).
constexpr uint16_t BMSR_10_100 = 0x7809;
constexpr uint32_t E = IFM_ETHER;
// The identifiers join as 0x4000 << 6 | 0x5010 >> 10 = 0x100014, and reversing the bits within
// each byte gives 0x080028. The model is bits 4 to 9 of the second word, here 1.
constexpr uint16_t TL_ID1 = 0x4000, TL_ID2 = 0x5010;   // OUI 0x080028, model 1

using special = mii_fixture;

TEST_F(special, the_3c90x_phy_is_claimed_by_a_zero_identifier_on_an_ex_nic_only) {
    // The fourth case has the zeros but the wrong NIC. The last has the right NIC but no zero:
    // 0x5671 holds model 0x27.
    struct { const char* nic; uint16_t id1, id2; const char* want; } cases[] = {
        {"ex", 0, 0, "exphy"},
        {"ex", 0, 0x0010, "exphy"},        // model 1 with OUI 0: one zero is enough
        {"ex", 0x2000, 0x5c00, "nsphy"},   // OUI non-zero and model 0: exphy matches too, nsphy
        {"nic", 0, 0, "ukphy"},
        {"ex", 0x1234, 0x5671, "ukphy"},
    };
    for (const auto& c : cases) {
        // Run by hand so that each case starts afresh. The framework's own calls surround the
        // loop, so SetUp and TearDown must each bear two calls in a row.
        SetUp();
        bus.phys.clear();
        make_nic(c.nic);
        bus.add(24, c.id1, c.id2, BMSR_10_100);
        attach();
        ASSERT_EQ(phys().size(), 1u) << c.want;
        EXPECT_EQ(driver_of(phys()[0]), c.want) << c.nic << " " << std::hex << c.id1 << " " << c.id2;
        TearDown();
    }
}

TEST_F(special, exphy_instance_0_is_never_isolated_and_resets_to_auto_100_full) {
    make_nic("ex");
    phy_model& p = bus.add(24, 0, 0, BMSR_10_100);
    size_t start = hosted::console_text().size();
    attach();
    mii_softc* sc = phys()[0];
    EXPECT_EQ(sc->mii_inst, 0);
    EXPECT_TRUE(sc->mii_flags & MII_PHYF_NOISOLATE);
    // Autonegotiation 0x1000, 100 Mbit/s 0x2000 and full duplex 0x0100.
    EXPECT_EQ(p.regs[MII_BMCR], 0x3100);
    EXPECT_EQ(console_since(start), "exphy0 at ex0 phy 24: 3Com internal media interface\n"
                                    "exphy0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n");
    EXPECT_EQ(media_words().front(), E | IFM_10_T);   // no "none" entry
}

TEST_F(special, an_ignored_instance_answers_every_command_with_0) {
    make_nic("ex");
    bus.add(1, 0, 0, BMSR_10_100);
    phy_model& second = bus.add(24, 0, 0, BMSR_10_100);
    size_t start = hosted::console_text().size();
    attach();
    ASSERT_EQ(phys().size(), 2u);
    EXPECT_NE(console_since(start).find("exphy1: ignoring this PHY, non-zero instance\n"), std::string::npos);
    EXPECT_EQ(second.resets, 0);
    select(E | IFM_AUTO);
    // Emptied after the selection, so the check below covers only the change, tick, poll and stop.
    second.writes.clear();
    EXPECT_EQ(mii_media_change(&mii), 0);
    mii_periodic_tick(&mii);
    mii_poll_status(&mii);
    mii_stop_all(&mii);
    EXPECT_TRUE(second.writes.empty());
    for (uint32_t w : media_words()) EXPECT_EQ(ifm_instance(w), 0);
}

TEST_F(special, urlphy_reads_link_and_speed_from_the_host_chip) {
    make_nic("url");
    phy_model& p = bus.add(0, 0, 0, BMSR_10_100);
    // The model's own link stays false, so an active status below can only come from this vendor
    // register.
    p.vendor[MII_URLPHY_MSR] = URLPHY_MSR_LINK | URLPHY_MSR_SPEED_100 | URLPHY_MSR_DUPLEX;
    attach();
    ASSERT_EQ(phys().size(), 1u);
    mii_softc* sc = phys()[0];
    EXPECT_EQ(driver_of(sc), "urlphy");
    EXPECT_EQ(sc->mii_flags & (MII_PHYF_NOISOLATE | MII_PHYF_NOLOOP), MII_PHYF_NOISOLATE | MII_PHYF_NOLOOP);
    EXPECT_EQ(sc->mii_anegticks, 10);
    select(E | IFM_AUTO);
    mii_poll_status(&mii);
    EXPECT_EQ(mii.mii_media_status, IFM_AVALID | IFM_ACTIVE);
    EXPECT_EQ(mii.mii_media_active, E | IFM_100_TX | IFM_FDX);

    // Ten link-down ticks restart autonegotiation.
    p.vendor[MII_URLPHY_MSR] = 0;
    int resets = p.resets;
    // With mii_anegticks at 10, nine ticks must leave the reset count alone and the tenth must add
    // one.
    for (int t = 0; t < 9; ++t) mii_periodic_tick(&mii);
    EXPECT_EQ(p.resets, resets);
    mii_periodic_tick(&mii);
    EXPECT_EQ(p.resets, resets + 1);
    EXPECT_TRUE(sc->mii_flags & MII_PHYF_AUTOPENDING);
    mii_stop_all(&mii);

    // The debug switch traces entries and the link.
    urlphy_debug = 1;
    size_t start = hosted::console_text().size();
    mii_poll_status(&mii);
    urlphy_debug = 0;
    EXPECT_EQ(console_since(start), "urlphy0: urlphy_service: enter\n"
                                    "urlphy0: urlphy_status: enter\n"
                                    "urlphy0: urlphy_status: link down\n");
}

class tlphy_test : public mii_fixture {
protected:
    // Returns the console text printed while attaching. The PHY count is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    std::string attach_tl(int flags) {
        board_media_flags = flags;
        make_nic("tl");
        phy = &bus.add(0, TL_ID1, TL_ID2, 0x1809);   // 10BASE-T half and full, autonegotiation
        size_t start = hosted::console_text().size();
        attach();
        EXPECT_EQ(phys().size(), 1u);
        return console_since(start);
    }
    phy_model* phy = nullptr;
};

TEST_F(tlphy_test, board_media_flags_shape_the_media_line) {
    // 0x1 adds 10base2 and 0x2 adds 10base5, while 0x4 takes away the 10baseT entries and auto. So
    // 0x5 leaves 10base2 alone, and 0x4 by itself leaves nothing.
    struct { int flags; const char* line; } cases[] = {
        {0x1, "tlphy0: 10base2, 10baseT, 10baseT-FDX, auto\n"},
        {0x2, "tlphy0: 10base5, 10baseT, 10baseT-FDX, auto\n"},
        {0x5, "tlphy0: 10base2\n"},
        {0x4, "tlphy0: no media present\n"},
        {0x0, "tlphy0: 10baseT, 10baseT-FDX, auto\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        bus.phys.clear();
        std::string out = attach_tl(c.flags);
        // The first console line announces the PHY; the media line follows its newline.
        EXPECT_EQ(out.substr(out.find('\n') + 1), c.line) << c.flags;
        TearDown();
    }
}

TEST_F(tlphy_test, negotiated_10_full_duplex_is_fixed_in_bmcr) {
    attach_tl(0);
    phy->regs[MII_ANER] = ANER_LPAN;
    // The partner offers 10BASE-T full duplex (0x0040) with the CSMA selector (0x0001).
    phy->regs[MII_ANLPAR] = 0x0041;
    phy->link = true;
    phy->regs[MII_BMCR] = 0;               // autonegotiation off: the media change starts it
    select(E | IFM_AUTO);
    EXPECT_EQ(mii_media_change(&mii), 0);
    // Only the full-duplex bit remains: the negotiated result is written as a fixed mode, with
    // autonegotiation and 100 Mbit/s off.
    EXPECT_EQ(phy->regs[MII_BMCR], 0x0100);
    mii_poll_status(&mii);
    EXPECT_EQ(mii.mii_media_active, E | IFM_10_T | IFM_FDX);
    EXPECT_EQ(mii.mii_media_status, IFM_AVALID | IFM_ACTIVE);

    // A negotiation that never ends turns autonegotiation off.
    phy->regs[MII_BMCR] = 0;
    phy->aneg_reads = -1;
    EXPECT_EQ(mii_media_change(&mii), 0);
    EXPECT_EQ(phy->regs[MII_BMCR], 0);
}

TEST_F(tlphy_test, the_aui_port_reports_its_medium_or_complains) {
    attach_tl(0x2);
    // Creating the entry sends the register's accesses to the vendor table. Without it, a register
    // numbered 16 to 31 would be kept in regs, and the check below would find 0.
    phy->vendor[MII_TLPHY_CTRL] = 0;
    select(E | IFM_10_5);
    EXPECT_EQ(mii_media_change(&mii), 0);
    EXPECT_EQ(phy->vendor[MII_TLPHY_CTRL], TLPHY_CTRL_AUISEL);
    EXPECT_EQ(mii.mii_media_active, E | IFM_10_5);
    EXPECT_EQ(mii.mii_media_status, IFM_AVALID | IFM_ACTIVE);
    // A board without AUI flags with the port selected.
    {
        // The cast relies on tlphy_softc beginning with its mii_softc. The control register still
        // selects AUI from the step above, so clearing the capabilities alone produces the
        // mismatch.
        auto* tl = reinterpret_cast<tlphy_softc*>(phys()[0]);
        tl->sc_tlphycap = 0;
        size_t start = hosted::console_text().size();
        mii_poll_status(&mii);
        EXPECT_EQ(console_since(start), "tlphy0: AUI selected with no matching media !\n");
    }
}

TEST_F(special, ukphy_prints_its_identifier_and_ignores_ticks_on_manual_media) {
    make_nic();
    // On an "ex" NIC this same identifier goes to exphy.
    phy_model& p = bus.add(3, 0x0000, 0x0010, BMSR_10_100);   // OUI 0, model 1 on a plain NIC
    size_t start = hosted::console_text().size();
    attach();
    EXPECT_EQ(console_since(start), "ukphy0 at nic0 phy 3: Generic IEEE 802.3u media interface\n"
                                    "ukphy0: OUI 0x000000, model 0x0001, rev. 0\n"
                                    "ukphy0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n");
    EXPECT_TRUE(phys()[0]->mii_flags & MII_PHYF_NOLOOP);
    select(E | IFM_10_T);
    // Cleared after the selection, so an empty log shows that twelve ticks made no register
    // access, not even a read.
    bus.log.clear();
    for (int t = 0; t < 12; ++t) mii_periodic_tick(&mii);
    EXPECT_TRUE(bus.log.empty());
    (void)p;
}

}  // namespace
}  // namespace miitest
