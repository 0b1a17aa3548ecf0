// The interfaces, datagrams and records of inet_fixture.h.
#include "tests/host/inet/inet_fixture.h"

#include <cstdarg>

#include "inet/in_cksum.h"
#include "inet/ip_icmp.h"
#include "inet/udp_var.h"

namespace inettest {
namespace {
// Stands in for the drivers below the IP code and for the consumers above it, and keeps what
// reaches them in lists that tests read. Packets enter through build and inject and leave through
// an interface's output routine, a captured protocol input or the ICMP wrapper, each of which
// copies the bytes and frees the chain. The lists and the IP settings are global, so the fixture's
// SetUp and TearDown reset them around every test. Interfaces live here by pointer, so their
// addresses hold until teardown clears the list.
std::vector<std::unique_ptr<inet_if>> drivers;
std::vector<icmp_record> icmps;
std::vector<delivered> delivered_list;

// Takes ownership of the chain. The packet is recorded and freed even when output_result makes the
// call report an error, so a test of a failing send still sees what was sent.
int inet_if_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry*) {
    auto* f = static_cast<inet_if*>(ifp->if_softc);
    sent_packet p;
    p.bytes = nettest::chain_bytes(m);
    EXPECT_EQ(static_cast<int>(p.bytes.size()), m->m_pkthdr.len) << "packet length disagrees with the chain";
    memcpy(&p.dst, dst, sizeof p.dst);
    p.flags = m->m_flags;
    p.csum_flags = m->m_pkthdr.csum_flags;
    f->sent.push_back(p);
    m_freem(m);
    return f->output_result;
}
// Logs the command before deciding on it, so refused requests appear in the log too. Setting an
// address brings the interface up only if the driver accepts it.
int inet_if_ioctl(ifnet* ifp, uint32_t cmd, void*) {
    auto* f = static_cast<inet_if*>(ifp->if_softc);
    f->ioctls.push_back(cmd);
    if (cmd == SIOCSIFADDR) {
        if (f->ioctl_result == 0) if_flags_set(ifp, IFF_UP);
        return f->ioctl_result;
    }
    if (cmd == SIOCADDMULTI) return f->multi_result;
    return 0;
}
// Protocol input routines take variable arguments. The first one after the chain is read as an
// int, the IP header length.
void record_input(mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    int hlen = va_arg(ap, int);
    va_end(ap);
    delivered_list.push_back({nettest::chain_bytes(m), hlen});
    m_freem(m);
}
}  // namespace

std::vector<icmp_record>& icmp_errors() { return icmps; }
std::vector<delivered>& deliveries() { return delivered_list; }

// Takes over slot 0 of the protocol switch and points the protocol number at it. All captured
// protocols share that slot and so arrive in one list. Teardown clears the slot and restores the
// number table.
void capture_protocol(uint8_t proto) {
    inetsw[0].pr_input = record_input;
    ip_protox[proto] = 0;
}

inet_if* make_inet_if(const char* name, uint16_t flags, uint32_t mtu) {
    drivers.push_back(std::make_unique<inet_if>());
    inet_if* f = drivers.back().get();
    ifnet* ifp = &f->ifp;
    // The way back from the ifnet to the test's record, which the output and ioctl routines rely
    // on.
    ifp->if_softc = f;
    strlcpy(ifp->if_xname, name, sizeof ifp->if_xname);
    ifp->if_flags = static_cast<int16_t>(flags);
    ifp->if_output = inet_if_output;
    ifp->if_ioctl = inet_if_ioctl;
    ifp->if_data.ifi_type = IFT_ETHER;
    ifp->if_data.ifi_addrlen = 6;
    ifp->if_data.ifi_mtu = mtu;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    // The routines, type and address length are filled in before the interface is attached, and
    // the link-level address is allocated last because it is built from them.
    if_attach(ifp);
    if_alloc_sadl(ifp);
    return f;
}

