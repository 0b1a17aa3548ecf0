// The routing socket: route requests written as messages, the messages announcing route,
// address and interface changes, and the routing sysctl dumps (see net/route.h for the rules).
#include <cstdarg>

#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "net/domain.h"
#include "net/raw_cb.h"
#include "net/route.h"
#include "net/socketvar.h"

route_cb_record route_cb;

namespace {
sockaddr route_src = {2, AF_ROUTE, {}};
sockaddr route_dst = {2, AF_ROUTE, {}};
sockproto route_proto = {AF_ROUTE, 0};

// The state of a sysctl dump.
struct walkarg {
    int w_op, w_arg;
    int w_given, w_needed;                 // needed starts at minus the buffer size
    char* w_where;                         // user buffer position, null: measure only
    int w_written;
    int w_tmemsize, w_tmemneeded;
    char* w_tmem;
};

int header_len(int type) {
    switch (type) {
    case RTM_NEWADDR:
    case RTM_DELADDR: return sizeof(ifa_msghdr);
    case RTM_IFINFO: return sizeof(if_msghdr);
    case RTM_IFANNOUNCE: return sizeof(if_announcemsghdr);
    default: return sizeof(rt_msghdr);
    }
}

void deliver(mbuf* m, int family) {
    route_proto.sp_protocol = static_cast<uint16_t>(family);
    raw_input_from(m, &route_proto, &route_src, &route_dst);
}

// Writes (cp not null) or measures one message: header room, then the present addresses.
// Measuring for a dump adds to the walk's needed size and, while the message still fits the
// user's buffer, builds it in the walk's buffer (header zeroed) for the caller to copy out.
int rt_msg2(int type, rt_addrinfo* info, char* cp, walkarg* w, int* lenp) {
    char* const cp0 = cp;
    int len = header_len(type);
    if (cp != nullptr) {
        if (w != nullptr) memset(cp, 0, static_cast<size_t>(len));
        cp += len;
    }
    info->rti_addrs = 0;
    for (int i = 0; i < RTAX_MAX; ++i) {
        const sockaddr* sa = info->rti_info[i];
        if (sa == nullptr) continue;
        info->rti_addrs |= 1 << i;
        const int dlen = rt_roundup(sa->sa_len);
        if (cp != nullptr) {
            memset(cp, 0, static_cast<size_t>(dlen));
            memcpy(cp, sa, sa->sa_len);
            cp += dlen;
        }
        len += dlen;
    }
    if (cp0 == nullptr && w != nullptr) {
        w->w_needed += len;
        if (w->w_needed <= 0 && w->w_where != nullptr) {
            if (w->w_tmemsize < len) {
                if (w->w_tmem != nullptr) free(w->w_tmem, M_ROUTETBL);
                w->w_tmem = static_cast<char*>(malloc(static_cast<uint32_t>(len), M_ROUTETBL, M_NOWAIT));
                if (w->w_tmem == nullptr) {
                    w->w_tmemsize = 0;
                    w->w_tmemneeded = len;
                    return ENOBUFS;
                }
                w->w_tmemsize = len;
            }
            return rt_msg2(type, info, w->w_tmem, w, lenp);
        }
    }
    if (cp0 != nullptr) {
        auto* rtm = reinterpret_cast<rt_msghdr*>(cp0);
        rtm->rtm_version = RTM_VERSION;
        rtm->rtm_type = static_cast<uint8_t>(type);
        rtm->rtm_msglen = static_cast<uint16_t>(len);
    }
    if (lenp != nullptr) *lenp = len;
    return 0;
}

// The addresses a route reports: key, gateway, mask, general mask and, when it has an
// interface, the interface's and the route's addresses (and a point-to-point destination).
void route_info(rtentry* rt, rt_addrinfo* info, bool with_ifaddrs) {
    info->rti_info[RTAX_DST] = rt_key(rt);
    info->rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info->rti_info[RTAX_NETMASK] = rt_mask(rt);
    info->rti_info[RTAX_GENMASK] = rt->rt_genmask;
    if (!with_ifaddrs) return;
    if (ifnet* ifp = rt->rt_ifp; ifp != nullptr) {
        info->rti_info[RTAX_IFP] = ifp->if_addrlist.first != nullptr ? ifp->if_addrlist.first->ifa_addr : nullptr;
        info->rti_info[RTAX_IFA] = rt->rt_ifa->ifa_addr;
        if (if_flags_of(ifp) & IFF_POINTOPOINT) info->rti_info[RTAX_BRD] = rt->rt_ifa->ifa_dstaddr;
    }
}

// Copies the message built in the walk's buffer out; a failed copy forgets the user buffer.
int walk_copyout(walkarg* w, int len) {
    int error = copy_to_user(w->w_tmem, w->w_where, static_cast<size_t>(len));
    if (error != 0) {
        w->w_where = nullptr;
        return error;
    }
    w->w_where += len;
    w->w_written += len;
    return 0;
}
bool walk_fits(const walkarg* w) { return w->w_where != nullptr && w->w_tmem != nullptr && w->w_needed <= 0; }

int sysctl_dumpentry(radix_node* rn, void* arg) {
    auto* w = static_cast<walkarg*>(arg);
    auto* rt = reinterpret_cast<rtentry*>(rn);
    if (w->w_op == NET_RT_FLAGS && !(rt->rt_flags & w->w_arg)) return 0;
    rt_addrinfo info{};
    route_info(rt, &info, true);
    int size;
    if (int error = rt_msg2(RTM_GET, &info, nullptr, w, &size)) return error;
    if (!walk_fits(w)) return 0;
    auto* rtm = reinterpret_cast<rt_msghdr*>(w->w_tmem);
    rtm->rtm_flags = rt->rt_flags;
    rtm->rtm_use = static_cast<int32_t>(rt->rt_use);
    rtm->rtm_rmx = rt->rt_rmx;
    rtm->rtm_index = rt->rt_ifp != nullptr ? rt->rt_ifp->if_index : 0;
    rtm->rtm_errno = rtm->rtm_pid = rtm->rtm_seq = 0;
    rtm->rtm_addrs = info.rti_addrs;
    return walk_copyout(w, size);
}

int sysctl_iflist(int af, walkarg* w) {
    for (ifnet* ifp = ifnet_list.first; ifp != nullptr; ifp = ifnet_head::next(ifp)) {
        if (w->w_arg != 0 && w->w_arg != ifp->if_index) continue;
        ifaddr* ifa = ifp->if_addrlist.first;
        rt_addrinfo info{};
        info.rti_info[RTAX_IFP] = ifa != nullptr ? ifa->ifa_addr : nullptr;
        int len;
        if (int error = rt_msg2(RTM_IFINFO, &info, nullptr, w, &len)) return error;
        if (walk_fits(w)) {
            auto* ifm = reinterpret_cast<if_msghdr*>(w->w_tmem);
            ifm->ifm_index = ifp->if_index;
            ifm->ifm_flags = ifp->if_flags;
            ifm->ifm_data = ifp->if_data;
            ifm->ifm_addrs = info.rti_addrs;
            if (int error = walk_copyout(w, len)) return error;
        }
        if (ifa == nullptr) continue;
        while ((ifa = ifaddr_list::next(ifa)) != nullptr) {
            if (af != 0 && af != ifa->ifa_addr->sa_family) continue;
            rt_addrinfo ai{};
            ai.rti_info[RTAX_IFA] = ifa->ifa_addr;
            ai.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
            ai.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
            if (int error = rt_msg2(RTM_NEWADDR, &ai, nullptr, w, &len)) return error;
            if (!walk_fits(w)) continue;
            auto* ifam = reinterpret_cast<ifa_msghdr*>(w->w_tmem);
            ifam->ifam_index = ifp->if_index;
            ifam->ifam_flags = ifa->ifa_flags;
            ifam->ifam_metric = ifa->ifa_metric;
            ifam->ifam_addrs = ai.rti_addrs;
            if (int error = walk_copyout(w, len)) return error;
        }
    }
    return 0;
}

int* route_count_of(int protocol) {
    switch (protocol) {
    case AF_INET: return &route_cb.ip_count;
    case 6: return &route_cb.ns_count;
    case 7: return &route_cb.iso_count;
    case 23: return &route_cb.ipx_count;
    default: return nullptr;
    }
}

protosw routesw[] = {{
    .pr_type = SOCK_RAW, .pr_domain = &routedomain, .pr_protocol = 0,
    .pr_flags = PR_ATOMIC | PR_ADDR, .pr_input = raw_input, .pr_output = route_output,
    .pr_ctlinput = raw_ctlinput, .pr_ctloutput = nullptr, .pr_usrreq = route_usrreq,
    .pr_init = raw_init, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr,
    .pr_sysctl = route_sysctl,
}};
}  // namespace

