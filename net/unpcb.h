// Local-domain sockets ("unix", family 1): stream and datagram sockets of one machine, socket
// pairs and pipes, with the sender's credentials passed on request.
//
// Rules:
// - Everything here runs in process context at IPL_SOFTNET, the level of every socket-layer
//   call.
// - A stream sender's buffer limits are charged with what its peer's receive buffer holds, so
//   a sender never has more than its own buffer size queued at the receiver.
#pragma once

#include <cstdint>

#include "core/time.h"
#include "net/socketvar.h"

struct vnode;
struct file;
struct stat;

struct sockaddr_un {                       // 106 bytes
    uint8_t sun_len;
    uint8_t sun_family;                    // AF_LOCAL
    char sun_path[104];
};
static_assert(size_is<sockaddr_un, 106>());

struct unpcb {                             // fields in this order
    socket* unp_socket;
    vnode* unp_vnode;                      // the socket file bound to, or none
    uint32_t unp_ino;                      // fake inode number; 0 until first asked
    unpcb* unp_conn;                       // connected peer
    unpcb* unp_refs;                       // datagram sockets connected to this one
    unpcb* unp_nextref;                    // link in the peer's unp_refs
    sockaddr_un* unp_addr;                 // bound address (malloc, one byte longer)
    uint32_t unp_addrlen;                  // its allocated length
    uint32_t unp_cc;                       // receiver's sb_cc as last charged to the sender
    uint32_t unp_mbcnt;                    // receiver's sb_mbcnt as last charged
    timespec unp_ctime;
    uint32_t unp_flags;                    // UNP_*
};
enum : uint32_t { UNP_WANTCRED = 0x1 };

inline unpcb* sotounpcb(const socket* so) { return static_cast<unpcb*>(so->so_pcb); }

// Buffer sizes reserved at attach.
constexpr uint32_t unpst_sendspace = 4096, unpst_recvspace = 4096;
constexpr uint32_t unpdg_sendspace = 2048, unpdg_recvspace = 4096;

extern domain unixdomain;
extern const sockaddr_un sun_noname;
extern int unp_rights;                     // descriptors in flight
extern uint32_t unp_ino;                   // next fake inode number
extern bool unp_gcing;                     // the collector is running
extern int unp_defer;                      // sockets still to scan in this collection

int uipc_usrreq(socket* so, int req, mbuf* m, mbuf* nam, mbuf* control, proc* p);
int uipc_ctloutput(int op, socket* so, int level, int optname, mbuf** mp);
[[nodiscard]] int unp_attach(socket* so);
void unp_detach(unpcb* unp);
// Socket files: bind creates one at the address's path (48 when the name exists); connect
// finds one and joins its socket, or a new socket on its listener's queue.
[[nodiscard]] int unp_bind(unpcb* unp, mbuf* nam, proc* p);
[[nodiscard]] int unp_connect(socket* so, mbuf* nam, proc* p);
// PRU_SENSE: block size, no device, the fake inode number and the creation time.
void unp_sense(unpcb* unp, stat* sb);
[[nodiscard]] int unp_connect2(socket* so, socket* so2);
void unp_disconnect(unpcb* unp);
void unp_shutdown(unpcb* unp);
void unp_drop(unpcb* unp, int errno_value);
// Consumes m and control.
[[nodiscard]] int unp_output(mbuf* m, mbuf* control, unpcb* unp, proc* p);
mbuf* unp_addsockcred(proc* p, mbuf* control);
void unp_setsockaddr(const unpcb* unp, mbuf* nam);
void unp_setpeeraddr(const unpcb* unp, mbuf* nam);
// Rights messages (net/uipc_rights.cc): descriptors into references held in flight, and
// back into the receiving process's descriptors (40 when they do not fit; the files are
// then closed).
[[nodiscard]] int unp_internalize(mbuf* control, proc* p);
int unp_externalize(mbuf* rights);
void unp_dispose(mbuf* records);
// Applies op to every reference of the first rights message of each record (clearing it
// first when asked).
void unp_scan(mbuf* records, void (*op)(file*), bool clear);
// Drops one reference in flight, closing the file when it was the last.
void unp_discard(file* fp);
// Closes the files only reachable through messages queued on sockets that are themselves
// only reachable that way.
void unp_gc();
// The fake inode number a stat of the socket reports (taken at the first one).
uint32_t unp_stat_ino(unpcb* unp);
