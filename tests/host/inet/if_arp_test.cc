// ARP over the fake Ethernet driver: the gratuitous request, resolution holding one packet,
// the request and reject schedule on the clock, answers for our own and published
// addresses, the duplicate-address, broadcast-address and overwrite messages, hostile
// packets, packets that would teach a wrong address, expiry by the timer and the drain.
#include "tests/host/inet/ether_fixture.h"

#include "inet/if_inarp.h"

using namespace ethertest;
using inettest::A;

namespace {
// The 0x02 in the first byte marks a locally administered station address; its lowest bit is
// clear, so it is not a group address.
const mac our_mac = {0x02, 0, 0, 0, 0, 0x01};
const mac peer_mac = {0x02, 0, 0, 0, 0, 0x02};
// Serves both as the empty target field of a request and as the answer of learned() when nothing
// is known.
const mac zero_mac = {};
// In network order, as the ARP fields and the socket addresses need it.
const uint32_t us = A(10, 0, 0, 1), peer = A(10, 0, 0, 2);

class arp_fixture : public ether_fixture {
protected:
    // Giving the interface its address sends the gratuitous request, so e->frames holds one frame
    // when a test begins. Tests that count frames clear it first.
    void SetUp() override {
        ether_fixture::SetUp();
        e = make_ether("ex0", our_mac);
        ASSERT_EQ(ether_address(e, us, 24), 0);
    }
    // A datagram from us to dst through ip_output; its error.
    int send_ip(uint32_t dst, uint16_t id = 1) {
        inettest::dgram d;
        d.src = us;
        d.dst = dst;
        d.id = id;
        d.payload = nettest::pattern(12, static_cast<uint8_t>(id));
        mbuf* m = inettest::build(d, nullptr);
        auto* ip = mtod<ip_header>(m);
        // build() lays the header out as on the wire, but ip_output takes length and offset in
        // host order and swaps them itself.
        ip->ip_len = ntohs(ip->ip_len);
        ip->ip_off = ntohs(ip->ip_off);
        spl_guard s(IPL_SOFTNET);
        return ip_output(m, static_cast<mbuf*>(nullptr), static_cast<route*>(nullptr), 0,
                         static_cast<ip_moptions*>(nullptr));
    }
    // The Ethernet source is made the same as the ARP sender. A broadcast destination also sets
    // M_BCAST, as a driver would do on receipt.
    void receive_arp(const arp_fields& a, const mac& dst = broadcast) {
        inject_frame(e, frame(dst, a.sha, ETHERTYPE_ARP, arp_bytes(a)), dst == broadcast ? M_BCAST : 0);
    }
    std::vector<arp_fields> arp_frames() {
        std::vector<arp_fields> out;
        for (const auto& f : e->frames) {
            arp_fields a;
            if (parse_arp(f, &a)) out.push_back(a);
        }
        return out;
    }
    // The frames are returned whole: the IP header starts at byte 14 and, with no options, the
    // payload at byte 34.
    std::vector<std::vector<uint8_t>> ip_frames() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : e->frames)
            if (eth_type(f) == ETHERTYPE_IP) out.push_back(f);
        return out;
    }
    // The cloned host route of addr, without keeping a reference.
    rtentry* host_route(uint32_t addr) {
        sockaddr_in sin = inettest::sa_in(addr);
        // With 0 as its second argument the lookup does not clone a route, so asking about an
        // address creates no ARP entry and leaves arp_inuse as it was.
        rtentry* rt = rtalloc1(sintosa(&sin), 0);
        // The reference is given back at once, so the pointer is good only while the routing table
        // keeps the route. Don't hold it across anything that may delete the entry.
        if (rt != nullptr) --rt->rt_refcnt;
        // The lookup may match the network route instead, which means that there is no entry for
        // this address.
        return rt != nullptr && (rt->rt_flags & RTF_HOST) ? rt : nullptr;
    }
    // Yields zero_mac both when there is no host route and when there is one whose link address is
    // still unknown. Tests that must tell the two apart also call host_route.
    mac learned(uint32_t addr) {
        rtentry* rt = host_route(addr);
        mac m{};
        if (rt == nullptr) return m;
        auto* sdl = reinterpret_cast<sockaddr_dl*>(rt->rt_gateway);
        if (sdl->sdl_alen == 6) memcpy(m.data(), LLADDR(sdl), 6);
        return m;
    }
    // The offset is one taken earlier from console_since_start().size(), so a test sees just what
    // was printed after that point.
    std::string said_since(size_t from) { return console_since_start().substr(from); }
    fake_ether* e = nullptr;
};

