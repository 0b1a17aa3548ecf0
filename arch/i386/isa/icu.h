// The two cascaded 8259A interrupt controllers.
#pragma once

#include <cstdint>

constexpr uint16_t IO_ICU1 = 0x20;         // master: command, and mask at +1
constexpr uint16_t IO_ICU2 = 0xa0;         // slave
constexpr uint16_t IO_DELAY_PORT = 0x84;   // a read here is a short delay

constexpr uint8_t ICW1_INIT = 0x11;        // edge triggered, cascade, ICW4 follows
constexpr uint8_t ICW4_8086 = 0x01;        // 8086 mode, normal end of interrupt
constexpr uint8_t OCW3_SPECIAL_MASK = 0x68;
constexpr uint8_t OCW3_READ_IRR = 0x0a;
constexpr uint8_t OCW2_SPECIFIC_EOI = 0x60;   // + line within the controller
