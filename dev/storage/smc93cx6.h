// Bit-banged reads of a 93C46 / 93C56 / 93C66 serial EEPROM through chip registers: the
// four wires (chip select, clock, data out, data in) and a ready bit, each a mask in a
// register the caller names.
//
// Rules:
// - The caller owns the port for the whole read (no other access to the wires meanwhile).
// - A ready bit that never shows costs a bounded number of status reads per clock edge.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"

struct seeprom_descriptor {
    bus_space_tag sd_tag;
    bus_space_handle sd_bsh;
    uint32_t sd_control_offset;
    uint32_t sd_status_offset;
    uint32_t sd_dataout_offset;            // where the EEPROM's output is read
    uint32_t sd_chip;                      // address bits: 6 (93C46) or 8 (93C56/66)
    uint16_t sd_MS;                        // select-port mask
    uint16_t sd_RDY;
    uint16_t sd_CS;
    uint16_t sd_CK;
    uint16_t sd_DO;                        // to the EEPROM
    uint16_t sd_DI;                        // from the EEPROM
};

constexpr uint32_t C46 = 6, C56_66 = 8;
constexpr int SEEPROM_READY_POLLS = 1001;

// Reads `count` 16-bit words from word address `start` into `buf`; always 1.
int seeprom_read(seeprom_descriptor* sd, uint16_t* buf, uint32_t start, uint32_t count);
