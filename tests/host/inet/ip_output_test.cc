// IP output: fragments and their offsets, DF with the MTU returned, the send queue that must
// take all fragments or none, broadcast and multicast rules, loop-back copies, reject routes
// through the loopback interface, inserted options and the options copied into fragments,
// and the IP socket options with multicast memberships.
#include <random>

#include "tests/host/inet/inet_fixture.h"

#include "core/hashinit.h"
#include "inet/in_cksum.h"
#include "inet/in_pcb.h"
#include "net/if_loop.h"

using namespace inettest;

namespace {
class output_fixture : public one_if_fixture {
protected:
    // A locally generated datagram: header in host order as a transport hands it over.
    static mbuf* datagram(uint32_t dst, int payload, uint32_t src = 0, const std::vector<int>& lens = {}) {
        dgram d;
        d.src = src;
        d.dst = dst;
        d.payload = nettest::pattern(payload, 3);
        mbuf* m = build(d, nullptr, lens);
        auto* ip = mtod<ip_header>(m);
        // Length and offset are turned to host order because ip_output expects them so and
        // converts them itself on the way out. A src of 0 is left for it to fill in.
        ip->ip_len = ntohs(ip->ip_len);
        ip->ip_off = ntohs(ip->ip_off);
        return m;
    }
    // ip_output takes the datagram over whether it succeeds or fails, so no test frees m after
    // this call. The options in opt stay with the caller. The mtu pointer is passed on only
    // together with IP_RETURNMTU.
    static int send(mbuf* m, int flags = 0, ip_moptions* imo = nullptr, mbuf* opt = nullptr, int* mtu = nullptr) {
        spl_guard s(IPL_SOFTNET);
        if (flags & IP_RETURNMTU) return ip_output(m, opt, static_cast<route*>(nullptr), flags, imo, mtu);
        return ip_output(m, opt, static_cast<route*>(nullptr), flags, imo);
    }
};

// The result holds the flag bits as well as the offset, which counts units of 8 bytes; mask it
// with IP_OFFMASK before computing a position.
uint16_t off_of(const sent_packet& p) { return ntohs(hdr(p.bytes)->ip_off); }

TEST_F(output_fixture, a_4000_byte_datagram_goes_out_in_three_fragments) {
    ASSERT_EQ(send(datagram(A(10, 0, 0, 9), 3980, 0, {120})), 0);
    ASSERT_EQ(ex->sent.size(), 3u);
    // An MTU of 1500 leaves 1480 payload bytes beside the header, or 185 units of 8. The third
    // fragment starts at unit 370, byte 2960, and carries the last 1020 bytes, 1040 with its
    // header.
    const int want_len[] = {1500, 1500, 1040};
    const uint16_t want_off[] = {0 | IP_MF, 185 | IP_MF, 370};
    std::vector<uint8_t> payload(3980);
    for (int i = 0; i < 3; ++i) {
        const sent_packet& p = ex->sent[size_t(i)];
        ASSERT_EQ(p.bytes.size(), size_t(want_len[i])) << i;
        EXPECT_EQ(ntohs(hdr(p.bytes)->ip_len), want_len[i]) << i;
        EXPECT_EQ(off_of(p), want_off[i]) << i;
        // A sum taken over a header that includes its own correct checksum comes out as 0.
        EXPECT_EQ(in_cksum_buf(p.bytes.data(), 20), 0) << i << ": header checksum";
        EXPECT_EQ(hdr(p.bytes)->ip_id, hdr(ex->sent[0].bytes)->ip_id) << i;
        EXPECT_EQ(hdr(p.bytes)->ip_src.s_addr, A(10, 0, 0, 1)) << i << ": source filled in";
        EXPECT_EQ(p.dst.sin_addr.s_addr, A(10, 0, 0, 9));
        // Each piece is placed by the offset in its own header and not by its order of sending, so
        // a wrong offset spoils the comparison below.
        memcpy(payload.data() + (off_of(p) & IP_OFFMASK) * 8, p.bytes.data() + 20, p.bytes.size() - 20);
    }
    EXPECT_EQ(payload, nettest::pattern(3980, 3));
    EXPECT_EQ(ipstat.ips_fragmented, 1u);
    EXPECT_EQ(ipstat.ips_ofragments, 2u) << "the fragments made beside the datagram itself";
    EXPECT_EQ(ipstat.ips_localout, 1u);
}

TEST_F(output_fixture, dont_fragment_returns_40_and_the_mtu) {
    int mtu = 0;
    // 1481 bytes and the header make 1501, one more than the MTU; the 1480 further down fill it
    // exactly. IP_MTUDISC is what sets DF here.
    EXPECT_EQ(send(datagram(A(10, 0, 0, 9), 1481), IP_MTUDISC | IP_RETURNMTU, nullptr, nullptr, &mtu), EMSGSIZE);
    EXPECT_EQ(mtu, 1500);
    EXPECT_EQ(ipstat.ips_cantfrag, 1u);
    EXPECT_TRUE(ex->sent.empty());
    // One that fits goes out with DF set.
    ASSERT_EQ(send(datagram(A(10, 0, 0, 9), 1480), IP_MTUDISC), 0);
    ASSERT_EQ(ex->sent.size(), 1u);
    EXPECT_EQ(off_of(ex->sent[0]), IP_DF);
    // An MTU below a header and 8 bytes of payload cannot be fragmented at all.
    ex->ifp.if_data.ifi_mtu = 27;
    EXPECT_EQ(send(datagram(A(10, 0, 0, 9), 100)), EMSGSIZE);
}

TEST_F(output_fixture, the_send_queue_takes_all_fragments_or_none) {
    struct queue_case { int queued; int want; size_t sent; };
    // The datagram needs three places. Behind 47 waiting packets they reach 50 and fit, but behind
    // 48 they would make 51, and sending the two that fit would waste them, as the receiver could
    // never complete the datagram.
    const queue_case cases[] = {{50, ENOBUFS, 0}, {48, ENOBUFS, 0}, {47, 0, 3}};
    for (const auto& c : cases) {
        ex->sent.clear();
        // Just the queue's counter is set; no packets are put on it, so it has to go back to 0
        // after the loop.
        ex->ifp.if_snd.ifq_len = c.queued;
        EXPECT_EQ(send(datagram(A(10, 0, 0, 9), 3980)), c.want) << c.queued;
        EXPECT_EQ(ex->sent.size(), c.sent) << c.queued;
    }
    ex->ifp.if_snd.ifq_len = 0;
    // A fragment header that cannot be had stops the datagram: nothing goes out.
    ex->sent.clear();
    // The datagram is built before the failure is armed, so that the allocation that fails is one
    // made inside ip_output.
    mbuf* m = datagram(A(10, 0, 0, 9), 3980);
    nettest::fail_nowait(1);
    EXPECT_EQ(send(m), ENOBUFS);
    EXPECT_TRUE(nettest::failure_injected());
    EXPECT_TRUE(ex->sent.empty());
}

TEST_F(output_fixture, broadcast_rules) {
    EXPECT_EQ(send(datagram(A(10, 0, 0, 255), 100)), EACCES) << "the broadcast option is needed";
    // 1600 bytes would need two fragments, and even with broadcasts allowed the datagram is
    // refused for its size.
    EXPECT_EQ(send(datagram(A(10, 0, 0, 255), 1600), IP_ALLOWBROADCAST), EMSGSIZE) << "never fragmented";
    ASSERT_EQ(send(datagram(A(10, 0, 0, 255), 100), IP_ALLOWBROADCAST), 0);
    ASSERT_EQ(ex->sent.size(), 1u);
    EXPECT_TRUE(ex->sent[0].flags & M_BCAST);
    EXPECT_EQ(send(datagram(A(10, 0, 0, 9), 100, A(224, 0, 0, 5))), EADDRNOTAVAIL) << "a multicast source";

    inet_if* pp = make_inet_if("pp0", IFF_UP | IFF_POINTOPOINT);
    ASSERT_EQ(add_address(pp, A(10, 9, 0, 1), 32, A(10, 9, 0, 2)), 0);
    // The far end of a point-to-point link is an ordinary unicast destination, so the datagram
    // passes without IP_ALLOWBROADCAST.
    EXPECT_EQ(send(datagram(A(10, 9, 0, 2), 100)), 0);
    EXPECT_EQ(pp->sent.size(), 1u);
}

TEST_F(output_fixture, multicast_loop_back_and_time_to_live_zero) {
    loopattach(1);
    ip_moptions imo{};
    imo.imo_multicast_ttl = 0;
    imo.imo_multicast_loop = 1;
    // Naming the interface here picks the way out without a route to the group.
    imo.imo_multicast_ifp = &ex->ifp;
    capture_protocol(IPPROTO_UDP);
    ASSERT_EQ(send(datagram(A(224, 0, 0, 1), 50), 0, &imo), 0);
    EXPECT_TRUE(ex->sent.empty()) << "time to live 0 is never transmitted";
    // The copy went through the loopback queue and IP input, as if received.
    ASSERT_EQ(deliveries().size(), 1u) << "but the member host gets its copy";
    const std::vector<uint8_t>& b = deliveries()[0].bytes;
    // The length is read without ntohs because IP input hands datagrams up in host order; 70 is 20
    // + 50.
    EXPECT_EQ(hdr(b)->ip_len, 70);
    EXPECT_EQ(hdr(b)->ip_src.s_addr, A(10, 0, 0, 1)) << "the source was filled in before the copy";
    EXPECT_EQ(ipstat.ips_badsum, 0u) << "the copy's header checksum was made";
    deliveries().clear();

    // The two settings are now swapped, to show that transmission and the local copy are decided
    // separately.
    imo.imo_multicast_ttl = 1;
    imo.imo_multicast_loop = 0;
    ASSERT_EQ(send(datagram(A(224, 0, 0, 1), 50), 0, &imo), 0);
    EXPECT_EQ(ex->sent.size(), 1u);
    EXPECT_TRUE(ex->sent[0].flags & M_MCAST);
    EXPECT_TRUE(deliveries().empty()) << "loop-back off";

    // The options still name this interface, but one that cannot do multicast is no way out,
    // whatever the time to live.
    if_flags_clear(&ex->ifp, IFF_MULTICAST);
    EXPECT_EQ(send(datagram(A(224, 0, 0, 1), 50), 0, &imo), ENETUNREACH);
}

TEST_F(output_fixture, routes_and_loopback_output_codes) {
    EXPECT_EQ(send(datagram(A(198, 51, 100, 1), 10)), EHOSTUNREACH) << "no route";
    EXPECT_EQ(ipstat.ips_noroute, 1u);
    EXPECT_EQ(send(datagram(A(198, 51, 100, 1), 10), IP_ROUTETOIF), ENETUNREACH) << "not on an attached network";
    ASSERT_EQ(send(datagram(A(10, 0, 0, 7), 10), IP_ROUTETOIF), 0);
    ASSERT_EQ(ex->sent.size(), 1u);
    EXPECT_EQ(hdr(ex->sent[0].bytes)->ip_ttl, 1) << "routing bypassed: one hop only";

    loopattach(1);
    in_aliasreq r{};
    r.ifra_addr = sa_in(A(127, 0, 0, 1));
    r.ifra_mask = sa_in(0);
    in_len2mask(&r.ifra_mask.sin_addr, 8);
    ASSERT_EQ(in_control(nullptr, SIOCAIFADDR, &r, &loif[0], curproc), 0);
    struct reject_case { const char* name; int flags; int want; };
    // A rejected host route and a rejected network route give different errors, while a blackhole
    // drops the datagram and reports success, so the sender learns nothing.
    const reject_case cases[] = {
        {"reject host route", RTF_REJECT | RTF_HOST, EHOSTUNREACH},
        {"reject network route", RTF_REJECT, ENETUNREACH},
        {"blackhole", RTF_BLACKHOLE | RTF_HOST, 0},
    };
    sockaddr_in gw = sa_in(A(127, 0, 0, 1));
    for (const auto& c : cases) {
        sockaddr_in d = sa_in(A(203, 0, 113, 0));
        sockaddr_in m = sa_in(0);
        in_len2mask(&m.sin_addr, 24);
        // A host route is entered without a mask and a network route with its /24.
        ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, sintosa(&d), sintosa(&gw), (c.flags & RTF_HOST) ? nullptr : sintosa(&m),
                                  RTF_UP | RTF_STATIC | c.flags, nullptr), 0) << c.name;
        EXPECT_EQ(send(datagram(A(203, 0, 113, 0), 10)), c.want) << c.name;
        // The route is removed with the same key and mask it was added with, since the next case
        // installs the same destination again.
        ASSERT_EQ(rtrequest_addrs(RTM_DELETE_REQ, sintosa(&d), sintosa(&gw), (c.flags & RTF_HOST) ? nullptr : sintosa(&m),
                                  0, nullptr), 0) << c.name;
    }
    capture_protocol(IPPROTO_UDP);
    EXPECT_TRUE(deliveries().empty());
    ASSERT_EQ(send(datagram(A(127, 0, 0, 1), 10)), 0);
    EXPECT_EQ(deliveries().size(), 1u) << "to this host through the loopback";
    // The guard is held to the end of the test, so the loopback's addresses are purged at the
    // network level before the fixture is torn down.
    spl_guard s(IPL_SOFTNET);
    in_purgeif(&loif[0]);
}

