// TCP timers on the fake clock: retransmission backoff within its bounds and the drop after
// the last retransmission (with the soft error when one was noted), the retransmitted SYN
// and the 75-second establishment limit, the timeout a connection starts from after a lost
// SYN (opening actively or through SYN_RECEIVED), keepalive probes and their drop, and the
// idle FIN_WAIT_2 timeout.
#include "tests/host/inet/tcp_fixture.h"

#include "net/socketvar.h"

using namespace tcptest;
using nettest::pattern;
using nettest::send_bytes;

namespace {
class tcp_timer_test : public tcp_fixture {
protected:
    // Runs the clock until a segment leaves or ms pass; the time of each segment sent, in ms
    // since the call.
    std::vector<int> departures(int ms, std::vector<seg>* segs = nullptr) {
        std::vector<int> at;
        for (int t = 0; t < ms; t += 10) {
            run(10, false);
            for (const seg& s : take()) {
                at.push_back(t + 10);
                if (segs != nullptr) segs->push_back(s);
            }
        }
        return at;
    }
};

TEST_F(tcp_timer_test, retransmissions_back_off_and_end_in_a_drop_with_the_soft_error) {
    for (int soft : {0, int(EHOSTUNREACH)}) {
        SCOPED_TRACE(soft ? "soft error noted" : "no soft error");
        socket* so = connect_to_peer(1000, opt_mss(1000));
        tcpcb* tp = tp_of(so);
        (void)take();
        tp->t_srtt = 8 << TCP_RTT_SHIFT;   // an estimate of 4 s to be forgotten
        tp->t_rttvar = 1 << TCP_RTTVAR_SHIFT;
        tp->t_rxtcur = TCP_REXMTVAL(tp);
        ASSERT_EQ(send_bytes(so, pattern(500)).count, 500u);
        ASSERT_EQ(take().size(), 1u);
        std::vector<int> at;
        std::vector<seg> segs;
        int clock = 0;
        while (so->so_pcb != nullptr && clock < 2000 * 1000) {
            run(10, false);
            clock += 10;
            for (const seg& s : take()) {
                at.push_back(clock);
                segs.push_back(s);
            }
            if (at.size() == 4 && so->so_pcb != nullptr) {
                EXPECT_EQ(tp_of(so)->t_srtt, 0) << "forgotten after the fourth retransmission";
            }
            if (soft && at.size() == 6 && so->so_pcb != nullptr) tp_of(so)->t_softerror = int16_t(soft);
        }
        ASSERT_EQ(so->so_pcb, nullptr) << "dropped";
        EXPECT_EQ(so->so_error, soft ? soft : ETIMEDOUT);
        // Twelve retransmissions of the data, then the reset of the drop.
        ASSERT_EQ(segs.size(), 13u);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(segs[size_t(i)].data.size(), 500u) << i;
            EXPECT_EQ(segs[size_t(i)].seq, segs[0].seq) << i;
        }
        EXPECT_TRUE(segs[12].flags & TH_RST);
        std::vector<int> gaps{at[0]};
        for (size_t i = 1; i < 12; ++i) gaps.push_back(at[i] - at[i - 1]);
        for (size_t i = 0; i < gaps.size(); ++i) {
            EXPECT_GE(gaps[i], 1000) << i;
            EXPECT_LE(gaps[i], 64000) << i;
            if (i > 0 && gaps[i - 1] < 32000) {
                EXPECT_GE(gaps[i], gaps[i - 1]) << "never shorter while below the cap: " << i;
            }
        }
        EXPECT_EQ(gaps.back(), 64000) << "the cap";
        EXPECT_EQ(tcpstat.tcps_timeoutdrop, soft ? 2u : 1u);
        forget_connections();
    }
}

TEST_F(tcp_timer_test, an_unanswered_syn_keeps_its_sequence_and_ends_at_75_seconds) {
    socket* so = tcp_socket();
    ASSERT_EQ(bind(so, HOST, 1025), 0);
    ASSERT_EQ(connect(so, PEER, 5000), 0);
    std::vector<seg> segs = take();
    ASSERT_EQ(segs.size(), 1u);
    std::vector<int> at = departures(74 * 1000, &segs);
    ASSERT_NE(so->so_pcb, nullptr);
    ASSERT_GE(segs.size(), 3u);
    for (const seg& s : segs) {
        EXPECT_EQ(s.flags, TH_SYN);
        EXPECT_EQ(s.seq, segs[0].seq) << "a retransmitted SYN keeps iss";
    }
    EXPECT_EQ(at[0], 6000) << "the first retransmission after the default 6 s";
    EXPECT_TRUE(tp_of(so)->t_flags & TF_SYN_REXMT);
    run(1000, false);
    EXPECT_EQ(so->so_pcb, nullptr) << "the establishment limit";
    EXPECT_EQ(so->so_error, ETIMEDOUT);
    EXPECT_EQ(tcpstat.tcps_keepdrops, 1u);
    EXPECT_TRUE(take().empty()) << "a connection that never got a SYN is not reset";
}

