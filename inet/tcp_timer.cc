// TCP timers: the four per-connection timers (retransmit, persist, keepalive, 2MSL) and the
// delayed ACK, as callouts, their expiry routines, the backoff table and the slow timeout
// that advances TCP's clock.
//
// Rules:
// - Expiry routines run from the callout wheel and raise to IPL_SOFTNET for their whole run;
//   each first marks its own timer as no longer armed, so that it may re-arm it.
// - A timer is armed while its callout's active flag is set: tcp_timer_arm sets it,
//   tcp_timer_disarm and the routine's own entry clear it.
#include "inet/tcp_var.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/param.h"
#include "net/socketvar.h"

const int tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};
static_assert(1 + 2 + 4 + 8 + 16 + 32 + 64 * 7 == tcp_totbackoff);

int tcp_keepidle = 0, tcp_keepintvl = 0, tcp_keepcnt = 0, tcp_maxpersistidle = 0;
int tcp_delack_ticks = 0;
int tcp_maxidle;

namespace {
void (*const tcp_timer_funcs[TCPT_NTIMERS])(void*) = {
    tcp_timer_rexmt, tcp_timer_persist, tcp_timer_keep, tcp_timer_2msl,
};

// The expiry routine's entry: the timer is no longer armed.
void timer_fired(tcpcb* tp, int slot) {
    spl_guard s(IPL_CLOCK);
    tp->t_timer[slot].c_flags &= ~CALLOUT_ACTIVE;
}

uint32_t idle_time(const tcpcb* tp) { return tcp_now - tp->t_rcvtime; }
}  // namespace

void tcp_timer_arm(tcpcb* tp, int slot, uint32_t slow_ticks) {
    callout_reset(&tp->t_timer[slot], static_cast<int>(slow_ticks) * (hz / 2), tcp_timer_funcs[slot], tp);
}

void tcp_timer_disarm(tcpcb* tp, int slot) { callout_stop(&tp->t_timer[slot]); }

void tcp_timer_init() {
    if (tcp_keepidle == 0) tcp_keepidle = 14400;
    if (tcp_keepintvl == 0) tcp_keepintvl = 150;
    if (tcp_keepcnt == 0) tcp_keepcnt = 8;
    if (tcp_maxpersistidle == 0) tcp_maxpersistidle = 14400;
    if (tcp_delack_ticks == 0) tcp_delack_ticks = hz / 5;
    tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
}

// Every 500 ms, from the protocol timers.
void tcp_slowtimo() {
    spl_guard s(IPL_SOFTNET);
    tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
    tcp_iss_seq += 1u << 24;
    ++tcp_now;
}

// A handshake that needed a retransmission gives no round-trip sample, and its backed-off
// timeout says nothing about the path: kept, the first lost data segment would wait 12 s and
// more. The connection starts over from TCPTV_SYN_REXMT_RESTART, doubling from there, until
// its first sample sets the estimate.
void tcp_rexmt_restart_after_syn(tcpcb* tp) {
    tp->t_rxtshift = 0;
    tp->t_srtt = 0;
    tp->t_rttvar = static_cast<int32_t>(TCPTV_SYN_REXMT_RESTART << (TCP_RTTVAR_SHIFT - 2));
    tp->t_rxtcur = tcp_range(TCP_REXMTVAL(tp), tp->t_rttmin, TCPTV_REXMTMAX);
}

void tcp_canceltimers(tcpcb* tp) {
    for (int i = 0; i < TCPT_NTIMERS; ++i) tcp_timer_disarm(tp, i);
}

void tcp_delack(void* arg) {
    spl_guard s(IPL_SOFTNET);
    auto* tp = static_cast<tcpcb*>(arg);
    {
        spl_guard c(IPL_CLOCK);
        tp->t_delack_ch.c_flags &= ~CALLOUT_ACTIVE;
    }
    tp->t_flags |= TF_ACKNOW;
    (void)tcp_output(tp);
}

