// Sockets and socket buffers: the protocol-independent endpoint, its two buffers of mbuf
// records, the connection-state transitions the protocols call, the listen queues, and the
// generic send and receive paths.
//
// Rules:
// - Socket and buffer state, and every protocol call, change at IPL_SOFTNET (sorflush empties
//   a receive buffer at IPL_NET). Routines called by protocols expect the caller to hold
//   IPL_SOFTNET; the entries used by the system calls raise it themselves.
// - The buffer lock (SB_LOCK) is a sleep lock held across a whole send or receive, copies
//   and waits for memory included; it does not guard the counters.
// - Waits: "netio" on a buffer's sb_cc (data or space), "netlck" on its sb_flags (the lock),
//   "netcon" / "netcls" on the socket's so_timeo (connection events). Process context only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/select.h"
#include "core/sigio_owner.h"
#include "core/types.h"
#include "net/domain.h"
#include "net/mbuf.h"

struct proc;
struct uio;
struct socket;

struct sockbuf {                           // fields in this order
    uint32_t sb_cc;                        // data bytes (address and control mbufs too)
    uint32_t sb_hiwat;                     // buffer size
    uint32_t sb_mbcnt;                     // storage bytes in use
    uint32_t sb_mbmax;                     // most storage bytes
    int32_t sb_lowat;                      // low-water mark
    mbuf* sb_mb;                           // first mbuf of the first record
    select_info sb_sel;
    uint16_t sb_flags;                     // SB_*
    uint16_t sb_timeo;                     // wait timeout, ticks; 0 none
};

enum : uint16_t {
    SB_LOCK = 0x01, SB_WANT = 0x02, SB_WAIT = 0x04, SB_SEL = 0x08, SB_ASYNC = 0x10,
    SB_UPCALL = 0x20, SB_NOINTR = 0x40,
};
constexpr uint16_t SB_NOTIFY = SB_WAIT | SB_SEL | SB_ASYNC | SB_UPCALL;

// Bound of sb_mbmax (kern node 58; 262144 built in, never below 16384).
extern int32_t socket_buffer_max;
// Largest sb_hiwat: the bound scaled by the share of cluster storage in a cluster mbuf.
constexpr uint32_t sb_max_adj_of(uint32_t max) {
    return static_cast<uint32_t>(uint64_t(max) * MCLBYTES / (MSIZE + MCLBYTES));
}
static_assert(sb_max_adj_of(262144) == 233016);

// State bits.
enum : uint16_t {
    SS_NOFDREF = 0x001, SS_ISCONNECTED = 0x002, SS_ISCONNECTING = 0x004,
    SS_ISDISCONNECTING = 0x008, SS_CANTSENDMORE = 0x010, SS_CANTRCVMORE = 0x020,
    SS_RCVATMARK = 0x040, SS_NBIO = 0x080, SS_MORETOCOME = 0x400, SS_ISDISCONNECTED = 0x800,
};

using so_send_fn = int (*)(socket* so, mbuf* addr, uio* uio, mbuf* top, mbuf* control, int flags);
using so_receive_fn = int (*)(socket* so, mbuf** paddr, uio* uio, mbuf** mp0, mbuf** controlp,
                              int* flagsp);

// A listen queue: {first, address of the last next link}.
struct socket_queue {
    socket* sq_first;
    socket** sq_last;
};

struct socket {                            // fields in this order
    uint16_t so_type;                      // SOCK_*
    uint16_t so_options;                   // SO_* bits
    int16_t so_linger;                     // seconds
    uint16_t so_state;                     // SS_*
    void* so_pcb;                          // protocol block; null once detached
    protosw* so_proto;
    socket* so_head;                       // listener whose queue holds this socket
    socket_queue* so_onq;                  // which of the listener's queues
    socket_queue so_q0;                    // partial connections
    socket_queue so_q;                     // complete connections, waiting for accept
    list_link<socket> so_qe;               // link on a listener's queue
    int16_t so_q0len;
    int16_t so_qlen;
    int16_t so_qlimit;
    int16_t so_timeo;                      // its address: the connection-event channel
    uint16_t so_error;                     // pending error, reported once
    pid_t so_pgid;                         // signal owner: pid, or -(group id)
    uint32_t so_oobmark;                   // bytes before the out-of-band mark
    sockbuf so_rcv;
    sockbuf so_snd;
    void (*so_upcall)(socket* so, void* arg, int how);
    void* so_upcallarg;
    so_send_fn so_send;
    so_receive_fn so_receive;
    uid_t so_uid;                          // creator's user id
    sigio_setter so_sigio;                 // who named so_pgid
};

extern int somaxconn;                      // 128
extern pool socket_pool;

// Whether two socket addresses are the same bytes. Addresses of different lengths differ, so
// neither is read past its own length (a user's address may be shorter than a kernel one).
inline bool sockaddr_equal(const sockaddr* a, const sockaddr* b) {
    return a->sa_len == b->sa_len && __builtin_memcmp(a, b, a->sa_len) == 0;
}

