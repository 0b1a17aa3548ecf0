// The routing table: lookups with cloning, add, delete and resolve, gateways, interface
// routes and redirects (see net/route.h for the rules).
#include "net/route.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/pool.h"
#include "net/domain.h"
#include "net/socketvar.h"

// Keeps one radix tree per address family, whose leaves sit inside the route entries. Lookups go
// through rtalloc1, which may have a cloning route spawn a more specific one; adds, resolves and
// deletes meet in rtrequest, where rt_make builds new entries and rt_setgate stores their key and
// gateway. An entry stays allocated while it is in a tree (RTF_UP) or referenced: deletion clears
// the flag and counts the entry in rttrash, and rtfree releases it once the last reference is
// gone. A clone holds a reference on its parent, and deleting the parent deletes its clones first.
radix_node_head* rt_tables[AF_MAX];
rtstat_record rtstat;
int rttrash;
pool rtentry_pool;

namespace {
int sa_roundup(const sockaddr* sa) { return rt_roundup(sa->sa_len); }
// Null for a family beyond the array and also for one whose slot is empty, so callers test the
// result before using it.
radix_node_head* table_of(const sockaddr* sa) {
    return sa->sa_family < AF_MAX ? rt_tables[sa->sa_family] : nullptr;
}

void rt_missmsg_dst(int type, const sockaddr* dst, int flags, int error) {
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = dst;
    rt_missmsg(type, &info, flags, error);
}

// Releases the route a clone or gateway reference held.
void rt_release(rtentry* rt) {
    if (rt->rt_refcnt <= 1) rtfree(rt); else --rt->rt_refcnt;
}

// Key and gateway share one block that starts at the key (see rt_setgate), so this one free
// releases both.
void rtentry_free_storage(rtentry* rt) {
    if (rt->rt_nodes[0].rn_key != nullptr) free(const_cast<uint8_t*>(rt->rt_nodes[0].rn_key), M_ROUTETBL);
    pool_put(&rtentry_pool, rt);
}
}  // namespace

void route_init() {
    pool_init(&rtentry_pool, sizeof(rtentry), 0, 0, 0, "rtentpl", nullptr);
    // Must precede rtable_init: it makes the shared byte arrays and the mask tree that the family
    // trees depend on.
    rn_init();
    rtable_init(reinterpret_cast<void**>(rt_tables));
}

void rtable_init(void** table) {
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        if (dp->dom_rtattach != nullptr && dp->dom_family < AF_MAX)
            dp->dom_rtattach(&table[dp->dom_family], dp->dom_rtoffset);
}

void rtalloc(route* ro) {
    // A deleted route can stay allocated while referenced, so a cached pointer alone proves
    // nothing; RTF_UP shows that the route is still in the tree.
    if (ro->ro_rt != nullptr && ro->ro_rt->rt_ifp != nullptr && (ro->ro_rt->rt_flags & RTF_UP)) return;
    ro->ro_rt = rtalloc1(&ro->ro_dst, 1);
}

