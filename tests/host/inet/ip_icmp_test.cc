// ICMP: echo and timestamp answers and their source addresses, the rules that keep error
// reports from being sent, the quote and its bounds, the rate limit, input validation,
// redirects and path-MTU discovery in host routes.
#include "tests/host/inet/inet_fixture.h"

#include "inet/in_cksum.h"
#include "inet/ip_icmp.h"

using namespace inettest;

namespace {
// An ICMP message with its checksum: header (type, code, the type-dependent word as bytes)
// and data.
std::vector<uint8_t> icmp_msg(uint8_t type, uint8_t code, std::vector<uint8_t> data,
                              uint32_t word = 0) {
    // The vector starts zeroed, so the checksum field holds 0 while the sum is taken. It must be
    // filled in last, because any byte changed afterwards makes the message fail input validation.
    std::vector<uint8_t> b(8);
    b[0] = type;
    b[1] = code;
    // The word is copied as it lies in memory, without a swap, so an address passed here must
    // already be in network order, as A() gives it.
    memcpy(b.data() + 4, &word, 4);
    b.insert(b.end(), data.begin(), data.end());
    const uint16_t sum = in_cksum_buf(b.data(), static_cast<uint32_t>(b.size()));
    memcpy(b.data() + 2, &sum, 2);
    return b;
}
// Steps over the IP header by its own length field, so it also works on answers that carry
// options. The pointer aims into b and dies with it.
const icmp* icmp_of(const std::vector<uint8_t>& b) {
    return reinterpret_cast<const icmp*>(b.data() + ip_hlen(hdr(b)));
}

class icmp_fixture : public one_if_fixture {
protected:
    void SetUp() override {
        one_if_fixture::SetUp();
        // Anything sent during the base set-up is forgotten, so a test can count packets from
        // zero.
        ex->sent.clear();
    }
    // A datagram from 10.0.0.2 to us carrying this ICMP message.
    void receive(const std::vector<uint8_t>& msg, uint32_t dst = A(10, 0, 0, 1),
                 std::vector<uint8_t> options = {}) {
        dgram d;
        d.p = IPPROTO_ICMP;
        d.dst = dst;
        d.payload = msg;
        d.options = std::move(options);
        inject(build(d, &ex->ifp));
    }
    // icmp_error about the datagram d, with these mbuf flags.
    void report(const dgram& d, int type, int code, uint16_t mflags = 0, ifnet* destifp = nullptr,
                const std::vector<int>& lens = {}) {
        mbuf* m = build(d, &ex->ifp, lens);
        // The flags are or-ed in, since build has already set flags of its own on the packet.
        m->m_flags |= mflags;
        auto* ip = mtod<ip_header>(m);
        // build writes the header as it looks on the wire, while icmp_error expects length and
        // offset in host order and swaps them back for the quote.
        ip->ip_len = ntohs(ip->ip_len);    // as IP input leaves them
        ip->ip_off = ntohs(ip->ip_off);
        spl_guard s(IPL_SOFTNET);
        // The mbuf is not freed here: icmp_error consumes it whether or not a report goes out.
        icmp_error(m, type, code, 0, destifp);
    }
    // A default route through 10.0.0.254.
    void default_route() {
        // Destination 0 under mask 0 matches whatever no more specific route covers. A failed
        // assertion leaves only this helper, not the calling test.
        sockaddr_in any = sa_in(0), gw = sa_in(A(10, 0, 0, 254)), mask = sa_in(0);
        ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, sintosa(&any), sintosa(&gw), sintosa(&mask),
                                  RTF_GATEWAY | RTF_STATIC, nullptr), 0);
    }
};

