// IP output, IP socket options and multicast options (see inet/ip_var.h for the rules and
// the byte order).
//
// Rules:
// - ip_output consumes the datagram on every path; the caller's route cache survives every
//   case, a temporary one is always released.
// - A datagram is fragmented only as a whole: when the interface's send queue cannot take
//   every fragment, none is sent.
#include "inet/ip_var.h"

#include <cstdarg>

#include "arch/i386/intr.h"
#include "core/malloc.h"
#include "inet/in_cksum.h"
#include "inet/in_pcb.h"
#include "inet/in_var.h"
#include "net/if_loop.h"

namespace {
// ip_pcbopts always makes this word; it stays zero unless a source route fills it. Code that wants
// the bare options must skip it, as ip_optlen does.
constexpr int IP_OPT_FIRSTHOP = 4;          // the first-hop word in front of stored options
constexpr int IP_OPT_MAXSTORED = IP_OPT_FIRSTHOP + MAX_IPOPTLEN;   // 44
// Transport checksums that may be left pending on an outgoing packet; in_delayed_cksum fills them
// in when the interface cannot, or when the packet is to be fragmented.
constexpr uint32_t M_CSUM_TRANSPORT = M_CSUM_TCPv4 | M_CSUM_UDPv4;

// Yields null for a null address or one of another family, so callers need a single null test
// before using the result as an IPv4 address.
in_ifaddr* inet_ifa(ifaddr* ifa) {
    return ifa != nullptr && ifa->ifa_addr->sa_family == AF_INET ? ifatoia(ifa) : nullptr;
}

// The value of a socket option: false unless the mbuf holds exactly one T.
template <class T>
bool option_value_of(const mbuf* m, T* out) {
    if (m == nullptr || m->m_len != static_cast<int>(sizeof(T))) return false;
    memcpy(out, mtod(m), sizeof(T));
    return true;
}

// Only the length and the offset word change order. The swap is not idempotent: a second call on a
// little-endian machine undoes the first, so each header must be converted exactly once before it
// leaves.
void hdr_to_net(ip_header* ip) {
    ip->ip_len = htons(ip->ip_len);
    ip->ip_off = htons(ip->ip_off);
}
void hdr_to_host(ip_header* ip) {
    ip->ip_len = ntohs(ip->ip_len);
    ip->ip_off = ntohs(ip->ip_off);
}
// Run this after hdr_to_net, since the sum covers the bytes as they will be sent. The field is
// zeroed first because it lies inside the summed range.
void header_checksum(mbuf* m, ip_header* ip, int hlen) {
    ip->ip_sum = 0;
    ip->ip_sum = in_cksum(m, static_cast<uint32_t>(hlen));
}

// Cuts the datagram m (header in host order, total length above mtu) into fragments linked
// through m_nextpkt, m itself the first. Returns 0 or the error that stopped it; *countp gets
// the number of packets made, the first included.
int fragment(mbuf* m, int hlen, int mtu, int* countp) {
    // Example: a total of 4000 with a 20-byte header and an mtu of 1500 gives len 1480. The loop
    // builds fragments at off 1500 and 2980, with offset fields 185 and 370 and payloads of 1480
    // and 1020, and m keeps the first 1480 bytes, so the count is 3.
    auto* ip = mtod<ip_header>(m);
    // Fragment offsets are carried in units of 8 bytes, so every payload but the last is rounded
    // down to a multiple of 8: an mtu of 576 leaves 556, used as 552.
    int len = (mtu - hlen) & ~7;
    *countp = 1;
    // With no room for even one 8-byte unit, nothing has been built and m is untouched. The caller
    // recognises this case by EMSGSIZE together with a count of 1.
    if (len < 8) return EMSGSIZE;
    // The loop shortens len for the last fragment, so the size that m itself is cut to is saved
    // here.
    const int firstlen = len;
    int error = 0;
    mbuf** mnext = &m->m_nextpkt;
    for (int off = hlen + len; off < ip->ip_len; off += len) {
        mbuf* mh = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (mh == nullptr) {
            error = ENOBUFS;
            ++ipstat.ips_odropped;
            break;
        }
        *mnext = mh;
        // The new packet is linked before it is filled in, so on a later failure the caller still
        // finds it on the chain and frees it.
        mnext = &mh->m_nextpkt;
        ++*countp;
        // Leaves room in front of the IP header for the link-level header.
        mh->m_data += max_linkhdr;
        auto* mhip = mtod<ip_header>(mh);
        *mhip = *ip;
        mh->m_flags = static_cast<uint16_t>(mh->m_flags | (m->m_flags & (M_BCAST | M_MCAST)));
        int mhlen = sizeof(ip_header);
        // Later fragments carry only the options marked for copying, so their header may be
        // shorter than the first one's and needs its own length.
        if (hlen > mhlen) {
            mhlen += ip_optcopy(ip, mhip);
            mhip->ip_vhl = ip_make_vhl(mhlen);
        }
        mh->m_len = mhlen;
        // ip still holds the original header in host order. Adding its own offset makes this right
        // for a datagram that is itself a fragment.
        uint16_t foff = static_cast<uint16_t>(((off - hlen) >> 3) + (ip->ip_off & ~IP_MF));
        // When a fragment is cut again, even its last piece has more data behind it, so the
        // original flag is carried over.
        if (ip->ip_off & IP_MF) foff |= IP_MF;
        // Shortening len also ends the loop, as off then advances to exactly ip_len.
        if (off + len >= ip->ip_len) len = ip->ip_len - off;
        else foff |= IP_MF;
        mhip->ip_off = htons(foff);
        mhip->ip_len = htons(static_cast<uint16_t>(mhlen + len));
        mh->m_next = m_copym_ref(m, off, len, M_DONTWAIT);
        if (mh->m_next == nullptr) {
            error = ENOBUFS;
            ++ipstat.ips_odropped;
            break;
        }
        mh->m_pkthdr.len = mhlen + len;
        mh->m_pkthdr.rcvif = nullptr;
        header_checksum(mh, mhip, mhlen);
        ++ipstat.ips_ofragments;
    }
    // The datagram itself becomes the first fragment.
    m_adj(m, hlen + firstlen - ip->ip_len);
    // m is trimmed and its header converted only now: the loop reads ip_len and ip_off in host
    // order and takes each payload from m. This also runs after an error, leaving a chain the
    // caller can walk and free.
    m->m_pkthdr.len = hlen + firstlen;
    ip->ip_len = htons(static_cast<uint16_t>(m->m_pkthdr.len));
    ip->ip_off = htons(static_cast<uint16_t>(ip->ip_off | IP_MF));
    header_checksum(m, ip, hlen);
    return error;
}
}  // namespace

