// The stge driver over the TC9021 register model: attach and reset, the receive filter,
// transmit with checksum requests and its interrupt spacing, copies of packets with too many
// pieces, receive over several buffers with the chip's checksum results and the chains it can
// get wrong, the interrupt's threshold and overflow handling, and down and up.
#include "tests/host/dev/nic/stge_fixture.h"

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"

namespace stgetest {
namespace {

using ::testing::HasSubstr;
using nettest::chain_bytes;
using stge_attach = stge_fixture;

// Walks m_next and collects each m_len, so a test can check how a frame was split and not just its
// bytes; a null chain gives an empty vector.
std::vector<int> lens_of(const mbuf* m) {
    std::vector<int> v;
    for (; m != nullptr; m = m->m_next) v.push_back(m->m_len);
    return v;
}

TEST_F(stge_attach, board_attaches_with_address_from_its_registers) {
    // All eight low bits are set beforehand, so sc_PhyCtrl can equal STGE_PHYCTRL_KEEP below only
    // if attach masks the other bits off.
    chip.set_reg(STGE_PHYCTRL, 0xff, 1);
    attach();
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("stge0 (root): Sundance TC9021 Gigabit Ethernet, rev. 6\nstge0: interrupting at irq 11\n"
                          "stge0: Ethernet address 52:54:00:12:34:56\nukphy0 at stge0 phy 1:"));
    EXPECT_EQ(sc->sc_PhyCtrl, STGE_PHYCTRL_KEEP);
    EXPECT_EQ(sc->sc_txthresh, 0xfffu);
    EXPECT_EQ(ifp->if_capabilities, uint64_t(IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4));
    EXPECT_EQ(sc->sc_ethercom.ec_capabilities, ETHERCAP_VLAN_MTU);
    // One map serves the control data and one more belongs to each transmit and each receive
    // descriptor; they all exist from attach on, before the interface is up.
    EXPECT_EQ(dma.maps_live, 1 + STGE_NTXDESC + STGE_NRXDESC);
}

TEST_F(stge_attach, reset_width_and_revision_writes) {
    struct {
        bool fibre;
        uint8_t rev;
        uint32_t mask;
        // How often STGE_DEBUGCTRL must be written while the interface comes up; zero means that
        // revision must not touch the register, so its value is then not looked at.
        int debug_writes;
    } cases[] = {{false, 6, STGE_ASICCTRL_RESET, 2}, {true, 5, STGE_ASICCTRL_RESET_WIDE, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.rev);
        stge_board b;
        b.fibre = c.fibre;
        b.revision = c.rev;
        attach_running(b);
        EXPECT_EQ(chip.last_reset_mask, c.mask);
        EXPECT_EQ(chip.writes_to(STGE_DEBUGCTRL), c.debug_writes);
        if (c.debug_writes) {
            EXPECT_EQ(chip.reg(STGE_DEBUGCTRL, 2), 0x210u);
        }
        next_case();
    }
}

TEST_F(stge_attach, each_failed_step_leaves_nothing_behind) {
    // The number is the call that fails, counted from one. The control data takes the first map,
    // so transmit map 0 is the second creation, and receive map 255 is the very last, which leaves
    // the longest list of earlier maps to undo.
    const nictest::dma_failure cases[] = {
        {"control data", &nictest::dma_model::fail_alloc, 1, "stge0: unable to allocate control data, error = 12\n"},
        {"control load", &nictest::dma_model::fail_load, 1, "stge0: unable to load control data DMA map, error = 12\n"},
        {"tx map 0", &nictest::dma_model::fail_create, 2, "stge0: unable to create tx DMA map 0, error = 12\n"},
        {"rx map 255", &nictest::dma_model::fail_create, 1 + STGE_NTXDESC + STGE_NRXDESC,
         "stge0: unable to create rx DMA map 255, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // c.counter is a pointer to a member, so this arms just the one failure the row names.
        dma.*c.counter = c.n;
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        expect_attach_undone("stge0");
        sc = nullptr;
        next_case();
    }
}

TEST_F(stge_attach, receive_modes_and_hash) {
    attach_running();
    // Clears the write log before reprogramming the filter, so that writes_to() counts this pass
    // alone.
    auto program = [&] {
        chip.writes.clear();
        spl_guard s(IPL_NET);
        stge_set_filter(sc);
    };
    const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x09};
    nictest::add_group(&sc->sc_ethercom, {g[0], g[1], g[2], g[3], g[4], g[5]});
    program();
    // The low six bits of the CRC pick the hash bit: bit 5 chooses the table and bits 0 to 4 the
    // position in it. Low bits of 0x25, for example, mean bit 5 of STGE_HASHTABLE1, and the other
    // table must then be zero.
    uint32_t crc = ether_crc32_be(g, 6);
    EXPECT_EQ(chip.reg(STGE_RX_MODE, 1), 0x15u);
    EXPECT_EQ(chip.reg((crc >> 5) & 1 ? STGE_HASHTABLE1 : STGE_HASHTABLE0, 4), 1u << (crc & 0x1f));
    EXPECT_EQ(chip.reg((crc >> 5) & 1 ? STGE_HASHTABLE0 : STGE_HASHTABLE1, 4), 0u);

    if_flags_set(ifp, IFF_PROMISC);
    program();
    EXPECT_EQ(chip.reg(STGE_RX_MODE, 1), 0x0fu);
    // In promiscuous mode the tables are not written at all. The earlier group's bit may still
    // stand in them, so the test counts writes and does not read the registers.
    EXPECT_EQ(chip.writes_to(STGE_HASHTABLE0) + chip.writes_to(STGE_HASHTABLE1), 0);
}

// ---- The data path.

class stge_data : public stge_fixture {
protected:
    void SetUp() override {
        stge_fixture::SetUp();
        attach_running();
    }
    // Gives the chip model a frame and runs the interrupt handler, so the result is in
    // ether().input on return. A failed ASSERT leaves only this helper, and the calling test goes
    // on.
    void receive(const std::vector<uint8_t>& f, const rx_options& o = {}) {
        ASSERT_TRUE(chip.receive(f, o));
        intr();
    }
    // A frame of more than one buffer is legal once the MTU allows it.
    void jumbo_mtu() {
        // The MTU is stored directly, without the ioctl, so init() has to follow for the chip and
        // the driver to be set up again with the larger frame size.
        ifp->if_data.ifi_mtu = ETHERMTU_JUMBO;
        ASSERT_EQ(init(), 0);
    }
};

TEST_F(stge_data, every_16th_descriptor_interrupts_and_a_pass_polls_once) {
    {
        // The packets are queued without calling start(), so that the single call below finds all
        // 40 in one pass.
        spl_guard s(IPL_NET);
        for (int i = 0; i < 40; ++i) IF_ENQUEUE(&ifp->if_snd, packet({60}, uint8_t(i)));
    }
    int polls = chip.tx_polls;
    start();
    EXPECT_EQ(chip.tx_polls, polls + 1) << "one poll request for the pass";
    EXPECT_EQ(chip.transmit(), 40);
    for (const tx_frame& f : chip.sent) {
        // The interrupt request depends on the descriptor's index, not on its place in the batch:
        // index 16 asks for one, 17 to 31 do not.
        EXPECT_EQ((f.control & TFD_TXDMAINDICATE) != 0, f.index % 16 == 0) << f.index;
        EXPECT_EQ(f.control & (TFD_WORDALIGN | 0xf000000), TFD_WORDALIGN | TFD_FRAGCOUNT(1));
    }
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_txpending, 0);
    // What stays loaded is the control data and one buffer per receive descriptor; any more would
    // be a transmit map the interrupt failed to unload.
    EXPECT_EQ(dma.loads_live, 1 + STGE_NRXDESC);
}

