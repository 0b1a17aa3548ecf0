// The SYN cache: a SYN for a listening socket makes only a small entry in a global hash
// table; the SYN-ACK is sent (and resent by the entry's own timer) from it, and only the
// peer's completing ACK creates the socket and its connection, already in SYN_RECEIVED.
// Half-open connections stay cheap and bounded: a full bucket or cache evicts its oldest
// entries.
//
// Rules:
// - IPL_SOFTNET; lookups and table changes raise it themselves, since ICMP errors may reach
//   them from other paths.
// - An entry is on exactly one bucket and on its listener's t_sc list from insertion until
//   it is removed; removal always precedes freeing.
#include "inet/tcp_var.h"

#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "inet/in_cksum.h"
#include "inet/in_var.h"
#include "net/mbuf.h"
#include "net/socketvar.h"

int tcp_syn_cache_size = 293;
int tcp_syn_cache_limit = 293 * 35;
int tcp_syn_bucket_limit = 3 * 35;
int syn_cache_count;
syn_cache_head tcp_syn_cache[293];

namespace {
pool syn_cache_pool;
uint32_t syn_hash1, syn_hash2;

constexpr uint32_t SYN_CACHE_TIMEO_INIT = 6;     // slow ticks: 3 s before the first resend
constexpr uint32_t SYN_CACHE_MAXTOT = 149;       // slow ticks of waiting before giving up

const sockaddr_in* sin_of(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in*>(sa); }

uint32_t syn_hash(const sockaddr* src, const sockaddr* dst) {
    const sockaddr_in* s = sin_of(src);
    const sockaddr_in* d = sin_of(dst);
    return (s->sin_addr.s_addr ^ syn_hash1) *
           (((static_cast<uint32_t>(d->sin_port) << 16) | s->sin_port) ^ syn_hash2);
}

void syn_cache_timer_arm(syn_cache* sc) {
    sc->sc_rxtcur = tcp_range(SYN_CACHE_TIMEO_INIT * static_cast<uint32_t>(tcp_backoff[sc->sc_rxtshift]),
                              TCPTV_MIN, TCPTV_REXMTMAX);
    callout_reset(&sc->sc_timer, static_cast<int>(sc->sc_rxtcur) * (hz / 2), syn_cache_timer, sc);
}

void syn_cache_rm(syn_cache* sc) {
    syn_cache_head* scp = &tcp_syn_cache[sc->sc_bucketidx];
    scp->sch_bucket.remove(sc);
    --scp->sch_length;
    syn_cache_tplist::remove(sc);
    callout_stop(&sc->sc_timer);
    --syn_cache_count;
}

void syn_cache_put(syn_cache* sc) {
    if (sc->sc_ipopts != nullptr) m_freem(sc->sc_ipopts);
    if (sc->sc_route.ro_rt != nullptr) rtfree(sc->sc_route.ro_rt);
    callout_stop(&sc->sc_timer);
    pool_put(&syn_cache_pool, sc);
}

void syn_cache_rm_put(syn_cache* sc) {
    syn_cache_rm(sc);
    syn_cache_put(sc);
}

void put32(uint8_t* p, uint32_t v) { uint32_t n = htonl(v); memcpy(p, &n, 4); }

// Ends a connection that never got going: a socket left without control block is taken off
// its listener's queue and freed, so that neither accept nor the listener's close finds it.
void syn_cache_abort_socket(socket* so) {
    (void)soabort(so);
    if (so->so_pcb == nullptr && so->so_head != nullptr) {
        (void)soqremque(so, 1);
        sofree(so);
    }
}
}  // namespace

void syn_cache_init() {
    for (int i = 0; i < tcp_syn_cache_size; ++i) {
        tcp_syn_cache[i].sch_bucket.init();
        tcp_syn_cache[i].sch_length = 0;
    }
    pool_init(&syn_cache_pool, sizeof(syn_cache), 0, 0, 0, "synpl", nullptr);
}

