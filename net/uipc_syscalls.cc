// The socket system calls (see net/uipc_syscalls.h for the rules).
#include "net/uipc_syscalls.h"

#include "arch/i386/user_access.h"
#include "core/filedesc.h"
#include "core/kern_sig.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sigio_owner.h"
#include "core/signal.h"
#include "core/sleep.h"
#include "core/util.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/sys_socket.h"
#include "net/unpcb.h"

namespace {
inline void* uptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }
inline char* ubytes(void* p) { return static_cast<char*>(p); }

// The uio over a message's iovecs; 22 for a negative length or a negative running sum.
int build_uio(uio* u, proc* p, const msghdr* mp, iovec* iov, int rw) {
    *u = {iov, static_cast<int32_t>(mp->msg_iovlen), 0, 0, UIO_USERSPACE, rw, p};
    // Each length and the running total stay below 2^31, so one more addition cannot wrap past 32
    // bits unnoticed. Two iovecs of 0x40000000 bytes sum to 0x80000000, negative as a signed
    // value, and are refused.
    uint32_t total = 0;
    for (uint32_t i = 0; i < mp->msg_iovlen; ++i) {
        if (static_cast<int32_t>(iov[i].iov_len) < 0) return EINVAL;
        total += iov[i].iov_len;
        if (static_cast<int32_t>(total) < 0) return EINVAL;
    }
    u->uio_resid = total;
    return 0;
}

// A transfer that moved part of its data reports the count, not the interruption.
int partial_error(int error, uint32_t resid_before, uint32_t resid_after) {
    // If 3000 of 8192 bytes moved before a signal, the call succeeds and reports 3000; returning
    // the interruption would hide data already transferred. Other errors pass through even after
    // partial progress.
    if (error != 0 && resid_after != resid_before &&
        (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
        return 0;
    return error;
}
// Closes the descriptors that rights messages from `m` on put into the receiver's table
// without the receiver being told of them (a short or bad control buffer, a failed copy):
// all of them but the first `told` of `m`.
void close_untold_rights(proc* p, const mbuf* m, uint32_t told) {
    // told applies to the first mbuf alone and becomes 0 for the following ones, whose descriptors
    // were not reported at all.
    for (; m != nullptr; m = m->m_next, told = 0) {
        if (m->m_len < static_cast<int32_t>(CMSG_LEN(0))) continue;
        const auto* cm = mtod<const cmsghdr>(m);
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS || cm->cmsg_len < CMSG_LEN(0))
            continue;
        // The count comes from cmsg_len but is limited to what the mbuf really holds. With three
        // descriptors and told 1, the entries at indexes 1 and 2 are released.
        uint32_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int32_t);
        const uint32_t room = (static_cast<uint32_t>(m->m_len) - CMSG_LEN(0)) / sizeof(int32_t);
        if (n > room) n = room;
        const auto* fds = reinterpret_cast<const int32_t*>(mtod<const uint8_t>(m) + CMSG_LEN(0));
        for (uint32_t i = told; i < n; ++i) (void)fd_release(p, fds[i]);
    }
}
}  // namespace

int sockargs(mbuf** mp, const void* buf, uint32_t buflen, int type) {
    assert_may_sleep();
    // Unsigned: a negative length is as refused as a huge one.
    if (buflen > (type == MT_SONAME ? 255u : 4096u)) return EINVAL;
    mbuf* m = m_get(M_WAIT, type);
    if (buflen > static_cast<uint32_t>(MLEN)) {
        MEXTMALLOC(m, buflen, M_WAIT);
        // The external storage request reports failure through the missing M_EXT flag, not through
        // a return value.
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            return ENOBUFS;
        }
    }
    m->m_len = static_cast<int32_t>(buflen);
    int error = copy_from_user(buf, m->m_data, buflen);
    if (error != 0) {
        m_free(m);
        return error;
    }
    *mp = m;
    // Both the length byte and the family byte must be present before either is examined.
    if (type == MT_SONAME && buflen >= 2) {
        auto* sa = mtod<sockaddr>(m);
        // Addresses built with a 16-bit family field carry the family in the first byte.
        if (sa->sa_family == 0 && sa->sa_len < 31) sa->sa_family = sa->sa_len;
        // The length byte is replaced by the size actually copied, since later code such as
        // sbappendaddr copies sa_len bytes. The 255-byte limit on names makes the value fit.
        sa->sa_len = static_cast<uint8_t>(buflen);
    }
    return 0;
}

