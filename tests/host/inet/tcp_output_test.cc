// TCP output against a scripted peer: the options of the SYN and their negotiation (MSS,
// window scale, timestamps, each accepted or refused), Nagle and TCP_NODELAY, the persist
// probe into a closed window, slow start after idle, and the advertised window that never
// moves left.
#include "tests/host/inet/tcp_fixture.h"

#include "net/socketvar.h"

using namespace tcptest;
using nettest::pattern;
using nettest::recv_bytes;
using nettest::send_bytes;

namespace {
// Each test connects a hosted socket to a scripted peer, makes the stack act through send_bytes,
// inject or run, and then reads with take() the segments that left since the last call. The
// handshake's own ACK has to be taken first, or it would be counted among the segments under test.
// Several tests set or read the tcpcb directly, to reach a state such as a large congestion window
// without building it up segment by segment.
class tcp_output_test : public tcp_fixture {
protected:
    // The sequence number is read from rcv_nxt at the time of the call, so the segment is in order
    // only if it is injected before more peer data arrives. The ports are fixed and match only a
    // connection whose local port is 1025.
    seg peer_ack(socket* so, uint32_t ack, uint16_t win = 65535) {
        seg s;
        s.sport = 5000;
        s.dport = 1025;
        s.seq = tp_of(so)->rcv_nxt;
        s.ack = ack;
        s.flags = TH_ACK;
        s.win = win;
        return s;
    }
};

TEST_F(tcp_output_test, our_syn_offers_mss_window_scale_and_timestamps) {
    seg syn;
    socket* so = connect_to_peer(1000, {}, &syn);
    EXPECT_EQ(find_opt(syn, TCPOPT_MAXSEG), std::vector<uint8_t>({1460 >> 8, 1460 & 0xff}))
        << "interface MTU less the headers";
    EXPECT_EQ(find_opt(syn, TCPOPT_WINDOW).size(), 1u);
    EXPECT_EQ(find_opt(syn, TCPOPT_TIMESTAMP).size(), 8u);
    // 20 bytes of header plus options of 4 (MSS), 3 (window scale) and 10 (timestamps) make 37,
    // padded to 40 bytes, or ten 32-bit words.
    EXPECT_EQ(syn.off_words, 10);
    (void)so;
}

struct negotiation_case {
    const char* name;
    std::vector<uint8_t> peer_opts;
    bool scaled, stamped;
    uint16_t segsz;
};

TEST_F(tcp_output_test, options_are_used_only_when_both_sides_offer_them) {
    // Timestamps cost 12 bytes in every segment, the 10-byte option and 2 of padding, so an MSS of
    // 1460 leaves 1448 for data. Without an MSS option the segment size falls back to 512.
    const negotiation_case cases[] = {
        {"all accepted", cat({opt_mss(1460), opt_wscale(3), opt_ts(777, 1)}), true, true, 1460 - 12},
        {"timestamps refused", cat({opt_mss(1460), opt_wscale(3)}), true, false, 1460},
        {"scaling refused", cat({opt_mss(1000), opt_ts(777, 1)}), false, true, 1000 - 12},
        {"nothing but the defaults", {}, false, false, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seg syn;
        socket* so = connect_to_peer(1000, c.peer_opts, &syn);
        tcpcb* tp = tp_of(so);
        ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED);
        auto ack = take();
        ASSERT_EQ(ack.size(), 1u);
        EXPECT_EQ(tp->snd_scale, c.scaled ? 3 : 0);
        EXPECT_EQ(tp->rcv_scale, c.scaled ? tp->request_r_scale : 0);
        EXPECT_EQ(find_opt(ack[0], TCPOPT_TIMESTAMP).empty(), !c.stamped);
        if (c.stamped) {
            auto ts = find_opt(ack[0], TCPOPT_TIMESTAMP);
            // The option's data is the sender's own value in bytes 0 to 3 and the echoed one in
            // bytes 4 to 7, both in network order.
            const uint32_t ecr = uint32_t(ts[4]) << 24 | uint32_t(ts[5]) << 16 | uint32_t(ts[6]) << 8 | ts[7];
            EXPECT_EQ(ecr, 777u) << "the peer's value is echoed";
        }
        EXPECT_EQ(tcp_optlen(tp), c.stamped ? 12 : 0);
        // 3000 bytes exceed even the largest segment size in the table, so the first segment must
        // be a full one.
        ASSERT_EQ(send_bytes(so, pattern(3000)).count, 3000u);
        auto out = take();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].data.size(), c.segsz) << "segments carry the peer's MSS less our options";
        EXPECT_EQ(tp->t_segsz, c.segsz);
        forget_connections();
    }
}