domain routedomain = {
    .dom_family = AF_ROUTE, .dom_name = "route", .dom_init = route_init,
    .dom_externalize = nullptr, .dom_dispose = nullptr, .dom_protosw = routesw,
    .dom_protoswNPROTOSW = routesw + 1, .dom_next = nullptr, .dom_rtattach = nullptr,
    .dom_rtoffset = 0, .dom_maxrtkey = 0,
};

int route_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p) {
    rawcb* rp = sotorawcb(so);
    if (req == PRU_ATTACH) {
        rp = static_cast<rawcb*>(malloc(sizeof(rawcb), M_PCB, M_ZERO));
        so->so_pcb = rp;
    }
    if (req == PRU_DETACH && rp != nullptr) {
        if (int* count = route_count_of(rp->rcb_proto.sp_protocol)) --*count;
        --route_cb.any_count;
    }
    spl_guard s(IPL_SOFTNET);
    if (req != PRU_ATTACH) return raw_usrreq(so, req, m, nam, control, p);
    int error = p != nullptr ? raw_attach(so, static_cast<int>(reinterpret_cast<intptr_t>(nam))) : EACCES;
    if (error != 0) {
        free(rp, M_PCB);
        so->so_pcb = nullptr;
        return error;
    }
    if (int* count = route_count_of(rp->rcb_proto.sp_protocol)) ++*count;
    ++route_cb.any_count;
    rp->rcb_laddr = &route_src;
    rp->rcb_faddr = &route_dst;
    soisconnected(so);
    so->so_options |= SO_USELOOPBACK;
    return 0;
}

