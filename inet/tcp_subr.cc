// TCP support: start-up, creation and destruction of connections, the header template, the
// stand-alone sender of resets and keepalives, reactions to ICMP errors and to memory
// shortage, segment-size negotiation, route metrics and initial sequence numbers.
//
// Rules:
// - IPL_SOFTNET throughout; tcp_drain is called from the allocator and takes each
//   reassembly queue at IPL_VM.
// - tcp_close frees the tcpcb and the Internet control block (and so may free the socket):
//   callers never touch any of them afterwards.
#include "inet/tcp_var.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/lib/md5.h"
#include "core/sleep.h"
#include "core/param.h"
#include "inet/in_cksum.h"
#include "inet/in_var.h"
#include "inet/ip_icmp.h"
#include "net/mbuf.h"
#include "net/socketvar.h"

// Holds the settings, counters and tables that the TCP code shares, and carries a connection from
// its control block's creation to its end. tcp_init prepares the pool, the hash table and the
// sequence secret before the first connection; tcp_newtcpcb then ties a tcpcb to its inpcb, and
// tcp_close unties and frees it, with tcp_drop as the path that first records an error. Errors
// reported by ICMP enter at tcp_ctlinput, are matched to a connection by the quoted header, and
// end in a notify function. Round-trip and threshold values flow both ways: closing connections
// leave them in the route, and new ones start from them. The reassembly queue is shared with
// tcp_drain, so a flag in t_flags guards it.
tcp_stats tcpstat;

int tcp_mssdflt = TCP_MSS;
// In seconds; tcp_newtcpcb derives the first retransmission timeout from it.
int tcp_rttdflt = 3;
// Master switch for window scaling and timestamps: tcp_newtcpcb requests either one when this and
// its own switch below are both set.
int tcp_do_rfc1323 = 1;
// Three-valued: 2 sets TF_WILL_SACK, 1 adds TF_IGNR_RXSACK to it, and any other value sets
// neither.
int tcp_do_sack = 1;
int tcp_do_win_scale = 1;
int tcp_do_timestamps = 1;
int tcp_do_newreno = 0;
int tcp_ack_on_push = 0;
int tcp_init_win = 1;
int tcp_mss_ifmtu = 0;
int tcp_compat_old = 0;
int tcp_cwm = 0;
int tcp_cwm_burstsize = 4;
int tcp_rst_ppslim = 100;
int tcp_log_refused = 0;
int tcp_challenge_ack_ppslim = 10;
int tcbhashsize = 128;
int tcprexmtthresh = 3;
int tcp_sendspace = 16384;
int tcp_recvspace = 16384;

uint32_t tcp_now;
// Moves on by TCP_ISSINCR for each number drawn without an addin; see tcp_new_iss_seq.
tcp_seq tcp_iss_seq;
inpcbtable tcbtable;
pool tcpcb_pool;