syn_cache* syn_cache_lookup(const sockaddr* src, const sockaddr* dst, syn_cache_head** headp) {
    spl_guard s(IPL_SOFTNET);
    const uint32_t hash = syn_hash(src, dst);
    syn_cache_head* scp = &tcp_syn_cache[hash % static_cast<uint32_t>(tcp_syn_cache_size)];
    *headp = scp;
    for (syn_cache* sc = scp->sch_bucket.first; sc != nullptr; sc = syn_cache_bucketq::next(sc)) {
        if (sc->sc_hash != hash) continue;
        if (memcmp(&sc->sc_src, src, src->sa_len) == 0 && memcmp(&sc->sc_dst, dst, dst->sa_len) == 0)
            return sc;
    }
    return nullptr;
}

void syn_cache_insert(syn_cache* sc, tcpcb* tp) {
    spl_guard s(IPL_SOFTNET);
    if (syn_cache_count == 0) {
        timeval tv;
        clock_microtime(&tv);
        syn_hash1 = random() ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&tv));
        syn_hash2 = random() ^ static_cast<uint32_t>(tv.tv_usec);
    }
    sc->sc_hash = syn_hash(&sc->sc_src.sa, &sc->sc_dst.sa);
    sc->sc_bucketidx = static_cast<int32_t>(sc->sc_hash % static_cast<uint32_t>(tcp_syn_cache_size));
    syn_cache_head* scp = &tcp_syn_cache[sc->sc_bucketidx];
    if (scp->sch_length >= tcp_syn_bucket_limit) {
        ++tcpstat.tcps_sc_bucketoverflow;
        if (syn_cache* old = scp->sch_bucket.first) syn_cache_rm_put(old);
    } else if (syn_cache_count >= tcp_syn_cache_limit) {
        ++tcpstat.tcps_sc_overflowed;
        for (int i = 0; i < tcp_syn_cache_size; ++i) {
            syn_cache_head* h = &tcp_syn_cache[(sc->sc_bucketidx + i) % tcp_syn_cache_size];
            if (syn_cache* old = h->sch_bucket.first) {
                syn_cache_rm_put(old);
                break;
            }
        }
    }
    sc->sc_rxttot = 0;
    sc->sc_rxtshift = 0;
    syn_cache_timer_arm(sc);
    tp->t_sc.insert_head(sc);
    scp->sch_bucket.insert_tail(sc);
    ++scp->sch_length;
    ++syn_cache_count;
    ++tcpstat.tcps_sc_added;
}

// From the callout wheel.
void syn_cache_timer(void* arg) {
    spl_guard s(IPL_SOFTNET);
    auto* sc = static_cast<syn_cache*>(arg);
    if (sc->sc_rxtshift >= TCP_MAXRXTSHIFT || (sc->sc_rxttot += sc->sc_rxtcur) > SYN_CACHE_MAXTOT) {
        ++tcpstat.tcps_sc_timed_out;
        syn_cache_rm_put(sc);
        return;
    }
    ++tcpstat.tcps_sc_retransmitted;
    (void)syn_cache_respond(sc, nullptr);
    ++sc->sc_rxtshift;
    syn_cache_timer_arm(sc);
}

void syn_cache_cleanup(tcpcb* tp) {
    spl_guard s(IPL_SOFTNET);
    while (syn_cache* sc = tp->t_sc.first) syn_cache_rm_put(sc);
}

