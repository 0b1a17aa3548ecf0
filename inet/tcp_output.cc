// TCP output: decides whether a connection sends a segment now, builds it (header from the
// template, options, data by reference from the send buffer) and hands it to IP; and the
// persist timer that probes a closed peer window.
//
// Rules:
// - IPL_SOFTNET. Every event that may allow or require sending calls tcp_output, which sends
//   as long as the windows and the send buffer allow (at most 4 segments a call with
//   NewReno on).
// - The checksum is left to ip_output or the interface: the template carries the
//   pseudo-header sum and output adds the segment length.
#include "inet/tcp_var.h"

#include "core/kprintf.h"
#include "inet/in_var.h"
#include "net/if.h"
#include "net/mbuf.h"
#include "net/socketvar.h"

// Indexed by t_state, so the entries must stay in the numeric order of the TCPS_ states. The value
// is only a starting point: tcp_output strips SYN when one is already out, and FIN until a segment
// reaches the end of the send buffer.
const uint8_t tcp_outflags[TCP_NSTATES] = {
    TH_RST | TH_ACK, 0, TH_SYN, TH_SYN | TH_ACK, TH_ACK, TH_ACK,
    TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_ACK, TH_ACK,
};

namespace {
// The header length field counts at most 15 words of 4 bytes, 60 in all, and 20 of those are the
// fixed header.
constexpr int TCP_MAXOLEN = 40;
constexpr int tcp_header_room = sizeof(ip_header) + sizeof(tcphdr);

// Both helpers store in network byte order without needing p to be aligned, since options are
// built in a plain byte array.
void put16(uint8_t* p, uint32_t v) { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }
void put32(uint8_t* p, uint32_t v) { uint32_t n = htonl(v); memcpy(p, &n, 4); }

// The largest segment the route allows, before options.
int route_segsize(inpcb* inp, rtentry* rt) {
    int size = tcp_mssdflt;
    if (rt == nullptr) return size;
    constexpr int hdrs = sizeof(ip_header) + sizeof(tcphdr);
    // A route MTU wins over everything below: 1500 gives 1500 - 40 = 1460 bytes.
    if (rt->rt_rmx.rmx_mtu != 0) return static_cast<int>(rt->rt_rmx.rmx_mtu) - hdrs;
    ifnet* ifp = rt->rt_ifp;
    // The interface MTU says nothing about links farther along the path, so it counts only for
    // loopback, for a local peer, or when path MTU discovery can correct it. Other peers get
    // tcp_mssdflt.
    if (ifp != nullptr && ((ifp->if_flags & IFF_LOOPBACK) || ip_mtudisc || in_localaddr(inp_faddr(inp))))
        size = static_cast<int>(ifp->if_data.ifi_mtu) - hdrs;
    return size;
}
}  // namespace

// IPL_SOFTNET. Arms the persist timer; the retransmit timer must not be running.
void tcp_setpersist(tcpcb* tp) {
    if (tcp_timer_isarmed(tp, TCPT_REXMT)) panic("tcp_output REXMT");
    // The interval comes from the smoothed round trip and its variance: t_srtt 64 and t_rttvar 16
    // give (16 + 16) >> 3 = 4, which is then raised to t_rttmin if smaller.
    uint32_t t = static_cast<uint32_t>(((tp->t_srtt >> 2) + tp->t_rttvar) >> 3);
    if (t < tp->t_rttmin) t = tp->t_rttmin;
    tcp_timer_arm(tp, TCPT_PERSIST,
                  tcp_range(t * static_cast<uint32_t>(tcp_backoff[tp->t_rxtshift]), TCPTV_PERSMIN, TCPTV_PERSMAX));
    // Each call lengthens the next interval. The shift stops at TCP_MAXRXTSHIFT, which bounds the
    // index into tcp_backoff. The retransmit timer shares this counter, so tcp_output zeroes it
    // when changing from one timer to the other.
    if (tp->t_rxtshift < TCP_MAXRXTSHIFT) ++tp->t_rxtshift;
}

