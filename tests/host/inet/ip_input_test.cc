// IP input: the validation counters of hostile headers and lengths, what counts as ours, the
// byte order handed to transports, reassembly with its overlaps, limits, expiry and drain,
// and forwarding with its ICMP errors.
#include <random>

#include "tests/host/inet/inet_fixture.h"

#include "core/hashinit.h"
#include "core/cred.h"
#include "inet/in_cksum.h"
#include "inet/in_pcb.h"
#include "inet/ip_icmp.h"
#include "net/if_loop.h"

using namespace inettest;

namespace {
class ip_input_fixture : public one_if_fixture {
protected:
    // Injects a datagram received on ex0 (or rcvif).
    void in(const dgram& d, const std::vector<int>& lens = {}, ifnet* rcvif = nullptr) {
        inject(build(d, rcvif != nullptr ? rcvif : &ex->ifp, lens));
    }
};

using counter = uint64_t ip_stats::*;

TEST_F(ip_input_fixture, hostile_headers_are_counted_and_dropped) {
    // Each row changes one thing in an otherwise valid datagram and names the counter that must
    // rise. delivered tells whether the transport may see it.
    struct bad_case {
        const char* name;
        dgram d;
        std::vector<int> lens;
        counter c;
        bool delivered;
        // The receive checksum result as the driver would report it. The rows show its effect:
        // 0x40 lets a wrong header checksum through, and 0xc0 drops a datagram whose checksum is
        // right.
        uint32_t csum_flags = 0;
    };
    // Starts from the default datagram with 20 payload bytes, 40 in all. That makes length 19 one
    // less than the header and 41 one more than the packet, while 15 header words claim 60 bytes.
    auto with = [](auto f) { dgram d; d.payload = nettest::pattern(20); f(d); return d; };
    const bad_case cases[] = {
        {"version 6", with([](dgram& d) { d.version = 6; }), {}, &ip_stats::ips_badvers, false},
        {"header-length nibble 4", with([](dgram& d) { d.hl_words = 4; }), {}, &ip_stats::ips_badhlen, false},
        {"header longer than the packet", with([](dgram& d) { d.hl_words = 15; }), {}, &ip_stats::ips_badhlen, false},
        {"bad checksum", with([](dgram& d) { d.bad_sum = true; }), {}, &ip_stats::ips_badsum, false},
        {"hardware found it bad", with([](dgram&) {}), {}, &ip_stats::ips_badsum, false, 0xc0},
        {"hardware verified it", with([](dgram& d) { d.bad_sum = true; }), {}, &ip_stats::ips_delivered, true, 0x40},
        {"total length below the header", with([](dgram& d) { d.len_field = 19; }), {}, &ip_stats::ips_badlen, false},
        {"total length beyond the packet", with([](dgram& d) { d.len_field = 41; }), {}, &ip_stats::ips_tooshort, false},
        {"loopback source off the loopback", with([](dgram& d) { d.src = A(127, 0, 0, 1); }), {}, &ip_stats::ips_badaddr, false},
        {"loopback destination", with([](dgram& d) { d.dst = A(127, 0, 0, 1); }), {}, &ip_stats::ips_badaddr, false},
        {"multicast source", with([](dgram& d) { d.src = A(224, 0, 0, 9); }), {}, &ip_stats::ips_badaddr, false},
        {"another host, no forwarding", with([](dgram& d) { d.dst = A(10, 0, 0, 9); }), {}, &ip_stats::ips_cantforward, false},
        {"unjoined group", with([](dgram& d) { d.dst = A(239, 1, 1, 1); }), {}, &ip_stats::ips_cantforward, false},
        {"joined group", with([](dgram& d) { d.dst = A(224, 0, 0, 1); }), {}, &ip_stats::ips_delivered, true},
        {"limited broadcast", with([](dgram& d) { d.dst = A(255, 255, 255, 255); }), {}, &ip_stats::ips_delivered, true},
        {"subnet broadcast", with([](dgram& d) { d.dst = A(10, 0, 0, 255); }), {}, &ip_stats::ips_delivered, true},
        {"old-style broadcast", with([](dgram& d) { d.dst = A(10, 0, 0, 0); }), {}, &ip_stats::ips_delivered, true},
        {"header split over mbufs", with([](dgram&) {}), {7, 5}, &ip_stats::ips_delivered, true},
        {"unknown protocol", with([](dgram& d) { d.p = 99; }), {}, &ip_stats::ips_noproto, false},
    };
    // The interface has to announce receive checksumming for IPv4, or the flags in the hardware
    // rows would not count.
    ex->ifp.if_csum_flags_rx = M_CSUM_IPv4;
    const size_t base = nettest::live_count();   // the address's all-hosts membership
    for (const auto& c : cases) {
        ipstat = {};
        deliveries().clear();
        mbuf* m = build(c.d, &ex->ifp, c.lens);
        m->m_pkthdr.csum_flags = c.csum_flags;
        // With the handler removed, protocol 99 finds nobody to take it. The slot is filled again
        // at the end of the round.
        if (c.d.p != IPPROTO_UDP) inetsw[0].pr_input = nullptr;   // no protocol takes it
        inject(m);
        EXPECT_EQ(ipstat.*c.c, 1u) << c.name;
        // The total rises for dropped datagrams too, and by exactly one.
        EXPECT_EQ(ipstat.ips_total, 1u) << c.name;
        EXPECT_EQ(deliveries().size(), c.delivered ? 1u : 0u) << c.name;
        // Dropped or delivered, the datagram must be gone by now. Comparing in each round names
        // the row that leaks.
        EXPECT_EQ(nettest::live_count(), base) << c.name << ": " << nettest::live_report();
        // Puts back the capturing handler that the unknown-protocol row took out; without it later
        // rows could not deliver.
        capture_protocol(IPPROTO_UDP);
    }
}

TEST_F(ip_input_fixture, tiny_datagrams) {
    // 19 bytes cannot be pulled up to a header.
    mbuf* m = m_gethdr(M_WAIT, MT_DATA);
    // The mbuf and the packet header agree on 19 bytes, so the length is the only thing wrong.
    m->m_len = m->m_pkthdr.len = 19;
    // 0x45 in the first byte is version 4 with a 20-byte header, so a version or header-length
    // check would have nothing to object to.
    memset(m->m_data, 0x45, 19);
    m->m_pkthdr.rcvif = &ex->ifp;
    inject(m);
    EXPECT_EQ(ipstat.ips_toosmall, 1u);

    // Without any Internet address nothing is even counted.
    spl_guard s(IPL_SOFTNET);
    in_purgeif(&ex->ifp);
    dgram d;
    ip_input(build(d, &ex->ifp));
    // The 1 comes from the 19-byte packet above. The second datagram was dropped before any
    // counter.
    EXPECT_EQ(ipstat.ips_total, 1u);
    EXPECT_TRUE(deliveries().empty());
}

TEST_F(ip_input_fixture, delivery_in_host_order_after_trimming_padding) {
    dgram d;
    d.payload = nettest::pattern(10);
    d.off = IP_DF;
    // Despite its name this holds the 30 bytes without padding, to compare the delivered payload
    // with.
    std::vector<uint8_t> padded = dgram_bytes(d);
    mbuf* m = build(d, &ex->ifp, {20, 10});
    // Short frames arrive padded: 16 bytes beyond the total length, in a further mbuf.
    mbuf* pad = m_get(M_WAIT, MT_DATA);
    pad->m_len = 16;
    memset(pad->m_data, 0xee, 16);
    // The padding becomes the third mbuf after 20 bytes of header and 10 of data, so trimming has
    // to empty a whole mbuf.
    m->m_next->m_next = pad;
    // The packet length must match the chain: 30 + 16 = 46, the smallest payload of an Ethernet
    // frame.
    m->m_pkthdr.len += 16;
    inject(m);
    ASSERT_EQ(deliveries().size(), 1u);
    const delivered& got = deliveries()[0];
    EXPECT_EQ(got.hlen, 20);
    ASSERT_EQ(got.bytes.size(), 30u) << "the padding is trimmed";
    // Transports get length and offset already swapped, and the length still includes the 20-byte
    // header.
    EXPECT_EQ(hdr(got.bytes)->ip_len, 30) << "host order";
    EXPECT_EQ(hdr(got.bytes)->ip_off, IP_DF) << "host order, unchanged";
    EXPECT_TRUE(std::equal(got.bytes.begin() + 20, got.bytes.end(), padded.begin() + 20));
}

TEST_F(ip_input_fixture, loopback_source_is_fine_on_the_loopback) {
    loopattach(1);
    dgram d;
    d.src = d.dst = A(127, 0, 0, 1);
    // Only the source stays a loopback address; the destination is our ordinary one. The same
    // source arriving on ex0 is counted in ips_badaddr.
    d.dst = A(10, 0, 0, 1);
    in(d, {}, &loif[0]);
    EXPECT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(ipstat.ips_badaddr, 0u);
}

// ---- Reassembly.

struct frag {
    // Offset and length are in bytes. The offset must be a multiple of 8, because the header field
    // counts in such units.
    int off, len;
    bool mf;
    uint8_t tag = 0;                       // added to every data byte, to see whose bytes won
    // The shared default id makes the fragments of a case belong to one datagram, unless a test
    // gives its own.
    uint16_t id = 77;
};

class reass_fixture : public ip_input_fixture {
protected:
    static constexpr int total = 2000;
    void send(const frag& f) {
        dgram d;
        d.id = f.id;
        // Byte 800 becomes 100 in the header field, with the more-fragments flag added above the
        // offset bits.
        d.off = static_cast<uint16_t>((f.off / 8) | (f.mf ? IP_MF : 0));
        d.payload.resize(static_cast<size_t>(f.len));
        // A data byte depends on its place in the whole datagram, not in the fragment, so
        // overlapping pieces agree except for their tags.
        for (int i = 0; i < f.len; ++i) d.payload[size_t(i)] = static_cast<uint8_t>(byte(f.off + i) + f.tag);
        // The first mbuf holds the header and at most 100 data bytes. Longer fragments therefore
        // span mbufs, and trimming an overlap has to cross their borders.
        in(d, {20 + (f.len < 100 ? f.len : 100)});
    }
    // at * 7 alone repeats after 256 bytes. Adding at / 256 makes data shifted by a whole 256-byte
    // block show up as wrong.
    static uint8_t byte(int at) { return static_cast<uint8_t>(at * 7 + at / 256); }
};

TEST_F(reass_fixture, reassembly_table) {
    // count is the expected value of counter c after the whole fragment list, and tags tells which
    // of two overlapping fragments supplied a byte.
    struct piece_case {
        const char* name;
        std::vector<frag> frags;
        int want_len;                      // -1: nothing delivered
        std::vector<std::pair<int, uint8_t>> tags;   // {offset, tag of the byte there}
        counter c;
        uint64_t count;
    };
    // In the front overlap, bytes 400 to 799 stay with the fragment queued first. In the back
    // overlap, the later fragment owns everything up to its end at 1199. The last row has two bad
    // pieces, ending at 65536 and 66000, both beyond the 65535 a datagram can hold.
    const piece_case cases[] = {
        {"in order", {{0, 800, true}, {800, 800, true}, {1600, 400, false}}, total, {}, &ip_stats::ips_reassembled, 1},
        {"reverse", {{1600, 400, false}, {800, 800, true}, {0, 800, true}}, total, {}, &ip_stats::ips_reassembled, 1},
        {"middle last", {{0, 800, true}, {1600, 400, false}, {800, 800, true}}, total, {}, &ip_stats::ips_fragments, 3},
        {"overlap at the front: earlier data stays",
         {{0, 800, true, 1}, {400, 800, true, 2}, {1200, 800, false}}, total, {{0, 1}, {799, 1}, {800, 2}, {1199, 2}},
         &ip_stats::ips_reassembled, 1},
        {"overlap at the back: new data wins",
         {{800, 800, true, 1}, {400, 800, true, 2}, {0, 400, true}, {1600, 400, false}}, total,
         {{400, 2}, {1199, 2}, {1200, 1}, {1599, 1}}, &ip_stats::ips_reassembled, 1},
        {"a new fragment covering queued ones",
         {{800, 400, true, 1}, {1200, 400, true, 1}, {400, 1600, false, 2}, {0, 400, true}}, total,
         {{800, 2}, {1500, 2}}, &ip_stats::ips_reassembled, 1},
        {"duplicate", {{0, 800, true}, {0, 800, true}, {800, 1200, false}}, total, {}, &ip_stats::ips_fragdropped, 1},
        {"inside another", {{0, 1600, true}, {400, 800, true, 3}, {1600, 400, false}}, total, {{400, 0}},
         &ip_stats::ips_fragdropped, 1},
        {"a gap stays", {{0, 800, true}, {1600, 400, false}}, -1, {}, &ip_stats::ips_reassembled, 0},
        {"zero-byte non-final", {{0, 0, true}}, -1, {}, &ip_stats::ips_badfrags, 1},
        {"7-byte non-final", {{0, 7, true}}, -1, {}, &ip_stats::ips_badfrags, 1},
        {"non-final not a multiple of 8", {{0, 804, true}}, -1, {}, &ip_stats::ips_badfrags, 1},
        {"data beyond the largest datagram", {{65528, 8, true}, {65000, 1000, false}}, -1, {},
         &ip_stats::ips_badfrags, 2},
    };
    for (const auto& c : cases) {
        ipstat = {};
        deliveries().clear();
        for (const frag& f : c.frags) send(f);
        EXPECT_EQ(ipstat.*c.c, c.count) << c.name;
        if (c.want_len < 0) {
            EXPECT_TRUE(deliveries().empty()) << c.name;
            // An incomplete datagram would stay queued under the same id and mix with the next
            // row's fragments.
            ip_drain();
            continue;
        }
        ASSERT_EQ(deliveries().size(), 1u) << c.name;
        const std::vector<uint8_t>& b = deliveries()[0].bytes;
        ASSERT_EQ(b.size(), size_t(20 + c.want_len)) << c.name;
        EXPECT_EQ(hdr(b)->ip_len, 20 + c.want_len) << c.name;
        EXPECT_EQ(hdr(b)->ip_off, 0) << c.name;
        for (int i = 0; i < c.want_len; ++i) {
            uint8_t tag = 0;
            for (auto [at, t] : c.tags)
                if (at == i) tag = t;
            // Kept apart from the tag value, because 0 is also a valid expectation, as in the row
            // whose byte 400 must come from the untagged fragment.
            bool tagged = false;
            for (auto [at, t] : c.tags) tagged |= at == i;
            // Without a tag list every byte is compared with the plain pattern. With one, only the
            // listed offsets are, since the others may belong to either fragment.
            if (tagged || c.tags.empty()) {
                ASSERT_EQ(b[size_t(20 + i)], uint8_t(byte(i) + tag)) << c.name << " at " << i;
            }
        }
        // A finished datagram must give back its queue record and its place under the limit.
        EXPECT_EQ(ip_nfragpackets, 0) << c.name;
        EXPECT_TRUE(ipq_list.empty()) << c.name;
    }
}

TEST_F(reass_fixture, interleaved_datagrams) {
    send({0, 800, true, 0, 1});
    send({0, 800, true, 0, 2});
    // Datagram 2 is completed first, so it is delivered first although its first fragment came
    // second.
    send({800, 1200, false, 0, 2});
    send({800, 1200, false, 0, 1});
    ASSERT_EQ(deliveries().size(), 2u);
    // Unlike length and offset, the id is still in network order when the transport sees it.
    EXPECT_EQ(ntohs(hdr(deliveries()[0].bytes)->ip_id), 2);
    EXPECT_EQ(ntohs(hdr(deliveries()[1].bytes)->ip_id), 1);
    EXPECT_EQ(deliveries()[1].bytes.size(), 20u + total);
}

TEST_F(reass_fixture, too_long_is_discarded) {
    // 33 fragments of 1984 bytes: 65472 bytes of payload, 65492 with the header, is fine;
    // one more byte's worth of fragment makes it too long.
    for (int extra : {0, 48}) {
        ipstat = {};
        deliveries().clear();
        // With extra 48 the payload ends at 65472 + 48 = 65520, which by itself is within 65535.
        // Only the 20 bytes of IP header push the datagram to 65540, so it is the check on the
        // assembled length that discards it.
        const int n = 33, each = 1984;
        for (int i = 0; i < n; ++i) send({i * each, each, true, 0, uint16_t(100 + extra)});
        // With extra 0 this is an empty last fragment. It adds no data, but it clears the
        // more-fragments state and so completes the datagram. The two rounds use ids 100 and 148.
        send({n * each, extra == 0 ? 0 : extra, false, 0, uint16_t(100 + extra)});
        if (extra == 0) {
            EXPECT_EQ(deliveries().size(), 1u);
            EXPECT_EQ(ipstat.ips_toolong, 0u);
        } else {
            EXPECT_TRUE(deliveries().empty());
            EXPECT_EQ(ipstat.ips_toolong, 1u);
        }
        // The discarded datagram must release its record just like the delivered one.
        EXPECT_EQ(ip_nfragpackets, 0);
    }
}

TEST_F(reass_fixture, expiry_after_sixty_ticks) {
    send({0, 800, true});
    // 59 ticks leave the record in place and the 60th removes it, which pins the lifetime exactly.
    for (int i = 0; i < 59; ++i) ip_slowtimo();
    EXPECT_EQ(ip_nfragpackets, 1);
    ip_slowtimo();
    EXPECT_EQ(ip_nfragpackets, 0);
    EXPECT_EQ(ipstat.ips_fragtimeout, 1u);
    // The late second half starts a new record of its own, which lacks the data from 0 to 799.
    send({800, 1200, false});
    EXPECT_TRUE(deliveries().empty()) << "the first half is gone";
}

TEST_F(reass_fixture, fragment_packet_limits) {
    struct limit_case { int limit; int sent; int want_queued; uint64_t want_dropped; };
    // A limit of 0 refuses all fragments and -1 means no limit. With 200, the 201st datagram is
    // refused and those already queued stay.
    const limit_case cases[] = {{0, 3, 0, 3}, {-1, 250, 250, 0}, {200, 201, 200, 1}};
    for (const auto& c : cases) {
        ipstat = {};
        ip_maxfragpackets = c.limit;
        // Each fragment has an id of its own and lacks the rest of its datagram, so each one needs
        // a separate record.
        for (int i = 0; i < c.sent; ++i) send({0, 8, true, 0, uint16_t(i)});
        EXPECT_EQ(ip_nfragpackets, c.want_queued) << c.limit;
        EXPECT_EQ(ipstat.ips_fragdropped, c.want_dropped) << c.limit;
        ip_drain();
    }
    // Lowering the limit squeezes out the newest records at the next tick.
    ip_maxfragpackets = 200;
    for (int i = 0; i < 3; ++i) send({0, 8, true, 0, uint16_t(i)});
    ip_maxfragpackets = 1;
    // The lowered limit does nothing to queued records until this tick, which removes two of the
    // three.
    ip_slowtimo();
    ASSERT_EQ(ip_nfragpackets, 1);
    // The ids were 0, 1 and 2 in order of arrival. The record keeps its id in network order.
    EXPECT_EQ(ipq_list.first->ipq_id, htons(0)) << "the oldest survives";
}

TEST_F(reass_fixture, a_busy_list_makes_drain_and_timer_skip) {
    send({0, 800, true});
    // Holding the lock here imitates a walk of the list that is still under way.
    ASSERT_TRUE(ipq_lock_try());
    ip_drain();
    // 70 ticks exceed the 60 a record lives, so the fragment would have expired had the timer not
    // skipped the list.
    for (int i = 0; i < 70; ++i) ip_slowtimo();
    EXPECT_EQ(ip_nfragpackets, 1) << "neither walked the list";
    send({800, 1200, false});
    EXPECT_TRUE(deliveries().empty()) << "input does not walk a busy list either";
    // This one is the fragment refused by input. The queued one is counted below, when the drain
    // after the unlock discards it.
    EXPECT_EQ(ipstat.ips_fragdropped, 1u);
    ipq_unlock();
    ip_drain();
    EXPECT_EQ(ip_nfragpackets, 0);
    EXPECT_EQ(ipstat.ips_fragdropped, 2u);
}

TEST_F(reass_fixture, no_entry_memory_drops_the_fragment) {
    // Makes an allocation that may not wait fail, the kind input uses for a new queue record.
    nettest::fail_nowait(1);
    send({0, 800, true});
    // Shows that the failure really struck; otherwise the checks below could be blamed on
    // something else.
    EXPECT_TRUE(nettest::failure_injected());
    EXPECT_EQ(ipstat.ips_rcvmemdrop, 1u);
    EXPECT_EQ(ip_nfragpackets, 0);
}

// ---- Forwarding.

TEST_F(ip_input_fixture, forwarding_and_its_errors) {
    inet_if* ex1 = make_inet_if("ex1", IFF_UP | IFF_BROADCAST, 576);
    ASSERT_EQ(add_address(ex1, A(192, 0, 2, 1), 24), 0);
    ip_forwarding = 1;

    dgram d;
    d.src = A(10, 0, 0, 2);
    d.dst = A(192, 0, 2, 9);
    d.payload = nettest::pattern(100);
    in(d);
    ASSERT_EQ(ex1->sent.size(), 1u);
    const std::vector<uint8_t>& out = ex1->sent[0].bytes;
    // The default time to live of 64 loses one on the way.
    EXPECT_EQ(hdr(out)->ip_ttl, 63);
    EXPECT_EQ(ntohs(hdr(out)->ip_len), 120) << "network order on the wire";
    // The lower time to live changes the header, so the old checksum would no longer fit.
    EXPECT_EQ(in_cksum_buf(out.data(), 20), 0) << "the header checksum is redone";
    EXPECT_EQ(ipstat.ips_forward, 1u);
    EXPECT_TRUE(icmp_errors().empty());

    // Back out of the interface it came in on, from a neighbour: a host redirect.
    d.dst = A(10, 0, 0, 77);
    in(d);
    ASSERT_EQ(icmp_errors().size(), 1u);
    EXPECT_EQ(icmp_errors()[0].type, ICMP_REDIRECT);
    EXPECT_EQ(icmp_errors()[0].code, ICMP_REDIRECT_HOST);
    // The target is on the attached network, so the redirect names the target itself and not
    // another gateway.
    EXPECT_EQ(icmp_errors()[0].dest, A(10, 0, 0, 77));
    EXPECT_EQ(ipstat.ips_redirectsent, 1u);
    EXPECT_EQ(ex->sent.size(), 1u) << "and forwarded too";

    struct err_case { const char* name; dgram d; int type, code; ifnet* destifp; };
    dgram ttl1 = d; ttl1.ttl = 1; ttl1.dst = A(192, 0, 2, 9);
    // 1000 bytes of data and 20 of header exceed the MTU of 576, and the DF flag forbids splitting
    // them.
    dgram big = d; big.dst = A(192, 0, 2, 9); big.off = IP_DF; big.payload = nettest::pattern(1000);
    dgram nowhere = d; nowhere.dst = A(198, 51, 100, 1);
    const err_case errs[] = {
        {"time to live 1", ttl1, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, nullptr},
        {"too big with DF", big, ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, &ex1->ifp},
        {"no route", nowhere, ICMP_UNREACH, ICMP_UNREACH_HOST, nullptr},
    };
    for (const auto& c : errs) {
        icmp_errors().clear();
        in(c.d);
        ASSERT_EQ(icmp_errors().size(), 1u) << c.name;
        EXPECT_EQ(icmp_errors()[0].type, c.type) << c.name;
        EXPECT_EQ(icmp_errors()[0].code, c.code) << c.name;
        // Only the too-big case passes an interface on, because its MTU has to be reported to the
        // sender.
        EXPECT_EQ(icmp_errors()[0].destifp, c.destifp) << c.name;
        EXPECT_GE(icmp_errors()[0].quoted.size(), 28u) << c.name << ": the header and 8 bytes";
    }
    EXPECT_EQ(ipstat.ips_cantfrag, 2u) << "counted by output and by forwarding";

    // An address of this host on an interface that is down.
    if_flags_clear(&ex1->ifp, IFF_UP);
    icmp_errors().clear();
    d.dst = A(192, 0, 2, 1);
    in(d);
    ASSERT_EQ(icmp_errors().size(), 1u);
    EXPECT_EQ(icmp_errors()[0].code, ICMP_UNREACH_HOST);
    if_flags_set(&ex1->ifp, IFF_UP);
}
}  // namespace