namespace {
// Control-input commands handled here.
enum : int {
    // These values index inetctlerrmap in tcp_ctlinput, with PRC_NCMDS as the bound, so they must
    // agree with the numbering the callers use.
    PRC_QUENCH = 4, PRC_MSGSIZE = 5, PRC_HOSTDEAD = 6, PRC_REDIRECT_NET = 14,
    PRC_REDIRECT_TOSHOST = 17, PRC_NCMDS = 21,
};

// The secret of the initial-sequence-number hash, drawn at start-up.
uint8_t tcp_iss_secret[16];

constexpr uint32_t TCP_ISSINCR = 1u << 24;

void make_iss_secret() {
    for (int i = 0; i < 16; i += 4) {
        uint32_t r = random();
        memcpy(tcp_iss_secret + i, &r, 4);
    }
    timeval tv;
    clock_microtime(&tv);
    for (int i = 0; i < 4; ++i) tcp_iss_secret[i] ^= static_cast<uint8_t>(tv.tv_usec >> (8 * i));
}

// Sum of the pseudo-header words for the template: addresses and protocol + 20.
uint16_t template_pseudo_sum(in_addr src, in_addr dst) {
    // Addresses are already in network order, so the constant 6 + 20 = 26 is swapped to match
    // before it is added. The result is left uncomplemented, a partial sum that the rest of a
    // segment can still be added to.
    uint32_t sum = (src.s_addr & 0xffff) + (src.s_addr >> 16) + (dst.s_addr & 0xffff) +
                   (dst.s_addr >> 16) + htons(IPPROTO_TCP + sizeof(tcphdr));
    // Two folds are needed because the first can carry again: 0x3ffff becomes 0xffff + 3 =
    // 0x10002, and the second fold makes that 0x0003.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Whether a route's metric may be changed.
bool rmx_unlocked(const rtentry* rt, uint32_t bit) { return !(rt->rt_rmx.rmx_locks & bit); }
// Averages with the stored value so that one connection can't swing the metric; a zero on either
// side means there is nothing to average, and now is taken as it is.
uint32_t rmx_mean(uint32_t old, uint32_t now) { return old != 0 && now != 0 ? (old + now) / 2 : now; }

// The route metrics a connection leaves behind when it sent enough to have measured them.
void tcp_update_metrics(tcpcb* tp) {
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    rtentry* rt = inp->inp_route.ro_rt;
    // Needs more than 16 send buffers' worth of sequence space, 262144 bytes with a 16384-byte
    // buffer, before the estimates count as settled. SEQ_LT keeps the test right when the numbers
    // wrap.
    if (!SEQ_LT(tp->iss + 16 * so->so_snd.sb_hiwat, tp->snd_max) || rt == nullptr) return;
    // A default route stands for many destinations, so one peer's figures must not be stored in
    // it.
    if (satosin(rt_key(rt))->sin_addr.s_addr == INADDR_ANY) return;
    // t_srtt counts slow ticks (half seconds) times 32 and the route keeps microseconds: 500000 /
    // 32 = 15625. t_rttvar below is scaled by 16, hence 31250.
    if (rmx_unlocked(rt, RTV_RTT) && tp->t_srtt != 0)
        rt->rt_rmx.rmx_rtt = rmx_mean(rt->rt_rmx.rmx_rtt, static_cast<uint32_t>(tp->t_srtt) * 15625);
    if (rmx_unlocked(rt, RTV_RTTVAR) && tp->t_rttvar != 0)
        rt->rt_rmx.rmx_rttvar = rmx_mean(rt->rt_rmx.rmx_rttvar, static_cast<uint32_t>(tp->t_rttvar) * 31250);
    uint32_t i = tp->snd_ssthresh;
    // A route that already has a threshold is averaged with the new one; a route without one takes
    // it only if it is below half the route's send pipe.
    if (rmx_unlocked(rt, RTV_SSTHRESH) &&
        ((i != 0 && rt->rt_rmx.rmx_ssthresh != 0) || i < rt->rt_rmx.rmx_sendpipe / 2)) {
        const uint32_t seg = tp->t_segsz;
        // Rounds to whole segments, at least two, then counts the 40 header bytes of each: 10000
        // bytes with 1460-byte segments gives 7 segments, stored as 7 * 1500 = 10500.
        i = (i + seg / 2) / seg;
        if (i < 2) i = 2;
        i *= seg + sizeof(ip_header) + sizeof(tcphdr);
        rt->rt_rmx.rmx_ssthresh = rmx_mean(rt->rt_rmx.rmx_ssthresh, i);
    }
}
}  // namespace

bool tcp_reass_lock_try(tcpcb* tp) {
    // Test and set must be one step as seen from tcp_drain, which can interrupt at IPL_VM. On
    // false the queue belongs to someone else and must be left alone; there is no waiting, since
    // the holder may be the very code that was interrupted.
    spl_guard s(IPL_VM);
    if (tp->t_flags & TF_REASS_LOCKED) return false;
    tp->t_flags |= TF_REASS_LOCKED;
    return true;
}

void tcp_reass_unlock(tcpcb* tp) {
    spl_guard s(IPL_VM);
    tp->t_flags &= ~TF_REASS_LOCKED;
}

// Once, from domaininit.
void tcp_init() {
    pool_init(&tcpcb_pool, sizeof(tcpcb), 0, 0, 0, "tcpcbpl", nullptr);
    in_pcbinit(&tcbtable, tcbhashsize, tcbhashsize);
    if (max_protohdr < static_cast<int>(sizeof(ip_header) + sizeof(tcphdr)))
        max_protohdr = sizeof(ip_header) + sizeof(tcphdr);
    // The link header and the 40 bytes of IP and TCP headers have to fit in a single header mbuf;
    // a larger link header stops the system here.
    if (max_linkhdr + static_cast<int>(sizeof(ip_header) + sizeof(tcphdr)) > MHLEN) panic("tcp_init");
    make_iss_secret();
    // From here on, a path MTU learned by ICMP reaches the connections to that address through
    // tcp_mtudisc.
    icmp_mtudisc_callback_register(tcp_mtudisc_callback);
    tcp_timer_init();
    syn_cache_init();
}

// IPL_SOFTNET.
tcpcb* tcp_newtcpcb(int family, inpcb* inp) {
    spl_assert(IPL_SOFTNET);
    if (family != AF_INET) return nullptr;
    // Doesn't sleep: an empty pool yields null, and inp is then still untouched.
    auto* tp = static_cast<tcpcb*>(pool_get(&tcpcb_pool, PR_NOWAIT));
    if (tp == nullptr) return nullptr;
    memset(tp, 0, sizeof *tp);
    tp->t_segq = {};
    tp->t_timeq.init();
    tp->t_sc.init();
    tp->t_family = AF_INET;
    // The default stands until tcp_mss_from_peer replaces the peer's size and the segment size.
    tp->t_peermss = tp->t_ourmss = tp->t_segsz = static_cast<uint16_t>(tcp_mssdflt);
    for (callout& c : tp->t_timer) callout_init(&c);
    callout_init(&tp->t_delack_ch);
    if (tcp_do_rfc1323 && tcp_do_win_scale) tp->t_flags |= TF_REQ_SCALE;
    if (tcp_do_rfc1323 && tcp_do_timestamps) tp->t_flags |= TF_REQ_TSTMP;
    if (tcp_do_sack == 2) tp->t_flags |= TF_WILL_SACK;
    else if (tcp_do_sack == 1) tp->t_flags |= TF_WILL_SACK | TF_IGNR_RXSACK;
    tp->t_flags |= TF_CANT_TXSACK;
    tp->t_inpcb = inp;
    tp->t_srtt = TCPTV_SRTTBASE;
    // With no round trip measured yet, the first timeout below comes from the variance alone.
    tp->t_rttvar = tcp_rttdflt * 2 << (TCP_RTTVAR_SHIFT - 1);   // seconds -> slow ticks * 16
    tp->t_rttmin = TCPTV_MIN;
    tp->t_rxtcur = tcp_range(static_cast<uint32_t>(tp->t_rttvar) >> 2, TCPTV_MIN, TCPTV_REXMTMAX);
    // Both start at the largest window scaling can express, so neither holds the sender back until
    // a real value is set.
    tp->snd_cwnd = tp->snd_ssthresh = TCP_MAXWIN << TCP_MAX_WINSHIFT;
    inp->inp_ip.ip_ttl = static_cast<uint8_t>(ip_defttl);
    // Completes the link in both directions; intotcpcb finds the connection from now on.
    inp->inp_ppcb = tp;
    tp->ts_timebase = tcp_now;
    return tp;
}

// IPL_SOFTNET.
tcpcb* tcp_drop(tcpcb* tp, int errno_value) {
    spl_assert(IPL_SOFTNET);
    // Fetched first, because the error must be stored in the socket before tcp_close, which may
    // free it.
    socket* so = tp->t_inpcb->inp_socket;
    if (TCPS_HAVERCVDSYN(tp->t_state)) {
        // The state changes before tcp_output runs, so that the segment it builds is the one for a
        // closed connection. A peer whose SYN never came is sent nothing.
        tp->t_state = TCPS_CLOSED;
        (void)tcp_output(tp);
        ++tcpstat.tcps_drops;
    } else {
        ++tcpstat.tcps_conndrops;
    }
    // A bare timeout says little; if tcp_notify noted a cause on the way, such as EHOSTUNREACH,
    // the user gets that instead.
    if (errno_value == ETIMEDOUT && tp->t_softerror != 0) errno_value = tp->t_softerror;
    so->so_error = static_cast<uint16_t>(errno_value);
    return tcp_close(tp);
}

// The caller must hold TF_REASS_LOCKED, as tcp_close and tcp_drain do. Each entry is on two lists,
// by sequence and by arrival, and leaves both before its mbufs and then the entry itself are
// freed. The result says whether there was anything to free.
bool tcp_freereass(tcpcb* tp) {
    bool any = false;
    while (ipqe* q = tp->t_segq.first) {
        dlist_remove<ipqe, &ipqe::ipqe_segl>(tp->t_segq, q);
        tp->t_timeq.remove(q);
        m_freem(q->ipqe_m);
        pool_put(&ipqe_pool, q);
        any = true;
    }
    return any;
}

// IPL_SOFTNET. Always returns null.
tcpcb* tcp_close(tcpcb* tp) {
    spl_assert(IPL_SOFTNET);
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    // Must come first: it reads the estimates in tp as well as the route and the socket's buffer
    // size, all of which may be gone further down.
    tcp_update_metrics(tp);
    {
        spl_guard s(IPL_VM);
        tp->t_flags |= TF_REASS_LOCKED;
        (void)tcp_freereass(tp);
        tp->t_flags &= ~TF_REASS_LOCKED;
    }
    // The callouts live inside tp, so they have to be stopped before it goes back to the pool.
    tcp_canceltimers(tp);
    tp->t_flags &= ~TF_DELACK;
    callout_stop(&tp->t_delack_ch);
    // Half-open entries of a listener hang on the list head in tp and point back to it, so they
    // have to go before tp does.
    syn_cache_cleanup(tp);
    if (tp->t_template != nullptr) m_free(tp->t_template);
    pool_put(&tcpcb_pool, tp);
    inp->inp_ppcb = nullptr;
    // Has to precede in_pcbdetach, which may free the socket.
    soisdisconnected(so);
    in_pcbdetach(inp);
    ++tcpstat.tcps_closed;
    return nullptr;
}

mbuf* tcp_template(tcpcb* tp) {
    inpcb* inp = tp->t_inpcb;
    if (tp->t_family != AF_INET || inp == nullptr) return nullptr;
    constexpr int len = sizeof(ip_header) + sizeof(tcphdr);
    mbuf* m = tp->t_template;
    // An existing template is refilled in place; one of another length is replaced. If no mbuf can
    // be had, t_template is left null rather than pointing at the freed one.
    if (m != nullptr && m->m_len != len) {
        m_free(m);
        m = nullptr;
    }
    if (m == nullptr) {
        m = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (m == nullptr) return tp->t_template = nullptr;
        m->m_len = m->m_pkthdr.len = len;
        m->m_pkthdr.rcvif = nullptr;
    }
    memset(mtod(m), 0, len);
    auto* ip = mtod<ip_header>(m);
    ip->ip_vhl = IPVERSION << 4;
    ip->ip_p = IPPROTO_TCP;
    // Holds the TCP length of 20, the same value the pseudo-header sum counts, not the datagram's
    // 40 bytes.
    ip->ip_len = htons(sizeof(tcphdr));
    ip->ip_src = inp_laddr(inp);
    ip->ip_dst = inp_faddr(inp);
    auto* th = reinterpret_cast<tcphdr*>(ip + 1);
    th->th_sport = inp->inp_lport;
    th->th_dport = inp->inp_fport;
    th->th_offx2 = th_make_off(5);
    th->th_sum = template_pseudo_sum(ip->ip_src, ip->ip_dst);
    tp->t_template = m;
    return m;
}

// IPL_SOFTNET. Sends one segment without data: a reset answering the received segment m
// (whose IP header is at its start and TCP header at th), or, without m, a keepalive built
// from the template templ (th then points at the template's TCP header). m is consumed.
int tcp_respond(tcpcb* tp, mbuf* templ, mbuf* m, tcphdr* th0, tcp_seq ack, tcp_seq seq, int flags) {
    spl_assert(IPL_SOFTNET);
    uint32_t win = 0;
    route* ro = nullptr;
    if (tp != nullptr) {
        // A reset advertises no window; without a connection there is no socket to ask, and win
        // stays 0.
        if (!(flags & TH_RST)) win = tcp_rcv_space(tp->t_inpcb->inp_socket);
        // Lends the connection's cached route to ip_output; a reply without a connection passes
        // null.
        ro = &tp->t_inpcb->inp_route;
    }
    if (m == nullptr && templ == nullptr) return EINVAL;
    if (m != nullptr && !(m->m_flags & M_PKTHDR)) {
        m_freem(m);
        return EINVAL;
    }
    const mbuf* src = m != nullptr ? m : templ;
    const auto* oip = mtod<const ip_header>(src);
    if (ip_version(oip) != IPVERSION) {
        m_freem(m);
        return EAFNOSUPPORT;
    }
    int thlen = sizeof(tcphdr);
    // Only an answer that carries SYN keeps the received header's options; otherwise the plain 20
    // bytes are used.
    if (m != nullptr && (flags & TH_SYN) && th_off(th0) >= 5) thlen = th_off(th0) * 4;
    // With tcp_compat_old a keepalive carries one zero byte of data, making 41 bytes in all
    // instead of 40.
    const int tlen = (m == nullptr && tcp_compat_old) ? 1 : 0;
    const int hdrs = static_cast<int>(sizeof(ip_header)) + thlen;

    mbuf* n = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (n != nullptr && max_linkhdr + hdrs + tlen > MHLEN) {
        MCLGET(n, M_DONTWAIT);
        if (!(n->m_flags & M_EXT)) {
            m_free(n);
            n = nullptr;
        }
    }
    if (n == nullptr) {
        m_freem(m);
        return ENOBUFS;
    }
    // Leaves room in front for the link header, which the size test above has counted.
    n->m_data += max_linkhdr;
    auto* ip = mtod<ip_header>(n);
    auto* th = reinterpret_cast<tcphdr*>(ip + 1);
    // Both headers are copied before m is freed further down, since oip and th0 point into it.
    memcpy(ip, oip, sizeof(ip_header));
    memcpy(th, th0, static_cast<size_t>(thlen));
    if (m != nullptr) {
        // The answer goes back where the segment came from.
        ip->ip_src = oip->ip_dst;
        ip->ip_dst = oip->ip_src;
        th->th_sport = th0->th_dport;
        th->th_dport = th0->th_sport;
        m_freem(m);
    } else {
        flags = TH_ACK;
    }
    if (tlen != 0) reinterpret_cast<uint8_t*>(th)[thlen] = 0;
    ip->ip_p = IPPROTO_TCP;
    th->th_seq = htonl(seq);
    th->th_ack = htonl(ack);
    th->th_flags = static_cast<uint8_t>(flags);
    if (!(flags & TH_SYN)) {
        // The peer shifts the field back up by the scale, so 100000 bytes at scale 1 go out as
        // 50000. What still exceeds 16 bits is capped, not wrapped.
        if (tp != nullptr) win >>= tp->rcv_scale;
        if (win > TCP_MAXWIN) win = TCP_MAXWIN;
        thlen = sizeof(tcphdr);
    }
    th->th_offx2 = th_make_off(thlen / 4);
    th->th_win = htons(static_cast<uint16_t>(win));
    th->th_urp = 0;
    th->th_sum = 0;
    const int total = static_cast<int>(sizeof(ip_header)) + thlen + tlen;
    n->m_len = n->m_pkthdr.len = total;
    n->m_pkthdr.rcvif = nullptr;
    // Clears what the copied header left in the fields before ip_p. The version, length and
    // lifetime are filled in again after the checksum; the addresses lie beyond the cleared part
    // and stay.
    memset(ip, 0, offsetof(ip_header, ip_p));
    ip->ip_sum = 0;
    th->th_sum = in4_cksum(n, IPPROTO_TCP, sizeof(ip_header), static_cast<uint32_t>(thlen + tlen));
    ip->ip_vhl = ip_make_vhl(sizeof(ip_header));
    // Host order, as syn_cache_respond also hands it to ip_output.
    ip->ip_len = static_cast<uint16_t>(total);
    ip->ip_ttl = static_cast<uint8_t>(ip_defttl);
    return ip_output(n, static_cast<mbuf*>(nullptr), ro, ip_mtudisc ? IP_MTUDISC : 0,
                     static_cast<ip_moptions*>(nullptr));
}

// IPL_SOFTNET.
void tcp_notify(inpcb* inp, int error) {
    tcpcb* tp = intotcpcb(inp);
    socket* so = inp->inp_socket;
    if (tp == nullptr) return;
    // An open connection rides out unreachable errors, which may pass; retransmission goes on and
    // nothing is recorded.
    if (tp->t_state == TCPS_ESTABLISHED &&
        (error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN))
        return;
    // While connecting, an error turns hard only after more than three timeouts and an earlier
    // soft error; before that it is just remembered, for tcp_drop to report if the attempt times
    // out.
    if (tp->t_state < TCPS_ESTABLISHED && tp->t_rxtshift > 3 && tp->t_softerror != 0)
        so->so_error = static_cast<uint16_t>(error);
    else
        tp->t_softerror = static_cast<int16_t>(error);
    // Sleepers on the connection and on both buffers wake to look at the state again.
    wakeup(&so->so_timeo);
    sorwakeup(so);
    sowwakeup(so);
}

void tcp_quench(inpcb* inp, int) {
    // Shrinks the congestion window to one segment but leaves ssthresh alone, so sending can grow
    // back to the old threshold.
    if (tcpcb* tp = intotcpcb(inp)) tp->snd_cwnd = tp->t_segsz;
}

void tcp_mtudisc_callback(in_addr faddr) { in_pcbnotifyall(&tcbtable, faddr, EMSGSIZE, tcp_mtudisc); }

void tcp_mtudisc(inpcb* inp, int) {
    tcpcb* tp = intotcpcb(inp);
    if (tp == nullptr) return;
    rtentry* rt = in_pcbrtentry(inp);
    if (rt != nullptr) {
        // A network route is shared by many hosts, so the connection gives it up and looks for one
        // again. in_rtchange may release the old route, so rt is fetched afresh and not reused.
        if (!(rt->rt_flags & RTF_HOST)) {
            in_rtchange(inp, EMSGSIZE);
            if ((rt = in_pcbrtentry(inp)) == nullptr) return;
        }
        if (rt->rt_rmx.rmx_mtu != 0) tp->snd_cwnd = TCP_INITIAL_WINDOW(tcp_init_win, rt->rt_rmx.rmx_mtu);
    }
    // Going back to the oldest unacknowledged byte sends everything outstanding again, now cut to
    // the new size.
    tp->snd_nxt = tp->snd_una;
    (void)tcp_output(tp);
}

namespace {
// none means no connection matched, and the segment may belong to a half-open entry; stale means
// there is one, but the quoted number is outside its window, and the error is counted and ignored.
enum class quote_match { none, in_flight, stale };

// The connection an ICMP error's quoted header names, and whether the quoted sequence number
// is one the connection has sent and not yet had acknowledged: only then can the error be
// about a segment of ours. Anyone who guesses a connection's ports can forge an error;
// the sequence check asks them to guess a number in flight as well. The quote holds at
// least the IP header and the first 8 bytes of TCP: the ports and the sequence number.
quote_match quoted_connection(const ip_header* ip) {
    const auto* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const uint8_t*>(ip) + ip_hlen(ip));
    // The quoted packet is one of ours, so its destination is the foreign end of the lookup and
    // its source the local end.
    inpcb* inp = in_pcblookup_connect(&tcbtable, ip->ip_dst, th->th_dport, ip->ip_src, th->th_sport);
    if (inp == nullptr) return quote_match::none;
    const tcpcb* tp = intotcpcb(inp);
    if (tp == nullptr) return quote_match::none;
    const tcp_seq seq = ntohl(th->th_seq);
    // From snd_una up to but not including snd_max: with 1000 and 3000, a quote of 2999 matches
    // and 3000 does not. An idle connection, where the two are equal, matches nothing.
    if (SEQ_GEQ(seq, tp->snd_una) && SEQ_LT(seq, tp->snd_max)) return quote_match::in_flight;
    ++tcpstat.tcps_badicmp;
    return quote_match::stale;
}
}  // namespace