void tcp_timer_rexmt(void* arg) {
    spl_guard s(IPL_SOFTNET);
    auto* tp = static_cast<tcpcb*>(arg);
    timer_fired(tp, TCPT_REXMT);
    if (++tp->t_rxtshift > TCP_MAXRXTSHIFT) {
        tp->t_rxtshift = TCP_MAXRXTSHIFT;
        ++tcpstat.tcps_timeoutdrop;
        (void)tcp_drop(tp, tp->t_softerror != 0 ? int(tp->t_softerror) : int(ETIMEDOUT));
        return;
    }
    ++tcpstat.tcps_rexmttimeo;
    uint32_t base = TCP_REXMTVAL(tp);
    if (base < tp->t_rttmin) base = tp->t_rttmin;
    tp->t_rxtcur = tcp_range(base * static_cast<uint32_t>(tcp_backoff[tp->t_rxtshift]), tp->t_rttmin,
                             TCPTV_REXMTMAX);
    tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
    if (tp->t_rxtshift > TCP_MAXRXTSHIFT / 4) {
        // The path seems broken: let the route be looked up again and forget the estimate.
        in_losing(tp->t_inpcb);
        tp->t_rttvar += tp->t_srtt >> 3;
        tp->t_srtt = 0;
    }
    tp->snd_nxt = tp->snd_una;
    tp->t_rtttime = 0;
    if (tp->t_state == TCPS_SYN_SENT) tp->t_flags |= TF_SYN_REXMT;
    uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->t_segsz;
    if (win < 2) win = 2;
    tp->snd_cwnd = tp->t_segsz;
    tp->snd_ssthresh = win * tp->t_segsz;
    tp->t_dupacks = 0;
    (void)tcp_output(tp);
}

void tcp_timer_persist(void* arg) {
    spl_guard s(IPL_SOFTNET);
    auto* tp = static_cast<tcpcb*>(arg);
    timer_fired(tp, TCPT_PERSIST);
    uint32_t rto = TCP_REXMTVAL(tp);
    if (rto < tp->t_rttmin) rto = tp->t_rttmin;
    if (tp->t_rxtshift == TCP_MAXRXTSHIFT &&
        (idle_time(tp) >= static_cast<uint32_t>(tcp_maxpersistidle) || idle_time(tp) >= rto * tcp_totbackoff)) {
        ++tcpstat.tcps_persistdrops;
        (void)tcp_drop(tp, ETIMEDOUT);
        return;
    }
    ++tcpstat.tcps_persisttimeo;
    tcp_setpersist(tp);
    tp->t_force = 1;
    (void)tcp_output(tp);
    tp->t_force = 0;
}

void tcp_timer_keep(void* arg) {
    spl_guard s(IPL_SOFTNET);
    auto* tp = static_cast<tcpcb*>(arg);
    timer_fired(tp, TCPT_KEEP);
    ++tcpstat.tcps_keeptimeo;
    socket* so = tp->t_inpcb->inp_socket;
    if (tp->t_state < TCPS_ESTABLISHED) {
        ++tcpstat.tcps_keepdrops;
        (void)tcp_drop(tp, ETIMEDOUT);
        return;
    }
    if ((so->so_options & SO_KEEPALIVE) && tp->t_state <= TCPS_CLOSE_WAIT) {
        if (tcp_maxidle > 0 && idle_time(tp) >= static_cast<uint32_t>(tcp_keepidle + tcp_maxidle)) {
            ++tcpstat.tcps_keepdrops;
            (void)tcp_drop(tp, ETIMEDOUT);
            return;
        }
        // A probe one byte before the window: the peer must answer with an ACK, or a reset
        // when it no longer knows the connection.
        ++tcpstat.tcps_keepprobe;
        if (tp->t_template != nullptr) {
            mbuf* t = tp->t_template;
            (void)tcp_respond(tp, t, nullptr, reinterpret_cast<tcphdr*>(mtod<ip_header>(t) + 1),
                              tcp_compat_old ? tp->rcv_nxt - 1 : tp->rcv_nxt, tp->snd_una - 1, 0);
        }
        tcp_timer_arm(tp, TCPT_KEEP, static_cast<uint32_t>(tcp_keepintvl));
    } else {
        tcp_timer_arm(tp, TCPT_KEEP, static_cast<uint32_t>(tcp_keepidle));
    }
}

void tcp_timer_2msl(void* arg) {
    spl_guard s(IPL_SOFTNET);
    auto* tp = static_cast<tcpcb*>(arg);
    timer_fired(tp, TCPT_2MSL);
    if (tp->t_state == TCPS_TIME_WAIT ||
        (tcp_maxidle > 0 && idle_time(tp) > static_cast<uint32_t>(tcp_maxidle))) {
        (void)tcp_close(tp);
        return;
    }
    tcp_timer_arm(tp, TCPT_2MSL, static_cast<uint32_t>(tcp_keepintvl));
}
