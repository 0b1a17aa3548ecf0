// Registers and memory formats of an Open Host Controller Interface (revision 1.0) USB host
// controller: the operational registers in memory space, the endpoint and transfer
// descriptors the controller walks, and the communication area it shares with the driver.
//
// Every field the controller reads or writes is a little-endian 32-bit (or 16-bit) word at a
// device address; this machine is little-endian, so the words are used as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

// ---- operational registers (32-bit, memory space)
enum : uint32_t {
    OHCI_REVISION = 0x00,                  // bits 0-3 minor, 4-7 major
    OHCI_CONTROL = 0x04,
    OHCI_COMMAND_STATUS = 0x08,
    OHCI_INTERRUPT_STATUS = 0x0c,
    OHCI_INTERRUPT_ENABLE = 0x10,
    OHCI_INTERRUPT_DISABLE = 0x14,
    OHCI_HCCA = 0x18,
    OHCI_PERIOD_CURRENT_ED = 0x1c,
    OHCI_CONTROL_HEAD_ED = 0x20,
    OHCI_CONTROL_CURRENT_ED = 0x24,
    OHCI_BULK_HEAD_ED = 0x28,
    OHCI_BULK_CURRENT_ED = 0x2c,
    OHCI_DONE_HEAD = 0x30,
    OHCI_FM_INTERVAL = 0x34,
    OHCI_FM_REMAINING = 0x38,
    OHCI_FM_NUMBER = 0x3c,
    OHCI_PERIODIC_START = 0x40,
    OHCI_LS_THRESHOLD = 0x44,
    OHCI_RH_DESCRIPTOR_A = 0x48,
    OHCI_RH_DESCRIPTOR_B = 0x4c,
    OHCI_RH_STATUS = 0x50,
    OHCI_RH_PORT_STATUS_1 = 0x54,          // port n at 0x54 + 4 * (n - 1)
};
constexpr uint32_t ohci_rh_port_status(int n) { return OHCI_RH_PORT_STATUS_1 + 4u * static_cast<uint32_t>(n - 1); }
constexpr int OHCI_MAX_PORTS = 15;         // the removable bits of descriptor B name 15 ports
constexpr uint32_t OHCI_REG_SPAN = ohci_rh_port_status(OHCI_MAX_PORTS) + 4;

// Revision.
constexpr uint32_t ohci_rev_hi(uint32_t r) { return (r >> 4) & 0xf; }
constexpr uint32_t ohci_rev_lo(uint32_t r) { return r & 0xf; }
constexpr uint32_t OHCI_REV_LEGACY = 0x100;

// Control.
enum : uint32_t {
    OHCI_CBSR_MASK = 0x00000003,           // control/bulk service ratio
    OHCI_RATIO_1_4 = 0x00000003,
    OHCI_PLE = 0x00000004,                 // periodic list enable
    OHCI_IE = 0x00000008,                  // isochronous enable
    OHCI_CLE = 0x00000010,                 // control list enable
    OHCI_BLE = 0x00000020,                 // bulk list enable
    OHCI_HCFS_MASK = 0x000000c0,           // functional state
    OHCI_HCFS_RESET = 0x00000000,
    OHCI_HCFS_RESUME = 0x00000040,
    OHCI_HCFS_OPERATIONAL = 0x00000080,
    OHCI_HCFS_SUSPEND = 0x000000c0,
    OHCI_IR = 0x00000100,                  // interrupt routing: firmware owns the controller
    OHCI_RWC = 0x00000200,
    OHCI_RWE = 0x00000400,
};

// Command status.
enum : uint32_t {
    OHCI_HCR = 0x00000001,                 // controller reset
    OHCI_CLF = 0x00000002,                 // control list filled
    OHCI_BLF = 0x00000004,                 // bulk list filled
    OHCI_OCR = 0x00000008,                 // ownership change request
};

// Interrupt status, enable and disable.
enum : uint32_t {
    OHCI_SO = 0x00000001,                  // scheduling overrun
    OHCI_WDH = 0x00000002,                 // done head written
    OHCI_SF = 0x00000004,                  // start of frame
    OHCI_RD = 0x00000008,                  // resume detected
    OHCI_UE = 0x00000010,                  // unrecoverable error
    OHCI_FNO = 0x00000020,                 // frame number overflow
    OHCI_RHSC = 0x00000040,                // root hub status change
    OHCI_OC = 0x40000000,                  // ownership change
    OHCI_MIE = 0x80000000,                 // master interrupt enable
    OHCI_ALL_INTRS = OHCI_SO | OHCI_WDH | OHCI_SF | OHCI_RD | OHCI_UE | OHCI_FNO | OHCI_RHSC | OHCI_OC,
    OHCI_NORMAL_INTRS = OHCI_SO | OHCI_WDH | OHCI_RD | OHCI_UE | OHCI_RHSC,
};
static_assert(OHCI_ALL_INTRS == 0x4000007f && OHCI_NORMAL_INTRS == 0x5b);

