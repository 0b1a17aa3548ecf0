// TCP user requests, socket options and the net.inet.tcp node: the close paths seen from the
// user (nothing sent from SYN_SENT, a reset for a zero linger, a FIN otherwise), sends on a
// connection never asked to connect, empty control chains, urgent sends and the out-of-band
// space limit, sends marked end of record, TCP_NODELAY and TCP_MAXSEG, and the sysctl nodes
// with their limits.
#include "tests/host/inet/tcp_fixture.h"

#include "net/socketvar.h"

using namespace tcptest;
using nettest::pattern;
using nettest::send_bytes;

namespace {
class tcp_usrreq_test : public tcp_fixture {};

TEST_F(tcp_usrreq_test, a_close_in_syn_sent_frees_the_connection_silently) {
    socket* so = tcp_socket();
    ASSERT_EQ(bind(so, HOST, 1025), 0);
    ASSERT_EQ(connect(so, PEER, 5000), 0);
    ASSERT_EQ(take().size(), 1u);
    close(so);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(tcbtable.inpt_queue.first, nullptr);
}

TEST_F(tcp_usrreq_test, closing_with_a_zero_linger_resets_and_otherwise_sends_a_fin) {
    for (bool zero_linger : {false, true}) {
        SCOPED_TRACE(zero_linger ? "linger 0" : "no linger");
        socket* so = connect_to_peer(1000, opt_mss(1460));
        (void)take();
        if (zero_linger) {
            so->so_options |= SO_LINGER;
            so->so_linger = 0;
        }
        close(so);
        auto out = take();
        ASSERT_EQ(out.size(), 1u);
        if (zero_linger) {
            EXPECT_EQ(out[0].flags, TH_RST | TH_ACK);
            EXPECT_EQ(tcbtable.inpt_queue.first, nullptr);
        } else {
            EXPECT_EQ(out[0].flags, TH_FIN | TH_ACK);
            ASSERT_NE(tcbtable.inpt_queue.first, nullptr);
            EXPECT_EQ(intotcpcb(tcbtable.inpt_queue.first)->t_state, TCPS_FIN_WAIT_1);
        }
        forget_connections();
    }
}

// Control data alone with MSG_OOB on a socket that never connected reached tcp_output
// without a header template: panic "tcp_output". Refused with ENOTCONN, by the socket layer
// and by TCP itself for any other caller; a connecting socket may still send it.
TEST_F(tcp_usrreq_test, a_send_on_a_connection_never_asked_to_connect_is_not_connected) {
    socket* fresh = tcp_socket();
    socket* listener = tcp_socket();
    ASSERT_EQ(listen(listener, HOST, 80), 0);
    for (socket* so : {fresh, listener}) {
        SCOPED_TRACE(so == fresh ? "fresh" : "listening");
        for (int flags : {0, int(MSG_OOB)}) {
            mbuf* ctl = sbcreatecontrol("abcd", 4, SCM_RIGHTS, SOL_SOCKET);
            EXPECT_EQ(send_bytes(so, {}, flags, ctl).error, ENOTCONN) << flags;
            mbuf* m = m_gethdr(M_WAIT, MT_DATA);
            m->m_len = m->m_pkthdr.len = 0;
            ctl = sbcreatecontrol("abcd", 4, SCM_RIGHTS, SOL_SOCKET);
            EXPECT_EQ(so->so_proto->pr_usrreq(so, flags ? PRU_SENDOOB : PRU_SEND, m, nullptr, ctl, nullptr),
                      ENOTCONN)
                << flags;
        }
        EXPECT_EQ(so->so_snd.sb_cc, 0u);
    }
    EXPECT_TRUE(take().empty());
    // Connecting: the SYN goes out, and the urgent control-only send is taken.
    socket* so = tcp_socket();
    ASSERT_EQ(bind(so, HOST, 1025), 0);
    ASSERT_EQ(connect(so, PEER, 5000), 0);
    ASSERT_EQ(take().size(), 1u);
    mbuf* ctl = sbcreatecontrol("abcd", 4, SCM_RIGHTS, SOL_SOCKET);
    EXPECT_EQ(send_bytes(so, {}, MSG_OOB, ctl).error, 0);
}

// An empty control chain beside data is freed on the plain and the urgent send alike; the
// data goes out (the fixture's leak check holds TCP to the first part).
TEST_F(tcp_usrreq_test, an_empty_control_chain_is_freed_on_every_send) {
    socket* so = connect_to_peer(1000, opt_mss(1460));
    (void)take();
    for (int flags : {0, int(MSG_OOB)}) {
        mbuf* ctl = m_get(M_WAIT, MT_CONTROL);
        ctl->m_len = 0;
        EXPECT_EQ(send_bytes(so, {'a'}, flags, ctl).error, 0) << flags;
        EXPECT_EQ(take().size(), 1u) << flags;
    }
    forget_connections();
}

TEST_F(tcp_usrreq_test, an_urgent_send_points_past_its_data_and_its_space_limit_is_512_below_zero) {
    socket* so = connect_to_peer(1000, opt_mss(1460));
    (void)take();
    ASSERT_EQ(send_bytes(so, {'x', 'y', '!'}, MSG_OOB).count, 3u);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & TH_URG);
    EXPECT_EQ(out[0].urp, 3) << "just past the urgent data";
    forget_connections();

