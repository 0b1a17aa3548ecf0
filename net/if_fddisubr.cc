// FDDI framing: IP and ARP in LLC/SNAP frames of frame control 0x54, pre-built frames checked
// by their frame-control class, and input from the FDDI header on to the protocol queues.
//
// Rules:
// - fddi_input runs at IPL_NET; fddi_output at IPL_SOFTNET or in process context. The send
//   queue and the protocol queues are touched at IPL_NET only.
// - Unlike Ethernet, the gateway route is not checked for being a gateway itself or on
//   another interface, and a replacement route on another interface is not followed.
#include "net/if_fddi.h"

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
constexpr int pseudo_AF_HDRCMPLT = 30;     // the sockaddr holds a whole FDDI header

void mark_group(mbuf* m, const uint8_t* dst) {
    if (ETHER_IS_MULTICAST(dst)) m->m_flags |= M_BCAST | M_MCAST;
}
}  // namespace

void fddi_ifattach(ifnet* ifp, const uint8_t* lla) {
    ifp->if_data.ifi_type = IFT_FDDI;
    ifp->if_data.ifi_addrlen = FDDI_ADDR_LEN;
    ifp->if_data.ifi_hdrlen = FDDI_HDRLEN;
    ifp->if_dlt = DLT_FDDI;
    ifp->if_data.ifi_mtu = FDDIMTU;
    ifp->if_output = fddi_output;
    ifp->if_input = fddi_input;
    ifp->if_data.ifi_baudrate = 100000000;
    if_flags_set(ifp, IFF_NOTRAILERS);
    if (max_linkhdr < 24) {
        // The header and the SNAP header, rounded; the derived sizes follow.
        max_linkhdr = 24;
        max_hdr = max_linkhdr + max_protohdr;
        max_datalen = MHLEN - max_hdr;
    }
    if_alloc_sadl(ifp);
    memcpy(LLADDR(ifp->if_sadl), lla, FDDI_ADDR_LEN);
    ifp->if_broadcastaddr = etherbroadcastaddr;
    bpfattach(ifp, DLT_FDDI, sizeof(fddi_header));
}

int fddi_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt0) {
    rtentry* rt = rt0;
    if (int error = llc_output_start(ifp, m, dst, &rt); error != 0) return error;

    uint8_t edst[FDDI_ADDR_LEN];
    const uint8_t* esrc = llc_own_address(ifp);
    uint8_t hsrc[FDDI_ADDR_LEN];
    uint16_t type = 0;                     // host order; 0: no LLC header
    mbuf* mcopy = nullptr;
    switch (dst->sa_family) {
    case AF_INET:
        if (m->m_flags & M_BCAST) {
            memcpy(edst, etherbroadcastaddr, FDDI_ADDR_LEN);
        } else if (m->m_flags & M_MCAST) {
            ETHER_MAP_IP_MULTICAST(satosin(dst)->sin_addr.s_addr, edst);
        } else if (arpresolve(ifp, rt, m, dst, edst) == 0) {
            return 0;                      // waits for ARP, or is gone
        }
        // The copy this host hears of its own broadcast is a private one: IP input rewrites
        // the header (and ICMP the message) in place, which must not reach the frame still
        // waiting on the send queue.
        if ((m->m_flags & M_BCAST) && (if_flags_of(ifp) & IFF_SIMPLEX))
            mcopy = m_dup(m, 0, M_COPYALL, M_DONTWAIT);
        type = ETHERTYPE_IP;
        break;
    case AF_ARP:
        if (m->m_flags & M_BCAST) memcpy(edst, etherbroadcastaddr, FDDI_ADDR_LEN);
        else memcpy(edst, ar_tha(mtod<arphdr>(m)), FDDI_ADDR_LEN);
        type = if_framing_arp_type(m, ARPHRD_ETHER);
        break;
    case AF_IMPLINK: {
        // A whole FDDI frame from above: only the source is filled in.
        if (m->m_len < static_cast<int>(sizeof(fddi_header)) &&
            (m = m_pullup(m, sizeof(fddi_header))) == nullptr)
            return ENOBUFS;
        auto* fh = mtod<fddi_header>(m);
        if (!fddi_fc_valid(fh->fddi_fc)) {
            m_freem(m);
            return EPROTONOSUPPORT;
        }
        mark_group(m, fh->fddi_dhost);
        memcpy(fh->fddi_shost, esrc, FDDI_ADDR_LEN);
        return if_framing_enqueue(ifp, m);
    }
    case pseudo_AF_HDRCMPLT:
    case AF_LINK: {
        fddi_header fh;
        memcpy(&fh, dst->sa_data, sizeof fh);
        if (dst->sa_family == pseudo_AF_HDRCMPLT) {
            memcpy(hsrc, fh.fddi_shost, FDDI_ADDR_LEN);
            esrc = hsrc;
        }
        memcpy(edst, fh.fddi_dhost, FDDI_ADDR_LEN);
        mark_group(m, edst);
        break;
    }
    case AF_UNSPEC: {
        ether_header eh;
        memcpy(&eh, dst->sa_data, sizeof eh);
        memcpy(edst, eh.ether_dhost, FDDI_ADDR_LEN);
        mark_group(m, edst);
        type = ntohs(eh.ether_type);
        break;
    }
    default:
        printf("%s: can't handle af%d\n", ifp->if_xname, dst->sa_family);
        m_freem(m);
        return EAFNOSUPPORT;
    }

    if (mcopy != nullptr) (void)looutput(ifp, mcopy, dst, rt);
    if (type != 0 && (m = llc_snap_prepend(m, type)) == nullptr) return ENOBUFS;
    m = M_PREPEND(m, sizeof(fddi_header), M_DONTWAIT);
    if (m == nullptr) return ENOBUFS;
    auto* fh = mtod<fddi_header>(m);
    // The adapter's bytes are cleared rather than left as whatever the mbuf held.
    fh->fddi_ph[0] = fh->fddi_ph[1] = fh->fddi_ph[2] = 0;
    fh->fddi_fc = FDDIFC_LLC_PRIO4;
    memcpy(fh->fddi_dhost, edst, FDDI_ADDR_LEN);
    memcpy(fh->fddi_shost, esrc, FDDI_ADDR_LEN);
    return if_framing_enqueue(ifp, m);
}

// IPL_NET.
void fddi_input(ifnet* ifp, mbuf* m) {
    if (!(if_flags_of(ifp) & IFF_UP) || m->m_len < static_cast<int>(sizeof(fddi_header))) {
        m_freem(m);
        return;
    }
    ifp->if_data.ifi_ibytes += static_cast<uint32_t>(m->m_pkthdr.len);
    const auto* fh = mtod<fddi_header>(m);
    if (ETHER_IS_MULTICAST(fh->fddi_dhost)) {
        if (memcmp(fh->fddi_dhost, etherbroadcastaddr, FDDI_ADDR_LEN) == 0) m->m_flags |= M_BCAST;
        else m->m_flags |= M_MCAST;
        ++ifp->if_data.ifi_imcasts;
    } else if ((if_flags_of(ifp) & IFF_PROMISC) &&
               memcmp(fh->fddi_dhost, llc_own_address(ifp), FDDI_ADDR_LEN) != 0) {
        m_freem(m);
        return;
    }
    if ((fh->fddi_fc & 0x07) == 0) m->m_flags |= M_LINK0;
    m_adj(m, sizeof(fddi_header));
    llc_snap_input(ifp, m);
}
