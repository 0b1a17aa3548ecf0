// ARP and RARP for IPv4: per-route records on cloned host routes, resolution with one held
// packet per neighbour and a request schedule, answers (also for published entries),
// learning from received packets, expiry, gratuitous requests, and reverse ARP.
//
// Rules:
// - arpintr, in_arpinput, arpresolve and arp_rtrequest run at IPL_SOFTNET; the timer raises
//   itself to it. Queue access and held-packet swaps happen at IPL_NET.
// - arp_locked is changed at IPL_VM. arp_drain refuses to run while it is held; the timer
//   skips its scan. The drain itself walks at IPL_SOFTNET and swaps at IPL_NET.
// - A packet whose protocol length is not 4 or whose hardware length is not the receiving
//   interface's is dropped before anything is learned from it or answered.
#include "inet/if_inarp.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "core/time.h"
#include "sys/errno.h"
#include "inet/in_var.h"
#include "net/if_loop.h"
#include "net/route.h"

arp_stats arpstat;
arp_drop_stats arpdropstat;
llinfo_arp_head llinfo_arp_list;
int arp_inuse, arp_allocated;
int arpt_prune = 300;
int arpt_keep = 1200;
int arpt_down = 20;
int arp_maxtries = 5;
int arp_useloopback = 1;
int arp_locked;
ifqueue arpintrq = {nullptr, nullptr, 0, ifqmaxlen, 0};

namespace {
constexpr int IFT_TOKENRING = IFT_ISO88025;
constexpr uint32_t ARP_RTF_ANNOUNCE = RTF_PROTO2;   // send a gratuitous request when added
constexpr int ARP_IN_ADDR_LEN = 4;

bool sha_is_zero(const uint8_t* a, int len) {
    for (int i = 0; i < len; ++i)
        if (a[i] != 0) return false;
    return true;
}

callout arptimer_ch;
bool arp_inited;

// Reverse ARP state: one request in progress at a time.
in_addr myip, srv_ip;
bool myip_initialized, revarp_in_progress;
ifnet* myip_ifp;

uint32_t now() { return static_cast<uint32_t>(time_of_day.tv_sec); }

void arp_lock() {
    spl_guard s(IPL_VM);
    ++arp_locked;
}
bool arp_lock_try() {
    spl_guard s(IPL_VM);
    if (arp_locked != 0) return false;
    ++arp_locked;
    return true;
}
void arp_unlock() {
    spl_guard s(IPL_VM);
    --arp_locked;
}

sockaddr_dl* gateway_sdl(rtentry* rt) { return reinterpret_cast<sockaddr_dl*>(rt->rt_gateway); }
const uint8_t* own_lladdr(ifnet* ifp) { return reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl)); }

// Takes the held packet away at the network-device level.
mbuf* take_held(llinfo_arp* la) {
    spl_guard s(IPL_NET);
    mbuf* m = la->la_hold;
    la->la_hold = nullptr;
    return m;
}

// The Internet address `a` of an up interface, preferring (or requiring) ifp.
in_ifaddr* address_of(uint32_t a, ifnet* ifp) {
    for (in_ifaddr* ia = IN_IFADDR_HASH(a)->first; ia != nullptr; ia = in_ifaddr_chain::next(ia))
        if (ia->ia_addr.sin_addr.s_addr == a && ia->ia_ifa.ifa_ifp == ifp &&
            (if_flags_of(ifp) & IFF_UP))
            return ia;
    return nullptr;
}

void arp_output(ifnet* ifp, mbuf* m) {
    sockaddr sa{};
    sa.sa_len = 2;
    sa.sa_family = AF_ARP;
    (void)ifp->if_output(ifp, m, &sa, nullptr);
}