TEST_F(stge_data, checksum_requests_go_into_the_control_word) {
    // A packet that asks for both TCP and UDP sums gets the TCP bit alone, so the third row fixes
    // which of the two wins.
    struct {
        uint32_t flags;
        uint64_t bits;
    } cases[] = {
        {M_CSUM_IPv4 | M_CSUM_TCPv4, TFD_IPCHECKSUM | TFD_TCPCHECKSUM},
        {M_CSUM_UDPv4, TFD_UDPCHECKSUM},
        {M_CSUM_TCPv4 | M_CSUM_UDPv4, TFD_TCPCHECKSUM},
        {0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.flags);
        send(ip_packet(100, c.flags));
        ASSERT_EQ(chip.transmit(), 1);
        EXPECT_EQ(chip.sent.back().control & (TFD_IPCHECKSUM | TFD_TCPCHECKSUM | TFD_UDPCHECKSUM), c.bits);
    }
}

TEST_F(stge_data, a_13_segment_packet_is_sent_copied_and_one_too_large_to_copy_is_dropped) {
    // 13 pieces of 50 bytes are 650 in all, which fits the single buffer a copy uses. The bytes
    // are saved before send() because the driver owns the chain afterwards.
    mbuf* m = packet(std::vector<int>(13, 50));
    m->m_pkthdr.csum_flags = M_CSUM_IPv4;
    std::vector<uint8_t> want = chain_bytes(m);
    send(m);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(chip.sent[0].control & 0xf000000, TFD_FRAGCOUNT(1));
    EXPECT_EQ(chip.sent[0].control & TFD_IPCHECKSUM, uint64_t(TFD_IPCHECKSUM)) << "the copy keeps its request";

    // The same number of pieces, but 2600 bytes, which no single buffer can take.
    send(packet(std::vector<int>(13, 200)));
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("stge0: Tx packet consumes too many DMA segments, dropping...\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    // The dropped packet must also leave the queue. Left at its head, it would be tried again on
    // each start and block the packet sent next.
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    send(packet({60}));
    EXPECT_EQ(chip.transmit(), 1);
}

TEST_F(stge_data, at_most_255_descriptors_are_pending) {
    // The chip completes nothing during the loop, so 255 packets fill the ring and the last one
    // waits in if_snd with IFF_OACTIVE set.
    for (int i = 0; i < 256; ++i) send(packet({60}));
    EXPECT_EQ(sc->sc_txpending, 255);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(chip.transmit(), 255);
    // The interrupt reclaims the descriptors and also restarts output: the waiting packet moves to
    // the ring with no further call to start().
    intr();
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(chip.transmit(), 1) << "the ring wrapped";
}

TEST_F(stge_data, receive_checksum_results_become_packet_flags) {
    // An error bit adds a BAD flag to the flag for the check and does not replace it:
    // RFD_IPDETECTED with RFD_IPERROR gives M_CSUM_IPv4 and M_CSUM_IPv4_BAD together. TCP and UDP
    // errors share one BAD flag.
    struct {
        uint64_t status;
        uint32_t flags;
    } cases[] = {
        {RFD_IPDETECTED | RFD_TCPDETECTED | RFD_TCPERROR, 0x45},
        {RFD_IPDETECTED | RFD_IPERROR, M_CSUM_IPv4 | M_CSUM_IPv4_BAD},
        {RFD_IPDETECTED | RFD_UDPDETECTED, M_CSUM_IPv4 | M_CSUM_UDPv4},
        {RFD_UDPDETECTED | RFD_UDPERROR, M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD},
        {0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.flags);
        std::vector<uint8_t> f = frame(100);
        receive(f, {.status = c.status});
        ASSERT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(ether().input[0]->m_pkthdr.csum_flags, c.flags);
        expect_frame_up(ether().input[0], f);
        free_input();
    }
}

TEST_F(stge_data, flagged_frames_are_dropped_without_counting) {
    receive(frame(100), {.status = 0x10000});
    EXPECT_TRUE(ether().input.empty());
    // stge_tick() adds the chip's own counters to ifi_ierrors, and the receive path leaves the
    // count alone for a frame the chip has flagged.
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
    receive(frame(100));
    EXPECT_EQ(ether().input.size(), 1u);
}

TEST_F(stge_data, a_frame_over_two_buffers_goes_up_as_one_chain) {
    jumbo_mtu();
    std::vector<uint8_t> f = frame(3000, 2);
    receive(f);
    ASSERT_EQ(ether().input.size(), 1u);
    mbuf* m = ether().input[0];
    // Each buffer takes 2046 bytes, so the first is full and the second holds the remaining 954.
    EXPECT_EQ(lens_of(m), (std::vector<int>{2046, 3000 - 2046}));
    EXPECT_EQ(m->m_pkthdr.len, 3000);
    EXPECT_EQ(chain_bytes(m), f);
    EXPECT_EQ(sc->sc_rxptr, 2);
}

TEST_F(stge_data, shortage_mid_frame_discards_the_rest_and_the_next_frame_arrives) {
    jumbo_mtu();
    // 5000 bytes need three buffers, 2046 + 2046 + 908, so a failure at the second still leaves
    // one to be thrown away.
    ASSERT_TRUE(chip.receive(frame(5000)));
    nettest::fail_nowait(3);               // the second buffer's replacement
    intr();
    EXPECT_TRUE(nettest::failure_injected());
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    // The discard state must end with the frame's last buffer; if it stayed set, the good frame
    // sent next would be lost too.
    EXPECT_EQ(sc->sc_rxdiscard, 0);
    std::vector<uint8_t> next = frame(200, 7);
    receive(next);
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(chain_bytes(ether().input[0]), next);
}

TEST_F(stge_data, bad_frame_lengths_and_overlong_chains_are_dropped) {
    // lie_len is the length the chip reports in place of the real one. Reported as 2000, a frame
    // over two buffers would leave 2000 - 2046 = -46 bytes for the last; 4093 is one more than two
    // buffers hold. frames_lost counts the good frames swallowed before reception recovers.
    struct {
        const char* name;
        bool jumbo;
        int len;
        rx_options o;
        int frames_lost;
    } cases[] = {
        {"length below the earlier buffers", true, 3000, {.lie_len = 2000}, 0},
        {"length beyond the last buffer", true, 3000, {.lie_len = 2046 * 2 + 1}, 0},
        {"shorter than a header", false, 100, {.lie_len = 4}, 0},
        {"a chain longer than the largest frame", false, 3000, {}, 0},
        {"a frame that never ends", true, 12000, {.no_end = true}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.jumbo) jumbo_mtu();
        receive(frame(c.len), c.o);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        // A frame without an end leaves the driver discarding until it sees one, so the next good
        // frame supplies that end and is lost with it.
        for (int i = 0; i < c.frames_lost; ++i) receive(frame(500));
        EXPECT_TRUE(ether().input.empty());
        std::vector<uint8_t> good = frame(400, 5);
        receive(good);
        ASSERT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(chain_bytes(ether().input[0]), good);
        next_case();
    }
}

TEST_F(stge_data, receive_ring_wraps) {
    for (int i = 0; i < 600; ++i) {
        // Length and fill byte change on each turn, so a buffer left over from an earlier lap
        // would not match.
        std::vector<uint8_t> f = frame(64 + i % 1400, uint8_t(i));
        receive(f);
        ASSERT_EQ(ether().input.size(), 1u) << i;
        expect_frame_up(ether().input[0], f);
        free_input();
    }
    EXPECT_EQ(sc->sc_rxptr, 600 % STGE_NRXDESC);
}

TEST_F(stge_data, underrun_at_the_largest_threshold_stays_and_reinitialises) {
    chip.tx_status = {STGE_TXSTATUS_VALID | STGE_TXSTATUS_UNDERRUN};
    chip.raise(STGE_INT_TX_DONE);
    int resets = chip.resets;
    intr();
    // The threshold is kept in units of 32 bytes: 4095 * 32 = 131040. It is already at its
    // maximum, so the underrun cannot raise it, but the chip is still initialised again.
    EXPECT_THAT(hosted::console_text(), HasSubstr("stge0: transmit underrun, new threshold: 131040 bytes\n"));
    EXPECT_EQ(sc->sc_txthresh, 4095u);
    EXPECT_EQ(chip.resets, resets + 1);

    sc->sc_txthresh = 100;
    // Two status words wait behind one interrupt, and both must be handled in that pass. The
    // underrun moves the threshold from 100 to 101, which is 3232 bytes.
    chip.tx_status = {STGE_TXSTATUS_VALID | STGE_TXSTATUS_UNDERRUN, STGE_TXSTATUS_VALID | STGE_TXSTATUS_EXCESSCOLLS};
    chip.raise(STGE_INT_TX_DONE);
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("new threshold: 3232 bytes\nstge0: excessive collisions\n"));
    EXPECT_EQ(chip.reg(STGE_TX_STARTTHRESH, 2), 101u);

    chip.tx_status = {STGE_TXSTATUS_VALID};
    chip.raise(STGE_INT_TX_DONE);
    resets = chip.resets;
    intr();
    EXPECT_EQ(chip.resets, resets) << "a plain completion needs no re-initialisation";
}

