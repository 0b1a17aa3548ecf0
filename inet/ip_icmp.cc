// ICMP: error reports about datagrams this host received, answers to echo, timestamp and
// address-mask requests, received error reports passed to the transport concerned, redirects
// applied to the routing table, path-MTU state kept in host routes, and every message handed
// on to raw sockets.
//
// Rules:
// - Everything runs at IPL_SOFTNET (IP input, forwarding, UDP input, TCP control input, the
//   route-timer callout).
// - An error report is never sent about an ICMP error, a fragment other than the first, a
//   link-level broadcast or multicast, or beyond the rate limit.
// - An error message always leaves room in front for the IP header and a link header, and
//   its quote is clamped so that all of it fits in one cluster.
#include "inet/ip_icmp.h"

#include <cstdarg>

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sysctl.h"
#include "core/time.h"
#include "inet/in_cksum.h"
#include "inet/in_pcb.h"
#include "inet/in_var.h"
#include "inet/ip_var.h"
#include "inet/raw_ip.h"
#include "net/mbuf.h"
#include "net/route.h"

// Builds and sends ICMP messages and acts on those received. Errors made by icmp_error and
// requests answered by icmp_input both end in icmp_reflect, which turns the datagram round, and in
// icmp_send, which writes the checksum last. Received errors go to the transport named in the
// quoted header, through socket addresses kept in globals, and a transport can come back through
// icmp_mtudisc to lower a route's MTU. Routes made by redirects or MTU discovery expire through
// timer queues. IP lengths and offsets are in host order inside the host, so quoted headers are
// converted on the way in and out.
icmp_stats icmpstat;
int icmp_maskrepl = 0;
// Bytes quoted after the IP header. The default of 8 covers the ports of TCP and UDP, which the
// receiver needs to find the connection.
int icmp_returndatabytes = 8;
int icmp_errppslimit = 100;
int icmp_rediraccept = 1;
int icmp_redirtimeout = 600;
// Null while icmp_redirtimeout is 0; redirected routes then get no timer.
rttimer_queue* icmp_redirect_timeout_q;
// These three are filled in for one message at a time, with length and family preset so that just
// the address changes. Running at IPL_SOFTNET keeps one message from overwriting another's values.
sockaddr_in icmpsrc = {sizeof(sockaddr_in), AF_INET, 0, {0}, {}};
sockaddr_in icmpdst = {sizeof(sockaddr_in), AF_INET, 0, {0}, {}};
sockaddr_in icmpgw = {sizeof(sockaddr_in), AF_INET, 0, {0}, {}};

namespace {
// Must stay in descending order and end in 0: both searches stop at the first entry small enough,
// and ip_next_mtu uses the 0 as its end mark.
constexpr int mtu_plateaus[] = {65535, 65280, 32000, 17914, 9180, 8166, 4352, 2002, 1492, 1006,
                                508, 296, 68, 0};
constexpr int n_plateaus = sizeof mtu_plateaus / sizeof mtu_plateaus[0];

struct mtudisc_callback {
    mtudisc_callback* next;
    void (*func)(in_addr);
};
mtudisc_callback* mtudisc_callbacks;

// One window and one count for all error reports, whatever their type or destination.
timeval icmp_errppslim_last;
int icmp_errpps_count;

// Control events of the transports' control input.
enum : int {
    PRC_QUENCH = 4, PRC_MSGSIZE = 5, PRC_UNREACH_NET = 8, PRC_UNREACH_HOST = 9,
    PRC_REDIRECT_HOST = 15, PRC_TIMXCEED_INTRANS = 18, PRC_PARAMPROB = 20,
};

// The control event of an error message; -1 for a bad code.
int error_event(int type, int code) {
    switch (type) {
    case ICMP_UNREACH:
        // The event numbers run parallel to the codes: code 3 gives 8 + 3 = 11 and code 5 gives
        // 13. Code 4 has its own event because it concerns packet size, not reachability.
        if (code <= 3 || code == 5) return PRC_UNREACH_NET + code;
        if (code == 4) return PRC_MSGSIZE;
        if (code == 6 || code == 9 || code == 11) return PRC_UNREACH_NET;
        if (code == 7 || code == 8 || code == 10 || code == 12) return PRC_UNREACH_HOST;
        return -1;
    case ICMP_TIMXCEED: return code <= 1 ? PRC_TIMXCEED_INTRANS + code : -1;
    case ICMP_PARAMPROB: return code <= 1 ? PRC_PARAMPROB : -1;
    case ICMP_SOURCEQUENCH: return code == 0 ? PRC_QUENCH : -1;
    default: return -1;
    }
}

bool ifp_up(const ifnet* ifp) { return (if_flags_of(ifp) & IFF_UP) != 0; }

// The address t of an up interface.
in_ifaddr* local_address(in_addr t) {
    for (in_ifaddr* ia = IN_IFADDR_HASH(t.s_addr)->first; ia != nullptr; ia = in_ifaddr_chain::next(ia))
        if (ia->ia_addr.sin_addr.s_addr == t.s_addr && ifp_up(ia->ia_ifa.ifa_ifp)) return ia;
    return nullptr;
}

// The Internet address of ifp that is exactly `a`.
in_ifaddr* address_on(ifnet* ifp, uint32_t a, bool broadcast) {
    for (ifaddr* ifa = ifp->if_addrlist.first; ifa != nullptr; ifa = ifaddr_list::next(ifa)) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        in_ifaddr* ia = ifatoia(ifa);
        // On a broadcast interface ia_dstaddr holds the broadcast address, which is what the
        // caller wants matched when it passes true.
        const uint32_t x = broadcast ? ia->ia_dstaddr.sin_addr.s_addr : ia->ia_addr.sin_addr.s_addr;
        if (x == a) return ia;
    }
    return nullptr;
}