rtentry* rtalloc1(const sockaddr* dst, int report) {
    spl_guard s(IPL_SOFTNET);
    radix_node_head* rnh = table_of(dst);
    radix_node* rn = rnh != nullptr ? rnh->rnh_matchaddr(dst, rnh) : nullptr;
    // The root flag marks nodes embedded in the tree head. They are not part of any rtentry, so
    // this test has to come before the cast.
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT)) {
        ++rtstat.rts_unreach;
        if (report) rt_missmsg_dst(RTM_MISS, dst, 0, 0);
        return nullptr;
    }
    auto* rt = reinterpret_cast<rtentry*>(rn);
    // With report 0 even a cloning route is returned as it is, so internal callers can probe the
    // table without creating entries.
    if (!report || !(rt->rt_flags & RTF_CLONING)) {
        ++rt->rt_refcnt;
        return rt;
    }
    // Goes in as the cloning parent and comes back as the clone, whose reference rt_make has
    // already counted for the caller.
    rtentry* newrt = rt;
    int error = rtrequest_addrs(RTM_RESOLVE_REQ, dst, nullptr, nullptr, 0, &newrt);
    // When cloning fails the caller still gets a usable result: the cloning route itself, with its
    // own reference, while listeners are told of the error.
    if (error != 0) {
        ++rt->rt_refcnt;
        rt_missmsg_dst(RTM_MISS, dst, 0, error);
        return rt;
    }
    // Listeners get RTM_RESOLVE in place of the RTM_ADD below, and the clone is returned without
    // waiting for an answer.
    if (newrt->rt_flags & RTF_XRESOLVE) {
        rt_missmsg_dst(RTM_RESOLVE, dst, 0, 0);
        return newrt;
    }
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = rt_key(newrt);
    info.rti_info[RTAX_NETMASK] = rt_mask(newrt);
    info.rti_info[RTAX_GATEWAY] = newrt->rt_gateway;
    if (newrt->rt_ifp != nullptr && newrt->rt_ifp->if_addrlist.first != nullptr) {
        info.rti_info[RTAX_IFP] = newrt->rt_ifp->if_addrlist.first->ifa_addr;
        info.rti_info[RTAX_IFA] = newrt->rt_ifa->ifa_addr;
    }
    rt_missmsg(RTM_ADD, &info, newrt->rt_flags, 0);
    return newrt;
}

// Drops one reference and frees only an entry that is both out of the tree and unreferenced. A
// route still up whose count goes from 1 to 0 stays, because the tree uses the nodes inside it. As
// the count falls first, code that frees a route already at 0 raises it to 1 before calling.
void rtfree(rtentry* rt) {
    if (rt == nullptr) panic("rtfree");
    --rt->rt_refcnt;
    if (rt->rt_refcnt > 0 || (rt->rt_flags & RTF_UP)) return;
    if (rt->rt_nodes[0].rn_flags & (RNF_ACTIVE | RNF_ROOT)) panic("rtfree 2");
    --rttrash;
    // More releases than references were made, so a holder may remain; the storage is kept and
    // only reported.
    if (rt->rt_refcnt < 0) {
        printf("rtfree: %p not freed (neg refs)\n", static_cast<void*>(rt));
        return;
    }
    rt_timer_remove_all(rt);
    if (ifaddr* ifa = rt->rt_ifa; ifa != nullptr) IFAFREE(ifa);
    rtentry_free_storage(rt);
}

int rtrequest_addrs(int req, const sockaddr* dst, const sockaddr* gateway, const sockaddr* netmask,
                    int flags, rtentry** ret) {
    rt_addrinfo info{};
    info.rti_flags = flags;
    info.rti_info[RTAX_DST] = dst;
    info.rti_info[RTAX_GATEWAY] = gateway;
    info.rti_info[RTAX_NETMASK] = netmask;
    return rtrequest(req, &info, ret);
}

// Fills in rti_ifa and rti_ifp from whatever addresses the request names, leaving values the
// caller has set. An exact match on the given interface address wins, then the best address on a
// known interface, then a choice by destination and gateway. ENETUNREACH means that no interface
// address was found.
int rt_getifa(rt_addrinfo* info) {
    const sockaddr* dst = info->rti_info[RTAX_DST];
    const sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    const sockaddr* ifaaddr = info->rti_info[RTAX_IFA];
    const sockaddr* ifpaddr = info->rti_info[RTAX_IFP];
    const int flags = info->rti_flags;
    if (info->rti_ifp == nullptr && ifpaddr != nullptr && ifpaddr->sa_family == AF_LINK)
        if (ifaddr* ifa = ifa_ifwithnet(ifpaddr)) info->rti_ifp = ifa->ifa_ifp;
    if (info->rti_ifa == nullptr) {
        // The address that guides the fallbacks: the interface address if given, else the gateway,
        // else the destination.
        const sockaddr* sa = ifaaddr != nullptr ? ifaaddr : gateway != nullptr ? gateway : dst;
        if (ifaaddr != nullptr) info->rti_ifa = ifa_ifwithaddr(ifaaddr);
        if (info->rti_ifa == nullptr) {
            if (sa != nullptr && info->rti_ifp != nullptr)
                info->rti_ifa = ifaof_ifpforaddr(sa, info->rti_ifp);
            else if (dst != nullptr && gateway != nullptr)
                info->rti_ifa = ifa_ifwithroute(flags, dst, gateway);
            else if (sa != nullptr)
                info->rti_ifa = ifa_ifwithroute(flags, sa, sa);
        }
    }
    if (info->rti_ifa == nullptr) return ENETUNREACH;
    if (info->rti_ifp == nullptr) info->rti_ifp = info->rti_ifa->ifa_ifp;
    return 0;
}

