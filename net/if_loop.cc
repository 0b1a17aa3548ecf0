// The loopback interface (see net/if_loop.h for the rules).
#include "net/if_loop.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "net/bpf.h"
#include "net/route.h"

ifnet loif[1];

namespace {
constexpr int NETISR_IP = 2;               // bit of netisr for IP input
}

void loopattach(int) {
    ifnet* ifp = &loif[0];
    snprintf(ifp->if_xname, sizeof ifp->if_xname, "lo%d", 0);
    ifp->if_softc = nullptr;
    ifp->if_data.ifi_mtu = LOMTU;
    ifp->if_flags = int16_t(IFF_LOOPBACK | IFF_MULTICAST);
    ifp->if_ioctl = loioctl;
    ifp->if_output = looutput;
    ifp->if_data.ifi_type = IFT_LOOP;
    ifp->if_data.ifi_hdrlen = 0;
    ifp->if_data.ifi_addrlen = 0;
    ifp->if_dlt = 0;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpfattach(ifp, 0, sizeof(uint32_t));
}

int looutput(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt) {
    if (!(m->m_flags & M_PKTHDR)) panic("looutput: no header mbuf");
    if (ifp->if_bpf != nullptr && (if_flags_of(ifp) & IFF_LOOPBACK)) {
        // The capture sees the family word in front of the packet; the word's mbuf lives on
        // the stack and is never in a pool or freed.
        uint32_t af = dst->sa_family;
        mbuf m0{};
        m0.m_next = m;
        m0.m_len = sizeof af;
        m0.m_data = reinterpret_cast<char*>(&af);
        bpf_mtap(ifp->if_bpf, &m0);
    }
    m->m_pkthdr.rcvif = ifp;
    if (rt != nullptr && (rt->rt_flags & (RTF_REJECT | RTF_BLACKHOLE))) {
        m_freem(m);
        if (rt->rt_flags & RTF_BLACKHOLE) return 0;
        return (rt->rt_flags & RTF_HOST) ? EHOSTUNREACH : ENETUNREACH;
    }
    const int len = m->m_pkthdr.len;
    ++ifp->if_data.ifi_opackets;
    ifp->if_data.ifi_obytes += static_cast<uint32_t>(len);
    if (dst->sa_family != AF_INET) {
        printf("%s: can't handle af%d\n", ifp->if_xname, dst->sa_family);
        m_freem(m);
        return EAFNOSUPPORT;
    }
    spl_guard s(IPL_NET);
    if (IF_QFULL(&ipintrq)) {
        IF_DROP(&ipintrq);
        m_freem(m);
        return ENOBUFS;
    }
    IF_ENQUEUE(&ipintrq, m);
    netisr = netisr | (1u << NETISR_IP);
    intr_set_pending(SIR_NET);
    ++ifp->if_data.ifi_ipackets;
    ifp->if_data.ifi_ibytes += static_cast<uint32_t>(len);
    return 0;
}

void lortrequest(int, rtentry* rt, rt_addrinfo*) {
    if (rt != nullptr) rt->rt_rmx.rmx_mtu = LOMTU;
}

int loioctl(ifnet* ifp, uint32_t cmd, void* data) {
    switch (cmd) {
    case SIOCSIFADDR:
        if_flags_set(ifp, IFF_UP);
        if (data != nullptr) static_cast<ifaddr*>(data)->ifa_rtrequest = lortrequest;
        return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        auto* ifr = static_cast<ifreq*>(data);
        return ifr != nullptr && ifr->ifru_addr.sa_family == AF_INET ? 0 : EAFNOSUPPORT;
    }
    default: return EINVAL;
    }
}
