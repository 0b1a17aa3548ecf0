// Network interfaces: attach and detach, the index tables, link-level addresses, the null
// hooks, address lookups, up and down, the watchdog, promiscuous-mode counting and cloners
// (see net/if_var.h for the rules).
#include "net/if_var.h"

#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/kern_clock.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/time.h"
#include "net/domain.h"
#include "net/radix.h"
#include "net/route.h"
#include "net/socketvar.h"

ifnet_head ifnet_list;
uint16_t if_index = 1;
uint16_t if_indexlim;
ifnet** ifindex2ifnet;
ifaddr** ifnet_addrs;
int if_cloners_count;
callout if_slowtimo_ch;

namespace {
list_head<if_clone, &if_clone::ifc_list> if_cloners;

bool if_live(const ifnet* ifp) { return ifp->if_output != if_nulloutput; }

template <class F>
ifaddr* each_live_addr(F match) {
    for (ifnet* ifp = ifnet_list.first; ifp != nullptr; ifp = ifnet_head::next(ifp)) {
        if (!if_live(ifp)) continue;
        for (ifaddr* ifa = ifp->if_addrlist.first; ifa != nullptr; ifa = ifaddr_list::next(ifa))
            if (match(ifp, ifa)) return ifa;
    }
    return nullptr;
}

// Whether addr lies on the network of ifa (the address bytes from 2 on, under its netmask).
// Bytes past either address's length read as 0, so a short address is never over-read.
bool on_net(const sockaddr* addr, const ifaddr* ifa) {
    const auto* a = reinterpret_cast<const uint8_t*>(addr);
    const auto* b = reinterpret_cast<const uint8_t*>(ifa->ifa_addr);
    const auto* m = reinterpret_cast<const uint8_t*>(ifa->ifa_netmask);
    for (int i = 2; i < m[0]; ++i) {
        const uint8_t x = i < a[0] ? a[i] : 0, y = i < b[0] ? b[i] : 0;
        if ((x ^ y) & m[i]) return false;
    }
    return true;
}

void if_detach_queues(ifnet* ifp, ifqueue* q) {
    mbuf* prev = nullptr;
    for (mbuf* m = q->ifq_head; m != nullptr;) {
        mbuf* next = m->m_nextpkt;
        if (m->m_pkthdr.rcvif != ifp) {
            prev = m;
            m = next;
            continue;
        }
        if (prev != nullptr) prev->m_nextpkt = next; else q->ifq_head = next;
        if (q->ifq_tail == m) q->ifq_tail = prev;
        --q->ifq_len;
        IF_DROP(q);
        m->m_nextpkt = nullptr;
        m_freem(m);
        m = next;
    }
}

// Unlinks an address from its interface and drops the list's reference.
void if_unlink_addr(ifnet* ifp, ifaddr* ifa) {
    ifp->if_addrlist.remove(ifa);
    ifa->ifa_list.prevp = nullptr;
    IFAFREE(ifa);
}

void stamp_lastchange(ifnet* ifp) {
    spl_guard s(IPL_CLOCK);
    ifp->if_data.ifi_lastchange = time_of_day;
}
}  // namespace

// ---- Queues.

int if_enqueue_or_drop(ifqueue* q, mbuf* m) {
    if (IF_QFULL(q)) {
        IF_DROP(q);
        m_freem(m);
        return ENOBUFS;
    }
    IF_ENQUEUE(q, m);
    return 0;
}

void if_qflush(ifqueue* q) {
    for (mbuf* m; (m = IF_DEQUEUE(q)) != nullptr;) m_freem(m);
    q->ifq_len = 0;
}

// ---- Null hooks.

int if_nulloutput(ifnet*, mbuf* m, sockaddr*, rtentry*) {
    m_freem(m);
    return ENXIO;
}
void if_nullinput(ifnet*, mbuf*) {}
void if_nullstart(ifnet*) {}
int if_nullioctl(ifnet*, uint32_t, void*) { return ENXIO; }
int if_nullinit(ifnet*) { return ENXIO; }
void if_nullstop(ifnet*, int) {}
void if_nullwatchdog(ifnet*) {}
void if_nulldrain(ifnet*) {}

// ---- Attach and detach.

