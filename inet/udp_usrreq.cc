// UDP: received datagrams checked and handed to one socket (unicast) or to every matching
// socket (broadcast and multicast), datagrams sent with a checksum that ip_output or the
// interface completes, ICMP errors turned into socket errors, and the socket user requests.
//
// Rules:
// - IPL_SOFTNET; user requests raise to it.
// - IP input hands over ip_len (the whole datagram) and ip_off in host order; ip_output is
//   given them in host order too.
// - A computed checksum of 0 goes out as 0xffff; a received checksum of 0 means none.
#include "inet/udp_var.h"

#include <cstdarg>

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/sysctl.h"
#include "inet/in_cksum.h"
#include "inet/in_var.h"
#include "inet/ip_icmp.h"
#include "inet/ip_var.h"
#include "net/mbuf.h"
#include "net/socketvar.h"

inpcbtable udbtable;
udp_stats udpstat;
int udpcksum = 1;
int udp_sendspace = 9216;
int udp_recvspace = 41600;

namespace {
constexpr int udbhashsize = 128;
constexpr int INP_CONTROLOPTS = INP_RECVOPTS | INP_RECVRETOPTS | INP_RECVDSTADDR | INP_RECVIF;
enum : int { PRC_HOSTDEAD = 6, PRC_REDIRECT_NET = 14, PRC_REDIRECT_TOSHOST = 17, PRC_NCMDS = 21 };

bool checksum_ok(mbuf* m, int iphlen, int len) {
    ifnet* rcvif = m->m_pkthdr.rcvif;
    uint32_t mask = M_CSUM_TCP_UDP_BAD | M_CSUM_DATA;
    if (rcvif != nullptr && (rcvif->if_csum_flags_rx & M_CSUM_UDPv4)) mask |= M_CSUM_UDPv4;
    switch (m->m_pkthdr.csum_flags & mask) {
    case M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD: return false;
    case M_CSUM_UDPv4 | M_CSUM_DATA: return (m->m_pkthdr.csum_data & 0xffff) == 0xffff;
    case M_CSUM_UDPv4: return true;
    default:
        return in4_cksum(m, IPPROTO_UDP, static_cast<uint32_t>(iphlen), static_cast<uint32_t>(len)) == 0;
    }
}
}  // namespace

void udp_init() { in_pcbinit(&udbtable, udbhashsize, udbhashsize); }

// IPL_SOFTNET. (m, int iphlen, int proto).
void udp_input(mbuf* m, ...) {
    spl_assert(IPL_SOFTNET);
    va_list ap;
    va_start(ap, m);
    const int iphlen = va_arg(ap, int);
    va_end(ap);

    ++udpstat.udps_ipackets;
    int off = 0;
    mbuf* n = m_pulldown(m, iphlen, sizeof(udphdr), &off);
    if (n == nullptr) {
        ++udpstat.udps_hdrops;
        return;
    }
    if (n->m_len < off + static_cast<int>(sizeof(udphdr))) panic("m_pulldown malfunction");
    udphdr uh;
    memcpy(&uh, n->m_data + off, sizeof uh);
    auto* ip = mtod<ip_header>(m);

    if (uh.uh_dport == 0) {
        m_freem(m);
        return;
    }
    const int len = ntohs(uh.uh_ulen);
    if (ip->ip_len != iphlen + len) {
        if (ip->ip_len < iphlen + len || len < static_cast<int>(sizeof(udphdr))) {
            ++udpstat.udps_badlen;
            m_freem(m);
            return;
        }
        m_adj(m, iphlen + len - ip->ip_len);
        ip = mtod<ip_header>(m);
        ip->ip_len = static_cast<uint16_t>(iphlen + len);
    }
    if (uh.uh_sum != 0 && !checksum_ok(m, iphlen, len)) {
        ++udpstat.udps_badsum;
        m_freem(m);
        return;
    }

    sockaddr_in src{}, dst{};
    src.sin_len = dst.sin_len = sizeof src;
    src.sin_family = dst.sin_family = AF_INET;
    src.sin_addr = ip->ip_src;
    src.sin_port = uh.uh_sport;
    dst.sin_addr = ip->ip_dst;
    dst.sin_port = uh.uh_dport;
    if (udp4_realinput(&src, &dst, m, iphlen) != 0) {
        m_freem(m);
        return;
    }
    if (m->m_flags & (M_BCAST | M_MCAST)) {
        ++udpstat.udps_noportbcast;
        m_freem(m);
        return;
    }
    ++udpstat.udps_noport;
    icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PORT, 0, nullptr);
}

