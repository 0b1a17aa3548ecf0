// UDP: input checks and the port-unreachable rules, unicast and broadcast demultiplexing,
// output with its checksum, sendto on an unconnected socket, error notification, the user
// requests that are refused, and empty control chains freed by UDP and raw IP sends.
#include "tests/host/inet/inet_fixture.h"

#include "inet/in_cksum.h"
#include "inet/ip_icmp.h"
#include "inet/udp_var.h"

using namespace inettest;

namespace {
// Builds UDP datagrams by hand, feeds them through the test interface, and checks what reaches
// each socket, which counters move and which errors come back. On the way in, udp_bytes makes the
// UDP part, receive wraps it in an IP datagram and injects it, and take_received drains the
// socket's records. On the way out, user_send or a direct protocol request hands data down, and
// frames that leave are read back from the interface's sent list. Sockets made here go on the
// fixture's open list, and bindings, options and connections persist within a test, so the order
// of steps matters.
enum class sum { none, good, bad };

// A UDP header and data; the length field is the real one unless ulen >= 0.
std::vector<uint8_t> udp_bytes(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                               const std::vector<uint8_t>& data, sum s = sum::good, int ulen = -1) {
    // The checksum field starts at 0 and must still be 0 while the sum is taken, because the sum
    // runs over the header too.
    std::vector<uint8_t> b(8);
    udphdr uh{htons(sport), htons(dport),
              htons(static_cast<uint16_t>(ulen >= 0 ? ulen : static_cast<int>(8 + data.size()))), 0};
    memcpy(b.data(), &uh, 8);
    b.insert(b.end(), data.begin(), data.end());
    if (s != sum::none) {
        in_cksum_acc acc{};
        // The pseudo header takes the real size, not ulen, so a false length field does not change
        // the length summed here. The rows with a false length use sum::none and so fail on length
        // alone.
        in_cksum_add_pseudo(&acc, src, dst, IPPROTO_UDP, static_cast<uint32_t>(b.size()));
        in_cksum_add(&acc, b.data(), static_cast<uint32_t>(b.size()));
        uint16_t c = in_cksum_fold(&acc);
        // In UDP a checksum field of 0 means that none was computed, so a sum that folds to 0 is
        // sent as 0xffff, its equal in one's complement arithmetic.
        if (c == 0) c = 0xffff;
        if (s == sum::bad) c ^= 0x0100;
        memcpy(b.data() + 6, &c, 2);
    }
    return b;
}

class udp_fixture : public one_if_fixture {
protected:
    // Entries of ip_protox are indexes into inetsw, so the pointer that pffindproto returns is
    // turned into its distance from the start of the table.
    void SetUp() override {
        one_if_fixture::SetUp();
        // Datagrams reach UDP itself, not the record.
        ip_protox[IPPROTO_UDP] = static_cast<uint8_t>(pffindproto(AF_INET, IPPROTO_UDP, SOCK_DGRAM) - inetsw);
    }
    // Port 0 leaves the socket unbound, so that a later send has to choose a port. The name mbuf
    // stays the caller's after sobind and is freed here.
    socket* udp_socket(uint16_t port, int options = 0, uint32_t addr = INADDR_ANY) {
        socket* so = inet_socket(SOCK_DGRAM, 0);
        open.push_back(so);
        // The options go in before sobind, so that SO_REUSEPORT is already set when a second
        // socket asks for a port in use.
        so->so_options = static_cast<uint16_t>(so->so_options | options);
        if (port != 0) {
            mbuf* nam = name_of(addr, port);
            EXPECT_EQ(sobind(so, nam), 0);
            m_freem(nam);
        }
        return so;
    }
    // The mflags are set on the mbuf after the build because broadcast arrival is a mark on the
    // packet, separate from its destination address. A broadcast test has to pass both.
    void receive(uint32_t src, uint32_t dst, std::vector<uint8_t> udp, uint16_t mflags = 0) {
        dgram d;
        d.src = src;
        d.dst = dst;
        d.payload = std::move(udp);
        mbuf* m = build(d, &ex->ifp);
        m->m_flags |= mflags;
        inject(m);
    }
};

// These are compared directly with s_addr fields, so they are in network order. Ports are written
// in host order and converted where they are stored.
const uint32_t us = A(10, 0, 0, 1), peer = A(10, 0, 0, 2), bcast = A(10, 0, 0, 255);

TEST_F(udp_fixture, input_checks_and_port_unreachable) {
    socket* so = udp_socket(7000);
    const std::vector<uint8_t> data = nettest::pattern(20);
    struct input_case {
        const char* name;
        std::vector<uint8_t> udp;
        uint32_t dst;
        uint16_t mflags;
        // As 0 stands for no record at all, a row cannot describe a delivered datagram without
        // data.
        size_t want_received;              // bytes handed to the socket; 0: none
        // A pointer to member lets each row name the one counter it expects to reach 1; the others
        // are not looked at.
        uint64_t udp_stats::*counter;
        bool icmp;
    };
    // With 20 bytes of data the true length is 28. A length of 7 is smaller than the 8-byte
    // header, 29 is one byte more than arrived, and 18 keeps 18 - 8 = 10 bytes of data. Port 0
    // still counts as a received packet, though nothing is delivered and no ICMP error is sent.
    const input_case cases[] = {
        {"a good datagram", udp_bytes(peer, us, 5000, 7000, data), us, 0, 20, &udp_stats::udps_ipackets, false},
        {"checksum 0 is not checked", udp_bytes(peer, us, 5000, 7000, data, sum::none), us, 0, 20, &udp_stats::udps_ipackets, false},
        {"a bad checksum", udp_bytes(peer, us, 5000, 7000, data, sum::bad), us, 0, 0, &udp_stats::udps_badsum, false},
        {"port 0 is dropped silently", udp_bytes(peer, us, 5000, 0, data), us, 0, 0, &udp_stats::udps_ipackets, false},
        {"a closed port", udp_bytes(peer, us, 5000, 7001, data), us, 0, 0, &udp_stats::udps_noport, true},
        {"a closed port, broadcast", udp_bytes(peer, bcast, 5000, 7001, data), bcast, M_BCAST, 0, &udp_stats::udps_noportbcast, false},
        {"a length of 7", udp_bytes(peer, us, 5000, 7000, data, sum::none, 7), us, 0, 0, &udp_stats::udps_badlen, false},
        {"a length beyond the datagram", udp_bytes(peer, us, 5000, 7000, data, sum::none, 29), us, 0, 0, &udp_stats::udps_badlen, false},
        {"a shorter length trims", udp_bytes(peer, us, 5000, 7000, data, sum::none, 18), us, 0, 10, &udp_stats::udps_ipackets, false},
    };
    for (const auto& c : cases) {
        // Counters and recorded ICMP errors are cleared for each row, so the exact counts below
        // belong to that row alone.
        udpstat = {};
        icmp_errors().clear();
        receive(peer, c.dst, c.udp, c.mflags);
        EXPECT_EQ(udpstat.*c.counter, 1u) << c.name;
        EXPECT_EQ(icmp_errors().size(), c.icmp ? 1u : 0u) << c.name;
        if (c.icmp && !icmp_errors().empty()) {
            EXPECT_EQ(icmp_errors()[0].type, ICMP_UNREACH);
            EXPECT_EQ(icmp_errors()[0].code, ICMP_UNREACH_PORT);
        }
        // The socket is shared by all rows and is drained even when nothing is expected, so a
        // stray record fails its own row and not the next.
        std::vector<received_record> got = take_received(so);
        ASSERT_EQ(got.size(), c.want_received != 0 ? 1u : 0u) << c.name;
        if (c.want_received != 0) {
            // The expected data is a prefix of the pattern, which shows that a shorter length cuts
            // bytes from the end.
            EXPECT_EQ(got[0].data, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(c.want_received))) << c.name;
            EXPECT_EQ(got[0].from.sin_addr.s_addr, peer) << c.name;
            EXPECT_EQ(ntohs(got[0].from.sin_port), 5000) << c.name;
        }
    }
}

