// Token-ring framing: input past the routing field, broadcast routing fields by IFF_LINK0 and
// IFF_LINK1, ARP with the IEEE 802 hardware type, and the routing field ARP keeps per host.
#include "tests/host/net/llc_fixture.h"

#include "inet/if_inarp.h"
#include "net/if_arp.h"
#include "net/if_ether.h"
#include "net/if_token.h"

using namespace llctest;

namespace {
// Each test starts with the fake interface attached as token ring, and expected or injected frames
// are assembled from header(), snap() and a payload.
class token_fixture : public llc_fixture {
protected:
    void SetUp() override {
        llc_fixture::SetUp();
        make(token_ifattach);
    }
    static std::vector<uint8_t> header(const mac& dst, mac src, const std::vector<uint8_t>& rif = {}) {
        // A routing field is announced by a mark in the first source address byte, so header()
        // sets it exactly when rif is non-empty; src is a copy, which leaves the caller's constant
        // alone.
        if (!rif.empty()) src[0] |= TOKEN_RI_PRESENT;
        // Two leading bytes and two 6-byte addresses give the 14 bytes that ifi_hdrlen reports.
        std::vector<uint8_t> h = {0x10, 0x40};
        h.insert(h.end(), dst.begin(), dst.end());
        h.insert(h.end(), src.begin(), src.end());
        return cat(h, rif);
    }
};

TEST_F(token_fixture, attach_sets_the_link_parameters) {
    EXPECT_EQ(f.ifp.if_data.ifi_type, IFT_ISO88025);
    EXPECT_EQ(f.ifp.if_data.ifi_hdrlen, 14);
    EXPECT_EQ(f.ifp.if_dlt, 6);
    EXPECT_EQ(f.ifp.if_data.ifi_mtu, 2002u);
    EXPECT_TRUE(if_flags_of(&f.ifp) & IFF_NOTRAILERS);
}

TEST_F(token_fixture, input_skips_the_routing_field) {
    const std::vector<uint8_t> payload = nettest::pattern(30);
    // The low five bits of the first byte give the field's own length: 0x06 covers all six bytes
    // here, so the SNAP header begins at 14 + 6 = 20.
    const std::vector<uint8_t> rif6 = {0x06, 0x30, 0x12, 0x34, 0x56, 0x78};
    queued q = input(cat(cat(header(our_mac, peer_mac, rif6), snap(ETHERTYPE_IP)), payload));
    ASSERT_TRUE(q.ip);
    EXPECT_EQ(q.bytes, payload) << "20 bytes of headers, then the SNAP header";

    q = input(cat(cat(header(broadcast, peer_mac), snap(ETHERTYPE_ARP)), payload));
    EXPECT_TRUE(q.arp);
    EXPECT_TRUE(q.flags & M_BCAST);
    EXPECT_EQ(f.ifp.if_data.ifi_imcasts, 1u);

    // Token ring does not filter unicast frames in promiscuous mode.
    if_flags_set(&f.ifp, IFF_PROMISC);
    EXPECT_TRUE(input(cat(cat(header(peer_mac, peer_mac), snap(ETHERTYPE_IP)), payload)).ip);
    // A routing field longer than the frame is not read past its end.
    EXPECT_FALSE(input(cat(header(our_mac, peer_mac), {0x1f})).ip);
    // Here the mark is set and 0x1e claims 30 bytes of routing field, while a single byte follows
    // the 14-byte header.
    EXPECT_FALSE(input(header(our_mac, peer_mac, {0x1e})).ip);
}

TEST_F(token_fixture, broadcasts_carry_the_routing_field_of_the_link_flags) {
    struct rif_case { const char* name; uint16_t flags; std::vector<uint8_t> rif; };
    const rif_case cases[] = {
        {"no IFF_LINK0: none", 0, {}},
        {"IFF_LINK0: single route", IFF_LINK0, {0xc2, 0x20}},
        {"IFF_LINK0 and IFF_LINK1: all routes", IFF_LINK0 | IFF_LINK1, {0x82, 0x20}},
    };
    const std::vector<uint8_t> payload = nettest::pattern(24);
    for (const auto& c : cases) {
        f.frames.clear();
        // Both flags are dropped first so that a case does not inherit those of the case before
        // it.
        if_flags_clear(&f.ifp, IFF_LINK0 | IFF_LINK1);
        if_flags_set(&f.ifp, c.flags);
        ASSERT_EQ(output(AF_INET, payload, M_BCAST, {}, inettest::A(10, 0, 0, 255)), 0) << c.name;
        ASSERT_EQ(f.frames.size(), 1u);
        EXPECT_EQ(f.frames[0], cat(cat(header(broadcast, our_mac, c.rif), snap(ETHERTYPE_IP)), payload)) << c.name;
    }

    // ARP: hardware type 6; a broadcast gets the field, a reply to one host does not.
    arphdr ah{htons(1), htons(ETHERTYPE_IP), 6, 4, htons(ARPOP_REPLY)};
    std::vector<uint8_t> arp(sizeof ah + 20);
    memcpy(arp.data(), &ah, sizeof ah);
    // The fixed ARP header takes 8 bytes, the sender's hardware and protocol addresses 6 + 4,
    // which puts the target hardware address at offset 18.
    memcpy(arp.data() + 8 + 10, peer_mac.data(), 6);   // target hardware address
    f.frames.clear();
    ASSERT_EQ(output(AF_ARP, arp, M_BCAST), 0);
    ASSERT_EQ(output(AF_ARP, arp), 0);
    ASSERT_EQ(f.frames.size(), 2u);
    std::vector<uint8_t> want = arp;
    // The hardware type is the first big-endian 16-bit field, so turning 1 into 6 changes byte 1
    // alone.
    want[1] = 6;
    // The loop's last case left IFF_LINK0 and IFF_LINK1 set, hence the all-routes field.
    EXPECT_EQ(f.frames[0], cat(cat(header(broadcast, our_mac, {0x82, 0x20}), snap(ETHERTYPE_ARP)), want));
    EXPECT_EQ(f.frames[1], cat(cat(header(peer_mac, our_mac), snap(ETHERTYPE_ARP)), want));
}

TEST_F(token_fixture, unspecified_destinations_and_errors) {
    const std::vector<uint8_t> payload = nettest::pattern(10);
    std::vector<uint8_t> eh(14);
    memcpy(eh.data(), peer_mac.data(), 6);
    // For AF_UNSPEC the address data is an Ethernet header: destination at 0, type at 12. Bytes
    // 0x08 0x00 are ETHERTYPE_IP, and the zero source is replaced by our_mac on the wire.
    eh[12] = 0x08;
    ASSERT_EQ(output(AF_UNSPEC, payload, 0, eh), 0);
    EXPECT_EQ(f.frames[0], cat(cat(header(peer_mac, our_mac), snap(ETHERTYPE_IP)), payload));
    EXPECT_EQ(output(AF_LOCAL, payload), EAFNOSUPPORT);
    if_flags_clear(&f.ifp, IFF_UP);
    EXPECT_EQ(output(AF_INET, payload, M_BCAST), ENETDOWN);
}
}  // namespace
