// The BIOS32 service directory: found once in the BIOS area at start-up; services are looked
// up through its far-call entry.
//
// Rules:
// - bios32_init runs once from configure, before the root bus; bios32_entry is not changed
//   afterwards.
#pragma once

#include <cstdint>

struct bios32_far_ptr {
    uint32_t offset;                       // kernel virtual address; 0: no BIOS32
    uint16_t selector;                     // the kernel code segment
};

struct bios32_entry_info {
    uint32_t bei_base;                     // physical address of the service
    uint32_t bei_size;
    uint32_t bei_entry;                    // physical entry point
};

// The directory header, 16 bytes on a 16-byte boundary in 0xe0000-0xfffff.
struct bios32_header {
    uint8_t signature[4];                  // "_32_"
    uint32_t entry;                        // physical entry point
    int8_t revision;
    uint8_t length;                        // 16-byte units; 1
    uint8_t checksum;                      // the 16 bytes sum to 0
    uint8_t reserved[5];
};
static_assert(sizeof(bios32_header) == 16);

constexpr uint32_t BIOS32_START = 0xe0000;
constexpr uint32_t BIOS32_END = 0xffff0;   // the scan stops below this
constexpr uint32_t BIOS32_ENTRY_LAST = 0xfffef;

extern bios32_far_ptr bios32_entry;

void bios32_init();
// Scans the BIOS area, seen at `area` (physical 0xe0000 there), and prints what it finds;
// the physical entry point, or 0 when there is no usable directory.
uint32_t bios32_find(const uint8_t* area);
// 1 when the service (four characters, the first in the low byte) exists and is usable.
int bios32_service(uint32_t service, bios32_far_ptr* entry_out, bios32_entry_info* info_out);

// The far call into the directory (arch/i386/bios32_md.cc): eax = service, ebx = 0 in; the
// status in al and ebx, ecx, edx as the directory leaves them.
struct bios32_regs { uint32_t eax, ebx, ecx, edx; };
void bios32_call(const bios32_far_ptr* entry, bios32_regs* regs);