int msg_iovecs_copyin(const msghdr* mp, iovec (&small)[UIO_SMALLIOV], iovec** iovp) {
    const uint32_t n = mp->msg_iovlen;
    // A count with the sign bit set is an invalid argument, while one merely above IOV_MAX is an
    // oversized message. Both tests come before the size multiplication.
    if (static_cast<int32_t>(n) < 0) return EINVAL;
    if (n > IOV_MAX) return EMSGSIZE;
    // Short vectors use the caller's array and need no allocation.
    iovec* iov = small;
    if (n > UIO_SMALLIOV) iov = static_cast<iovec*>(malloc(n * sizeof(iovec), M_IOV, 0));
    int error = copy_from_user(uptr(mp->msg_iov), iov, n * sizeof(iovec));
    if (error != 0) {
        // A failed copy releases the array here and leaves *iovp unset, so the caller has nothing
        // to free after an error.
        msg_iovecs_free(iov, small, n);
        return error;
    }
    *iovp = iov;
    return 0;
}

void msg_iovecs_free(iovec* iov, const iovec (&small)[UIO_SMALLIOV], uint32_t) {
    // The address tells the two cases apart: the caller's own array is left alone and an allocated
    // one is freed.
    if (iov != small) free(iov, M_IOV);
}

int sendit_socket(proc* p, socket* so, msghdr* mp, iovec* iov, int flags, int32_t* retsize) {
    assert_may_sleep();
    uio auio;
    int error = build_uio(&auio, p, mp, iov, UIO_WRITE);
    if (error != 0) return error;
    mbuf* to = nullptr;
    mbuf* control = nullptr;
    if (mp->msg_name != 0 && (error = sockargs(&to, uptr(mp->msg_name), mp->msg_namelen, MT_SONAME)) != 0)
        return error;
    if (mp->msg_control != 0) {
        // A control buffer too small for one header is refused. From here on, each early return
        // has to free the address mbuf already copied in.
        if (mp->msg_controllen < sizeof(cmsghdr)) {
            m_freem(to);
            return EINVAL;
        }
        if ((error = sockargs(&control, uptr(mp->msg_control), mp->msg_controllen, MT_CONTROL)) != 0) {
            m_freem(to);
            return error;
        }
    }
    // The send routine lowers uio_resid as it takes data, so the starting size is kept to work out
    // the amount sent.
    const uint32_t len = auio.uio_resid;
    // The control chain is handed over with this call and not freed afterwards, whereas the
    // address remains ours and is freed below on success and failure alike.
    error = so->so_send(so, to, &auio, nullptr, control, flags);
    error = partial_error(error, len, auio.uio_resid);
    // SIGPIPE accompanies EPIPE even when part of the data went out, since partial_error does not
    // hide EPIPE.
    if (error == EPIPE && p != nullptr) proc_signal(p, SIGPIPE, 1);
    if (error == 0) *retsize = static_cast<int32_t>(len - auio.uio_resid);
    m_freem(to);
    return error;
}

int recvit_socket(proc* p, socket* so, msghdr* mp, iovec* iov, void* namelenp, int32_t* retsize) {
    assert_may_sleep();
    uio auio;
    int error = build_uio(&auio, p, mp, iov, UIO_READ);
    if (error != 0) return error;
    // The lengths are checked before receiving, so a bad one does not cost the caller a message
    // already taken from the socket.
    if (mp->msg_name != 0 && static_cast<int32_t>(mp->msg_namelen) < 0) return EINVAL;
    if (mp->msg_control != 0 && static_cast<int32_t>(mp->msg_controllen) < 0) return EINVAL;
    mbuf* from = nullptr;
    mbuf* control = nullptr;
    const uint32_t len = auio.uio_resid;
    // Without a user control buffer a null pointer is passed, so no control chain comes back to be
    // copied out or closed.
    error = so->so_receive(so, &from, &auio, nullptr, mp->msg_control != 0 ? &control : nullptr,
                           &mp->msg_flags);
    // Received rights are descriptors already: those the receiver does not learn of are
    // closed on the way out.
    mbuf* untold = control;
    // Together with untold this marks the first message not fully reported and how many of its
    // descriptors the receiver did get. At the start nothing has been reported.
    uint32_t told = 0;
    error = partial_error(error, len, auio.uio_resid);
    if (error != 0) goto out;
    *retsize = static_cast<int32_t>(len - auio.uio_resid);
    if (mp->msg_name != 0) {
        // When the protocol supplied no address, the length reported back is 0 and the name buffer
        // is left untouched.
        uint32_t namelen = from != nullptr ? mp->msg_namelen : 0;
        if (namelen != 0 && (error = sockaddr_copyout(from, uptr(mp->msg_name), &namelen)) != 0)
            goto out;
        mp->msg_namelen = namelen;
        // recvfrom passes the address of its separate length word here. recvmsg passes null,
        // because it copies the whole header back itself.
        if (namelenp != nullptr && (error = copy_to_user(&namelen, namelenp, sizeof namelen)) != 0)
            goto out;
    }
    if (mp->msg_control != 0) {
        // With 24 bytes of room and messages of 16 and 20 bytes, the first is copied whole and
        // leaves 8; the second is cut to 8 bytes, MSG_CTRUNC is set and the loop ends with room 0.
        uint32_t room = control != nullptr ? mp->msg_controllen : 0;
        char* dst = ubytes(uptr(mp->msg_control));
        uint32_t advance = 0;
        mbuf* m = control;
        for (; m != nullptr && room > 0; m = m->m_next) {
            uint32_t tocopy = static_cast<uint32_t>(m->m_len);
            if (room < tocopy) {
                mp->msg_flags |= MSG_CTRUNC;
                tocopy = room;
            }
            if ((error = copy_to_user(m->m_data, dst + advance, tocopy)) != 0) goto out;
            // After a whole copy the receiver knows this message, so untold moves past it. After a
            // cut one, untold stays on it and told counts the descriptors whose four bytes fully
            // fit behind the header.
            if (tocopy == static_cast<uint32_t>(m->m_len)) {
                untold = m->m_next;
            } else {
                untold = m;
                told = tocopy > CMSG_LEN(0) ? (tocopy - CMSG_LEN(0)) / sizeof(int32_t) : 0;
            }
            // The next message must start at an aligned offset, so padding is added between
            // messages and left out after the last one.
            uint32_t step = m->m_next != nullptr ? CMSG_ALIGN(tocopy) : tocopy;
            // Alignment can carry the step past the end of the buffer; the advance is then limited
            // to the room left, keeping msg_controllen within the size the user gave.
            if (step >= room) {
                advance += room;
                room = 0;
            } else {
                advance += step;
                room -= step;
            }
        }
        if (m != nullptr) mp->msg_flags |= MSG_CTRUNC;   // messages left out entirely
        mp->msg_controllen = advance;
    }
out:
    // This has to come before control is freed, because the descriptor numbers are read from those
    // mbufs. On an early error untold still covers the messages not yet copied.
    if (untold != nullptr) close_untold_rights(p, untold, told);
    m_freem(from);
    m_freem(control);
    return error;
}