// An ARP packet of this operation in a fresh header mbuf, addresses zero.
mbuf* arp_packet(ifnet* ifp, uint16_t op) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    const int hln = ifp->if_data.ifi_addrlen;
    const int len = 8 + 2 * hln + 2 * ARP_IN_ADDR_LEN;
    m->m_len = m->m_pkthdr.len = len;
    MH_ALIGN(m, len);
    memset(m->m_data, 0, static_cast<size_t>(len));
    auto* ah = mtod<arphdr>(m);
    ah->ar_pro = htons(0x0800);
    ah->ar_hln = static_cast<uint8_t>(hln);
    ah->ar_pln = ARP_IN_ADDR_LEN;
    ah->ar_op = htons(op);
    return m;
}

// Whether the first mbuf holds a whole, IPv4 ARP packet; counts what it is not.
bool arp_packet_ok(mbuf* m) {
    auto* ar = mtod<arphdr>(m);
    if (m->m_len < static_cast<int>(sizeof(arphdr)) || m->m_len < arphdr_len(ar)) {
        ++arpstat.as_rcvbadlen;
        return false;
    }
    const uint16_t pro = ntohs(ar->ar_pro);
    if (pro != 0x0800 && pro != ETHERTYPE_IPTRAILERS) {
        ++arpstat.as_rcvbadproto;
        return false;
    }
    return true;
}
}  // namespace

protosw arpsw[] = {
    {.pr_type = 0, .pr_domain = &arpdomain, .pr_protocol = 0, .pr_flags = 0, .pr_input = nullptr,
     .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr, .pr_usrreq = nullptr,
     .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = arp_drain,
     .pr_sysctl = nullptr},
};
domain arpdomain = {
    .dom_family = AF_ARP, .dom_name = "arp", .dom_init = nullptr, .dom_externalize = nullptr,
    .dom_dispose = nullptr, .dom_protosw = arpsw, .dom_protoswNPROTOSW = arpsw + 1,
    .dom_next = nullptr, .dom_rtattach = nullptr, .dom_rtoffset = 0, .dom_maxrtkey = 0,
};

const char* lla_snprintf(const uint8_t* addr, int len) {
    static char bufs[3][16 * 3];
    static int which;
    static constexpr char digits[] = "0123456789abcdef";
    char* buf = bufs[which];
    which = (which + 1) % 3;
    char* cp = buf;
    for (int i = 0; i < len && i < 16; ++i) {
        if (i != 0) *cp++ = ':';
        *cp++ = digits[addr[i] >> 4];
        *cp++ = digits[addr[i] & 0xf];
    }
    *cp = '\0';
    return buf;
}

void arp_ifinit(ifnet* ifp, ifaddr* ifa) {
    const in_addr* ip = &satosin(ifa->ifa_addr)->sin_addr;
    if (ip->s_addr != INADDR_ANY) arprequest(ifp, ip, ip, own_lladdr(ifp));
    ifa->ifa_rtrequest = arp_rtrequest;
    ifa->ifa_flags |= RTF_CLONING;
}