TEST_F(output_fixture, options_go_in_and_only_copied_ones_into_fragments) {
    // A loose route to 10.0.0.9 by way of 192.0.2.5, and a record route.
    const uint8_t opts[] = {IPOPT_NOP, IPOPT_LSRR, 11, 4, 10, 0, 0, 9, 192, 0, 2, 5,
                            IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_EOL};
    mbuf* stored = nullptr;
    mbuf* v = nettest::option_value(opts, sizeof opts);
    ASSERT_EQ(ip_pcbopts(&stored, v), 0);
    ASSERT_NE(stored, nullptr);
    // The 20 bytes given lose the 4 of the first hop, which shortens the source route from 11 to
    // 7. The 16 that remain follow a separate word that holds this hop.
    EXPECT_EQ(stored->m_len, 4 + 16);
    EXPECT_EQ(std::vector<uint8_t>(mtod<uint8_t>(stored), mtod<uint8_t>(stored) + 4),
              (std::vector<uint8_t>{10, 0, 0, 9})) << "the first hop in front";

    // The datagram is addressed to the final destination; ip_output swaps in the first hop from
    // the stored word.
    ASSERT_EQ(send(datagram(A(192, 0, 2, 5), 2000), 0, nullptr, stored), 0);
    ASSERT_EQ(ex->sent.size(), 2u);
    const std::vector<uint8_t>& first = ex->sent[0].bytes;
    EXPECT_EQ(ip_hlen(hdr(first)), 36);
    EXPECT_EQ(hdr(first)->ip_dst.s_addr, A(10, 0, 0, 9)) << "sent to the first hop";
    // The no-operation is byte 20, so the source route starts at 21 and, being 7 bytes long, puts
    // the record route at 28.
    EXPECT_EQ(first[21], IPOPT_LSRR);
    EXPECT_EQ(first[28], IPOPT_RR);
    const std::vector<uint8_t>& second = ex->sent[1].bytes;
    // The second header has 20 bytes, 1 for the no-operation and 7 for the source route. Offsets
    // and lengths must be worked out for this shorter header, and the sum of both payloads below
    // checks that.
    EXPECT_EQ(ip_hlen(hdr(second)), 28) << "the no-operation and the source route, not the record route";
    EXPECT_EQ(second[20], IPOPT_NOP);
    EXPECT_EQ(second[21], IPOPT_LSRR);
    EXPECT_EQ(in_cksum_buf(second.data(), 28), 0);
    EXPECT_EQ(ntohs(hdr(first)->ip_len) - 36 + ntohs(hdr(second)->ip_len) - 28, 2000);
    // The stored options outlive the send, as a socket uses them again for its next datagram, so
    // they are freed here.
    m_freem(stored);

    struct bad_case { const char* name; std::vector<uint8_t> o; };
    // The 6-byte source route has room for just 3 address bytes, less than one hop. In the last
    // case the record route starts at byte 1 and claims 7 of the 3 bytes left.
    const bad_case bad[] = {
        {"not a multiple of 4", {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP}},
        {"length 0", {IPOPT_RR, 0, 4, 0}},
        {"source route too short", {IPOPT_SSRR, 6, 4, 1, 2, 3, 0, 0}},
        {"length beyond the options", {IPOPT_NOP, IPOPT_RR, 7, 4}},
    };
    for (const auto& c : bad) {
        mbuf* s = nullptr;
        EXPECT_EQ(ip_pcbopts(&s, nettest::option_value(c.o.data(), int(c.o.size()))), EINVAL) << c.name;
        // A refused set leaves the stored pointer null, so there is nothing to free.
        EXPECT_EQ(s, nullptr) << c.name;
    }
}

