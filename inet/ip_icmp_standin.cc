// Stand-ins for ICMP, until it is built: no error report goes out (the datagram is freed, as
// the real routine consumes it), the time stamp reads 0, and path-MTU reports change nothing.
#include "inet/ip_icmp.h"

#include "net/mbuf.h"

[[gnu::weak]] void icmp_error(mbuf* n, int, int, uint32_t, ifnet*) { m_freem(n); }
[[gnu::weak]] uint32_t iptime() { return 0; }
[[gnu::weak]] void icmp_mtudisc(icmp*, in_addr) {}
[[gnu::weak]] void icmp_mtudisc_callback_register(void (*)(in_addr)) {}