int rt_xaddrs(const char* cp, const char* cplim, rt_addrinfo* info) {
    int i = 0;
    for (; i < RTAX_MAX && cp < cplim; ++i) {
        if (!(info->rti_addrs & (1 << i))) continue;
        const auto* sa = reinterpret_cast<const sockaddr*>(cp);
        const int len = rt_roundup(sa->sa_len);
        if (cp + len > cplim) {
            // Only a netmask ending the message may stop at its unrounded length.
            if (i != RTAX_NETMASK || cp + sa->sa_len != cplim || sa->sa_len < 2) return 1;
            info->rti_info[i] = sa;
            cp = cplim;
            ++i;
            break;
        }
        info->rti_info[i] = sa;
        cp += len;
    }
    for (; i < RTAX_MAX; ++i)
        if (info->rti_addrs & (1 << i)) return 1;
    return cp == cplim ? 0 : 1;
}

void rt_setmetrics(uint32_t which, const rt_metrics* in, rt_metrics* out) {
    if (which & RTV_RPIPE) out->rmx_recvpipe = in->rmx_recvpipe;
    if (which & RTV_SPIPE) out->rmx_sendpipe = in->rmx_sendpipe;
    if (which & RTV_SSTHRESH) out->rmx_ssthresh = in->rmx_ssthresh;
    if (which & RTV_RTT) out->rmx_rtt = in->rmx_rtt;
    if (which & RTV_RTTVAR) out->rmx_rttvar = in->rmx_rttvar;
    if (which & RTV_HOPCOUNT) out->rmx_hopcount = in->rmx_hopcount;
    if (which & RTV_MTU) out->rmx_mtu = in->rmx_mtu;
    if (which & RTV_EXPIRE) out->rmx_expire = in->rmx_expire;
}

