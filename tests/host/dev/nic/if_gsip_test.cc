// The gsip build (DP83820) over the register model: what it changes or adds to sip —
// attach with the EEPROM's clock and ten-bit interface, bit-banged MII, the 2048-bit hash,
// frames over several buffers and the chains the chip can get wrong, VLAN tags, checksum
// offload both ways, copies of packets with too many pieces, and the underrun limit.
#include "tests/host/dev/nic/sip_fixture.h"

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"

namespace siptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nettest::chain_bytes;
using gsip_attach = gsip_fixture;

std::vector<int> lens_of(const mbuf* m) {
    std::vector<int> v;
    for (; m != nullptr; m = m->m_next) v.push_back(m->m_len);
    return v;
}

// The model ends a received frame with the bytes f0 to f3 as its check sequence, and the driver
// leaves them on the packet. Expected data therefore needs the same four bytes, so a frame of 100
// comes up as 104.
std::vector<uint8_t> with_fcs(std::vector<uint8_t> f) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(0xf0 + i));
    return f;
}

// A board with default EEPROM settings: no clock or ten-bit option is announced, a correct
// checksum prints nothing, and the PHY is found by the bit-banged probe. Checksum offload is
// offered in the capabilities but stays off until enabled.
TEST_F(gsip_attach, copper_board_finds_its_phy_over_the_mear_pins) {
    chip.cfg_reads = CFG_EDBMASTEN;
    attach();
    const std::string& out = hosted::console_text();
    EXPECT_THAT(out, HasSubstr("NatSemi DP83820 Gigabit Ethernet, rev "));
    EXPECT_THAT(out, HasSubstr("gsip0: Ethernet address 52:54:00:12:34:56\ngsip0: 64-bit PCI slot detected\n"
                               "ukphy0 at gsip0 phy 1:"));
    EXPECT_THAT(out, Not(HasSubstr("Checksum")));
    EXPECT_THAT(out, Not(HasSubstr("using")));
    EXPECT_EQ(sc->sc_gpior, 0x1234u);
    ASSERT_EQ(init(), 0);
    // Init resets the chip, so the pin settings read from the EEPROM at attach must be written
    // again from the softc.
    EXPECT_EQ(chip.reg(SIP_GPIOR), 0x1234u) << "the reset restores the pins";
    // The attach arguments allow neither memory-read-multiple nor write-and-invalidate.
    EXPECT_EQ(sc->sc_cfg, CFG_EXTSTS_EN | CFG_MRM_DIS | CFG_MWI_DIS);
    EXPECT_EQ(sc->sc_ethercom.ec_capabilities, ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING | ETHERCAP_JUMBO_MTU);
    EXPECT_EQ(ifp->if_capabilities, uint64_t(IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4));
    EXPECT_EQ(ifp->if_capenable, 0u);
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    // One map for the control data, one for each transmit job and one for each receive descriptor,
    // all created at attach.
    EXPECT_EQ(dma.maps_live, 1 + SIP_TXQUEUELEN + gsip_softc::NRXDESC);
    EXPECT_EQ(chip.reg(SIP_CFG), sc->sc_cfg) << "100 Mb/s: no gigabit mode";
}