int syn_cache_add(sockaddr* src, sockaddr* dst, tcphdr* th, unsigned, socket* so, mbuf* m,
                  const uint8_t* optp, int optlen, tcp_opt_info* oi) {
    tcpcb* tp = sototcpcb(so);
    long win = sbspace(&so->so_rcv);
    if (win < 0) win = 0;
    if (win > static_cast<long>(TCP_MAXWIN)) win = TCP_MAXWIN;
    mbuf* ipopts = ip_srcroute();

    // The SYN's options, read as a connection of ours would take them.
    tcpcb tb;
    memset(&tb, 0, sizeof tb);
    tb.t_flags = tcp_do_rfc1323 ? TF_REQ_SCALE | TF_REQ_TSTMP : 0;
    tb.ts_timebase = tcp_now;
    if (optp != nullptr) tcp_dooptions(&tb, optp, optlen, th, oi);

    syn_cache_head* scp;
    if (syn_cache* sc = syn_cache_lookup(src, dst, &scp)) {
        ++tcpstat.tcps_sc_dupesyn;
        if (ipopts != nullptr) {
            if (sc->sc_ipopts != nullptr) m_freem(sc->sc_ipopts);
            sc->sc_ipopts = ipopts;
        }
        sc->sc_timestamp = tb.ts_recent;
        if (syn_cache_respond(sc, m) == 0) {
            ++tcpstat.tcps_sndacks;
            ++tcpstat.tcps_sndtotal;
        }
        return 1;
    }

    auto* sc = static_cast<syn_cache*>(pool_get(&syn_cache_pool, PR_NOWAIT));
    if (sc == nullptr) {
        if (ipopts != nullptr) m_freem(ipopts);
        return 0;
    }
    memset(sc, 0, sizeof *sc);
    callout_init(&sc->sc_timer);
    memcpy(&sc->sc_src, src, src->sa_len);
    memcpy(&sc->sc_dst, dst, dst->sa_len);
    sc->sc_flags = 0;
    sc->sc_ipopts = ipopts;
    sc->sc_irs = th->th_seq;
    sc->sc_iss = tcp_new_iss_seq(&sin_of(dst)->sin_addr, &sin_of(src)->sin_addr, sin_of(dst)->sin_port,
                                 sin_of(src)->sin_port, sizeof(in_addr), 0);
    sc->sc_peermaxseg = oi->maxseg;
    sc->sc_ourmaxseg = static_cast<uint16_t>(tcp_mss_to_advertise(m->m_pkthdr.rcvif, AF_INET));
    sc->sc_win = static_cast<uint32_t>(win);
    sc->sc_timebase = tcp_now;
    sc->sc_timestamp = tb.ts_recent;
    if ((tb.t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP))
        sc->sc_flags |= SCF_TIMESTAMP;
    if ((tb.t_flags & (TF_REQ_SCALE | TF_RCVD_SCALE)) == (TF_REQ_SCALE | TF_RCVD_SCALE)) {
        uint8_t r = 0;
        while (r < TCP_MAX_WINSHIFT && (TCP_MAXWIN << r) < so->so_rcv.sb_hiwat) ++r;
        sc->sc_scales = sc_make_scales(r, tb.requested_s_scale);
    } else {
        sc->sc_scales = sc_make_scales(SC_NOSCALE, SC_NOSCALE);
    }
    sc->sc_tp = tp;
    if (syn_cache_respond(sc, m) == 0) {
        syn_cache_insert(sc, tp);
        ++tcpstat.tcps_sndacks;
        ++tcpstat.tcps_sndtotal;
    } else {
        syn_cache_put(sc);
        ++tcpstat.tcps_sc_dropped;
    }
    return 1;
}

