// FDDI framing: attach values, input of LLC/SNAP frames with its drops and marks, output of
// IP and ARP with frame control 0x54, and pre-built frames checked by frame-control class.
#include "tests/host/net/llc_fixture.h"

#include "net/if_arp.h"
#include "net/if_ether.h"
#include "net/if_fddi.h"

using namespace llctest;

namespace {
class fddi_fixture : public llc_fixture {
protected:
    void SetUp() override {
        llc_fixture::SetUp();
        make(fddi_ifattach);
    }
    static std::vector<uint8_t> header(uint8_t fc, const mac& dst, const mac& src) {
        std::vector<uint8_t> h = {0, 0, 0, fc};
        h.insert(h.end(), dst.begin(), dst.end());
        h.insert(h.end(), src.begin(), src.end());
        return h;
    }
};

TEST_F(fddi_fixture, attach_sets_the_link_parameters) {
    const ifnet& ifp = f.ifp;
    EXPECT_EQ(ifp.if_data.ifi_type, IFT_FDDI);
    EXPECT_EQ(ifp.if_data.ifi_addrlen, 6);
    EXPECT_EQ(ifp.if_data.ifi_hdrlen, 21);
    EXPECT_EQ(ifp.if_dlt, 10);
    EXPECT_EQ(ifp.if_data.ifi_mtu, 4470u);
    EXPECT_EQ(ifp.if_data.ifi_baudrate, 100000000u);
    EXPECT_TRUE(if_flags_of(&ifp) & IFF_NOTRAILERS);
    EXPECT_GE(max_linkhdr, 24);
    EXPECT_EQ(max_hdr, max_linkhdr + max_protohdr);
    EXPECT_EQ(memcmp(LLADDR(ifp.if_sadl), our_mac.data(), 6), 0);
}

TEST_F(fddi_fixture, input_checks_the_llc_header_and_marks_the_packet) {
    const std::vector<uint8_t> payload = nettest::pattern(40);
    struct input_case {
        const char* name;
        uint8_t fc;
        mac dst;
        std::vector<uint8_t> llc;
        bool queued;
        uint64_t noproto;
        uint16_t flags;                    // of the queued packet, among M_BCAST|M_MCAST|M_LINK0
    };
    const mac group = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    const input_case cases[] = {
        {"IP to us", 0x54, our_mac, snap(ETHERTYPE_IP), true, 0, 0},
        {"priority bits 0: crossed a bridge", 0x50, our_mac, snap(ETHERTYPE_IP), true, 0, M_LINK0},
        {"broadcast", 0x54, broadcast, snap(ETHERTYPE_IP), true, 0, M_BCAST},
        {"multicast", 0x54, group, snap(ETHERTYPE_IP), true, 0, M_MCAST},
        {"DSAP 0x42", 0x54, our_mac, snap(ETHERTYPE_IP, 0x42), false, 1, 0},
        {"control 0x13", 0x54, our_mac, snap(ETHERTYPE_IP, 0xaa, 0x13), false, 0, 0},
        {"unknown type", 0x54, our_mac, snap(0x86dd), false, 1, 0},
    };
    for (const auto& c : cases) {
        f.ifp.if_data.ifi_noproto = 0;
        queued q = input(cat(cat(header(c.fc, c.dst, peer_mac), c.llc), payload));
        EXPECT_EQ(q.ip, c.queued) << c.name;
        EXPECT_EQ(f.ifp.if_data.ifi_noproto, c.noproto) << c.name;
        if (!c.queued) continue;
        EXPECT_EQ(q.bytes, payload) << c.name << ": both headers stripped";
        EXPECT_EQ(q.flags & (M_BCAST | M_MCAST | M_LINK0), c.flags) << c.name;
    }
    EXPECT_EQ(f.ifp.if_data.ifi_imcasts, 2u);

    // ARP goes to its own queue; in promiscuous mode a frame for another station is dropped.
    EXPECT_TRUE(input(cat(cat(header(0x54, our_mac, peer_mac), snap(ETHERTYPE_ARP)), payload)).arp);
    if_flags_set(&f.ifp, IFF_PROMISC);
    EXPECT_FALSE(input(cat(cat(header(0x54, peer_mac, peer_mac), snap(ETHERTYPE_IP)), payload)).ip);
    EXPECT_TRUE(input(cat(cat(header(0x54, our_mac, peer_mac), snap(ETHERTYPE_IP)), payload)).ip);
}

TEST_F(fddi_fixture, output_builds_llc_frames) {
    const std::vector<uint8_t> payload = nettest::pattern(28);
    ASSERT_EQ(output(AF_INET, payload, M_BCAST, {}, inettest::A(10, 0, 0, 255)), 0);
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0], cat(cat(header(0x54, broadcast, our_mac), snap(ETHERTYPE_IP)), payload));

    ASSERT_EQ(output(AF_INET, payload, M_MCAST, {}, inettest::A(239, 129, 2, 3)), 0);
    const mac mapped = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    EXPECT_EQ(f.frames[1], cat(cat(header(0x54, mapped, our_mac), snap(ETHERTYPE_IP)), payload));
    EXPECT_EQ(f.ifp.if_data.ifi_omcasts, 1u);

    // ARP: hardware type 1, reverse ARP by operation.
    arphdr ah{htons(0x1234), htons(ETHERTYPE_IP), 6, 4, htons(ARPOP_REVREQUEST)};
    std::vector<uint8_t> arp(sizeof ah + 20);
    memcpy(arp.data(), &ah, sizeof ah);
    ASSERT_EQ(output(AF_ARP, arp, M_BCAST), 0);
    const std::vector<uint8_t>& a = f.frames[2];
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 16, a.begin() + 24), snap(ETHERTYPE_REVARP));
    EXPECT_EQ(a[24], 0);
    EXPECT_EQ(a[25], 1) << "hardware type Ethernet";

    // A link destination: the FDDI header's destination, no LLC header added.
    ASSERT_EQ(output(AF_LINK, payload, 0, header(0, peer_mac, peer_mac)), 0);
    EXPECT_EQ(f.frames[3], cat(header(0x54, peer_mac, our_mac), payload));

    if_flags_clear(&f.ifp, IFF_RUNNING);
    EXPECT_EQ(output(AF_INET, payload, M_BCAST), ENETDOWN);
}

TEST_F(fddi_fixture, prebuilt_frames_are_checked_by_frame_control_class) {
    struct fc_case { uint8_t fc; int error; };
    constexpr fc_case cases[] = {{0x58, EPROTONOSUPPORT}, {0x57, 0}, {0xd0, 0}, {0xd1, EPROTONOSUPPORT},
                                 {0x41, 0}, {0x40, EPROTONOSUPPORT}, {0x20, EPROTONOSUPPORT}};
    const std::vector<uint8_t> body = nettest::pattern(20);
    for (const auto& c : cases) {
        f.frames.clear();
        const std::vector<uint8_t> frame = cat(header(c.fc, peer_mac, mac{}), body);
        EXPECT_EQ(output(AF_IMPLINK, frame), c.error) << std::hex << int(c.fc);
        if (c.error != 0) {
            EXPECT_TRUE(f.frames.empty());
            continue;
        }
        ASSERT_EQ(f.frames.size(), 1u);
        EXPECT_EQ(f.frames[0], cat(header(c.fc, peer_mac, our_mac), body)) << "only the source is filled in";
    }
}
}  // namespace
