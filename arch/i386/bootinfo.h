// The boot loader's hand-off records.
//
// The loader passes a count followed by physical pointers to records; each record starts
// with its total length and its type. The entry code copies them back to back into
// bootinfo_area (a count word, then the records); bootinfo_lookup finds one by type.
// The loader (boot/) builds these records from the same definitions.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    BTINFO_BOOTPATH = 0,
    BTINFO_BOOTDISK = 3,
    BTINFO_NETIF = 4,
    BTINFO_CONSOLE = 6,
    BTINFO_BIOSGEOM = 7,
    BTINFO_MEMMAP = 9,
};

constexpr uint32_t BOOTINFO_AREA_SIZE = 4096;

struct btinfo_common {
    uint32_t len;                          // whole record, header included
    uint32_t type;
};
static_assert(sizeof(btinfo_common) == 8);

struct btinfo_console {
    btinfo_common common;
    char devname[16];
    int32_t addr;
    int32_t speed;
};
static_assert(sizeof(btinfo_console) == 32);

struct bi_memmap_entry {
    uint64_t addr;                         // 4-aligned under -m32: 20 bytes in all
    uint64_t size;
    uint32_t type;                         // 1 RAM; 3, 4 ACPI reclaimable, non-volatile
} __attribute__((packed));
static_assert(sizeof(bi_memmap_entry) == 20);

enum : uint32_t { BIM_MEMORY = 1, BIM_ACPI = 3, BIM_NVS = 4 };

struct btinfo_memmap {
    btinfo_common common;
    uint32_t num;
    bi_memmap_entry entry[1];              // really num entries
} __attribute__((packed));
static_assert(offsetof(btinfo_memmap, entry) == 12);

struct btinfo_bootdisk {
    btinfo_common common;
    int32_t labelsector;                   // -1: the loader had no label
    uint16_t label_type;
    uint16_t label_checksum;
    char label_packname[16];
    int32_t biosdev;                       // bit 7: hard disk
    int32_t partition;
};
static_assert(sizeof(btinfo_bootdisk) == 40);

struct btinfo_netif {
    btinfo_common common;
    char ifname[16];
    int32_t bus;                           // 0 ISA, 1 PCI
    uint32_t addr;                         // ISA port, or PCI bus << 8 | dev << 3 | function
};
static_assert(sizeof(btinfo_netif) == 32);

struct btinfo_bootpath {
    btinfo_common common;
    char bootpath[80];
};

// Copy of the loader's records, written only by the entry code.
extern "C" uint8_t bootinfo_area[BOOTINFO_AREA_SIZE];

// The first record of `type` in `area` (a count word, then records), or null.
void* bootinfo_lookup_in(const uint8_t* area, uint32_t type);
// The first record of `type` in bootinfo_area, or null.
void* bootinfo_lookup(uint32_t type);

// Copies the loader's list (a count, then physical record pointers) into `area`, keeping the
// records that fit in BOOTINFO_AREA_SIZE and counting only those.
extern "C" void bootinfo_copy(uint8_t* area, const uint32_t* list);