// ---- The net.inet.ip node and the control messages of datagram sockets.
namespace {
// One node of net.inet.ip through the net node, with the values in user memory as the
// sysctl call passes them.
constexpr uint32_t UOLD = 0x40000, UNEW = 0x40010;
// Either pointer may be null, to read only or to write only. The two values lie 16 bytes apart in
// the simulated user page, so they do not overlap.
int ipctl(int which, int* oldv, const int* newv) {
    hosted::user_memory_reset(UOLD, 0x1000);
    int name[] = {AF_INET, IPPROTO_IP, which};
    size_t len = sizeof(int);
    if (newv != nullptr) memcpy(hosted::user_memory_ptr(UNEW, 4), newv, 4);
    int error = net_sysctl(name, 3, oldv != nullptr ? reinterpret_cast<void*>(UOLD) : nullptr,
                           oldv != nullptr ? &len : nullptr, newv != nullptr ? reinterpret_cast<void*>(UNEW) : nullptr,
                           newv != nullptr ? sizeof(int) : 0, curproc);
    // The old value is copied out even when the call failed, so a caller must check the result
    // before using it.
    if (oldv != nullptr) memcpy(oldv, hosted::user_memory_ptr(UOLD, 4), 4);
    return error;
}

TEST_F(ip_input_fixture, sysctl_limits) {
    int v = 0;
    ASSERT_EQ(ipctl(IPCTL_DEFTTL, &v, nullptr), 0);
    EXPECT_EQ(v, 64);
    struct limit_case { int which; int value; int want; int* var; };
    // The rows build on each other. Once the lower anonymous port is 50000, an upper one of 50000
    // is refused because the range would be empty. 1023 is still a reserved port, and 1024 is no
    // longer one.
    const limit_case cases[] = {
        {IPCTL_ANONPORTMIN, 1023, EINVAL, &ip_anonportmin},
        {IPCTL_ANONPORTMIN, 65535, EINVAL, &ip_anonportmin},
        {IPCTL_ANONPORTMIN, 50000, 0, &ip_anonportmin},
        {IPCTL_ANONPORTMAX, 50000, EINVAL, &ip_anonportmax},
        {IPCTL_LOWPORTMIN, 599, EINVAL, &ip_lowportmin},
        {IPCTL_LOWPORTMAX, 1024, EINVAL, &ip_lowportmax},
        {IPCTL_LOWPORTMAX, 700, 0, &ip_lowportmax},
        {IPCTL_MAXFRAGPACKETS, -1, 0, &ip_maxfragpackets},
    };
    for (const auto& c : cases) {
        // Read in each round, because an accepted earlier row may have changed the same variable.
        const int before = *c.var;
        EXPECT_EQ(ipctl(c.which, nullptr, &c.value), c.want) << c.which << " = " << c.value;
        EXPECT_EQ(*c.var, c.want == 0 ? c.value : before) << c.which << ": a refused value leaves the old one";
    }
    // ip_sysctl gets only the part of the name after the protocol, so two elements already reach
    // below a leaf.
    int name[] = {IPCTL_DEFTTL, 1};
    size_t len = sizeof v;
    EXPECT_EQ(ip_sysctl(name, 2, nullptr, &len, nullptr, 0), ENOTDIR);
    int unknown = 4;
    EXPECT_EQ(ip_sysctl(&unknown, 1, nullptr, &len, nullptr, 0), EOPNOTSUPP);

    // At this level the source-route switch may be read but not written. The level is global and
    // is put back afterwards, or it would affect later writes.
    securelevel = 1;
    const int off = 0;
    EXPECT_EQ(ipctl(IPCTL_FORWSRCRT, nullptr, &off), EPERM);
    EXPECT_EQ(ipctl(IPCTL_FORWSRCRT, &v, nullptr), 0) << "still readable";
    securelevel = -1;

    const int on = 1;
    // Switching path-MTU discovery on creates its timer queue, and switching it off destroys the
    // queue and clears the pointer.
    ASSERT_EQ(ipctl(IPCTL_MTUDISC, nullptr, &on), 0);
    EXPECT_NE(ip_mtudisc_timeout_q, nullptr);
    ASSERT_EQ(ipctl(IPCTL_MTUDISC, nullptr, &off), 0);
    EXPECT_EQ(ip_mtudisc_timeout_q, nullptr);
}

TEST_F(ip_input_fixture, control_messages_for_datagram_sockets) {
    inpcbtable table{};
    in_pcbinit(&table, 1, 1);
    socket so{};
    // The timestamp is asked for by a socket option, the other two messages by flags in the
    // protocol control block.
    so.so_options = SO_TIMESTAMP;
    ASSERT_EQ(in_pcballoc(&so, &table), 0);
    inpcb* inp = sotoinpcb(&so);
    inp->inp_flags |= INP_RECVDSTADDR | INP_RECVIF;
    mbuf* m = build(dgram{}, &ex->ifp);
    mbuf* control = nullptr;
    ip_savecontrol(inp, &control, mtod<ip_header>(m), m);
    struct want { int level, type; uint32_t len; };
    // The order matters: the messages are linked through m_next as timestamp, destination address,
    // interface. Type 7 carries the 4-byte address and type 20 an 8-byte link-level address.
    const want wants[] = {{SOL_SOCKET, SCM_TIMESTAMP, CMSG_LEN(8)}, {IPPROTO_IP, 7, CMSG_LEN(4)},
                          {IPPROTO_IP, 20, CMSG_LEN(8)}};
    mbuf* c = control;
    for (const auto& w : wants) {
        ASSERT_NE(c, nullptr);
        auto* h = mtod<cmsghdr>(c);
        EXPECT_EQ(h->cmsg_level, w.level);
        EXPECT_EQ(h->cmsg_type, w.type);
        EXPECT_EQ(h->cmsg_len, w.len);
        if (w.type == 7) {
            EXPECT_EQ(*CMSG_DATA<uint32_t>(h), A(10, 0, 0, 1));
        }
        if (w.type == 20) {
            // Byte 1 of the link-level address is its family, and bytes 2 and 3 hold the interface
            // index in host order.
            EXPECT_EQ(CMSG_DATA(h)[1], AF_LINK);
            uint16_t index;
            memcpy(&index, CMSG_DATA(h) + 2, 2);
            EXPECT_EQ(index, ex->ifp.if_index);
        }
        c = c->m_next;
    }
    // The chain must end after the third message.
    EXPECT_EQ(c, nullptr);
    // ip_savecontrol leaves the packet with its caller, so packet and control chain are freed
    // separately.
    m_freem(control);
    m_freem(m);
    // The control block is linked into the table, so it is detached before the hash arrays are
    // freed.
    in_pcbdetach(inp);
    hashfree(table.inpt_bindhashtbl, M_PCB);
    hashfree(table.inpt_connecthashtbl, M_PCB);
}
}  // namespace