// Bit 0 of EEPROM word 5 selects the 125 MHz clock and bit 9 the ten-bit interface. Together, as
// 0x201, they share one line of text and set both configuration bits.
TEST_F(gsip_attach, eeprom_selects_clock_and_ten_bit_interface) {
    struct {
        uint16_t word5;
        const char* line;
        uint32_t cfg;
    } cases[] = {
        {0x001, "gsip0: using 125MHz clock\n", CFG_EXT_125},
        {0x200, "gsip0: using ten-bit interface\ngsip0: TBI -- FIXME\n", CFG_TBI_EN},
        {0x201, "gsip0: using 125MHz clock, ten-bit interface\n", CFG_EXT_125 | CFG_TBI_EN},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.word5);
        sip_board b = default_board();
        b.dp83820_cfg = c.word5;
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_EQ(sc->sc_cfg & (CFG_EXT_125 | CFG_TBI_EN), c.cfg);
        if (c.cfg & CFG_TBI_EN) {
            // No PHYs probed; one "none" medium, selected, so media requests find it.
            EXPECT_EQ(sc->sc_mii.mii_phys.first, nullptr);
            ASSERT_NE(sc->sc_mii.mii_media.ifm_cur, nullptr);
            EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE);
            int entries = 0;
            for (ifmedia_entry* e = sc->sc_mii.mii_media.ifm_list.first; e != nullptr;
                 e = ifmedia_list::next(e))
                ++entries;
            EXPECT_EQ(entries, 1);
            ifmediareq req{};
            EXPECT_EQ(gsip_ioctl(ifp, SIOCGIFMEDIA, &req), 0);
            EXPECT_EQ(uint32_t(req.ifm_current), IFM_ETHER | IFM_NONE);
        }
        next_case();
    }
}

// The stored checksum byte is the negated sum of the others, so negating it gives the sum the
// driver should find. Adding 2 to one word raises the computed sum by 2: a stored byte of 0x30
// would print d2 against d0. The mismatch is only a message, and attach goes on.
TEST_F(gsip_attach, checksum_mismatch_is_reported_and_the_address_used) {
    sip_board b = default_board();
    std::vector<uint16_t> w = dp83820_eeprom(board_address, 0x1234, 0);
    unsigned want = static_cast<uint8_t>(-(w[13] >> 8));
    b.eeprom_words[2] = static_cast<uint16_t>(w[2] + 2);
    attach(b);
    char msg[64];
    snprintf(msg, sizeof msg, "gsip0: Checksum (%x) mismatch (%x)", (want + 2) & 0xff, want);
    EXPECT_THAT(hosted::console_text(), HasSubstr(msg));
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
}

TEST_F(gsip_attach, failed_receive_map_leaves_nothing_behind) {
    // This is the ordinal of the very last map, receive map 255 after the control map and all
    // transmit maps. Failing there makes the cleanup release the largest possible set, along with
    // everything attached before it.
    dma.fail_create = 1 + SIP_TXQUEUELEN + gsip_softc::NRXDESC;
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("gsip0: unable to create rx DMA map 255, error = 12\n"));
    expect_attach_undone("gsip0");
    sc = nullptr;
}

// The top 11 bits of the CRC select one of 2048 bits, kept as 128 words of 16. The upper seven
// choose the word and the lower four the bit: a hash of 0x123 sets bit 3 of word 18, at filter
// address 0x124. The other words must be written as zero, or groups from an earlier setting would
// still match.
TEST_F(gsip_attach, multicast_hash_has_2048_bits) {
    attach_running();
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    nictest::add_group(&sc->sc_ethercom, {group[0], group[1], group[2], group[3], group[4], group[5]});
    chip.filter_writes.clear();
    {
        spl_guard s(IPL_NET);
        gsip_dp83820_set_filter(sc);
    }
    uint32_t h = ether_crc32_be(group, 6) >> 21;
    // Three words of station address and 128 of hash. The log was cleared after attach, so only
    // this call is counted.
    ASSERT_EQ(chip.filter_writes.size(), 3u + 128u);
    for (int n = 0; n < 128; ++n)
        EXPECT_EQ(chip.filter[0x100 + 2 * n], n == int(h >> 4) ? 1u << (h & 15) : 0u) << n;
    EXPECT_EQ(chip.filter[4], board_address[5] << 8 | board_address[4]);
    EXPECT_EQ(chip.reg(SIP_RFCR), RFCR_RFEN | RFCR_AAB | RFCR_APM | RFCR_MHEN);
}

// ---- The data path.

class gsip_data : public gsip_fixture {
protected:
    void SetUp() override {
        gsip_fixture::SetUp();
        attach_running();
    }
    // A frame the model refuses fails the assertion, which returns from this helper only, before
    // the interrupt is raised; the calling test carries on to its own checks.
    void receive(const std::vector<uint8_t>& f, const rx_options& o = {}) {
        ASSERT_TRUE(chip.receive(f, o));
        intr();
    }
};

