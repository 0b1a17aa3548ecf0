// IP input, reassembly and forwarding (see inet/ip_var.h for the rules and the byte order).
#include "inet/ip_var.h"

#include "arch/i386/intr.h"
#include "core/hashinit.h"
#include "core/cred.h"
#include "core/sysctl.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/time.h"
#include "arch/i386/clock.h"
#include "arch/i386/softintr.h"
#include "inet/in_cksum.h"
#include "inet/in_pcb.h"
#include "inet/in_var.h"
#include "inet/ip_icmp.h"
#include "net/socketvar.h"

// Takes received IPv4 datagrams from ipintrq and hands them to a transport, forwards them or drops
// them. ipintr feeds ip_input, which validates the header, converts its fields to host order, runs
// the options, decides whether the destination is local and has ip_reass collect fragments before
// delivery through ip_protox. ip_forward sends others on through the cached ipforward_rt and
// reports failures by ICMP. Input, the slow timer and the drain share the reassembly list under
// ipq_locked, and ip_init must run before them. ip_sysctl reads and changes the tunables.
int ip_forwarding = 0;
int ip_sendredirects = 1;
int ip_defttl = 64;
int ip_forwsrcrt = 1;
int ip_directedbcast = 0;
int ip_allowsrcrt = 1;
int ip_subnetsarelocal = 1;
int ip_mtudisc = 0;
int ip_anonportmin = 49152;
int ip_anonportmax = 65535;
int ip_mtudisc_timeout = 600;
int ip_hostzerobroadcast = 1;
int ip_lowportmin = 600;
int ip_lowportmax = 1023;
// Caps the datagrams under reassembly, not the single fragments. Zero makes ip_reass refuse to
// open a new one, and a negative value switches the cap off.
int ip_maxfragpackets = 200;
// Null while ip_mtudisc is 0, so it has to be tested before use.
rttimer_queue* ip_mtudisc_timeout_q;

ifqueue ipintrq;
ip_stats ipstat;
uint16_t ip_id;
// Maps the protocol byte of a header to an index into inetsw. With 256 entries no value of the
// byte can run past the end.
uint8_t ip_protox[256];
// One-entry route cache shared by ip_forward and ip_rtaddr. It holds a reference on ro_rt, which
// must be released before ro_dst changes to another address.
route ipforward_rt;
ipq_head ipq_list;
int ipq_locked;
int ip_nfragpackets;
pool ipqe_pool;

void ip_init() {
    pool_init(&ipqe_pool, sizeof(ipqe), 0, 0, 0, "ipqepl", nullptr);
    // Protocols without an entry of their own go to raw IP.
    const protosw* raw = pffindproto(AF_INET, IPPROTO_RAW, SOCK_RAW);
    if (raw == nullptr) panic("ip_init");
    const auto fallback = static_cast<uint8_t>(raw - inetsw);
    // The fallback goes in first, then the loop below overwrites the entries of known protocols.
    // Where two switch entries have the same protocol number, the later one wins.
    for (uint8_t& x : ip_protox) x = fallback;
    for (const protosw* pr = inetdomain.dom_protosw; pr < inetdomain.dom_protoswNPROTOSW; ++pr)
        if (pr->pr_protocol != IPPROTO_IP && pr->pr_protocol != IPPROTO_RAW && pr->pr_protocol < 256)
            ip_protox[pr->pr_protocol] = static_cast<uint8_t>(pr - inetsw);
    ipq_list.init();
    ip_id = static_cast<uint16_t>(time_of_day.tv_sec & 0xffff);
    ipintrq.ifq_maxlen = ipqmaxlen;
    in_ifaddr_list.init();
    in_ifaddr_hash = static_cast<in_ifaddr_chain*>(
        hashinit(IN_IFADDR_HASH_SIZE, HASH_LIST, M_IFADDR, 0, &in_ifaddr_hash_mask));
    if (ip_mtudisc != 0) ip_mtudisc_timeout_q = rt_timer_queue_create(static_cast<uint32_t>(ip_mtudisc_timeout));
}