TEST_F(arp_fixture, a_new_address_is_announced) {
    std::vector<arp_fields> a = arp_frames();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].op, ARPOP_REQUEST);
    EXPECT_EQ(a[0].spa, us);
    // Sender and target are the same address: the request asks for our own address so that others
    // hear of it and a station already using it can object.
    EXPECT_EQ(a[0].tpa, us);
    EXPECT_EQ(a[0].sha, our_mac);
    EXPECT_EQ(eth_dst(e->frames[0]), broadcast);
    EXPECT_EQ(arpstat.as_sndrequest, 1u);

    // Nothing is announced for 0.0.0.0.
    e->frames.clear();
    sockaddr_in zero = inettest::sa_in(0);
    // A bare ifaddr on the stack, attached to nothing, is enough to call arp_ifinit directly. The
    // hook must be installed even though no request is sent.
    ifaddr ifa{};
    ifa.ifa_addr = sintosa(&zero);
    arp_ifinit(e->ifp(), &ifa);
    EXPECT_TRUE(e->frames.empty());
    EXPECT_EQ(ifa.ifa_rtrequest, arp_rtrequest);
}

// The clock stands still while three datagrams go out, so the second and the third raise no
// further request. Each new one takes the place of the one held: 1 and 2 are dropped and 3 waits.
TEST_F(arp_fixture, one_packet_waits_while_the_neighbour_is_resolved) {
    e->frames.clear();
    for (uint16_t id = 1; id <= 3; ++id) EXPECT_EQ(send_ip(peer, id), 0);
    std::vector<arp_fields> req = arp_frames();
    ASSERT_EQ(req.size(), 1u) << "one request per second";
    EXPECT_EQ(req[0].op, ARPOP_REQUEST);
    EXPECT_EQ(req[0].spa, us);
    EXPECT_EQ(req[0].tpa, peer);
    EXPECT_EQ(req[0].sha, our_mac);
    EXPECT_EQ(req[0].tha, zero_mac);
    EXPECT_TRUE(ip_frames().empty());
    // A replaced packet counts as deferred as well as dropped, so the totals are 3 and 2 with one
    // packet still held.
    EXPECT_EQ(arpstat.as_dfrtotal, 3u);
    EXPECT_EQ(arpstat.as_dfrdropped, 2u);

    receive_arp({ARPOP_REPLY, peer_mac, peer, our_mac, us}, our_mac);
    std::vector<std::vector<uint8_t>> ip = ip_frames();
    ASSERT_EQ(ip.size(), 1u) << "the held packet goes out";
    EXPECT_EQ(eth_dst(ip[0]), peer_mac);
    ASSERT_EQ(ip[0].size(), 14u + 20 + 12);
    // Byte 34 is the first of the payload, after 14 bytes of Ethernet and 20 of IP header. The
    // pattern was seeded with the id, so a 3 identifies the third datagram.
    EXPECT_EQ(ip[0][34], 3) << "the last one sent was kept";
    EXPECT_EQ(arpstat.as_dfrsent, 1u);
    EXPECT_EQ(arpstat.as_rcvreply, 1u);
    EXPECT_EQ(learned(peer), peer_mac);

    EXPECT_EQ(send_ip(peer, 4), 0);
    // The held packet and the new one. The fourth went straight out with the learned address.
    EXPECT_EQ(ip_frames().size(), 2u);
    EXPECT_EQ(arp_frames().size(), 1u) << "resolved: no new request";
}

