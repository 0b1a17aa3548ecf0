// Internet protocol control blocks (see inet/in_pcb.h for the rules): allocation, binding
// with anonymous ports, connecting, lookups, and routing and ICMP events.
#include "inet/in_pcb.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hashinit.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "inet/in_var.h"
#include "inet/ip_var.h"
#include "net/domain.h"

// Every block sits on its table's queue from allocation to detach, and on at most one hash chain
// besides: the bind table's once bound, the connect table's once connected. in_pcbstate makes that
// move and derives the chain from the addresses and ports, so binding, connecting and
// disconnecting write those fields first and change the state last. Conflict checks for a port
// scan the whole queue, while the bind and connect lookups search one or two chains. A route
// cached in the block serves source selection and output, and is dropped when the destination, the
// route or the interface changes.
pool inpcb_pool;

namespace {
bool pool_made;

inpcb_chain* bind_chain(inpcbtable* t, in_addr laddr, uint16_t lport) {
    return &t->inpt_bindhashtbl[(ntohl(laddr.s_addr) + ntohs(lport)) & t->inpt_bindhash];
}
// A plain sum, so different 4-tuples can share a chain and callers must still compare all four
// fields. Overflow past 32 bits only wraps and does no harm under the mask.
inpcb_chain* connect_chain(inpcbtable* t, in_addr faddr, uint16_t fport, in_addr laddr, uint16_t lport) {
    return &t->inpt_connecthashtbl[(ntohl(faddr.s_addr) + ntohs(fport) + ntohl(laddr.s_addr) + ntohs(lport)) &
                                   t->inpt_connecthash];
}

// Moves a block found further down its chain to the front.
void move_to_front(inpcb_chain* chain, inpcb* inp) {
    // Moving the block rewrites its links, so a caller walking the chain must stop after this
    // call; the lookups return at once.
    if (chain->first == inp) return;
    inpcb_chain::remove(inp);
    chain->insert_head(inp);
}

void fill_sockaddr(mbuf* nam, in_addr addr, uint16_t port) {
    nam->m_len = sizeof(sockaddr_in);
    auto* sin = mtod<sockaddr_in>(nam);
    // Clears the padding too, so no stale mbuf bytes reach whoever reads the name. An unbound or
    // unconnected block yields a zero address and port.
    memset(sin, 0, sizeof *sin);
    sin->sin_len = sizeof *sin;
    sin->sin_family = AF_INET;
    sin->sin_port = port;
    sin->sin_addr = addr;
}

// A point of [min, max] that differs from boot to boot. Started at the top of the range on
// every boot, the first connections after a reboot would reuse the previous boot's 4-tuples,
// which their servers may still hold in TIME_WAIT (and anyone could name our next port). It is
// drawn at a table's first anonymous bind, when the time of day has been read from the clock
// chip: the boot's time and the clock's sub-second phase, mixed so that boots a second apart
// start far apart in the range.
uint16_t boot_search_start(int min, int max) {
    timeval tv;
    clock_microtime(&tv);
    // The multipliers are odd and each xor-shift is reversible, so the steps after the
    // microseconds are mixed in never merge two different values; only the final modulo does.
    uint32_t x = static_cast<uint32_t>(tv.tv_sec) * 0x9e3779b1u;
    x ^= static_cast<uint32_t>(tv.tv_usec);
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    // For a range of 49152 to 65535 the modulus is 16384, so the result is 49152 plus 0 to 16383.
    // The caller steps down before testing, which makes the returned port itself the last one
    // tried.
    return static_cast<uint16_t>(min + static_cast<int>(x % static_cast<uint32_t>(max - min + 1)));
}

// The anonymous port choice: downward from below the cursor, wrapping within the range.
int pick_anonymous_port(inpcb* inp, proc* p) {
    inpcbtable* table = inp->inp_table;
    int min, max;
    uint16_t* lastport;
    if (inp->inp_flags & INP_LOWPORT) {
        if (proc_superuser_check(p) != 0) return EACCES;
        min = ip_lowportmin;
        max = ip_lowportmax;
        lastport = &table->inpt_lastlow;
    } else {
        min = ip_anonportmin;
        max = ip_anonportmax;
        lastport = &table->inpt_lastport;
    }
    // The limits may be set in either order; only the local copies are swapped.
    if (min > max) {
        int t = min;
        min = max;
        max = t;
    }
    if (*lastport == 0) *lastport = boot_search_start(min, max);   // no port taken yet this boot
    int lport = *lastport;
    // Tries each port of the range once. With range 1000 to 1003 and the cursor at 1002 the order
    // is 1001, 1000, 1003, 1002.
    for (int count = max - min + 1; count > 0; --count) {
        --lport;
        // The upper test also brings back a cursor left above the range after the limits were
        // changed.
        if (lport < min || lport > max) lport = max;
        // The wildcard search makes any overlapping use of the port a conflict, whatever reuse
        // options the sockets have. This block does not find itself, since its own port is still
        // 0.
        if (in_pcblookup_port(table, inp_laddr(inp), htons(static_cast<uint16_t>(lport)), 1) == nullptr) {
            inp->inp_flags |= INP_ANONPORT;
            *lastport = static_cast<uint16_t>(lport);
            inp->inp_lport = htons(static_cast<uint16_t>(lport));
            return 0;
        }
    }
    return EAGAIN;
}
}  // namespace

