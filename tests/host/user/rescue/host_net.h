// The host's Internet socket address and poll call for the tests that run user programs
// over the host's system calls. Declared here because the tree's own netinet/in.h and
// sys/poll.h stand before the host's headers of those names on the include path.
#pragma once

#include <cstdint>
#include <sys/socket.h>

#include "sys/poll.h"

struct host_sockaddr_in {                  // the host's 16-byte sockaddr_in
    uint16_t sin_family;                   // AF_INET
    uint16_t sin_port;                     // network order
    uint32_t sin_addr;                     // network order
    uint8_t sin_zero[8];
};
static_assert(sizeof(host_sockaddr_in) == 16);

constexpr uint16_t host_htons(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
constexpr uint32_t host_loopback = 0x0100007f;   // 127.0.0.1 in network order

// A host sockaddr_in for 127.0.0.1:port (port 0: any).
inline host_sockaddr_in host_loopback_addr(uint16_t port) {
    host_sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = host_htons(port);
    a.sin_addr = host_loopback;
    return a;
}

extern "C" int poll(pollfd* fds, unsigned long n, int timeout);
