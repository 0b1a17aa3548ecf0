// Internet addresses as text: dotted-decimal IPv4 literals to and from network order.
#pragma once

#include <netinet/in.h>

#include "sys/socket.h"

constexpr size_t INET_ADDRSTRLEN = 16;     // "255.255.255.255" and its zero

ULIB_BEGIN
// Parses "a.b.c.d" (four decimal parts 0-255, nothing else) into *dst in network order:
// 1 done, 0 not such an address, -1 with errno EAFNOSUPPORT for a family other than AF_INET.
int inet_pton(int af, const char* src, void* dst);
// Writes the address at src as "a.b.c.d" into dst (size bytes): dst, or null with errno
// ENOSPC (too small) or EAFNOSUPPORT.
const char* inet_ntop(int af, const void* src, char* dst, socklen_t size);
ULIB_END