void ifinit() {
    callout_init(&if_slowtimo_ch);
    if_slowtimo(nullptr);
}

void ifafree(ifaddr* ifa) { free(ifa, M_IFADDR); }

// May sleep for the index tables.
void if_attach(ifnet* ifp) {
    assert_may_sleep();
    if (if_indexlim == 0) {
        ifnet_list.init();
        if_indexlim = 8;
    }
    ifp->if_addrlist.init();
    ifnet_list.insert_tail(ifp);

    ifp->if_index = if_index;
    if (ifindex2ifnet == nullptr) {
        ++if_index;
    } else {
        bool restarted = false;
        while (ifp->if_index < if_indexlim && ifindex2ifnet[ifp->if_index] != nullptr) {
            ++if_index;
            if (if_index == 0) {
                if_index = 1;
            } else if (if_index == 0xffff) {
                if (restarted) panic("too many interfaces");
                restarted = true;
                if_index = 1;
            }
            ifp->if_index = if_index;
        }
    }

    if (ifnet_addrs == nullptr || ifindex2ifnet == nullptr || ifp->if_index >= if_indexlim) {
        uint32_t oldlim = ifindex2ifnet != nullptr ? if_indexlim : 0;
        while (ifp->if_index >= if_indexlim) if_indexlim = static_cast<uint16_t>(if_indexlim * 2);
        auto* addrs = static_cast<ifaddr**>(malloc(if_indexlim * sizeof(ifaddr*), M_IFADDR, M_ZERO));
        auto* ifs = static_cast<ifnet**>(malloc(if_indexlim * sizeof(ifnet*), M_IFADDR, M_ZERO));
        if (oldlim != 0) {
            memcpy(addrs, ifnet_addrs, oldlim * sizeof(ifaddr*));
            memcpy(ifs, ifindex2ifnet, oldlim * sizeof(ifnet*));
            free(ifnet_addrs, M_IFADDR);
            free(ifindex2ifnet, M_IFADDR);
        }
        ifnet_addrs = addrs;
        ifindex2ifnet = ifs;
    }
    ifindex2ifnet[ifp->if_index] = ifp;

    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifp->if_broadcastaddr = nullptr;
    ifp->if_data.ifi_link_state = LINK_STATE_UNKNOWN;
    ifp->if_capenable = 0;
    ifp->if_csum_flags_tx = 0;
    ifp->if_csum_flags_rx = 0;
    rt_ifannouncemsg(ifp, IFAN_ARRIVAL);
}

// May sleep.
void if_alloc_sadl(ifnet* ifp) {
    assert_may_sleep();
    if (ifp->if_sadl != nullptr) if_free_sadl(ifp);
    const uint32_t namelen = static_cast<uint32_t>(strlen(ifp->if_xname));
    const uint32_t addrlen = ifp->if_data.ifi_addrlen;
    const uint32_t masklen = offsetof(sockaddr_dl, sdl_data) + namelen;
    uint32_t socksize = masklen + addrlen;
    if (socksize < sizeof(sockaddr_dl)) socksize = sizeof(sockaddr_dl);
    socksize = (socksize + 3) & ~3u;
    auto* ifa = static_cast<ifaddr*>(malloc(sizeof(ifaddr) + 2 * socksize, M_IFADDR, M_ZERO));
    auto* sdl = reinterpret_cast<sockaddr_dl*>(ifa + 1);
    sdl->sdl_len = static_cast<uint8_t>(socksize);
    sdl->sdl_family = AF_LINK;
    memcpy(sdl->sdl_data, ifp->if_xname, namelen);
    sdl->sdl_nlen = static_cast<uint8_t>(namelen);
    sdl->sdl_alen = static_cast<uint8_t>(addrlen);
    sdl->sdl_index = ifp->if_index;
    sdl->sdl_type = ifp->if_data.ifi_type;
    auto* mask = reinterpret_cast<sockaddr_dl*>(reinterpret_cast<char*>(sdl) + socksize);
    mask->sdl_len = static_cast<uint8_t>(masklen);
    memset(mask->sdl_data, 0xff, namelen);

    ifa->ifa_ifp = ifp;
    ifa->ifa_addr = reinterpret_cast<sockaddr*>(sdl);
    ifa->ifa_netmask = reinterpret_cast<sockaddr*>(mask);
    ifa->ifa_rtrequest = link_rtrequest;
    ifnet_addrs[ifp->if_index] = ifa;
    IFAREF(ifa);
    ifp->if_addrlist.insert_head(ifa);
    IFAREF(ifa);
    ifp->if_sadl = sdl;
}