socket* syn_cache_get(sockaddr* src, sockaddr* dst, tcphdr* th, unsigned, unsigned, socket* so,
                      mbuf* m) {
    syn_cache_head* scp;
    syn_cache* sc = syn_cache_lookup(src, dst, &scp);
    if (sc == nullptr) return nullptr;
    if (th->th_ack != sc->sc_iss + 1 || SEQ_LEQ(th->th_seq, sc->sc_irs) ||
        SEQ_GT(th->th_seq, sc->sc_irs + 1 + sc->sc_win)) {
        (void)syn_cache_respond(sc, m);
        return syn_cache_used();
    }
    {
        spl_guard s(IPL_SOFTNET);
        syn_cache_rm(sc);
    }
    tcpcb* listener = sototcpcb(so);
    socket* oso = so;
    inpcb* inp;
    tcpcb* tp;
    mbuf* am;
    so = sonewconn(oso, SS_ISCONNECTED);
    if (so == nullptr) goto resetandabort;
    inp = sotoinpcb(so);
    inp_laddr(inp) = sin_of(dst)->sin_addr;
    inp->inp_lport = sin_of(dst)->sin_port;
    inp->inp_options = ip_srcroute();
    if (inp->inp_options == nullptr) {
        inp->inp_options = sc->sc_ipopts;
        sc->sc_ipopts = nullptr;
    }
    in_pcbstate(inp, INP_BOUND);
    if (inp->inp_route.ro_rt != nullptr) rtfree(inp->inp_route.ro_rt);
    inp->inp_route = sc->sc_route;
    sc->sc_route.ro_rt = nullptr;
    am = m_get(M_DONTWAIT, MT_SONAME);
    if (am == nullptr) goto resetandabort;
    am->m_len = sizeof(sockaddr_in);
    memcpy(mtod(am), src, sizeof(sockaddr_in));
    if (in_pcbconnect(inp, am) != 0) {
        m_freem(am);
        goto resetandabort;
    }
    m_freem(am);

    tp = intotcpcb(inp);
    tp->t_flags = listener->t_flags & TF_NODELAY;
    if (sc_request_r_scale(sc) != SC_NOSCALE) {
        tp->requested_s_scale = tp->snd_scale = sc_requested_s_scale(sc);
        tp->request_r_scale = tp->rcv_scale = sc_request_r_scale(sc);
        tp->t_flags |= TF_REQ_SCALE | TF_RCVD_SCALE;
    }
    tp->ts_timebase = sc->sc_timebase;
    if (sc->sc_flags & SCF_TIMESTAMP) {
        tp->t_flags |= TF_REQ_TSTMP | TF_RCVD_TSTMP;
        // The first segments echo the SYN's timestamp, as the SYN-ACK did.
        tp->ts_recent = sc->sc_timestamp;
        tp->ts_recent_age = TCP_TIMESTAMP(tp);
    }
    if (tcp_template(tp) == nullptr) {
        tp = tcp_drop(tp, ENOBUFS);
        m_freem(m);
        m = nullptr;
        goto abort;
    }
    tp->iss = sc->sc_iss;
    tp->irs = sc->sc_irs;
    tp->snd_una = tp->snd_nxt = tp->snd_up = tp->snd_max = tp->snd_recover = tp->iss;
    tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
    tp->t_state = TCPS_SYN_RECEIVED;
    tcp_timer_arm(tp, TCPT_KEEP, TCPTV_KEEP_INIT);
    ++tcpstat.tcps_accepts;
    tp->t_ourmss = sc->sc_ourmaxseg;
    tcp_mss_from_peer(tp, sc->sc_peermaxseg);
    tp->snd_cwnd = TCP_INITIAL_WINDOW(sc->sc_rxtshift != 0 ? 1 : tcp_init_win, tp->t_peermss);
    tcp_rmx_rtt(tp);
    // The handshake is the connection's first round-trip sample: the first SYN-ACK went out
    // when the entry was made, so the time since is the round trip (or longer, when a
    // duplicate SYN had it sent again). Without it the connection would start from the 6 s
    // default timeout. After a timer's resend the sample is ambiguous and the default stays.
    if (sc->sc_rxtshift == 0) tcp_xmit_timer(tp, tcp_now - sc->sc_timebase);
    tp->snd_wl1 = sc->sc_irs;
    tp->rcv_up = sc->sc_irs + 1;
    // As though the SYN-ACK had just gone out from here.
    tp->snd_up = tp->snd_una;
    tp->snd_max = tp->snd_nxt = tp->iss + 1;
    tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
    if (sc->sc_win > 0 && SEQ_GT(tp->rcv_nxt + sc->sc_win, tp->rcv_adv)) tp->rcv_adv = tp->rcv_nxt + sc->sc_win;
    tp->last_ack_sent = tp->rcv_nxt;
    ++tcpstat.tcps_sc_completed;
    syn_cache_put(sc);
    return so;

resetandabort:
    // The peer thinks the connection is open: tell it otherwise.
    (void)tcp_respond(nullptr, nullptr, m, th, 0, th->th_ack, TH_RST);
    m = nullptr;
abort:
    if (so != nullptr) syn_cache_abort_socket(so);
    syn_cache_put(sc);
    ++tcpstat.tcps_sc_aborted;
    return syn_cache_used();
}

void syn_cache_reset(sockaddr* src, sockaddr* dst, tcphdr* th) {
    syn_cache_head* scp;
    syn_cache* sc = syn_cache_lookup(src, dst, &scp);
    if (sc == nullptr) return;
    if (SEQ_LT(th->th_seq, sc->sc_irs) || SEQ_GT(th->th_seq, sc->sc_irs + 1)) return;
    spl_guard s(IPL_SOFTNET);
    syn_cache_rm_put(sc);
    ++tcpstat.tcps_sc_reset;
}

