// Raw IP sockets: their protocol control blocks in rawcbtable, delivery of received datagrams
// to every matching socket, output with a built or a user-supplied IP header, and protocol
// unreachable answers for datagrams nothing handles.
//
// Rules:
// - IPL_SOFTNET; user requests raise to it.
// - A received datagram reaches a raw socket whole, header included, with ip_len (reduced by
//   the header length) and ip_off in host order.
// - A header-included send carries ip_len and ip_off in host order; ip_len must be the
//   packet's length.
#include "inet/raw_ip.h"

#include <cstdarg>

#include "core/cred.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "inet/in_var.h"
#include "inet/ip_icmp.h"
#include "inet/ip_var.h"
#include "net/mbuf.h"
#include "net/socketvar.h"

// Moves whole IP datagrams between the network and raw sockets, and passes ICMP errors on to those
// sockets. Incoming packets enter at rip_input, which walks rawcbtable and gives deliver a copy,
// or the packet itself, for a matching control block. User requests enter at rip_usrreq, which
// records a protocol and two addresses in the control block; those three values filter input and
// also fill the header that rip_output builds. rip_init has to run before the first attach or
// input, since both use the table.
inpcbtable rawcbtable;
uint32_t rip_sendspace = 8192;
uint32_t rip_recvspace = 8192;

namespace {
constexpr int INP_CONTROLOPTS = INP_RECVOPTS | INP_RECVRETOPTS | INP_RECVDSTADDR | INP_RECVIF;
// Control events with a meaning of their own.
enum : int { PRC_HOSTDEAD = 6, PRC_REDIRECT_NET = 14, PRC_REDIRECT_TOSHOST = 17, PRC_NCMDS = 21 };

// Consumes m either way: sbappendaddr takes over m and opts when it returns nonzero, and on zero
// both still belong to this function and are freed. The reader is woken only when something was
// queued.
void deliver(inpcb* inp, mbuf* m, const sockaddr_in* src) {
    socket* so = inp->inp_socket;
    mbuf* opts = nullptr;
    if ((inp->inp_flags & INP_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP))
        ip_savecontrol(inp, &opts, mtod<ip_header>(m), m);
    if (sbappendaddr(&so->so_rcv, sintosa(src), m, opts) == 0) {
        m_freem(m);
        if (opts != nullptr) m_freem(opts);
    } else {
        sorwakeup(so);
    }
}

// The checks bind and connect share; 0 or an error.
int check_address(mbuf* nam, sockaddr_in* sin) {
    // Tested before the copy, so the memcpy below cannot read past a short name.
    if (nam->m_len != sizeof(sockaddr_in)) return EINVAL;
    if (in_ifaddr_list.empty()) return EADDRNOTAVAIL;
    memcpy(sin, mtod(nam), sizeof *sin);
    if (sin->sin_family != AF_INET && sin->sin_family != AF_IMPLINK) return EAFNOSUPPORT;
    return 0;
}
}  // namespace

void rip_init() { in_pcbinit(&rawcbtable, 1, 1); }

// IPL_SOFTNET. (m, int hlen, int proto).
void rip_input(mbuf* m, ...) {
    spl_assert(IPL_SOFTNET);
    va_list ap;
    va_start(ap, m);
    const int hlen = va_arg(ap, int);
    const int proto = va_arg(ap, int);
    va_end(ap);

    auto* ip = mtod<ip_header>(m);
    sockaddr_in src{};
    src.sin_len = sizeof src;
    src.sin_family = AF_INET;
    src.sin_addr = ip->ip_src;
    // From here ip_len counts the payload alone: a 60-byte packet with a 20-byte header shows 40.
    // This is done before any copy is made, so all receivers see the same value; the unreachable
    // path adds hlen back.
    ip->ip_len = static_cast<uint16_t>(ip->ip_len - hlen);

    // A match is served one step late, when the next match turns up, so the final one can take m
    // itself. Three matching sockets cost two copies, one costs none. If a copy fails, that socket
    // misses the datagram and the walk goes on.
    inpcb* last = nullptr;
    for (inpcb* inp = rawcbtable.inpt_queue.first; inp != nullptr; inp = inpcb_queue::next(inp)) {
        // Zero in the socket's protocol or in either of its addresses is a wildcard; any other
        // value has to equal the packet's.
        if (inp->inp_ip.ip_p != 0 && inp->inp_ip.ip_p != proto) continue;
        if (inp_laddr(inp).s_addr != INADDR_ANY && inp_laddr(inp).s_addr != ip->ip_dst.s_addr) continue;
        if (inp_faddr(inp).s_addr != INADDR_ANY && inp_faddr(inp).s_addr != ip->ip_src.s_addr) continue;
        if (last != nullptr)
            if (mbuf* n = m_copym_ref(m, 0, M_COPYALL, M_DONTWAIT)) deliver(last, n, &src);
        last = inp;
    }
    if (last != nullptr) {
        deliver(last, m, &src);
        return;
    }
    if (inetsw[ip_protox[ip->ip_p]].pr_input == rip_input) {
        // Nothing in the kernel speaks this protocol: the sender hears so.
        ip->ip_len = static_cast<uint16_t>(ip->ip_len + hlen);
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PROTOCOL, 0, nullptr);
        ++ipstat.ips_noproto;
        --ipstat.ips_delivered;
    } else {
        m_freem(m);
    }
}