// IPL_SOFTNET.
void arp_rtrequest(int req, rtentry* rt, rt_addrinfo*) {
    if (!arp_inited) {
        arp_inited = true;
        // An expiry of 0 means permanent: the clock must not read 0.
        if (time_of_day.tv_sec == 0) time_of_day.tv_sec = 1;
        callout_init(&arptimer_ch);
        callout_reset(&arptimer_ch, hz, arptimer, nullptr);
    }
    if (rt->rt_flags & RTF_GATEWAY) return;
    arp_lock();
    ifnet* ifp = rt->rt_ifp;
    auto* la = static_cast<llinfo_arp*>(rt->rt_llinfo);
    switch (req) {
    case RTM_ADD_REQ:
        if (!(rt->rt_flags & RTF_HOST) && rt_mask(rt) != nullptr &&
            satosin(rt_mask(rt))->sin_addr.s_addr != INADDR_BROADCAST)
            rt->rt_flags |= RTF_CLONING;
        if (rt->rt_flags & RTF_CLONING) {
            // Clones start with an empty link address, already expired.
            sockaddr_dl null_sdl{};
            null_sdl.sdl_len = sizeof null_sdl;
            null_sdl.sdl_family = AF_LINK;
            if (rt_setgate(rt, rt_key(rt), reinterpret_cast<sockaddr*>(&null_sdl)) == 0) {
                gateway_sdl(rt)->sdl_type = ifp->if_data.ifi_type;
                gateway_sdl(rt)->sdl_index = ifp->if_index;
            }
            rt->rt_rmx.rmx_expire = now();
            if (ifp->if_data.ifi_type == IFT_FDDI) {
                if (rt->rt_rmx.rmx_mtu > 4352 || (rt->rt_rmx.rmx_mtu == 0 && ifp->if_data.ifi_mtu > 4352))
                    rt->rt_rmx.rmx_mtu = 4352;
            }
            break;
        }
        if ((rt->rt_flags & ARP_RTF_ANNOUNCE) && rt->rt_gateway->sa_family == AF_LINK) {
            const in_addr* key = &satosin(rt_key(rt))->sin_addr;
            arprequest(ifp, key, key, reinterpret_cast<const uint8_t*>(LLADDR(gateway_sdl(rt))));
        }
        [[fallthrough]];
    case RTM_RESOLVE_REQ: {
        sockaddr* gate = rt->rt_gateway;
        if (gate->sa_family != AF_LINK || gate->sa_len < sizeof(sockaddr_dl)) {
            log(LOG_DEBUG, "arp_rtrequest: bad gateway value\n");
            break;
        }
        auto* sdl = reinterpret_cast<sockaddr_dl*>(gate);
        sdl->sdl_type = ifp->if_data.ifi_type;
        sdl->sdl_index = ifp->if_index;
        if (la != nullptr) break;          // a route change
        const uint32_t size = sizeof(llinfo_arp) + (ifp->if_data.ifi_type == IFT_TOKENRING ? LLINFO_RIF_LEN : 0);
        la = static_cast<llinfo_arp*>(malloc(size, M_ROUTETBL, M_NOWAIT));
        if (la == nullptr) {
            log(LOG_DEBUG, "arp_rtrequest: malloc failed\n");
            break;
        }
        memset(la, 0, size);
        la->la_rt = rt;
        rt->rt_llinfo = la;
        rt->rt_flags |= RTF_LLINFO;
        llinfo_arp_list.insert_head(la);
        ++arp_inuse;
        ++arp_allocated;
        if (in_ifaddr* ia = address_of(satosin(rt_key(rt))->sin_addr.s_addr, ifp)) {
            // One of our own addresses: permanent, with our link address, through the
            // loopback when asked to.
            rt->rt_rmx.rmx_expire = 0;
            memcpy(LLADDR(sdl), own_lladdr(ifp), ifp->if_data.ifi_addrlen);
            sdl->sdl_alen = ifp->if_data.ifi_addrlen;
            if (arp_useloopback) rt->rt_ifp = &loif[0];
            if (rt->rt_ifa != &ia->ia_ifa) {
                IFAREF(&ia->ia_ifa);
                if (rt->rt_ifa != nullptr) IFAFREE(rt->rt_ifa);
                rt->rt_ifa = &ia->ia_ifa;
            }
        }
        break;
    }
    case RTM_DELETE_REQ: {
        if (la == nullptr) break;
        --arp_inuse;
        llinfo_arp_head::remove(la);
        rt->rt_llinfo = nullptr;
        rt->rt_flags &= ~RTF_LLINFO;
        if (mbuf* m = take_held(la)) m_freem(m);
        free(la, M_ROUTETBL);
        break;
    }
    default: break;
    }
    arp_unlock();
}