// The source of a reflected message whose old destination was t.
in_ifaddr* reflect_source(mbuf* m, in_addr t, in_addr newdst) {
    // From best to worst: the address the sender used, the one whose broadcast address it used,
    // the source that routing would choose if it is on the receiving interface, that interface's
    // first address, and last any non-loopback address.
    if (in_ifaddr* ia = local_address(t)) return ia;
    ifnet* rcvif = m->m_pkthdr.rcvif;
    if (rcvif != nullptr && (if_flags_of(rcvif) & IFF_BROADCAST))
        if (in_ifaddr* ia = address_on(rcvif, t.s_addr, true)) return ia;
    if (rcvif != nullptr) {
        route ro{};
        sockaddr_in dst{};
        dst.sin_len = sizeof dst;
        dst.sin_family = AF_INET;
        dst.sin_addr = newdst;
        int error = 0;
        sockaddr_in* s = in_selectsrc(&dst, &ro, 0, nullptr, &error);
        in_ifaddr* ia = s != nullptr ? address_on(rcvif, s->sin_addr.s_addr, false) : nullptr;
        // in_selectsrc may leave a route reference in ro; it is dropped before either return
        // below, and the result has been looked up by then.
        if (ro.ro_rt != nullptr) rtfree(ro.ro_rt);
        if (ia != nullptr) return ia;
        if ((ia = in_ifp_first_addr(rcvif)) != nullptr) return ia;
    }
    for (in_ifaddr* ia = in_ifaddr_list.first; ia != nullptr; ia = in_ifaddr_tailq::next(ia))
        if (!(if_flags_of(ia->ia_ifa.ifa_ifp) & IFF_LOOPBACK)) return ia;
    return nullptr;
}

// The reply's options: the reversed source route (or a zero first-hop word), then copies of
// the record-route, timestamp and security options, padded to words.
mbuf* reflect_options(const ip_header* ip) {
    mbuf* opts = ip_srcroute();
    if (opts == nullptr) {
        opts = m_get(M_DONTWAIT, MT_DATA);
        if (opts == nullptr) return nullptr;
        // The first four bytes are the first-hop word, not an option. That is why the length tests
        // below subtract sizeof(in_addr).
        opts->m_len = sizeof(in_addr);
        memset(opts->m_data, 0, sizeof(in_addr));
    }
    const uint8_t* cp = reinterpret_cast<const uint8_t*>(ip + 1);
    int cnt = ip_hlen(ip) - static_cast<int>(sizeof(ip_header));
    for (int len; cnt > 0; cnt -= len, cp += len) {
        const uint8_t opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL) break;
        // A length of 0 marks a malformed option. Copying stops there, since the start of the next
        // one is unknown and the loop would not advance.
        if ((len = ip_option_len(cp, cnt)) == 0) break;
        if (opt != IPOPT_RR && opt != IPOPT_TS && opt != IPOPT_SECURITY) continue;
        // An option that would overflow the limit ends the copying; those already copied are kept.
        // Padding follows: 7 bytes of options become 8.
        if (opts->m_len - static_cast<int>(sizeof(in_addr)) + len > MAX_IPOPTLEN) break;
        memcpy(opts->m_data + opts->m_len, cp, static_cast<size_t>(len));
        opts->m_len += len;
    }
    while ((opts->m_len - static_cast<int>(sizeof(in_addr))) % 4 != 0) opts->m_data[opts->m_len++] = IPOPT_EOL;
    return opts;
}

