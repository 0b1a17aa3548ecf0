// What capture programs share with the capture device: the data-link types, the device's
// commands (group 'B'), the record header that precedes every captured packet in a read, the
// filter program argument and the statistics record.
//
// A read returns whole records, each a header then the captured bytes, every record starting
// on a 4-byte boundary (bpf_wordalign).
#pragma once

#include <cstdint>

#include "sys/ioctl.h"

// Data-link types.
enum : int { DLT_NULL = 0, DLT_EN10MB = 1, DLT_IEEE802 = 6, DLT_ARCNET = 7, DLT_SLIP = 8,
             DLT_PPP = 9, DLT_FDDI = 10, DLT_ECONET = 115 };

struct bpf_insn;

struct bpf_program_args {                  // BIOCSETF: 8 bytes
    uint32_t bf_len;                       // instructions
    bpf_insn* bf_insns;
};

struct bpf_stat {                          // BIOCGSTATS
    uint32_t bs_recv;                      // packets that passed the filter
    uint32_t bs_drop;                      // of those, dropped for want of buffer space
};

struct bpf_version {                       // BIOCVERSION
    uint16_t bv_major, bv_minor;
};

struct bpf_hdr {                           // the record header, 18 bytes, host order
    int32_t bh_sec, bh_usec;               // when the packet was seen
    uint32_t bh_caplen;                    // bytes captured (after the header)
    uint32_t bh_datalen;                   // the packet's whole length
    uint16_t bh_hdrlen;                    // this header's length with its padding
} __attribute__((packed));
static_assert(sizeof(bpf_hdr) == 18);

constexpr uint32_t bpf_wordalign(uint32_t x) { return (x + 3) & ~3u; }

constexpr uint32_t BIOCGBLEN = ioc_ior('B', 102, 4), BIOCSBLEN = ioc_iowr('B', 102, 4),
                   BIOCSETF = ioc_iow('B', 103, 8), BIOCFLUSH = ioc_io('B', 104),
                   BIOCPROMISC = ioc_io('B', 105), BIOCGDLT = ioc_ior('B', 106, 4),
                   BIOCGETIF = ioc_ior('B', 107, 32), BIOCSETIF = ioc_iow('B', 108, 32),
                   BIOCSRTIMEOUT = ioc_iow('B', 109, 8), BIOCGRTIMEOUT = ioc_ior('B', 110, 8),
                   BIOCGSTATS = ioc_ior('B', 111, 8), BIOCIMMEDIATE = ioc_iow('B', 112, 4),
                   BIOCVERSION = ioc_ior('B', 113, 4), BIOCGHDRCMPLT = ioc_ior('B', 116, 4),
                   BIOCSHDRCMPLT = ioc_iow('B', 117, 4);
static_assert(BIOCGBLEN == 0x40044266 && BIOCSBLEN == 0xc0044266 && BIOCSETF == 0x80084267 &&
              BIOCFLUSH == 0x20004268 && BIOCPROMISC == 0x20004269 && BIOCGDLT == 0x4004426a &&
              BIOCGETIF == 0x4020426b && BIOCSETIF == 0x8020426c && BIOCSRTIMEOUT == 0x8008426d &&
              BIOCGRTIMEOUT == 0x4008426e && BIOCGSTATS == 0x4008426f &&
              BIOCIMMEDIATE == 0x80044270 && BIOCVERSION == 0x40044271 &&
              BIOCGHDRCMPLT == 0x40044274 && BIOCSHDRCMPLT == 0x80044275);
