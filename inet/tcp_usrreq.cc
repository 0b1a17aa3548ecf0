// TCP's entries for the socket layer: user requests (tcp_usrreq), TCP-level socket options
// (tcp_ctloutput) and the net.inet.tcp sysctl node; and the user side of opening and closing
// connections (tcp_attach, tcp_disconnect, tcp_usrclosed).
//
// Rules:
// - Requests other than PRU_CONTROL and PRU_PURGEIF run at IPL_SOFTNET, raised here.
// - A request on a socket whose control block is gone answers 22, except PRU_ATTACH.
#include "inet/tcp_var.h"

#include "core/kprintf.h"
#include "core/sysctl.h"
#include "inet/in_var.h"
#include "net/mbuf.h"
#include "net/socketvar.h"

namespace {
constexpr int16_t TCP_LINGERTIME = 120;    // seconds

bool is_inet(const socket* so) { return so->so_proto->pr_domain->dom_family == AF_INET; }

// The shift asked for: the smallest that lets the whole receive buffer be offered.
void choose_rcv_scale(tcpcb* tp, const socket* so) {
    // Starts from the shift already in request_r_scale and stops at TCP_MAX_WINSHIFT even if the
    // buffer is larger still. With a 262144-byte buffer, 65535 << 2 is 262140, just short, so the
    // shift becomes 3.
    while (tp->request_r_scale < TCP_MAX_WINSHIFT && (TCP_MAXWIN << tp->request_r_scale) < so->so_rcv.sb_hiwat)
        ++tp->request_r_scale;
}

// Appends user data to the send buffer as stream bytes. A send marked MSG_EOR comes with
// M_EOR, which would make sbappend start a new record; output takes every segment from the
// first record, so the mark is dropped and the buffer stays one record.
void append_stream(sockbuf* sb, mbuf* m) {
    for (mbuf* n = m; n != nullptr; n = n->m_next) n->m_flags &= ~M_EOR;
    sbappend(sb, m);
}

// Active open. The addresses must be fixed before the template and the initial sequence number are
// made, and the state, timer and sequence variables must be set before tcp_output sends the SYN.
// An error from the bind or the connect returns with the TCP state untouched.
int tcp_connect(tcpcb* tp, mbuf* nam, proc* p) {
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    if (inp->inp_lport == 0)
        if (int error = in_pcbbind(inp, nullptr, p); error != 0) return error;
    if (int error = in_pcbconnect(inp, nam); error != 0) return error;
    if (tcp_template(tp) == nullptr) {
        // Undoes in_pcbconnect, so that a failed attempt does not leave a peer recorded without a
        // template.
        in_pcbdisconnect(inp);
        return ENOBUFS;
    }
    // Chosen before tcp_output runs, because window scaling can only be negotiated on the SYN.
    choose_rcv_scale(tp, so);
    soisconnecting(so);
    ++tcpstat.tcps_connattempt;
    tp->t_state = TCPS_SYN_SENT;
    // The keepalive slot doubles as the connection limit: before TCPS_ESTABLISHED, tcp_timer_keep
    // drops the connection with ETIMEDOUT. 150 slow ticks are 75 s.
    tcp_timer_arm(tp, TCPT_KEEP, TCPTV_KEEP_INIT);
    tp->iss = tcp_new_iss(tp, 0);
    // With every send variable equal to iss, nothing counts as sent or unacknowledged yet.
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->snd_recover = tp->iss;
    return tcp_output(tp);
}

int tcp_rcvoob(tcpcb* tp, socket* so, mbuf* m, int flags) {
    // EINVAL means there is no byte to wait for: no urgent mark is known, the byte stays inline in
    // the stream, or it was already read. EWOULDBLOCK below means the mark is known but the byte
    // has not arrived.
    if ((so->so_oobmark == 0 && !(so->so_state & SS_RCVATMARK)) || (so->so_options & SO_OOBINLINE) ||
        (tp->t_oobflags & TCPOOB_HADDATA))
        return EINVAL;
    if (!(tp->t_oobflags & TCPOOB_HAVEDATA)) return EWOULDBLOCK;
    m->m_len = 1;
    *mtod<uint8_t>(m) = tp->t_iobc;
    // The checks above leave HAVEDATA set and HADDATA clear, so the exclusive-or swaps them (0x01
    // becomes 0x02) and a second read gets EINVAL. A peek leaves the byte readable.
    if (!(flags & MSG_PEEK)) tp->t_oobflags ^= TCPOOB_HAVEDATA | TCPOOB_HADDATA;
    return 0;
}
}  // namespace

