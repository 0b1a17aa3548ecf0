// TCP inside the kernel: the connection record tcpcb, its states and flags, sequence-number
// arithmetic, the timers, the SYN cache's entries, the statistics and tunables, and the
// routines of the TCP modules (support, input, SYN cache, output, timers, user requests).
//
// Sequence numbers and timestamps are 32-bit values compared modulo 2^32: a is before b when
// the signed difference a - b is negative. Time inside TCP runs in slow ticks of 500 ms
// (tcp_now); a timer of n slow ticks is a callout of n * (hz / 2) clock ticks.
//
// Rules:
// - All TCP state changes at IPL_SOFTNET; system calls and callouts raise to it.
// - The reassembly queue of a connection and its TF_REASS_LOCKED flag are touched at IPL_VM
//   as well, because tcp_drain runs from the mbuf allocator and skips a locked queue.
// - From ip_input to tcp_input and from tcp_output to ip_output the IP header's ip_len is in
//   host order, as everywhere between IP and its transports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/pool.h"
#include "core/time.h"
#include "inet/in_pcb.h"
#include "inet/ip_var.h"
#include "net/route.h"
#include "netinet/tcp.h"

struct socket;
struct proc;
struct tcpcb;

// ---- Sequence numbers, modulo 2^32.
constexpr bool SEQ_LT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
constexpr bool SEQ_LEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
constexpr bool SEQ_GT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
constexpr bool SEQ_GEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }
constexpr uint32_t SEQ_MAX(uint32_t a, uint32_t b) { return SEQ_GT(a, b) ? a : b; }
constexpr uint32_t SEQ_MIN(uint32_t a, uint32_t b) { return SEQ_LT(a, b) ? a : b; }
constexpr bool TSTMP_LT(uint32_t a, uint32_t b) { return SEQ_LT(a, b); }
constexpr bool TSTMP_GEQ(uint32_t a, uint32_t b) { return SEQ_GEQ(a, b); }
static_assert(SEQ_LT(0xfffffff0u, 0x10u) && SEQ_GT(0x10u, 0xfffffff0u) && !SEQ_LT(5, 5));

// ---- States.
enum : int16_t {
    TCPS_CLOSED = 0, TCPS_LISTEN = 1, TCPS_SYN_SENT = 2, TCPS_SYN_RECEIVED = 3,
    TCPS_ESTABLISHED = 4, TCPS_CLOSE_WAIT = 5, TCPS_FIN_WAIT_1 = 6, TCPS_CLOSING = 7,
    TCPS_LAST_ACK = 8, TCPS_FIN_WAIT_2 = 9, TCPS_TIME_WAIT = 10,
};
constexpr int TCP_NSTATES = 11;
constexpr bool TCPS_HAVERCVDSYN(int s) { return s >= TCPS_SYN_RECEIVED; }
constexpr bool TCPS_HAVEESTABLISHED(int s) { return s >= TCPS_ESTABLISHED; }
constexpr bool TCPS_HAVERCVDFIN(int s) {
    return s == TCPS_CLOSE_WAIT || s == TCPS_CLOSING || s == TCPS_LAST_ACK || s == TCPS_TIME_WAIT;
}

// ---- Flags (t_flags).
enum : uint32_t {
    TF_ACKNOW = 0x0001, TF_DELACK = 0x0002, TF_NODELAY = 0x0004, TF_NOOPT = 0x0008,
    TF_REQ_SCALE = 0x0020, TF_RCVD_SCALE = 0x0040, TF_REQ_TSTMP = 0x0080,
    TF_RCVD_TSTMP = 0x0100, TF_SYN_REXMT = 0x0400, TF_WILL_SACK = 0x0800,
    TF_CANT_TXSACK = 0x1000, TF_IGNR_RXSACK = 0x2000, TF_REASS_LOCKED = 0x4000,
};
// Out-of-band state (t_oobflags).
enum : uint8_t { TCPOOB_HAVEDATA = 0x01, TCPOOB_HADDATA = 0x02 };