// Tries the narrowest match first and falls back to the existing route to dst. The result carries
// no reference of its own; a caller that stores it must take one, as rt_make does with IFAREF.
ifaddr* ifa_ifwithroute(int flags, const sockaddr* dst, const sockaddr* gateway) {
    ifaddr* ifa = nullptr;
    // Without RTF_GATEWAY the route leads straight onto an interface, so the gateway argument is
    // tried as one of our own addresses. With it, the gateway is another machine, possibly the far
    // end of a point-to-point link.
    if (!(flags & RTF_GATEWAY)) {
        if (flags & RTF_HOST) ifa = ifa_ifwithdstaddr(dst);
        if (ifa == nullptr) ifa = ifa_ifwithaddr(gateway);
    } else {
        ifa = ifa_ifwithdstaddr(gateway);
    }
    if (ifa == nullptr) ifa = ifa_ifwithnet(gateway);
    if (ifa == nullptr) {
        rtentry* rt = rtalloc1(dst, 0);
        if (rt == nullptr) return nullptr;
        --rt->rt_refcnt;
        ifa = rt->rt_ifa;
        if (ifa == nullptr) return nullptr;
    }
    // The address found may belong to another family than the destination; one of the right family
    // on the same interface is preferred, and the first is kept if there is none.
    if (ifa->ifa_addr->sa_family != dst->sa_family)
        if (ifaddr* better = ifaof_ifpforaddr(dst, ifa->ifa_ifp)) ifa = better;
    return ifa;
}

// Stores key and gateway in one block, key first: if both round up to 16 bytes, the block has 32
// and the gateway starts at offset 16. Returns 1 when memory is short, with the old key and
// gateway untouched.
int rt_setgate(rtentry* rt, const sockaddr* dst, const sockaddr* gate) {
    const int dlen = sa_roundup(dst), glen = sa_roundup(gate);
    auto* old = const_cast<uint8_t*>(rt->rt_nodes[0].rn_key);
    // A gateway that fits the old slot is overwritten in place, and then the key is not rewritten.
    // A fresh entry has a null gateway and so always allocates.
    if (rt->rt_gateway == nullptr || glen > sa_roundup(rt->rt_gateway)) {
        auto* storage = static_cast<uint8_t*>(malloc(uint32_t(dlen + glen), M_ROUTETBL, M_NOWAIT | M_ZERO));
        if (storage == nullptr) return 1;
        memcpy(storage, dst, dst->sa_len);
        rt->rt_nodes[0].rn_key = storage;
        rt->rt_gateway = reinterpret_cast<sockaddr*>(storage + dlen);
        // Freed only after the copy, because dst may point into this very block: rtredirect passes
        // rt_key(rt).
        if (old != nullptr) free(old, M_ROUTETBL);
    }
    memcpy(rt->rt_gateway, gate, gate->sa_len);
    // The cached route led to the previous gateway, so its reference is given up before a new one
    // is looked up.
    if (rt->rt_gwroute != nullptr) {
        rtentry* gw = rt->rt_gwroute;
        rt->rt_gwroute = nullptr;
        rt_release(gw);
    }
    if (rt->rt_flags & RTF_GATEWAY) {
        rt->rt_gwroute = rtalloc1(gate, 1);
        // Lowers an unlocked, non-zero MTU to that of the route to the gateway: 1500 here and 1400
        // there gives 1400, while 1400 here and 1500 there stays 1400.
        if (rtentry* gw = rt->rt_gwroute; gw != nullptr && !(rt->rt_rmx.rmx_locks & RTV_MTU) &&
                                           rt->rt_rmx.rmx_mtu != 0 && rt->rt_rmx.rmx_mtu > gw->rt_rmx.rmx_mtu)
            rt->rt_rmx.rmx_mtu = gw->rt_rmx.rmx_mtu;
    }
    return 0;
}

