// TCP support routines: the defaults of a new control block, the option length, the
// stand-alone sender's refusals, drops before and after the SYN, ICMP notifications (soft
// errors, transient errors, source quench, fragmentation needed, and forged errors that quote
// a sequence number not in flight), the drain of out-of-order data, the route metrics a
// closing connection leaves behind, and initial sequence numbers that cannot be guessed.
#include "tests/host/inet/tcp_fixture.h"

#include "inet/in_cksum.h"
#include "inet/ip_icmp.h"
#include "net/socketvar.h"

using namespace tcptest;
using nettest::pattern;

namespace {
class tcp_subr_test : public tcp_fixture {
protected:
    // An ICMP error about the segment of ours that starts at snd_una, as ICMP would hand
    // it over.
    void icmp_about(socket* so, int cmd) { icmp_about(so, cmd, tp_of(so)->snd_una); }
    void icmp_about(socket* so, int cmd, uint32_t seq) {
        inpcb* inp = sotoinpcb(so);
        struct {
            ip_header ip;
            tcphdr th;
        } quoted{};
        quoted.ip.ip_vhl = ip_make_vhl(sizeof(ip_header));
        quoted.ip.ip_p = IPPROTO_TCP;
        quoted.ip.ip_src = inp_laddr(inp);
        quoted.ip.ip_dst = inp_faddr(inp);
        quoted.th.th_sport = inp->inp_lport;
        quoted.th.th_dport = inp->inp_fport;
        quoted.th.th_seq = htonl(seq);
        sockaddr_in sa = inettest::sa_in(inp_faddr(inp).s_addr);
        spl_guard s(IPL_SOFTNET);
        (void)tcp_ctlinput(cmd, sintosa(&sa), &quoted.ip);
    }
    // A "fragmentation needed" from a router on the path, quoting the first 8 bytes of a
    // segment of ours with sequence number seq, as it arrives on the wire.
    void needfrag_from_router(socket* so, uint32_t seq, uint16_t nextmtu) {
        inpcb* inp = sotoinpcb(so);
        inettest::dgram q;
        q.src = inp_laddr(inp).s_addr;
        q.dst = inp_faddr(inp).s_addr;
        q.p = IPPROTO_TCP;
        q.payload.resize(1480);
        const uint16_t ports[2] = {inp->inp_lport, inp->inp_fport};
        const uint32_t nseq = htonl(seq);
        memcpy(q.payload.data(), ports, 4);
        memcpy(q.payload.data() + 4, &nseq, 4);
        std::vector<uint8_t> quoted = inettest::dgram_bytes(q);
        quoted.resize(20 + 8);
        std::vector<uint8_t> msg = {ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 0, 0, 0, 0,
                                    static_cast<uint8_t>(nextmtu >> 8), static_cast<uint8_t>(nextmtu)};
        msg.insert(msg.end(), quoted.begin(), quoted.end());
        const uint16_t sum = in_cksum_buf(msg.data(), static_cast<uint32_t>(msg.size()));
        memcpy(msg.data() + 2, &sum, 2);
        inettest::dgram d;
        d.src = inettest::A(10, 0, 0, 254);
        d.dst = HOST;
        d.p = IPPROTO_ICMP;
        d.payload = msg;
        inettest::inject(inettest::build(d, &ex->ifp));
    }
    // A connection to the peer with bytes of ours sent and not yet acknowledged.
    socket* connection_with_data_in_flight() {
        socket* so = connect_to_peer(1000, opt_mss(1460));
        EXPECT_EQ(nettest::send_bytes(so, pattern(4000)).error, 0);
        (void)take();
        EXPECT_TRUE(SEQ_LT(tp_of(so)->snd_una, tp_of(so)->snd_max));
        return so;
    }
};

TEST_F(tcp_subr_test, a_new_control_block_has_the_documented_defaults) {
    socket* so = tcp_socket();
    tcpcb* tp = tp_of(so);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->t_family, AF_INET);
    EXPECT_EQ(tp->t_state, TCPS_CLOSED);
    EXPECT_EQ(tp->t_peermss, 512);
    EXPECT_EQ(tp->t_ourmss, 512);
    EXPECT_EQ(tp->t_segsz, 512);
    EXPECT_EQ(tp->t_flags, TF_REQ_SCALE | TF_REQ_TSTMP | TF_WILL_SACK | TF_IGNR_RXSACK | TF_CANT_TXSACK);
    EXPECT_EQ(tp->t_srtt, 0);
    EXPECT_EQ(tp->t_rttvar, 48);
    EXPECT_EQ(tp->t_rttmin, 2u);
    EXPECT_EQ(tp->t_rxtcur, 12u);
    EXPECT_EQ(tp->snd_cwnd, 1073725440u);
    EXPECT_EQ(tp->snd_ssthresh, 1073725440u);
    EXPECT_EQ(tp->ts_timebase, tcp_now);
    EXPECT_EQ(sotoinpcb(so)->inp_ip.ip_ttl, 64);
    EXPECT_EQ(tp->t_inpcb, sotoinpcb(so));
    EXPECT_EQ(so->so_snd.sb_hiwat, 16384u);
    EXPECT_EQ(so->so_rcv.sb_hiwat, 16384u);
    for (int i = 0; i < TCPT_NTIMERS; ++i) EXPECT_FALSE(tcp_timer_isarmed(tp, i)) << i;

