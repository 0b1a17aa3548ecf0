// Socket buffers, the connection-state transitions protocols call, listen queues and control
// messages (see net/socketvar.h for the rules).
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/signal.h"
#include "core/sleep.h"
#include "net/socketvar.h"

// ---- Connection state.

namespace {
// Connection waits, writers and readers: everyone a disconnection concerns.
void wake_connection_waiters(socket* so) {
    // The so_timeo address is the sleep channel shared by connect_socket, accept_wait and the
    // lingering loop in soclose. Waking it together with both buffers lets each sleeper look at
    // so_state again and see the change just made.
    wakeup(&so->so_timeo);
    sowwakeup(so);
    sorwakeup(so);
}
}  // namespace

void soisconnecting(socket* so) {
    // Records that an attempt is under way and wakes nobody, since a sleeper has nothing new to
    // act on until soisconnected or soisdisconnected follows.
    spl_assert(IPL_SOFTNET);
    so->so_state &= static_cast<uint16_t>(~(SS_ISCONNECTED | SS_ISDISCONNECTING));
    so->so_state |= SS_ISCONNECTING;
}

void soisconnected(socket* so) {
    spl_assert(IPL_SOFTNET);
    // The listener is saved first because soqremque clears so_head on success.
    socket* head = so->so_head;
    so->so_state &= static_cast<uint16_t>(~(SS_ISCONNECTING | SS_ISDISCONNECTING));
    so->so_state |= SS_ISCONNECTED;
    // A socket still on its listener's incomplete queue moves to the complete queue, and the
    // listener is woken twice: sorwakeup for select and asynchronous readers, so_timeo for a
    // thread sleeping in accept_wait. If soqremque returns 0 the socket was not waiting there, so
    // its own connecting thread, readers and writers are woken instead.
    if (head != nullptr && soqremque(so, 0)) {
        soqinsque(head, so, 1);
        sorwakeup(head);
        wakeup(&head->so_timeo);
    } else {
        wakeup(&so->so_timeo);
        sorwakeup(so);
        sowwakeup(so);
    }
}

void soisdisconnecting(socket* so) {
    spl_assert(IPL_SOFTNET);
    so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTING);
    // Both directions are shut at once, while SS_ISCONNECTED stays set; soclose relies on that bit
    // to keep lingering until soisdisconnected clears it.
    so->so_state |= SS_ISDISCONNECTING | SS_CANTRCVMORE | SS_CANTSENDMORE;
    wake_connection_waiters(so);
}

void soisdisconnected(socket* so) {
    spl_assert(IPL_SOFTNET);
    so->so_state &= static_cast<uint16_t>(~(SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING));
    so->so_state |= SS_CANTRCVMORE | SS_CANTSENDMORE | SS_ISDISCONNECTED;
    wake_connection_waiters(so);
}

void socantsendmore(socket* so) {
    spl_assert(IPL_SOFTNET);
    so->so_state |= SS_CANTSENDMORE;
    sowwakeup(so);
}

void socantrcvmore(socket* so) {
    spl_assert(IPL_SOFTNET);
    so->so_state |= SS_CANTRCVMORE;
    sorwakeup(so);
}

// ---- Listen queues.

namespace {
void queue_init(socket_queue* q) {
    q->sq_first = nullptr;
    q->sq_last = &q->sq_first;
}
}  // namespace

void soqinsque(socket* head, socket* so, int q) {
    // Queue 0 holds connections still being set up and queue 1 those ready for accept. Both are
    // tail-linked lists, so insertion keeps arrival order.
    socket_queue* sq = q == 0 ? &head->so_q0 : &head->so_q;
    // A zero-filled socket has a null tail pointer; an empty queue must have its tail pointing at
    // its own sq_first before the store through sq_last below.
    if (sq->sq_last == nullptr) queue_init(sq);
    so->so_qe.next = nullptr;
    // prevp holds the address of the pointer that refers to this socket, either sq_first or the
    // previous entry's next. Removal can then unlink the socket without walking the queue.
    so->so_qe.prevp = sq->sq_last;
    *sq->sq_last = so;
    sq->sq_last = &so->so_qe.next;
    if (q == 0)
        ++head->so_q0len;
    else
        ++head->so_qlen;
    so->so_head = head;
    so->so_onq = sq;
}

