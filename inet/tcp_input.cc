// TCP input: validates a received segment, finds its connection, runs it through the state
// machine (with header prediction for the two cases of a bulk transfer: pure ACKs on the
// sending side, in-order data on the receiving side), queues data for the socket and answers
// with ACKs or resets. Also the reassembly queue, option parsing, the urgent-byte extractor,
// the RTT estimator and NewReno's partial-ACK handling.
//
// Rules:
// - IPL_SOFTNET, from ip_input. tcp_input consumes the packet on every path.
// - Segments for listening sockets go to the SYN cache; only its completing ACK makes a
//   connection.
// - The reassembly queue is used with TF_REASS_LOCKED held (taken at IPL_VM).
#include "inet/tcp_var.h"

#include <cstdarg>

#include "core/kprintf.h"
#include "core/time.h"
#include "inet/in_cksum.h"
#include "inet/in_var.h"
#include "net/if.h"
#include "net/mbuf.h"
#include "net/socketvar.h"

namespace {
// Turns a segment handed up by IP into changes of one connection's state, data in its receive
// buffer and a reply where one is due. tcp_input checks the segment, looks up the control block at
// findpcb and tries a short path for in-sequence traffic. Other segments are trimmed to the
// receive window, then pass ACK handling and, at step6, window, urgent data, payload and FIN. The
// stages share tiflags, tlen, th and hdroptlen and alter them as parts of the segment are used up,
// so their order matters. Paths that give up choose ex and jump to out.
timeval tcp_rst_ppslim_last;
int tcp_rst_ppslim_count;

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

// The delayed-ACK rule: at most every second full segment is acknowledged at once.
void tcp_delayed_ack(tcpcb* tp, int tiflags) {
    // The first segment sets TF_DELACK and starts the timer; a second one arriving while the flag
    // is set turns it into TF_ACKNOW. This only marks the ACK as due: the caller has to run
    // tcp_output. With tcp_ack_on_push set, a pushed segment does not wait for a second.
    if ((tp->t_flags & TF_DELACK) || (tcp_ack_on_push && (tiflags & TH_PUSH))) {
        tp->t_flags |= TF_ACKNOW;
    } else {
        tp->t_flags |= TF_DELACK;
        callout_reset(&tp->t_delack_ch, tcp_delack_ticks, tcp_delack, tp);
    }
}

// An RTT sample for the acknowledgement th_ack: from the echoed timestamp when it is one we
// could have sent, else from the timed segment.
void tcp_ack_rtt(tcpcb* tp, const tcp_opt_info* oi, tcp_seq th_ack) {
    const uint32_t now = TCP_TIMESTAMP(tp);
    // An echo of 0 or one later than our own clock is not used as a sample. The added 1 keeps an
    // echo from the current tick from giving a sample of 0.
    if (oi->ts_present && oi->ts_ecr != 0 && TSTMP_GEQ(now, oi->ts_ecr))
        tcp_xmit_timer(tp, now - oi->ts_ecr + 1);
    else if (tp->t_rtttime != 0 && SEQ_GT(th_ack, tp->t_rtseq))
        tcp_xmit_timer(tp, tcp_now - tp->t_rtttime);
}

// Window scaling is in force once both sides asked for it.
void adopt_scaling(tcpcb* tp) {
    // If just one side sent the option, both shifts keep their former values.
    if ((tp->t_flags & (TF_REQ_SCALE | TF_RCVD_SCALE)) == (TF_REQ_SCALE | TF_RCVD_SCALE)) {
        tp->snd_scale = tp->requested_s_scale;
        tp->rcv_scale = tp->request_r_scale;
    }
}

// Hands queued data that became in order to the socket.
void present_queued(tcpcb* tp) {
    // When the lock is busy nothing is presented now; the blocks stay queued for a later tcp_reass
    // call.
    if (!tcp_reass_lock_try(tp)) return;
    (void)tcp_reass(tp, nullptr, nullptr, nullptr);
    tcp_reass_unlock(tp);
}

void segq_insert_after(tcp_segq& h, ipqe* at, ipqe* e) {
    // A null at means that no block precedes e, so it becomes the head.
    if (at == nullptr) {
        dlist_insert_head<ipqe, &ipqe::ipqe_segl>(h, e);
        return;
    }
    e->ipqe_segl.prev = at;
    e->ipqe_segl.next = at->ipqe_segl.next;
    // When at was the last element, h.last has to move to e, because tcp_reass begins its search
    // at the last block.
    if (at->ipqe_segl.next != nullptr) at->ipqe_segl.next->ipqe_segl.prev = e;
    else h.last = e;
    at->ipqe_segl.next = e;
}

// A block sits on two lists, t_segq by sequence number and t_timeq by recency, and has to leave
// both before it is freed or reused.
void reass_remove(tcpcb* tp, ipqe* q) {
    dlist_remove<ipqe, &ipqe::ipqe_segl>(tp->t_segq, q);
    tp->t_timeq.remove(q);
}

void timeq_to_head(tcpcb* tp, ipqe* q) {
    // A block that just grew is already linked and moves to the front; a new one is simply
    // inserted.
    if (tcp_timeq::linked(q)) tp->t_timeq.remove(q);
    tp->t_timeq.insert_head(q);
}

// Joins chain b behind chain a; a's packet length follows.
void reass_cat(mbuf* a, mbuf* b, int32_t len) {
    m_cat(a, b);
    if (a->m_flags & M_PKTHDR) a->m_pkthdr.len = len;
}
}  // namespace

