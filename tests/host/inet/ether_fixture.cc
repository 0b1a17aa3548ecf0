// The fake Ethernet driver and the frames of ether_fixture.h.
#include "tests/host/inet/ether_fixture.h"

#include "arch/i386/softintr.h"
#include "inet/if_inarp.h"

namespace ethertest {
namespace {
// Held by pointer because if_softc and the network code keep addresses inside a fake_ether, which
// must not move when the vector grows.
std::vector<std::unique_ptr<fake_ether>> drivers;
// Where the current test's output begins in the whole console text.
size_t console_start;

// The bytes are copied out before the chain is freed, and the packet header's length must agree
// with the chain. With hold_frames set, packets stay on if_snd until the teardown flushes them.
void fake_start(ifnet* ifp) {
    auto* e = static_cast<fake_ether*>(ifp->if_softc);
    if (e->hold_frames) return;
    for (mbuf* m; (m = IF_DEQUEUE(&ifp->if_snd)) != nullptr;) {
        e->frames.push_back(nettest::chain_bytes(m));
        EXPECT_EQ(static_cast<int>(e->frames.back().size()), m->m_pkthdr.len);
        m_freem(m);
    }
}
int fake_init(ifnet* ifp) {
    ++static_cast<fake_ether*>(ifp->if_softc)->inits;
    if_flags_set(ifp, IFF_RUNNING);
    return 0;
}
void fake_stop(ifnet* ifp, int) {
    ++static_cast<fake_ether*>(ifp->if_softc)->stops;
    if_flags_clear(ifp, IFF_RUNNING);
}
int fake_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    spl_guard s(IPL_NET);
    const int error = ether_ioctl(ifp, cmd, data);
    // A driver reprograms its filter and reports success.
    return error == ENETRESET ? 0 : error;
}
}  // namespace

fake_ether* make_ether(const char* name, const mac& lla, uint16_t flags) {
    drivers.push_back(std::make_unique<fake_ether>());
    fake_ether* e = drivers.back().get();
    ifnet* ifp = e->ifp();
    // The softc and the hooks are set before the interface is attached, since the hooks cast
    // if_softc without checking it.
    ifp->if_softc = e;
    strlcpy(ifp->if_xname, name, sizeof ifp->if_xname);
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_MULTICAST | flags);
    ifp->if_start = fake_start;
    ifp->if_init = fake_init;
    ifp->if_stop = fake_stop;
    ifp->if_ioctl = fake_ioctl;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_attach(ifp);
    ether_ifattach(ifp, lla.data());
    // The interface is marked up and initialised by hand, so inits has counted this call before
    // the test does anything.
    if_flags_set(ifp, IFF_UP);
    (void)fake_init(ifp);
    // The drivers vector keeps ownership; the pointer is good until drop_drivers.
    return e;
}

int ether_address(fake_ether* e, uint32_t addr, int bits) {
    in_aliasreq r{};
    strlcpy(r.ifra_name, e->ifp()->if_xname, sizeof r.ifra_name);
    r.ifra_addr = inettest::sa_in(addr);
    r.ifra_mask = inettest::sa_in(0);
    // Turns a prefix length into a mask, so 24 gives 255.255.255.0.
    in_len2mask(&r.ifra_mask.sin_addr, bits);
    spl_guard s(IPL_SOFTNET);
    return in_control(nullptr, SIOCAIFADDR, &r, e->ifp(), curproc);
}