// IPL_SOFTNET.
int arpresolve(ifnet* ifp, rtentry* rt, mbuf* m, const sockaddr* dst, uint8_t* desten) {
    llinfo_arp* la = nullptr;
    if (rt != nullptr) {
        la = static_cast<llinfo_arp*>(rt->rt_llinfo);
    } else if ((la = arplookup(m, &satosin(dst)->sin_addr, 1, 0)) != nullptr) {
        rt = la->la_rt;
    }
    if (la == nullptr || rt == nullptr) {
        ++arpstat.as_allocfail;
        log(LOG_DEBUG, "arpresolve: can't allocate llinfo on %s for %s\n", ifp->if_xname,
            in_fmtaddr(satosin(dst)->sin_addr));
        m_freem(m);
        return 0;
    }
    sockaddr_dl* sdl = gateway_sdl(rt);
    if ((rt->rt_rmx.rmx_expire == 0 || rt->rt_rmx.rmx_expire > now()) && sdl->sdl_family == AF_LINK &&
        sdl->sdl_alen != 0) {
        const int n = sdl->sdl_alen < ifp->if_data.ifi_addrlen ? sdl->sdl_alen : ifp->if_data.ifi_addrlen;
        memcpy(desten, LLADDR(sdl), static_cast<size_t>(n));
        return 1;
    }
    // Only the last packet waits.
    ++arpstat.as_dfrtotal;
    mbuf* old;
    {
        spl_guard s(IPL_NET);
        old = la->la_hold;
        la->la_hold = m;
    }
    if (old != nullptr) {
        ++arpstat.as_dfrdropped;
        m_freem(old);
    }
    if (rt->rt_rmx.rmx_expire == 0) return 0;
    rt->rt_flags &= ~RTF_REJECT;
    if (la->la_asked == 0 || rt->rt_rmx.rmx_expire != now()) {
        rt->rt_rmx.rmx_expire = now();
        if (la->la_asked++ < arp_maxtries) {
            arprequest(ifp, &satosin(rt->rt_ifa->ifa_addr)->sin_addr, &satosin(dst)->sin_addr, own_lladdr(ifp));
        } else {
            rt->rt_flags |= RTF_REJECT;
            rt->rt_rmx.rmx_expire += static_cast<uint32_t>(arpt_down);
            la->la_asked = 0;
        }
    }
    return 0;
}

void arprequest(ifnet* ifp, const in_addr* sip, const in_addr* tip, const uint8_t* enaddr) {
    mbuf* m = arp_packet(ifp, ARPOP_REQUEST);
    if (m == nullptr) return;
    auto* ah = mtod<arphdr>(m);
    memcpy(ar_sha(ah), enaddr, ah->ar_hln);
    memcpy(ar_spa(ah), sip, ARP_IN_ADDR_LEN);
    memcpy(ar_tpa(ah), tip, ARP_IN_ADDR_LEN);
    m->m_flags |= M_BCAST;
    ++arpstat.as_sndtotal;
    ++arpstat.as_sndrequest;
    arp_output(ifp, m);
}

// IPL_SOFTNET.
void arpintr() {
    for (;;) {
        mbuf* m;
        {
            spl_guard s(IPL_NET);
            m = IF_DEQUEUE(&arpintrq);
        }
        if (m == nullptr) return;
        if (!(m->m_flags & M_PKTHDR)) panic("arpintr");
        ++arpstat.as_rcvtotal;
        if (arp_packet_ok(m)) in_arpinput(m);
        else m_freem(m);
    }
}

