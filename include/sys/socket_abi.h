// The numbers of the socket calls that user programs share with the kernel: socket types,
// the socket-level option level and options, send and receive flags, shutdown's directions
// and the control-message types with their alignment (i386: 4-byte words).
#pragma once

#include <cstdint>

enum : int { SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3 };

constexpr int SOL_SOCKET = 0xffff;
enum : int {
    SO_DEBUG = 0x0001, SO_ACCEPTCONN = 0x0002, SO_REUSEADDR = 0x0004, SO_KEEPALIVE = 0x0008,
    SO_DONTROUTE = 0x0010, SO_BROADCAST = 0x0020, SO_USELOOPBACK = 0x0040, SO_LINGER = 0x0080,
    SO_OOBINLINE = 0x0100, SO_REUSEPORT = 0x0200, SO_TIMESTAMP = 0x0400,
    SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_SNDLOWAT = 0x1003, SO_RCVLOWAT = 0x1004,
    SO_SNDTIMEO = 0x1005, SO_RCVTIMEO = 0x1006, SO_ERROR = 0x1007, SO_TYPE = 0x1008,
};
constexpr int SOMAXCONN = 128;

enum : int {
    MSG_OOB = 0x01, MSG_PEEK = 0x02, MSG_DONTROUTE = 0x04, MSG_EOR = 0x08, MSG_TRUNC = 0x10,
    MSG_CTRUNC = 0x20, MSG_WAITALL = 0x40, MSG_DONTWAIT = 0x80,
};

enum : int { SHUT_RD = 0, SHUT_WR = 1, SHUT_RDWR = 2 };

// Control messages: a 12-byte header {length, level, type}, then the data, each message
// aligned to 4 bytes.
enum : int { SCM_RIGHTS = 1, SCM_TIMESTAMP = 2, SCM_CREDS = 4 };
constexpr uint32_t CMSG_HEADER_SIZE = 12;
constexpr uint32_t CMSG_ALIGN(uint32_t n) { return (n + 3) & ~3u; }
constexpr uint32_t CMSG_LEN(uint32_t n) { return CMSG_ALIGN(CMSG_HEADER_SIZE) + n; }
constexpr uint32_t CMSG_SPACE(uint32_t n) { return CMSG_ALIGN(CMSG_HEADER_SIZE) + CMSG_ALIGN(n); }
static_assert(CMSG_SPACE(224) == 236 && CMSG_SPACE(225) == 240 && CMSG_LEN(4) == 16);