const int inetctlerrmap[21] = {
    0, 0, 0, 0, 0, EMSGSIZE, EHOSTDOWN, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH,
    ECONNREFUSED, ECONNREFUSED, EMSGSIZE, EHOSTUNREACH, 0, 0, 0, 0, 0, 0, ENOPROTOOPT,
};

namespace {

bool in_loopback_net(uint32_t a) { return (ntohl(a) >> IN_CLASSA_NSHIFT) == IN_LOOPBACKNET; }

ipqe* ipqe_get() {
    spl_guard s(IPL_VM);
    return static_cast<ipqe*>(pool_get(&ipqe_pool, PR_NOWAIT));
}
void ipqe_put(ipqe* e) {
    spl_guard s(IPL_VM);
    pool_put(&ipqe_pool, e);
}
// Frees the data and the queue entry together. e must not be on a reassembly queue, because it is
// not unlinked here.
void drop_fragment(ipqe* e) {
    ++ipstat.ips_fragdropped;
    m_freem(e->ipqe_m);
    ipqe_put(e);
}

// Whether a datagram for dst that arrived on ifp is for this host; *downp is set when the
// address is ours on an interface that is down.
bool ours(in_addr dst, ifnet* ifp, bool* downp) {
    // One address can sit on several interfaces, so the walk goes on past a down one: an up
    // interface with the same address still makes the datagram ours.
    if (in_ifaddr_hash != nullptr)
        for (in_ifaddr* ia = IN_IFADDR_HASH(dst.s_addr)->first; ia != nullptr; ia = in_ifaddr_chain::next(ia)) {
            if (ia->ia_addr.sin_addr.s_addr != dst.s_addr) continue;
            if (if_flags_of(ia->ia_ifa.ifa_ifp) & IFF_UP) return true;
            *downp = true;
        }
    // Broadcast forms are matched only against the interface the datagram came in on. The old form
    // with all host bits zero is accepted for subnet and net, and an interface whose own address
    // is still zero takes whatever arrives on it.
    if (ifp != nullptr && (if_flags_of(ifp) & IFF_BROADCAST)) {
        for (ifaddr* ifa = ifp->if_addrlist.first; ifa != nullptr; ifa = ifaddr_list::next(ifa)) {
            if (ifa->ifa_addr->sa_family != AF_INET) continue;
            in_ifaddr* ia = ifatoia(ifa);
            if (dst.s_addr == ia->ia_dstaddr.sin_addr.s_addr || dst.s_addr == ia->ia_netbroadcast.s_addr ||
                dst.s_addr == ia->ia_subnet || dst.s_addr == ia->ia_net ||
                ia->ia_addr.sin_addr.s_addr == INADDR_ANY)
                return true;
        }
    }
    return false;
}
}  // namespace

// Test and set happen under one raised level, so no interrupt at or below it comes between them.
// After true the caller owns the list and must call ipq_unlock on every way out; after false it
// must leave the list alone, as nothing here waits.
bool ipq_lock_try() {
    spl_guard s(IPL_VM);
    if (ipq_locked) return false;
    ipq_locked = 1;
    return true;
}

void ipq_unlock() {
    spl_guard s(IPL_VM);
    ipq_locked = 0;
}

void ipintr() {
    for (;;) {
        // Only the dequeue runs at IPL_NET, which keeps network interrupts from changing the queue
        // during it. The level drops again before the long work in ip_input.
        uint32_t s = spl_raise(IPL_NET);
        mbuf* m = IF_DEQUEUE(&ipintrq);
        spl_restore(s);
        if (m == nullptr) return;
        ip_input(m);
    }
}