// IPL_SOFTNET. arg is the quoted IP header of an ICMP error, or null.
void* tcp_ctlinput(int cmd, sockaddr* sa, void* arg) {
    if (sa->sa_family != AF_INET || sa->sa_len != sizeof(sockaddr_in)) return nullptr;
    // Bounds the index into inetctlerrmap below.
    if (cmd < 0 || cmd >= PRC_NCMDS) return nullptr;
    const in_addr faddr = satosin(sa)->sin_addr;
    auto* ip = static_cast<ip_header*>(arg);
    int error = inetctlerrmap[cmd];
    inp_notify_fn notify = tcp_notify;
    // Taken ahead of the error == 0 test, so a quench gets through whatever the map holds for it.
    if (cmd == PRC_QUENCH) {
        notify = tcp_quench;
    } else if (cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) {
        // A redirect concerns the route, not a segment, so all connections to the address are told
        // and no sequence check applies.
        in_pcbnotifyall(&tcbtable, faddr, 0, in_rtchange);
        return nullptr;
    } else if (cmd == PRC_MSGSIZE && ip_mtudisc && ip != nullptr) {
        // Steps back over the ICMP header to the start of the message, so ip must still lie inside
        // the received ICMP packet. Connections are told later, through tcp_mtudisc_callback.
        if (quoted_connection(ip) == quote_match::in_flight)
            icmp_mtudisc(reinterpret_cast<icmp*>(reinterpret_cast<uint8_t*>(ip) - ICMP_MINLEN), ip->ip_dst);
        return nullptr;
    } else if (cmd == PRC_HOSTDEAD) {
        // Dropping the quote sends the error down the last branch, to every connection with that
        // address.
        ip = nullptr;
    } else if (error == 0) {
        return nullptr;
    }
    if (ip != nullptr) {
        const auto* th = reinterpret_cast<tcphdr*>(reinterpret_cast<uint8_t*>(ip) + ip_hlen(ip));
        const quote_match q = quoted_connection(ip);
        if (q == quote_match::in_flight)
            (void)in_pcbnotify(&tcbtable, ip->ip_dst, th->th_dport, ip->ip_src, th->th_sport, error, notify);
        // A half-open connection has no tcpcb to match, so unreachable errors are offered to the
        // SYN cache. src is our end, taken from the quote, and sin the peer's; ports and th stay
        // in network order.
        if (q == quote_match::none && syn_cache_count > 0 &&
            (error == ENETUNREACH || error == EHOSTDOWN || error == EHOSTUNREACH)) {
            sockaddr_in sin = *satosin(sa);
            sockaddr_in src{};
            src.sin_len = sizeof src;
            src.sin_family = AF_INET;
            src.sin_addr = ip->ip_src;
            src.sin_port = th->th_sport;
            sin.sin_port = th->th_dport;
            syn_cache_unreach(sintosa(&src), sintosa(&sin), const_cast<tcphdr*>(th));
        }
    } else {
        in_pcbnotifyall(&tcbtable, faddr, error, notify);
    }
    return nullptr;
}

