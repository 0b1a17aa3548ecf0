// The two NWay engines and the family media set-ups over the 21x4x register model: the
// 21142/21143 engine's decode, restarts and status changes, the Lite-On engine's waits,
// fixed media and ticks, and the Macronix, Davicom, ADMtek and bit-banged MII set-ups.
#include "tests/host/dev/nic/tlp_fixture.h"

#include "arch/i386/intr.h"
#include "core/callout.h"
#include "core/kern_clock.h"

namespace tlptest {
namespace {

using ::testing::HasSubstr;
using tlp_nway = tlp_fixture;

// Media words are compared whole, so every expected medium has to carry the Ethernet type bits
// beside its subtype and options.
constexpr uint32_t E = IFM_ETHER;
// The negotiation state sits in CSR12 from bit 12 up and the partner's abilities from bit 16 up,
// hence the two shifts in the register values below.
constexpr uint32_t ANS_DONE = SIASTAT_ANS_DONE << 12;


// Ticks left until the callout fires. The result is unsigned, so a callout already overdue shows
// as a huge number and fails an equality check instead of passing as a small one.
uint64_t due_in(const callout& c) { return c.c_time - hardclock_ticks; }

// ---- The 21142/21143 engine.

TEST_F(tlp_nway, the_sia_status_decodes_to_the_negotiated_medium) {
    // The link bits are low-active: SIASTAT_LS100 alone means that 10 Mb/s has link, both bits
    // mean that neither has. With SIATXRX_ANE clear the medium comes from the operation mode; with
    // it set, from the partner's word if SIASTAT_LPN is there, otherwise from the link bits.
    // "Nothing known" is still active because both link bits are clear.
    struct {
        const char* name;
        uint32_t csr12, csr14, opmode;
        uint32_t status, active;
    } cases[] = {
        {"negotiation off, 10 Mb/s mode", SIASTAT_LS100, 0, OPMODE_TTM, IFM_AVALID | IFM_ACTIVE, E | IFM_10_T},
        {"negotiation off, no link", SIASTAT_LS10 | SIASTAT_LS100, 0, OPMODE_FD, IFM_AVALID, E | IFM_100_TX | IFM_FDX},
        {"negotiating", 3u << 12, SIATXRX_ANE, 0, IFM_AVALID, E | IFM_NONE},
        {"partner: T4 first", ANS_DONE | SIASTAT_LPN | (LPC_100T4 | LPC_100TX_FD) << 16, SIATXRX_ANE, 0,
         IFM_AVALID | IFM_ACTIVE, E | IFM_100_T4},
        {"partner: 100 full duplex", ANS_DONE | SIASTAT_LPN | (LPC_100TX_FD | LPC_10T) << 16, SIATXRX_ANE, 0,
         IFM_AVALID | IFM_ACTIVE, E | IFM_100_TX | IFM_FDX},
        {"partner: 10 full duplex", ANS_DONE | SIASTAT_LPN | (LPC_10T_FD | LPC_10T) << 16, SIATXRX_ANE, 0,
         IFM_AVALID | IFM_ACTIVE, E | IFM_10_T | IFM_FDX},
        {"partner: nothing known", ANS_DONE | SIASTAT_LPN, SIATXRX_ANE, 0, IFM_AVALID | IFM_ACTIVE, E | IFM_NONE},
        {"no negotiation, 10 Mb/s link", ANS_DONE | SIASTAT_LS100, SIATXRX_ANE, 0, IFM_AVALID | IFM_ACTIVE, E | IFM_10_T},
        {"no negotiation, 100 Mb/s link", ANS_DONE | SIASTAT_LS10, SIATXRX_ANE, 0, IFM_AVALID | IFM_ACTIVE, E | IFM_100_TX},
        {"no negotiation, no link", ANS_DONE | SIASTAT_LS10 | SIASTAT_LS100, SIATXRX_ANE, 0, IFM_AVALID, E | IFM_NONE},
    };
    attach(preset(kind::dec21143_sia));
    // The decode looks at registers only while the interface is up, so this must come before the
    // table.
    if_flags_set(ifp, IFF_UP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All the cases share one attached device. Each sets the three inputs of the decode
        // directly, with no restart in between, so no result depends on the case before it.
        chip.gpp_value = c.csr12;
        chip.csr[TLP_CSR_SIATXRX] = c.csr14;
        sc->sc_opmode = c.opmode;
        tlp_2114x_nway_status(sc);
        EXPECT_EQ(sc->sc_mii.mii_media_status, c.status);
        EXPECT_EQ(sc->sc_mii.mii_media_active, c.active);
    }
    // The last case already left the link down, so the status word alone would prove little. The
    // active word tells the difference: bare Ethernet here, IFM_NONE while up.
    if_flags_clear(ifp, IFF_UP);
    tlp_2114x_nway_status(sc);
    EXPECT_EQ(sc->sc_mii.mii_media_status, uint32_t(IFM_AVALID));
    EXPECT_EQ(sc->sc_mii.mii_media_active, E);
}

TEST_F(tlp_nway, only_auto_negotiates_and_forty_ticks_without_link_restart_it) {
    attach(preset(kind::dec21143_sia));
    chip.gpp_value = SIASTAT_LS10 | SIASTAT_LS100;
    bring_up();
    // Only the last write counts, as earlier ones may belong to the steps that lead up to the
    // restart.
    std::vector<uint32_t> csr14 = chip.writes_to(TLP_CSR_SIATXRX);
    ASSERT_FALSE(csr14.empty());
    EXPECT_EQ(csr14.back(), 0x3ffffu) << "every ability offered";
    EXPECT_EQ(chip.csr[TLP_CSR_SIACONN], 1u);
    EXPECT_EQ(chip.opmode & (OPMODE_MEDIA_BITS | OPMODE_HBD), OPMODE_HBD | OPMODE_FD);
    EXPECT_EQ(due_in(sc->sc_tick_callout), uint64_t(hz >> 3));

    // Counts the writes of the full ability word over the whole log. Bringing the interface up has
    // already made at least one, so callers compare with a count taken beforehand.
    auto restarts = [&] {
        size_t n = 0;
        for (uint32_t v : chip.writes_to(TLP_CSR_SIATXRX)) n += v == 0x3ffff;
        return n;
    };
    size_t before = restarts();
    // Ticks come every eighth of a second while there is no link, so forty of them are about five
    // seconds. The 39th must leave the negotiation alone and the 40th restart it.
    for (int i = 0; i < 39; ++i) tlp_2114x_nway_tick(sc);
    EXPECT_EQ(restarts(), before);
    EXPECT_EQ(due_in(sc->sc_tick_callout), uint64_t(hz >> 3));
    tlp_2114x_nway_tick(sc);
    EXPECT_EQ(restarts(), before + 1);

    // The link comes: a second between ticks.
    chip.gpp_value = ANS_DONE | SIASTAT_LPN | LPC_10T << 16 | SIASTAT_LS100;
    tlp_2114x_nway_tick(sc);
    EXPECT_TRUE(sc->sc_flags & TULIPF_LINK_UP);
    EXPECT_EQ(due_in(sc->sc_tick_callout), uint64_t(hz));
    // Losing the link has to bring back the short interval as well as clear the flag, or a new
    // link would be noticed late.
    chip.gpp_value = ANS_DONE | SIASTAT_LS10 | SIASTAT_LS100;
    tlp_2114x_nway_tick(sc);
    EXPECT_FALSE(sc->sc_flags & TULIPF_LINK_UP);
    EXPECT_EQ(due_in(sc->sc_tick_callout), uint64_t(hz >> 3));

    // A fixed medium under the engine's own set is a mistake.
    EXPECT_EQ(select_media(sc, E | IFM_10_T), 0);
    size_t mark = hosted::console_text().size();
    {
        // The set routine is called directly, so the test raises the interrupt level itself. The
        // inner block lowers it again before the console is checked.
        spl_guard s(IPL_NET);
        EXPECT_EQ(tlp_2114x_nway_set(sc), EINVAL);
    }
    EXPECT_EQ(console_since(mark), "tlp_2114x_nway_service: oops!\n");
}

TEST_F(tlp_nway, a_negotiated_medium_selects_its_sia_entry) {
    attach(preset(kind::dec21143_sia));
    chip.gpp_value = SIASTAT_LS10 | SIASTAT_LS100;
    bring_up();
    // The partner offers 100BASE-TX only: the SYM entry's port.
    chip.gpp_value = ANS_DONE | SIASTAT_LPN | LPC_100TX << 16 | SIASTAT_LS10;
    tlp_2114x_nway_tick(sc);
    // The chosen auto entry keeps the negotiated medium in ifm_data, which is how a later tick can
    // tell whether anything has changed.
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_data, E | IFM_100_TX);
    EXPECT_EQ(chip.opmode & OPMODE_PS, OPMODE_PS);
    EXPECT_TRUE(chip.opmode & OPMODE_ST);
}

// A negotiated medium without an entry leaves the SIA as it is, running.
TEST_F(tlp_nway, a_negotiated_medium_without_an_entry_leaves_the_sia_alone) {
    tlp_board b = preset(kind::dec21143_sia);
    // The only block in this ROM gives 10baseT, so a partner offering 100BASE-TX full duplex finds
    // no entry. The ROM has to be replaced before attach, which builds the media list from it.
    chip.srom = rom_words(isv_rom(board_address, {{3, leaf({ext_block(TULIP_ROM_MB_21142_SIA, {0x00, 0, 0, 0, 0})})}}), 64);
    attach(b);
    chip.gpp_value = SIASTAT_LS10 | SIASTAT_LS100;
    bring_up();
    uint32_t opmode = chip.opmode;
    // The number of writes is compared, not the value, so that rewriting the connection register
    // with the same contents would also be caught.
    size_t sia = chip.writes_to(TLP_CSR_SIACONN).size();
    size_t mark = hosted::console_text().size();
    chip.gpp_value = ANS_DONE | SIASTAT_LPN | LPC_100TX_FD << 16 | SIASTAT_LS10;
    tlp_2114x_nway_tick(sc);
    tlp_2114x_nway_tick(sc);
    // 0x100026 is the full-duplex option 0x100000, the Ethernet type 0x20 and the 100BASE-TX
    // subtype 6. Two ticks must give this line once.
    EXPECT_EQ(console_since(mark), "tlp_2114x_nway_statchg: no match for media 0x100026/0xfffffff\n")
        << "once: the medium is remembered";
    EXPECT_EQ(chip.writes_to(TLP_CSR_SIACONN).size(), sia);
    EXPECT_EQ(chip.opmode, opmode);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    send(packet({60}));
    EXPECT_EQ(chip.sent.size(), 1u);
}

// ---- The Lite-On engine.

TEST_F(tlp_nway, the_lite_on_block_lists_its_media_and_waits_half_a_second_for_a_partner) {
    tlp_board b = preset(kind::pnic);
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n"));
    // Attach goes no further than these two writes. A started negotiation adds a third, as the
    // tick test shows.
    EXPECT_EQ(std::vector<uint32_t>(chip.writes_to(TLP_CSR_PNIC_NWAY)), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(sc->sc_statchg, tlp_pnic_nway_statchg);
    EXPECT_EQ(sc->sc_txthresh, 4) << "store and forward";
    if_flags_set(ifp, IFF_UP);

    struct {
        const char* name;
        uint32_t partner;
        int result;
        uint32_t csr23_bits;               // speed and duplex written back
        uint32_t csr12;
        uint32_t active;
    } cases[] = {
        {"no partner", 0, EIO, 0, 0, 0},
        {"100 full duplex", PNIC_NWAY_LPAR100FDX, 0, PNIC_NWAY_100 | PNIC_NWAY_FD, 0x33, E | IFM_100_TX | IFM_FDX},
        {"10 half duplex", PNIC_NWAY_LPAR10HDX, 0, 0, 0x32, E | IFM_10_T},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.nway_partner = c.partner;
        // The delay counter runs on across cases, so the wait is measured as a difference.
        uint64_t waited = miitest::delayed_usec();
        int result;
        {
            spl_guard s(IPL_NET);
            result = tlp_pnic_tmsw_set(sc);
        }
        EXPECT_EQ(result, c.result);
        // Without a partner the full wait is used up and no medium is chosen, so the remaining
        // columns of that row have nothing to be compared with.
        if (c.result == EIO) {
            EXPECT_EQ(miitest::delayed_usec() - waited, 500000u);
            continue;
        }
        // The pending bit is in the mask but in no expected value: it must be clear once the
        // result has been written back.
        EXPECT_EQ(chip.csr[TLP_CSR_PNIC_NWAY] & (PNIC_NWAY_100 | PNIC_NWAY_FD | PNIC_NWAY_CAP_PENDING), c.csr23_bits);
        EXPECT_EQ(chip.writes_to(TLP_CSR_GPP).back(), c.csr12);
        EXPECT_EQ(sc->sc_mii.mii_media_active, c.active);
        ASSERT_NE(sc->sc_nway_active, nullptr);
        EXPECT_EQ(sc->sc_nway_active->ifm_media, c.active) << "the fixed entry of the negotiated medium";
        EXPECT_EQ((sc->sc_opmode & OPMODE_FD) != 0, (c.active & IFM_FDX) != 0);
        EXPECT_EQ((sc->sc_opmode & OPMODE_TTM) != 0, ifm_subtype(c.active) == IFM_10_T);
    }
}

TEST_F(tlp_nway, lite_on_fixed_media_and_ticks) {
    attach(preset(kind::pnic));
    chip.nway_partner = PNIC_NWAY_LPAR10FDX;
    bring_up();
    // A fixed medium writes its own value.
    EXPECT_EQ(select_media(sc, E | IFM_10_T | IFM_FDX), 0);
    // The partner's bits describe the other end and not the selected medium, so they are masked
    // off before comparing.
    EXPECT_EQ(chip.csr[TLP_CSR_PNIC_NWAY] & ~PNIC_NWAY_LPAR_MASK, 0x4140u);
    // The Lite-On list has no 100BASE-T4, so the test adds one and makes it current by hand. The
    // service routine then meets a medium it has no register value for and must refuse it.
    ifmedia_add(&sc->sc_mii.mii_media, E | IFM_100_T4, 0, nullptr);
    sc->sc_mii.mii_media.ifm_cur = ifmedia_match(&sc->sc_mii.mii_media, E | IFM_100_T4, 0);
    {
        spl_guard s(IPL_NET);
        EXPECT_EQ(tlp_pnic_nway_service(sc, MII_CMD_MEDIACHG), EINVAL);
    }

    // Under auto with the link down, every fifth tick starts a negotiation finished half a
    // second later.
    EXPECT_EQ(select_media(sc, E | IFM_AUTO), 0);
    size_t writes = chip.writes_to(TLP_CSR_PNIC_NWAY).size();
    // Four ticks only rearm the one-second callout; the fifth does the work. The register log is
    // cut at the earlier length so that just the fifth tick's writes are compared.
    for (int i = 0; i < 4; ++i) tlp_pnic_nway_tick(sc);
    EXPECT_EQ(chip.writes_to(TLP_CSR_PNIC_NWAY).size(), writes);
    EXPECT_EQ(due_in(sc->sc_tick_callout), uint64_t(hz));
    tlp_pnic_nway_tick(sc);
    std::vector<uint32_t> w = chip.writes_to(TLP_CSR_PNIC_NWAY);
    EXPECT_EQ(std::vector<uint32_t>(w.begin() + long(writes), w.end()), (std::vector<uint32_t>{1, 0, 0x201f040}));
    EXPECT_TRUE(sc->sc_flags & TULIPF_DOINGAUTO);
    EXPECT_TRUE(callout_pending(&sc->sc_nway_callout));
    EXPECT_EQ(due_in(sc->sc_nway_callout), uint64_t(hz >> 1));
    // The callout is stopped and its handler called by hand, which ends the negotiation without
    // waiting and leaves nothing pending to run it twice. The partner offers 10 full duplex, so
    // the duplex bit is set and the speed bit stays clear.
    callout_stop(&sc->sc_nway_callout);
    tlp_pnic_nway_auto_timeout(sc);
    EXPECT_FALSE(sc->sc_flags & TULIPF_DOINGAUTO);
    EXPECT_EQ(chip.csr[TLP_CSR_PNIC_NWAY] & (PNIC_NWAY_100 | PNIC_NWAY_FD), uint32_t(PNIC_NWAY_FD));
    EXPECT_EQ(sc->sc_mii.mii_media_active, E | IFM_10_T | IFM_FDX);
}

// ---- The families' set-ups.

TEST_F(tlp_nway, macronix_parts_get_sia_media_masks_and_their_csr9_bits) {
    // Both CSR9 values come from the ROM word 0x0ba5 set below: 0x0b is byte 0x77 moved to the
    // top, and 0x5a is byte 0x76, 0xa5, with its two halves swapped.
    struct {
        uint8_t revision;
        uint32_t chip_type;
        uint32_t csr9;
    } cases[] = {{0x20, TULIP_CHIP_MX98715A, 0x0b000000}, {0x25, TULIP_CHIP_MX98715AEC_X, 0x5a000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        tlp_board b = preset(kind::pmac);
        b.revision = c.revision;
        chip.srom[0x76 / 2] = 0x0ba5;      // bytes 0x76, 0x77
        attach(b);
        ASSERT_EQ(sc->sc_chip, c.chip_type);
        EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n"));
        EXPECT_EQ(chip.writes_to(TLP_CSR_MIIROM).back(), c.csr9);
        EXPECT_EQ(sc->sc_reset, tlp_pmac_reset);
        // The 21142 column's values, masked to the bits the Macronix parts have.
        const tlp_media_entry* tm = static_cast<const tlp_media_entry*>(sc->sc_mii.mii_media.ifm_list.first->ifm_aux);
        EXPECT_EQ(tm->tm_siaconn, 0x0001u & 0x1);
        // Of 0x7f3f the mask leaves 0x1106, and of 0x0008 in the next check it leaves 0. An
        // unmasked table value would therefore fail both.
        EXPECT_EQ(tm->tm_siatxrx, 0x7f3fu & 0x711c6);
        EXPECT_EQ(tm->tm_siagen, 0x0008u & 0x37);
        bring_up();
        EXPECT_EQ(chip.csr[TLP_CSR_PMAC_MAGIC], 0x0b3c0000u);
        EXPECT_EQ(sc->sc_tick, tlp_2114x_nway_tick);
        next_case();
    }
}

// Product 0x0512 with revision 0 selects this chip, and the PHY address then decides the media
// switch. With no PHY (-1) the list has no auto entry, so 10baseT is the starting medium. The
// magic register gets the same value either way.
TEST_F(tlp_nway, the_mx98713_uses_a_phy_or_general_purpose_media) {
    struct {
        int phy_addr;
        const tlp_media_switch* sw;
        const char* media;                 // null: the PHY's
    } cases[] = {{1, &tlp_pmac_mii_mediasw, nullptr}, {-1, &tlp_pmac_mediasw, "tlp0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phy_addr);
        tlp_board b = preset(kind::pmac);
        b.product = 0x0512;
        b.revision = 0x00;
        b.phy_addr = c.phy_addr;
        attach(b);
        ASSERT_EQ(sc->sc_chip, TULIP_CHIP_MX98713);
        EXPECT_EQ(sc->sc_mediasw, c.sw);
        if (c.media) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.media));
            EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, E | IFM_10_T);
        } else {
            EXPECT_EQ(sc->sc_preinit, tlp_2114x_mii_preinit);
            EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, E | IFM_AUTO);
        }
        bring_up();
        EXPECT_EQ(chip.csr[TLP_CSR_PMAC_MAGIC], 0x0f370000u);
        next_case();
    }
}

