// The UHCI controller's registers and the formats of the frame list, transfer descriptors
// and queue heads it reads from memory. Every memory word is a little-endian 32-bit device
// address or field; descriptors and queue heads are 16-byte aligned.
#pragma once

#include <cstdint>

#include "core/util.h"

// I/O registers (16-bit unless noted).
constexpr uint32_t UHCI_CMD = 0x00;
constexpr uint32_t UHCI_STS = 0x02;
constexpr uint32_t UHCI_INTR = 0x04;
constexpr uint32_t UHCI_FRNUM = 0x06;
constexpr uint32_t UHCI_FLBASEADDR = 0x08;   // 32-bit
constexpr uint32_t UHCI_SOF = 0x0c;          // 8-bit
constexpr uint32_t UHCI_PORTSC1 = 0x10;
constexpr uint32_t UHCI_PORTSC2 = 0x12;
constexpr uint32_t UHCI_NPORTS = 2;
constexpr uint32_t uhci_portsc(int port) { return UHCI_PORTSC1 + 2 * (port - 1); }   // port 1 or 2

// Command register.
enum : uint16_t {
    UHCI_CMD_RS = 0x0001,                  // run / stop
    UHCI_CMD_HCRESET = 0x0002,             // host-controller reset; clears itself
    UHCI_CMD_GRESET = 0x0004,              // global reset of the bus
    UHCI_CMD_EGSM = 0x0008,                // enter global suspend
    UHCI_CMD_FGR = 0x0010,                 // force global resume
    UHCI_CMD_MAXP = 0x0080,                // 64-byte maximum packet for bandwidth reclamation
};
// Status register; written with one-bits to acknowledge.
enum : uint16_t {
    UHCI_STS_USBINT = 0x0001,              // a descriptor with interrupt-on-completion, or a short packet
    UHCI_STS_USBEI = 0x0002,               // a descriptor ended in error
    UHCI_STS_RD = 0x0004,                  // resume detect
    UHCI_STS_HSE = 0x0008,                 // host system error
    UHCI_STS_HCPE = 0x0010,                // host controller process error
    UHCI_STS_HCH = 0x0020,                 // halted
    UHCI_STS_ALLINTRS = 0x003f,
};
// Interrupt enable register.
enum : uint16_t {
    UHCI_INTR_TOCRCIE = 0x0001, UHCI_INTR_RIE = 0x0002, UHCI_INTR_IOCE = 0x0004, UHCI_INTR_SPIE = 0x0008,
    UHCI_INTR_ALL = 0x000f,
};
// Port status and control registers.
enum : uint16_t {
    UHCI_PORTSC_CCS = 0x0001,              // connected
    UHCI_PORTSC_CSC = 0x0002,              // connect status change (write one to clear)
    UHCI_PORTSC_PE = 0x0004,               // enabled
    UHCI_PORTSC_POEDC = 0x0008,            // enable change (write one to clear)
    UHCI_PORTSC_LS = 0x0030,               // line status, bits 4-5
    UHCI_PORTSC_RD = 0x0040,               // resume detect
    UHCI_PORTSC_LSDA = 0x0100,             // low-speed device attached
    UHCI_PORTSC_PR = 0x0200,               // in reset
    UHCI_PORTSC_OCI = 0x0400,              // over-current
    UHCI_PORTSC_OCIC = 0x0800,             // over-current change (write one to clear)
    UHCI_PORTSC_SUSP = 0x1000,             // suspended
    // What a read-modify-write keeps: never the change bits, which a one would clear.
    UHCI_PORTSC_KEEP = UHCI_PORTSC_SUSP | UHCI_PORTSC_PR | UHCI_PORTSC_RD | UHCI_PORTSC_PE,
};
static_assert(UHCI_PORTSC_KEEP == 0x1244);
constexpr uint16_t uhci_portsc_ls(uint16_t v) { return (v & UHCI_PORTSC_LS) >> 4; }

constexpr int UHCI_FRAMELIST_COUNT = 1024;
constexpr uint32_t UHCI_FRAMELIST_ALIGN = 4096;
constexpr int UHCI_VFRAMELIST_COUNT = 128; // the software schedule repeats every 128 frames
constexpr int UHCI_TD_ALIGN = 16, UHCI_QH_ALIGN = 16;