// IPL_SOFTNET, or a system call raised to it.
int ip_output(mbuf* m0, ...) {
    // The stages run in order: insert options, complete the header, choose interface, mtu and next
    // hop, apply the multicast or broadcast rules, then send whole or in fragments. The header
    // stays in host order until just before sending. Failures go to bad while m is still owned
    // here, and to done once it is gone.
    spl_assert(IPL_SOFTNET);
    va_list ap;
    // The variable arguments have no type checking, so callers must pass exactly options, route,
    // flags and multicast options, in that order. An int pointer follows only when IP_RETURNMTU is
    // set; reading it without the flag would take an argument that was never passed.
    va_start(ap, m0);
    mbuf* opt = va_arg(ap, mbuf*);
    route* ro = va_arg(ap, route*);
    const int flags = va_arg(ap, int);
    ip_moptions* imo = va_arg(ap, ip_moptions*);
    int* mtu_p = (flags & IP_RETURNMTU) ? va_arg(ap, int*) : nullptr;
    va_end(ap);

    mbuf* m = m0;
    int hlen = sizeof(ip_header);
    int error = 0;
    route iproute{};
    ifnet* ifp = nullptr;
    in_ifaddr* ia = nullptr;
    sockaddr_in* dst;
    int mtu;

    if (opt != nullptr) {
        int len = 0;
        // The head mbuf may change here, and the destination may become the first hop of a source
        // route, so the header pointer is taken only afterwards.
        m = ip_insertoptions(m, opt, &len);
        if (len >= static_cast<int>(sizeof(ip_header))) hlen = len;
    }
    auto* ip = mtod<ip_header>(m);
    // Local datagrams get their version, header length, offset and id here; ip_len must already be
    // set by the caller. Forwarded and raw ones arrive with a complete header, whose own length is
    // used.
    if (!(flags & (IP_FORWARDING | IP_RAWOUTPUT))) {
        ip->ip_vhl = ip_make_vhl(hlen);
        ip->ip_off = 0;
        ip->ip_id = htons(ip_id++);
        ++ipstat.ips_localout;
    } else {
        hlen = ip_hlen(ip);
    }
    if (hlen < static_cast<int>(sizeof(ip_header)) || hlen > ip->ip_len) {
        error = EINVAL;
        goto bad;
    }
    if (m->m_len < hlen) {
        // m_pullup frees the chain when it fails, so this path goes to done; bad would free it
        // again.
        if ((m = m_pullup(m, hlen)) == nullptr) {
            error = ENOBUFS;
            goto done;
        }
        ip = mtod<ip_header>(m);
    }
    if (ro == nullptr) ro = &iproute;
    dst = satosin(&ro->ro_dst);
    // A cached route is kept only if it is still up and was looked up for this very destination.
    // Otherwise its reference is dropped and the destination below is filled in again for a new
    // lookup.
    if (ro->ro_rt != nullptr && (!(ro->ro_rt->rt_flags & RTF_UP) || dst->sin_family != AF_INET ||
                                 dst->sin_addr.s_addr != ip->ip_dst.s_addr)) {
        rtfree(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
    if (ro->ro_rt == nullptr) {
        memset(dst, 0, sizeof *dst);
        dst->sin_family = AF_INET;
        dst->sin_len = sizeof *dst;
        dst->sin_addr = ip->ip_dst;
    }
    // Bypasses the routing table: the destination must match an interface address directly, and a
    // ttl of 1 keeps the datagram from being forwarded further.
    if (flags & IP_ROUTETOIF) {
        ia = inet_ifa(ifa_ifwithanyaddr(sintosa(dst)));
        if (ia == nullptr) {
            ++ipstat.ips_noroute;
            error = ENETUNREACH;
            goto bad;
        }
        ifp = ia->ia_ifa.ifa_ifp;
        mtu = static_cast<int>(ifp->if_data.ifi_mtu);
        ip->ip_ttl = 1;
    } else if (IN_MULTICAST(ntohl(ip->ip_dst.s_addr)) && imo != nullptr && imo->imo_multicast_ifp != nullptr) {
        // The socket chose the interface of its groups: no route is needed to reach them.
        ifp = imo->imo_multicast_ifp;
        ia = in_ifp_first_addr(ifp);
        mtu = static_cast<int>(ifp->if_data.ifi_mtu);
    } else {
        if (ro->ro_rt == nullptr) rtalloc(ro);
        if (ro->ro_rt == nullptr) {
            ++ipstat.ips_noroute;
            error = EHOSTUNREACH;
            goto bad;
        }
        rtentry* rt = ro->ro_rt;
        ia = inet_ifa(rt->rt_ifa);
        ifp = rt->rt_ifp;
        // A route's own mtu takes precedence; zero means the route has none and the interface's
        // applies.
        mtu = rt->rt_rmx.rmx_mtu != 0 ? static_cast<int>(rt->rt_rmx.rmx_mtu) : static_cast<int>(ifp->if_data.ifi_mtu);
        ++rt->rt_use;
        // From here dst is the next hop, which may differ from ip_dst.
        if (rt->rt_flags & RTF_GATEWAY) dst = satosin(rt->rt_gateway);
    }

    if (IN_MULTICAST(ntohl(ip->ip_dst.s_addr)) || ip->ip_dst.s_addr == INADDR_BROADCAST) {
        const bool bcast = ip->ip_dst.s_addr == INADDR_BROADCAST;
        m->m_flags = static_cast<uint16_t>(m->m_flags | (bcast ? M_BCAST : M_MCAST));
        // Groups and the limited broadcast are sent to directly, so a gateway chosen by the route
        // is set aside.
        dst = satosin(&ro->ro_dst);
        if (imo != nullptr) {
            ip->ip_ttl = imo->imo_multicast_ttl;
            // The route may have led to another interface, as for the limited broadcast, which
            // skips the branch above. The socket's choice wins, and the mtu must follow it.
            if (imo->imo_multicast_ifp != nullptr) {
                ifp = imo->imo_multicast_ifp;
                mtu = static_cast<int>(ifp->if_data.ifi_mtu);
            }
        } else {
            ip->ip_ttl = IP_DEFAULT_MULTICAST_TTL;
        }
        const uint16_t fl = if_flags_of(ifp);
        if ((!bcast && !(fl & IFF_MULTICAST)) || (bcast && !(fl & (IFF_BROADCAST | IFF_POINTOPOINT)))) {
            ++ipstat.ips_noroute;
            error = ENETUNREACH;
            goto bad;
        }
        // The source is filled in before the loop-back copy is made, so the local receivers see
        // the same address as the network.
        if (ip->ip_src.s_addr == INADDR_ANY) {
            in_ifaddr* first = in_ifp_first_addr(ifp);
            if (first == nullptr) {
                error = EADDRNOTAVAIL;
                goto bad;
            }
            ip->ip_src = first->ia_addr.sin_addr;
        }
        // Members on this host get a copy unless the socket turned looping off; without multicast
        // options, looping is on. This must come before the ttl test below, which may free m.
        if (in_lookup_multi(ip->ip_dst.s_addr, ifp) != nullptr && (imo == nullptr || imo->imo_multicast_loop))
            ip_mloopback(ifp, m, dst);
        if (ip->ip_ttl == 0 || (fl & IFF_LOOPBACK)) {
            m_freem(m);                     // the loop-back copy is the only delivery
            goto done;
        }
    } else {
        // An unset source takes the address of the interface that was chosen, so it cannot be
        // settled before routing.
        if (ip->ip_src.s_addr == INADDR_ANY) {
            if (ia == nullptr) {
                error = EADDRNOTAVAIL;
                goto bad;
            }
            ip->ip_src = ia->ia_addr.sin_addr;
        }
        if (IN_MULTICAST(ntohl(ip->ip_src.s_addr))) {
            ++ipstat.ips_odropped;
            error = EADDRNOTAVAIL;
            goto bad;
        }
        if (in_broadcast(dst->sin_addr, ifp)) {
            if (!(if_flags_of(ifp) & IFF_BROADCAST)) {
                error = EADDRNOTAVAIL;
                goto bad;
            }
            if (!(flags & IP_ALLOWBROADCAST)) {
                error = EACCES;
                goto bad;
            }
            // Broadcasts are never fragmented; one that does not fit is refused.
            if (ip->ip_len > mtu) {
                error = EMSGSIZE;
                goto bad;
            }
            m->m_flags |= M_BCAST;
        } else {
            // Clears a mark left from how a forwarded packet arrived, so that it is not sent as a
            // link-level broadcast.
            m->m_flags = static_cast<uint16_t>(m->m_flags & ~M_BCAST);
        }
    }

    // A locked mtu on the route turns discovery off, so such datagrams may still be fragmented.
    if ((flags & IP_MTUDISC) && ro->ro_rt != nullptr && !(ro->ro_rt->rt_rmx.rmx_locks & RTV_MTU))
        ip->ip_off |= IP_DF;

    if (ip->ip_len <= mtu) {
        hdr_to_net(ip);
        m->m_pkthdr.csum_flags |= M_CSUM_IPv4;
        // These are the checksums asked for that the interface cannot compute. If IPv4 and UDP are
        // requested and it offers only IPv4, UDP alone is done in software, and the request left
        // on the packet is IPv4.
        const uint32_t sw = m->m_pkthdr.csum_flags & ~ifp->if_csum_flags_tx;
        if (sw & M_CSUM_IPv4) header_checksum(m, ip, hlen);
        else ip->ip_sum = 0;
        if (sw & M_CSUM_TRANSPORT) in_delayed_cksum(m);
        m->m_pkthdr.csum_flags &= ifp->if_csum_flags_tx;
        error = ifp->if_output(ifp, m, sintosa(dst), ro->ro_rt);
        goto done;
    }

    // Too big. Fragments never carry offload requests.
    if (m->m_pkthdr.csum_flags & M_CSUM_TRANSPORT) {
        // in_delayed_cksum reads ip_len in network order, while the DF test and fragment below
        // need host order, hence the conversion there and back. The sum covers the whole payload,
        // so it must be computed before the datagram is cut.
        hdr_to_net(ip);
        in_delayed_cksum(m);
        hdr_to_host(ip);
        m->m_pkthdr.csum_flags &= ~M_CSUM_TRANSPORT;
    }
    if (ip->ip_off & IP_DF) {
        if (mtu_p != nullptr) *mtu_p = mtu;
        ++ipstat.ips_cantfrag;
        error = EMSGSIZE;
        goto bad;
    }
    {
        // fragment computes every header checksum itself, so no request may remain. The enclosing
        // braces limit the scope of count, because a goto to bad may not jump over its
        // initialization.
        m->m_pkthdr.csum_flags = 0;
        int count = 0;
        error = fragment(m, hlen, mtu, &count);
        if (error == EMSGSIZE && count == 1) {
            ++ipstat.ips_cantfrag;
            goto bad;
        }
        {
            // Part of a datagram is of no use to anyone: all fragments go or none.
            spl_guard s(IPL_NET);
            // The queue is measured at IPL_NET, where its length cannot change between the two
            // reads.
            if (error == 0 && ifp->if_snd.ifq_maxlen - ifp->if_snd.ifq_len < count) error = ENOBUFS;
        }
        // The link is read and cleared before the packet is handed over, since it is no longer
        // ours afterwards. After the first error, the remaining fragments are freed instead of
        // sent.
        for (mbuf* next; m != nullptr; m = next) {
            next = m->m_nextpkt;
            m->m_nextpkt = nullptr;
            if (error == 0) error = ifp->if_output(ifp, m, sintosa(dst), ro->ro_rt);
            else m_freem(m);
        }
        if (error == 0) ++ipstat.ips_fragmented;
    }
done:
    // Only the route held in the local variable is released; one in the caller's cache stays
    // referenced there.
    if (ro == &iproute && !(flags & IP_ROUTETOIF) && ro->ro_rt != nullptr) rtfree(ro->ro_rt);
    return error;
bad:
    m_freem(m);
    goto done;
}

mbuf* ip_insertoptions(mbuf* m, mbuf* opt, int* hlenp) {
    // Takes the header in host order and returns the head of the chain, which may be a new mbuf.
    // The option mbuf is only read, so a socket can use its stored options again for each
    // datagram.
    auto* ip = mtod<ip_header>(m);
    const int optlen = opt->m_len - IP_OPT_FIRSTHOP;
    *hlenp = sizeof(ip_header);
    // If the options would push the total past the largest IP packet, the datagram goes without
    // them and hlenp reports the plain 20 bytes.
    if (optlen <= 0 || optlen + ip->ip_len > IP_MAXPACKET) return m;
    in_addr firsthop;
    memcpy(&firsthop, mtod(opt), sizeof firsthop);
    if (firsthop.s_addr != INADDR_ANY) ip->ip_dst = firsthop;
    // External storage may be shared with other mbufs, so the header is not moved within it. A new
    // mbuf then holds the header and options, and the old one keeps the payload.
    if ((m->m_flags & M_EXT) || M_LEADINGSPACE(m) < optlen) {
        mbuf* n = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (n == nullptr) return m;         // it goes out without the options
        M_COPY_PKTHDR(n, m);
        m->m_flags = static_cast<uint16_t>(m->m_flags & ~M_PKTHDR);
        n->m_pkthdr.len += optlen;
        m->m_len -= sizeof(ip_header);
        m->m_data += sizeof(ip_header);
        n->m_next = m;
        n->m_data += max_linkhdr;
        n->m_len = optlen + static_cast<int>(sizeof(ip_header));
        // ip still points at the old header bytes; advancing m_data did not erase them.
        memcpy(mtod(n), ip, sizeof(ip_header));
        m = n;
    } else {
        m->m_data -= optlen;
        m->m_len += optlen;
        m->m_pkthdr.len += optlen;
        // Source and target overlap when the options are shorter than the header: 8 bytes of
        // options move 20 bytes down by 8. The gap opened behind the header then takes the
        // options.
        memmove(mtod(m), ip, sizeof(ip_header));
    }
    ip = mtod<ip_header>(m);
    memcpy(ip + 1, mtod(opt) + IP_OPT_FIRSTHOP, static_cast<size_t>(optlen));
    *hlenp = static_cast<int>(sizeof(ip_header)) + optlen;
    ip->ip_len = static_cast<uint16_t>(ip->ip_len + optlen);
    return m;
}

// Writes the options behind jp's header and returns their padded length; the caller sets jp's
// header length from it. The result is never longer than the source options, whose length is
// itself a multiple of 4.
int ip_optcopy(const ip_header* ip, ip_header* jp) {
    const auto* cp = reinterpret_cast<const uint8_t*>(ip + 1);
    auto* dp = reinterpret_cast<uint8_t*>(jp + 1);
    uint8_t* const start = dp;
    int optlen;
    for (int cnt = ip_hlen(ip) - static_cast<int>(sizeof(ip_header)); cnt > 0; cnt -= optlen, cp += optlen) {
        const uint8_t opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL) break;
        if (opt == IPOPT_NOP) {
            *dp++ = IPOPT_NOP;              // keeps the following options aligned
            optlen = 1;
            continue;
        }
        // A header a raw socket supplied may be malformed: a length below 2 would never move
        // on, so the copy stops there.
        if (cnt < IPOPT_OLEN + 1) break;
        optlen = cp[IPOPT_OLEN];
        if (optlen < IPOPT_OLEN + 1) break;
        if (optlen > cnt) optlen = cnt;
        if (IPOPT_COPIED(opt)) {
            memcpy(dp, cp, static_cast<size_t>(optlen));
            dp += optlen;
        }
    }
    int len = static_cast<int>(dp - start);
    // The header length counts 32-bit words, so the copied options are filled up to a multiple of
    // 4: 7 bytes become 8.
    for (; len & 3; ++len) *dp++ = IPOPT_EOL;
    return len;
}

// Expects the header in network order. csum_data holds, in its low 16 bits, the place of the
// checksum field within the transport header.
void in_delayed_cksum(mbuf* m) {
    const auto* ip = mtod<ip_header>(m);
    int offset = ip_hlen(ip);
    const int total = ntohs(ip->ip_len);
    if (total < offset) return;
    uint16_t csum = in4_cksum(m, 0, static_cast<uint32_t>(offset), static_cast<uint32_t>(total - offset));
    // In UDP a zero field means that no checksum was sent, so a computed zero is sent as its
    // equivalent, all ones.
    if (csum == 0 && (m->m_pkthdr.csum_flags & M_CSUM_UDPv4)) csum = 0xffff;
    offset += static_cast<int>(m->m_pkthdr.csum_data & 0xffff);
    // The field may lie beyond the first mbuf, for instance when that one holds only the IP
    // header; m_copyback then walks the chain to it.
    if (offset + static_cast<int>(sizeof csum) > m->m_len) m_copyback(m, offset, sizeof csum, &csum);
    else memcpy(mtod(m) + offset, &csum, sizeof csum);
}

void ip_mloopback(ifnet* ifp, mbuf* m, const sockaddr_in* dst) {
    mbuf* copym = m_copym_ref(m, 0, M_COPYALL, M_DONTWAIT);
    // The copy can share external storage with the original, whose header must stay in host order
    // for the rest of ip_output. Pulling up the header gives the copy its own before the swaps
    // below.
    if (copym != nullptr && ((copym->m_flags & M_EXT) || copym->m_len < static_cast<int>(sizeof(ip_header))))
        copym = m_pullup(copym, sizeof(ip_header));
    if (copym == nullptr) return;
    auto* ip = mtod<ip_header>(copym);
    hdr_to_net(ip);
    // The copy never reaches the hardware that would have filled in the checksum, so it is
    // completed here.
    if (copym->m_pkthdr.csum_flags & M_CSUM_TRANSPORT) {
        in_delayed_cksum(copym);
        copym->m_pkthdr.csum_flags &= ~M_CSUM_TRANSPORT;
    }
    header_checksum(copym, ip, ip_hlen(ip));
    sockaddr_in d = *dst;
    (void)looutput(ifp, copym, sintosa(&d), nullptr);
}

int ip_optlen(const inpcb* inp) {
    return inp->inp_options != nullptr ? inp->inp_options->m_len - IP_OPT_FIRSTHOP : 0;
}

namespace {
// The int options that are one flag of the control block.
constexpr struct { int optname, flag; } flag_options[] = {
    {IP_RECVOPTS, INP_RECVOPTS}, {IP_RECVRETOPTS, INP_RECVRETOPTS},
    {IP_RECVDSTADDR, INP_RECVDSTADDR}, {IP_RECVIF, INP_RECVIF},
};
int flag_of(int optname) {
    for (const auto& f : flag_options)
        if (f.optname == optname) return f.flag;
    // Zero stands for not a flag option, so every entry of the table needs a nonzero flag.
    return 0;
}
// Relies on the multicast options having consecutive numbers.
bool is_moption(int optname) { return optname >= IP_MULTICAST_IF && optname <= IP_DROP_MEMBERSHIP; }

int set_int_option(inpcb* inp, int optname, int v) {
    if (int flag = flag_of(optname); flag != 0) {
        if (v) inp->inp_flags |= flag; else inp->inp_flags &= ~flag;
        return 0;
    }
    switch (optname) {
    case IP_TOS: inp->inp_ip.ip_tos = static_cast<uint8_t>(v); return 0;
    case IP_TTL: inp->inp_ip.ip_ttl = static_cast<uint8_t>(v); return 0;
    case IP_PORTRANGE:
        // Default and high are stored alike, as a clear INP_LOWPORT, so a socket set to high reads
        // back as default.
        if (v == IP_PORTRANGE_DEFAULT || v == IP_PORTRANGE_HIGH) inp->inp_flags &= ~INP_LOWPORT;
        else if (v == IP_PORTRANGE_LOW) inp->inp_flags |= INP_LOWPORT;
        else return EINVAL;
        return 0;
    default: return ENOPROTOOPT;
    }
}

// The value of an int option, or false when optname is none.
bool get_int_option(const inpcb* inp, int optname, int* v) {
    if (int flag = flag_of(optname); flag != 0) {
        *v = (inp->inp_flags & flag) != 0;
        return true;
    }
    switch (optname) {
    case IP_TOS: *v = inp->inp_ip.ip_tos; return true;
    case IP_TTL: *v = inp->inp_ip.ip_ttl; return true;
    case IP_PORTRANGE: *v = (inp->inp_flags & INP_LOWPORT) ? IP_PORTRANGE_LOW : IP_PORTRANGE_DEFAULT; return true;
    case IP_ERRORMTU: *v = inp->inp_errormtu; return true;
    default: return false;
    }
}
}  // namespace

int ip_ctloutput(int op, socket* so, int level, int optname, mbuf** mp) {
    inpcb* inp = sotoinpcb(so);
    mbuf* m = *mp;
    // When setting, the mbuf is consumed on every path, errors included; when getting, a new one
    // is returned through mp.
    if (level != IPPROTO_IP) {
        if (op == PRCO_SETOPT && m != nullptr) m_freem(m);
        return EINVAL;
    }
    if (op == PRCO_SETOPT) {
        // ip_pcbopts takes over the mbuf, either storing or freeing it, so this returns before the
        // common free below.
        if (optname == IP_OPTIONS) return ip_pcbopts(&inp->inp_options, m);
        int error;
        int v;
        // ip_setmoptions only reads the mbuf, so it is freed below with the others. For the rest,
        // get_int_option serves as a test that the option exists; the value it reads is then
        // overwritten.
        if (is_moption(optname)) error = ip_setmoptions(optname, &inp->inp_moptions, m);
        else if (optname == IP_RETOPTS || optname == IP_ERRORMTU || !get_int_option(inp, optname, &v))
            error = ENOPROTOOPT;           // read-only, or no such option
        else if (!option_value_of(m, &v)) error = EINVAL;
        else error = set_int_option(inp, optname, v);
        if (m != nullptr) m_freem(m);
        return error;
    }
    if (optname == IP_OPTIONS || optname == IP_RETOPTS) {
        *mp = m = m_get(M_WAIT, MT_SOOPTS);
        // The reply includes the first-hop word in front of the options.
        if (inp->inp_options != nullptr) {
            m->m_len = inp->inp_options->m_len;
            memcpy(mtod(m), mtod(inp->inp_options), static_cast<size_t>(m->m_len));
        }
        return 0;
    }
    if (is_moption(optname)) return ip_getmoptions(optname, inp->inp_moptions, mp);
    int v;
    if (!get_int_option(inp, optname, &v)) return ENOPROTOOPT;
    *mp = m = m_get(M_WAIT, MT_SOOPTS);
    m->m_len = sizeof v;
    memcpy(mtod(m), &v, sizeof v);
    return 0;
}

int ip_pcbopts(mbuf** pcbopt, mbuf* m) {
    // The old options go before the new ones are examined, so a rejected set leaves the socket
    // with none. An empty value is the way to clear them.
    if (*pcbopt != nullptr) m_freem(*pcbopt);
    *pcbopt = nullptr;
    if (m == nullptr || m->m_len == 0) {
        if (m != nullptr) m_freem(m);
        return 0;
    }
    // The options must fill whole 32-bit words of the header, and the mbuf needs room to shift
    // them by the first-hop word.
    if (m->m_len % 4 != 0 || M_TRAILINGSPACE(m) < IP_OPT_FIRSTHOP) goto bad;
    {
        int cnt = m->m_len;
        m->m_len += IP_OPT_FIRSTHOP;
        uint8_t* cp = mtod<uint8_t>(m) + IP_OPT_FIRSTHOP;
        memmove(cp, mtod(m), static_cast<size_t>(cnt));
        memset(mtod(m), 0, IP_OPT_FIRSTHOP);
        int optlen;
        for (; cnt > 0; cnt -= optlen, cp += optlen) {
            const uint8_t opt = cp[IPOPT_OPTVAL];
            if (opt == IPOPT_EOL) break;
            // Guarantees that each step moves on by at least 1 and never past the end of the
            // options.
            if ((optlen = ip_option_len(cp, cnt)) == 0) goto bad;
            if (opt == IPOPT_LSRR || opt == IPOPT_SSRR) {
                // The first address of the route becomes the first hop, in front.
                if (optlen < IPOPT_OFFSET + 1 + static_cast<int>(sizeof(in_addr))) goto bad;
                // Example: a route option of two addresses has length 11, and with one byte of
                // padding cnt is 12. Taking out the first address leaves length 7 and cnt 8, the 5
                // bytes behind it move down, and m_len goes from 16 to 12.
                m->m_len -= sizeof(in_addr);
                cnt -= sizeof(in_addr);
                optlen -= sizeof(in_addr);
                cp[IPOPT_OLEN] = static_cast<uint8_t>(optlen);
                memcpy(mtod(m), &cp[IPOPT_OFFSET + 1], sizeof(in_addr));
                memmove(&cp[IPOPT_OFFSET + 1], &cp[IPOPT_OFFSET + 1] + sizeof(in_addr),
                        static_cast<size_t>(cnt - (IPOPT_OFFSET + 1)));
            }
        }
    }
    // Checked after the loop, because an address moved to the front no longer counts among the
    // options.
    if (m->m_len > IP_OPT_MAXSTORED) goto bad;
    *pcbopt = m;
    return 0;
bad:
    m_freem(m);
    return EINVAL;
}

ifnet* ip_multicast_if(const in_addr* addr, int* indexp) {
    if (indexp != nullptr) *indexp = 0;
    const uint32_t a = ntohl(addr->s_addr);
    if ((a >> 24) == 0) {
        const uint32_t index = a & 0xffffff;
        if (index == 0 || index > if_index || index >= if_indexlim) return nullptr;
        if (indexp != nullptr) *indexp = static_cast<int>(index);
        return ifindex2ifnet[index];
    }
    if (in_ifaddr_hash == nullptr) return nullptr;
    for (in_ifaddr* ia = IN_IFADDR_HASH(addr->s_addr)->first; ia != nullptr; ia = in_ifaddr_chain::next(ia))
        if (ia->ia_addr.sin_addr.s_addr == addr->s_addr && (if_flags_of(ia->ia_ifa.ifa_ifp) & IFF_UP))
            return ia->ia_ifa.ifa_ifp;
    return nullptr;
}

int ip_setmoptions(int optname, ip_moptions** imop, mbuf* m) {
    ip_moptions* imo = *imop;
    int error = 0;
    // The record is created on first use, with defaults. Every case leaves the switch by break,
    // even on error, so the test at the end can release a record that was created for nothing.
    if (imo == nullptr) {
        imo = static_cast<ip_moptions*>(malloc(sizeof(ip_moptions), M_IP_MOPTIONS, M_ZERO));
        if (imo == nullptr) return ENOBUFS;
        *imop = imo;
        imo->imo_multicast_ttl = IP_DEFAULT_MULTICAST_TTL;
        imo->imo_multicast_loop = IP_DEFAULT_MULTICAST_LOOP;
    }
    switch (optname) {
    case IP_MULTICAST_IF: {
        in_addr addr;
        if (!option_value_of(m, &addr)) {
            error = EINVAL;
            break;
        }
        if (addr.s_addr == INADDR_ANY) {
            imo->imo_multicast_ifp = nullptr;
            imo->imo_multicast_addr.s_addr = INADDR_ANY;
            break;
        }
        int index = 0;
        ifnet* ifp = ip_multicast_if(&addr, &index);
        if (ifp == nullptr || !(if_flags_of(ifp) & IFF_MULTICAST)) {
            error = EADDRNOTAVAIL;
            break;
        }
        imo->imo_multicast_ifp = ifp;
        // Only the index form is remembered, so that ip_getmoptions can return it as given;
        // otherwise that routine looks up the interface's address.
        imo->imo_multicast_addr.s_addr = index != 0 ? addr.s_addr : INADDR_ANY;
        break;
    }
    case IP_MULTICAST_TTL:
        if (m == nullptr || m->m_len != 1) error = EINVAL;
        else imo->imo_multicast_ttl = *mtod<uint8_t>(m);
        break;
    case IP_MULTICAST_LOOP:
        if (m == nullptr || m->m_len != 1 || *mtod<uint8_t>(m) > 1) error = EINVAL;
        else imo->imo_multicast_loop = *mtod<uint8_t>(m);
        break;
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        ip_mreq mreq;
        if (!option_value_of(m, &mreq) || !IN_MULTICAST(ntohl(mreq.imr_multiaddr.s_addr))) {
            error = EINVAL;
            break;
        }
        ifnet* ifp = nullptr;
        if (optname == IP_ADD_MEMBERSHIP) {
            // Without an interface, the route to the group decides. The interface is read from the
            // route before the reference is dropped.
            if (mreq.imr_interface.s_addr == INADDR_ANY) {
                route ro{};
                sockaddr_in* d = satosin(&ro.ro_dst);
                d->sin_len = sizeof *d;
                d->sin_family = AF_INET;
                d->sin_addr = mreq.imr_multiaddr;
                rtalloc(&ro);
                if (ro.ro_rt != nullptr) {
                    ifp = ro.ro_rt->rt_ifp;
                    rtfree(ro.ro_rt);
                }
            } else {
                ifp = ip_multicast_if(&mreq.imr_interface, nullptr);
            }
            if (ifp == nullptr || !(if_flags_of(ifp) & IFF_MULTICAST)) {
                error = EADDRNOTAVAIL;
                break;
            }
            int i = 0;
            for (; i < imo->imo_num_memberships; ++i)
                if (imo->imo_membership[i]->inm_ifp == ifp &&
                    imo->imo_membership[i]->inm_addr.s_addr == mreq.imr_multiaddr.s_addr)
                    break;
            // A group may be joined once per interface; the same group on another interface is a
            // separate membership.
            if (i < imo->imo_num_memberships) {
                error = EADDRINUSE;
                break;
            }
            // Here i equals the number of memberships, so it is also the next free slot.
            if (i == IP_MAX_MEMBERSHIPS) {
                error = ETOOMANYREFS;
                break;
            }
            in_multi* inm = in_addmulti(&mreq.imr_multiaddr, ifp);
            if (inm == nullptr) {
                error = ENOBUFS;
                break;
            }
            imo->imo_membership[i] = inm;
            ++imo->imo_num_memberships;
            break;
        }
        // With no interface given, ifp stays null and the first membership of the group matches,
        // whatever its interface.
        if (mreq.imr_interface.s_addr != INADDR_ANY) {
            ifp = ip_multicast_if(&mreq.imr_interface, nullptr);
            if (ifp == nullptr) {
                error = EADDRNOTAVAIL;
                break;
            }
        }
        int i = 0;
        for (; i < imo->imo_num_memberships; ++i)
            if ((ifp == nullptr || imo->imo_membership[i]->inm_ifp == ifp) &&
                imo->imo_membership[i]->inm_addr.s_addr == mreq.imr_multiaddr.s_addr)
                break;
        if (i == imo->imo_num_memberships) {
            error = EADDRNOTAVAIL;
            break;
        }
        in_delmulti(imo->imo_membership[i]);
        // Closes the gap so that the entries in use stay contiguous: dropping B from A, B, C moves
        // C to index 1.
        for (++i; i < imo->imo_num_memberships; ++i) imo->imo_membership[i - 1] = imo->imo_membership[i];
        --imo->imo_num_memberships;
        break;
    }
    default: error = EOPNOTSUPP; break;
    }
    // A record holding nothing but defaults is the same as none, so it is freed. Readers must
    // therefore treat null as the defaults, as ip_getmoptions does.
    if (imo->imo_multicast_ifp == nullptr && imo->imo_multicast_ttl == IP_DEFAULT_MULTICAST_TTL &&
        imo->imo_multicast_loop == IP_DEFAULT_MULTICAST_LOOP && imo->imo_num_memberships == 0) {
        free(imo, M_IP_MOPTIONS);
        *imop = nullptr;
    }
    return error;
}

