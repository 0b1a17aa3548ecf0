// Machine and system constants every subsystem shares.
#pragma once

#include <cstdint>

constexpr uint32_t PAGE_SIZE = 4096;
constexpr uint32_t PAGE_SHIFT = 12;
constexpr uint32_t PAGE_MASK = PAGE_SIZE - 1;

constexpr uint32_t KERNBASE = 0xc0000000u;          // kernel virtual base
constexpr uint32_t KERNEL_LOAD_PHYS = 0x100000u;    // where the loader puts the image
constexpr uint32_t USER_SPACE_END = 0xbfbfe000u;    // user address spaces end here
constexpr uint32_t PTE_WINDOW_BASE = 0xbfc00000u;   // recursive page-table window

constexpr uint32_t DEV_BSIZE = 512;        // device block: block numbers count these
constexpr uint32_t DEV_BSHIFT = 9;

constexpr uint32_t page_trunc(uint32_t v) { return v & ~PAGE_MASK; }
constexpr uint32_t page_round(uint32_t v) { return (v + PAGE_MASK) & ~PAGE_MASK; }

// Error numbers: the user-visible ones are shared with user programs.
#include "sys/errno.h"

#ifdef MIRAST_HOSTED
#undef ERESTART
#endif
// Internal codes that never reach user space.
enum : int { EJUSTRETURN = -2, ERESTART = -3, EPASSTHROUGH = -4 };