TEST_F(udp_fixture, broadcasts_reach_every_socket_sharing_the_port) {
    socket* older = udp_socket(7000, SO_REUSEPORT);
    socket* newer = udp_socket(7000, SO_REUSEPORT);
    receive(peer, bcast, udp_bytes(peer, bcast, 5000, 7000, {1, 2, 3}), M_BCAST);
    EXPECT_EQ(take_received(older).size(), 1u);
    EXPECT_EQ(take_received(newer).size(), 1u);
    // The first socket found that does not share stops the walk.
    newer->so_options &= static_cast<uint16_t>(~SO_REUSEPORT);
    // The result also shows the order of the walk: newer is met first. Were older met first, its
    // SO_REUSEPORT would let the walk go on and both would receive.
    receive(peer, bcast, udp_bytes(peer, bcast, 5000, 7000, {1, 2, 3}), M_BCAST);
    EXPECT_EQ(take_received(older).size(), 0u);
    EXPECT_EQ(take_received(newer).size(), 1u);
}

TEST_F(udp_fixture, multicasts_reach_every_member_socket) {
    socket* a = udp_socket(520, SO_REUSEPORT);
    socket* b = udp_socket(520, SO_REUSEPORT);
    socket* other_port = udp_socket(521, SO_REUSEPORT);
    const uint32_t group = A(224, 0, 0, 9);
    dgram d;
    d.src = peer;
    d.dst = group;
    d.payload = udp_bytes(peer, group, 520, 520, {9, 9});
    mbuf* m = build(d, &ex->ifp);
    m->m_flags |= M_MCAST;
    sockaddr_in src = sa_in(peer, 520), dst = sa_in(group, 520);
    // UDP input is called directly with the 20-byte IP header as its offset, without going through
    // inject. The returned 2 is the number of sockets that took the datagram, so the one on port
    // 521 is not counted.
    EXPECT_EQ(nettest::softnet(udp4_realinput, &src, &dst, m, 20), 2);
    // The chain still belongs to the caller after this call, so the test frees it.
    m_freem(m);
    EXPECT_EQ(take_received(a).size(), 1u);
    EXPECT_EQ(take_received(b).size(), 1u);
    EXPECT_EQ(take_received(other_port).size(), 0u);
}

