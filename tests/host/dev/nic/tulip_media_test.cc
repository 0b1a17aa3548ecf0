// The tlp media framework over the 21x4x register model: the ISV leaf parser and its media
// instances, media changes through each entry's own operations, SIA and general-purpose
// media with their link tests, the 21040 and 21041 lists, the post-reset replays, PHY access
// through CSR20 and the AL981's registers, and the status-change hooks.
#include "tests/host/dev/nic/tlp_fixture.h"

#include "arch/i386/intr.h"

namespace tlptest {
namespace {

using ::testing::HasSubstr;
using tlp_media = tlp_fixture;


ifmediareq status_of(tlp_softc* sc) {
    // The request is zeroed first, so a status of 0 means the driver did not claim to know the
    // link. The call runs at network interrupt level, held by the guard until return.
    ifmediareq r{};
    spl_guard s(IPL_NET);
    tlp_mediastatus(tlp_ifp(sc), &r);
    return r;
}

std::vector<uint32_t> media_words(tlp_softc* sc) {
    std::vector<uint32_t> w;
    // The words come out in list order, which the tests compare as well as the contents.
    for (ifmedia_entry* e = sc->sc_mii.mii_media.ifm_list.first; e != nullptr; e = ifmedia_list::next(e))
        w.push_back(e->ifm_media);
    return w;
}

constexpr uint32_t E = IFM_ETHER;

// ---- The ISV leaf.

TEST_F(tlp_media, a_21143_reads_every_block_in_the_extended_form) {
    // Bit 7 clear: a compact general-purpose block to a 21142, a 6-byte SIA block to a 21143.
    const std::vector<uint8_t> block = {0x06, TULIP_ROM_MB_21142_SIA, 0x04, 0x00, 0x00, 0x00, 0x00};
    // The same seven bytes must parse as 100baseT4 on revision 0x00 and as 10baseT-FDX on 0x41, so
    // the revision alone decides how the block is read.
    struct {
        uint8_t revision;
        const char* media;
    } cases[] = {{0x00, "tlp0: 100baseT4, auto\n"}, {0x41, "tlp0: 10baseT-FDX, auto\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media);
        chip.srom = rom_words(isv_rom(board_address, {{3, leaf({block})}}), 64);
        tlp_board b;
        b.revision = c.revision;
        b.phy_addr = -1;
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.media));
        next_case();
    }
    // The reset block and the unknown type follow the SIA block. Both are reported in block order
    // and stepped over, and the medium found before them still makes the final list.
    chip.srom = rom_words(isv_rom(board_address, {{3, leaf({block, ext_block(TULIP_ROM_MB_21143_RESET, {}),
                                                             ext_block(9, {0, 0})})}}),
                          64);
    tlp_board b;
    b.revision = 0x41;
    b.phy_addr = -1;
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: 21143 reset block\n"
                                                  "tlp0: unknown ISV media block type 0x09\n"
                                                  "tlp0: 10baseT-FDX, auto\n"));
}

TEST_F(tlp_media, general_purpose_blocks_give_port_bits_and_a_link_test_from_their_command) {
    // 10baseT without an indicator; 100baseTX-FDX with port select, threshold mode, PCS and
    // scrambler, its link on pin 3 active low.
    const uint16_t cmd = TULIP_ROM_MB_PS | 3 << 1 | 0x0070 | TULIP_ROM_MB_POLARITY;
    // The command goes in low byte first. The last argument, 0x1f, is the leaf's pin direction,
    // which the driver must keep in sc_gp_dir.
    std::vector<uint8_t> l = leaf({{0x00, 0x09, 0x00, 0x80}, {0x05, 0x08, uint8_t(cmd), uint8_t(cmd >> 8)}}, 0x1f);
    tlp_board b = preset(kind::dec21140);
    chip.srom = rom_words(isv_rom(board_address, {{3, l}}), 64);
    b.phy_addr = -1;
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: 10baseT, 100baseTX-FDX\n"));
    EXPECT_EQ(sc->sc_gp_dir, 0x1f);
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, E | IFM_10_T);
    bring_up();
    EXPECT_EQ(status_of(sc).ifm_status, 0) << "no indicator: the link is never known";

    EXPECT_EQ(select_media(sc, E | IFM_100_TX | IFM_FDX), 0);
    const tlp_media_entry* tm = tlp_cur_media(sc);
    // Full duplex is not in the command word; it follows from the medium itself. The other four
    // bits come from the command.
    EXPECT_EQ(tm->tm_opmode, OPMODE_PS | OPMODE_TTM | OPMODE_PCS | OPMODE_SCR | OPMODE_FD);
    EXPECT_EQ(chip.opmode & OPMODE_MEDIA_BITS, tm->tm_opmode);
    // Selecting the medium writes the pins twice: first the direction, 0x1f with the 0x100 control
    // bit, which makes 0x11f, then the block's data byte, 0x08. The size is asserted first because
    // the check indexes from the end.
    std::vector<uint32_t> gpp = chip.writes_to(TLP_CSR_GPP);
    ASSERT_GE(gpp.size(), 2u);
    EXPECT_EQ(gpp[gpp.size() - 2], 0x11fu);
    EXPECT_EQ(gpp.back(), 0x08u);
    // Pin 3 is mask 0x08 and active low, so reading 0x00 means link and 0x08 means none. Either
    // way the status is valid, unlike that of the medium without an indicator.
    chip.gpp_value = 0x00;
    EXPECT_EQ(status_of(sc).ifm_status, IFM_AVALID | IFM_ACTIVE);
    chip.gpp_value = 0x08;
    EXPECT_EQ(status_of(sc).ifm_status, IFM_AVALID);
}

