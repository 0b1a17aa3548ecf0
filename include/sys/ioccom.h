// The ioctl command word: what a command is called and how much it carries, shared by the
// kernel and user programs.
//
// Bits 0-7 the number, 8-15 the group character, 16-28 the length of the argument record
// (at most 4096 bytes), bit 29 no argument, bit 30 the record is copied out to the caller,
// bit 31 it is copied in.
#pragma once

#include <cstdint>

constexpr uint32_t IOCPARM_MASK = 0x1fff;  // bits 16-28
constexpr uint32_t IOCPARM_MAX = 4096;
constexpr uint32_t IOC_VOID = 0x20000000;
constexpr uint32_t IOC_OUT = 0x40000000;
constexpr uint32_t IOC_IN = 0x80000000;
constexpr uint32_t IOC_INOUT = IOC_IN | IOC_OUT;
constexpr uint32_t IOC_DIRMASK = 0xe0000000;

constexpr uint32_t ioc_len(uint32_t cmd) { return (cmd >> 16) & IOCPARM_MASK; }
constexpr uint32_t ioc_group(uint32_t cmd) { return (cmd >> 8) & 0xff; }
constexpr uint32_t ioc_number(uint32_t cmd) { return cmd & 0xff; }

constexpr uint32_t ioc_make(uint32_t dir, char group, uint32_t num, uint32_t len) {
    return dir | ((len & IOCPARM_MASK) << 16) | (static_cast<uint32_t>(group) << 8) | num;
}
constexpr uint32_t io_void(char group, uint32_t num) { return ioc_make(IOC_VOID, group, num, 0); }
template <class T> constexpr uint32_t io_read(char group, uint32_t num) {
    return ioc_make(IOC_OUT, group, num, sizeof(T));
}
template <class T> constexpr uint32_t io_write(char group, uint32_t num) {
    return ioc_make(IOC_IN, group, num, sizeof(T));
}
template <class T> constexpr uint32_t io_readwrite(char group, uint32_t num) {
    return ioc_make(IOC_INOUT, group, num, sizeof(T));
}

static_assert(io_write<int>('f', 125) == 0x8004667d);
static_assert(io_void('t', 13) == 0x2000740d);