// The caller holds TF_REASS_LOCKED. m holds only the segment's data (tlen bytes) and th its
// header with the flags the segment still carries.
int tcp_reass(tcpcb* tp, tcphdr* th, mbuf* m, int* tlen) {
    // Consumes m. Blocks in t_segq are kept in sequence order with a gap between neighbours, since
    // pieces that touch or overlap are joined. With a null th nothing is added and only the
    // presentation step at the end runs. The result is TH_FIN when the block presented ends in a
    // FIN, else 0.
    socket* so = tp->t_inpcb->inp_socket;
    if (th != nullptr) {
        tcp_seq seq = th->th_seq;
        int32_t len = *tlen;
        uint8_t flags = th->th_flags;
        ipqe* reuse = nullptr;
        ipqe* p = nullptr;                 // the block the piece goes after
        ipqe* block = nullptr;             // an existing block the piece joined
        ipqe* last = tp->t_segq.last;
        if (last != nullptr && last->ipqe_seq + static_cast<uint32_t>(last->ipqe_len) == seq) {
            // The usual case after one loss: the next segment continues the last block.
            last->ipqe_len += len;
            last->ipqe_flags |= flags;
            reass_cat(last->ipqe_m, m, last->ipqe_len);
            block = last;
        } else if (last != nullptr && SEQ_GT(seq, last->ipqe_seq + static_cast<uint32_t>(last->ipqe_len))) {
            // Beyond the last block with a gap between: it goes at the tail without a search.
            p = last;
        } else if (ipqe* first = tp->t_segq.first;
                   first != nullptr && seq + static_cast<uint32_t>(len) == first->ipqe_seq) {
            // The piece ends exactly where the first block starts, so it is put in front and the
            // block takes over its chain and sequence number.
            reass_cat(m, first->ipqe_m, len + first->ipqe_len);
            first->ipqe_m = m;
            first->ipqe_seq = seq;
            first->ipqe_len += len;
            first->ipqe_flags |= flags;
            block = first;
        } else {
            ipqe* nq;
            // Walks the blocks in order and absorbs those the piece touches. seq, len, flags and m
            // always describe the merged piece so far, and p trails as the last block lying wholly
            // before it.
            for (ipqe* q = tp->t_segq.first; q != nullptr; q = nq) {
                nq = q->ipqe_segl.next;
                const tcp_seq q_end = q->ipqe_seq + static_cast<uint32_t>(q->ipqe_len);
                const tcp_seq end = seq + static_cast<uint32_t>(len);
                if (SEQ_LT(q_end, seq)) {
                    p = q;
                    continue;
                }
                // The block starts past the end of the piece with a gap between, and so do all
                // later ones.
                if (SEQ_GT(q->ipqe_seq, end)) break;
                // The test q_end != seq leaves out a piece that merely starts where q ends; a lone
                // FIN with no data is such a piece, and its flag still has to be merged.
                if (q_end != seq && SEQ_LEQ(q->ipqe_seq, seq) && SEQ_GEQ(q_end, end)) {
                    // Nothing new.
                    ++tcpstat.tcps_rcvduppack;
                    tcpstat.tcps_rcvdupbyte += static_cast<uint64_t>(len);
                    m_freem(m);
                    if (reuse != nullptr) pool_put(&ipqe_pool, reuse);
                    return 0;
                }
                bool stop = false;
                if (SEQ_LEQ(seq, q->ipqe_seq) && SEQ_GEQ(end, q_end) && q->ipqe_seq != end) {
                    // The piece covers q.
                    tcpstat.tcps_rcvpartdupbyte += static_cast<uint64_t>(q->ipqe_len);
                    m_freem(q->ipqe_m);
                } else if (SEQ_LEQ(q->ipqe_seq, seq)) {
                    // q comes first and reaches into (or up to) the piece.
                    const int32_t overlap = static_cast<int32_t>(q_end - seq);
                    if (overlap > 0) {
                        tcpstat.tcps_rcvpartdupbyte += static_cast<uint64_t>(overlap);
                        m_adj(m, overlap);
                    }
                    // With q holding 100 to 200 and a piece of 110 bytes from 150, the overlap is
                    // 50 and the new length 110 - 50 + 100 = 160, so the piece now runs from 100
                    // to 260. The walk goes on, because the far end may reach the next block.
                    len = len - overlap + q->ipqe_len;
                    seq = q->ipqe_seq;
                    flags |= q->ipqe_flags;
                    reass_cat(q->ipqe_m, m, len);
                    m = q->ipqe_m;
                } else {
                    // The piece comes first and reaches into (or up to) q.
                    const int32_t overlap = static_cast<int32_t>(end - q->ipqe_seq);
                    if (overlap > 0) {
                        tcpstat.tcps_rcvpartdupbyte += static_cast<uint64_t>(overlap);
                        m_adj(m, -overlap);
                    }
                    // With a piece of 100 bytes from 50 and q holding 100 to 200, the overlap is
                    // 50 and the new length 100 - 50 + 100 = 150. The result ends where q ended,
                    // and a gap follows q, so the walk can stop.
                    len = len - overlap + q->ipqe_len;
                    flags |= q->ipqe_flags;
                    reass_cat(m, q->ipqe_m, len);
                    stop = true;
                }
                reass_remove(tp, q);
                // The first absorbed entry is kept to describe the merged piece, which spares a
                // pool allocation that could fail; further ones go back to the pool.
                if (reuse == nullptr) reuse = q;
                else pool_put(&ipqe_pool, q);
                if (stop) break;
            }
        }
        if (block == nullptr) {
            if (reuse == nullptr) {
                reuse = static_cast<ipqe*>(pool_get(&ipqe_pool, PR_NOWAIT));
                // No entry to be had: the piece is dropped while rcv_nxt stays where it was, so
                // the data is never acknowledged and the peer sends it again.
                if (reuse == nullptr) {
                    ++tcpstat.tcps_rcvmemdrop;
                    m_freem(m);
                    return 0;
                }
            }
            ++tcpstat.tcps_rcvoopack;
            tcpstat.tcps_rcvoobyte += static_cast<uint64_t>(*tlen);
            block = reuse;
            block->ipqe_m = m;
            block->ipqe_seq = seq;
            block->ipqe_len = len;
            block->ipqe_flags = flags;
            // Marks the entry as not linked; a reused one may hold a stale pointer, which would
            // make timeq_to_head remove it a second time.
            block->ipqe_timeq.prevp = nullptr;
            segq_insert_after(tp->t_segq, p, block);
        }
        timeq_to_head(tp, block);
    }

    // Present the first block when it is next in order.
    if (!TCPS_HAVEESTABLISHED(tp->t_state)) return 0;
    ipqe* q = tp->t_segq.first;
    // One block is enough: a gap follows it, so the next cannot be in order once this one has been
    // taken.
    if (q == nullptr || q->ipqe_seq != tp->rcv_nxt) return 0;
    tp->rcv_nxt += static_cast<uint32_t>(q->ipqe_len);
    // The FIN's own sequence number is not counted in the advance above; tcp_input adds it when it
    // handles the returned flag.
    const int fin = q->ipqe_flags & TH_FIN;
    reass_remove(tp, q);
    if (so->so_state & SS_CANTRCVMORE) m_freem(q->ipqe_m);
    else sbappend(&so->so_rcv, q->ipqe_m);
    pool_put(&ipqe_pool, q);
    sorwakeup(so);
    return fin;
}

void tcp_dooptions(tcpcb* tp, const uint8_t* cp, int cnt, const tcphdr* th, tcp_opt_info* oi) {
    // Maximum segment size, window scale and SACK permission count on a SYN only and are skipped
    // elsewhere.
    const bool syn = th->th_flags & TH_SYN;
    for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
        const uint8_t opt = cp[0];
        if (opt == TCPOPT_EOL) break;
        if (opt == TCPOPT_NOP) {
            // The loop header advances by optlen, so it has to be set before continue.
            optlen = 1;
            continue;
        }
        // Guards the read of the length byte. The next test rejects lengths below 2, which could
        // stall the loop, and lengths that run past the options.
        if (cnt < 2) break;
        optlen = cp[1];
        if (optlen < 2 || optlen > cnt) break;
        switch (opt) {
        case TCPOPT_MAXSEG:
            if (optlen == TCPOLEN_MAXSEG && syn) oi->maxseg = static_cast<uint16_t>(cp[2] << 8 | cp[3]);
            break;
        case TCPOPT_WINDOW:
            if (optlen != TCPOLEN_WINDOW || !syn) break;
            tp->t_flags |= TF_RCVD_SCALE;
            tp->requested_s_scale = cp[2];
            if (cp[2] > TCP_MAX_WINSHIFT) {
                log(3, "TCP: invalid wscale %d, assuming %d\n", cp[2], TCP_MAX_WINSHIFT);
                // A shift above the limit is lowered to it rather than refused, so scaling stays
                // in use.
                tp->requested_s_scale = TCP_MAX_WINSHIFT;
            }
            break;
        case TCPOPT_SACK_PERMITTED:
            if (optlen == TCPOLEN_SACK_PERMITTED && syn) tp->t_flags &= ~TF_CANT_TXSACK;
            break;
        case TCPOPT_SACK:
            // Blocks are checked for form only; this system does not act on them.
            break;
        case TCPOPT_TIMESTAMP:
            if (optlen != TCPOLEN_TIMESTAMP) break;
            oi->ts_present = 1;
            oi->ts_val = get32(cp + 2);
            oi->ts_ecr = get32(cp + 6);
            if (syn) {
                tp->t_flags |= TF_RCVD_TSTMP;
                // The SYN's timestamp is the starting point for the later comparisons against
                // ts_recent.
                tp->ts_recent = oi->ts_val;
                tp->ts_recent_age = TCP_TIMESTAMP(tp);
            }
            break;
        default: break;
        }
    }
}