TEST_F(arp_fixture, an_off_link_destination_resolves_its_gateway) {
    sockaddr_in any = inettest::sa_in(0), gw = inettest::sa_in(A(10, 0, 0, 254)), mask = inettest::sa_in(0);
    {
        spl_guard s(IPL_SOFTNET);
        ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, sintosa(&any), sintosa(&gw), sintosa(&mask),
                                  RTF_GATEWAY | RTF_STATIC, nullptr), 0);
    }
    e->frames.clear();
    EXPECT_EQ(send_ip(A(192, 0, 2, 5), 9), 0);
    std::vector<arp_fields> req = arp_frames();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].tpa, A(10, 0, 0, 254)) << "the gateway is asked for, not the destination";
    const mac gw_mac = {0x02, 0, 0, 0, 0, 0xfe};
    receive_arp({ARPOP_REPLY, gw_mac, A(10, 0, 0, 254), our_mac, us}, our_mac);
    std::vector<std::vector<uint8_t>> ip = ip_frames();
    ASSERT_EQ(ip.size(), 1u);
    EXPECT_EQ(eth_dst(ip[0]), gw_mac);
    uint32_t dst;
    // The destination is 16 bytes into the IP header. It must still name the far host: the gateway
    // shows up in the Ethernet header alone.
    memcpy(&dst, ip[0].data() + 14 + 16, 4);
    EXPECT_EQ(dst, A(192, 0, 2, 5));
}

TEST_F(arp_fixture, a_gateway_behind_another_interface_is_unreachable_from_this_one) {
    fake_ether* e1 = make_ether("ex1", {0x02, 0, 0, 0, 1, 0x01});
    ASSERT_EQ(ether_address(e1, A(10, 1, 0, 1), 24), 0);
    sockaddr_in net = inettest::sa_in(A(192, 0, 2, 0)), gw = inettest::sa_in(A(10, 1, 0, 254));
    sockaddr_in mask = inettest::sa_in(0);
    in_len2mask(&mask.sin_addr, 24);
    rtentry* rt = nullptr;
    {
        spl_guard s(IPL_SOFTNET);
        ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, sintosa(&net), sintosa(&gw), sintosa(&mask),
                                  RTF_GATEWAY | RTF_STATIC, &rt), 0);
    }
    ASSERT_NE(rt, nullptr);
    e->frames.clear();
    sockaddr_in dst = inettest::sa_in(A(192, 0, 2, 7));
    mbuf* m = nettest::make_chain({20}, true);
    {
        spl_guard s(IPL_SOFTNET);
        // Called directly because ip_output would pick the interface from the route, and the
        // mismatch could not arise. ether_output frees the packet on this error, so the test does
        // not.
        EXPECT_EQ(ether_output(e->ifp(), m, sintosa(&dst), rt), EHOSTUNREACH);
    }
    EXPECT_EQ(rt->rt_gwroute, nullptr) << "the foreign gateway route is not kept";
    EXPECT_TRUE(e->frames.empty());
    // Returns the reference that rtrequest_addrs gave out through its last argument.
    rtfree(rt);
}

TEST_F(arp_fixture, a_silent_neighbour_is_asked_five_times_then_rejected) {
    e->frames.clear();
    const time_t t0 = time_of_day.tv_sec;
    std::vector<int> errors;
    // Second 0 adds two results, so from index 2 on errors[i] belongs to second i - 1. There are
    // 27 results for the 26 seconds.
    for (int t = 0; t < 26; ++t) {
        time_of_day.tv_sec = t0 + t;
        errors.push_back(send_ip(peer));
        if (t == 0) errors.push_back(send_ip(peer));   // a second packet in the same second
    }
    const std::vector<arp_fields> req = arp_frames();
    // Requests go out in seconds 0 to 4. The rejection starts in second 5 and lasts 20 seconds,
    // and the packet in second 25 sends the sixth.
    EXPECT_EQ(req.size(), 6u) << "five, then one more after the rejection";
    // 0, 0 (second 0), 0 x4 (asked), 0 (rejecting), then host down until the expiry.
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(errors[i], 0) << i;
    // Indexes 7 to 25 are seconds 6 to 24. The packet of second 5 sets the rejection off but still
    // gets 0 itself.
    for (size_t i = 7; i < 26; ++i) EXPECT_EQ(errors[i], EHOSTDOWN) << i;
    EXPECT_EQ(errors[26], 0) << "a new cycle once the rejection expired";
    rtentry* rt = host_route(peer);
    ASSERT_NE(rt, nullptr);
    // The flag must be gone after the expiry, or the route would keep refusing packets while the
    // new cycle runs.
    EXPECT_FALSE(rt->rt_flags & RTF_REJECT);
}

