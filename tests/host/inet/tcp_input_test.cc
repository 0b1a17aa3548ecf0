// TCP input over the fake wire and against a scripted peer: the three ways of opening, data
// both ways with reassembly, every close path with TIME_WAIT, resets in each state, the
// challenge ACKs (and their limit) for resets and SYNs that may be forged, data carrying an
// acknowledgement too old to be the peer's, duplicate and
// out-of-window segments, PAWS, delayed ACKs, fast retransmit with NewReno on and off,
// urgent data, sequence numbers that wrap, and hostile headers.
#include <algorithm>
#include <random>
#include <set>

#include "tests/host/inet/tcp_fixture.h"

#include "inet/in_cksum.h"
#include "net/if_loop.h"
#include "net/socketvar.h"

using namespace tcptest;
using nettest::pattern;
using nettest::recv_bytes;
using nettest::send_bytes;

namespace {
class tcp_input_test : public tcp_fixture {
protected:
    // Moves n bytes from a to b through the wire, reading at b as it arrives.
    std::vector<uint8_t> transfer(socket* a, socket* b, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> got;
        size_t sent = 0;
        for (int guard = 0; guard < 100000 && got.size() < data.size(); ++guard) {
            if (sent < data.size()) {
                std::vector<uint8_t> chunk(data.begin() + long(sent),
                                           data.begin() + long(std::min(data.size(), sent + 8192)));
                auto r = send_bytes(a, chunk);
                sent += r.count;
            }
            pump();
            auto r = recv_bytes(b, 65536);
            got.insert(got.end(), r.data.begin(), r.data.end());
            if (r.count == 0) run(10);
        }
        return got;
    }
    // The peer's side of an established connection made by connect_to_peer.
    struct peer_state {
        uint32_t snd_nxt, rcv_nxt;
    };
    peer_state establish_with_peer(socket** so, const std::vector<uint8_t>& opts = {},
                                   uint32_t iss = 1000, uint16_t win = 65535) {
        seg syn;
        *so = connect_to_peer(iss, opts, &syn, win);
        auto out = take();
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(tp_of(*so)->t_state, TCPS_ESTABLISHED);
        return {iss + 1, syn.seq + 1};
    }
    seg from_peer(const peer_state& p, uint8_t flags, std::vector<uint8_t> data = {}) {
        seg s;
        s.sport = 5000;
        s.dport = 1025;
        s.seq = p.snd_nxt;
        s.ack = p.rcv_nxt;
        s.flags = flags;
        s.data = std::move(data);
        return s;
    }
};

TEST_F(tcp_input_test, two_ends_connect_move_data_both_ways_and_close_through_time_wait) {
    socket *c, *s;
    connected_pair(&c, &s);
    const auto up = pattern(200000, 1), down = pattern(150000, 7);
    EXPECT_EQ(transfer(c, s, up), up);
    EXPECT_EQ(transfer(s, c, down), down);
    for (const seg& w : wire_log) EXPECT_TRUE(w.sum_ok);
    EXPECT_GT(tcpstat.tcps_preddat, 0u) << "in-order data takes header prediction";
    EXPECT_GT(tcpstat.tcps_predack, 0u);

    // The client closes first: FIN_WAIT_1, FIN_WAIT_2, then TIME_WAIT once the server closes.
    tcpcb* ctp = tp_of(c);
    tcpcb* stp = tp_of(s);
    ASSERT_EQ(soshutdown(c, 1), 0);
    EXPECT_EQ(ctp->t_state, TCPS_FIN_WAIT_1);
    pump();
    EXPECT_EQ(ctp->t_state, TCPS_FIN_WAIT_2);
    EXPECT_EQ(stp->t_state, TCPS_CLOSE_WAIT);
    EXPECT_EQ(recv_bytes(s, 10).count, 0u) << "end of file at the server";
    EXPECT_TRUE(s->so_state & SS_CANTRCVMORE);
    ASSERT_EQ(soshutdown(s, 1), 0);
    EXPECT_EQ(stp->t_state, TCPS_LAST_ACK);
    pump();
    EXPECT_EQ(ctp->t_state, TCPS_TIME_WAIT);
    EXPECT_EQ(s->so_pcb, nullptr) << "LAST_ACK ends when our FIN is acknowledged";
    close(s);
    close(c);                              // the TIME_WAIT block lives on without descriptor
    ASSERT_NE(tcbtable.inpt_queue.first, nullptr);
    run(59 * 1000);
    EXPECT_NE(tcbtable.inpt_queue.first, nullptr) << "2MSL is 60 s";
    run(2 * 1000);
    EXPECT_EQ(tcbtable.inpt_queue.first, nullptr);
}

TEST_F(tcp_input_test, lost_segments_on_the_wire_are_recovered) {
    socket *c, *s;
    connected_pair(&c, &s);
    // Every 37th data segment is lost once.
    int n = 0;
    std::set<uint32_t> lost;
    filter = [&](seg& w) {
        if (w.data.empty() || lost.count(w.seq)) return true;
        if (++n % 37 != 0) return true;
        lost.insert(w.seq);
        return false;
    };
    const auto d = pattern(300000, 5);
    EXPECT_EQ(transfer(c, s, d), d);
    EXPECT_GT(lost.size(), 3u);
    EXPECT_GT(tcpstat.tcps_sndrexmitpack, 0u);
    EXPECT_NE(tp_of(c)->t_srtt, 0) << "the RTT was measured";
}

TEST_F(tcp_input_test, a_whole_connection_survives_random_loss_delay_and_duplication) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Of everything: 5 % lost, 5 % late (after the next tick), 3 % twice.
        std::vector<seg> late;
        filter = [&](seg& w) {
            const uint32_t r = rng() % 100;
            if (r < 5) return false;
            if (r < 10) {
                late.push_back(w);
                return false;
            }
            if (r < 13) late.push_back(w);
            return true;
        };
        on_tick = [&] {
            std::vector<seg> now;
            now.swap(late);
            for (const seg& w : now)
                if (w.dst == HOST) inject(w);
        };
        socket* l = tcp_socket();
        ASSERT_EQ(listen(l, HOST, 80), 0);
        socket* c = tcp_socket();
        ASSERT_EQ(bind(c, HOST, 1025), 0);
        ASSERT_EQ(connect(c, HOST, 80), 0);
        socket* s = nullptr;
        for (int ms = 0; ms < 120000 && (s == nullptr || !(c->so_state & SS_ISCONNECTED)); ms += 10) {
            run(10);
            if (s == nullptr) s = accept(l);
        }
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(c->so_state & SS_ISCONNECTED);
        const auto up = pattern(60000, uint8_t(seed)), down = pattern(40000, uint8_t(seed + 1));
        EXPECT_EQ(transfer(c, s, up), up);
        EXPECT_EQ(transfer(s, c, down), down);
        ASSERT_EQ(soshutdown(c, 1), 0);
        ASSERT_EQ(soshutdown(s, 1), 0);
        close(c);
        close(s);
        close(l);
        run(300 * 1000);
        EXPECT_EQ(tcbtable.inpt_queue.first, nullptr) << "every connection ended, through loss";
        filter = nullptr;
        on_tick = nullptr;
        forget_connections();
    }
}