// The type is stored high byte first: 0x0806 becomes 08 06. Short payloads are not padded, so an
// ARP packet of 28 bytes gives a frame of 42.
std::vector<uint8_t> frame(const mac& dst, const mac& src, uint16_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b(14);
    memcpy(b.data(), dst.data(), 6);
    memcpy(b.data() + 6, src.data(), 6);
    b[12] = static_cast<uint8_t>(type >> 8);
    b[13] = static_cast<uint8_t>(type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

void inject_frame(fake_ether* e, const std::vector<uint8_t>& bytes, uint16_t mflags) {
    // As drivers do, two bytes go first so that the header behind the 14-byte Ethernet
    // header is word-aligned.
    mbuf* m = m_gethdr(M_WAIT, MT_DATA);
    // The cluster must be attached before m_data is advanced, because MCLGET points m_data at the
    // cluster's start. The frame and its two leading bytes must fit in one cluster.
    if (bytes.size() + 2 > MHLEN) MCLGET(m, M_WAIT);
    m->m_data += 2;
    m->m_len = m->m_pkthdr.len = static_cast<int>(bytes.size());
    memcpy(m->m_data, bytes.data(), bytes.size());
    m->m_pkthdr.rcvif = e->ifp();
    m->m_flags |= mflags;
    spl_guard s(IPL_NET);
    ether_input(e->ifp(), m);
}

void run_softnet() {
    spl_guard s(IPL_SOFTNET);
    arpintr();
    ipintr();
}

std::vector<uint8_t> arp_bytes(const arp_fields& a) {
    // The layout is 8 bytes of header, then 6 + 4 for the sender and 6 + 4 for the target, 28 in
    // all. The IP addresses sit at 14 and 24 and are copied as they are, being in network order
    // already.
    std::vector<uint8_t> b(28);
    arphdr h{htons(ARPHRD_ETHER), htons(0x0800), 6, 4, htons(a.op)};
    memcpy(b.data(), &h, 8);
    memcpy(b.data() + 8, a.sha.data(), 6);
    memcpy(b.data() + 14, &a.spa, 4);
    memcpy(b.data() + 18, a.tha.data(), 6);
    memcpy(b.data() + 24, &a.tpa, 4);
    return b;
}

bool parse_arp(const std::vector<uint8_t>& f, arp_fields* out) {
    // The length is tested first, so that eth_type does not read past a short frame. Trailing
    // padding is accepted, and out is left untouched when the answer is false.
    if (f.size() < 14 + 28 || eth_type(f) != ETHERTYPE_ARP) return false;
    const uint8_t* p = f.data() + 14;
    arphdr h;
    memcpy(&h, p, 8);
    if (ntohs(h.ar_hrd) != ARPHRD_ETHER || ntohs(h.ar_pro) != 0x0800 || h.ar_hln != 6 || h.ar_pln != 4)
        return false;
    out->op = ntohs(h.ar_op);
    memcpy(out->sha.data(), p + 8, 6);
    memcpy(&out->spa, p + 14, 4);
    memcpy(out->tha.data(), p + 18, 6);
    memcpy(&out->tpa, p + 24, 4);
    return true;
}

std::string console_since_start() { return hosted::console_text().substr(console_start); }

void reset(size_t console) { console_start = console; }
// Addresses are purged from all interfaces before the first one is detached. The vector is cleared
// last because the ifnet lives inside the fake_ether.
void drop_drivers() {
    for (auto& e : drivers) {
        spl_guard s(IPL_SOFTNET);
        in_purgeif(e->ifp());
    }
    for (auto& e : drivers) {
        if_qflush(&e->ifp()->if_snd);
        ether_ifdetach(e->ifp());
        // Purging the addresses must have left the multicast groups that they joined.
        EXPECT_EQ(e->ec.ec_multicnt, 0);
    }
    drivers.clear();
}
}  // namespace ethertest

void ether_fixture::SetUp() {
    inet_fixture::SetUp();
    arpstat = {};
    arpdropstat = {};
    if (time_of_day.tv_sec < 1000) time_of_day.tv_sec = 1000;
    // Done last, so that console output from the set-up is not taken for the test's own.
    ethertest::reset(hosted::console_text().size());
}

void ether_fixture::TearDown() {
    ethertest::drop_drivers();
    for (mbuf* m; (m = IF_DEQUEUE(&arpintrq)) != nullptr;) m_freem(m);
    inet_fixture::TearDown();
    // Looked at after the other steps, so that routes removed by them have had their chance to
    // free their ARP records.
    EXPECT_TRUE(llinfo_arp_list.empty()) << "an ARP record outlived its route";
}