int sockaddr_copyout(const mbuf* nam, void* uaddr, uint32_t* len) {
    if (static_cast<int32_t>(*len) < 0) return EINVAL;
    // On entry *len is the user's buffer size and on success the number of bytes copied. A 16-byte
    // address into an 8-byte buffer copies and reports 8; on failure *len is unchanged.
    uint32_t n = *len;
    if (n > static_cast<uint32_t>(nam->m_len)) n = static_cast<uint32_t>(nam->m_len);
    int error = copy_to_user(nam->m_data, uaddr, n);
    if (error == 0) *len = n;
    return error;
}

int setsockopt_socket(socket* so, int level, int name, const void* val, uint32_t valsize) {
    assert_may_sleep();
    // The value goes into one mbuf without external storage, so MLEN is the limit. The unsigned
    // comparison also refuses negative sizes.
    if (valsize > static_cast<uint32_t>(MLEN)) return EINVAL;
    mbuf* m = nullptr;
    // With no value sosetopt receives a null mbuf, and its option cases answer that with EINVAL.
    if (val != nullptr) {
        m = m_get(M_WAIT, MT_SOOPTS);
        int error = copy_from_user(val, m->m_data, valsize);
        if (error != 0) {
            m_free(m);
            return error;
        }
        m->m_len = static_cast<int32_t>(valsize);
    }
    // sosetopt takes over the mbuf in success and failure, so nothing is freed here.
    return sosetopt(so, level, name, m);
}

int getsockopt_socket(socket* so, int level, int name, void* val, void* avalsize) {
    assert_may_sleep();
    uint32_t valsize = 0;
    // The length word is read only when there is a value buffer. Otherwise valsize stays 0 and the
    // option is fetched without being copied out.
    if (val != nullptr) {
        int error = copy_from_user(avalsize, &valsize, sizeof valsize);
        if (error != 0) return error;
        if (static_cast<int32_t>(valsize) < 0) return EINVAL;
    }
    mbuf* m = nullptr;
    int error = sogetopt(so, level, name, &m);
    if (error == 0 && val != nullptr && valsize != 0 && m != nullptr) {
        uint32_t done = 0;
        // The chain is freed as it is copied, until the data or the user's space runs out. What is
        // left of it is freed after the loop, and done tells the user how many bytes arrived.
        while (m != nullptr && error == 0 && valsize > 0) {
            uint32_t n = valsize < static_cast<uint32_t>(m->m_len) ? valsize : static_cast<uint32_t>(m->m_len);
            error = copy_to_user(m->m_data, ubytes(val) + done, n);
            done += n;
            valsize -= n;
            m = m_free(m);
        }
        if (error == 0) error = copy_to_user(&done, avalsize, sizeof done);
    }
    m_freem(m);
    return error;
}