// From the mbuf allocator's drain: frees out-of-order data of every connection whose queue
// is not in use.
void tcp_drain() {
    for (inpcb* inp = tcbtable.inpt_queue.first; inp != nullptr; inp = inpcb_queue::next(inp)) {
        tcpcb* tp = intotcpcb(inp);
        if (tp == nullptr) continue;
        // The guard is scoped to one pass of the loop, so the level drops between connections. A
        // queue marked as locked is skipped, since the interrupted code may be halfway through it.
        spl_guard s(IPL_VM);
        if (tp->t_flags & TF_REASS_LOCKED) continue;
        tp->t_flags |= TF_REASS_LOCKED;
        if (tcp_freereass(tp)) ++tcpstat.tcps_connsdrained;
        tp->t_flags &= ~TF_REASS_LOCKED;
    }
}

uint32_t tcp_mss_to_advertise(const ifnet* ifp, int family) {
    uint32_t mss = ifp != nullptr ? static_cast<uint32_t>(ifp->if_data.ifi_mtu) : 0;
    // Unless tcp_mss_ifmtu is set, the largest MTU of any interface counts, as the peer's segments
    // may arrive by another one. A null ifp starts at 0 and is raised here too.
    if (!tcp_mss_ifmtu && family == AF_INET && mss < static_cast<uint32_t>(in_maxmtu))
        mss = static_cast<uint32_t>(in_maxmtu);
    const uint32_t hdrs = family == AF_INET ? sizeof(ip_header) + sizeof(tcphdr) : sizeof(tcphdr);
    // The test keeps the unsigned subtraction from wrapping; an MTU of 1500 gives 1460.
    if (mss > hdrs) mss -= hdrs;
    if (mss < static_cast<uint32_t>(tcp_mssdflt)) mss = static_cast<uint32_t>(tcp_mssdflt);
    return mss;
}