// IPL_SOFTNET: the IP soft interrupt, or a caller at that level.
void ip_input(mbuf* m) {
    spl_assert(IPL_SOFTNET);
    if (in_ifaddr_list.empty()) {
        m_freem(m);
        return;
    }
    ++ipstat.ips_total;
    // m_pullup frees the chain when it fails, so the error path only counts. On success the fixed
    // header is contiguous, possibly in a different mbuf.
    if (m->m_len < static_cast<int>(sizeof(ip_header)) && (m = m_pullup(m, sizeof(ip_header))) == nullptr) {
        ++ipstat.ips_toosmall;
        return;
    }
    auto* ip = mtod<ip_header>(m);
    if (ip_version(ip) != IPVERSION) {
        ++ipstat.ips_badvers;
        m_freem(m);
        return;
    }
    const int hlen = ip_hlen(ip);
    if (hlen < static_cast<int>(sizeof(ip_header))) {
        ++ipstat.ips_badhlen;
        m_freem(m);
        return;
    }
    // The options must be contiguous too, since ip_dooptions walks them by pointer. The pullup can
    // move the header, so ip is taken again.
    if (hlen > m->m_len) {
        if ((m = m_pullup(m, hlen)) == nullptr) {
            ++ipstat.ips_badhlen;
            return;
        }
        ip = mtod<ip_header>(m);
    }
    ifnet* rcvif = m->m_pkthdr.rcvif;
    const bool on_loop = rcvif != nullptr && (if_flags_of(rcvif) & IFF_LOOPBACK);
    if (IN_MULTICAST(ntohl(ip->ip_src.s_addr)) ||
        (!on_loop && (in_loopback_net(ip->ip_src.s_addr) || in_loopback_net(ip->ip_dst.s_addr)))) {
        ++ipstat.ips_badaddr;
        m_freem(m);
        return;
    }
    const uint32_t rx = rcvif != nullptr ? rcvif->if_csum_flags_rx : 0;
    // The hardware's verdict counts only when the interface has receive checksumming on. Both
    // flags mean checked and bad, M_CSUM_IPv4 alone means checked and good, and other cases are
    // summed in software. This must precede the byte swaps below, which change the summed bytes.
    const uint32_t sum_flags = m->m_pkthdr.csum_flags & ((rx & M_CSUM_IPv4) | M_CSUM_IPv4_BAD);
    if (sum_flags == (M_CSUM_IPv4 | M_CSUM_IPv4_BAD) ||
        (sum_flags != M_CSUM_IPv4 && in_cksum(m, static_cast<uint32_t>(hlen)) != 0)) {
        ++ipstat.ips_badsum;
        m_freem(m);
        return;
    }
    const int len = ntohs(ip->ip_len);
    if (len < hlen) {
        ++ipstat.ips_badlen;
        m_freem(m);
        return;
    }
    if (m->m_pkthdr.len < len) {
        ++ipstat.ips_tooshort;
        m_freem(m);
        return;
    }
    // Link padding makes this normal: a 40-byte datagram in a 46-byte Ethernet payload loses 6
    // bytes. When the first mbuf holds everything, setting the lengths is enough; otherwise m_adj
    // with the negative count 40 - 46 = -6 trims the tail of the chain.
    if (m->m_pkthdr.len > len) {
        if (m->m_len == m->m_pkthdr.len) {
            m->m_len = len;
            m->m_pkthdr.len = len;
        } else {
            m_adj(m, len - m->m_pkthdr.len);
        }
    }
    ip->ip_len = static_cast<uint16_t>(len);
    ip->ip_off = ntohs(ip->ip_off);
    // Forgets the source route of the previous datagram. A nonzero return from ip_dooptions means
    // that m is already consumed.
    ip_nhops = 0;
    if (hlen > static_cast<int>(sizeof(ip_header)) && ip_dooptions(m) != 0) return;

    bool down = false;
    if (!ours(ip->ip_dst, rcvif, &down)) {
        const uint32_t d = ntohl(ip->ip_dst.s_addr);
        // Multicast stays only if the receiving interface has joined the group. The limited
        // broadcast and the zero address fall through as local.
        if (IN_MULTICAST(d)) {
            if (in_lookup_multi(ip->ip_dst.s_addr, rcvif) == nullptr) {
                ++ipstat.ips_cantforward;
                m_freem(m);
                return;
            }
        } else if (d != INADDR_BROADCAST && d != INADDR_ANY) {
            if (!ip_forwarding) {
                ++ipstat.ips_cantforward;
                m_freem(m);
            } else if (down) {
                icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_HOST, 0, nullptr);
                ++ipstat.ips_cantforward;
            } else {
                ip_forward(m, 0);
            }
            return;
        }
    }

    // The don't-fragment bit is not in the mask, so a whole datagram with that bit set skips this
    // block.
    if (ip->ip_off & (IP_MF | IP_OFFMASK)) {
        if (!ipq_lock_try()) {
            // Only a drain running under this very input can hold the list; the fragment is
            // given up rather than the list walked twice.
            ++ipstat.ips_fragdropped;
            m_freem(m);
            return;
        }
        ipq* fp = nullptr;
        for (ipq* q = ipq_list.first; q != nullptr; q = ipq_head::next(q))
            if (ip->ip_id == q->ipq_id && ip->ip_src.s_addr == q->ipq_src.s_addr &&
                ip->ip_dst.s_addr == q->ipq_dst.s_addr && ip->ip_p == q->ipq_p) {
                fp = q;
                break;
            }
        // From here ip_len counts payload only, as the offset sums in ip_reass need; the header is
        // added back after reassembly. Offsets come in units of 8 bytes, so a fragment with more
        // to follow must carry a nonzero multiple of 8.
        ip->ip_len = static_cast<uint16_t>(ip->ip_len - hlen);
        const bool mff = (ip->ip_off & IP_MF) != 0;
        if (mff && (ip->ip_len == 0 || (ip->ip_len & 0x7) != 0)) {
            ++ipstat.ips_badfrags;
            ipq_unlock();
            m_freem(m);
            return;
        }
        // Becomes a byte offset without the flags, which is why mff is read first: 185 turns into
        // 1480. The largest field value, 8191, gives 65528 and still fits 16 bits.
        ip->ip_off = static_cast<uint16_t>((ip->ip_off & IP_OFFMASK) << 3);
        ++ipstat.ips_fragments;
        if (ip->ip_off + ip->ip_len > IP_MAXPACKET) {
            // Data beyond the largest datagram could never be reassembled, and trimming it
            // against its neighbours would carry offsets past 16 bits.
            ++ipstat.ips_badfrags;
            ipq_unlock();
            m_freem(m);
            return;
        }
        ipqe* e = ipqe_get();
        if (e == nullptr) {
            ++ipstat.ips_rcvmemdrop;
            ipq_unlock();
            m_freem(m);
            return;
        }
        e->ipqe_mff = mff;
        e->ipqe_m = m;
        e->ipqe_ip = ip;
        // ip_reass takes over e and m. Null means the data was queued or freed, which leaves only
        // the list to release.
        m = ip_reass(e, fp);
        if (m == nullptr) {
            ipq_unlock();
            return;
        }
        ++ipstat.ips_reassembled;
        ip = mtod<ip_header>(m);
        ip->ip_len = static_cast<uint16_t>(ip->ip_len + ip_hlen(ip));
        ipq_unlock();
    }

    // Counted before the lookup, so a datagram without an input routine appears in both
    // ips_delivered and ips_noproto.
    ++ipstat.ips_delivered;
    const protosw* pr = &inetsw[ip_protox[ip->ip_p]];
    if (pr->pr_input == nullptr) {
        ++ipstat.ips_noproto;
        m_freem(m);
        return;
    }
    pr->pr_input(m, ip_hlen(ip), static_cast<int>(ip->ip_p));
}

