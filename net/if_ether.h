// Ethernet framing shared by every Ethernet driver: the Ethernet common record that heads a
// driver's record, its multicast ranges, attachment, the common Ethernet ioctls and the
// address text of driver messages.
//
// Rules:
// - The multicast list changes only at IPL_NET; drivers walk it at IPL_NET when they program
//   their receive filters.
// - ether_ifattach may sleep for memory: autoconfiguration context.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "net/if_var.h"

constexpr int ETHER_ADDR_LEN = 6;
constexpr int ETHER_TYPE_LEN = 2;
constexpr int ETHER_HDR_LEN = 14;
constexpr int ETHER_CRC_LEN = 4;
constexpr int ETHERMTU = 1500;
constexpr int ETHERMIN = 46;
constexpr uint16_t ETHERTYPE_IP = 0x0800, ETHERTYPE_ARP = 0x0806, ETHERTYPE_VLAN = 0x8100;

// Capabilities of an Ethernet interface.
enum : uint32_t {
    ETHERCAP_VLAN_MTU = 0x1,               // frames 4 bytes longer for a VLAN tag
    ETHERCAP_VLAN_HWTAGGING = 0x2,
    ETHERCAP_JUMBO_MTU = 0x4,              // an MTU up to 9000
};

struct ethercom;

// One multicast range of an interface; low and high differ when the range asks for every
// multicast frame.
struct ether_multi {
    uint8_t enm_addrlo[ETHER_ADDR_LEN];
    uint8_t enm_addrhi[ETHER_ADDR_LEN];
    ethercom* enm_ec;
    int32_t enm_refcount;
    list_link<ether_multi> enm_list;
};
using ether_multi_list = list_head<ether_multi, &ether_multi::enm_list>;

// The Ethernet common record: the first member of every Ethernet driver's record.
struct ethercom {
    ifnet ec_if;
    ether_multi_list ec_multiaddrs;
    int32_t ec_multicnt;                   // ranges on the list
    uint32_t ec_capabilities;              // ETHERCAP_* offered
    uint32_t ec_capenable;                 // ETHERCAP_* enabled
    int32_t ec_nvlans;                     // VLANs configured on the interface
};

// Makes an attached interface an Ethernet interface with this hardware address.
void ether_ifattach(ifnet* ifp, const uint8_t* lla);
// Undoes ether_ifattach: packet capture, the multicast ranges, the link-level address.
void ether_ifdetach(ifnet* ifp);
// The common Ethernet requests; 52 asks the driver to reprogram its receive filter, 25 means
// the request is not one of them.
[[nodiscard]] int ether_ioctl(ifnet* ifp, uint32_t cmd, void* data);
// The six bytes as "xx:xx:xx:xx:xx:xx" in one buffer that the next call overwrites.
const char* ether_sprintf(const uint8_t* ap);
