// Sockets: creation and destruction, the connection calls that forward to the protocol,
// close with lingering, shutdown, socket-level options and the out-of-band signal (see
// net/socketvar.h for the rules).
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/signal.h"
#include "core/sleep.h"
#include "core/time.h"
#include "net/socketvar.h"
#include "net/uipc_loan.h"

// Ceiling that solisten puts on a requested backlog.
int somaxconn = SOMAXCONN;
pool socket_pool;

namespace {
inline int usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p) {
    return so->so_proto->pr_usrreq(so, req, m, nam, control, p);
}
// Carries a plain number through a parameter typed as an mbuf pointer. The receiving protocol must
// convert it back and not follow it as a pointer.
inline mbuf* int_arg(long v) { return reinterpret_cast<mbuf*>(v); }
}  // namespace

void soinit() {
    pool_init(&socket_pool, sizeof(socket), 0, 0, 0, "sockpl", nullptr);
}

// May sleep.
int socreate(int dom, socket** aso, int type, int proto) {
    assert_may_sleep();
    proc* p = curproc;
    // A nonzero protocol number asks for that exact protocol; zero takes one that suits the domain
    // and type.
    protosw* prp = proto != 0 ? pffindproto(dom, proto, type) : pffindtype(dom, type);
    if (prp == nullptr || prp->pr_usrreq == nullptr) return EPROTONOSUPPORT;
    spl_guard s(IPL_SOFTNET);
    auto* so = static_cast<socket*>(pool_get(&socket_pool, PR_WAITOK));
    memset(so, 0, sizeof *so);
    // An empty queue's tail points at its own head pointer, the state soqinsque builds on.
    so->so_q0.sq_last = &so->so_q0.sq_first;
    so->so_q.sq_last = &so->so_q.sq_first;
    so->so_type = static_cast<uint16_t>(type);
    so->so_proto = prp;
    so->so_send = sosend;
    so->so_receive = soreceive;
    if (p != nullptr && p->p_cred != nullptr && p->p_cred->pc_ucred != nullptr)
        so->so_uid = p->p_cred->pc_ucred->cr_uid;
    int error = usrreq(so, PRU_ATTACH, nullptr, int_arg(proto), nullptr, p);
    // sofree ignores a socket that still counts as referenced, so SS_NOFDREF is set first. No
    // descriptor has been given this socket.
    if (error != 0) {
        so->so_state |= SS_NOFDREF;
        sofree(so);
        return error;
    }
    *aso = so;
    return 0;
}

int sobind(socket* so, mbuf* nam) {
    spl_guard s(IPL_SOFTNET);
    return usrreq(so, PRU_BIND, nullptr, nam, nullptr, curproc);
}

int solisten(socket* so, int backlog) {
    spl_guard s(IPL_SOFTNET);
    int error = usrreq(so, PRU_LISTEN, nullptr, nullptr, nullptr, nullptr);
    if (error != 0) return error;
    // Accepting is switched on when no completed connection is queued. The backlog is clamped on
    // both sides: -1 becomes 0, and with somaxconn at 128 a request for 1000 becomes 128.
    if (so->so_q.sq_first == nullptr) so->so_options |= SO_ACCEPTCONN;
    if (backlog < 0) backlog = 0;
    so->so_qlimit = static_cast<int16_t>(backlog < somaxconn ? backlog : somaxconn);
    return 0;
}

void sofree(socket* so) {
    // A socket has two holders, the protocol through so_pcb and a descriptor through the absence
    // of SS_NOFDREF. Whichever lets go last gets past this test, so both sides can call sofree
    // freely.
    if (so->so_pcb != nullptr || !(so->so_state & SS_NOFDREF)) return;
    if (socket* head = so->so_head) {
        // On the complete queue accept will still find it.
        if (so->so_onq == &head->so_q) return;
        (void)soqremque(so, 0);
    }
    // The send buffer can be released directly; the receive buffer goes through sorflush because
    // its records may carry rights the domain has to dispose of.
    sbrelease(&so->so_snd);
    sorflush(so);
    pool_put(&socket_pool, so);
}

