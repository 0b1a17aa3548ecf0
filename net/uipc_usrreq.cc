// The local domain's protocol: user requests, connections, the datagram and stream data
// paths with their back-pressure bookkeeping, credentials messages and the domain record
// (see net/unpcb.h for the rules).
//
// Sockets find each other through socket files: binding creates one (its permission bits are
// 0777 less the binder's creation mask, as for every other new file), connecting looks it up
// and needs write access to it. Descriptor passing lives in net/uipc_rights.cc.
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/filedesc.h"
#include "core/time.h"
#include "core/uio.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "sys/filestat.h"
#include "net/raw_cb.h"
#include "net/unpcb.h"

const sockaddr_un sun_noname = {sizeof(sockaddr_un), AF_LOCAL, {}};
uint32_t unp_ino;

namespace {
protosw unixsw[] = {
    {.pr_type = SOCK_STREAM, .pr_domain = &unixdomain, .pr_protocol = 0,
     .pr_flags = PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS | PR_LISTEN,
     .pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = nullptr,
     .pr_ctloutput = uipc_ctloutput, .pr_usrreq = uipc_usrreq, .pr_init = nullptr,
     .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_sysctl = nullptr},
    {.pr_type = SOCK_DGRAM, .pr_domain = &unixdomain, .pr_protocol = 0,
     .pr_flags = PR_ATOMIC | PR_ADDR | PR_RIGHTS,
     .pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = nullptr,
     .pr_ctloutput = uipc_ctloutput, .pr_usrreq = uipc_usrreq, .pr_init = nullptr,
     .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_sysctl = nullptr},
    // The raw-socket routines under type 0: no socket can be made on it, and as nothing
    // gives it a control block an attach fails (13, or 55 for the superuser).
    {.pr_type = 0, .pr_domain = &unixdomain, .pr_protocol = 0, .pr_flags = 0,
     .pr_input = raw_input, .pr_output = nullptr, .pr_ctlinput = raw_ctlinput,
     .pr_ctloutput = nullptr, .pr_usrreq = raw_usrreq, .pr_init = raw_init,
     .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_sysctl = nullptr},
};
static_assert(PR_CONNREQUIRED + PR_WANTRCVD + PR_RIGHTS + PR_LISTEN == 0x3c &&
              PR_ATOMIC + PR_ADDR + PR_RIGHTS == 0x13);

// A copy of `src` (of `len` bytes) in nam, in malloc storage when it does not fit the mbuf.
void copy_address(mbuf* nam, const void* src, uint32_t len) {
    if (len > static_cast<uint32_t>(MLEN)) MEXTMALLOC(nam, len, M_WAIT);
    nam->m_len = static_cast<int32_t>(len);
    memcpy(nam->m_data, src, len);
}

void free_rights_and_data(mbuf* m, mbuf* control) {
    if (control != nullptr) unp_dispose(control);
    m_freem(control);
    m_freem(m);
}
}  // namespace

domain unixdomain = {
    .dom_family = AF_LOCAL, .dom_name = "unix", .dom_init = nullptr,
    .dom_externalize = unp_externalize, .dom_dispose = unp_dispose,
    .dom_protosw = unixsw, .dom_protoswNPROTOSW = unixsw + array_count(unixsw),
    .dom_next = nullptr, .dom_rtattach = nullptr, .dom_rtoffset = 0, .dom_maxrtkey = 0,
};

