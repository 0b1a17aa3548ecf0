// The Ethernet framing layer shared by every Ethernet driver: attach and detach, output
// (next-hop resolution, the 14-byte header, the send queue), input (checks, marks, the
// protocol queues), multicast ranges, the common ioctls, address text and the CRC-32
// variants of multicast hash filters.
//
// Rules:
// - ether_input runs at IPL_NET; ether_output at IPL_SOFTNET or in process context. Both
//   take IPL_NET around the queues and the driver's start hook.
// - The multicast list changes only at IPL_NET.
// - Only Ethernet II framing is handled: a type field of 1500 or less (an 802.3 length) is
//   dropped on input.
#include "net/if_ether.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/time.h"
#include "inet/if_inarp.h"
#include "inet/in_var.h"
#include "inet/ip_var.h"
#include "net/bpf.h"
#include "net/if_llc.h"
#include "net/if_loop.h"
#include "net/route.h"

const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t ether_ipmulticast_min[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
const uint8_t ether_ipmulticast_max[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff};

namespace {
constexpr int pseudo_AF_HDRCMPLT = 30;     // the sockaddr holds a whole header

bool running(const ifnet* ifp) {
    return (if_flags_of(ifp) & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}
const uint8_t* own_address(ifnet* ifp) { return reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl)); }

// Checks and follows the route given to ether_output; 0 with *rtp the route to use (the
// gateway's when there is one), or -1 when the caller's result is in *result (the other
// interface's output was called), or an error.
int route_for_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry** rtp, int* result) {
    rtentry* rt = *rtp;
    if (!(rt->rt_flags & RTF_UP)) {
        rt = rtalloc1(dst, 1);
        if (rt == nullptr) return EHOSTUNREACH;
        --rt->rt_refcnt;
        if (rt->rt_ifp != ifp) {
            *result = rt->rt_ifp->if_output(ifp, m, dst, rt);
            return -1;
        }
    }
    rtentry* chosen = rt;
    if ((rt->rt_flags & RTF_GATEWAY) && dst->sa_family != 6) {
        rtentry* gw = if_framing_gwroute(rt);
        if (gw == nullptr) return EHOSTUNREACH;
        if ((gw->rt_flags & RTF_GATEWAY) || gw->rt_ifp != ifp) {
            --gw->rt_refcnt;
            rt->rt_gwroute = nullptr;
            return EHOSTUNREACH;
        }
        chosen = gw;
    }
    if (int error = if_framing_rejected(chosen, rt); error != 0) return error;
    *rtp = chosen;
    return 0;
}

ether_multi* find_multi(ethercom* ec, const uint8_t* lo, const uint8_t* hi) {
    for (ether_multi* enm = ec->ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm))
        if (memcmp(enm->enm_addrlo, lo, ETHER_ADDR_LEN) == 0 && memcmp(enm->enm_addrhi, hi, ETHER_ADDR_LEN) == 0)
            return enm;
    return nullptr;
}

// The four-bit table of the reflected polynomial 0xedb88320.
constexpr uint32_t crc_nibble(uint32_t n) {
    for (int i = 0; i < 4; ++i) n = (n & 1) ? (n >> 1) ^ 0xedb88320u : n >> 1;
    return n;
}
struct crc_table_t { uint32_t v[16]; };
constexpr crc_table_t make_crc_table() {
    crc_table_t t{};
    for (uint32_t i = 0; i < 16; ++i) t.v[i] = crc_nibble(i);
    return t;
}
constexpr crc_table_t crctab = make_crc_table();
static_assert(crctab.v[1] == 0x1db71064 && crctab.v[8] == 0xedb88320 && crctab.v[15] == 0xbdbdf21c);
}  // namespace

void ether_ifattach(ifnet* ifp, const uint8_t* lla) {
    ethercom* ec = ifp_to_ethercom(ifp);
    ifp->if_data.ifi_type = IFT_ETHER;
    ifp->if_data.ifi_addrlen = ETHER_ADDR_LEN;
    ifp->if_data.ifi_hdrlen = ETHER_HDR_LEN;
    ifp->if_dlt = DLT_EN10MB;
    ifp->if_data.ifi_mtu = ETHERMTU;
    ifp->if_output = ether_output;
    ifp->if_input = ether_input;
    if (ifp->if_data.ifi_baudrate == 0) ifp->if_data.ifi_baudrate = 10000000;
    if_alloc_sadl(ifp);
    memcpy(LLADDR(ifp->if_sadl), lla, ETHER_ADDR_LEN);
    ec->ec_multiaddrs.init();
    ifp->if_broadcastaddr = etherbroadcastaddr;
    bpfattach(ifp, DLT_EN10MB, ETHER_HDR_LEN);
}

