// The ex driver's data path over the 3c90x register model: download chains built while none
// is in flight, the copy of a packet with more pieces than a descriptor has fragments, the
// transmit status stack, the upload list with the lengths and errors the chip reports, the
// interrupt, the statistics and the watchdog.
#include "tests/host/dev/nic/ex_fixture.h"

#include "arch/i386/intr.h"

namespace extest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;

class ex_data : public ex_fixture {
protected:
    void SetUp() override {
        ex_fixture::SetUp();
        attach_running();
        chip.commands.clear();
    }
    void queue(mbuf* m) {
        spl_guard s(IPL_NET);
        IF_ENQUEUE(&ifp->if_snd, m);
    }
    void tx_status_intr(std::initializer_list<uint8_t> entries) {
        for (uint8_t e : entries) chip.tx_status.push_back(e);
        chip.status |= S_TX_COMPLETE | S_INTR_LATCH;
        EXPECT_EQ(intr(), 1);
    }
};

TEST_F(ex_data, a_packet_goes_in_one_dpd_with_its_fragments_and_an_interrupt_request) {
    mbuf* m = packet({14, 100, 36});
    std::vector<uint8_t> want = send_bytes(m);
    ex_softc* c = core();
    ASSERT_NE(c->tx_head, nullptr);
    EXPECT_EQ(c->tx_head, c->tx_tail);
    ex_dpd* d = c->tx_head->tx_dpd;
    EXPECT_EQ(d->dpd_nextptr, 0u);
    EXPECT_EQ(d->dpd_fsh, 150u | EX_DPD_DNIND);
    EXPECT_EQ(d->dpd_frags[0].fr_len, 14u);
    EXPECT_EQ(d->dpd_frags[2].fr_len, 36u | EX_FR_LAST);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_timer, 5);
    ASSERT_EQ(chip.commands.size(), 1u);
    EXPECT_EQ(chip.commands[0], ELINK_DNUNSTALL);
    EXPECT_EQ(chip.dnlistptr, DPD_DMADDR(c, c->tx_head));
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(chip.sent[0].frags, 3);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(c->tx_head, nullptr);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    EXPECT_EQ(dma.loads_live, 2 + EX_NUPD);
}

// While a chain is in flight nothing is added to it; the packets queued meanwhile go as one
// chain after the download-complete interrupt, only its last DPD asking for an interrupt.
TEST_F(ex_data, ten_packets_queued_during_a_chain_go_as_one_chain_with_one_interrupt) {
    send(packet({100}));
    ex_txdesc* first = core()->tx_head;
    std::vector<std::vector<uint8_t>> want;
    for (int i = 0; i < 10; ++i) want.push_back(send_bytes(packet({60 + i}, uint8_t(i))));
    EXPECT_EQ(ifp->if_snd.ifq_len, 10);
    EXPECT_EQ(core()->tx_tail, first);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    int n = 0;
    for (ex_txdesc* t = core()->tx_head; t != nullptr; t = t->tx_next, ++n) {
        EXPECT_EQ((t->tx_dpd->dpd_fsh & EX_DPD_DNIND) != 0, t->tx_next == nullptr);
        EXPECT_EQ(t->tx_dpd->dpd_nextptr, t->tx_next != nullptr ? DPD_DMADDR(core(), t->tx_next) : 0u);
    }
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), ELINK_DNUNSTALL), 2) << "one per chain";
    ASSERT_EQ(chip.transmit(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(chip.sent[1 + i].bytes, want[i]) << i;
    EXPECT_EQ(std::count_if(chip.sent.begin(), chip.sent.end(), [](const ex_sent& s) { return (s.fsh & EX_DPD_DNIND) != 0; }), 2);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 11u);
}

