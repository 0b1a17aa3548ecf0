// The socket system calls: user arguments into mbufs, the message workers of the send and
// receive families, options, names, connect's and accept's waits, the ioctl and poll
// operations of a socket, and the calls on socket descriptors (socket, bind, listen, accept,
// connect, socketpair, the send and receive families, shutdown, options, names, pipe).
//
// Rules:
// - Process context; all of these may sleep.
// - Lengths and counts from users are compared unsigned: a negative value gives 22 (invalid),
//   never a huge copy.
// - A new socket file stays larval (invisible to other threads) until its call succeeds;
//   every failure releases descriptors, files, sockets and mbufs in reverse order.
#pragma once

#include <cstdint>

#include "core/select.h"
#include "core/uio.h"
#include "sys/ioctl.h"
#include "sys/poll.h"
#include "net/socketvar.h"

struct file;
struct filedesc;

// A user buffer of `buflen` bytes in a new mbuf of this type (waiting); 22 for a length above
// 255 for addresses or 4096 for other types.
[[nodiscard]] int sockargs(mbuf** mp, const void* buf, uint32_t buflen, int type);

// The iovecs of a message header copied in: into `small` for up to UIO_SMALLIOV of them,
// else into an array from malloc (*iovp != small: free it with msg_iovecs_free).
[[nodiscard]] int msg_iovecs_copyin(const msghdr* mp, iovec (&small)[UIO_SMALLIOV], iovec** iovp);
void msg_iovecs_free(iovec* iov, const iovec (&small)[UIO_SMALLIOV], uint32_t count);

// The workers of the send and receive families over one socket. *retsize: bytes moved.
[[nodiscard]] int sendit_socket(proc* p, socket* so, msghdr* mp, iovec* iov, int flags,
                                int32_t* retsize);
// namelenp: user word receiving the name length, or null.
[[nodiscard]] int recvit_socket(proc* p, socket* so, msghdr* mp, iovec* iov, void* namelenp,
                                int32_t* retsize);

[[nodiscard]] int setsockopt_socket(socket* so, int level, int name, const void* val,
                                    uint32_t valsize);
[[nodiscard]] int getsockopt_socket(socket* so, int level, int name, void* val, void* avalsize);
// PRU_SOCKADDR or PRU_PEERADDR into the user's buffer and length word.
[[nodiscard]] int getname_socket(socket* so, int req, void* asa, void* alen);
// Copies min(*len, address length) bytes of nam to the user and stores that count in *len.
[[nodiscard]] int sockaddr_copyout(const mbuf* nam, void* uaddr, uint32_t* len);

// Connect's part after the descriptor lookup: 36 for a non-blocking socket now connecting.
[[nodiscard]] int connect_socket(socket* so, const void* name, uint32_t namelen);
// Accept's wait for a completed connection (IPL_SOFTNET held by the caller); 0 when the
// complete queue holds one.
[[nodiscard]] int accept_wait(socket* head);

// The ioctl and poll operations of a socket file.
[[nodiscard]] int socket_ioctl(socket* so, uint32_t cmd, void* data, proc* p);
int socket_poll(socket* so, int events, proc* p);

// The socket halves of socketpair and pipe: two connected sockets (datagram sockets connected
// both ways), or a pipe's reading and writing local stream sockets. On failure nothing is
// left: what was made is closed in reverse order.
[[nodiscard]] int socketpair_sockets(int family, int type, int protocol, socket** a, socket** b);
[[nodiscard]] int pipe_sockets(socket** rso, socket** wso);

// The socket file on descriptor fd, with a use taken (the caller releases it): 9 for no open
// descriptor, 38 for a descriptor that is not a socket.
[[nodiscard]] int getsock(filedesc* fdp, int fd, file** fpp);

// Argument records, one word per argument (user addresses as 32-bit words).
struct sys_socket_args { int32_t domain; int32_t type; int32_t protocol; };
struct sys_sockaddr_args { int32_t s; uint32_t name; uint32_t namelen; };    // bind, connect
struct sys_listen_args { int32_t s; int32_t backlog; };
struct sys_getname_args { int32_t s; uint32_t name; uint32_t alen; };  // accept, get*name
struct sys_socketpair_args { int32_t domain; int32_t type; int32_t protocol; uint32_t rsv; };
struct sys_sendto_args {
    int32_t s; uint32_t buf; uint32_t len; int32_t flags; uint32_t to; uint32_t tolen;
};
struct sys_recvfrom_args {
    int32_t s; uint32_t buf; uint32_t len; int32_t flags; uint32_t from; uint32_t fromlenaddr;
};
struct sys_msg_args { int32_t s; uint32_t msg; int32_t flags; };             // sendmsg, recvmsg
struct sys_shutdown_args { int32_t s; int32_t how; };
struct sys_sockopt_args {                  // setsockopt (valsize a length), getsockopt (a pointer)
    int32_t s; int32_t level; int32_t name; uint32_t val; uint32_t valsize;
};

int sys_socket(proc* p, const sys_socket_args* uap, int32_t* retval);
int sys_bind(proc* p, const sys_sockaddr_args* uap, int32_t* retval);
int sys_listen(proc* p, const sys_listen_args* uap, int32_t* retval);
int sys_accept(proc* p, const sys_getname_args* uap, int32_t* retval);
int sys_connect(proc* p, const sys_sockaddr_args* uap, int32_t* retval);
int sys_socketpair(proc* p, const sys_socketpair_args* uap, int32_t* retval);
int sys_sendto(proc* p, const sys_sendto_args* uap, int32_t* retval);
int sys_sendmsg(proc* p, const sys_msg_args* uap, int32_t* retval);
int sys_recvfrom(proc* p, const sys_recvfrom_args* uap, int32_t* retval);
int sys_recvmsg(proc* p, const sys_msg_args* uap, int32_t* retval);
int sys_shutdown(proc* p, const sys_shutdown_args* uap, int32_t* retval);
int sys_setsockopt(proc* p, const sys_sockopt_args* uap, int32_t* retval);
int sys_getsockopt(proc* p, const sys_sockopt_args* uap, int32_t* retval);
int sys_getsockname(proc* p, const sys_getname_args* uap, int32_t* retval);
int sys_getpeername(proc* p, const sys_getname_args* uap, int32_t* retval);
// Read descriptor in retval[0], write descriptor in retval[1].
int sys_pipe(proc* p, const void* args, int32_t* retval);