// Process context or IPL_SOFTNET.
int tcp_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p) {
    // The mbuf arguments are reused here: m holds the ioctl command as an integer, nam its data
    // and control the interface. They must not be freed or followed as mbufs.
    if (req == PRU_CONTROL) {
        if (!is_inet(so)) return EAFNOSUPPORT;
        return in_control(so, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m)), nam,
                          reinterpret_cast<ifnet*>(control), p);
    }
    if (req == PRU_PURGEIF) {
        if (!is_inet(so)) return EAFNOSUPPORT;
        auto* ifp = reinterpret_cast<ifnet*>(nam);
        spl_guard s(IPL_SOFTNET);
        in_pcbpurgeif_multi(&tcbtable, ifp);
        in_purgeif(ifp);
        in_pcbpurgeif_routes(&tcbtable, ifp);
        return 0;
    }
    if (!is_inet(so)) return EAFNOSUPPORT;
    spl_guard s(IPL_SOFTNET);
    inpcb* inp = sotoinpcb(so);
    tcpcb* tp = inp != nullptr ? intotcpcb(inp) : nullptr;
    if (tp == nullptr && req != PRU_ATTACH) {
        // Sends own m and control on every path, errors included, so each early return must free
        // both. The caller must not touch them afterwards.
        if (req == PRU_SEND || req == PRU_SENDOOB) {
            m_freem(m);
            m_freem(control);
        }
        return EINVAL;
    }
    if (req > PRU_CONNECT2) panic("tcp_usrreq");
    // A connection never asked to connect (fresh or listening) has no peer and no header
    // template for tcp_output; the socket layer refuses such sends first, this keeps any
    // other caller from reaching output.
    if ((req == PRU_SEND || req == PRU_SENDOOB) && tp->t_state < TCPS_SYN_SENT) {
        m_freem(m);
        m_freem(control);
        return ENOTCONN;
    }
    int error = 0;
    switch (req) {
    case PRU_ATTACH:
        if (inp != nullptr) return EISCONN;
        error = tcp_attach(so);
        if (error != 0) return error;
        // Without this, a socket attached with SO_LINGER and a zero time would have its connection
        // dropped at close by tcp_disconnect instead of closed in order.
        if ((so->so_options & SO_LINGER) && so->so_linger == 0) so->so_linger = TCP_LINGERTIME;
        return 0;
    case PRU_DETACH:
    case PRU_DISCONNECT:
        (void)tcp_disconnect(tp);
        return 0;
    case PRU_BIND:
        return in_pcbbind(inp, nam, p);
    case PRU_LISTEN:
        if (inp->inp_lport == 0) error = in_pcbbind(inp, nullptr, p);
        // The state changes only once a local port is held; a failed bind leaves the connection as
        // it was.
        if (error == 0) tp->t_state = TCPS_LISTEN;
        return error;
    case PRU_CONNECT:
        return tcp_connect(tp, nam, p);
    case PRU_ACCEPT:
    case PRU_PEERADDR:
        in_setpeeraddr(inp, nam);
        return 0;
    case PRU_SOCKADDR:
        in_setsockaddr(inp, nam);
        return 0;
    case PRU_SHUTDOWN:
        socantsendmore(so);
        // tcp_usrclosed moves the state on and may close the connection, so its result replaces tp
        // and is tested for null before output sends the FIN.
        tp = tcp_usrclosed(tp);
        if (tp != nullptr) error = tcp_output(tp);
        return error;
    case PRU_RCVD:
        // Reading has freed receive buffer space, so output gets a chance to advertise a larger
        // window.
        if (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) (void)tcp_output(tp);
        return 0;
    case PRU_SEND:
        // TCP takes no control data: a non-empty control mbuf fails the send before anything is
        // queued, while an empty one is just discarded.
        if (control != nullptr && control->m_len != 0) {
            m_freem(control);
            m_freem(m);
            return EINVAL;
        }
        m_freem(control);
        append_stream(&so->so_snd, m);
        return tcp_output(tp);
    case PRU_ABORT:
        (void)tcp_drop(tp, ECONNABORTED);
        return 0;
    case PRU_SENSE:
        return 0;
    case PRU_RCVOOB:
        if (control != nullptr && control->m_len != 0) {
            m_freem(control);
            return EINVAL;
        }
        return tcp_rcvoob(tp, so, m, static_cast<int>(reinterpret_cast<uintptr_t>(nam)));
    case PRU_SENDOOB:
        // Urgent data may overrun the send buffer's limit by up to 512 bytes: a space of -512 is
        // still accepted, -513 is refused.
        if (sbspace(&so->so_snd) < -512) {
            m_freem(m);
            m_freem(control);
            return ENOBUFS;
        }
        m_freem(control);
        // The urgent pointer points just past the urgent data.
        append_stream(&so->so_snd, m);
        // The send buffer starts at snd_una, so this must follow the append: with snd_una 1000 and
        // 50 bytes queued, snd_up is 1050.
        tp->snd_up = tp->snd_una + so->so_snd.sb_cc;
        tp->t_force = 1;
        error = tcp_output(tp);
        tp->t_force = 0;
        return error;
    case PRU_CONNECT2:
        return EOPNOTSUPP;
    default:
        return EOPNOTSUPP;
    }
}

