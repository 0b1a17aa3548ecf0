// IGMP host side: membership reports on join and on queries, suppression by other members'
// reports, leave messages, the version-1 router fallback per interface, and every valid
// message handed on to raw sockets.
//
// Rules:
// - Everything runs at IPL_SOFTNET; the timers raise to it.
// - Report delays are drawn from random(): 1..50 fast ticks for joins and version-1 queries,
//   1..(maximum response time / 2) for version-2 queries.
// - Groups in 224.0.0.0/24 and memberships on loopback interfaces never send anything.
// - A router record that cannot be allocated (no wait) leaves the membership without one;
//   it then reports as toward a version-2 router rather than following a null record.
#include "inet/igmp_var.h"

#include <cstdarg>

#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "arch/i386/intr.h"
#include "inet/in_cksum.h"
#include "inet/in_var.h"
#include "inet/ip_var.h"
#include "inet/raw_ip.h"
#include "net/if_var.h"
#include "net/mbuf.h"

igmp_stats igmpstat;
int igmp_timers_are_running;
router_info* rti_head;

namespace {
constexpr uint32_t allhosts_group = 0xe0000001;        // 224.0.0.1, host order

// 224.0.0.0/24: link-local groups, never reported.
bool local_group(in_addr a) { return (ntohl(a.s_addr) & 0xffffff00u) == 0xe0000000u; }
bool on_loopback(const ifnet* ifp) { return ifp != nullptr && (ifp->if_flags & IFF_LOOPBACK); }
bool silent(const in_multi* inm) { return local_group(inm->inm_addr) || on_loopback(inm->inm_ifp); }
bool v1_router(const in_multi* inm) { return inm->inm_rti != nullptr && inm->inm_rti->rti_type == IGMP_v1_ROUTER; }

uint32_t random_delay(uint32_t limit) { return random() % limit + 1; }

// Calls fn on every membership of ifp (null: of every interface), over all the interface's
// Internet addresses.
template <class Fn>
void for_each_membership(ifnet* ifp, Fn fn) {
    for (in_ifaddr* ia = in_ifaddr_list.first; ia != nullptr; ia = in_ifaddr_tailq::next(ia)) {
        if (ifp != nullptr && ia->ia_ifa.ifa_ifp != ifp) continue;
        for (in_multi* inm = ia->ia_multiaddrs.first; inm != nullptr; inm = in_multi_list::next(inm))
            fn(inm);
    }
}

void start_timer(in_multi* inm, uint32_t ticks) {
    inm->inm_state = IGMP_DELAYING_MEMBER;
    inm->inm_timer = ticks;
    igmp_timers_are_running = 1;
}

void drop(mbuf* m, uint64_t* counter) {
    ++*counter;
    m_freem(m);
}

// A query from a router: schedules reports of the memberships it asks about.
// Returns false when the query is bad (counted, m to be freed).
bool query(ifnet* ifp, const ip_header* ip, const igmp_msg* igmp) {
    if (igmp->igmp_code == 0) {
        // Version 1: the router cannot take leaves or version-2 reports for a while.
        if (router_info* rti = igmp_router_find(ifp); rti != nullptr) {
            rti->rti_type = IGMP_v1_ROUTER;
            rti->rti_age = 0;
        }
        if (ntohl(ip->ip_dst.s_addr) != allhosts_group) return false;
        for_each_membership(ifp, [](in_multi* inm) {
            if (inm->inm_timer == 0 && !local_group(inm->inm_addr))
                start_timer(inm, random_delay(IGMP_MAX_HOST_REPORT_DELAY * IGMP_FASTHZ));
        });
        return true;
    }
    if (!IN_MULTICAST(ntohl(ip->ip_dst.s_addr))) return false;
    uint32_t timer = igmp->igmp_code * IGMP_FASTHZ / 10;     // tenths of a second to ticks
    if (timer == 0) timer = 1;
    const in_addr dst = ip->ip_dst;
    for_each_membership(ifp, [&](in_multi* inm) {
        if (local_group(inm->inm_addr)) return;
        if (dst.s_addr != inm->inm_addr.s_addr && ntohl(dst.s_addr) != allhosts_group) return;
        switch (inm->inm_state) {
        case IGMP_DELAYING_MEMBER:
            if (inm->inm_timer <= timer) break;
            [[fallthrough]];
        case IGMP_IDLE_MEMBER:
        case IGMP_LAZY_MEMBER:
        case IGMP_AWAKENING_MEMBER: start_timer(inm, random_delay(timer)); break;
        case IGMP_SLEEPING_MEMBER: inm->inm_state = IGMP_AWAKENING_MEMBER; break;
        default: break;
        }
    });
    return true;
}

// Another member's report for a group: our own pending report for it is not needed.
// Returns false when the report is bad.
bool report(ifnet* ifp, ip_header* ip, const igmp_msg* igmp, bool v2) {
    if (!IN_MULTICAST(ntohl(igmp->igmp_group.s_addr)) || igmp->igmp_group.s_addr != ip->ip_dst.s_addr)
        return false;
    // A source of network 0 (a host that does not know its address yet) is given the
    // subnet number, so that raw listeners see where it came from.
    if ((ntohl(ip->ip_src.s_addr) & IN_CLASSA_NET) == 0) {
        if (in_ifaddr* ia = in_ifp_first_addr(ifp); ia != nullptr) ip->ip_src.s_addr = htonl(ia->ia_subnet);
    }
    in_multi* inm = in_lookup_multi(igmp->igmp_group.s_addr, ifp);
    if (inm == nullptr) return true;
    inm->inm_timer = 0;
    ++igmpstat.igps_rcv_ourreports;
    if (v2) {
        switch (inm->inm_state) {
        case IGMP_DELAYING_MEMBER:
        case IGMP_IDLE_MEMBER:
        case IGMP_AWAKENING_MEMBER: inm->inm_state = IGMP_LAZY_MEMBER; break;
        default: break;
        }
    } else if (inm->inm_state == IGMP_DELAYING_MEMBER) {
        inm->inm_state = v1_router(inm) ? IGMP_LAZY_MEMBER : IGMP_SLEEPING_MEMBER;
    } else {
        inm->inm_state = IGMP_SLEEPING_MEMBER;
    }
    return true;
}
}  // namespace