int getname_socket(socket* so, int req, void* asa, void* alen) {
    assert_may_sleep();
    uint32_t len;
    int error = copy_from_user(alen, &len, sizeof len);
    if (error != 0) return error;
    if (static_cast<int32_t>(len) < 0) return EINVAL;
    // A peer address exists only while connected; the socket's own address can be asked for in any
    // state.
    if (req == PRU_PEERADDR && !(so->so_state & SS_ISCONNECTED))
        return ENOTCONN;
    mbuf* m = m_getclr(M_WAIT, MT_SONAME);
    {
        // The protocol fills in the mbuf at its own level, and the scope ends before the copies to
        // user memory.
        spl_guard s(IPL_SOFTNET);
        error = so->so_proto->pr_usrreq(so, req, nullptr, m, nullptr, nullptr);
    }
    if (error == 0) error = sockaddr_copyout(m, asa, &len);
    if (error == 0) error = copy_to_user(&len, alen, sizeof len);
    m_freem(m);
    return error;
}

int connect_socket(socket* so, const void* name, uint32_t namelen) {
    assert_may_sleep();
    // A second connect on a non-blocking socket is answered before the address is copied in or the
    // first attempt is disturbed.
    if ((so->so_state & SS_NBIO) && (so->so_state & SS_ISCONNECTING)) return EALREADY;
    mbuf* nam = nullptr;
    int error = sockargs(&nam, name, namelen, MT_SONAME);
    if (error != 0) return error;
    error = soconnect(so, nam);
    if (error == 0) {
        // The attempt continues in the background with SS_ISCONNECTING left set, which is why this
        // path returns before the flag is cleared below. soisconnected finishes it later.
        if ((so->so_state & SS_NBIO) && (so->so_state & SS_ISCONNECTING)) {
            m_freem(nam);
            return EINPROGRESS;
        }
        spl_guard s(IPL_SOFTNET);
        // The priority level is held between the test and the sleep so that a completion cannot
        // slip in unseen. so_timeo is shared, so both conditions are tested again after each
        // wakeup.
        while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
            error = timed_sleep(&so->so_timeo, PSOCK | PCATCH, "netcon", 0, nullptr);
            if (error != 0) break;
        }
        if (error == 0) {
            // The connection's failure reason is taken from so_error and cleared, so that it is
            // not reported a second time by a later call.
            error = so->so_error;
            so->so_error = 0;
        }
    }
    so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTING);
    m_freem(nam);
    // Restarting would issue a new connect for an attempt the protocol may still be carrying on,
    // so the caller sees a plain interruption.
    if (error == ERESTART) error = EINTR;
    return error;
}

int accept_wait(socket* head) {
    assert_may_sleep();
    // The caller keeps this level after the return, so a connection found here is still queued
    // until the caller sleeps or lowers it.
    spl_assert(IPL_SOFTNET);
    if (!(head->so_proto->pr_flags & PR_LISTEN)) return EOPNOTSUPP;
    if (!(head->so_options & SO_ACCEPTCONN)) return EINVAL;
    if ((head->so_state & SS_NBIO) && head->so_qlen == 0) return EWOULDBLOCK;
    while (head->so_qlen == 0 && head->so_error == 0) {
        // A listener that can receive no more will get no further connections. The error is placed
        // in so_error so that it leaves through the common path below.
        if (head->so_state & SS_CANTRCVMORE) {
            head->so_error = ECONNABORTED;
            break;
        }
        int error = timed_sleep(&head->so_timeo, PSOCK | PCATCH, "netcon", 0, nullptr);
        if (error != 0) return error;
    }
    // A pending error is delivered before queued connections and is cleared, so the next accept
    // can still take them.
    if (head->so_error != 0) {
        int error = head->so_error;
        head->so_error = 0;
        return error;
    }
    return 0;
}

int socket_ioctl(socket* so, uint32_t cmd, void* data, proc* p) {
    int* ip = static_cast<int*>(data);
    switch (cmd) {
    case FIONBIO:
        if (*ip)
            so->so_state |= SS_NBIO;
        else
            so->so_state &= static_cast<uint16_t>(~SS_NBIO);
        return 0;
    case FIOASYNC:
        // sowakeup tests the flag on the buffer it is given, so both buffers must agree for input
        // and output to raise SIGIO.
        if (*ip) {
            so->so_rcv.sb_flags |= SB_ASYNC;
            so->so_snd.sb_flags |= SB_ASYNC;
        } else {
            so->so_rcv.sb_flags &= static_cast<uint16_t>(~SB_ASYNC);
            so->so_snd.sb_flags &= static_cast<uint16_t>(~SB_ASYNC);
        }
        return 0;
    case FIONREAD: *ip = static_cast<int>(so->so_rcv.sb_cc); return 0;
    case SIOCSPGRP: {
        // The owner receives SIGIO and SIGURG: it must be one the caller may signal.
        int e = sigio_owner_accept(p, *ip, &so->so_sigio);
        // A refused owner leaves so_pgid as it was; the new one is recorded only after the check
        // has accepted it.
        if (e != 0) return e;
        so->so_pgid = *ip;
        return 0;
    }
    case SIOCGPGRP: *ip = so->so_pgid; return 0;
    case SIOCATMARK: *ip = (so->so_state & SS_RCVATMARK) != 0; return 0;
    }
    // The second-lowest byte of the command names its group. A command ending in 0x6910 has group
    // 0x69, which is 'i', and goes to the interface code; groups other than 'i' and 'r' go to the
    // protocol.
    const uint32_t group = (cmd >> 8) & 0xff;
    if (group == 'i') return ifioctl(so, cmd, data, p);
    if (group == 'r') return rtioctl(cmd, data, p);
    spl_guard s(IPL_SOFTNET);
    // The command number and its data pointer travel in the mbuf and name arguments, so the
    // protocol must cast them back for PRU_CONTROL.
    return so->so_proto->pr_usrreq(so, PRU_CONTROL, reinterpret_cast<mbuf*>(uintptr_t(cmd)),
                                   static_cast<mbuf*>(data), nullptr, p);
}

