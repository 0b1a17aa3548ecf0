// Token-ring framing: IP and ARP in LLC/SNAP frames behind a 14-byte header and an optional
// routing field, and input past that field on to the protocol queues.
//
// Rules:
// - token_input runs at IPL_NET; token_output at IPL_SOFTNET or in process context. The
//   send queue and the protocol queues are touched at IPL_NET only.
// - A routing field is at most 30 bytes; the one ARP keeps per host route lives in the 18
//   bytes behind its llinfo_arp, and a length beyond that or below 2 means none.
// - ARP packets to one host take the common path with the target's hardware address and no
//   routing field: nothing lays headers out in front of an ARP packet's data, so no header
//   is read from there.
#include "net/if_token.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "inet/if_inarp.h"
#include "inet/in_var.h"
#include "net/bpf.h"
#include "net/domain.h"
#include "net/if_arp.h"
#include "net/if_ether.h"
#include "net/if_llc.h"
#include "net/if_loop.h"
#include "net/if_var.h"
#include "net/mbuf.h"
#include "net/route.h"
#include "sys/errno.h"

namespace {
constexpr uint16_t ARPHRD_IEEE802 = 6;


struct rif {
    uint8_t bytes[TOKEN_RIF_MAX];
    int len;                               // 0: none
};

void broadcast_rif(const ifnet* ifp, rif* r) {
    const uint16_t f = if_flags_of(ifp);
    if (!(f & IFF_LINK0)) return;
    memcpy(r->bytes, (f & IFF_LINK1) ? TOKEN_RCF_ALLROUTES : TOKEN_RCF_SINGLEROUTE, 2);
    r->len = 2;
}

// The routing field ARP keeps for the host route, if any.
void host_rif(const rtentry* rt, rif* r) {
    if (rt == nullptr || rt->rt_llinfo == nullptr) return;
    const auto* p = reinterpret_cast<const uint8_t*>(rt->rt_llinfo) + sizeof(llinfo_arp);
    const int len = p[0] & TOKEN_RCF_LEN_MASK;
    if (len < 2 || len > LLINFO_RIF_LEN) return;
    memcpy(r->bytes, p, static_cast<size_t>(len));
    r->len = len;
}
}  // namespace

void token_ifattach(ifnet* ifp, const uint8_t* lla) {
    ifp->if_data.ifi_type = IFT_ISO88025;
    ifp->if_data.ifi_addrlen = ISO88025_ADDR_LEN;
    ifp->if_data.ifi_hdrlen = ISO88025_HDR_LEN;
    ifp->if_dlt = DLT_IEEE802;
    ifp->if_data.ifi_mtu = ISO88025_MTU;
    ifp->if_output = token_output;
    ifp->if_input = token_input;
    ifp->if_broadcastaddr = etherbroadcastaddr;
    if_flags_set(ifp, IFF_NOTRAILERS);
    if_alloc_sadl(ifp);
    memcpy(LLADDR(ifp->if_sadl), lla, ISO88025_ADDR_LEN);
    bpfattach(ifp, DLT_IEEE802, ISO88025_HDR_LEN);
}

void token_ifdetach(ifnet* ifp) {
    bpfdetach(ifp);
    if_free_sadl(ifp);
}

int token_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt0) {
    rtentry* rt = rt0;
    if (int error = llc_output_start(ifp, m, dst, &rt); error != 0) return error;

    uint8_t edst[ISO88025_ADDR_LEN];
    rif r{};
    uint16_t type = 0;                     // host order
    mbuf* mcopy = nullptr;
    switch (dst->sa_family) {
    case AF_UNSPEC: {
        ether_header eh;
        memcpy(&eh, dst->sa_data, sizeof eh);
        memcpy(edst, eh.ether_dhost, ISO88025_ADDR_LEN);
        if (ETHER_IS_MULTICAST(edst)) m->m_flags |= M_BCAST | M_MCAST;
        if (m->m_flags & M_BCAST) broadcast_rif(ifp, &r);
        type = ntohs(eh.ether_type);
        break;
    }
    case AF_INET:
        if (m->m_flags & M_BCAST) {
            memcpy(edst, etherbroadcastaddr, ISO88025_ADDR_LEN);
            broadcast_rif(ifp, &r);
        } else {
            if (arpresolve(ifp, rt, m, dst, edst) == 0) return 0;
            host_rif(rt, &r);
        }
        // The copy this host hears of its own broadcast is a private one: IP input rewrites
        // the header (and ICMP the message) in place, which must not reach the frame still
        // waiting on the send queue.
        if ((m->m_flags & M_BCAST) && (if_flags_of(ifp) & IFF_SIMPLEX))
            mcopy = m_dup(m, 0, M_COPYALL, M_DONTWAIT);
        type = ETHERTYPE_IP;
        break;
    case AF_ARP:
        type = if_framing_arp_type(m, ARPHRD_IEEE802);
        if (m->m_flags & M_BCAST) {
            memcpy(edst, etherbroadcastaddr, ISO88025_ADDR_LEN);
            broadcast_rif(ifp, &r);
        } else {
            memcpy(edst, ar_tha(mtod<arphdr>(m)), ISO88025_ADDR_LEN);
        }
        break;
    default:
        printf("%s: can't handle af%d\n", ifp->if_xname, dst->sa_family);
        m_freem(m);
        return EAFNOSUPPORT;
    }

    if (mcopy != nullptr) (void)looutput(ifp, mcopy, dst, rt);
    if (type != 0 && (m = llc_snap_prepend(m, type)) == nullptr) return ENOBUFS;
    m = M_PREPEND(m, ISO88025_HDR_LEN + r.len, M_DONTWAIT);
    if (m == nullptr) return ENOBUFS;
    auto* th = mtod<token_header>(m);
    th->token_ac = TOKEN_AC;
    th->token_fc = TOKEN_FC;
    memcpy(th->token_dhost, edst, ISO88025_ADDR_LEN);
    memcpy(th->token_shost, llc_own_address(ifp), ISO88025_ADDR_LEN);
    if (r.len != 0) {
        th->token_shost[0] |= TOKEN_RI_PRESENT;
        memcpy(mtod<uint8_t>(m) + ISO88025_HDR_LEN, r.bytes, static_cast<size_t>(r.len));
    }
    return if_framing_enqueue(ifp, m);
}

// IPL_NET.
void token_input(ifnet* ifp, mbuf* m) {
    if (!(if_flags_of(ifp) & IFF_UP) || m->m_len < ISO88025_HDR_LEN) {
        m_freem(m);
        return;
    }
    ifp->if_data.ifi_ibytes += static_cast<uint32_t>(m->m_pkthdr.len);
    const auto* th = mtod<token_header>(m);
    if (memcmp(th->token_dhost, etherbroadcastaddr, ISO88025_ADDR_LEN) == 0) {
        m->m_flags |= M_BCAST;
        ++ifp->if_data.ifi_imcasts;
    } else if (ETHER_IS_MULTICAST(th->token_dhost)) {
        m->m_flags |= M_MCAST;
        ++ifp->if_data.ifi_imcasts;
    }
    int hdrlen = ISO88025_HDR_LEN;
    if (th->token_shost[0] & TOKEN_RI_PRESENT) {
        if (m->m_len < ISO88025_HDR_LEN + 1) {
            m_freem(m);
            return;
        }
        hdrlen += mtod<uint8_t>(m)[ISO88025_HDR_LEN] & TOKEN_RCF_LEN_MASK;
    }
    if (m->m_pkthdr.len < hdrlen) {
        m_freem(m);
        return;
    }
    m_adj(m, hdrlen);
    llc_snap_input(ifp, m);
}