void igmp_init() {
    igmp_timers_are_running = 0;
    rti_head = nullptr;
}

router_info* igmp_router_find(ifnet* ifp) {
    for (router_info* rti = rti_head; rti != nullptr; rti = rti->rti_next)
        if (rti->rti_ifp == ifp) return rti;
    auto* rti = static_cast<router_info*>(malloc(sizeof(router_info), M_MRT, M_NOWAIT | M_CANFAIL));
    if (rti == nullptr) return nullptr;
    rti->rti_ifp = ifp;
    rti->rti_type = IGMP_v2_ROUTER;
    rti->rti_age = 0;
    rti->rti_next = rti_head;
    rti_head = rti;
    return rti;
}

int igmp_router_fill(in_multi* inm) {
    inm->inm_rti = igmp_router_find(inm->inm_ifp);
    return v1_router(inm) ? IGMP_v1_HOST_MEMBERSHIP_REPORT : IGMP_v2_HOST_MEMBERSHIP_REPORT;
}

void igmp_input(mbuf* m, ...) {
    spl_assert(IPL_SOFTNET);
    va_list ap;
    va_start(ap, m);
    const int iphlen = va_arg(ap, int);
    const int proto = va_arg(ap, int);
    va_end(ap);

    ++igmpstat.igps_rcv_total;
    auto* ip = mtod<ip_header>(m);
    const int igmplen = ip->ip_len - iphlen;
    if (igmplen < IGMP_MINLEN) {
        drop(m, &igmpstat.igps_rcv_tooshort);
        return;
    }
    const int minlen = iphlen + IGMP_MINLEN;
    if ((m->m_len < minlen || ((m->m_flags & M_EXT) && (ntohl(ip->ip_src.s_addr) & IN_CLASSA_NET) == 0)) &&
        (m = m_pullup(m, minlen)) == nullptr) {
        ++igmpstat.igps_rcv_tooshort;
        return;
    }
    m->m_data += iphlen;
    m->m_len -= iphlen;
    const uint16_t sum = in_cksum(m, static_cast<uint32_t>(igmplen));
    m->m_data -= iphlen;
    m->m_len += iphlen;
    if (sum != 0) {
        drop(m, &igmpstat.igps_rcv_badsum);
        return;
    }
    ip = mtod<ip_header>(m);
    const auto* igmp = reinterpret_cast<const igmp_msg*>(m->m_data + iphlen);
    ifnet* ifp = m->m_pkthdr.rcvif;

    switch (igmp->igmp_type) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
        ++igmpstat.igps_rcv_queries;
        if (on_loopback(ifp)) break;
        if (!query(ifp, ip, igmp)) {
            drop(m, &igmpstat.igps_rcv_badqueries);
            return;
        }
        break;
    case IGMP_v1_HOST_MEMBERSHIP_REPORT:
    case IGMP_v2_HOST_MEMBERSHIP_REPORT:
        ++igmpstat.igps_rcv_reports;
        if (on_loopback(ifp)) break;
        if (!report(ifp, ip, igmp, igmp->igmp_type == IGMP_v2_HOST_MEMBERSHIP_REPORT)) {
            drop(m, &igmpstat.igps_rcv_badreports);
            return;
        }
        break;
    default: break;
    }
    rip_input(m, iphlen, proto);
}