void ether_ifdetach(ifnet* ifp) {
    ethercom* ec = ifp_to_ethercom(ifp);
    bpfdetach(ifp);
    {
        spl_guard s(IPL_NET);
        while (ether_multi* enm = ec->ec_multiaddrs.first) {
            ether_multi_list::remove(enm);
            free(enm, M_ETHER_MULTI);
            --ec->ec_multicnt;
        }
    }
    if_free_sadl(ifp);
}

int ether_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt0) {
    if (!running(ifp)) {
        m_freem(m);
        return ENETDOWN;
    }
    rtentry* rt = rt0;
    if (rt != nullptr) {
        int result = 0;
        const int error = route_for_output(ifp, m, dst, &rt, &result);
        if (error == -1) return result;
        if (error != 0) {
            m_freem(m);
            return error;
        }
    }

    uint8_t edst[ETHER_ADDR_LEN];
    const uint8_t* esrc = own_address(ifp);
    uint8_t hsrc[ETHER_ADDR_LEN];
    uint16_t etype = 0;                    // network order
    mbuf* mcopy = nullptr;
    switch (dst->sa_family) {
    case AF_INET:
        if (m->m_flags & M_BCAST) {
            memcpy(edst, etherbroadcastaddr, ETHER_ADDR_LEN);
        } else if (m->m_flags & M_MCAST) {
            ETHER_MAP_IP_MULTICAST(satosin(dst)->sin_addr.s_addr, edst);
        } else if (arpresolve(ifp, rt, m, dst, edst) == 0) {
            return 0;                      // the packet waits for ARP, or is gone
        }
        // The copy this host hears of its own broadcast is a private one: IP input rewrites
        // the header (and ICMP the message) in place, which must not reach the frame still
        // waiting on the send queue.
        if ((m->m_flags & M_BCAST) && (if_flags_of(ifp) & IFF_SIMPLEX))
            mcopy = m_dup(m, 0, M_COPYALL, M_DONTWAIT);
        etype = htons(ETHERTYPE_IP);
        break;
    case AF_ARP:
        if (m->m_flags & M_BCAST) memcpy(edst, etherbroadcastaddr, ETHER_ADDR_LEN);
        else memcpy(edst, ar_tha(mtod<arphdr>(m)), ETHER_ADDR_LEN);
        etype = htons(if_framing_arp_type(m, ARPHRD_ETHER));
        break;
    case pseudo_AF_HDRCMPLT: {
        ether_header eh;
        memcpy(&eh, dst->sa_data, sizeof eh);
        memcpy(edst, eh.ether_dhost, ETHER_ADDR_LEN);
        memcpy(hsrc, eh.ether_shost, ETHER_ADDR_LEN);
        esrc = hsrc;
        etype = eh.ether_type;
        break;
    }
    case AF_UNSPEC: {
        ether_header eh;
        memcpy(&eh, dst->sa_data, sizeof eh);
        memcpy(edst, eh.ether_dhost, ETHER_ADDR_LEN);
        etype = eh.ether_type;
        break;
    }
    default:
        printf("%s: can't handle af%d\n", ifp->if_xname, dst->sa_family);
        m_freem(m);
        return EAFNOSUPPORT;
    }

    if (mcopy != nullptr) (void)looutput(ifp, mcopy, dst, rt);
    if (etype == 0) etype = htons(static_cast<uint16_t>(m->m_pkthdr.len));
    m = M_PREPEND(m, ETHER_HDR_LEN, M_DONTWAIT);
    if (m == nullptr) return ENOBUFS;
    auto* eh = mtod<ether_header>(m);
    memcpy(eh->ether_dhost, edst, ETHER_ADDR_LEN);
    memcpy(eh->ether_shost, esrc, ETHER_ADDR_LEN);
    memcpy(&eh->ether_type, &etype, sizeof etype);

    return if_framing_enqueue(ifp, m);
}