// IPL_SOFTNET, with the reassembly list held.
mbuf* ip_reass(ipqe* e, ipq* fp) {
    spl_assert(IPL_SOFTNET);
    debug_assert(ipq_locked);
    mbuf* m = e->ipqe_m;
    ip_header* ip = e->ipqe_ip;
    const int hlen = ip_hlen(ip);
    // Hides the header so that m_cat later joins payloads only. ip still points at it in front of
    // m_data, and its length and offset serve as the fragment's bookkeeping.
    m->m_data += hlen;
    m->m_len -= hlen;

    // Whichever fragment arrives first opens the record, not necessarily the one at offset 0.
    // ipq_ttl counts rounds of ip_slowtimo.
    if (fp == nullptr) {
        if (ip_maxfragpackets >= 0 && ip_nfragpackets >= ip_maxfragpackets) {
            drop_fragment(e);
            return nullptr;
        }
        fp = static_cast<ipq*>(malloc(sizeof(ipq), M_FRAGTBL, M_NOWAIT | M_CANFAIL));
        if (fp == nullptr) {
            drop_fragment(e);
            return nullptr;
        }
        ++ip_nfragpackets;
        ipq_list.insert_head(fp);
        fp->ipq_ttl = IPFRAGTTL;
        fp->ipq_p = ip->ip_p;
        fp->ipq_id = ip->ip_id;
        fp->ipq_fragq.init();
        fp->ipq_src = ip->ip_src;
        fp->ipq_dst = ip->ip_dst;
    }

    // Afterwards p is the last fragment starting at or before the new one and q the first starting
    // after it. The checks below rest on this order by offset.
    ipqe* p = nullptr;
    ipqe* q = fp->ipq_fragq.first;
    for (; q != nullptr; p = q, q = ipqe_list::next(q))
        if (q->ipqe_ip->ip_off > ip->ip_off) break;

    if (p != nullptr) {
        // Overlap with the predecessor comes off the front of the new fragment. If p covers 0 to
        // 1480 and the new one has offset 1000 and length 1000, i is 480, which leaves offset 1480
        // and length 520.
        const int i = p->ipqe_ip->ip_off + p->ipqe_ip->ip_len - ip->ip_off;
        if (i > 0) {
            if (i >= ip->ip_len) {
                drop_fragment(e);
                return nullptr;
            }
            m_adj(m, i);
            ip->ip_off = static_cast<uint16_t>(ip->ip_off + i);
            ip->ip_len = static_cast<uint16_t>(ip->ip_len - i);
        }
    }
    // The new data wins over what follows it.
    while (q != nullptr && q->ipqe_ip->ip_off < ip->ip_off + ip->ip_len) {
        // Here the queued data gives way. A new end at 2000 against a fragment at 1480 of length
        // 1480 gives i = 520, leaving it offset 2000 and length 960. One covered in full is
        // unlinked and freed.
        const int i = ip->ip_off + ip->ip_len - q->ipqe_ip->ip_off;
        if (i < q->ipqe_ip->ip_len) {
            q->ipqe_ip->ip_len = static_cast<uint16_t>(q->ipqe_ip->ip_len - i);
            q->ipqe_ip->ip_off = static_cast<uint16_t>(q->ipqe_ip->ip_off + i);
            m_adj(q->ipqe_m, i);
            break;
        }
        ipqe* next = ipqe_list::next(q);
        fp->ipq_fragq.remove(q);
        m_freem(q->ipqe_m);
        ipqe_put(q);
        q = next;
    }
    if (p == nullptr) fp->ipq_fragq.insert_head(e);
    else fp->ipq_fragq.insert_after(p, e);

    // Each fragment has to begin where the one before ended, starting from 0; a gap leaves the
    // datagram waiting. e was just inserted, so the list is not empty and p ends as the last
    // fragment. If that one has more to follow, the tail is still missing.
    int next = 0;
    for (q = fp->ipq_fragq.first, p = nullptr; q != nullptr; p = q, q = ipqe_list::next(q)) {
        if (q->ipqe_ip->ip_off != next) return nullptr;
        next += q->ipqe_ip->ip_len;
    }
    if (p->ipqe_mff) return nullptr;

    q = fp->ipq_fragq.first;
    ip = q->ipqe_ip;
    // next is payload only, so the header comes on top: 65528 bytes with a 20-byte header make
    // 65548, above the 65535 limit.
    if (next + ip_hlen(ip) > IP_MAXPACKET) {
        ++ipstat.ips_toolong;
        ip_freef(fp);
        return nullptr;
    }
    // The fragment at offset 0 supplies the head mbuf and the header of the whole datagram. ip
    // points into that mbuf, not into q, so it stays valid once q is back in the pool.
    m = q->ipqe_m;
    fp->ipq_fragq.remove(q);
    ipqe_put(q);
    while ((q = fp->ipq_fragq.first) != nullptr) {
        fp->ipq_fragq.remove(q);
        m_cat(m, q->ipqe_m);
        ipqe_put(q);
    }
    ip->ip_len = static_cast<uint16_t>(next);
    ip->ip_off = 0;
    ip->ip_src = fp->ipq_src;
    ip->ip_dst = fp->ipq_dst;
    ipq_head::remove(fp);
    free(fp, M_FRAGTBL);
    --ip_nfragpackets;
    // Uncovers the header again. The length is read from the first fragment's header, because hlen
    // belongs to the fragment that arrived last and may differ.
    m->m_len += ip_hlen(ip);
    m->m_data -= ip_hlen(ip);
    if (m->m_flags & M_PKTHDR) {
        int plen = 0;
        for (mbuf* t = m; t != nullptr; t = t->m_next) plen += t->m_len;
        m->m_pkthdr.len = plen;
    }
    return m;
}