int udp4_realinput(const sockaddr_in* src, const sockaddr_in* dst, mbuf* m, int off) {
    if (src->sin_family != AF_INET || dst->sin_family != AF_INET) return 0;
    int rcvcnt = 0;
    const int hoff = off + static_cast<int>(sizeof(udphdr));
    ifnet* rcvif = m->m_pkthdr.rcvif;
    if (IN_MULTICAST(ntohl(dst->sin_addr.s_addr)) ||
        (rcvif != nullptr && in_broadcast(dst->sin_addr, rcvif))) {
        for (inpcb* inp = udbtable.inpt_queue.first; inp != nullptr; inp = inpcb_queue::next(inp)) {
            if (inp->inp_lport != dst->sin_port) continue;
            if (inp_laddr(inp).s_addr != INADDR_ANY && inp_laddr(inp).s_addr != dst->sin_addr.s_addr) continue;
            if (inp_faddr(inp).s_addr != INADDR_ANY &&
                (inp_faddr(inp).s_addr != src->sin_addr.s_addr || inp->inp_fport != src->sin_port))
                continue;
            udp4_sendup(m, hoff, sintosa(src), inp->inp_socket);
            ++rcvcnt;
            // Only sockets that asked to share the port see what the first one does.
            if (!(inp->inp_socket->so_options & (SO_REUSEPORT | SO_REUSEADDR))) break;
        }
        return rcvcnt;
    }
    inpcb* inp = in_pcblookup_connect(&udbtable, src->sin_addr, src->sin_port, dst->sin_addr, dst->sin_port);
    if (inp == nullptr) {
        ++udpstat.udps_pcbhashmiss;
        inp = in_pcblookup_bind(&udbtable, dst->sin_addr, dst->sin_port);
        if (inp == nullptr) return 0;
    }
    udp4_sendup(m, hoff, sintosa(src), inp->inp_socket);
    return 1;
}

void udp4_sendup(mbuf* m, int off, const sockaddr* src, socket* so) {
    if (so == nullptr || so->so_proto->pr_domain->dom_family != AF_INET) return;
    mbuf* n = m_copym_ref(m, 0, M_COPYALL, M_DONTWAIT);
    if (n == nullptr) return;
    inpcb* inp = sotoinpcb(so);
    mbuf* opts = nullptr;
    if ((inp->inp_flags & INP_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP))
        ip_savecontrol(inp, &opts, mtod<ip_header>(n), n);
    m_adj(n, off);
    if (sbappendaddr(&so->so_rcv, src, n, opts) == 0) {
        m_freem(n);
        if (opts != nullptr) m_freem(opts);
        ++udpstat.udps_fullsock;
    } else {
        sorwakeup(so);
    }
}

void udp_notify(inpcb* inp, int error) {
    inp->inp_socket->so_error = static_cast<uint16_t>(error);
    sorwakeup(inp->inp_socket);
    sowwakeup(inp->inp_socket);
}

void* udp_ctlinput(int cmd, sockaddr* sa, void* v) {
    if (sa->sa_family != AF_INET || sa->sa_len != sizeof(sockaddr_in)) return nullptr;
    if (cmd < 0 || cmd >= PRC_NCMDS) return nullptr;
    const int error = inetctlerrmap[cmd];
    const in_addr faddr = satosin(sa)->sin_addr;
    if (cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) {
        in_pcbnotifyall(&udbtable, faddr, error, in_rtchange);
        return nullptr;
    }
    if (cmd == PRC_HOSTDEAD) {
        in_pcbnotifyall(&udbtable, faddr, error, udp_notify);
        return nullptr;
    }
    if (error == 0) return nullptr;
    if (auto* ip = static_cast<ip_header*>(v)) {
        udphdr uh;
        memcpy(&uh, reinterpret_cast<char*>(ip) + ip_hlen(ip), sizeof uh);
        in_pcbnotify(&udbtable, faddr, uh.uh_dport, ip->ip_src, uh.uh_sport, error, udp_notify);
    } else {
        in_pcbnotifyall(&udbtable, faddr, error, udp_notify);
    }
    return nullptr;
}

