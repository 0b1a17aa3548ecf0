// Descriptors passed over local-domain sockets: SCM_RIGHTS control messages turned into
// open-file references on the way in and into the receiver's descriptors on the way out, the
// release of references in discarded records, and the collector of references in flight.
//
// Rules:
// - Process context at IPL_SOFTNET, like every socket-layer call; closing a discarded file may
//   sleep.
// - Every reference in flight holds one f_count and one f_msgcount of its open file and is
//   counted in unp_rights, from internalisation until externalisation or discard.
// - The collector marks with FMARK and FDEFER, which belong to it alone; a collection that
//   closes files detaches further local sockets, whose nested calls return at once.
#include "core/filedesc.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/proc.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "net/unpcb.h"

static_assert(sizeof(file*) == sizeof(int32_t), "a passed reference replaces its descriptor in place");

int unp_rights;
bool unp_gcing;
int unp_defer;

namespace {

// The references of a rights message (its count from the header, bounded by the mbuf).
uint32_t rights_count(const mbuf* m) {
    const auto* cm = mtod<const cmsghdr>(m);
    uint32_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int32_t);
    uint32_t room = (static_cast<uint32_t>(m->m_len) - CMSG_LEN(0)) / sizeof(int32_t);
    return n < room ? n : room;
}

bool is_rights(const mbuf* m) {
    if (m->m_type != MT_CONTROL || m->m_len < static_cast<int32_t>(sizeof(cmsghdr))) return false;
    const auto* cm = mtod<const cmsghdr>(m);
    return cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS &&
           cm->cmsg_len >= CMSG_LEN(0);
}

// A socket file of the local domain that can carry rights: its socket, else null.
socket* rights_socket(const file* fp) {
    if (fp->f_type != DTYPE_SOCKET || fp->f_data == nullptr) return nullptr;
    auto* so = static_cast<socket*>(fp->f_data);
    protosw* pr = so->so_proto;
    if (pr == nullptr || pr->pr_domain != &unixdomain || !(pr->pr_flags & PR_RIGHTS)) return nullptr;
    return so;
}

void unp_mark(file* fp) {
    if (fp == nullptr || (fp->f_flag & (FMARK | FDEFER))) return;
    if (fp->f_type == DTYPE_SOCKET) {
        // A socket's own queue must be scanned in a later pass.
        if (fp->f_count == 0) panic("unp_mark: queued unref");
        fp->f_flag |= FDEFER;
        ++unp_defer;
    } else {
        fp->f_flag |= FMARK;
    }
}

// Whether every reference to the file comes from queued messages.
bool only_in_flight(const file* fp) {
    return fp->f_count != 0 && fp->f_count == fp->f_msgcount;
}

bool unp_gc_wanted;                        // a collection was asked for while one ran

// One collection. May sleep (closes what it collects).
void unp_gc_pass() {
    // The array is taken first: marking and collecting must not sleep in between, or a
    // socket received meanwhile could make unmarked files reachable again.
    const uint32_t limit = static_cast<uint32_t>(nfiles);
    auto** extra = limit != 0 ? static_cast<file**>(malloc(limit * sizeof(file*), M_FILE, 0)) : nullptr;
    unp_defer = 0;
    for (file* fp = filehead.first; fp != nullptr; fp = file_list::next(fp))
        fp->f_flag &= ~(FMARK | FDEFER);
    // Mark every file reachable from a descriptor, directly or through the queues of
    // reachable local sockets.
    do {
        for (file* fp = filehead.first; fp != nullptr; fp = file_list::next(fp)) {
            if (fp->f_flag & FDEFER) {
                fp->f_flag &= ~FDEFER;
                --unp_defer;
            } else if (fp->f_count == 0 || (fp->f_flag & FMARK) || only_in_flight(fp)) {
                continue;
            }
            fp->f_flag |= FMARK;
            socket* so = rights_socket(fp);
            if (so == nullptr) continue;
            if (so->so_options & SO_ACCEPTCONN) {
                for (socket_queue* q : {&so->so_q0, &so->so_q})
                    for (socket* so2 = q->sq_first; so2 != nullptr; so2 = so2->so_qe.next)
                        unp_scan(so2->so_rcv.sb_mb, unp_mark, false);
            }
            unp_scan(so->so_rcv.sb_mb, unp_mark, false);
        }
    } while (unp_defer != 0);
    // What is left unmarked is held only by messages no process can reach any more.
    uint32_t count = 0;
    for (file* fp = filehead.first; fp != nullptr; fp = file_list::next(fp)) {
        if (!only_in_flight(fp) || (fp->f_flag & FMARK)) continue;
        if (count == limit) {
            // Files made while the array was taken did not fit: another pass takes them.
            unp_gc_wanted = true;
            break;
        }
        ++fp->f_count;                     // kept until the close below
        extra[count++] = fp;
    }
    // A listener's unaccepted connections are part of it: rights queued there (the
    // listener's own among them) go with it, or the listener would stay referenced.
    for (uint32_t i = 0; i < count; ++i) {
        socket* so = rights_socket(extra[i]);
        if (so == nullptr) continue;
        if (so->so_options & SO_ACCEPTCONN) {
            for (socket_queue* q : {&so->so_q0, &so->so_q})
                for (socket* so2 = q->sq_first; so2 != nullptr; so2 = so2->so_qe.next) sorflush(so2);
        }
        sorflush(so);
    }
    for (uint32_t i = 0; i < count; ++i) {
        file_use(extra[i]);
        (void)closef(extra[i], nullptr);
    }
    if (extra != nullptr) free(extra, M_FILE);
}

}  // namespace