// A request carries its sender's own pair of addresses, so answering also fills our entry for the
// peer and saves a request later on.
TEST_F(arp_fixture, requests_for_our_address_are_answered_and_learned_from) {
    e->frames.clear();
    receive_arp({ARPOP_REQUEST, peer_mac, peer, zero_mac, us});
    std::vector<arp_fields> a = arp_frames();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].op, ARPOP_REPLY);
    EXPECT_EQ(a[0].sha, our_mac);
    EXPECT_EQ(a[0].spa, us);
    EXPECT_EQ(a[0].tha, peer_mac);
    EXPECT_EQ(a[0].tpa, peer);
    EXPECT_EQ(eth_dst(e->frames[0]), peer_mac) << "never answered by broadcast";
    EXPECT_EQ(learned(peer), peer_mac);
    EXPECT_EQ(arpstat.as_rcvrequest, 1u);
    EXPECT_EQ(arpstat.as_sndreply, 1u);
    // The request came as a broadcast, and this counter takes in broadcasts too.
    EXPECT_EQ(arpstat.as_rcvmcast, 1u);

    // Someone else's address is not ours to answer.
    receive_arp({ARPOP_REQUEST, peer_mac, peer, zero_mac, A(10, 0, 0, 77)});
    // The frames were not cleared, so the count staying at 1 means that no second answer was sent.
    EXPECT_EQ(arp_frames().size(), 1u);
}

TEST_F(arp_fixture, a_published_address_is_answered_for) {
    const mac pub = {0x02, 0, 0, 0, 0, 0x50};
    sockaddr_in key = inettest::sa_in(A(10, 0, 0, 50));
    const uint16_t proxy = SIN_PROXY;
    // The last two bytes of the key are the field where sockaddr_inarp keeps its flags. SIN_PROXY
    // there makes this a published entry, with a key distinct from that of an ordinary route to
    // 10.0.0.50.
    memcpy(reinterpret_cast<char*>(&key) + 14, &proxy, 2);
    sockaddr_dl gw{};
    gw.sdl_len = sizeof gw;
    gw.sdl_family = AF_LINK;
    gw.sdl_alen = 6;
    // sdl_nlen is zero, so the link address begins at the very start of sdl_data, where LLADDR
    // looks for it.
    memcpy(gw.sdl_data, pub.data(), 6);
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = sintosa(&key);
    info.rti_info[RTAX_GATEWAY] = reinterpret_cast<sockaddr*>(&gw);
    info.rti_flags = RTF_HOST | RTF_STATIC;
    // The interface address is given outright, which ties the route to ex0 without a search by
    // destination.
    info.rti_ifa = &in_ifp_first_addr(e->ifp())->ia_ifa;
    {
        spl_guard s(IPL_SOFTNET);
        ASSERT_EQ(rtrequest(RTM_ADD_REQ, &info, nullptr), 0);
    }
    e->frames.clear();
    receive_arp({ARPOP_REQUEST, peer_mac, peer, zero_mac, A(10, 0, 0, 50)});
    std::vector<arp_fields> a = arp_frames();
    ASSERT_EQ(a.size(), 1u);
    // The answer holds the published link address in its ARP sender field and not the address of
    // the interface that sends it.
    EXPECT_EQ(a[0].sha, pub);
    EXPECT_EQ(a[0].spa, A(10, 0, 0, 50));
    EXPECT_EQ(a[0].tha, peer_mac);
}

