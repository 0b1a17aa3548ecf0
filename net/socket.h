// The user-visible records and numbers of sockets: socket types, address families, the
// socket-level options, send and receive flags, socket addresses, message headers and control
// messages (i386 layout, 32-bit words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/util.h"

#ifdef MIRAST_HOSTED
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef SOCK_RAW
#undef AF_UNSPEC
#undef AF_IMPLINK
#undef AF_LOCAL
#undef AF_UNIX
#undef AF_INET
#undef AF_ROUTE
#undef AF_LINK
#undef AF_ARP
#undef AF_MAX
#undef PF_LOCAL
#undef PF_UNIX
#undef SOL_SOCKET
#undef SCM_RIGHTS
#undef SCM_CREDS
#undef SCM_TIMESTAMP
#undef CMSG_ALIGN
#undef CMSG_SPACE
#undef CMSG_LEN
#undef CMSG_DATA
#undef SOMAXCONN
#undef MSG_OOB
#undef MSG_PEEK
#undef MSG_DONTROUTE
#undef MSG_EOR
#undef MSG_TRUNC
#undef MSG_CTRUNC
#undef MSG_WAITALL
#undef MSG_DONTWAIT
#undef SO_DEBUG
#undef SO_ACCEPTCONN
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_DONTROUTE
#undef SO_BROADCAST
#undef SO_USELOOPBACK
#undef SO_LINGER
#undef SO_OOBINLINE
#undef SO_REUSEPORT
#undef SO_TIMESTAMP
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_SNDLOWAT
#undef SO_RCVLOWAT
#undef SO_SNDTIMEO
#undef SO_RCVTIMEO
#undef SO_ERROR
#undef SO_TYPE
#undef LOCAL_CREDS
#undef SHUT_RD
#undef SHUT_WR
#undef SHUT_RDWR
#endif

#include "sys/socket_abi.h"

enum : int { AF_UNSPEC = 0, AF_LOCAL = 1, AF_INET = 2, AF_IMPLINK = 3, AF_ROUTE = 17, AF_LINK = 18, AF_ARP = 28, AF_MAX = 32 };
constexpr int PF_LOCAL = AF_LOCAL;

struct sockaddr {                          // at most 255 bytes from users
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};
static_assert(size_is<sockaddr, 16>());

struct linger_value {                      // SO_LINGER
    int32_t l_onoff;
    int32_t l_linger;                      // seconds
};
static_assert(size_is<linger_value, 8>());

struct msghdr {                            // 28 bytes
    uint32_t msg_name;                     // user pointers
    uint32_t msg_namelen;
    uint32_t msg_iov;
    uint32_t msg_iovlen;
    uint32_t msg_control;
    uint32_t msg_controllen;
    int32_t msg_flags;
};
static_assert(size_is<msghdr, 28>() && offsetof(msghdr, msg_flags) == 24);

struct cmsghdr {                           // 12 bytes, then the data
    uint32_t cmsg_len;                     // header and data
    int32_t cmsg_level;
    int32_t cmsg_type;
};
static_assert(size_is<cmsghdr, 12>());

static_assert(sizeof(cmsghdr) == CMSG_HEADER_SIZE);
template <class T = uint8_t>
inline T* CMSG_DATA(cmsghdr* c) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(c) + CMSG_ALIGN(sizeof(cmsghdr)));
}

// Local-domain option level 0.
enum : int { LOCAL_CREDS = 1 };

struct sockcred {                          // SCM_CREDS data: 20 + 4 * sc_ngroups bytes
    uint32_t sc_uid;
    uint32_t sc_euid;
    uint32_t sc_gid;
    uint32_t sc_egid;
    int32_t sc_ngroups;
    uint32_t sc_groups[1];
};
constexpr uint32_t SOCKCREDSIZE(uint32_t ngroups) { return 20 + 4 * ngroups; }