void deliver_raw(mbuf* m, int hlen, int proto) { rip_input(m, hlen, proto); }

// Removes a dynamic route whose timer ran out.
void delete_route(rtentry* rt) {
    (void)rtrequest_addrs(RTM_DELETE_REQ, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
}
}  // namespace

void icmp_init() {
    // A lifetime of 0 means that redirected routes do not expire, so no queue is made.
    if (icmp_redirtimeout != 0)
        icmp_redirect_timeout_q = rt_timer_queue_create(static_cast<uint32_t>(icmp_redirtimeout));
}

// IPL_SOFTNET.
void icmp_error(mbuf* n, int type, int code, uint32_t dest, ifnet* destifp) {
    spl_assert(IPL_SOFTNET);
    auto* oip = mtod<ip_header>(n);
    const int oiphlen = ip_hlen(oip);
    if (type != ICMP_REDIRECT) ++icmpstat.icps_error;

    // True for an unfragmented datagram and for a first fragment, whose offset is 0 even with
    // IP_MF set.
    bool send = (oip->ip_off & ~(IP_MF | IP_DF)) == 0;
    // The old message's type is read wherever the chain holds it: a datagram a driver or
    // forwarding split behind its IP header is an error all the same, and an error about
    // an error could go back and forth between two hosts.
    if (send && oip->ip_p == IPPROTO_ICMP && type != ICMP_REDIRECT && n->m_pkthdr.len >= oiphlen + ICMP_MINLEN) {
        uint8_t otype;
        m_copydata(n, oiphlen, 1, &otype);
        if (!ICMP_INFOTYPE(otype)) {
            ++icmpstat.icps_oldicmp;
            send = false;
        }
    }
    if (send && (n->m_flags & (M_BCAST | M_MCAST))) send = false;
    // Tested last because the check itself counts towards the limit; datagrams already refused
    // above do not use it up.
    if (send && icmp_ratelimit(&oip->ip_src, type, code)) send = false;
    if (!send) {
        m_freem(n);
        return;
    }

    // The quote: the header and up to icmp_returndatabytes of data, as far as the chain goes,
    // and never more than a cluster can hold behind the link and IP headers.
    int data = oip->ip_len - oiphlen;
    // For a 1500-byte datagram with a 20-byte header, data drops from 1480 to 8 and the quote is
    // 28 bytes. The next test catches a negative setting or an ip_len smaller than the header.
    if (icmp_returndatabytes < data) data = icmp_returndatabytes;
    if (data < 0) data = 0;
    int quote = oiphlen + data;
    if (quote > n->m_pkthdr.len) quote = n->m_pkthdr.len;
    const int front = max_linkhdr + static_cast<int>(sizeof(ip_header));
    if (front + ICMP_MINLEN + quote > MCLBYTES) quote = MCLBYTES - front - ICMP_MINLEN;

    mbuf* m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m != nullptr && front + ICMP_MINLEN + quote > MHLEN) {
        MCLGET(m, M_DONTWAIT);
        // MCLGET reports failure only by leaving M_EXT unset.
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            m = nullptr;
        }
    }
    if (m == nullptr) {
        m_freem(n);
        return;
    }
    const int len = ICMP_MINLEN + quote;
    const int room = (m->m_flags & M_EXT) ? static_cast<int>(m->m_ext.ext_size) : MHLEN;
    // Puts the message at the end of the buffer, rounded down to a 4-byte boundary, so that the
    // free space lies in front for the IP and link headers.
    m->m_data += (room - len) & ~3;
    m->m_len = len;

    // Has to come before the counter, which is indexed by type.
    if (type > ICMP_MAXTYPE) panic("icmp_error");
    ++icmpstat.icps_outhist[type];
    auto* icp = mtod<icmp>(m);
    icp->icmp_type = static_cast<uint8_t>(type);
    // Clears the whole union, so a type that sets no field below sends zeros and not leftover mbuf
    // contents.
    icp->icmp_hun.ih_void = 0;
    if (type == ICMP_REDIRECT) {
        icp->icmp_hun.ih_gwaddr.s_addr = dest;
    } else if (type == ICMP_PARAMPROB) {
        // For this type the caller passes the offset of the bad byte as code: 20 becomes pointer
        // 20 with code 0 on the wire.
        icp->icmp_hun.ih_pptr = static_cast<uint8_t>(code);
        code = 0;
    } else if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG && destifp != nullptr) {
        // Without destifp the field stays 0, which icmp_mtudisc at the other end would take as "no
        // MTU given" and answer with an estimate.
        icp->icmp_hun.ih_pmtu.ipm_nextmtu = htons(static_cast<uint16_t>(destifp->if_data.ifi_mtu));
    }
    icp->icmp_code = static_cast<uint8_t>(code);
    m_copydata(n, 0, quote, icmp_quoted_ip(icp));
    ip_header* qip = icmp_quoted_ip(icp);
    // Both fields were put in host order on input and must go back to network order in the quote.
    // They end at byte 8, so a shorter quote does not hold them.
    if (quote >= static_cast<int>(offsetof(ip_header, ip_off) + 2)) {
        qip->ip_len = htons(qip->ip_len);
        qip->ip_off = htons(qip->ip_off);
    }

    if (M_LEADINGSPACE(m) < static_cast<int>(sizeof(ip_header))) panic("icmp len");
    m->m_data -= sizeof(ip_header);
    m->m_len += sizeof(ip_header);
    m->m_pkthdr.len = m->m_len;
    // icmp_reflect looks at the receiving interface to choose the source address.
    m->m_pkthdr.rcvif = n->m_pkthdr.rcvif;
    auto* nip = mtod<ip_header>(m);
    memset(nip, 0, sizeof *nip);
    nip->ip_vhl = ip_make_vhl(sizeof(ip_header));
    nip->ip_len = static_cast<uint16_t>(m->m_len);
    nip->ip_p = IPPROTO_ICMP;
    // Copied unswapped: the new header looks like one received from the offender, and icmp_reflect
    // does the swap.
    nip->ip_src = oip->ip_src;
    nip->ip_dst = oip->ip_dst;
    icmp_reflect(m);
    // Not earlier, because oip points into n and is read until the addresses have been copied.
    m_freem(n);
}