int ip_getmoptions(int optname, ip_moptions* imo, mbuf** mp) {
    switch (optname) {
    case IP_MULTICAST_IF: {
        // The zero address is the answer when no interface was chosen, or when the chosen one has
        // no IPv4 address.
        in_addr addr{INADDR_ANY};
        if (imo != nullptr && imo->imo_multicast_ifp != nullptr) {
            if (imo->imo_multicast_addr.s_addr != INADDR_ANY) {
                addr = imo->imo_multicast_addr;
            } else if (in_ifaddr* ia = in_ifp_first_addr(imo->imo_multicast_ifp); ia != nullptr) {
                addr = ia->ia_addr.sin_addr;
            }
        }
        mbuf* m = *mp = m_get(M_WAIT, MT_SOOPTS);
        m->m_len = sizeof addr;
        memcpy(mtod(m), &addr, sizeof addr);
        return 0;
    }
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP: {
        uint8_t v = optname == IP_MULTICAST_TTL
                        ? (imo != nullptr ? imo->imo_multicast_ttl : IP_DEFAULT_MULTICAST_TTL)
                        : (imo != nullptr ? imo->imo_multicast_loop : IP_DEFAULT_MULTICAST_LOOP);
        mbuf* m = *mp = m_get(M_WAIT, MT_SOOPTS);
        m->m_len = 1;
        *mtod<uint8_t>(m) = v;
        return 0;
    }
    // Joining and leaving have no value to read, so those options end here and no mbuf is
    // allocated.
    default: return EOPNOTSUPP;
    }
}

void ip_freemoptions(ip_moptions* imo) {
    if (imo == nullptr) return;
    // Each membership was obtained from in_addmulti and has to be given back before the record
    // that lists it is freed.
    for (int i = 0; i < imo->imo_num_memberships; ++i) in_delmulti(imo->imo_membership[i]);
    free(imo, M_IP_MOPTIONS);
}