TEST_F(gsip_data, a_frame_over_several_buffers_goes_up_as_one_chain) {
    std::vector<uint8_t> f = frame(5000, 3);
    receive(f);
    ASSERT_EQ(ether().input.size(), 1u);
    mbuf* m = ether().input[0];
    // The frame and its check sequence make 5004 bytes. Two full buffers of 2044 hold 4088, and
    // the last one gets the remaining 916. Only the first mbuf carries the packet header and the
    // total length.
    EXPECT_EQ(lens_of(m), (std::vector<int>{2044, 2044, 5004 - 4088}));
    EXPECT_EQ(m->m_pkthdr.len, 5004);
    EXPECT_EQ(chain_bytes(m), with_fcs(f));
    EXPECT_TRUE(m->m_flags & M_PKTHDR);
    EXPECT_FALSE(m->m_next->m_flags & M_PKTHDR);
    EXPECT_EQ(sc->sc_rxptr, 3);
}

// The 214 bytes fit inside an mbuf header's own storage, so the driver copies them and keeps the
// cluster in the ring. Starting two bytes in puts the 14-byte Ethernet header before offset 16, a
// multiple of four.
TEST_F(gsip_data, short_frames_are_copied_two_bytes_in_when_asked) {
    gsip_copy_short_frames = 1;
    std::vector<uint8_t> f = frame(210, 6);      // 214 with its check sequence
    receive(f);
    ASSERT_EQ(ether().input.size(), 1u);
    mbuf* m = ether().input[0];
    EXPECT_FALSE(m->m_flags & M_EXT);
    EXPECT_EQ(m->m_data, m->m_pktdat + 2) << "the IP header lands aligned";
    EXPECT_EQ(chain_bytes(m), with_fcs(f));
    gsip_copy_short_frames = 0;
}

TEST_F(gsip_data, shortage_mid_frame_discards_the_rest_and_the_next_frame_arrives) {
    // The frame is handed to the model directly, without the helper's interrupt, so that the
    // allocation failure can be armed before the driver sees it.
    ASSERT_TRUE(chip.receive(frame(5000)));
    nettest::fail_nowait(3);               // the second buffer's replacement
    intr();
    EXPECT_TRUE(nettest::failure_injected());
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    // The mbufs already collected are dropped and the frame's remaining descriptors are skipped
    // until its end. If the flag outlived the frame, the next good one would be thrown away with
    // it.
    EXPECT_EQ(sc->sc_rxdiscard, 0) << "the frame's last buffer ended the discard";
    std::vector<uint8_t> next = frame(300, 9);
    receive(next);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(chain_bytes(ether().input[0]), with_fcs(next));
}

