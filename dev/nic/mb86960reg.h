// The MB86960 Ethernet controller's registers: ports 0-7 always visible, 8-15 one of three
// banks chosen in DLCR7. Names carry the chip's prefix: this header meets other drivers'
// register headers in the configuration table.
#pragma once

#include <cstdint>

enum : uint32_t {
    MB86960_DLCR0 = 0,                     // transmit status, write 1 to clear
    MB86960_DLCR1 = 1,                     // receive status, write 1 to clear
    MB86960_DLCR2 = 2,                     // transmit interrupt mask
    MB86960_DLCR3 = 3,                     // receive interrupt mask
    MB86960_DLCR4 = 4,                     // transmit mode; read: collision count of the last frame
    MB86960_DLCR5 = 5,                     // receive mode; read: receive buffer state
    MB86960_DLCR6 = 6,                     // configuration 0: controller enable, buffer sizes
    MB86960_DLCR7 = 7,                     // configuration 1: bank select, power
    MB86960_DLCR8 = 8,                     // bank 0: DLCR8-13 the station address
    MB86960_MAR8 = 8,                      // bank 1: MAR8-15 the multicast filter
    MB86960_BMPR8 = 8,                     // bank 2: the 16-bit buffer memory port
    MB86960_BMPR10 = 10,                   // write 0x80 | frames: send; read: frames not yet sent
    MB86960_BMPR11 = 11,                   // 16-collision control
    MB86960_BMPR12 = 12,                   // DMA enable
    MB86960_BMPR13 = 13,                   // transceiver mode
    MB86960_BMPR14 = 14,                   // receive control: skip the current frame
    MB86960_BMPR15 = 15,                   // transceiver status
};

// DLCR0 transmit status.
constexpr uint8_t MB86960_D0_TXDONE = 0x80, MB86960_D0_COLLID = 0x04, MB86960_D0_COLL16 = 0x02;
// DLCR1 receive status.
constexpr uint8_t MB86960_D1_PKTRDY = 0x80, MB86960_D1_SRTPKT = 0x08, MB86960_D1_ALGERR = 0x04,
                  MB86960_D1_CRCERR = 0x02, MB86960_D1_OVRFLO = 0x01, MB86960_D1_ERRORS = 0x0f;
// DLCR2/3 interrupt masks while running.
constexpr uint8_t MB86960_TMASK = 0x82, MB86960_RMASK = 0x8f;
// DLCR4 bits 4-7: collisions of the last frame.
constexpr uint8_t MB86960_D4_COL_MASK = 0xf0, MB86960_D4_COL_SHIFT = 4;
// DLCR5 address filter (bits 0-1) and the empty flag.
constexpr uint8_t MB86960_D5_AFM_MASK = 0x03, MB86960_D5_AFM_FILTER = 0x02, MB86960_D5_AFM_ALL = 0x03,
                  MB86960_D5_BUFEMP = 0x40;
// DLCR6: controller disabled; bits 2-3 the transmit buffer halves.
constexpr uint8_t MB86960_D6_DLC_DISABLE = 0x80, MB86960_D6_TXBSIZ_MASK = 0x0c, MB86960_D6_TXBSIZ_2x2KB = 0x04,
                  MB86960_D6_TXBSIZ_2x4KB = 0x08, MB86960_D6_TXBSIZ_2x8KB = 0x0c;
// DLCR7: bits 2-3 the bank behind ports 8-15; normal power.
constexpr uint8_t MB86960_D7_RBS_MASK = 0x0c, MB86960_D7_RBS_DLCR = 0x00, MB86960_D7_RBS_MAR = 0x04,
                  MB86960_D7_RBS_BMPR = 0x08, MB86960_D7_POWER_UP = 0x20;
// BMPR10: start the filled half.
constexpr uint8_t MB86960_B10_START = 0x80;
// BMPR11: 16-collision control.
constexpr uint8_t MB86960_B11_AUTO = 0x01, MB86960_B11_SKIP = 0x03;
// BMPR14: receive control.
constexpr uint8_t MB86960_B14_INIT = 0x01, MB86960_B14_SKIP = 0x05;
// The receive entry's status word: bits 4-7 read 0x2 for a good frame.
constexpr uint16_t MB86960_RXSTAT_MASK = 0xf0, MB86960_RXSTAT_GOOD = 0x20;
