// Stand-ins for the network soft-interrupt word and its two consumers, until the network
// code that owns them is built in. The real definitions win at link time.
#include "arch/i386/softintr.h"

[[gnu::weak]] volatile uint32_t netisr;
[[gnu::weak]] void arpintr() {}
[[gnu::weak]] void ipintr() {}