// IPL_SOFTNET. The protocol-switch input slot of protocol 1: (m, int hlen, int proto).
void icmp_input(mbuf* m, ...) {
    spl_assert(IPL_SOFTNET);
    va_list ap;
    va_start(ap, m);
    const int hlen = va_arg(ap, int);
    const int proto = va_arg(ap, int);
    va_end(ap);

    auto* ip = mtod<ip_header>(m);
    const int icmplen = ip->ip_len - hlen;
    if (icmplen < ICMP_MINLEN) {
        ++icmpstat.icps_tooshort;
        m_freem(m);
        return;
    }
    // Asks for no more than the message holds, since m_pullup fails when the chain is shorter than
    // the request.
    int i = hlen + (icmplen < ICMP_ADVLENMIN ? icmplen : ICMP_ADVLENMIN);
    // m_pullup frees the chain when it fails, so there is nothing left to free here.
    if (m->m_len < i && (m = m_pullup(m, i)) == nullptr) {
        ++icmpstat.icps_tooshort;
        return;
    }
    // The checksum covers the ICMP message without the IP header, so the header is hidden for the
    // computation and uncovered again afterwards.
    m->m_data += hlen;
    m->m_len -= hlen;
    const uint16_t sum = in_cksum(m, static_cast<uint32_t>(icmplen));
    m->m_data -= hlen;
    m->m_len += hlen;
    if (sum != 0) {
        ++icmpstat.icps_checksum;
        m_freem(m);
        return;
    }
    // m_pullup may have moved the data, so the pointer taken at the top can be stale.
    ip = mtod<ip_header>(m);
    auto* icp = reinterpret_cast<icmp*>(m->m_data + hlen);
    const int type = icp->icmp_type;
    // Types beyond the table go to raw sockets before icps_inhist is indexed.
    if (type > ICMP_MAXTYPE) {
        deliver_raw(m, hlen, proto);
        return;
    }
    ++icmpstat.icps_inhist[type];
    int code = icp->icmp_code;

    switch (type) {
    case ICMP_UNREACH:
    case ICMP_SOURCEQUENCH:
    case ICMP_TIMXCEED:
    case ICMP_PARAMPROB: {
        const int event = error_event(type, code);
        if (event < 0) {
            ++icmpstat.icps_badcode;
            break;
        }
        // The quoted header is read only once the message is known to hold one.
        const int qhlen = icmplen < ICMP_ADVLENMIN ? 0 : ip_hlen(icmp_quoted_ip(icp));
        // Wants the 8-byte ICMP header, the quoted IP header and 8 bytes of its data: 36 bytes for
        // a plain 20-byte header, 76 for one with full options. A shorter message is dropped here
        // and does not reach raw sockets.
        if (icmplen < ICMP_ADVLENMIN || icmplen < ICMP_MINLEN + qhlen + 8 ||
            qhlen < static_cast<int>(sizeof(ip_header))) {
            ++icmpstat.icps_badlen;
            m_freem(m);
            return;
        }
        // The transports read the quoted ports: the quoted header and 8 bytes after it are
        // made contiguous first.
        i = hlen + ICMP_MINLEN + qhlen + 8;
        if (m->m_len < i && (m = m_pullup(m, i)) == nullptr) {
            ++icmpstat.icps_tooshort;
            return;
        }
        // Both pointers are taken again after the second possible m_pullup.
        ip = mtod<ip_header>(m);
        icp = reinterpret_cast<icmp*>(m->m_data + hlen);
        ip_header* qip = icmp_quoted_ip(icp);
        if (IN_MULTICAST(ntohl(qip->ip_dst.s_addr))) {
            ++icmpstat.icps_badcode;
            break;
        }
        // The transports expect host order, and icmp_mtudisc later reads this field as a plain
        // number.
        qip->ip_len = ntohs(qip->ip_len);
        // Set before the call because icmp_mtudisc, when a transport calls it, takes the
        // destination from icmpsrc and not from an argument.
        icmpsrc.sin_addr = qip->ip_dst;
        if (auto ctlinput = inetsw[ip_protox[qip->ip_p]].pr_ctlinput)
            ctlinput(event, sintosa(&icmpsrc), qip);
        break;
    }
    case ICMP_REDIRECT: {
        if (code > 3) {
            ++icmpstat.icps_badcode;
            break;
        }
        // With redirects turned off the message ends here, without a copy to raw sockets.
        if (icmp_rediraccept == 0) {
            m_freem(m);
            return;
        }
        const int qhlen = icmplen < ICMP_ADVLENMIN ? 0 : ip_hlen(icmp_quoted_ip(icp));
        if (icmplen < ICMP_ADVLENMIN || icmplen < ICMP_MINLEN + qhlen + 8 ||
            qhlen < static_cast<int>(sizeof(ip_header))) {
            ++icmpstat.icps_badlen;
            break;
        }
        ip_header* qip = icmp_quoted_ip(icp);
        // icmpgw is the router that sent the redirect, icmpdst the gateway it recommends and
        // icmpsrc the destination concerned. rtredirect needs the sender to check that it is the
        // gateway now in use.
        icmpgw.sin_addr = ip->ip_src;
        icmpdst.sin_addr = icp->icmp_hun.ih_gwaddr;
        icmpsrc.sin_addr = qip->ip_dst;
        rtentry* rt = nullptr;
        if (rtredirect(sintosa(&icmpsrc), sintosa(&icmpdst), nullptr, RTF_GATEWAY | RTF_HOST,
                       sintosa(&icmpgw), &rt) != 0)
            rt = nullptr;
        if (rt != nullptr && icmp_redirtimeout != 0 && icmp_redirect_timeout_q != nullptr) {
            const int error = rt_timer_add(rt, icmp_redirect_timeout, icmp_redirect_timeout_q);
            // The new route stays in use without a timer if registration fails; the log entry is
            // the only trace.
            if (error != 0)
                log(LOG_ERR, "ICMP:  redirect failed to register timeout for route to %x, code %d\n",
                    ntohl(icmpsrc.sin_addr.s_addr), error);
        }
        if (rt != nullptr) rtfree(rt);
        // Sent to every protocol, even when rtredirect refused the change.
        pfctlinput(PRC_REDIRECT_HOST, sintosa(&icmpsrc));
        break;
    }
    case ICMP_ECHO:
        // The request becomes the reply in place; the checksum is now wrong until icmp_send
        // computes it again.
        icp->icmp_type = ICMP_ECHOREPLY;
        goto reflect;
    case ICMP_TSTAMP:
        if (icmplen < ICMP_TSLEN) {
            ++icmpstat.icps_badlen;
            break;
        }
        icp->icmp_type = ICMP_TSTAMPREPLY;
        // Word 0 keeps the sender's originate time; receive and transmit times are both set to
        // now.
        icmp_words(icp)[1] = iptime();
        icmp_words(icp)[2] = icmp_words(icp)[1];
        goto reflect;
    case ICMP_MASKREQ: {
        if (icmp_maskrepl == 0) break;
        if (icmplen < ICMP_MASKLEN) {
            ++icmpstat.icps_badlen;
            break;
        }
        const uint32_t d = ip->ip_dst.s_addr;
        // A request sent to a broadcast or zero address names no address of ours, so the
        // requester's own address selects the interface address.
        icmpdst.sin_addr = d == INADDR_BROADCAST || d == INADDR_ANY ? ip->ip_src : ip->ip_dst;
        ifnet* rcvif = m->m_pkthdr.rcvif;
        ifaddr* ifa = rcvif != nullptr ? ifaof_ifpforaddr(sintosa(&icmpdst), rcvif) : nullptr;
        if (ifa == nullptr) break;
        in_ifaddr* ia = ifatoia(ifa);
        icp->icmp_type = ICMP_MASKREPLY;
        icmp_words(icp)[0] = ia->ia_sockmask.sin_addr.s_addr;
        // The requester does not know its address yet. icmp_reflect makes the source the new
        // destination, so the interface's broadcast or peer address is put there for the reply to
        // go to.
        if (ip->ip_src.s_addr == INADDR_ANY) {
            if (if_flags_of(rcvif) & (IFF_BROADCAST | IFF_POINTOPOINT))
                ip->ip_src = ia->ia_dstaddr.sin_addr;
        }
        goto reflect;
    }
    // Replies and other types need no action here; raw sockets receive them below.
    default:
        break;
    }
    deliver_raw(m, hlen, proto);
    return;

reflect:
    ++icmpstat.icps_reflect;
    ++icmpstat.icps_outhist[icp->icmp_type];
    icmp_reflect(m);
}