// The list must be held. fp is gone on return, so a caller walking the list fetches the next
// element beforehand.
void ip_freef(ipq* fp) {
    while (ipqe* q = fp->ipq_fragq.first) {
        fp->ipq_fragq.remove(q);
        m_freem(q->ipqe_m);
        ipqe_put(q);
    }
    ipq_head::remove(fp);
    free(fp, M_FRAGTBL);
    --ip_nfragpackets;
}

void ip_slowtimo() {
    spl_guard s(IPL_SOFTNET);
    if (!ipq_lock_try()) return;            // the drain holds it: the next tick does the round
    for (ipq* fp = ipq_list.first; fp != nullptr;) {
        ipq* next = ipq_head::next(fp);
        if (--fp->ipq_ttl == 0) {
            ++ipstat.ips_fragtimeout;
            ip_freef(fp);
        }
        fp = next;
    }
    // Catches up after the limit was lowered. New records are inserted at the head, so the
    // youngest are given up first.
    while (ip_maxfragpackets >= 0 && ip_nfragpackets > ip_maxfragpackets && ipq_list.first != nullptr) {
        ++ipstat.ips_fragdropped;
        ip_freef(ipq_list.first);
    }
    ipq_unlock();
}

void ip_drain() {
    spl_guard s(IPL_SOFTNET);
    if (!ipq_lock_try()) return;            // input or the timer is in the middle of the list
    while (ipq_list.first != nullptr) {
        // Counts one per datagram, whereas drop_fragment counts one per fragment.
        ++ipstat.ips_fragdropped;
        ip_freef(ipq_list.first);
    }
    ipq_unlock();
}