// A handshake whose SYN had to be retransmitted gives no round-trip sample. The established
// connection's first data retransmission comes 3 s after the data, then 6 s later, doubling
// from there: not from the SYN's backed-off 12 s. The first sample then sets the estimate.
TEST_F(tcp_timer_test, after_a_retransmitted_syn_data_retransmission_starts_from_3_seconds) {
    socket* so = tcp_socket();
    ASSERT_EQ(bind(so, HOST, 1025), 0);
    ASSERT_EQ(connect(so, PEER, 5000), 0);
    std::vector<seg> syns = take();
    ASSERT_EQ(departures(6000, &syns), std::vector<int>{6000}) << "the first SYN was lost";
    ASSERT_EQ(syns.size(), 2u);
    seg sa;
    sa.sport = 5000;
    sa.dport = 1025;
    sa.seq = 1000;
    sa.ack = syns[1].seq + 1;
    sa.flags = TH_SYN | TH_ACK;
    sa.opts = opt_mss(1000);
    inject(sa);
    (void)take();
    tcpcb* tp = tp_of(so);
    ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED);
    EXPECT_EQ(tp->t_rxtshift, 0);
    ASSERT_EQ(send_bytes(so, pattern(500)).count, 500u);
    ASSERT_EQ(take().size(), 1u);
    std::vector<seg> resent;
    const std::vector<int> at = departures(9500, &resent);
    EXPECT_EQ(at, (std::vector<int>{3000, 9000})) << "3 s, then 6 s more";
    for (const seg& s : resent) EXPECT_EQ(s.data.size(), 500u);

    // The peer answers at last; the round trip of new data sets the estimate as usual.
    seg ack;
    ack.sport = 5000;
    ack.dport = 1025;
    ack.seq = tp->rcv_nxt;
    ack.ack = tp->snd_max;
    ack.flags = TH_ACK;
    inject(ack);
    ASSERT_EQ(send_bytes(so, pattern(100)).count, 100u);
    (void)take();
    run(500, false);
    ack.ack = tp->snd_max;
    inject(ack);
    EXPECT_NE(tp->t_srtt, 0) << "the first sample";
    EXPECT_EQ(tp->t_rxtshift, 0);
    EXPECT_LT(tp->t_rxtcur, TCPTV_SYN_REXMT_RESTART) << "the short round trip's, below 3 s";
}

// The same when the handshake passes through SYN_RECEIVED, a SYN from the peer crossing ours
// (answered with an ACK): when our SYN had to be resent before the peer's came, or in
// SYN_RECEIVED as a SYN-ACK, the peer's ACK establishes the connection with the timeout
// restarted, so the first data retransmission comes 3 s after the data, then 6 s later, not
// after the handshake's backed-off 12 s or more.
TEST_F(tcp_timer_test, a_handshake_through_syn_received_with_a_resend_starts_data_retransmission_from_3_seconds) {
    struct crossing_case {
        const char* name;
        bool syn_lost;                     // our SYN resent before the peer's arrives
        bool syn_ack_lost;                 // our SYN-ACK resent before the peer's ACK
    };
    const crossing_case cases[] = {
        {"the SYN-ACK resent", false, true},
        {"the SYN resent before the peer's crossed it", true, false},
        {"both resent", true, true},
    };
    for (const crossing_case& c : cases) {
        SCOPED_TRACE(c.name);
        socket* so = tcp_socket();
        ASSERT_EQ(bind(so, HOST, 1025), 0);
        ASSERT_EQ(connect(so, PEER, 5000), 0);
        std::vector<seg> syns = take();
        if (c.syn_lost) {
            ASSERT_EQ(departures(6000, &syns), std::vector<int>{6000});
        }
        ASSERT_EQ(syns.size(), c.syn_lost ? 2u : 1u);
        seg syn;
        syn.sport = 5000;
        syn.dport = 1025;
        syn.seq = 1000;
        syn.flags = TH_SYN;
        syn.opts = opt_mss(1000);
        inject(syn);
        tcpcb* tp = tp_of(so);
        ASSERT_EQ(tp->t_state, TCPS_SYN_RECEIVED);
        std::vector<seg> answer = take();
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].flags, TH_ACK) << "our SYN went out already";
        EXPECT_EQ(answer[0].ack, 1001u);
        if (c.syn_ack_lost) {
            std::vector<seg> resent;
            (void)departures(13000, &resent);
            ASSERT_EQ(resent.size(), 1u);
            EXPECT_EQ(resent[0].flags, TH_SYN | TH_ACK);
            EXPECT_EQ(resent[0].seq, syns[0].seq);
            EXPECT_EQ(resent[0].ack, 1001u);
        }
        ASSERT_GT(tp->t_rxtshift, 0) << "the handshake was backed off";
        seg ack;
        ack.sport = 5000;
        ack.dport = 1025;
        ack.seq = 1001;
        ack.ack = syns[0].seq + 1;
        ack.flags = TH_ACK;
        inject(ack);
        (void)take();
        ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED);
        EXPECT_EQ(tp->t_rxtshift, 0);
        ASSERT_EQ(send_bytes(so, pattern(500)).count, 500u);
        ASSERT_EQ(take().size(), 1u);
        std::vector<seg> resent;
        EXPECT_EQ(departures(9500, &resent), (std::vector<int>{3000, 9000})) << "3 s, then 6 s more";
        for (const seg& s : resent) EXPECT_EQ(s.data.size(), 500u);
        forget_connections();
    }
}