int soqremque(socket* so, int q) {
    socket* head = so->so_head;
    // Returns 1 when the socket was on the queue asked for and has been taken off, and 0 with
    // nothing changed otherwise. Callers such as soisconnected use the result as the test for
    // queue membership.
    if (head == nullptr) return 0;
    socket_queue* sq = q == 0 ? &head->so_q0 : &head->so_q;
    if (so->so_onq != sq) return 0;
    // With a successor, that entry inherits the back link; without one, this was the tail and
    // sq_last has to step back, or the next insertion would write into the removed socket.
    if (so->so_qe.next != nullptr)
        so->so_qe.next->so_qe.prevp = so->so_qe.prevp;
    else
        sq->sq_last = so->so_qe.prevp;
    *so->so_qe.prevp = so->so_qe.next;
    so->so_qe = {};
    if (q == 0)
        --head->so_q0len;
    else
        --head->so_qlen;
    so->so_head = nullptr;
    so->so_onq = nullptr;
    return 1;
}

socket* sonewconn(socket* head, int connstatus) {
    spl_assert(IPL_SOFTNET);
    // Both queues together may pass the backlog by half. With so_qlimit 5 the bound is 15 / 2 = 7,
    // so a new connection is refused once 8 are queued; with a limit of 0 one is still admitted,
    // as 0 > 0 is false.
    if (head->so_qlen + head->so_q0len > 3 * head->so_qlimit / 2) return nullptr;
    auto* so = static_cast<socket*>(pool_get(&socket_pool, PR_NOWAIT));
    if (so == nullptr) return nullptr;
    memset(so, 0, sizeof *so);
    queue_init(&so->so_q0);
    queue_init(&so->so_q);
    so->so_type = head->so_type;
    so->so_options = static_cast<uint16_t>(head->so_options & ~SO_ACCEPTCONN);
    so->so_linger = head->so_linger;
    // No descriptor refers to the new socket yet, which SS_NOFDREF records. soaccept insists on
    // this bit and clears it, and sofree needs it before it will release the socket.
    so->so_state = head->so_state | SS_NOFDREF;
    so->so_proto = head->so_proto;
    so->so_timeo = head->so_timeo;
    so->so_pgid = head->so_pgid;
    so->so_sigio = head->so_sigio;
    so->so_send = head->so_send;
    so->so_receive = head->so_receive;
    so->so_uid = head->so_uid;
    (void)soreserve(so, head->so_snd.sb_hiwat, head->so_rcv.sb_hiwat);
    const int q = connstatus != 0 ? 1 : 0;
    // The socket is queued before the protocol attaches, so the protocol can already see so_head;
    // a failed attach therefore has to unlink it again before the memory goes back to the pool.
    soqinsque(head, so, q);
    if (so->so_proto->pr_usrreq(so, PRU_ATTACH, nullptr, nullptr, nullptr, nullptr) != 0) {
        (void)soqremque(so, q);
        pool_put(&socket_pool, so);
        return nullptr;
    }
    // A nonzero connstatus means the connection is already complete: it went straight to the
    // accept queue, and the listener is told now. With zero, soisconnected does this later.
    if (connstatus != 0) {
        sorwakeup(head);
        wakeup(&head->so_timeo);
        so->so_state |= static_cast<uint16_t>(connstatus);
    }
    return so;
}

// ---- Waiting, locking and waking.

int sbwait(sockbuf* sb) {
    assert_may_sleep();
    // The flag must be set before sleeping because sowakeup wakes sb_cc only when it finds
    // SB_WAIT. A zero return means the buffer may have changed, so the caller has to test its
    // condition again.
    sb->sb_flags |= SB_WAIT;
    return timed_sleep(&sb->sb_cc, (sb->sb_flags & SB_NOINTR) ? PSOCK : PSOCK | PCATCH, "netio",
                       sb->sb_timeo, nullptr);
}