int tcp_attach(socket* so) {
    // Sizes already set on both buffers are kept; if either is zero, both get the defaults.
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
        if (int error = soreserve(so, static_cast<uint32_t>(tcp_sendspace), static_cast<uint32_t>(tcp_recvspace));
            error != 0)
            return error;
    }
    if (!is_inet(so)) return EAFNOSUPPORT;
    if (int error = in_pcballoc(so, &tcbtable); error != 0) return error;
    inpcb* inp = sotoinpcb(so);
    tcpcb* tp = tcp_newtcpcb(AF_INET, inp);
    if (tp == nullptr) {
        // The socket stays: its caller frees it.
        const uint16_t nofd = so->so_state & SS_NOFDREF;
        // SS_NOFDREF is hidden during the detach so that in_pcbdetach does not take the socket for
        // unreferenced and free it, then restored.
        so->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
        in_pcbdetach(inp);
        so->so_state |= nofd;
        return ENOBUFS;
    }
    tp->t_state = TCPS_CLOSED;
    return 0;
}

// Closes at once before establishment, drops on a zero linger time, and otherwise starts an
// orderly close. Callers must go on with the returned pointer, as tp may be gone.
tcpcb* tcp_disconnect(tcpcb* tp) {
    socket* so = tp->t_inpcb->inp_socket;
    if (!TCPS_HAVEESTABLISHED(tp->t_state)) return tcp_close(tp);
    if ((so->so_options & SO_LINGER) && so->so_linger == 0) return tcp_drop(tp, 0);
    soisdisconnecting(so);
    sbflush(&so->so_rcv);
    tp = tcp_usrclosed(tp);
    if (tp != nullptr) (void)tcp_output(tp);
    return tp;
}

// Records that the user will send no more. It only changes the state; the caller's tcp_output
// sends the FIN. States not listed have already passed this point, so a repeated call leaves them
// alone.
tcpcb* tcp_usrclosed(tcpcb* tp) {
    switch (tp->t_state) {
    case TCPS_CLOSED:
    case TCPS_LISTEN:
    case TCPS_SYN_SENT:
        tp->t_state = TCPS_CLOSED;
        return tcp_close(tp);
    case TCPS_SYN_RECEIVED:
    case TCPS_ESTABLISHED: tp->t_state = TCPS_FIN_WAIT_1; break;
    case TCPS_CLOSE_WAIT: tp->t_state = TCPS_LAST_ACK; break;
    default: break;
    }
    // The switch never sets these states, so this is a later call, such as a close after a
    // shutdown.
    if (tp->t_state == TCPS_FIN_WAIT_2 || tp->t_state == TCPS_TIME_WAIT) {
        soisdisconnected(tp->t_inpcb->inp_socket);
        // Keeps a silent peer from holding the connection in FIN_WAIT_2 forever. With the default
        // settings tcp_maxidle is 8 * 150 = 1200 slow ticks, or 10 minutes; tcp_timer_2msl then
        // checks the idle time and closes or re-arms.
        if (tp->t_state == TCPS_FIN_WAIT_2 && tcp_maxidle > 0)
            tcp_timer_arm(tp, TCPT_2MSL, static_cast<uint32_t>(tcp_maxidle));
    }
    return tp;
}