TEST_F(icmp_fixture, echo_is_answered_from_the_address_asked) {
    struct echo_case { const char* name; uint32_t dst; };
    const echo_case cases[] = {
        {"our address", A(10, 0, 0, 1)},
        {"the subnet broadcast", A(10, 0, 0, 255)},
    };
    for (const auto& c : cases) {
        ex->sent.clear();
        receive(icmp_msg(ICMP_ECHO, 0, nettest::pattern(56), 0x01000700), c.dst);
        ASSERT_EQ(ex->sent.size(), 1u) << c.name;
        const std::vector<uint8_t>& b = ex->sent[0].bytes;
        EXPECT_EQ(hdr(b)->ip_src.s_addr, A(10, 0, 0, 1)) << c.name;
        EXPECT_EQ(hdr(b)->ip_dst.s_addr, A(10, 0, 0, 2)) << c.name;
        // The reply starts with a fresh time to live and does not inherit what was left in the
        // request.
        EXPECT_EQ(hdr(b)->ip_ttl, MAXTTL) << c.name;
        EXPECT_EQ(icmp_of(b)->icmp_type, ICMP_ECHOREPLY) << c.name;
        EXPECT_EQ(icmp_of(b)->icmp_hun.ih_void, 0x01000700u) << c.name << ": identifier and sequence";
        // Summing a message together with its correct checksum gives 0. The 20 assumes an IP
        // header without options, and the echoed data then starts at 20 + 8 = 28.
        EXPECT_EQ(in_cksum_buf(b.data() + 20, static_cast<uint32_t>(b.size() - 20)), 0) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 28, b.end()), nettest::pattern(56)) << c.name;
    }
    // The statistics are not reset between the two cases, so each counter ends at 2.
    EXPECT_EQ(icmpstat.icps_inhist[ICMP_ECHO], 2u);
    EXPECT_EQ(icmpstat.icps_outhist[ICMP_ECHOREPLY], 2u);
    EXPECT_EQ(icmpstat.icps_reflect, 2u);
}

TEST_F(icmp_fixture, an_echo_with_record_route_is_answered_with_the_option_copied) {
    // Record route with room for two addresses, then end of list.
    const std::vector<uint8_t> rr = {IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, IPOPT_EOL};
    // The option is 3 bytes of type, length and pointer plus two 4-byte slots, 11 in all. Pointer
    // 4 names the first free slot, and the end-of-list byte pads the options to 12.
    receive(icmp_msg(ICMP_ECHO, 0, nettest::pattern(8)), A(10, 0, 0, 1), rr);
    ASSERT_EQ(ex->sent.size(), 1u);
    const std::vector<uint8_t>& b = ex->sent[0].bytes;
    // 20 bytes of fixed header and 12 of options make 32. Checking this first keeps the reads at
    // b[20] and b[21] inside the options.
    ASSERT_GE(ip_hlen(hdr(b)), 32);
    EXPECT_EQ(b[20], IPOPT_RR);
    // Recording an address fills a slot and moves the pointer, but the option's length stays the
    // same.
    EXPECT_EQ(b[21], 11);
    EXPECT_EQ(icmp_of(b)->icmp_type, ICMP_ECHOREPLY);
    EXPECT_EQ(ntohs(hdr(b)->ip_len), b.size());
}

// Three requests separate the two conditions: a well-formed one with the switch off, a short one
// with it on, and a well-formed one with it on.
TEST_F(icmp_fixture, address_mask_requests_only_when_enabled) {
    receive(icmp_msg(ICMP_MASKREQ, 0, {0, 0, 0, 0}));
    EXPECT_TRUE(ex->sent.empty()) << "off by default";
    icmp_maskrepl = 1;
    // 8 header bytes and 2 of data make 10, too few to hold the mask field.
    receive(icmp_msg(ICMP_MASKREQ, 0, {0, 0}));
    EXPECT_TRUE(ex->sent.empty()) << "shorter than 12 bytes";
    EXPECT_EQ(icmpstat.icps_badlen, 1u);
    receive(icmp_msg(ICMP_MASKREQ, 0, {0, 0, 0, 0}));
    ASSERT_EQ(ex->sent.size(), 1u);
    const std::vector<uint8_t>& b = ex->sent[0].bytes;
    EXPECT_EQ(icmp_of(b)->icmp_type, ICMP_MASKREPLY);
    uint32_t mask;
    // The mask follows 20 bytes of IP header and 8 of ICMP header. It is that of the receiving
    // interface's /24 network.
    memcpy(&mask, b.data() + 28, 4);
    EXPECT_EQ(mask, A(255, 255, 255, 0));
    EXPECT_EQ(in_cksum_buf(b.data() + 20, static_cast<uint32_t>(b.size() - 20)), 0);
}