void rt_maskedcopy(const sockaddr* src, sockaddr* dst, const sockaddr* netmask) {
    const auto* cp1 = reinterpret_cast<const uint8_t*>(src);
    auto* cp2 = reinterpret_cast<uint8_t*>(dst);
    const auto* cp3 = reinterpret_cast<const uint8_t*>(netmask);
    const int srclen = src->sa_len;
    const int n = netmask->sa_len < srclen ? netmask->sa_len : srclen;
    cp2[0] = cp1[0];
    cp2[1] = cp1[1];
    int i = 2;
    for (; i < n; ++i) cp2[i] = cp1[i] & cp3[i];
    for (; i < srclen; ++i) cp2[i] = 0;
}

namespace {
// Makes, inserts and reports a new route for an add or a resolve.
int rt_make(int req, rt_addrinfo* info, rtentry** ret, radix_node_head* rnh) {
    const sockaddr* dst = info->rti_info[RTAX_DST];
    const sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    const sockaddr* netmask = info->rti_info[RTAX_NETMASK];
    int flags = info->rti_flags;
    ifaddr* ifa = info->rti_ifa;
    rtentry* parent = nullptr;
    if (req == RTM_RESOLVE_REQ) {
        // For a resolve, *ret is an input too: it must name a cloning route, which becomes the
        // parent.
        if (ret == nullptr || *ret == nullptr || !((*ret)->rt_flags & RTF_CLONING)) return EINVAL;
        parent = *ret;
        ifa = parent->rt_ifa;
        // The clone drops RTF_CLONING, so it cannot spawn clones itself, and is marked RTF_CLONED
        // so that the walker below can find it.
        flags = (parent->rt_flags & ~(RTF_CLONING | RTF_STATIC)) | RTF_CLONED;
        gateway = parent->rt_gateway;
        netmask = parent->rt_genmask;
        // Without a genmask the clone covers just the one destination.
        if (netmask == nullptr) flags |= RTF_HOST;
    } else if (ifa == nullptr) {
        if (int error = rt_getifa(info)) return error;
        ifa = info->rti_ifa;
    }
    if (flags & RTF_HOST) netmask = nullptr;

    auto* rt = static_cast<rtentry*>(pool_get(&rtentry_pool, PR_NOWAIT));
    if (rt == nullptr) return ENOBUFS;
    memset(rt, 0, sizeof *rt);
    rt->rt_flags = RTF_UP | flags;
    rt->rt_timer.init();
    if (rt_setgate(rt, dst, gateway) != 0) {
        pool_put(&rtentry_pool, rt);
        return ENOBUFS;
    }
    auto* key = reinterpret_cast<sockaddr*>(const_cast<uint8_t*>(rt->rt_nodes[0].rn_key));
    // rt_setgate stored dst unmasked; the host bits are cleared in place before the tree sees the
    // key.
    if (netmask != nullptr) rt_maskedcopy(dst, key, netmask);
    // The entry's own reference on the interface address, given back in rtfree or on the failure
    // path below.
    IFAREF(ifa);
    rt->rt_ifa = ifa;
    rt->rt_ifp = ifa->ifa_ifp;
    if (parent != nullptr) {
        rt->rt_rmx = parent->rt_rmx;
        rt->rt_parent = parent;
        ++parent->rt_refcnt;
    }
    radix_node* rn = rnh->rnh_addaddr(key, netmask, rnh, rt->rt_nodes);
    if (rn == nullptr) {
        if (rtentry* old = rtalloc1(key, 0); old != nullptr) {
            // A clone in the way yields to the new route: it is deleted and the insertion tried
            // once more. The reference from rtalloc1 keeps old allocated through rtdeletemsg,
            // until the rtfree below.
            if (old->rt_flags & RTF_CLONED) {
                (void)rtdeletemsg(old);
                rn = rnh->rnh_addaddr(key, netmask, rnh, rt->rt_nodes);
            }
            rtfree(old);
        }
    }
    if (rn == nullptr) {
        // An insertion also fails when the mask tree has no memory for a new mask: only an
        // entry that is really there makes it 17.
        const int error = rnh->rnh_lookup(key, netmask, rnh) != nullptr ? int(EEXIST) : int(ENOBUFS);
        // The entry never reached the tree, so its references are undone by hand; rtfree would
        // also lower rttrash, which did not count this entry.
        IFAFREE(ifa);
        if (rt->rt_parent != nullptr) rt_release(rt->rt_parent);
        if (rt->rt_gwroute != nullptr) rt_release(rt->rt_gwroute);
        rtentry_free_storage(rt);
        return error;
    }
    if (ifa->ifa_rtrequest != nullptr) ifa->ifa_rtrequest(req, rt, info);
    if (ret != nullptr) {
        *ret = rt;
        // A caller that asks for the route gets a counted reference and must drop it; with a null
        // ret only the tree holds the entry.
        ++rt->rt_refcnt;
    }
    if (rt->rt_flags & RTF_CLONING) rt_walktree(rnh, rt);
    return 0;
}
}  // namespace