TEST_F(output_fixture, option_copy_stops_at_a_length_below_two) {
    // A raw header: a no-operation, a source route of length 0, then a valid one behind it.
    alignas(4) uint8_t in[40] = {};
    alignas(4) uint8_t out[60] = {};
    auto* ip = reinterpret_cast<ip_header*>(in);
    // The header length of 32 gives the copy 12 option bytes to walk, the size of both arrays
    // below.
    ip->ip_vhl = ip_make_vhl(32);
    const uint8_t opts[] = {IPOPT_NOP, IPOPT_LSRR, 0, 4, IPOPT_LSRR, 7, 4, 1, 2, 3, 4, 0};
    memcpy(in + 20, opts, sizeof opts);
    // A length of 0 would never move the walk forward, so the copy ends there, although a valid
    // route follows. The one byte copied is rounded up to 4 with end-of-list bytes.
    EXPECT_EQ(ip_optcopy(ip, reinterpret_cast<ip_header*>(out)), 4);
    EXPECT_EQ(out[20], IPOPT_NOP);
    EXPECT_EQ(out[21], IPOPT_EOL);
    // An over-long length is clamped to what is left.
    const uint8_t longer[] = {IPOPT_LSRR, 40, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    memcpy(in + 20, longer, sizeof longer);
    // The claimed 40 bytes are cut to the 12 that the header holds, so nothing behind it is read.
    EXPECT_EQ(ip_optcopy(ip, reinterpret_cast<ip_header*>(out)), 12);
}

// Adds a socket with its own protocol control block and table to the output tests, and drives
// ip_ctloutput the way a set or get call would.
class sockopt_fixture : public output_fixture {
protected:
    void SetUp() override {
        output_fixture::SetUp();
        in_pcbinit(&table, 1, 1);
        so = std::make_unique<socket>();
        ASSERT_EQ(in_pcballoc(so.get(), &table), 0);
        inp = sotoinpcb(so.get());
    }
    void TearDown() override {
        // A test may have detached the block already. Otherwise it goes first, because it is still
        // linked into the hash tables and its memberships refer to an interface that the base
        // fixture takes down last.
        if (so->so_pcb != nullptr) in_pcbdetach(inp);
        hashfree(table.inpt_bindhashtbl, M_PCB);
        hashfree(table.inpt_connecthashtbl, M_PCB);
        output_fixture::TearDown();
    }
    // The value travels in an mbuf that ip_ctloutput takes over, so it is not freed here even when
    // the call fails.
    int set(int name, const void* v, int len) {
        mbuf* m = nettest::option_value(v, len);
        return ip_ctloutput(PRCO_SETOPT, so.get(), IPPROTO_IP, name, &m);
    }
    // The option length is the size of the argument's type, so passing a uint8_t instead of an int
    // is itself a test of the length check.
    template <class T>
    int set(int name, T v) { return set(name, &v, sizeof v); }
    // The mbuf made by a get belongs to the caller. It stays null when there is none, and the
    // result is then empty.
    std::vector<uint8_t> get(int name, int* error) {
        mbuf* m = nullptr;
        *error = ip_ctloutput(PRCO_GETOPT, so.get(), IPPROTO_IP, name, &m);
        std::vector<uint8_t> b = m != nullptr ? nettest::chain_bytes(m) : std::vector<uint8_t>{};
        m_freem(m);
        return b;
    }
    int get_int(int name) {
        int error = 0;
        std::vector<uint8_t> b = get(name, &error);
        EXPECT_EQ(error, 0);
        int v = 0;
        // A value that is not 4 bytes long reads as 0.
        if (b.size() == 4) memcpy(&v, b.data(), 4);
        return v;
    }
    inpcbtable table{};
    std::unique_ptr<socket> so;
    inpcb* inp = nullptr;
};

TEST_F(sockopt_fixture, integer_options) {
    EXPECT_EQ(set(IP_PORTRANGE, 1), 0);
    EXPECT_EQ(get_int(IP_PORTRANGE), 0) << "the high range reads back as the default";
    EXPECT_EQ(set(IP_PORTRANGE, 2), 0);
    EXPECT_EQ(get_int(IP_PORTRANGE), 2);
    // Range 2 is kept as a flag in the control block, not as the number that was set.
    EXPECT_TRUE(inp->inp_flags & INP_LOWPORT);
    EXPECT_EQ(set(IP_PORTRANGE, 3), EINVAL);
    EXPECT_EQ(set(IP_TTL, 9), 0);
    EXPECT_EQ(inp->inp_ip.ip_ttl, 9);
    // The value 9 was accepted just above as an int; here one byte arrives, and the size alone
    // gets it refused.
    EXPECT_EQ(set(IP_TTL, uint8_t(9)), EINVAL) << "ints are 4 bytes";
    EXPECT_EQ(set(IP_RECVDSTADDR, 1), 0);
    EXPECT_EQ(get_int(IP_RECVDSTADDR), 1);
    EXPECT_EQ(set(IP_RETOPTS, 1), ENOPROTOOPT);
    EXPECT_EQ(get_int(IP_ERRORMTU), -1);
    mbuf* m = nettest::option_value(1);
    // Level 6 is not IPPROTO_IP, so the valid name IP_TTL does not help.
    EXPECT_EQ(ip_ctloutput(PRCO_SETOPT, so.get(), 6, IP_TTL, &m), EINVAL) << "another level";
    int error = 0;
    (void)get(IP_ADD_MEMBERSHIP, &error);
    EXPECT_EQ(error, EOPNOTSUPP);

    EXPECT_TRUE(get(IP_OPTIONS, &error).empty()) << "no options: an empty value";
    const uint8_t rr[] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_EOL};
    ASSERT_EQ(set(IP_OPTIONS, rr, sizeof rr), 0);
    // Without a source route there is no first hop, and the word in front of the stored options is
    // zero.
    std::vector<uint8_t> want{0, 0, 0, 0};
    want.insert(want.end(), rr, rr + sizeof rr);
    EXPECT_EQ(get(IP_OPTIONS, &error), want) << "the stored form, first-hop word in front";
    EXPECT_EQ(get(IP_RETOPTS, &error), want);
    // The stored form is 12 bytes long, but the first-hop word never goes into the header, so only
    // 8 count.
    EXPECT_EQ(ip_optlen(inp), 8);
    // Setting an empty value is how a socket drops its options.
    ASSERT_EQ(set(IP_OPTIONS, nullptr, 0), 0);
    EXPECT_EQ(inp->inp_options, nullptr);
    EXPECT_EQ(ip_optlen(inp), 0);
}

