// Network interfaces for user programs: the interface flags, the request records of the
// interface and address ioctls, the media request and the media word's fields. The numbers and
// layouts are the kernel's own (i386, 32-bit words); the ioctl words are built from their
// group, number and record size so that a record of the wrong size gives the wrong word.
#pragma once

#include <netinet/in.h>

#include "net/if_flags.h"
#include "sys/ioctl.h"
#include "sys/socket.h"

constexpr int IFNAMSIZ = 16;

struct ifreq {                             // 32 bytes
    char ifr_name[IFNAMSIZ];
    union {
        struct sockaddr ifr_addr;
        int16_t ifr_flags;
        int32_t ifr_metric;                // also the MTU and the media word to set
    };
};
static_assert(sizeof(struct ifreq) == 32);

struct ifconf {                            // 8 bytes
    int32_t ifc_len;                       // in: buffer size; out: bytes used (or needed)
    void* ifc_buf;                         // ifreq records, longer ones for longer addresses
};
static_assert(sizeof(struct ifconf) == 8);

struct in_aliasreq {                       // 64 bytes: add an address
    char ifra_name[IFNAMSIZ];
    struct sockaddr_in ifra_addr;
    struct sockaddr_in ifra_dstaddr;       // the broadcast address on a broadcast interface
    struct sockaddr_in ifra_mask;
};
static_assert(sizeof(struct in_aliasreq) == 64);

struct ifmediareq {                        // 40 bytes
    char ifm_name[IFNAMSIZ];
    int32_t ifm_current;                   // the selected word
    int32_t ifm_mask;
    int32_t ifm_status;                    // IFM_AVALID, IFM_ACTIVE
    int32_t ifm_active;                    // the medium in use (differs under auto)
    int32_t ifm_count;                     // in: room in ifm_ulist; out: media words
    int32_t* ifm_ulist;
};
static_assert(sizeof(struct ifmediareq) == 40);

constexpr uint32_t SIOCSIFADDR = ioc_iow('i', 12, sizeof(struct ifreq));
constexpr uint32_t SIOCSIFDSTADDR = ioc_iow('i', 14, sizeof(struct ifreq));
constexpr uint32_t SIOCSIFFLAGS = ioc_iow('i', 16, sizeof(struct ifreq));
constexpr uint32_t SIOCGIFFLAGS = ioc_iowr('i', 17, sizeof(struct ifreq));
constexpr uint32_t SIOCSIFBRDADDR = ioc_iow('i', 19, sizeof(struct ifreq));
constexpr uint32_t SIOCSIFNETMASK = ioc_iow('i', 22, sizeof(struct ifreq));
constexpr uint32_t SIOCDIFADDR = ioc_iow('i', 25, sizeof(struct ifreq));
constexpr uint32_t SIOCAIFADDR = ioc_iow('i', 26, sizeof(struct in_aliasreq));
constexpr uint32_t SIOCGIFADDR = ioc_iowr('i', 33, sizeof(struct ifreq));
constexpr uint32_t SIOCGIFDSTADDR = ioc_iowr('i', 34, sizeof(struct ifreq));
constexpr uint32_t SIOCGIFBRDADDR = ioc_iowr('i', 35, sizeof(struct ifreq));
constexpr uint32_t SIOCGIFCONF = ioc_iowr('i', 36, sizeof(struct ifconf));
constexpr uint32_t SIOCGIFNETMASK = ioc_iowr('i', 37, sizeof(struct ifreq));
constexpr uint32_t SIOCSIFMEDIA = ioc_iowr('i', 53, sizeof(struct ifreq));
constexpr uint32_t SIOCGIFMEDIA = ioc_iowr('i', 54, sizeof(struct ifmediareq));
constexpr uint32_t SIOCGIFMTU = ioc_iowr('i', 126, sizeof(struct ifreq));
constexpr uint32_t SIOCSIFMTU = ioc_iow('i', 127, sizeof(struct ifreq));
static_assert(SIOCSIFADDR == 0x8020690c && SIOCGIFCONF == 0xc0086924 && SIOCAIFADDR == 0x8040691a &&
              SIOCGIFMEDIA == 0xc0286936 && SIOCSIFMEDIA == 0xc0206935 && SIOCGIFNETMASK == 0xc0206925);

// The media word: bits 0-4 the subtype, 5-7 the network type, 8-27 options, 28-31 the PHY.
constexpr uint32_t IFM_TMASK = 0x1f, IFM_NMASK = 0xe0, IFM_OMASK = 0x0fffff00;
constexpr uint32_t IFM_ETHER = 0x20;
constexpr uint32_t IFM_AUTO = 0, IFM_MANUAL = 1, IFM_NONE = 2;
constexpr uint32_t IFM_10_T = 3, IFM_10_2 = 4, IFM_10_5 = 5, IFM_100_TX = 6, IFM_100_FX = 7,
                   IFM_100_T4 = 8, IFM_1000_SX = 11, IFM_1000_T = 16, IFM_HPNA_1 = 17;
constexpr uint32_t IFM_FDX = 0x00100000, IFM_ETH_MASTER = 0x00000100, IFM_LOOP = 0x08000000;
constexpr uint32_t IFM_AVALID = 0x1, IFM_ACTIVE = 0x2;   // ifm_status
