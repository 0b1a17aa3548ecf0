// FDDI framing: attach, output (IP, ARP, pre-built frames and raw link headers, each in an
// LLC/SNAP frame of frame control 0x54) and input on to the protocol queues.
//
// Rules:
// - As Ethernet framing: fddi_input at IPL_NET, fddi_output at IPL_SOFTNET or in process
//   context; the queues at IPL_NET.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "net/if_var.h"

constexpr int FDDI_ADDR_LEN = 6;
struct fddi_header {                       // 16 bytes
    uint8_t fddi_ph[3];                    // reserved for the adapter
    uint8_t fddi_fc;                       // frame control
    uint8_t fddi_dhost[FDDI_ADDR_LEN];
    uint8_t fddi_shost[FDDI_ADDR_LEN];
};
static_assert(size_is<fddi_header, 16>() && offsetof(fddi_header, fddi_dhost) == 4);

constexpr int FDDIMTU = 4470;
constexpr int FDDI_HDRLEN = 21;            // ifi_hdrlen: header, LLC/SNAP, padding as counted
// Frame control: class in bits 4-7, priority bits (FDDIFC_Z) in bits 0-3.
constexpr uint8_t FDDIFC_C = 0xf0, FDDIFC_Z = 0x0f;
constexpr uint8_t FDDIFC_LLC_ASYNC = 0x50, FDDIFC_LLC_SYNC = 0xd0, FDDIFC_SMT = 0x40;
constexpr uint8_t FDDIFC_LLC_PRIO4 = 0x54;  // frames built here

// Whether a pre-built frame's frame control may be sent.
constexpr bool fddi_fc_valid(uint8_t fc) {
    const uint8_t z = fc & FDDIFC_Z;
    switch (fc & FDDIFC_C) {
    case FDDIFC_LLC_ASYNC: return z <= 7;
    case FDDIFC_LLC_SYNC: return z == 0;
    case FDDIFC_SMT: return z != 0;
    default: return false;
    }
}
static_assert(!fddi_fc_valid(0x58) && fddi_fc_valid(0xd0) && !fddi_fc_valid(0xd1) && fddi_fc_valid(0x41) &&
              !fddi_fc_valid(0x40) && fddi_fc_valid(0x54));

void fddi_ifattach(ifnet* ifp, const uint8_t* lla);
[[nodiscard]] int fddi_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt);
void fddi_input(ifnet* ifp, mbuf* m);