TEST_F(icmp_fixture, an_echo_along_a_loose_source_route_is_answered_back_along_it) {
    // The route ran out here, having passed 10.0.0.9: the answer goes back through it.
    const std::vector<uint8_t> lsrr = {IPOPT_NOP, IPOPT_LSRR, 7, 8, 10, 0, 0, 9};
    // The option length 7 covers 3 bytes of preamble and one address. Pointer 8 lies past that
    // length, which marks the route as used up, so the datagram is for us. The leading no-op
    // aligns the options to 8 bytes.
    receive(icmp_msg(ICMP_ECHO, 0, nettest::pattern(8)), A(10, 0, 0, 1), lsrr);
    ASSERT_EQ(ex->sent.size(), 1u);
    const std::vector<uint8_t>& b = ex->sent[0].bytes;
    EXPECT_EQ(hdr(b)->ip_dst.s_addr, A(10, 0, 0, 9)) << "first hop of the reversed route";
    ASSERT_GT(ip_hlen(hdr(b)), 20);
    bool lsrr_seen = false;
    // A no-op is a single byte, while other options give their length in the second byte. End of
    // list has no length, so the body must test for it before the step expression runs.
    for (int o = 20; o < ip_hlen(hdr(b)); o += b[static_cast<size_t>(o)] == IPOPT_NOP ? 1 : b[static_cast<size_t>(o) + 1]) {
        if (b[static_cast<size_t>(o)] == IPOPT_EOL) break;
        if (b[static_cast<size_t>(o)] == IPOPT_LSRR) {
            lsrr_seen = true;
            uint32_t last;
            // The last address fills the final 4 bytes of the option. For an option at 21 with
            // length 7 that is 21 + 7 - 4 = 24.
            memcpy(&last, &b[static_cast<size_t>(o) + b[static_cast<size_t>(o) + 1] - 4], 4);
            EXPECT_EQ(last, A(10, 0, 0, 2)) << "ending at the sender";
            break;
        }
    }
    EXPECT_TRUE(lsrr_seen);
    EXPECT_EQ(icmp_of(b)->icmp_type, ICMP_ECHOREPLY);
}

TEST_F(icmp_fixture, errors_are_not_sent_about_errors_fragments_or_broadcasts) {
    // Each row is one datagram to report about. off takes the wire field's form: flags plus an
    // offset in units of 8 bytes, so 185 stands for byte 1480.
    struct rule_case {
        const char* name;
        uint8_t p;
        std::vector<uint8_t> payload;
        uint16_t off;
        uint16_t mflags;
        bool sent;
        uint64_t oldicmp;
        // With {20, 4} the quoted ICMP type lies in the second mbuf, so a check that looked only
        // at the first would take the unreachable for something harmless. {21} cuts right after
        // the type byte.
        std::vector<int> lens = {};        // the chain's mbuf lengths
    };
    const rule_case cases[] = {
        {"a UDP datagram", IPPROTO_UDP, nettest::pattern(16), 0, 0, true, 0},
        {"an ICMP echo reply", IPPROTO_ICMP, icmp_msg(ICMP_ECHOREPLY, 0, {}), 0, 0, true, 0},
        {"an ICMP unreachable", IPPROTO_ICMP, icmp_msg(ICMP_UNREACH, 1, nettest::pattern(28)), 0, 0, false, 1},
        {"an ICMP unreachable split behind its IP header", IPPROTO_ICMP,
         icmp_msg(ICMP_UNREACH, 1, nettest::pattern(28)), 0, 0, false, 1, {20, 4}},
        {"an echo request split inside its ICMP header", IPPROTO_ICMP, icmp_msg(ICMP_ECHO, 0, {}), 0, 0, true, 0,
         {21}},
        {"a first fragment", IPPROTO_UDP, nettest::pattern(16), IP_MF, 0, true, 0},
        {"a later fragment", IPPROTO_UDP, nettest::pattern(16), 185, 0, false, 0},
        {"a link-level broadcast", IPPROTO_UDP, nettest::pattern(16), 0, M_BCAST, false, 0},
        {"a link-level multicast", IPPROTO_UDP, nettest::pattern(16), 0, M_MCAST, false, 0},
    };
    for (const auto& c : cases) {
        ex->sent.clear();
        icmpstat = {};
        dgram d;
        d.p = c.p;
        d.payload = c.payload;
        d.off = c.off;
        report(d, ICMP_UNREACH, ICMP_UNREACH_PORT, c.mflags, nullptr, c.lens);
        EXPECT_EQ(ex->sent.size(), c.sent ? 1u : 0u) << c.name;
        // Each call is counted as an error, including those that send nothing. Only the refusal to
        // report about an ICMP error also raises icps_oldicmp.
        EXPECT_EQ(icmpstat.icps_error, 1u) << c.name;
        EXPECT_EQ(icmpstat.icps_oldicmp, c.oldicmp) << c.name;
    }
    // Suppressed reports have to release their datagram as well, so after all rows no mbuf of
    // theirs may be left.
    EXPECT_EQ(nettest::live_count(), 1u) << "only the all-hosts membership";
}