// More pieces than a DPD has fragments: copied once, the queued chain freed, sent flat.
TEST_F(ex_data, a_packet_in_40_mbufs_is_copied_once_and_sent) {
    mbuf* m = packet(std::vector<int>(40, 20));
    std::vector<uint8_t> want = send_bytes(m);
    EXPECT_EQ(hosted::console_text(), "ex0: too many segments, retrying\n");
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(chip.sent[0].frags, 1);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(nettest::live_count(), size_t(2 * EX_NUPD)) << "the original and the copy are freed";
    // No memory for the copy: the packet stays queued.
    hosted::console_clear();
    nettest::fail_nowait(1);
    send(packet(std::vector<int>(40, 20)));
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: too many segments, aborting\n"));
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(core()->tx_head, nullptr);
    start();
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(intr(), 1);
}

// Chains go round the 256 descriptors: the free list takes each finished chain at its tail.
TEST_F(ex_data, the_free_list_wraps_through_all_256_descriptors) {
    int sent = 0;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 50; ++i) queue(packet({64}, uint8_t(sent + i)));
        start();
        ASSERT_EQ(chip.transmit(), 50);
        EXPECT_EQ(intr(), 1);
        sent += 50;
    }
    EXPECT_EQ(ifp->if_data.ifi_opackets, 300u);
    int free = 0;
    for (ex_txdesc* t = core()->tx_free; t != nullptr && free <= EX_NDPD; t = t->tx_next) ++free;
    EXPECT_EQ(free, EX_NDPD);
    EXPECT_EQ(chip.sent[299].bytes, frame(64, uint8_t(299)));
    // A full free list: 256 packets in one chain, the 257th waits.
    for (int i = 0; i < EX_NDPD + 1; ++i) queue(packet({64}));
    start();
    EXPECT_EQ(core()->tx_free, nullptr);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    ASSERT_EQ(chip.transmit(), EX_NDPD);
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(intr(), 1);
}

TEST_F(ex_data, checksum_requests_go_into_the_frame_start_header_on_90xb_chips) {
    struct {
        uint32_t flags, fsh;
    } cases[] = {
        {M_CSUM_IPv4, EX_DPD_IPCKSUM},
        {M_CSUM_IPv4 | M_CSUM_TCPv4, EX_DPD_IPCKSUM | EX_DPD_TCPCKSUM},
        {M_CSUM_UDPv4, EX_DPD_UDPCKSUM},
        {0, 0},
    };
    for (auto& c : cases) {
        send(ip_packet(100, c.flags));
        ASSERT_EQ(chip.transmit(), 1);
        EXPECT_EQ(chip.sent.back().fsh, 100u | c.fsh | EX_DPD_DNIND) << c.flags;
        EXPECT_EQ(intr(), 1);
    }
}

// Underruns re-initialise and move the start threshold up by 20 only when they come early.
// Decision: the success count holds at 127 instead of wrapping, so 150 successes are not
// taken for 22.
TEST_F(ex_data, decision_an_underrun_raises_the_threshold_after_50_successes_not_after_150) {
    struct {
        int successes;
        int thresh;
    } cases[] = {{50, 40}, {150, 20}, {99, 40}, {100, 20}, {0, 40}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.successes);
        core()->tx_start_thresh = 20;
        core()->tx_succ_ok = 0;
        // The status stack is a few entries deep: ten at a time.
        for (int done = 0; done < c.successes; done += 10) {
            for (int i = done; i < c.successes && i < done + 10; ++i) chip.tx_status.push_back(TXS_COMPLETE);
            chip.status |= S_TX_COMPLETE | S_INTR_LATCH;
            EXPECT_EQ(intr(), 1);
        }
        EXPECT_EQ(core()->tx_succ_ok, std::min(c.successes, 127));
        int resets = std::count(chip.commands.begin(), chip.commands.end(), TX_RESET);
        uint32_t oe = ifp->if_data.ifi_oerrors;
        tx_status_intr({TXS_COMPLETE | TXS_UNDERRUN});
        EXPECT_EQ(core()->tx_start_thresh, c.thresh);
        EXPECT_EQ(core()->tx_succ_ok, 0);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, oe + 1);
        EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), TX_RESET), resets + 1) << "re-initialised";
    }
    // The threshold stops at 1518; the message shows it with the debug flag.
    core()->tx_start_thresh = 1510;
    if_flags_set(ifp, IFF_DEBUG);
    hosted::console_clear();
    tx_status_intr({TXS_COMPLETE | TXS_UNDERRUN});
    EXPECT_EQ(core()->tx_start_thresh, 1518);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: fifo underrun (90) @1510\n"));
}

