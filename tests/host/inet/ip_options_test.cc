// IP options of received datagrams: malformed lengths, source routes that fail or go on,
// record route, the timestamp option with its overflow count, and the reversed route built
// for replies.
#include "tests/host/inet/inet_fixture.h"

#include "inet/ip_icmp.h"

using namespace inettest;

namespace {
// The four bytes are copied as they lie in memory, so a value in wire order, as s_addr holds it,
// comes out in the order the option carries.
std::vector<uint8_t> addr_bytes(uint32_t a) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &a, 4);
    return b;
}
// An option of this type and pointer with these addresses, padded with end-of-list bytes.
std::vector<uint8_t> route_option(uint8_t type, uint8_t ptr, std::initializer_list<uint32_t> hops, int len = -1) {
    std::vector<uint8_t> o{type, 0, ptr};
    for (uint32_t h : hops) {
        auto b = addr_bytes(h);
        o.insert(o.end(), b.begin(), b.end());
    }
    // The length byte is fixed before the padding and does not count it: two hops give 3 + 8 = 11,
    // and one end-of-list byte then fills the area to 12. A len of 0 or more goes in as given, so
    // a case can misstate the length.
    o[1] = static_cast<uint8_t>(len >= 0 ? len : static_cast<int>(o.size()));
    while (o.size() % 4) o.push_back(IPOPT_EOL);
    return o;
}

class options_fixture : public one_if_fixture {
protected:
    void in(std::vector<uint8_t> options, uint32_t dst = A(10, 0, 0, 1)) {
        dgram d;
        d.dst = dst;
        d.options = std::move(options);
        d.payload = nettest::pattern(16);
        inject(build(d, &ex->ifp));
    }
    // The options start behind the 20 fixed header bytes. The pointer reaches into the first
    // recorded delivery and goes stale when deliveries() is cleared.
    const uint8_t* delivered_option() { return deliveries().at(0).bytes.data() + 20; }
};

