// Raw IP sockets: protocol unreachable for protocols nobody handles, delivery by protocol and
// address, ICMP messages handed on after the kernel looked at them, header-included output
// and its checks, and the privilege and option rules.
#include "tests/host/inet/inet_fixture.h"

#include "inet/in_cksum.h"
#include "inet/ip_icmp.h"
#include "inet/raw_ip.h"

using namespace inettest;

namespace {
const uint32_t us = A(10, 0, 0, 1), peer = A(10, 0, 0, 2);

class raw_fixture : public one_if_fixture {
protected:
    void SetUp() override {
        one_if_fixture::SetUp();
        ASSERT_EQ(add_address(ex, A(10, 0, 0, 9), 24), 0);
        ex->sent.clear();
    }
    socket* raw_socket(int proto) {
        socket* so = inet_socket(SOCK_RAW, proto);
        if (so != nullptr) open.push_back(so);
        return so;
    }
    // Injects one datagram from peer as if it had arrived on ex; p and dst are what the raw
    // sockets select on.
    void receive(uint8_t p, uint32_t dst, std::vector<uint8_t> payload) {
        dgram d;
        d.src = peer;
        d.dst = dst;
        d.p = p;
        d.payload = std::move(payload);
        inject(build(d, &ex->ifp));
    }
    int set_hdrincl(socket* so, int on) { return sosetopt(so, IPPROTO_IP, IP_HDRINCL, nettest::option_value(on)); }
};

TEST_F(raw_fixture, an_unhandled_protocol_is_answered_with_protocol_unreachable) {
    // 12 bytes of payload and a 20-byte header make the total length of 32 that the quoted header
    // must show.
    receive(99, us, nettest::pattern(12));
    ASSERT_EQ(icmp_errors().size(), 1u);
    EXPECT_EQ(icmp_errors()[0].type, ICMP_UNREACH);
    EXPECT_EQ(icmp_errors()[0].code, ICMP_UNREACH_PROTOCOL);
    EXPECT_EQ(hdr(icmp_errors()[0].quoted)->ip_len, 32) << "handed over in host order";
    EXPECT_EQ(ipstat.ips_noproto, 1u);
    EXPECT_EQ(ipstat.ips_delivered, 0u);

    // With a socket of that protocol open, it gets the datagram instead.
    socket* so = raw_socket(99);
    receive(99, us, nettest::pattern(12));
    // Still one error, the one from before the socket existed: a datagram taken by a raw socket is
    // not answered.
    EXPECT_EQ(icmp_errors().size(), 1u);
    std::vector<received_record> got = take_received(so);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].data.size(), 32u) << "the header comes along";
    // Unlike the quoted header above, the header a raw socket reads has had its own 20 bytes taken
    // off ip_len: 32 - 20 = 12.
    EXPECT_EQ(hdr(got[0].data)->ip_len, 12) << "the total length less the header, host order";
    EXPECT_EQ(got[0].from.sin_addr.s_addr, peer);
    EXPECT_EQ(ipstat.ips_delivered, 1u);
}

TEST_F(raw_fixture, delivery_by_protocol_and_local_address) {
    socket* any = raw_socket(0);
    socket* icmp_only = raw_socket(IPPROTO_ICMP);
    socket* bound = raw_socket(0);
    mbuf* nam = name_of(A(10, 0, 0, 9), 0);
    ASSERT_EQ(sobind(bound, nam), 0);
    m_freem(nam);
    receive(99, us, {1, 2, 3, 4});
    receive(99, A(10, 0, 0, 9), {5, 6, 7, 8});
    EXPECT_EQ(take_received(any).size(), 2u);
    EXPECT_EQ(take_received(icmp_only).size(), 0u);
    std::vector<received_record> b = take_received(bound);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(hdr(b[0].data)->ip_dst.s_addr, A(10, 0, 0, 9));
    EXPECT_TRUE(icmp_errors().empty());

    // An ICMP message the kernel does not answer reaches protocol-1 and wildcard sockets.
    std::vector<uint8_t> reply = {ICMP_ECHOREPLY, 0, 0, 0, 0, 1, 0, 1};
    // The checksum field is still zero here. The words add up to 2, the complement is 0xfffd, and
    // the result is copied as it lies in memory, without a byte swap.
    const uint16_t sum = in_cksum_buf(reply.data(), 8);
    memcpy(reply.data() + 2, &sum, 2);
    receive(IPPROTO_ICMP, us, reply);
    EXPECT_EQ(take_received(any).size(), 1u);
    EXPECT_EQ(take_received(icmp_only).size(), 1u);
    EXPECT_EQ(take_received(bound).size(), 0u);
}