int socket_poll(socket* so, int events, proc* p) {
    spl_guard s(IPL_SOFTNET);
    int revents = 0;
    // End of input, a queued connection and a pending error count as readable, because a read or
    // accept would then return at once instead of blocking.
    const bool readable = so->so_rcv.sb_cc >= static_cast<uint32_t>(so->so_rcv.sb_lowat) ||
                          (so->so_state & SS_CANTRCVMORE) || so->so_qlen != 0 || so->so_error != 0;
    // Free space makes a socket writable only if it is connected or its protocol needs no
    // connection. A closed send side or an error also counts, since a write would fail without
    // waiting.
    const bool writable =
        (sbspace(&so->so_snd) >= so->so_snd.sb_lowat &&
         ((so->so_state & SS_ISCONNECTED) || !(so->so_proto->pr_flags & PR_CONNREQUIRED))) ||
        (so->so_state & SS_CANTSENDMORE) || so->so_error != 0;
    const bool priority = so->so_oobmark != 0 || (so->so_state & SS_RCVATMARK);
    if (readable) revents |= events & (POLLIN | POLLRDNORM);
    if (writable) revents |= events & POLLOUT;
    if (priority) revents |= events & (POLLPRI | POLLRDBAND);
    // Interest is recorded only if no requested event is ready. Holding the priority level from
    // the tests to the recording keeps a wakeup from falling between them. Priority events share
    // the receive record, the one sohasoutofband wakes.
    if (revents == 0) {
        if (events & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) {
            select_record(p, &so->so_rcv.sb_sel);
            so->so_rcv.sb_flags |= SB_SEL;
        }
        if (events & POLLOUT) {
            select_record(p, &so->so_snd.sb_sel);
            so->so_snd.sb_flags |= SB_SEL;
        }
    }
    return revents;
}

int socketpair_sockets(int family, int type, int protocol, socket** a, socket** b) {
    assert_may_sleep();
    socket* so1 = nullptr;
    socket* so2 = nullptr;
    int error = socreate(family, &so1, type, protocol);
    if (error != 0) return error;
    // Each undo object closes its socket on an early return until keep() is called, so a failure
    // of the second creation or of a connect leaves neither socket behind.
    undo close1([&] { (void)soclose(so1); });
    if ((error = socreate(family, &so2, type, protocol)) != 0) return error;
    undo close2([&] { (void)soclose(so2); });
    if ((error = soconnect2(so1, so2)) != 0) return error;
    // Connecting datagram sockets sets the peer in one direction, so the pair needs a second call
    // the other way round. Stream sockets are joined by the first.
    if (type == SOCK_DGRAM && (error = soconnect2(so2, so1)) != 0) return error;
    close2.keep();
    close1.keep();
    *a = so1;
    *b = so2;
    return 0;
}

int pipe_sockets(socket** rso, socket** wso) {
    assert_may_sleep();
    socket* r = nullptr;
    socket* w = nullptr;
    int error = socreate(AF_LOCAL, &r, SOCK_STREAM, 0);
    if (error != 0) return error;
    undo close_r([&] { (void)soclose(r); });
    if ((error = socreate(AF_LOCAL, &w, SOCK_STREAM, 0)) != 0) return error;
    undo close_w([&] { (void)soclose(w); });
    // unp_connect2 is called directly, without the level that soconnect2 would raise. Being
    // declared last, the guard is released before the undo objects run soclose on a failure.
    spl_guard s(IPL_SOFTNET);
    // The write end is connected to the read end, the direction in which the data flows.
    if ((error = unp_connect2(w, r)) != 0) return error;
    close_w.keep();
    close_r.keep();
    *rso = r;
    *wso = w;
    return 0;
}

// ---- The descriptor halves: socket descriptors and the system calls.

int getsock(filedesc* fdp, int fd, file** fpp) {
    file* fp = fd_getfile(fdp, fd);
    if (fp == nullptr) return EBADF;
    if (fp->f_type != DTYPE_SOCKET) return ENOTSOCK;
    // On success the file comes with a use taken, which the caller must give back with file_unuse.
    // On failure there is none to release.
    file_use(fp);
    *fpp = fp;
    return 0;
}