// Removes the urgent byte (at th_urp - 1 from offset off of the chain) into t_iobc.
void tcp_pulloutofband(socket* so, const tcphdr* th, mbuf* m, int off) {
    // Requires th_urp to be at least 1 and the byte to be inside the chain; otherwise the walk
    // runs off the end and panics. With off 40 and th_urp 5, the byte at offset 44 is taken.
    int cnt = off + th->th_urp - 1;
    mbuf* head = m;
    for (; m != nullptr; m = m->m_next) {
        if (m->m_len > cnt) {
            char* cp = mtod(m) + cnt;
            tcpcb* tp = sototcpcb(so);
            tp->t_iobc = static_cast<uint8_t>(*cp);
            tp->t_oobflags |= TCPOOB_HAVEDATA;
            // Closes the hole within this mbuf. The caller's tlen is not changed, so rcv_nxt still
            // advances over the removed byte.
            memmove(cp, cp + 1, static_cast<size_t>(m->m_len - cnt - 1));
            --m->m_len;
            if (head->m_flags & M_PKTHDR) --head->m_pkthdr.len;
            return;
        }
        cnt -= m->m_len;
    }
    panic("tcp_pulloutofband");
}

void tcp_xmit_timer(tcpcb* tp, uint32_t rtt) {
    ++tcpstat.tcps_rttupdated;
    if (rtt > 65535) rtt = 65535;           // no sample is longer than the largest timeout
    if (tp->t_srtt != 0) {
        // Both terms are in quarter units, so delta is four times the error. Starting from a first
        // sample of 100, a second one of 100 gives 400 - 400 = 0 and leaves the average alone.
        int32_t delta = static_cast<int32_t>(rtt << 2) - (tp->t_srtt >> (TCP_RTT_SHIFT - 2));
        if ((tp->t_srtt += delta) <= 0) tp->t_srtt = 1 << 2;
        if (delta < 0) delta = -delta;
        // The absolute error is compared with the smoothed deviation in the same quarter units.
        // Both results are kept above zero, since a zero t_srtt stands for no sample yet.
        delta -= tp->t_rttvar >> (TCP_RTTVAR_SHIFT - 2);
        if ((tp->t_rttvar += delta) <= 0) tp->t_rttvar = 1 << 2;
    } else {
        tp->t_srtt = static_cast<int32_t>(rtt << TCP_RTT_SHIFT);
        // The first sample sets the average to itself and the deviation to half of it.
        tp->t_rttvar = static_cast<int32_t>(rtt << (TCP_RTTVAR_SHIFT - 1));
    }
    // Ends the timing of the current segment and cancels the backoff, so the next timeout starts
    // from the fresh estimate.
    tp->t_rtttime = 0;
    tp->t_rxtshift = 0;
    // The timeout is at least two ticks longer than the newest sample, even if the smoothed value
    // says less; lo is capped so that the range stays valid.
    uint32_t lo = rtt + 2 > tp->t_rttmin ? rtt + 2 : tp->t_rttmin;
    if (lo > TCPTV_REXMTMAX) lo = TCPTV_REXMTMAX;
    tp->t_rxtcur = tcp_range(TCP_REXMTVAL(tp), lo, TCPTV_REXMTMAX);
    tp->t_softerror = 0;
}

int tcp_newreno(tcpcb* tp, const tcphdr* th) {
    // Returns 0 when the ACK reaches snd_recover, meaning that recovery is over and the caller
    // sets the window.
    if (!SEQ_LT(th->th_ack, tp->snd_recover)) return 0;
    // A partial ACK: the next hole is resent at once, and the window deflated by what left.
    const tcp_seq onxt = tp->snd_nxt;
    const uint32_t ocwnd = tp->snd_cwnd;
    tcp_timer_disarm(tp, TCPT_REXMT);
    tp->t_rtttime = 0;
    tp->snd_nxt = th->th_ack;
    // snd_una has not moved yet, so the window has to span the newly acknowledged bytes plus one
    // segment. With snd_una 1000, th_ack 3000 and 1000-byte segments it is 3000, which allows
    // sending from 3000 to 4000.
    tp->snd_cwnd = tp->t_segsz + (th->th_ack - tp->snd_una);
    (void)tcp_output(tp);
    tp->snd_cwnd = ocwnd;
    if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
    const uint32_t deflate = th->th_ack - tp->snd_una;
    // The saved window shrinks by what was acknowledged and regains one segment: 8000 with 2000
    // acknowledged becomes 7000.
    tp->snd_cwnd = tp->snd_cwnd > deflate ? tp->snd_cwnd - deflate : 0;
    tp->snd_cwnd += tp->t_segsz;
    return 1;
}

