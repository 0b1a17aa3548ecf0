// Stand-ins for the Ethernet layer, until it is built: an attached Ethernet interface keeps
// the fields its driver set, answers no Ethernet request, and addresses print as they will.
#include "net/if_ether.h"

[[gnu::weak]] void ether_ifattach(ifnet*, const uint8_t*) {}
[[gnu::weak]] void ether_ifdetach(ifnet*) {}
[[gnu::weak]] int ether_ioctl(ifnet*, uint32_t, void*) { return 25; }
[[gnu::weak]] const char* ether_sprintf(const uint8_t* ap) {
    static char buf[3 * ETHER_ADDR_LEN];
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) {
        buf[3 * i] = digits[ap[i] >> 4];
        buf[3 * i + 1] = digits[ap[i] & 0xf];
        buf[3 * i + 2] = i + 1 < ETHER_ADDR_LEN ? ':' : '\0';
    }
    return buf;
}
