// The generic data path of every socket: sosend turns user data (or a prepared chain) into
// mbuf chains sized to the protocol and hands them over with PRU_SEND; soreceive takes
// records out of the receive buffer, hands out addresses and control messages, copies data
// to the user and tells the protocol that room was made.
//
// Rules:
// - Both hold their buffer's lock (SB_LOCK) for the whole call, across copies and waits.
// - State checks, buffer changes and protocol calls are made at IPL_SOFTNET; user copies are
//   made below it, so that protocol input can append while a reader copies.
// - Process context only: both may sleep ("netio", "netlck").
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "net/socketvar.h"
#include "net/uipc_loan.h"

namespace {
inline long lmin(long a, long b) { return a < b ? a : b; }
}  // namespace

// The address stays the caller's; the chain and the control chain are consumed on every path.
int sosend(socket* so, mbuf* addr, uio* uio, mbuf* top, mbuf* control, int flags) {
    assert_may_sleep();
    proc* p = curproc;
    mbuf** mp;
    long space, len, resid;
    int error = 0;
    uint32_t s;
    (void)sodopendfree(so);
    const bool atomic = (so->so_proto->pr_flags & PR_ATOMIC) || top != nullptr;
    resid = uio != nullptr ? static_cast<int32_t>(uio->uio_resid) : top->m_pkthdr.len;
    // A negative count from a prepared chain, or a count beyond 2^31 from the caller.
    if (resid < 0) {
        error = EINVAL;
        goto out;
    }
    {
        const bool dontroute = (flags & MSG_DONTROUTE) && !(so->so_options & SO_DONTROUTE) &&
                               (so->so_proto->pr_flags & PR_ATOMIC);
        if (p != nullptr && p->p_stats != nullptr) ++p->p_stats->p_ru.ru_msgsnd;
        long clen = control != nullptr ? control->m_len : 0;
    restart:
        if ((error = sblock(&so->so_snd, flags)) != 0) goto out;
        do {
            s = spl_raise(IPL_SOFTNET);
            if (so->so_state & SS_CANTSENDMORE) {
                error = EPIPE;
                goto snderr;
            }
            if (so->so_error != 0) {
                error = so->so_error;
                so->so_error = 0;
                goto snderr;
            }
            if (!(so->so_state & SS_ISCONNECTED)) {
                if (so->so_proto->pr_flags & PR_CONNREQUIRED) {
                    // Control data alone may go out on a connection still being made, never
                    // on a socket that is not connecting: the protocol would have no peer
                    // (TCP no header template, a local stream no receiver).
                    if (!(resid == 0 && clen != 0 && (so->so_state & SS_ISCONNECTING))) {
                        error = ENOTCONN;
                        goto snderr;
                    }
                } else if (addr == nullptr) {
                    error = EDESTADDRREQ;
                    goto snderr;
                }
            }
            space = sbspace(&so->so_snd);
            if (flags & MSG_OOB) space += 1024;
            if ((atomic && resid > static_cast<long>(so->so_snd.sb_hiwat)) ||
                clen > static_cast<long>(so->so_snd.sb_hiwat)) {
                error = EMSGSIZE;
                goto snderr;
            }
            if (space < resid + clen && uio != nullptr &&
                (atomic || space < so->so_snd.sb_lowat || space < clen)) {
                if (so->so_state & SS_NBIO) {
                    error = EWOULDBLOCK;
                    goto snderr;
                }
                sbunlock(&so->so_snd);
                error = sbwait(&so->so_snd);
                spl_restore(s);
                if (error != 0) goto out;
                goto restart;
            }
            spl_restore(s);
            space -= clen;
            do {
                mp = &top;
                if (uio == nullptr) {
                    // The prepared chain is the packet.
                    resid = 0;
                    if (flags & MSG_EOR) top->m_flags |= M_EOR;
                } else {
                    // One protocol call takes all that fits in the free space: a datagram
                    // whole, a stream as far as the space goes. A stream cut into a call per
                    // mbuf would let the protocol send the short rest of each cluster as a
                    // segment of its own whenever the peer acknowledges faster than the
                    // writer copies (an emulator's network does), which nearly doubles the
                    // segments for the same bytes.
                    do {
                        mbuf* m;
                        long mlen;
                        if (top == nullptr) {
                            m = m_gethdr(M_WAIT, MT_DATA);
                            mlen = MHLEN;
                            m->m_pkthdr.len = 0;
                            m->m_pkthdr.rcvif = nullptr;
                        } else {
                            m = m_get(M_WAIT, MT_DATA);
                            mlen = MLEN;
                        }
                        len = 0;
                        if (sosend_loan_enable && uio->uio_iov->iov_len >= SOCK_LOAN_THRESH &&
                            space >= static_cast<long>(SOCK_LOAN_THRESH))
                            len = sosend_loan(so, uio, m, space);
                        if (len != 0) {
                            // The user's pages are lent: nothing to copy.
                        } else if (resid >= MINCLSIZE && space >= MCLBYTES) {
                            MCLGET(m, M_WAIT);
                        }
                        if (len != 0) {
                        } else if (m->m_flags & M_EXT) {
                            if (atomic && top == nullptr) {
                                // Header room in the first cluster of a message.
                                len = lmin(MCLBYTES - max_hdr, resid);
                                m->m_data += max_hdr;
                            } else {
                                len = lmin(MCLBYTES, resid);
                            }
                        } else {
                            len = lmin(lmin(mlen, resid), space);
                            if (atomic && top == nullptr && len < mlen) MH_ALIGN(m, static_cast<int>(len));
                        }
                        space -= len;
                        if (!(m->m_flags & M_EXT) || m->m_ext.ext_free != soloanfree)
                            error = uio_move(m->m_data, static_cast<size_t>(len), uio);
                        resid = static_cast<int32_t>(uio->uio_resid);
                        m->m_len = static_cast<int32_t>(len);
                        *mp = m;
                        top->m_pkthdr.len += static_cast<int32_t>(len);
                        if (error != 0) goto release;
                        mp = &m->m_next;
                        if (resid <= 0) {
                            if (flags & MSG_EOR) top->m_flags |= M_EOR;
                            break;
                        }
                    } while (space > 0);
                }
                s = spl_raise(IPL_SOFTNET);
                if (so->so_state & SS_CANTSENDMORE) {
                    error = EPIPE;
                    goto snderr;
                }
                if (dontroute) so->so_options |= SO_DONTROUTE;
                if (resid > 0) so->so_state |= SS_MORETOCOME;
                error = so->so_proto->pr_usrreq(so, (flags & MSG_OOB) ? PRU_SENDOOB : PRU_SEND,
                                                top, addr, control, p);
                if (dontroute) so->so_options &= static_cast<uint16_t>(~SO_DONTROUTE);
                if (resid > 0) so->so_state &= static_cast<uint16_t>(~SS_MORETOCOME);
                spl_restore(s);
                // The chain and the control chain belong to the protocol now.
                clen = 0;
                control = nullptr;
                top = nullptr;
                if (error != 0) goto release;
            } while (resid != 0 && space > 0);
        } while (resid != 0);
        goto release;
    snderr:
        spl_restore(s);
    }
release:
    sbunlock(&so->so_snd);
out:
    m_freem(top);
    m_freem(control);
    return error;
}