// A set request's mbuf is consumed here on every path, except that other levels pass it on to
// ip_ctloutput. A get request hands the caller a new mbuf through mp, on success only.
int tcp_ctloutput(int op, socket* so, int level, int optname, mbuf** mp) {
    if (!is_inet(so)) {
        if (op == PRCO_SETOPT) m_freem(*mp);
        return EAFNOSUPPORT;
    }
    spl_guard s(IPL_SOFTNET);
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr || intotcpcb(inp) == nullptr) {
        if (op == PRCO_SETOPT) m_freem(*mp);
        return ECONNRESET;
    }
    if (level != IPPROTO_TCP) return ip_ctloutput(op, so, level, optname, mp);
    tcpcb* tp = intotcpcb(inp);
    int error = 0;
    if (op == PRCO_SETOPT) {
        mbuf* m = *mp;
        int v = 0;
        const bool have = m != nullptr && m->m_len >= static_cast<int>(sizeof(int));
        if (have) memcpy(&v, mtod(m), sizeof v);
        switch (optname) {
        case TCP_NODELAY:
            if (!have) error = EINVAL;
            else if (v != 0) tp->t_flags |= TF_NODELAY;
            else tp->t_flags &= ~TF_NODELAY;
            break;
        case TCP_MAXSEG:
            // The limit can only be lowered: once set to 536, a request for 1460 gets EINVAL.
            if (have && v > 0 && v <= tp->t_peermss) tp->t_peermss = static_cast<uint16_t>(v);
            else error = EINVAL;
            break;
        default: error = ENOPROTOOPT; break;
        }
        m_freem(m);
        return error;
    }
    if (op != PRCO_GETOPT) return EINVAL;
    int v;
    switch (optname) {
    // Reads back as the flag bit, 4 when set, so callers should test for nonzero.
    case TCP_NODELAY: v = static_cast<int>(tp->t_flags & TF_NODELAY); break;
    case TCP_MAXSEG: v = tp->t_peermss; break;
    default: return ENOPROTOOPT;
    }
    mbuf* m = m_get(M_WAIT, MT_SOOPTS);
    m->m_len = sizeof(int);
    memcpy(mtod(m), &v, sizeof v);
    *mp = m;
    return 0;
}

namespace {
struct tcp_sysctl_node {
    bool valid;
    bool readonly;
    // Null just in the slots that are not valid; the read-only node points to tcp_slowhz.
    int* var;                              // null for the read-only constant
};
// Slow ticks per second, the unit in which the keepalive tunables are given.
int tcp_slowhz = 2;
// Indexed by the TCPCTL_ numbers, so order matters and the unused numbers 0, 7 and 23 keep
// placeholder slots.
const tcp_sysctl_node tcp_sysctl_nodes[TCPCTL_MAXID] = {
    {false, false, nullptr},
    {true, false, &tcp_do_rfc1323},
    {true, false, &tcp_sendspace},
    {true, false, &tcp_recvspace},
    {true, false, &tcp_mssdflt},
    {true, false, &tcp_syn_cache_limit},
    {true, false, &tcp_syn_bucket_limit},
    {false, false, nullptr},
    {true, false, &tcp_init_win},
    {true, false, &tcp_mss_ifmtu},
    {true, false, &tcp_do_sack},
    {true, false, &tcp_do_win_scale},
    {true, false, &tcp_do_timestamps},
    {true, false, &tcp_compat_old},
    {true, false, &tcp_cwm},
    {true, false, &tcp_cwm_burstsize},
    {true, false, &tcp_ack_on_push},
    {true, false, &tcp_keepidle},
    {true, false, &tcp_keepintvl},
    {true, false, &tcp_keepcnt},
    {true, true, &tcp_slowhz},
    {true, false, &tcp_do_newreno},
    {true, false, &tcp_log_refused},
    {false, false, nullptr},
    {true, false, &tcp_rst_ppslim},
    {true, false, &tcp_delack_ticks},
};
}  // namespace

// Process context.
int tcp_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    if (namelen != 1) return ENOTDIR;
    if (name[0] < 0 || name[0] >= TCPCTL_MAXID || !tcp_sysctl_nodes[name[0]].valid) return ENOPROTOOPT;
    const tcp_sysctl_node& n = tcp_sysctl_nodes[name[0]];
    if (n.readonly) return sysctl_int_readonly(oldp, oldlenp, newp, *n.var);
    // sysctl_int works on a copy, so a failed or refused write never reaches the live variable.
    int v = *n.var;
    int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
    // A pure read ends here. Changes to the keepalive interval or count reach tcp_maxidle at the
    // next tcp_slowtimo.
    if (error != 0 || newp == nullptr) return error;
    if (name[0] == TCPCTL_MSSDFLT && v < 32) return EINVAL;   // the old value stays
    *n.var = v;
    return 0;
}