int sb_lock(sockbuf* sb) {
    assert_may_sleep();
    // One wakeup can release several sleepers, and the first to run takes the lock. The others
    // find SB_LOCK set again and must set SB_WANT anew before sleeping, hence the loop.
    while (sb->sb_flags & SB_LOCK) {
        sb->sb_flags |= SB_WANT;
        int error = timed_sleep(&sb->sb_flags, (sb->sb_flags & SB_NOINTR) ? PSOCK : PSOCK | PCATCH,
                                "netlck", 0, nullptr);
        if (error != 0) return error;
    }
    sb->sb_flags |= SB_LOCK;
    return 0;
}

int sblock(sockbuf* sb, int flags) {
    // A free lock is taken without sleeping. A held one gives EWOULDBLOCK under MSG_DONTWAIT, or
    // waits in sb_lock, which can fail on a signal unless SB_NOINTR is set.
    if (!(sb->sb_flags & SB_LOCK)) {
        sb->sb_flags |= SB_LOCK;
        return 0;
    }
    if (flags & MSG_DONTWAIT) return EWOULDBLOCK;
    return sb_lock(sb);
}

void sbunlock(sockbuf* sb) {
    sb->sb_flags &= static_cast<uint16_t>(~SB_LOCK);
    if (sb->sb_flags & SB_WANT) {
        sb->sb_flags &= static_cast<uint16_t>(~SB_WANT);
        wakeup(&sb->sb_flags);
    }
}

void so_signal_owner(const socket* so, int sig) { sigio_signal(so->so_pgid, so->so_sigio, sig); }

void sowakeup(socket* so, sockbuf* sb) {
    // Pollers are notified first, then sleepers in sbwait, then the owning process or group by
    // SIGIO, and last the upcall. Both wait flags are cleared here and set again by whoever waits
    // next.
    select_wakeup(&sb->sb_sel);
    sb->sb_flags &= static_cast<uint16_t>(~SB_SEL);
    if (sb->sb_flags & SB_WAIT) {
        sb->sb_flags &= static_cast<uint16_t>(~SB_WAIT);
        wakeup(&sb->sb_cc);
    }
    if (sb->sb_flags & SB_ASYNC) so_signal_owner(so, SIGIO);
    if ((sb->sb_flags & SB_UPCALL) && so->so_upcall != nullptr)
        so->so_upcall(so, so->so_upcallarg, M_DONTWAIT);
}

// ---- Reservation.

int soreserve(socket* so, uint32_t sndcc, uint32_t rcvcc) {
    // sbreserve returns 0 for failure, the reverse of the error codes returned here. If the
    // receive side fails, the send reservation is withdrawn so that no half-made pair remains.
    if (sbreserve(&so->so_snd, sndcc) == 0) return ENOBUFS;
    if (sbreserve(&so->so_rcv, rcvcc) == 0) {
        sbrelease(&so->so_snd);
        return ENOBUFS;
    }
    // Existing low-water marks are kept and zero ones get defaults. The send default of MCLBYTES
    // may exceed a small reservation, so it is cut to sb_hiwat; otherwise an empty buffer could
    // never count as writable.
    if (so->so_rcv.sb_lowat == 0) so->so_rcv.sb_lowat = 1;
    if (so->so_snd.sb_lowat == 0) so->so_snd.sb_lowat = MCLBYTES;
    if (so->so_snd.sb_lowat > static_cast<int32_t>(so->so_snd.sb_hiwat))
        so->so_snd.sb_lowat = static_cast<int32_t>(so->so_snd.sb_hiwat);
    return 0;
}

int32_t socket_buffer_max = 262144;