TEST_F(options_fixture, malformed_options_get_a_parameter_problem) {
    // pointer is the offset of the offending byte from the start of the IP header, which the input
    // code passes on as the ICMP code. The first option byte is 20, so a bad length byte there
    // gives 21, a bad pointer byte 22 and a bad timestamp flag 23.
    struct bad_case { const char* name; std::vector<uint8_t> opts; int pointer; };
    const bad_case cases[] = {
        {"length 0", {IPOPT_RR, 0, 4, 0}, 21},
        {"length 1", {0x55, 1, 0, 0}, 21},
        {"length beyond the header", {IPOPT_NOP, 0x55, 9, 0}, 22},
        {"a type byte with no length byte", {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, 0x55}, 24},
        {"record route pointer below 4", route_option(IPOPT_RR, 3, {0}), 22},
        {"source route of length 2", {IPOPT_LSRR, 2, IPOPT_EOL, IPOPT_EOL}, 21},
        {"timestamp longer than 40", {IPOPT_TS, 44, 5, 0}, 21},
        {"timestamp pointer below 5", {IPOPT_TS, 8, 4, 0, 0, 0, 0, 0}, 22},
        {"timestamp flag 2", {IPOPT_TS, 12, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 23},
        {"timestamp with address, no room for the pair", {IPOPT_TS, 8, 5, 1, 0, 0, 0, 0}, 22},
    };
    for (const auto& c : cases) {
        icmp_errors().clear();
        // Errors and counters start afresh for each case so that exactly one can be expected.
        // Deliveries are not cleared, since no case may add one.
        ipstat = {};
        in(c.opts);
        ASSERT_EQ(icmp_errors().size(), 1u) << c.name;
        EXPECT_EQ(icmp_errors()[0].type, ICMP_PARAMPROB) << c.name;
        EXPECT_EQ(icmp_errors()[0].code, c.pointer) << c.name;
        EXPECT_EQ(ipstat.ips_badoptions, 1u) << c.name;
        EXPECT_TRUE(deliveries().empty()) << c.name;
    }
    // Unknown options are stepped over by their length.
    in({0x55, 4, 0xaa, 0xbb});
    EXPECT_EQ(deliveries().size(), 1u);
}

TEST_F(options_fixture, strict_source_route_failures) {
    // With forwarding on, a refusal cannot be put down to a host that forwards nothing.
    ip_forwarding = 1;
    struct srcfail_case { const char* name; std::vector<uint8_t> opts; uint32_t dst; int code; };
    const srcfail_case cases[] = {
        {"next hop not directly attached", route_option(IPOPT_SSRR, 4, {A(198, 51, 100, 7)}), A(10, 0, 0, 1),
         ICMP_UNREACH_SRCFAIL},
        {"arrived at another host", route_option(IPOPT_SSRR, 4, {A(10, 0, 0, 5)}), A(10, 0, 0, 9),
         ICMP_UNREACH_SRCFAIL},
    };
    for (const auto& c : cases) {
        icmp_errors().clear();
        in(c.opts, c.dst);
        ASSERT_EQ(icmp_errors().size(), 1u) << c.name;
        EXPECT_EQ(icmp_errors()[0].type, ICMP_UNREACH) << c.name;
        EXPECT_EQ(icmp_errors()[0].code, c.code) << c.name;
        EXPECT_TRUE(ex->sent.empty()) << c.name;
    }
    ip_allowsrcrt = 0;
    icmp_errors().clear();
    in(route_option(IPOPT_LSRR, 4, {A(10, 0, 0, 5)}));
    ASSERT_EQ(icmp_errors().size(), 1u);
    EXPECT_EQ(icmp_errors()[0].code, ICMP_UNREACH_NET_PROHIB);
    // Source routes must be allowed again first, or the next datagram would be refused by the
    // earlier switch and with the other code.
    ip_allowsrcrt = 1;
    ip_forwsrcrt = 0;
    icmp_errors().clear();
    in(route_option(IPOPT_SSRR, 4, {A(10, 0, 0, 5)}));
    ASSERT_EQ(icmp_errors().size(), 1u) << "forwarding source routes is off";
    EXPECT_EQ(icmp_errors()[0].code, ICMP_UNREACH_SRCFAIL);
}

TEST_F(options_fixture, strict_source_route_goes_to_the_next_hop) {
    ip_forwarding = 1;
    in(route_option(IPOPT_SSRR, 4, {A(10, 0, 0, 5), A(192, 0, 2, 1)}));
    ASSERT_EQ(ex->sent.size(), 1u);
    const std::vector<uint8_t>& out = ex->sent[0].bytes;
    EXPECT_EQ(hdr(out)->ip_dst.s_addr, A(10, 0, 0, 5));
    EXPECT_EQ(ex->sent[0].dst.sin_addr.s_addr, A(10, 0, 0, 5));
    // Byte 22 is the option's pointer, 20 + 2. It went from 4 to 8, past one 4-byte address; bytes
    // 23 to 26 are the slot just used.
    EXPECT_EQ(out[22], 8) << "the pointer moved on";
    EXPECT_EQ(addr_bytes(A(10, 0, 0, 1)), std::vector<uint8_t>(out.begin() + 23, out.begin() + 27))
        << "the slot now records the outgoing interface";
    // The datagram leaves by the interface it came in on, which for ordinary forwarding is the
    // case that calls for a redirect.
    EXPECT_TRUE(icmp_errors().empty()) << "no redirect for a source-routed datagram";
}

TEST_F(options_fixture, loose_route_through_another_host_passes_unchanged) {
    ip_forwarding = 1;
    std::vector<uint8_t> opt = route_option(IPOPT_LSRR, 4, {A(10, 0, 0, 6)});
    in(opt, A(10, 0, 0, 9));
    ASSERT_EQ(ex->sent.size(), 1u);
    EXPECT_EQ(hdr(ex->sent[0].bytes)->ip_dst.s_addr, A(10, 0, 0, 9));
    EXPECT_EQ(std::vector<uint8_t>(ex->sent[0].bytes.begin() + 20, ex->sent[0].bytes.begin() + 28), opt);
}

TEST_F(options_fixture, record_route) {
    in(route_option(IPOPT_RR, 4, {0, 0}));
    ASSERT_EQ(deliveries().size(), 1u);
    const uint8_t* o = delivered_option();
    EXPECT_EQ(o[2], 8);
    EXPECT_EQ(addr_bytes(A(10, 0, 0, 1)), std::vector<uint8_t>(o + 3, o + 7));
    deliveries().clear();
    // Two addresses make the option 11 bytes long, so pointer 12 lies past its end and marks it
    // full.
    in(route_option(IPOPT_RR, 12, {A(1, 1, 1, 1), A(2, 2, 2, 2)}));
    ASSERT_EQ(deliveries().size(), 1u) << "a full record route is left alone";
    EXPECT_EQ(delivered_option()[2], 12);
}

TEST_F(options_fixture, timestamp_overflow_and_stamps) {
    // Full: the overflow count goes up and the datagram goes on.
    in({IPOPT_TS, 12, 13, 0x20, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(deliveries().size(), 1u);
    // The high four bits of this byte count overflows and the low four hold the flag, so 0x20
    // turns into 0x30: count 2 becomes 3.
    EXPECT_EQ(delivered_option()[3], 0x30);
    // The sixteenth overflow is a parameter problem at the pointer.
    in({IPOPT_TS, 12, 13, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(icmp_errors().size(), 1u);
    EXPECT_EQ(icmp_errors()[0].type, ICMP_PARAMPROB);
    EXPECT_EQ(icmp_errors()[0].code, 22);
    // The one delivery is still that of the first datagram; the second was dropped with the error.
    EXPECT_EQ(deliveries().size(), 1u);

    deliveries().clear();
    in({IPOPT_TS, 12, 5, IPOPT_TS_TSONLY, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(delivered_option()[2], 9) << "a stamp written";

    // The last slot is a slot: pointer 9 of a 12-byte option still takes a stamp.
    deliveries().clear();
    // Pointers count from 1, so a stamp at 9 fills bytes 9 to 12, the last four. A test for room
    // that is off by one would count an overflow here.
    in({IPOPT_TS, 12, 9, IPOPT_TS_TSONLY, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(delivered_option()[2], 13);
    EXPECT_EQ(delivered_option()[3], 0) << "no overflow counted";

    deliveries().clear();
    in({IPOPT_TS, 12, 5, IPOPT_TS_TSANDADDR, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(delivered_option()[2], 13) << "address and stamp";
    EXPECT_EQ(addr_bytes(A(10, 0, 0, 1)), std::vector<uint8_t>(delivered_option() + 4, delivered_option() + 8));

    deliveries().clear();
    std::vector<uint8_t> prespec{IPOPT_TS, 12, 5, IPOPT_TS_PRESPEC};
    auto other = addr_bytes(A(10, 0, 0, 9));
    prespec.insert(prespec.end(), other.begin(), other.end());
    prespec.insert(prespec.end(), 4, 0);
    in(prespec);
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(delivered_option()[2], 5) << "another host's slot is skipped";
}

TEST_F(options_fixture, reversed_route_for_replies) {
    const uint32_t S = A(10, 0, 0, 2), R1 = A(198, 51, 100, 1), R2 = A(198, 51, 100, 2), R3 = A(198, 51, 100, 3);
    // A loose route that ends here, with three recorded hops.
    in(route_option(IPOPT_LSRR, 16, {R1, R2, R3}));
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(ip_nhops, 3);
    mbuf* m = ip_srcroute();
    ASSERT_NE(m, nullptr);
    // The reply goes first to R3, the last hop recorded, so that address stands alone in front.
    // Behind it come a no-operation for alignment and a loose route of length 3 + 12 = 15 with
    // pointer 4, which runs back through R2 and R1 to S.
    std::vector<uint8_t> want = addr_bytes(R3);
    for (uint8_t b : std::initializer_list<uint8_t>{IPOPT_NOP, IPOPT_LSRR, 15, 4}) want.push_back(b);
    for (uint32_t a : {R2, R1, S}) {
        auto b = addr_bytes(a);
        want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(nettest::chain_bytes(m), want);
    EXPECT_EQ(m->m_type, MT_SOOPTS);
    m_freem(m);

    // A route whose length byte overstates its hops is replayed with the length of the hops
    // it carries.
    deliveries().clear();
    // Length 17 leaves 14 bytes for addresses, which is three whole hops and 2 bytes over. The
    // remainder must not reach the reply, so the result equals the one above.
    in(route_option(IPOPT_LSRR, 16, {R1, R2, R3, 0}, 17));
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(ip_nhops, 3);
    m = ip_srcroute();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(nettest::chain_bytes(m), want);
    m_freem(m);

    // With no hops saved the answer is a null pointer, not an empty mbuf.
    ip_nhops = 0;
    EXPECT_EQ(ip_srcroute(), nullptr);
}
}  // namespace

namespace {
TEST_F(options_fixture, stripping_options_keeps_the_payload) {
    dgram d;
    d.options = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    d.payload = nettest::pattern(12, 9);
    mbuf* m = build(d, &ex->ifp);
    auto* ip = mtod<ip_header>(m);
    // ip_stripoptions works on a header whose length is in host order, as the plain comparison
    // with 32 below shows: 20 + 4 + 12 = 36 before, less the 4 option bytes.
    ip->ip_len = ntohs(ip->ip_len);
    ip_stripoptions(m);
    // ip is still used after the call, so the header has to stay where it was while the payload
    // closes up behind it.
    EXPECT_EQ(ip_hlen(ip), 20);
    EXPECT_EQ(ip->ip_len, 32);
    EXPECT_EQ(m->m_pkthdr.len, 32);
    std::vector<uint8_t> b = nettest::chain_bytes(m);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 20, b.end()), nettest::pattern(12, 9));
    m_freem(m);
}
}  // namespace