namespace {
// How an abandoned segment is finished at out. tcp_input starts with drop, so a jump that sets
// nothing just frees the packet.
enum class input_exit { done, drop, dropafterack, challenge_ack, dropwithreset, dropwithreset_ratelim };

sockaddr_in make_sin(in_addr a, uint16_t port) {
    sockaddr_in s{};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_addr = a;
    s.sin_port = port;
    return s;
}

// The hardware's verdict when the interface verifies TCP sums, else the sum over the
// pseudo-header and the segment.
bool tcp_checksum_good(const mbuf* m, int iphlen, int tlen) {
    const ifnet* ifp = m->m_pkthdr.rcvif;
    const uint32_t flags = m->m_pkthdr.csum_flags;
    if (ifp != nullptr && (ifp->if_csum_flags_rx & M_CSUM_TCPv4) && (flags & M_CSUM_TCPv4)) {
        if (flags & M_CSUM_TCP_UDP_BAD) return false;
        // The interface left the sum in csum_data without judging it; a correct segment adds up to
        // 0xffff.
        if (flags & M_CSUM_DATA) return (m->m_pkthdr.csum_data & 0xffff) == 0xffff;
        return true;
    }
    return in4_cksum(m, IPPROTO_TCP, static_cast<uint32_t>(iphlen), static_cast<uint32_t>(tlen)) == 0;
}

void log_refused(const ip_header* ip, const tcphdr* th) {
    // Sixteen bytes hold the longest dotted address, 15 characters and the terminator.
    char src[16], dst[16];
    auto dotted = [](char* buf, in_addr a) {
        const uint32_t v = ntohl(a.s_addr);
        snprintf(buf, 16, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    };
    dotted(dst, ip->ip_dst);
    dotted(src, ip->ip_src);
    log(6, "Connection attempt to TCP %s:%d from %s:%d\n", dst, ntohs(th->th_dport), src,
        ntohs(th->th_sport));
}
}  // namespace

// IPL_SOFTNET. The IP header is at the start of m (ip_len in host order); the second
// argument is its length.
void tcp_input(mbuf* m, ...) {
    spl_assert(IPL_SOFTNET);
    va_list ap;
    va_start(ap, m);
    const int iphlen = va_arg(ap, int);
    va_end(ap);

    ++tcpstat.tcps_rcvtotal;
    tcpcb* tp = nullptr;
    int tiflags = 0;
    int tlen = 0;
    tcphdr* th = nullptr;
    input_exit ex = input_exit::drop;

    // TCP runs between two single hosts, so broadcast and multicast packets are discarded without
    // a reply.
    if (m->m_flags & (M_BCAST | M_MCAST)) {
        m_freem(m);
        return;
    }
    auto* ip = mtod<ip_header>(m);
    if (ip_version(ip) != IPVERSION) {
        m_freem(m);
        return;
    }
    int toff;
    mbuf* n = m_pulldown(m, iphlen, sizeof(tcphdr), &toff);
    // m_pulldown frees the chain when it fails, so there is nothing to free on this return.
    if (n == nullptr) {
        ++tcpstat.tcps_rcvshort;
        return;
    }
    if (n->m_len < toff + static_cast<int>(sizeof(tcphdr))) panic("m_pulldown malfunction");
    th = reinterpret_cast<tcphdr*>(mtod(n) + toff);
    ip = mtod<ip_header>(m);
    // Until the checksum is done tlen covers TCP header and data; afterwards the header is
    // subtracted and it counts data only.
    tlen = ip->ip_len - iphlen;
    const int thlen = th_off(th) << 2;
    if (thlen < static_cast<int>(sizeof(tcphdr)) || thlen > tlen) {
        ++tcpstat.tcps_rcvbadoff;
        m_freem(m);
        return;
    }
    if (thlen > static_cast<int>(sizeof(tcphdr))) {
        n = m_pulldown(m, iphlen, thlen, &toff);
        if (n == nullptr) {
            ++tcpstat.tcps_rcvshort;
            return;
        }
        th = reinterpret_cast<tcphdr*>(mtod(n) + toff);
        // Pulling up the options may have rearranged the chain, so both header pointers are taken
        // again.
        ip = mtod<ip_header>(m);
    }
    // The checksum comes before anything is answered: a damaged segment earns no reset.
    if (!tcp_checksum_good(m, iphlen, tlen)) {
        ++tcpstat.tcps_rcvbadsum;
        m_freem(m);
        return;
    }
    tlen -= thlen;
    const int optlen = thlen - static_cast<int>(sizeof(tcphdr));
    const uint8_t* optp = optlen > 0 ? reinterpret_cast<const uint8_t*>(th + 1) : nullptr;
    tiflags = th->th_flags;

    tcp_opt_info opti{};
    bool ts_taken = false;
    // Recognises the usual layout, a lone timestamp option padded to a fixed size, without the
    // option loop. A SYN is left out because tcp_dooptions has to record its options in the
    // control block.
    if ((optlen == TCPOLEN_TSTAMP_APPA || (optlen > TCPOLEN_TSTAMP_APPA && optp[TCPOLEN_TSTAMP_APPA] == TCPOPT_EOL)) &&
        get32(optp) == TCPOPT_TSTAMP_HDR && !(tiflags & TH_SYN)) {
        opti.ts_present = 1;
        opti.ts_val = get32(optp + 4);
        opti.ts_ecr = get32(optp + 8);
        ts_taken = true;
    }

    // Converted in place exactly once. The later jump back to findpcb lands below these lines, so
    // the fields are not swapped again.
    th->th_seq = ntohl(th->th_seq);
    th->th_ack = ntohl(th->th_ack);
    th->th_win = ntohs(th->th_win);
    th->th_urp = ntohs(th->th_urp);

    inpcb* inp;
    socket* so;
    uint32_t tiwin;
    int hdroptlen;
    bool needoutput = false;

findpcb:
    // An exact match on both endpoints goes first; otherwise a listener on the port would catch
    // segments of its established connections.
    inp = in_pcblookup_connect(&tcbtable, ip->ip_src, th->th_sport, ip->ip_dst, th->th_dport);
    if (inp == nullptr) {
        ++tcpstat.tcps_pcbhashmiss;
        inp = in_pcblookup_bind(&tcbtable, ip->ip_dst, th->th_dport);
    }
    if (inp == nullptr) {
        ++tcpstat.tcps_noport;
        if (tcp_log_refused && (tiflags & (TH_SYN | TH_RST | TH_ACK)) == TH_SYN) log_refused(ip, th);
        ex = input_exit::dropwithreset_ratelim;
        goto out;
    }
    tp = intotcpcb(inp);
    if (tp == nullptr) {
        ex = input_exit::dropwithreset_ratelim;
        goto out;
    }
    if (tp->t_state == TCPS_CLOSED) goto out;
    tiwin = th->th_win;
    // The window field of a SYN is never scaled.
    if (!(tiflags & TH_SYN)) tiwin <<= tp->snd_scale;
    so = inp->inp_socket;

    if (so->so_options & SO_ACCEPTCONN) {
        sockaddr_in src = make_sin(ip->ip_src, th->th_sport);
        sockaddr_in dst = make_sin(ip->ip_dst, th->th_dport);
        if ((tiflags & (TH_SYN | TH_RST | TH_ACK)) != TH_SYN) {
            if (tiflags & TH_RST) {
                // The reset can concern a half-open connection that exists only in the SYN cache.
                syn_cache_reset(sintosa(&src), sintosa(&dst), th);
                goto out;
            }
            if ((tiflags & (TH_ACK | TH_SYN)) == TH_ACK) {
                // Three outcomes: null means no matching entry and earns a reset, syn_cache_used()
                // means the packet is already consumed, and any other socket is the new
                // connection.
                socket* nso = syn_cache_get(sintosa(&src), sintosa(&dst), th, static_cast<unsigned>(iphlen),
                                            static_cast<unsigned>(tlen), so, m);
                if (nso == nullptr) {
                    ++tcpstat.tcps_badsyn;
                    tp = nullptr;
                    ex = input_exit::dropwithreset;
                    goto out;
                }
                if (nso == syn_cache_used()) return;
                // From here the segment belongs to the new connection, so socket, control blocks
                // and window scale are switched to it before the common processing.
                so = nso;
                inp = sotoinpcb(so);
                tp = intotcpcb(inp);
                tiwin <<= tp->snd_scale;
            } else {
                ++tcpstat.tcps_badsyn;
                tp = nullptr;
                ex = input_exit::dropwithreset;
                goto out;
            }
        } else {
            // A SYN whose source equals its destination would have the host answer itself, so it
            // is dropped silently.
            if (ip->ip_src.s_addr == ip->ip_dst.s_addr && th->th_sport == th->th_dport) {
                ++tcpstat.tcps_badsyn;
                goto out;
            }
            if (IN_MULTICAST(ntohl(ip->ip_dst.s_addr)) || in_broadcast(ip->ip_dst, m->m_pkthdr.rcvif))
                goto out;
            // With the accept queue over its limit, or when the cache refuses the entry, the SYN
            // is dropped without a reset, so the client can try again.
            if (so->so_qlen <= so->so_qlimit &&
                syn_cache_add(sintosa(&src), sintosa(&dst), th, static_cast<unsigned>(iphlen), so, m, optp,
                              optlen, &opti))
                return;
            goto out;
        }
    }

    // Any segment that gets this far shows the peer is alive, so the idle time and the keepalive
    // timer start over.
    tp->t_rcvtime = tcp_now;
    if (TCPS_HAVEESTABLISHED(tp->t_state)) tcp_timer_arm(tp, TCPT_KEEP, static_cast<uint32_t>(tcp_keepidle));
    if (optp != nullptr && !ts_taken) tcp_dooptions(tp, optp, optlen, th, &opti);

    // Header prediction.
    if (tp->t_state == TCPS_ESTABLISHED &&
        (tiflags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) == TH_ACK &&
        (!opti.ts_present || TSTMP_GEQ(opti.ts_val, tp->ts_recent)) && th->th_seq == tp->rcv_nxt &&
        tiwin != 0 && tiwin == tp->snd_wnd && tp->snd_nxt == tp->snd_max) {
        // ts_recent is taken only from a segment that covers the last acknowledged sequence
        // number; out-of-order data would otherwise put the echoed time ahead.
        if (opti.ts_present && SEQ_LEQ(th->th_seq, tp->last_ack_sent) &&
            SEQ_LT(tp->last_ack_sent, th->th_seq + static_cast<uint32_t>(tlen))) {
            tp->ts_recent_age = TCP_TIMESTAMP(tp);
            tp->ts_recent = opti.ts_val;
        }
        if (tlen == 0) {
            // The ACK has to be new, and the congestion window must not be the limit, so skipping
            // its growth loses nothing. An ACK during fast recovery goes to the slow path.
            if (SEQ_GT(th->th_ack, tp->snd_una) && SEQ_LEQ(th->th_ack, tp->snd_max) &&
                tp->snd_cwnd >= tp->snd_wnd && tp->t_dupacks < tcprexmtthresh) {
                ++tcpstat.tcps_predack;
                tcp_ack_rtt(tp, &opti, th->th_ack);
                const uint32_t acked = th->th_ack - tp->snd_una;
                ++tcpstat.tcps_rcvackpack;
                tcpstat.tcps_rcvackbyte += acked;
                // No FIN has been sent in ESTABLISHED, so the acknowledged amount matches bytes in
                // the send buffer.
                sbdrop(&so->so_snd, static_cast<int>(acked));
                tp->snd_una = tp->snd_recover = th->th_ack;
                m_freem(m);
                // The retransmit timer runs only while something is unacknowledged, and not
                // alongside the persist timer.
                if (tp->snd_una == tp->snd_max) tcp_timer_disarm(tp, TCPT_REXMT);
                else if (!tcp_timer_isarmed(tp, TCPT_PERSIST)) tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
                sowwakeup(so);
                if (so->so_snd.sb_cc != 0) (void)tcp_output(tp);
                return;
            }
        } else if (th->th_ack == tp->snd_una && tp->t_segq.first == nullptr &&
                   tlen <= static_cast<long>(tcp_rcv_space(so))) {
            ++tcpstat.tcps_preddat;
            ++tcpstat.tcps_rcvpack;
            tcpstat.tcps_rcvbyte += static_cast<uint64_t>(tlen);
            // With an empty reassembly queue and enough buffer space, in-order data needs no
            // trimming and goes straight to the socket.
            tp->rcv_nxt += static_cast<uint32_t>(tlen);
            if (so->so_state & SS_CANTRCVMORE) {
                m_freem(m);
            } else {
                m_adj(m, iphlen + thlen);
                sbappend(&so->so_rcv, m);
            }
            sorwakeup(so);
            tcp_delayed_ack(tp, tiflags);
            if (tp->t_flags & TF_ACKNOW) (void)tcp_output(tp);
            return;
        }
    }

    // The slow path.
    hdroptlen = iphlen + thlen;   // offsets in the chain, not in the mbuf that holds the header
    {
        const long space = tcp_rcv_space(so);
        const long adv = static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt);
        // The window offered earlier is never taken back: with 1000 bytes free but 4000 still on
        // offer, rcv_wnd is 4000.
        tp->rcv_wnd = static_cast<uint32_t>(space > adv ? space : adv);
    }