void unp_discard(file* fp) {
    if (fp == nullptr) return;
    --fp->f_msgcount;
    --unp_rights;
    // The message's reference belongs to no process.
    file_use(fp);
    (void)closef(fp, nullptr);
}

void unp_scan(mbuf* records, void (*op)(file*), bool clear) {
    for (mbuf* m0 = records; m0 != nullptr; m0 = m0->m_nextpkt) {
        for (mbuf* m = m0; m != nullptr; m = m->m_next) {
            if (!is_rights(m)) continue;
            auto* rp = CMSG_DATA<file*>(mtod<cmsghdr>(m));
            const uint32_t n = rights_count(m);
            for (uint32_t i = 0; i < n; ++i) {
                file* fp = rp[i];
                if (clear) rp[i] = nullptr;
                op(fp);
            }
            break;
        }
    }
}

void unp_dispose(mbuf* records) {
    if (records != nullptr) unp_scan(records, unp_discard, true);
}

int unp_internalize(mbuf* control, proc* p) {
    auto* cm = mtod<cmsghdr>(control);
    if (control->m_len < static_cast<int>(sizeof(cmsghdr)) || cm->cmsg_type != SCM_RIGHTS ||
        cm->cmsg_level != SOL_SOCKET || cm->cmsg_len != static_cast<uint32_t>(control->m_len))
        return EINVAL;
    const uint32_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int32_t);
    auto* fdp = CMSG_DATA<int32_t>(cm);
    filedesc* table = p != nullptr ? p->p_fd : nullptr;
    for (uint32_t i = 0; i < n; ++i)
        if (table == nullptr || fd_getfile(table, fdp[i]) == nullptr) return EBADF;
    cm->cmsg_len = CMSG_LEN(4 * n);
    control->m_len = static_cast<int32_t>(CMSG_SPACE(4 * n));
    // In place, last first: each reference takes the room of its descriptor number.
    auto* rp = CMSG_DATA<file*>(cm);
    for (uint32_t i = n; i-- > 0;) {
        file* fp = fd_getfile(table, fdp[i]);
        rp[i] = fp;
        ++fp->f_count;
        ++fp->f_msgcount;
        ++unp_rights;
    }
    return 0;
}

// May sleep (the table may grow; a refused message closes its files).
int unp_externalize(mbuf* rights) {
    proc* p = curproc;
    auto* cm = mtod<cmsghdr>(rights);
    const uint32_t n = rights_count(rights);
    auto* rp = CMSG_DATA<file*>(cm);
    int error = 0;
    // A receiver shut in a root of its own may not be handed a directory outside it.
    vnode* rdir = p != nullptr && p->p_cwdi != nullptr ? p->p_cwdi->cwdi_rdir : nullptr;
    if (rdir != nullptr) {
        for (uint32_t i = 0; i < n; ++i) {
            file* fp = rp[i];
            if (fp == nullptr || fp->f_type != DTYPE_VNODE) continue;
            auto* vp = static_cast<vnode*>(fp->f_data);
            if (vp->v_type == VDIR && !vn_isunder(vp, rdir, p)) {
                error = EPERM;
                break;
            }
        }
    }
    filedesc* fdp = p != nullptr ? p->p_fd : nullptr;
    if (fdp == nullptr && n != 0 && error == 0) error = EMSGSIZE;
    int32_t small[32];
    int32_t* fds = small;
    if (error == 0 && n > array_count(small))
        fds = static_cast<int32_t*>(malloc(n * sizeof(int32_t), M_TEMP, 0));
    for (;;) {
        if (error != 0) {
            for (uint32_t i = 0; i < n; ++i) {
                file* fp = rp[i];
                rp[i] = nullptr;
                unp_discard(fp);
            }
            // The message carries no descriptor now: nothing of it is closed again.
            cm->cmsg_len = CMSG_LEN(0);
            rights->m_len = static_cast<int32_t>(CMSG_LEN(0));
            if (fds != small) free(fds, M_TEMP);
            return error;
        }
        uint32_t taken = 0;
        int e = 0;
        for (; taken < n; ++taken) {
            int fd;
            if ((e = fdalloc(p, 0, &fd)) != 0) break;
            fdp->fd_ofiles[fd] = rp[taken];
            fds[taken] = fd;
        }
        if (taken == n) break;
        while (taken-- > 0) fd_slot_free(fdp, fds[taken]);
        if (e == ENOSPC) {
            fdexpand(p);                   // may sleep: every slot is chosen again
            continue;
        }
        error = EMSGSIZE;
    }
    // The message's references now belong to the descriptors.
    for (uint32_t i = 0; i < n; ++i) {
        --rp[i]->f_msgcount;
        --unp_rights;
    }
    auto* out = CMSG_DATA<int32_t>(cm);
    for (uint32_t i = 0; i < n; ++i) out[i] = fds[i];
    cm->cmsg_len = CMSG_LEN(4 * n);
    rights->m_len = static_cast<int32_t>(CMSG_SPACE(4 * n));
    if (fds != small) free(fds, M_TEMP);
    return 0;
}

// May sleep (closes what it collects).
void unp_gc() {
    // A call while a collection sleeps (for its array, or closing what it collected) asks for
    // another pass: the socket closed meanwhile may have left garbage of its own.
    if (unp_gcing) {
        unp_gc_wanted = true;
        return;
    }
    unp_gcing = true;
    do {
        unp_gc_wanted = false;
        unp_gc_pass();
    } while (unp_gc_wanted);
    unp_gcing = false;
}