TEST_F(tlp_media, media_instances_follow_the_order_of_the_blocks) {
    const std::vector<uint8_t> mii = ext_block(TULIP_ROM_MB_21140_MII, {0, 0, 0});
    const std::vector<uint8_t> gpr = {0x00, 0x09, 0x00, 0x80};
    struct {
        bool mii_first;
        int phy_inst, gpr_inst;
    } cases[] = {{true, 0, 1}, {false, 1, 0}};
    // Whichever block comes first in the leaf gets instance 0, whether it describes a PHY or
    // general-purpose media.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mii_first);
        tlp_board b = preset(kind::dec21140);
        std::vector<std::vector<uint8_t>> blocks = c.mii_first ? std::vector{mii, gpr} : std::vector{gpr, mii};
        chip.srom = rom_words(isv_rom(board_address, {{3, leaf(blocks, 0x1f)}}), 64);
        attach(b);
        int phy_inst = -1, gpr_inst = -1;
        for (uint32_t w : media_words(sc)) {
            // The PHY offers 10baseT as well, under its own instance, so the instance bits at 28
            // and up must be part of the match. If nothing matches, the value stays -1 and the
            // check below fails.
            if (w == (E | IFM_10_T | uint32_t(c.gpr_inst) << 28) && gpr_inst < 0) gpr_inst = c.gpr_inst;
            // 100baseTX can only come from the PHY here, since the general-purpose block describes
            // 10baseT, so it identifies the PHY's instance.
            if (ifm_subtype(w) == IFM_100_TX) phy_inst = ifm_instance(w);
        }
        EXPECT_EQ(phy_inst, c.phy_inst);
        EXPECT_EQ(gpr_inst, c.gpr_inst);
        // The default is autonegotiation on the PHY, wherever its instance falls; the
        // general-purpose medium is not chosen even when its block comes first.
        EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, E | IFM_AUTO | uint32_t(c.phy_inst) << 28);
        EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: 10baseT\n")) << "the PHY prints its own";
        EXPECT_TRUE(sc->sc_flags & TULIPF_HAS_MII);
        next_case();
    }
}