// IPL_SOFTNET.
int tcp_output(tcpcb* tp) {
    spl_assert(IPL_SOFTNET);
    inpcb* inp = tp->t_inpcb;
    if (inp == nullptr) return EINVAL;
    if (tp->t_family != AF_INET) return EAFNOSUPPORT;
    socket* so = inp->inp_socket;
    rtentry* rt = in_pcbrtentry(inp);

    // Segment sizes for this call.
    int size = route_segsize(inp, rt);
    // Options take their room from the data: a 1460-byte limit with 12 bytes of timestamps leaves
    // 1448.
    const int optlen_fixed = tcp_optlen(tp) + ip_optlen(inp);
    size -= optlen_fixed;
    int txsegsize = tp->t_peermss - optlen_fixed < size ? tp->t_peermss - optlen_fixed : size;
    int rxsegsize = tp->t_ourmss - optlen_fixed < size ? tp->t_ourmss - optlen_fixed : size;
    // At least one byte per segment, so that the send loop makes progress and t_segsz never
    // becomes a zero divisor.
    if (txsegsize < 1) txsegsize = 1;
    if (rxsegsize < 1) rxsegsize = 1;
    if (txsegsize != tp->t_segsz) {
        // Keeps both windows at the same number of segments when the size drops: a snd_cwnd of
        // 14600 at 1460 is 10 segments, so at 536 it becomes 5360. The result is never below one
        // segment. When the size grows, the byte counts are left alone.
        if (txsegsize < tp->t_segsz) {
            const uint32_t seg = static_cast<uint32_t>(txsegsize);
            uint32_t c = seg * (tp->snd_cwnd / tp->t_segsz);
            tp->snd_cwnd = c > seg ? c : seg;
            c = seg * (tp->snd_ssthresh / tp->t_segsz);
            tp->snd_ssthresh = c > seg ? c : seg;
        }
        tp->t_segsz = static_cast<uint16_t>(txsegsize);
    }
    // Taken once, before the loop, so a short last segment may still follow full ones sent by this
    // same call.
    const bool idle = tp->snd_max == tp->snd_una;
    if (tcp_cwm) {
        // Caps the congestion window at what is in flight plus a fixed burst, so a long pause
        // can't be followed by a whole window sent at once.
        const uint32_t burst = static_cast<uint32_t>(tcp_cwm_burstsize * txsegsize) + (tp->snd_nxt - tp->snd_una);
        if (tp->snd_cwnd > burst) tp->snd_cwnd = burst;
    } else if (idle && tcp_now - tp->t_rcvtime >= tp->t_rxtcur) {
        // Slow start again after an idle period: the ACK clock has stopped.
        const uint32_t iw = TCP_INITIAL_WINDOW(tcp_init_win, static_cast<uint32_t>(txsegsize));
        if (tp->snd_cwnd > iw) tp->snd_cwnd = iw;
    }

    int segments = 0;
    for (;;) {
        bool sendalot = false;
        // Offset of snd_nxt in the send buffer, whose first byte is snd_una. The signed 32-bit
        // difference stays right when sequence numbers wrap.
        long off = static_cast<int32_t>(tp->snd_nxt - tp->snd_una);
        uint32_t win = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd;
        int flags = tcp_outflags[tp->t_state];
        const long cc = static_cast<long>(so->so_snd.sb_cc);
        // A SYN that is out already is not sent again from here: the retransmit timer
        // resends it (after pulling snd_nxt back to iss).
        if ((flags & TH_SYN) && SEQ_GT(tp->snd_nxt, tp->snd_una)) {
            flags &= ~TH_SYN;
            // The SYN takes a sequence number but no byte in the buffer, so it must not count in
            // the offset.
            --off;
        }
        if (tp->t_force) {
            // A forced send into a closed window pretends that one byte fits, which yields the
            // probe. FIN is held back while unsent data precedes it. If the window has opened,
            // persisting ends and normal sending resumes.
            if (win == 0) {
                if (off < cc) flags &= ~TH_FIN;
                win = 1;
            } else {
                tcp_timer_disarm(tp, TCPT_PERSIST);
                tp->t_rxtshift = 0;
            }
        }
        long len;
        // FIN may go only behind the last byte, so it is dropped when the window can't cover the
        // whole buffer.
        if (static_cast<long>(win) < cc) {
            len = static_cast<long>(win) - off;
            flags &= ~TH_FIN;
        } else {
            len = cc - off;
        }
        if (tp->t_state < TCPS_ESTABLISHED && tp->t_state != TCPS_CLOSED && (flags & TH_SYN) == 0 &&
            SEQ_GT(tp->snd_max, tp->snd_una) && len > 0)
            len = 0;                        // no data beside an unacknowledged SYN
        if (flags & TH_RST) len = 0;        // a reset carries no data
        // Negative when the peer shrank its window below what is already out, or when our FIN has
        // been sent and put snd_nxt one past the data. Clearing FIN keeps it from being sent again
        // here.
        if (len < 0) {
            len = 0;
            flags &= ~TH_FIN;
            // With the window fully closed, sending restarts from the oldest unacknowledged byte.
            // The retransmit timer has to stop first, because tcp_setpersist panics if it is
            // running.
            if (win == 0) {
                tcp_timer_disarm(tp, TCPT_REXMT);
                tp->t_rxtshift = 0;
                tp->snd_nxt = tp->snd_una;
                if (!tcp_timer_isarmed(tp, TCPT_PERSIST)) tcp_setpersist(tp);
            }
        }
        if (len > txsegsize) {
            len = txsegsize;
            flags &= ~TH_FIN;
            sendalot = true;
        }
        uint32_t rwin = tcp_rcv_space(so);

        bool send = false;
        if (len > 0) {
            // Sender side of silly-window avoidance and Nagle: a full segment always goes. A short
            // one goes if it empties the buffer with nothing outstanding or TF_NODELAY set, if it
            // is forced, if it fills half the largest window the peer has offered, or if it is a
            // retransmission.
            if (len == txsegsize) send = true;
            else if (!(so->so_state & SS_MORETOCOME) && (idle || (tp->t_flags & TF_NODELAY)) && off + len >= cc)
                send = true;
            else if (tp->t_force) send = true;
            else if (tp->max_sndwnd > 0 && len >= static_cast<long>(tp->max_sndwnd / 2)) send = true;
            else if (SEQ_LT(tp->snd_nxt, tp->snd_max)) send = true;
        }
        if (!send && rwin > 0) {
            const uint32_t cap = TCP_MAXWIN << tp->rcv_scale;
            // How far the right edge would move beyond what the peer was last told. With 4000
            // bytes still open and 8000 now free, adv is 4000; for 1448-byte segments that passes
            // the 2896 mark and a window update is sent.
            const long adv = static_cast<long>(rwin < cap ? rwin : cap) -
                             static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt);
            if (adv >= 2L * rxsegsize || 2 * adv >= static_cast<long>(so->so_rcv.sb_hiwat)) send = true;
        }
        if (!send && ((tp->t_flags & TF_ACKNOW) || (flags & (TH_SYN | TH_RST | TH_FIN)) ||
                      SEQ_GT(tp->snd_up, tp->snd_una)))
            send = true;
        if (!send) {
            // Data is waiting and no timer is running, so without persist a lost window update
            // would leave both ends waiting forever.
            if (cc != 0 && !tcp_timer_isarmed(tp, TCPT_REXMT) && !tcp_timer_isarmed(tp, TCPT_PERSIST)) {
                tp->t_rxtshift = 0;
                tcp_setpersist(tp);
            }
            return 0;
        }

        // Options.
        uint8_t opt[TCP_MAXOLEN];
        int optlen = 0;
        if (flags & TH_SYN) {
            // A SYN always occupies iss, also when it is resent.
            tp->snd_nxt = tp->iss;
            tp->t_ourmss = static_cast<uint16_t>(tcp_mss_to_advertise(rt != nullptr ? rt->rt_ifp : nullptr, AF_INET));
            if (!(tp->t_flags & TF_NOOPT)) {
                opt[0] = TCPOPT_MAXSEG;
                opt[1] = TCPOLEN_MAXSEG;
                put16(opt + 2, tp->t_ourmss);
                optlen = 4;
                // A SYN that answers the peer's may offer window scaling only if the peer offered
                // it. The NOP pads the 3-byte option to 4.
                if ((tp->t_flags & TF_REQ_SCALE) && (!(flags & TH_ACK) || (tp->t_flags & TF_RCVD_SCALE))) {
                    opt[4] = TCPOPT_NOP;
                    opt[5] = TCPOPT_WINDOW;
                    opt[6] = TCPOLEN_WINDOW;
                    opt[7] = tp->request_r_scale;
                    optlen = 8;
                }
            }
        }
        // Timestamps are offered on our first SYN and afterwards used only if the peer sent one
        // too. On a SYN with every option, optlen ends at 8 + 12 = 20.
        if ((tp->t_flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP && !(flags & TH_RST) &&
            ((flags & (TH_SYN | TH_ACK)) == TH_SYN || (tp->t_flags & TF_RCVD_TSTMP))) {
            put32(opt + optlen, TCPOPT_TSTAMP_HDR);
            put32(opt + optlen + 4, TCP_TIMESTAMP(tp));
            put32(opt + optlen + 8, tp->ts_recent);
            optlen += TCPOLEN_TSTAMP_APPA;
        }
        const int hdrlen = tcp_header_room + optlen;

        // The segment.
        mbuf* m = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (m != nullptr && max_linkhdr + hdrlen > MHLEN) {
            MCLGET(m, M_DONTWAIT);
            if (!(m->m_flags & M_EXT)) {
                m_free(m);
                m = nullptr;
            }
        }
        int error = 0;
        if (m == nullptr) {
            error = ENOBUFS;
        } else {
            // Leaves space in front for the link header, so that it can be prepended without
            // another mbuf.
            m->m_data += max_linkhdr;
            m->m_len = hdrlen;
            if (len > 0) {
                if (tp->t_force && len == 1) ++tcpstat.tcps_sndprobe;
                else if (SEQ_LT(tp->snd_nxt, tp->snd_max)) {
                    ++tcpstat.tcps_sndrexmitpack;
                    tcpstat.tcps_sndrexmitbyte += static_cast<uint64_t>(len);
                } else {
                    ++tcpstat.tcps_sndpack;
                    tcpstat.tcps_sndbyte += static_cast<uint64_t>(len);
                }
                // Small data is copied in right behind the headers and saves a second mbuf; larger
                // data is referenced in the send buffer. m_len must already be hdrlen for the
                // space test to be right.
                if (len <= M_TRAILINGSPACE(m)) {
                    m_copydata(so->so_snd.sb_mb, static_cast<int>(off), static_cast<int>(len), mtod(m) + hdrlen);
                    m->m_len += static_cast<int>(len);
                } else {
                    m->m_next = m_copym_ref(so->so_snd.sb_mb, static_cast<int>(off), static_cast<int>(len), M_DONTWAIT);
                    if (m->m_next == nullptr) {
                        m_free(m);
                        m = nullptr;
                        error = ENOBUFS;
                    }
                }
                // PUSH marks the segment that empties the send buffer.
                if (off + len == cc) flags |= TH_PUSH;
            } else if (tp->t_flags & TF_ACKNOW) {
                ++tcpstat.tcps_sndacks;
            } else if (flags & (TH_SYN | TH_FIN | TH_RST)) {
                ++tcpstat.tcps_sndctrl;
            } else if (SEQ_GT(tp->snd_up, tp->snd_una)) {
                ++tcpstat.tcps_sndurg;
            } else {
                ++tcpstat.tcps_sndwinup;
            }
        }
        if (m != nullptr) {
            m->m_pkthdr.rcvif = nullptr;
            m->m_pkthdr.len = hdrlen + static_cast<int>(len);
            mbuf* t = tp->t_template;
            if (t == nullptr || t->m_len < tcp_header_room) panic("tcp_output");
            memcpy(mtod(m), mtod(t), tcp_header_room);
            auto* ip = mtod<ip_header>(m);
            auto* th = reinterpret_cast<tcphdr*>(ip + 1);
            // A bare ACK uses snd_max, because snd_nxt may have been pulled back for a
            // retransmission and the peer could reject an old sequence number.
            if (len > 0 || (flags & (TH_SYN | TH_FIN)) || tcp_timer_isarmed(tp, TCPT_PERSIST))
                th->th_seq = htonl(tp->snd_nxt);
            else
                th->th_seq = htonl(tp->snd_max);
            th->th_ack = htonl(tp->rcv_nxt);
            if (optlen != 0) memcpy(th + 1, opt, static_cast<size_t>(optlen));
            th->th_offx2 = th_make_off((static_cast<int>(sizeof(tcphdr)) + optlen) >> 2);
            // Receiver side of silly-window avoidance; the right edge never moves left.
            if (rwin < so->so_rcv.sb_hiwat / 4 && rwin < static_cast<uint32_t>(rxsegsize)) rwin = 0;
            if (rwin > TCP_MAXWIN << tp->rcv_scale) rwin = TCP_MAXWIN << tp->rcv_scale;
            // Window already promised is kept even if the buffer has less room now, and even if
            // the line above set rwin to 0.
            if (static_cast<int32_t>(rwin) < static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt))
                rwin = tp->rcv_adv - tp->rcv_nxt;
            th->th_win = htons(static_cast<uint16_t>(rwin >> tp->rcv_scale));
            if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
                // The urgent pointer is relative to this segment's sequence number and has only 16
                // bits, hence the clamp.
                uint32_t urp = tp->snd_up - tp->snd_nxt;
                th->th_urp = htons(static_cast<uint16_t>(urp > 65535 ? 65535 : urp));
                flags |= TH_URG;
            } else {
                // With nothing urgent ahead, snd_up follows snd_una, so it can't fall so far
                // behind that wrapped comparisons see it as ahead.
                tp->snd_up = tp->snd_una;
            }
            th->th_flags = static_cast<uint8_t>(flags);
            m->m_pkthdr.csum_flags = M_CSUM_TCPv4;
            m->m_pkthdr.csum_data = offsetof(tcphdr, th_sum);
            // One's-complement addition with the carry folded back in: 0xfff0 + 0x0020 = 0x10010
            // becomes 0x0011. Two 16-bit terms need only one fold.
            uint32_t sum = th->th_sum + htons(static_cast<uint16_t>(len + optlen));
            sum = (sum & 0xffff) + (sum >> 16);
            th->th_sum = static_cast<uint16_t>(sum);

            const bool persisting = tp->t_force && tcp_timer_isarmed(tp, TCPT_PERSIST);
            // A probe leaves snd_nxt in place, so the same byte is offered next time; only snd_max
            // moves, to cover an ACK for it.
            if (!persisting) {
                const tcp_seq startseq = tp->snd_nxt;
                if (flags & (TH_SYN | TH_FIN)) ++tp->snd_nxt;
                tp->snd_nxt += static_cast<uint32_t>(len);
                // Only new data is timed, one segment at a time, since an ACK for resent data
                // doesn't tell which copy it answers.
                if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
                    tp->snd_max = tp->snd_nxt;
                    if (tp->t_rtttime == 0) {
                        tp->t_rtttime = tcp_now;
                        tp->t_rtseq = startseq;
                        ++tcpstat.tcps_segstimed;
                    }
                }
                // Anything outstanding needs the retransmit timer, and persist must then stop.
                // This happens before ip_output, so a segment refused there is recovered like a
                // lost one.
                if (!tcp_timer_isarmed(tp, TCPT_REXMT) && tp->snd_nxt != tp->snd_una) {
                    tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
                    if (tcp_timer_isarmed(tp, TCPT_PERSIST)) {
                        tcp_timer_disarm(tp, TCPT_PERSIST);
                        tp->t_rxtshift = 0;
                    }
                }
            } else if (SEQ_GT(tp->snd_nxt + static_cast<uint32_t>(len), tp->snd_max)) {
                tp->snd_max = tp->snd_nxt + static_cast<uint32_t>(len);
            }

            ip->ip_len = static_cast<uint16_t>(m->m_pkthdr.len);
            ip->ip_ttl = inp->inp_ip.ip_ttl;
            ip->ip_tos = inp->inp_ip.ip_tos;
            error = ip_output(m, inp->inp_options, &inp->inp_route,
                              (so->so_options & SO_DONTROUTE) | (ip_mtudisc ? IP_MTUDISC : 0),
                              inp->inp_moptions);
        }
        if (error != 0) {
            // The owed ACK did not go out, so the delayed-ACK timer is started again to retry it.
            if (tp->t_flags & TF_DELACK) callout_reset(&tp->t_delack_ch, tcp_delack_ticks, tcp_delack, tp);
            // A local shortage is treated as congestion and not reported to the caller.
            if (error == ENOBUFS) {
                ++tcpstat.tcps_selfquench;
                tcp_quench(inp, 0);
                return 0;
            }
            // Once a SYN has been received, a routing failure may be temporary: it is only
            // recorded, and the connection goes on.
            if ((error == EHOSTUNREACH || error == ENETDOWN) && TCPS_HAVERCVDSYN(tp->t_state)) {
                tp->t_softerror = static_cast<int16_t>(error);
                return 0;
            }
            return error;
        }
        ++tcpstat.tcps_sndtotal;
        if (tp->t_flags & TF_DELACK) ++tcpstat.tcps_delack;
        // rcv_adv only moves forward; it is the edge that later window updates are measured
        // against.
        if (rwin > 0 && SEQ_GT(tp->rcv_nxt + rwin, tp->rcv_adv)) tp->rcv_adv = tp->rcv_nxt + rwin;
        tp->last_ack_sent = tp->rcv_nxt;
        // Whatever was sent carried rcv_nxt, so no ACK is owed any more.
        tp->t_flags &= ~(TF_ACKNOW | TF_DELACK);
        callout_stop(&tp->t_delack_ch);
        ++segments;
        if (!sendalot || (tcp_do_newreno && segments >= 4)) return 0;
    }
}