namespace {
// Takes the buffer's first mbuf m out of it (its record continues with m's next).
void take_first(sockbuf* sb, mbuf* m) {
    sbfree(sb, m);
    sb->sb_mb = m->m_next;
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;
}

void dispose_control(socket* so, mbuf* m) {
    // Rights passed in a control message nobody takes are released now, not left to the
    // collector (which finds only sockets).
    domain* dom = so->so_proto->pr_domain;
    if (dom->dom_dispose == nullptr || m->m_len < static_cast<int>(sizeof(cmsghdr)) ||
        mtod<cmsghdr>(m)->cmsg_type != SCM_RIGHTS)
        return;
    mbuf* next = m->m_next;
    mbuf* nextpkt = m->m_nextpkt;
    m->m_next = m->m_nextpkt = nullptr;
    dom->dom_dispose(m);
    m->m_next = next;
    m->m_nextpkt = nextpkt;
}
// A control mbuf whose contents the domain turns into descriptors at receive.
bool carries_rights(const protosw* pr, const mbuf* m) {
    return pr->pr_domain->dom_externalize != nullptr && m->m_len >= static_cast<int>(sizeof(cmsghdr)) &&
           mtod<const cmsghdr>(m)->cmsg_type == SCM_RIGHTS;
}
}  // namespace

