// The hosted stack against the host's own: the fake Ethernet driver's frames go through a
// tap device inside a network namespace the test makes (it dies with the test's process),
// and the host stack pings us (small, 3000 bytes, with record route), resolves us with ARP,
// is pinged by us with 3000 bytes, and hears connection refused from a closed UDP port.
// Every frame that passes either way is checked: sizes and every checksum. Addresses are in
// 192.0.2.0/24 only. Without root (or namespaces) the tests are skipped with the reason.
#include "tests/host/inet/ether_fixture.h"
#include "tests/host/inet/peer_host.h"

#include <atomic>
#include <thread>

#include "inet/if_inarp.h"
#include "inet/in_cksum.h"
#include "netinet/ip_icmp.h"
#include "netinet/udp.h"

using namespace ethertest;
using inettest::A;

namespace {
const mac our_mac = {0x02, 0, 0, 0, 0, 0x02};
const uint32_t us = A(192, 0, 2, 2), host = A(192, 0, 2, 1);

// What is wrong with a frame, or "".
std::string frame_fault(const std::vector<uint8_t>& f) {
    if (f.size() < 14 || f.size() > 1514) return "frame of " + std::to_string(f.size()) + " bytes";
    const uint8_t* p = f.data() + 14;
    const size_t n = f.size() - 14;
    switch (eth_type(f)) {
    case ETHERTYPE_ARP:
        if (n < 28 || p[0] != 0 || p[1] != 1 || p[2] != 8 || p[3] != 0 || p[4] != 6 || p[5] != 4)
            return "malformed ARP";
        return "";
    case ETHERTYPE_IP: {
        if (n < 20) return "short IP";
        const size_t hl = (p[0] & 0x0f) * 4u;
        const size_t len = static_cast<size_t>(p[2] << 8 | p[3]);
        if ((p[0] >> 4) != 4 || hl < 20 || len < hl || len > n) return "malformed IP header";
        if (in_cksum_buf(p, static_cast<uint32_t>(hl)) != 0) return "bad IP header checksum";
        const uint16_t off = static_cast<uint16_t>(p[6] << 8 | p[7]);
        if (off & (IP_MF | IP_OFFMASK)) return "";        // a fragment: the sums span the whole
        if (p[9] == IPPROTO_ICMP && in_cksum_buf(p + hl, static_cast<uint32_t>(len - hl)) != 0)
            return "bad ICMP checksum";
        if (p[9] == IPPROTO_UDP && len >= hl + 8 && (p[hl + 6] | p[hl + 7]) != 0) {
            in_cksum_acc acc{};
            uint32_t src, dst;
            memcpy(&src, p + 12, 4);
            memcpy(&dst, p + 16, 4);
            in_cksum_add_pseudo(&acc, src, dst, IPPROTO_UDP, static_cast<uint32_t>(len - hl));
            in_cksum_add(&acc, p + hl, static_cast<uint32_t>(len - hl));
            if (in_cksum_fold(&acc) != 0) return "bad UDP checksum";
        }
        return "";
    }
    default: return "";                    // the host's other traffic (IPv6) is not ours
    }
}

class peer_fixture : public ether_fixture {
protected:
    void SetUp() override {
        ether_fixture::SetUp();
        std::string why;
        if (!peer::enter_netns(&why)) GTEST_SKIP() << "peer tests skipped: " << why;
        tap = peer::tap_open("mtap0");
        if (tap < 0) GTEST_SKIP() << "peer tests skipped: no tap device";
        ASSERT_EQ(peer::run("ip link set lo up && ip addr add 192.0.2.1/24 dev mtap0 && "
                            "ip link set mtap0 up"), 0);
        e = make_ether("ex0", our_mac);
        ASSERT_EQ(ether_address(e, us, 24), 0);
        mono_time = {100, 0};
    }
    void TearDown() override {
        if (tap >= 0) peer::tap_close(tap);
        ether_fixture::TearDown();
        for (const std::string& f : faults) ADD_FAILURE() << f;
    }
    // Moves frames both ways until done() or about 30 s (3000 rounds) have passed.
    template <class Done>
    void pump(Done done) {
        std::vector<uint8_t> buf(65536);
        for (int round = 0; round < 3000 && !done(); ++round) {
            const int n = peer::tap_read(tap, buf.data(), buf.size(), 10);
            if (n > 0) {
                std::vector<uint8_t> f(buf.begin(), buf.begin() + n);
                if (std::string why = frame_fault(f); !why.empty()) faults.push_back("from the host: " + why);
                inject_frame(e, f);
            }
            for (const auto& f : e->frames) {
                if (std::string why = frame_fault(f); !why.empty()) faults.push_back("from us: " + why);
                if (!peer::tap_write(tap, f.data(), f.size())) faults.push_back("tap write failed");
            }
            e->frames.clear();
        }
    }
    // Runs the host's side in a thread while frames are pumped.
    template <class F>
    void with_host(F f) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            f();
            done = true;
        });
        pump([&] { return done.load(); });
        t.join();
    }
    int tap = -1;
    fake_ether* e = nullptr;
    std::vector<std::string> faults;
};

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