TEST_F(icmp_fixture, an_error_quotes_the_header_and_eight_bytes_in_network_order) {
    dgram d;
    d.payload = nettest::pattern(100);
    // A nonzero offset field makes a forgotten byte swap in the quote visible.
    d.off = IP_DF;
    // The expected quote is taken from separately built wire bytes, since report changes the
    // header fields in its own copy.
    const std::vector<uint8_t> original = dgram_bytes(d);
    // The interface passed last supplies the next-hop MTU in the message, here the 1500 of ex.
    report(d, ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 0, &ex->ifp);
    ASSERT_EQ(ex->sent.size(), 1u);
    const std::vector<uint8_t>& b = ex->sent[0].bytes;
    // Only 8 of the 100 data bytes are quoted: 20 + 8 + 20 + 8 = 56.
    ASSERT_EQ(b.size(), 20u + 8 + 20 + 8);
    EXPECT_EQ(hdr(b)->ip_dst.s_addr, A(10, 0, 0, 2));
    EXPECT_EQ(hdr(b)->ip_src.s_addr, A(10, 0, 0, 1));
    EXPECT_EQ(icmp_of(b)->icmp_type, ICMP_UNREACH);
    EXPECT_EQ(icmp_of(b)->icmp_code, ICMP_UNREACH_NEEDFRAG);
    EXPECT_EQ(ntohs(icmp_of(b)->icmp_hun.ih_pmtu.ipm_nextmtu), 1500);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 28, b.end()),
              std::vector<uint8_t>(original.begin(), original.begin() + 28));
    EXPECT_EQ(in_cksum_buf(b.data() + 20, static_cast<uint32_t>(b.size() - 20)), 0);
    EXPECT_EQ(icmpstat.icps_outhist[ICMP_UNREACH], 1u);

    // A parameter problem carries the pointer and code 0.
    ex->sent.clear();
    // For this type the code argument 9 is not a code but the offset of the offending byte, and it
    // travels in the header's pointer field.
    report(d, ICMP_PARAMPROB, 9);
    ASSERT_EQ(ex->sent.size(), 1u);
    EXPECT_EQ(icmp_of(ex->sent[0].bytes)->icmp_code, 0);
    EXPECT_EQ(icmp_of(ex->sent[0].bytes)->icmp_hun.ih_pptr, 9);
}

TEST_F(icmp_fixture, the_quote_stays_within_a_cluster_whatever_the_tunable) {
    // want is the size of the whole message with one IP header. The cluster row limits that sum,
    // headers included, and not just the quoted data.
    struct quote_case { const char* name; int databytes; size_t payload; size_t want; };
    const quote_case cases[] = {
        {"a long quote", 1000, 3000, 20 + 8 + 20 + 1000},
        {"no more than the datagram", 1000, 100, 20 + 8 + 20 + 100},
        {"beyond a cluster", 65535, 3000, static_cast<size_t>(MCLBYTES - max_linkhdr)},
        {"a negative count quotes the header", -5, 100, 20 + 8 + 20},
    };
    for (const auto& c : cases) {
        ex->sent.clear();
        icmp_returndatabytes = c.databytes;
        dgram d;
        d.payload = nettest::pattern(static_cast<int>(c.payload));
        report(d, ICMP_UNREACH, ICMP_UNREACH_PORT);
        // Longer than the MTU, the message goes in fragments.
        ASSERT_FALSE(ex->sent.empty()) << c.name;
        // Counts the IP header once and adds each fragment's bytes without its own header. An
        // unfragmented 1048-byte packet gives 20 + 1028 = 1048.
        size_t total = 20;
        for (const sent_packet& p : ex->sent) total += p.bytes.size() - 20;
        EXPECT_EQ(total, c.want) << c.name;
    }
}

