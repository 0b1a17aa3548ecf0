// IP options of received datagrams: record route, timestamp, loose and strict source routes,
// the forwarding of source-routed datagrams, and the saved route replies follow back.
//
// Rules:
// - IPL_SOFTNET, inside IP input. ip_srcrt, ip_nhops and ipforward_rt are shared by the whole
//   host.
// - Every option length is checked against what remains of the header before the option is
//   read; a bad one is answered with a parameter problem pointing at the offending byte.
#include "inet/ip_var.h"

#include "inet/in_var.h"
#include "inet/ip_icmp.h"

// Processes the options of a received header in place and keeps the source route a reply needs.
// ip_dooptions, called from ip_input, fills address and timestamp slots and either returns 0 for
// normal handling or consumes the datagram by forwarding it or reporting an error. When a source
// route ends here, ip_save_srcroute stores it in ip_srcrt and ip_nhops, from which ip_srcroute
// builds the reversed route. ip_rtaddr uses the same route cache as ip_forward, so a forward that
// follows finds its route ready.
ip_srcrt_record ip_srcrt;
// Hops held in ip_srcrt, 0 for none. ip_input clears it for the next datagram, so ip_srcroute has
// to be called while the current one is being handled.
int ip_nhops;

namespace {
sockaddr_in inet_sockaddr(in_addr a) {
    sockaddr_in s{};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_addr = a;
    return s;
}
in_ifaddr* inet_ifa(ifaddr* ifa) {
    return ifa != nullptr && ifa->ifa_addr->sa_family == AF_INET ? ifatoia(ifa) : nullptr;
}
// The 0-based slot offset of a route option; -1 with *codep at the bad byte when the option
// is too short for a pointer or the pointer is below the first slot.
int route_pointer(const uint8_t* cp, int optlen, const uint8_t* base, int* codep) {
    if (optlen < IPOPT_OFFSET + 1) {
        *codep = static_cast<int>(&cp[IPOPT_OLEN] - base);
        return -1;
    }
    if (cp[IPOPT_OFFSET] < IPOPT_MINOFF) {
        *codep = static_cast<int>(&cp[IPOPT_OFFSET] - base);
        return -1;
    }
    // The pointer byte counts from 1, so the lowest valid value, 4, gives offset 3, just past
    // type, length and pointer. Callers check the upper end against optlen.
    return cp[IPOPT_OFFSET] - 1;
}
// Copies bytewise because a slot in the options need not be aligned.
in_addr load_addr(const uint8_t* p) {
    in_addr a;
    memcpy(&a, p, sizeof a);
    return a;
}
}  // namespace