TEST_F(tlp_nway, davicom_admtek_and_bit_banged_set_ups) {
    struct {
        const char* name;
        kind k;
        uint8_t revision;
        int phy_addr;
        // The medium current after attach: auto where a PHY answers, none where there is no PHY to
        // ask.
        uint32_t media;
        uint32_t first_csr6;               // written by the media set-up; 0 none
    } cases[] = {
        {"DM9102", kind::dm9102, 0x10, 1, E | IFM_AUTO, 0x20c0000},
        {"DM9102A", kind::dm9102, 0x30, 1, E | IFM_AUTO, 0x2080000},
        {"Winbond with a PHY", kind::winbond, 0, 1, E | IFM_AUTO, 0},
        {"Winbond without", kind::winbond, 0, -1, E | IFM_NONE, 0},
        {"AL981", kind::al981, 0, 0, E | IFM_AUTO, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tlp_board b = preset(c.k);
        b.revision = c.revision;
        b.phy_addr = c.phy_addr;
        attach(b);
        EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, c.media);
        // Address 0 is a valid PHY address, as the AL981 row shows; only -1 stands for no PHY.
        EXPECT_EQ((sc->sc_flags & TULIPF_HAS_MII) != 0, c.phy_addr >= 0);
        if (c.first_csr6) {
            // The media set-up runs during attach, so its value is the first in the log, and it is
            // read before bring_up adds more writes.
            EXPECT_EQ(chip.writes_to(TLP_CSR_OPMODE).front(), c.first_csr6);
        }
        bring_up();
        if (c.k == kind::dm9102) {
            EXPECT_EQ(chip.busmode, 0u) << "Davicom chips run with bus mode 0";
            EXPECT_TRUE(chip.opmode & OPMODE_SF) << "and start in store-and-forward mode";
            EXPECT_EQ(chip.opmode & (OPMODE_MBO | OPMODE_HBD), OPMODE_MBO | OPMODE_HBD);
        }
        next_case();
    }
    // The AN985 looks for its PHY at address 1 only.
    chip.admtek = true;
    chip.srom = rom_words(plain_rom(128, {{8, bytes_of(board_address)}}), 64);
    tlp_board b;
    b.vendor = 0x1317;
    b.product = 0x0985;
    b.phy_addr = 2;
    attach(b);
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, E | IFM_NONE);
}

}  // namespace
}  // namespace tlptest