TEST_F(tlp_media, a_port_change_reinitialises_and_a_same_port_change_does_not) {
    // Five media on one leaf, picked so that neighbouring steps below differ in a known way. The
    // 10base5 block carries its own pin control and data words, 0x0800 and 0x0400.
    std::vector<uint8_t> l = leaf({ext_block(TULIP_ROM_MB_21142_SIA, {0x00, 0, 0, 0, 0}),
                                   ext_block(TULIP_ROM_MB_21142_SIA, {0x04, 0, 0, 0, 0}),
                                   ext_block(TULIP_ROM_MB_21142_SIA, {0x01, 0, 0, 0, 0}),
                                   ext_block(TULIP_ROM_MB_21142_SIA, {0x02, 0x00, 0x08, 0x00, 0x04}),
                                   ext_block(TULIP_ROM_MB_21143_SYM, {0x03, 0, 0, 0, 0, 0x01, 0x80})});
    tlp_board b = preset(kind::dec21143_sia);
    chip.srom = rom_words(isv_rom(board_address, {{3, l}}), 64);
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: 10baseT, 10baseT-FDX, 10base2, 10base5, 100baseTX, auto\n"));
    bring_up();
    // The rows form a sequence: each change starts from the medium the previous row left, so
    // reordering them alters which ones need a reset.
    struct {
        uint32_t media;
        bool reinit;
    } steps[] = {
        {E | IFM_10_2, true},              // from auto (full duplex set by negotiation)
        {E | IFM_10_5, false},             // same port bits: the entry's own set
        {E | IFM_10_T, true},              // threshold mode differs
        {E | IFM_10_T | IFM_FDX, true},    // full duplex differs
        {E | IFM_100_TX, true},            // port bits differ
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.media);
        int resets = chip.resets;
        // The position in the write log is taken before the change, so that only this step's
        // register writes are examined.
        size_t mark = chip.writes.size();
        EXPECT_EQ(select_media(sc, s.media), 0);
        // Reinitialising shows as at least one more chip reset. The exact number is left open.
        EXPECT_EQ(chip.resets > resets, s.reinit);
        EXPECT_EQ(chip.opmode & OPMODE_MEDIA_BITS, tlp_cur_media(sc)->tm_opmode & OPMODE_MEDIA_BITS);
        if (s.media == (E | IFM_10_5)) {
            // The 21142 column's SIA values, general-purpose control then data in CSR15.
            std::vector<uint32_t> w;
            for (size_t i = mark; i < chip.writes.size(); ++i)
                if (chip.writes[i].reg >= TLP_CSR_SIACONN && chip.writes[i].reg <= TLP_CSR_SIAGEN)
                    w.push_back(chip.writes[i].reg << 24 | chip.writes[i].value);
            // The order is the point: CSR13 is zeroed first, which holds the SIA in reset, and
            // gets its working value, 0x0009, last, after CSR14 and CSR15 are settled.
            EXPECT_EQ(w, (std::vector<uint32_t>{13u << 24, 14u << 24 | 0x4705, 15u << 24 | 0x0800000e,
                                                15u << 24 | 0x0400000e, 13u << 24 | 0x0009}));
        }
        // Interrupts are serviced between steps so that work queued by a reinitialisation is not
        // left pending when the next change is made.
        intr();
    }
}

TEST_F(tlp_media, sia_links_come_from_the_link_fail_bits_activity_and_the_pins) {
    std::vector<uint8_t> l = leaf({ext_block(TULIP_ROM_MB_21142_SIA, {0x00, 0, 0, 0, 0}),
                                   ext_block(TULIP_ROM_MB_21142_SIA, {0x02, 0, 0, 0, 0}),
                                   // pin 1 active high
                                   ext_block(TULIP_ROM_MB_21143_SYM, {0x03, 0, 0, 0, 0, 0x03, 0x00})});
    tlp_board b = preset(kind::dec21143_sia);
    chip.srom = rom_words(isv_rom(board_address, {{3, l}}), 64);
    attach(b);
    bring_up();
    // The link-fail bit is inverted: set means no 10baseT link. 10base5 has no link signal, so
    // activity stands in for it. In both 100baseTX rows the link-fail bit is set, yet the result
    // follows pin 1 (mask 0x2), so the block's own indicator wins over the chip's bit.
    struct {
        uint32_t media, csr12, csr15;
        int32_t status;
    } cases[] = {
        {E | IFM_10_T, 0, 0, IFM_AVALID | IFM_ACTIVE},
        {E | IFM_10_T, SIASTAT_LS10, 0, IFM_AVALID},
        {E | IFM_10_5, SIASTAT_AUI_ACT, 0, IFM_AVALID | IFM_ACTIVE},
        {E | IFM_10_5, 0, 0, IFM_AVALID},
        {E | IFM_100_TX, SIASTAT_LS100, 0x2, IFM_AVALID | IFM_ACTIVE},
        {E | IFM_100_TX, SIASTAT_LS100, 0x0, IFM_AVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media);
        EXPECT_EQ(select_media(sc, c.media), 0);
        // CSR12 serves as the SIA status on this chip, and the model keeps it under the
        // general-purpose register's name, both for reading here and for the write log below.
        chip.gpp_value = c.csr12;
        // The pins are read through a callback, which captures its value by copy and so does not
        // depend on the loop variable once the case is over.
        chip.siagen_in = [v = c.csr15] { return v; };
        size_t writes = chip.writes_to(TLP_CSR_GPP).size();
        ifmediareq r = status_of(sc);
        EXPECT_EQ(r.ifm_status, c.status);
        EXPECT_EQ(uint32_t(r.ifm_active), c.media);
        // The activity bit is sticky and cleared by writing it back as one. Without that a later
        // query would report old activity as a link, so the status query must make exactly one
        // such write.
        if (c.csr12 & SIASTAT_AUI_ACT) {
            ASSERT_EQ(chip.writes_to(TLP_CSR_GPP).size(), writes + 1);
            EXPECT_EQ(chip.writes_to(TLP_CSR_GPP).back(), SIASTAT_AUI_ACT) << "the activity bit is cleared";
        }
        intr();
    }
}