TEST_F(icmp_fixture, the_hundred_and_first_error_in_a_second_is_dropped) {
    // The clock stands still, so all 101 reports fall within the same second of the limiter.
    mono_time = {100, 0};
    dgram d;
    d.payload = nettest::pattern(8);
    for (int i = 0; i < 101; ++i) report(d, ICMP_UNREACH, ICMP_UNREACH_PORT);
    EXPECT_EQ(ex->sent.size(), 100u);
    // The error counter rises before the limit is applied, so the dropped report is included.
    EXPECT_EQ(icmpstat.icps_error, 101u);
}

TEST_F(icmp_fixture, malformed_input_is_counted) {
    struct input_case {
        const char* name;
        std::vector<uint8_t> msg;
        // A pointer to member lets each row name the one counter it must raise.
        uint64_t icmp_stats::*counter;
        bool answered;
    };
    std::vector<uint8_t> bad_sum = icmp_msg(ICMP_ECHO, 0, nettest::pattern(8));
    // Flipping a bit after the sum was stored makes the checksum wrong and leaves the length
    // valid.
    bad_sum[8] ^= 1;
    std::vector<uint8_t> short_msg = icmp_msg(ICMP_ECHO, 0, {});
    short_msg.pop_back();
    // The sizes include the 8-byte header: 11 data bytes give 19 and 12 give 20, the least a
    // timestamp needs. The unreachable with 20 data bytes has the quoted IP header but lacks the 8
    // bytes that must follow it.
    const input_case cases[] = {
        {"seven bytes", short_msg, &icmp_stats::icps_tooshort, false},
        {"a bad checksum", bad_sum, &icmp_stats::icps_checksum, false},
        {"a timestamp of 19 bytes", icmp_msg(ICMP_TSTAMP, 0, nettest::pattern(11)), &icmp_stats::icps_badlen, false},
        {"a timestamp of 20 bytes", icmp_msg(ICMP_TSTAMP, 0, nettest::pattern(12)), &icmp_stats::icps_reflect, true},
        {"a redirect with code 4", icmp_msg(ICMP_REDIRECT, 4, nettest::pattern(28)), &icmp_stats::icps_badcode, false},
        {"an unreachable without its quote", icmp_msg(ICMP_UNREACH, 3, nettest::pattern(20)), &icmp_stats::icps_badlen, false},
        {"an unreachable with a bad code", icmp_msg(ICMP_UNREACH, 13, nettest::pattern(28)), &icmp_stats::icps_badcode, false},
    };
    for (const auto& c : cases) {
        ex->sent.clear();
        icmpstat = {};
        receive(c.msg);
        EXPECT_EQ(icmpstat.*c.counter, 1u) << c.name;
        ASSERT_EQ(ex->sent.size(), c.answered ? 1u : 0u) << c.name;
        if (c.answered) {
            EXPECT_EQ(icmp_of(ex->sent[0].bytes)->icmp_type, ICMP_TSTAMPREPLY);
        }
    }
}