void tcp_mss_from_peer(tcpcb* tp, int offer) {
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    // Zero means the peer sent no size option. The limits that follow keep a tiny offer from
    // producing absurdly small segments and a large one from overflowing 16 bits.
    if (offer == 0) offer = tcp_mssdflt;
    if (offer < 32) offer = 32;
    if (offer > 65535) offer = 65535;
    tp->t_peermss = static_cast<uint16_t>(offer);
    // Options take their space from each segment: an offer of 1460 with timestamps (12 bytes) and
    // no IP options leaves 1448.
    int mss = offer - tcp_optlen(tp) - ip_optlen(inp);
    if (mss < 1) mss = 1;
    rtentry* rt = in_pcbrtentry(inp);
    uint32_t bufsize = rt != nullptr && rt->rt_rmx.rmx_sendpipe != 0 ? rt->rt_rmx.rmx_sendpipe
                                                                     : so->so_snd.sb_hiwat;
    if (bufsize < static_cast<uint32_t>(mss)) {
        // A segment larger than the send buffer could never be filled, so the size falls to the
        // buffer's, and to at least 1, since other code divides by it.
        tp->t_segsz = static_cast<uint16_t>(bufsize != 0 ? bufsize : 1);
    } else {
        // Rounds up to whole segments: 16384 at 1448 becomes 12 * 1448 = 17376. The cap may undo
        // the exact multiple, and if sbreserve fails the connection carries on regardless.
        bufsize = (bufsize + static_cast<uint32_t>(mss) - 1) / static_cast<uint32_t>(mss) * static_cast<uint32_t>(mss);
        if (bufsize > sb_max_adj_of(static_cast<uint32_t>(socket_buffer_max)))
            bufsize = sb_max_adj_of(static_cast<uint32_t>(socket_buffer_max));
        (void)sbreserve(&so->so_snd, bufsize);
        tp->t_segsz = static_cast<uint16_t>(mss);
    }
    if (rt != nullptr && rt->rt_rmx.rmx_ssthresh != 0) {
        const uint32_t two = 2u * tp->t_segsz;
        // Two segments are the floor, however low the route's threshold is.
        tp->snd_ssthresh = rt->rt_rmx.rmx_ssthresh > two ? rt->rt_rmx.rmx_ssthresh : two;
    }
}