    switch (tp->t_state) {
    case TCPS_LISTEN:
        // A listener whose socket no longer accepts: nothing to do with the segment.
        if (IN_MULTICAST(ntohl(ip->ip_dst.s_addr)) || in_broadcast(ip->ip_dst, m->m_pkthdr.rcvif)) goto out;
        ex = input_exit::dropwithreset;
        goto out;

    case TCPS_SYN_SENT:
        // An acceptable ACK covers our SYN, so it lies above iss and no higher than snd_max.
        if ((tiflags & TH_ACK) && (SEQ_LEQ(th->th_ack, tp->iss) || SEQ_GT(th->th_ack, tp->snd_max))) {
            ex = input_exit::dropwithreset;
            goto out;
        }
        if (tiflags & TH_RST) {
            // A reset is believed only together with a valid ACK, which shows the sender saw our
            // SYN; without one it is ignored.
            if (tiflags & TH_ACK) tp = tcp_drop(tp, ECONNREFUSED);
            goto out;
        }
        if (!(tiflags & TH_SYN)) goto out;
        if (tiflags & TH_ACK) {
            tp->snd_una = th->th_ack;
            if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
            tcp_timer_disarm(tp, TCPT_REXMT);
        }
        tp->irs = th->th_seq;
        // The peer's SYN takes up one sequence number, so the first data byte is irs + 1.
        tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
        tp->t_flags |= TF_ACKNOW;
        tcp_mss_from_peer(tp, opti.maxseg);
        // A SYN that had to be resent hints at loss, so sending starts with a single segment.
        tp->snd_cwnd = TCP_INITIAL_WINDOW((tp->t_flags & TF_SYN_REXMT) ? 1 : tcp_init_win, tp->t_peermss);
        tcp_rmx_rtt(tp);
        if ((tiflags & TH_ACK) && SEQ_GT(tp->snd_una, tp->iss)) {
            ++tcpstat.tcps_connects;
            soisconnected(so);
            tcp_established(tp);
            adopt_scaling(tp);
            present_queued(tp);
            if (tp->t_rtttime != 0) tcp_xmit_timer(tp, tcp_now - tp->t_rtttime);
            else if (tp->t_rxtshift > 0) tcp_rexmt_restart_after_syn(tp);
        } else {
            // A SYN without an ACK means both sides opened at once; our own SYN is still
            // unacknowledged, and its retransmit timer was left running.
            tp->t_state = TCPS_SYN_RECEIVED;
        }
        // Steps over the SYN so that th_seq names the first data byte. What exceeds the window is
        // then cut from the end, and the FIN goes with it because it follows the last byte.
        ++th->th_seq;
        if (static_cast<uint32_t>(tlen) > tp->rcv_wnd) {
            const int todrop = tlen - static_cast<int>(tp->rcv_wnd);
            m_adj(m, -todrop);
            tlen = static_cast<int>(tp->rcv_wnd);
            tiflags &= ~TH_FIN;
            ++tcpstat.tcps_rcvpackafterwin;
            tcpstat.tcps_rcvbyteafterwin += static_cast<uint64_t>(todrop);
        }
        // One less than th_seq makes the window test at step6 succeed, so the peer's first window
        // is accepted.
        tp->snd_wl1 = th->th_seq - 1;
        tp->rcv_up = th->th_seq;
        goto step6;

    case TCPS_SYN_RECEIVED:
        if ((tiflags & TH_ACK) && (SEQ_LEQ(th->th_ack, tp->snd_una) || SEQ_GT(th->th_ack, tp->snd_max))) {
            ex = input_exit::dropwithreset;
            goto out;
        }
        break;
    default: break;
    }

