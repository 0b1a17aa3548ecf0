// The Am7990's memory formats: the 24-byte initialization block (in a 32-byte slot) and the
// 8-byte receive and transmit descriptors with 24-bit buffer addresses, all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "dev/nic/lancereg.h"

struct am7990_initblock {                  // at offset 0 of the chip's memory
    uint16_t init_mode;                    // LE_MODE_*
    uint16_t init_padr[3];                 // station address, byte 0 in bits 0-7
    uint16_t init_ladrf[4];                // 64-bit logical address filter
    uint16_t init_rdra;                    // receive ring address bits 0-15
    uint16_t init_rlen;                    // bits 16-23, and log2 of the ring's length << 13
    uint16_t init_tdra;
    uint16_t init_tlen;
    uint16_t init_pad[4];
};
static_assert(size_is<am7990_initblock, 32>() && offsetof(am7990_initblock, init_ladrf) == 8 &&
              offsetof(am7990_initblock, init_rdra) == 16 && offsetof(am7990_initblock, init_tlen) == 22);

constexpr uint16_t am7990_ring_high(uint32_t addr, int log2len) {
    return static_cast<uint16_t>(((addr >> 16) & 0xff) | (log2len << 13));
}
static_assert(am7990_ring_high(0x123456, 3) == 0x6012);

struct am7990_rmd {                        // receive descriptor
    uint16_t rmd0;                         // buffer address bits 0-15
    uint8_t rmd1_hadr;                     // bits 16-23
    uint8_t rmd1_bits;                     // LE_FLAG_*, LE_RFLAG_*
    uint16_t rmd2;                         // le_length_field of the buffer
    uint16_t rmd3;                         // bytes received, CRC included
};
static_assert(size_is<am7990_rmd, 8>() && offsetof(am7990_rmd, rmd1_bits) == 3 && offsetof(am7990_rmd, rmd3) == 6);

struct am7990_tmd {                        // transmit descriptor
    uint16_t tmd0;
    uint8_t tmd1_hadr;
    uint8_t tmd1_bits;                     // LE_FLAG_*, LE_TFLAG_*
    uint16_t tmd2;                         // le_length_field of the frame
    uint16_t tmd3;                         // errors: LE_TERR_* in bits 8-15
};
static_assert(size_is<am7990_tmd, 8>() && offsetof(am7990_tmd, tmd3) == 6);
constexpr uint8_t am7990_tmd3_errors(uint16_t tmd3) { return static_cast<uint8_t>(tmd3 >> 8); }
static_assert(am7990_tmd3_errors(0x4000) == LE_TERR_UFLO && am7990_tmd3_errors(0x0800) == LE_TERR_LCAR);
