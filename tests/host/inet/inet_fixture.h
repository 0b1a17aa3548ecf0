// A hosted Internet layer for the IP tests: interfaces whose driver collects every packet it
// is handed and whose input a test injects, addresses set through the address ioctls, and a
// record of the ICMP errors IP asks for. Each test starts with the tunables at their defaults,
// no reassembly in progress and zeroed statistics, and ends with no address, route or mbuf
// left behind.
#pragma once

#include "tests/host/net/if_fixture.h"

#include "inet/in_var.h"
#include "inet/ip_var.h"
#include "netinet/ip.h"

namespace inettest {
// A packet the driver was handed.
struct sent_packet {
    std::vector<uint8_t> bytes;
    sockaddr_in dst;                       // the next hop
    uint16_t flags;                        // mbuf flags of the first mbuf
    uint32_t csum_flags;
};

// A test interface driver.
struct inet_if {
    ifnet ifp{};
    std::vector<sent_packet> sent;
    std::vector<uint32_t> ioctls;
    int ioctl_result = 0;                  // answer to SIOCSIFADDR
    int multi_result = 0;                  // answer to SIOCADDMULTI
    int output_result = 0;                 // what if_output returns (the packet is kept anyway)
};

// An ICMP error IP asked for.
struct icmp_record {
    int type, code;
    uint32_t dest;
    ifnet* destifp;
    std::vector<uint8_t> quoted;           // the offending datagram as handed over
};
std::vector<icmp_record>& icmp_errors();

inet_if* make_inet_if(const char* name, uint16_t flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST,
                      uint32_t mtu = 1500);
constexpr uint32_t A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {   // network order
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
sockaddr_in sa_in(uint32_t addr, uint16_t port = 0);
// SIOCAIFADDR of addr/bits (bits < 0: no mask) on the interface; the ioctl's result.
int add_address(inet_if* f, uint32_t addr, int bits, uint32_t dst = 0);
// The interface's first Internet address.
in_ifaddr* first_address(inet_if* f);

// A datagram: header (with these fields, ip_len and ip_off as they go on the wire, checksum
// computed), options and payload, in one packet-header chain of the given mbuf lengths (the
// rest in the last). The total length field covers header and payload unless len_field >= 0.
struct dgram {
    uint32_t src = A(10, 0, 0, 2), dst = A(10, 0, 0, 1);
    uint8_t p = IPPROTO_UDP, ttl = 64, tos = 0;
    uint16_t id = 77, off = 0;             // host order; converted when built
    std::vector<uint8_t> options;          // padded to words by the caller
    std::vector<uint8_t> payload;
    int len_field = -1;
    bool bad_sum = false;
    int version = 4;
    int hl_words = -1;                     // header-length nibble; -1: from the options
};
mbuf* build(const dgram& d, ifnet* rcvif, const std::vector<int>& lens = {});
std::vector<uint8_t> dgram_bytes(const dgram& d);
// Gives a datagram to ip_input at the soft-network level.
void inject(mbuf* m);
// The header of sent or captured bytes.
inline const ip_header* hdr(const std::vector<uint8_t>& b) { return reinterpret_cast<const ip_header*>(b.data()); }

// Protocol input records: a test protocol registered in ip_protox for this protocol number
// (restored at the end of the test) records what it is given, in host order.
struct delivered {
    std::vector<uint8_t> bytes;
    int hlen;
};
std::vector<delivered>& deliveries();
void capture_protocol(uint8_t proto);

// Sockets of the Internet domain, as the socket calls make and drive them.
socket* inet_socket(int type, int proto);
mbuf* name_of(uint32_t addr, uint16_t port);
// A PRU_SEND of these bytes, to `to` when given; the request's error.
int user_send(socket* so, const std::vector<uint8_t>& data, const sockaddr_in* to = nullptr);
// The records waiting in a socket's receive buffer, taken off it.
struct received_record {
    sockaddr_in from;
    std::vector<uint8_t> data;
    int controls;                          // control mbufs in front of the data
};
std::vector<received_record> take_received(socket* so);
// The one's-complement check of a sent UDP datagram (IP header first): 0 when right.
uint16_t udp_check(const std::vector<uint8_t>& b);
}  // namespace inettest

class inet_fixture : public if_fixture {
protected:
    void SetUp() override;
    void TearDown() override;
};

// One broadcast interface ex0 with 10.0.0.1/24, and UDP datagrams delivered to the record.
class one_if_fixture : public inet_fixture {
protected:
    void SetUp() override;
    inettest::inet_if* ex = nullptr;
};
