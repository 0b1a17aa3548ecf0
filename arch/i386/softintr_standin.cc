// Stand-ins for the network soft-interrupt word and the ARP consumer, until the network
// code that owns them is built in. The real definitions win at link time.
#include "arch/i386/softintr.h"

[[gnu::weak]] volatile uint32_t netisr;
[[gnu::weak]] void arpintr() {}

#ifdef MIRAST_HOSTED
// Hosted tests that link the soft-interrupt dispatch but not the network stack find this
// empty IP input first in the library; tests of the stack link the real one, which wins.
[[gnu::weak]] void ipintr() {}
#endif