TEST_F(tcp_input_test, the_rtt_estimator_smooths_samples_and_bounds_the_timeout) {
    tcpcb tb{};
    tb.t_rttmin = TCPTV_MIN;
    struct step { uint32_t rtt; int32_t srtt, rttvar; uint32_t rxtcur; };
    const step steps[] = {
        {4, 128, 32, 12},                  // the first sample sets the estimate
        {4, 128, 24, 10},                  // a steady RTT shrinks the deviation
        {20, 192, 82, 26},                 // a jump moves both
        {0, 168, 86, 26},
        {200, 947, 844, 128},              // capped at 64 s
    };
    for (const step& st : steps) {
        tb.t_rtttime = 77;
        tb.t_rxtshift = 5;
        tb.t_softerror = EHOSTUNREACH;
        tcp_xmit_timer(&tb, st.rtt);
        EXPECT_EQ(tb.t_srtt, st.srtt) << st.rtt;
        EXPECT_EQ(tb.t_rttvar, st.rttvar) << st.rtt;
        EXPECT_EQ(tb.t_rxtcur, st.rxtcur) << st.rtt;
        EXPECT_EQ(tb.t_rtttime, 0u);
        EXPECT_EQ(tb.t_rxtshift, 0);
        EXPECT_EQ(tb.t_softerror, 0) << "a sample clears the soft error";
    }
}

TEST_F(tcp_input_test, our_sequence_numbers_wrap_around_2_32) {
    socket* so;
    peer_state p = establish_with_peer(&so, opt_mss(1000));
    tcpcb* tp = tp_of(so);
    // Move our send sequence space to just below the wrap (nothing is outstanding).
    const tcp_seq base = 0xfffffc00u;
    tp->iss = base - 1;
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->snd_recover = base;
    tp->snd_wl2 = base;
    tp->snd_cwnd = 10000;
    p.rcv_nxt = base;
    ASSERT_EQ(send_bytes(so, pattern(3000)).count, 3000u);
    auto out = take();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].seq, base);
    EXPECT_EQ(out[1].seq, base + 1000);
    EXPECT_EQ(out[2].seq, base + 2000);
    EXPECT_LT(out[2].seq, 1000u) << "past the wrap";
    EXPECT_EQ(tp->snd_max, base + 3000);
    // Acknowledgements across the wrap free the buffer piece by piece.
    seg a = from_peer(p, TH_ACK);
    a.ack = base + 1500;                   // numerically small: past the wrap
    inject(a);
    EXPECT_EQ(tp->snd_una, base + 1500);
    EXPECT_EQ(so->so_snd.sb_cc, 1500u);
    a.ack = base + 3000;
    inject(a);
    EXPECT_EQ(so->so_snd.sb_cc, 0u);
    EXPECT_FALSE(tcp_timer_isarmed(tp, TCPT_REXMT));
    // An acknowledgement of data never sent (beyond snd_max, also modulo 2^32) is refused.
    a.ack = base + 5000;
    inject(a);
    EXPECT_EQ(tp->snd_una, base + 3000);
    EXPECT_EQ(tcpstat.tcps_rcvacktoomuch, 1u);
}

TEST_F(tcp_input_test, two_ends_over_the_loopback_interface_use_its_large_segments) {
    loopattach(1);
    ifnet* lo = &loif[0];
    struct loop_cleanup {
        ifnet* lo;
        ~loop_cleanup() {
            spl_guard s(IPL_SOFTNET);
            for (mbuf* m; (m = IF_DEQUEUE(&ipintrq)) != nullptr;) m_freem(m);
            in_purgeif(lo);
        }
    } cleanup{lo};
    in_aliasreq r{};
    strlcpy(r.ifra_name, "lo0", sizeof r.ifra_name);
    r.ifra_addr = inettest::sa_in(inettest::A(127, 0, 0, 1));
    r.ifra_mask = inettest::sa_in(0);
    in_len2mask(&r.ifra_mask.sin_addr, 8);
    ASSERT_EQ(in_control(nullptr, SIOCAIFADDR, &r, lo, curproc), 0);
    // The soft interrupt's work: what the loopback queued for IP input.
    auto drain = [] {
        spl_guard s(IPL_SOFTNET);
        for (mbuf* m; (m = IF_DEQUEUE(&ipintrq)) != nullptr;) ip_input(m);
    };
    tcp_sendspace = tcp_recvspace = 65536;
    const uint32_t lb = inettest::A(127, 0, 0, 1);
    socket* l = tcp_socket();
    ASSERT_EQ(listen(l, lb, 80), 0);
    socket* c = tcp_socket();
    ASSERT_EQ(connect(c, lb, 80), 0);
    for (int i = 0; i < 10; ++i) drain();
    socket* s = accept(l);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tp_of(c)->t_state, TCPS_ESTABLISHED);
    EXPECT_EQ(tp_of(c)->t_ourmss, LOMTU - 40) << "the loopback MTU less the headers";
    const auto data = pattern(1 << 20, 3);
    std::vector<uint8_t> got;
    size_t sent = 0;
    const uint64_t segs0 = tcpstat.tcps_sndpack;
    for (int guard = 0; guard < 100000 && got.size() < data.size(); ++guard) {
        if (sent < data.size()) {
            auto r2 = send_bytes(c, std::vector<uint8_t>(data.begin() + long(sent),
                                                         data.begin() + long(std::min(data.size(), sent + 65536))));
            sent += r2.count;
        }
        drain();
        auto rr = recv_bytes(s, 1 << 20);
        got.insert(got.end(), rr.data.begin(), rr.data.end());
        if (rr.count == 0) {
            hosted::clock_tick(1);
            drain();
        }
    }
    EXPECT_EQ(got, data);
    EXPECT_LT(tcpstat.tcps_sndpack - segs0, 100u) << "segments of tens of kilobytes";
    EXPECT_TRUE(ex->sent.empty()) << "nothing left by the Ethernet interface";
}

