// The MII bus layer: probing, instance and offset numbering, list order, selection by
// address or offset, command dispatch, the unclaimed-PHY line and detach.
#include "tests/host/dev/mii/mii_fixture.h"

namespace miitest {
namespace {

constexpr uint16_t BMSR_10_100 = 0x7809;   // 10/100 half and full, autonegotiation able
// The identifier is decoded as id1 << 6 | id2 >> 10 with the bits of each byte then reversed:
// 0x2000 and 0x5c00 give 0x080017, which becomes OUI 0x1000e8. The low ten bits of the second word
// are model and revision, both 0 here.
constexpr uint16_t DP83840_ID1 = 0x2000, DP83840_ID2 = 0x5c00;
// By the same steps these words give OUI 0x20b1a8, model 0x27 and revision 0. No
// identifier-matched driver claims them, so the PHY falls to ukphy.
constexpr uint16_t UNKNOWN_ID1 = 0x1234, UNKNOWN_ID2 = 0x5670;

using mii_bus = mii_fixture;

TEST_F(mii_bus, two_phys_get_instances_in_address_order_and_the_later_one_heads_the_list) {
    make_nic();
    bus.add(1, DP83840_ID1, DP83840_ID2, BMSR_10_100);
    bus.add(24, UNKNOWN_ID1, UNKNOWN_ID2, BMSR_10_100);
    size_t start = hosted::console_text().size();
    attach();
    auto v = phys();
    ASSERT_EQ(v.size(), 2u);
    // Addresses are probed upwards and each new PHY is put at the head of the list. The PHY at 24
    // thus gets the higher instance but comes first, and commands reach it first too.
    EXPECT_EQ(v[0]->mii_phy, 24);
    EXPECT_EQ(driver_of(v[0]), "ukphy");
    EXPECT_EQ(v[0]->mii_inst, 1);
    EXPECT_EQ(v[0]->mii_offset, 1);
    EXPECT_EQ(v[1]->mii_phy, 1);
    EXPECT_EQ(driver_of(v[1]), "nsphy");
    EXPECT_EQ(v[1]->mii_inst, 0);
    EXPECT_EQ(v[1]->mii_offset, 0);
    EXPECT_EQ(mii.mii_instance, 2);
    EXPECT_EQ(console_since(start),
              "nsphy0 at nic0 phy 1: DP83840 10/100 media interface, rev. 0\n"
              "nsphy0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n"
              "ukphy0 at nic0 phy 24: Generic IEEE 802.3u media interface\n"
              "ukphy0: OUI 0x20b1a8, model 0x0027, rev. 0\n"
              "ukphy0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n");
    // Instance 1 starts isolated; instance 0 stays connected.
    EXPECT_TRUE(bus.phys[24]->regs[MII_BMCR] & BMCR_ISO);
    // Only one PHY may drive the shared MII lines at a time, so the others must stay isolated
    // until they are selected.
    EXPECT_FALSE(bus.phys[1]->regs[MII_BMCR] & BMCR_ISO);
    // Every entry carries its PHY's instance.
    for (uint32_t w : media_words()) {
        int inst = ifm_instance(w);
        EXPECT_TRUE(inst == 0 || inst == 1) << std::hex << w;
    }
}

TEST_F(mii_bus, an_offset_attaches_only_the_phy_at_that_position) {
    make_nic();
    bus.add(1, DP83840_ID1, DP83840_ID2, BMSR_10_100);
    bus.add(24, UNKNOWN_ID1, UNKNOWN_ID2, BMSR_10_100);
    attach(-1, 1);
    auto v = phys();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->mii_phy, 24);
    // The PHY at 1 is still counted as position 0 although it is passed over, so the one at 24 has
    // offset 1. Instances are given out only on attachment, hence instance 0.
    EXPECT_EQ(v[0]->mii_inst, 0);
    EXPECT_EQ(v[0]->mii_offset, 1);
}

TEST_F(mii_bus, a_location_probes_only_that_address) {
    make_nic();
    bus.add(1, DP83840_ID1, DP83840_ID2, BMSR_10_100);
    bus.add(24, UNKNOWN_ID1, UNKNOWN_ID2, BMSR_10_100);
    attach(24);
    auto v = phys();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->mii_phy, 24);
    EXPECT_EQ(v[0]->mii_offset, 0);
    // A log entry for a read begins with "r" and the address. rfind from position 0 tests the
    // prefix alone, and the space after the 1 keeps addresses 10 to 19 from matching.
    for (const std::string& l : bus.log) EXPECT_EQ(l.rfind("r 1 ", 0), std::string::npos) << l;
}