TEST_F(tcp_timer_test, keepalive_probes_lie_before_the_window_and_end_in_a_drop) {
    tcp_keepidle = 20;                     // 10 s
    tcp_keepintvl = 4;                     // 2 s
    tcp_keepcnt = 3;
    socket* so = connect_to_peer(1000, opt_mss(1000));
    tcpcb* tp = tp_of(so);
    so->so_options |= SO_KEEPALIVE;
    (void)take();
    std::vector<seg> probes;
    std::vector<int> at = departures(10500, &probes);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(at[0], 10000);
    EXPECT_EQ(probes[0].flags, TH_ACK);
    EXPECT_EQ(probes[0].seq, tp->snd_una - 1) << "one byte before the window: the peer must answer";
    EXPECT_EQ(probes[0].ack, tp->rcv_nxt);
    EXPECT_TRUE(probes[0].data.empty());
    // The peer answers: idle again for keep-idle.
    seg ack;
    ack.sport = 5000;
    ack.dport = 1025;
    ack.seq = tp->rcv_nxt;
    ack.ack = tp->snd_una;
    ack.flags = TH_ACK;
    inject(ack);
    probes.clear();
    at = departures(9000, &probes);
    EXPECT_TRUE(probes.empty());
    // Now silence: probes every 2 s until idle passes keep-idle + count * interval.
    at = departures(20000, &probes);
    EXPECT_EQ(so->so_pcb, nullptr);
    EXPECT_EQ(so->so_error, ETIMEDOUT);
    EXPECT_EQ(tcpstat.tcps_keepdrops, 1u);
    ASSERT_GE(probes.size(), 4u);
    for (size_t i = 1; i + 1 < probes.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 2000) << i;
    EXPECT_TRUE(probes.back().flags & TH_RST) << "the drop resets";
}

TEST_F(tcp_timer_test, without_the_keepalive_option_nothing_is_probed) {
    tcp_keepidle = 20;
    socket* so = connect_to_peer(1000, opt_mss(1000));
    (void)take();
    EXPECT_TRUE(departures(60 * 1000).empty());
    EXPECT_NE(so->so_pcb, nullptr);
    EXPECT_TRUE(tcp_timer_isarmed(tp_of(so), TCPT_KEEP)) << "re-armed for another keep-idle";
}

TEST_F(tcp_timer_test, an_idle_fin_wait_2_connection_is_closed_after_the_maximum_idle_time) {
    tcp_keepintvl = 10;
    tcp_keepcnt = 2;                       // 10 s of idle allowed
    tcp_maxidle = tcp_keepcnt * tcp_keepintvl;   // as the next slow tick would make it
    socket* so = connect_to_peer(1000, opt_mss(1000));
    tcpcb* tp = tp_of(so);
    (void)take();
    ASSERT_EQ(soshutdown(so, 2), 0);
    auto fin = take();
    ASSERT_EQ(fin.size(), 1u);
    ASSERT_TRUE(fin[0].flags & TH_FIN);
    seg ack;
    ack.sport = 5000;
    ack.dport = 1025;
    ack.seq = tp->rcv_nxt;
    ack.ack = fin[0].seq + 1;
    ack.flags = TH_ACK;
    inject(ack);
    ASSERT_EQ(tp->t_state, TCPS_FIN_WAIT_2);
    EXPECT_TRUE(so->so_state & SS_ISDISCONNECTED);
    run(9000, false);
    EXPECT_NE(so->so_pcb, nullptr);
    // At 10 s the idle time has only reached the limit: one more keep-interval.
    run(2000, false);
    EXPECT_NE(so->so_pcb, nullptr);
    run(5000, false);
    EXPECT_EQ(so->so_pcb, nullptr);
}
}  // namespace