TEST_F(tcp_output_test, with_our_timestamps_off_a_peer_offer_is_not_taken) {
    // Set before connecting, because the options offered are settled when the SYN goes out.
    tcp_do_timestamps = 0;
    socket* so = connect_to_peer(1000, cat({opt_mss(1460), opt_ts(5, 0)}));
    EXPECT_EQ(tcp_optlen(tp_of(so)), 0) << "the peer sent timestamps, we did not ask";
    auto ack = take();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_TRUE(find_opt(ack[0], TCPOPT_TIMESTAMP).empty());
}

TEST_F(tcp_output_test, nagle_holds_a_short_write_while_data_is_outstanding) {
    for (bool nodelay : {false, true}) {
        SCOPED_TRACE(nodelay ? "TCP_NODELAY" : "Nagle");
        socket* so = connect_to_peer(1000, opt_mss(1460));
        (void)take();
        if (nodelay) tp_of(so)->t_flags |= TF_NODELAY;
        ASSERT_EQ(send_bytes(so, pattern(100)).count, 100u);
        auto out = take();
        ASSERT_EQ(out.size(), 1u) << "nothing outstanding: a short segment goes";
        ASSERT_EQ(send_bytes(so, pattern(100)).count, 100u);
        out = take();
        if (nodelay) {
            ASSERT_EQ(out.size(), 1u) << "sent at once";
        } else {
            EXPECT_TRUE(out.empty()) << "held until the ACK";
            // Nothing has been acknowledged yet, so snd_una is still at the first write and adding
            // 100 covers exactly that write, leaving the second to be released.
            inject(peer_ack(so, tp_of(so)->snd_una + 100));
            out = take();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].data.size(), 100u);
        }
        forget_connections();
    }
}

TEST_F(tcp_output_test, a_closed_peer_window_is_probed_by_the_persist_timer) {
    socket* so = connect_to_peer(1000, opt_mss(1460), nullptr, 0);
    tcpcb* tp = tp_of(so);
    (void)take();
    ASSERT_EQ(send_bytes(so, pattern(500)).count, 500u);
    EXPECT_TRUE(take().empty()) << "no window: nothing goes";
    EXPECT_TRUE(tcp_timer_isarmed(tp, TCPT_PERSIST));
    // With nothing in flight there is nothing to retransmit; the persist timer alone keeps the
    // connection from stalling.
    EXPECT_FALSE(tcp_timer_isarmed(tp, TCPT_REXMT));
    const tcp_seq una = tp->snd_una;
    std::vector<int> at;
    // Steps of 10 ms give the probe times that resolution, and the limit of 200 simulated seconds
    // ends the loop if probes stop coming.
    for (int ms = 0; ms < 200000 && at.size() < 5; ms += 10) {
        run(10, false);
        auto out = take();
        for (const seg& s : out) {
            EXPECT_EQ(s.data.size(), 1u) << "a one-byte probe";
            EXPECT_EQ(s.seq, una);
            at.push_back(ms + 10);
            // The peer still has no room.
            inject(peer_ack(so, una, 0));
            (void)take();
        }
    }
    ASSERT_EQ(at.size(), 5u);
    EXPECT_EQ(tp->snd_nxt, una) << "snd_nxt stays";
    // Had the peer accepted the probe byte, its ACK of una + 1 would have to count as valid, hence
    // the advance of snd_max alone.
    EXPECT_EQ(tp->snd_max, una + 1) << "snd_max covers the probe";
    // Backoff: 5 s at least, doubling, at most 60 s.
    EXPECT_EQ(at[0], 5000);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 5000) << i;
        EXPECT_LE(at[i] - at[i - 1], 60000) << i;
    }
    // Early intervals may be raised to the 5 s minimum, so exact doubling is checked only between
    // the last two.
    EXPECT_EQ(at[4] - at[3], 2 * (at[3] - at[2]));
    EXPECT_EQ(tcpstat.tcps_sndprobe, 5u);
    // The window opens: the data follows.
    inject(peer_ack(so, una, 8192));
    auto out = take();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, una);
    // All 500 bytes go, the probed one included, since the peer never acknowledged it.
    EXPECT_EQ(out[0].data.size(), 500u);
    EXPECT_FALSE(tcp_timer_isarmed(tp, TCPT_PERSIST));
}