// The address is expected in network order and stored as it is; the port is in host order and is
// swapped here.
sockaddr_in sa_in(uint32_t addr, uint16_t port) {
    sockaddr_in s{};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = addr;
    return s;
}

// A negative bits leaves the mask all zeros with length 0, so the request names no mask. A dst of
// 0 likewise leaves the destination out.
int add_address(inet_if* f, uint32_t addr, int bits, uint32_t dst) {
    in_aliasreq r{};
    strlcpy(r.ifra_name, f->ifp.if_xname, sizeof r.ifra_name);
    r.ifra_addr = sa_in(addr);
    if (bits >= 0) {
        r.ifra_mask = sa_in(0);
        in_len2mask(&r.ifra_mask.sin_addr, bits);
    }
    if (dst != 0) r.ifra_dstaddr = sa_in(dst);
    return in_control(nullptr, SIOCAIFADDR, &r, &f->ifp, curproc);
}

in_ifaddr* first_address(inet_if* f) { return in_ifp_first_addr(&f->ifp); }

// Header fields are derived from the contents unless the test overrides them: a negative hl_words
// or len_field means the true value. With version 4 and no options the first byte is 0x45, and
// with 8 payload bytes the length field is 28.
std::vector<uint8_t> dgram_bytes(const dgram& d) {
    const int hlen = 20 + static_cast<int>(d.options.size());
    std::vector<uint8_t> b(static_cast<size_t>(hlen) + d.payload.size());
    ip_header h{};
    h.ip_vhl = static_cast<uint8_t>((d.version << 4) | (d.hl_words >= 0 ? d.hl_words : hlen / 4));
    h.ip_tos = d.tos;
    h.ip_len = htons(static_cast<uint16_t>(d.len_field >= 0 ? d.len_field : static_cast<int>(b.size())));
    h.ip_id = htons(d.id);
    h.ip_off = htons(d.off);
    h.ip_ttl = d.ttl;
    h.ip_p = d.p;
    h.ip_src.s_addr = d.src;
    h.ip_dst.s_addr = d.dst;
    memcpy(b.data(), &h, sizeof h);
    if (!d.options.empty()) memcpy(b.data() + 20, d.options.data(), d.options.size());
    if (!d.payload.empty()) memcpy(b.data() + hlen, d.payload.data(), d.payload.size());
    // The sum covers the header length the datagram claims, so that a false length is not rejected
    // for its checksum first. It is capped at the bytes present: 15 words would be 60 bytes, but a
    // 28-byte datagram is summed over 28.
    const int sumlen = d.hl_words >= 0 ? std::min<int>(d.hl_words * 4, static_cast<int>(b.size())) : hlen;
    h.ip_sum = in_cksum_buf(b.data(), static_cast<uint32_t>(sumlen));
    if (d.bad_sum) h.ip_sum ^= 0x0101;
    // The checksum sits at byte 10 of the header. It was 0 in the buffer while the sum was taken,
    // as the calculation requires.
    memcpy(b.data() + 10, &h.ip_sum, 2);
    return b;
}

// Splits the datagram into mbufs of chosen sizes, to test code that must cope with headers spread
// over a chain. For 100 bytes and lengths 20 and 8 the chain holds 20, 8 and 72. There are at
// least 20 header bytes, so the chain is never empty.
mbuf* build(const dgram& d, ifnet* rcvif, const std::vector<int>& lens) {
    std::vector<uint8_t> b = dgram_bytes(d);
    // The lengths asked for, as far as the bytes go, then the rest a cluster at a time.
    std::vector<int> l;
    int left = static_cast<int>(b.size());
    for (int x : lens) {
        if (left == 0) break;
        const int n = std::min({x, left, MCLBYTES});
        l.push_back(n);
        left -= n;
    }
    for (; left > 0; left -= MCLBYTES) l.push_back(left < MCLBYTES ? left : MCLBYTES);
    mbuf* m = nullptr;
    mbuf** tail = &m;
    size_t at = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        mbuf* n = i == 0 ? m_gethdr(M_WAIT, MT_DATA) : m_get(M_WAIT, MT_DATA);
        // The first mbuf also carries the packet header and has less room for data. A piece that
        // does not fit gets a cluster.
        const int room = i == 0 ? MHLEN : MLEN;
        if (l[i] > room) MCLGET(n, M_WAIT);
        n->m_len = l[i];
        memcpy(n->m_data, b.data() + at, static_cast<size_t>(l[i]));
        at += static_cast<size_t>(l[i]);
        *tail = n;
        tail = &n->m_next;
    }
    m->m_pkthdr.len = static_cast<int32_t>(b.size());
    m->m_pkthdr.rcvif = rcvif;
    return m;
}