TEST_F(sockopt_fixture, multicast_options_and_memberships) {
    // An address of the form 0.0.0.n names the interface with index n, and the get below returns
    // it in that same form.
    EXPECT_EQ(set(IP_MULTICAST_IF, in_addr{htonl(ex->ifp.if_index)}), 0) << "an interface by index";
    ASSERT_NE(inp->inp_moptions, nullptr);
    EXPECT_EQ(inp->inp_moptions->imo_multicast_ifp, &ex->ifp);
    int error = 0;
    EXPECT_EQ(get(IP_MULTICAST_IF, &error), std::vector<uint8_t>({0, 0, 0, uint8_t(ex->ifp.if_index)}));
    EXPECT_EQ(set(IP_MULTICAST_IF, in_addr{htonl(200)}), EADDRNOTAVAIL);
    // Address 0 goes back to the default interface. No other setting differs from its default, so
    // the whole block of multicast options is given up.
    EXPECT_EQ(set(IP_MULTICAST_IF, in_addr{0}), 0);
    EXPECT_EQ(inp->inp_moptions, nullptr) << "back at the defaults: freed";
    EXPECT_EQ(set(IP_MULTICAST_LOOP, uint8_t(2)), EINVAL);

    for (int i = 0; i < IP_MAX_MEMBERSHIPS; ++i) {
        ip_mreq r{{A(239, 0, 0, uint8_t(i + 1))}, {A(10, 0, 0, 1)}};
        ASSERT_EQ(set(IP_ADD_MEMBERSHIP, r), 0) << i;
    }
    ip_mreq again{{A(239, 0, 0, 1)}, {A(10, 0, 0, 1)}};
    // The table is full at this point, yet a repeated group is reported as such: duplicates are
    // looked for before the count is checked.
    EXPECT_EQ(set(IP_ADD_MEMBERSHIP, again), EADDRINUSE);
    ip_mreq one_more{{A(239, 0, 0, 99)}, {A(10, 0, 0, 1)}};
    EXPECT_EQ(set(IP_ADD_MEMBERSHIP, one_more), ETOOMANYREFS);
    ip_mreq unicast{{A(10, 0, 0, 5)}, {A(10, 0, 0, 1)}};
    // The group was never joined, so dropping it fails even with the interface left at 0.
    ip_mreq no_route{{A(239, 0, 0, 98)}, {0}};
    EXPECT_EQ(set(IP_DROP_MEMBERSHIP, no_route), EADDRNOTAVAIL);
    EXPECT_EQ(set(IP_ADD_MEMBERSHIP, unicast), EINVAL);
    EXPECT_NE(in_lookup_multi(A(239, 0, 0, 7), &ex->ifp), nullptr);
    ip_mreq drop{{A(239, 0, 0, 7)}, {0}};
    EXPECT_EQ(set(IP_DROP_MEMBERSHIP, drop), 0);
    EXPECT_EQ(in_lookup_multi(A(239, 0, 0, 7), &ex->ifp), nullptr);
    EXPECT_EQ(set(IP_DROP_MEMBERSHIP, drop), EADDRNOTAVAIL);
    EXPECT_EQ(inp->inp_moptions->imo_num_memberships, IP_MAX_MEMBERSHIPS - 1);
    // Detach leaves the rest (checked by the fixture's leak check).
}
}  // namespace