// An underrun or a jabber read in the same status as download complete re-initialises the
// chip, and the re-initialisation hands it a new chain of the packets queued meanwhile. The
// completion was the dropped chain's: the new one stays the chip's until it is sent.
TEST_F(ex_data, a_transmit_error_read_with_download_complete_leaves_the_new_chain_to_the_chip) {
    for (uint8_t error : {uint8_t(TXS_UNDERRUN), uint8_t(TXS_JABBER)}) {
        SCOPED_TRACE(int(error));
        (void)send_bytes(packet({14, 100}, 1));
        std::vector<std::vector<uint8_t>> queued;
        for (int i = 0; i < 3; ++i) {
            mbuf* m = packet({14, 200}, uint8_t(10 + i));
            queued.push_back(chain_bytes(m));
            queue(m);
        }
        ASSERT_EQ(chip.transmit(-1, error), 1);
        ASSERT_EQ(chip.status & (S_TX_COMPLETE | S_DN_COMPLETE), S_TX_COMPLETE | S_DN_COMPLETE);
        EXPECT_EQ(intr(), 1);
        ex_softc* c = core();
        ASSERT_NE(c->tx_head, nullptr) << "the new chain is in flight";
        EXPECT_EQ(chip.dnlistptr, DPD_DMADDR(c, c->tx_head));
        EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
        int in_chain = 0;
        for (ex_txdesc* tx = c->tx_head; tx != nullptr; tx = tx->tx_next, ++in_chain)
            EXPECT_NE(tx->tx_mbhead, nullptr) << "descriptor " << in_chain << " keeps its packet";
        EXPECT_EQ(in_chain, 3);
        EXPECT_EQ(ifp->if_data.ifi_opackets, 0u);
        chip.sent.clear();
        ASSERT_EQ(chip.transmit(), 3);
        for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(chip.sent[i].bytes, queued[i]) << i;
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(c->tx_head, nullptr);
        EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
        EXPECT_EQ(dma.loads_live, 2 + EX_NUPD) << "every packet's map unloaded once";
        next_case();
    }
}

TEST_F(ex_data, jabber_reinitialises_and_maximum_collisions_reenable_the_transmitter) {
    if_flags_set(ifp, IFF_DEBUG);
    tx_status_intr({TXS_COMPLETE | TXS_JABBER});
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: jabber (a0)\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), TX_RESET), 1);
    chip.commands.clear();
    tx_status_intr({TXS_COMPLETE | TXS_MAX_COLLISION, TXS_COMPLETE});
    EXPECT_EQ(ifp->if_data.ifi_collisions, 1u);
    EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), TX_ENABLE), 1);
    EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), TX_RESET), 0);
    EXPECT_TRUE(chip.tx_status.empty()) << "every entry popped";
}

TEST_F(ex_data, frames_reach_the_input_hook_with_the_checksum_results) {
    struct {
        uint32_t status, flags;
    } cases[] = {
        {0, 0},
        {EX_UPD_IPCHECKED, M_CSUM_IPv4},
        {EX_UPD_IPCHECKED | EX_UPD_IPCKSUMERR, M_CSUM_IPv4 | M_CSUM_IPv4_BAD},
        {EX_UPD_TCPCHECKED | EX_UPD_TCPCKSUMERR, M_CSUM_TCPv4 | M_CSUM_TCP_UDP_BAD},
        {EX_UPD_UDPCHECKED, M_CSUM_UDPv4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.status);
        std::vector<uint8_t> f = frame(120, 3);
        ex_rx_options o;
        o.status = c.status;
        ASSERT_TRUE(chip.receive(f, o));
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        expect_frame_up(ether().input[0], f);
        EXPECT_EQ(ether().input[0]->m_pkthdr.csum_flags, c.flags);
        free_input();
    }
    EXPECT_EQ(ifp->if_data.ifi_ipackets, uint32_t(std::size(cases)));
}

