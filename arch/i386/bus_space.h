// Bus space: the two address spaces devices are reached through (I/O ports and physical
// memory), the system-wide record of which ranges are taken, and the kernel mappings of
// memory ranges.
//
// A handle is the port number (I/O space) or the kernel virtual address of the range's first
// byte (memory space). Register access through a handle is a port instruction or a plain
// memory access at handle + offset.
//
// Rules:
// - Map, allocate and unmap run in process context (autoconfiguration, attach, detach) and
//   may sleep in the VM calls; register access takes no lock: drivers serialise their
//   register sequences with their interrupt level.
// - Until i386_bus_space_malloc_ready every reservation must fit the extents' fixed
//   descriptor storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/cpufunc.h"
#include "core/types.h"

struct extent;

using bus_space_tag = uint32_t;
using bus_space_handle = uint32_t;
using bus_addr_t = uint32_t;
using bus_size_t = uint32_t;

enum : bus_space_tag { I386_BUS_SPACE_IO = 0, I386_BUS_SPACE_MEM = 1 };
// Map and allocate flags.
enum : int { BUS_SPACE_MAP_CACHEABLE = 0x1, BUS_SPACE_MAP_LINEAR = 0x2, BUS_SPACE_MAP_PREFETCHABLE = 0x4 };

// Each extent's fixed storage: its header and 8 region descriptors, 200 bytes at most.
constexpr size_t BUS_SPACE_EXTENT_STORAGE = 200;
constexpr size_t BUS_SPACE_EXTENT_REGIONS = 8;

extern extent* ioport_ex;                  // "ioport", 0-0xffff
extern extent* iomem_ex;                   // "iomem", 0-0xffffffff

// Once, early in init386, before memory sizing.
void i386_bus_space_init();
// At the end of cpu_startup: reservations may take descriptors from kernel memory.
void i386_bus_space_malloc_ready();

[[nodiscard]] int i386_memio_map(bus_space_tag t, bus_addr_t addr, bus_size_t size, int flags,
                                 bus_space_handle* bshp);
// The mapping without the extent reservation.
[[nodiscard]] int _i386_memio_map(bus_space_tag t, bus_addr_t addr, bus_size_t size, int flags,
                                  bus_space_handle* bshp);
[[nodiscard]] int i386_memio_alloc(bus_space_tag t, bus_addr_t rstart, bus_addr_t rend,
                                   bus_size_t size, bus_size_t align, bus_size_t boundary,
                                   int flags, bus_addr_t* bpap, bus_space_handle* bshp);
void i386_memio_unmap(bus_space_tag t, bus_space_handle bsh, bus_size_t size);
// The unmapping without the extent release; the bus address goes to *adrp when given.
void _i386_memio_unmap(bus_space_tag t, bus_space_handle bsh, bus_size_t size, bus_addr_t* adrp);
void i386_memio_free(bus_space_tag t, bus_space_handle bsh, bus_size_t size);
[[nodiscard]] int i386_memio_subregion(bus_space_tag t, bus_space_handle bsh, bus_size_t offset,
                                       bus_size_t size, bus_space_handle* nbshp);
// Page number of a memory-space address for a device mmap; -1 for I/O space.
int i386_memio_mmap(bus_space_tag t, bus_addr_t addr, off_t off, int prot, int flags);
// Maps [pa, pa + size) into kernel VA: 0, or ENOMEM without VA.
[[nodiscard]] int i386_memio_map_pages(bus_addr_t pa, bus_size_t size, int cacheable,
                                       bus_space_handle* bshp);

// Sets (cacheable) or clears the cache-disable and write-through bits of a kernel page's PTE
// and invalidates it, on processors past the 386 class (arch/i386/bus_space_md.cc).
void i386_memio_pte_cache(vaddr_t va, bool cacheable);

// Register access: port instructions for I/O space, plain accesses for memory space.
inline uint8_t bus_space_read_1(bus_space_tag t, bus_space_handle h, bus_size_t o) {
    if (t == I386_BUS_SPACE_IO) return inb(static_cast<uint16_t>(h + o));
    return *reinterpret_cast<volatile uint8_t*>(h + o);
}
inline uint16_t bus_space_read_2(bus_space_tag t, bus_space_handle h, bus_size_t o) {
    if (t == I386_BUS_SPACE_IO) return inw(static_cast<uint16_t>(h + o));
    return *reinterpret_cast<volatile uint16_t*>(h + o);
}
inline uint32_t bus_space_read_4(bus_space_tag t, bus_space_handle h, bus_size_t o) {
    if (t == I386_BUS_SPACE_IO) return inl(static_cast<uint16_t>(h + o));
    return *reinterpret_cast<volatile uint32_t*>(h + o);
}
inline void bus_space_write_1(bus_space_tag t, bus_space_handle h, bus_size_t o, uint8_t v) {
    if (t == I386_BUS_SPACE_IO) outb(static_cast<uint16_t>(h + o), v);
    else *reinterpret_cast<volatile uint8_t*>(h + o) = v;
}
inline void bus_space_write_2(bus_space_tag t, bus_space_handle h, bus_size_t o, uint16_t v) {
    if (t == I386_BUS_SPACE_IO) outw(static_cast<uint16_t>(h + o), v);
    else *reinterpret_cast<volatile uint16_t*>(h + o) = v;
}
inline void bus_space_write_4(bus_space_tag t, bus_space_handle h, bus_size_t o, uint32_t v) {
    if (t == I386_BUS_SPACE_IO) outl(static_cast<uint16_t>(h + o), v);
    else *reinterpret_cast<volatile uint32_t*>(h + o) = v;
}