void tcp_established(tcpcb* tp) {
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    tp->t_state = TCPS_ESTABLISHED;
    // Rearms the timer that syn_cache_get used to limit the handshake, now with the idle time
    // before the first keepalive.
    tcp_timer_arm(tp, TCPT_KEEP, static_cast<uint32_t>(tcp_keepidle));
    rtentry* rt = inp->inp_route.ro_rt;
    uint32_t bufsize = rt != nullptr && rt->rt_rmx.rmx_recvpipe != 0 ? rt->rt_rmx.rmx_recvpipe
                                                                     : so->so_rcv.sb_hiwat;
    const uint32_t mss = tp->t_ourmss;
    // A zero size would divide by zero below, and a buffer no larger than one segment is left as
    // it is. Otherwise 16384 at 1460 becomes 12 * 1460 = 17520.
    if (mss != 0 && bufsize > mss) {
        bufsize = (bufsize + mss - 1) / mss * mss;
        if (bufsize > sb_max_adj_of(static_cast<uint32_t>(socket_buffer_max)))
            bufsize = sb_max_adj_of(static_cast<uint32_t>(socket_buffer_max));
        (void)sbreserve(&so->so_rcv, bufsize);
    }
}

void tcp_rmx_rtt(tcpcb* tp) {
    rtentry* rt = in_pcbrtentry(tp->t_inpcb);
    // A measured round trip takes precedence over the route's stored one.
    if (rt == nullptr || tp->t_srtt != 0 || rt->rt_rmx.rmx_rtt == 0) return;
    const uint32_t rtt = rt->rt_rmx.rmx_rtt;
    // A locked metric also sets the lowest timeout, converted from microseconds to half-second
    // ticks.
    if (rt->rt_rmx.rmx_locks & RTV_RTT) tp->t_rttmin = tcp_range(rtt / 500000, TCPTV_MIN, TCPTV_REXMTMAX);
    tp->t_srtt = static_cast<int32_t>(rtt / 15625);
    // Without a stored variance, half the scaled srtt stands for a deviation equal to the round
    // trip, as the scales are 16 and 32. For 2 s: srtt 128, variance 64, and a timeout of (32 +
    // 64) >> 3 = 12 ticks, or 6 s, before the limits.
    tp->t_rttvar = rt->rt_rmx.rmx_rttvar != 0 ? static_cast<int32_t>(rt->rt_rmx.rmx_rttvar / 31250)
                                              : tp->t_srtt / 2;
    tp->t_rxtcur = tcp_range(static_cast<uint32_t>(((tp->t_srtt >> 2) + tp->t_rttvar) >> 3),
                             tp->t_rttmin, TCPTV_REXMTMAX);
}

