// The RealTek 8019 (ISA) and 8029 (PCI) NE2000-compatible chips: the configuration
// registers of their register page 3 and the chip identification on page 0.
#pragma once

#include <cstdint>

// Page 3 (command register 0xc0 with the start or stop bit).
enum : uint32_t {
    RTL3_9346CR = 0x1,                     // configuration EEPROM command: 0xc0 write-enables CONFIG
    RTL3_CONFIG0 = 0x3,
    RTL3_CONFIG2 = 0x5,
    RTL3_CONFIG3 = 0x6,
};
constexpr uint8_t RTL3_9346CR_EEM_CONFIG = 0xc0;   // CONFIG2 and CONFIG3 writable
constexpr uint8_t RTL3_CONFIG0_BNC = 0x04;         // the coaxial 10BASE2 port is in use
constexpr uint8_t RTL3_CONFIG2_PL_MASK = 0xc0;     // port selection, bits 6-7
constexpr uint8_t RTL3_CONFIG2_PL_AUTO = 0x00;
constexpr uint8_t RTL3_CONFIG2_PL_10_T = 0x40;
constexpr uint8_t RTL3_CONFIG2_PL_10_2 = 0x80;     // 0xc0 as well
constexpr uint8_t RTL3_CONFIG3_FUDUP = 0x40;       // full duplex

// Page 0, read side: the RTL8019's identification.
enum : uint32_t { RTL0_8019ID0 = 0xa, RTL0_8019ID1 = 0xb };
constexpr uint8_t RTL0_8019ID0_VALUE = 'P', RTL0_8019ID1_VALUE = 'p';