// IPL_SOFTNET.
void ip_forward(mbuf* m, int srcrt) {
    spl_assert(IPL_SOFTNET);
    auto* ip = mtod<ip_header>(m);
    m->m_pkthdr.csum_flags = 0;
    // A datagram that came as a link-level broadcast or multicast is not forwarded, or each router
    // that heard it could send on its own copy.
    if ((m->m_flags & (M_BCAST | M_MCAST)) || in_canforward(ip->ip_dst) == 0) {
        ++ipstat.ips_cantforward;
        m_freem(m);
        return;
    }
    // Tested before subtracting, as the field is unsigned: 1 is answered with time exceeded, 2
    // goes out as 1.
    if (ip->ip_ttl <= IPTTLDEC) {
        icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, nullptr);
        return;
    }
    ip->ip_ttl = static_cast<uint8_t>(ip->ip_ttl - IPTTLDEC);

    sockaddr_in* sin = satosin(&ipforward_rt.ro_dst);
    rtentry* rt = ipforward_rt.ro_rt;
    if (rt == nullptr || sin->sin_addr.s_addr != ip->ip_dst.s_addr) {
        if (rt != nullptr) {
            rtfree(rt);
            ipforward_rt.ro_rt = nullptr;
        }
        memset(sin, 0, sizeof *sin);
        sin->sin_family = AF_INET;
        sin->sin_len = sizeof *sin;
        sin->sin_addr = ip->ip_dst;
        rtalloc(&ipforward_rt);
        if ((rt = ipforward_rt.ro_rt) == nullptr) {
            icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_HOST, 0, nullptr);
            return;
        }
    }

    // The start of the datagram, kept for an ICMP error about it.
    const int copylen = ip->ip_len < 68 ? ip->ip_len : 68;
    // Must be taken before ip_output consumes m. 68 bytes cover the longest header, 60, plus 8 of
    // payload. A failed copy costs only the ICMP message, not the forwarding.
    mbuf* mcopy = m_copym_ref(m, 0, copylen, M_DONTWAIT);
    if (mcopy != nullptr) mcopy = m_pullup(mcopy, ip_hlen(ip));

    int type = 0, code = 0;
    uint32_t dest = 0;
    // A redirect fits when the datagram leaves by the interface it came in on and the sender is on
    // that subnet, so it can reach the next hop itself. Default routes, routes made or changed by
    // redirects, and source-routed datagrams are excluded.
    if (rt->rt_ifp == m->m_pkthdr.rcvif && !(rt->rt_flags & (RTF_DYNAMIC | RTF_MODIFIED)) &&
        satosin(rt_key(rt))->sin_addr.s_addr != INADDR_ANY && ip_sendredirects && !srcrt &&
        rt->rt_ifa != nullptr && rt->rt_ifa->ifa_addr->sa_family == AF_INET) {
        in_ifaddr* ia = ifatoia(rt->rt_ifa);
        if ((ntohl(ip->ip_src.s_addr) & ntohl(ia->ia_subnetmask)) == ntohl(ia->ia_subnet)) {
            dest = (rt->rt_flags & RTF_GATEWAY) ? satosin(rt->rt_gateway)->sin_addr.s_addr : ip->ip_dst.s_addr;
            type = ICMP_REDIRECT;
            code = ICMP_REDIRECT_HOST;
        }
    }

    int error = ip_output(m, static_cast<mbuf*>(nullptr), &ipforward_rt,
                          IP_FORWARDING | (ip_directedbcast ? IP_ALLOWBROADCAST : 0),
                          static_cast<ip_moptions*>(nullptr));
    // A redirect goes out only if sending worked; otherwise the switch below replaces its type and
    // code with those of the failure.
    if (error != 0) {
        ++ipstat.ips_cantforward;
    } else {
        ++ipstat.ips_forward;
        if (type != 0) {
            ++ipstat.ips_redirectsent;
        } else {
            if (mcopy != nullptr) m_freem(mcopy);
            return;
        }
    }
    if (mcopy == nullptr) return;
    ifnet* destifp = nullptr;
    switch (error) {
    case 0: break;                          // the redirect
    case EMSGSIZE:
        type = ICMP_UNREACH;
        code = ICMP_UNREACH_NEEDFRAG;
        if (ipforward_rt.ro_rt != nullptr) destifp = ipforward_rt.ro_rt->rt_ifp;
        ++ipstat.ips_cantfrag;
        break;
    case ENOBUFS:                           // no source quench
        m_freem(mcopy);
        return;
    default:
        type = ICMP_UNREACH;
        code = ICMP_UNREACH_HOST;
        break;
    }
    icmp_error(mcopy, type, code, dest, destifp);
}