TEST_F(stge_data, ring_overflow_and_host_error_reinitialise) {
    struct {
        uint16_t cause;
        const char* line;
    } cases[] = {{STGE_INT_RFD_LISTEND, "stge0: receive ring overflow\n"},
                 {STGE_INT_HOSTERR, "stge0: Host interface error\n"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        chip.raise(c.cause);
        int resets = chip.resets;
        EXPECT_EQ(intr(), 1);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_EQ(chip.resets, resets + 1);
        // Interrupts must be enabled again after the restart, or the chip would stay silent from
        // then on.
        EXPECT_EQ(chip.reg(STGE_IMR, 2), STGE_INTRS);
    }
    EXPECT_EQ(intr(), 0) << "no cause: not ours";
}

TEST_F(stge_data, statistics_and_watchdog) {
    // Each pair is a register offset and its count. Collisions and output errors are sums over
    // several counters: 1 + 2 + 3 = 6 and 1 + 2 = 3.
    chip.stats = {{0xb4, 7}, {0xdc, 5}, {0xe8, 1}, {0xec, 2}, {0xf0, 3}, {0xce, 4}, {0xfc, 1}, {0xfe, 2}};
    stge_tick(sc);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 7u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 5u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 6u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 4u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 3u);

    send(packet({60}));
    // The packet has gone out but no interrupt has run. The watchdog has to reclaim finished
    // descriptors first and must not report a timeout when none are left.
    chip.transmit();
    {
        spl_guard s(IPL_NET);
        stge_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), ::testing::Not(HasSubstr("device timeout")));
    // This packet is never transmitted, so the timeout is real and raises the output errors from 3
    // to 4.
    send(packet({60}));
    {
        spl_guard s(IPL_NET);
        stge_watchdog(ifp);
    }
    EXPECT_THAT(hosted::console_text(), HasSubstr("stge0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 4u);
}

TEST_F(stge_data, down_and_up) {
    send(packet({60}));
    ASSERT_TRUE(chip.receive(frame(3000)));   // half a chain when it stops
    stop(1);
    // Stopping frees the unsent packet, the buffers of the unprocessed frame and the whole receive
    // ring.
    EXPECT_EQ(nettest::live_count(), 0u);
    EXPECT_EQ(chip.reg(STGE_MACCTRL, 4), STGE_MACCTRL_STOP);
    EXPECT_EQ(chip.txpos, 0u);
    ASSERT_EQ(init(), 0);
    // The default size is an MTU of 1500 plus 14 bytes of header and 4 of CRC.
    EXPECT_EQ(chip.reg(STGE_MAX_FRAME, 2), 1518u);
    // A plain frame must come up on its own, with nothing of the half-received chain from before
    // the stop in front of it.
    std::vector<uint8_t> f = frame(70);
    receive(f);
    ASSERT_EQ(ether().input.size(), 1u);
    expect_frame_up(ether().input[0], f);
    send(packet({60}));
    EXPECT_EQ(chip.transmit(), 1);
}

}  // namespace
}  // namespace stgetest