    // Into a closed window the send buffer fills; urgent data still goes in until the free
    // space would fall below -512.
    so = connect_to_peer(1000, opt_mss(1460), nullptr, 0);
    (void)take();
    const uint32_t hiwat = so->so_snd.sb_hiwat;
    auto chunk = [](int n) { return nettest::make_chain({n}, true); };
    {
        spl_guard s(IPL_SOFTNET);
        for (uint32_t left = hiwat; left > 0;) {
            const int n = int(std::min<uint32_t>(left, 2048));
            ASSERT_EQ(tcp_usrreq(so, PRU_SEND, chunk(n), nullptr, nullptr, nullptr), 0);
            left -= uint32_t(n);
        }
        EXPECT_EQ(tcp_usrreq(so, PRU_SENDOOB, chunk(400), nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(tcp_usrreq(so, PRU_SENDOOB, chunk(100), nullptr, nullptr, nullptr), 0)
            << "space is -400: still taken";
        EXPECT_EQ(tcp_usrreq(so, PRU_SENDOOB, chunk(100), nullptr, nullptr, nullptr), 0)
            << "space is -500: still taken";
        EXPECT_EQ(tcp_usrreq(so, PRU_SENDOOB, chunk(100), nullptr, nullptr, nullptr), ENOBUFS)
            << "space is -600: refused";
    }
    EXPECT_EQ(so->so_snd.sb_cc, hiwat + 600);
}

// A stream has no records: sends marked MSG_EOR (urgent ones too) go into the one record of
// the send buffer, so that output finds every byte it counts there, and the peer reads them
// as one stream.
TEST_F(tcp_usrreq_test, sends_marked_end_of_record_stay_one_stream) {
    socket *c, *s;
    connected_pair(&c, &s);
    const auto a = pattern(300, 1), b = pattern(2000, 2), u = pattern(3, 3);
    ASSERT_EQ(send_bytes(c, a, MSG_EOR).error, 0);
    ASSERT_EQ(send_bytes(c, b, MSG_EOR).error, 0) << "the first send is out, unacknowledged";
    ASSERT_EQ(send_bytes(c, u, MSG_EOR | MSG_OOB).error, 0);
    ASSERT_NE(c->so_snd.sb_mb, nullptr);
    EXPECT_EQ(c->so_snd.sb_mb->m_nextpkt, nullptr) << "one record";
    uint32_t held = 0;
    for (mbuf* m = c->so_snd.sb_mb; m != nullptr; m = m->m_next) held += uint32_t(m->m_len);
    EXPECT_EQ(held, c->so_snd.sb_cc);
    run(1000);
    auto want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), u.begin(), u.end() - 1);   // the last urgent byte is out of band
    EXPECT_EQ(nettest::recv_bytes(s, want.size() + 10).data, want);
    EXPECT_EQ(c->so_snd.sb_cc, 0u) << "all acknowledged";
}