namespace {
socket* fsock(const file* fp) { return static_cast<socket*>(fp->f_data); }

// A new larval socket file on the lowest free descriptor, with a use taken.
int socket_file_alloc(proc* p, int32_t mode, file** fpp, int* fdp) {
    int error = file_alloc(p, fpp, fdp);
    if (error != 0) return error;
    (*fpp)->f_flag = mode;
    (*fpp)->f_type = DTYPE_SOCKET;
    (*fpp)->f_ops = &socketops;
    return 0;
}

// Undoes socket_file_alloc of a file that never held a socket.
void socket_file_undo(proc* p, file* fp, int fd) {
    // The creator's use goes first, then the descriptor slot and finally the file, so the slot
    // does not refer to freed memory.
    file_unuse(fp, p);
    fd_slot_free(p->p_fd, fd);
    file_free(fp);
}

// Makes a completed socket file usable and releases the creator's use.
void socket_file_done(proc* p, file* fp, socket* so) {
    // The socket is attached before the larval mark is cleared, so a lookup that accepts the file
    // finds f_data set.
    fp->f_data = so;
    fp->f_iflags &= ~FIF_LARVAL;
    file_unuse(fp, p);
}

// Two new socket files for two sockets, or nothing (the sockets are then closed).
int socket_files_pair(proc* p, socket* so1, int32_t mode1, socket* so2, int32_t mode2,
                      int32_t fds[2]) {
    file* fp1;
    file* fp2;
    int fd1, fd2;
    int error = socket_file_alloc(p, mode1, &fp1, &fd1);
    if (error == 0 && (error = socket_file_alloc(p, mode2, &fp2, &fd2)) != 0)
        socket_file_undo(p, fp1, fd1);
    // Whichever allocation failed, no file is left by now: a failed second one has already undone
    // the first. Both sockets are closed here, so callers must not close them again.
    if (error != 0) {
        (void)soclose(so2);
        (void)soclose(so1);
        return error;
    }
    // Neither file becomes usable until both exist, so another thread cannot pick up half of a
    // pair that is then withdrawn.
    socket_file_done(p, fp1, so1);
    socket_file_done(p, fp2, so2);
    fds[0] = fd1;
    fds[1] = fd2;
    return 0;
}

// The send and receive workers over a descriptor.
int sendit(proc* p, int s, msghdr* mp, iovec* iov, int flags, int32_t* retsize) {
    file* fp;
    int error = getsock(p->p_fd, s, &fp);
    if (error != 0) return error;
    // The use taken by getsock keeps the file in place while the send sleeps, even if the
    // descriptor is closed meanwhile.
    error = sendit_socket(p, fsock(fp), mp, iov, flags, retsize);
    file_unuse(fp, p);
    return error;
}

int recvit(proc* p, int s, msghdr* mp, iovec* iov, void* namelenp, int32_t* retsize) {
    file* fp;
    int error = getsock(p->p_fd, s, &fp);
    if (error != 0) return error;
    error = recvit_socket(p, fsock(fp), mp, iov, namelenp, retsize);
    file_unuse(fp, p);
    return error;
}

// A user's message header and its iovecs (see msg_iovecs_copyin).
int msg_copyin(uint32_t umsg, msghdr* msg, iovec (&small)[UIO_SMALLIOV], iovec** iovp) {
    int error = copy_from_user(uptr(umsg), msg, sizeof *msg);
    if (error != 0) return error;
    // After an error from either step there is no iovec array to release; after success the caller
    // owes a msg_iovecs_free.
    return msg_iovecs_copyin(msg, small, iovp);
}

// Runs f(socket) with a use of descriptor s held.
template <class F>
int with_socket(proc* p, int s, F f) {
    file* fp;
    int error = getsock(p->p_fd, s, &fp);
    if (error != 0) return error;
    // f may sleep or fail; its result is returned once the use has been dropped.
    error = f(fsock(fp));
    file_unuse(fp, p);
    return error;
}
}  // namespace

int sys_socket(proc* p, const sys_socket_args* uap, int32_t* retval) {
    assert_may_sleep();
    file* fp;
    int fd;
    // The descriptor is reserved before the socket is made, so a full table is found out before
    // any protocol work. If socreate then fails, only the empty file has to be undone.
    int error = socket_file_alloc(p, FREAD | FWRITE, &fp, &fd);
    if (error != 0) return error;
    socket* so;
    if ((error = socreate(uap->domain, &so, uap->type, uap->protocol)) != 0) {
        socket_file_undo(p, fp, fd);
        return error;
    }
    socket_file_done(p, fp, so);
    *retval = fd;
    return 0;
}