void in_pcbinit(inpcbtable* table, int bindhashsize, int connecthashsize) {
    // One pool serves all the tables, so only the first table's initialization creates it.
    if (!pool_made) {
        pool_init(&inpcb_pool, sizeof(inpcb), 0, 0, 0, "inpcbpl", nullptr);
        pool_made = true;
    }
    table->inpt_queue.init();
    table->inpt_bindhashtbl = static_cast<inpcb_chain*>(hashinit(bindhashsize, HASH_LIST, M_PCB, 0, &table->inpt_bindhash));
    table->inpt_connecthashtbl =
        static_cast<inpcb_chain*>(hashinit(connecthashsize, HASH_LIST, M_PCB, 0, &table->inpt_connecthash));
    table->inpt_lastport = 0;              // the search's start is drawn at the first use
    // Not 0, so the low range skips the drawn start and searches downward from the reserved limit
    // on every boot.
    table->inpt_lastlow = static_cast<uint16_t>(IPPORT_RESERVED - 1);
}

int in_pcballoc(socket* so, inpcbtable* table) {
    spl_guard s(IPL_NET);
    auto* inp = static_cast<inpcb*>(pool_get(&inpcb_pool, PR_NOWAIT));
    if (inp == nullptr) return ENOBUFS;
    // Zero is the meaningful empty state here: INADDR_ANY for both addresses, port 0 for unbound,
    // and no route, options or multicast state.
    memset(inp, 0, sizeof *inp);
    inp->inp_table = table;
    inp->inp_socket = so;
    inp->inp_errormtu = -1;
    // Must be set before any in_pcbstate call: it says that the block is on no hash chain yet, so
    // there is nothing to unlink.
    inp->inp_state = INP_ATTACHED;
    so->so_pcb = inp;
    table->inpt_queue.insert_head(inp);
    return 0;
}