// Lengths and chains the chip gets wrong: dropped with an input error, nothing leaked, and
// the receiver goes on.
TEST_F(gsip_data, bad_frame_lengths_and_endless_chains_are_dropped) {
    struct {
        const char* name;
        int len;
        rx_options o;
        int frames_lost;                   // frames after it that the discard eats
    } cases[] = {
        {"length below the earlier buffers", 3000, {.lie_len = 1000}, 0},
        {"length beyond the last buffer", 3000, {.lie_len = 2044 * 2 + 1}, 0},
        {"length past the largest value", 100, {.lie_len = 0xffff}, 0},
        {"shorter than a header", 100, {.lie_len = 10}, 0},
        {"a chain longer than any frame", 10000, {.no_end = true}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        receive(frame(c.len), c.o);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        // The endless chain never marked its last descriptor, so the discard runs on until the end
        // of the following frame, which is lost with it.
        for (int i = 0; i < c.frames_lost; ++i) receive(frame(500));
        EXPECT_TRUE(ether().input.empty());
        std::vector<uint8_t> good = frame(400, 5);
        receive(good);
        ASSERT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(chain_bytes(ether().input[0]), with_fcs(good));
        next_case();
    }
}

// The chip's status bits turn into packet flags that say which checksums were examined and which
// were bad. TCP and UDP errors share one flag. The last row sets both protocol bits, and only TCP
// is reported because it is tested first.
TEST_F(gsip_data, receive_checksum_results_become_packet_flags) {
    struct {
        uint32_t extsts, flags;
    } cases[] = {
        {0, 0},
        {EXTSTS_IPPKT, M_CSUM_IPv4},
        {EXTSTS_IPPKT | EXTSTS_IPERR, M_CSUM_IPv4 | M_CSUM_IPv4_BAD},
        {EXTSTS_IPPKT | EXTSTS_TCPPKT, M_CSUM_IPv4 | M_CSUM_TCPv4},
        {EXTSTS_IPPKT | EXTSTS_TCPPKT | EXTSTS_TCPERR, M_CSUM_IPv4 | M_CSUM_TCPv4 | M_CSUM_TCP_UDP_BAD},
        {EXTSTS_IPPKT | EXTSTS_UDPPKT | EXTSTS_UDPERR, M_CSUM_IPv4 | M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD},
        {EXTSTS_TCPPKT | EXTSTS_UDPPKT, M_CSUM_TCPv4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.extsts);
        receive(frame(100), {.extsts = c.extsts});
        ASSERT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(ether().input[0]->m_pkthdr.csum_flags, c.flags);
        free_input();
    }
}

TEST_F(gsip_data, vlan_tags_move_only_when_vlans_are_configured) {
    // None configured: the tag stays in the descriptor and none is inserted.
    receive(frame(100), {.extsts = EXTSTS_VPKT | 0x3412});
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(m_aux_find(ether().input[0], AF_LINK, ETHERTYPE_VLAN), nullptr);
    free_input();
    // The tag travels as an auxiliary mbuf on the packet. With no VLAN configured the driver must
    // ignore it, and the descriptor's extended status stays 0.
    mbuf* m = packet({60});
    mbuf* tag = m_aux_add(m, AF_LINK, ETHERTYPE_VLAN);
    *mtod<uint32_t>(tag) = 0x1234;
    tag->m_len = 4;
    send(m);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].extsts.back(), 0u);

    sc->sc_ethercom.ec_nvlans = 1;
    // The tagging registers are written during init, so the new VLAN count has no effect on the
    // chip until init runs again.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(chip.reg(SIP_VRCR), VRCR_VTDEN_VTREN);
    EXPECT_EQ(chip.reg(SIP_VTCR), VTCR_VPPTI);
    EXPECT_EQ(chip.reg(SIP_VDR), SIP_VDR_VLAN);
    receive(frame(100), {.extsts = EXTSTS_VPKT | 0x3412});
    ASSERT_EQ(ether().input.size(), 1u);
    mbuf* got = m_aux_find(ether().input[0], AF_LINK, ETHERTYPE_VLAN);
    ASSERT_NE(got, nullptr);
    // The descriptor holds the tag in network byte order, so 0x3412 there is tag 0x1234 in the
    // packet. The transmit side below swaps it back.
    EXPECT_EQ(*mtod<uint32_t>(got), 0x1234u);
    EXPECT_EQ(got->m_len, 4);

    m = packet({14, 46});
    tag = m_aux_add(m, AF_LINK, ETHERTYPE_VLAN);
    *mtod<uint32_t>(tag) = 0x1234;
    tag->m_len = 4;
    send(m);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[1].extsts, (std::vector<uint32_t>{0, EXTSTS_VPKT | 0x3412})) << "on the last descriptor";
    sc->sc_ethercom.ec_nvlans = 0;
}