// Link pointers: bits 4-31 the address.
enum : uint32_t {
    UHCI_PTR_T = 0x1,                      // terminate
    UHCI_PTR_QH = 0x2,                     // the target is a queue head
    UHCI_PTR_VF = 0x4,                     // depth first (descriptor links)
    UHCI_PTR_ADDR = 0xfffffff0,
};

// Transfer descriptor status word.
enum : uint32_t {
    UHCI_TD_ACTLEN_MASK = 0x7ff,           // bits 0-10: actual length - 1
    UHCI_TD_ZERO_ACTLEN = 0x7ff,
    UHCI_TD_BITSTUFF = 0x00020000,
    UHCI_TD_CRCTO = 0x00040000,
    UHCI_TD_NAK = 0x00080000,
    UHCI_TD_BABBLE = 0x00100000,
    UHCI_TD_DBUFFER = 0x00200000,
    UHCI_TD_STALLED = 0x00400000,
    UHCI_TD_ACTIVE = 0x00800000,
    UHCI_TD_IOC = 0x01000000,
    UHCI_TD_IOS = 0x02000000,              // isochronous
    UHCI_TD_LS = 0x04000000,               // low speed
    UHCI_TD_ERRCNT_SHIFT = 27,             // bits 27-28
    UHCI_TD_ERRCNT_MASK = 0x18000000,
    UHCI_TD_SPD = 0x20000000,              // short packet detect
    // The error bits; a NAK is not an error.
    UHCI_TD_ERROR = UHCI_TD_BITSTUFF | UHCI_TD_CRCTO | UHCI_TD_BABBLE | UHCI_TD_DBUFFER | UHCI_TD_STALLED,
};
static_assert(UHCI_TD_ERROR == 0x760000);
constexpr uint32_t uhci_td_errcnt(uint32_t n) { return n << UHCI_TD_ERRCNT_SHIFT; }
constexpr uint32_t uhci_td_get_actlen(uint32_t s) { return (s + 1) & 0x3ff; }
static_assert(uhci_td_get_actlen(UHCI_TD_ZERO_ACTLEN) == 0 && uhci_td_get_actlen(63) == 64);

// Transfer descriptor token word.
enum : uint32_t {
    UHCI_TD_PID_IN = 0x69, UHCI_TD_PID_OUT = 0xe1, UHCI_TD_PID_SETUP = 0x2d,
    UHCI_TD_PID_MASK = 0xff,               // bits 0-7
    UHCI_TD_DT = 1u << 19,                 // data toggle
};
constexpr uint32_t uhci_td_set_devaddr(uint32_t a) { return (a & 0x7f) << 8; }     // bits 8-14
constexpr uint32_t uhci_td_set_endpt(uint32_t e) { return (e & 0xf) << 15; }       // bits 15-18
constexpr uint32_t uhci_td_set_dt(uint32_t t) { return (t & 1) << 19; }
// Bits 21-31: maximum length - 1, 0x7ff for a zero-length packet.
constexpr uint32_t uhci_td_set_maxlen(uint32_t l) { return ((l - 1) & 0x7ff) << 21; }
constexpr uint32_t uhci_td_get_maxlen(uint32_t t) { return ((t >> 21) + 1) & 0x7ff; }
constexpr uint32_t uhci_td_get_dt(uint32_t t) { return (t >> 19) & 1; }
constexpr uint32_t uhci_td_get_pid(uint32_t t) { return t & UHCI_TD_PID_MASK; }
constexpr uint32_t uhci_td_get_devaddr(uint32_t t) { return (t >> 8) & 0x7f; }
constexpr uint32_t uhci_td_get_endpt(uint32_t t) { return (t >> 15) & 0xf; }
static_assert(uhci_td_set_maxlen(0) == 0xffe00000 && uhci_td_get_maxlen(uhci_td_set_maxlen(0)) == 0);
static_assert(uhci_td_get_maxlen(uhci_td_set_maxlen(64)) == 64 && uhci_td_set_maxlen(8) == 7u << 21);

// What the controller reads: a transfer descriptor (16 bytes) and a queue head (8 bytes).
struct uhci_td {
    uint32_t td_link;
    uint32_t td_status;
    uint32_t td_token;
    uint32_t td_buffer;
};
static_assert(size_is<uhci_td, 16>());
struct uhci_qh {
    uint32_t qh_hlink;                     // the next queue head
    uint32_t qh_elink;                     // the first transfer descriptor
};
static_assert(size_is<uhci_qh, 8>());
