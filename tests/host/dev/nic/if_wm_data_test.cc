// The wm driver's packet path over the i8254x register model: transmit with checksum
// contexts and job reclaim, receive with buffer replacement, ring wrap, the interrupt, the
// watchdog, and descriptors from a chip that lies.
#include "tests/host/dev/nic/wm_fixture.h"

#include "arch/i386/intr.h"

namespace wmtest {
namespace {

using nettest::chain_bytes;

// A test starts from a chip that is attached and initialised, with both rings at slot 0, so slot
// numbers in the checks count from 0. Transmit tests queue with send, let chip.transmit take the
// frames and let intr reclaim them. Receive tests put frames into the ring with chip.receive and
// collect them in ether().input after intr. Counters in sc and ifp run on within a test, which is
// why loops over cases compare differences or empty the input list between rounds.
class wm_data : public wm_fixture {
protected:
    void SetUp() override {
        wm_fixture::SetUp();
        // Attach prints its probe messages, so the console is cleared last. Several tests compare
        // the whole console text and would fail on leftovers. A failed init ends the setup as a
        // fatal failure, and the test body is not run.
        attach();
        ASSERT_EQ(init(), 0);
        hosted::console_clear();
    }
    // The chip sends everything handed to it and interrupts.
    void complete() {
        // The order matters: the interrupt reclaims jobs whose descriptors the chip has marked
        // done, so the chip has to run first. Tests that check the state between the two steps
        // call them separately.
        chip.transmit();
        intr();
    }
    // Walks the chain through m_next, so the result shows how the bytes are spread over mbufs: a
    // 3000-byte frame in 1024-byte buffers gives 1024, 1024, 952. A null chain gives an empty
    // vector.
    static std::vector<int> lens(const mbuf* m) {
        std::vector<int> v;
        for (; m != nullptr; m = m->m_next) v.push_back(m->m_len);
        return v;
    }
    // The parentheses select the count-and-value constructor: repeat(16, 10) is sixteen pieces of
    // 10 bytes. With braces it would be a vector of the two numbers 16 and 10.
    static std::vector<int> repeat(int n, int len) { return std::vector<int>(n, len); }
};

// ---- Transmit.

TEST_F(wm_data, packets_go_out_whole_and_their_jobs_come_back) {
    std::vector<std::vector<uint8_t>> want;
    want.push_back(send_bytes(packet({60})));
    want.push_back(send_bytes(packet({14, 200, 300})));
    want.push_back(send_bytes(packet({1500})));
    // A job is one packet and a descriptor is one piece. Three packets of 1, 3 and 1 pieces take 3
    // jobs and 5 descriptors, and no context descriptor because no checksum is asked for. TDT
    // names the slot after the last one filled, here 5.
    EXPECT_EQ(sc->sc_txsfree, WM_TXQUEUELEN - 3);
    EXPECT_EQ(sc->sc_txfree, WM_NTXDESC - 5);
    EXPECT_EQ(chip.reg(WMREG_TDT), 5u);
    // Sending arms the watchdog countdown. It must fall back to 0 once the last job is reclaimed,
    // or an idle interface would time out.
    EXPECT_EQ(ifp->if_timer, 5);

    EXPECT_EQ(chip.transmit(), 3);
    ASSERT_EQ(chip.sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const tx_frame& f = chip.sent[i];
        EXPECT_EQ(f.bytes, want[i]);
        EXPECT_EQ(f.contexts_before, 0);
        // The length bits are masked off so that the command bits can be compared exactly. In the
        // three-piece packet, descriptors 0 and 1 carry WTX_CMD_IDE alone and descriptor 2 adds
        // end of packet, CRC insertion and status report. A report is thus requested once per
        // packet.
        for (size_t d = 0; d < f.cmdlens.size(); ++d) {
            uint32_t cmd = f.cmdlens[d] & ~WTX_LEN_MASK;
            uint32_t last = WTX_CMD_EOP | WTX_CMD_IFCS | WTX_CMD_RS;
            EXPECT_EQ(cmd, WTX_CMD_IDE | (d + 1 == f.cmdlens.size() ? last : 0)) << d;
        }
    }
    EXPECT_EQ(chip.sent[1].cmdlens.size(), 3u);

    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    EXPECT_EQ(sc->sc_txsfree, WM_TXQUEUELEN);
    EXPECT_EQ(sc->sc_txfree, WM_NTXDESC);
    EXPECT_EQ(ifp->if_timer, 0);
    // The maps still loaded are the control data and one per receive slot, 1 + 256 = 257. A higher
    // number means a reclaimed job kept its mapping.
    EXPECT_EQ(dma.loads_live, 1 + WM_NRXDESC) << "a transmit map stayed loaded";
}

// The cases form a sequence: each one is judged against the context the previous one left in the
// chip. Moving or inserting a case changes which of the others need a new context.
TEST_F(wm_data, checksum_context_is_written_only_when_the_layout_changes) {
    constexpr uint32_t tcp = M_CSUM_IPv4 | M_CSUM_TCPv4;
    struct {
        const char* name;
        uint32_t flags, csum_data;
        int iphl;
        bool context;                      // a new context descriptor goes first
        uint32_t ipcs, tucs, fields;
    } cases[] = {
        {"TCP", tcp, 16, 20, true, WTX_CSUM(14, 24, 33), WTX_CSUM(34, 50, 0), WTX_IXSM | WTX_TXSM},
        {"TCP, same layout", tcp, 16, 20, false, WTX_CSUM(14, 24, 33), WTX_CSUM(34, 50, 0), WTX_IXSM | WTX_TXSM},
        {"UDP without the IP sum: the IP fields stay", M_CSUM_UDPv4, 6, 20, true, WTX_CSUM(14, 24, 33),
         WTX_CSUM(34, 40, 0), WTX_TXSM},
        {"IP options move both", tcp, 16, 24, true, WTX_CSUM(14, 24, 37), WTX_CSUM(38, 54, 0), WTX_IXSM | WTX_TXSM},
        {"IP sum only keeps the TCP/UDP fields", M_CSUM_IPv4, 0, 24, false, WTX_CSUM(14, 24, 37),
         WTX_CSUM(38, 54, 0), WTX_IXSM},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = chip.contexts;
        int txfree = sc->sc_txfree;
        send(ip_packet(100, c.flags, c.csum_data, c.iphl));
        // One descriptor holds the single piece and a second one the context when it is needed. No
        // interrupt runs inside the loop, so the five cases pile up 2 + 1 + 2 + 2 + 1 = 8
        // descriptors, which the last check wants back.
        EXPECT_EQ(txfree - sc->sc_txfree, c.context ? 2 : 1);
        ASSERT_EQ(chip.transmit(), 1);
        const tx_frame& f = chip.sent.back();
        EXPECT_EQ(chip.contexts - before, c.context ? 1 : 0);
        // A context stays in force until another replaces it, so a frame sent without its own
        // still reports the offsets it was sent under. For TCP with a 20-byte IP header these are:
        // IP sum from 14, stored at 14 + 10 = 24, ending at 33; TCP sum from 34, stored at 34 + 16
        // = 50. An end of 0 means up to the end of the packet.
        EXPECT_TRUE(f.has_context);
        EXPECT_EQ(f.ipcs, c.ipcs);
        EXPECT_EQ(f.tucs, c.tucs);
        // The context may describe both sums while the packet wants one, so the option bits in the
        // data descriptor decide what is inserted. The final case keeps the TCP offsets loaded and
        // sets WTX_IXSM alone.
        EXPECT_EQ(f.fields & 0xff00, c.fields);
        EXPECT_EQ(f.cmdlens[0] & 0xfff00000, WTX_CMD_DEXT | WTX_DTYP_D | WTX_CMD_IDE | WTX_CMD_EOP |
                                                  WTX_CMD_IFCS | WTX_CMD_RS);
    }
    intr();
    EXPECT_EQ(sc->sc_txfree, WM_NTXDESC) << "context descriptors not given back";
}

TEST_F(wm_data, non_ip_packet_asking_for_checksums_goes_out_plain) {
    mbuf* m = ip_packet(80, M_CSUM_IPv4 | M_CSUM_TCPv4);
    // Byte 13 is the low half of the Ethernet type, so 0x0800 turns into 0x0806. The checksum
    // flags stay set, and the driver has to decide from the type that there is no IP header to
    // take offsets from.
    mtod<uint8_t>(m)[13] = 0x06;           // ARP
    send(m);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.contexts, 0);
    // Without WTX_CMD_DEXT the descriptor has the legacy layout, and the option bits have to be
    // zero as well, or the chip would insert a sum into a packet that has none.
    EXPECT_EQ(chip.sent[0].cmdlens[0] & WTX_CMD_DEXT, 0u);
    EXPECT_EQ(chip.sent[0].fields & 0xff00, 0u);
}

TEST_F(wm_data, headers_split_over_mbufs_drop_the_packet_with_a_message) {
    // The first mbuf ends after 20 bytes: 14 of Ethernet header and 6 of IP header. The offsets
    // depend on the IP header length, and the full 34 bytes of headers do not lie in one mbuf.
    mbuf* m = packet({20, 100});
    mtod<uint8_t>(m)[12] = 0x08;
    mtod<uint8_t>(m)[13] = 0x00;
    m->m_pkthdr.csum_flags = M_CSUM_TCPv4;
    send(m);
    EXPECT_EQ(hosted::console_text(), "wm0: wm_tx_cksum: need to m_pullup, packet dropped\n");
    EXPECT_EQ(chip.transmit(), 0);
    // The drop must leave no trace in the ring: no job, no descriptor and no mapping charged. The
    // packet sent afterwards shows that the queue was not blocked by the dropped one.
    EXPECT_EQ(sc->sc_txsfree, WM_TXQUEUELEN);
    EXPECT_EQ(sc->sc_txfree, WM_NTXDESC);
    auto next = send_bytes(packet({60}));
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, next);
}

