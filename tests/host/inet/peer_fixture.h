// The peer tests' fixture: the fake Ethernet driver's frames go through a tap device inside a
// network namespace the test makes (it dies with the test's process), where the host's own
// stack answers at 192.0.2.1; we are 192.0.2.2. Every frame that passes either way is
// checked: sizes and every checksum. Without root (or namespaces) the tests are skipped.
#pragma once

#include "tests/host/inet/ether_fixture.h"
#include "tests/host/inet/peer_host.h"

#include <atomic>
#include <thread>

#include "inet/if_inarp.h"
#include "inet/in_cksum.h"
#include "netinet/ip_icmp.h"
#include "netinet/udp.h"

namespace peertest {
using namespace ethertest;
using inettest::A;
inline const mac our_mac = {0x02, 0, 0, 0, 0, 0x02};
inline const uint32_t us = A(192, 0, 2, 2), host = A(192, 0, 2, 1);

// What is wrong with a frame, or "".
inline std::string frame_fault(const std::vector<uint8_t>& f) {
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
        if (p[9] == IPPROTO_TCP || (p[9] == IPPROTO_UDP && len >= hl + 8 && (p[hl + 6] | p[hl + 7]) != 0)) {
            in_cksum_acc acc{};
            uint32_t src, dst;
            memcpy(&src, p + 12, 4);
            memcpy(&dst, p + 16, 4);
            in_cksum_add_pseudo(&acc, src, dst, p[9], static_cast<uint32_t>(len - hl));
            in_cksum_add(&acc, p + hl, static_cast<uint32_t>(len - hl));
            if (in_cksum_fold(&acc) != 0) return p[9] == IPPROTO_TCP ? "bad TCP checksum" : "bad UDP checksum";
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
}  // namespace peertest