int sys_bind(proc* p, const sys_sockaddr_args* uap, int32_t*) {
    return with_socket(p, uap->s, [&](socket* so) {
        mbuf* nam;
        int error = sockargs(&nam, uptr(uap->name), uap->namelen, MT_SONAME);
        if (error != 0) return error;
        error = sobind(so, nam);
        // The address mbuf is still ours after the protocol has seen it, whether or not the bind
        // succeeded.
        m_freem(nam);
        return error;
    });
}

int sys_listen(proc* p, const sys_listen_args* uap, int32_t*) {
    return with_socket(p, uap->s, [&](socket* so) { return solisten(so, uap->backlog); });
}

int sys_connect(proc* p, const sys_sockaddr_args* uap, int32_t*) {
    return with_socket(p, uap->s, [&](socket* so) {
        return connect_socket(so, uptr(uap->name), uap->namelen);
    });
}

// The listening file keeps its use while accept waits: a close by another thread then
// waits for the accept to end instead of freeing the socket under it.
int sys_accept(proc* p, const sys_getname_args* uap, int32_t* retval) {
    assert_may_sleep();
    uint32_t namelen = 0;
    // With a null name the length word is not read, and no address is copied out later.
    if (uap->name != 0) {
        int error = copy_from_user(uptr(uap->alen), &namelen, sizeof namelen);
        if (error != 0) return error;
        if (static_cast<int32_t>(namelen) < 0) return EINVAL;
        // The name buffer must take an address before a connection is taken off the queue,
        // or a bad buffer would lose the connection: its first 16 bytes are read and written
        // back unchanged.
        uint8_t probe[16];
        if (copy_from_user(uptr(uap->name), probe, sizeof probe) != 0 ||
            copy_to_user(probe, uptr(uap->name), sizeof probe) != 0)
            return EFAULT;
    }
    file* fp;
    int error = getsock(p->p_fd, uap->s, &fp);
    if (error != 0) return error;
    socket* head = fsock(fp);
    // Raised before the first look at the queue and kept until the connection has been accepted,
    // so that protocol input cannot change the queue between steps.
    spl_guard s(IPL_SOFTNET);
    file* nfp = nullptr;
    int nfd = -1;
    // Waiting comes first, then the descriptor, then a second look at the queue. If the connection
    // has gone meanwhile, the file is given back and the wait starts again.
    for (;;) {
        if ((error = accept_wait(head)) != 0) break;
        if ((error = socket_file_alloc(p, FREAD | FWRITE, &nfp, &nfd)) != 0) break;
        // The allocation may have slept: another accept may have taken the connection.
        if (head->so_q.sq_first != nullptr) break;
        socket_file_undo(p, nfp, nfd);
        nfp = nullptr;
    }
    if (error != 0) {
        // The level is lowered by hand because file_unuse should run after the protocol work, not
        // under the guard that would otherwise last until return.
        s.restore();
        file_unuse(fp, p);
        return error;
    }
    // Nothing has slept since the queue was last tested, so this entry is present; a failed
    // removal would mean the queue links are damaged.
    socket* so = head->so_q.sq_first;
    if (soqremque(so, 1) == 0) panic("accept");
    // Attached early so that the failure path below can close the socket through its file. The
    // file stays larval until the address has been delivered.
    nfp->f_data = so;
    mbuf* nam = m_get(M_WAIT, MT_SONAME);
    error = soaccept(so, nam);
    if (error == 0 && uap->name != 0) {
        // A shorter user buffer gets a shortened address: with namelen 8 and a 16-byte address, 8
        // bytes are copied and 8 is reported.
        if (namelen > static_cast<uint32_t>(nam->m_len)) namelen = static_cast<uint32_t>(nam->m_len);
        error = copy_to_user(nam->m_data, uptr(uap->name), namelen);
        if (error == 0) error = copy_to_user(&namelen, uptr(uap->alen), sizeof namelen);
    }
    m_freem(nam);
    s.restore();
    if (error != 0) {
        // The connection goes with the file: closing it closes the socket.
        fd_slot_free(p->p_fd, nfd);
        (void)closef(nfp, p);
    } else {
        // From here the descriptor is usable by other threads. The creator's use is dropped last.
        nfp->f_iflags &= ~FIF_LARVAL;
        file_unuse(nfp, p);
        *retval = nfd;
    }
    file_unuse(fp, p);
    return error;
}

int sys_socketpair(proc* p, const sys_socketpair_args* uap, int32_t*) {
    assert_may_sleep();
    socket* so1;
    socket* so2;
    int error = socketpair_sockets(uap->domain, uap->type, uap->protocol, &so1, &so2);
    if (error != 0) return error;
    int32_t fds[2];
    // On failure both sockets have been closed already, so the error is simply returned.
    if ((error = socket_files_pair(p, so1, FREAD | FWRITE, so2, FREAD | FWRITE, fds)) != 0)
        return error;
    // A fault here leaves both descriptors open.
    return copy_to_user(fds, uptr(uap->rsv), sizeof fds);
}

