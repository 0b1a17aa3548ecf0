// The Multiboot (version 1) hand-off the emulator gives the stand-in loader.
#pragma once

#include <cstdint>

constexpr uint32_t MULTIBOOT_HEADER_MAGIC = 0x1badb002;
constexpr uint32_t MULTIBOOT_BOOTLOADER_MAGIC = 0x2badb002;

// Information-block flags.
enum : uint32_t {
    MBI_MEMORY = 1u << 0,                  // mem_lower, mem_upper valid
    MBI_CMDLINE = 1u << 2,
    MBI_MODS = 1u << 3,
    MBI_MMAP = 1u << 6,
};

struct multiboot_info {
    uint32_t flags;
    uint32_t mem_lower;                    // KB below 1 MB
    uint32_t mem_upper;                    // KB above 1 MB
    uint32_t boot_device;
    uint32_t cmdline;                      // physical address of a NUL-terminated string
    uint32_t mods_count;
    uint32_t mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length;                  // bytes
    uint32_t mmap_addr;
};
static_assert(sizeof(multiboot_info) == 52);

struct multiboot_module {
    uint32_t mod_start;
    uint32_t mod_end;                      // first byte past the module
    uint32_t string;
    uint32_t reserved;
};
static_assert(sizeof(multiboot_module) == 16);

// Memory-map entries are `size` bytes long, not counting the size word itself.
struct [[gnu::packed]] multiboot_mmap_entry {
    uint32_t size;
    uint64_t addr;
    uint64_t len;
    uint32_t type;
};
static_assert(sizeof(multiboot_mmap_entry) == 24);