    // The settings shape the flags.
    struct flag_case { int rfc1323, wscale, tstamp, sack; uint32_t want; };
    const flag_case cases[] = {
        {0, 1, 1, 0, TF_CANT_TXSACK},
        {1, 0, 1, 2, TF_REQ_TSTMP | TF_WILL_SACK | TF_CANT_TXSACK},
        {1, 1, 0, 1, TF_REQ_SCALE | TF_WILL_SACK | TF_IGNR_RXSACK | TF_CANT_TXSACK},
    };
    for (const auto& c : cases) {
        tcp_do_rfc1323 = c.rfc1323;
        tcp_do_win_scale = c.wscale;
        tcp_do_timestamps = c.tstamp;
        tcp_do_sack = c.sack;
        socket* s2 = tcp_socket();
        EXPECT_EQ(tp_of(s2)->t_flags, c.want) << c.rfc1323 << c.wscale << c.tstamp << c.sack;
    }
    spl_guard s(IPL_SOFTNET);
    EXPECT_EQ(tcp_newtcpcb(AF_LOCAL, sotoinpcb(so)), nullptr) << "only the Internet family";
}

TEST_F(tcp_subr_test, the_option_length_counts_timestamps_only_when_both_sides_use_them) {
    tcpcb tb{};
    struct { uint32_t flags; int want; } cases[] = {
        {TF_REQ_TSTMP, 0}, {TF_RCVD_TSTMP, 0}, {TF_REQ_TSTMP | TF_RCVD_TSTMP, 12},
        {TF_REQ_TSTMP | TF_RCVD_TSTMP | TF_NOOPT, 0},
    };
    for (const auto& c : cases) {
        tb.t_flags = c.flags;
        EXPECT_EQ(tcp_optlen(&tb), c.want) << c.flags;
    }
}

TEST_F(tcp_subr_test, the_stand_alone_sender_refuses_what_it_cannot_send) {
    spl_guard s(IPL_SOFTNET);
    tcphdr th{};
    EXPECT_EQ(tcp_respond(nullptr, nullptr, nullptr, &th, 0, 0, TH_RST), EINVAL);
    mbuf* plain = m_get(M_WAIT, MT_DATA);
    plain->m_len = 40;
    EXPECT_EQ(tcp_respond(nullptr, nullptr, plain, &th, 0, 0, TH_RST), EINVAL) << "no packet header";
    std::vector<uint8_t> b = build(seg{});
    b[0] = 0x65;                           // version 6
    mbuf* m = nettest::make_chain({int(b.size())}, true);
    memcpy(mtod(m), b.data(), b.size());
    EXPECT_EQ(tcp_respond(nullptr, nullptr, m, reinterpret_cast<tcphdr*>(mtod(m) + 20), 0, 0, TH_RST),
              EAFNOSUPPORT);
    EXPECT_TRUE(take().empty());
}

TEST_F(tcp_subr_test, a_drop_resets_only_a_connection_that_saw_a_syn) {
    socket* so = tcp_socket();
    ASSERT_EQ(bind(so, HOST, 1025), 0);
    ASSERT_EQ(connect(so, PEER, 5000), 0);
    (void)take();
    {
        spl_guard s(IPL_SOFTNET);
        EXPECT_EQ(tcp_drop(tp_of(so), ECONNABORTED), nullptr);
    }
    EXPECT_TRUE(take().empty()) << "SYN_SENT: nothing to reset";
    EXPECT_EQ(so->so_error, ECONNABORTED);
    EXPECT_EQ(tcpstat.tcps_conndrops, 1u);
    forget_connections();

    so = connect_to_peer(1000, opt_mss(1460));
    (void)take();
    {
        spl_guard s(IPL_SOFTNET);
        (void)tcp_drop(tp_of(so), ECONNABORTED);
    }
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_RST | TH_ACK);
    EXPECT_EQ(tcpstat.tcps_drops, 1u);
}