TEST_F(mii_bus, bmsr_decides_whether_an_address_holds_a_phy) {
    struct { uint16_t bmsr; bool phy; } cases[] = {
        {0x7809, true}, {0x0100, true},    // any of the bits 0xff00 will do
        {0x00ff, false}, {0x0000, false}, {0xffff, false},
    };
    // SetUp and TearDown run again for every row inside the pair that gtest calls itself, so both
    // must work more than once on one fixture.
    for (const auto& c : cases) {
        SetUp();
        bus.phys.clear();
        make_nic();
        phy_model& p = bus.add(5, UNKNOWN_ID1, UNKNOWN_ID2, c.bmsr);
        // The model holds link and completion in fields of their own. They are taken from the word
        // under test so that its BMSR reads agree with it, which matters for 0xffff.
        p.link = c.bmsr & BMSR_LINK;
        p.aneg_done = c.bmsr & BMSR_ACOMP;
        size_t start = hosted::console_text().size();
        attach();
        EXPECT_EQ(phys().size(), c.phy ? 1u : 0u) << std::hex << c.bmsr;
        if (!c.phy) {
            EXPECT_EQ(console_since(start), "") << std::hex << c.bmsr;
        }
        TearDown();
    }
}

TEST_F(mii_bus, a_nic_without_phys_prints_nothing_and_commands_do_nothing) {
    make_nic();
    size_t start = hosted::console_text().size();
    attach();
    EXPECT_TRUE(mii.mii_phys.empty());
    EXPECT_EQ(console_since(start), "");
    EXPECT_EQ(mii_media_change(&mii), 0);
    mii_periodic_tick(&mii);
    mii_poll_status(&mii);
    mii_stop_all(&mii);
    EXPECT_EQ(mii.mii_media_status, 0u);
    // The active word is the bare IFM_NONE without IFM_ETHER: no PHY has ever reported, so this is
    // the value from before the first status poll.
    EXPECT_EQ(mii.mii_media_active, IFM_NONE);
    EXPECT_EQ(bus.statchg_calls, 0);
}

TEST_F(mii_bus, media_change_stops_at_the_first_failing_phy) {
    make_nic();
    bus.add(1, UNKNOWN_ID1, UNKNOWN_ID2, BMSR_10_100);
    bus.add(24, DP83840_ID1, DP83840_ID2, BMSR_10_100);   // served first, refuses once inactive
    attach();
    auto v = phys();
    ASSERT_EQ(v.size(), 2u);
    select(IFM_ETHER | IFM_AUTO);
    // The nsphy at 24 heads the list and checks this flag, so it returns ENXIO before it touches a
    // register. The generic PHY at 1 comes after it, and the empty log shows that the walk ended
    // at the error.
    v[0]->mii_dev.dev_flags &= ~DVF_ACTIVE;
    bus.log.clear();
    EXPECT_EQ(mii_media_change(&mii), ENXIO);
    EXPECT_TRUE(bus.log.empty());          // the PHY at 1 was not told
    mii_stop_all(&mii);
}

TEST_F(mii_bus, an_unclaimed_phy_is_printed_with_its_identifier) {
    // 0x0012 puts model 1 into bits 4 to 9 and revision 2 into bits 0 to 3 of the second
    // identifier word.
    mii_attach_args ma{&mii, 3, DP83840_ID1, DP83840_ID2 | 0x0012, -1, 0};
    size_t start = hosted::console_text().size();
    EXPECT_EQ(mii_print_unclaimed(&ma, "nic0"), UNCONF);
    EXPECT_EQ(console_since(start), "OUI 0x1000e8 model 0x0001 rev 2 at nic0 phy 3");
    start = hosted::console_text().size();
    // Without a parent name only the locator is printed: autoconfiguration passes null when a
    // driver did attach and it writes the rest of the line itself.
    EXPECT_EQ(mii_print_unclaimed(&ma, nullptr), UNCONF);
    EXPECT_EQ(console_since(start), " phy 3");
}

TEST_F(mii_bus, location_and_offset_together_are_refused) {
    make_nic();
    // Offset 0 is a real position, so it conflicts with an address just as 1 would; -1 is the
    // value that means unspecified.
    EXPECT_EQ(hosted::expect_panic([&] { attach(1, 0); }), "mii_attach: phyloc and offloc specified");
    EXPECT_EQ(hosted::expect_panic([&] { mii_detach(&mii, 1, 0); }), "mii_detach: phyloc and offloc specified");
    EXPECT_EQ(hosted::expect_panic([&] { mii_activate(&mii, DVACT_DEACTIVATE, 1, 0); }),
              "mii_activate: phyloc and offloc specified");
}