// ---- The 21040 and the 21041.

TEST_F(tlp_media, the_21040_lists_its_media_and_programs_its_sia_column) {
    attach(preset(kind::dec21040));
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: 10baseT, 10baseT-FDX, 10base5, manual\n"));
    // The list is fixed for this chip and its first entry, 10baseT, is the default.
    EXPECT_EQ(media_words(sc), (std::vector<uint32_t>{E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_10_5, E | IFM_MANUAL}));
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, E | IFM_10_T);
    bring_up();
    EXPECT_EQ(chip.csr[TLP_CSR_SIACONN], 0xef01u);
    EXPECT_EQ(chip.csr[TLP_CSR_SIATXRX], 0xffffu);
    // Comparing the whole log shows that CSR15 was written once, with zero, between attach and the
    // end of bring-up.
    EXPECT_EQ(chip.writes_to(TLP_CSR_SIAGEN), (std::vector<uint32_t>{0x0000}));
    EXPECT_EQ(select_media(sc, E | IFM_MANUAL), 0);
    EXPECT_EQ(chip.csr[TLP_CSR_SIACONN], 0x3041u);
    EXPECT_EQ(chip.csr[TLP_CSR_SIAGEN], 0x0006u);
    // Manual mode sets none of the media bits in the operation mode register; its effect is
    // confined to the SIA registers.
    EXPECT_EQ(chip.opmode & OPMODE_MEDIA_BITS, 0u);
}

TEST_F(tlp_media, the_21041_leaf_chooses_and_overrides_its_media) {
    // 10baseT; 10base2 with its own SIA words; an unknown code; the connection type picks.
    std::vector<uint8_t> l = {0x01, 0x00, 0x03, 0x00, 0x41, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x05};
    // The first row's connection type picks 10base2 from the leaf. The second asks for a medium
    // the leaf does not list and gets the first entry. The third has nothing but an unknown code,
    // and the fourth has no ISV leaf at all; both fall back to the chip's full default list with
    // 10baseT selected.
    struct {
        std::vector<uint8_t> rom;
        const char* lines;
        uint32_t selected;
    } cases[] = {
        {isv_rom(board_address, {{3, l}}), "tlp0: unknown media code 0x05\ntlp0: 10baseT, 10base2\n", E | IFM_10_2},
        {isv_rom(board_address, {{3, {0x02, 0x00, 0x01, 0x00}}}), "tlp0: 10baseT\n", E | IFM_10_T},   // no 10base5: the first
        {isv_rom(board_address, {{3, {0x00, 0x00, 0x01, 0x05}}}),
         "tlp0: unknown media code 0x05\ntlp0: 10baseT, 10baseT-FDX, 10base2, 10base5\n", E | IFM_10_T},   // nothing usable
        {plain_rom(128, {{0, {0x00, 0x00, 0xf8, 0x12, 0x34, 0x56}}}), "tlp0: DEC , Ethernet address 00:00:f8:12:34:56\n"
                                                                       "tlp0: 10baseT, 10baseT-FDX, 10base2, 10base5\n",
         E | IFM_10_T},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        tlp_board b;
        b.product = 0x0014;
        b.revision = 0x11;
        b.phy_addr = -1;
        chip.srom = rom_words(c.rom, 64);
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.lines));
        EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, c.selected);
        // The 10base2 entry, 0x41, is followed by six bytes of its own, which must replace the
        // chip's default SIA values. The parser must also step over them to reach the next code,
        // 0x05.
        if (c.selected == (E | IFM_10_2)) {
            const tlp_media_entry* tm = tlp_cur_media(sc);
            EXPECT_EQ(tm->tm_siaconn, 0x1111u);
            EXPECT_EQ(tm->tm_siatxrx, 0x2222u);
            EXPECT_EQ(tm->tm_siagen, 0x3333u);
        }
        next_case();
    }
}