void if_free_sadl(ifnet* ifp) {
    ifaddr* ifa = ifnet_addrs != nullptr ? ifnet_addrs[ifp->if_index] : nullptr;
    if (ifa == nullptr) return;
    spl_guard s(IPL_NET);
    (void)rtinit(ifa, RTM_DELETE_REQ, 0);
    ifp->if_addrlist.remove(ifa);
    IFAFREE(ifa);
    ifp->if_sadl = nullptr;
    ifnet_addrs[ifp->if_index] = nullptr;
    IFAFREE(ifa);
}

void if_deactivate(ifnet* ifp) {
    spl_guard s(IPL_NET);
    ifp->if_output = if_nulloutput;
    ifp->if_input = if_nullinput;
    ifp->if_start = if_nullstart;
    ifp->if_ioctl = if_nullioctl;
    ifp->if_init = if_nullinit;
    ifp->if_stop = if_nullstop;
    ifp->if_watchdog = if_nullwatchdog;
    ifp->if_drain = if_nulldrain;
    ifp->if_snd.ifq_maxlen = 0;
}

// An address that no protocol took off the list (no domain for its family, no protocol with
// a user-request hook, or protocols that left it there) is unlinked here after the warning,
// so that the loop always ends.
void if_detach(ifnet* ifp) {
    spl_guard s(IPL_NET);
    if_down(ifp);
    if_free_sadl(ifp);
    for (ifaddr* ifa; (ifa = ifp->if_addrlist.first) != nullptr;) {
        const int family = ifa->ifa_addr->sa_family;
        if (family == AF_LINK) {
            (void)rtinit(ifa, RTM_DELETE_REQ, 0);
            if_unlink_addr(ifp, ifa);
            continue;
        }
        bool purged = false;
        if (domain* dp = pffinddomain(family); dp != nullptr) {
            for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; ++pr) {
                if (pr->pr_usrreq == nullptr) continue;
                socket scratch{};
                scratch.so_proto = pr;
                (void)pr->pr_usrreq(&scratch, PRU_PURGEIF, nullptr, reinterpret_cast<mbuf*>(ifp),
                                    nullptr, curproc);
                purged = true;
            }
        }
        if (!purged || ifp->if_addrlist.first == ifa) {
            printf("if_detach: WARNING: AF %d not purged\n", family);
            if (ifp->if_addrlist.first == ifa) if_unlink_addr(ifp, ifa);
        }
    }
    for (int af = 0; af < AF_MAX; ++af)
        if (radix_node_head* rnh = rt_tables[af]; rnh != nullptr)
            (void)rnh->rnh_walktree(rnh, if_rt_walktree, ifp);
    rt_ifannouncemsg(ifp, IFAN_DEPARTURE);
    ifindex2ifnet[ifp->if_index] = nullptr;
    ifnet_list.remove(ifp);
    if_detach_queues(ifp, &arpintrq);
    if_detach_queues(ifp, &ipintrq);
}

int if_rt_walktree(radix_node* rn, void* arg) {
    auto* rt = reinterpret_cast<rtentry*>(rn);
    auto* ifp = static_cast<ifnet*>(arg);
    if (rt->rt_ifp != ifp) return 0;
    int error = rtrequest_addrs(RTM_DELETE_REQ, rt_key(rt), rt->rt_gateway, rt_mask(rt),
                                rt->rt_flags, nullptr);
    if (error != 0)
        printf("%s: warning: unable to delete rtentry @ %p, error = %d\n", ifp->if_xname,
               static_cast<void*>(rt), error);
    return 0;
}

// ---- Lookups.

ifaddr* ifa_ifwithaddr(const sockaddr* addr) {
    return each_live_addr([&](ifnet* ifp, ifaddr* ifa) {
        if (ifa->ifa_addr->sa_family != addr->sa_family) return false;
        if (sockaddr_equal(addr, ifa->ifa_addr)) return true;
        return (if_flags_of(ifp) & IFF_BROADCAST) && ifa->ifa_dstaddr != nullptr &&
               ifa->ifa_dstaddr->sa_len != 0 && sockaddr_equal(ifa->ifa_dstaddr, addr);
    });
}