namespace {
// The one's-complement sum (not complemented) of a UDP segment's pseudo-header.
uint16_t pseudo_sum(uint32_t src, uint32_t dst, uint32_t len) {
    in_cksum_acc acc{};
    in_cksum_add_pseudo(&acc, src, dst, IPPROTO_UDP, len);
    // in_cksum_fold returns the complement, so it is inverted again here. A transport puts this
    // plain sum into the checksum field when the rest is left to be added later.
    return static_cast<uint16_t>(~in_cksum_fold(&acc));
}
// Whether a sent UDP datagram's checksum is right: the sum over pseudo-header and segment.
uint16_t udp_check(const std::vector<uint8_t>& b) {
    const ip_header* ip = hdr(b);
    // The segment is taken to start at byte 20, so the datagram must not carry IP options. Since
    // the checksum field is summed too, a correct datagram gives 0.
    const uint32_t len = static_cast<uint32_t>(b.size()) - 20;
    in_cksum_acc acc{};
    in_cksum_add_pseudo(&acc, ip->ip_src.s_addr, ip->ip_dst.s_addr, IPPROTO_UDP, len);
    in_cksum_add(&acc, b.data() + 20, len);
    return in_cksum_fold(&acc);
}

TEST_F(output_fixture, deferred_udp_checksums_are_finished_in_software) {
    // adjust lands in the first two data bytes, which lets a caller steer the sum; data must
    // therefore be at least 2.
    auto udp = [](int data, uint16_t adjust) {
        mbuf* m = output_fixture::datagram(A(10, 0, 0, 9), 8 + data, A(10, 0, 0, 1));
        auto* p = mtod<uint8_t>(m) + 20;
        const uint16_t ulen = htons(static_cast<uint16_t>(8 + data));
        memcpy(p + 4, &ulen, 2);
        memcpy(p + 8, &adjust, 2);
        const uint16_t ps = pseudo_sum(A(10, 0, 0, 1), A(10, 0, 0, 9), static_cast<uint32_t>(8 + data));
        memcpy(p + 6, &ps, 2);
        m->m_pkthdr.csum_flags = M_CSUM_UDPv4;
        // csum_data is the offset of the checksum field within the UDP header. The finished
        // checksum is written there, over the pseudo-header sum stored above.
        m->m_pkthdr.csum_data = 6;
        return m;
    };
    // The interface does no checksums: IP does it before the hand-off.
    ASSERT_EQ(send(udp(100, 0)), 0);
    ASSERT_EQ(ex->sent.size(), 1u);
    EXPECT_EQ(udp_check(ex->sent[0].bytes), 0);
    EXPECT_EQ(ex->sent[0].csum_flags, 0u) << "nothing left for the interface";

    // An interface that does them gets the request instead.
    ex->ifp.if_csum_flags_tx = M_CSUM_UDPv4 | M_CSUM_IPv4;
    ASSERT_EQ(send(udp(100, 0)), 0);
    // The datagram asked for the UDP checksum alone; IP adds the request for its own header
    // checksum when the interface can do it.
    EXPECT_EQ(ex->sent[1].csum_flags, M_CSUM_UDPv4 | M_CSUM_IPv4);
    // ... except for fragments, which are finished here.
    ASSERT_EQ(send(udp(3000, 0)), 0);
    // 3008 bytes split into 1480, 1480 and 48, and these three follow the two datagrams sent
    // earlier.
    ASSERT_EQ(ex->sent.size(), 5u);
    std::vector<uint8_t> whole(ex->sent[2].bytes);
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(ex->sent[i].csum_flags & M_CSUM_UDPv4, 0u) << i;
        // The first fragment keeps its IP header and the others lose theirs, which rebuilds the
        // datagram in the form udp_check takes. The checksum covers the whole segment, so no
        // single fragment could be checked.
        if (i > 2) whole.insert(whole.end(), ex->sent[i].bytes.begin() + 20, ex->sent[i].bytes.end());
    }
    EXPECT_EQ(udp_check(whole), 0);
    ex->ifp.if_csum_flags_tx = 0;