TEST_F(tcp_subr_test, icmp_errors_become_soft_errors_and_transient_ones_spare_a_connection) {
    // Connecting: the first report is noted, a later one after backoff reaches the socket.
    socket* so = tcp_socket();
    ASSERT_EQ(bind(so, HOST, 1025), 0);
    ASSERT_EQ(connect(so, PEER, 5000), 0);
    (void)take();
    icmp_about(so, 9);                     // host unreachable
    EXPECT_EQ(tp_of(so)->t_softerror, EHOSTUNREACH);
    EXPECT_EQ(so->so_error, 0);
    tp_of(so)->t_rxtshift = 4;
    icmp_about(so, 9);
    EXPECT_EQ(so->so_error, EHOSTUNREACH);
    forget_connections();

    // Established: unreachable errors are transient and ignored; a quench shrinks the window.
    so = connect_to_peer(1000, opt_mss(1000));
    ASSERT_EQ(nettest::send_bytes(so, pattern(100)).error, 0);
    (void)take();
    icmp_about(so, 9);
    EXPECT_EQ(tp_of(so)->t_softerror, 0);
    tp_of(so)->snd_cwnd = 50000;
    icmp_about(so, 4);                     // source quench
    EXPECT_EQ(tp_of(so)->snd_cwnd, 1000u);
    icmp_about(so, 11);                    // port unreachable: refused
    EXPECT_EQ(tp_of(so)->t_softerror, ECONNREFUSED);
}

// Anyone who guesses a connection's ports can forge an ICMP error about it; one that quotes
// a sequence number the connection has not sent, or has had acknowledged, is not about a
// segment in flight and changes nothing.
TEST_F(tcp_subr_test, a_forged_icmp_error_changes_nothing_unless_its_sequence_number_is_in_flight) {
    struct quote_case {
        const char* name;
        int32_t from_una;                  // quoted sequence number - snd_una
        bool from_max;                     // ... or - snd_max instead
        bool acts;
    };
    const quote_case cases[] = {
        {"the oldest byte in flight", 0, false, true},
        {"inside the bytes in flight", 700, false, true},
        {"the last byte in flight", -1, true, true},
        {"already acknowledged", -1, false, false},
        {"not sent yet", 0, true, false},
        {"half the sequence space away", INT32_MIN, false, false},
    };
    for (const quote_case& c : cases) {
        SCOPED_TRACE(c.name);
        tcpstat.tcps_badicmp = 0;
        socket* so = connection_with_data_in_flight();
        tcpcb* tp = tp_of(so);
        const uint32_t seq = (c.from_max ? tp->snd_max : tp->snd_una) + static_cast<uint32_t>(c.from_una);
        tp->snd_cwnd = 50000;
        icmp_about(so, 4, seq);            // source quench
        EXPECT_EQ(tp->snd_cwnd, c.acts ? tp->t_segsz : 50000u);
        icmp_about(so, 11, seq);           // port unreachable
        EXPECT_EQ(tp->t_softerror, c.acts ? ECONNREFUSED : 0);
        EXPECT_EQ(tcpstat.tcps_badicmp, c.acts ? 0u : 2u);
        forget_connections();
    }
    // An idle connection has nothing in flight: no quote is about it.
    socket* so = connect_to_peer(1000, opt_mss(1460));
    (void)take();
    icmp_about(so, 11);
    EXPECT_EQ(tp_of(so)->t_softerror, 0);
}

// Path-MTU discovery on: a forged "fragmentation needed" with a made-up sequence number
// once throttled a live transfer to tiny segments. Only one about a segment in flight lowers
// the path MTU, and the connection then resends in segments that fit it.
TEST_F(tcp_subr_test, fragmentation_needed_lowers_the_path_mtu_only_for_a_segment_in_flight) {
    ip_mtudisc = 1;
    ip_mtudisc_timeout_q = rt_timer_queue_create(600);
    socket* so = connection_with_data_in_flight();
    tcpcb* tp = tp_of(so);
    ASSERT_EQ(tp->t_segsz, 1460);
    auto host_route_mtu = [&] {
        sockaddr_in dst = inettest::sa_in(PEER);
        rtentry* rt = rtalloc1(sintosa(&dst), 0);
        const uint32_t mtu = rt != nullptr && (rt->rt_flags & RTF_HOST) ? rt->rt_rmx.rmx_mtu : 0;
        if (rt != nullptr) rtfree(rt);
        return mtu;
    };
    needfrag_from_router(so, tp->snd_una - 5000, 576);
    needfrag_from_router(so, tp->snd_max, 576);
    EXPECT_EQ(host_route_mtu(), 0u) << "no path MTU learned from forged quotes";
    EXPECT_TRUE(take().empty()) << "nothing resent";
    EXPECT_EQ(tcpstat.tcps_badicmp, 2u);

    needfrag_from_router(so, tp->snd_una, 1000);
    EXPECT_EQ(host_route_mtu(), 1000u);
    auto out = take();
    ASSERT_FALSE(out.empty()) << "the bytes in flight go again";
    EXPECT_EQ(out[0].seq, tp->snd_una);
    EXPECT_EQ(out[0].data.size(), 1000u - 40u);
    EXPECT_EQ(tp->t_segsz, 1000 - 40);
    forget_connections();
    sockaddr_in dst = inettest::sa_in(PEER);
    if (rtentry* rt = rtalloc1(sintosa(&dst), 0)) {
        if (rt->rt_flags & RTF_HOST) icmp_mtudisc_timeout(rt, nullptr);
        rtfree(rt);
    }
    rt_timer_queue_destroy(ip_mtudisc_timeout_q, 0);
    ip_mtudisc_timeout_q = nullptr;
}

