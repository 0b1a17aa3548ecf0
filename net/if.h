// The user-visible records and numbers of network interfaces: interface flags and
// capabilities, the statistics block, the link-level socket address, the interface ioctl
// commands and their arguments, and the interface messages of the routing socket (i386
// layout, 32-bit words; 64-bit members are 4-aligned).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/time.h"
#include "core/util.h"
#include "net/if_flags.h"
#include "net/socket.h"
#include "sys/ioctl.h"

// Hosted builds drop the host's macros of the same names.
#ifdef MIRAST_HOSTED
#undef IFNAMSIZ
#undef SIOCSIFADDR
#undef SIOCSIFFLAGS
#undef SIOCGIFFLAGS
#undef SIOCGIFCONF
#undef SIOCGIFMETRIC
#undef SIOCSIFMETRIC
#undef SIOCADDMULTI
#undef SIOCDELMULTI
#undef SIOCGIFMTU
#undef SIOCSIFMTU
#endif

constexpr int IFNAMSIZ = 16;

// The bits user space cannot change, and the ones it can.
constexpr uint16_t IFF_CANTCHANGE = IFF_BROADCAST | IFF_POINTOPOINT | IFF_RUNNING | IFF_PROMISC |
                                    IFF_ALLMULTI | IFF_OACTIVE | IFF_SIMPLEX | IFF_MULTICAST;
static_assert(IFF_CANTCHANGE == 0x8f52 && uint16_t(~IFF_CANTCHANGE) == 0x70ad);

// Offload capabilities.
enum : uint64_t {
    IFCAP_CSUM_IPv4 = 0x01, IFCAP_CSUM_TCPv4 = 0x02, IFCAP_CSUM_UDPv4 = 0x04,
    IFCAP_CSUM_TCPv6 = 0x08, IFCAP_CSUM_UDPv6 = 0x10, IFCAP_CSUM_TCPv4_Rx = 0x20,
    IFCAP_CSUM_UDPv4_Rx = 0x40,
};
// Packet-header checksum flags the capabilities imply.
enum : uint32_t {
    M_CSUM_TCPv4 = 0x01, M_CSUM_UDPv4 = 0x02, M_CSUM_TCPv6 = 0x10, M_CSUM_UDPv6 = 0x20,
    M_CSUM_IPv4 = 0x40,
    // Set by a receiving driver: the card checked the TCP/UDP sum and found it bad; the
    // 16-bit sum is in csum_data for the protocol to finish; the IPv4 header sum was bad.
    M_CSUM_TCP_UDP_BAD = 0x04, M_CSUM_DATA = 0x08, M_CSUM_IPv4_BAD = 0x80,
};

// Interface types and link states.
enum : uint8_t { IFT_ETHER = 6, IFT_ISO88025 = 9, IFT_FDDI = 15, IFT_LOOP = 24 };
enum : int32_t { LINK_STATE_UNKNOWN = 0, LINK_STATE_DOWN = 1, LINK_STATE_UP = 2 };

struct if_data {                           // 128 bytes, fields in this order
    uint8_t ifi_type;                      // IFT_*
    uint8_t ifi_addrlen;                   // link-level address bytes
    uint8_t ifi_hdrlen;                    // link-level header bytes
    uint8_t ifi_pad;
    int32_t ifi_link_state;                // LINK_STATE_*
    uint64_t ifi_mtu;
    uint64_t ifi_metric;
    uint64_t ifi_baudrate;                 // bit/s
    uint64_t ifi_ipackets;
    uint64_t ifi_ierrors;
    uint64_t ifi_opackets;
    uint64_t ifi_oerrors;
    uint64_t ifi_collisions;
    uint64_t ifi_ibytes;
    uint64_t ifi_obytes;
    uint64_t ifi_imcasts;
    uint64_t ifi_omcasts;
    uint64_t ifi_iqdrops;
    uint64_t ifi_noproto;
    timeval ifi_lastchange;                // last up/down change
};
static_assert(size_is<if_data, 128>() && offsetof(if_data, ifi_link_state) == 4 &&
              offsetof(if_data, ifi_mtu) == 8 && offsetof(if_data, ifi_ipackets) == 32 &&
              offsetof(if_data, ifi_noproto) == 112 && offsetof(if_data, ifi_lastchange) == 120);

// The link-level socket address: the interface name (no terminator), then the address.
struct sockaddr_dl {                       // 20 bytes in its minimal form
    uint8_t sdl_len;
    uint8_t sdl_family;                    // AF_LINK
    uint16_t sdl_index;                    // interface index, host order
    uint8_t sdl_type;                      // ifi_type
    uint8_t sdl_nlen;                      // name bytes
    uint8_t sdl_alen;                      // address bytes
    uint8_t sdl_slen;                      // selector bytes
    char sdl_data[12];                     // name, then address; longer records carry more
};
static_assert(size_is<sockaddr_dl, 20>() && offsetof(sockaddr_dl, sdl_data) == 8);
inline char* LLADDR(sockaddr_dl* s) { return s->sdl_data + s->sdl_nlen; }

// Interface ioctl arguments.
struct ifreq {                             // 32 bytes
    char ifr_name[IFNAMSIZ];
    union {
        sockaddr ifru_addr;
        int16_t ifru_flags;
        int32_t ifru_metric;               // also the MTU and the data-link type
        void* ifru_data;                   // a driver request's user record
    };
};
static_assert(size_is<ifreq, 32>() && offsetof(ifreq, ifru_flags) == 16);