// May sleep (lingering).
int soclose(socket* so) {
    assert_may_sleep();
    int error = 0;
    spl_guard s(IPL_SOFTNET);
    // Connections nobody accepted are aborted. Each is unlinked first, because sofree declines to
    // free a socket on the complete queue, and the head is read again each time round since the
    // list has changed.
    if (so->so_options & SO_ACCEPTCONN) {
        while (socket* so2 = so->so_q0.sq_first) {
            (void)soqremque(so2, 0);
            (void)soabort(so2);
        }
        while (socket* so2 = so->so_q.sq_first) {
            (void)soqremque(so2, 1);
            (void)soabort(so2);
        }
    }
    if (so->so_pcb == nullptr) goto discard;
    if (so->so_state & SS_ISCONNECTED) {
        if (!(so->so_state & SS_ISDISCONNECTING)) {
            error = sodisconnect(so);
            if (error != 0) goto drop;
        }
        // Lingering sleeps until soisdisconnected clears SS_ISCONNECTED, or the wait fails or
        // times out. With so_linger 5 and hz 100 each sleep lasts at most 500 ticks. A
        // non-blocking socket already disconnecting skips the wait.
        if (so->so_options & SO_LINGER) {
            if ((so->so_state & SS_ISDISCONNECTING) && (so->so_state & SS_NBIO)) goto drop;
            while (so->so_state & SS_ISCONNECTED) {
                error = timed_sleep(&so->so_timeo, PSOCK | PCATCH, "netcls", so->so_linger * hz,
                                    nullptr);
                if (error != 0) break;
            }
        }
    }
drop:
    // Disconnecting may already have detached the protocol, so so_pcb is tested again. An earlier
    // error takes precedence over one from the detach.
    if (so->so_pcb != nullptr) {
        int error2 = usrreq(so, PRU_DETACH, nullptr, nullptr, nullptr, nullptr);
        if (error == 0) error = error2;
    }
discard:
    // The descriptor's hold ends exactly once. If the protocol is still attached after this,
    // sofree returns early and the protocol's own later sofree finishes the job.
    if (so->so_state & SS_NOFDREF) panic("soclose: NOFDREF");
    so->so_state |= SS_NOFDREF;
    sofree(so);
    return error;
}

// At IPL_SOFTNET.
int soabort(socket* so) {
    spl_assert(IPL_SOFTNET); return usrreq(so, PRU_ABORT, nullptr, nullptr, nullptr, nullptr); }

int soaccept(socket* so, mbuf* nam) {
    spl_guard s(IPL_SOFTNET);
    // Accepting gives the socket its descriptor reference, so it must not have one yet.
    if (!(so->so_state & SS_NOFDREF)) panic("soaccept: !NOFDREF");
    so->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
    // The peer may have gone while the connection sat in the queue. Protocols flagged
    // PR_ABRTACPTDIS report that as ECONNABORTED; for others the protocol's accept routine
    // decides.
    if ((so->so_state & SS_ISDISCONNECTED) && (so->so_proto->pr_flags & PR_ABRTACPTDIS))
        return ECONNABORTED;
    return usrreq(so, PRU_ACCEPT, nullptr, nam, nullptr, nullptr);
}

int soconnect(socket* so, mbuf* nam) {
    if (so->so_options & SO_ACCEPTCONN) return EOPNOTSUPP;
    spl_guard s(IPL_SOFTNET);
    // A connectionless socket may be reconnected: it is disconnected first.
    if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) &&
        ((so->so_proto->pr_flags & PR_CONNREQUIRED) || sodisconnect(so) != 0))
        return EISCONN;
    return usrreq(so, PRU_CONNECT, nullptr, nam, nullptr, curproc);
}

int soconnect2(socket* so1, socket* so2) {
    spl_guard s(IPL_SOFTNET);
    // The second socket travels in the name argument, cast to an mbuf pointer.
    return usrreq(so1, PRU_CONNECT2, nullptr, reinterpret_cast<mbuf*>(so2), nullptr, nullptr);
}

int sodisconnect(socket* so) {
    int error;
    {
        // The inner scope ends this function's own priority raise before sodopendfree runs, which
        // happens on the refused paths too.
        spl_guard s(IPL_SOFTNET);
        if (!(so->so_state & SS_ISCONNECTED))
            error = ENOTCONN;
        else if (so->so_state & SS_ISDISCONNECTING)
            error = EALREADY;
        else
            error = usrreq(so, PRU_DISCONNECT, nullptr, nullptr, nullptr, nullptr);
    }
    (void)sodopendfree(so);
    return error;
}