    // A reset ends the connection only at exactly the next expected sequence number. One
    // elsewhere in the window may be forged by anyone who guessed the ports; it is answered
    // with a challenge ACK, which a peer that really reset answers with a reset at rcv_nxt.
    // Decided on the segment's own sequence number, before trimming could move it.
    if (tiflags & TH_RST) {
        if (th->th_seq != tp->rcv_nxt) {
            if (SEQ_GT(th->th_seq, tp->rcv_nxt) && SEQ_LT(th->th_seq, tp->rcv_nxt + tp->rcv_wnd))
                ex = input_exit::challenge_ack;
            goto out;
        }
        switch (tp->t_state) {
        case TCPS_SYN_RECEIVED:
        case TCPS_ESTABLISHED:
        case TCPS_FIN_WAIT_1:
        case TCPS_FIN_WAIT_2:
        case TCPS_CLOSE_WAIT:
            // The user sees a refusal if the connection was never completed and a reset if it was.
            so->so_error = tp->t_state == TCPS_SYN_RECEIVED ? ECONNREFUSED : ECONNRESET;
            tp->t_state = TCPS_CLOSED;
            ++tcpstat.tcps_drops;
            tp = tcp_close(tp);
            goto out;
        default:                           // CLOSING, LAST_ACK, TIME_WAIT
            tp = tcp_close(tp);
            goto out;
        }
    }

    // PAWS: a timestamp older than the last one in order is a segment of an old incarnation,
    // unless the connection has been idle long enough for the peer's clock to wrap.
    if (opti.ts_present && !(tiflags & TH_RST) && tp->ts_recent != 0 && TSTMP_LT(opti.ts_val, tp->ts_recent)) {
        if (TCP_TIMESTAMP(tp) - tp->ts_recent_age > TCP_PAWS_IDLE) {
            tp->ts_recent = 0;
        } else {
            ++tcpstat.tcps_rcvduppack;
            tcpstat.tcps_rcvdupbyte += static_cast<uint64_t>(tlen);
            ++tcpstat.tcps_pawsdrop;
            ex = input_exit::dropafterack;
            goto out;
        }
    }

    // Data before the window.
    if (int todrop = static_cast<int32_t>(tp->rcv_nxt - th->th_seq); todrop > 0) {
        // The SYN precedes the data, so it is the first thing cut; the urgent offset, relative to
        // th_seq, shrinks along with it.
        if (tiflags & TH_SYN) {
            tiflags &= ~TH_SYN;
            ++th->th_seq;
            if (th->th_urp > 1) --th->th_urp;
            else tiflags &= ~TH_URG;
            --todrop;
        }
        // All of it is old. When todrop equals tlen and a FIN is present, the data is old but the
        // FIN is not, so that case goes to the other branch and keeps the flag.
        if (todrop > tlen || (todrop == tlen && !(tiflags & TH_FIN))) {
            tiflags &= ~TH_FIN;
            tp->t_flags |= TF_ACKNOW;
            todrop = tlen;
            ++tcpstat.tcps_rcvduppack;
            tcpstat.tcps_rcvdupbyte += static_cast<uint64_t>(todrop);
        } else {
            ++tcpstat.tcps_rcvpartduppack;
            tcpstat.tcps_rcvpartdupbyte += static_cast<uint64_t>(todrop);
        }
        // The bytes stay in the chain; only the offset to the first useful byte grows, and a later
        // m_adj removes headers and old data together.
        hdroptlen += todrop;
        th->th_seq += static_cast<uint32_t>(todrop);
        tlen -= todrop;
        if (th->th_urp > todrop) {
            th->th_urp = static_cast<uint16_t>(th->th_urp - todrop);
        } else {
            tiflags &= ~TH_URG;
            th->th_urp = 0;
        }
    }

    // Data for a socket whose user has gone.
    if ((so->so_state & SS_NOFDREF) && tp->t_state > TCPS_CLOSE_WAIT && tlen > 0) {
        tp = tcp_close(tp);
        ++tcpstat.tcps_rcvafterclose;
        ex = input_exit::dropwithreset;
        goto out;
    }

    // A new connection request on a connection in TIME_WAIT, beyond what the old one
    // received: the old connection ends and the segment goes to the listener.
    if (tp->t_state == TCPS_TIME_WAIT && (tiflags & (TH_SYN | TH_ACK | TH_RST)) == TH_SYN &&
        SEQ_GT(th->th_seq, tp->rcv_nxt)) {
        // The old control block has to go first, or the lookup would find it again instead of the
        // listener.
        tp = tcp_close(tp);
        goto findpcb;
    }

    // Data after the window.
    if (int todrop = static_cast<int32_t>(th->th_seq + static_cast<uint32_t>(tlen) - (tp->rcv_nxt + tp->rcv_wnd));
        todrop > 0) {
        ++tcpstat.tcps_rcvpackafterwin;
        if (todrop >= tlen) {
            tcpstat.tcps_rcvbyteafterwin += static_cast<uint64_t>(tlen);
            // A probe of a closed window: its data is refused, but its ACK field is still
            // processed and an answer is sent.
            if (tp->rcv_wnd == 0 && th->th_seq == tp->rcv_nxt) {
                tp->t_flags |= TF_ACKNOW;
                ++tcpstat.tcps_rcvwinprobe;
            } else {
                ex = input_exit::dropafterack;
                goto out;
            }
        } else {
            tcpstat.tcps_rcvbyteafterwin += static_cast<uint64_t>(todrop);
        }
        // For rcv_nxt 1000, a window of 500 and 400 bytes from 1200, the excess is 1600 - 1500 =
        // 100, so 300 bytes remain. PUSH and FIN belong to the end that was cut off.
        m_adj(m, -todrop);
        tlen -= todrop;
        tiflags &= ~(TH_PUSH | TH_FIN);
    }

    if (opti.ts_present && TSTMP_GEQ(opti.ts_val, tp->ts_recent) && SEQ_LEQ(th->th_seq, tp->last_ack_sent) &&
        SEQ_LT(tp->last_ack_sent, th->th_seq + static_cast<uint32_t>(tlen) + ((tiflags & (TH_SYN | TH_FIN)) != 0))) {
        tp->ts_recent_age = TCP_TIMESTAMP(tp);
        tp->ts_recent = opti.ts_val;
    }

    // A SYN inside the window of a synchronized connection: the peer may have restarted,
    // or anyone who guessed the ports may be trying to end the connection. The challenge ACK
    // lets a restarted peer answer with a reset at the sequence number it names.
    if (tiflags & TH_SYN) {
        // A retransmitted SYN lost its flag in the trimming above, so one still set here is at or
        // beyond rcv_nxt.
        if (TCPS_HAVEESTABLISHED(tp->t_state)) {
            ex = input_exit::challenge_ack;
            goto out;
        }
        tp = tcp_drop(tp, ECONNRESET);
        ex = input_exit::dropwithreset;
        goto out;
    }

    if (!(tiflags & TH_ACK)) {
        // Without an ACK bit nothing more is done with the segment, but an ACK already owed, for
        // example after a full duplicate, is still sent.
        if (tp->t_flags & TF_ACKNOW) ex = input_exit::dropafterack;
        goto out;
    }