TEST_F(tcp_usrreq_test, tcp_options_read_back_and_refuse_what_does_not_fit) {
    socket* so = connect_to_peer(1000, opt_mss(1000));
    (void)take();
    const int on = 1;
    ASSERT_EQ(sosetopt(so, IPPROTO_TCP, TCP_NODELAY, nettest::option_value(on)), 0);
    mbuf* m = nullptr;
    ASSERT_EQ(sogetopt(so, IPPROTO_TCP, TCP_NODELAY, &m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(*mtod<int>(m), 4) << "the flag's own value, not 1";
    m_freem(m);
    const uint8_t short_value = 1;
    EXPECT_EQ(sosetopt(so, IPPROTO_TCP, TCP_NODELAY, nettest::option_value(short_value)), EINVAL);

    const int too_big = 1001, fine = 600;
    EXPECT_EQ(sosetopt(so, IPPROTO_TCP, TCP_MAXSEG, nettest::option_value(too_big)), EINVAL);
    EXPECT_EQ(sosetopt(so, IPPROTO_TCP, TCP_MAXSEG, nettest::option_value(fine)), 0);
    ASSERT_EQ(sogetopt(so, IPPROTO_TCP, TCP_MAXSEG, &m), 0);
    EXPECT_EQ(*mtod<int>(m), 600);
    m_freem(m);
    EXPECT_EQ(sosetopt(so, IPPROTO_TCP, 99, nettest::option_value(on)), ENOPROTOOPT);
    EXPECT_EQ(sogetopt(so, IPPROTO_TCP, 99, &m), ENOPROTOOPT);
}

TEST_F(tcp_usrreq_test, requests_without_a_connection_and_unsupported_requests) {
    socket* so = tcp_socket();
    {
        spl_guard s(IPL_SOFTNET);
        EXPECT_EQ(tcp_usrreq(so, PRU_CONNECT2, nullptr, nullptr, nullptr, nullptr), EOPNOTSUPP);
        EXPECT_EQ(tcp_usrreq(so, PRU_SENSE, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(tcp_usrreq(so, PRU_ATTACH, nullptr, nullptr, nullptr, nullptr), EISCONN);
    }
    // A listener without a bound port gets an anonymous one.
    ASSERT_EQ(solisten(so, 5), 0);
    EXPECT_GE(ntohs(sotoinpcb(so)->inp_lport), 49152);
    EXPECT_EQ(tp_of(so)->t_state, TCPS_LISTEN);
}

constexpr uint32_t UOLD = 0x40000, UNEW = 0x40010;

int tcpctl(int which, int* oldv, const int* newv, uint32_t namelen = 1) {
    hosted::user_memory_reset(UOLD, 0x1000);
    int name[] = {which, 0};
    size_t len = sizeof(int);
    if (newv != nullptr) memcpy(hosted::user_memory_ptr(UNEW, 4), newv, 4);
    int error = tcp_sysctl(name, namelen, oldv != nullptr ? reinterpret_cast<void*>(UOLD) : nullptr,
                           oldv != nullptr ? &len : nullptr, newv != nullptr ? reinterpret_cast<void*>(UNEW) : nullptr,
                           newv != nullptr ? sizeof(int) : 0);
    if (oldv != nullptr) memcpy(oldv, hosted::user_memory_ptr(UOLD, 4), 4);
    return error;
}

TEST_F(tcp_usrreq_test, sysctl_nodes_and_their_limits) {
    struct node_case { int node; int* var; int want_default; };
    const node_case cases[] = {
        {TCPCTL_RFC1323, &tcp_do_rfc1323, 1}, {TCPCTL_SENDSPACE, &tcp_sendspace, 16384},
        {TCPCTL_MSSDFLT, &tcp_mssdflt, 512}, {TCPCTL_SYN_CACHE_LIMIT, &tcp_syn_cache_limit, 10255},
        {TCPCTL_SYN_BUCKET_LIMIT, &tcp_syn_bucket_limit, 105}, {TCPCTL_KEEPIDLE, &tcp_keepidle, 14400},
        {TCPCTL_KEEPINTVL, &tcp_keepintvl, 150}, {TCPCTL_KEEPCNT, &tcp_keepcnt, 8},
        {TCPCTL_NEWRENO, &tcp_do_newreno, 0}, {TCPCTL_RSTPPSLIMIT, &tcp_rst_ppslim, 100},
        {TCPCTL_DELACK_TICKS, &tcp_delack_ticks, 20},
    };
    for (const auto& c : cases) {
        int v = -1;
        ASSERT_EQ(tcpctl(c.node, &v, nullptr), 0) << c.node;
        EXPECT_EQ(v, c.want_default) << c.node;
        const int nv = c.want_default + 7;
        ASSERT_EQ(tcpctl(c.node, nullptr, &nv), 0) << c.node;
        EXPECT_EQ(*c.var, nv) << c.node;
        *c.var = c.want_default;
    }
    const int small = 31;
    EXPECT_EQ(tcpctl(TCPCTL_MSSDFLT, nullptr, &small), EINVAL);
    EXPECT_EQ(tcp_mssdflt, 512) << "the old value stays";
    int v = 0;
    EXPECT_EQ(tcpctl(TCPCTL_SLOWHZ, &v, nullptr), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(tcpctl(TCPCTL_SLOWHZ, nullptr, &small), EPERM);
    EXPECT_EQ(tcpctl(7, &v, nullptr), ENOPROTOOPT);
    EXPECT_EQ(tcpctl(23, &v, nullptr), ENOPROTOOPT);
    EXPECT_EQ(tcpctl(26, &v, nullptr), ENOPROTOOPT);
    EXPECT_EQ(tcpctl(-1, &v, nullptr), ENOPROTOOPT);
    EXPECT_EQ(tcpctl(TCPCTL_MSSDFLT, &v, nullptr, 2), ENOTDIR);

    // The node is net.inet.tcp: reached through the network tree by protocol number.
    hosted::user_memory_reset(UOLD, 0x1000);
    int name[] = {AF_INET, IPPROTO_TCP, TCPCTL_MSSDFLT};
    size_t len = sizeof(int);
    ASSERT_EQ(net_sysctl(name, 3, reinterpret_cast<void*>(UOLD), &len, nullptr, 0, curproc), 0);
    memcpy(&v, hosted::user_memory_ptr(UOLD, 4), 4);
    EXPECT_EQ(v, 512);
}
}  // namespace