int in_pcbbind(inpcb* inp, mbuf* nam, proc* p) {
    socket* so = inp->inp_socket;
    inpcbtable* table = inp->inp_table;
    if (in_ifaddr_list.empty()) return EADDRNOTAVAIL;
    // A block is bound once; a second bind fails while either a port or a local address is set.
    if (inp->inp_lport != 0 || inp_laddr(inp).s_addr != INADDR_ANY) return EINVAL;
    int reuseport = so->so_options & SO_REUSEPORT;
    const int wild = (so->so_options & (SO_REUSEADDR | SO_REUSEPORT)) ? 0 : 1;
    uint16_t lport = 0;
    if (nam != nullptr) {
        if (nam->m_len != sizeof(sockaddr_in)) return EINVAL;
        sockaddr_in sin;
        memcpy(&sin, mtod(nam), sizeof sin);
        const bool multicast = IN_MULTICAST(ntohl(sin.sin_addr.s_addr));
        if (multicast) {
            // Several sockets may take one multicast address and port.
            if (so->so_options & SO_REUSEADDR) reuseport = SO_REUSEADDR | SO_REUSEPORT;
        } else if (sin.sin_addr.s_addr != INADDR_ANY) {
            const uint16_t port = sin.sin_port;
            sin.sin_port = 0;                // the address is compared whole
            if (ifa_ifwithaddr(sintosa(&sin)) == nullptr) return EADDRNOTAVAIL;
            sin.sin_port = port;
        }
        lport = sin.sin_port;
        if (lport != 0) {
            if (ntohs(lport) < IPPORT_RESERVED && proc_superuser_check(p) != 0) return EACCES;
            // Without regard to this socket's reuse options, an ordinary user cannot take a
            // unicast port that overlaps another user's. The exception is when both addresses are
            // wildcards and the holder has set SO_REUSEPORT; the check below then decides.
            if (so->so_uid != 0 && !multicast) {
                inpcb* t = in_pcblookup_port(table, sin.sin_addr, lport, 1);
                if (t != nullptr &&
                    !(sin.sin_addr.s_addr == INADDR_ANY && inp_laddr(t).s_addr == INADDR_ANY &&
                      (t->inp_socket->so_options & SO_REUSEPORT)) &&
                    so->so_uid != t->inp_socket->so_uid)
                    return EADDRINUSE;
            }
            inpcb* t = in_pcblookup_port(table, sin.sin_addr, lport, wild);
            // Sharing needs an option common to both sockets. For multicast with SO_REUSEADDR the
            // mask holds both bits, so either option on the holder is enough.
            if (t != nullptr && (reuseport & t->inp_socket->so_options) == 0) return EADDRINUSE;
        }
        // Stored before the port is picked, because the anonymous search tests for conflicts on
        // this address.
        inp_laddr(inp) = sin.sin_addr;
    }
    if (lport == 0) {
        if (int error = pick_anonymous_port(inp, p); error != 0) {
            // Takes the address back, or the block would look bound and every later attempt would
            // fail with EINVAL.
            inp_laddr(inp).s_addr = INADDR_ANY;
            return error;
        }
    } else {
        inp->inp_lport = lport;
    }
    in_pcbstate(inp, INP_BOUND);
    return 0;
}

int in_pcbconnect(inpcb* inp, mbuf* nam) {
    if (nam->m_len != sizeof(sockaddr_in)) return EINVAL;
    sockaddr_in sin;
    memcpy(&sin, mtod(nam), sizeof sin);
    if (sin.sin_family != AF_INET) return EAFNOSUPPORT;
    if (sin.sin_port == 0) return EADDRNOTAVAIL;
    // A wildcard destination becomes the first configured local address, and the limited broadcast
    // becomes that of the first broadcast-capable interface. If none qualifies the destination
    // stays as given. Only the local copy changes, not the caller's name.
    if (sin.sin_addr.s_addr == INADDR_ANY || sin.sin_addr.s_addr == INADDR_BROADCAST) {
        const bool bcast = sin.sin_addr.s_addr == INADDR_BROADCAST;
        for (in_ifaddr* ia = in_ifaddr_list.first; ia != nullptr; ia = in_ifaddr_tailq::next(ia)) {
            if (!ia_has_addr(ia)) continue;
            if (!bcast) {
                sin.sin_addr = ia->ia_addr.sin_addr;
                break;
            }
            if (if_flags_of(ia->ia_ifa.ifa_ifp) & IFF_BROADCAST) {
                sin.sin_addr = ia->ia_dstaddr.sin_addr;
                break;
            }
        }
    }
    in_addr laddr = inp_laddr(inp);
    // The chosen source stays in a local variable until the checks pass, so a failed connect
    // leaves the block's address unset.
    if (laddr.s_addr == INADDR_ANY) {
        int error = 0;
        sockaddr_in* src = in_selectsrc(&sin, &inp->inp_route, inp->inp_socket->so_options,
                                        inp->inp_moptions, &error);
        if (src == nullptr) return error != 0 ? error : EADDRNOTAVAIL;
        laddr = src->sin_addr;
    }
    // An unbound block searches with port 0 here. Its tuple is still unique later, since the
    // implicit bind, with a wildcard address, picks a port that no block in the table uses.
    if (in_pcblookup_connect(inp->inp_table, sin.sin_addr, sin.sin_port, laddr, inp->inp_lport) != nullptr)
        return EADDRINUSE;
    if (inp_laddr(inp).s_addr == INADDR_ANY) {
        // A connect must not go out from port 0: any failure of the implicit bind ends it.
        if (inp->inp_lport == 0)
            if (int error = in_pcbbind(inp, nullptr, nullptr); error != 0) return error;
        // Must follow the implicit bind, which refuses a block whose local address is already set.
        inp_laddr(inp) = laddr;
    }
    inp_faddr(inp) = sin.sin_addr;
    inp->inp_fport = sin.sin_port;
    in_pcbstate(inp, INP_CONNECTED);
    return 0;
}

