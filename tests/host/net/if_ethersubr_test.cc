// Ethernet framing: input size limits and their message, marks and drops, the protocol
// queues; output by family with the multicast mapping, the loopback copy of broadcasts and
// the send-queue limit; multicast ranges; the common ioctls; both CRC-32 variants.
#include "tests/host/inet/ether_fixture.h"

#include "arch/i386/softintr.h"

using namespace ethertest;
using inettest::A;

namespace {
const mac our_mac = {0x02, 0, 0, 0, 0, 0x01};
const mac peer_mac = {0x02, 0, 0, 0, 0, 0x02};

class ethersubr_fixture : public ether_fixture {
protected:
    void SetUp() override {
        ether_fixture::SetUp();
        e = make_ether("ex0", our_mac);
    }
    void TearDown() override {
        for (mbuf* m; (m = IF_DEQUEUE(&ipintrq)) != nullptr;) m_freem(m);
        ether_fixture::TearDown();
    }
    static int queued(ifqueue* q) { return q->ifq_len; }
    fake_ether* e = nullptr;
};

TEST_F(ethersubr_fixture, attach_sets_the_interface_up_for_ethernet) {
    ifnet* ifp = e->ifp();
    EXPECT_EQ(ifp->if_data.ifi_type, IFT_ETHER);
    EXPECT_EQ(ifp->if_data.ifi_addrlen, 6);
    EXPECT_EQ(ifp->if_data.ifi_hdrlen, 14);
    EXPECT_EQ(ifp->if_data.ifi_mtu, 1500u);
    EXPECT_EQ(ifp->if_data.ifi_baudrate, 10000000u);
    EXPECT_EQ(ifp->if_dlt, 1);
    EXPECT_EQ(ifp->if_broadcastaddr, etherbroadcastaddr);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), our_mac.data(), 6), 0);
    EXPECT_STREQ(ether_sprintf(our_mac.data()), "02:00:00:00:00:01");
}

TEST_F(ethersubr_fixture, input_size_limits) {
    spl_guard s(IPL_SOFTNET);              // the queues are looked at, not run
    struct size_case {
        const char* name;
        uint16_t type;
        int len;                           // whole frame
        uint16_t mflags;
        bool queued;
        bool message;
        int delivered_len;                 // what IP gets, header stripped
    };
    const size_case cases[] = {
        {"1514 bytes", ETHERTYPE_IP, 1514, 0, true, false, 1500},
        {"1515 bytes", ETHERTYPE_IP, 1515, 0, false, true, 0},
        {"1518 with the FCS", ETHERTYPE_IP, 1518, M_HASFCS, true, false, 1500},
        {"1519 with the FCS", ETHERTYPE_IP, 1519, M_HASFCS, false, true, 0},
        {"1518 tagged: long enough, but not taken", ETHERTYPE_VLAN, 1518, 0, false, false, 0},
        {"an 802.3 length", 0x05dc, 100, 0, false, false, 0},
    };
    for (const auto& c : cases) {
        const std::string before = console_since_start();
        inject_frame(e, frame(our_mac, peer_mac, c.type, nettest::pattern(c.len - 14)), c.mflags);
        EXPECT_EQ(queued(&ipintrq), c.queued ? 1 : 0) << c.name;
        const std::string said = console_since_start().substr(before.size());
        const std::string want = "ex0: discarding oversize frame (len=" + std::to_string(c.len) + ")\n";
        EXPECT_EQ(said, c.message ? want : "") << c.name;
        if (mbuf* m = IF_DEQUEUE(&ipintrq)) {
            EXPECT_EQ(m->m_pkthdr.len, c.delivered_len) << c.name;
            EXPECT_FALSE(m->m_flags & M_HASFCS) << c.name;
            EXPECT_EQ(nettest::chain_bytes(m), nettest::pattern(c.delivered_len)) << c.name;
            m_freem(m);
        }
    }
    EXPECT_TRUE(netisr & (1u << 2));
}