TEST_F(arp_fixture, messages_about_suspicious_senders) {
    e->frames.clear();
    const mac other = {0x02, 0, 0, 0, 0, 0x03};
    // Taken again before each packet, so that a message printed for an earlier one cannot satisfy
    // a later check.
    size_t at = console_since_start().size();

    // Another station claims our address: logged, and answered with ours.
    receive_arp({ARPOP_REQUEST, other, us, zero_mac, us});
    EXPECT_NE(said_since(at).find("duplicate IP address 10.0.0.1 sent from link address 02:00:00:00:00:03\n"),
              std::string::npos) << said_since(at);
    std::vector<arp_fields> a = arp_frames();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].sha, our_mac);
    EXPECT_EQ(arpstat.as_dupips, 1u);

    // A broadcast link address is refused.
    at = console_since_start().size();
    // The broadcast address is in the sender field. The frame itself is sent to us alone, so a
    // broadcast destination plays no part in the refusal.
    receive_arp({ARPOP_REPLY, broadcast, peer, our_mac, us}, our_mac);
    EXPECT_NE(said_since(at).find("ex0: arp: link address is broadcast for IP address 10.0.0.2!\n"),
              std::string::npos) << said_since(at);
    EXPECT_EQ(learned(peer), zero_mac);

    // Learned, then changed: logged; once static, refused.
    receive_arp({ARPOP_REQUEST, peer_mac, peer, zero_mac, us});
    ASSERT_EQ(learned(peer), peer_mac);
    const mac moved = {0x02, 0, 0, 0, 0, 0x04}, intruder = {0x02, 0, 0, 0, 0, 0x05};
    at = console_since_start().size();
    receive_arp({ARPOP_REPLY, moved, peer, our_mac, us}, our_mac);
    EXPECT_NE(said_since(at).find("arp info overwritten for 10.0.0.2 by 02:00:00:00:00:04\n"), std::string::npos)
        << said_since(at);
    EXPECT_EQ(learned(peer), moved);
    // A static route counts as permanent. Setting the flag on the learned entry allows the same
    // kind of reply to be tried against both sorts.
    host_route(peer)->rt_flags |= RTF_STATIC;
    at = console_since_start().size();
    receive_arp({ARPOP_REPLY, intruder, peer, our_mac, us}, our_mac);
    EXPECT_NE(said_since(at).find("02:00:00:00:00:05 tried to overwrite permanent arp info for 10.0.0.2\n"),
              std::string::npos) << said_since(at);
    EXPECT_EQ(learned(peer), moved);
    EXPECT_EQ(arpstat.as_rcvoverperm, 1u);
    // One overwrite went through, the change to the moved address. The refused one is counted
    // apart, in as_rcvoverperm.
    EXPECT_EQ(arpstat.as_rcvover, 1u);
}