TEST_F(tcp_input_test, simultaneous_close_passes_through_closing) {
    socket *c, *s;
    connected_pair(&c, &s);
    ASSERT_EQ(soshutdown(c, 1), 0);
    ASSERT_EQ(soshutdown(s, 1), 0);
    EXPECT_EQ(tp_of(c)->t_state, TCPS_FIN_WAIT_1);
    EXPECT_EQ(tp_of(s)->t_state, TCPS_FIN_WAIT_1);
    // Both FINs cross: each side sees the other's FIN before the ACK of its own.
    std::vector<seg> fins = take();
    ASSERT_EQ(fins.size(), 2u);
    for (const seg& f : fins) inject(f);
    EXPECT_TRUE(tp_of(c)->t_state == TCPS_CLOSING || tp_of(c)->t_state == TCPS_TIME_WAIT);
    pump();
    EXPECT_EQ(tp_of(c)->t_state, TCPS_TIME_WAIT);
    EXPECT_EQ(tp_of(s)->t_state, TCPS_TIME_WAIT);
}

TEST_F(tcp_input_test, simultaneous_open_reaches_established_on_both_sides) {
    socket* a = tcp_socket();
    socket* b = tcp_socket();
    ASSERT_EQ(bind(a, HOST, 1100), 0);
    ASSERT_EQ(bind(b, HOST, 1200), 0);
    ASSERT_EQ(connect(a, HOST, 1200), 0);
    ASSERT_EQ(connect(b, HOST, 1100), 0);
    std::vector<seg> syns = take();
    ASSERT_EQ(syns.size(), 2u);
    for (const seg& syn : syns) inject(syn);
    EXPECT_EQ(tp_of(a)->t_state, TCPS_SYN_RECEIVED);
    EXPECT_EQ(tp_of(b)->t_state, TCPS_SYN_RECEIVED);
    pump();
    EXPECT_EQ(tp_of(a)->t_state, TCPS_ESTABLISHED);
    EXPECT_EQ(tp_of(b)->t_state, TCPS_ESTABLISHED);
    const auto d = pattern(3000, 4);
    EXPECT_EQ(transfer(a, b, d), d);
}

TEST_F(tcp_input_test, a_fin_without_ack_in_syn_received_is_ignored) {
    socket* so = tcp_socket();
    ASSERT_EQ(bind(so, HOST, 1025), 0);
    ASSERT_EQ(connect(so, PEER, 5000), 0);
    (void)take();
    seg syn;
    syn.sport = 5000;
    syn.dport = 1025;
    syn.seq = 1000;
    syn.flags = TH_SYN;
    inject(syn);
    ASSERT_EQ(tp_of(so)->t_state, TCPS_SYN_RECEIVED);
    (void)take();
    seg fin = syn;
    fin.seq = 1001;
    fin.flags = TH_FIN;
    inject(fin);
    EXPECT_EQ(tp_of(so)->t_state, TCPS_SYN_RECEIVED);
    EXPECT_EQ(tp_of(so)->rcv_nxt, 1001u) << "the FIN is not taken";
    EXPECT_FALSE(so->so_state & SS_CANTRCVMORE);
}

TEST_F(tcp_input_test, a_syn_reuses_a_connection_in_time_wait) {
    socket *c, *s;
    connected_pair(&c, &s);
    socket* l = tcp_socket();
    {
        // The server side is the one in TIME_WAIT here: it closes first.
        ASSERT_EQ(soshutdown(s, 1), 0);
        pump();
        ASSERT_EQ(soshutdown(c, 1), 0);
        pump();
        ASSERT_EQ(tp_of(s)->t_state, TCPS_TIME_WAIT);
    }
    close(s);
    close(c);
    l->so_options |= SO_REUSEADDR;
    ASSERT_EQ(listen(l, HOST, 80), 0);
    // A new SYN from the old client port, beyond what the old connection received.
    inpcb* tw = in_pcblookup_connect(&tcbtable, in_addr{HOST}, htons(1025), in_addr{HOST}, htons(80));
    ASSERT_NE(tw, nullptr);
    seg syn;
    syn.src = HOST;
    syn.sport = 1025;
    syn.dport = 80;
    syn.seq = intotcpcb(tw)->rcv_nxt + 100000;
    syn.flags = TH_SYN;
    inject(syn);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_SYN | TH_ACK) << "answered by the listener's SYN cache";
    EXPECT_EQ(out[0].ack, syn.seq + 1);
    EXPECT_EQ(in_pcblookup_connect(&tcbtable, in_addr{HOST}, htons(1025), in_addr{HOST}, htons(80)), nullptr);
    EXPECT_EQ(syn_cache_count, 1);
}

TEST_F(tcp_input_test, out_of_order_segments_form_one_block_delivered_by_one_call) {
    socket* so;
    peer_state p = establish_with_peer(&so);
    tcpcb* tp = tp_of(so);
    // Segment 1 (bytes 0-99) is lost; 2, 3 and 4 arrive.
    for (int i = 1; i < 4; ++i) {
        seg s = from_peer(p, TH_ACK, pattern(100, uint8_t(i)));
        s.seq = p.snd_nxt + uint32_t(100 * i);
        inject(s);
    }
    ASSERT_NE(tp->t_segq.first, nullptr);
    EXPECT_EQ(tp->t_segq.first, tp->t_segq.last) << "one block";
    EXPECT_EQ(tp->t_segq.first->ipqe_len, 300);
    auto acks = take();
    ASSERT_EQ(acks.size(), 3u) << "each out-of-order segment is acknowledged at once";
    for (const seg& a : acks) EXPECT_EQ(a.ack, p.snd_nxt);
    inject(from_peer(p, TH_ACK, pattern(100, 0)));
    EXPECT_EQ(tp->t_segq.first, nullptr);
    EXPECT_EQ(tp->rcv_nxt, p.snd_nxt + 400);
    std::vector<uint8_t> want;
    for (int i = 0; i < 4; ++i) {
        auto b = pattern(100, uint8_t(i));
        want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(recv_bytes(so, 1000).data, want);
    // Overlapping retransmissions merge without duplicating bytes.
    p.snd_nxt += 400;
    seg a = from_peer(p, TH_ACK, pattern(200, 9));
    a.seq += 100;
    inject(a);
    seg b = from_peer(p, TH_ACK, pattern(200, 9));
    b.seq += 50;
    b.data = std::vector<uint8_t>(a.data.begin(), a.data.begin() + 100);
    b.data.insert(b.data.begin(), 50, 0x55);
    inject(b);
    ASSERT_NE(tp->t_segq.first, nullptr);
    EXPECT_EQ(tp->t_segq.first->ipqe_seq, p.snd_nxt + 50);
    EXPECT_EQ(tp->t_segq.first->ipqe_len, 250);
}

TEST_F(tcp_input_test, reassembly_of_shuffled_overlapping_pieces_yields_the_stream) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        socket* so;
        peer_state p = establish_with_peer(&so, {}, seed * 0x10000000u);
        tcpcb* tp = tp_of(so);
        const std::vector<uint8_t> stream = pattern(12000, uint8_t(seed));
        std::mt19937 rng(seed);
        // Pieces covering the stream, and as many again at random places (overlaps and
        // duplicates), in random order; the first bytes come last.
        std::vector<std::pair<int, int>> pieces;
        for (int at = 0; at < int(stream.size());) {
            const int len = std::min<int>(int(rng() % 700) + 1, int(stream.size()) - at);
            pieces.emplace_back(at, len);
            at += len;
        }
        const size_t covering = pieces.size();
        for (size_t i = 0; i < covering; ++i) {
            const int at = int(rng() % stream.size());
            pieces.emplace_back(at, std::min<int>(int(rng() % 900) + 1, int(stream.size()) - at));
        }
        std::shuffle(pieces.begin() + 1, pieces.end(), rng);
        std::rotate(pieces.begin(), pieces.begin() + 1, pieces.end());
        for (auto [at, len] : pieces) {
            seg s = from_peer(p, TH_ACK,
                              std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + len));
            s.seq = p.snd_nxt + uint32_t(at);
            inject(s);
            // The queue stays ordered, disjoint and not touching.
            for (ipqe* q = tp->t_segq.first; q != nullptr && q->ipqe_segl.next != nullptr; q = q->ipqe_segl.next)
                ASSERT_TRUE(SEQ_LT(q->ipqe_seq + uint32_t(q->ipqe_len), q->ipqe_segl.next->ipqe_seq));
        }
        EXPECT_EQ(tp->t_segq.first, nullptr);
        EXPECT_EQ(tp->rcv_nxt, p.snd_nxt + uint32_t(stream.size()));
        std::vector<uint8_t> got;
        for (int i = 0; i < 4; ++i) {
            auto r = recv_bytes(so, 20000);
            got.insert(got.end(), r.data.begin(), r.data.end());
        }
        EXPECT_EQ(got, stream);
        forget_connections();
    }
}