struct ifconf {                            // 8 bytes
    int32_t ifc_len;                       // in: buffer size; out: bytes used
    void* ifc_buf;                         // user buffer of ifreq records
};
static_assert(size_is<ifconf, 8>());

struct ifcapreq {                          // 32 bytes
    char ifcr_name[IFNAMSIZ];
    uint64_t ifcr_capabilities;            // offered
    uint64_t ifcr_capenable;               // enabled
};
static_assert(size_is<ifcapreq, 32>() && offsetof(ifcapreq, ifcr_capenable) == 24);

struct if_clonereq {                       // 12 bytes
    int32_t ifcr_total;                    // out: cloners
    int32_t ifcr_count;                    // in: room, in names
    char* ifcr_buffer;                     // user buffer of 16-byte names
};
static_assert(size_is<if_clonereq, 12>());

// Interface ioctl commands (group 'i').
constexpr uint32_t SIOCSIFADDR = 0x8020690c;
constexpr uint32_t SIOCSIFFLAGS = 0x80206910, SIOCGIFFLAGS = 0xc0206911;
constexpr uint32_t OSIOCGIFCONF = 0xc0086914, SIOCGIFCONF = 0xc0086924;
constexpr uint32_t SIOCGIFMETRIC = 0xc0206917, SIOCSIFMETRIC = 0x80206918;
constexpr uint32_t SIOCADDMULTI = 0x80206931, SIOCDELMULTI = 0x80206932;
constexpr uint32_t SIOCSIFMEDIA = 0xc0206935;   // in-out ifreq: the new word at byte 16
constexpr uint32_t SIOCGIFMEDIA = 0xc0286936;   // in-out ifmediareq
constexpr uint32_t SIOCSIFPHYADDR = 0x80406946, SIOCGIFPSRCADDR = 0xc0206947;
constexpr uint32_t SIOCGIFPDSTADDR = 0xc0206948, SIOCDIFPHYADDR = 0x80206949;
constexpr uint32_t SIOCSLIFPHYADDR = 0x8118694a, SIOCGLIFPHYADDR = 0xc118694b;
constexpr uint32_t SIOCSIFCAP = 0x80206975, SIOCGIFCAP = 0xc0206976, SIOCGIFDLT = 0xc0206977;
constexpr uint32_t SIOCIFGCLONERS = 0xc00c6978, SIOCIFDESTROY = 0x80206979;
constexpr uint32_t SIOCIFCREATE = 0x8020697a, SIOCSDRVSPEC = 0x801c697b;
constexpr uint32_t SIOCGIFMTU = 0xc020697e, SIOCSIFMTU = 0x8020697f;
constexpr uint32_t SIOCS80211NWID = 0xc02069e6, SIOCS80211NWKEY = 0x803869e8;
constexpr uint32_t SIOCS80211POWER = 0x801869ea;
static_assert(ioc_len(SIOCGIFMEDIA) == 40 && ioc_len(SIOCGIFCONF) == sizeof(ifconf) &&
              ioc_len(SIOCGIFCAP) == sizeof(ifcapreq) && ioc_len(SIOCIFGCLONERS) == sizeof(if_clonereq) &&
              ioc_len(SIOCSIFFLAGS) == sizeof(ifreq) && ioc_group(SIOCSIFFLAGS) == 'i');

// Interface messages of the routing socket. Every message starts with its length (2 bytes),
// the version and the type.
struct if_msghdr {                         // 144 bytes; RTM_IFINFO
    uint16_t ifm_msglen;
    uint8_t ifm_version;
    uint8_t ifm_type;
    int32_t ifm_addrs;                     // RTA_* bits of the addresses that follow
    int32_t ifm_flags;                     // the interface flags, sign-extended
    uint16_t ifm_index;
    uint16_t ifm_pad;
    if_data ifm_data;
};
static_assert(size_is<if_msghdr, 144>() && offsetof(if_msghdr, ifm_index) == 12 &&
              offsetof(if_msghdr, ifm_data) == 16);

struct ifa_msghdr {                        // 20 bytes; RTM_NEWADDR, RTM_DELADDR
    uint16_t ifam_msglen;
    uint8_t ifam_version;
    uint8_t ifam_type;
    int32_t ifam_addrs;
    int32_t ifam_flags;                    // ifa_flags
    uint16_t ifam_index;
    uint16_t ifam_pad;
    int32_t ifam_metric;
};
static_assert(size_is<ifa_msghdr, 20>() && offsetof(ifa_msghdr, ifam_metric) == 16);

enum : uint16_t { IFAN_ARRIVAL = 0, IFAN_DEPARTURE = 1 };
struct if_announcemsghdr {                 // 24 bytes; RTM_IFANNOUNCE, no addresses
    uint16_t ifan_msglen;
    uint8_t ifan_version;
    uint8_t ifan_type;
    uint16_t ifan_index;
    char ifan_name[IFNAMSIZ];
    uint16_t ifan_what;                    // IFAN_*
};
static_assert(size_is<if_announcemsghdr, 24>() && offsetof(if_announcemsghdr, ifan_name) == 6 &&
              offsetof(if_announcemsghdr, ifan_what) == 22);