// Covers both sides of the limit with 16 descriptors free. A packet of 14 pieces leaves 2 and is
// taken. One of 15 would leave 1, so it stays on if_snd until descriptors come back.
TEST_F(wm_data, a_packet_may_use_all_but_two_free_descriptors) {
    struct {
        int segments;
        bool accepted;
    } cases[] = {{14, true}, {15, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.segments);
        // 15 packets of 16 pieces leave 16 descriptors free.
        for (int i = 0; i < 15; ++i) send(packet(repeat(16, 10)));
        // 15 * 16 = 240 of the 256 descriptors are in use. Sixteen pieces is also the most a
        // packet can have without being copied, so each of these packets maps directly.
        ASSERT_EQ(sc->sc_txfree, 16);
        EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
        send(packet(repeat(c.segments, 10)));
        // The flag goes up in both cases: after 14 pieces because the ring is down to its reserve,
        // after 15 because the packet did not fit.
        EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
        EXPECT_EQ(ifp->if_snd.ifq_len, c.accepted ? 0 : 1);
        EXPECT_EQ(sc->sc_txfree, c.accepted ? 2 : 16);
        // The chip catches up: the interrupt reclaims and starts the waiting packet.
        complete();
        EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
        EXPECT_EQ(ifp->if_snd.ifq_len, 0);
        // In the refused case the first complete sends the 15 old packets and its interrupt hands
        // the sixteenth to the chip, so a second round is needed to send that one. In the accepted
        // case all 16 went in the first round and this one finds nothing.
        complete();
        EXPECT_EQ(chip.sent.size(), 16u);
        EXPECT_EQ(sc->sc_txfree, WM_NTXDESC);
        chip.sent.clear();
    }
}

