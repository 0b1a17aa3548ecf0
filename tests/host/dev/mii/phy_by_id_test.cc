// The identifier-matched PHY drivers: which driver wins each identifier, what its status
// decode makes of its vendor registers, and each driver's extra steps.
#include "tests/host/dev/mii/mii_fixture.h"

namespace miitest {
namespace {

constexpr uint16_t BMSR_10_100 = 0x7809;

// ID1 and ID2 of a PHY with this organisation identifier (as mii_oui_from_id gives it),
// model and revision.
std::pair<uint16_t, uint16_t> phy_id(uint32_t oui, uint32_t model, uint32_t rev) {
    // This runs the identifier decode backwards: 0x1000e8 reverses to 0x080017, its upper bits
    // give ID1 0x2000 and its low six bits, shifted by ten, ID2 0x5c00. Only 22 bits fit into the
    // two words, so the cast drops the lowest two bits of the OUI's first byte: 0x123456 reads
    // back as 0x103456, which is still unknown to the drivers.
    uint32_t v = static_cast<uint32_t>(mii_bitreverse_byte(uint8_t(oui >> 16))) << 16 |
                 static_cast<uint32_t>(mii_bitreverse_byte(uint8_t(oui >> 8))) << 8 | mii_bitreverse_byte(uint8_t(oui));
    return {uint16_t(v >> 6), uint16_t((v & 0x3f) << 10 | model << 4 | rev)};
}

// A row names a PHY, the registers it shows once attached, and the expected driver and report.
// bmsr and select come last with defaults, so only rows that need another ability word or another
// selection spell them out.
struct status_case {
    const char* name;
    uint32_t oui, model, rev;
    std::map<int, uint16_t> regs;          // vendor and standard registers after attach
    const char* driver;
    uint32_t status, active;
    uint16_t bmsr = BMSR_10_100;
    uint32_t select = IFM_ETHER | IFM_AUTO;
};

constexpr uint32_t UP = IFM_AVALID | IFM_ACTIVE;
constexpr uint32_t E = IFM_ETHER;

// Several rows work in pairs. The brgphy values 0x8704, 0x8504 and 0x8004 differ only in bits 8 to
// 10, which hold the results 7, 5 and 0; 0x0704 lacks bit 15, so its result is not used yet. For
// DP83840, bit 0 of MII_ANER tells whether the partner negotiated: if so ANLPAR decides, otherwise
// register 0x19. The 78Q2120 rows share their registers, and only the revision moves them from
// tqphy to ukphy, from 100 full to 10 half.
const status_case status_cases[] = {
    {"AC101", 0x10a9, 0x21, 0, {{0x12, 0x0c00}}, "acphy", UP, E | IFM_100_TX | IFM_FDX},
    {"ACXXX", 0x10a9, 0x01, 0, {{0x12, 0x0000}}, "acphy", UP, E | IFM_10_T},
    {"Am79C901", 0x58, 0x37, 0, {{0x18, 0x000d}}, "amhphy", UP, E | IFM_100_TX | IFM_FDX},
    {"Am79C901 no link", 0x58, 0x37, 0, {{0x18, 0x0001}}, "amhphy", IFM_AVALID, E | IFM_100_TX},
    {"3c905C PHY", 0x818, 0x17, 0, {{0x18, 0x0002}}, "bmtphy", UP, E | IFM_100_TX},
    {"BCM5401 master", 0x1018, 0x05, 0, {{0x19, 0x8704}, {MII_100T2SR, 0x4000}}, "brgphy", UP,
     E | IFM_1000_T | IFM_FDX | IFM_ETH_MASTER},
    {"BCM5400 100", 0x1018, 0x04, 0, {{0x19, 0x8504}}, "brgphy", UP, E | IFM_100_TX | IFM_FDX},
    {"BCM5701 no result", 0x1018, 0x11, 0, {{0x19, 0x8004}}, "brgphy", 0, E | IFM_NONE},
    {"BCM5421 incomplete", 0x1018, 0x0e, 0, {{0x19, 0x0704}}, "brgphy", UP, E | IFM_NONE},
    {"DP83840 negotiated", 0x1000e8, 0x00, 0, {{MII_ANER, 1}, {MII_ANLPAR, 0x0081}}, "nsphy", UP, E | IFM_100_TX},
    {"DP83840 parallel", 0x1000e8, 0x00, 0, {{MII_ANER, 0}, {0x19, 0x0040}}, "nsphy", UP, E | IFM_10_T},
    {"DP83843", 0x1000e8, 0x01, 0, {{0x10, 0x0007}}, "nsphyter", UP, E | IFM_10_T | IFM_FDX},
    {"DP83815", 0x1000e8, 0x02, 0, {{0x10, 0x0001}}, "nsphyter", UP, E | IFM_100_TX},
    {"LXT1000", 0x207b, 0x03, 0, {{0x11, 0x8680}}, "glxtphy", UP, E | IFM_100_TX | IFM_FDX},
    {"LXT1000 gigabit", 0x207b, 0x03, 0, {{0x11, 0xc480}, {MII_100T2SR, 0x4000}}, "glxtphy", UP,
     E | IFM_1000_T | IFM_ETH_MASTER},
    {"DP83861", 0x1000e8, 0x06, 0, {{0x11, 0x0016}}, "gphyter", UP, E | IFM_1000_T | IFM_FDX},
    {"DP83891 no result", 0x1000e8, 0x05, 0, {{0x11, 0x001c}}, "gphyter", 0, E | IFM_NONE},
    {"QS6612", 0x68a, 0x00, 0, {{0x1f, 0x0018}}, "qsphy", UP, E | IFM_100_TX | IFM_FDX},
    {"QS6612 odd code", 0x68a, 0x00, 0, {{0x1f, 0x000c}}, "qsphy", UP, E | IFM_NONE},
    {"i82555", 0x5500, 0x15, 0, {{0x10, 0x0004}}, "inphy", UP, E | IFM_100_T4},
    {"i82553", 0x1f00, 0x00, 0, {{0x10, 0x0003}}, "iophy", UP, E | IFM_100_TX | IFM_FDX},
    {"i82553 T4", 0x5500, 0x35, 0, {{0x10, 0x0002}}, "iophy", UP, E | IFM_100_T4, BMSR_10_100 | BMSR_100T4},
    {"LXT970", 0x782000, 0x00, 0, {{0x14, 0x3800}}, "lxtphy", UP, E | IFM_100_TX | IFM_FDX},
    {"LXT971 generic decode", 0x207b, 0x0e, 0, {{0x14, 0x3800}, {MII_ANLPAR, 0x0041}}, "lxtphy", UP,
     E | IFM_10_T | IFM_FDX},
    {"ICS1890", 0xa0be, 0x02, 0, {{0x11, 0x8011}}, "icsphy", UP, E | IFM_100_TX},
    {"ICS1893 incomplete", 0xa0be, 0x04, 0, {{0x11, 0x4001}}, "icsphy", UP, E | IFM_NONE},
    {"Seeq 80220", 0xa07d, 0x03, 0, {{0x12, 0x00c0}}, "sqphy", UP, E | IFM_100_TX | IFM_FDX},
    {"Seeq 80225", 0xa07d, 0x08, 0, {{0x12, 0x0040}}, "sqphy", UP, E | IFM_10_T | IFM_FDX},
    {"78Q2120 rev 4", 0x39c, 0x14, 4, {{0x12, 0x0c00}, {MII_ANLPAR, 0x0021}}, "tqphy", UP, E | IFM_100_TX | IFM_FDX},
    {"78Q2120 rev 3 falls to generic", 0x39c, 0x14, 3, {{0x12, 0x0c00}, {MII_ANLPAR, 0x0021}}, "ukphy", UP, E | IFM_10_T},
    {"DM9101", 0x602, 0x00, 0, {{0x11, 0x2000}}, "dmphy", UP, E | IFM_10_T | IFM_FDX},
    {"DM9101 second OUI", 0x606e, 0x00, 0, {{0x11, 0x0000}}, "dmphy", UP, E | IFM_NONE},
    {"HomePNA", 0x58, 0x39, 0, {}, "pnaphy", UP, E | IFM_HPNA_1, BMSR_10_100, E | IFM_HPNA_1},
    {"unknown model of a known OUI", 0x10a9, 0x22, 0, {{MII_ANLPAR, 0x0081}}, "ukphy", UP, E | IFM_100_TX},
    {"unknown OUI", 0x123456, 0x01, 0, {{MII_ANLPAR, 0x0101}}, "ukphy", UP, E | IFM_100_TX | IFM_FDX},
};

class phy_by_id : public mii_fixture {
protected:
    // The PHY sits at address 0 and is the only one on the bus, so it gets instance 0 and the
    // media words of the table need no instance bits.
    phy_model& add(uint32_t oui, uint32_t model, uint32_t rev, uint16_t bmsr = BMSR_10_100) {
        auto [id1, id2] = phy_id(oui, model, rev);
        phy_model& p = bus.add(0, id1, id2, bmsr);
        // The link is up from the start; a row that expects no link has to show that through a
        // vendor register of its driver.
        p.link = true;
        return p;
    }
};

TEST_F(phy_by_id, identifier_and_vendor_registers_give_the_driver_and_the_active_medium) {
    for (const auto& c : status_cases) {
        SetUp();
        bus.phys.clear();
        make_nic();
        phy_model& p = add(c.oui, c.model, c.rev, c.bmsr);
        // The partner offers all four 10/100 modes by default, which the generic decode would turn
        // into 100 full duplex. A driver that should read its vendor register but used ANLPAR
        // instead would fail on the rows expecting another medium.
        p.regs[MII_ANLPAR] = p.power_on[MII_ANLPAR] = 0x01e1;
        attach();
        ASSERT_EQ(phys().size(), 1u) << c.name;
        EXPECT_EQ(driver_of(phys()[0]), c.driver) << c.name;
        // The row's values are stored after attach, since attaching resets the PHY and would
        // overwrite some of them. Registers 0 to 15 are the standard set, those from 16 up belong
        // to the vendor.
        for (const auto& [reg, value] : c.regs) {
            if (reg < 16) p.regs[reg] = value; else p.vendor[reg] = value;
        }
        select(c.select);
        mii_poll_status(&mii);
        EXPECT_EQ(mii.mii_media_status, c.status) << c.name;
        // The medium is compared for rows without link as well: the Am79C901 row with 0x0001
        // expects 100BASE-TX along with a status of IFM_AVALID alone.
        EXPECT_EQ(mii.mii_media_active, c.active) << c.name << std::hex << " got 0x" << mii.mii_media_active;
        TearDown();
    }
}

TEST_F(phy_by_id, manual_media_and_isolation_follow_bmcr_in_every_decode) {
    for (const auto& c : status_cases) {
        // The HomePNA PHY has no 10BASE-T entry in its media list, so the selection below would
        // fail for it.
        if (std::string(c.driver) == "pnaphy") continue;
        SetUp();
        bus.phys.clear();
        make_nic();
        phy_model& p = add(c.oui, c.model, c.rev, c.bmsr);
        attach();
        // The vendor registers still hold the negotiated results of the table. Most of them name
        // another medium than 10BASE-T, so a decode that looked at them before checking BMCR would
        // be caught.
        for (const auto& [reg, value] : c.regs) {
            if (reg < 16) p.regs[reg] = value; else p.vendor[reg] = value;
        }
        select(E | IFM_10_T);
        p.regs[MII_BMCR] = 0;              // autonegotiation off: the selected word is the medium
        mii_poll_status(&mii);
        EXPECT_EQ(mii.mii_media_active, E | IFM_10_T) << c.name;
        // Isolation has to win over an enabled autonegotiation: the PHY is off the bus, so neither
        // its link nor its result may be reported, and the status is 0 without even IFM_AVALID.
        p.regs[MII_BMCR] = BMCR_ISO | BMCR_AUTOEN;
        mii_poll_status(&mii);
        EXPECT_EQ(mii.mii_media_status, 0u) << c.name;
        EXPECT_EQ(mii.mii_media_active, E | IFM_NONE) << c.name;
        TearDown();
    }
}

TEST_F(phy_by_id, attach_lines_and_extra_attach_steps) {
    // The fibre flag puts the two 100BASE-FX entries ahead of the list. The gphyter rows list no
    // gigabit modes because their BMSR lacks the extended status bit, although the driver calls
    // the chip 1000BASE-T.
    struct { const char* name; uint32_t oui, model, rev; int flags; std::map<int, uint16_t> regs; const char* line; } cases[] = {
        {"lxtphy fibre", 0x782000, 0, 1, MII_PHYF_FIBRE, {},
         "lxtphy0 at nic0 phy 0: LXT970 10/100 media interface, rev. 1\n"
         "lxtphy0: 100baseFX, 100baseFX-FDX, 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n"},
        {"gphyter strap", 0x1000e8, 6, 2, 0, {{0x10, 0x0480}},
         "gphyter0 at nic0 phy 0: DP83861 1000BASE-T media interface, rev. 2\n"
         "gphyter0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n"
         "gphyter0: strapped to master mode, pre-C5 BCM5400 compat enabled\n"},
        {"gphyter slave", 0x1000e8, 5, 0, 0, {{0x10, 0}},
         "gphyter0 at nic0 phy 0: DP83891 1000BASE-T media interface, rev. 0\n"
         "gphyter0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n"
         "gphyter0: strapped to slave mode\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        bus.phys.clear();
        make_nic();
        phy_model& p = add(c.oui, c.model, c.rev);
        // Here the registers are set before attach, unlike in the status tests: gphyter reads its
        // straps while attaching and prints them after the media line.
        for (const auto& [reg, value] : c.regs) p.vendor[reg] = value;
        size_t start = hosted::console_text().size();
        attach(-1, -1, c.flags);
        EXPECT_EQ(console_since(start), c.line) << c.name;
        TearDown();
    }
}

TEST_F(phy_by_id, gphyter_takes_10_mbit_abilities_from_its_advertisement) {
    make_nic();
    // 0x6108 has 100 full 0x4000, 100 half 0x2000, extended status 0x0100 and autonegotiation
    // 0x0008, but neither of the 10 Mbit/s bits.
    phy_model& p = add(0x1000e8, 6, 0, 0x6108);   // 100 only in BMSR, extended status
    // 0x0061 offers 10 full 0x0040 and 10 half 0x0020 beside the selector. These two bits are the
    // only source for the 10baseT entries expected below.
    p.regs[MII_ANAR] = p.power_on[MII_ANAR] = 0x0061;
    // Only the full duplex gigabit ability is set, so the list must show 1000baseT-FDX without
    // plain 1000baseT.
    p.regs[MII_EXTSR] = p.power_on[MII_EXTSR] = EXTSR_1000TFDX;
    size_t start = hosted::console_text().size();
    attach();
    EXPECT_NE(console_since(start).find(": 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, 1000baseT-FDX, auto\n"),
              std::string::npos) << console_since(start);
}

TEST_F(phy_by_id, resets_write_their_vendor_registers) {
    // The starting values show what kind of write is made: qsphy clears the whole register, icsphy
    // sets the bits 0x0006, and lxtphy clears the single bit 0x0002 while the others in 0x00ff
    // survive.
    struct { const char* name; uint32_t oui, model; int reg; uint16_t before, after; } cases[] = {
        {"qsphy", 0x68a, 0, 0x1e, 0xffff, 0x0000},
        {"icsphy", 0xa0be, 2, 0x13, 0x0000, 0x0006},
        {"lxtphy", 0x782000, 0, 0x11, 0x00ff, 0x00fd},
    };
    for (const auto& c : cases) {
        SetUp();
        bus.phys.clear();
        make_nic();
        phy_model& p = add(c.oui, c.model, 0);
        p.vendor[c.reg] = c.before;
        // Attaching resets the PHY through its driver's own routine, so no separate reset call is
        // needed to see the vendor write.
        attach();
        EXPECT_EQ(driver_of(phys()[0]), c.name);
        EXPECT_EQ(p.vendor[c.reg], c.after) << c.name;
        TearDown();
    }
}

TEST_F(phy_by_id, media_change_extras) {
    // DP83840: register 0x17 gains 0x0562 before the media are programmed, only when up.
    make_nic();
    phy_model& p = add(0x1000e8, 0, 0);
    p.vendor[0x17] = 0x0001;
    attach();
    select(E | IFM_100_TX);
    if_flags_clear(&ifp, IFF_UP);
    EXPECT_EQ(mii_media_change(&mii), 0);
    // With the interface down the register keeps its value, though the command still succeeds.
    EXPECT_EQ(p.vendor[0x17], 0x0001);
    if_flags_set(&ifp, IFF_UP);
    p.writes.clear();
    EXPECT_EQ(mii_media_change(&mii), 0);
    ASSERT_GE(p.writes.size(), 3u);
    // The new bits are merged into the old value: 0x0001 | 0x0562 is 0x0563. The write at index 1
    // is not checked; the one at index 2 is BMCR with 100 Mbit/s half duplex.
    EXPECT_EQ(p.writes[0], std::make_pair(0x17, uint16_t(0x0563)));
    EXPECT_EQ(p.writes[2], std::make_pair(int(MII_BMCR), uint16_t(0x2000)));
    TearDown();

    // LXT970 fibre: selecting 100BASE-FX sets the port select bit, then BMCR 0x2000.
    SetUp();
    bus.phys.clear();
    make_nic();
    phy_model& l = add(0x782000, 0, 0);
    l.vendor[0x13] = 0;
    attach(-1, -1, MII_PHYF_FIBRE);
    select(E | IFM_100_FX);
    l.writes.clear();
    EXPECT_EQ(mii_media_change(&mii), 0);
    ASSERT_GE(l.writes.size(), 3u);
    // The port has to be chosen before the speed is programmed, so the write to 0x13 comes first
    // and BMCR last.
    EXPECT_EQ(l.writes[0], std::make_pair(0x13, uint16_t(0x0004)));
    EXPECT_EQ(l.writes.back(), std::make_pair(int(MII_BMCR), uint16_t(0x2000)));
    select(E | IFM_100_TX);
    EXPECT_EQ(mii_media_change(&mii), 0);
    // Going back to twisted pair must clear the port bit again, otherwise the PHY would stay on
    // the fibre port.
    EXPECT_EQ(l.vendor[0x13], 0);
}

TEST_F(phy_by_id, deactivated_phys_refuse_service_where_their_driver_checks) {
    // The same command meets drivers with and without a check of DVF_ACTIVE. The outcome belongs
    // to the single driver, so it must not be assumed for the whole family.
    struct { uint32_t oui, model; int want; } cases[] = {
        {0x10a9, 0x21, 0},                 // acphy keeps serving
        {0x68a, 0, ENXIO},                 // qsphy refuses
        {0x1000e8, 0, ENXIO},              // nsphy refuses
    };
    for (const auto& c : cases) {
        SetUp();
        bus.phys.clear();
        make_nic();
        add(c.oui, c.model, 0);
        attach();
        select(E | IFM_AUTO);
        // The flag is cleared directly rather than through mii_activate, so that the check in the
        // service routine is the only thing tested.
        phys()[0]->mii_dev.dev_flags &= ~DVF_ACTIVE;
        EXPECT_EQ(mii_media_change(&mii), c.want) << driver_of(phys()[0]);
        TearDown();
    }
}

TEST_F(phy_by_id, the_78q2120_sets_noloop_and_homepna_outbids_the_generic_phy) {
    make_nic();
    // Revision 5 lies above the limit that the status table shows between 3 and 4, so tqphy takes
    // the PHY and not ukphy.
    add(0x39c, 0x14, 5);
    attach();
    EXPECT_TRUE(phys()[0]->mii_flags & MII_PHYF_NOLOOP);
    TearDown();
    SetUp();
    bus.phys.clear();
    make_nic();
    add(0x58, 0x39, 0);
    attach();
    // ukphy would accept this PHY too, as it does any identifier left over; the specific driver
    // gets it by returning the higher match value.
    EXPECT_EQ(driver_of(phys()[0]), "pnaphy");
    // The list has no 10/100 modes and no auto entry, although BMSR announces them: this driver
    // offers HomePNA alone beside the none entry.
    EXPECT_EQ(media_words(), (std::vector<uint32_t>{E | IFM_NONE, E | IFM_HPNA_1}));
}

}  // namespace
}  // namespace miitest