TEST_F(arp_fixture, hostile_packets_are_counted_and_dropped) {
    e->frames.clear();
    // The baseline for the check that no packet below leaves an entry behind.
    const int records = arp_inuse;
    // Works on a fresh copy, so a change made for one row does not reach the next or the good
    // packet sent at the end.
    auto with = [](const arp_fields& f, auto change) {
        std::vector<uint8_t> b = arp_bytes(f);
        change(b);
        return b;
    };
    const arp_fields good{ARPOP_REQUEST, peer_mac, peer, zero_mac, us};
    std::vector<uint8_t> long_hw = arp_bytes(good);
    long_hw[4] = 255;
    // The packet is as long as its length byte claims: 8 of header, two link addresses of 255 and
    // two IP addresses of 4, 526 bytes in all. It is thus refused for the length itself and not
    // for being cut short.
    long_hw.resize(8 + 2 * 255 + 8, 0xee);
    struct hostile_case {
        const char* name;
        std::vector<uint8_t> packet;
        uint16_t type;
        // A pointer to member lets a row name the counter that its packet must raise.
        uint64_t arp_stats::*counter;
    };
    // The lambdas change single header bytes: 2 and 3 are the protocol, where 86 dd means IPv6, 4
    // is the hardware length and 5 the protocol length. The packet with a protocol length of 16 is
    // resized to 8 + 12 + 32 = 52 bytes to match its claim, whereas the one cut short has 20 of
    // the 28 it needs.
    const hostile_case cases[] = {
        {"a hardware length of 255", long_hw, ETHERTYPE_ARP, &arp_stats::as_rcvbadlen},
        {"a hardware length of 0", with(good, [](auto& b) { b[4] = 0; }), ETHERTYPE_ARP, &arp_stats::as_rcvbadlen},
        {"a protocol length of 16", with(good, [](auto& b) { b[5] = 16; b.resize(8 + 12 + 32); }), ETHERTYPE_ARP,
         &arp_stats::as_rcvbadlen},
        {"cut short", with(good, [](auto& b) { b.resize(20); }), ETHERTYPE_ARP, &arp_stats::as_rcvbadlen},
        {"not IPv4", with(good, [](auto& b) { b[2] = 0x86; b[3] = 0xdd; }), ETHERTYPE_ARP, &arp_stats::as_rcvbadproto},
        {"target 0.0.0.0", arp_bytes({ARPOP_REQUEST, peer_mac, peer, zero_mac, 0}), ETHERTYPE_ARP, &arp_stats::as_rcvzerotpa},
        {"sender 0.0.0.0", arp_bytes({ARPOP_REQUEST, peer_mac, 0, zero_mac, us}), ETHERTYPE_ARP, &arp_stats::as_rcvzerospa},
        {"our own link address", arp_bytes({ARPOP_REQUEST, our_mac, peer, zero_mac, us}), ETHERTYPE_ARP,
         &arp_stats::as_rcvlocalsha},
        {"reverse ARP with a bad length", long_hw, ETHERTYPE_REVARP, &arp_stats::as_rcvbadlen},
    };
    for (const auto& c : cases) {
        // Cleared for each row, since several rows raise the same counter and 1 is expected each
        // time.
        arpstat = {};
        inject_frame(e, frame(broadcast, peer_mac, c.type, c.packet), M_BCAST);
        EXPECT_EQ(arpstat.*c.counter, 1u) << c.name;
        EXPECT_TRUE(e->frames.empty()) << c.name;
        EXPECT_EQ(arp_inuse, records) << c.name << ": nothing learned";
    }
    // Shows that the drops above left ARP input working, and that the unchanged packet has nothing
    // else wrong with it.
    receive_arp(good);
    EXPECT_EQ(arp_frames().size(), 1u) << "a good request is still answered";
}

// Learning from these once pointed a neighbour's entry at no station or at a group of them,
// and our unicast frames followed: operations other than request and reply, and sender
// hardware addresses that are all zero or multicast. They are dropped before anything is
// learned or answered, for a known neighbour and a new one alike.
TEST_F(arp_fixture, packets_that_would_teach_a_wrong_address_are_dropped_and_counted) {
    const uint32_t other = A(10, 0, 0, 3);
    // Makes the peer a known neighbour, so the loop can try both an entry that might be
    // overwritten and an address that has none.
    receive_arp({ARPOP_REQUEST, peer_mac, peer, zero_mac, us});
    ASSERT_EQ(learned(peer), peer_mac);
    // The lowest bit of the first byte marks a group address, and both 0x01 and 0x03 have it set.
    // The second lacks the 01:00:5e prefix of IP multicast, so a test for that prefix alone would
    // miss it.
    const mac group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, odd_group = {0x03, 0, 0, 0, 0, 0x02};
    struct teach_case {
        const char* name;
        uint16_t op;
        mac sha;
        uint64_t arp_drop_stats::*counter;
    };
    const teach_case cases[] = {
        {"a reverse request on the ARP type", ARPOP_REVREQUEST, peer_mac, &arp_drop_stats::ad_rcvbadop},
        {"a reverse reply on the ARP type", ARPOP_REVREPLY, peer_mac, &arp_drop_stats::ad_rcvbadop},
        {"operation 0", 0, peer_mac, &arp_drop_stats::ad_rcvbadop},
        {"operation 9", 9, peer_mac, &arp_drop_stats::ad_rcvbadop},
        {"a request from 00:00:00:00:00:00", ARPOP_REQUEST, zero_mac, &arp_drop_stats::ad_rcvbadsha},
        {"a reply from 00:00:00:00:00:00", ARPOP_REPLY, zero_mac, &arp_drop_stats::ad_rcvbadsha},
        {"a request from an IP multicast address", ARPOP_REQUEST, group, &arp_drop_stats::ad_rcvbadsha},
        {"a reply from a group address", ARPOP_REPLY, odd_group, &arp_drop_stats::ad_rcvbadsha},
    };
    for (const teach_case& c : cases) {
        // Eight packets from two senders make sixteen rounds. The drop must come before the lookup
        // of the sender's entry, as neither a changed nor a new entry is allowed.
        for (uint32_t sender : {peer, other}) {
            SCOPED_TRACE(std::string(c.name) + (sender == peer ? ", known sender" : ", new sender"));
            arpdropstat = {};
            e->frames.clear();
            const int records = arp_inuse;
            receive_arp({c.op, c.sha, sender, zero_mac, us});
            EXPECT_EQ(arpdropstat.*c.counter, 1u);
            EXPECT_TRUE(e->frames.empty()) << "not answered";
            EXPECT_EQ(arp_inuse, records) << "no entry made";
            EXPECT_EQ(learned(peer), peer_mac);
            EXPECT_EQ(learned(other), zero_mac);
        }
    }
    // Our frames still go to the station.
    e->frames.clear();
    // Checks the outcome that matters: a packet to the peer goes out at once, to the address
    // learned before the loop.
    EXPECT_EQ(send_ip(peer), 0);
    std::vector<std::vector<uint8_t>> f = ip_frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(eth_dst(f[0]), peer_mac);
}