// Frame interval: bits 0-13 interval, 16-30 largest data packet, 31 toggle.
constexpr uint32_t ohci_get_ival(uint32_t s) { return s & 0x3fff; }
constexpr uint32_t OHCI_FIT = 0x80000000;
constexpr uint32_t ohci_fsmps(uint32_t i) { return ((i - 210) * 6 / 7) << 16; }
constexpr uint32_t ohci_periodic(uint32_t i) { return i * 9 / 10; }
static_assert(ohci_fsmps(11999) >> 16 == 10104 && ohci_periodic(11999) == 10799);

// Root hub descriptor A and status.
constexpr uint32_t ohci_get_ndp(uint32_t s) { return s & 0xff; }
enum : uint32_t {
    OHCI_PSM = 0x00000100,                 // per-port power switching
    OHCI_NPS = 0x00000200,                 // no power switching
    OHCI_NOCP = 0x00001000,                // no over-current protection
};
constexpr uint32_t ohci_get_potpgt(uint32_t s) { return s >> 24; }
constexpr uint32_t OHCI_LPSC = 0x00010000; // root hub status: set global power

// Port status: what reads answer (the hub class's status and change words) and what writes
// command.
enum : uint32_t {
    UPS_C_MASK = 0xffff0000,               // the change bits
    OHCI_PORT_CCS = 0x00000001,            // write: clear port enable
    OHCI_PORT_PES = 0x00000002,            // write: set port enable
    OHCI_PORT_PSS = 0x00000004,            // write: set suspend
    OHCI_PORT_POCI = 0x00000008,           // write: clear suspend
    OHCI_PORT_PRS = 0x00000010,            // write: set reset; read: reset in progress
    OHCI_PORT_PPS = 0x00000100,            // write: set port power
    OHCI_PORT_LSDA = 0x00000200,           // write: clear port power
    OHCI_PORT_CSC = 0x00010000,
    OHCI_PORT_PESC = 0x00020000,
    OHCI_PORT_PSSC = 0x00040000,
    OHCI_PORT_OCIC = 0x00080000,
    OHCI_PORT_PRSC = 0x00100000,
};

// ---- memory formats

constexpr int OHCI_NO_INTRS = 32;          // interrupt-table entries
constexpr int OHCI_NO_EDS = 2 * OHCI_NO_INTRS - 1;   // interrupt-tree nodes

struct ohci_hcca {                         // 256 bytes, 256-aligned
    uint32_t hcca_interrupt_table[OHCI_NO_INTRS];
    uint16_t hcca_frame_number;
    uint16_t hcca_pad1;
    uint32_t hcca_done_head;               // bit 0: other causes are pending too
    uint8_t hcca_reserved[120];
};
static_assert(size_is<ohci_hcca, 256>() && offsetof(ohci_hcca, hcca_frame_number) == 0x80 &&
              offsetof(ohci_hcca, hcca_done_head) == 0x84);
constexpr uint32_t OHCI_HCCA_SIZE = 256, OHCI_HCCA_ALIGN = 256;
constexpr uint32_t OHCI_DONE_INTRS = 1;    // the done head's bit 0

struct ohci_ed {                           // 16 bytes, 16-aligned
    uint32_t ed_flags;
    uint32_t ed_tailp;
    uint32_t ed_headp;                     // bit 0 halted, bit 1 toggle carry
    uint32_t ed_nexted;
};
static_assert(size_is<ohci_ed, 16>());
constexpr uint32_t OHCI_ED_ALIGN = 16;
enum : uint32_t {
    OHCI_ED_ADDRMASK = 0x0000007f,
    OHCI_ED_ENMASK = 0x00000780,
    OHCI_ED_DIR_MASK = 0x00001800,
    OHCI_ED_DIR_TD = 0x00000000,           // direction from the transfer descriptors
    OHCI_ED_DIR_OUT = 0x00000800,
    OHCI_ED_DIR_IN = 0x00001000,
    OHCI_ED_SPEED = 0x00002000,            // low speed
    OHCI_ED_SKIP = 0x00004000,
    OHCI_ED_FORMAT_GEN = 0x00000000,
    OHCI_ED_FORMAT_ISO = 0x00008000,
    OHCI_ED_MAXPMASK = 0x07ff0000,
    OHCI_HALTED = 0x00000001,
    OHCI_TOGGLECARRY = 0x00000002,
    OHCI_HEADMASK = 0xfffffffc,
};
constexpr uint32_t ohci_ed_set_fa(uint32_t a) { return a & OHCI_ED_ADDRMASK; }
constexpr uint32_t ohci_ed_set_en(uint32_t e) { return (e << 7) & OHCI_ED_ENMASK; }
constexpr uint32_t ohci_ed_set_maxp(uint32_t s) { return (s << 16) & OHCI_ED_MAXPMASK; }
constexpr uint32_t ohci_ed_get_maxp(uint32_t f) { return (f & OHCI_ED_MAXPMASK) >> 16; }