int soreceive(socket* so, mbuf** paddr, uio* uio, mbuf** mp0, mbuf** controlp, int* flagsp) {
    assert_may_sleep();
    protosw* pr = so->so_proto;
    mbuf** mp = mp0;
    mbuf* m;
    mbuf* nextrecord;
    int error = 0;
    uint32_t s;
    bool removed = false;                  // a part of the record left the buffer
    int type = 0;                          // of the first data mbuf
    if (paddr != nullptr) *paddr = nullptr;
    if (controlp != nullptr) *controlp = nullptr;
    int flags = flagsp != nullptr ? (*flagsp & ~MSG_EOR) : 0;
    if (!(flags & MSG_DONTWAIT)) (void)sodopendfree(so);
    uint32_t orig_resid = uio->uio_resid;

    if (flags & MSG_OOB) {
        m = m_get(M_WAIT, MT_DATA);
        s = spl_raise(IPL_SOFTNET);
        error = pr->pr_usrreq(so, PRU_RCVOOB, m, reinterpret_cast<mbuf*>(long(flags & MSG_PEEK)),
                              nullptr, nullptr);
        spl_restore(s);
        if (error == 0) {
            do {
                error = uio_move(m->m_data, static_cast<size_t>(lmin(uio->uio_resid, m->m_len)), uio);
                m = m_free(m);
            } while (uio->uio_resid != 0 && error == 0 && m != nullptr);
        }
        m_freem(m);
        return error;
    }
    if (mp != nullptr) *mp = nullptr;

restart:
    if ((error = sblock(&so->so_rcv, flags)) != 0) return error;
    s = spl_raise(IPL_SOFTNET);
    m = so->so_rcv.sb_mb;
    if (m == nullptr ||
        (!(flags & MSG_DONTWAIT) && so->so_rcv.sb_cc < uio->uio_resid &&
         (so->so_rcv.sb_cc < static_cast<uint32_t>(so->so_rcv.sb_lowat) ||
          ((flags & MSG_WAITALL) && uio->uio_resid <= so->so_rcv.sb_hiwat)) &&
         m->m_nextpkt == nullptr && !(pr->pr_flags & PR_ATOMIC))) {
        if (so->so_error != 0) {
            if (m != nullptr) goto dontblock;
            error = so->so_error;
            if (!(flags & MSG_PEEK)) so->so_error = 0;
            goto release;
        }
        if (so->so_state & SS_CANTRCVMORE) {
            if (m != nullptr) goto dontblock;
            goto release;
        }
        for (; m != nullptr; m = m->m_next) {
            if (m->m_type == MT_OOBDATA || (m->m_flags & M_EOR)) {
                m = so->so_rcv.sb_mb;
                goto dontblock;
            }
        }
        if (!(so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) &&
            (pr->pr_flags & PR_CONNREQUIRED)) {
            error = ENOTCONN;
            goto release;
        }
        if (uio->uio_resid == 0) goto release;
        if ((so->so_state & SS_NBIO) || (flags & MSG_DONTWAIT)) {
            error = EWOULDBLOCK;
            goto release;
        }
        sbunlock(&so->so_rcv);
        error = sbwait(&so->so_rcv);
        spl_restore(s);
        if (error != 0) return error;
        goto restart;
    }
dontblock:
    if (uio->uio_procp != nullptr && uio->uio_procp->p_stats != nullptr)
        ++uio->uio_procp->p_stats->p_ru.ru_msgrcv;
    nextrecord = m->m_nextpkt;
    if (pr->pr_flags & PR_ADDR) {
        orig_resid = 0;
        if (flags & MSG_PEEK) {
            if (paddr != nullptr) *paddr = m_copym_ref(m, 0, m->m_len, M_DONTWAIT);
            m = m->m_next;
        } else {
            take_first(&so->so_rcv, m);
            removed = true;
            if (paddr != nullptr)
                *paddr = m;
            else
                m_free(m);
            m = so->so_rcv.sb_mb;
        }
    }
    while (m != nullptr && m->m_type == MT_CONTROL && error == 0) {
        if (flags & MSG_PEEK) {
            // Passed rights are kernel references until a receive turns them into
            // descriptors: a peek leaves them out and says so.
            if (controlp != nullptr && carries_rights(pr, m))
                flags |= MSG_CTRUNC;
            else if (controlp != nullptr)
                *controlp = m_copym_ref(m, 0, m->m_len, M_DONTWAIT);
            m = m->m_next;
        } else {
            take_first(&so->so_rcv, m);
            removed = true;
            if (controlp != nullptr) {
                if (carries_rights(pr, m)) error = pr->pr_domain->dom_externalize(m);
                *controlp = m;
            } else {
                dispose_control(so, m);
                m_free(m);
            }
            m = so->so_rcv.sb_mb;
        }
        if (controlp != nullptr && *controlp != nullptr) {
            orig_resid = 0;
            controlp = &(*controlp)->m_next;
        }
    }
    if (m != nullptr) {
        if (!(flags & MSG_PEEK)) m->m_nextpkt = nextrecord;
        type = m->m_type;
        if (type == MT_OOBDATA) flags |= MSG_OOB;
    } else if (!(flags & MSG_PEEK)) {
        so->so_rcv.sb_mb = nextrecord;
    }
    {
        long moff = 0, offset = 0;
        while (m != nullptr && uio->uio_resid > 0 && error == 0) {
            // A later record that starts with control (reached after a wait for the rest of
            // a stream read) is for a receive of its own.
            if (m->m_type == MT_CONTROL) break;
            if (m->m_type == MT_OOBDATA) {
                if (type != MT_OOBDATA) break;
            } else if (type == MT_OOBDATA) {
                break;
            }
            so->so_state &= static_cast<uint16_t>(~SS_RCVATMARK);
            long len = uio->uio_resid;
            if (so->so_oobmark != 0 && len > static_cast<long>(so->so_oobmark) - offset)
                len = so->so_oobmark - offset;
            if (len > m->m_len - moff) len = m->m_len - moff;
            if (mp == nullptr) {
                spl_restore(s);
                error = uio_move(m->m_data + moff, static_cast<size_t>(len), uio);
                s = spl_raise(IPL_SOFTNET);
                if (error != 0) {
                    // A record already partly taken is not left half there.
                    if (removed && (pr->pr_flags & PR_ATOMIC)) sbdroprecord(&so->so_rcv);
                    goto release;
                }
            } else {
                uio->uio_resid -= static_cast<uint32_t>(len);
            }
            if (len == m->m_len - moff) {
                if (m->m_flags & M_EOR) flags |= MSG_EOR;
                if (flags & MSG_PEEK) {
                    m = m->m_next;
                    moff = 0;
                } else {
                    nextrecord = m->m_nextpkt;
                    sbfree(&so->so_rcv, m);
                    removed = true;
                    mbuf* next = m->m_next;
                    m->m_next = nullptr;
                    m->m_nextpkt = nullptr;
                    if (mp != nullptr) {
                        *mp = m;
                        mp = &m->m_next;
                    } else {
                        m_free(m);
                    }
                    so->so_rcv.sb_mb = m = next;
                    if (m != nullptr)
                        m->m_nextpkt = nextrecord;
                    else
                        so->so_rcv.sb_mb = nextrecord;
                }
            } else if (flags & MSG_PEEK) {
                moff += len;
            } else {
                if (mp != nullptr) *mp = m_copym_ref(m, 0, static_cast<int>(len), M_WAIT);
                m->m_data += len;
                m->m_len -= static_cast<int32_t>(len);
                so->so_rcv.sb_cc -= static_cast<uint32_t>(len);
            }
            if (so->so_oobmark != 0) {
                if (!(flags & MSG_PEEK)) {
                    so->so_oobmark -= static_cast<uint32_t>(len);
                    if (so->so_oobmark == 0) {
                        so->so_state |= SS_RCVATMARK;
                        break;
                    }
                } else {
                    offset += len;
                    if (offset == static_cast<long>(so->so_oobmark)) break;
                }
            }
            if (flags & MSG_EOR) break;
            // Waiting for the rest of a stream read: the record boundary does not exist.
            if ((flags & MSG_WAITALL) && m == nullptr && uio->uio_resid > 0 &&
                !(pr->pr_flags & PR_ATOMIC) && nextrecord == nullptr) {
                if (so->so_error != 0 || (so->so_state & SS_CANTRCVMORE)) break;
                // The buffer is drained: tell the protocol first, or a sender waiting for
                // the room this read made would never be woken.
                if ((pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr)
                    (void)pr->pr_usrreq(so, PRU_RCVD, nullptr, reinterpret_cast<mbuf*>(long(flags)),
                                        nullptr, nullptr);
                error = sbwait(&so->so_rcv);
                if (error != 0) {
                    sbunlock(&so->so_rcv);
                    spl_restore(s);
                    return 0;
                }
                if ((m = so->so_rcv.sb_mb) != nullptr) nextrecord = m->m_nextpkt;
            }
        }
    }
    if (m != nullptr && (pr->pr_flags & PR_ATOMIC)) {
        flags |= MSG_TRUNC;
        if (!(flags & MSG_PEEK)) sbdroprecord(&so->so_rcv);
    }
    if (!(flags & MSG_PEEK)) {
        if ((pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr)
            (void)pr->pr_usrreq(so, PRU_RCVD, nullptr, reinterpret_cast<mbuf*>(long(flags)),
                                nullptr, nullptr);
    }
    if (orig_resid == uio->uio_resid && orig_resid != 0 && !(flags & MSG_EOR) &&
        !(so->so_state & SS_CANTRCVMORE)) {
        sbunlock(&so->so_rcv);
        spl_restore(s);
        goto restart;
    }
    if (flagsp != nullptr) *flagsp |= flags;
release:
    sbunlock(&so->so_rcv);
    spl_restore(s);
    return error;
}