int uipc_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p) {
    spl_assert(IPL_SOFTNET);
    if (req == PRU_CONTROL) return EOPNOTSUPP;
    unpcb* unp = sotounpcb(so);
    int error = 0;
    if (unp == nullptr && req != PRU_ATTACH) {
        error = EINVAL;
        goto release;
    }
    switch (req) {
    case PRU_ATTACH:
        if (unp != nullptr) {
            error = EISCONN;
            break;
        }
        error = unp_attach(so);
        break;
    case PRU_DETACH: unp_detach(unp); break;
    case PRU_BIND: error = unp_bind(unp, nam, p); break;
    case PRU_LISTEN:
        if (unp->unp_vnode == nullptr) error = EINVAL;
        break;
    case PRU_CONNECT: error = unp_connect(so, nam, p); break;
    case PRU_CONNECT2: error = unp_connect2(so, reinterpret_cast<socket*>(nam)); break;
    case PRU_DISCONNECT: unp_disconnect(unp); break;
    case PRU_ACCEPT:
    case PRU_PEERADDR: unp_setpeeraddr(unp, nam); break;
    case PRU_SOCKADDR: unp_setsockaddr(unp, nam); break;
    case PRU_SHUTDOWN:
        socantsendmore(so);
        unp_shutdown(unp);
        break;
    case PRU_RCVD:
        switch (so->so_type) {
        case SOCK_DGRAM: panic("uipc 1");
        case SOCK_STREAM: {
            if (unp->unp_conn == nullptr) break;
            socket* so2 = unp->unp_conn->unp_socket;
            // Give the sender back what the reader took since the last charge.
            so2->so_snd.sb_mbmax += unp->unp_mbcnt - so->so_rcv.sb_mbcnt;
            unp->unp_mbcnt = so->so_rcv.sb_mbcnt;
            so2->so_snd.sb_hiwat += unp->unp_cc - so->so_rcv.sb_cc;
            unp->unp_cc = so->so_rcv.sb_cc;
            sowwakeup(so2);
            break;
        }
        default: panic("uipc 2");
        }
        break;
    case PRU_SEND:
        if (control != nullptr && (error = unp_internalize(control, p)) != 0) {
            m_freem(control);
            m_freem(m);
            return error;
        }
        switch (so->so_type) {
        case SOCK_DGRAM:
            if (nam != nullptr) {
                // Sent to an address: connected for this datagram only.
                if (so->so_state & SS_ISCONNECTED) error = EISCONN;
                else error = unp_connect(so, nam, p);
                if (error != 0) {
                    free_rights_and_data(m, control);
                    return error;
                }
                error = unp_output(m, control, unp, p);
                unp_disconnect(unp);
                return error;
            }
            if (!(so->so_state & SS_ISCONNECTED)) {
                free_rights_and_data(m, control);
                return ENOTCONN;
            }
            return unp_output(m, control, unp, p);
        case SOCK_STREAM: {
            if (unp->unp_conn == nullptr) panic("uipc 3");
            unpcb* unp2 = unp->unp_conn;
            socket* so2 = unp2->unp_socket;
            // Credentials go out once per stream connection.
            if (unp2->unp_flags & UNP_WANTCRED) {
                unp2->unp_flags &= ~UNP_WANTCRED;
                control = unp_addsockcred(p, control);
            }
            if (control != nullptr) {
                if (sbappendcontrol(&so2->so_rcv, m, control) == 0) free_rights_and_data(m, control);
            } else {
                sbappend(&so2->so_rcv, m);
            }
            so->so_snd.sb_mbmax -= so2->so_rcv.sb_mbcnt - unp2->unp_mbcnt;
            unp2->unp_mbcnt = so2->so_rcv.sb_mbcnt;
            so->so_snd.sb_hiwat -= so2->so_rcv.sb_cc - unp2->unp_cc;
            unp2->unp_cc = so2->so_rcv.sb_cc;
            sorwakeup(so2);
            return 0;
        }
        default: panic("uipc 4");
        }
    case PRU_ABORT:
        unp_drop(unp, ECONNABORTED);
        // The drop frees the block of a socket still on a listen queue; otherwise detach it
        // here, and free the socket, which no descriptor and no protocol refer to any more.
        if (so->so_pcb != nullptr) unp_detach(unp);
        sofree(so);
        break;
    case PRU_SENSE: unp_sense(unp, reinterpret_cast<stat*>(m)); break;
    case PRU_RCVOOB: return EOPNOTSUPP;
    case PRU_SENDOOB:
        m_freem(control);
        m_freem(m);
        return EOPNOTSUPP;
    default: panic("piusrreq");
    }
release:
    return error;
}

// Consumes the value of a set.
int uipc_ctloutput(int op, socket* so, int level, int optname, mbuf** mp) {
    unpcb* unp = sotounpcb(so);
    mbuf* m = mp != nullptr ? *mp : nullptr;
    int error = 0;
    if (level != 0) {
        if (op == PRCO_SETOPT) m_freem(m);
        return EINVAL;
    }
    if (op == PRCO_SETOPT) {
        if (optname != LOCAL_CREDS) {
            error = ENOPROTOOPT;
        } else if (m == nullptr || m->m_len != static_cast<int>(sizeof(int))) {
            error = EINVAL;
        } else if (*mtod<int>(m) != 0) {
            unp->unp_flags |= UNP_WANTCRED;
        } else {
            unp->unp_flags &= ~UNP_WANTCRED;
        }
        m_freem(m);
        return error;
    }
    if (optname != LOCAL_CREDS) return ENOPROTOOPT;
    m = m_get(M_WAIT, MT_SOOPTS);
    m->m_len = sizeof(int);
    *mtod<int>(m) = (unp->unp_flags & UNP_WANTCRED) ? 1 : 0;
    *mp = m;
    return 0;
}