TEST_F(tcp_output_test, after_an_idle_period_the_congestion_window_restarts) {
    socket* so = connect_to_peer(1000, opt_mss(1000));
    tcpcb* tp = tp_of(so);
    (void)take();
    // Large enough that, without a restart, the later 8000 bytes would leave as eight segments at
    // once.
    tp->snd_cwnd = 20000;
    ASSERT_EQ(send_bytes(so, pattern(100)).count, 100u);
    (void)take();
    // Everything must be acknowledged, since a connection with data outstanding does not count as
    // idle.
    inject(peer_ack(so, tp->snd_max));
    EXPECT_EQ(tp->snd_una, tp->snd_max);
    run(20 * 1000, false);                 // longer than the retransmit timeout
    ASSERT_EQ(send_bytes(so, pattern(8000)).count, 8000u);
    auto out = take();
    EXPECT_EQ(out.size(), 1u) << "one segment: the initial window again";
    EXPECT_EQ(tp->snd_cwnd, 1000u);
}

TEST_F(tcp_output_test, a_pure_ack_during_retransmission_carries_snd_max) {
    socket* so = connect_to_peer(1000, opt_mss(1000));
    tcpcb* tp = tp_of(so);
    (void)take();
    tp->snd_cwnd = 10000;
    ASSERT_EQ(send_bytes(so, pattern(3000)).count, 3000u);
    ASSERT_EQ(take().size(), 3u);
    // The retransmit timer goes off: one segment is resent, snd_nxt is behind snd_max.
    std::vector<seg> out;
    for (int ms = 0; ms < 10000 && out.empty(); ms += 10) {
        run(10, false);
        out = take();
    }
    ASSERT_EQ(out.size(), 1u);
    // The resend leaves snd_nxt one segment past snd_una, while snd_max stays three segments past
    // it.
    ASSERT_TRUE(SEQ_LT(tp->snd_nxt, tp->snd_max));
    // Two data segments from the peer, acknowledging nothing new: the ACK goes at once.
    for (int i = 0; i < 2; ++i) {
        // Built anew in each round, so the second segment starts where the first ended.
        seg d = peer_ack(so, tp->snd_una);
        d.data = pattern(1000);
        inject(d);
    }
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].data.empty());
    EXPECT_EQ(out[0].seq, tp->snd_max) << "an ACK never carries a retransmission's sequence number";
    EXPECT_EQ(out[0].ack, tp->rcv_nxt);
}

TEST_F(tcp_output_test, the_advertised_right_edge_never_moves_left) {
    socket* so = connect_to_peer(1000, opt_mss(1460));
    tcpcb* tp = tp_of(so);
    (void)take();
    uint32_t edge = 0, seq = tp->rcv_nxt;
    for (int i = 0; i < 30; ++i) {
        seg s;
        s.sport = 5000;
        s.dport = 1025;
        s.seq = seq;
        s.ack = tp->snd_nxt;
        s.flags = TH_ACK;
        s.data = pattern(400);
        inject(s);
        seq += 400;
        if (i % 7 == 0) (void)recv_bytes(so, 300);   // the reader takes a little now and then
        run(200, false);
        for (const seg& a : take()) {
            // The right edge is the ACK number plus the unscaled window. If an ACK of 1000 offers
            // 8000, the edge is 9000, and after 400 more unread bytes an ACK of 1400 must still
            // offer at least 7600.
            const uint32_t e = a.ack + (uint32_t(a.win) << tp->rcv_scale);
            if (edge != 0) {
                // The comparison is modulo 2^32, so an edge that wraps past zero still counts as
                // an advance.
                EXPECT_TRUE(SEQ_GEQ(e, edge)) << "segment " << i;
            }
            edge = e;
        }
    }
    // Guards against passing without having seen a single ACK.
    EXPECT_NE(edge, 0u);
}
}  // namespace
