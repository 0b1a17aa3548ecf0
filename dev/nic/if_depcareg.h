// The DEC DEPCA board: 16 ports and 32 or 64 KB of memory on the board, which holds the
// LANCE's init block, rings and buffers.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"

enum : bus_size_t {
    DEPCA_NICSR = 0x00,                    // the board's control register
    DEPCA_RDP = 0x04,                      // the LANCE's register data port
    DEPCA_RAP = 0x06,                      // and its register address port
    DEPCA_ADP = 0x0c,                      // the station address PROM, a byte per read
};
constexpr bus_size_t DEPCA_IOSIZE = 16;

// NICSR settings: for the probe, and at attach by the size of the board's memory.
enum : uint8_t { DEPCA_NICSR_PROBE = 0x08, DEPCA_NICSR_32K = 0xca, DEPCA_NICSR_64K = 0x8a };

constexpr uint32_t DEPCA_MEMSIZE_32K = 0x8000, DEPCA_MEMSIZE_64K = 0x10000;
// What the PROM shows before the station address; some boards answer one port higher.
constexpr uint8_t DEPCA_PROM_SIGNATURE[8] = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa};
constexpr int DEPCA_PROM_ATTEMPTS = 32;