// ---- Random hostile datagrams: whatever the header, options and fragments claim, input
// neither crashes nor leaks (the sanitizer build checks every access).
namespace {
TEST_F(ip_input_fixture, random_hostile_datagrams) {
    inet_if* ex1 = make_inet_if("ex1", IFF_UP | IFF_BROADCAST, 576);
    ASSERT_EQ(add_address(ex1, A(192, 0, 2, 1), 24), 0);
    // A fixed seed repeats the same sequence in each run, so a failing round can be found again.
    std::mt19937 rng(1234);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    const uint32_t dsts[] = {A(10, 0, 0, 1), A(10, 0, 0, 255), A(192, 0, 2, 9), A(224, 0, 0, 1),
                             A(255, 255, 255, 255), A(10, 0, 0, 0), A(198, 51, 100, 1)};
    const uint8_t types[] = {IPOPT_RR, IPOPT_TS, IPOPT_LSRR, IPOPT_SSRR, IPOPT_NOP, IPOPT_EOL, 0x55};
    for (int round = 0; round < 3000; ++round) {
        ip_forwarding = pick(2);
        dgram d;
        d.dst = dsts[pick(7)];
        d.src = pick(4) == 0 ? A(10, 0, 0, uint8_t(pick(256))) : A(172, 16, 0, 2);
        // Only four ids are in use, so fragments from different rounds meet in the same record and
        // overlap.
        d.id = static_cast<uint16_t>(pick(4));
        // Values 0 to 2 make many forwarded datagrams run out of time to live.
        d.ttl = static_cast<uint8_t>(pick(3));
        // 0 to 40 bytes in steps of 4, where 40 is the most that fits in a 60-byte header.
        const int optlen = 4 * pick(11);
        for (int i = 0; i < optlen; ++i)
            d.options.push_back(pick(3) == 0 ? types[pick(7)] : static_cast<uint8_t>(pick(4) == 0 ? pick(256) : pick(44)));
        d.payload = nettest::pattern(pick(3000), static_cast<uint8_t>(round));
        // A third are whole datagrams. The rest have offsets up to 399 units, or 3192 bytes, close
        // enough together to overlap.
        d.off = static_cast<uint16_t>(pick(3) == 0 ? 0 : (pick(2) ? IP_MF : 0) | pick(400));
        // A fifth replace that with 16 random bits, which brings in odd flags and offsets near the
        // upper end.
        if (pick(5) == 0) d.off = static_cast<uint16_t>(rng());
        // The claimed total length may now be below the header or beyond the data, and the header
        // length on the next line may be any nibble.
        if (pick(6) == 0) d.len_field = pick(3100);
        if (pick(10) == 0) d.hl_words = pick(16);
        std::vector<int> lens;
        // Up to three short mbufs of 1 to 60 bytes, so headers and options are often split.
        for (int n = pick(4); n > 0; --n) lens.push_back(1 + pick(60));
        in(d, lens);
        if (pick(50) == 0) ip_slowtimo();
    }
    // Fragments still waiting are discarded, after which the record count must be back at 0.
    ip_drain();
    EXPECT_EQ(ip_nfragpackets, 0);
    // These three make sure the random input got past the first checks and reached delivery,
    // option parsing and reassembly.
    EXPECT_GT(ipstat.ips_delivered, 0u);
    EXPECT_GT(ipstat.ips_badoptions, 0u);
    EXPECT_GT(ipstat.ips_reassembled + ipstat.ips_fragdropped, 0u);
}
}  // namespace