// ---- Post-reset replays.

TEST_F(tlp_media, mii_blocks_replay_their_sequences_at_attach_and_after_every_reset) {
    // 21140: general-purpose bytes 1, 2, reset byte 5, direction 0x1f.
    tlp_board b = preset(kind::dec21140);
    // After the leading zero come a length of 2 with bytes 1 and 2, then a length of 1 with the
    // reset byte 5. The block stores the reset sequence second, but it is replayed first.
    chip.srom = rom_words(isv_rom(board_address, {{3, leaf({ext_block(TULIP_ROM_MB_21140_MII, {0, 2, 1, 2, 1, 5})}, 0x1f)}}), 64);
    attach(b);
    EXPECT_EQ(sc->sc_reset, tlp_21140_reset);
    // The direction write, 0x100 with 0x1f, has to precede the data so that the pins are outputs
    // when the reset byte arrives. Attach runs the sequence exactly once.
    EXPECT_EQ(chip.writes_to(TLP_CSR_GPP), (std::vector<uint32_t>{0x11f, 5, 1, 2}));
    bring_up();
    std::vector<uint32_t> gpp = chip.writes_to(TLP_CSR_GPP);
    // Four writes from attach and at least four from bring-up. The last four must again be one
    // complete replay, with nothing written to the pins after it.
    ASSERT_GE(gpp.size(), 8u);
    EXPECT_EQ(std::vector<uint32_t>(gpp.end() - 4, gpp.end()), (std::vector<uint32_t>{0x11f, 5, 1, 2}));
    next_case();

    // 21142: the words go to the top half of CSR15.
    chip.srom = rom_words(isv_rom(board_address, {{3, leaf({ext_block(TULIP_ROM_MB_21142_MII,
                                                                      {0, 1, 0x34, 0x12, 1, 0x78, 0x56})})}}),
                          64);
    attach();
    EXPECT_EQ(sc->sc_reset, tlp_21142_reset);
    std::vector<uint32_t> w = chip.writes_to(TLP_CSR_SIAGEN);
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 2), (std::vector<uint32_t>{0x56780000, 0x12340000}));
    next_case();

    // Neither sequence: a zero write.
    attach();
    // The reset hook still writes CSR15 when there is nothing to replay.
    EXPECT_EQ(chip.writes_to(TLP_CSR_SIAGEN).front(), 0u);
}

// ---- PHY access.

TEST_F(tlp_media, the_lite_on_mii_engine_and_the_al981_registers_reach_their_phys) {
    tlp_board b = preset(kind::pnic);
    b.phy_addr = 1;
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ukphy0 at tlp0 phy 1: Generic IEEE 802.3u media interface\n"));
    EXPECT_TRUE(sc->sc_flags & TULIPF_HAS_MII);
    EXPECT_EQ(tlp_csr20_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0x0141);
    // No PHY answers at address 9, so the engine returns all ones. Passing 0xffff on would look
    // like a real register value to the PHY probe, so the driver turns it into 0.
    EXPECT_EQ(tlp_csr20_mii_readreg(&sc->sc_dev, 9, MII_PHYIDR1), 0) << "all ones reads as none";
    tlp_csr20_mii_writereg(&sc->sc_dev, 1, MII_ANAR, 0x01e1);
    EXPECT_EQ(phys.phys[1]->writes.back(), std::make_pair(int(MII_ANAR), uint16_t(0x01e1)));
    // A count of -1 keeps the engine busy for good, so both accesses below have to run into their
    // time limit instead of looping forever.
    chip.mii_busy_reads = -1;
    // The marks are taken after the successful accesses, so the text and the delay compared below
    // belong to the two failing calls alone.
    size_t mark = hosted::console_text().size();
    uint64_t waited = miitest::delayed_usec();
    EXPECT_EQ(tlp_csr20_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR1), 0);
    tlp_csr20_mii_writereg(&sc->sc_dev, 1, MII_ANAR, 0);
    EXPECT_EQ(console_since(mark), "tlp0: MII read timed out\ntlp0: MII write timed out\n");
    // One read and one write give up after 20000 microseconds of delay between them. A failed read
    // returns 0, the same answer as for an absent PHY.
    EXPECT_EQ(miitest::delayed_usec() - waited, 20000u);
    next_case();

    attach(preset(kind::al981));
    EXPECT_THAT(hosted::console_text(), HasSubstr("ukphy0 at tlp0 phy 0: Generic IEEE 802.3u media interface\n"));
    EXPECT_EQ(tlp_al981_mii_readreg(&sc->sc_dev, 0, MII_PHYIDR2), 0x0c20);
    EXPECT_EQ(tlp_al981_mii_readreg(&sc->sc_dev, 1, MII_PHYIDR2), 0) << "only address 0";
    EXPECT_EQ(tlp_al981_mii_readreg(&sc->sc_dev, 0, 11), 0) << "only registers 0-10";
    // Writes to a register or a PHY address outside the supported range must be dropped before
    // they reach the chip, so the log may not grow.
    size_t n = chip.writes.size();
    tlp_al981_mii_writereg(&sc->sc_dev, 0, 11, 1);
    tlp_al981_mii_writereg(&sc->sc_dev, 2, 0, 1);
    EXPECT_EQ(chip.writes.size(), n);
}