// IPL_SOFTNET.
void in_arpinput(mbuf* m) {
    auto* ah = mtod<arphdr>(m);
    ifnet* ifp = m->m_pkthdr.rcvif;
    // Lengths other than the interface's could neither be stored nor answered safely.
    if (ifp == nullptr || ah->ar_pln != ARP_IN_ADDR_LEN || ah->ar_hln != ifp->if_data.ifi_addrlen) {
        ++arpstat.as_rcvbadlen;
        m_freem(m);
        return;
    }
    const int hln = ah->ar_hln;
    const uint16_t op = ntohs(ah->ar_op);
    if (op != ARPOP_REQUEST && op != ARPOP_REPLY) {
        ++arpdropstat.ad_rcvbadop;
        m_freem(m);
        return;
    }
    in_addr isaddr, itaddr;
    memcpy(&isaddr, ar_spa(ah), sizeof isaddr);
    memcpy(&itaddr, ar_tpa(ah), sizeof itaddr);
    if (m->m_flags & (M_BCAST | M_MCAST)) ++arpstat.as_rcvmcast;
    if (itaddr.s_addr == INADDR_ANY) {
        ++arpstat.as_rcvzerotpa;
        m_freem(m);
        return;
    }
    if (isaddr.s_addr == INADDR_ANY) {
        ++arpstat.as_rcvzerospa;
        m_freem(m);
        return;
    }
    in_ifaddr* ia = address_of(itaddr.s_addr, ifp);
    if (ia == nullptr) ia = address_of(isaddr.s_addr, ifp);
    if (ia == nullptr) ia = in_ifp_first_addr(ifp);
    if (ia == nullptr) {
        ++arpstat.as_rcvnoint;
        m_freem(m);
        return;
    }
    const in_addr myaddr = ia->ia_addr.sin_addr;
    if (memcmp(ar_sha(ah), own_lladdr(ifp), static_cast<size_t>(hln)) == 0) {
        ++arpstat.as_rcvlocalsha;          // our own, looped back
        m_freem(m);
        return;
    }
    if (ifp->if_broadcastaddr != nullptr && memcmp(ar_sha(ah), ifp->if_broadcastaddr, static_cast<size_t>(hln)) == 0) {
        ++arpstat.as_rcvbcastsha;
        log(LOG_ERR, "%s: arp: link address is broadcast for IP address %s!\n", ifp->if_xname, in_fmtaddr(isaddr));
        m_freem(m);
        return;
    }
    if (sha_is_zero(ar_sha(ah), hln) || (ar_sha(ah)[0] & 0x01) != 0) {
        ++arpdropstat.ad_rcvbadsha;        // the group bit of every IEEE 802 address
        m_freem(m);
        return;
    }
    if (isaddr.s_addr == myaddr.s_addr) {
        ++arpstat.as_dupips;
        log(LOG_ERR, "duplicate IP address %s sent from link address %s\n", in_fmtaddr(isaddr),
            lla_snprintf(ar_sha(ah), hln));
        itaddr = myaddr;
    } else if (llinfo_arp* la = arplookup(m, &isaddr, itaddr.s_addr == myaddr.s_addr, 0)) {
        rtentry* rt = la->la_rt;
        sockaddr_dl* sdl = rt != nullptr ? gateway_sdl(rt) : nullptr;
        if (sdl != nullptr) {
            if (sdl->sdl_alen != 0 && memcmp(ar_sha(ah), LLADDR(sdl), sdl->sdl_alen) != 0) {
                if (rt->rt_flags & RTF_STATIC) {
                    ++arpstat.as_rcvoverperm;
                    log(LOG_INFO, "%s tried to overwrite permanent arp info for %s\n",
                        lla_snprintf(ar_sha(ah), hln), in_fmtaddr(isaddr));
                    m_freem(m);
                    return;
                }
                if (rt->rt_ifp != ifp) {
                    ++arpstat.as_rcvoverint;
                    log(LOG_INFO, "%s on %s tried to overwrite arp info for %s on %s\n",
                        lla_snprintf(ar_sha(ah), hln), ifp->if_xname, in_fmtaddr(isaddr), rt->rt_ifp->if_xname);
                    m_freem(m);
                    return;
                }
                ++arpstat.as_rcvover;
                log(LOG_INFO, "arp info overwritten for %s by %s\n", in_fmtaddr(isaddr),
                    lla_snprintf(ar_sha(ah), hln));
            }
            if (sdl->sdl_alen != 0 && sdl->sdl_alen != hln) {
                ++arpstat.as_rcvlenchg;
                log(LOG_WARNING, "arp from %s: new addr len %d, was %d", in_fmtaddr(isaddr), hln, sdl->sdl_alen);
            }
            memcpy(LLADDR(sdl), ar_sha(ah), static_cast<size_t>(hln));
            sdl->sdl_alen = static_cast<uint8_t>(hln);
            if (rt->rt_rmx.rmx_expire != 0) rt->rt_rmx.rmx_expire = now() + static_cast<uint32_t>(arpt_keep);
            rt->rt_flags &= ~RTF_REJECT;
            la->la_asked = 0;
            if (mbuf* held = take_held(la)) {
                ++arpstat.as_dfrsent;
                (void)ifp->if_output(ifp, held, rt_key(rt), rt);
            }
        }
    }

    if (op != ARPOP_REQUEST) {
        if (op == ARPOP_REPLY) ++arpstat.as_rcvreply;
        m_freem(m);
        return;
    }
    ++arpstat.as_rcvrequest;
    if (itaddr.s_addr == myaddr.s_addr) {
        memcpy(ar_tha(ah), ar_sha(ah), static_cast<size_t>(hln));
        memcpy(ar_sha(ah), own_lladdr(ifp), static_cast<size_t>(hln));
    } else {
        llinfo_arp* la = arplookup(m, &itaddr, 0, SIN_PROXY);
        if (la == nullptr || la->la_rt == nullptr) {
            m_freem(m);
            return;
        }
        memcpy(ar_tha(ah), ar_sha(ah), static_cast<size_t>(hln));
        memcpy(ar_sha(ah), LLADDR(gateway_sdl(la->la_rt)), static_cast<size_t>(hln));
    }
    memcpy(ar_tpa(ah), ar_spa(ah), ARP_IN_ADDR_LEN);
    memcpy(ar_spa(ah), &itaddr, ARP_IN_ADDR_LEN);
    ah->ar_op = htons(ARPOP_REPLY);
    ah->ar_pro = htons(0x0800);
    m->m_flags &= static_cast<uint16_t>(~(M_BCAST | M_MCAST));
    m->m_len = arphdr_len(ah);
    m->m_pkthdr.len = m->m_len;
    if (m->m_next != nullptr) {
        m_freem(m->m_next);
        m->m_next = nullptr;
    }
    ++arpstat.as_sndtotal;
    ++arpstat.as_sndreply;
    arp_output(ifp, m);
}