// Decision: a length above the 2046-byte buffer or below a header is an input error, with
// and without VLAN-MTU; the oversize bit is an error only without it. The frame's own
// cluster is re-armed at the list's end.
TEST_F(ex_data, decision_oversize_and_impossible_lengths_with_and_without_vlan_mtu) {
    struct {
        const char* name;
        bool vlan_mtu;
        uint32_t status;
        int lie_len;
        bool up;
    } cases[] = {
        {"oversize bit", false, EX_UPD_OVERSIZED, -1, false},
        {"oversize bit, VLAN-MTU", true, EX_UPD_OVERSIZED, -1, true},
        {"CRC error, VLAN-MTU", true, EX_UPD_CRCERR | EX_UPD_ERROR, -1, false},
        {"error summary", false, EX_UPD_ERROR, -1, false},
        {"length 2047", false, 0, 2047, false},
        {"length 2047, VLAN-MTU", true, EX_UPD_OVERSIZED, 2047, false},
        {"length 8191", true, 0, 0x1fff, false},
        {"length 13", false, 0, 13, false},
        {"length 0", true, 0, 0, false},
        {"length 2046", true, 0, 2046, true},
        {"length 14", false, 0, 14, true},
    };
    uint32_t ierrors = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.vlan_mtu) core()->sc_ethercom.ec_capenable |= ETHERCAP_VLAN_MTU;
        else core()->sc_ethercom.ec_capenable &= ~ETHERCAP_VLAN_MTU;
        ex_rxdesc* head = core()->rx_head;
        mbuf* cluster = head->rx_mbhead;
        ex_rx_options o;
        o.status = c.status;
        o.lie_len = c.lie_len;
        ASSERT_TRUE(chip.receive(frame(100), o));
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ether().input.size(), c.up ? 1u : 0u);
        if (!c.up) {
            ++ierrors;
            EXPECT_EQ(head->rx_mbhead, cluster) << "the frame's own cluster is armed again";
        }
        EXPECT_EQ(core()->rx_tail, head);
        EXPECT_EQ(head->rx_upd->upd_pktstatus, 2046u);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ierrors);
        free_input();
    }
    EXPECT_EQ(nettest::live_count(), size_t(2 * EX_NUPD));
}

TEST_F(ex_data, a_cluster_shortage_drops_the_frame_and_keeps_the_list_whole) {
    ex_rxdesc* head = core()->rx_head;
    mbuf* cluster = head->rx_mbhead;
    ASSERT_TRUE(chip.receive(frame(300)));
    nettest::fail_nowait(1);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(head->rx_mbhead, cluster);
    EXPECT_EQ(core()->rx_tail, head);
    int n = 0;
    for (ex_rxdesc* r = core()->rx_head; r != nullptr && n <= EX_NUPD; r = r->rx_next) ++n;
    EXPECT_EQ(n, EX_NUPD);
}

// The upload list wraps: every frame re-links its descriptor at the tail.
TEST_F(ex_data, the_upload_list_wraps_and_a_stalled_engine_is_unstalled) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(chip.receive(frame(64, uint8_t(i))));
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(ether().input.size(), 300u);
    EXPECT_EQ(chain_bytes(ether().input[299]), frame(64, 99));
    free_input();
    // Every descriptor filled: the chip stalls on the complete one; the driver empties the
    // list and unstalls it.
    chip.uplistptr = UPD_DMADDR(core(), core()->rx_head);
    for (int i = 0; i < EX_NUPD; ++i) ASSERT_TRUE(chip.receive(frame(64)));
    chip.uplistptr = UPD_DMADDR(core(), core()->rx_head);
    EXPECT_FALSE(chip.receive(frame(64)));
    EXPECT_TRUE(chip.uppktstatus & ELINK_UPPKTSTATUS_STALLED);
    hosted::console_clear();
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: receive stalled\n"));
    EXPECT_EQ(ether().input.size(), size_t(EX_NUPD));
    EXPECT_FALSE(chip.uppktstatus & ELINK_UPPKTSTATUS_STALLED);
}