TEST_F(icmp_fixture, a_redirect_makes_a_dynamic_host_route_with_a_timer) {
    default_route();
    // The sender is our current gateway for 192.0.2.5; it points at 10.0.0.253.
    dgram quoted;
    // The quote must look like a datagram we sent, so its source is our own address. Its header
    // and 8 payload bytes form the 28 bytes a redirect has to carry.
    quoted.src = A(10, 0, 0, 1);
    quoted.dst = A(192, 0, 2, 5);
    quoted.payload = nettest::pattern(8);
    dgram d;
    d.src = A(10, 0, 0, 254);
    d.p = IPPROTO_ICMP;
    // The new gateway goes into the header word, the last argument, already in network order.
    d.payload = icmp_msg(ICMP_REDIRECT, ICMP_REDIRECT_HOST, dgram_bytes(quoted), A(10, 0, 0, 253));
    inject(build(d, &ex->ifp));

    sockaddr_in dst = sa_in(A(192, 0, 2, 5));
    rtentry* rt = rtalloc1(sintosa(&dst), 0);
    ASSERT_NE(rt, nullptr);
    // Comparing the masked value requires all three flags at once. A plain test of the mask would
    // pass with any one of them.
    EXPECT_EQ(rt->rt_flags & (RTF_HOST | RTF_DYNAMIC | RTF_GATEWAY), RTF_HOST | RTF_DYNAMIC | RTF_GATEWAY);
    EXPECT_EQ(satosin(rt->rt_gateway)->sin_addr.s_addr, A(10, 0, 0, 253));
    // One entry in the timer queue means the route will expire and not stay for good.
    EXPECT_EQ(rt_timer_count(icmp_redirect_timeout_q), 1u);
    rtfree(rt);

    // Turned off, redirects are ignored.
    icmp_rediraccept = 0;
    quoted.dst = A(192, 0, 2, 6);
    d.payload = icmp_msg(ICMP_REDIRECT, ICMP_REDIRECT_HOST, dgram_bytes(quoted), A(10, 0, 0, 253));
    inject(build(d, &ex->ifp));
    dst = sa_in(A(192, 0, 2, 6));
    rt = rtalloc1(sintosa(&dst), 0);
    ASSERT_NE(rt, nullptr);
    // The lookup still succeeds through the default route, so the missing host flag shows that no
    // route was added.
    EXPECT_FALSE(rt->rt_flags & RTF_HOST);
    rtfree(rt);
}

TEST_F(icmp_fixture, fragmentation_needed_sets_or_locks_the_path_mtu) {
    default_route();
    // The test supplies the queue on which the new host routes are timed. Its 600 seconds do not
    // pass here, so the timeout is called by hand below.
    ip_mtudisc_timeout_q = rt_timer_queue_create(600);
    struct mtu_case { const char* name; uint16_t nextmtu; uint32_t want_mtu; bool locked; };
    // With nothing announced, the quoted length 1500 selects the next plateau, 1492. An MTU of 200
    // is refused: the value stays 0 and the lock bit stops further discovery on that route.
    const mtu_case cases[] = {
        {"an old router: the plateau below 1500", 0, 1492, false},
        {"an announced MTU", 1200, 1200, false},
        {"an MTU of 200 locks instead", 200, 0, true},
    };
    for (const auto& c : cases) {
        // Room for the ICMP header, the quoted IP header and 8 bytes of data, aligned for the
        // casts to both header types.
        alignas(4) uint8_t buf[8 + 20 + 8] = {};
        auto* icp = reinterpret_cast<icmp*>(buf);
        icp->icmp_type = ICMP_UNREACH;
        icp->icmp_code = ICMP_UNREACH_NEEDFRAG;
        icp->icmp_hun.ih_pmtu.ipm_nextmtu = htons(c.nextmtu);
        ip_header* qip = icmp_quoted_ip(icp);
        qip->ip_vhl = ip_make_vhl(20);
        qip->ip_len = 1500;                // host order, as control input leaves it
        qip->ip_dst.s_addr = A(192, 0, 2, 9);
        // icmpsrc is shared with the ICMP code, and it also serves as the key of both lookups
        // below.
        icmpsrc.sin_addr = qip->ip_dst;
        icmpstat = {};
        {
            spl_guard s(IPL_SOFTNET);
            icmp_mtudisc(icp, qip->ip_dst);
        }
        rtentry* rt = rtalloc1(sintosa(&icmpsrc), 0);
        ASSERT_NE(rt, nullptr) << c.name;
        EXPECT_TRUE(rt->rt_flags & RTF_HOST) << c.name;
        EXPECT_EQ(rt->rt_rmx.rmx_mtu, c.want_mtu) << c.name;
        EXPECT_EQ((rt->rt_rmx.rmx_locks & RTV_MTU) != 0, c.locked) << c.name;
        // The counter tells that an MTU was really changed, so locking leaves it at 0.
        EXPECT_EQ(icmpstat.icps_pmtuchg, c.want_mtu != 0 ? 1u : 0u) << c.name;
        // The timer deletes the dynamic host route again.
        rtentry* keep = rt;
        // The timeout takes the route out of the table, but the reference from rtalloc1 keeps the
        // entry valid until rtfree. The next row needs a fresh route, since it uses the same
        // destination.
        icmp_mtudisc_timeout(keep, nullptr);
        rtfree(keep);
        rt = rtalloc1(sintosa(&icmpsrc), 0);
        ASSERT_NE(rt, nullptr);
        EXPECT_FALSE(rt->rt_flags & RTF_HOST) << c.name;
        rtfree(rt);
    }
    // The global is cleared after the queue is destroyed, so that nothing later uses a dangling
    // pointer.
    rt_timer_queue_destroy(ip_mtudisc_timeout_q, 0);
    ip_mtudisc_timeout_q = nullptr;
}