llinfo_arp* arplookup(mbuf* m, const in_addr* addr, int create, int proxy) {
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = *addr;
    const uint16_t other = proxy ? SIN_PROXY : 0;
    memcpy(reinterpret_cast<char*>(&sin) + 14, &other, sizeof other);
    rtentry* rt = rtalloc1(sintosa(&sin), create);
    if (rt == nullptr) return nullptr;
    --rt->rt_refcnt;
    const char* why;
    if (rt->rt_flags & RTF_GATEWAY) {
        why = "host is not on local network";
    } else if (!(rt->rt_flags & RTF_LLINFO)) {
        ++arpstat.as_allocfail;
        why = "could not allocate llinfo";
    } else if (rt->rt_gateway->sa_family != AF_LINK) {
        why = "gateway route is not ours";
    } else {
        return static_cast<llinfo_arp*>(rt->rt_llinfo);
    }
    if (create) {
        ifnet* ifp = m->m_pkthdr.rcvif != nullptr ? m->m_pkthdr.rcvif : rt->rt_ifp;
        const int hln = ifp != nullptr ? ifp->if_data.ifi_addrlen : 0;
        const uint8_t* sha = m->m_len >= 8 + hln ? ar_sha(mtod<arphdr>(m)) : nullptr;
        log(LOG_DEBUG, "arplookup: unable to enter address for %s@%s on %s (%s)\n", in_fmtaddr(*addr),
            sha != nullptr ? lla_snprintf(sha, hln) : "?", ifp != nullptr ? ifp->if_xname : "?", why);
    }
    return nullptr;
}