// IPL_SOFTNET. (m, inpcb* inp).
int udp_output(mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    inpcb* inp = va_arg(ap, inpcb*);
    va_end(ap);

    const int len = m->m_pkthdr.len;
    if (M_LEADINGSPACE(m) >= static_cast<int>(sizeof(udpiphdr)) && !(m->m_flags & M_EXT)) {
        m->m_data -= sizeof(udpiphdr);
        m->m_len += sizeof(udpiphdr);
        m->m_pkthdr.len += sizeof(udpiphdr);
    } else if ((m = M_PREPEND(m, sizeof(udpiphdr), M_DONTWAIT)) == nullptr) {
        return ENOBUFS;
    }
    if (len + static_cast<int>(sizeof(udpiphdr)) > IP_MAXPACKET) {
        m_freem(m);
        return EMSGSIZE;
    }
    auto* ui = mtod<udpiphdr>(m);
    memset(ui, 0, sizeof *ui);
    ui->ui_i.ip_p = IPPROTO_UDP;
    ui->ui_i.ip_src = inp_laddr(inp);
    ui->ui_i.ip_dst = inp_faddr(inp);
    ui->ui_u.uh_sport = inp->inp_lport;
    ui->ui_u.uh_dport = inp->inp_fport;
    ui->ui_u.uh_ulen = htons(static_cast<uint16_t>(len + sizeof(udphdr)));
    if (udpcksum) {
        // The pseudo-header's sum; ip_output or the interface adds the rest.
        in_cksum_acc acc{};
        in_cksum_add(&acc, &ui->ui_i.ip_src, 4);
        in_cksum_add(&acc, &ui->ui_i.ip_dst, 4);
        const uint16_t w = htons(static_cast<uint16_t>(len + sizeof(udphdr) + IPPROTO_UDP));
        in_cksum_add(&acc, &w, 2);
        ui->ui_u.uh_sum = static_cast<uint16_t>(~in_cksum_fold(&acc));
        m->m_pkthdr.csum_flags = M_CSUM_UDPv4;
        m->m_pkthdr.csum_data = offsetof(udphdr, uh_sum);
    }
    ui->ui_i.ip_len = static_cast<uint16_t>(len + sizeof(udpiphdr));
    ui->ui_i.ip_ttl = inp->inp_ip.ip_ttl;
    ui->ui_i.ip_tos = inp->inp_ip.ip_tos;
    ++udpstat.udps_opackets;
    return ip_output(m, inp->inp_options, &inp->inp_route,
                     inp->inp_socket->so_options & (SO_DONTROUTE | SO_BROADCAST), inp->inp_moptions);
}

int udp_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p) {
    if (const int r = in_usrreq_outside(&udbtable, so, req, m, nam, control, p); r != EPASSTHROUGH) return r;
    spl_guard s(IPL_SOFTNET);
    if (const int r = in_usrreq_refused(so, req, m, nam, control); r != EPASSTHROUGH) return r;
    inpcb* inp = sotoinpcb(so);
    switch (req) {
    case PRU_ATTACH: {
        if (inp != nullptr) return EISCONN;
        if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0)
            if (const int error = soreserve(so, static_cast<uint32_t>(udp_sendspace),
                                            static_cast<uint32_t>(udp_recvspace)))
                return error;
        if (const int error = in_pcballoc(so, &udbtable)) return error;
        sotoinpcb(so)->inp_ip.ip_ttl = static_cast<uint8_t>(ip_defttl);
        return 0;
    }
    case PRU_DETACH: in_pcbdetach(inp); return 0;
    case PRU_BIND: return in_pcbbind(inp, nam, p);
    case PRU_CONNECT: {
        const int error = in_pcbconnect(inp, nam);
        if (error == 0) soisconnected(so);
        return error;
    }
    case PRU_DISCONNECT:
        so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
        in_pcbdisconnect(inp);
        inp_laddr(inp).s_addr = INADDR_ANY;
        in_pcbstate(inp, INP_BOUND);
        return 0;
    case PRU_SHUTDOWN: socantsendmore(so); return 0;
    case PRU_SEND: {
        if (nam == nullptr) return udp_output(m, inp);
        const in_addr laddr = inp_laddr(inp);
        if (const int error = in_pcbconnect(inp, nam)) {
            m_freem(m);
            return error;
        }
        const int error = udp_output(m, inp);
        in_pcbdisconnect(inp);
        inp_laddr(inp) = laddr;
        in_pcbstate(inp, INP_BOUND);
        return error;
    }
    case PRU_SENSE: return 0;
    case PRU_SOCKADDR: in_setsockaddr(inp, nam); return 0;
    case PRU_PEERADDR: in_setpeeraddr(inp, nam); return 0;
    default: panic("udp_usrreq");
    }
}

int udp_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    if (namelen != 1) return ENOTDIR;
    switch (name[0]) {
    case UDPCTL_CHECKSUM: return sysctl_int(oldp, oldlenp, newp, newlen, &udpcksum);
    case UDPCTL_SENDSPACE: return sysctl_int(oldp, oldlenp, newp, newlen, &udp_sendspace);
    case UDPCTL_RECVSPACE: return sysctl_int(oldp, oldlenp, newp, newlen, &udp_recvspace);
    default: return ENOPROTOOPT;
    }
}