TEST_F(icmp_fixture, plateaus_and_the_time_of_day) {
    // A positive direction gives the next plateau strictly below the argument, a negative one the
    // next strictly above. 0 means that the table has no further entry that way.
    EXPECT_EQ(ip_next_mtu(1500, 1), 1492);
    EXPECT_EQ(ip_next_mtu(1492, 1), 1006);
    EXPECT_EQ(ip_next_mtu(1493, 1), 1492);
    EXPECT_EQ(ip_next_mtu(1492, -1), 2002);
    EXPECT_EQ(ip_next_mtu(65535, -1), 0);
    EXPECT_EQ(ip_next_mtu(68, 1), 0);
    time_of_day = {86400 + 3600, 250000};
    // Whole days are dropped: 86400 seconds vanish, and 3600 seconds plus 250000 microseconds make
    // 3600250 milliseconds since midnight, returned in network order.
    EXPECT_EQ(ntohl(iptime()), 3600u * 1000 + 250);
}

// One node of net.inet.icmp through the net node, the new value in user memory.
constexpr uint32_t UNEW = 0x40010;
// The name array has a spare fourth element, so a caller can pass namelen 4 to ask for something
// below a leaf. No old value is requested.
int icmpctl(int which, const int* newv, uint32_t namelen = 3) {
    hosted::user_memory_reset(0x40000, 0x1000);
    int name[] = {AF_INET, IPPROTO_ICMP, which, 0};
    // net_sysctl receives a user address, so the value has to be placed in the simulated user
    // memory first.
    if (newv != nullptr) memcpy(hosted::user_memory_ptr(UNEW, 4), newv, 4);
    return net_sysctl(name, namelen, nullptr, nullptr, newv != nullptr ? reinterpret_cast<void*>(UNEW) : nullptr,
                      newv != nullptr ? sizeof(int) : 0, curproc);
}

TEST_F(icmp_fixture, sysctl_names_and_the_redirect_queue) {
    EXPECT_EQ(icmpctl(ICMPCTL_REDIRTIMEOUT, nullptr, 4), ENOTDIR);
    EXPECT_EQ(icmpctl(2, nullptr), ENOPROTOOPT);
    const int zero = 0, secs = 30, negative = -1;
    // The timeout and its queue go together: 0 removes the queue and 30 creates it again.
    ASSERT_EQ(icmpctl(ICMPCTL_REDIRTIMEOUT, &zero), 0);
    EXPECT_EQ(icmp_redirect_timeout_q, nullptr) << "0 keeps redirect routes forever";
    ASSERT_EQ(icmpctl(ICMPCTL_REDIRTIMEOUT, &secs), 0);
    ASSERT_NE(icmp_redirect_timeout_q, nullptr);
    EXPECT_EQ(icmp_redirect_timeout_q->rtq_timeout, 30u);
    EXPECT_EQ(icmpctl(ICMPCTL_REDIRTIMEOUT, &negative), EINVAL);
    // The refused -1 must not have replaced the earlier value.
    EXPECT_EQ(icmp_redirtimeout, 30);
    ASSERT_EQ(icmpctl(ICMPCTL_MASKREPL, &secs), 0);
    EXPECT_EQ(icmp_maskrepl, 30);
}
}  // namespace
