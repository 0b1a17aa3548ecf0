// The Am79900's memory formats (the PCnet-PCI in its 32-bit software style): the 28-byte
// initialization block (in a 32-byte slot) and the 16-byte receive and transmit descriptors
// with 32-bit buffer addresses, all little-endian 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "dev/nic/lancereg.h"

struct am79900_initblock {                 // at offset 0 of the chip's memory
    uint32_t init_mode;                    // LE_MODE_*, log2 of the rings' lengths
    uint32_t init_padr[2];                 // station address, byte 0 in bits 0-7
    uint16_t init_ladrf[4];                // 64-bit logical address filter
    uint32_t init_rdra;                    // receive ring
    uint32_t init_tdra;                    // transmit ring
    uint32_t init_pad;
};
static_assert(size_is<am79900_initblock, 32>() && offsetof(am79900_initblock, init_ladrf) == 12 &&
              offsetof(am79900_initblock, init_rdra) == 20 && offsetof(am79900_initblock, init_tdra) == 24);

constexpr uint32_t am79900_mode(uint32_t mode, int rlog2, int tlog2) {
    return (mode & 0xffff) | uint32_t(rlog2) << 20 | uint32_t(tlog2) << 28;
}
static_assert(am79900_mode(LE_MODE_PROM, 3, 1) == 0x10308000);

struct am79900_rmd {                       // receive descriptor
    uint32_t rmd0;                         // buffer address
    uint32_t rmd1;                         // flags in bits 24-31, le_length_field in 0-15
    uint32_t rmd2;                         // bytes received, CRC included, in bits 0-11
    uint32_t rmd3;
};
static_assert(size_is<am79900_rmd, 16>());

struct am79900_tmd {                       // transmit descriptor
    uint32_t tmd0;
    uint32_t tmd1;                         // flags in bits 24-31, le_length_field in 0-15
    uint32_t tmd2;                         // errors: LE_TERR_* in bits 24-31
    uint32_t tmd3;
};
static_assert(size_is<am79900_tmd, 16>());

constexpr int AM79900_FLAGS_SHIFT = 24;
constexpr uint32_t AM79900_MCNT_MASK = 0x0fff;
constexpr uint32_t am79900_word1(uint8_t flags, uint32_t len) {
    return uint32_t(flags) << AM79900_FLAGS_SHIFT | le_length_field(len);
}
static_assert(am79900_word1(LE_FLAG_OWN, 1536) == 0x8000fa00);