int rip_pcbnotify(inpcbtable* table, in_addr faddr, in_addr laddr, int proto, int error,
                  inp_notify_fn notify) {
    // An unspecified remote address would equal that of every unconnected socket, so it notifies
    // nobody.
    if (faddr.s_addr == INADDR_ANY || notify == nullptr) return 0;
    int n = 0;
    for (inpcb* inp = table->inpt_queue.first; inp != nullptr;) {
        // The successor is read before notify runs, so the walk survives a callback that takes inp
        // off the queue.
        inpcb* next = inpcb_queue::next(inp);
        if ((inp->inp_ip.ip_p == 0 || inp->inp_ip.ip_p == proto) &&
            inp_faddr(inp).s_addr == faddr.s_addr && inp_laddr(inp).s_addr == laddr.s_addr) {
            notify(inp, error);
            ++n;
        }
        inp = next;
    }
    return n;
}

void* rip_ctlinput(int cmd, sockaddr* sa, void* v) {
    if (sa->sa_family != AF_INET || sa->sa_len != sizeof(sockaddr_in)) return nullptr;
    // The range check has to precede the lookup, because cmd indexes inetctlerrmap.
    if (cmd < 0 || cmd >= PRC_NCMDS) return nullptr;
    const int error = inetctlerrmap[cmd];
    const in_addr faddr = satosin(sa)->sin_addr;
    auto* ip = static_cast<ip_header*>(v);
    // For redirects and PRC_HOSTDEAD the quoted header is ignored and sockets are notified by
    // remote address alone, even if error is 0. Other commands that map to no error end here.
    if ((cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) || cmd == PRC_HOSTDEAD)
        ip = nullptr;
    else if (error == 0)
        return nullptr;
    // The quoted header is from a packet this host sent, so its source is the socket's local
    // address.
    if (ip != nullptr)
        rip_pcbnotify(&rawcbtable, faddr, ip->ip_src, ip->ip_p, error, in_rtchange);
    else
        in_pcbnotifyall(&rawcbtable, faddr, error, in_rtchange);
    return nullptr;
}

// IPL_SOFTNET. (m, inpcb* inp).
int rip_output(mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    inpcb* inp = va_arg(ap, inpcb*);
    va_end(ap);

    const int flags = (inp->inp_socket->so_options & SO_DONTROUTE) | IP_ALLOWBROADCAST | IP_RETURNMTU;
    if (!(inp->inp_flags & INP_HDRINCL)) {
        // ip_len has 16 bits, so the total is checked as an int before the header is added: 65515
        // bytes of payload plus 20 make 65535 and pass, one byte more gives EMSGSIZE.
        if (m->m_pkthdr.len + static_cast<int>(sizeof(ip_header)) > IP_MAXPACKET) {
            m_freem(m);
            return EMSGSIZE;
        }
        m = M_PREPEND(m, sizeof(ip_header), M_WAIT);
        if (m == nullptr) return ENOBUFS;
        auto* ip = mtod<ip_header>(m);
        ip->ip_tos = 0;
        ip->ip_off = 0;
        ip->ip_p = inp->inp_ip.ip_p;
        ip->ip_len = static_cast<uint16_t>(m->m_pkthdr.len);
        ip->ip_src = inp_laddr(inp);
        ip->ip_dst = inp_faddr(inp);
        ip->ip_ttl = MAXTTL;
        return ip_output(m, inp->inp_options, &inp->inp_route, flags, inp->inp_moptions, &inp->inp_errormtu);
    }
    if (m->m_pkthdr.len > IP_MAXPACKET) {
        m_freem(m);
        return EMSGSIZE;
    }
    // m_pullup frees the chain when it fails, so these returns have nothing left to free.
    if (m->m_len < static_cast<int>(sizeof(ip_header)) &&
        (m = m_pullup(m, sizeof(ip_header))) == nullptr)
        return EINVAL;
    auto* ip = mtod<ip_header>(m);
    // The header must describe the packet it heads, options included.
    if (ip->ip_len != m->m_pkthdr.len || ip_hlen(ip) < static_cast<int>(sizeof(ip_header)) ||
        ip_hlen(ip) > m->m_pkthdr.len) {
        m_freem(m);
        return EINVAL;
    }
    // Options can still lie in a later mbuf. The header may move when they are pulled up, hence
    // the fresh ip pointer.
    if (m->m_len < ip_hlen(ip) && (m = m_pullup(m, ip_hlen(ip))) == nullptr) return EINVAL;
    ip = mtod<ip_header>(m);
    // A zero id leaves the choice to the kernel.
    if (ip->ip_id == 0) ip->ip_id = htons(ip_id++);
    ++ipstat.ips_rawout;
    return ip_output(m, static_cast<mbuf*>(nullptr), &inp->inp_route, flags | IP_RAWOUTPUT,
                     inp->inp_moptions, &inp->inp_errormtu);
}