    // ACK processing.
    if (tp->t_state == TCPS_SYN_RECEIVED) {
        if (SEQ_GT(tp->snd_una, th->th_ack) || SEQ_GT(th->th_ack, tp->snd_max)) {
            ex = input_exit::dropwithreset;
            goto out;
        }
        ++tcpstat.tcps_connects;
        soisconnected(so);
        tcp_established(tp);
        adopt_scaling(tp);
        present_queued(tp);
        // Makes step6 accept this segment's window as the first one.
        tp->snd_wl1 = th->th_seq - 1;
        if (tp->t_rxtshift > 0 && tp->t_rtttime == 0) tcp_rexmt_restart_after_syn(tp);
    }
    if (tp->t_state >= TCPS_SYN_RECEIVED) {
        // An acknowledgement further back than the largest window the peer ever offered
        // cannot come from the peer: it is dropped and answered with an ACK of where we stand.
        // Taken as a duplicate it would let anyone who guessed the ports and rcv_nxt put data
        // into the stream in place of the peer's.
        if (SEQ_LT(th->th_ack, tp->snd_una - tp->max_sndwnd)) {
            ++tcpstat.tcps_rcvacktooold;
            ex = input_exit::dropafterack;
            goto out;
        }
        if (SEQ_LEQ(th->th_ack, tp->snd_una)) {
            // Counts as a duplicate only with no data and an unchanged window; anything else can
            // be ordinary traffic and resets the count.
            if (tlen == 0 && tiwin == tp->snd_wnd) {
                ++tcpstat.tcps_rcvdupack;
                if (!tcp_timer_isarmed(tp, TCPT_REXMT) || th->th_ack != tp->snd_una) {
                    tp->t_dupacks = 0;
                } else if (++tp->t_dupacks == tcprexmtthresh) {
                    // Three duplicates: the segment at th_ack is lost; resend it alone and
                    // go on with half the window.
                    uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->t_segsz;
                    // Still inside an earlier recovery, so the window is not halved again for the
                    // same loss event.
                    if (tcp_do_newreno && SEQ_LT(th->th_ack, tp->snd_recover)) {
                        tp->snd_cwnd += tp->t_segsz;
                        tp->t_dupacks = 0;
                        (void)tcp_output(tp);
                        goto out;
                    }
                    if (win < 2) win = 2;
                    // With a send window of 20000, a congestion window of 10000 and 1000-byte
                    // segments, win is 5 and the threshold 5000. After the resend the window is
                    // 5000 plus one segment per duplicate, 8000 for three, since each duplicate
                    // means a segment has left the network.
                    tp->snd_ssthresh = win * tp->t_segsz;
                    tp->snd_recover = tp->snd_max;
                    tcp_timer_disarm(tp, TCPT_REXMT);
                    tp->t_rtttime = 0;
                    const tcp_seq onxt = tp->snd_nxt;
                    tp->snd_nxt = th->th_ack;
                    // A window of one segment starting at th_ack makes tcp_output resend just the
                    // missing one; window and snd_nxt are restored afterwards.
                    tp->snd_cwnd = tp->t_segsz;
                    (void)tcp_output(tp);
                    tp->snd_cwnd = tp->snd_ssthresh + tp->t_segsz * static_cast<uint32_t>(tp->t_dupacks);
                    if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
                    goto out;
                } else if (tp->t_dupacks > tcprexmtthresh) {
                    tp->snd_cwnd += tp->t_segsz;
                    (void)tcp_output(tp);
                    goto out;
                }
            } else {
                tp->t_dupacks = 0;
            }
            goto step6;
        }

        if (SEQ_GT(th->th_ack, tp->snd_max)) {
            ++tcpstat.tcps_rcvacktoomuch;
            ex = input_exit::dropafterack;
            goto out;
        }
        if (!tcp_do_newreno) {
            if (tp->t_dupacks >= tcprexmtthresh && tp->snd_cwnd > tp->snd_ssthresh)
                tp->snd_cwnd = tp->snd_ssthresh;
            tp->t_dupacks = 0;
        } else if (tp->t_dupacks >= tcprexmtthresh) {
            if (!tcp_newreno(tp, th)) {
                // Recovery is complete. If little is outstanding, the window is that plus one
                // segment, to avoid a burst: 2000 outstanding, a threshold of 5000 and 1000-byte
                // segments give 3000.
                const uint32_t out = tp->snd_max - th->th_ack;
                tp->snd_cwnd = out < tp->snd_ssthresh ? out + tp->t_segsz : tp->snd_ssthresh;
                tp->t_dupacks = 0;
            }
        } else {
            tp->t_dupacks = 0;
        }
        const uint32_t acked = th->th_ack - tp->snd_una;
        ++tcpstat.tcps_rcvackpack;
        tcpstat.tcps_rcvackbyte += acked;
        tcp_ack_rtt(tp, &opti, th->th_ack);
        if (th->th_ack == tp->snd_max) {
            tcp_timer_disarm(tp, TCPT_REXMT);
            needoutput = true;
        } else if (!tcp_timer_isarmed(tp, TCPT_PERSIST)) {
            tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
        }
        {
            const uint32_t cw = tp->snd_cwnd;
            uint32_t incr = tp->t_segsz;
            // Up to the threshold the window grows by a full segment per ACK; above it by segment
            // squared over window, so 1000-byte segments and a window of 10000 give 100.
            if (cw > tp->snd_ssthresh) incr = incr * incr / cw;
            // No growth on a partial ACK, whose window tcp_newreno has just set.
            if (!tcp_do_newreno || !SEQ_LT(th->th_ack, tp->snd_recover)) {
                const uint32_t cap = TCP_MAXWIN << tp->snd_scale;
                tp->snd_cwnd = cw + incr < cap ? cw + incr : cap;
            }
        }
        bool ourfinisacked;
        // A FIN takes a sequence number but no buffer byte, so an ACK for more than the buffer
        // holds covers it too: 301 acknowledged with 300 buffered.
        if (acked > so->so_snd.sb_cc) {
            const uint32_t cc = so->so_snd.sb_cc;
            tp->snd_wnd = tp->snd_wnd > cc ? tp->snd_wnd - cc : 0;
            sbdrop(&so->so_snd, static_cast<int>(cc));
            ourfinisacked = true;
        } else {
            sbdrop(&so->so_snd, static_cast<int>(acked));
            // snd_wnd counts from snd_una, which is about to move up by the same amount; step6 may
            // then replace it with the segment's own window.
            tp->snd_wnd = tp->snd_wnd > acked ? tp->snd_wnd - acked : 0;
            ourfinisacked = false;
        }
        sowwakeup(so);
        tp->snd_una = th->th_ack;
        // snd_nxt can lag behind after a retransmission moved it back; data already acknowledged
        // must not be sent again.
        if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;

        switch (tp->t_state) {
        case TCPS_FIN_WAIT_1:
            if (ourfinisacked) {
                if (so->so_state & SS_CANTRCVMORE) {
                    soisdisconnected(so);
                    // The user can receive nothing more, so the wait for the peer's FIN gets a
                    // time limit.
                    if (tcp_maxidle > 0) tcp_timer_arm(tp, TCPT_2MSL, static_cast<uint32_t>(tcp_maxidle));
                }
                tp->t_state = TCPS_FIN_WAIT_2;
            }
            break;
        case TCPS_CLOSING:
            if (ourfinisacked) {
                tp->t_state = TCPS_TIME_WAIT;
                tcp_canceltimers(tp);
                tcp_timer_arm(tp, TCPT_2MSL, 2 * TCPTV_MSL);
                soisdisconnected(so);
            }
            break;
        case TCPS_LAST_ACK:
            if (ourfinisacked) {
                tp = tcp_close(tp);
                goto out;
            }
            break;
        case TCPS_TIME_WAIT:
            tcp_timer_arm(tp, TCPT_2MSL, 2 * TCPTV_MSL);
            ex = input_exit::dropafterack;
            goto out;
        default: break;
        }
    }

step6:
    // Takes the window only from a segment that is newer by sequence number, then by ACK, then by
    // a larger window, so a delayed segment cannot bring back an old value.
    if ((tiflags & TH_ACK) &&
        (SEQ_LT(tp->snd_wl1, th->th_seq) ||
         (tp->snd_wl1 == th->th_seq &&
          (SEQ_LT(tp->snd_wl2, th->th_ack) || (tp->snd_wl2 == th->th_ack && tiwin > tp->snd_wnd))))) {
        if (tlen == 0 && tp->snd_wl2 == th->th_ack && tiwin > tp->snd_wnd) ++tcpstat.tcps_rcvwinupd;
        tp->snd_wnd = tiwin;
        tp->snd_wl1 = th->th_seq;
        tp->snd_wl2 = th->th_ack;
        // This maximum bounds how far back an ACK may lie in the check above.
        if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
        needoutput = true;
    }