int sys_pipe(proc* p, const void*, int32_t* retval) {
    assert_may_sleep();
    socket* rso;
    socket* wso;
    int error = pipe_sockets(&rso, &wso);
    if (error != 0) return error;
    int32_t fds[2];
    // The first descriptor gets the read end with FREAD and the second the write end with FWRITE.
    // Both numbers go back through retval, so no user memory is written.
    if ((error = socket_files_pair(p, rso, FREAD, wso, FWRITE, fds)) != 0) return error;
    retval[0] = fds[0];
    retval[1] = fds[1];
    return 0;
}

int sys_sendto(proc* p, const sys_sendto_args* uap, int32_t* retval) {
    // A single buffer is presented as a one-element message so that sendto shares the sendmsg
    // path. The header's own vector address stays 0 because the kernel iovec is passed separately.
    iovec iov{uptr(uap->buf), uap->len};
    msghdr msg{uap->to, uap->tolen, 0, 1, 0, 0, 0};
    return sendit(p, uap->s, &msg, &iov, uap->flags, retval);
}

int sys_sendmsg(proc* p, const sys_msg_args* uap, int32_t* retval) {
    msghdr msg;
    iovec small[UIO_SMALLIOV];
    iovec* iov;
    int error = msg_copyin(uap->msg, &msg, small, &iov);
    if (error != 0) return error;
    // Flags for sending come from the system call argument; whatever the user left in the header
    // is discarded.
    msg.msg_flags = 0;
    error = sendit(p, uap->s, &msg, iov, uap->flags, retval);
    // Runs after success and failure alike, since the array may have been allocated.
    msg_iovecs_free(iov, small, msg.msg_iovlen);
    return error;
}

int sys_recvfrom(proc* p, const sys_recvfrom_args* uap, int32_t* retval) {
    uint32_t namelen = 0;
    // The length is read only if its address was given; otherwise the name capacity is 0. The same
    // address is passed on below so that recvit_socket can store the resulting length there.
    if (uap->fromlenaddr != 0) {
        int error = copy_from_user(uptr(uap->fromlenaddr), &namelen, sizeof namelen);
        if (error != 0) return error;
    }
    iovec iov{uptr(uap->buf), uap->len};
    msghdr msg{uap->from, namelen, 0, 1, 0, 0, uap->flags};
    return recvit(p, uap->s, &msg, &iov, uap->fromlenaddr != 0 ? uptr(uap->fromlenaddr) : nullptr,
                  retval);
}

int sys_recvmsg(proc* p, const sys_msg_args* uap, int32_t* retval) {
    msghdr msg;
    iovec small[UIO_SMALLIOV];
    iovec* iov;
    int error = msg_copyin(uap->msg, &msg, small, &iov);
    if (error != 0) return error;
    // msg_flags serves both ways: it takes the request flags in, and the receive routine and the
    // control copy leave the result flags in it.
    msg.msg_flags = uap->flags;
    error = recvit(p, uap->s, &msg, iov, nullptr, retval);
    // The header goes back with the name and control lengths and the result flags.
    if (error == 0) error = copy_to_user(&msg, uptr(uap->msg), sizeof msg);
    // The vector is freed after the header has been copied back, also when that copy fails.
    msg_iovecs_free(iov, small, msg.msg_iovlen);
    return error;
}

int sys_shutdown(proc* p, const sys_shutdown_args* uap, int32_t*) {
    return with_socket(p, uap->s, [&](socket* so) { return soshutdown(so, uap->how); });
}

int sys_setsockopt(proc* p, const sys_sockopt_args* uap, int32_t*) {
    return with_socket(p, uap->s, [&](socket* so) {
        // A zero user address becomes a null pointer, which setsockopt_socket takes to mean that
        // no value was given.
        return setsockopt_socket(so, uap->level, uap->name, uap->val != 0 ? uptr(uap->val) : nullptr,
                                 uap->valsize);
    });
}

int sys_getsockopt(proc* p, const sys_sockopt_args* uap, int32_t*) {
    return with_socket(p, uap->s, [&](socket* so) {
        // In this call the valsize field is the user address of the length word, not the length
        // itself, because the length is both read and written back.
        return getsockopt_socket(so, uap->level, uap->name, uap->val != 0 ? uptr(uap->val) : nullptr,
                                 uptr(uap->valsize));
    });
}

int sys_getsockname(proc* p, const sys_getname_args* uap, int32_t*) {
    return with_socket(p, uap->s, [&](socket* so) {
        // Differs from sys_getpeername only in the request code, which also decides whether
        // getname_socket insists on a connection.
        return getname_socket(so, PRU_SOCKADDR, uptr(uap->name), uptr(uap->alen));
    });
}

int sys_getpeername(proc* p, const sys_getname_args* uap, int32_t*) {
    return with_socket(p, uap->s, [&](socket* so) {
        return getname_socket(so, PRU_PEERADDR, uptr(uap->name), uptr(uap->alen));
    });
}