// IPL_SOFTNET. m holds a whole datagram in host order whose ICMP message is ready but for its
// checksum; it goes back to where the datagram came from.
void icmp_reflect(mbuf* m) {
    spl_assert(IPL_SOFTNET);
    auto* ip = mtod<ip_header>(m);
    if (!in_canforward(ip->ip_src) && (ntohl(ip->ip_src.s_addr) >> IN_CLASSA_NSHIFT) != IN_LOOPBACKNET) {
        m_freem(m);
        return;
    }
    // Saved because the next line overwrites it, and the choice of source address depends on it.
    const in_addr t = ip->ip_dst;
    ip->ip_dst = ip->ip_src;
    in_ifaddr* ia = reflect_source(m, t, ip->ip_dst);
    if (ia == nullptr) {
        m_freem(m);
        return;
    }
    ip->ip_src = ia->ia_addr.sin_addr;
    // A fresh count for the way back; what remained of the request's own TTL might not be enough.
    ip->ip_ttl = MAXTTL;

    mbuf* opts = nullptr;
    if (ip_hlen(ip) > static_cast<int>(sizeof(ip_header))) {
        // Must come before ip_stripoptions, which removes the options this reads. If no mbuf is
        // available, the reply goes out without options.
        opts = reflect_options(ip);
        ip_stripoptions(m);
    }
    // The request may have arrived as a link-level broadcast, and the same mbuf now carries a
    // unicast reply.
    m->m_flags &= static_cast<uint16_t>(~(M_BCAST | M_MCAST));
    icmp_send(m, opts);
    // The options stay owned by this function; icmp_send only lends them to ip_output.
    if (opts != nullptr) m_free(opts);
}