    // A datagram whose checksum comes out 0 is sent with 0xffff, which means the same.
    mbuf* probe = udp(10, 0);
    in_cksum_acc acc{};
    acc.ica_sum = 0;
    std::vector<uint8_t> pb = nettest::chain_bytes(probe);
    m_freem(probe);
    // The length is 8 + 10 = 18, the same number that stands in the UDP length field.
    in_cksum_add_pseudo(&acc, A(10, 0, 0, 1), A(10, 0, 0, 9), IPPROTO_UDP, 18);
    std::vector<uint8_t> seg(pb.begin() + 20, pb.end());
    seg[6] = seg[7] = 0;                   // the field as the receiver sums it, empty
    in_cksum_add(&acc, seg.data(), static_cast<uint32_t>(seg.size()));
    const uint16_t sum = static_cast<uint16_t>(~in_cksum_fold(&acc));
    // With the data word at 0 the sum is s. Storing its complement in that word brings the sum to
    // 0xffff, and the complement of that is the 0 wanted here.
    ASSERT_EQ(send(udp(10, static_cast<uint16_t>(~sum))), 0);
    uint16_t field;
    memcpy(&field, ex->sent.back().bytes.data() + 26, 2);
    // In UDP over IPv4 a field of 0 says that no checksum was made, so a computed 0 must never go
    // out as it is.
    EXPECT_EQ(field, 0xffff);
}
}  // namespace