TEST_F(wm_data, too_many_pieces_are_sent_as_one_copy) {
    std::vector<int> pieces = repeat(20, 50);
    // 54 = 14 + 20 + 20, so the Ethernet, IP and TCP headers lie in the first piece and the
    // checksum offsets can be worked out. The other 19 pieces bring the packet to 1004 bytes,
    // which fits one cluster.
    pieces[0] = 54;
    mbuf* m = packet(pieces);
    mtod<uint8_t>(m)[12] = 0x08;
    mtod<uint8_t>(m)[13] = 0x00;
    // 0x45 is IP version 4 with a header of 5 words, 20 bytes. With csum_data 16 the TCP sum lands
    // at 14 + 20 + 16 = 50, inside the first piece.
    mtod<uint8_t>(m)[14] = 0x45;
    m->m_pkthdr.csum_flags = M_CSUM_TCPv4;
    m->m_pkthdr.csum_data = 16;
    auto want = send_bytes(m);
    EXPECT_EQ(hosted::console_text(), "");
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    // Twenty pieces exceed the limit of 16, so the data travels in one buffer and one data
    // descriptor. The checksum request lives in the packet header, not in the data, and has to be
    // carried over to the copy separately.
    EXPECT_EQ(chip.sent[0].cmdlens.size(), 1u);
    EXPECT_TRUE(chip.sent[0].fields & WTX_TXSM) << "the copy lost its checksum request";
    // Larger than a cluster: dropped with the message, and the queue moves on.
    send(packet(repeat(17, 200)));
    // 17 * 200 = 3400 bytes, more than the 2048 of a cluster, so copying cannot help. Leaving the
    // packet at the head of the queue would block everything behind it.
    EXPECT_EQ(hosted::console_text(), "wm0: Tx packet consumes too many DMA segments, dropping...\n");
    auto next = send_bytes(packet({70}));
    ASSERT_EQ(chip.transmit(), 1);
    // The dropped packet leaves no entry in chip.sent, so the next good one sits directly after
    // the copy at index 1.
    EXPECT_EQ(chip.sent[1].bytes, next);
    intr();
}

