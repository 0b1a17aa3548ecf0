// Sockets for user programs: families, addresses, message headers and control messages (with
// the SCM_RIGHTS descriptor passing of the local domain), and the calls. The numbers are the
// kernel's own (sys/socket_abi.h); layouts are i386 ones, 32-bit words.
#pragma once

#include "sys/socket_abi.h"
#include "sys/types.h"
#include "sys/uio.h"

// The local domain has two names for one value, and each PF_ name equals its AF_ twin, so either
// spelling gives socket the same number.
enum : int { AF_UNSPEC = 0, AF_LOCAL = 1, AF_UNIX = 1, AF_INET = 2, AF_ROUTE = 17, AF_LINK = 18 };
enum : int { PF_UNSPEC = AF_UNSPEC, PF_LOCAL = AF_LOCAL, PF_UNIX = AF_UNIX, PF_INET = AF_INET,
             PF_ROUTE = AF_ROUTE };
typedef uint32_t socklen_t;

// The length and family bytes come first, in sockaddr_un as well, so code with a plain sockaddr
// pointer can read the family before it picks the record to cast to.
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
// Seven 4-byte members: widening one would shift the later offsets the kernel reads, and this
// stops the build.
static_assert(sizeof(struct msghdr) == 28);

struct cmsghdr {                           // 12 bytes, then the data
    socklen_t cmsg_len;                    // header and data
    int cmsg_level;
    int cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == CMSG_HEADER_SIZE);

inline unsigned char* CMSG_DATA(struct cmsghdr* c) {
    return reinterpret_cast<unsigned char*>(c) + CMSG_ALIGN(sizeof(struct cmsghdr));
}
// A control area too short for one header counts as empty, which also covers a zero length beside
// a stale msg_control pointer.
inline struct cmsghdr* CMSG_FIRSTHDR(const struct msghdr* m) {
    return m->msg_controllen >= sizeof(struct cmsghdr) ? static_cast<struct cmsghdr*>(m->msg_control)
                                                       : nullptr;
}
// Steps over header, data and padding, and gives null unless a whole header still fits. With
// msg_controllen 28 and a first cmsg_len of 16, the next header starts at 16 and ends at 28, so it
// is returned; with 27 the walk ends.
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