TEST_F(arp_fixture, the_timer_expires_entries_learned_long_ago) {
    const uint32_t other = A(10, 0, 0, 3);
    const mac other_mac = {0x02, 0, 0, 0, 0, 0x03};
    receive_arp({ARPOP_REQUEST, peer_mac, peer, zero_mac, us});
    receive_arp({ARPOP_REQUEST, other_mac, other, zero_mac, us});
    const int records = arp_inuse;
    ASSERT_EQ(learned(peer), peer_mac);
    ASSERT_EQ(learned(other), other_mac);
    // Use does not renew an entry; only what is learned does.
    const time_t t0 = time_of_day.tv_sec;
    // Entries last 1200 seconds from when they were learned. The packet sent one second before
    // that would carry the peer's entry past t0 + 1200 if use renewed it.
    time_of_day.tv_sec = t0 + 1199;
    EXPECT_EQ(send_ip(peer), 0);
    arptimer(nullptr);
    EXPECT_EQ(arp_inuse, records);

    // A referenced entry is invalidated, an unreferenced one deleted.
    sockaddr_in pin = inettest::sa_in(peer);
    // The reference is kept on purpose. It stops the timer from deleting the peer's route, while
    // the other neighbour's route has no holder.
    rtentry* held = rtalloc1(sintosa(&pin), 0);
    ASSERT_NE(held, nullptr);
    time_of_day.tv_sec = t0 + 1200;
    // Stands for ARP code that was interrupted while holding the lock. The timer must leave the
    // list alone then and try again on a later run.
    arp_locked = 1;
    arptimer(nullptr);
    EXPECT_EQ(arp_inuse, records) << "a held lock skips the scan";
    arp_locked = 0;
    arptimer(nullptr);
    // The peer's route remains but its link address is cleared, so the next packet has to resolve
    // it again. The other route is deleted, which accounts for the one record less.
    EXPECT_EQ(learned(peer), zero_mac);
    EXPECT_NE(host_route(peer), nullptr);
    EXPECT_EQ(host_route(other), nullptr);
    EXPECT_EQ(arp_inuse, records - 1);
    rtfree(held);
}

TEST_F(arp_fixture, the_drain_frees_held_packets) {
    // Nobody answers, so the datagram stays held in the peer's entry, where the drain will find
    // it.
    EXPECT_EQ(send_ip(peer), 0);
    const size_t at = console_since_start().size();
    arp_locked = 1;
    arp_drain();
    // Compared in full, so the drain may print nothing besides this line while the lock is held.
    EXPECT_EQ(said_since(at), "arp_drain: locked; punting\n");
    arp_locked = 0;
    const uint64_t dropped = arpstat.as_dfrdropped;
    arp_drain();
    // Just the one held packet is freed, and it is counted as dropped.
    EXPECT_EQ(arpstat.as_dfrdropped, dropped + 1);
    EXPECT_EQ(nettest::live_count(), 1u) << nettest::live_report();
}