TEST_F(raw_fixture, header_included_output_is_checked_and_sent_as_given) {
    socket* so = raw_socket(IPPROTO_RAW);
    mbuf* got = nullptr;
    // The option is a flag: 5 goes in and 1 must be read back.
    ASSERT_EQ(set_hdrincl(so, 5), 0);
    ASSERT_EQ(sogetopt(so, IPPROTO_IP, IP_HDRINCL, &got), 0);
    int on = 0;
    memcpy(&on, mtod(got), sizeof on);
    m_freem(got);
    EXPECT_EQ(on, 1);

    // The header in host order as the user builds it.
    auto packet = [](uint16_t len_field, uint16_t id) {
        // 20 bytes of header and 8 zero bytes of data. TTL 7 and protocol 99 differ from what the
        // kernel would fill in itself, which shows that they were passed through. The length is in
        // host order, the identification in network order.
        std::vector<uint8_t> b(28);
        ip_header ip{};
        ip.ip_vhl = ip_make_vhl(20);
        ip.ip_len = len_field;
        ip.ip_id = id;
        ip.ip_ttl = 7;
        ip.ip_p = 99;
        ip.ip_src.s_addr = us;
        ip.ip_dst.s_addr = peer;
        memcpy(b.data(), &ip, sizeof ip);
        return b;
    };
    const sockaddr_in to = sa_in(peer);
    // The packet has 28 bytes, so length fields of 27 and 29 are both wrong by one.
    EXPECT_EQ(user_send(so, packet(27, 0), &to), EINVAL);
    EXPECT_EQ(user_send(so, packet(29, 0), &to), EINVAL);
    std::vector<uint8_t> short_header = packet(28, 0);
    short_header[0] = ip_make_vhl(16);
    EXPECT_EQ(user_send(so, short_header, &to), EINVAL) << "a header length below 20";
    std::vector<uint8_t> long_header = packet(28, 0);
    long_header[0] = ip_make_vhl(60);
    EXPECT_EQ(user_send(so, long_header, &to), EINVAL) << "a header longer than the packet";
    // None of the four refused packets may have reached the interface.
    EXPECT_TRUE(ex->sent.empty());
    // Sets the kernel's counter, which makes the identification it fills in predictable.
    ip_id = 500;
    ASSERT_EQ(user_send(so, packet(28, 0), &to), 0);
    ASSERT_EQ(user_send(so, packet(28, htons(4242)), &to), 0);
    ASSERT_EQ(ex->sent.size(), 2u);
    const ip_header* a = hdr(ex->sent[0].bytes);
    EXPECT_EQ(ntohs(a->ip_id), 500) << "a zero identification is filled in";
    EXPECT_EQ(a->ip_ttl, 7);
    EXPECT_EQ(ntohs(a->ip_len), 28);
    // packet() leaves the header checksum zero, so a sum of 0 here proves that the kernel computed
    // it.
    EXPECT_EQ(in_cksum_buf(a, 20), 0);
    EXPECT_EQ(ntohs(hdr(ex->sent[1].bytes)->ip_id), 4242);
    EXPECT_EQ(ipstat.ips_rawout, 2u);

    // Without the flag the kernel builds the header.
    ASSERT_EQ(set_hdrincl(so, 0), 0);
    ASSERT_EQ(user_send(so, {1, 2, 3}, &to), 0);
    ASSERT_EQ(ex->sent.size(), 3u);
    const ip_header* k = hdr(ex->sent[2].bytes);
    // 3 bytes of data and the 20-byte header the kernel added.
    EXPECT_EQ(ntohs(k->ip_len), 23);
    EXPECT_EQ(k->ip_p, IPPROTO_RAW);
    EXPECT_EQ(k->ip_ttl, MAXTTL);
    EXPECT_EQ(k->ip_src.s_addr, us);
    EXPECT_FALSE(so->so_state & SS_ISCONNECTED) << "the destination was for this send only";
}

// The socket is bound by the last address case but never connected, which is why a send without a
// destination must end in ENOTCONN.
TEST_F(raw_fixture, privilege_options_and_addresses) {
    nettest::as_user([&] {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_INET, &so, SOCK_RAW, 1), EACCES);
    });
    socket* so = raw_socket(1);
    mbuf* m = nettest::option_value(uint16_t(1));
    EXPECT_EQ(sosetopt(so, IPPROTO_IP, IP_HDRINCL, m), EINVAL) << "shorter than an int";
    EXPECT_EQ(sosetopt(so, 99, IP_HDRINCL, nettest::option_value(1)), ENOPROTOOPT);

    struct addr_case { const char* name; uint8_t len, family; uint32_t addr; int want; };
    // The first three cases each spoil one thing, the address, the length or the family; the last
    // is correct and must succeed on the same socket after the failures.
    const addr_case cases[] = {
        {"not one of ours", 16, AF_INET, A(10, 0, 0, 77), EADDRNOTAVAIL},
        {"a short name", 8, AF_INET, us, EINVAL},
        {"another family", 16, AF_LINK, us, EAFNOSUPPORT},
        {"one of ours", 16, AF_INET, us, 0},
    };
    for (const auto& c : cases) {
        mbuf* nam = name_of(c.addr, 0);
        // name_of makes a well-formed name; the length and family under test are then written over
        // it.
        nam->m_len = c.len;
        mtod<sockaddr_in>(nam)->sin_family = c.family;
        EXPECT_EQ(nettest::softnet(rip_bind, sotoinpcb(so), nam), c.want) << c.name;
        m_freem(nam);
    }
    EXPECT_EQ(user_send(so, {1}), ENOTCONN);
    EXPECT_EQ(so->so_proto->pr_usrreq(so, PRU_LISTEN, nullptr, nullptr, nullptr, curproc), EOPNOTSUPP);
}
}  // namespace