int sbreserve(sockbuf* sb, uint32_t cc) {
    auto max = static_cast<uint32_t>(socket_buffer_max);
    if (cc == 0 || cc > sb_max_adj_of(max)) return 0;
    sb->sb_hiwat = cc;
    // Storage may reach twice the data limit, capped at the system maximum, since partly filled
    // mbufs cost more than the bytes they hold. With a maximum of 262144, cc 8192 gives 16384,
    // while an accepted cc of 200000 gives 262144 instead of 400000.
    sb->sb_mbmax = 2 * cc < max ? 2 * cc : max;
    if (sb->sb_lowat > static_cast<int32_t>(sb->sb_hiwat))
        sb->sb_lowat = static_cast<int32_t>(sb->sb_hiwat);
    return 1;
}

void sbrelease(sockbuf* sb) {
    sbflush(sb);
    sb->sb_hiwat = sb->sb_mbmax = 0;
}

// ---- Appending.

namespace {
mbuf* last_record(const sockbuf* sb) {
    mbuf* m = sb->sb_mb;
    if (m != nullptr)
        while (m->m_nextpkt != nullptr) m = m->m_nextpkt;
    return m;
}
// The rest of a record whose first mbuf was just linked: M_EOR moves on with it.
void compress_behind_head(sockbuf* sb, mbuf* m0) {
    mbuf* m = m0->m_next;
    m0->m_next = nullptr;
    // The end-of-record mark moves off the first mbuf because sbcompress will not merge into an
    // mbuf that carries it. sbcompress then puts the mark on the last mbuf of the record.
    if (m != nullptr && (m0->m_flags & M_EOR)) {
        m0->m_flags &= static_cast<uint16_t>(~M_EOR);
        m->m_flags |= M_EOR;
    }
    sbcompress(sb, m, m0);
}
void link_record(sockbuf* sb, mbuf* m0) {
    if (mbuf* n = last_record(sb))
        n->m_nextpkt = m0;
    else
        sb->sb_mb = m0;
}
// Accounts every mbuf of the record and links it at the end, unmerged.
void append_whole_record(sockbuf* sb, mbuf* m0) {
    for (mbuf* m = m0; m != nullptr; m = m->m_next) sballoc(sb, m);
    link_record(sb, m0);
}
}  // namespace

void sbappend(sockbuf* sb, mbuf* m) {
    spl_assert(IPL_SOFTNET);
    if (m == nullptr) return;
    mbuf* n = last_record(sb);
    if (n != nullptr) {
        // Data joins the last record unless that record is closed by M_EOR, in which case a new
        // one is started. After the loop n is the final mbuf, or null for an empty buffer, just
        // what sbcompress expects as its merge target.
        for (;;) {
            if (n->m_flags & M_EOR) {
                sbappendrecord(sb, m);
                return;
            }
            if (n->m_next == nullptr) break;
            n = n->m_next;
        }
    }
    sbcompress(sb, m, n);
}

void sbappendrecord(sockbuf* sb, mbuf* m0) {
    spl_assert(IPL_SOFTNET);
    if (m0 == nullptr) return;
    // Only the first mbuf is accounted here; sbcompress accounts for the rest as it links or
    // merges them, so counting the whole chain would count it twice.
    sballoc(sb, m0);
    link_record(sb, m0);
    compress_behind_head(sb, m0);
}

void sbinsertoob(sockbuf* sb, mbuf* m0) {
    spl_assert(IPL_SOFTNET);
    if (m0 == nullptr) return;
    // Ahead of every record that is not expedited data (control mbufs looked through).
    mbuf** mp;
    // mp addresses the link that will change, so insertion at the front, middle or end is the same
    // store. A record made up entirely of control mbufs also stops the walk.
    for (mp = &sb->sb_mb; *mp != nullptr; mp = &(*mp)->m_nextpkt) {
        mbuf* m = *mp;
        while (m != nullptr && m->m_type == MT_CONTROL) m = m->m_next;
        if (m == nullptr || m->m_type != MT_OOBDATA) break;
    }
    sballoc(sb, m0);
    m0->m_nextpkt = *mp;
    *mp = m0;
    compress_behind_head(sb, m0);
}