TEST_F(tcp_subr_test, the_drain_frees_out_of_order_data_unless_the_queue_is_in_use) {
    socket* so = connect_to_peer(1000, opt_mss(1460));
    tcpcb* tp = tp_of(so);
    (void)take();
    seg s;
    s.sport = 5000;
    s.dport = 1025;
    s.seq = tp->rcv_nxt + 500;
    s.ack = tp->snd_nxt;
    s.flags = TH_ACK;
    s.data = pattern(100);
    inject(s);
    ASSERT_NE(tp->t_segq.first, nullptr);
    tp->t_flags |= TF_REASS_LOCKED;
    tcp_drain();
    EXPECT_NE(tp->t_segq.first, nullptr) << "a locked queue is left alone";
    tp->t_flags &= ~TF_REASS_LOCKED;
    tcp_drain();
    EXPECT_EQ(tp->t_segq.first, nullptr);
    EXPECT_EQ(tp->t_timeq.first, nullptr);
    EXPECT_EQ(tcpstat.tcps_connsdrained, 1u);
}

TEST_F(tcp_subr_test, route_metrics_are_left_only_by_connections_that_sent_enough) {
    for (bool long_enough : {false, true}) {
        SCOPED_TRACE(long_enough ? "long" : "short");
        socket* so = connect_to_peer(1000, opt_mss(1460));
        tcpcb* tp = tp_of(so);
        (void)take();
        rtentry* rt = sotoinpcb(so)->inp_route.ro_rt;
        ASSERT_NE(rt, nullptr);
        rt->rt_rmx.rmx_rtt = 0;
        rt->rt_rmx.rmx_rttvar = 0;
        tp->t_srtt = 10 << TCP_RTT_SHIFT;
        tp->t_rttvar = 3 << TCP_RTTVAR_SHIFT;
        if (long_enough) tp->snd_max = tp->iss + 16 * so->so_snd.sb_hiwat + 1;
        rt->rt_refcnt++;                   // keep the route to look at it
        {
            spl_guard s(IPL_SOFTNET);
            (void)tcp_close(tp);
        }
        EXPECT_EQ(rt->rt_rmx.rmx_rtt, long_enough ? 320u * 15625u : 0u);
        EXPECT_EQ(rt->rt_rmx.rmx_rttvar, long_enough ? 48u * 31250u : 0u);
        rtfree(rt);
        forget_connections();
    }
}
}  // namespace

namespace {
// Initial sequence numbers are a keyed hash of the connection's addresses and ports plus the
// clock-driven counter. Numbers drawn one after another for different port pairs then lie
// anywhere relative to each other (a counter step plus 24 random bits would keep each next
// one within 2^25 of the last: a blind attacker could guess it), while a reused address pair
// starts beyond its old incarnation. No expectation here depends on the numbers themselves.
TEST_F(tcp_subr_test, initial_sequence_numbers_say_nothing_of_other_connections) {
    const in_addr local{HOST}, peer{PEER};
    auto iss_for = [&](uint16_t lport) {
        return tcp_new_iss_seq(&local, &peer, htons(lport), htons(80), sizeof(in_addr), 0);
    };
    int near_the_last = 0;
    tcp_seq last = iss_for(1024);
    for (uint16_t lport = 1025; lport < 1057; ++lport) {
        const tcp_seq iss = iss_for(lport);
        if (iss - last < (1u << 25)) ++near_the_last;
        last = iss;
    }
    EXPECT_LE(near_the_last, 4) << "each number follows from the one before";

    const tcp_seq first = iss_for(2000);
    EXPECT_TRUE(SEQ_GT(iss_for(2000), first)) << "a reused pair starts beyond its old numbers";
}
}  // namespace