int unp_attach(socket* so) {
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
        int error;
        switch (so->so_type) {
        case SOCK_STREAM: error = soreserve(so, unpst_sendspace, unpst_recvspace); break;
        case SOCK_DGRAM: error = soreserve(so, unpdg_sendspace, unpdg_recvspace); break;
        default: panic("unp_attach");
        }
        if (error != 0) return error;
    }
    auto* unp = static_cast<unpcb*>(malloc(sizeof(unpcb), M_PCB, M_NOWAIT));
    if (unp == nullptr) return ENOBUFS;
    memset(unp, 0, sizeof *unp);
    unp->unp_socket = so;
    so->so_pcb = unp;
    unp->unp_ctime = {time_of_day.tv_sec, time_of_day.tv_usec * 1000};
    return 0;
}

// May sleep (releasing the socket file; collecting descriptors in flight).
void unp_detach(unpcb* unp) {
    if (vnode* vp = unp->unp_vnode) {
        vp->v_un.vu_socket = nullptr;
        unp->unp_vnode = nullptr;
        vrele(vp);
    }
    if (unp->unp_conn != nullptr) unp_disconnect(unp);
    while (unp->unp_refs != nullptr) unp_drop(unp->unp_refs, ECONNRESET);
    socket* so = unp->unp_socket;
    soisdisconnected(so);
    so->so_pcb = nullptr;
    if (unp->unp_addr != nullptr) free(unp->unp_addr, M_SONAME);
    if (unp_rights != 0) {
        // What this socket held in flight goes now; cycles it was part of go with the collector.
        sorflush(so);
        free(unp, M_PCB);
        unp_gc();
        return;
    }
    free(unp, M_PCB);
}

int unp_connect2(socket* so, socket* so2) {
    if (so2->so_type != so->so_type) return EPROTOTYPE;
    unpcb* unp = sotounpcb(so);
    unpcb* unp2 = sotounpcb(so2);
    if (unp2 == nullptr) return EINVAL;
    switch (so->so_type) {
    case SOCK_DGRAM:
        // A datagram socket is on one receiver's list at a time.
        if (unp->unp_conn != nullptr) unp_disconnect(unp);
        unp->unp_conn = unp2;
        unp->unp_nextref = unp2->unp_refs;
        unp2->unp_refs = unp;
        soisconnected(so);
        break;
    case SOCK_STREAM:
        unp->unp_conn = unp2;
        unp2->unp_conn = unp;
        soisconnected(so);
        soisconnected(so2);
        break;
    default: panic("unp_connect2");
    }
    return 0;
}

void unp_disconnect(unpcb* unp) {
    unpcb* unp2 = unp->unp_conn;
    if (unp2 == nullptr) return;
    unp->unp_conn = nullptr;
    switch (unp->unp_socket->so_type) {
    case SOCK_DGRAM: {
        unpcb** pp = &unp2->unp_refs;
        while (*pp != nullptr && *pp != unp) pp = &(*pp)->unp_nextref;
        if (*pp == nullptr) panic("unp_disconnect");
        *pp = unp->unp_nextref;
        unp->unp_nextref = nullptr;
        unp->unp_socket->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
        break;
    }
    case SOCK_STREAM:
        soisdisconnected(unp->unp_socket);
        unp2->unp_conn = nullptr;
        soisdisconnected(unp2->unp_socket);
        break;
    }
}

void unp_shutdown(unpcb* unp) {
    if (unp->unp_socket->so_type == SOCK_STREAM && unp->unp_conn != nullptr)
        socantrcvmore(unp->unp_conn->unp_socket);
}

void unp_drop(unpcb* unp, int errno_value) {
    socket* so = unp->unp_socket;
    so->so_error = static_cast<uint16_t>(errno_value);
    unp_disconnect(unp);
    if (so->so_head != nullptr) {
        so->so_pcb = nullptr;
        sofree(so);
        if (unp->unp_addr != nullptr) free(unp->unp_addr, M_SONAME);
        free(unp, M_PCB);
    }
}