// IPL_SOFTNET, inside IP input.
int ip_dooptions(mbuf* m) {
    spl_assert(IPL_SOFTNET);
    auto* ip = mtod<ip_header>(m);
    auto* base = reinterpret_cast<uint8_t*>(ip);
    uint8_t* cp = base + sizeof(ip_header);
    int cnt = ip_hlen(ip) - static_cast<int>(sizeof(ip_header));
    int type = ICMP_PARAMPROB, code = 0;
    bool forward = false;
    int optlen;
    for (; cnt > 0; cnt -= optlen, cp += optlen) {
        const uint8_t opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL) break;
        if ((optlen = ip_option_len(cp, cnt)) == 0) {
            code = static_cast<int>(&cp[IPOPT_OLEN] - base);
            goto bad;
        }
        switch (opt) {
        case IPOPT_NOP: break;
        // Unknown options are stepped over by their length and left unchanged.
        default: break;
        case IPOPT_LSRR:
        case IPOPT_SSRR: {
            if (!ip_allowsrcrt) {
                type = ICMP_UNREACH;
                code = ICMP_UNREACH_NET_PROHIB;
                goto bad;
            }
            int off = route_pointer(cp, optlen, base, &code);
            if (off < 0) goto bad;
            sockaddr_in here = inet_sockaddr(ip->ip_dst);
            if (ifa_ifwithaddr(sintosa(&here)) == nullptr) {
                if (opt == IPOPT_SSRR) {
                    type = ICMP_UNREACH;
                    code = ICMP_UNREACH_SRCFAIL;
                    goto bad;
                }
                break;                      // a loose route through other hosts
            }
            // With length 11, pointers 4 and 8 give offsets 3 and 7, which both have room. Pointer
            // 12 gives 11, and 11 + 4 > 11 means the route is used up.
            if (off + static_cast<int>(sizeof(in_addr)) > optlen) {
                ip_save_srcroute(cp, ip->ip_src);   // the route ends at this host
                break;
            }
            sockaddr_in next = inet_sockaddr(load_addr(cp + off));
            in_ifaddr* ia = opt == IPOPT_SSRR ? inet_ifa(ifa_ifwithanyaddr(sintosa(&next))) : ip_rtaddr(next.sin_addr);
            if (ia == nullptr) {
                type = ICMP_UNREACH;
                code = ICMP_UNREACH_SRCFAIL;
                goto bad;
            }
            // The next hop becomes the destination and this host's own address takes its slot, so
            // the list gradually turns into the way back.
            ip->ip_dst = next.sin_addr;
            memcpy(cp + off, &ia->ia_addr.sin_addr, sizeof(in_addr));
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(in_addr));
            // Only noted here, so that the options after this one are still processed before
            // ip_forward takes the datagram. A multicast next hop goes back to ip_input instead.
            forward = !IN_MULTICAST(ntohl(ip->ip_dst.s_addr));
            break;
        }
        case IPOPT_RR: {
            int off = route_pointer(cp, optlen, base, &code);
            if (off < 0) goto bad;
            if (off + static_cast<int>(sizeof(in_addr)) > optlen) break;   // no room left
            sockaddr_in d = inet_sockaddr(ip->ip_dst);
            in_ifaddr* ia = inet_ifa(ifa_ifwithaddr(sintosa(&d)));
            if (ia == nullptr) ia = ip_rtaddr(ip->ip_dst);
            if (ia == nullptr) {
                type = ICMP_UNREACH;
                code = ICMP_UNREACH_HOST;
                goto bad;
            }
            memcpy(cp + off, &ia->ia_addr.sin_addr, sizeof(in_addr));
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + sizeof(in_addr));
            break;
        }
        case IPOPT_TS: {
            if (optlen < 4 || optlen > MAX_IPOPTLEN) {
                code = static_cast<int>(&cp[IPOPT_OLEN] - base);
                goto bad;
            }
            int off = cp[IPOPT_OFFSET];
            if (off < 5) {
                code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                goto bad;
            }
            --off;
            if (off + 4 > optlen) {
                // Full: count the hosts that could not stamp it.
                const int overflow = ((cp[3] >> 4) + 1) & 0xf;
                // The upper four bits hold the count, so 0x21 becomes 0x31. A count of 15 wraps to
                // 0 and is reported instead of stored.
                if (overflow == 0) {
                    code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                    goto bad;
                }
                cp[3] = static_cast<uint8_t>((cp[3] & 0x0f) | (overflow << 4));
                break;
            }
            switch (cp[3] & 0x0f) {
            case IPOPT_TS_TSONLY: break;
            case IPOPT_TS_TSANDADDR: {
                if (off + 8 > optlen) {
                    code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                    goto bad;
                }
                sockaddr_in d = inet_sockaddr(ip->ip_dst);
                in_ifaddr* ia = inet_ifa(m->m_pkthdr.rcvif != nullptr ? ifaof_ifpforaddr(sintosa(&d), m->m_pkthdr.rcvif)
                                                                        : nullptr);
                // continue acts on the for loop: the option stays unstamped and the walk moves on
                // to the next.
                if (ia == nullptr) continue;
                memcpy(cp + off, &ia->ia_addr.sin_addr, sizeof(in_addr));
                // The time goes into the second half of the 8-byte pair, so the pointer advances
                // by 8 in all.
                off += 4;
                cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + 4);
                break;
            }
            case IPOPT_TS_PRESPEC: {
                if (off + 8 > optlen) {
                    code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                    goto bad;
                }
                sockaddr_in named = inet_sockaddr(load_addr(cp + off));
                // Only the host named in the slot stamps it.
                if (ifa_ifwithaddr(sintosa(&named)) == nullptr) continue;
                off += 4;
                cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + 4);
                break;
            }
            default:
                code = static_cast<int>(&cp[3] - base);
                goto bad;
            }
            const uint32_t now = iptime();
            memcpy(cp + off, &now, sizeof now);
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + 4);
            break;
        }
        }
    }
    if (forward) {
        if (!ip_forwsrcrt) {
            type = ICMP_UNREACH;
            code = ICMP_UNREACH_SRCFAIL;
            goto bad;
        }
        ip_forward(m, 1);
        return 1;
    }
    return 0;