TEST_F(wm_data, transmit_ring_wraps_and_frames_stay_in_order) {
    std::vector<std::vector<uint8_t>> want;
    // A round has 4 checksum packets of one piece and 6 packets of three, 22 descriptors before
    // contexts. Thirty rounds need at least 660, more than two turns of the 256-slot ring. Since
    // 22 does not divide 256, packets also straddle the end.
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 10; ++i) {
            // The seed makes neighbouring frames differ, so a swapped pair shows up in the
            // comparison. It wraps from 255 to 0 in round 25, which does no harm because the
            // frames are compared in order.
            uint8_t seed = static_cast<uint8_t>(round * 10 + i);
            want.push_back(send_bytes(i % 3 == 0 ? ip_packet(120, M_CSUM_IPv4 | M_CSUM_TCPv4)
                                                 : packet({30, 40, 50}, seed)));
        }
        complete();
    }
    ASSERT_EQ(chip.sent.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
    EXPECT_EQ(sc->sc_txfree, WM_NTXDESC);
    EXPECT_EQ(ifp->if_data.ifi_opackets, want.size());
    // A packet that ran over the ring's end was synced in two pieces.
    bool split = false;
    // The descriptor ring fills the first 4096 bytes of the control data, 256 slots of 16 bytes. A
    // wrapped sync is two neighbouring log entries: one ending exactly at 4096 and one starting at
    // 0. Without the split, the sync would run on into the receive ring.
    const auto& s = dma.syncs;
    for (size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i].map == sc->sc_cddmamap && s[i].offset + s[i].len == 4096 && s[i + 1].map == sc->sc_cddmamap &&
            s[i + 1].offset == 0)
            split = true;
    EXPECT_TRUE(split);
}