mbuf* rt_msg1(int type, rt_addrinfo* info, const void* data, int datalen) {
    int len = header_len(type);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m->m_pkthdr.len = m->m_len = len;
    m->m_pkthdr.rcvif = nullptr;
    memset(m->m_data, 0, static_cast<size_t>(len));
    if (data != nullptr) memcpy(m->m_data, data, static_cast<size_t>(datalen < len ? datalen : len));
    info->rti_addrs = 0;
    for (int i = 0; i < RTAX_MAX; ++i) {
        const sockaddr* sa = info->rti_info[i];
        if (sa == nullptr) continue;
        info->rti_addrs |= 1 << i;
        uint8_t padded[256 + 4] = {};
        memcpy(padded, sa, sa->sa_len);
        const int dlen = rt_roundup(sa->sa_len);
        m_copyback(m, len, dlen, padded);
        len += dlen;
    }
    if (m->m_pkthdr.len != len) {
        m_freem(m);
        return nullptr;
    }
    auto* rtm = mtod<rt_msghdr>(m);
    rtm->rtm_msglen = static_cast<uint16_t>(len);
    rtm->rtm_version = RTM_VERSION;
    rtm->rtm_type = static_cast<uint8_t>(type);
    return m;
}

// IPL_SOFTNET or below; messages are delivered at IPL_SOFTNET.
void rt_missmsg(int type, rt_addrinfo* info, int flags, int error) {
    if (route_cb.any_count == 0) return;
    mbuf* m = rt_msg1(type, info, nullptr, 0);
    if (m == nullptr) return;
    auto* rtm = mtod<rt_msghdr>(m);
    rtm->rtm_flags = RTF_DONE | flags;
    rtm->rtm_errno = error;
    rtm->rtm_addrs = info->rti_addrs;
    const sockaddr* dst = info->rti_info[RTAX_DST];
    spl_guard s(IPL_SOFTNET);
    deliver(m, dst != nullptr ? dst->sa_family : 0);
}

void rt_ifmsg(ifnet* ifp) {
    if (route_cb.any_count == 0) return;
    rt_addrinfo info{};
    mbuf* m = rt_msg1(RTM_IFINFO, &info, nullptr, 0);
    if (m == nullptr) return;
    auto* ifm = mtod<if_msghdr>(m);
    ifm->ifm_index = ifp->if_index;
    ifm->ifm_flags = ifp->if_flags;
    ifm->ifm_data = ifp->if_data;
    ifm->ifm_addrs = 0;
    spl_guard s(IPL_SOFTNET);
    deliver(m, 0);
}

void rt_newaddrmsg(int cmd, ifaddr* ifa, int error, rtentry* rt) {
    if (route_cb.any_count == 0) return;
    ifnet* ifp = ifa->ifa_ifp;
    spl_guard s(IPL_SOFTNET);
    for (int pass = 1; pass <= 2; ++pass) {
        rt_addrinfo info{};
        const bool address_pass = (cmd == RTM_ADD_REQ) == (pass == 1);
        if (address_pass) {
            info.rti_info[RTAX_IFA] = ifa->ifa_addr;
            info.rti_info[RTAX_IFP] = ifp->if_addrlist.first != nullptr ? ifp->if_addrlist.first->ifa_addr : nullptr;
            info.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
            info.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
            mbuf* m = rt_msg1(cmd == RTM_ADD_REQ ? RTM_NEWADDR : RTM_DELADDR, &info, nullptr, 0);
            if (m == nullptr) continue;
            auto* ifam = mtod<ifa_msghdr>(m);
            ifam->ifam_index = ifp->if_index;
            ifam->ifam_metric = ifa->ifa_metric;
            ifam->ifam_flags = ifa->ifa_flags;
            ifam->ifam_addrs = info.rti_addrs;
            deliver(m, ifa->ifa_addr->sa_family);
        } else {
            if (rt == nullptr) continue;
            info.rti_info[RTAX_NETMASK] = rt_mask(rt);
            info.rti_info[RTAX_DST] = rt_key(rt);
            info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
            mbuf* m = rt_msg1(cmd, &info, nullptr, 0);
            if (m == nullptr) continue;
            auto* rtm = mtod<rt_msghdr>(m);
            rtm->rtm_index = ifp->if_index;
            rtm->rtm_flags |= rt->rt_flags;
            rtm->rtm_errno = error;
            rtm->rtm_addrs = info.rti_addrs;
            deliver(m, rt_key(rt)->sa_family);
        }
    }
}

