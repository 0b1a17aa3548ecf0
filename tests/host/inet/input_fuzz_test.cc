// Hostile packets on the receive paths: seeded, bounded mutation of valid frames (ARP and
// reverse ARP, IP with options and fragments, ICMP errors quoting a header, redirects, UDP to
// a bound socket, raw IP, IGMP, TCP to a listener and on a connection in its various states),
// with the checksums made right again so that the mutation reaches the deep code, and the
// frames split across mbufs and clusters at odd places. Each frame must be taken without a
// crash, a read outside its chain (the sanitizer build shows those), a hang or a leak (the
// fixtures' leak check runs at the end), and what the host sends in answer must be well
// formed. The filter machine's own mutation test is in tests/host/net/bpf_filter_test.cc.
#include "tests/host/inet/ether_fixture.h"
#include "tests/host/inet/tcp_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "inet/if_inarp.h"
#include "inet/igmp_var.h"
#include "inet/in_cksum.h"
#include "inet/ip_icmp.h"

using inettest::A;

namespace {
// ---- A small deterministic generator (xorshift), so that a seed names a run.
struct rng {
    uint64_t s;
    explicit rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(uint32_t pct) { return below(100) < pct; }
    uint8_t byte() { return static_cast<uint8_t>(next()); }
};

// The seeds and frame counts a run uses: a fixed set by default; MIRAST_FUZZ_SEEDS=a-b and
// MIRAST_FUZZ_FRAMES=n explore further by hand (MIRAST_FUZZ_VERBOSE=1 names each seed as it
// starts, for a run the sanitizer stops).
struct fuzz_plan {
    uint32_t first = 1, last = 6;
    int frames = 1500;
};
fuzz_plan plan() {
    fuzz_plan p;
    if (const char* s = getenv("MIRAST_FUZZ_SEEDS")) {
        unsigned a = 0, b = 0;
        if (sscanf(s, "%u-%u", &a, &b) == 2) {
            p.first = a;
            p.last = b;
        } else if (sscanf(s, "%u", &a) == 1) {
            p.first = p.last = a;
        }
    }
    if (const char* s = getenv("MIRAST_FUZZ_FRAMES")) p.frames = atoi(s);
    return p;
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    if (at + 2 > b.size()) return;
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
    return at + 2 > b.size() ? 0 : static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// The bytes in hex, for a failure message that names the packet.
std::string hex_of(const std::vector<uint8_t>& b) {
    std::string hex;
    for (uint8_t c : b) {
        char x[4];
        snprintf(x, sizeof x, "%02x ", c);
        hex += x;
    }
    return hex;
}

// Makes the checksums of the IP datagram at `at` in b right again for whatever its header now
// says: the header sum over the header length, and the transport sum over the length field's
// payload (for a first fragment, what is there).
void fix_sums(std::vector<uint8_t>& b, size_t at, bool ip_sum, bool transport_sum) {
    if (b.size() < at + 20) return;
    const size_t hlen = static_cast<size_t>(b[at] & 0xf) * 4;
    if (ip_sum && hlen >= 20 && at + hlen <= b.size()) {
        b[at + 10] = b[at + 11] = 0;
        const uint16_t s = in_cksum_buf(b.data() + at, static_cast<uint32_t>(hlen));
        memcpy(b.data() + at + 10, &s, 2);
    }
    if (!transport_sum || hlen < 20 || at + hlen > b.size()) return;
    size_t end = at + get16(b, at + 2);
    if (end > b.size() || end < at + hlen) end = b.size();
    const size_t t = at + hlen;
    const uint32_t len = static_cast<uint32_t>(end - t);
    size_t sum_at;
    bool pseudo = true;
    switch (b[at + 9]) {
    case IPPROTO_TCP: sum_at = 16; break;
    case IPPROTO_UDP: sum_at = 6; break;
    case IPPROTO_ICMP: sum_at = 2; pseudo = false; break;
    case IPPROTO_IGMP: sum_at = 2; pseudo = false; break;
    default: return;
    }
    if (len < sum_at + 2) return;
    b[t + sum_at] = b[t + sum_at + 1] = 0;
    in_cksum_acc acc{};
    if (pseudo) {
        uint32_t src, dst;
        memcpy(&src, b.data() + at + 12, 4);
        memcpy(&dst, b.data() + at + 16, 4);
        in_cksum_add_pseudo(&acc, src, dst, b[at + 9], len);
    }
    in_cksum_add(&acc, b.data() + t, len);
    uint16_t s = in_cksum_fold(&acc);
    if (s == 0 && b[at + 9] == IPPROTO_UDP) s = 0xffff;
    memcpy(b.data() + t + sum_at, &s, 2);
}

// Values that sit on the boundaries the input code tests.
uint32_t interesting(rng& r, uint32_t near) {
    static constexpr uint32_t fixed[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 19, 20, 39, 40, 60, 64,
                                         0x7f, 0x80, 0xfe, 0xff, 0x100, 0x1fff, 0x2000, 0x3fff,
                                         0x7fff, 0x8000, 0xfffe, 0xffff};
    switch (r.below(3)) {
    case 0: return fixed[r.below(sizeof fixed / sizeof fixed[0])];
    case 1: return near + r.below(9) - 4;
    default: return r.next();
    }
}

// Mutates the IP datagram at `at` of frame b: header fields, option bytes, the transport header
// and what the ICMP message quotes, lengths, random bytes, truncation and extension.
void mutate(rng& r, std::vector<uint8_t>& b, size_t at) {
    const int rounds = 1 + static_cast<int>(r.below(4));
    for (int i = 0; i < rounds && b.size() > at; ++i) {
        const size_t ip_len = b.size() - at;
        const size_t hlen = ip_len >= 20 ? static_cast<size_t>(b[at] & 0xf) * 4 : 0;
        switch (r.below(10)) {
        case 0:                            // a byte anywhere in the first 80
            b[at + r.below(static_cast<uint32_t>(std::min<size_t>(ip_len, 80)))] = r.byte();
            break;
        case 1:                            // a byte anywhere
            b[at + r.below(static_cast<uint32_t>(ip_len))] = static_cast<uint8_t>(interesting(r, 0));
            break;
        case 2:                            // header length nibble
            if (ip_len >= 1) b[at] = static_cast<uint8_t>((b[at] & 0xf0) | r.below(16));
            break;
        case 3:                            // total length
            put16(b, at + 2, static_cast<uint16_t>(interesting(r, static_cast<uint32_t>(ip_len))));
            break;
        case 4:                            // fragment field
            put16(b, at + 6, static_cast<uint16_t>(interesting(r, get16(b, at + 6))));
            break;
        case 5: {                          // a 16-bit field of the transport header or quote
            const size_t t = at + hlen + 2 * r.below(14);
            put16(b, t, static_cast<uint16_t>(interesting(r, get16(b, t))));
            break;
        }
        case 6:                            // an option length or pointer byte
            if (hlen > 20 && hlen <= ip_len) b[at + 20 + r.below(static_cast<uint32_t>(hlen - 20))] = static_cast<uint8_t>(interesting(r, 4));
            break;
        case 7:                            // cut short
            b.resize(at + r.below(static_cast<uint32_t>(ip_len + 1)));
            break;
        case 8:                            // grown
            for (uint32_t n = r.below(64); n-- > 0;) b.push_back(r.byte());
            break;
        default:                           // a byte of the transport header or the quote
            if (ip_len > hlen && hlen != 0) {
                const uint32_t span = static_cast<uint32_t>(std::min<size_t>(ip_len - hlen, 48));
                b[at + hlen + r.below(span)] = static_cast<uint8_t>(interesting(r, 0));
            }
            break;
        }
    }
}

// A packet-header chain of these bytes, cut at random places, each piece in an mbuf or a
// cluster at a random word offset; the first piece holds at least `first_min` bytes and starts
// `align` bytes past a word, as a driver places a frame so that the header behind the link
// header is word-aligned. (A first mbuf of the Ethernet header alone is left out: trimming it
// leaves its data pointer where it was, and a pull-up behind it puts the IP header off the
// word, which the processor does not mind but the undefined-behaviour checker does.)
mbuf* chain_of(rng& r, const std::vector<uint8_t>& b, size_t first_min, size_t align, ifnet* rcvif) {
    mbuf* m = nullptr;
    mbuf** tail = &m;
    size_t at = 0;
    do {
        const bool first = m == nullptr;
        mbuf* n = first ? m_gethdr(M_WAIT, MT_DATA) : m_get(M_WAIT, MT_DATA);
        const size_t left = b.size() - at;
        size_t len = left;
        if (r.chance(60)) len = std::min(left, static_cast<size_t>(r.below(static_cast<uint32_t>(left + 1))));
        if (first && len < std::min(first_min, left)) len = std::min(first_min, left);
        if (!first && len == 0 && !r.chance(20)) len = std::min<size_t>(left, 1);
        size_t room = first ? MHLEN : MLEN;
        const size_t lead = 4 * r.below(2) + (first ? align : 0);
        if (len + lead > room || r.chance(10)) {
            MCLGET(n, M_WAIT);
            room = MCLBYTES;
        }
        len = std::min(len, room - lead);
        n->m_data += lead;
        if (len != 0) memcpy(n->m_data, b.data() + at, len);
        n->m_len = static_cast<int32_t>(len);
        at += len;
        *tail = n;
        tail = &n->m_next;
    } while (at < b.size());
    m->m_pkthdr.len = static_cast<int32_t>(b.size());
    m->m_pkthdr.rcvif = rcvif;
    return m;
}


// The datagram b (network order, checksums right) cut into IP fragments at multiples of 8
// bytes of its payload; the header (options included) goes on each as ip_output would not
// quite do, which the reassembly takes all the same.
std::vector<std::vector<uint8_t>> fragments_of(rng& r, const std::vector<uint8_t>& b) {
    std::vector<std::vector<uint8_t>> out;
    const size_t hlen = static_cast<size_t>(b[0] & 0xf) * 4;
    if (hlen < 20 || b.size() <= hlen + 8) return {b};
    const size_t data = b.size() - hlen;
    for (size_t at = 0; at < data;) {
        size_t n = 8 * (1 + r.below(static_cast<uint32_t>(data / 8)));
        if (at + n >= data) n = data - at;
        std::vector<uint8_t> f(b.begin(), b.begin() + static_cast<long>(hlen));
        f.insert(f.end(), b.begin() + static_cast<long>(hlen + at), b.begin() + static_cast<long>(hlen + at + n));
        put16(f, 2, static_cast<uint16_t>(f.size()));
        put16(f, 6, static_cast<uint16_t>((at / 8) | (at + n < data ? IP_MF : 0)));
        fix_sums(f, 0, true, false);
        out.push_back(f);
        at += n;
    }
    // Out of order now and then, and a duplicate.
    if (out.size() > 1 && r.chance(30)) std::swap(out[0], out[out.size() - 1]);
    if (r.chance(10)) out.push_back(out[r.below(static_cast<uint32_t>(out.size()))]);
    return out;
}

// ---- IP datagram bytes.
std::vector<uint8_t> ip_bytes(uint32_t src, uint32_t dst, uint8_t proto, const std::vector<uint8_t>& opts,
                              const std::vector<uint8_t>& payload, uint16_t off = 0, uint16_t id = 1) {
    inettest::dgram d;
    d.src = src;
    d.dst = dst;
    d.p = proto;
    d.options = opts;
    d.payload = payload;
    d.off = off;
    d.id = id;
    return inettest::dgram_bytes(d);
}
std::vector<uint8_t> udp_bytes(uint16_t sport, uint16_t dport, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> u(8);
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, static_cast<uint16_t>(8 + data.size()));
    u.insert(u.end(), data.begin(), data.end());
    return u;
}
std::vector<uint8_t> icmp_bytes(uint8_t type, uint8_t code, uint32_t word, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> c = {type, code, 0, 0};
    for (int i = 3; i >= 0; --i) c.push_back(static_cast<uint8_t>(word >> (8 * i)));
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

const ethertest::mac our_mac = {0x02, 0, 0, 0, 0, 0x01};
const ethertest::mac peer_mac = {0x02, 0, 0, 0, 0, 0x02};
constexpr uint32_t US = A(10, 0, 0, 1), PEER = A(10, 0, 0, 2), GW = A(10, 0, 0, 3), FAR = A(10, 0, 1, 9);
constexpr uint8_t RAW_PROTO = 253;

// The valid frames mutation starts from.
std::vector<uint8_t> template_frame(rng& r, int which) {
    using namespace ethertest;
    const auto payload = nettest::pattern(static_cast<int>(r.below(40)), r.byte());
    // The options of a datagram: record route, a timestamp, a loose source route, NOPs.
    const std::vector<uint8_t> rr = {IPOPT_NOP, IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> ts = {IPOPT_TS, 12, 5, IPOPT_TS_TSONLY, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> lsrr = {IPOPT_NOP, IPOPT_LSRR, 7, 4, 10, 0, 0, 1};
    const std::vector<uint8_t> ssrr = {IPOPT_NOP, IPOPT_SSRR, 11, 4, 10, 0, 0, 1, 10, 0, 1, 9};
    std::vector<uint8_t> opts;
    switch (r.below(6)) {
    case 0: opts = rr; break;
    case 1: opts = ts; break;
    case 2: opts = lsrr; break;
    case 3: opts = ssrr; break;
    default: break;
    }
    // A header of ours as an ICMP error quotes it: UDP or TCP from us to the peer.
    auto quote = [&](uint8_t proto) {
        std::vector<uint8_t> inner = proto == IPPROTO_TCP
            ? std::vector<uint8_t>{0x04, 0x01, 0x13, 0x88, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10, 0xff, 0xff, 0, 0, 0, 0}
            : udp_bytes(7, 5000, payload);
        return ip_bytes(US, PEER, proto, {}, inner);
    };
    std::vector<uint8_t> ip;
    uint16_t etype = ETHERTYPE_IP;
    switch (which) {
    case 0: case 1: {                      // ARP request and reply
        arp_fields a{static_cast<uint16_t>(which == 0 ? ARPOP_REQUEST : ARPOP_REPLY), peer_mac, PEER,
                     which == 0 ? mac{} : our_mac, US};
        return frame(which == 0 ? broadcast : our_mac, peer_mac, ETHERTYPE_ARP, arp_bytes(a));
    }
    case 2: {                              // reverse ARP
        arp_fields a{static_cast<uint16_t>(r.chance(50) ? ARPOP_REVREQUEST : ARPOP_REVREPLY), peer_mac, PEER,
                     our_mac, US};
        return frame(broadcast, peer_mac, ETHERTYPE_REVARP, arp_bytes(a));
    }
    case 3: ip = ip_bytes(PEER, US, IPPROTO_UDP, opts, udp_bytes(5000, 7, payload)); break;
    case 4: {                              // a fragment of a UDP datagram
        const auto u = udp_bytes(5000, 7, nettest::pattern(40));
        const int part = static_cast<int>(r.below(3));
        const size_t from = static_cast<size_t>(part) * 16, to = part == 2 ? u.size() : from + 16;
        ip = ip_bytes(PEER, US, IPPROTO_UDP, part == 0 ? opts : std::vector<uint8_t>{},
                      std::vector<uint8_t>(u.begin() + static_cast<long>(from), u.begin() + static_cast<long>(to)),
                      static_cast<uint16_t>((from / 8) | (part == 2 ? 0 : IP_MF)), 9);
        break;
    }
    case 5: ip = ip_bytes(PEER, US, IPPROTO_ICMP, opts, icmp_bytes(ICMP_ECHO, 0, 0x12340001, payload)); break;
    case 6: {                              // an error quoting one of our datagrams
        static constexpr uint8_t types[] = {ICMP_UNREACH, ICMP_TIMXCEED, ICMP_PARAMPROB, ICMP_SOURCEQUENCH};
        const uint8_t type = types[r.below(4)];
        ip = ip_bytes(PEER, US, IPPROTO_ICMP, {},
                      icmp_bytes(type, static_cast<uint8_t>(r.below(16)), type == ICMP_PARAMPROB ? 0x0c000000 : 0,
                                 quote(r.chance(50) ? IPPROTO_TCP : IPPROTO_UDP)));
        break;
    }
    case 7: {                              // a redirect
        const auto q = ip_bytes(US, FAR, IPPROTO_UDP, {}, udp_bytes(7, 5000, {}));
        uint32_t gw = ntohl(GW);
        ip = ip_bytes(PEER, US, IPPROTO_ICMP, {}, icmp_bytes(ICMP_REDIRECT, static_cast<uint8_t>(r.below(4)), gw, q));
        break;
    }
    case 8: {                              // the queries: timestamp, mask, information
        static constexpr uint8_t types[] = {ICMP_TSTAMP, ICMP_MASKREQ, ICMP_ECHOREPLY, ICMP_TSTAMPREPLY};
        ip = ip_bytes(PEER, US, IPPROTO_ICMP, {}, icmp_bytes(types[r.below(4)], 0, 7, nettest::pattern(12)));
        break;
    }
    case 9: {                              // IGMP: a query or a report
        const uint8_t type = r.chance(50) ? 0x11 : 0x16;
        std::vector<uint8_t> g = {type, static_cast<uint8_t>(r.below(2) * 100), 0, 0, 224, 0, 0, 9};
        ip = ip_bytes(PEER, r.chance(50) ? A(224, 0, 0, 1) : A(224, 0, 0, 9), IPPROTO_IGMP, {0x94, 4, 0, 0}, g);
        ip[8] = 1;                         // time to live 1, as IGMP is sent
        break;
    }
    case 10: ip = ip_bytes(PEER, US, RAW_PROTO, opts, payload); break;
    case 11: {                             // a SYN to the listener
        std::vector<uint8_t> t = {0x13, 0x88, 0, 80, 0, 0, 1, 0, 0, 0, 0, 0, 0x80, TH_SYN, 0x40, 0, 0, 0, 0, 0,
                                  TCPOPT_MAXSEG, 4, 5, 0xb4, TCPOPT_NOP, TCPOPT_WINDOW, 3, 2,
                                  TCPOPT_SACK_PERMITTED, 2, TCPOPT_NOP, TCPOPT_NOP};
        ip = ip_bytes(PEER, US, IPPROTO_TCP, opts, t);
        break;
    }
    case 12: {                             // for somebody else: forwarded when forwarding,
        // through an interface whose MTU cuts it into fragments, or refuses with DF set
        const auto big = nettest::pattern(static_cast<int>(r.below(700)), r.byte());
        // (or to the far network's broadcast address, which is passed on when directed
        // broadcasts are, and looped back to this host as well)
        ip = ip_bytes(PEER, r.chance(30) ? A(10, 0, 1, 255) : FAR, r.chance(50) ? IPPROTO_UDP : IPPROTO_ICMP, opts,
                      udp_bytes(5000, 7, big), r.chance(20) ? IP_DF : 0);
        ip[8] = static_cast<uint8_t>(r.below(4));   // a time to live about to run out
        break;
    }
    default: {                             // a fragment anywhere of one of a few datagrams
        const auto data = nettest::pattern(static_cast<int>(8 * r.below(12)), r.byte());
        const uint16_t off = static_cast<uint16_t>(r.below(16) | (r.chance(70) ? IP_MF : 0));
        ip = ip_bytes(PEER, US, r.chance(50) ? uint8_t{IPPROTO_UDP} : RAW_PROTO, off == 0 ? opts : std::vector<uint8_t>{},
                      data, off, static_cast<uint16_t>(20 + r.below(3)));
        break;
    }
    }
    const bool bcast = r.chance(10);
    return frame(bcast ? broadcast : our_mac, peer_mac, etype, ip);
}
constexpr int template_count = 14;

class ether_fuzz : public ether_fixture {
protected:
    void SetUp() override {
        ether_fixture::SetUp();
        e = ethertest::make_ether("ex0", our_mac);
        ASSERT_EQ(ethertest::ether_address(e, US, 24), 0);
        e1 = ethertest::make_ether("ex1", {0x02, 0, 0, 0, 1, 0x01});
        ASSERT_EQ(ethertest::ether_address(e1, A(10, 0, 1, 1), 24), 0);
        e1->ifp()->if_data.ifi_mtu = 296;
        // The frames wait on the send queues until the soft interrupts have run, as behind a
        // busy chip: what the host does meanwhile must not change them.
        e1->hold_frames = true;
        e->hold_frames = true;
        // ARP entries for the peer and for FAR, so that answers and forwarded datagrams go
        // out at once (and can be checked) instead of waiting for resolution.
        {
            ethertest::arp_fields a{ARPOP_REPLY, {0x02, 0, 0, 0, 1, 0x09}, FAR, {0x02, 0, 0, 0, 1, 0x01},
                                    A(10, 0, 1, 1)};
            ethertest::inject_frame(e1, ethertest::frame({0x02, 0, 0, 0, 1, 0x01}, a.sha, ETHERTYPE_ARP,
                                                         ethertest::arp_bytes(a)));
            ethertest::arp_fields p{ARPOP_REPLY, peer_mac, PEER, our_mac, US};
            ethertest::inject_frame(e, ethertest::frame(our_mac, peer_mac, ETHERTYPE_ARP, ethertest::arp_bytes(p)));
            ethertest::run_softnet();
        }
        udp = bound(SOCK_DGRAM, 0, 7);
        // Every control message a datagram can bring.
        sotoinpcb(udp)->inp_flags |= INP_RECVOPTS | INP_RECVDSTADDR | INP_RECVIF;
        udp->so_options |= SO_TIMESTAMP;
        // A group of ours, so that its reports and datagrams are taken.
        ip_mreq mr{};
        mr.imr_multiaddr.s_addr = A(224, 0, 0, 9);
        mr.imr_interface.s_addr = US;
        ASSERT_EQ(sosetopt(udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, nettest::option_value(mr)), 0);
        raw_igmp = bound(SOCK_RAW, IPPROTO_IGMP, 0);
        raw = bound(SOCK_RAW, RAW_PROTO, 0);
        raw_icmp = bound(SOCK_RAW, IPPROTO_ICMP, 0);
        tcp = bound(SOCK_STREAM, 0, 80);
        ASSERT_EQ(solisten(tcp, 5), 0);
    }
    void TearDown() override {
        for (socket* so : {udp, raw, raw_icmp, raw_igmp, tcp}) {
            if (so == nullptr) continue;
            EXPECT_EQ(soclose(so), 0);
        }
        {
            // The connections the fuzz completed.
            spl_guard s(IPL_SOFTNET);
            while (inpcb* inp = tcbtable.inpt_queue.first) {
                if (tcpcb* tp = intotcpcb(inp)) (void)tcp_close(tp);
                else in_pcbdetach(inp);
            }
        }
        // The router records the group's join and the queries made outlive the interfaces.
        while (router_info* rti = rti_head) {
            rti_head = rti->rti_next;
            free(rti, M_MRT);
        }
        igmp_timers_are_running = 0;
        ether_fixture::TearDown();
    }
    socket* bound(int type, int proto, uint16_t port) {
        socket* so = inettest::inet_socket(type, proto);
        if (so == nullptr) return nullptr;
        if (port != 0) {
            mbuf* nam = inettest::name_of(INADDR_ANY, port);
            EXPECT_EQ(sobind(so, nam), 0);
            m_freem(nam);
        }
        return so;
    }
    // Everything the frame set off: soft interrupts, the sockets' buffers emptied, the
    // listener's completed connections closed, the frames sent taken.
    void settle() {
        ethertest::run_softnet();
        spl_guard s(IPL_SOFTNET);
        for (socket* so : {udp, raw, raw_icmp, raw_igmp})
            if (so != nullptr) sbflush(&so->so_rcv);
        while (socket* so = tcp->so_q.sq_first) {
            (void)soqremque(so, 1);
            (void)soabort(so);
        }
        {
            spl_guard n(IPL_NET);
            for (ethertest::fake_ether* x : {e, e1})
                for (mbuf* m; (m = IF_DEQUEUE(&x->ifp()->if_snd)) != nullptr;) {
                    x->frames.push_back(nettest::chain_bytes(m));
                    m_freem(m);
                }
        }
        check_frames(e->frames);
        check_frames(e1->frames);
        e->frames.clear();
        e1->frames.clear();
    }
    // What the host sent has a sound IP header, and no ICMP error it sent is about an ICMP
    // error.
    static void check_frames(const std::vector<std::vector<uint8_t>>& frames) {
        auto is_error = [](uint8_t t) {
            return t == ICMP_UNREACH || t == ICMP_SOURCEQUENCH || t == ICMP_TIMXCEED || t == ICMP_PARAMPROB;
        };
        for (const auto& f : frames) {
            if (get16(f, 12) != ETHERTYPE_IP) continue;
            const std::string hex = hex_of(f);
            ASSERT_GE(f.size(), 14u + 20u);
            const size_t hlen = static_cast<size_t>(f[14] & 0xf) * 4;
            ASSERT_GE(hlen, 20u);
            ASSERT_LE(14 + hlen, f.size());
            ASSERT_EQ(in_cksum_buf(f.data() + 14, static_cast<uint32_t>(hlen)), 0) << "header sum: " << hex;
            if (f[14 + 9] != IPPROTO_ICMP || (get16(f, 14 + 6) & 0x1fff) != 0 || f.size() < 14 + hlen + 8 + 20) continue;
            // Only the host's own reports (sent with the largest time to live), not ICMP
            // passed on.
            if (!is_error(f[14 + hlen]) || f[14 + 8] != MAXTTL) continue;
            const size_t q = 14 + hlen + 8;
            const size_t qhlen = static_cast<size_t>(f[q] & 0xf) * 4;
            // Never about a later fragment, nor to an address that is not one host's.
            EXPECT_EQ(get16(f, q + 6) & 0x1fff, 0) << "an ICMP error about a later fragment: " << hex;
            uint32_t to;
            memcpy(&to, f.data() + 14 + 16, 4);
            const uint32_t h = ntohl(to);
            EXPECT_FALSE(h == 0 || IN_MULTICAST(h) || h == INADDR_BROADCAST || h == 0x0a0000ff || h == 0x0a0001ff || (h >> 24) == 127)
                << "an ICMP error sent to " << std::hex << h << ": " << hex;
            // (A message shorter than an ICMP header is no error report.)
            if (f[q + 9] != IPPROTO_ICMP || (get16(f, q + 6) & 0x1fff) != 0 || q + qhlen >= f.size() ||
                get16(f, q + 2) < qhlen + 8)
                continue;
            if (!is_error(f[q + qhlen])) continue;
            ADD_FAILURE() << "an ICMP error about an ICMP error: " << hex;
        }
    }
    void feed(rng& r, std::vector<uint8_t> f) {
        // Now and then the frame check sequence is left on, as some chips hand it over.
        const bool fcs = r.chance(5);
        if (fcs)
            for (int i = 0; i < 4; ++i) f.push_back(r.byte());
        mbuf* m = chain_of(r, f, ETHER_HDR_LEN + 1, 2, e->ifp());
        if (fcs) m->m_flags |= M_HASFCS;
        {
            spl_guard s(IPL_NET);
            ether_input(e->ifp(), m);
        }
        settle();
    }
    void run_seed(uint32_t seed, int frames) {
        if (getenv("MIRAST_FUZZ_VERBOSE")) fprintf(stderr, "seed %u\n", seed);
        // The messages hostile frames earn pile up in the console record and the port log
        // over a long run; nothing here reads them back.
        hosted::console_clear();
        hosted::ports_reset();
        rng r(seed);
        for (int i = 0; i < frames; ++i) {
            if (i % 50 == 0) {
                ip_forwarding = r.chance(50);
                icmp_maskrepl = r.chance(50);
                // Long quotes in errors (a cluster), and a reassembly table that fills.
                icmp_returndatabytes = r.chance(30) ? 1400 : 8;
                ip_maxfragpackets = r.chance(30) ? 1 : 200;
                ip_directedbcast = r.chance(50);
            }
            std::vector<uint8_t> f = template_frame(r, static_cast<int>(r.below(template_count)));
            const uint16_t etype = get16(f, 12);
            if (etype == ETHERTYPE_IP) {
                if (r.chance(95)) mutate(r, f, ETHER_HDR_LEN);
                fix_sums(f, ETHER_HDR_LEN, r.chance(90), r.chance(85));
                // The quoted header of an ICMP error, made right so the error reaches the
                // protocol it names.
                if (f.size() > 14 + 20 && f[14 + 9] == IPPROTO_ICMP) {
                    const size_t hlen = static_cast<size_t>(f[14] & 0xf) * 4;
                    if (r.chance(50)) {
                        fix_sums(f, 14 + hlen + 8, true, false);
                        fix_sums(f, ETHER_HDR_LEN, true, true);
                    }
                }
            } else if (r.chance(95)) {
                // ARP: hardware and protocol types, address lengths, the operation, cut.
                for (int k = 1 + static_cast<int>(r.below(3)); k-- > 0;) {
                    const size_t at = 14 + r.below(static_cast<uint32_t>(f.size() - 14));
                    f[at] = r.chance(50) ? r.byte() : static_cast<uint8_t>(interesting(r, f[at]));
                }
                if (r.chance(20)) f.resize(14 + r.below(static_cast<uint32_t>(f.size() - 13)));
            }
            feed(r, f);
            if (r.chance(5)) hosted::clock_tick(static_cast<int>(1 + r.below(200)));
        }
        // Reassembly and ARP timers run out; the slow timeouts too.
        hosted::clock_tick(100 * 60);
        settle();
    }
    ethertest::fake_ether* e = nullptr;
    ethertest::fake_ether* e1 = nullptr;
    socket* udp = nullptr;
    socket* raw = nullptr;
    socket* raw_icmp = nullptr;
    socket* raw_igmp = nullptr;
    socket* tcp = nullptr;
};

// Found packets, kept by what they do.

// An ICMP error passing through, its time to live spent, in a chain whose first mbuf ends
// with the IP header: the time-exceeded report about it would be an error about an error.
TEST_F(ether_fuzz, a_spent_icmp_error_split_behind_its_header_earns_no_report) {
    ip_forwarding = 1;
    const auto quoted = ip_bytes(FAR, PEER, IPPROTO_UDP, {}, udp_bytes(5000, 7, {}));
    std::vector<uint8_t> ip = ip_bytes(PEER, FAR, IPPROTO_ICMP, {}, icmp_bytes(ICMP_UNREACH, 3, 0, quoted));
    ip[8] = 1;
    fix_sums(ip, 0, true, true);
    const std::vector<uint8_t> f = ethertest::frame(our_mac, peer_mac, ETHERTYPE_IP, ip);
    for (const int first : {ETHER_HDR_LEN + 20, ETHER_HDR_LEN + 24, static_cast<int>(f.size())}) {
        icmpstat = {};
        mbuf* m = m_gethdr(M_WAIT, MT_DATA);
        m->m_data += 2;
        m->m_len = first;
        memcpy(m->m_data, f.data(), static_cast<size_t>(first));
        if (first < static_cast<int>(f.size())) {
            m->m_next = m_get(M_WAIT, MT_DATA);
            m->m_next->m_len = static_cast<int>(f.size()) - first;
            memcpy(m->m_next->m_data, f.data() + first, f.size() - static_cast<size_t>(first));
        }
        m->m_pkthdr.len = static_cast<int>(f.size());
        m->m_pkthdr.rcvif = e->ifp();
        {
            spl_guard s(IPL_NET);
            ether_input(e->ifp(), m);
        }
        settle();
        EXPECT_EQ(icmpstat.icps_oldicmp, 1u) << "first mbuf of " << first;
        EXPECT_EQ(icmpstat.icps_outhist[ICMP_TIMXCEED], 0u) << "first mbuf of " << first;
    }
}

// A directed broadcast for the far network, passed on through ex1 from a driver's cluster:
// the copy this host hears of it went through IP input, which rewrote its header in place,
// in the cluster the frame on ex1's send queue still used.
TEST_F(ether_fuzz, a_forwarded_broadcast_leaves_the_host_as_it_came) {
    ip_forwarding = 1;
    ip_directedbcast = 1;
    std::vector<uint8_t> ip = ip_bytes(PEER, A(10, 0, 1, 255), IPPROTO_UDP, {}, udp_bytes(5000, 9, nettest::pattern(240)));
    fix_sums(ip, 0, true, true);
    const std::vector<uint8_t> f = ethertest::frame(our_mac, peer_mac, ETHERTYPE_IP, ip);
    mbuf* m = m_gethdr(M_WAIT, MT_DATA);
    MCLGET(m, M_WAIT);
    m->m_data += 2;
    m->m_len = m->m_pkthdr.len = static_cast<int>(f.size());
    memcpy(m->m_data, f.data(), f.size());
    m->m_pkthdr.rcvif = e->ifp();
    {
        spl_guard s(IPL_NET);
        ether_input(e->ifp(), m);
    }
    ethertest::run_softnet();              // the forward, then the copy heard back
    std::vector<std::vector<uint8_t>> out;
    {
        spl_guard s(IPL_NET);
        while (mbuf* n = IF_DEQUEUE(&e1->ifp()->if_snd)) {
            out.push_back(nettest::chain_bytes(n));
            m_freem(n);
        }
    }
    ASSERT_EQ(out.size(), 1u);
    const std::vector<uint8_t> sent(out[0].begin() + ETHER_HDR_LEN, out[0].end());
    EXPECT_EQ(get16(sent, 2), ip.size()) << "total length in network order";
    EXPECT_EQ(in_cksum_buf(sent.data(), 20), 0) << "header sum";
    EXPECT_EQ(sent[8], ip[8] - 1) << "one hop spent";
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 20, sent.end()), std::vector<uint8_t>(ip.begin() + 20, ip.end()));
}

TEST_F(ether_fuzz, mutated_frames_are_taken_without_harm) {
    const fuzz_plan p = plan();
    for (uint32_t seed = p.first; seed <= p.last; ++seed) {
        SCOPED_TRACE(seed);
        run_seed(seed, p.frames);
    }
}

// ---- TCP: a listener on port 80 and a connection of ours to the peer, driven through its
// states (our shutdown, the peer's FIN), with segments made from the connection's sequence
// numbers and then mutated.
class tcp_fuzz : public tcp_fixture {
protected:
    void SetUp() override {
        tcp_fixture::SetUp();
        fresh();
    }
    // The connection's control block; null once a reset or a timeout dropped it.
    tcpcb* conn_tp() { return conn != nullptr && conn->so_pcb != nullptr ? sototcpcb(conn) : nullptr; }
    void fresh() {
        forget_connections();
        listener = tcp_socket();
        ASSERT_EQ(listen(listener, tcptest::HOST, 80, 3), 0);
        tcptest::seg syn;
        conn = connect_to_peer(peer_iss, tcptest::cat({tcptest::opt_mss(1460), tcptest::opt_wscale(3),
                                                       tcptest::opt_ts(100, 0)}), &syn);
        check_sent();
        (void)take();
        peer_iss += 100000;
        opening = nullptr;
        open_pending();
    }
    // A connection of ours to the peer's port 5001 left in SYN_SENT, which the fuzz answers.
    void open_pending() {
        opening = tcp_socket();
        pending_port = static_cast<uint16_t>(pending_port == 1999 ? 1026 : pending_port + 1);
        if (bind(opening, tcptest::HOST, pending_port) != 0 || connect(opening, tcptest::PEER, 5001) != 0) {
            (void)close(opening);
            opening = nullptr;
        }
        check_sent();
        (void)take();
    }
    tcpcb* pending_tp() {
        return opening != nullptr && opening->so_pcb != nullptr ? sototcpcb(opening) : nullptr;
    }
    // An answer to the pending connection's SYN: a SYN-ACK (right or not), a reset, a SYN
    // alone (simultaneous open), with options and data.
    void answer_pending(rng& r) {
        tcpcb* tp = pending_tp();
        if (tp == nullptr || tp->t_state != TCPS_SYN_SENT) {
            if (opening != nullptr) (void)close(opening);
            open_pending();
            return;
        }
        tcptest::seg s;
        s.sport = 5001;
        s.dport = pending_port;
        s.seq = r.next();
        s.ack = r.chance(70) ? tp->iss + 1 : tp->iss + r.below(5) - 2;
        static constexpr uint8_t flags[] = {TH_SYN | TH_ACK, TH_SYN | TH_ACK, TH_SYN, TH_RST | TH_ACK, TH_RST,
                                            TH_ACK, TH_SYN | TH_ACK | TH_FIN, TH_SYN | TH_ACK | TH_URG};
        s.flags = flags[r.below(8)];
        s.win = static_cast<uint16_t>(interesting(r, 4096));
        s.urp = static_cast<uint16_t>(interesting(r, 4));
        s.opts = options(r, 0);
        if (r.chance(40)) s.data = nettest::pattern(static_cast<int>(r.below(r.chance(20) ? 20000 : 100)), r.byte());
        if (s.data.size() > 1400) s.data.resize(1400);
        std::vector<uint8_t> b = tcptest::build(s);
        if (r.chance(15)) {
            mutate(r, b, 0);
            fix_sums(b, 0, true, r.chance(90));
        }
        inettest::inject(chain_of(r, b, 20 + r.below(60), 0, &ex->ifp));
    }
    // The options a peer's segment may carry: right ones, and random kinds and lengths.
    static std::vector<uint8_t> options(rng& r, uint32_t ecr) {
        std::vector<uint8_t> o;
        switch (r.below(5)) {
        case 0: break;
        case 1: o = tcptest::opt_ts(r.next(), ecr); break;
        case 2: o = tcptest::cat({tcptest::opt_mss(static_cast<uint16_t>(interesting(r, 536))),
                                  tcptest::opt_wscale(static_cast<uint8_t>(r.below(20)))}); break;
        case 3:                            // a SACK block or two
            o = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 10, 0, 0, 0, 0, 0, 0, 0, 0};
            for (size_t i = 4; i < o.size(); ++i) o[i] = r.byte();
            break;
        default:
            for (uint32_t n = r.below(40); n-- > 0;)
                o.push_back(r.chance(30) ? static_cast<uint8_t>(r.below(10)) : r.byte());
            break;
        }
        if (o.size() > 40) o.resize(40);
        return o;
    }
    void one_segment(rng& r) {
        tcpcb* tp = conn != nullptr ? conn_tp() : nullptr;
        tcptest::seg s;
        const bool to_listener = tp == nullptr || r.chance(25);
        if (to_listener) {
            s.sport = static_cast<uint16_t>(6000 + r.below(8));
            s.dport = 80;
            s.seq = r.next();
            s.flags = r.chance(70) ? uint8_t{TH_SYN} : static_cast<uint8_t>(r.below(64));
            // The third segment of a handshake the cache answered.
            if (!last_synack.empty() && r.chance(40)) {
                tcptest::seg sa = last_synack.back();
                s.sport = sa.dport;
                s.seq = sa.ack;
                s.ack = sa.seq + 1;
                s.flags = r.chance(80) ? uint8_t{TH_ACK} : static_cast<uint8_t>(r.below(64));
            }
            s.opts = options(r, 0);
        } else {
            s.sport = 5000;
            s.dport = 1025;
            const uint32_t spread = r.chance(50) ? 200 : 70000;
            if (r.chance(40)) s.seq = tp->rcv_nxt;
            else s.seq = tp->rcv_nxt + r.below(spread) - (r.chance(20) ? r.below(3000) : 0);
            s.ack = r.chance(90) ? tp->snd_una + r.below(tp->snd_max - tp->snd_una + 1) : r.next();
            if (r.chance(5)) --s.ack;
            // Mostly segments that keep the connection: resets and SYNs end it.
            static constexpr uint8_t common[] = {TH_ACK, TH_ACK | TH_PUSH, TH_ACK | TH_FIN, TH_ACK | TH_URG,
                                                 TH_ACK | TH_URG | TH_PUSH, TH_ACK | TH_URG | TH_FIN, TH_ACK,
                                                 TH_ACK | TH_PUSH};
            s.flags = r.chance(95) ? common[r.below(8)] : static_cast<uint8_t>(r.below(64));
            s.urp = static_cast<uint16_t>(interesting(r, 10));
            s.win = static_cast<uint16_t>(r.chance(40) ? tp->snd_wnd >> tp->snd_scale : interesting(r, 4096));
            s.opts = options(r, tp->ts_recent);
            if (r.chance(30)) s.opts = tcptest::cat({tcptest::opt_ts(tp->ts_recent + r.below(5), tp->ts_recent), s.opts});
            if (s.opts.size() > 40) s.opts.resize(40);
            if (!r.chance(30)) s.data = nettest::pattern(static_cast<int>(r.chance(30) ? r.below(1500) : r.below(64)), r.byte());
        }
        if (r.chance(10)) s.ip_opts = {IPOPT_NOP, IPOPT_RR, 7, 4, 0, 0, 0, IPOPT_EOL};
        // A source route that ends here: the answers go back along it.
        if (r.chance(10)) s.ip_opts = {IPOPT_NOP, IPOPT_LSRR, 11, 12, 10, 0, 1, 7, 10, 0, 0, 1};
        if (r.chance(10)) s.off_words = static_cast<int>(r.below(16));
        std::vector<uint8_t> b = tcptest::build(s);
        if (r.chance(20)) {
            mutate(r, b, 0);
            fix_sums(b, 0, true, r.chance(90));
        }
        if (r.chance(8)) {
            for (const auto& f : fragments_of(r, b)) inettest::inject(chain_of(r, f, 20, 0, &ex->ifp));
        } else {
            const size_t first = 1 + r.below(static_cast<uint32_t>(b.size()));
            inettest::inject(chain_of(r, b, first, 0, &ex->ifp));
        }
        if (r.chance(8)) icmp_about(r, tp);
        if (r.chance(15)) answer_pending(r);
        check_sent();
        for (const tcptest::seg& o : take())
            if (o.flags == (TH_SYN | TH_ACK) && o.dport >= 6000 && o.dport < 6008) {
                last_synack.push_back(o);
                if (last_synack.size() > 4) last_synack.erase(last_synack.begin());
            }
    }
    // An ICMP error from the peer quoting a segment of ours: of the connection (its sequence
    // numbers near what we sent) or of a SYN-ACK the cache sent.
    void icmp_about(rng& r, tcpcb* tp) {
        static constexpr uint8_t types[] = {ICMP_UNREACH, ICMP_SOURCEQUENCH, ICMP_TIMXCEED, ICMP_PARAMPROB};
        const uint8_t type = types[r.below(4)];
        uint8_t code = static_cast<uint8_t>(r.below(14));
        if (type == ICMP_UNREACH && r.chance(40)) code = ICMP_UNREACH_NEEDFRAG;
        tcptest::seg q;
        q.src = tcptest::HOST;
        q.dst = tcptest::PEER;
        if (tp != nullptr && (last_synack.empty() || r.chance(60))) {
            q.sport = 1025;
            q.dport = 5000;
            q.seq = tp->snd_una + r.below(3);
        } else if (!last_synack.empty()) {
            const tcptest::seg& sa = last_synack.back();
            q.sport = 80;
            q.dport = sa.dport;
            q.seq = sa.seq;
        }
        std::vector<uint8_t> quoted = tcptest::build(q);
        quoted.resize(20 + 8 + r.below(20));
        uint32_t word = 0;
        if (code == ICMP_UNREACH_NEEDFRAG) word = interesting(r, 576) & 0xffff;
        std::vector<uint8_t> b = ip_bytes(tcptest::PEER, tcptest::HOST, IPPROTO_ICMP, {}, icmp_bytes(type, code, word, quoted));
        if (r.chance(30)) mutate(r, b, 0);
        fix_sums(b, 0, true, true);
        inettest::inject(chain_of(r, b, 20, 0, &ex->ifp));
    }
    // What this host sent in answer is well formed: an IP header within the packet, its
    // length the packet's, its sum right, and a TCP header within the datagram. Source-routed
    // datagrams passed on (a time to live below ours) carry what the sender put in them:
    // only their IP header is checked, and they are put aside.
    void check_sent() {
        check_packets();
        std::erase_if(ex->sent, [](const inettest::sent_packet& p) { return p.bytes[8] < ip_defttl; });
    }
    void check_packets() {
        for (const inettest::sent_packet& p : ex->sent) {
            const std::vector<uint8_t>& b = p.bytes;
            const std::string hex = hex_of(b);
            ASSERT_GE(b.size(), 20u) << hex;
            const size_t hlen = static_cast<size_t>(b[0] & 0xf) * 4;
            ASSERT_EQ(b[0] >> 4, 4) << hex;
            ASSERT_GE(hlen, 20u) << hex;
            ASSERT_LE(hlen, b.size()) << hex;
            ASSERT_EQ(get16(b, 2), b.size()) << hex;
            ASSERT_EQ(in_cksum_buf(b.data(), static_cast<uint32_t>(hlen)), 0) << hex;
            if (b[9] != IPPROTO_TCP || (get16(b, 6) & 0x3fff) != 0 || b[8] < ip_defttl) continue;
            ASSERT_LE(hlen + 20, b.size()) << hex;
            ASSERT_LE(hlen + static_cast<size_t>(b[hlen + 12] >> 4) * 4, b.size()) << hex;
            ASSERT_GE(b[hlen + 12] >> 4, 5) << hex;
            tcptest::seg out;
            ASSERT_TRUE(tcptest::parse(b, &out)) << hex;
            // Along a source route the sum covers the final destination, not the first hop
            // the header names.
            bool routed = false;
            for (size_t o = 20; o < hlen;) {
                if (b[o] == IPOPT_EOL) break;
                if (b[o] == IPOPT_NOP) { ++o; continue; }
                if (b[o] == IPOPT_LSRR || b[o] == IPOPT_SSRR) routed = true;
                if (o + 1 >= hlen || b[o + 1] < 2) break;
                o += b[o + 1];
            }
            if (routed) continue;
            EXPECT_TRUE(out.sum_ok) << "a segment of ours with a bad checksum: " << hex;
        }
    }
    // The connection's buffers agree with their records, and its reassembly queue is in
    // order, without overlap, each block holding no more bytes than it claims.
    void check_connection() {
        tcpcb* tp = conn_tp();
        if (tp == nullptr) return;
        const char* why = sbcheck(&conn->so_rcv);
        ASSERT_EQ(why, nullptr) << "receive buffer: " << why;
        why = sbcheck(&conn->so_snd);
        ASSERT_EQ(why, nullptr) << "send buffer: " << why;
        const ipqe* prev = nullptr;
        for (const ipqe* q = tp->t_segq.first; q != nullptr; prev = q, q = q->ipqe_segl.next) {
            int bytes = 0;
            for (const mbuf* m = q->ipqe_m; m != nullptr; m = m->m_next) bytes += m->m_len;
            ASSERT_LE(bytes, q->ipqe_len) << "a reassembly block holds more than it covers";
            ASSERT_TRUE(SEQ_GEQ(q->ipqe_seq, tp->rcv_nxt)) << "a block before the next byte expected";
            if (prev == nullptr) continue;
            ASSERT_TRUE(SEQ_LT(prev->ipqe_seq + static_cast<uint32_t>(prev->ipqe_len), q->ipqe_seq))
                << "reassembly blocks out of order, touching or overlapping";
        }
    }
    // Path-MTU discovery on or off, as the sysctl sets it (its timer queue with it).
    static void set_mtudisc(int on) {
        spl_guard s(IPL_SOFTNET);
        ip_mtudisc = on;
        if (on && ip_mtudisc_timeout_q == nullptr) {
            ip_mtudisc_timeout_q = rt_timer_queue_create(static_cast<uint32_t>(ip_mtudisc_timeout));
        } else if (!on && ip_mtudisc_timeout_q != nullptr) {
            rt_timer_queue_destroy(ip_mtudisc_timeout_q, 1);
            ip_mtudisc_timeout_q = nullptr;
        }
    }
    void TearDown() override {
        set_mtudisc(0);
        tcp_fixture::TearDown();
    }
    void run_seed(uint32_t seed, int segments) {
        if (getenv("MIRAST_FUZZ_VERBOSE")) fprintf(stderr, "seed %u\n", seed);
        hosted::console_clear();
        hosted::ports_reset();
        rng r(seed);
        set_mtudisc(r.chance(50));
        tcp_do_newreno = r.chance(50);
        for (int i = 0; i < segments; ++i) {
            one_segment(r);
            check_connection();
            {
                spl_guard s(IPL_SOFTNET);
                if (conn != nullptr) sbflush(&conn->so_rcv);
            }
            while (socket* a = accept(listener)) (void)close(a);
            switch (r.below(40)) {
            case 0:                        // our side closes for writing
                if (conn != nullptr) (void)soshutdown(conn, SHUT_WR);
                break;
            case 1:                        // data of ours in flight
                if (conn != nullptr && conn_tp() != nullptr)
                    (void)inettest::user_send(conn, nettest::pattern(static_cast<int>(r.below(3000))));
                break;
            case 2: run(static_cast<int>(10 * (1 + r.below(100))), false); break;
            case 3: fresh(); break;
            default: break;
            }
            check_sent();
            check_sent();
        (void)take();
            if (conn == nullptr || conn_tp() == nullptr) fresh();
        }
        run(75 * 1000, false);
        check_sent();
        (void)take();
    }
    socket* listener = nullptr;
    socket* conn = nullptr;
    socket* opening = nullptr;
    uint16_t pending_port = 1025;
    uint32_t peer_iss = 7000;
    std::vector<tcptest::seg> last_synack;
};

TEST_F(tcp_fuzz, mutated_segments_are_taken_without_harm) {
    const fuzz_plan p = plan();
    for (uint32_t seed = p.first; seed <= p.last; ++seed) {
        SCOPED_TRACE(seed);
        run_seed(seed, p.frames);
        fresh();
    }
}
}  // namespace
