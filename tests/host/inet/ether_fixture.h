// A fake Ethernet driver over the framing layer: frames the layer queues are collected by
// its start hook, frames a test injects reach ether_input at the network-device level, and
// the soft-interrupt routines are run on demand. Each test starts with ARP's counters
// zeroed and ends with its cache empty.
#pragma once

#include "tests/host/inet/inet_fixture.h"

#include "net/if_arp.h"
#include "net/if_ether.h"

namespace ethertest {
using mac = std::array<uint8_t, 6>;

struct fake_ether {
    ethercom ec{};                         // first, as in every Ethernet driver
    std::vector<std::vector<uint8_t>> frames;   // taken off the send queue by the start hook
    bool hold_frames = false;              // leave them on the send queue
    int inits = 0, stops = 0;
    ifnet* ifp() { return &ec.ec_if; }
};

// Attached with this address, up and running; flags added to IFF_BROADCAST|IFF_MULTICAST.
fake_ether* make_ether(const char* name, const mac& lla, uint16_t flags = IFF_SIMPLEX);
// SIOCAIFADDR of addr/bits on the interface; the ioctl's result.
int ether_address(fake_ether* e, uint32_t addr, int bits);

// A frame: header (dst, src, type in host order) and payload.
std::vector<uint8_t> frame(const mac& dst, const mac& src, uint16_t type, const std::vector<uint8_t>& payload);
// Hands the frame to ether_input at IPL_NET, in one mbuf (a cluster when large).
void inject_frame(fake_ether* e, const std::vector<uint8_t>& bytes, uint16_t mflags = 0);
// Runs what the soft network interrupt would: ARP input, then IP input.
void run_softnet();

// ARP packets for Ethernet and IPv4.
struct arp_fields {
    uint16_t op;
    mac sha;
    uint32_t spa;                          // network order
    mac tha;
    uint32_t tpa;
};
std::vector<uint8_t> arp_bytes(const arp_fields& a);
// The fields of an Ethernet ARP frame (header included); false when it is not one.
bool parse_arp(const std::vector<uint8_t>& frame, arp_fields* out);
inline const ether_header* eth(const std::vector<uint8_t>& f) { return reinterpret_cast<const ether_header*>(f.data()); }
inline uint16_t eth_type(const std::vector<uint8_t>& f) { return ntohs(eth(f)->ether_type); }
inline mac eth_dst(const std::vector<uint8_t>& f) { mac m; memcpy(m.data(), f.data(), 6); return m; }
inline mac eth_src(const std::vector<uint8_t>& f) { mac m; memcpy(m.data(), f.data() + 6, 6); return m; }
constexpr mac broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// The console output since the test began.
std::string console_since_start();
}  // namespace ethertest

class ether_fixture : public inet_fixture {
protected:
    void SetUp() override;
    void TearDown() override;
};