struct ohci_td {                           // 16 bytes, 16-aligned
    uint32_t td_flags;
    uint32_t td_cbp;                       // current buffer pointer; 0 for no data
    uint32_t td_nexttd;
    uint32_t td_be;                        // the buffer's last byte
};
static_assert(size_is<ohci_td, 16>());
constexpr uint32_t OHCI_TD_ALIGN = 16;
enum : uint32_t {
    OHCI_TD_R = 0x00040000,                // buffer rounding: a short packet is no error
    OHCI_TD_DP_MASK = 0x00180000,
    OHCI_TD_SETUP = 0x00000000,
    OHCI_TD_OUT = 0x00080000,
    OHCI_TD_IN = 0x00100000,
    OHCI_TD_DI_MASK = 0x00e00000,          // interrupt delay
    OHCI_TD_NOINTR = 0x00e00000,
    OHCI_TD_TOGGLE_MASK = 0x03000000,
    OHCI_TD_TOGGLE_CARRY = 0x00000000,
    OHCI_TD_TOGGLE_0 = 0x02000000,
    OHCI_TD_TOGGLE_1 = 0x03000000,
    OHCI_TD_EC_MASK = 0x0c000000,
    OHCI_TD_CC_MASK = 0xf0000000,
    OHCI_TD_NOCC = 0xf0000000,             // condition "not accessed"
};
constexpr uint32_t ohci_td_set_di(uint32_t d) { return (d << 21) & OHCI_TD_DI_MASK; }
constexpr uint32_t ohci_td_get_cc(uint32_t f) { return f >> 28; }
static_assert((OHCI_TD_NOCC | OHCI_TD_NOINTR) == 0xf0e00000);

// Condition codes.
enum : uint32_t {
    OHCI_CC_NO_ERROR = 0, OHCI_CC_CRC = 1, OHCI_CC_BIT_STUFFING = 2, OHCI_CC_DATA_TOGGLE_MISMATCH = 3,
    OHCI_CC_STALL = 4, OHCI_CC_DEVICE_NOT_RESPONDING = 5, OHCI_CC_PID_CHECK_FAILURE = 6,
    OHCI_CC_UNEXPECTED_PID = 7, OHCI_CC_DATA_OVERRUN = 8, OHCI_CC_DATA_UNDERRUN = 9,
    OHCI_CC_BUFFER_OVERRUN = 12, OHCI_CC_BUFFER_UNDERRUN = 13, OHCI_CC_NOT_ACCESSED = 15,
};

constexpr int OHCI_ITD_NOFFSET = 8;
struct ohci_itd {                          // 32 bytes, 32-aligned
    uint32_t itd_flags;                    // bits 0-15 starting frame, 24-26 frames - 1
    uint32_t itd_bp0;                      // the buffer's first page
    uint32_t itd_nextitd;
    uint32_t itd_be;
    uint16_t itd_offset[OHCI_ITD_NOFFSET]; // bits 0-12 offset
};
static_assert(size_is<ohci_itd, 32>());
constexpr uint32_t OHCI_ITD_ALIGN = 32;
constexpr uint32_t ohci_itd_set_sf(uint32_t f) { return f & 0xffff; }
constexpr uint32_t ohci_itd_get_sf(uint32_t f) { return f & 0xffff; }
constexpr uint32_t ohci_itd_set_di(uint32_t d) { return (d << 21) & 0x00e00000; }
constexpr uint32_t ohci_itd_set_fc(uint32_t n) { return ((n - 1) << 24) & 0x07000000; }
constexpr uint32_t ohci_itd_get_fc(uint32_t f) { return ((f >> 24) & 7) + 1; }
constexpr uint32_t OHCI_ITD_NOCC = 0xf0000000;
constexpr uint16_t OHCI_ITD_PAGE_SELECT = 0x1000;
constexpr uint16_t OHCI_ITD_MK_OFFS(uint32_t len) { return static_cast<uint16_t>(0xe000 | (len & 0x1fff)); }

constexpr uint32_t OHCI_PAGE_SIZE = 0x1000;
constexpr uint32_t ohci_page(uint32_t a) { return a & ~(OHCI_PAGE_SIZE - 1); }
constexpr uint32_t ohci_page_offset(uint32_t a) { return a & (OHCI_PAGE_SIZE - 1); }

// Reverses the five low bits: the interrupt-table entry of each tree leaf.
constexpr int ohci_revbits5(int i) {
    return ((i & 1) << 4) | ((i & 2) << 2) | (i & 4) | ((i & 8) >> 2) | ((i & 16) >> 4);
}
static_assert(ohci_revbits5(1) == 16 && ohci_revbits5(16) == 1 && ohci_revbits5(3) == 24);
