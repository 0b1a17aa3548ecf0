// The output and input steps FDDI and Token Ring framing share: route checks, the LLC/SNAP
// header, the send queue and the protocol queues.
//
// Rules:
// - The queues and the driver's start hook are touched at IPL_NET only.
#include "net/if_llc.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/lib/libkern.h"
#include "core/time.h"
#include "inet/if_inarp.h"
#include "inet/ip_var.h"
#include "net/if_arp.h"
#include "net/if_ether.h"
#include "net/if_var.h"
#include "net/mbuf.h"
#include "net/route.h"
#include "sys/errno.h"

void if_framing_input(ifqueue* q, int isr, mbuf* m) {
    spl_guard s(IPL_NET);
    netisr = netisr | (1u << isr);
    intr_set_pending(SIR_NET);
    if (IF_QFULL(q)) {
        IF_DROP(q);
        m_freem(m);
    } else {
        IF_ENQUEUE(q, m);
    }
}

const uint8_t* llc_own_address(ifnet* ifp) { return reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl)); }

namespace {
int route_for_output(sockaddr* dst, rtentry** rtp) {
    rtentry* rt = *rtp;
    if (!(rt->rt_flags & RTF_UP)) {
        rt = rtalloc1(dst, 1);
        if (rt == nullptr) return EHOSTUNREACH;
        --rt->rt_refcnt;
    }
    rtentry* chosen = rt;
    if (rt->rt_flags & RTF_GATEWAY) {
        chosen = if_framing_gwroute(rt);
        if (chosen == nullptr) return EHOSTUNREACH;
    }
    if (int error = if_framing_rejected(chosen, rt); error != 0) return error;
    *rtp = chosen;
    return 0;
}
}  // namespace

rtentry* if_framing_gwroute(rtentry* rt) {
    rtentry* gw = rt->rt_gwroute;
    if (gw != nullptr && !(gw->rt_flags & RTF_UP)) {
        rtfree(gw);
        rt->rt_gwroute = gw = nullptr;
    }
    if (gw == nullptr) rt->rt_gwroute = gw = rtalloc1(rt->rt_gateway, 1);
    return gw;
}

int if_framing_rejected(const rtentry* chosen, const rtentry* rt) {
    if (!(chosen->rt_flags & RTF_REJECT)) return 0;
    const uint32_t exp = chosen->rt_rmx.rmx_expire;
    if (exp == 0 || static_cast<int64_t>(time_of_day.tv_sec) < exp) return chosen == rt ? EHOSTDOWN : EHOSTUNREACH;
    return 0;
}

int llc_output_start(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry** rtp) {
    int error = 0;
    if ((if_flags_of(ifp) & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) error = ENETDOWN;
    else if (*rtp != nullptr) error = route_for_output(dst, rtp);
    if (error != 0) m_freem(m);
    return error;
}

uint16_t if_framing_arp_type(mbuf* m, uint16_t hardware_type) {
    auto* ah = mtod<arphdr>(m);
    ah->ar_hrd = htons(hardware_type);
    const uint16_t op = ntohs(ah->ar_op);
    return op == ARPOP_REVREQUEST || op == ARPOP_REVREPLY ? ETHERTYPE_REVARP : ETHERTYPE_ARP;
}

mbuf* llc_snap_prepend(mbuf* m, uint16_t type) {
    m = M_PREPEND(m, LLC_SNAPFRAMELEN, M_DONTWAIT);
    if (m == nullptr) return nullptr;
    auto* l = mtod<llc_snap>(m);
    l->llc_dsap = l->llc_ssap = LLC_SNAP_LSAP;
    l->llc_control = LLC_UI;
    l->llc_org_code[0] = l->llc_org_code[1] = l->llc_org_code[2] = 0;
    l->llc_ether_type[0] = static_cast<uint8_t>(type >> 8);
    l->llc_ether_type[1] = static_cast<uint8_t>(type);
    return m;
}

int if_framing_enqueue(ifnet* ifp, mbuf* m) {
    const int len = m->m_pkthdr.len;
    const bool mcast = (m->m_flags & M_MCAST) != 0;
    spl_guard s(IPL_NET);
    if (IF_QFULL(&ifp->if_snd)) {
        IF_DROP(&ifp->if_snd);
        m_freem(m);
        return ENOBUFS;
    }
    IF_ENQUEUE(&ifp->if_snd, m);
    ifp->if_data.ifi_obytes += static_cast<uint32_t>(len);
    if (mcast) ++ifp->if_data.ifi_omcasts;
    if (!(if_flags_of(ifp) & IFF_OACTIVE)) ifp->if_start(ifp);
    return 0;
}

void llc_snap_input(ifnet* ifp, mbuf* m) {
    if (m->m_len < LLC_SNAPFRAMELEN && (m = m_pullup(m, LLC_SNAPFRAMELEN)) == nullptr) return;
    const auto* l = mtod<llc_snap>(m);
    if (l->llc_dsap != LLC_SNAP_LSAP) {
        ++ifp->if_data.ifi_noproto;
        m_freem(m);
        return;
    }
    if (l->llc_control != LLC_UI || l->llc_ssap != LLC_SNAP_LSAP || l->llc_org_code[0] != 0 ||
        l->llc_org_code[1] != 0 || l->llc_org_code[2] != 0) {
        m_freem(m);
        return;
    }
    const uint16_t type = static_cast<uint16_t>(l->llc_ether_type[0] << 8 | l->llc_ether_type[1]);
    m_adj(m, LLC_SNAPFRAMELEN);
    switch (type) {
    case ETHERTYPE_IP: if_framing_input(&ipintrq, NETISR_IP, m); break;
    case ETHERTYPE_ARP: if_framing_input(&arpintrq, NETISR_ARP, m); break;
    default:
        ++ifp->if_data.ifi_noproto;
        m_freem(m);
        break;
    }
}