int sbappendaddr(sockbuf* sb, const sockaddr* asa, mbuf* m0, mbuf* control) {
    spl_assert(IPL_SOFTNET);
    if (m0 != nullptr && !(m0->m_flags & M_PKTHDR)) panic("sbappendaddr");
    // The whole cost is added up before anything is changed: a 16-byte address, 12 bytes of
    // control and a 100-byte packet need 128 bytes free. On a 0 return neither chain has been
    // linked or freed, so both still belong to the caller.
    long space = asa->sa_len;
    if (m0 != nullptr) space += m0->m_pkthdr.len;
    mbuf* nlast = nullptr;
    for (mbuf* n = control; n != nullptr; n = n->m_next) {
        space += n->m_len;
        nlast = n;
    }
    if (space > sbspace(sb)) return 0;
    mbuf* m = m_get(M_DONTWAIT, MT_SONAME);
    if (m == nullptr) return 0;
    if (asa->sa_len > MLEN) {
        MEXTMALLOC(m, asa->sa_len, M_DONTWAIT);
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            return 0;
        }
    }
    m->m_len = asa->sa_len;
    memcpy(m->m_data, asa, asa->sa_len);
    // The record is laid out as address, control, data. The chains are joined only now that no
    // allocation can fail; without control, the data follows the address directly.
    if (nlast != nullptr)
        nlast->m_next = m0;
    else
        control = m0;
    m->m_next = control;
    append_whole_record(sb, m);
    return 1;
}

int sbappendcontrol(sockbuf* sb, mbuf* m0, mbuf* control) {
    spl_assert(IPL_SOFTNET);
    if (control == nullptr) panic("sbappendcontrol");
    long space = 0;
    mbuf* last = nullptr;
    for (mbuf* m = control; m != nullptr; m = m->m_next) {
        space += m->m_len;
        last = m;
    }
    // Lengths are summed mbuf by mbuf, so m0 needs no packet header here, and it may be null for a
    // message of control alone.
    for (mbuf* m = m0; m != nullptr; m = m->m_next) space += m->m_len;
    if (space > sbspace(sb)) return 0;
    last->m_next = m0;
    append_whole_record(sb, control);
    return 1;
}

void sbcompress(sockbuf* sb, mbuf* m, mbuf* n) {
    spl_assert(IPL_SOFTNET);
    bool eor = false;
    while (m != nullptr) {
        eor |= (m->m_flags & M_EOR) != 0;
        // Empty mbufs are discarded unless one must survive to carry the end-of-record mark, which
        // happens when no neighbour of the same type can take it over.
        if (m->m_len == 0) {
            mbuf* o = m->m_next != nullptr ? m->m_next : n;
            if (!eor || (o != nullptr && o->m_type == m->m_type)) {
                m = m_free(m);
                continue;
            }
        }
        // Small pieces are copied into the tail's free space. Chains of 10, 0 and 20 bytes of one
        // type, with room in n, add 30 to n and to sb_cc; sb_mbcnt is unchanged because no storage
        // was added.
        if (n != nullptr && !(n->m_flags & M_EOR) && m->m_len <= MCLBYTES / 4 &&
            m->m_len <= M_TRAILINGSPACE(n) && n->m_type == m->m_type) {
            memcpy(n->m_data + n->m_len, m->m_data, static_cast<size_t>(m->m_len));
            n->m_len += m->m_len;
            sb->sb_cc += static_cast<uint32_t>(m->m_len);
            m = m_free(m);
            continue;
        }
        if (n != nullptr)
            n->m_next = m;
        else
            sb->sb_mb = m;
        sballoc(sb, m);
        n = m;
        // The mark is removed from each linked mbuf and remembered in eor, so it ends up once, on
        // the final mbuf, and does not block merging in between.
        m->m_flags &= static_cast<uint16_t>(~M_EOR);
        m = m->m_next;
        n->m_next = nullptr;
    }
    if (eor) {
        if (n != nullptr)
            n->m_flags |= M_EOR;
        else
            printf("semi-panic: sbcompress\n");
    }
}

// ---- Dropping.