void in_pcbdisconnect(inpcb* inp) {
    inp_faddr(inp).s_addr = INADDR_ANY;
    inp->inp_fport = 0;
    // The local address and port are kept, so the block returns to the bind chain and can be
    // connected again.
    in_pcbstate(inp, INP_BOUND);
    // With no descriptor left the block is freed here, so callers must not use it after this call
    // unless they know the socket is still referenced.
    if (inp->inp_socket->so_state & SS_NOFDREF) in_pcbdetach(inp);
}

void in_pcbdetach(inpcb* inp) {
    socket* so = inp->inp_socket;
    // The link is cut before the socket is released, and the socket is not touched after sofree.
    so->so_pcb = nullptr;
    sofree(so);
    if (inp->inp_options != nullptr) m_freem(inp->inp_options);
    if (inp->inp_route.ro_rt != nullptr) rtfree(inp->inp_route.ro_rt);
    ip_freemoptions(inp->inp_moptions);
    spl_guard s(IPL_NET);
    // Takes the block off its hash chain without putting it on another; this has to happen before
    // its memory goes back to the pool.
    in_pcbstate(inp, INP_ATTACHED);
    inp->inp_table->inpt_queue.remove(inp);
    pool_put(&inpcb_pool, inp);
}

void in_setsockaddr(inpcb* inp, mbuf* nam) { fill_sockaddr(nam, inp_laddr(inp), inp->inp_lport); }
void in_setpeeraddr(inpcb* inp, mbuf* nam) { fill_sockaddr(nam, inp_faddr(inp), inp->inp_fport); }

int in_pcbnotify(inpcbtable* table, in_addr faddr, uint16_t fport, in_addr laddr, uint16_t lport,
                 int error, inp_notify_fn notify) {
    // A wildcard foreign address names no connection. The returned count lets the caller tell that
    // nobody was notified.
    if (faddr.s_addr == INADDR_ANY || notify == nullptr) return 0;
    int n = 0;
    inpcb_chain* chain = connect_chain(table, faddr, fport, laddr, lport);
    for (inpcb* inp = chain->first; inp != nullptr;) {
        inpcb* next = inpcb_chain::next(inp);     // notify may free the block
        if (inp_faddr(inp).s_addr == faddr.s_addr && inp->inp_fport == fport &&
            inp_laddr(inp).s_addr == laddr.s_addr && inp->inp_lport == lport) {
            notify(inp, error);
            ++n;
        }
        inp = next;
    }
    return n;
}