socket* inet_socket(int type, int proto) {
    socket* so = nullptr;
    EXPECT_EQ(socreate(AF_INET, &so, type, proto), 0);
    return so;
}

mbuf* name_of(uint32_t addr, uint16_t port) {
    mbuf* nam = m_get(M_WAIT, MT_SONAME);
    sockaddr_in s = sa_in(addr, port);
    memcpy(mtod(nam), &s, sizeof s);
    nam->m_len = sizeof s;
    return nam;
}

int user_send(socket* so, const std::vector<uint8_t>& data, const sockaddr_in* to) {
    // A chain of clusters as long as the data needs.
    mbuf* m = m_gethdr(M_WAIT, MT_DATA);
    m->m_pkthdr.len = static_cast<int>(data.size());
    mbuf* last = m;
    size_t at = 0;
    // The body runs at least once, so empty data still gives a header mbuf of length 0 and an
    // empty datagram can be sent.
    do {
        const size_t n = std::min(data.size() - at, static_cast<size_t>(MCLBYTES));
        if (n > static_cast<size_t>(last == m ? MHLEN : MLEN)) MCLGET(last, M_WAIT);
        last->m_len = static_cast<int>(n);
        if (n != 0) memcpy(last->m_data, data.data() + at, n);
        at += n;
        if (at < data.size()) {
            last->m_next = m_get(M_WAIT, MT_DATA);
            last = last->m_next;
        }
    } while (at < data.size());
    mbuf* nam = nullptr;
    if (to != nullptr) {
        nam = m_get(M_WAIT, MT_SONAME);
        memcpy(mtod(nam), to, sizeof *to);
        nam->m_len = sizeof *to;
    }
    // The data chain is handed over to the protocol with the request. The name remains ours and is
    // freed below whatever the result.
    const int error = so->so_proto->pr_usrreq(so, PRU_SEND, m, nam, nullptr, curproc);
    if (nam != nullptr) m_freem(nam);
    return error;
}

std::vector<received_record> take_received(socket* so) {
    std::vector<received_record> out;
    spl_guard s(IPL_SOFTNET);
    // Records are linked by m_nextpkt and the mbufs of one record by m_next. The sender's name
    // goes into from, control mbufs are only counted, and the rest is joined as data. The buffer
    // is flushed afterwards, so a second call returns only what has arrived since.
    for (mbuf* rec = so->so_rcv.sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
        received_record r{};
        for (mbuf* m = rec; m != nullptr; m = m->m_next) {
            if (m->m_type == MT_SONAME) memcpy(&r.from, mtod(m), sizeof r.from);
            else if (m->m_type == MT_CONTROL) ++r.controls;
            else r.data.insert(r.data.end(), m->m_data, m->m_data + m->m_len);
        }
        out.push_back(r);
    }
    sbflush(&so->so_rcv);
    return out;
}

// Sums the pseudo-header and everything after the IP header, with the checksum field left in
// place. The length comes from the bytes given and not from the UDP header.
uint16_t udp_check(const std::vector<uint8_t>& b) {
    const ip_header* ip = hdr(b);
    const int hlen = ip_hlen(ip);
    const uint32_t len = static_cast<uint32_t>(b.size()) - static_cast<uint32_t>(hlen);
    in_cksum_acc acc{};
    in_cksum_add_pseudo(&acc, ip->ip_src.s_addr, ip->ip_dst.s_addr, IPPROTO_UDP, len);
    in_cksum_add(&acc, b.data() + hlen, len);
    return in_cksum_fold(&acc);
}