void rt_ifannouncemsg(ifnet* ifp, int what) {
    if (route_cb.any_count == 0) return;
    rt_addrinfo info{};
    mbuf* m = rt_msg1(RTM_IFANNOUNCE, &info, nullptr, 0);
    if (m == nullptr) return;
    auto* ifan = mtod<if_announcemsghdr>(m);
    ifan->ifan_index = ifp->if_index;
    strncpy(ifan->ifan_name, ifp->if_xname, IFNAMSIZ);
    ifan->ifan_name[IFNAMSIZ - 1] = '\0';
    ifan->ifan_what = static_cast<uint16_t>(what);
    spl_guard s(IPL_SOFTNET);
    deliver(m, 0);
}

namespace {
// RTM_CHANGE's part after the lookup: gateway, interface address and metrics.
int route_change(rtentry* rt, rt_msghdr* rtm, rt_addrinfo* info, const sockaddr* genmask) {
    if (int error = rt_getifa(info)) return error;
    const sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    const sockaddr* ifpaddr = info->rti_info[RTAX_IFP];
    const sockaddr* ifaaddr = info->rti_info[RTAX_IFA];
    if (gateway != nullptr && rt_setgate(rt, rt_key(rt), gateway) != 0) return EDQUOT;
    ifaddr* ifa = nullptr;
    ifnet* ifp = nullptr;
    if (ifpaddr != nullptr && (ifa = ifa_ifwithnet(ifpaddr)) != nullptr &&
        (ifp = ifa->ifa_ifp) != nullptr && (ifaaddr != nullptr || gateway != nullptr)) {
        ifa = ifaof_ifpforaddr(ifaaddr != nullptr ? ifaaddr : gateway, ifp);
    } else {
        ifa = nullptr;
        if (ifaaddr != nullptr) ifa = ifa_ifwithaddr(ifaaddr);
        if (ifa == nullptr && gateway != nullptr) ifa = ifa_ifwithroute(rt->rt_flags, rt_key(rt), gateway);
        if (ifa != nullptr) ifp = ifa->ifa_ifp;
    }
    if (ifa != nullptr && ifa != rt->rt_ifa) {
        ifaddr* oifa = rt->rt_ifa;
        if (oifa != nullptr && oifa->ifa_rtrequest != nullptr) oifa->ifa_rtrequest(RTM_DELETE_REQ, rt, info);
        IFAREF(ifa);
        if (oifa != nullptr) IFAFREE(oifa);
        rt->rt_ifa = ifa;
        rt->rt_ifp = ifp;
    }
    rt_setmetrics(rtm->rtm_inits, &rtm->rtm_rmx, &rt->rt_rmx);
    if (rt->rt_ifa != nullptr && rt->rt_ifa->ifa_rtrequest != nullptr)
        rt->rt_ifa->ifa_rtrequest(RTM_ADD_REQ, rt, info);
    if (genmask != nullptr) rt->rt_genmask = genmask;
    return 0;
}

// The reply to a get (and the report of a delete), written over the request buffer, which
// grows when the reply is longer.
int route_report(rtentry* rt, rt_msghdr** rtmp, rt_addrinfo* info) {
    rt_msghdr* rtm = *rtmp;
    const bool ifaddrs = rtm->rtm_addrs & (RTA_IFP | RTA_IFA);
    *info = rt_addrinfo{};
    route_info(rt, info, ifaddrs);
    if (ifaddrs && rt->rt_ifp != nullptr) rtm->rtm_index = rt->rt_ifp->if_index;
    int len;
    (void)rt_msg2(rtm->rtm_type, info, nullptr, nullptr, &len);
    if (len > rtm->rtm_msglen) {
        auto* bigger = static_cast<rt_msghdr*>(malloc(static_cast<uint32_t>(len), M_ROUTETBL, M_NOWAIT));
        if (bigger == nullptr) return ENOBUFS;
        memcpy(bigger, rtm, rtm->rtm_msglen);
        free(rtm, M_ROUTETBL);
        *rtmp = rtm = bigger;
    }
    (void)rt_msg2(rtm->rtm_type, info, reinterpret_cast<char*>(rtm), nullptr, nullptr);
    rtm->rtm_flags = rt->rt_flags;
    rtm->rtm_rmx = rt->rt_rmx;
    rtm->rtm_addrs = info->rti_addrs;
    return 0;
}

int route_output_request(rt_msghdr** rtmp, socket* so, rt_addrinfo* info, rtentry** heldp) {
    rt_msghdr* rtm = *rtmp;
    const sockaddr* dst = info->rti_info[RTAX_DST];
    const sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    const sockaddr* genmask = info->rti_info[RTAX_GENMASK];
    if (genmask != nullptr) {
        radix_node* rn = rn_addmask(genmask, 0, 1);
        if (rn == nullptr) return ENOBUFS;
        genmask = info->rti_info[RTAX_GENMASK] = reinterpret_cast<const sockaddr*>(rn->rn_key);
    }
    if (rtm->rtm_type != RTM_GET) {
        if (proc_superuser_check(curproc) != 0) return EACCES;
    }
    (void)so;
    rtentry* rt = nullptr;
    switch (rtm->rtm_type) {
    case RTM_ADD: {
        if (gateway == nullptr) return EINVAL;
        int error = rtrequest(RTM_ADD_REQ, info, &rt);
        if (error == 0 && rt != nullptr) {
            rt_setmetrics(rtm->rtm_inits, &rtm->rtm_rmx, &rt->rt_rmx);
            --rt->rt_refcnt;
            rt->rt_genmask = genmask;
        }
        return error;
    }
    case RTM_DELETE: {
        int error = rtrequest(RTM_DELETE_REQ, info, &rt);
        if (error != 0) return error;
        ++rt->rt_refcnt;
        *heldp = rt;
        return route_report(rt, rtmp, info);
    }
    case RTM_GET:
    case RTM_CHANGE:
    case RTM_LOCK: {
        radix_node_head* rnh = rt_tables[dst->sa_family];
        if (rnh == nullptr) return EAFNOSUPPORT;
        radix_node* rn = rnh->rnh_lookup(dst, info->rti_info[RTAX_NETMASK], rnh);
        if (rn == nullptr || (rn->rn_flags & RNF_ROOT)) return ESRCH;
        rt = reinterpret_cast<rtentry*>(rn);
        ++rt->rt_refcnt;
        *heldp = rt;
        if (rtm->rtm_type == RTM_GET) return route_report(rt, rtmp, info);
        if (rtm->rtm_type == RTM_CHANGE)
            if (int error = route_change(rt, rtm, info, genmask)) return error;
        rt->rt_rmx.rmx_locks &= ~rtm->rtm_inits;
        rt->rt_rmx.rmx_locks |= rtm->rtm_inits & rtm->rtm_rmx.rmx_locks;
        return 0;
    }
    default: return EOPNOTSUPP;
    }
}
}  // namespace