void in_pcbnotifyall(inpcbtable* table, in_addr faddr, int error, inp_notify_fn notify) {
    if (faddr.s_addr == INADDR_ANY || notify == nullptr) return;
    for (inpcb* inp = table->inpt_queue.first; inp != nullptr;) {
        // Read before the callback, which may free the current block; it must not free the
        // following one.
        inpcb* next = inpcb_queue::next(inp);
        if (inp_faddr(inp).s_addr == faddr.s_addr) notify(inp, error);
        inp = next;
    }
}

void in_pcbpurgeif_multi(inpcbtable* table, ifnet* ifp) {
    for (inpcb* inp = table->inpt_queue.first; inp != nullptr; inp = inpcb_queue::next(inp)) {
        ip_moptions* imo = inp->inp_moptions;
        if (imo == nullptr) continue;
        if (imo->imo_multicast_ifp == ifp) imo->imo_multicast_ifp = nullptr;
        // Closes the holes in place. With memberships A, B, C and only B on this interface, the
        // gap becomes 1 at index 1, C moves from slot 2 to slot 1, and the count drops to 2.
        int gap = 0;
        for (int i = 0; i < imo->imo_num_memberships; ++i) {
            if (imo->imo_membership[i]->inm_ifp == ifp) {
                in_delmulti(imo->imo_membership[i]);
                ++gap;
            } else if (gap != 0) {
                imo->imo_membership[i - gap] = imo->imo_membership[i];
            }
        }
        imo->imo_num_memberships = static_cast<uint16_t>(imo->imo_num_memberships - gap);
    }
}

void in_pcbpurgeif_routes(inpcbtable* table, ifnet* ifp) {
    for (inpcb* inp = table->inpt_queue.first; inp != nullptr;) {
        inpcb* next = inpcb_queue::next(inp);
        rtentry* rt = inp->inp_route.ro_rt;
        if (rt != nullptr && rt->rt_ifp == ifp) in_rtchange(inp, 0);
        inp = next;
    }
}

