// Stand-ins for the interface side of packet capture, until the capture device is built:
// nothing attaches, so no interface ever has a listener.
#include "net/bpf.h"

[[gnu::weak]] void bpfattach(ifnet*, int, uint32_t) {}
[[gnu::weak]] void bpfdetach(ifnet*) {}
[[gnu::weak]] void bpf_mtap(void*, mbuf*) {}
