// Stand-in for the network soft-interrupt word, until the network code that owns it is
// built in. The real definitions win at link time.
#include "arch/i386/softintr.h"

[[gnu::weak]] volatile uint32_t netisr;

#ifdef MIRAST_HOSTED
// Hosted tests that link the soft-interrupt dispatch but not the network stack find these
// empty IP and ARP inputs first in the library; tests of the stack link the real ones,
// which win.
[[gnu::weak]] void ipintr() {}
[[gnu::weak]] void arpintr() {}
#endif