// IPL_NET.
void ether_input(ifnet* ifp, mbuf* m) {
    if (!(if_flags_of(ifp) & IFF_UP)) {
        m_freem(m);
        return;
    }
    // A driver hands over the header in the first mbuf; anything shorter is not a frame.
    if (m->m_len < ETHER_HDR_LEN) {
        m_freem(m);
        return;
    }
    auto* eh = mtod<ether_header>(m);
    const uint16_t etype = ntohs(eh->ether_type);
    int maxlen = static_cast<int>(ifp->if_data.ifi_mtu) + ETHER_HDR_LEN;
    if (m->m_flags & M_HASFCS) maxlen += ETHER_CRC_LEN;
    if (etype == ETHERTYPE_VLAN) maxlen += ETHER_VLAN_ENCAP_LEN;
    if (m->m_pkthdr.len > maxlen) {
        printf("%s: discarding oversize frame (len=%d)\n", ifp->if_xname, m->m_pkthdr.len);
        m_freem(m);
        return;
    }
    if (ETHER_IS_MULTICAST(eh->ether_dhost)) {
        if (!(if_flags_of(ifp) & IFF_SIMPLEX) && memcmp(eh->ether_shost, own_address(ifp), ETHER_ADDR_LEN) == 0) {
            m_freem(m);                    // our own, echoed by the medium
            return;
        }
        if (memcmp(eh->ether_dhost, etherbroadcastaddr, ETHER_ADDR_LEN) == 0) m->m_flags |= M_BCAST;
        else m->m_flags |= M_MCAST;
        ++ifp->if_data.ifi_imcasts;
    }
    if (m->m_flags & M_HASFCS) {
        m_adj(m, -ETHER_CRC_LEN);
        m->m_flags &= static_cast<uint16_t>(~M_HASFCS);
    }
    ifp->if_data.ifi_ibytes += static_cast<uint32_t>(m->m_pkthdr.len);
    if ((if_flags_of(ifp) & IFF_PROMISC) && !(m->m_flags & (M_BCAST | M_MCAST)) &&
        memcmp(eh->ether_dhost, own_address(ifp), ETHER_ADDR_LEN) != 0) {
        m_freem(m);
        return;
    }
    if (ifp_to_ethercom(ifp)->ec_nvlans != 0 && m_aux_find(m, AF_LINK, ETHERTYPE_VLAN) != nullptr) {
        m_freem(m);
        return;
    }
    m_adj(m, ETHER_HDR_LEN);
    switch (etype) {
    case ETHERTYPE_IP: if_framing_input(&ipintrq, NETISR_IP, m); break;
    case ETHERTYPE_ARP: if_framing_input(&arpintrq, NETISR_ARP, m); break;
    case ETHERTYPE_REVARP: revarpinput(m); break;
    default: m_freem(m); break;
    }
}

const char* ether_sprintf(const uint8_t* ap) {
    static char buf[18];
    static constexpr char digits[] = "0123456789abcdef";
    char* cp = buf;
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) {
        *cp++ = digits[ap[i] >> 4];
        *cp++ = digits[ap[i] & 0xf];
        *cp++ = ':';
    }
    cp[-1] = '\0';
    return buf;
}

int ether_multiaddr(const sockaddr* sa, uint8_t* addrlo, uint8_t* addrhi) {
    switch (sa->sa_family) {
    case AF_UNSPEC:
        memcpy(addrlo, sa->sa_data, ETHER_ADDR_LEN);
        memcpy(addrhi, addrlo, ETHER_ADDR_LEN);
        return 0;
    case AF_INET: {
        const uint32_t a = satosin(sa)->sin_addr.s_addr;
        if (a == INADDR_ANY) {
            memcpy(addrlo, ether_ipmulticast_min, ETHER_ADDR_LEN);
            memcpy(addrhi, ether_ipmulticast_max, ETHER_ADDR_LEN);
        } else {
            ETHER_MAP_IP_MULTICAST(a, addrlo);
            memcpy(addrhi, addrlo, ETHER_ADDR_LEN);
        }
        return 0;
    }
    default: return EAFNOSUPPORT;
    }
}

int ether_addmulti(ifreq* ifr, ethercom* ec) {
    spl_guard s(IPL_NET);
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    if (const int error = ether_multiaddr(&ifr->ifru_addr, lo, hi)) return error;
    if (!ETHER_IS_MULTICAST(lo) || !ETHER_IS_MULTICAST(hi)) return EINVAL;
    if (ether_multi* enm = find_multi(ec, lo, hi)) {
        ++enm->enm_refcount;
        return 0;
    }
    auto* enm = static_cast<ether_multi*>(malloc(sizeof(ether_multi), M_ETHER_MULTI, M_NOWAIT));
    if (enm == nullptr) return ENOBUFS;
    memcpy(enm->enm_addrlo, lo, ETHER_ADDR_LEN);
    memcpy(enm->enm_addrhi, hi, ETHER_ADDR_LEN);
    enm->enm_ec = ec;
    enm->enm_refcount = 1;
    ec->ec_multiaddrs.insert_head(enm);
    ++ec->ec_multicnt;
    return ENETRESET;
}