// ---- Timers: slots of t_timer.
enum : int { TCPT_REXMT = 0, TCPT_PERSIST = 1, TCPT_KEEP = 2, TCPT_2MSL = 3 };
constexpr int TCPT_NTIMERS = 4;
constexpr int TCP_MAXRXTSHIFT = 12;
constexpr uint32_t TCPTV_MIN = 2;          // slow ticks: 1 s
constexpr uint32_t TCPTV_REXMTMAX = 128;   // 64 s
constexpr uint32_t TCPTV_PERSMIN = 10, TCPTV_PERSMAX = 120;
constexpr uint32_t TCPTV_MSL = 60;         // 30 s
constexpr uint32_t TCPTV_KEEP_INIT = 150;  // the connection-establishment limit, 75 s
constexpr uint32_t TCPTV_SRTTBASE = 0;
constexpr uint32_t TCPTV_SYN_REXMT_RESTART = 6;   // 3 s: the timeout after a retransmitted SYN
constexpr int TCP_RTT_SHIFT = 5, TCP_RTTVAR_SHIFT = 4;
constexpr uint32_t TCP_PAWS_IDLE = 24 * 24 * 60 * 60 * 2;   // 24 days in slow ticks
static_assert(TCP_PAWS_IDLE == 4147200);
extern const int tcp_backoff[TCP_MAXRXTSHIFT + 1];
constexpr int tcp_totbackoff = 511;