ifaddr* ifa_ifwithdstaddr(const sockaddr* addr) {
    return each_live_addr([&](ifnet* ifp, ifaddr* ifa) {
        return (if_flags_of(ifp) & IFF_POINTOPOINT) && ifa->ifa_addr->sa_family == addr->sa_family &&
               ifa->ifa_dstaddr != nullptr && sockaddr_equal(addr, ifa->ifa_dstaddr);
    });
}

ifaddr* ifa_ifwithnet(const sockaddr* addr) {
    if (addr->sa_family == AF_LINK) {
        const auto* sdl = reinterpret_cast<const sockaddr_dl*>(addr);
        if (sdl->sdl_index != 0 && sdl->sdl_index <= if_index && sdl->sdl_index < if_indexlim &&
            ifindex2ifnet[sdl->sdl_index] != nullptr && if_live(ifindex2ifnet[sdl->sdl_index]))
            return ifnet_addrs[sdl->sdl_index];
    }
    ifaddr* best = nullptr;
    each_live_addr([&](ifnet*, ifaddr* ifa) {
        if (ifa->ifa_addr->sa_family != addr->sa_family || ifa->ifa_netmask == nullptr) return false;
        if (!on_net(addr, ifa)) return false;
        if (best == nullptr || rn_refines(ifa->ifa_netmask, best->ifa_netmask)) best = ifa;
        return false;
    });
    return best;
}

ifaddr* ifa_ifwithanyaddr(const sockaddr* addr) {
    if (ifaddr* ifa = ifa_ifwithaddr(addr)) return ifa;
    if (ifaddr* ifa = ifa_ifwithdstaddr(addr)) return ifa;
    return ifa_ifwithnet(addr);
}

ifaddr* ifa_ifwithaf(int af) {
    return each_live_addr([&](ifnet*, ifaddr* ifa) { return ifa->ifa_addr->sa_family == af; });
}

ifaddr* ifaof_ifpforaddr(const sockaddr* addr, ifnet* ifp) {
    const int af = addr->sa_family;
    if (!if_live(ifp) || af >= AF_MAX) return nullptr;
    ifaddr* maybe = nullptr;
    for (ifaddr* ifa = ifp->if_addrlist.first; ifa != nullptr; ifa = ifaddr_list::next(ifa)) {
        if (ifa->ifa_addr->sa_family != af) continue;
        maybe = ifa;
        if (ifa->ifa_netmask == nullptr) {
            if (sockaddr_equal(addr, ifa->ifa_addr) ||
                (ifa->ifa_dstaddr != nullptr && sockaddr_equal(addr, ifa->ifa_dstaddr)))
                return ifa;
            continue;
        }
        if (on_net(addr, ifa)) return ifa;
    }
    return maybe;
}

void link_rtrequest(int cmd, rtentry* rt, rt_addrinfo* info) {
    if (cmd != RTM_ADD_REQ || rt->rt_ifa == nullptr || rt->rt_ifa->ifa_ifp == nullptr ||
        rt_key(rt) == nullptr)
        return;
    ifaddr* ifa = ifaof_ifpforaddr(rt_key(rt), rt->rt_ifa->ifa_ifp);
    if (ifa == nullptr) return;
    IFAREF(ifa);
    IFAFREE(rt->rt_ifa);
    rt->rt_ifa = ifa;
    if (ifa->ifa_rtrequest != nullptr && ifa->ifa_rtrequest != link_rtrequest)
        ifa->ifa_rtrequest(cmd, rt, info);
}

// ---- Up, down, watchdog, promiscuous mode.

// Caller holds IPL_NET.
void if_down(ifnet* ifp) {
    spl_assert(IPL_NET);
    if_flags_clear(ifp, IFF_UP);
    stamp_lastchange(ifp);
    for (ifaddr* ifa = ifp->if_addrlist.first; ifa != nullptr; ifa = ifaddr_list::next(ifa))
        pfctlinput(PRC_IFDOWN, ifa->ifa_addr);
    if_qflush(&ifp->if_snd);
    rt_ifmsg(ifp);
}