bad:
    // For a parameter problem code is the offset of the bad byte in the header, for the other
    // types the ICMP code. icmp_error consumes m, and the 1 tells ip_input to stop.
    icmp_error(m, type, code, 0, nullptr);
    ++ipstat.ips_badoptions;
    return 1;
}

// Gives the local address of the route towards dst, or null when there is no route or its address
// is not IPv4. A miss replaces the shared cache entry.
in_ifaddr* ip_rtaddr(in_addr dst) {
    sockaddr_in* sin = satosin(&ipforward_rt.ro_dst);
    if (ipforward_rt.ro_rt == nullptr || sin->sin_addr.s_addr != dst.s_addr) {
        if (ipforward_rt.ro_rt != nullptr) {
            rtfree(ipforward_rt.ro_rt);
            ipforward_rt.ro_rt = nullptr;
        }
        *sin = inet_sockaddr(dst);
        rtalloc(&ipforward_rt);
    }
    if (ipforward_rt.ro_rt == nullptr) return nullptr;
    return inet_ifa(ipforward_rt.ro_rt->rt_ifa);
}

void ip_save_srcroute(const uint8_t* option, in_addr src) {
    const int olen = option[IPOPT_OLEN];
    constexpr int room = sizeof(ip_srcrt) - offsetof(ip_srcrt_record, srcopt);   // 43
    if (olen > room || olen < IPOPT_OFFSET + 1) return;
    memcpy(reinterpret_cast<uint8_t*>(&ip_srcrt) + offsetof(ip_srcrt_record, srcopt), option,
           static_cast<size_t>(olen));
    // Length 11 gives (11 - 2 - 1) / 4 = 2 hops. A bare 3-byte option gives 0, which ip_srcroute
    // treats as no route.
    ip_nhops = (olen - IPOPT_OFFSET - 1) / static_cast<int>(sizeof(in_addr));
    ip_srcrt.dst = src;
}

// Reverses the saved hops: for A, B recorded from source S it yields B as first hop, then a NOP
// and the option with A, S. Null means no saved route or no mbuf.
mbuf* ip_srcroute() {
    if (ip_nhops == 0) return nullptr;
    mbuf* m = m_get(M_DONTWAIT, MT_SOOPTS);
    if (m == nullptr) return nullptr;
    // First hop, 4 bytes of NOP and option head, then ip_nhops addresses: 16 bytes for two hops.
    m->m_len = ip_nhops * static_cast<int>(sizeof(in_addr)) + 8;
    auto* out = mtod<uint8_t>(m);
    int p = ip_nhops - 1;
    memcpy(out, &ip_srcrt.route[p--], sizeof(in_addr));    // the first hop back
    // The option as replayed: its length covers exactly the hops it carries.
    ip_srcrt.nop = IPOPT_NOP;
    ip_srcrt.srcopt[IPOPT_OLEN] = static_cast<uint8_t>(IPOPT_OFFSET + 1 + ip_nhops * sizeof(in_addr));
    ip_srcrt.srcopt[IPOPT_OFFSET] = IPOPT_MINOFF;
    out[4] = ip_srcrt.nop;
    memcpy(out + 5, ip_srcrt.srcopt, 3);
    uint8_t* q = out + 8;
    for (; p >= 0; --p, q += sizeof(in_addr)) memcpy(q, &ip_srcrt.route[p], sizeof(in_addr));
    memcpy(q, &ip_srcrt.dst, sizeof(in_addr));
    return m;
}

// Expects ip_len in host order and the whole header in the first mbuf. Only that mbuf's data moves
// down; the rest of the chain stays as it is.
void ip_stripoptions(mbuf* m) {
    auto* ip = mtod<ip_header>(m);
    const int olen = ip_hlen(ip) - static_cast<int>(sizeof(ip_header));
    if (olen <= 0) return;
    char* opts = reinterpret_cast<char*>(ip + 1);
    memmove(opts, opts + olen, static_cast<size_t>(m->m_len - static_cast<int>(sizeof(ip_header)) - olen));
    m->m_len -= olen;
    if (m->m_flags & M_PKTHDR) m->m_pkthdr.len -= olen;
    ip->ip_len = static_cast<uint16_t>(ip->ip_len - olen);
    ip->ip_vhl = ip_make_vhl(sizeof(ip_header));
}