void igmp_joingroup(in_multi* inm) {
    spl_guard s(IPL_SOFTNET);
    inm->inm_state = IGMP_IDLE_MEMBER;
    if (silent(inm)) {
        inm->inm_timer = 0;
        return;
    }
    igmp_sendpkt(inm, igmp_router_fill(inm));
    start_timer(inm, random_delay(IGMP_MAX_HOST_REPORT_DELAY * IGMP_FASTHZ));
}

void igmp_leavegroup(in_multi* inm) {
    spl_guard s(IPL_SOFTNET);
    if (inm->inm_state != IGMP_DELAYING_MEMBER && inm->inm_state != IGMP_IDLE_MEMBER) return;
    if (silent(inm) || v1_router(inm)) return;
    igmp_sendpkt(inm, IGMP_HOST_LEAVE_MESSAGE);
}

void igmp_fasttimo() {
    if (!igmp_timers_are_running) return;
    spl_guard s(IPL_SOFTNET);
    igmp_timers_are_running = 0;
    for_each_membership(nullptr, [](in_multi* inm) {
        if (inm->inm_timer == 0) return;
        if (--inm->inm_timer != 0) {
            igmp_timers_are_running = 1;
            return;
        }
        if (inm->inm_state == IGMP_DELAYING_MEMBER) {
            igmp_sendpkt(inm, v1_router(inm) ? IGMP_v1_HOST_MEMBERSHIP_REPORT : IGMP_v2_HOST_MEMBERSHIP_REPORT);
            inm->inm_state = IGMP_IDLE_MEMBER;
        }
    });
}

void igmp_slowtimo() {
    spl_guard s(IPL_SOFTNET);
    for (router_info* rti = rti_head; rti != nullptr; rti = rti->rti_next) {
        if (rti->rti_type != IGMP_v1_ROUTER) continue;
        if (++rti->rti_age >= IGMP_AGE_THRESHOLD) rti->rti_type = IGMP_v2_ROUTER;
    }
}

void igmp_sendpkt(in_multi* inm, int type) {
    spl_assert(IPL_SOFTNET);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m == nullptr) return;
    constexpr int len = sizeof(ip_header) + IGMP_MINLEN;
    m->m_data += max_linkhdr;
    m->m_len = len;
    m->m_pkthdr.len = len;
    m->m_pkthdr.rcvif = nullptr;

    auto* ip = mtod<ip_header>(m);
    *ip = ip_header{};
    ip->ip_tos = 0;
    ip->ip_len = len;                      // host order, as ip_output takes it
    ip->ip_off = 0;
    ip->ip_p = IPPROTO_IGMP;
    ip->ip_src.s_addr = INADDR_ANY;        // ip_output picks the interface's address
    ip->ip_dst = inm->inm_addr;

    auto* igmp = reinterpret_cast<igmp_msg*>(m->m_data + sizeof(ip_header));
    igmp->igmp_type = static_cast<uint8_t>(type);
    igmp->igmp_code = 0;
    igmp->igmp_group = inm->inm_addr;
    igmp->igmp_cksum = 0;
    igmp->igmp_cksum = in_cksum_buf(igmp, IGMP_MINLEN);

    ip_moptions imo{};
    imo.imo_multicast_ifp = inm->inm_ifp;
    imo.imo_multicast_ttl = 1;
    imo.imo_multicast_loop = 0;
    (void)ip_output(m, static_cast<mbuf*>(nullptr), static_cast<route*>(nullptr), 0, &imo);
    ++igmpstat.igps_snd_reports;
}