    // Urgent data.
    if ((tiflags & TH_URG) && th->th_urp != 0 && !TCPS_HAVERCVDFIN(tp->t_state)) {
        // An urgent offset larger than a socket buffer may ever hold is ignored, which keeps the
        // mark below within range.
        if (th->th_urp + so->so_rcv.sb_cc > static_cast<uint32_t>(socket_buffer_max)) {
            th->th_urp = 0;
            tiflags &= ~TH_URG;
        } else {
            if (SEQ_GT(th->th_seq + th->th_urp, tp->rcv_up)) {
                tp->rcv_up = th->th_seq + th->th_urp;
                // The mark counts the bytes ahead of the urgent one: with 10 bytes buffered,
                // th_seq equal to rcv_nxt and th_urp 5, it is 10 + 5 - 1 = 14. Zero means the
                // reader is already there.
                so->so_oobmark = so->so_rcv.sb_cc + (tp->rcv_up - tp->rcv_nxt) - 1;
                if (so->so_oobmark == 0) so->so_state |= SS_RCVATMARK;
                sohasoutofband(so);
                tp->t_oobflags &= ~(TCPOOB_HAVEDATA | TCPOOB_HADDATA);
            }
            if (th->th_urp <= static_cast<uint32_t>(tlen) && !(so->so_options & SO_OOBINLINE))
                tcp_pulloutofband(so, th, m, hdroptlen);
        }
    } else if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) {
        // Drags the urgent pointer along with rcv_nxt, so that sequence comparisons against it
        // stay meaningful after long transfers.
        tp->rcv_up = tp->rcv_nxt;
    }

    // Data and FIN.
    if ((tlen != 0 || (tiflags & TH_FIN)) && !TCPS_HAVERCVDFIN(tp->t_state)) {
        if (!tcp_reass_lock_try(tp)) {
            // Only the drain holds it, briefly; the sender will retransmit.
            m_freem(m);
            m = nullptr;
            // rcv_nxt has not moved, so neither data nor FIN is acknowledged and both will come
            // again.
            tiflags &= ~TH_FIN;
        } else if (th->th_seq == tp->rcv_nxt && tp->t_segq.first == nullptr &&
                   tp->t_state == TCPS_ESTABLISHED) {
            // The reassembly queue was examined with the lock held, and the lock is kept until the
            // data has been appended.
            tcp_delayed_ack(tp, tiflags);
            tp->rcv_nxt += static_cast<uint32_t>(tlen);
            tiflags &= TH_FIN;
            ++tcpstat.tcps_rcvpack;
            tcpstat.tcps_rcvbyte += static_cast<uint64_t>(tlen);
            if (so->so_state & SS_CANTRCVMORE) {
                m_freem(m);
            } else {
                m_adj(m, hdroptlen);
                sbappend(&so->so_rcv, m);
            }
            m = nullptr;
            sorwakeup(so);
            tcp_reass_unlock(tp);
        } else {
            m_adj(m, hdroptlen);
            // tcp_reass reads the flags from the header, so the trimmed set is written back. Its
            // result replaces tiflags, which holds back a FIN until all data before it has
            // arrived.
            th->th_flags = static_cast<uint8_t>(tiflags);
            tiflags = tcp_reass(tp, th, m, &tlen);
            m = nullptr;
            // Acknowledged at once: for out-of-order data the repeated ACK tells the sender of the
            // hole.
            tp->t_flags |= TF_ACKNOW;
            tcp_reass_unlock(tp);
        }
    } else {
        m_freem(m);
        m = nullptr;
        // A FIN seen earlier must not be processed twice.
        tiflags &= ~TH_FIN;
    }

    if ((tiflags & TH_FIN) && TCPS_HAVEESTABLISHED(tp->t_state)) {
        if (!TCPS_HAVERCVDFIN(tp->t_state)) {
            socantrcvmore(so);
            tp->t_flags |= TF_ACKNOW;
            // The FIN takes up one sequence number, which the ACK sent below then covers.
            ++tp->rcv_nxt;
        }
        switch (tp->t_state) {
        case TCPS_ESTABLISHED: tp->t_state = TCPS_CLOSE_WAIT; break;
        // Our own FIN is still unacknowledged here, as the ACK step above would otherwise have
        // moved the state to FIN_WAIT_2.
        case TCPS_FIN_WAIT_1: tp->t_state = TCPS_CLOSING; break;
        case TCPS_FIN_WAIT_2:
            tp->t_state = TCPS_TIME_WAIT;
            tcp_canceltimers(tp);
            tcp_timer_arm(tp, TCPT_2MSL, 2 * TCPTV_MSL);
            soisdisconnected(so);
            break;
        case TCPS_TIME_WAIT: tcp_timer_arm(tp, TCPT_2MSL, 2 * TCPTV_MSL); break;
        default: break;
        }
    }
    if (needoutput || (tp->t_flags & TF_ACKNOW)) (void)tcp_output(tp);
    return;

out:
    // The packet is still owned here, and each case frees it or hands it on. tp can be null after
    // a close, which the cases that set TF_ACKNOW must never meet.
    switch (ex) {
    case input_exit::done: return;
    case input_exit::dropafterack:
        if (tiflags & TH_RST) break;
        m_freem(m);
        tp->t_flags |= TF_ACKNOW;
        (void)tcp_output(tp);
        return;
    case input_exit::challenge_ack:
        // An ACK of where the connection stands, at most tcp_challenge_ack_ppslim a second.
        if (!pps_rate_check(&tp->t_challenge_last, &tp->t_challenge_count, tcp_challenge_ack_ppslim)) {
            ++tcpstat.tcps_challengeack_limited;
            break;
        }
        ++tcpstat.tcps_challengeack;
        m_freem(m);
        tp->t_flags |= TF_ACKNOW;
        (void)tcp_output(tp);
        return;
    case input_exit::dropwithreset_ratelim:
        if (!pps_rate_check(&tcp_rst_ppslim_last, &tcp_rst_ppslim_count, tcp_rst_ppslim)) break;
        [[fallthrough]];
    case input_exit::dropwithreset:
        // A reset is never answered with a reset, or two hosts could go on replying to each other.
        if (tiflags & TH_RST) break;
        if (IN_MULTICAST(ntohl(ip->ip_dst.s_addr)) || in_broadcast(ip->ip_dst, m->m_pkthdr.rcvif)) break;
        // The reset has to fit what the peer expects: it uses the peer's ACK number as its
        // sequence, or without one acknowledges the segment. A SYN counts as one, so a bare SYN at
        // 1000 is answered with ACK 1001.
        if (tiflags & TH_ACK) {
            (void)tcp_respond(tp, nullptr, m, th, 0, th->th_ack, TH_RST);
        } else {
            if (tiflags & TH_SYN) ++tlen;
            (void)tcp_respond(tp, nullptr, m, th, th->th_seq + static_cast<uint32_t>(tlen), 0, TH_RST | TH_ACK);
        }
        return;
    case input_exit::drop: break;
    }
    m_freem(m);
}