// Packets queued during one pass of network work (a protocol's burst, each packet started on
// its own) reach the chip with one TDT write once the pass is over; a doorbell still due when
// the interface stops writes nothing.
TEST_F(wm_data, a_burst_goes_with_one_doorbell_write_after_the_pass) {
    // Init writes registers too, so the counts are cleared to make the later numbers belong to
    // this test.
    chip.writes.clear();
    {
        // The guard holds the level at IPL_SOFTNET until the block closes, which stands for one
        // pass of network work. Dropping the level at the closing brace is what lets the delayed
        // doorbell run, so the write count is checked on both sides of it.
        spl_guard s(IPL_SOFTNET);
        for (int i = 0; i < 3; ++i) send(packet({1000}, static_cast<uint8_t>(i)));
        EXPECT_EQ(chip.writes[WMREG_TDT], 0) << "rung while the pass still queues";
        // The packets are already in the ring, but the chip works only up to the tail it was told.
        // With TDT unchanged it has nothing to send.
        EXPECT_EQ(chip.transmit(), 0);
    }
    EXPECT_EQ(chip.writes[WMREG_TDT], 1);
    EXPECT_EQ(chip.reg(WMREG_TDT), 3u);
    EXPECT_EQ(chip.transmit(), 3);
    // Outside a pass a packet is rung as soon as the level drops.
    send(packet({60}));
    EXPECT_EQ(chip.writes[WMREG_TDT], 2);
    EXPECT_EQ(chip.transmit(), 1);
    {
        spl_guard s(IPL_SOFTNET);
        send(packet({60}));
        // The doorbell is already due when stop runs. When the level drops at the end of the block
        // it must see that the interface is down, so the count stays at 2.
        stop(0);
    }
    EXPECT_EQ(chip.writes[WMREG_TDT], 2) << "a stopped chip was rung";
}

TEST_F(wm_data, transmit_errors_are_counted_with_their_messages) {
    // The model's error flag has to be set before complete, because the status is written back
    // when the chip transmits. Each packet has exactly one of the two errors.
    chip.late_collision = true;
    send(packet({60}));
    complete();
    chip.late_collision = false;
    chip.excessive_collisions = true;
    send(packet({60}));
    complete();
    EXPECT_EQ(hosted::console_text(), "wm0: late collision\nwm0: excessive collisions\n");
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 2u);
    // Both failures together add 16 collisions. Neither packet counts as sent, yet both jobs have
    // to return, or repeated errors would use up the 64 jobs.
    EXPECT_EQ(ifp->if_data.ifi_collisions, 16u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 0u);
    EXPECT_EQ(sc->sc_txsfree, WM_TXQUEUELEN);
}

TEST_F(wm_data, watchdog_reinitialises_a_stuck_transmitter_only) {
    send(packet({60}));
    chip.transmit();                       // done, but the interrupt was lost
    int resets = chip.ctrl_resets;
    {
        // The watchdog runs with the level raised to IPL_NET. This first call reclaims the
        // finished job itself, finds nothing outstanding and must not reset a chip that has merely
        // lost an interrupt.
        spl_guard s(IPL_NET);
        wm_watchdog(ifp);
    }
    EXPECT_EQ(hosted::console_text(), "");
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    EXPECT_EQ(chip.ctrl_resets, resets);

    send(packet({60}));                    // never sent
    {
        spl_guard s(IPL_NET);
        wm_watchdog(ifp);
    }
    // The first packet used slot 0 and was reclaimed, the second one holds slot 1. That leaves 256
    // - 1 = 255 descriptors and 64 - 1 = 63 jobs, with slot 2 next.
    EXPECT_EQ(hosted::console_text(), "wm0: device timeout (txfree 255 txsfree 63 txnext 2)\n");
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(chip.ctrl_resets, resets + 1);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(sc->sc_txfree, WM_NTXDESC);
}

// ---- Receive.