TEST_F(tlp_media, status_changes_set_the_operation_mode_for_the_medium) {
    // Bits in set must be on and bits in clear must be off. Threshold mode goes with 10 Mb/s on
    // the 21142 and the DM9102, while the Winbond has a bit for 100 Mb/s instead. Where set is 0
    // that check passes trivially and the clear column carries the row.
    struct {
        kind k;
        uint32_t active;
        uint32_t set, clear;
    } cases[] = {
        {kind::dec21142, E | IFM_10_T, OPMODE_TTM, OPMODE_HBD | OPMODE_FD},
        {kind::dec21142, E | IFM_100_TX, OPMODE_HBD, OPMODE_TTM | OPMODE_FD},
        {kind::dec21142, E | IFM_10_T | IFM_FDX, OPMODE_TTM | OPMODE_HBD | OPMODE_FD, 0},
        {kind::winbond, E | IFM_100_TX | IFM_FDX, OPMODE_WINB_TEIO | OPMODE_FD, 0},
        {kind::winbond, E | IFM_10_T, 0, OPMODE_WINB_TEIO | OPMODE_FD},
        {kind::dm9102, E | IFM_10_T | IFM_FDX, OPMODE_TTM | OPMODE_FD, 0},
        {kind::dm9102, E | IFM_100_TX, 0, OPMODE_TTM | OPMODE_FD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active);
        attach(preset(c.k));
        bring_up();
        // The negotiated medium is planted and the hook called directly, so the result does not
        // depend on what the model's PHY would negotiate.
        sc->sc_mii.mii_media_active = c.active;
        {
            // The hook is called at network interrupt level, as from the PHY code; the inner block
            // drops the level before the checks.
            spl_guard s(IPL_NET);
            sc->sc_statchg(&sc->sc_dev);
        }
        EXPECT_EQ(chip.opmode & c.set, c.set);
        EXPECT_EQ(chip.opmode & c.clear, 0u);
        EXPECT_TRUE(chip.opmode & OPMODE_ST) << "the processes run again";
        next_case();
    }
}

TEST_F(tlp_media, media_requests_on_a_disabled_or_down_interface) {
    attach();
    // The flag is cleared by hand to imitate a chip without power. The query must then answer with
    // no medium and no valid status, and the flag is restored before the next part.
    sc->sc_flags &= ~TULIPF_ENABLED;
    ifmediareq r = status_of(sc);
    EXPECT_EQ(r.ifm_status, 0);
    EXPECT_EQ(r.ifm_active, int32_t(E | IFM_NONE));
    sc->sc_flags |= TULIPF_ENABLED;
    // The interface was attached but never brought up. Selecting a medium must succeed and be
    // remembered without a single register write.
    size_t n = chip.writes.size();
    EXPECT_EQ(select_media(sc, E | IFM_AUTO), 0);
    EXPECT_EQ(chip.writes.size(), n) << "a down interface's medium is set by init";
}

}  // namespace
}  // namespace tlptest