TEST_F(tcp_input_test, data_across_the_sequence_wrap_is_delivered_in_order) {
    socket* so;
    peer_state p = establish_with_peer(&so, {}, 0xffffff00u);
    std::vector<uint8_t> want;
    for (int i = 0; i < 4; ++i) {
        auto d = pattern(200, uint8_t(i));
        // Out of order around the wrap: 1 before 0.
        want.insert(want.end(), d.begin(), d.end());
    }
    seg s1 = from_peer(p, TH_ACK, pattern(200, 1));
    s1.seq += 200;
    inject(s1);
    inject(from_peer(p, TH_ACK, pattern(200, 0)));
    p.snd_nxt += 400;
    inject(from_peer(p, TH_ACK, pattern(200, 2)));
    p.snd_nxt += 200;
    inject(from_peer(p, TH_ACK, pattern(200, 3)));
    EXPECT_EQ(tp_of(so)->rcv_nxt, 0xffffff01u + 800u);
    EXPECT_EQ(recv_bytes(so, 2000).data, want);
}

TEST_F(tcp_input_test, a_fully_duplicate_segment_is_acknowledged_at_once) {
    socket* so;
    peer_state p = establish_with_peer(&so);
    inject(from_peer(p, TH_ACK, pattern(100)));
    (void)take();
    const uint64_t before = tcpstat.tcps_rcvduppack;
    inject(from_peer(p, TH_ACK, pattern(100)));    // the same again
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_ACK);
    EXPECT_EQ(out[0].ack, p.snd_nxt + 100);
    EXPECT_EQ(tcpstat.tcps_rcvduppack, before + 1);
    EXPECT_EQ(recv_bytes(so, 1000).count, 100u) << "the duplicate's data is dropped";
}

TEST_F(tcp_input_test, delayed_ack_waits_for_a_second_segment_or_the_timer) {
    socket* so;
    peer_state p = establish_with_peer(&so);
    inject(from_peer(p, TH_ACK, pattern(512)));
    EXPECT_TRUE(take().empty()) << "a single segment waits";
    EXPECT_TRUE(tp_of(so)->t_flags & TF_DELACK);
    p.snd_nxt += 512;
    inject(from_peer(p, TH_ACK, pattern(512)));
    auto out = take();
    ASSERT_EQ(out.size(), 1u) << "the second is acknowledged at once";
    EXPECT_EQ(out[0].ack, p.snd_nxt + 512);
    p.snd_nxt += 512;
    inject(from_peer(p, TH_ACK, pattern(10)));
    run(150, false);
    EXPECT_TRUE(take().empty());
    run(100, false);
    out = take();
    ASSERT_EQ(out.size(), 1u) << "the delayed-ACK timer is 200 ms";
    EXPECT_EQ(out[0].ack, p.snd_nxt + 10);
}

TEST_F(tcp_input_test, resets_end_connections_with_their_errors) {
    // SYN_SENT: an acceptable RST|ACK refuses the connection.
    {
        socket* so = tcp_socket();
        ASSERT_EQ(bind(so, HOST, 1025), 0);
        ASSERT_EQ(connect(so, PEER, 5000), 0);
        seg syn = take().at(0);
        seg r;
        r.sport = 5000;
        r.dport = 1025;
        r.ack = syn.seq + 1;
        r.flags = TH_RST | TH_ACK;
        inject(r);
        EXPECT_EQ(so->so_error, ECONNREFUSED);
        EXPECT_EQ(so->so_pcb, nullptr);
        close(so);
    }
    // ESTABLISHED and CLOSE_WAIT: reset; a RST outside the window changes nothing.
    for (bool close_wait : {false, true}) {
        socket* so;
        peer_state p = establish_with_peer(&so);
        if (close_wait) {
            inject(from_peer(p, TH_ACK | TH_FIN));
            ++p.snd_nxt;
            ASSERT_EQ(tp_of(so)->t_state, TCPS_CLOSE_WAIT);
        }
        seg old = from_peer(p, TH_RST);
        old.seq -= 100000;
        inject(old);
        ASSERT_NE(so->so_pcb, nullptr) << "a reset before the window is ignored";
        seg far = from_peer(p, TH_RST);
        far.seq += 1000000;
        inject(far);
        ASSERT_NE(so->so_pcb, nullptr) << "a reset after the window is ignored";
        inject(from_peer(p, TH_RST));
        EXPECT_EQ(so->so_error, ECONNRESET);
        EXPECT_EQ(so->so_pcb, nullptr);
        forget_connections();
    }
}

