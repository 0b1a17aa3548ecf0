// Stand-ins for ICMP, until it is built: no error report goes out (the datagram is freed, as
// the real routine consumes it) and the time stamp reads 0.
#include "inet/ip_icmp.h"

#include "net/mbuf.h"

[[gnu::weak]] void icmp_error(mbuf* n, int, int, uint32_t, ifnet*) { m_freem(n); }
[[gnu::weak]] uint32_t iptime() { return 0; }