int rtrequest(int req, rt_addrinfo* info, rtentry** ret) {
    spl_guard s(IPL_SOFTNET);
    const sockaddr* dst = info->rti_info[RTAX_DST];
    radix_node_head* rnh = dst != nullptr ? table_of(dst) : nullptr;
    if (rnh == nullptr) return ESRCH;
    const sockaddr* netmask = (info->rti_flags & RTF_HOST) ? nullptr : info->rti_info[RTAX_NETMASK];
    switch (req) {
    case RTM_DELETE_REQ: {
        radix_node* rn = rnh->rnh_lookup(dst, netmask, rnh);
        if (rn == nullptr) return ESRCH;
        auto* rt = reinterpret_cast<rtentry*>(rn);
        // Clones go first, while their rt_parent still points at an entry in the tree.
        if (rt->rt_flags & RTF_CLONING) rt_walktree(rnh, rt);
        rn = rnh->rnh_deladdr(dst, netmask, rnh);
        if (rn == nullptr) return ESRCH;
        if (rn->rn_flags & (RNF_ACTIVE | RNF_ROOT)) panic("rtrequest delete");
        // The tree hands back the node pair, leaf first, and the leaf is the start of its rtentry.
        rt = reinterpret_cast<rtentry*>(rn);
        if (rtentry* gw = rt->rt_gwroute; gw != nullptr) {
            rt->rt_gwroute = nullptr;
            rt_release(gw);
        }
        if (rtentry* parent = rt->rt_parent; parent != nullptr) {
            rt->rt_parent = nullptr;
            --parent->rt_refcnt;
        }
        rt->rt_flags &= ~RTF_UP;
        if (ifaddr* ifa = rt->rt_ifa; ifa != nullptr && ifa->ifa_rtrequest != nullptr)
            ifa->ifa_rtrequest(RTM_DELETE_REQ, rt, info);
        ++rttrash;
        // With ret set, the caller receives the deleted route without an added reference and must
        // free it if its count is 0. Otherwise an unreferenced route is freed here, and a
        // referenced one waits for its last rtfree.
        if (ret != nullptr) {
            *ret = rt;
        } else if (rt->rt_refcnt <= 0) {
            ++rt->rt_refcnt;
            rtfree(rt);
        }
        return 0;
    }
    case RTM_RESOLVE_REQ:
    case RTM_ADD_REQ: return rt_make(req, info, ret, rnh);
    default: return EINVAL;
    }
}