TEST_F(tcp_input_test, a_reset_in_each_later_state_closes_with_that_state_s_error) {
    struct state_case {
        const char* name;
        int16_t state;
        uint16_t error;
    };
    const state_case cases[] = {
        {"SYN_RECEIVED", TCPS_SYN_RECEIVED, ECONNREFUSED}, {"FIN_WAIT_1", TCPS_FIN_WAIT_1, ECONNRESET},
        {"FIN_WAIT_2", TCPS_FIN_WAIT_2, ECONNRESET},       {"LAST_ACK", TCPS_LAST_ACK, 0},
        {"CLOSING", TCPS_CLOSING, 0},                       {"TIME_WAIT", TCPS_TIME_WAIT, 0},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.name);
        socket* so;
        peer_state p{};
        if (c.state == TCPS_SYN_RECEIVED) {
            // Simultaneous open: the peer's SYN crosses ours.
            so = tcp_socket();
            ASSERT_EQ(bind(so, HOST, 1025), 0);
            ASSERT_EQ(connect(so, PEER, 5000), 0);
            seg syn = take().at(0);
            p = {1000, syn.seq + 1};
            seg theirs = from_peer(p, TH_SYN);
            theirs.seq = 1000;
            inject(theirs);
            p.snd_nxt = 1001;
        } else {
            p = establish_with_peer(&so);
            tcpcb* tp = tp_of(so);
            if (c.state == TCPS_LAST_ACK) {
                inject(from_peer(p, TH_ACK | TH_FIN));
                ++p.snd_nxt;
            }
            ASSERT_EQ(soshutdown(so, 1), 0);
            const seg fin = take().back();
            if (c.state == TCPS_CLOSING) {
                inject(from_peer(p, TH_ACK | TH_FIN));   // crosses our FIN: not acknowledging it
                ++p.snd_nxt;
            }
            if (c.state == TCPS_FIN_WAIT_2 || c.state == TCPS_TIME_WAIT) {
                seg ack = from_peer(p, TH_ACK);
                ack.ack = fin.seq + 1;
                inject(ack);
                if (c.state == TCPS_TIME_WAIT) {
                    seg f = from_peer(p, TH_ACK | TH_FIN);
                    f.ack = fin.seq + 1;
                    inject(f);
                    ++p.snd_nxt;
                }
            }
            ASSERT_EQ(tp->t_state, c.state);
        }
        ASSERT_EQ(tp_of(so)->t_state, c.state);
        (void)take();
        seg r = from_peer(p, TH_RST);
        inject(r);
        EXPECT_EQ(so->so_pcb, nullptr);
        EXPECT_EQ(so->so_error, c.error);
        EXPECT_TRUE(take().empty()) << "a reset is not answered";
        forget_connections();
    }
}

TEST_F(tcp_input_test, segments_for_no_connection_are_answered_by_the_reset_rules) {
    run(1000, false);                      // the clock's second is running
    // Without ACK: RST|ACK acknowledging seq + length (+1 for the SYN).
    seg syn;
    syn.dport = 81;
    syn.seq = 7777;
    syn.flags = TH_SYN;
    inject(syn);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_RST | TH_ACK);
    EXPECT_EQ(out[0].ack, 7778u);
    EXPECT_EQ(out[0].seq, 0u);
    EXPECT_EQ(out[0].dst, PEER);
    EXPECT_EQ(out[0].sport, 81);
    EXPECT_EQ(out[0].dport, 5000);
    // With ACK: a bare RST whose sequence is the ACK number.
    seg data;
    data.dport = 81;
    data.seq = 100;
    data.ack = 4242;
    data.flags = TH_ACK;
    data.data = pattern(10);
    inject(data);
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_RST);
    EXPECT_EQ(out[0].seq, 4242u);
    // Behind IP options: the answer has a plain IP header and a good checksum.
    seg withopts = syn;
    withopts.ip_opts = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    inject(withopts);
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_RST | TH_ACK);
    EXPECT_EQ(out[0].ack, 7778u);
    EXPECT_TRUE(out[0].sum_ok);
    // A reset is never answered.
    seg rst;
    rst.dport = 81;
    rst.flags = TH_RST;
    inject(rst);
    EXPECT_TRUE(take().empty());
    // At most 100 resets a second for segments that match nothing.
    for (int i = 0; i < 150; ++i) inject(syn);
    EXPECT_EQ(take().size(), 96u) << "four of this second's were spent on the segments above";
}

// Anyone who guesses a connection's ports can send resets with sequence numbers spread over
// the space; only one at exactly rcv_nxt ends the connection. One elsewhere in the window gets
// a challenge ACK (which a peer that really reset answers with a reset at the number it
// names); one outside the window is dropped without a word.
TEST_F(tcp_input_test, a_reset_ends_a_connection_only_at_the_next_expected_sequence_number) {
    struct rst_case {
        const char* name;
        int32_t from_nxt;                  // the reset's sequence number - rcv_nxt
        bool from_edge;                    // ... or - the window's right edge instead
        size_t data;                       // bytes carried
        bool ends, challenged;
    };
    const rst_case cases[] = {
        {"at rcv_nxt", 0, false, 0, true, false},
        {"one past rcv_nxt", 1, false, 0, false, true},
        {"the window's last byte", -1, true, 0, false, true},
        {"the window's right edge", 0, true, 0, false, false},
        {"one before rcv_nxt", -1, false, 0, false, false},
        {"carrying data that reaches over rcv_nxt", -5, false, 10, false, false},
        {"far away", INT32_MIN, false, 0, false, false},
    };
    for (const rst_case& c : cases) {
        SCOPED_TRACE(c.name);
        socket* so;
        peer_state p = establish_with_peer(&so);
        tcpcb* tp = tp_of(so);
        const uint32_t edge = tp->rcv_adv;
        seg r = from_peer(p, TH_RST);
        r.seq = (c.from_edge ? edge : tp->rcv_nxt) + static_cast<uint32_t>(c.from_nxt);
        r.data = pattern(c.data);
        const tcp_seq snd_max = tp->snd_max, rcv_nxt = tp->rcv_nxt;
        inject(r);
        auto out = take();
        EXPECT_EQ(so->so_pcb == nullptr, c.ends);
        EXPECT_EQ(so->so_error, c.ends ? ECONNRESET : 0);
        ASSERT_EQ(out.size(), c.challenged ? 1u : 0u);
        if (c.challenged) {
            EXPECT_EQ(out[0].flags, TH_ACK) << "a challenge, never a reset";
            EXPECT_EQ(out[0].seq, snd_max);
            EXPECT_EQ(out[0].ack, rcv_nxt);
            EXPECT_EQ(tcpstat.tcps_challengeack, 1u);
            // The peer that did reset answers the challenge with a reset at its ACK number.
            seg answer = from_peer(p, TH_RST);
            answer.seq = out[0].ack;
            inject(answer);
            EXPECT_EQ(so->so_error, ECONNRESET);
            EXPECT_EQ(so->so_pcb, nullptr);
        }
        tcpstat.tcps_challengeack = 0;
        forget_connections();
    }
}

