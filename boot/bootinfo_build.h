// Building the kernel's boot-information list from the Multiboot block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/multiboot.h"

// Room the loader gives the records and the pointer list; the kernel keeps what fits in its
// own 4096-byte area.
constexpr uint32_t BI_RECORD_SPACE = 4096;
constexpr uint32_t BI_MAX_RECORDS = 8;

struct bootinfo_list {
    uint32_t count;
    uint32_t ptr[BI_MAX_RECORDS];          // physical addresses of the records
};

struct bootinfo_builder {
    bootinfo_list list;
    alignas(4) uint8_t space[BI_RECORD_SPACE];
    uint32_t used;
};

// Appends a record of `len` bytes (header included); returns it zeroed with its header
// written, or null when the space is full.
void* bootinfo_add(bootinfo_builder& b, uint32_t type, uint32_t len);

// Builds the list: a console record naming "pc" first, then a BIOS memory-map record from the
// Multiboot memory map when the block has one. Returns the number of memory-map entries that
// did not fit (0 normally).
uint32_t bootinfo_build(bootinfo_builder& b, const multiboot_info& mbi);

// Boot flags from the loader's command line: "-a" gives 1, "-s" gives 2 (letters may be
// combined, "-as"). Returns -1 and the offending word's start in *bad when a word is not one.
int parse_boot_flags(const char* cmdline, const char** bad);