TEST_F(udp_fixture, a_connected_socket_hears_only_its_peer) {
    socket* wild = udp_socket(7000, SO_REUSEPORT);
    socket* conn = udp_socket(7000, SO_REUSEPORT);
    mbuf* nam = name_of(peer, 5000);
    ASSERT_EQ(soconnect(conn, nam), 0);
    m_freem(nam);
    receive(peer, us, udp_bytes(peer, us, 5000, 7000, {1}));
    receive(A(10, 0, 0, 3), us, udp_bytes(A(10, 0, 0, 3), us, 5000, 7000, {2}));
    std::vector<received_record> c = take_received(conn), w = take_received(wild);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].data, std::vector<uint8_t>{1});
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].data, std::vector<uint8_t>{2});

    // A port unreachable about a datagram it sent sets its error to connection refused.
    struct {
        ip_header ip;
        udphdr uh;
    } quoted{};
    // The header length tells where the quoted ports begin; 20 bytes puts them right at uh.
    quoted.ip.ip_vhl = ip_make_vhl(20);
    quoted.ip.ip_p = IPPROTO_UDP;
    // The quoted datagram is one that this host sent, so source and local port are ours and the
    // destination is the peer, the reverse of the datagrams received above.
    quoted.ip.ip_src.s_addr = us;
    quoted.ip.ip_dst.s_addr = peer;
    quoted.uh.uh_sport = htons(7000);
    quoted.uh.uh_dport = htons(5000);
    sockaddr_in sa = sa_in(peer);
    nettest::softnet(udp_ctlinput, 11, sintosa(&sa), static_cast<void*>(&quoted));
    EXPECT_EQ(conn->so_error, ECONNREFUSED);
    EXPECT_EQ(wild->so_error, 0);
}