TEST(arp_text, link_addresses) {
    const uint8_t a[] = {0x00, 0x1b, 0xff};
    const char* x = lla_snprintf(a, 3);
    // The first result is read after this second call, so the two must not share a buffer. With a
    // single one, x would read 00 as well.
    const char* y = lla_snprintf(a, 1);
    EXPECT_STREQ(x, "00:1b:ff");
    EXPECT_STREQ(y, "00");
    uint8_t big[20] = {};
    // Sixteen bytes give 32 digits and 15 colons, 47 characters. The other four bytes are left
    // out.
    EXPECT_EQ(strlen(lla_snprintf(big, 20)), 16u * 3 - 1) << "at most 16 bytes shown";
}
}  // namespace

namespace {
class revarp_fixture : public arp_fixture {
protected:
    // Asks who we are from a process; the clock runs half a second per round.
    int who_are_we(int rounds, const std::function<void(int)>& each_round, in_addr* server, in_addr* client) {
        int result = -1;
        bool done = false;
        proc* p = hosted::proc_make(20);
        hosted::proc_spawn(p, [&] {
            result = revarpwhoarewe(e->ifp(), server, client);
            done = true;
        });
        // Lets the process run up to its first sleep, so one request is out before round 0 begins.
        hosted::sched_run();
        for (int i = 0; i < rounds && !done; ++i) {
            // Runs before the clock moves, so frames injected here are in place when the process
            // next wakes.
            each_round(i);
            hosted::clock_tick(hz / 2);
            hosted::sched_run();
        }
        return done ? result : -1;
    }
    int revarp_requests() {
        int n = 0;
        for (const auto& f : e->frames) {
            if (eth_type(f) != ETHERTYPE_REVARP || f.size() < 14 + 28) continue;
            // The operation takes bytes 6 and 7 of the ARP header, and its value fits in the low
            // one. Sender and target link address must both be ours, as we ask about ourselves.
            EXPECT_EQ(f[14 + 7], ARPOP_REVREQUEST);
            EXPECT_EQ(memcmp(f.data() + 14 + 8, our_mac.data(), 6), 0);
            EXPECT_EQ(memcmp(f.data() + 14 + 18, our_mac.data(), 6), 0);
            ++n;
        }
        return n;
    }
};

TEST_F(revarp_fixture, no_server_gives_network_unreachable_after_twenty_tries) {
    e->frames.clear();
    in_addr server{}, client{};
    // One request goes out before the first round and one more follows each half second, so the
    // twentieth comes after 19 rounds. Thirty leave room for the last wait and the return.
    EXPECT_EQ(who_are_we(30, [](int) {}, &server, &client), ENETUNREACH);
    EXPECT_EQ(revarp_requests(), 20);
}

TEST_F(revarp_fixture, a_reply_for_our_link_address_teaches_us_our_address) {
    e->frames.clear();
    in_addr server{}, client{};
    // Round 2 falls after three requests: the one sent at the start and those of rounds 0 and 1.
    const int result = who_are_we(30, [&](int round) {
        if (round != 2) return;
        // A reply for another station first, then ours.
        const mac someone = {0x02, 0, 0, 0, 0, 0x33};
        std::vector<uint8_t> other = arp_bytes({ARPOP_REVREPLY, peer_mac, peer, someone, A(10, 0, 0, 33)});
        inject_frame(e, frame(someone, peer_mac, ETHERTYPE_REVARP, other));
        std::vector<uint8_t> ours = arp_bytes({ARPOP_REVREPLY, peer_mac, peer, our_mac, A(10, 0, 0, 44)});
        inject_frame(e, frame(our_mac, peer_mac, ETHERTYPE_REVARP, ours));
    }, &server, &client);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(server.s_addr, peer);
    EXPECT_EQ(client.s_addr, A(10, 0, 0, 44));
    // No further request after the reply: the process woke, found its answer and stopped asking.
    EXPECT_EQ(revarp_requests(), 3);
}
}  // namespace