constexpr uint32_t tcp_range(uint32_t v, uint32_t lo, uint32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// The reassembly and arrival-order queues of a connection.
using tcp_segq = dlist_head<ipqe>;
using tcp_timeq = tailq_head<ipqe, &ipqe::ipqe_timeq>;

// ---- The SYN cache.
constexpr uint8_t SC_NOSCALE = 15;
enum : uint16_t { SCF_UNREACH = 0x0001, SCF_TIMESTAMP = 0x0002 };

struct syn_cache {                         // fields in this order
    list_link<syn_cache> sc_bucketq;       // in its bucket, oldest first
    callout sc_timer;
    route sc_route;
    uint32_t sc_win;
    int32_t sc_bucketidx;
    uint32_t sc_hash;
    uint32_t sc_timestamp;                 // peer's value to echo
    uint32_t sc_timebase;                  // tcp_now at creation
    union { sockaddr sa; sockaddr_in sin; uint8_t space[28]; } sc_src;   // the peer
    union { sockaddr sa; sockaddr_in sin; uint8_t space[28]; } sc_dst;   // us
    tcp_seq sc_irs;
    tcp_seq sc_iss;
    uint32_t sc_rxtcur;                    // slow ticks
    uint32_t sc_rxttot;                    // slow ticks waited so far
    uint16_t sc_rxtshift;
    uint16_t sc_flags;                     // SCF_*
    mbuf* sc_ipopts;
    uint16_t sc_peermaxseg;
    uint16_t sc_ourmaxseg;
    uint8_t sc_scales;                     // bits 0-3 our shift, 4-7 the peer's; 15 none
    tcpcb* sc_tp;                          // the listener
    list_link<syn_cache> sc_tpq;           // on the listener's t_sc
};

using syn_cache_tplist = list_head<syn_cache, &syn_cache::sc_tpq>;

struct tcpcb {                             // fields in this order
    int t_family;                          // AF_INET
    tcp_segq t_segq;                       // out-of-order blocks by sequence number
    callout t_timer[TCPT_NTIMERS];
    int16_t t_state;
    int16_t t_rxtshift;                    // index into tcp_backoff
    uint32_t t_rxtcur;                     // current retransmit timeout, slow ticks
    int16_t t_dupacks;
    uint16_t t_peermss;                    // largest segment the peer accepts
    uint16_t t_ourmss;                     // what we advertised
    uint16_t t_segsz;                      // segment size used for sending
    uint8_t t_force;                       // a window probe or urgent send forces a byte out
    uint32_t t_flags;                      // TF_*
    mbuf* t_template;                      // the 40-byte IP + TCP header of every segment
    inpcb* t_inpcb;
    callout t_delack_ch;
    tcp_seq snd_una;                       // oldest unacknowledged
    tcp_seq snd_nxt;                       // next to send
    tcp_seq snd_up;                        // send urgent pointer
    tcp_seq snd_wl1, snd_wl2;              // segment seq and ack of the last window update
    tcp_seq iss;
    uint32_t snd_wnd;                      // peer's window, scaled
    tcp_seq snd_recover;                   // NewReno recovery point
    uint32_t rcv_wnd;
    tcp_seq rcv_nxt;
    tcp_seq rcv_up;
    tcp_seq irs;
    tcp_seq rcv_adv;                       // right edge of the window last advertised
    tcp_seq snd_max;                       // highest sequence sent
    uint32_t snd_cwnd;
    uint32_t snd_ssthresh;
    uint32_t t_rcvtime;                    // tcp_now at the last segment received
    uint32_t t_rtttime;                    // tcp_now when the timed segment went; 0 none
    tcp_seq t_rtseq;                       // the timed sequence number
    int32_t t_srtt;                        // slow ticks * 32; 0: no estimate
    int32_t t_rttvar;                      // slow ticks * 16
    uint32_t t_rttmin;
    uint32_t max_sndwnd;
    uint8_t t_oobflags;                    // TCPOOB_*
    uint8_t t_iobc;                        // the out-of-band byte
    int16_t t_softerror;                   // noted, not yet reported
    uint8_t snd_scale, rcv_scale;          // window shifts in force
    uint8_t request_r_scale;               // the shift we ask for
    uint8_t requested_s_scale;             // the shift the peer asked for
    uint32_t ts_recent;                    // timestamp to echo
    uint32_t ts_recent_age;                // TCP_TIMESTAMP when ts_recent was stored
    uint32_t ts_timebase;                  // tcp_now at creation
    tcp_seq last_ack_sent;
    tcp_timeq t_timeq;                     // the same blocks, most recent first
    syn_cache_tplist t_sc;                 // SYN-cache entries of this listener
    // The challenge ACKs of this connection in the current second (tcp_challenge_ack_ppslim).
    // Kept per connection: a budget shared by all connections would let anyone with a
    // connection of their own count the challenges spent on another and so learn whether a
    // guessed sequence number fell in its window.
    timeval t_challenge_last;
    int t_challenge_count;
};

inline tcpcb* intotcpcb(inpcb* inp) { return static_cast<tcpcb*>(inp->inp_ppcb); }
inline tcpcb* sototcpcb(socket* so) { return intotcpcb(sotoinpcb(so)); }

// Per-segment option information of tcp_input.
struct tcp_opt_info {
    int ts_present;
    uint32_t ts_val, ts_ecr;               // host order
    uint16_t maxseg;                       // 0 when absent
};

using syn_cache_bucketq = tailq_head<syn_cache, &syn_cache::sc_bucketq>;
struct syn_cache_head {
    syn_cache_bucketq sch_bucket;
    uint16_t sch_length;
};
constexpr uint8_t sc_request_r_scale(const syn_cache* sc) { return sc->sc_scales & 0x0f; }
constexpr uint8_t sc_requested_s_scale(const syn_cache* sc) { return sc->sc_scales >> 4; }
constexpr uint8_t sc_make_scales(uint8_t ours, uint8_t peers) {
    return static_cast<uint8_t>((ours & 0x0f) | (peers << 4));
}

// ---- Statistics: counted at IPL_SOFTNET, read by nobody inside the system.
struct tcp_stats {
    uint64_t tcps_connattempt, tcps_accepts, tcps_connects, tcps_drops, tcps_conndrops;
    uint64_t tcps_closed, tcps_segstimed, tcps_rttupdated, tcps_delack, tcps_timeoutdrop;
    uint64_t tcps_rexmttimeo, tcps_persisttimeo, tcps_persistdrops, tcps_keeptimeo;
    uint64_t tcps_keepprobe, tcps_keepdrops, tcps_connsdrained;
    uint64_t tcps_sndtotal, tcps_sndpack, tcps_sndbyte, tcps_sndrexmitpack, tcps_sndrexmitbyte;
    uint64_t tcps_sndacks, tcps_sndprobe, tcps_sndurg, tcps_sndwinup, tcps_sndctrl;
    uint64_t tcps_rcvtotal, tcps_rcvpack, tcps_rcvbyte, tcps_rcvbadsum, tcps_rcvbadoff;
    uint64_t tcps_rcvmemdrop, tcps_rcvshort, tcps_rcvduppack, tcps_rcvdupbyte;
    uint64_t tcps_rcvpartduppack, tcps_rcvpartdupbyte, tcps_rcvoopack, tcps_rcvoobyte;
    uint64_t tcps_rcvpackafterwin, tcps_rcvbyteafterwin, tcps_rcvafterclose, tcps_rcvwinprobe;
    uint64_t tcps_rcvdupack, tcps_rcvacktoomuch, tcps_rcvackpack, tcps_rcvackbyte;
    uint64_t tcps_rcvwinupd, tcps_pawsdrop, tcps_predack, tcps_preddat, tcps_pcbhashmiss;
    uint64_t tcps_noport, tcps_badsyn, tcps_selfquench;
    // The SYN cache.
    uint64_t tcps_sc_added, tcps_sc_completed, tcps_sc_timed_out, tcps_sc_overflowed;
    uint64_t tcps_sc_reset, tcps_sc_unreach, tcps_sc_bucketoverflow, tcps_sc_aborted;
    uint64_t tcps_sc_dupesyn, tcps_sc_dropped, tcps_sc_collisions, tcps_sc_retransmitted;
    // Resets and SYNs that did not end a connection: ACKs sent to ask the peer to confirm,
    // and those the per-connection limit held back.
    uint64_t tcps_challengeack, tcps_challengeack_limited;
    uint64_t tcps_badicmp;                 // ICMP errors quoting a sequence number not in flight
    uint64_t tcps_rcvacktooold;            // ACKs from before the largest window offered: dropped
};
extern tcp_stats tcpstat;

// ---- Tunables (net.inet.tcp) and globals.
extern int tcp_mssdflt, tcp_rttdflt, tcp_do_rfc1323, tcp_do_sack, tcp_do_win_scale;
extern int tcp_do_timestamps, tcp_do_newreno, tcp_ack_on_push, tcp_init_win, tcp_mss_ifmtu;
extern int tcp_compat_old, tcp_cwm, tcp_cwm_burstsize, tcp_rst_ppslim, tcp_log_refused;
extern int tcbhashsize, tcprexmtthresh, tcp_sendspace, tcp_recvspace;
extern int tcp_keepidle, tcp_keepintvl, tcp_keepcnt, tcp_maxpersistidle, tcp_delack_ticks;
extern int tcp_maxidle;
extern int tcp_challenge_ack_ppslim;       // challenge ACKs per second and connection
extern int tcp_syn_cache_size, tcp_syn_cache_limit, tcp_syn_bucket_limit;
extern int syn_cache_count;
extern uint32_t tcp_now;                   // slow ticks since start-up
extern tcp_seq tcp_iss_seq;
extern inpcbtable tcbtable;
extern pool tcpcb_pool;
extern const uint8_t tcp_outflags[TCP_NSTATES];

inline uint32_t TCP_TIMESTAMP(const tcpcb* tp) { return tcp_now - tp->ts_timebase; }
// The free space of a socket's receive buffer, never negative.
inline uint32_t tcp_rcv_space(const socket* so) {
    const long s = sbspace(&so->so_rcv);
    return s < 0 ? 0 : static_cast<uint32_t>(s);
}
constexpr uint32_t TCP_INITIAL_WINDOW(int n, uint32_t seg) {
    if (n != 0) return static_cast<uint32_t>(n) * seg;
    const uint32_t two = 2 * seg > 4380 ? 2 * seg : 4380;
    return 4 * seg < two ? 4 * seg : two;
}
static_assert(TCP_INITIAL_WINDOW(0, 1460) == 4380 && TCP_INITIAL_WINDOW(0, 512) == 2048);
// The retransmit timeout of an estimate: the RTT plus four deviations, in slow ticks.
inline uint32_t TCP_REXMTVAL(const tcpcb* tp) {
    return static_cast<uint32_t>(((tp->t_srtt >> (TCP_RTT_SHIFT - 2)) + tp->t_rttvar) >> 2);
}
// Timers in slow ticks, armed as callouts.
void tcp_timer_arm(tcpcb* tp, int slot, uint32_t slow_ticks);
inline bool tcp_timer_isarmed(const tcpcb* tp, int slot) { return callout_active(&tp->t_timer[slot]); }
void tcp_timer_disarm(tcpcb* tp, int slot);

// ---- Support (tcp_subr.cc).
void tcp_init();
tcpcb* tcp_newtcpcb(int family, inpcb* inp);
tcpcb* tcp_drop(tcpcb* tp, int errno_value);
tcpcb* tcp_close(tcpcb* tp);
bool tcp_freereass(tcpcb* tp);
mbuf* tcp_template(tcpcb* tp);
[[nodiscard]] int tcp_respond(tcpcb* tp, mbuf* templ, mbuf* m, tcphdr* th, tcp_seq ack,
                              tcp_seq seq, int flags);
void* tcp_ctlinput(int cmd, sockaddr* sa, void* ip);
void tcp_notify(inpcb* inp, int error);
void tcp_quench(inpcb* inp, int error);
void tcp_mtudisc_callback(in_addr faddr);
void tcp_mtudisc(inpcb* inp, int error);
void tcp_drain();
uint32_t tcp_mss_to_advertise(const ifnet* ifp, int family);
void tcp_mss_from_peer(tcpcb* tp, int offer);
void tcp_established(tcpcb* tp);
void tcp_rmx_rtt(tcpcb* tp);
tcp_seq tcp_new_iss(tcpcb* tp, tcp_seq addin);
tcp_seq tcp_new_iss_seq(const void* laddr, const void* faddr, uint16_t lport, uint16_t fport,
                        size_t addrlen, tcp_seq addin);
int tcp_optlen(const tcpcb* tp);
// Takes and releases the reassembly lock; false when it is held already.
bool tcp_reass_lock_try(tcpcb* tp);
void tcp_reass_unlock(tcpcb* tp);

// ---- Input (tcp_input.cc).
void tcp_input(mbuf* m, ...);
int tcp_reass(tcpcb* tp, tcphdr* th, mbuf* m, int* tlen);
void tcp_dooptions(tcpcb* tp, const uint8_t* cp, int cnt, const tcphdr* th, tcp_opt_info* oi);
void tcp_pulloutofband(socket* so, const tcphdr* th, mbuf* m, int off);
void tcp_xmit_timer(tcpcb* tp, uint32_t rtt);
int tcp_newreno(tcpcb* tp, const tcphdr* th);

// ---- SYN cache (tcp_syncache.cc).
void syn_cache_init();
int syn_cache_add(sockaddr* src, sockaddr* dst, tcphdr* th, unsigned hlen, socket* so, mbuf* m,
                  const uint8_t* optp, int optlen, tcp_opt_info* oi);
// The marker syn_cache_get returns when an entry matched but no connection was made.
inline socket* syn_cache_used() { return reinterpret_cast<socket*>(-1); }
socket* syn_cache_get(sockaddr* src, sockaddr* dst, tcphdr* th, unsigned hlen, unsigned tlen,
                      socket* so, mbuf* m);
void syn_cache_reset(sockaddr* src, sockaddr* dst, tcphdr* th);
void syn_cache_unreach(sockaddr* src, sockaddr* dst, tcphdr* th);
void syn_cache_cleanup(tcpcb* tp);
syn_cache* syn_cache_lookup(const sockaddr* src, const sockaddr* dst, syn_cache_head** headp);
void syn_cache_insert(syn_cache* sc, tcpcb* tp);
void syn_cache_timer(void* arg);
[[nodiscard]] int syn_cache_respond(syn_cache* sc, mbuf* m);
extern syn_cache_head tcp_syn_cache[];

// ---- Output (tcp_output.cc).
[[nodiscard]] int tcp_output(tcpcb* tp);
void tcp_setpersist(tcpcb* tp);

// ---- Timers (tcp_timer.cc).
void tcp_timer_init();
void tcp_slowtimo();
void tcp_canceltimers(tcpcb* tp);
// Once established after a retransmitted SYN with no round-trip sample: the retransmission
// timeout starts over from TCPTV_SYN_REXMT_RESTART.
void tcp_rexmt_restart_after_syn(tcpcb* tp);
void tcp_delack(void* arg);
void tcp_timer_rexmt(void* arg);
void tcp_timer_persist(void* arg);
void tcp_timer_keep(void* arg);
void tcp_timer_2msl(void* arg);

// ---- User requests, options and sysctl (tcp_usrreq.cc).
[[nodiscard]] int tcp_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p);
[[nodiscard]] int tcp_ctloutput(int op, socket* so, int level, int optname, mbuf** mp);
[[nodiscard]] int tcp_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                             void* newp, size_t newlen);
[[nodiscard]] int tcp_attach(socket* so);
tcpcb* tcp_disconnect(tcpcb* tp);
tcpcb* tcp_usrclosed(tcpcb* tp);
// net.inet.tcp node numbers.
enum : int {
    TCPCTL_RFC1323 = 1, TCPCTL_SENDSPACE = 2, TCPCTL_RECVSPACE = 3, TCPCTL_MSSDFLT = 4,
    TCPCTL_SYN_CACHE_LIMIT = 5, TCPCTL_SYN_BUCKET_LIMIT = 6, TCPCTL_INIT_WIN = 8,
    TCPCTL_MSS_IFMTU = 9, TCPCTL_SACK = 10, TCPCTL_WSCALE = 11, TCPCTL_TSTAMP = 12,
    TCPCTL_COMPAT_42 = 13, TCPCTL_CWM = 14, TCPCTL_CWM_BURSTSIZE = 15, TCPCTL_ACK_ON_PUSH = 16,
    TCPCTL_KEEPIDLE = 17, TCPCTL_KEEPINTVL = 18, TCPCTL_KEEPCNT = 19, TCPCTL_SLOWHZ = 20,
    TCPCTL_NEWRENO = 21, TCPCTL_LOG_REFUSED = 22, TCPCTL_RSTPPSLIMIT = 24, TCPCTL_DELACK_TICKS = 25,
    TCPCTL_MAXID = 26,
};