TEST_F(ethersubr_fixture, input_marks_and_drops) {
    spl_guard s(IPL_SOFTNET);              // the queues are looked at, not run
    const mac group = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    const mac other = {0x02, 0, 0, 0, 0, 0x09};
    struct mark_case {
        const char* name;
        mac dst, src;
        uint16_t ifflags;                  // set for the case
        uint16_t want_flags;               // M_BCAST / M_MCAST of the queued packet
        bool queued;
    };
    const mark_case cases[] = {
        {"broadcast", broadcast, peer_mac, 0, M_BCAST, true},
        {"multicast", group, peer_mac, 0, M_MCAST, true},
        {"our own multicast on a simplex interface", group, our_mac, 0, M_MCAST, true},
        {"unicast to us", our_mac, peer_mac, 0, 0, true},
        {"unicast to another, promiscuous", other, peer_mac, IFF_PROMISC, 0, false},
        {"unicast to us, promiscuous", our_mac, peer_mac, IFF_PROMISC, 0, true},
    };
    for (const auto& c : cases) {
        if_flags_set(e->ifp(), c.ifflags);
        inject_frame(e, frame(c.dst, c.src, ETHERTYPE_IP, nettest::pattern(40)));
        if_flags_clear(e->ifp(), c.ifflags);
        mbuf* m = IF_DEQUEUE(&ipintrq);
        EXPECT_EQ(m != nullptr, c.queued) << c.name;
        if (m != nullptr) {
            EXPECT_EQ(m->m_flags & (M_BCAST | M_MCAST), c.want_flags) << c.name;
            m_freem(m);
        }
    }
    EXPECT_EQ(e->ifp()->if_data.ifi_imcasts, 3u);

    // Without IFF_SIMPLEX the medium echoes our own multicasts: they are dropped.
    if_flags_clear(e->ifp(), IFF_SIMPLEX);
    inject_frame(e, frame(group, our_mac, ETHERTYPE_IP, nettest::pattern(40)));
    EXPECT_EQ(queued(&ipintrq), 0);

    // ARP goes to its own queue and bit; a down interface takes nothing.
    netisr = 0;
    inject_frame(e, frame(broadcast, peer_mac, ETHERTYPE_ARP, nettest::pattern(28)));
    EXPECT_EQ(queued(&arpintrq), 1);
    EXPECT_TRUE(netisr & (1u << 28));
    if_flags_clear(e->ifp(), IFF_UP);
    inject_frame(e, frame(our_mac, peer_mac, ETHERTYPE_IP, nettest::pattern(40)));
    EXPECT_EQ(queued(&ipintrq), 0);
    if_flags_set(e->ifp(), IFF_UP);
    // A frame shorter than its header is not one.
    inject_frame(e, std::vector<uint8_t>(10, 0xff));
    EXPECT_EQ(queued(&ipintrq), 0);
}