int unp_output(mbuf* m, mbuf* control, unpcb* unp, proc* p) {
    socket* so2 = unp->unp_conn->unp_socket;
    const sockaddr* from = reinterpret_cast<const sockaddr*>(
        unp->unp_addr != nullptr ? unp->unp_addr : &sun_noname);
    // Credentials go with every datagram.
    if (unp->unp_conn->unp_flags & UNP_WANTCRED) control = unp_addsockcred(p, control);
    if (sbappendaddr(&so2->so_rcv, from, m, control) == 0) {
        free_rights_and_data(m, control);
        return EINVAL;
    }
    sorwakeup(so2);
    return 0;
}

// May sleep.
mbuf* unp_addsockcred(proc* p, mbuf* control) {
    assert_may_sleep();
    if (p == nullptr || p->p_cred == nullptr || p->p_cred->pc_ucred == nullptr) return control;
    const cred* cr = p->p_cred->pc_ucred;
    const uint32_t ngroups = cr->cr_ngroups;
    const uint32_t size = SOCKCREDSIZE(ngroups);
    const uint32_t space = CMSG_SPACE(size);
    mbuf* m = m_get(M_WAIT, MT_CONTROL);
    if (space > static_cast<uint32_t>(MLEN)) {
        if (space > static_cast<uint32_t>(MCLBYTES))
            MEXTMALLOC(m, space, M_WAIT);
        else
            MCLGET(m, M_WAIT);
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            return control;
        }
    }
    m->m_len = static_cast<int32_t>(space);
    auto* cm = mtod<cmsghdr>(m);
    cm->cmsg_len = CMSG_LEN(size);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_CREDS;
    auto* sc = CMSG_DATA<sockcred>(cm);
    sc->sc_uid = static_cast<uint32_t>(p->p_cred->p_ruid);
    sc->sc_euid = static_cast<uint32_t>(cr->cr_uid);
    sc->sc_gid = static_cast<uint32_t>(p->p_cred->p_rgid);
    sc->sc_egid = static_cast<uint32_t>(cr->cr_gid);
    sc->sc_ngroups = static_cast<int32_t>(ngroups);
    for (uint32_t i = 0; i < ngroups; ++i) sc->sc_groups[i] = static_cast<uint32_t>(cr->cr_groups[i]);
    if (control == nullptr) return m;
    mbuf* n = control;
    while (n->m_next != nullptr) n = n->m_next;
    n->m_next = m;
    return control;
}

void unp_setsockaddr(const unpcb* unp, mbuf* nam) {
    if (unp->unp_addr != nullptr)
        copy_address(nam, unp->unp_addr, unp->unp_addr->sun_len);
    else
        copy_address(nam, &sun_noname, sizeof sun_noname);
}

void unp_setpeeraddr(const unpcb* unp, mbuf* nam) {
    if (unp->unp_conn != nullptr && unp->unp_conn->unp_addr != nullptr)
        copy_address(nam, unp->unp_conn->unp_addr, unp->unp_conn->unp_addr->sun_len);
    else
        copy_address(nam, &sun_noname, sizeof sun_noname);
}

uint32_t unp_stat_ino(unpcb* unp) {
    if (unp->unp_ino == 0) {
        if (++unp_ino == 0) ++unp_ino;   // 0 is never handed out
        unp->unp_ino = unp_ino;
    }
    return unp->unp_ino;
}

namespace {
// A socket address's path as a string: a copy one byte longer than the address, ended by a
// zero byte (an address too short to hold a path gives the empty path).
sockaddr_un* unp_path_copy(const mbuf* nam, uint32_t* lenp) {
    uint32_t len = static_cast<uint32_t>(nam->m_len);
    if (len < 2) len = 2;
    auto* buf = static_cast<sockaddr_un*>(malloc(len + 1, M_SONAME, M_ZERO));
    memcpy(buf, nam->m_data, static_cast<uint32_t>(nam->m_len));
    reinterpret_cast<char*>(buf)[len] = 0;
    *lenp = len + 1;
    return buf;
}
const char* unp_path(sockaddr_un* a) { return reinterpret_cast<char*>(a) + 2; }
cred* proc_cred(proc* p) { return p->p_cred->pc_ucred; }

// Looks the address's path up; on success the terminated copy (of *alen bytes) is the
// caller's, on failure it is freed.
int unp_lookup(const mbuf* nam, uint32_t op, uint32_t flags, proc* p, nameidata* nd,
               sockaddr_un** addrp, uint32_t* alen) {
    sockaddr_un* addr = unp_path_copy(nam, alen);
    NDINIT(nd, op, flags, UIO_SYSSPACE, unp_path(addr), p);
    nd->ni_cnd.cn_cred = proc_cred(p);
    int error = namei(nd);
    if (error != 0) {
        free(addr, M_SONAME);
        return error;
    }
    *addrp = addr;
    return 0;
}
}  // namespace