TEST_F(udp_fixture, a_port_unreachable_from_the_wire_reaches_the_connected_socket) {
    socket* conn = udp_socket(7000);
    mbuf* nam = name_of(peer, 5000);
    ASSERT_EQ(soconnect(conn, nam), 0);
    m_freem(nam);
    // The ICMP message quotes our datagram, whose header carries options: its ports lie
    // beyond what ICMP first makes contiguous, and the chain puts them in a second mbuf.
    dgram quoted;
    // Eight option bytes make the quoted IP header 20 + 8 = 28 bytes long.
    quoted.options = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    quoted.src = us;
    quoted.dst = peer;
    quoted.payload = udp_bytes(us, peer, 7000, 5000, {1, 2, 3, 4});
    std::vector<uint8_t> msg = {ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> q = dgram_bytes(quoted);
    // The quote is cut after the 28-byte IP header and the 8-byte UDP header, so the four data
    // bytes are left out.
    msg.insert(msg.end(), q.begin(), q.begin() + 28 + 8);
    // The sum is taken while bytes 2 and 3 are still 0 and is then stored there as it comes, with
    // no byte swap.
    const uint16_t sum = in_cksum_buf(msg.data(), static_cast<uint32_t>(msg.size()));
    memcpy(msg.data() + 2, &sum, 2);
    dgram d;
    d.src = peer;
    d.p = IPPROTO_ICMP;
    d.payload = msg;
    // The first mbuf holds 56 bytes: the outer IP header, the ICMP header and the quoted IP header
    // with its options. The message is 64 bytes in all, so the remaining 8, the quoted UDP header,
    // fall into the second.
    inject(build(d, &ex->ifp, {20 + 8 + 28, 40}));
    EXPECT_EQ(conn->so_error, ECONNREFUSED);
}

TEST_F(udp_fixture, sendto_keeps_the_socket_unconnected_and_its_port) {
    socket* so = udp_socket(0);
    const sockaddr_in to = sa_in(peer, 9);
    // The two data bytes are zero on purpose: the checksum of this datagram is reused below to
    // make the next one sum to 0.
    ASSERT_EQ(user_send(so, {0, 0}, &to), 0);
    inpcb* inp = sotoinpcb(so);
    EXPECT_FALSE(so->so_state & SS_ISCONNECTED);
    // Both addresses are wildcards again after the send, although the frame carries our address as
    // its source. The destination and source held for that one datagram only.
    EXPECT_EQ(inp_faddr(inp).s_addr, INADDR_ANY);
    EXPECT_EQ(inp_laddr(inp).s_addr, INADDR_ANY);
    // The port is kept in network order, which is why it is compared with uh_sport without
    // conversion.
    const uint16_t port = inp->inp_lport;
    EXPECT_NE(port, 0);
    ASSERT_EQ(ex->sent.size(), 1u);
    const std::vector<uint8_t>& b = ex->sent[0].bytes;
    // 20 bytes of IP header, 8 of UDP header and 2 of data.
    ASSERT_EQ(b.size(), 30u);
    EXPECT_EQ(hdr(b)->ip_p, IPPROTO_UDP);
    EXPECT_EQ(hdr(b)->ip_src.s_addr, us);
    EXPECT_EQ(hdr(b)->ip_ttl, 64);
    udphdr uh;
    memcpy(&uh, b.data() + 20, 8);
    EXPECT_EQ(uh.uh_sport, port);
    EXPECT_EQ(ntohs(uh.uh_dport), 9);
    EXPECT_EQ(ntohs(uh.uh_ulen), 10);
    EXPECT_EQ(udp_check(b), 0);
    EXPECT_EQ(udpstat.udps_opackets, 1u);

    // Data that makes the sum come out 0 is sent with 0xffff.
    std::vector<uint8_t> zeroing(2);
    // With zero data the sum was S and the field held its complement. Addresses, ports and length
    // do not change, so sending that complement as data gives S + ~S = 0xffff, whose complement is
    // 0. This works only while the source port stays the same.
    memcpy(zeroing.data(), &uh.uh_sum, 2);
    ASSERT_EQ(user_send(so, zeroing, &to), 0);
    ASSERT_EQ(ex->sent.size(), 2u);
    EXPECT_EQ(inp->inp_lport, port) << "the port chosen first stays";
    memcpy(&uh, ex->sent[1].bytes.data() + 20, 8);
    EXPECT_EQ(uh.uh_sum, 0xffff);
    EXPECT_EQ(udp_check(ex->sent[1].bytes), 0);

    // With checksums off the field is 0.
    udpcksum = 0;
    ASSERT_EQ(user_send(so, {1, 2, 3}, &to), 0);
    ASSERT_EQ(ex->sent.size(), 3u);
    memcpy(&uh, ex->sent[2].bytes.data() + 20, 8);
    EXPECT_EQ(uh.uh_sum, 0);
}

TEST_F(udp_fixture, refused_requests) {
    socket* so = udp_socket(7000);
    EXPECT_EQ(user_send(so, {1}), ENOTCONN);
    mbuf* nam = name_of(peer, 5000);
    ASSERT_EQ(soconnect(so, nam), 0);
    m_freem(nam);
    const sockaddr_in to = sa_in(peer, 9);
    EXPECT_EQ(user_send(so, {1}, &to), EISCONN);
    // The refused send leaves the connection as it was, so a send without an address still goes
    // through.
    EXPECT_EQ(user_send(so, {1}), 0);
    // The request goes straight to the protocol, so the refusal is UDP's own and not the socket
    // layer's.
    EXPECT_EQ(so->so_proto->pr_usrreq(so, PRU_LISTEN, nullptr, nullptr, nullptr, curproc), EOPNOTSUPP);
    mbuf* control = m_get(M_WAIT, MT_CONTROL);
    control->m_len = 4;
    mbuf* m = m_gethdr(M_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 1;
    // The socket is connected and the data is valid, so the four bytes of control data are the
    // only reason left for EINVAL.
    EXPECT_EQ(so->so_proto->pr_usrreq(so, PRU_SEND, m, nullptr, control, curproc), EINVAL);
}

// An empty control chain means nothing to UDP or raw IP, and nobody after them frees it: it
// goes back on every send, taken or refused, through the socket layer or straight to the
// protocol (the fixture's leak check holds them to it).
TEST_F(udp_fixture, an_empty_control_chain_is_freed_on_every_send) {
    socket* raw = inet_socket(SOCK_RAW, 253);
    ASSERT_NE(raw, nullptr);
    open.push_back(raw);
    // Each send consumes its control and data mbufs, so both helpers make new ones for every call.
    auto empty = [] {
        mbuf* c = m_get(M_WAIT, MT_CONTROL);
        c->m_len = 0;
        return c;
    };
    auto one_byte = [] {
        mbuf* m = m_gethdr(M_WAIT, MT_DATA);
        m->m_len = m->m_pkthdr.len = 1;
        return m;
    };
    for (socket* so : {udp_socket(7000), raw}) {
        SCOPED_TRACE(so == raw ? "raw" : "udp");
        // The error tells which layer refused: the socket layer answers EDESTADDRREQ, while the
        // request made directly to the protocol gets ENOTCONN.
        EXPECT_EQ(nettest::send_bytes(so, {1}, 0, empty()).error, EDESTADDRREQ);
        EXPECT_EQ(so->so_proto->pr_usrreq(so, PRU_SEND, one_byte(), nullptr, empty(), curproc), ENOTCONN);
        // Once the socket is connected the same two paths succeed, which covers the sends that are
        // taken.
        mbuf* nam = name_of(peer, 5000);
        ASSERT_EQ(soconnect(so, nam), 0);
        m_freem(nam);
        EXPECT_EQ(nettest::send_bytes(so, {1}, 0, empty()).error, 0);
        EXPECT_EQ(so->so_proto->pr_usrreq(so, PRU_SEND, one_byte(), nullptr, empty(), curproc), 0);
    }
}
}  // namespace