int soshutdown(socket* so, int how) {
    if (how < 0 || how > 2) return EINVAL;
    // Values 0, 1 and 2 mean reading, writing and both. Reading is closed locally by sorflush, so
    // 0 returns without telling the protocol.
    if (how != 1) sorflush(so);
    if (how == 0) return 0;
    spl_guard s(IPL_SOFTNET);
    return usrreq(so, PRU_SHUTDOWN, nullptr, nullptr, nullptr, nullptr);
}

void sorflush(socket* so) {
    sockbuf* sb = &so->so_rcv;
    protosw* pr = so->so_proto;
    sb->sb_flags |= SB_NOINTR;
    (void)sblock(sb, 0);   // uninterruptible: always succeeds
    // Network interrupts stay blocked while the buffer is marked, copied and zeroed, so none can
    // add to a half-moved buffer. The lock is dropped before the copy, since sbrelease on a copy
    // holding SB_LOCK would panic in sbflush.
    uint32_t s = spl_raise(IPL_NET);
    socantrcvmore(so);
    sbunlock(sb);
    sockbuf asb = *sb;
    memset(sb, 0, sizeof *sb);
    spl_restore(s);
    // Rights are disposed of before sbrelease frees the mbufs, because afterwards the messages
    // naming them would be gone.
    if ((pr->pr_flags & PR_RIGHTS) && pr->pr_domain->dom_dispose != nullptr)
        pr->pr_domain->dom_dispose(asb.sb_mb);
    // The copy is no longer the socket's, but its release goes through the buffer routines,
    // which run at the protocol level; callers come from process context (shutdown) as well.
    spl_guard g(IPL_SOFTNET);
    sbrelease(&asb);
}

namespace {
bool is_boolean_option(int name) {
    switch (name) {
    case SO_DEBUG: case SO_KEEPALIVE: case SO_DONTROUTE: case SO_USELOOPBACK:
    case SO_BROADCAST: case SO_REUSEADDR: case SO_REUSEPORT: case SO_OOBINLINE:
    case SO_TIMESTAMP:
        return true;
    default:
        return false;
    }
}
constexpr int usec_per_tick(int rate) { return 1000000 / rate; }
}  // namespace

// Consumes m0.
int sosetopt(socket* so, int level, int optname, mbuf* m0) {
    mbuf* m = m0;
    int error = 0;
    if (level != SOL_SOCKET) {
        if (so->so_proto->pr_ctloutput != nullptr)
            return so->so_proto->pr_ctloutput(PRCO_SETOPT, so, level, optname, &m0);
        error = ENOPROTOOPT;
        goto bad;
    }
    switch (optname) {
    case SO_LINGER:
        if (m == nullptr || m->m_len != static_cast<int>(sizeof(linger_value))) {
            error = EINVAL;
            goto bad;
        }
        so->so_linger = static_cast<int16_t>(mtod<linger_value>(m)->l_linger);
        // The linger time is stored, then the shared code below reads the first int of the same
        // mbuf to switch the SO_LINGER bit.
        [[fallthrough]];
    case SO_DEBUG: case SO_KEEPALIVE: case SO_DONTROUTE: case SO_USELOOPBACK:
    case SO_BROADCAST: case SO_REUSEADDR: case SO_REUSEPORT: case SO_OOBINLINE:
    case SO_TIMESTAMP:
        if (m == nullptr || m->m_len < static_cast<int>(sizeof(int))) {
            error = EINVAL;
            goto bad;
        }
        if (*mtod<int>(m))
            so->so_options |= static_cast<uint16_t>(optname);
        else
            so->so_options &= static_cast<uint16_t>(~optname);
        break;
    case SO_SNDBUF: case SO_RCVBUF: case SO_SNDLOWAT: case SO_RCVLOWAT: {
        if (m == nullptr || m->m_len < static_cast<int>(sizeof(int))) {
            error = EINVAL;
            goto bad;
        }
        int cnt = *mtod<int>(m);
        // Rejecting values below 1 also makes the unsigned casts below exact.
        if (cnt < 1) {
            error = EINVAL;
            goto bad;
        }
        sockbuf* sb = (optname == SO_SNDBUF || optname == SO_SNDLOWAT) ? &so->so_snd : &so->so_rcv;
        if (optname == SO_SNDBUF || optname == SO_RCVBUF) {
            if (sbreserve(sb, static_cast<uint32_t>(cnt)) == 0) {
                error = ENOBUFS;
                goto bad;
            }
        } else {
            // A low-water mark above the buffer's limit could not be reached, so it is lowered to
            // sb_hiwat.
            sb->sb_lowat = static_cast<uint32_t>(cnt) > sb->sb_hiwat
                               ? static_cast<int32_t>(sb->sb_hiwat) : cnt;
        }
        break;
    }
    case SO_SNDTIMEO: case SO_RCVTIMEO: {
        if (m == nullptr || m->m_len < static_cast<int>(sizeof(timeval))) {
            error = EINVAL;
            goto bad;
        }
        const timeval* tv = mtod<timeval>(m);
        // 64-bit arithmetic: a huge count of seconds must not wrap into range. A negative
        // time is out of range too.
        int64_t ticks = int64_t(tv->tv_sec) * hz + tv->tv_usec / usec_per_tick(hz);
        // The time is kept as a 16-bit tick count. At hz 100, 2 s and 500000 us give 200 + 50 =
        // 250 ticks, while 400 s gives 40000 and is refused with EDOM.
        if (ticks > 32767 || ticks < 0 || tv->tv_usec < 0) {
            error = EDOM;
            goto bad;
        }
        (optname == SO_SNDTIMEO ? so->so_snd : so->so_rcv).sb_timeo = static_cast<uint16_t>(ticks);
        break;
    }
    default:
        error = ENOPROTOOPT;
        goto bad;
    }
    // The protocol also gets to see socket-level options and takes the mbuf with them. Its result
    // is ignored because the socket's own setting has already been made.
    if (so->so_proto->pr_ctloutput != nullptr) {
        (void)so->so_proto->pr_ctloutput(PRCO_SETOPT, so, level, optname, &m0);
        return 0;
    }
// Reached with error 0 too, when the option was set and no protocol routine exists to take the
// mbuf.
bad:
    m_freem(m);
    return error;
}