void if_up(ifnet* ifp) {
    if_flags_set(ifp, IFF_UP);
    stamp_lastchange(ifp);
    rt_ifmsg(ifp);
}

// Soft-clock level, from the callout; raises IPL_NET.
void if_slowtimo(void*) {
    {
        spl_guard s(IPL_NET);
        for (ifnet* ifp = ifnet_list.first; ifp != nullptr; ifp = ifnet_head::next(ifp)) {
            if (ifp->if_timer == 0 || --ifp->if_timer != 0) continue;
            if (ifp->if_watchdog != nullptr) ifp->if_watchdog(ifp);
        }
    }
    callout_reset(&if_slowtimo_ch, hz, if_slowtimo, nullptr);
}

int ifpromisc(ifnet* ifp, int on) {
    const int32_t pcount = ifp->if_pcount;
    const int16_t flags = ifp->if_flags;
    if (on) {
        if (ifp->if_pcount++ != 0) return 0;
        if_flags_set(ifp, IFF_PROMISC);
    } else {
        if (--ifp->if_pcount > 0) return 0;
        if_flags_clear(ifp, IFF_PROMISC);
    }
    if (!(if_flags_of(ifp) & IFF_UP)) return 0;
    ifreq ifr{};
    ifr.ifru_flags = ifp->if_flags;
    int error = ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
    if (error != 0) {
        ifp->if_pcount = pcount;
        ifp->if_flags = flags;
    }
    return error;
}

ifnet* ifunit(const char* name) {
    for (ifnet* ifp = ifnet_list.first; ifp != nullptr; ifp = ifnet_head::next(ifp))
        if (if_live(ifp) && strncmp(ifp->if_xname, name, IFNAMSIZ) == 0) return ifp;
    return nullptr;
}

// ---- Cloners.

void if_clone_attach(if_clone* ifc) {
    if_cloners.insert_head(ifc);
    ++if_cloners_count;
}

void if_clone_detach(if_clone* ifc) {
    if_cloners.remove(ifc);
    --if_cloners_count;
}

if_clone* if_clone_lookup(const char* name, int* unitp) {
    for (if_clone* ifc = if_cloners.first; ifc != nullptr; ifc = decltype(if_cloners)::next(ifc)) {
        if (strncmp(name, ifc->ifc_name, ifc->ifc_namelen) != 0) continue;
        int unit = 0;
        const char* cp = name + ifc->ifc_namelen;
        for (; *cp != '\0' && cp < name + IFNAMSIZ; ++cp) {
            if (*cp < '0' || *cp > '9') return nullptr;
            unit = unit * 10 + (*cp - '0');
        }
        if (unitp != nullptr) *unitp = unit;
        return ifc;
    }
    return nullptr;
}

int if_clone_create(const char* name) {
    int unit;
    if_clone* ifc = if_clone_lookup(name, &unit);
    if (ifc == nullptr) return EINVAL;
    if (ifunit(name) != nullptr) return EEXIST;
    return ifc->ifc_create(ifc, unit);
}

int if_clone_destroy(const char* name) {
    if_clone* ifc = if_clone_lookup(name, nullptr);
    if (ifc == nullptr) return EINVAL;
    ifnet* ifp = ifunit(name);
    if (ifp == nullptr) return ENXIO;
    if (ifc->ifc_destroy == nullptr) return EOPNOTSUPP;
    return ifc->ifc_destroy(ifp);
}

int if_clone_list(if_clonereq* req) {
    req->ifcr_total = if_cloners_count;
    char* dst = req->ifcr_buffer;
    if (dst == nullptr) return 0;
    if (req->ifcr_count < 0) return EINVAL;
    int count = req->ifcr_count < if_cloners_count ? req->ifcr_count : if_cloners_count;
    for (if_clone* ifc = if_cloners.first; ifc != nullptr && count > 0;
         ifc = decltype(if_cloners)::next(ifc), --count, dst += IFNAMSIZ) {
        char name[IFNAMSIZ] = {};
        strncpy(name, ifc->ifc_name, IFNAMSIZ);
        name[IFNAMSIZ - 1] = '\0';
        if (int error = copy_to_user(name, dst, IFNAMSIZ)) return error;
    }
    return 0;
}