// Enters IP input directly, without going through the ipintrq queue, at the interrupt level that
// code runs at.
void inject(mbuf* m) {
    spl_guard s(IPL_SOFTNET);
    ip_input(m);
}
}  // namespace inettest

// ICMP errors are recorded instead of sent.
extern "C" void __real__Z10icmp_errorP4mbufiijP5ifnet(mbuf*, int, int, uint32_t, ifnet*);
// The linker's wrap option sends calls of icmp_error here. The symbol spells out the mangled
// parameter types, so a change of that function's signature needs a change of this name too. The
// chain is freed here because the caller has given it up.
extern "C" void __wrap__Z10icmp_errorP4mbufiijP5ifnet(mbuf* n, int type, int code, uint32_t dest, ifnet* destifp) {
    inettest::icmps.push_back({type, code, dest, destifp, nettest::chain_bytes(n)});
    m_freem(n);
}

namespace {
// Runs both before and after each test, so a test may change any of these settings without putting
// it back. Clearing the slot's input routine also undoes capture_protocol.
void reset_ip_state() {
    ip_forwarding = 0; ip_sendredirects = 1; ip_defttl = 64; ip_forwsrcrt = 1;
    ip_directedbcast = 0; ip_allowsrcrt = 1; ip_subnetsarelocal = 1; ip_mtudisc = 0;
    ip_anonportmin = 49152; ip_anonportmax = 65535; ip_mtudisc_timeout = 600;
    ip_hostzerobroadcast = 1; ip_lowportmin = 600; ip_lowportmax = 1023; ip_maxfragpackets = 200;
    ipstat = {};
    inetsw[0].pr_input = nullptr;
    icmp_maskrepl = 0; icmp_returndatabytes = 8; icmp_errppslimit = 100; icmp_rediraccept = 1;
    icmpstat = {};
    udpcksum = 1;
    udpstat = {};
}
uint8_t saved_protox[256];
}  // namespace

void inet_fixture::SetUp() {
    if_fixture::SetUp();
    // Saved before a test can redirect a protocol number, so that teardown restores the real
    // table.
    memcpy(saved_protox, ip_protox, sizeof ip_protox);
    reset_ip_state();
    inettest::icmps.clear();
    inettest::delivered_list.clear();
}

void inet_fixture::TearDown() {
    // Addresses go while the interfaces still exist, since address records and routes point at
    // them. The fragments, the cached forwarding route and the queued packets are released next,
    // and only then are the interfaces destroyed.
    for (auto& f : inettest::drivers) {
        spl_guard s(IPL_SOFTNET);
        in_purgeif(&f->ifp);
    }
    ip_drain();
    EXPECT_EQ(ip_nfragpackets, 0);
    if (ipforward_rt.ro_rt != nullptr) {
        rtfree(ipforward_rt.ro_rt);
        ipforward_rt.ro_rt = nullptr;
    }
    for (mbuf* m; (m = IF_DEQUEUE(&ipintrq)) != nullptr;) m_freem(m);
    EXPECT_TRUE(in_ifaddr_list.empty());
    inettest::drivers.clear();
    reset_ip_state();
    memcpy(ip_protox, saved_protox, sizeof ip_protox);
    if_fixture::TearDown();
}

void one_if_fixture::SetUp() {
    inet_fixture::SetUp();
    ex = inettest::make_inet_if("ex0");
    ASSERT_EQ(inettest::add_address(ex, inettest::A(10, 0, 0, 1), 24), 0);
    // Must come after the base SetUp, whose reset would clear the captured input routine.
    inettest::capture_protocol(IPPROTO_UDP);
}