void sbflush(sockbuf* sb) {
    if (sb->sb_flags & SB_LOCK) panic("sbflush");
    // sb_cc may be 0 while empty mbufs still occupy storage, so the loop tests sb_mbcnt. sbdrop
    // with length 0 still frees the empty mbufs leading the first record.
    while (sb->sb_mbcnt != 0) {
        if (sb->sb_mb == nullptr) break;
        sbdrop(sb, static_cast<int>(sb->sb_cc));
    }
    if (sb->sb_cc != 0 || sb->sb_mb != nullptr || sb->sb_mbcnt != 0) panic("sbflush 2");
}

void sbdrop(sockbuf* sb, int len) {
    spl_assert(IPL_SOFTNET);
    mbuf* m = sb->sb_mb;
    // The link to the next record lives in the first mbuf of each record, so it is saved before
    // that mbuf may be freed and stored into the new front mbuf at the end.
    mbuf* next = m != nullptr ? m->m_nextpkt : nullptr;
    while (len > 0) {
        if (m == nullptr) {
            if (next == nullptr) panic("sbdrop");
            m = next;
            next = m->m_nextpkt;
            continue;
        }
        // A partly consumed mbuf is trimmed in place. Dropping 120 bytes from mbufs of 100 and 50
        // frees the first and leaves 30 in the second; sb_cc falls by 120, but the second mbuf's
        // storage stays counted.
        if (m->m_len > len) {
            m->m_len -= len;
            m->m_data += len;
            sb->sb_cc -= static_cast<uint32_t>(len);
            break;
        }
        len -= m->m_len;
        sbfree(sb, m);
        m = m_free(m);
    }
    while (m != nullptr && m->m_len == 0) {
        sbfree(sb, m);
        m = m_free(m);
    }
    if (m != nullptr) {
        sb->sb_mb = m;
        m->m_nextpkt = next;
    } else {
        sb->sb_mb = next;
    }
}

void sbdroprecord(sockbuf* sb) {
    spl_assert(IPL_SOFTNET);
    mbuf* m = sb->sb_mb;
    if (m == nullptr) return;
    sb->sb_mb = m->m_nextpkt;
    do {
        sbfree(sb, m);
        m = m_free(m);
    } while (m != nullptr);
}

mbuf* sbcreatecontrol(const void* p, int size, int type, int level) {
    const uint32_t space = CMSG_SPACE(static_cast<uint32_t>(size));
    if (space > MCLBYTES) {
        printf("sbcreatecontrol: message too large %d\n", size);
        return nullptr;
    }
    mbuf* m = m_get(M_DONTWAIT, MT_CONTROL);
    if (m == nullptr) return nullptr;
    if (space > MLEN) {
        MCLGET(m, M_DONTWAIT);
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            return nullptr;
        }
    }
    auto* cp = mtod<cmsghdr>(m);
    memcpy(CMSG_DATA(cp), p, static_cast<size_t>(size));
    // m_len includes the alignment padding and cmsg_len does not. With a 12-byte header and 4-byte
    // alignment, 5 bytes of data give cmsg_len 17 and m_len 20.
    m->m_len = static_cast<int32_t>(space);
    cp->cmsg_len = CMSG_LEN(static_cast<uint32_t>(size));
    cp->cmsg_level = level;
    cp->cmsg_type = type;
    return m;
}

const char* sbcheck(const sockbuf* sb) {
    uint32_t cc = 0, mbcnt = 0;
    for (const mbuf* r = sb->sb_mb; r != nullptr; r = r->m_nextpkt)
        for (const mbuf* m = r; m != nullptr; m = m->m_next) {
            // Only the first mbuf of a record may link to another record; sbdrop and last_record
            // follow that link from the first mbuf alone. A null result means the links and both
            // counters agree.
            if (m != r && m->m_nextpkt != nullptr) return "record link inside a record";
            cc += static_cast<uint32_t>(m->m_len);
            mbcnt += m_storage_size(m);
        }
    if (cc != sb->sb_cc) return "sb_cc differs from the records";
    if (mbcnt != sb->sb_mbcnt) return "sb_mbcnt differs from the records";
    return nullptr;
}