TEST_F(wm_data, frame_goes_up_with_its_length_and_the_slot_gets_a_fresh_buffer) {
    // Taken before the interrupt, because the slot holds a different mbuf afterwards. The frame
    // must arrive in this very mbuf: it is handed up without a copy and the slot gets a
    // replacement.
    mbuf* old = sc->sc_rxsoft[0].rxs_mbuf;
    auto f = frame(64, 7);
    ASSERT_TRUE(chip.receive(f));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    mbuf* m = ether().input[0];
    EXPECT_EQ(m, old);
    expect_frame_up(m, f);
    EXPECT_TRUE(m->m_flags & M_HASFCS);
    EXPECT_NE(sc->sc_rxsoft[0].rxs_mbuf, old);
    // The chip writes 2 bytes into the cluster. The Ethernet header is 14 bytes, so the IP header
    // then starts at offset 16 and is aligned.
    EXPECT_EQ(sc->sc_control_data->wcd_rxdescs[0].wrx_addr_lo,
              reinterpret_cast<uintptr_t>(sc->sc_rxsoft[0].rxs_mbuf->m_ext.ext_buf) + 2);
    // A status left set would make the driver take the same slot for a new frame when the ring
    // comes round again.
    EXPECT_EQ(sc->sc_control_data->wcd_rxdescs[0].wrx_status, 0);
    EXPECT_EQ(chip.reg(WMREG_RDT), 0u);
    EXPECT_EQ(sc->sc_rxptr, 1);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 1u);
}

// The buffers of a whole receive pass go back to the chip with one RDT write, naming the last
// slot re-armed.
TEST_F(wm_data, a_receive_pass_gives_its_buffers_back_with_one_rdt_write) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(chip.receive(frame(100, static_cast<uint8_t>(i))));
    chip.writes.clear();
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 5u);
    EXPECT_EQ(chip.writes[WMREG_RDT], 1);
    // Frames went into slots 0 to 4, so the tail ends at 4, the last slot given back. The
    // descriptors must be re-armed before that write, since it hands them to the chip.
    EXPECT_EQ(chip.reg(WMREG_RDT), 4u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sc->sc_control_data->wcd_rxdescs[i].wrx_status, 0) << i;
    chip.writes.clear();
    chip.icr |= ICR_RXT0;                  // a receive cause with no frame behind it
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.writes[WMREG_RDT], 0) << "a pass that took nothing wrote RDT";
}

TEST_F(wm_data, frame_over_several_buffers_arrives_as_one_chain) {
    auto f = frame(3000, 3);
    rx_options o;
    o.buffer_len = 1024;
    ASSERT_TRUE(chip.receive(f, o));
    intr();
    ASSERT_EQ(ether().input.size(), 1u);
    mbuf* m = ether().input[0];
    // 3000 = 1024 + 1024 + 952. The packet length covers the whole chain and is kept in the first
    // mbuf alone, so the later ones must not carry M_PKTHDR.
    EXPECT_EQ(lens(m), (std::vector<int>{1024, 1024, 952}));
    EXPECT_EQ(m->m_pkthdr.len, 3000);
    EXPECT_EQ(chain_bytes(m), f);
    EXPECT_TRUE(m->m_flags & M_PKTHDR);
    for (mbuf* n = m->m_next; n != nullptr; n = n->m_next) EXPECT_FALSE(n->m_flags & M_PKTHDR);
    EXPECT_EQ(sc->sc_rxptr, 3);
    // An empty head is what tells the next frame to start a new chain. Left set, the next frame
    // would be appended to one already handed up.
    EXPECT_EQ(sc->sc_rxhead, nullptr);
}

TEST_F(wm_data, frame_half_gathered_when_the_chip_is_reinitialised_is_freed) {
    rx_options o;
    o.buffer_len = 1024;
    // With no end-of-packet mark the driver gathers 1024 + 976 = 2000 bytes and keeps waiting for
    // more. That is the state init has to cope with.
    o.no_eop = true;
    ASSERT_TRUE(chip.receive(frame(2000), o));
    intr();
    EXPECT_TRUE(ether().input.empty());
    ASSERT_NE(sc->sc_rxhead, nullptr);
    EXPECT_EQ(sc->sc_rxlen, 2000);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(sc->sc_rxhead, nullptr);
    EXPECT_EQ(sc->sc_rxlen, 0);
    // The next frame starts a chain of its own; the leak check at the end finds the old one.
    auto f = frame(80, 4);
    ASSERT_TRUE(chip.receive(f));
    intr();
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(chain_bytes(ether().input[0]), f);
}