TEST_F(ex_data, an_upload_pointer_left_at_zero_reinitialises) {
    ASSERT_TRUE(chip.receive(frame(64)));
    chip.uplistptr = 0;
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: uplistptr was 0\n"));
    EXPECT_EQ(chip.uplistptr, UPD_DMADDR(core(), core()->rx_head)) << "the list handed over again";
    EXPECT_EQ(ether().input.size(), 1u);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
}

TEST_F(ex_data, host_error_resets_and_statistics_are_read_and_cleared) {
    chip.status = S_INTR_LATCH | S_HOST_ERROR;
    int resets = chip.resets;
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: adapter failure (3)\n"));
    EXPECT_EQ(chip.resets, resets + 1);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);

    const uint8_t st[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x31};
    memcpy(chip.stats, st, 10);
    chip.status = S_INTR_LATCH | S_UPD_STATS;
    EXPECT_EQ(intr(), 1);
    // Frames in byte 7 and bits 0-1 of byte 9, out in byte 6 and bits 4-5 of byte 9,
    // errors in byte 5, collisions byte 4 and twice byte 2.
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 8u + 0x100);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 7u + 0x300);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 6u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 5u + 2 * 3);
    for (uint8_t b : chip.stats) EXPECT_EQ(b, 0);
    EXPECT_EQ(chip.badssd_reads, 1);
    EXPECT_EQ(chip.window, 1);
}

// Decision: the interrupt loop is bounded, and an interrupt on a stopped interface is not
// claimed.
TEST_F(ex_data, decision_interrupt_loop_is_bounded_and_stopped_interfaces_do_not_claim) {
    chip.status = 0;
    EXPECT_EQ(intr(), 0);
    // A latch that never clears, whatever the acknowledge.
    chip.status_stuck = S_INTR_LATCH;
    auto acks = [&] {
        return std::count_if(chip.commands.begin(), chip.commands.end(), [](uint16_t c) { return (c & 0xf800) == ACK_INTR; });
    };
    auto before = acks();
    EXPECT_EQ(intr(), 1);
    EXPECT_GE(acks(), before + 2);
    EXPECT_LE(acks(), before + 32);
    chip.status_stuck = 0;
    chip.status = 0;
    stop(0);
    chip.status = S_INTR_LATCH | S_UP_COMPLETE;
    EXPECT_EQ(intr(), 0);
}

TEST_F(ex_data, watchdog_logs_resets_and_reinitialises) {
    send(packet({100}));
    int resets = chip.resets;
    {
        spl_guard s(IPL_NET);
        ex_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(chip.resets, resets + 1);
    EXPECT_EQ(core()->tx_head, nullptr);
    EXPECT_EQ(dma.loads_live, 2 + EX_NUPD);
}

// ifconfig down and up: the clusters stay armed on the list, the chain in flight is freed.
TEST_F(ex_data, down_and_up_keep_the_clusters_and_free_the_chain) {
    send(packet({100}));
    mbuf* kept = core()->sc_rxdescs[7].rx_mbhead;
    stop(0);
    EXPECT_FALSE(chip.tx_on || chip.rx_on);
    EXPECT_EQ(core()->tx_head, nullptr);
    EXPECT_EQ(nettest::live_count(), size_t(2 * EX_NUPD));
    EXPECT_EQ(core()->sc_rxdescs[7].rx_mbhead, kept);
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(chip.tx_on && chip.rx_on);
    EXPECT_EQ(chip.uplistptr, UPD_DMADDR(core(), core()->rx_head));
    ASSERT_TRUE(chip.receive(frame(80)));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
}

}  // namespace
}  // namespace extest