// IPL_SOFTNET.
void icmp_send(mbuf* m, mbuf* opts) {
    auto* ip = mtod<ip_header>(m);
    const int hlen = ip_hlen(ip);
    m->m_data += hlen;
    m->m_len -= hlen;
    auto* icp = mtod<icmp>(m);
    // The field is part of the data summed, so it has to be zero first.
    icp->icmp_cksum = 0;
    icp->icmp_cksum = in_cksum(m, static_cast<uint32_t>(ip->ip_len - hlen));
    m->m_data -= hlen;
    m->m_len += hlen;
    (void)ip_output(m, opts, static_cast<route*>(nullptr), 0, static_cast<ip_moptions*>(nullptr));
}

// IPL_SOFTNET. icmpsrc holds the quoted destination.
void icmp_mtudisc(icmp* icp, in_addr faddr) {
    rtentry* rt = rtalloc1(sintosa(&icmpsrc), 1);
    if (rt == nullptr) return;
    // The MTU belongs to one destination. Storing it in a network route would lower it for every
    // host behind that route, so a host route through the same gateway is added.
    if (!(rt->rt_flags & RTF_HOST)) {
        rtentry* nrt = nullptr;
        if (rtrequest_addrs(RTM_ADD_REQ, sintosa(&icmpsrc), rt->rt_gateway, nullptr,
                            RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC, &nrt) != 0 || nrt == nullptr) {
            rtfree(rt);
            return;
        }
        // The new route starts with the old one's metrics, including its MTU and its lock bits.
        nrt->rt_rmx = rt->rt_rmx;
        rtfree(rt);
        rt = nrt;
    }
    // An MTU is recorded only if a timer will expire it; otherwise a lowered value could stay
    // after the path has improved.
    if (ip_mtudisc_timeout_q == nullptr || rt_timer_add(rt, icmp_mtudisc_timeout, ip_mtudisc_timeout_q) != 0) {
        rtfree(rt);
        return;
    }

    int mtu = ntohs(icp->icmp_hun.ih_pmtu.ipm_nextmtu);
    const int rtmtu = static_cast<int>(rt->rt_rmx.rmx_mtu);
    if (mtu == 0) {
        const ip_header* qip = icmp_quoted_ip(icp);
        // The router gave no MTU, so it is estimated from the length of the datagram that did not
        // fit.
        mtu = qip->ip_len;
        // Some old routers quote a length they already took the header from.
        if (rtmtu != 0 && mtu > rtmtu) mtu -= ip_hlen(qip);
        if (mtu == 0) mtu = rtmtu != 0 ? rtmtu : static_cast<int>(rt->rt_ifp->if_data.ifi_mtu);
        // Takes the first plateau strictly below the length: 1500 gives 1492, and 1492 itself
        // gives 1006, so repeated errors keep stepping down.
        for (int i = 0; i < n_plateaus; ++i)
            if (mtu > mtu_plateaus[i]) {
                mtu = mtu_plateaus[i];
                break;
            }
    }
    if (!(rt->rt_rmx.rmx_locks & RTV_MTU)) {
        // An implausible value is not stored; instead the MTU is locked, and later reports leave
        // it alone. An estimate from a 200-byte datagram, for example, is 68 and ends here.
        if (mtu < 296 || mtu > static_cast<int>(rt->rt_ifp->if_data.ifi_mtu)) {
            rt->rt_rmx.rmx_locks |= RTV_MTU;
        } else if (rtmtu > mtu || rtmtu == 0) {
            rt->rt_rmx.rmx_mtu = static_cast<uint32_t>(mtu);
            ++icmpstat.icps_pmtuchg;
        }
    }
    rtfree(rt);
    // Runs even if the MTU did not change, and after the route reference has been dropped.
    for (mtudisc_callback* c = mtudisc_callbacks; c != nullptr; c = c->next) c->func(faddr);
}

