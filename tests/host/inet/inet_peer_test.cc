// The hosted stack against the host's own: the fake Ethernet driver's frames go through a
// tap device inside a network namespace the test makes (it dies with the test's process),
// and the host stack pings us (small, 3000 bytes, with record route), resolves us with ARP,
// is pinged by us with 3000 bytes, and hears connection refused from a closed UDP port.
// Every frame that passes either way is checked: sizes and every checksum. Addresses are in
// 192.0.2.0/24 only. Without root (or namespaces) the tests are skipped with the reason.
#include "tests/host/inet/peer_fixture.h"

namespace {
using namespace peertest;

TEST_F(peer_fixture, the_host_pings_us_and_resolves_us) {
    struct ping_case { const char* name; int size, count; bool rr; };
    const ping_case cases[] = {
        {"56 bytes", 56, 3, false},
        {"3000 bytes, fragmented both ways", 3000, 2, false},
        {"with record route", 56, 1, true},
    };
    for (const auto& c : cases) {
        peer::ping_result r;
        with_host([&] { r = peer::ping("192.0.2.2", c.size, c.count, c.rr); });
        EXPECT_EQ(r.error, "") << c.name;
        EXPECT_EQ(r.sent, c.count) << c.name;
        EXPECT_EQ(r.received, c.count) << c.name;
        if (c.rr) {
            EXPECT_TRUE(r.record_route) << c.name;
        }
    }
    EXPECT_EQ(peer::run("ip neigh show 192.0.2.2 | grep -q 02:00:00:00:00:02"), 0)
        << "the host learned our link address";
    EXPECT_GE(arpstat.as_sndreply, 1u);
}

TEST_F(peer_fixture, we_ping_the_host_with_3000_bytes) {
    socket* so = inettest::inet_socket(SOCK_RAW, IPPROTO_ICMP);
    ASSERT_NE(so, nullptr);
    open.push_back(so);
    std::vector<uint8_t> msg(8 + 3000);
    msg[0] = ICMP_ECHO;
    msg[5] = 7;
    msg[7] = 1;
    for (size_t i = 8; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13);
    const uint16_t sum = in_cksum_buf(msg.data(), static_cast<uint32_t>(msg.size()));
    memcpy(msg.data() + 2, &sum, 2);
    const sockaddr_in to = inettest::sa_in(host);
    // While ARP resolves the host only the last packet waits, which would be the last
    // fragment: a small echo goes first and its answer is awaited.
    std::vector<uint8_t> small(msg.begin(), msg.begin() + 8);
    small[7] = 0;
    small[2] = small[3] = 0;
    const uint16_t small_sum = in_cksum_buf(small.data(), 8);
    memcpy(small.data() + 2, &small_sum, 2);
    ASSERT_EQ(inettest::user_send(so, small, &to), 0);
    pump([&] { return so->so_rcv.sb_cc > 0; });
    ASSERT_EQ(inettest::take_received(so).size(), 1u) << "no answer to the small echo";
    ASSERT_EQ(inettest::user_send(so, msg, &to), 0);
    pump([&] { return so->so_rcv.sb_cc > 0; });
    std::vector<inettest::received_record> got = inettest::take_received(so);
    ASSERT_FALSE(got.empty()) << "no echo reply";
    const std::vector<uint8_t>& d = got[0].data;
    ASSERT_EQ(d.size(), 20u + msg.size());
    EXPECT_EQ(d[20], ICMP_ECHOREPLY);
    EXPECT_TRUE(std::equal(msg.begin() + 8, msg.end(), d.begin() + 28)) << "the data came back";
    EXPECT_EQ(got[0].from.sin_addr.s_addr, host);
}

TEST_F(peer_fixture, a_closed_udp_port_refuses_the_host) {
    int error = 0;
    with_host([&] { error = peer::udp_closed_port_error("192.0.2.2", 9999); });
    EXPECT_EQ(error, 111) << "the host's ECONNREFUSED";
}
}  // namespace