// Data at rcv_nxt whose acknowledgement lies further back than the largest window the peer
// offered is a blind injection, not a duplicate ACK: it is dropped and answered with an ACK of
// where the connection stands, and the peer's real bytes at that place are the ones read.
// Acknowledgements from that far back up to snd_max are the peer's and are taken.
TEST_F(tcp_input_test, data_with_an_acknowledgement_too_old_for_the_peer_is_dropped_and_answered) {
    struct old_ack_case {
        const char* name;
        int64_t from_una;                  // ack - snd_una, in units of one byte...
        bool of_window;                    // ... less the largest window offered, when set
        bool taken;
    };
    const old_ack_case cases[] = {
        {"two million below snd_una", -2000000, false, false},
        {"one below the oldest acceptable", -1, true, false},
        {"half the sequence space away", INT32_MIN, false, false},
        {"the oldest acceptable", 0, true, true},
        {"a duplicate at snd_una", 0, false, true},
    };
    for (const old_ack_case& c : cases) {
        SCOPED_TRACE(c.name);
        socket* so;
        peer_state p = establish_with_peer(&so);
        tcpcb* tp = tp_of(so);
        // Some of our data acknowledged first, so that snd_una is not where it started.
        ASSERT_EQ(send_bytes(so, pattern(300)).count, 300u);
        (void)take();
        p.rcv_nxt += 300;
        inject(from_peer(p, TH_ACK));
        ASSERT_EQ(tp->snd_una, p.rcv_nxt);
        ASSERT_EQ(tp->max_sndwnd, 65535u);
        const tcp_seq snd_max = tp->snd_max, rcv_nxt = tp->rcv_nxt;

        const std::vector<uint8_t> forged(40, 'X');
        seg s = from_peer(p, TH_ACK | TH_PUSH, forged);
        s.ack = tp->snd_una - (c.of_window ? tp->max_sndwnd : 0) + static_cast<uint32_t>(c.from_una);
        inject(s);
        auto out = take();
        ASSERT_NE(so->so_pcb, nullptr);
        EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
        EXPECT_EQ(tp->snd_una, snd_max) << "nothing of ours moves";
        if (c.taken) {
            EXPECT_EQ(tp->rcv_nxt, rcv_nxt + 40);
            EXPECT_EQ(recv_bytes(so, 100).data, forged);
            EXPECT_EQ(tcpstat.tcps_rcvacktooold, 0u);
        } else {
            EXPECT_EQ(tp->rcv_nxt, rcv_nxt) << "the forged bytes are not queued";
            ASSERT_EQ(out.size(), 1u) << "answered with an ACK";
            EXPECT_EQ(out[0].flags, TH_ACK);
            EXPECT_EQ(out[0].seq, snd_max);
            EXPECT_EQ(out[0].ack, rcv_nxt);
            EXPECT_TRUE(out[0].data.empty());
            EXPECT_EQ(tcpstat.tcps_rcvacktooold, 1u);
            // The peer's own bytes at that place are the stream.
            inject(from_peer(p, TH_ACK | TH_PUSH, pattern(40, 3)));
            EXPECT_EQ(recv_bytes(so, 100).data, pattern(40, 3));
            EXPECT_EQ(tp->rcv_nxt, rcv_nxt + 40);
        }
        tcpstat.tcps_rcvacktooold = 0;
        forget_connections();
    }
}

// A SYN inside the window of a synchronized connection once reset it: a blind attacker's
// way to end a connection. It gets a challenge ACK; a restarted peer's reset in answer ends
// the connection, nothing else does.
TEST_F(tcp_input_test, a_syn_on_a_synchronized_connection_gets_a_challenge_ack_not_a_reset) {
    for (int32_t at : {0, 1000}) {
        SCOPED_TRACE(at);
        socket* so;
        peer_state p = establish_with_peer(&so);
        seg syn = from_peer(p, TH_SYN);
        syn.seq += static_cast<uint32_t>(at);
        inject(syn);
        EXPECT_EQ(so->so_error, 0);
        ASSERT_NE(so->so_pcb, nullptr);
        EXPECT_EQ(tp_of(so)->t_state, TCPS_ESTABLISHED);
        auto out = take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, TH_ACK);
        EXPECT_EQ(out[0].ack, p.snd_nxt);
        // Data still flows afterwards.
        inject(from_peer(p, TH_ACK | TH_PUSH, pattern(20)));
        EXPECT_EQ(recv_bytes(so, 100).data, pattern(20));
        seg rst = from_peer(p, TH_RST);
        rst.seq = p.snd_nxt + 20;
        inject(rst);
        EXPECT_EQ(so->so_error, ECONNRESET);
        forget_connections();
    }
}

// Challenge ACKs are bounded per connection and second, so that a flood of forged resets
// turns into few ACKs; the budget is each connection's own, so that one connection's
// challenges tell nothing about another's.
TEST_F(tcp_input_test, challenge_acks_are_limited_per_connection_and_second) {
    run(1000, false);
    socket* a;
    peer_state pa = establish_with_peer(&a);
    // A second connection to the peer, from another port.
    socket* b = tcp_socket();
    ASSERT_EQ(bind(b, HOST, 1026), 0);
    ASSERT_EQ(connect(b, PEER, 5000), 0);
    const seg bsyn = take().at(0);
    seg sa;
    sa.sport = 5000;
    sa.dport = 1026;
    sa.seq = 7000;
    sa.ack = bsyn.seq + 1;
    sa.flags = TH_SYN | TH_ACK;
    inject(sa);
    (void)take();
    ASSERT_EQ(tp_of(b)->t_state, TCPS_ESTABLISHED);

    seg ra = from_peer(pa, TH_RST);
    ra.seq += 100;
    for (int i = 0; i < 3 * tcp_challenge_ack_ppslim; ++i) inject(ra);
    EXPECT_EQ(take().size(), size_t(tcp_challenge_ack_ppslim));
    EXPECT_EQ(tcpstat.tcps_challengeack_limited, 2u * tcp_challenge_ack_ppslim);
    seg rb = ra;
    rb.dport = 1026;
    rb.seq = 7001 + 100;
    inject(rb);
    EXPECT_EQ(take().size(), 1u) << "the other connection's budget is its own";
    run(1000, false);
    inject(ra);
    EXPECT_EQ(take().size(), 1u) << "a new second, a new budget";
    EXPECT_NE(a->so_pcb, nullptr);
    EXPECT_NE(b->so_pcb, nullptr);
}

TEST_F(tcp_input_test, paws_drops_old_timestamps_except_after_24_days_idle) {
    socket* so;
    peer_state p = establish_with_peer(&so, cat({opt_mss(1460), opt_ts(5000, 0)}));
    tcpcb* tp = tp_of(so);
    ASSERT_TRUE(tp->t_flags & TF_RCVD_TSTMP);
    seg s = from_peer(p, TH_ACK, pattern(10));
    s.opts = opt_ts(6000, 0);
    inject(s);
    EXPECT_EQ(tp->ts_recent, 6000u);
    p.snd_nxt += 10;
    seg old = from_peer(p, TH_ACK, pattern(10));
    old.opts = opt_ts(5500, 0);
    (void)take();
    inject(old);
    EXPECT_EQ(tcpstat.tcps_pawsdrop, 1u);
    EXPECT_EQ(tp->rcv_nxt, p.snd_nxt) << "the old segment's data is not taken";
    EXPECT_EQ(take().size(), 1u) << "but acknowledged";
    // The same after more than 24 days without traffic: accepted, ts_recent reset.
    tp->ts_recent_age = TCP_TIMESTAMP(tp) - TCP_PAWS_IDLE - 1;
    inject(old);
    EXPECT_EQ(tcpstat.tcps_pawsdrop, 1u);
    EXPECT_EQ(tp->rcv_nxt, p.snd_nxt + 10);
}