// Process context (the sender's send); consumes m.
int route_output(mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    auto* so = va_arg(ap, socket*);
    va_end(ap);
    if (m == nullptr) return ENOBUFS;
    if (m->m_len < 4 && (m = m_pullup(m, 4)) == nullptr) return ENOBUFS;
    if (!(m->m_flags & M_PKTHDR)) panic("route_output");

    int error = 0;
    rt_msghdr* rtm = nullptr;
    rtentry* held = nullptr;
    int dst_family = -1;
    const int len = m->m_pkthdr.len;
    if (len < int(sizeof(rt_msghdr)) || len != mtod<rt_msghdr>(m)->rtm_msglen) {
        error = EINVAL;
    } else if ((rtm = static_cast<rt_msghdr*>(malloc(uint32_t(len), M_ROUTETBL, M_NOWAIT))) == nullptr) {
        error = ENOBUFS;
    } else {
        m_copydata(m, 0, len, rtm);
        rt_addrinfo info{};
        if (rtm->rtm_version != RTM_VERSION) {
            error = EPROTONOSUPPORT;
        } else {
            rtm->rtm_pid = curproc != nullptr ? curproc->p_pid : 0;
            info.rti_addrs = rtm->rtm_addrs;
            const char* base = reinterpret_cast<const char*>(rtm);
            if (rt_xaddrs(base + sizeof(rt_msghdr), base + len, &info) != 0) {
                error = EINVAL;
            } else {
                info.rti_flags = rtm->rtm_flags;
                const sockaddr* dst = info.rti_info[RTAX_DST];
                const sockaddr* gateway = info.rti_info[RTAX_GATEWAY];
                if (dst == nullptr || dst->sa_family >= AF_MAX ||
                    (gateway != nullptr && gateway->sa_family >= AF_MAX)) {
                    error = EINVAL;
                } else {
                    dst_family = dst->sa_family;
                    error = route_output_request(&rtm, so, &info, &held);
                }
            }
        }
        if (error != 0) rtm->rtm_errno = error; else rtm->rtm_flags |= RTF_DONE;
    }
    if (held != nullptr) rtfree(held);

    rawcb* rp = nullptr;
    if (!(so->so_options & SO_USELOOPBACK)) {
        if (route_cb.any_count <= 1) {
            if (rtm != nullptr) free(rtm, M_ROUTETBL);
            m_freem(m);
            return error;
        }
        rp = sotorawcb(so);
    }
    if (rtm != nullptr) {
        const int replylen = rtm->rtm_msglen;
        m_copyback(m, 0, replylen, rtm);
        if (m->m_pkthdr.len < replylen) {
            m_freem(m);
            m = nullptr;
        } else if (m->m_pkthdr.len > replylen) {
            m_adj(m, replylen - m->m_pkthdr.len);
        }
        free(rtm, M_ROUTETBL);
    }
    spl_guard s(IPL_SOFTNET);
    if (rp != nullptr) rp->rcb_proto.sp_family = 0;
    if (dst_family >= 0) route_proto.sp_protocol = static_cast<uint16_t>(dst_family);
    if (m != nullptr) raw_input_from(m, &route_proto, &route_src, &route_dst);
    if (rp != nullptr) rp->rcb_proto.sp_family = AF_ROUTE;
    return error;
}

