#pragma once

#include "sys/types.h"

enum : int { AF_UNSPEC = 0, AF_LOCAL = 1, AF_UNIX = 1, AF_INET = 2 };
enum : int { SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3 };
typedef uint32_t socklen_t;

struct sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};

ULIB_BEGIN
int socket(int domain, int type, int protocol);
int socketpair(int domain, int type, int protocol, int fds[2]);
int bind(int s, const struct sockaddr* a, socklen_t len);
int connect(int s, const struct sockaddr* a, socklen_t len);
int listen(int s, int backlog);
int accept(int s, struct sockaddr* a, socklen_t* len);
int shutdown(int s, int how);
ssize_t send(int s, const void* buf, size_t n, int flags);
ssize_t recv(int s, void* buf, size_t n, int flags);
ssize_t sendto(int s, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t len);
ssize_t recvfrom(int s, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len);
ULIB_END
