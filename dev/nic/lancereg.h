// The AMD LANCE family (Am7990 up to the PCnet-PCI): what every member shares. The control
// and status registers (CSRs) behind the register address port, the bits of CSR0 and CSR3,
// the mode word of the initialization block, the bus configuration registers (BCRs) of the
// PCI members, and the flag bytes and length field of the descriptors, which the 8-byte and
// the 16-byte descriptor formats place at different spots.
#pragma once

#include <cstdint>

// ---- Control and status registers.
enum : uint32_t { LE_CSR0 = 0, LE_CSR1 = 1, LE_CSR2 = 2, LE_CSR3 = 3 };

// CSR0.
enum : uint32_t {
    LE_C0_INIT = 0x0001,
    LE_C0_STRT = 0x0002,
    LE_C0_STOP = 0x0004,
    LE_C0_TDMD = 0x0008,                   // transmit demand
    LE_C0_TXON = 0x0010,
    LE_C0_RXON = 0x0020,
    LE_C0_INEA = 0x0040,                   // interrupt enable
    LE_C0_INTR = 0x0080,                   // interrupt pending
    LE_C0_IDON = 0x0100,                   // initialization done
    LE_C0_TINT = 0x0200,
    LE_C0_RINT = 0x0400,
    LE_C0_MERR = 0x0800,                   // memory error
    LE_C0_MISS = 0x1000,                   // missed frame
    LE_C0_CERR = 0x2000,
    LE_C0_BABL = 0x4000,
    LE_C0_ERR = 0x8000,                    // error summary
};
// What the interrupt routine writes back: the causes it takes, interrupts kept enabled.
constexpr uint32_t LE_C0_ACK = LE_C0_BABL | LE_C0_MISS | LE_C0_MERR | LE_C0_RINT | LE_C0_TINT | LE_C0_IDON | LE_C0_INEA;
static_assert(LE_C0_ACK == 0x5f40);

// CSR3: the bus interface of the Am7990.
enum : uint32_t {
    LE_C3_BCON = 0x0001,                   // byte control
    LE_C3_ACON = 0x0002,                   // address latch enable active low
    LE_C3_BSWP = 0x0004,                   // byte swap
};

// The initialization block's mode word.
enum : uint32_t {
    LE_MODE_PROM = 0x8000,                 // promiscuous
    LE_MODE_PORTSEL_10T = 0x0080,          // the twisted-pair port
};

// ---- Bus configuration registers of the PCI members.
enum : uint32_t { LE_BCR2 = 2, LE_BCR9 = 9, LE_BCR20 = 20 };
constexpr uint32_t LE_B2_ASEL = 0x0002;    // automatic port selection
enum : uint32_t { LE_B9_FDEN = 0x1, LE_B9_AUIFD = 0x2 };   // full duplex; on the AUI port too
// Software style: descriptors and initialization block in 32-bit form.
enum : uint32_t { LE_B20_SSTYLE_PCNETPCI2 = 2, LE_B20_SSTYLE_PCNETPCI3 = 3 };

// ---- Descriptors. The flag byte: byte 3 of an 8-byte descriptor, bits 24-31 of word 1 of a
// 16-byte one.
enum : uint8_t {
    LE_FLAG_OWN = 0x80,                    // the chip owns the descriptor
    LE_FLAG_ERR = 0x40,
    LE_FLAG_STP = 0x02,                    // start of packet
    LE_FLAG_ENP = 0x01,                    // end of packet
};
enum : uint8_t {                           // receive flags
    LE_RFLAG_FRAM = 0x20,                  // framing error
    LE_RFLAG_OFLO = 0x10,                  // overflow
    LE_RFLAG_CRC = 0x08,
    LE_RFLAG_BUFF = 0x04,                  // buffer error
};
enum : uint8_t {                           // transmit flags
    LE_TFLAG_MORE = 0x10,                  // more than one retry
    LE_TFLAG_ONE = 0x08,                   // exactly one retry
    LE_TFLAG_DEF = 0x04,                   // deferred
};
// Transmit error byte: the high byte of an 8-byte descriptor's word 3, bits 24-31 of a
// 16-byte descriptor's word 2.
enum : uint8_t {
    LE_TERR_BUFF = 0x80,                   // buffer error
    LE_TERR_UFLO = 0x40,                   // underflow
    LE_TERR_LCOL = 0x10,                   // late collision
    LE_TERR_LCAR = 0x08,                   // lost carrier
    LE_TERR_RTRY = 0x04,                   // 16 attempts failed
};

// The length field: bits 12-15 ones, bits 0-11 the two's complement of the buffer length.
constexpr uint32_t le_bcnt(uint32_t len) { return (0u - len) & 0x0fff; }
constexpr uint16_t le_length_field(uint32_t len) { return static_cast<uint16_t>(0xf000 | le_bcnt(len)); }
static_assert(le_length_field(1536) == 0xfa00 && le_length_field(60) == 0xffc4);