TEST_F(tcp_input_test, fast_retransmit_after_three_duplicate_acks_with_and_without_newreno) {
    for (int newreno : {0, 1}) {
        SCOPED_TRACE(newreno ? "NewReno" : "Reno");
        tcp_do_newreno = newreno;
        socket* so;
        peer_state p = establish_with_peer(&so, opt_mss(1000));
        tcpcb* tp = tp_of(so);
        tp->snd_cwnd = 10 * 1000;         // as after slow start
        ASSERT_EQ(send_bytes(so, pattern(8000)).count, 8000u);
        auto out = take();
        ASSERT_GE(out.size(), 4u);
        const uint32_t first = out[0].seq;
        // Segment 1 is lost; the peer acknowledges nothing new three times.
        seg dup = from_peer(p, TH_ACK);
        for (int i = 0; i < 2; ++i) inject(dup);
        EXPECT_TRUE(take().empty());
        inject(dup);
        out = take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, first) << "the missing segment goes again at once";
        EXPECT_EQ(out[0].data.size(), 1000u);
        EXPECT_EQ(tp->snd_ssthresh, 5000u) << "half the window";
        EXPECT_EQ(tp->snd_cwnd, 5000u + 3 * 1000u) << "inflated by the three segments that left";
        // A partial ACK (the first two segments).
        seg partial = from_peer(p, TH_ACK);
        partial.ack = first + 2000;
        inject(partial);
        out = take();
        if (newreno) {
            ASSERT_FALSE(out.empty()) << "NewReno resends the next hole at once";
            EXPECT_EQ(out[0].seq, first + 2000);
            EXPECT_GE(tp->t_dupacks, 3) << "still in recovery";
        } else {
            for (const seg& o : out) EXPECT_NE(o.seq, first + 2000) << "Reno waits";
            EXPECT_EQ(tp->t_dupacks, 0);
            EXPECT_EQ(tp->snd_cwnd, 5000u + 1000u) << "deflated to ssthresh, then grown";
        }
        forget_connections();
    }
}

TEST_F(tcp_input_test, urgent_data_out_of_band_and_inline) {
    for (bool inline_oob : {false, true}) {
        SCOPED_TRACE(inline_oob ? "inline" : "out of band");
        socket* so;
        peer_state p = establish_with_peer(&so);
        if (inline_oob) so->so_options |= SO_OOBINLINE;
        seg s = from_peer(p, TH_ACK | TH_URG, {'a', 'b', 'c', '!', 'd'});
        s.urp = 4;                         // the urgent byte is '!'
        inject(s);
        EXPECT_EQ(so->so_oobmark, 3u);
        if (!inline_oob) {
            EXPECT_EQ(tp_of(so)->t_iobc, '!');
            auto oob = recv_bytes(so, 1, MSG_OOB);
            EXPECT_EQ(oob.error, 0);
            EXPECT_EQ(oob.data, std::vector<uint8_t>({'!'}));
            auto again = recv_bytes(so, 1, MSG_OOB);
            EXPECT_EQ(again.error, EINVAL) << "the byte was read";
            std::vector<uint8_t> all;
            for (int i = 0; i < 3; ++i) {
                auto r = recv_bytes(so, 10);
                all.insert(all.end(), r.data.begin(), r.data.end());
            }
            EXPECT_EQ(all, std::vector<uint8_t>({'a', 'b', 'c', 'd'}));
        } else {
            EXPECT_EQ(recv_bytes(so, 1, MSG_OOB).error, EINVAL);
            std::vector<uint8_t> all;
            for (int i = 0; i < 3; ++i) {
                auto r = recv_bytes(so, 10);
                all.insert(all.end(), r.data.begin(), r.data.end());
            }
            EXPECT_EQ(all, std::vector<uint8_t>({'a', 'b', 'c', '!', 'd'}));
        }
        forget_connections();
    }
}

TEST_F(tcp_input_test, zero_window_probe_is_counted_dropped_and_acknowledged) {
    socket* so;
    peer_state p = establish_with_peer(&so);
    tcpcb* tp = tp_of(so);
    // Fill the receive buffer.
    const uint32_t room = so->so_rcv.sb_hiwat;
    uint32_t sent = 0;
    while (sent < room) {
        uint32_t n = std::min<uint32_t>(1000, room - sent);
        seg s = from_peer(p, TH_ACK, pattern(int(n)));
        s.seq = p.snd_nxt + sent;
        inject(s);
        sent += n;
    }
    p.snd_nxt += sent;
    auto acks = take();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().win, 0);
    inject(from_peer(p, TH_ACK, {0x42}));
    EXPECT_EQ(tcpstat.tcps_rcvwinprobe, 1u);
    EXPECT_EQ(tp->rcv_nxt, p.snd_nxt) << "the probe's byte is dropped";
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, p.snd_nxt);
}

struct hostile_case {
    const char* name;
    std::function<void(seg&)> edit;
    uint64_t tcp_stats::*counter;          // the counter that must move, or null
    bool accepted;                         // its data is taken
};