TEST_F(mii_bus, detach_by_address_unlinks_that_phy_and_its_media) {
    make_nic();
    bus.add(1, DP83840_ID1, DP83840_ID2, BMSR_10_100);
    bus.add(24, UNKNOWN_ID1, UNKNOWN_ID2, BMSR_10_100);
    attach();
    mii_detach(&mii, 24, -1);
    auto v = phys();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->mii_phy, 1);
    // The detached PHY had instance 1. Its entries must leave the list with it, or a user could
    // still select a medium that no PHY serves.
    for (uint32_t w : media_words()) EXPECT_EQ(ifm_instance(w), 0) << std::hex << w;
    EXPECT_EQ(mii.mii_instance, 2);        // instance numbers are never given back
    // With -1 for both selectors the request goes to the whole list, here the one PHY that is
    // left.
    mii_activate(&mii, DVACT_DEACTIVATE, -1, -1);
    EXPECT_FALSE(v[0]->mii_dev.dev_flags & DVF_ACTIVE);
    mii_detach(&mii, -1, -1);
    EXPECT_TRUE(mii.mii_phys.empty());
    EXPECT_TRUE(media_words().empty());
}

TEST_F(mii_bus, hostile_answers_an_all_ones_identifier_and_phys_at_every_address) {
    make_nic();
    bus.add(2, 0xffff, 0xffff, BMSR_10_100);
    size_t start = hosted::console_text().size();
    attach(2);
    ASSERT_EQ(phys().size(), 1u);
    EXPECT_EQ(driver_of(phys()[0]), "ukphy");
    // All ones give the 22-bit value 0x3fffff, whose bytes 3f, ff, ff reverse to fc, ff, ff. The
    // model is the full six bits 0x3f, the revision 15.
    EXPECT_NE(console_since(start).find("OUI 0xfcffff, model 0x003f, rev. 15"), std::string::npos) << console_since(start);

    // Instances are four bits wide: a 17th PHY would share instance 0's media words.
    SetUp();
    bus.phys.clear();
    make_nic();
    for (int a = 0; a < MII_NPHY; ++a) bus.add(a, UNKNOWN_ID1, UNKNOWN_ID2, BMSR_10_100);
    start = hosted::console_text().size();
    attach();
    // Of the 32 addresses, 0 to 15 take instances 0 to 15. The PHY at 16 is the first one refused,
    // and mii_instance stays at 16, the number of instances handed out.
    EXPECT_EQ(phys().size(), 16u);
    EXPECT_EQ(mii.mii_instance, 16);
    EXPECT_NE(console_since(start).find("nic0: no media instance left for the PHY at 16\n"), std::string::npos);
}

}  // namespace
}  // namespace miitest

namespace miitest {
namespace {

TEST_F(mii_bus, a_media_change_programs_the_selected_phy_and_isolates_the_others) {
    make_nic();
    phy_model& first = bus.add(1, DP83840_ID1, DP83840_ID2, BMSR_10_100);
    phy_model& second = bus.add(24, UNKNOWN_ID1, UNKNOWN_ID2, BMSR_10_100);
    attach();
    // Select instance 1 (the PHY at 24): it leaves isolation, instance 0 enters it.
    select(IFM_ETHER | IFM_100_TX | (1u << IFM_INST_SHIFT));
    EXPECT_EQ(mii_media_change(&mii), 0);
    // 0x2000 is 100 Mbit/s half duplex with the isolate bit gone. Both PHYs receive the command
    // and compare the instance in the selected word with their own, which is how one connects and
    // the other isolates itself.
    EXPECT_EQ(second.regs[MII_BMCR], 0x2000);
    EXPECT_TRUE(first.regs[MII_BMCR] & BMCR_ISO);
    // Status polls and ticks reach only the selected PHY.
    first.writes.clear();
    bus.log.clear();
    mii_poll_status(&mii);
    for (const std::string& l : bus.log) EXPECT_EQ(l.rfind("r 1 ", 0), std::string::npos) << l;
    // The active word keeps the instance bits, so it equals the selected word and tells which PHY
    // the medium belongs to.
    EXPECT_EQ(mii.mii_media_active, IFM_ETHER | IFM_100_TX | (1u << IFM_INST_SHIFT));
}

}  // namespace
}  // namespace miitest