// Registering the same function twice has no further effect, so it is called once per event.
// Entries stay for good, and running out of memory panics.
void icmp_mtudisc_callback_register(void (*func)(in_addr)) {
    for (mtudisc_callback* c = mtudisc_callbacks; c != nullptr; c = c->next)
        if (c->func == func) return;
    auto* c = static_cast<mtudisc_callback*>(malloc(sizeof(mtudisc_callback), M_PCB, M_NOWAIT));
    if (c == nullptr) panic("icmp_mtudisc_callback_register");
    c->func = func;
    c->next = mtudisc_callbacks;
    mtudisc_callbacks = c;
}

void icmp_mtudisc_timeout(rtentry* rt, rttimer*) {
    if (rt == nullptr) panic("icmp_mtudisc_timeout:  bad route to timeout");
    // Both flags are needed: such a route was made by a redirect or by icmp_mtudisc, not
    // configured. Any other route is kept, and its MTU goes back to 0, or unknown, unless locked.
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST))
        delete_route(rt);
    else if (!(rt->rt_rmx.rmx_locks & RTV_MTU))
        rt->rt_rmx.rmx_mtu = 0;
}

void icmp_redirect_timeout(rtentry* rt, rttimer*) {
    if (rt == nullptr) panic("icmp_redirect_timeout:  bad route to timeout");
    // Any route lacking either flag is left as it is.
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST)) delete_route(rt);
}