// src is our address, dst the peer's, th the header quoted by the ICMP error (network order).
void syn_cache_unreach(sockaddr* src, sockaddr* dst, tcphdr* th) {
    syn_cache_head* scp;
    // Entries are keyed from the peer's side.
    syn_cache* sc = syn_cache_lookup(dst, src, &scp);
    if (sc == nullptr || ntohl(th->th_seq) != sc->sc_iss) return;
    spl_guard s(IPL_SOFTNET);
    if ((sc->sc_flags & SCF_UNREACH) && sc->sc_rxtshift >= 3) {
        syn_cache_rm_put(sc);
        ++tcpstat.tcps_sc_unreach;
        return;
    }
    sc->sc_flags |= SCF_UNREACH;
}

// IPL_SOFTNET.
int syn_cache_respond(syn_cache* sc, mbuf* m) {
    spl_assert(IPL_SOFTNET);
    if (m != nullptr) m_freem(m);
    if (sc->sc_src.sa.sa_family != AF_INET) return EAFNOSUPPORT;
    const bool scaling = sc_request_r_scale(sc) != SC_NOSCALE;
    const int optlen = TCPOLEN_MAXSEG + (scaling ? 4 : 0) + ((sc->sc_flags & SCF_TIMESTAMP) ? TCPOLEN_TSTAMP_APPA : 0);
    const int tlen = static_cast<int>(sizeof(ip_header) + sizeof(tcphdr)) + optlen;
    m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m != nullptr && max_linkhdr + tlen > MHLEN) {
        MCLGET(m, M_DONTWAIT);
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            m = nullptr;
        }
    }
    if (m == nullptr) return ENOBUFS;
    m->m_data += max_linkhdr;
    m->m_len = m->m_pkthdr.len = tlen;
    m->m_pkthdr.rcvif = nullptr;
    memset(mtod(m), 0, static_cast<size_t>(tlen));
    auto* ip = mtod<ip_header>(m);
    auto* th = reinterpret_cast<tcphdr*>(ip + 1);
    ip->ip_src = sc->sc_dst.sin.sin_addr;
    ip->ip_dst = sc->sc_src.sin.sin_addr;
    ip->ip_p = IPPROTO_TCP;
    th->th_sport = sc->sc_dst.sin.sin_port;
    th->th_dport = sc->sc_src.sin.sin_port;
    th->th_seq = htonl(sc->sc_iss);
    th->th_ack = htonl(sc->sc_irs + 1);
    th->th_offx2 = th_make_off((static_cast<int>(sizeof(tcphdr)) + optlen) >> 2);
    th->th_flags = TH_SYN | TH_ACK;
    th->th_win = htons(static_cast<uint16_t>(sc->sc_win));
    auto* opt = reinterpret_cast<uint8_t*>(th + 1);
    *opt++ = TCPOPT_MAXSEG;
    *opt++ = TCPOLEN_MAXSEG;
    *opt++ = static_cast<uint8_t>(sc->sc_ourmaxseg >> 8);
    *opt++ = static_cast<uint8_t>(sc->sc_ourmaxseg);
    if (scaling) {
        *opt++ = TCPOPT_NOP;
        *opt++ = TCPOPT_WINDOW;
        *opt++ = TCPOLEN_WINDOW;
        *opt++ = sc_request_r_scale(sc);
    }
    if (sc->sc_flags & SCF_TIMESTAMP) {
        put32(opt, TCPOPT_TSTAMP_HDR);
        put32(opt + 4, tcp_now - sc->sc_timebase);
        put32(opt + 8, sc->sc_timestamp);
    }
    th->th_sum = in4_cksum(m, IPPROTO_TCP, sizeof(ip_header), static_cast<uint32_t>(tlen) - sizeof(ip_header));
    ip->ip_len = static_cast<uint16_t>(tlen);
    ip->ip_ttl = static_cast<uint8_t>(ip_defttl);
    ip->ip_vhl = ip_make_vhl(sizeof(ip_header));
    return ip_output(m, sc->sc_ipopts, &sc->sc_route, ip_mtudisc ? IP_MTUDISC : 0,
                     static_cast<ip_moptions*>(nullptr));
}