TEST_F(ethersubr_fixture, output_by_family) {
    spl_guard s(IPL_SOFTNET);              // the queues are looked at, not run
    ifnet* ifp = e->ifp();
    auto packet = [](int len, uint16_t flags = 0) {
        mbuf* m = nettest::make_chain({len}, true);
        m->m_flags |= flags;
        return m;
    };
    // Multicast groups map to 01:00:5e and the low 23 bits.
    struct group_case { uint32_t group; mac want; };
    const group_case groups[] = {
        {A(224, 1, 2, 3), {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
        {A(239, 129, 2, 3), {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
        {A(224, 0, 0, 1), {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
    };
    for (const auto& g : groups) {
        sockaddr_in dst = inettest::sa_in(g.group);
        ASSERT_EQ(ether_output(ifp, packet(20, M_MCAST), sintosa(&dst), nullptr), 0);
        ASSERT_FALSE(e->frames.empty());
        EXPECT_EQ(eth_dst(e->frames.back()), g.want);
        EXPECT_EQ(eth_src(e->frames.back()), our_mac);
        EXPECT_EQ(eth_type(e->frames.back()), ETHERTYPE_IP);
    }
    EXPECT_EQ(ifp->if_data.ifi_omcasts, 3u);

    // A broadcast on a simplex interface is also looped back.
    sockaddr_in bdst = inettest::sa_in(A(10, 255, 255, 255));
    ASSERT_EQ(ether_output(ifp, packet(20, M_BCAST), sintosa(&bdst), nullptr), 0);
    EXPECT_EQ(eth_dst(e->frames.back()), broadcast);
    EXPECT_EQ(queued(&ipintrq), 1);

    // A complete header, as given; an unspecified family takes our source.
    sockaddr hdr{};
    hdr.sa_family = 30;
    ether_header eh{};
    memcpy(eh.ether_dhost, peer_mac.data(), 6);
    memcpy(eh.ether_shost, peer_mac.data(), 6);
    eh.ether_type = htons(0x88b5);
    memcpy(hdr.sa_data, &eh, sizeof eh);
    ASSERT_EQ(ether_output(ifp, packet(50), &hdr, nullptr), 0);
    EXPECT_EQ(eth_src(e->frames.back()), peer_mac);
    EXPECT_EQ(eth_type(e->frames.back()), 0x88b5);
    hdr.sa_family = AF_UNSPEC;
    eh.ether_type = 0;
    memcpy(hdr.sa_data, &eh, sizeof eh);
    ASSERT_EQ(ether_output(ifp, packet(50), &hdr, nullptr), 0);
    EXPECT_EQ(eth_src(e->frames.back()), our_mac);
    EXPECT_EQ(eth_type(e->frames.back()), 50) << "a zero type becomes the 802.3 length";
    const size_t frames = e->frames.size();

    hdr.sa_family = 99;
    EXPECT_EQ(ether_output(ifp, packet(50), &hdr, nullptr), EAFNOSUPPORT);
    EXPECT_NE(console_since_start().find("ex0: can't handle af99\n"), std::string::npos);
    if_flags_clear(ifp, IFF_RUNNING);
    EXPECT_EQ(ether_output(ifp, packet(50), &hdr, nullptr), ENETDOWN);
    if_flags_set(ifp, IFF_RUNNING);
    EXPECT_EQ(e->frames.size(), frames);

    // A full send queue refuses and counts.
    e->hold_frames = true;
    ifp->if_snd.ifq_maxlen = 2;
    hdr.sa_family = AF_UNSPEC;
    EXPECT_EQ(ether_output(ifp, packet(50), &hdr, nullptr), 0);
    EXPECT_EQ(ether_output(ifp, packet(50), &hdr, nullptr), 0);
    EXPECT_EQ(ether_output(ifp, packet(50), &hdr, nullptr), ENOBUFS);
    EXPECT_EQ(ifp->if_snd.ifq_drops, 1);
}

TEST_F(ethersubr_fixture, multicast_ranges) {
    ethercom* ec = &e->ec;
    auto req = [](int family, uint32_t inaddr, const mac& m = {}) {
        ifreq r{};
        r.ifru_addr.sa_len = 16;
        r.ifru_addr.sa_family = static_cast<uint8_t>(family);
        if (family == AF_INET) memcpy(r.ifru_addr.sa_data + 2, &inaddr, 4);
        else memcpy(r.ifru_addr.sa_data, m.data(), 6);
        return r;
    };
    ifreq g = req(AF_INET, A(224, 1, 2, 3));
    EXPECT_EQ(ether_addmulti(&g, ec), ENETRESET);
    EXPECT_EQ(ether_addmulti(&g, ec), 0);
    EXPECT_EQ(ec->ec_multicnt, 1);
    EXPECT_EQ(ether_delmulti(&g, ec), 0);
    EXPECT_EQ(ether_delmulti(&g, ec), ENETRESET);
    EXPECT_EQ(ether_delmulti(&g, ec), ENXIO);
    EXPECT_EQ(ec->ec_multicnt, 0);

    ifreq all = req(AF_INET, INADDR_ANY);
    ASSERT_EQ(ether_addmulti(&all, ec), ENETRESET);
    ASSERT_NE(ec->ec_multiaddrs.first, nullptr);
    EXPECT_EQ(memcmp(ec->ec_multiaddrs.first->enm_addrlo, ether_ipmulticast_min, 6), 0);
    EXPECT_EQ(memcmp(ec->ec_multiaddrs.first->enm_addrhi, ether_ipmulticast_max, 6), 0);
    ifreq unicast = req(AF_UNSPEC, 0, peer_mac);
    EXPECT_EQ(ether_addmulti(&unicast, ec), EINVAL);
    ifreq link = req(AF_LINK, 0, peer_mac);
    EXPECT_EQ(ether_addmulti(&link, ec), EAFNOSUPPORT);
    // Through the ioctl, the driver turns 52 into 0. Detach frees what is left.
    ifreq raw = req(AF_UNSPEC, 0, {0x01, 0x80, 0xc2, 0, 0, 0});
    EXPECT_EQ(e->ifp()->if_ioctl(e->ifp(), SIOCADDMULTI, &raw), 0);
    EXPECT_EQ(ec->ec_multicnt, 2);
}

TEST_F(ethersubr_fixture, common_ioctls) {
    ifnet* ifp = e->ifp();
    struct mtu_case { int mtu; bool jumbo; int want; };
    const mtu_case cases[] = {
        {46, false, 0}, {45, false, EINVAL}, {1500, false, 0}, {1501, false, EINVAL},
        {9000, false, EINVAL}, {9000, true, 0}, {9001, true, EINVAL},
    };
    for (const auto& c : cases) {
        e->ec.ec_capabilities = c.jumbo ? uint32_t(ETHERCAP_JUMBO_MTU) : 0u;
        ifp->if_data.ifi_mtu = 1500;
        ifreq r{};
        r.ifru_metric = c.mtu;
        EXPECT_EQ(ether_ioctl(ifp, SIOCSIFMTU, &r), c.want) << c.mtu;
        EXPECT_EQ(ifp->if_data.ifi_mtu, c.want == 0 ? static_cast<uint64_t>(c.mtu) : 1500u) << c.mtu;
    }
    ifreq r{};
    ASSERT_EQ(ether_ioctl(ifp, SIOCGIFADDR, &r), 0);
    EXPECT_EQ(memcmp(r.ifru_addr.sa_data, our_mac.data(), 6), 0);
    EXPECT_EQ(ether_ioctl(ifp, 0xc0206999, &r), ENOTTY);

    // Flags: down and running stops; up again initialises.
    const int inits = e->inits;
    if_flags_clear(ifp, IFF_UP);
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFFLAGS, &r), 0);
    EXPECT_EQ(e->stops, 1);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    if_flags_set(ifp, IFF_UP);
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFFLAGS, &r), 0);
    EXPECT_EQ(e->inits, inits + 1);
}

TEST(ether_crc, both_variants) {
    EXPECT_EQ(ether_crc32_le(nullptr, 0), 0xffffffffu);
    EXPECT_EQ(ether_crc32_be(nullptr, 0), 0xffffffffu);
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The standard CRC-32 of the check string is 0xcbf43926 after the final complement.
    EXPECT_EQ(ether_crc32_le(check, sizeof check), ~0xcbf43926u);
    // The big-endian variant is the same remainder in the unreflected register.
    uint32_t le = ether_crc32_le(check, sizeof check), rev = 0;
    for (int i = 0; i < 32; ++i) rev |= ((le >> i) & 1u) << (31 - i);
    EXPECT_EQ(ether_crc32_be(check, sizeof check), rev);
}
}  // namespace
