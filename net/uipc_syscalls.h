// The socket halves of the socket system calls: user arguments into mbufs, the message
// workers of the send and receive families, options, names, connect's and accept's waits,
// and the ioctl and poll operations of a socket.
//
// The descriptor halves (looking up a socket descriptor, making the descriptors of socket,
// accept, socketpair and pipe, and the socket file-operation table) join these when
// descriptor tables exist.
//
// Rules:
// - Process context; all of these may sleep.
// - Lengths and counts from users are compared unsigned: a negative value gives 22 (invalid),
//   never a huge copy.
#pragma once

#include <cstdint>

#include "core/select.h"
#include "core/uio.h"
#include "sys/ioctl.h"
#include "sys/poll.h"
#include "net/socketvar.h"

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