// Chains one control mbuf for each option set on the socket. mp moves on only after a successful
// allocation, so a failed item is left out and the next one takes its place.
void ip_savecontrol(inpcb* inp, mbuf** mp, ip_header* ip, mbuf* m) {
    if (inp->inp_socket->so_options & SO_TIMESTAMP) {
        timeval tv;
        clock_microtime(&tv);
        struct { int32_t sec, usec; } stamp{static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
        *mp = sbcreatecontrol(&stamp, sizeof stamp, SCM_TIMESTAMP, SOL_SOCKET);
        if (*mp != nullptr) mp = &(*mp)->m_next;
    }
    if (inp->inp_flags & INP_RECVDSTADDR) {
        *mp = sbcreatecontrol(&ip->ip_dst, sizeof(in_addr), IP_RECVDSTADDR_CMSG, IPPROTO_IP);
        if (*mp != nullptr) mp = &(*mp)->m_next;
    }
    if (inp->inp_flags & INP_RECVIF) {
        struct {
            uint8_t len, family;
            uint16_t index;
            uint8_t type, nlen, alen, slen;
        } sdl{8, AF_LINK, 0, 0, 0, 0, 0};
        static_assert(sizeof sdl == 8);
        if (m->m_pkthdr.rcvif != nullptr) sdl.index = m->m_pkthdr.rcvif->if_index;
        *mp = sbcreatecontrol(&sdl, sizeof sdl, IP_RECVIF_CMSG, IPPROTO_IP);
    }
}

namespace {
// The integer nodes: a variable and, for the port ranges, the limits a new value must keep
// (within [lo, hi] and on its side of the other end of the range).
struct ip_int_node {
    int number;
    int* var;
    // Read only when other is set, so the 0, 0 of the plain nodes is not a limit.
    int lo, hi;
    int* other;                            // the range's other end, or null
    bool is_min;
};
const ip_int_node ip_int_nodes[] = {
    {IPCTL_FORWARDING, &ip_forwarding, 0, 0, nullptr, false},
    {IPCTL_SENDREDIRECTS, &ip_sendredirects, 0, 0, nullptr, false},
    {IPCTL_DEFTTL, &ip_defttl, 0, 0, nullptr, false},
    {IPCTL_DIRECTEDBCAST, &ip_directedbcast, 0, 0, nullptr, false},
    {IPCTL_ALLOWSRCRT, &ip_allowsrcrt, 0, 0, nullptr, false},
    {IPCTL_SUBNETSARELOCAL, &ip_subnetsarelocal, 0, 0, nullptr, false},
    {IPCTL_ANONPORTMIN, &ip_anonportmin, IPPORT_RESERVED, 65535, &ip_anonportmax, true},
    {IPCTL_ANONPORTMAX, &ip_anonportmax, IPPORT_RESERVED, 65535, &ip_anonportmin, false},
    {IPCTL_HOSTZEROBROADCAST, &ip_hostzerobroadcast, 0, 0, nullptr, false},
    {IPCTL_LOWPORTMIN, &ip_lowportmin, 600, IPPORT_RESERVED - 1, &ip_lowportmax, true},
    {IPCTL_LOWPORTMAX, &ip_lowportmax, 600, IPPORT_RESERVED - 1, &ip_lowportmin, false},
    {IPCTL_MAXFRAGPACKETS, &ip_maxfragpackets, 0, 0, nullptr, false},
};
}  // namespace

int ip_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    if (namelen != 1) return ENOTDIR;
    switch (name[0]) {
    case IPCTL_FORWSRCRT:
        if (securelevel > 0) return sysctl_int_readonly(oldp, oldlenp, newp, ip_forwsrcrt);
        return sysctl_int(oldp, oldlenp, newp, newlen, &ip_forwsrcrt);
    case IPCTL_MTUDISC: {
        // sysctl_int works on a copy, so a failed request leaves ip_mtudisc and the queue
        // untouched. With newp null this is a pure read.
        int v = ip_mtudisc;
        int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
        if (error != 0 || newp == nullptr) return error;
        ip_mtudisc = v;
        if (v != 0 && ip_mtudisc_timeout_q == nullptr) {
            ip_mtudisc_timeout_q = rt_timer_queue_create(static_cast<uint32_t>(ip_mtudisc_timeout));
        } else if (v == 0 && ip_mtudisc_timeout_q != nullptr) {
            rt_timer_queue_destroy(ip_mtudisc_timeout_q, 1);
            ip_mtudisc_timeout_q = nullptr;
        }
        return 0;
    }
    case IPCTL_MTUDISCTIMEOUT: {
        int error = sysctl_int(oldp, oldlenp, newp, newlen, &ip_mtudisc_timeout);
        if (error == 0 && newp != nullptr && ip_mtudisc_timeout_q != nullptr)
            rt_timer_queue_change(ip_mtudisc_timeout_q, static_cast<uint32_t>(ip_mtudisc_timeout));
        return error;
    }
    default: break;
    }
    for (const ip_int_node& n : ip_int_nodes) {
        if (n.number != name[0]) continue;
        int v = *n.var;
        int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
        if (error != 0 || newp == nullptr) return error;
        // The two ends may not meet: with the defaults ip_anonportmin accepts 1024 to 65534, as
        // 65535 equals the other end. To move a range beyond its old place, change the far end
        // first.
        if (n.other != nullptr && (v < n.lo || v > n.hi || (n.is_min ? v >= *n.other : v <= *n.other)))
            return EINVAL;                  // the old value stays
        *n.var = v;
        return 0;
    }
    return EOPNOTSUPP;
}