int route_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp, size_t) {
    if (newp != nullptr) return EPERM;
    if (namelen != 3) return EINVAL;
    const int af = name[0];
    walkarg w{};
    w.w_op = name[1];
    w.w_arg = name[2];
    w.w_given = oldp != nullptr && oldlenp != nullptr ? static_cast<int>(*oldlenp) : 0;
    if (w.w_op != NET_RT_DUMP && w.w_op != NET_RT_FLAGS && w.w_op != NET_RT_IFLIST) return EINVAL;
    int error = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        w.w_needed = -w.w_given;
        w.w_where = static_cast<char*>(oldp);
        w.w_written = 0;
        spl_guard s(IPL_SOFTNET);
        if (w.w_op == NET_RT_IFLIST) {
            error = sysctl_iflist(af, &w);
        } else {
            error = 0;
            for (int i = 1; i < AF_MAX && error == 0; ++i) {
                radix_node_head* rnh = rt_tables[i];
                if (rnh == nullptr || (af != 0 && af != i)) continue;
                error = rnh->rnh_walktree(rnh, sysctl_dumpentry, &w);
            }
        }
        s.restore();
        if (error != ENOBUFS || w.w_tmemneeded == 0 || attempt == 1) break;
        w.w_tmem = static_cast<char*>(malloc(static_cast<uint32_t>(w.w_tmemneeded), M_ROUTETBL, 0));
        w.w_tmemsize = w.w_tmemneeded;
        w.w_tmemneeded = 0;
    }
    if (w.w_tmem != nullptr) free(w.w_tmem, M_ROUTETBL);
    w.w_needed += w.w_given;
    if (oldlenp == nullptr) return error;
    if (oldp != nullptr) {
        *oldlenp = static_cast<size_t>(w.w_written);
        if (w.w_written < w.w_needed && error == 0) return ENOMEM;
    } else {
        *oldlenp = static_cast<size_t>((11 * w.w_needed) / 10);
    }
    return error;
}