namespace {
TEST_F(output_fixture, random_raw_headers_fragment_safely) {
    // The fixed seed gives the same rounds on every run, so the round number printed by a failure
    // is enough to find the case again.
    std::mt19937 rng(99);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    const uint8_t types[] = {IPOPT_RR, IPOPT_TS, IPOPT_LSRR, IPOPT_SSRR, IPOPT_NOP, IPOPT_EOL, 0x95};
    for (int round = 0; round < 1500; ++round) {
        dgram d;
        d.src = A(10, 0, 0, 1);
        d.dst = A(10, 0, 0, 9);
        // The option area has 0 to 40 bytes in steps of 4, the most a header can hold. About half
        // the bytes are option types and the rest mostly small numbers, so that lengths and
        // pointers often come close to valid ones.
        for (int i = 4 * pick(11); i > 0; --i)
            d.options.push_back(pick(2) ? types[pick(7)] : static_cast<uint8_t>(pick(3) ? pick(12) : pick(256)));
        d.payload = nettest::pattern(pick(4000), static_cast<uint8_t>(round));
        mbuf* m = build(d, nullptr, {pick(2) ? 20 : 60});
        auto* ip = mtod<ip_header>(m);
        ip->ip_len = ntohs(ip->ip_len);
        ip->ip_off = static_cast<uint16_t>(pick(4) == 0 ? IP_DF : 0);
        // The header length is noted before the send, because the mbuf belongs to ip_output
        // afterwards.
        const int hlen = ip_hlen(ip);
        // Size and DF alone decide the result; garbage in the options must not turn into an error.
        const int want = ip->ip_len <= 1500 ? 0 : (ip->ip_off & IP_DF) ? EMSGSIZE : 0;
        ex->sent.clear();
        EXPECT_EQ(send(m, IP_RAWOUTPUT), want) << round;
        int payload = 0;
        for (const sent_packet& p : ex->sent) {
            const int h = ip_hlen(hdr(p.bytes));
            // Later fragments may have a shorter header than the original, as not all options are
            // copied, but never a longer one.
            ASSERT_TRUE(h >= 20 && h <= hlen && h % 4 == 0) << round;
            ASSERT_LE(p.bytes.size(), 1500u) << round;
            EXPECT_EQ(in_cksum_buf(p.bytes.data(), static_cast<uint32_t>(h)), 0) << round;
            payload += static_cast<int>(p.bytes.size()) - h;
        }
        // With the headers taken off, the fragments have to add up to the payload exactly, so no
        // byte is lost or sent twice unnoticed by the total.
        if (want == 0) {
            EXPECT_EQ(payload, static_cast<int>(d.payload.size())) << round;
        }
    }
}
}  // namespace