void arptfree(llinfo_arp* la) {
    rtentry* rt = la->la_rt;
    if (rt == nullptr) panic("arptfree");
    if (rt->rt_refcnt > 0 && rt->rt_gateway->sa_family == AF_LINK) {
        gateway_sdl(rt)->sdl_alen = 0;
        la->la_asked = 0;
        rt->rt_flags &= ~RTF_REJECT;
        return;
    }
    (void)rtrequest_addrs(RTM_DELETE_REQ, rt_key(rt), nullptr, rt_mask(rt), 0, nullptr);
}

void arptimer(void*) {
    spl_guard s(IPL_SOFTNET);
    callout_reset(&arptimer_ch, arpt_prune * hz, arptimer, nullptr);
    if (!arp_lock_try()) return;
    for (llinfo_arp* la = llinfo_arp_list.first; la != nullptr;) {
        llinfo_arp* next = llinfo_arp_head::next(la);
        rtentry* rt = la->la_rt;
        if (rt->rt_rmx.rmx_expire != 0 && rt->rt_rmx.rmx_expire <= now()) arptfree(la);
        la = next;
    }
    arp_unlock();
}

void arp_drain() {
    if (!arp_lock_try()) {
        printf("arp_drain: locked; punting\n");
        return;
    }
    {
        spl_guard s(IPL_SOFTNET);
        for (llinfo_arp* la = llinfo_arp_list.first; la != nullptr; la = llinfo_arp_head::next(la))
            if (mbuf* m = take_held(la)) {
                ++arpstat.as_dfrdropped;
                m_freem(m);
            }
    }
    arp_unlock();
}

void revarpinput(mbuf* m) {
    if (arp_packet_ok(m)) in_revarpinput(m);
    else m_freem(m);
}

void in_revarpinput(mbuf* m) {
    auto* ah = mtod<arphdr>(m);
    ifnet* ifp = m->m_pkthdr.rcvif;
    switch (ntohs(ah->ar_op)) {
    case ARPOP_REQUEST:
    case ARPOP_REPLY:
        in_arpinput(m);
        return;
    case ARPOP_REVREPLY:
        break;
    default:
        m_freem(m);
        return;
    }
    if (!revarp_in_progress || ifp != myip_ifp || ah->ar_pln != ARP_IN_ADDR_LEN ||
        ah->ar_hln != ifp->if_data.ifi_addrlen) {
        m_freem(m);
        return;
    }
    if (myip_initialized) {
        wakeup(&myip);
    } else if (memcmp(ar_tha(ah), own_lladdr(ifp), ah->ar_hln) == 0) {
        memcpy(&srv_ip, ar_spa(ah), sizeof srv_ip);
        memcpy(&myip, ar_tpa(ah), sizeof myip);
        myip_initialized = true;
        wakeup(&myip);
    }
    m_freem(m);
}

void revarprequest(ifnet* ifp) {
    mbuf* m = arp_packet(ifp, ARPOP_REVREQUEST);
    if (m == nullptr) return;
    auto* ah = mtod<arphdr>(m);
    memcpy(ar_sha(ah), own_lladdr(ifp), ah->ar_hln);
    memcpy(ar_tha(ah), own_lladdr(ifp), ah->ar_hln);
    m->m_flags |= M_BCAST;
    arp_output(ifp, m);
}

// Process context; may sleep.
int revarpwhoarewe(ifnet* ifp, in_addr* server, in_addr* client) {
    assert_may_sleep();
    myip_initialized = false;
    myip_ifp = ifp;
    revarp_in_progress = true;
    for (int count = 0; count < 20; ++count) {
        revarprequest(ifp);
        if (timed_sleep(&myip, PSOCK, "revarp", hz / 2, nullptr) != EWOULDBLOCK) break;
    }
    revarp_in_progress = false;
    if (!myip_initialized) return ENETUNREACH;
    *server = srv_ip;
    *client = myip;
    return 0;
}

int arpioctl(uint32_t, void*) { return EOPNOTSUPP; }
