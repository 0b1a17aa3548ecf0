// Internet interface addresses (see inet/in_var.h for the rules): the address ioctls, the
// derived network numbers and broadcast addresses, prefix routes, memberships and the
// address predicates.
#include "inet/in_var.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/proc.h"
#include "inet/igmp_var.h"
#include "inet/ip_var.h"
#include "net/route.h"
#include "net/socketvar.h"

in_ifaddr_tailq in_ifaddr_list;
in_ifaddr_chain* in_ifaddr_hash;
uint32_t in_ifaddr_hash_mask;
list_head<in_ifaddr, &in_ifaddr::ia_saved> in_mk_saved;
int in_maxmtu;

namespace {
// The prefix an address's route covers: its destination on loopback and point-to-point
// interfaces, else its own address.
uint32_t prefix_of(in_ifaddr* ia) {
    const uint16_t fl = if_flags_of(ia->ia_ifa.ifa_ifp);
    if (fl & (IFF_LOOPBACK | IFF_POINTOPOINT)) return ia->ia_dstaddr.sin_addr.s_addr;
    return ia->ia_addr.sin_addr.s_addr;
}
bool host_prefix(in_ifaddr* ia) {
    return (if_flags_of(ia->ia_ifa.ifa_ifp) & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0;
}
uint32_t mask_of(in_ifaddr* ia) { return ia->ia_sockmask.sin_addr.s_addr; }

// Another address with the same netmask and masked prefix that owns the prefix route (owner)
// or does not, or null.
in_ifaddr* same_prefix(in_ifaddr* ia, bool owner) {
    const uint32_t m = mask_of(ia), pfx = prefix_of(ia) & m;
    for (in_ifaddr* o = in_ifaddr_list.first; o != nullptr; o = in_ifaddr_tailq::next(o)) {
        if (o == ia || !ia_has_addr(o) || mask_of(o) != m || (prefix_of(o) & m) != pfx) continue;
        if (((o->ia_ifa.ifa_flags & IFA_ROUTE) != 0) == owner) return o;
    }
    return nullptr;
}

void hash_insert(in_ifaddr* ia) { IN_IFADDR_HASH(ia->ia_addr.sin_addr.s_addr)->insert_head(ia); }

// A fresh record on both lists, holding their two references.
in_ifaddr* in_ifaddr_create(ifnet* ifp) {
    auto* ia = static_cast<in_ifaddr*>(malloc(sizeof(in_ifaddr), M_IFADDR, M_ZERO));
    if (ia == nullptr) return nullptr;
    ia->ia_ifa.ifa_addr = sintosa(&ia->ia_addr);
    ia->ia_ifa.ifa_dstaddr = sintosa(&ia->ia_dstaddr);
    ia->ia_ifa.ifa_netmask = sintosa(&ia->ia_sockmask);
    ia->ia_sockmask.sin_len = 8;
    if (if_flags_of(ifp) & IFF_BROADCAST) {
        ia->ia_dstaddr.sin_len = sizeof(sockaddr_in);
        ia->ia_dstaddr.sin_family = AF_INET;
    }
    ia->ia_ifa.ifa_ifp = ifp;
    ia->ia_multiaddrs.init();
    ia->ia_ifa.ifa_refcnt = 2;             // the interface's list and in_ifaddr_list
    spl_guard s(IPL_NET);
    in_ifaddr_list.insert_tail(ia);
    ifp->if_addrlist.insert_tail(&ia->ia_ifa);
    return ia;
}

// Moves every membership of `from` to `to`.
void move_memberships(in_ifaddr* from, in_ifaddr* to) {
    while (in_multi* inm = from->ia_multiaddrs.first) {
        in_multi_list::remove(inm);
        inm->inm_ia = to;
        IFAREF(&to->ia_ifa);
        to->ia_multiaddrs.insert_head(inm);
        IFAFREE(&from->ia_ifa);
    }
}

in_ifaddr* saved_of(ifnet* ifp) {
    for (in_ifaddr* ia = in_mk_saved.first; ia != nullptr; ia = in_mk_saved.next(ia))
        if (ia->ia_ifa.ifa_ifp == ifp) return ia;
    return nullptr;
}

// The interface-request record's address.
sockaddr_in* ifr_sin(void* data) { return satosin(&static_cast<ifreq*>(data)->ifru_addr); }
}  // namespace

in_ifaddr* in_ifaddr_lookup(uint32_t addr) {
    if (in_ifaddr_hash == nullptr) return nullptr;
    for (in_ifaddr* ia = IN_IFADDR_HASH(addr)->first; ia != nullptr; ia = in_ifaddr_chain::next(ia))
        if (ia->ia_addr.sin_addr.s_addr == addr) return ia;
    return nullptr;
}

in_ifaddr* in_ifp_first_addr(ifnet* ifp) {
    if (ifp == nullptr) return nullptr;
    for (ifaddr* ifa = ifp->if_addrlist.first; ifa != nullptr; ifa = ifaddr_list::next(ifa))
        if (ifa->ifa_addr->sa_family == AF_INET) return ifatoia(ifa);
    return nullptr;
}

in_multi* in_lookup_multi(uint32_t group, ifnet* ifp) {
    in_ifaddr* ia = in_ifp_first_addr(ifp);
    if (ia == nullptr) return nullptr;
    for (in_multi* inm = ia->ia_multiaddrs.first; inm != nullptr; inm = in_multi_list::next(inm))
        if (inm->inm_addr.s_addr == group) return inm;
    return nullptr;
}

int in_mask2len(const in_addr* mask) {
    const auto* p = reinterpret_cast<const uint8_t*>(mask);
    int x = 0;
    while (x < 4 && p[x] == 0xff) ++x;
    int y = 0;
    if (x < 4)
        for (y = 0; y < 8 && (p[x] & (0x80 >> y)); ++y) {}
    return x * 8 + y;
}

void in_len2mask(in_addr* mask, int len) {
    auto* p = reinterpret_cast<uint8_t*>(mask);
    memset(p, 0, 4);
    int i = 0;
    for (; i < len / 8; ++i) p[i] = 0xff;
    if (len % 8) p[i] = static_cast<uint8_t>((0xff00 >> (len % 8)) & 0xff);
}

void in_socktrim(sockaddr_in* sin) {
    const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    sin->sin_len = 0;
    for (int i = 3; i >= 0; --i)
        if (p[i] != 0) {
            sin->sin_len = static_cast<uint8_t>(offsetof(sockaddr_in, sin_addr) + i + 1);
            break;
        }
}

void in_setmaxmtu() {
    uint32_t maxmtu = 0;
    for (in_ifaddr* ia = in_ifaddr_list.first; ia != nullptr; ia = in_ifaddr_tailq::next(ia)) {
        ifnet* ifp = ia->ia_ifa.ifa_ifp;
        if (!ia_has_addr(ia) || (if_flags_of(ifp) & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
        if (ifp->if_data.ifi_mtu > maxmtu) maxmtu = static_cast<uint32_t>(ifp->if_data.ifi_mtu);
    }
    if (maxmtu != 0) in_maxmtu = static_cast<int>(maxmtu);
}

int in_broadcast(in_addr in, ifnet* ifp) {
    if (in.s_addr == INADDR_BROADCAST || in.s_addr == INADDR_ANY) return 1;
    if (ifp == nullptr || !(if_flags_of(ifp) & IFF_BROADCAST)) return 0;
    for (ifaddr* ifa = ifp->if_addrlist.first; ifa != nullptr; ifa = ifaddr_list::next(ifa)) {
        if (ifa->ifa_addr->sa_family != AF_INET) continue;
        in_ifaddr* ia = ifatoia(ifa);
        if (in.s_addr == ia->ia_addr.sin_addr.s_addr) continue;
        if (in.s_addr == ia->ia_dstaddr.sin_addr.s_addr || in.s_addr == ia->ia_netbroadcast.s_addr)
            return 1;
        if (ip_hostzerobroadcast && (in.s_addr == ia->ia_subnet || in.s_addr == ia->ia_net)) return 1;
    }
    return 0;
}

int in_localaddr(in_addr in) {
    for (in_ifaddr* ia = in_ifaddr_list.first; ia != nullptr; ia = in_ifaddr_tailq::next(ia)) {
        if (!ia_has_addr(ia)) continue;
        if (ip_subnetsarelocal) {
            if ((in.s_addr & ia->ia_netmask) == ia->ia_net) return 1;
        } else if ((in.s_addr & ia->ia_subnetmask) == ia->ia_subnet) {
            return 1;
        }
    }
    return 0;
}

int in_canforward(in_addr in) {
    const uint32_t a = ntohl(in.s_addr);
    if (IN_EXPERIMENTAL(a) || IN_MULTICAST(a)) return 0;
    if (IN_CLASSA(a)) {
        const uint32_t net = a >> IN_CLASSA_NSHIFT;
        if (net == 0 || net == IN_LOOPBACKNET) return 0;
    }
    return 1;
}

const char* in_fmtaddr(in_addr addr) {
    static char buf[sizeof "123.456.789.123"];
    const auto* p = reinterpret_cast<const uint8_t*>(&addr);
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    return buf;
}

// ---- Prefix routes.

int in_addprefix(in_ifaddr* target, int flags) {
    if (same_prefix(target, true) != nullptr) return 0;
    int error = rtinit(&target->ia_ifa, RTM_ADD_REQ, flags);
    if (error == 0) target->ia_ifa.ifa_flags |= IFA_ROUTE;
    return error;
}

int in_scrubprefix(in_ifaddr* target) {
    if (!(target->ia_ifa.ifa_flags & IFA_ROUTE)) return 0;
    const int host = host_prefix(target) ? RTF_HOST : 0;
    if (in_ifaddr* o = same_prefix(target, false); o != nullptr) {
        (void)rtinit(&target->ia_ifa, RTM_DELETE_REQ, host);
        target->ia_ifa.ifa_flags &= ~IFA_ROUTE;
        const int ohost = host_prefix(o) ? RTF_HOST : 0;
        int error = rtinit(&o->ia_ifa, RTM_ADD_REQ, RTF_UP | ohost);
        if (error == 0) o->ia_ifa.ifa_flags |= IFA_ROUTE;
        return error;
    }
    (void)rtinit(&target->ia_ifa, RTM_DELETE_REQ, host);
    target->ia_ifa.ifa_flags &= ~IFA_ROUTE;
    return 0;
}

void in_ifscrub(ifnet*, in_ifaddr* ia) { (void)in_scrubprefix(ia); }

// ---- Setting an address.

int in_ifinit(ifnet* ifp, in_ifaddr* ia, const sockaddr_in* sin, int scrub) {
    const sockaddr_in oldaddr = ia->ia_addr;
    {
        spl_guard s(IPL_NET);
        if (oldaddr.sin_family == AF_INET) in_ifaddr_chain::remove(ia);
        ia->ia_addr = *sin;
        if (ia->ia_addr.sin_family == AF_INET) hash_insert(ia);
        if (ifp->if_ioctl != nullptr) {
            if (int error = ifp->if_ioctl(ifp, SIOCSIFADDR, ia); error != 0) {
                if (ia->ia_addr.sin_family == AF_INET) in_ifaddr_chain::remove(ia);
                ia->ia_addr = oldaddr;
                if (oldaddr.sin_family == AF_INET) hash_insert(ia);
                return error;
            }
        }
    }
    if (scrub) {
        // The old prefix route is found through the old address.
        sockaddr_in now = ia->ia_addr;
        ia->ia_addr = oldaddr;
        in_ifscrub(ifp, ia);
        ia->ia_addr = now;
    }

    const uint32_t i = ntohl(ia->ia_addr.sin_addr.s_addr);
    const uint32_t classful = IN_CLASSA(i) ? IN_CLASSA_NET : IN_CLASSB(i) ? IN_CLASSB_NET : IN_CLASSC_NET;
    if (ia->ia_subnetmask == 0) {
        ia->ia_subnetmask = htonl(classful);
        ia->ia_sockmask.sin_addr.s_addr = ia->ia_subnetmask;
    }
    // The network mask is the classful mask narrowed (or, for a supernet, widened) to the
    // subnet mask.
    ia->ia_netmask = htonl(classful) & ia->ia_subnetmask;
    ia->ia_net = ia->ia_addr.sin_addr.s_addr & ia->ia_netmask;
    ia->ia_subnet = ia->ia_addr.sin_addr.s_addr & ia->ia_subnetmask;
    in_socktrim(&ia->ia_sockmask);
    in_setmaxmtu();
    ia->ia_ifa.ifa_metric = static_cast<int>(ifp->if_data.ifi_metric);

    int flags = RTF_UP;
    const uint16_t fl = if_flags_of(ifp);
    if (fl & IFF_BROADCAST) {
        ia->ia_dstaddr.sin_addr.s_addr = ia->ia_subnet | ~ia->ia_subnetmask;
        ia->ia_netbroadcast.s_addr = ia->ia_net | ~ia->ia_netmask;
    } else if (fl & IFF_LOOPBACK) {
        ia->ia_dstaddr = ia->ia_addr;
        flags |= RTF_HOST;
    } else if (fl & IFF_POINTOPOINT) {
        if (ia->ia_dstaddr.sin_family != AF_INET) return 0;
        flags |= RTF_HOST;
    }
    int error = in_addprefix(ia, flags);
    if (fl & IFF_MULTICAST) {
        in_restore_memberships(ia, ifp);
        if (ia->ia_allhosts == nullptr) {
            in_addr allhosts{htonl(INADDR_ALLHOSTS_GROUP)};
            spl_guard s(IPL_SOFTNET);
            ia->ia_allhosts = in_addmulti(&allhosts, ifp);
        }
    }
    return error;
}

// ---- Deleting addresses.

void in_purgeaddr(ifaddr* ifa, ifnet* ifp) {
    in_ifaddr* ia = ifatoia(ifa);
    in_ifscrub(ifp, ia);
    {
        spl_guard s(IPL_NET);
        if (ia->ia_addr.sin_family == AF_INET) in_ifaddr_chain::remove(ia);
        ifp->if_addrlist.remove(ifa);
    }
    IFAFREE(ifa);
    in_ifaddr_list.remove(ia);
    if (ia->ia_allhosts != nullptr) {
        spl_guard s(IPL_SOFTNET);
        in_delmulti(ia->ia_allhosts);
        ia->ia_allhosts = nullptr;
    }
    if (!ia->ia_multiaddrs.empty() && ifp->if_output != if_nulloutput) in_save_memberships(ia);
    IFAFREE(ifa);
    in_setmaxmtu();
}

void in_purgeif(ifnet* ifp) {
    // Through in_ifaddr_list: it also holds records that never got an address (a netmask
    // set first, say), which the interface's list cannot tell from other families.
    for (in_ifaddr* ia = in_ifaddr_list.first; ia != nullptr;) {
        in_ifaddr* next = in_ifaddr_tailq::next(ia);
        if (ia->ia_ifa.ifa_ifp == ifp) in_purgeaddr(&ia->ia_ifa, ifp);
        ia = next;
    }
    in_forget_memberships(ifp);
}

void in_save_memberships(in_ifaddr* ia) {
    if (in_ifaddr* to = in_ifp_first_addr(ia->ia_ifa.ifa_ifp); to != nullptr) {
        move_memberships(ia, to);
        return;
    }
    IFAREF(&ia->ia_ifa);
    in_mk_saved.insert_head(ia);
}

void in_restore_memberships(in_ifaddr* ia, ifnet* ifp) {
    in_ifaddr* saved = saved_of(ifp);
    if (saved == nullptr || saved == ia) return;
    move_memberships(saved, ia);
    in_mk_saved.remove(saved);
    IFAFREE(&saved->ia_ifa);
}

void in_forget_memberships(ifnet* ifp) {
    if (in_ifaddr* saved = saved_of(ifp); saved != nullptr) {
        in_mk_saved.remove(saved);
        IFAFREE(&saved->ia_ifa);
    }
}

// ---- Memberships.

in_multi* in_addmulti(const in_addr* group, ifnet* ifp) {
    spl_guard s(IPL_SOFTNET);
    if (in_multi* inm = in_lookup_multi(group->s_addr, ifp); inm != nullptr) {
        ++inm->inm_refcount;
        return inm;
    }
    auto* inm = static_cast<in_multi*>(malloc(sizeof(in_multi), M_IN_MULTI, M_NOWAIT | M_CANFAIL | M_ZERO));
    if (inm == nullptr) return nullptr;
    inm->inm_addr = *group;
    inm->inm_ifp = ifp;
    inm->inm_refcount = 1;
    in_ifaddr* ia = in_ifp_first_addr(ifp);
    if (ia == nullptr) {
        free(inm, M_IN_MULTI);
        return nullptr;
    }
    inm->inm_ia = ia;
    IFAREF(&ia->ia_ifa);
    ia->ia_multiaddrs.insert_head(inm);
    ifreq ifr{};
    sockaddr_in* sin = satosin(&ifr.ifru_addr);
    sin->sin_len = sizeof(sockaddr_in);
    sin->sin_family = AF_INET;
    sin->sin_addr = *group;
    if (ifp->if_ioctl == nullptr || ifp->if_ioctl(ifp, SIOCADDMULTI, &ifr) != 0) {
        in_multi_list::remove(inm);
        IFAFREE(&ia->ia_ifa);
        free(inm, M_IN_MULTI);
        return nullptr;
    }
    igmp_joingroup(inm);
    return inm;
}

void in_delmulti(in_multi* inm) {
    spl_guard s(IPL_SOFTNET);
    if (--inm->inm_refcount != 0) return;
    igmp_leavegroup(inm);
    in_multi_list::remove(inm);
    IFAFREE(&inm->inm_ia->ia_ifa);
    ifreq ifr{};
    sockaddr_in* sin = satosin(&ifr.ifru_addr);
    sin->sin_len = sizeof(sockaddr_in);
    sin->sin_family = AF_INET;
    sin->sin_addr = inm->inm_addr;
    if (inm->inm_ifp->if_ioctl != nullptr) (void)inm->inm_ifp->if_ioctl(inm->inm_ifp, SIOCDELMULTI, &ifr);
    free(inm, M_IN_MULTI);
}

// ---- The ioctls.

int in_control(socket* so, uint32_t cmd, void* data, ifnet* ifp, proc* p) {
    auto* ifra = static_cast<in_aliasreq*>(data);

    switch (cmd) {
    case SIOCALIFADDR:
    case SIOCDLIFADDR:
        if (int error = proc_superuser_check(p)) return error;
        [[fallthrough]];
    case SIOCGLIFADDR:
        if (ifp == nullptr) return EINVAL;
        return in_lifaddr_ioctl(so, cmd, data, ifp, p);
    default: break;
    }

    // The interface's first record, with an address or not yet.
    in_ifaddr* ia = nullptr;
    for (in_ifaddr* c = in_ifaddr_list.first; c != nullptr && ifp != nullptr; c = in_ifaddr_tailq::next(c))
        if (c->ia_ifa.ifa_ifp == ifp) {
            ia = c;
            break;
        }
    bool created = false;
    switch (cmd) {
    case SIOCAIFADDR:
    case SIOCDIFADDR:
    case SIOCGIFALIAS:
        if (ifra->ifra_addr.sin_family == AF_INET) {
            ia = nullptr;
            for (in_ifaddr* c = IN_IFADDR_HASH(ifra->ifra_addr.sin_addr.s_addr)->first; c != nullptr;
                 c = in_ifaddr_chain::next(c))
                if (c->ia_ifa.ifa_ifp == ifp && c->ia_addr.sin_addr.s_addr == ifra->ifra_addr.sin_addr.s_addr) {
                    ia = c;
                    break;
                }
        }
        if ((cmd == SIOCDIFADDR || cmd == SIOCGIFALIAS) && ia == nullptr) return EADDRNOTAVAIL;
        if (cmd == SIOCDIFADDR && ifra->ifra_addr.sin_family == AF_UNSPEC)
            ifra->ifra_addr.sin_family = AF_INET;
        [[fallthrough]];
    case SIOCSIFADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
        // The interface request's address and the alias request's lie at the same offset.
        static_assert(offsetof(ifreq, ifru_addr) == offsetof(in_aliasreq, ifra_addr));
        if (cmd != SIOCSIFNETMASK && ifra->ifra_addr.sin_family != AF_INET) return EAFNOSUPPORT;
        if (ifp == nullptr) panic("in_control");
        if (cmd == SIOCGIFALIAS) break;
        if (int error = proc_superuser_check(p)) return error;
        if (ia == nullptr) {
            ia = in_ifaddr_create(ifp);
            if (ia == nullptr) return ENOBUFS;
            created = true;
        }
        break;
    case SIOCSIFBRDADDR:
        if (int error = proc_superuser_check(p)) return error;
        [[fallthrough]];
    case SIOCGIFADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCGIFBRDADDR:
        if (ia == nullptr) return EADDRNOTAVAIL;
        break;
    default: break;
    }

    const uint16_t fl = ifp != nullptr ? if_flags_of(ifp) : 0;
    switch (cmd) {
    case SIOCGIFADDR: *ifr_sin(data) = ia->ia_addr; return 0;
    case SIOCGIFBRDADDR:
        if (!(fl & IFF_BROADCAST)) return EINVAL;
        *ifr_sin(data) = ia->ia_dstaddr;
        return 0;
    case SIOCGIFDSTADDR:
        if (!(fl & IFF_POINTOPOINT)) return EINVAL;
        *ifr_sin(data) = ia->ia_dstaddr;
        return 0;
    case SIOCGIFNETMASK: *ifr_sin(data) = ia->ia_sockmask; return 0;
    case SIOCSIFDSTADDR: {
        if (!(fl & IFF_POINTOPOINT)) return EINVAL;
        const sockaddr_in olddst = ia->ia_dstaddr;
        ia->ia_dstaddr = *ifr_sin(data);
        if (ifp->if_ioctl != nullptr) {
            if (int error = ifp->if_ioctl(ifp, SIOCSIFDSTADDR, ia); error != 0) {
                ia->ia_dstaddr = olddst;
                return error;
            }
        }
        if (ia->ia_ifa.ifa_flags & IFA_ROUTE) {
            const sockaddr_in newdst = ia->ia_dstaddr;
            ia->ia_dstaddr = olddst;
            (void)rtinit(&ia->ia_ifa, RTM_DELETE_REQ, RTF_HOST);
            ia->ia_dstaddr = newdst;
            (void)rtinit(&ia->ia_ifa, RTM_ADD_REQ, RTF_UP | RTF_HOST);
        }
        return 0;
    }
    case SIOCSIFBRDADDR:
        if (!(fl & IFF_BROADCAST)) return EINVAL;
        ia->ia_dstaddr = *ifr_sin(data);
        return 0;
    case SIOCSIFADDR: {
        int error = in_ifinit(ifp, ia, ifr_sin(data), 1);
        if (error != 0 && created) in_purgeaddr(&ia->ia_ifa, ifp);   // refused: no empty record stays
        return error;
    }
    case SIOCSIFNETMASK:
        // The prefix route was made with the old mask and only that mask finds it again, so it
        // goes now; the next address set makes the route of the new mask.
        in_ifscrub(ifp, ia);
        ia->ia_sockmask.sin_addr = ifr_sin(data)->sin_addr;
        ia->ia_subnetmask = ia->ia_sockmask.sin_addr.s_addr;
        return 0;
    case SIOCAIFADDR: {
        bool hostisnew = true, maskisnew = false;
        int error = 0;
        if (ia->ia_addr.sin_family == AF_INET) {
            if (ifra->ifra_addr.sin_len == 0) {
                ifra->ifra_addr = ia->ia_addr;
                hostisnew = false;
            } else if (ifra->ifra_addr.sin_addr.s_addr == ia->ia_addr.sin_addr.s_addr) {
                hostisnew = false;
            }
        }
        if (ifra->ifra_mask.sin_len != 0) {
            in_ifscrub(ifp, ia);
            ia->ia_sockmask = ifra->ifra_mask;
            ia->ia_subnetmask = ia->ia_sockmask.sin_addr.s_addr;
            maskisnew = true;
        }
        if ((fl & IFF_POINTOPOINT) && ifra->ifra_dstaddr.sin_family == AF_INET) {
            in_ifscrub(ifp, ia);
            ia->ia_dstaddr = ifra->ifra_dstaddr;
            maskisnew = true;
        }
        if (ifra->ifra_addr.sin_family == AF_INET && (hostisnew || maskisnew))
            error = in_ifinit(ifp, ia, &ifra->ifra_addr, 0);
        if (error != 0 && created) {
            in_purgeaddr(&ia->ia_ifa, ifp);   // refused: no empty record stays
            return error;
        }
        if ((fl & IFF_BROADCAST) && ifra->ifra_dstaddr.sin_family == AF_INET)
            ia->ia_dstaddr = ifra->ifra_dstaddr;
        return error;
    }
    case SIOCGIFALIAS:
        ifra->ifra_mask = ia->ia_sockmask;
        if ((fl & IFF_POINTOPOINT) && ia->ia_dstaddr.sin_family == AF_INET)
            ifra->ifra_dstaddr = ia->ia_dstaddr;
        else if ((fl & IFF_BROADCAST) && ia->ia_dstaddr.sin_family == AF_INET)
            ifra->ifra_dstaddr = ia->ia_dstaddr;
        else
            memset(&ifra->ifra_dstaddr, 0, sizeof ifra->ifra_dstaddr);
        return 0;
    case SIOCDIFADDR: in_purgeaddr(&ia->ia_ifa, ifp); return 0;
    default: {
        if (ifp == nullptr || ifp->if_ioctl == nullptr) return EOPNOTSUPP;
        int error = ifp->if_ioctl(ifp, cmd, data);
        in_setmaxmtu();
        return error;
    }
    }
}

int in_lifaddr_ioctl(socket* so, uint32_t cmd, void* data, ifnet* ifp, proc* p) {
    if (data == nullptr || ifp == nullptr) panic("invalid argument to in_lifaddr_ioctl");
    if (cmd != SIOCALIFADDR && cmd != SIOCGLIFADDR && cmd != SIOCDLIFADDR) return EOPNOTSUPP;
    auto* iflr = static_cast<if_laddrreq*>(data);
    const bool prefix = (iflr->flags & IFLR_PREFIX) != 0;
    if (cmd != SIOCGLIFADDR || prefix) {
        if (iflr->addr.ss_family != AF_INET || iflr->addr.ss_len != sizeof(sockaddr_in)) return EINVAL;
        if (iflr->dstaddr.ss_family != 0 &&
            (iflr->dstaddr.ss_family != AF_INET ||
             (iflr->dstaddr.ss_len != 0 && iflr->dstaddr.ss_len != sizeof(sockaddr_in))))
            return EINVAL;
    }
    if (iflr->prefixlen > 32) return EINVAL;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(&iflr->addr);

    if (cmd == SIOCALIFADDR) {
        if (prefix) return EINVAL;
        in_aliasreq ifra{};
        memcpy(ifra.ifra_name, iflr->iflr_name, IFNAMSIZ);
        memcpy(&ifra.ifra_addr, &iflr->addr, addr->sin_len <= sizeof(sockaddr_in) ? addr->sin_len : sizeof(sockaddr_in));
        if (iflr->dstaddr.ss_family != 0)
            memcpy(&ifra.ifra_dstaddr, &iflr->dstaddr,
                   iflr->dstaddr.ss_len <= sizeof(sockaddr_in) ? iflr->dstaddr.ss_len : sizeof(sockaddr_in));
        ifra.ifra_mask.sin_family = AF_INET;
        ifra.ifra_mask.sin_len = sizeof(sockaddr_in);
        in_len2mask(&ifra.ifra_mask.sin_addr, static_cast<int>(iflr->prefixlen));
        return in_control(so, SIOCAIFADDR, &ifra, ifp, p);
    }

    uint32_t mask, match;
    if (prefix) {
        in_addr m;
        in_len2mask(&m, static_cast<int>(iflr->prefixlen));
        mask = m.s_addr;
        match = addr->sin_addr.s_addr;
        if ((match & ~mask) != 0) return EINVAL;
    } else if (cmd == SIOCGLIFADDR) {
        in_ifaddr* first = in_ifp_first_addr(ifp);
        if (first == nullptr) return EADDRNOTAVAIL;
        mask = 0xffffffff;
        match = first->ia_addr.sin_addr.s_addr;
    } else {
        mask = 0xffffffff;
        match = addr->sin_addr.s_addr;
    }
    in_ifaddr* ia = nullptr;
    for (ifaddr* ifa = ifp->if_addrlist.first; ifa != nullptr; ifa = ifaddr_list::next(ifa)) {
        if (ifa->ifa_addr->sa_family != AF_INET) continue;
        if ((ifatoia(ifa)->ia_addr.sin_addr.s_addr & mask) == match) {
            ia = ifatoia(ifa);
            break;
        }
    }
    if (ia == nullptr) return EADDRNOTAVAIL;
    const bool p2p = (if_flags_of(ifp) & IFF_POINTOPOINT) != 0;
    if (cmd == SIOCGLIFADDR) {
        memset(&iflr->addr, 0, sizeof iflr->addr);
        memcpy(&iflr->addr, &ia->ia_addr, sizeof(sockaddr_in));
        memset(&iflr->dstaddr, 0, sizeof iflr->dstaddr);
        if (p2p) memcpy(&iflr->dstaddr, &ia->ia_dstaddr, sizeof(sockaddr_in));
        iflr->prefixlen = static_cast<uint32_t>(in_mask2len(&ia->ia_sockmask.sin_addr));
        iflr->flags = 0;
        return 0;
    }
    in_aliasreq ifra{};
    memcpy(ifra.ifra_name, iflr->iflr_name, IFNAMSIZ);
    ifra.ifra_addr = ia->ia_addr;
    if (p2p) ifra.ifra_dstaddr = ia->ia_dstaddr;
    return in_control(so, SIOCDIFADDR, &ifra, ifp, p);
}
