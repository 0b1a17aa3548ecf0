// Raw sockets: the control-block list, delivery to every matching socket, and the
// user-request switch (see net/raw_cb.h for the rules).
#include "net/raw_cb.h"

#include <cstdarg>

#include "arch/i386/intr.h"
#include "core/cred.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "net/mbuf.h"

// Keeps the list of raw control blocks, hands arriving messages to the sockets whose block
// matches, and serves the socket layer's user requests. A block enters the list in raw_attach and
// leaves it in raw_detach; in between, raw_input_from compares its protocol and addresses with
// those of the message. raw_usrreq raises to IPL_SOFTNET before it touches a block, the level
// raw_input_from asserts. Output and connecting go through the socket's own protocol switch.
rawcb_head rawcb_list;

namespace {

// Takes over m. sbappendaddr returns 0 when it did not queue the chain, so the chain is freed here
// and no reader is woken.
void deliver(socket* so, const sockaddr* src, mbuf* m) {
    if (sbappendaddr(&so->so_rcv, src, m, nullptr) == 0) {
        m_freem(m);
        return;
    }
    sorwakeup(so);
}
}  // namespace

void raw_init() { rawcb_list.init(); }

// The caller must have hung a rawcb on so_pcb beforehand; without one the answer is ENOBUFS.
// Listing comes last, so after a failed reservation raw_input_from cannot find the block.
int raw_attach(socket* so, int proto) {
    rawcb* rp = sotorawcb(so);
    if (rp == nullptr) return ENOBUFS;
    if (int error = soreserve(so, raw_sendspace, raw_recvspace)) return error;
    rp->rcb_socket = so;
    rp->rcb_proto.sp_family = static_cast<uint16_t>(so->so_proto->pr_domain->dom_family);
    rp->rcb_proto.sp_protocol = static_cast<uint16_t>(proto);
    rawcb_list.insert_head(rp);
    return 0;
}

void raw_detach(rawcb* rp) {
    socket* so = rp->rcb_socket;
    // Cleared before sofree, so the socket no longer points at the block freed below.
    so->so_pcb = nullptr;
    sofree(so);
    rawcb_head::remove(rp);
    free(rp, M_PCB);
}

void raw_disconnect(rawcb* rp) {
    if (rp->rcb_socket->so_state & SS_NOFDREF) raw_detach(rp);
}

void raw_input(mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    const auto* proto = va_arg(ap, const sockproto*);
    const auto* src = va_arg(ap, const sockaddr*);
    const auto* dst = va_arg(ap, const sockaddr*);
    va_end(ap);
    raw_input_from(m, proto, src, dst);
}

// IPL_SOFTNET. Every match but the last gets a copy, the last the packet itself.
void raw_input_from(mbuf* m, const sockproto* proto, const sockaddr* src, const sockaddr* dst) {
    spl_assert(IPL_SOFTNET);
    // Delivery lags one match behind the walk. With matches A, B and C, A gets a copy when B is
    // found, B gets one when C is found, and C gets m itself. A failed copy costs only that socket
    // its message.
    socket* last = nullptr;
    for (rawcb* rp = rawcb_list.first; rp != nullptr; rp = rawcb_head::next(rp)) {
        if (rp->rcb_proto.sp_family != proto->sp_family) continue;
        // Protocol 0 in a block accepts every protocol of the family; a null address below
        // likewise matches anything.
        if (rp->rcb_proto.sp_protocol != 0 && rp->rcb_proto.sp_protocol != proto->sp_protocol) continue;
        if (rp->rcb_laddr != nullptr && !sockaddr_equal(rp->rcb_laddr, dst)) continue;
        if (rp->rcb_faddr != nullptr && !sockaddr_equal(rp->rcb_faddr, src)) continue;
        if (last != nullptr)
            if (mbuf* n = m_copym_ref(m, 0, M_COPYALL, M_DONTWAIT); n != nullptr) deliver(last, src, n);
        last = rp->rcb_socket;
    }
    if (last != nullptr) deliver(last, src, m); else m_freem(m);
}

void* raw_ctlinput(int, sockaddr*, void*) { return nullptr; }

int raw_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p) {
    if (req == PRU_CONTROL) return EOPNOTSUPP;
    spl_guard s(IPL_SOFTNET);
    rawcb* rp = sotorawcb(so);
    if (rp == nullptr && req != PRU_ATTACH) {
        // Send requests own m and control, so a refused one must still free both.
        if (req == PRU_SEND || req == PRU_SENDOOB) {
            m_freem(m);
            m_freem(control);
        }
        return EINVAL;
    }
    switch (req) {
    case PRU_ATTACH:
        if (proc_superuser_check(p) != 0) return EACCES;
        // For an attach, nam is no mbuf: it carries the protocol number cast to a pointer.
        return raw_attach(so, static_cast<int>(reinterpret_cast<intptr_t>(nam)));
    case PRU_DETACH: raw_detach(rp); return 0;
    case PRU_DISCONNECT:
        soisdisconnected(so);
        raw_disconnect(rp);
        return 0;
    case PRU_SHUTDOWN: socantsendmore(so); return 0;
    case PRU_SEND: {
        if (control != nullptr && control->m_len != 0) {
            m_freem(control);
            m_freem(m);
            return EINVAL;
        }
        m_freem(control);
        int error;
        if (nam == nullptr) {
            if (!(so->so_state & SS_ISCONNECTED)) {
                m_freem(m);
                return ENOTCONN;
            }
            return so->so_proto->pr_output(m, so);
        }
        if (so->so_state & SS_ISCONNECTED) {
            m_freem(m);
            return EISCONN;
        }
        // A send with an address connects for this one message and disconnects again whatever
        // pr_output returned.
        error = so->so_proto->pr_usrreq(so, PRU_CONNECT, nullptr, nam, nullptr, p);
        if (error != 0) {
            m_freem(m);
            return error;
        }
        error = so->so_proto->pr_output(m, so);
        soisdisconnected(so);
        return error;
    }
    case PRU_SENSE: return 0;
    case PRU_SENDOOB:
        m_freem(control);
        m_freem(m);
        return EOPNOTSUPP;
    case PRU_SOCKADDR:
    case PRU_PEERADDR: {
        const sockaddr* sa = req == PRU_SOCKADDR ? rp->rcb_laddr : rp->rcb_faddr;
        if (sa == nullptr) return req == PRU_SOCKADDR ? int(EINVAL) : int(ENOTCONN);
        memcpy(mtod<char>(nam), sa, sa->sa_len);
        nam->m_len = sa->sa_len;
        return 0;
    }
    case PRU_BIND:
    case PRU_LISTEN:
    case PRU_CONNECT:
    case PRU_RCVD:
    case PRU_RCVOOB:
    case PRU_CONNECT2: return EOPNOTSUPP;
    default: panic("raw_usrreq");
    }
}