TEST_F(tcp_input_test, hostile_segments_are_handled_safely) {
    socket* so;
    peer_state p = establish_with_peer(&so);
    const hostile_case cases[] = {
        {"data offset below 5", [](seg& s) { s.off_words = 4; }, &tcp_stats::tcps_rcvbadoff, false},
        {"data offset past the segment", [](seg& s) { s.off_words = 15; }, &tcp_stats::tcps_rcvbadoff, false},
        {"bad checksum", [](seg& s) { s.bad_sum = true; }, &tcp_stats::tcps_rcvbadsum, false},
        {"option length running off the header",
         [](seg& s) { s.opts = {TCPOPT_TIMESTAMP, 40, 1, 2}; }, nullptr, true},
        {"option length 0", [](seg& s) { s.opts = {TCPOPT_MAXSEG, 0, 0, 0}; }, nullptr, true},
        {"option length 1", [](seg& s) { s.opts = {TCPOPT_WINDOW, 1, 0, 0}; }, nullptr, true},
        {"kind without length byte at the end", [](seg& s) { s.opts = {1, 1, 1, TCPOPT_MAXSEG}; }, nullptr, true},
        {"truncated timestamp in the fast form", [](seg& s) { s.opts = {1, 1, 8, 10, 0, 0, 0, 1}; }, nullptr, true},
        {"urgent pointer beyond the data",
         [](seg& s) { s.flags |= TH_URG; s.urp = 60000; }, nullptr, true},
    };
    for (const hostile_case& c : cases) {
        seg s = from_peer(p, TH_ACK, pattern(20));
        c.edit(s);
        const uint64_t before = c.counter ? tcpstat.*c.counter : 0;
        const uint32_t rcv_nxt = tp_of(so)->rcv_nxt;
        inject(s);
        if (c.counter) {
            EXPECT_EQ(tcpstat.*c.counter, before + 1) << c.name;
        }
        ASSERT_NE(so->so_pcb, nullptr) << c.name << ": the connection survives";
        EXPECT_EQ(tp_of(so)->rcv_nxt - rcv_nxt, c.accepted ? 20u : 0u) << c.name;
        p.snd_nxt = tp_of(so)->rcv_nxt;
        (void)take();
    }
    // A segment too short for a TCP header.
    std::vector<uint8_t> b = build(from_peer(p, TH_ACK));
    b.resize(30);
    b[3] = 30;
    b[10] = b[11] = 0;
    uint16_t hs = in_cksum_buf(b.data(), 20);
    memcpy(b.data() + 10, &hs, 2);
    inject_bytes(b);
    EXPECT_TRUE(take().empty());
}

TEST_F(tcp_input_test, a_header_split_across_mbufs_is_read_from_the_right_offsets) {
    socket* so;
    peer_state p = establish_with_peer(&so);
    // The first mbuf holds the IP header and part of the TCP header: the TCP header is
    // pulled together into another mbuf of the chain.
    for (int first : {20, 26}) {
        seg s = from_peer(p, TH_ACK, pattern(300, uint8_t(first)));
        inject_split(s, first);
        p.snd_nxt += 300;
        EXPECT_EQ(recv_bytes(so, 1000).data, pattern(300, uint8_t(first))) << first;
    }
    // Behind an IP header with options, the same (a no-operation option and end of list).
    seg opt = from_peer(p, TH_ACK, pattern(300, 9));
    opt.ip_opts = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    inject(opt);
    p.snd_nxt += 300;
    EXPECT_EQ(recv_bytes(so, 1000).data, pattern(300, 9)) << "with IP options";
    // Out of order through the slow path and reassembly, the same.
    seg later = from_peer(p, TH_ACK, pattern(100, 1));
    later.seq += 100;
    inject_split(later, 20);
    seg now = from_peer(p, TH_ACK, pattern(100, 0));
    inject_split(now, 24);
    auto want = pattern(100, 0);
    auto b = pattern(100, 1);
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(recv_bytes(so, 1000).data, want);
}

TEST_F(tcp_input_test, a_verifying_interface_s_checksum_verdict_is_taken) {
    socket* so;
    peer_state p = establish_with_peer(&so);
    struct csum_case {
        const char* name;
        bool rx_offload, bad_sum;
        uint32_t flags, data;
        bool accepted;
    };
    const csum_case cases[] = {
        {"no offload: computed, good", false, false, M_CSUM_TCPv4, 0, true},
        {"no offload: computed, bad despite the mark", false, true, M_CSUM_TCPv4, 0, false},
        {"verified", true, true, M_CSUM_TCPv4, 0, true},
        {"verified bad", true, false, M_CSUM_TCPv4 | 0x04, 0, false},
        {"partial sum 0xffff", true, true, M_CSUM_TCPv4 | 0x08, 0xffff, true},
        {"partial sum other", true, false, M_CSUM_TCPv4 | 0x08, 0x1234, false},
        {"offload but not marked: computed", true, true, 0, 0, false},
    };
    for (const csum_case& c : cases) {
        ex->ifp.if_csum_flags_rx = c.rx_offload ? uint32_t(M_CSUM_TCPv4) : 0u;
        seg s = from_peer(p, TH_ACK, pattern(10));
        s.bad_sum = c.bad_sum;
        const uint32_t before = tp_of(so)->rcv_nxt;
        inject_csum(s, c.flags, c.data);
        EXPECT_EQ(tp_of(so)->rcv_nxt - before, c.accepted ? 10u : 0u) << c.name;
        p.snd_nxt = tp_of(so)->rcv_nxt;
    }
    ex->ifp.if_csum_flags_rx = 0;
}

TEST_F(tcp_input_test, random_segments_never_break_the_stack) {
    std::mt19937 rng(7);
    socket* listener = tcp_socket();
    ASSERT_EQ(listen(listener, HOST, 80), 0);
    socket* so = nullptr;
    peer_state p{};
    for (int i = 0; i < 3000; ++i) {
        if (so == nullptr || so->so_pcb == nullptr) {
            if (so != nullptr) close(so);
            p = establish_with_peer(&so, {}, rng());
        }
        seg s = from_peer(p, uint8_t(rng() & 0x3f));
        if (rng() % 4 == 0) s.dport = 80;  // the listener and its SYN cache
        s.seq = p.snd_nxt + uint32_t(int(rng() % 40000) - 20000);
        s.ack = rng() % 2 ? p.rcv_nxt + uint32_t(int(rng() % 4000) - 2000) : rng();
        s.win = uint16_t(rng());
        s.urp = uint16_t(rng() % 3 ? rng() % 64 : rng());
        s.opts.resize(rng() % 41);
        for (uint8_t& b : s.opts) b = uint8_t(rng() % 3 ? rng() % 10 : rng());
        s.data.resize(rng() % 3 ? rng() % 1500 : 0);
        if (rng() % 10 == 0) s.off_words = int(rng() % 16);
        inject(s);
        (void)take();
        if (i % 100 == 0) {
            run(500, false);
            (void)take();
        }
    }
    forget_connections();
}

TEST_F(tcp_input_test, an_invalid_window_scale_is_logged_and_taken_as_14) {
    hosted::console_clear();
    socket* so;
    establish_with_peer(&so, cat({opt_mss(1460), opt_wscale(20)}));
    EXPECT_EQ(tp_of(so)->snd_scale, 14);
    EXPECT_NE(hosted::console_text().find("TCP: invalid wscale 20, assuming 14"), std::string::npos)
        << hosted::console_text();
}

TEST_F(tcp_input_test, refused_connection_attempts_are_logged_when_asked) {
    hosted::console_clear();
    tcp_log_refused = 1;
    seg syn;
    syn.dport = 99;
    syn.flags = TH_SYN;
    inject(syn);
    EXPECT_NE(hosted::console_text().find("Connection attempt to TCP 10.0.0.1:99 from 10.0.0.2:5000"),
              std::string::npos)
        << hosted::console_text();
    (void)take();
}
}  // namespace