// May sleep.
int unp_bind(unpcb* unp, mbuf* nam, proc* p) {
    assert_may_sleep();
    if (unp->unp_vnode != nullptr) return EINVAL;
    uint32_t alen;
    sockaddr_un* addr;
    nameidata nd;
    int error = unp_lookup(nam, CREATE, FOLLOW | LOCKPARENT, p, &nd, &addr, &alen);
    if (error != 0) return error;
    if (nd.ni_vp != nullptr) {
        VOP_ABORTOP(nd.ni_dvp, &nd.ni_cnd);
        if (nd.ni_dvp == nd.ni_vp) vrele(nd.ni_dvp);
        else vput(nd.ni_dvp);
        vrele(nd.ni_vp);
        free(addr, M_SONAME);
        return EADDRINUSE;
    }
    vattr va = va_null;
    va.va_type = VSOCK;
    va.va_mode = 0777 & ~uint32_t(p->p_cwdi->cwdi_cmask);
    (void)VOP_LEASE(nd.ni_dvp, p, proc_cred(p), LEASE_WRITE);
    if ((error = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va)) != 0) {
        free(addr, M_SONAME);
        return error;
    }
    vnode* vp = nd.ni_vp;
    if (unp->unp_vnode != nullptr) {
        // Another bind of this socket finished while the file was made: that one stands.
        vput(vp);
        free(addr, M_SONAME);
        return EINVAL;
    }
    vp->v_un.vu_socket = unp->unp_socket;
    unp->unp_vnode = vp;
    unp->unp_addr = addr;
    unp->unp_addrlen = alen;
    (void)VOP_UNLOCK(vp, 0);
    return 0;
}

// May sleep.
int unp_connect(socket* so, mbuf* nam, proc* p) {
    assert_may_sleep();
    uint32_t alen;
    sockaddr_un* addr;
    nameidata nd;
    int error = unp_lookup(nam, LOOKUP, FOLLOW | LOCKLEAF, p, &nd, &addr, &alen);
    if (error != 0) return error;
    vnode* vp = nd.ni_vp;
    socket* so2 = nullptr;
    if ((so->so_state & SS_ISCONNECTED) && (so->so_proto->pr_flags & PR_CONNREQUIRED)) {
        error = EISCONN;                    // another connect finished during the look-up
    } else if (vp->v_type != VSOCK) {
        error = ENOTSOCK;
    } else if ((error = VOP_ACCESS(vp, VWRITE, proc_cred(p), p)) != 0) {
    } else if ((so2 = vp->v_un.vu_socket) == nullptr) {
        error = ECONNREFUSED;               // the file outlived its socket
    } else if (so->so_type != so2->so_type) {
        error = EPROTOTYPE;
    } else if (so->so_proto->pr_flags & PR_CONNREQUIRED) {
        // A stream connects to a new socket on the listener's queue.
        socket* so3 = (so2->so_options & SO_ACCEPTCONN) ? sonewconn(so2, 0) : nullptr;
        if (so3 == nullptr) {
            error = ECONNREFUSED;
        } else {
            unpcb* unp2 = sotounpcb(so2);
            unpcb* unp3 = sotounpcb(so3);
            if (unp2->unp_addr != nullptr) {
                unp3->unp_addr = static_cast<sockaddr_un*>(malloc(unp2->unp_addrlen, M_SONAME, 0));
                memcpy(unp3->unp_addr, unp2->unp_addr, unp2->unp_addrlen);
                unp3->unp_addrlen = unp2->unp_addrlen;
            }
            unp3->unp_flags = unp2->unp_flags;
            so2 = so3;
        }
    }
    if (error == 0) error = unp_connect2(so, so2);
    vput(vp);
    free(addr, M_SONAME);
    return error;
}

void unp_sense(unpcb* unp, stat* sb) {
    socket* so = unp->unp_socket;
    sb->st_blksize = so->so_snd.sb_hiwat;
    if (so->so_type == SOCK_STREAM && unp->unp_conn != nullptr)
        sb->st_blksize += unp->unp_conn->unp_socket->so_rcv.sb_cc;
    sb->st_dev = NODEV;
    sb->st_ino = unp_stat_ino(unp);
    const stat_time t = {static_cast<int32_t>(unp->unp_ctime.tv_sec),
                         static_cast<int32_t>(unp->unp_ctime.tv_nsec)};
    sb->st_atim = sb->st_mtim = sb->st_ctim = t;
}