// Returns 1 when the report must be suppressed. The arguments are ignored, so the limit covers all
// errors together.
int icmp_ratelimit(const in_addr*, int, int) {
    return pps_rate_check(&icmp_errppslim_last, &icmp_errpps_count, icmp_errppslimit) ? 0 : 1;
}

int icmp_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    if (namelen != 1) return ENOTDIR;
    switch (name[0]) {
    case ICMPCTL_MASKREPL: return sysctl_int(oldp, oldlenp, newp, newlen, &icmp_maskrepl);
    case ICMPCTL_RETURNDATABYTES: return sysctl_int(oldp, oldlenp, newp, newlen, &icmp_returndatabytes);
    case ICMPCTL_ERRPPSLIMIT: return sysctl_int(oldp, oldlenp, newp, newlen, &icmp_errppslimit);
    case ICMPCTL_REDIRACCEPT: return sysctl_int(oldp, oldlenp, newp, newlen, &icmp_rediraccept);
    case ICMPCTL_REDIRTIMEOUT: {
        // The new value goes into a copy, so that a refused one leaves the setting untouched.
        int v = icmp_redirtimeout;
        const int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
        if (error != 0 || newp == nullptr) return error;
        // A negative lifetime has no meaning for a route timer.
        if (v < 0) return EINVAL;
        icmp_redirtimeout = v;
        // Keeps the queue in step with the setting: going from 600 to 0 destroys it, 600 to 300
        // changes its lifetime, and 0 to 300 creates a new one.
        if (icmp_redirect_timeout_q != nullptr) {
            if (v == 0) {
                rt_timer_queue_destroy(icmp_redirect_timeout_q, 1);
                icmp_redirect_timeout_q = nullptr;
            } else {
                rt_timer_queue_change(icmp_redirect_timeout_q, static_cast<uint32_t>(v));
            }
        } else if (v > 0) {
            icmp_redirect_timeout_q = rt_timer_queue_create(static_cast<uint32_t>(v));
        }
        return 0;
    }
    default: return ENOPROTOOPT;
    }
}

// Gives the next plateau above mtu for a negative dir, otherwise the next below, or 0 when there
// is none. From 1500 these are 2002 and 1492; from 1492 they are 2002 and 1006.
int ip_next_mtu(int mtu, int dir) {
    int i = 0;
    while (i < n_plateaus - 1 && mtu < mtu_plateaus[i]) ++i;
    if (dir < 0) return i == 0 ? 0 : mtu_plateaus[i - 1];
    // Also keeps the i + 1 below inside the table, since the 0 is its last entry.
    if (mtu_plateaus[i] == 0) return 0;
    if (mtu > mtu_plateaus[i]) return mtu_plateaus[i];
    return mtu_plateaus[i + 1];
}

uint32_t iptime() {
    // Milliseconds since midnight UTC: 01:00:00.250 gives 3600250. The remainder is taken before
    // multiplying, so the result stays below 86400000 and fits in 32 bits.
    const uint32_t t = static_cast<uint32_t>(time_of_day.tv_sec % 86400) * 1000 +
                       static_cast<uint32_t>(time_of_day.tv_usec / 1000);
    return htonl(t);
}