int rip_ctloutput(int op, socket* so, int level, int optname, mbuf** mp) {
    inpcb* inp = sotoinpcb(so);
    if (level != IPPROTO_IP) {
        // On a set request the option mbuf has to be freed here even though the level is refused.
        if (op == PRCO_SETOPT && *mp != nullptr) m_free(*mp);
        return ENOPROTOOPT;
    }
    if (optname != IP_HDRINCL) return ip_ctloutput(op, so, level, optname, mp);
    if (op == PRCO_SETOPT) {
        mbuf* m = *mp;
        int error = 0;
        if (m == nullptr || m->m_len < static_cast<int>(sizeof(int))) {
            error = EINVAL;
        } else {
            int on;
            memcpy(&on, mtod(m), sizeof on);
            if (on) inp->inp_flags |= INP_HDRINCL; else inp->inp_flags &= ~INP_HDRINCL;
        }
        if (m != nullptr) m_free(m);
        return error;
    }
    // Any op other than a set is treated as a read and answered with a new mbuf holding 0 or 1.
    mbuf* m = m_get(M_WAIT, MT_SOOPTS);
    const int on = (inp->inp_flags & INP_HDRINCL) ? 1 : 0;
    m->m_len = sizeof on;
    memcpy(mtod(m), &on, sizeof on);
    *mp = m;
    return 0;
}

int rip_bind(inpcb* inp, mbuf* nam) {
    sockaddr_in sin;
    if (const int error = check_address(nam, &sin)) return error;
    if (sin.sin_addr.s_addr != INADDR_ANY) {
        // The lookup key has port and padding zeroed and AF_IMPLINK replaced by AF_INET, so what
        // the caller left in those fields cannot spoil the match.
        sockaddr_in key = sin;
        key.sin_port = 0;
        memset(key.sin_zero, 0, sizeof key.sin_zero);
        key.sin_family = AF_INET;
        if (ifa_ifwithaddr(sintosa(&key)) == nullptr) return EADDRNOTAVAIL;
    }
    inp_laddr(inp) = sin.sin_addr;
    return 0;
}

// Sends nothing: it sets the remote address, which then filters input and becomes the destination
// of built headers.
int rip_connect(inpcb* inp, mbuf* nam) {
    sockaddr_in sin;
    if (const int error = check_address(nam, &sin)) return error;
    inp_faddr(inp) = sin.sin_addr;
    return 0;
}

void rip_disconnect(inpcb* inp) { inp_faddr(inp).s_addr = INADDR_ANY; }

int rip_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p) {
    // This first stage runs before the priority is raised; EPASSTHROUGH means the request is still
    // to be handled.
    if (const int r = in_usrreq_outside(&rawcbtable, so, req, m, nam, control, p); r != EPASSTHROUGH) return r;
    spl_guard s(IPL_SOFTNET);
    if (const int r = in_usrreq_refused(so, req, m, nam, control); r != EPASSTHROUGH) return r;
    inpcb* inp = sotoinpcb(so);
    switch (req) {
    case PRU_ATTACH: {
        if (inp != nullptr) return EISCONN;
        if (proc_superuser_check(p) != 0) return EACCES;
        if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0)
            if (const int error = soreserve(so, rip_sendspace, rip_recvspace)) return error;
        if (const int error = in_pcballoc(so, &rawcbtable)) return error;
        // For an attach, nam is not an mbuf: its pointer value carries the protocol number.
        sotoinpcb(so)->inp_ip.ip_p = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(nam));
        return 0;
    }
    case PRU_DETACH: in_pcbdetach(inp); return 0;
    case PRU_BIND: return rip_bind(inp, nam);
    case PRU_CONNECT: {
        const int error = rip_connect(inp, nam);
        if (error == 0) soisconnected(so);
        return error;
    }
    case PRU_DISCONNECT:
        soisdisconnected(so);
        rip_disconnect(inp);
        return 0;
    case PRU_SHUTDOWN: socantsendmore(so); return 0;
    case PRU_SEND: {
        if (nam == nullptr) return rip_output(m, inp);
        // rip_output reads the destination from the control block, so a send with an address
        // connects for just this one packet. The raised priority keeps rip_input from filtering on
        // the temporary address.
        if (const int error = rip_connect(inp, nam)) {
            m_freem(m);
            return error;
        }
        const int error = rip_output(m, inp);
        rip_disconnect(inp);
        return error;
    }
    case PRU_SENSE: return 0;
    case PRU_SOCKADDR: in_setsockaddr(inp, nam); return 0;
    case PRU_PEERADDR: in_setpeeraddr(inp, nam); return 0;
    default: panic("rip_usrreq");
    }
}