// May sleep.
int sogetopt(socket* so, int level, int optname, mbuf** mp) {
    assert_may_sleep();
    if (level != SOL_SOCKET) {
        if (so->so_proto->pr_ctloutput != nullptr)
            return so->so_proto->pr_ctloutput(PRCO_GETOPT, so, level, optname, mp);
        return ENOPROTOOPT;
    }
    mbuf* m = m_get(M_WAIT, MT_SOOPTS);
    m->m_len = sizeof(int);
    int* ip = mtod<int>(m);
    // Reverses the conversion in sosetopt: at hz 100, 250 ticks become 2 s and 50 * 10000 = 500000
    // us.
    auto put_time = [&](uint16_t ticks) {
        m->m_len = sizeof(timeval);
        auto* tv = mtod<timeval>(m);
        tv->tv_sec = ticks / hz;
        tv->tv_usec = (ticks % hz) * usec_per_tick(hz);
    };
    if (is_boolean_option(optname)) {
        *ip = so->so_options & optname;
    } else {
        switch (optname) {
        case SO_LINGER: {
            m->m_len = sizeof(linger_value);
            auto* l = mtod<linger_value>(m);
            l->l_onoff = so->so_options & SO_LINGER;
            l->l_linger = so->so_linger;
            break;
        }
        case SO_TYPE: *ip = so->so_type; break;
        case SO_ERROR:
            *ip = so->so_error;
            // Reading the pending error consumes it, so it is reported once.
            so->so_error = 0;
            break;
        case SO_SNDBUF: *ip = static_cast<int>(so->so_snd.sb_hiwat); break;
        case SO_RCVBUF: *ip = static_cast<int>(so->so_rcv.sb_hiwat); break;
        case SO_SNDLOWAT: *ip = so->so_snd.sb_lowat; break;
        case SO_RCVLOWAT: *ip = so->so_rcv.sb_lowat; break;
        case SO_SNDTIMEO: put_time(so->so_snd.sb_timeo); break;
        case SO_RCVTIMEO: put_time(so->so_rcv.sb_timeo); break;
        default:
            m_free(m);
            return ENOPROTOOPT;
        }
    }
    *mp = m;
    return 0;
}

void sohasoutofband(socket* so) {
    // Urgent data is announced by SIGURG to the owner set through SIOCSPGRP, and to pollers
    // through the receive buffer's select record, where socket_poll registers interest in priority
    // events.
    so_signal_owner(so, SIGURG);
    select_wakeup(&so->so_rcv.sb_sel);
}