// When several error bits are set, one message is printed: symbol and sequence errors win over the
// CRC error that comes with them. The last two causes are counted without a message.
TEST_F(wm_data, receive_errors_drop_the_frame_with_their_messages) {
    struct {
        uint8_t errors;
        const char* message;
    } cases[] = {
        {WRX_ER_CE, "wm0: CRC error\n"},
        {WRX_ER_SE | WRX_ER_CE, "wm0: symbol error\n"},
        {WRX_ER_SEQ | WRX_ER_CE, "wm0: receive sequence error\n"},
        {WRX_ER_CXE, ""},
        {WRX_ER_RXE, ""},
    };
    uint64_t ierrors = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.errors);
        hosted::console_clear();
        rx_options o;
        o.errors = c.errors;
        // A 100-byte frame fills buffers of 40, 40 and 20 bytes. The error counter must still rise
        // by one for the frame, not by one for each buffer.
        o.buffer_len = 40;
        ASSERT_TRUE(chip.receive(frame(100), o));
        intr();
        EXPECT_EQ(hosted::console_text(), c.message);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
    }
    // The buffers went back to the chip: the ring still takes frames.
    ASSERT_TRUE(chip.receive(frame(60)));
    intr();
    EXPECT_EQ(ether().input.size(), 1u);
}

// All five frames are taken in one interrupt, so flags carried over from one frame to the next
// would show. TCPCS does not say which protocol was summed, so it sets both the TCP and the UDP
// flag.
TEST_F(wm_data, checksum_results_become_packet_flags) {
    struct {
        uint8_t status, errors;
        uint32_t flags;
    } cases[] = {
        {0, 0, 0},
        {WRX_ST_IPCS, 0, M_CSUM_IPv4},
        {WRX_ST_IPCS, WRX_ER_IPE, M_CSUM_IPv4 | M_CSUM_IPv4_BAD},
        {WRX_ST_IPCS | WRX_ST_TCPCS, 0, M_CSUM_IPv4 | M_CSUM_TCPv4 | M_CSUM_UDPv4},
        {WRX_ST_IPCS | WRX_ST_TCPCS, WRX_ER_TCPE,
         M_CSUM_IPv4 | M_CSUM_TCPv4 | M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD},
    };
    for (auto& c : cases) {
        rx_options o;
        o.status = c.status;
        o.errors = c.errors;
        ASSERT_TRUE(chip.receive(frame(80), o));
    }
    intr();
    // Fatal, because the loop below indexes the input list by case number.
    ASSERT_EQ(ether().input.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ether().input[i]->m_pkthdr.csum_flags, cases[i].flags) << i;
}

TEST_F(wm_data, no_fresh_buffer_drops_the_frame_and_keeps_the_old_one) {
    mbuf* old = sc->sc_rxsoft[0].rxs_mbuf;
    ASSERT_TRUE(chip.receive(frame(60)));
    // The first allocation without waiting fails. The driver then has no replacement for the slot,
    // so the frame is given up and its buffer reused. Otherwise the ring would lose a buffer.
    nettest::fail_nowait(1);
    intr();
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(sc->sc_rxsoft[0].rxs_mbuf, old);
    EXPECT_EQ(sc->sc_control_data->wcd_rxdescs[0].wrx_status, 0);

    // In the middle of a frame: the rest of it is dropped too, the next frame is whole.
    rx_options o;
    // 1400 bytes take 500 + 500 + 400 in slots 1 to 3, and the good frame goes into slot 4, hence
    // the final sc_rxptr of 5.
    o.buffer_len = 500;
    ASSERT_TRUE(chip.receive(frame(1400), o));
    auto next = frame(90, 9);
    ASSERT_TRUE(chip.receive(next));
    // A fresh buffer takes two allocations, the mbuf and its cluster. The first piece uses numbers
    // 1 and 2, so number 3 fails on the second piece with one piece already gathered. That piece
    // is freed, and the discard state holds until the frame's last buffer has passed.
    nettest::fail_nowait(3);               // the second buffer's fresh mbuf
    intr();
    ASSERT_EQ(ether().input.size(), 1u);
    EXPECT_EQ(chain_bytes(ether().input[0]), next);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u);
    EXPECT_EQ(sc->sc_rxdiscard, 0);
    EXPECT_EQ(sc->sc_rxptr, 5);
}