int rtdeletemsg(rtentry* rt) {
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = rt_key(rt);
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_flags = rt->rt_flags;
    // Asking for the deleted route keeps its storage alive past rtrequest: info points at its key
    // and gateway, which the message still reads.
    rtentry* gone = nullptr;
    int error = rtrequest(RTM_DELETE_REQ, &info, &gone);
    rt_missmsg(RTM_DELETE, &info, info.rti_flags, error);
    if (error == 0 && gone->rt_refcnt <= 0) {
        ++gone->rt_refcnt;
        rtfree(gone);
    }
    return error;
}

// Deletes the entry it is given, which rn_walktree allows, and returns 0 so that the walk goes on.
int rt_cloned_delete_walker(radix_node* rn, void* parent) {
    auto* rt = reinterpret_cast<rtentry*>(rn);
    if ((rt->rt_flags & RTF_CLONED) && rt->rt_parent == parent) (void)rtdeletemsg(rt);
    return 0;
}

int rt_walktree(radix_node_head* rnh, rtentry* parent) {
    return rnh->rnh_walktree(rnh, rt_cloned_delete_walker, parent);
}

int rtinit(ifaddr* ifa, int cmd, int flags) {
    const sockaddr* dst = (flags & RTF_HOST) ? ifa->ifa_dstaddr : ifa->ifa_addr;
    if (dst == nullptr) return EINVAL;
    // sa_len is one byte, so a masked copy has at most 255 bytes.
    uint8_t masked[256];
    if (cmd == RTM_DELETE_REQ) {
        if (!(flags & RTF_HOST) && ifa->ifa_netmask != nullptr) {
            // Network routes are stored under masked keys, so the destination is masked alike
            // before the lookup.
            rt_maskedcopy(dst, reinterpret_cast<sockaddr*>(masked), ifa->ifa_netmask);
            dst = reinterpret_cast<sockaddr*>(masked);
        }
        if (rtentry* rt = rtalloc1(dst, 0); rt != nullptr) {
            --rt->rt_refcnt;
            // The route found belongs to another interface address, so it is left alone.
            if (rt->rt_ifa != ifa) return (flags & RTF_HOST) ? EHOSTUNREACH : ENETUNREACH;
        }
    }
    rt_addrinfo info{};
    info.rti_ifa = ifa;
    info.rti_flags = flags | ifa->ifa_flags;
    info.rti_info[RTAX_DST] = dst;
    info.rti_info[RTAX_GATEWAY] = ifa->ifa_addr;
    info.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
    rtentry* nrt = nullptr;
    int error = rtrequest(cmd, &info, &nrt);
    if (cmd == RTM_DELETE_REQ && error == 0 && nrt != nullptr) {
        rt_newaddrmsg(cmd, ifa, error, nrt);
        // rtrequest gave no reference with the deleted route, so an unused one is freed here,
        // after the message that reads it.
        if (nrt->rt_refcnt <= 0) {
            ++nrt->rt_refcnt;
            rtfree(nrt);
        }
    }
    if (cmd == RTM_ADD_REQ && error == 0 && nrt != nullptr) {
        // Gives back the reference rt_make counted for nrt; the tree keeps the route.
        --nrt->rt_refcnt;
        // rt_make stored the ifa passed in, so a difference arose during the add. The old
        // address's hook sees a delete before the switch and the new one's an add after it.
        if (nrt->rt_ifa != ifa) {
            printf("rtinit: wrong ifa (%p) was (%p)\n", static_cast<void*>(ifa),
                   static_cast<void*>(nrt->rt_ifa));
            if (nrt->rt_ifa->ifa_rtrequest != nullptr)
                nrt->rt_ifa->ifa_rtrequest(RTM_DELETE_REQ, nrt, nullptr);
            IFAREF(ifa);
            IFAFREE(nrt->rt_ifa);
            nrt->rt_ifa = ifa;
            nrt->rt_ifp = ifa->ifa_ifp;
            if (ifa->ifa_rtrequest != nullptr) ifa->ifa_rtrequest(RTM_ADD_REQ, nrt, nullptr);
        }
        rt_newaddrmsg(cmd, ifa, error, nrt);
    }
    return error;
}