int ether_delmulti(ifreq* ifr, ethercom* ec) {
    spl_guard s(IPL_NET);
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    if (const int error = ether_multiaddr(&ifr->ifru_addr, lo, hi)) return error;
    ether_multi* enm = find_multi(ec, lo, hi);
    if (enm == nullptr) return ENXIO;
    if (--enm->enm_refcount > 0) return 0;
    ether_multi_list::remove(enm);
    free(enm, M_ETHER_MULTI);
    --ec->ec_multicnt;
    return ENETRESET;
}

int ether_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    ethercom* ec = ifp_to_ethercom(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    const bool is_running = (if_flags_of(ifp) & IFF_RUNNING) != 0;
    switch (cmd) {
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if_flags_set(ifp, IFF_UP);
        switch (ifa->ifa_addr->sa_family) {
        case AF_INET:
            if (!is_running)
                if (const int error = ifp->if_init(ifp)) return error;
            arp_ifinit(ifp, ifa);
            return 0;
        case AF_LINK: {
            auto* sdl = reinterpret_cast<sockaddr_dl*>(ifa->ifa_addr);
            if (sdl->sdl_type != IFT_ETHER || sdl->sdl_alen != ifp->if_data.ifi_addrlen) return EINVAL;
            memcpy(LLADDR(ifp->if_sadl), LLADDR(sdl), ifp->if_data.ifi_addrlen);
            return ifp->if_init(ifp);
        }
        default:
            return is_running ? 0 : ifp->if_init(ifp);
        }
    }
    case SIOCSIFFLAGS: {
        const bool up = (if_flags_of(ifp) & IFF_UP) != 0;
        if (!up && is_running) {
            ifp->if_stop(ifp, 1);
            return 0;
        }
        if (up) return ifp->if_init(ifp);
        return 0;
    }
    case SIOCADDMULTI: return ether_addmulti(ifr, ec);
    case SIOCDELMULTI: return ether_delmulti(ifr, ec);
    case SIOCSIFMTU: {
        const int mtu = ifr->ifru_metric;
        const int most = (ec->ec_capabilities & ETHERCAP_JUMBO_MTU) ? ETHERMTU_JUMBO : ETHERMTU;
        if (mtu < ETHERMIN || mtu > most) return EINVAL;
        ifp->if_data.ifi_mtu = static_cast<uint64_t>(mtu);
        return (if_flags_of(ifp) & IFF_UP) ? ifp->if_init(ifp) : 0;
    }
    case SIOCGIFADDR:
        memcpy(ifr->ifru_addr.sa_data, LLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
        return 0;
    default: return ENOTTY;
    }
}

uint32_t ether_crc32_le(const uint8_t* buf, size_t len) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= buf[i];
        crc = (crc >> 4) ^ crctab.v[crc & 0xf];
        crc = (crc >> 4) ^ crctab.v[crc & 0xf];
    }
    return crc;
}

uint32_t ether_crc32_be(const uint8_t* buf, size_t len) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = buf[i];
        for (int bit = 0; bit < 8; ++bit, b = static_cast<uint8_t>(b >> 1)) {
            const uint32_t carry = ((crc & 0x80000000u) ? 1u : 0u) ^ (b & 0x01u);
            crc <<= 1;
            if (carry) crc = (crc ^ 0x04c11db6u) | carry;
        }
    }
    return crc;
}

int ether_pad_frame(uint8_t* buf, int len) {
    const int pad = ether_pad_count(len);
    if (pad != 0) memset(buf + len, 0, static_cast<size_t>(pad));
    return len + pad;
}

int ether_pad_mbuf(mbuf* m) {
    const int pad = ether_pad_count(m->m_pkthdr.len);
    if (pad == 0) return 0;
    mbuf* last = m;
    while (last->m_next != nullptr) last = last->m_next;
    if (M_TRAILINGSPACE(last) < pad) {
        mbuf* n = m_get(M_DONTWAIT, MT_DATA);
        if (n == nullptr) return ENOBUFS;
        n->m_len = 0;
        last->m_next = n;
        last = n;
    }
    memset(mtod<char>(last) + last->m_len, 0, static_cast<size_t>(pad));
    last->m_len += pad;
    m->m_pkthdr.len += pad;
    return 0;
}