// Initial sequence numbers: a keyed hash of the connection's addresses and ports (so that
// one connection's numbers say nothing about another's) plus the clock-driven counter
// tcp_iss_seq (so that a reused address pair starts beyond its old incarnation).
tcp_seq tcp_new_iss_seq(const void* laddr, const void* faddr, uint16_t lport, uint16_t fport,
                        size_t addrlen, tcp_seq addin) {
    md5_context ctx;
    uint8_t digest[16];
    MD5Init(&ctx);
    MD5Update(&ctx, tcp_iss_secret, sizeof tcp_iss_secret);
    MD5Update(&ctx, laddr, addrlen);
    MD5Update(&ctx, faddr, addrlen);
    MD5Update(&ctx, &lport, sizeof lport);
    MD5Update(&ctx, &fport, sizeof fport);
    MD5Final(digest, &ctx);
    uint32_t hash;
    memcpy(&hash, digest, sizeof hash);
    tcp_seq iss;
    if (addin != 0) {
        // addin is the number to get beyond: the result lies 16777216 to 33554431 above it, modulo
        // 2^32. The hash is not used and the counter stays put. Zero means no addin.
        iss = addin + TCP_ISSINCR + (random() & 0xffffff);
    } else {
        iss = hash + tcp_iss_seq;
        tcp_iss_seq += TCP_ISSINCR;
    }
    if (tcp_compat_old) iss &= 0x7fffffff;
    return iss;
}

tcp_seq tcp_new_iss(tcpcb* tp, tcp_seq addin) {
    // Addresses and ports must be set in the inpcb before this call, as they go into the hash.
    if (tp == nullptr || tp->t_inpcb == nullptr) panic("tcp_new_iss");
    inpcb* inp = tp->t_inpcb;
    return tcp_new_iss_seq(&inp_laddr(inp), &inp_faddr(inp), inp->inp_lport, inp->inp_fport,
                           sizeof(in_addr), addin);
}

int tcp_optlen(const tcpcb* tp) {
    constexpr uint32_t want = TF_REQ_TSTMP | TF_RCVD_TSTMP;
    // Timestamps take space once both sides have agreed on them. TF_NOOPT is in the mask but not
    // in want, so setting it makes the comparison fail and the length 0.
    return (tp->t_flags & (want | TF_NOOPT)) == want ? TCPOLEN_TSTAMP_APPA : 0;
}