// The tail gives each packet a second descriptor, so the test can tell that the request is in the
// first only. The VLAN tag, by contrast, goes on the last.
TEST_F(gsip_data, checksum_requests_go_into_the_first_descriptor) {
    struct {
        uint32_t flags, extsts;
    } cases[] = {
        {M_CSUM_IPv4, EXTSTS_IPPKT},
        {M_CSUM_IPv4 | M_CSUM_TCPv4, EXTSTS_IPPKT | EXTSTS_TCPPKT},
        {M_CSUM_UDPv4, EXTSTS_UDPPKT},
        {0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.flags);
        mbuf* m = ip_packet(100, c.flags);
        mbuf* tail = packet({40});
        m->m_next = tail;
        // Only the head of a chain may carry a packet header, so the tail's flag is cleared and
        // its 40 bytes are added to the head's length.
        tail->m_flags &= ~M_PKTHDR;
        m->m_pkthdr.len += 40;
        send(m);
        ASSERT_EQ(chip.transmit(), 1);
        EXPECT_EQ(chip.sent.back().extsts, (std::vector<uint32_t>{c.extsts, 0}));
    }
}

// Seventeen pieces exceed what one transmit map takes, so the driver copies the packet into a
// single buffer. 17 × 40 = 680 bytes fit a cluster and leave as one descriptor; 17 × 200 = 3400 do
// not. A packet that cannot be copied has to be removed from the queue, since it would fail again
// on every attempt and block those behind it.
TEST_F(gsip_data, a_packet_of_17_pieces_is_sent_copied_and_one_too_large_to_copy_is_dropped) {
    mbuf* m = packet(std::vector<int>(17, 40));
    m->m_pkthdr.csum_flags = M_CSUM_IPv4;
    std::vector<uint8_t> want = chain_bytes(m);
    send(m);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(chip.sent[0].cmdsts.size(), 1u);
    EXPECT_EQ(chip.sent[0].extsts[0], EXTSTS_IPPKT) << "the copy keeps the checksum request";
    EXPECT_THAT(hosted::console_text(), Not(HasSubstr("dropping")));

    // No mbuf for the copy: dropped and counted, never left at the head of the queue.
    nettest::fail_nowait(1);
    send(packet(std::vector<int>(17, 40)));
    EXPECT_TRUE(nettest::failure_injected());
    EXPECT_THAT(hosted::console_text(), HasSubstr("gsip0: unable to allocate Tx mbuf\n"
                                                  "gsip0: Tx packet consumes too many DMA segments, dropping...\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    hosted::console_clear();

    // Beyond a cluster no copy can be made: dropped, counted, and the queue goes on.
    send(packet(std::vector<int>(17, 200)));
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("gsip0: Tx packet consumes too many DMA segments, dropping...\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 2u);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    std::vector<uint8_t> next = send_bytes(packet({60}));
    ASSERT_EQ(chip.transmit(), 1);
    // Index 1 is right because the two dropped packets never reached the chip.
    EXPECT_EQ(chip.sent[1].bytes, next);
}

// The threshold counts units of 32 bytes, so the limit of 62 is 1984 bytes. From 61 an underrun
// raises it by one and announces the new value. At 62 the underrun is still reported but nothing
// changes, as a higher threshold would ask for more data than the FIFO has room for.
TEST_F(gsip_data, underrun_limit_is_the_fifo_room) {
    struct {
        uint32_t drain, want;
        const char* line;
    } cases[] = {
        {61, 62, "gsip0: transmit FIFO underrun; increasing Tx drain threshold to 1984 bytes\n"},
        {62, 62, "gsip0: transmit FIFO underrun\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.drain);
        sc->sc_tx_drain_thresh = c.drain;
        chip.isr |= ISR_TXURN;
        intr();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_EQ(sc->sc_tx_drain_thresh, c.want);
        // The new value must reach the chip as well as the softc, and it sits in the low byte of
        // the transmit configuration.
        EXPECT_EQ(chip.reg(SIP_DP83820_TXCFG) & 0xff, c.want);
        next_case();
    }
}

// The gigabit chip has its own positions for these causes. Two are raised together, and each must
// get its own line, so the handler tests them independently.
TEST_F(gsip_data, bus_error_bits_are_the_gigabit_chips_own) {
    chip.isr |= ISR_HIBERR | ISR_DP83820_SSERR | ISR_DP83820_RTABT;
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("gsip0: system error\ngsip0: target abort\n"));
}

}  // namespace
}  // namespace siptest