void in_losing(inpcb* inp) {
    rtentry* rt = inp->inp_route.ro_rt;
    if (rt == nullptr) return;
    // Detached first, so the next use of the block looks up a route afresh; the local pointer now
    // carries the reference.
    inp->inp_route.ro_rt = nullptr;
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = &inp->inp_route.ro_dst;
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    rt_missmsg(RTM_LOSING, &info, rt->rt_flags, 0);
    if (rt->rt_flags & RTF_DYNAMIC) {
        // A redirect made it: it goes from the table; the block's reference goes with it.
        (void)rtrequest_addrs(RTM_DELETE_REQ, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    }
    // Comes last because the message and the delete request both use the key, gateway and mask
    // through this entry.
    rtfree(rt);
}

void in_rtchange(inpcb* inp, int) {
    if (inp->inp_route.ro_rt != nullptr) {
        rtfree(inp->inp_route.ro_rt);
        inp->inp_route.ro_rt = nullptr;
    }
}

inpcb* in_pcblookup_port(inpcbtable* table, in_addr laddr, uint16_t lport, int lookup_wildcard) {
    inpcb* match = nullptr;
    // One more than the worst score, 2, so the first acceptable block is always taken.
    int matchwild = 3;
    for (inpcb* inp = table->inpt_queue.first; inp != nullptr; inp = inpcb_queue::next(inp)) {
        if (inp->inp_lport != lport) continue;
        int wildcard = 0;
        if (inp_faddr(inp).s_addr != INADDR_ANY) ++wildcard;
        if (inp_laddr(inp).s_addr == INADDR_ANY) {
            if (laddr.s_addr != INADDR_ANY) ++wildcard;
        } else if (laddr.s_addr == INADDR_ANY) {
            ++wildcard;
        } else if (inp_laddr(inp).s_addr != laddr.s_addr) {
            continue;
        }
        if (wildcard != 0 && !lookup_wildcard) continue;
        if (wildcard < matchwild) {
            match = inp;
            matchwild = wildcard;
            if (matchwild == 0) break;
        }
    }
    return match;
}

inpcb* in_pcblookup_connect(inpcbtable* table, in_addr faddr, uint16_t fport, in_addr laddr, uint16_t lport) {
    inpcb_chain* chain = connect_chain(table, faddr, fport, laddr, lport);
    for (inpcb* inp = chain->first; inp != nullptr; inp = inpcb_chain::next(inp))
        if (inp_faddr(inp).s_addr == faddr.s_addr && inp->inp_fport == fport &&
            inp_laddr(inp).s_addr == laddr.s_addr && inp->inp_lport == lport) {
            // A hit reorders the chain, so even a lookup writes to the table.
            move_to_front(chain, inp);
            return inp;
        }
    return nullptr;
}

inpcb* in_pcblookup_bind(inpcbtable* table, in_addr laddr, uint16_t lport) {
    inpcb_chain* chain = bind_chain(table, laddr, lport);
    for (inpcb* inp = chain->first; inp != nullptr; inp = inpcb_chain::next(inp))
        if (inp->inp_lport == lport && inp_laddr(inp).s_addr == laddr.s_addr) {
            move_to_front(chain, inp);
            return inp;
        }
    const in_addr any{INADDR_ANY};
    chain = bind_chain(table, any, lport);
    for (inpcb* inp = chain->first; inp != nullptr; inp = inpcb_chain::next(inp))
        if (inp->inp_lport == lport && inp_laddr(inp).s_addr == INADDR_ANY) {
            move_to_front(chain, inp);
            return inp;
        }
    return nullptr;
}

void in_pcbstate(inpcb* inp, int state) {
    // Unlinking goes by the block's own links, not by its hash, so it works even though callers
    // have already changed the addresses and ports.
    if (inp->inp_state > INP_ATTACHED) inpcb_chain::remove(inp);
    inpcbtable* t = inp->inp_table;
    if (state == INP_BOUND)
        bind_chain(t, inp_laddr(inp), inp->inp_lport)->insert_head(inp);
    else if (state == INP_CONNECTED)
        connect_chain(t, inp_faddr(inp), inp->inp_fport, inp_laddr(inp), inp->inp_lport)->insert_head(inp);
    inp->inp_state = state;
}

rtentry* in_pcbrtentry(inpcb* inp) {
    route* ro = &inp->inp_route;
    // Looked up only for a connected block with no cached route. The result is null if the block
    // is unconnected or no route is found.
    if (ro->ro_rt == nullptr && inp_faddr(inp).s_addr != INADDR_ANY) {
        sockaddr_in* dst = satosin(&ro->ro_dst);
        memset(dst, 0, sizeof *dst);
        dst->sin_len = sizeof *dst;
        dst->sin_family = AF_INET;
        dst->sin_addr = inp_faddr(inp);
        rtalloc(ro);
    }
    return ro->ro_rt;
}

// The result points into the interface's address record, not to a copy, so callers should take the
// address out at once. On failure it is null and the error is set.
sockaddr_in* in_selectsrc(sockaddr_in* sin, route* ro, int soopts, ip_moptions* mopts, int* errorp) {
    sockaddr_in* rdst = satosin(&ro->ro_dst);
    // A cached route is good only for the destination it was looked up for, and is not used at all
    // with SO_DONTROUTE.
    if (ro->ro_rt != nullptr &&
        (rdst->sin_family != AF_INET || rdst->sin_addr.s_addr != sin->sin_addr.s_addr || (soopts & SO_DONTROUTE))) {
        rtfree(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
    if (!(soopts & SO_DONTROUTE) && (ro->ro_rt == nullptr || ro->ro_rt->rt_ifp == nullptr)) {
        memset(rdst, 0, sizeof *rdst);
        rdst->sin_len = sizeof *rdst;
        rdst->sin_family = AF_INET;
        rdst->sin_addr = sin->sin_addr;
        rtalloc(ro);
    }
    in_ifaddr* ia = nullptr;
    if (ro->ro_rt != nullptr && ro->ro_rt->rt_ifp != nullptr && !(if_flags_of(ro->ro_rt->rt_ifp) & IFF_LOOPBACK) &&
        ro->ro_rt->rt_ifa != nullptr && ro->ro_rt->rt_ifa->ifa_addr->sa_family == AF_INET)
        ia = ifatoia(ro->ro_rt->rt_ifa);
    // Without a usable route the search falls back to an interface address matching the
    // destination, then to the first configured address that is not on a loopback interface.
    if (ia == nullptr) {
        const uint16_t port = sin->sin_port;
        sin->sin_port = 0;
        ifaddr* ifa = ifa_ifwithanyaddr(sintosa(sin));
        sin->sin_port = port;
        if (ifa != nullptr && ifa->ifa_addr->sa_family == AF_INET) ia = ifatoia(ifa);
        if (ia == nullptr)
            for (in_ifaddr* c = in_ifaddr_list.first; c != nullptr; c = in_ifaddr_tailq::next(c))
                if (ia_has_addr(c) && !(if_flags_of(c->ia_ifa.ifa_ifp) & IFF_LOOPBACK)) {
                    ia = c;
                    break;
                }
        if (ia == nullptr) {
            *errorp = EADDRNOTAVAIL;
            return nullptr;
        }
    }
    // An interface chosen for multicast overrides the address found through the route.
    if (IN_MULTICAST(ntohl(sin->sin_addr.s_addr)) && mopts != nullptr && mopts->imo_multicast_ifp != nullptr) {
        ia = in_ifp_first_addr(mopts->imo_multicast_ifp);
        if (ia == nullptr) {
            *errorp = EADDRNOTAVAIL;
            return nullptr;
        }
    }
    return &ia->ia_addr;
}

int in_usrreq_outside(inpcbtable* table, socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p) {
    // For these requests the mbuf parameters carry other things: the ioctl command in place of the
    // data, and the interface in place of the control mbuf. They must not be freed as mbufs.
    if (req == PRU_CONTROL)
        return in_control(so, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m)), nam,
                          reinterpret_cast<ifnet*>(control), p);
    if (req != PRU_PURGEIF) return EPASSTHROUGH;
    auto* ifp = reinterpret_cast<ifnet*>(control);
    spl_guard s(IPL_SOFTNET);
    // Memberships are given up while the interface's addresses are still in place; cached routes
    // through it are dropped once the addresses have gone.
    in_pcbpurgeif_multi(table, ifp);
    in_purgeif(ifp);
    in_pcbpurgeif_routes(table, ifp);
    return 0;
}

int in_usrreq_refused(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control) {
    spl_assert(IPL_SOFTNET);
    // Refusing a request that hands over mbufs consumes them, so the caller must not free them
    // again.
    auto drop = [&](int error) {
        if (control != nullptr) m_freem(control);
        if (m != nullptr) m_freem(m);
        return error;
    };
    if (sotoinpcb(so) == nullptr && req != PRU_ATTACH) return drop(EINVAL);
    switch (req) {
    case PRU_SEND: {
        if (control != nullptr && control->m_len != 0) return drop(EINVAL);
        // Whatever PRU_SEND returns, the control mbuf has been freed by then, and the caller's own
        // pointer to it is stale. The data stays with the caller on EPASSTHROUGH.
        if (control != nullptr) m_freem(control);   // empty: of no use, and nobody else frees it
        control = nullptr;
        const bool connected = (so->so_state & SS_ISCONNECTED) != 0;
        if (nam == nullptr && !connected) return drop(ENOTCONN);
        if (nam != nullptr && connected) return drop(EISCONN);
        return EPASSTHROUGH;
    }
    case PRU_LISTEN:
    case PRU_RCVD:
    case PRU_RCVOOB:
    // These four return without freeing anything, unlike PRU_SENDOOB, whose data would otherwise
    // leak.
    case PRU_CONNECT2: return EOPNOTSUPP;
    case PRU_SENDOOB: return drop(EOPNOTSUPP);
    default: return EPASSTHROUGH;
    }
}