int rtredirect(const sockaddr* dst, const sockaddr* gateway, const sockaddr* netmask, int flags,
               const sockaddr* src, rtentry** rtp) {
    int error = 0;
    rtentry* rt = nullptr;
    ifaddr* ifa = ifa_ifwithnet(gateway);
    if (ifa == nullptr) {
        error = ENETUNREACH;
    } else {
        rt = rtalloc1(dst, 0);
        // Unless RTF_DONE is set, a redirect counts only when it comes from the gateway now in use
        // and concerns the same interface address. One that names our own address as gateway is
        // refused as well.
        if (!(flags & RTF_DONE) && rt != nullptr &&
            (!sockaddr_equal(src, rt->rt_gateway) || rt->rt_ifa != ifa)) {
            error = EINVAL;
        } else if (ifa_ifwithaddr(gateway) != nullptr) {
            error = EHOSTUNREACH;
        }
    }
    if (error == 0) {
        // A mask shorter than 2 bytes marks a default route. Changing its gateway would move all
        // traffic that uses it, so a separate route is made, as when no route exists.
        bool create = rt == nullptr || (rt_mask(rt) != nullptr && rt_mask(rt)->sa_len < 2);
        if (!create && !(rt->rt_flags & RTF_GATEWAY)) {
            error = EHOSTUNREACH;
        } else if (!create && (flags & RTF_HOST) && !(rt->rt_flags & RTF_HOST)) {
            create = true;
        }
        if (error == 0 && create) {
            if (rt != nullptr) rtfree(rt);
            // rt becomes the output of rtrequest; cleared, it stays null if the add fails, and the
            // release below is skipped.
            rt = nullptr;
            flags |= RTF_GATEWAY | RTF_DYNAMIC;
            rt_addrinfo info{};
            info.rti_info[RTAX_DST] = dst;
            info.rti_info[RTAX_GATEWAY] = gateway;
            info.rti_info[RTAX_NETMASK] = netmask;
            info.rti_ifa = ifa;
            info.rti_flags = flags;
            error = rtrequest(RTM_ADD_REQ, &info, &rt);
            if (rt != nullptr) flags = rt->rt_flags;
            ++rtstat.rts_dynamic;
        } else if (error == 0) {
            rt->rt_flags |= RTF_MODIFIED;
            flags |= RTF_MODIFIED;
            ++rtstat.rts_newgateway;
            (void)rt_setgate(rt, rt_key(rt), gateway);
        }
    }
    if (rt != nullptr) {
        // The reference from the lookup or the add passes to the caller on success, else it is
        // dropped here.
        if (rtp != nullptr && error == 0) *rtp = rt; else rtfree(rt);
    }
    if (error != 0) ++rtstat.rts_badredirect;
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = dst;
    info.rti_info[RTAX_GATEWAY] = gateway;
    info.rti_info[RTAX_NETMASK] = netmask;
    info.rti_info[RTAX_AUTHOR] = src;
    // Sent for refused redirects too, with the error telling listeners the outcome.
    rt_missmsg(RTM_REDIRECT, &info, flags, error);
    return error;
}

int rtioctl(uint32_t, void*, proc*) { return EOPNOTSUPP; }
