// Sockets for user programs: types, families, the socket-level options, send and receive
// flags, message headers and control messages (with the SCM_RIGHTS descriptor passing of the
// local domain), and the calls. Layouts are the kernel's (i386, 32-bit words).
#pragma once

#include "sys/types.h"
#include "sys/uio.h"

enum : int { AF_UNSPEC = 0, AF_LOCAL = 1, AF_UNIX = 1, AF_INET = 2 };
enum : int { PF_UNSPEC = AF_UNSPEC, PF_LOCAL = AF_LOCAL, PF_UNIX = AF_UNIX, PF_INET = AF_INET };
enum : int { SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3 };
typedef uint32_t socklen_t;

// Option level and the socket-level options.
enum : int { SOL_SOCKET = 0xffff };
enum : int {
    SO_DEBUG = 0x0001, SO_ACCEPTCONN = 0x0002, SO_REUSEADDR = 0x0004, SO_KEEPALIVE = 0x0008,
    SO_DONTROUTE = 0x0010, SO_BROADCAST = 0x0020, SO_USELOOPBACK = 0x0040, SO_LINGER = 0x0080,
    SO_OOBINLINE = 0x0100, SO_REUSEPORT = 0x0200, SO_TIMESTAMP = 0x0400,
    SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_SNDLOWAT = 0x1003, SO_RCVLOWAT = 0x1004,
    SO_SNDTIMEO = 0x1005, SO_RCVTIMEO = 0x1006, SO_ERROR = 0x1007, SO_TYPE = 0x1008,
};
enum : int { SOMAXCONN = 128 };

// Send and receive flags.
enum : int {
    MSG_OOB = 0x01, MSG_PEEK = 0x02, MSG_DONTROUTE = 0x04, MSG_EOR = 0x08, MSG_TRUNC = 0x10,
    MSG_CTRUNC = 0x20, MSG_WAITALL = 0x40, MSG_DONTWAIT = 0x80,
};

// shutdown's directions.
enum : int { SHUT_RD = 0, SHUT_WR = 1, SHUT_RDWR = 2 };

struct sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};

struct linger {
    int l_onoff;
    int l_linger;                          // seconds
};

struct msghdr {                            // 28 bytes
    void* msg_name;
    socklen_t msg_namelen;
    struct iovec* msg_iov;
    int msg_iovlen;
    void* msg_control;
    socklen_t msg_controllen;
    int msg_flags;
};
static_assert(sizeof(struct msghdr) == 28);

struct cmsghdr {                           // 12 bytes, then the data
    socklen_t cmsg_len;                    // header and data
    int cmsg_level;
    int cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 12);

// Control-message types at level SOL_SOCKET.
enum : int { SCM_RIGHTS = 1, SCM_TIMESTAMP = 2, SCM_CREDS = 4 };

constexpr uint32_t CMSG_ALIGN(uint32_t n) { return (n + 3) & ~3u; }
constexpr uint32_t CMSG_LEN(uint32_t n) { return CMSG_ALIGN(sizeof(struct cmsghdr)) + n; }
constexpr uint32_t CMSG_SPACE(uint32_t n) { return CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(n); }
inline unsigned char* CMSG_DATA(struct cmsghdr* c) {
    return reinterpret_cast<unsigned char*>(c) + CMSG_ALIGN(sizeof(struct cmsghdr));
}
inline struct cmsghdr* CMSG_FIRSTHDR(const struct msghdr* m) {
    return m->msg_controllen >= sizeof(struct cmsghdr) ? static_cast<struct cmsghdr*>(m->msg_control)
                                                       : nullptr;
}
inline struct cmsghdr* CMSG_NXTHDR(const struct msghdr* m, struct cmsghdr* c) {
    char* next = reinterpret_cast<char*>(c) + CMSG_ALIGN(c->cmsg_len);
    char* end = static_cast<char*>(m->msg_control) + m->msg_controllen;
    return next + sizeof(struct cmsghdr) > end ? nullptr : reinterpret_cast<struct cmsghdr*>(next);
}

ULIB_BEGIN
int socket(int domain, int type, int protocol);
int socketpair(int domain, int type, int protocol, int fds[2]);
int bind(int s, const struct sockaddr* a, socklen_t len);
int connect(int s, const struct sockaddr* a, socklen_t len);
int listen(int s, int backlog);
int accept(int s, struct sockaddr* a, socklen_t* len);
int shutdown(int s, int how);
int getsockname(int s, struct sockaddr* a, socklen_t* len);
int getpeername(int s, struct sockaddr* a, socklen_t* len);
int setsockopt(int s, int level, int name, const void* val, socklen_t len);
int getsockopt(int s, int level, int name, void* val, socklen_t* len);
ssize_t send(int s, const void* buf, size_t n, int flags);
ssize_t recv(int s, void* buf, size_t n, int flags);
ssize_t sendto(int s, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t len);
ssize_t recvfrom(int s, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len);
ssize_t sendmsg(int s, const struct msghdr* m, int flags);
ssize_t recvmsg(int s, struct msghdr* m, int flags);
ULIB_END