// A usable buffer is 2048 - 2 = 2046 bytes, so a length of 4000 would reach past it. A 10-byte
// frame is shorter than the 14-byte Ethernet header, and 8-byte buffers split that header. A
// lie_len of -1 leaves the true length in place.
TEST_F(wm_data, descriptors_the_buffer_cannot_back_are_dropped) {
    struct {
        const char* name;
        int len, lie_len, buffer_len;
    } cases[] = {
        {"length past the buffer", 200, 4000, 2046},
        {"runt", 10, -1, 2046},
        {"header split over buffers", 100, -1, 8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t ierrors = ifp->if_data.ifi_ierrors;
        rx_options o;
        o.lie_len = c.lie_len;
        o.buffer_len = c.buffer_len;
        ASSERT_TRUE(chip.receive(frame(c.len), o));
        // The good frame behind the bad one shows that exactly the bad frame was dropped and that
        // its slots were recycled.
        auto next = frame(70, 1);
        ASSERT_TRUE(chip.receive(next));
        intr();
        ASSERT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(chain_bytes(ether().input[0]), next);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ierrors + 1);
        free_input();
    }
}

TEST_F(wm_data, receive_ring_wraps_and_frames_stay_in_order) {
    int got = 0;
    for (int round = 0; round < 12; ++round) {
        // Fifty frames per interrupt stay well below the 256 slots, so the overrun count must stay
        // 0. Lengths run from 60 to 659, a different one for each of the 600 frames, and a frame
        // out of order fails on its length.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(chip.receive(frame(60 + (round * 50 + i) % 1400, uint8_t(i))));
        intr();
        ASSERT_EQ(ether().input.size(), 50u);
        for (int i = 0; i < 50; ++i, ++got) {
            EXPECT_EQ(ether().input[i]->m_pkthdr.len, 60 + got % 1400);
            EXPECT_EQ(chain_bytes(ether().input[i]), frame(60 + got % 1400, uint8_t(i)));
        }
        free_input();
    }
    // 600 frames are two full turns of 256 and 88 more, so the next slot is 88.
    EXPECT_EQ(sc->sc_rxptr, 600 % 256);
    EXPECT_EQ(chip.overruns, 0);
}

TEST_F(wm_data, receiver_overrun_reinitialises_once) {
    ASSERT_TRUE(chip.receive(frame(60)));
    // Raised with a good frame already waiting, so one interrupt has to do both jobs: hand the
    // frame up first, then reinitialise. The other order would throw the frame away.
    chip.raise(ICR_RXO);
    int resets = chip.ctrl_resets;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "wm0: Receive overrun\n");
    EXPECT_EQ(chip.ctrl_resets, resets + 1);
    EXPECT_EQ(ether().input.size(), 1u) << "the frame before the overrun was lost";
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    ASSERT_TRUE(chip.receive(frame(61)));
    intr();
    EXPECT_EQ(ether().input.size(), 2u);
}

TEST_F(wm_data, causes_of_a_stopped_interface_are_only_acknowledged) {
    // Leaves a receive and a transmit cause pending when the interface stops. Their buffers are
    // gone by the time the interrupt comes, so it may read the causes but must not touch the
    // rings.
    ASSERT_TRUE(chip.receive(frame(60)));
    send(packet({60}));
    chip.transmit();
    stop(1);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.icr, 0u);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(intr(), 0) << "nothing pending is not ours";
}

TEST_F(wm_data, interrupt_work_is_bounded_when_causes_never_clear) {
    // A handler that loops until the register reads zero would never return here. The test passes
    // by coming back from intr at all.
    chip.icr_stuck = ICR_RXT0;             // a cause register that never clears
    EXPECT_EQ(intr(), 1);
    chip.icr_stuck = 0;
}

}  // namespace
}  // namespace wmtest