// Signed: the local domain charges a sender's limits with what its peer holds, and a limit
// charged below zero reads as no space.
inline long sbspace(const sockbuf* sb) {
    long a = static_cast<int32_t>(sb->sb_hiwat - sb->sb_cc);
    long b = static_cast<int32_t>(sb->sb_mbmax - sb->sb_mbcnt);
    return a < b ? a : b;
}
inline uint32_t m_storage_size(const mbuf* m) {
    return MSIZE + ((m->m_flags & M_EXT) ? m->m_ext.ext_size : 0);
}
// Accounts one mbuf entering or leaving a buffer.
inline void sballoc(sockbuf* sb, const mbuf* m) {
    sb->sb_cc += static_cast<uint32_t>(m->m_len);
    sb->sb_mbcnt += m_storage_size(m);
}
inline void sbfree(sockbuf* sb, const mbuf* m) {
    sb->sb_cc -= static_cast<uint32_t>(m->m_len);
    sb->sb_mbcnt -= m_storage_size(m);
}

// ---- Connection state (protocols, at IPL_SOFTNET).
void soisconnecting(socket* so);
void soisconnected(socket* so);
void soisdisconnecting(socket* so);
void soisdisconnected(socket* so);
void socantsendmore(socket* so);
void socantrcvmore(socket* so);
// A socket for an incoming connection on head's queues, or null when refused.
socket* sonewconn(socket* head, int connstatus);
void soqinsque(socket* head, socket* so, int q);
int soqremque(socket* so, int q);

// ---- Buffers.
[[nodiscard]] int sbwait(sockbuf* sb);
[[nodiscard]] int sb_lock(sockbuf* sb);
void sbunlock(sockbuf* sb);
// Takes the buffer lock for a send or receive: 35 with MSG_DONTWAIT when it is held.
[[nodiscard]] int sblock(sockbuf* sb, int flags);
void sowakeup(socket* so, sockbuf* sb);
[[gnu::always_inline]] inline void sorwakeup(socket* so) {
    if (so->so_rcv.sb_flags & SB_NOTIFY) sowakeup(so, &so->so_rcv);
}
[[gnu::always_inline]] inline void sowwakeup(socket* so) {
    if (so->so_snd.sb_flags & SB_NOTIFY) sowakeup(so, &so->so_snd);
}
[[nodiscard]] int soreserve(socket* so, uint32_t sndcc, uint32_t rcvcc);
[[nodiscard]] int sbreserve(sockbuf* sb, uint32_t cc);
void sbrelease(sockbuf* sb);
void sbappend(sockbuf* sb, mbuf* m);
void sbappendrecord(sockbuf* sb, mbuf* m0);
void sbinsertoob(sockbuf* sb, mbuf* m0);
// 1, or 0 when there is no room or memory (the caller still owns the chains).
int sbappendaddr(sockbuf* sb, const sockaddr* asa, mbuf* m0, mbuf* control);
int sbappendcontrol(sockbuf* sb, mbuf* m0, mbuf* control);
void sbcompress(sockbuf* sb, mbuf* m, mbuf* n);
void sbflush(sockbuf* sb);
void sbdrop(sockbuf* sb, int len);
void sbdroprecord(sockbuf* sb);
mbuf* sbcreatecontrol(const void* p, int size, int type, int level);
// Checks the buffer's counters against its records; 0, or the first inconsistency's text.
const char* sbcheck(const sockbuf* sb);

// ---- Sockets.
void soinit();
[[nodiscard]] int socreate(int dom, socket** aso, int type, int proto);
[[nodiscard]] int sobind(socket* so, mbuf* nam);
[[nodiscard]] int solisten(socket* so, int backlog);
[[nodiscard]] int soconnect(socket* so, mbuf* nam);
[[nodiscard]] int soconnect2(socket* so1, socket* so2);
[[nodiscard]] int sodisconnect(socket* so);
[[nodiscard]] int soaccept(socket* so, mbuf* nam);
[[nodiscard]] int soabort(socket* so);
int soclose(socket* so);
void sofree(socket* so);
[[nodiscard]] int soshutdown(socket* so, int how);
void sorflush(socket* so);
[[nodiscard]] int sosetopt(socket* so, int level, int optname, mbuf* m0);
[[nodiscard]] int sogetopt(socket* so, int level, int optname, mbuf** mp);
void sohasoutofband(socket* so);
// Sends sig to a socket's owner (a process group for a negative owner, else the process),
// to those of it the owner's setter may signal. Any context.
void so_signal_owner(const socket* so, int sig);

// ---- Send and receive.
[[nodiscard]] int sosend(socket* so, mbuf* addr, uio* uio, mbuf* top, mbuf* control, int flags);
[[nodiscard]] int soreceive(socket* so, mbuf** paddr, uio* uio, mbuf** mp0, mbuf** controlp,
                            int* flagsp);
