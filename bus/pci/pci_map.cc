// Base address registers: their type, their size (found by writing all ones and reading
// back which address bits stick) and mapping them into a bus space.
//
// Rules:
// - The save, all-ones, read-back and restore of a BAR run as one sequence at IPL_CLOCK.
// - A size is what the device answers: a mask with no writable address bit is a void
//   region, not a region of size 0 or of 4 GB.
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"

namespace {
// One BAR sized: the saved value and the read-back mask.
void size_bar(pci_chipset_tag pc, pci_tag tag, int reg, uint32_t* saved, uint32_t* mask) {
    spl_guard s(IPL_CLOCK);
    *saved = pci_conf_read(pc, tag, reg);
    pci_conf_write(pc, tag, reg, 0xffffffff);
    *mask = pci_conf_read(pc, tag, reg);
    pci_conf_write(pc, tag, reg, *saved);
}

constexpr uint32_t lowest_bit(uint32_t v) { return v & (~v + 1); }
constexpr uint64_t lowest_bit64(uint64_t v) { return v & (~v + 1); }
static_assert(lowest_bit(0xfffff000) == 0x1000 && lowest_bit(0) == 0);
}  // namespace

int pci_bar_type(pci_chipset_tag pc, pci_tag tag, int reg) {
    uint32_t v = pci_conf_read(pc, tag, reg);
    return (v & 1) ? PCI_MAPREG_TYPE_IO : static_cast<int>(v & 7);
}

int pci_io_find(pci_chipset_tag pc, pci_tag tag, int reg, int, bus_addr_t* basep,
                bus_size_t* sizep, int* flagsp) {
    if (reg < PCI_MAPREG_START || reg >= PCI_MAPREG_END || (reg & 3) != 0)
        panic("pci_io_find: bad request");
    uint32_t saved, mask;
    size_bar(pc, tag, reg, &saved, &mask);
    if (!(saved & 1)) {
        printf("pci_io_find: expected type i/o, found mem\n");
        return 1;
    }
    uint32_t size = lowest_bit(mask & ~3u);
    if (size == 0) {
        printf("pci_io_find: void region\n");
        return 1;
    }
    if (basep != nullptr) *basep = saved & ~3u;
    if (sizep != nullptr) *sizep = size;
    if (flagsp != nullptr) *flagsp = 0;
    return 0;
}

int pci_mem_find(pci_chipset_tag pc, pci_tag tag, int reg, int type, bus_addr_t* basep,
                 bus_size_t* sizep, int* flagsp) {
    if (reg < PCI_MAPREG_START || reg >= PCI_MAPREG_END || (reg & 3) != 0)
        panic("pci_mem_find: bad request");
    int want = type & 6;
    if (want == PCI_MAPREG_MEM_TYPE_64BIT && reg + 4 >= PCI_MAPREG_END)
        panic("pci_mem_find: bad 64-bit request");

    uint32_t saved, mask, saved_hi = 0, mask_hi = 0;
    {
        spl_guard s(IPL_CLOCK);
        size_bar(pc, tag, reg, &saved, &mask);
        if (want == PCI_MAPREG_MEM_TYPE_64BIT) size_bar(pc, tag, reg + 4, &saved_hi, &mask_hi);
    }
    if (saved & 1) {
        printf("pci_mem_find: expected type mem, found i/o\n");
        return 1;
    }
    int found = static_cast<int>(saved & 6);
    if (found != want) {
        printf("pci_mem_find: expected mem type %08x, found %08x\n", want, found);
        return 1;
    }
    uint64_t size64 = want == PCI_MAPREG_MEM_TYPE_64BIT
                          ? lowest_bit64((static_cast<uint64_t>(mask_hi) << 32) | (mask & ~0xfu))
                          : lowest_bit(mask & ~0xfu);
    if (size64 == 0) {
        printf("pci_mem_find: void region\n");
        return 1;
    }
    switch (want) {
    case PCI_MAPREG_MEM_TYPE_32BIT:
    case PCI_MAPREG_MEM_TYPE_32BIT_1M:
        break;
    case PCI_MAPREG_MEM_TYPE_64BIT:
        // Usable only when the region lies below 4 GB and its size has a bit in the low half.
        if (saved_hi != 0 || mask_hi != 0xffffffff || (mask & ~0xfu) == 0) {
            printf("pci_mem_find: 64-bit memory map which is inaccessible on a 32-bit platform\n");
            return 1;
        }
        break;
    default:
        printf("pci_mem_find: reserved mapping register type\n");
        return 1;
    }
    if (basep != nullptr) *basep = saved & ~0xfu;
    if (sizep != nullptr) *sizep = lowest_bit(mask & ~0xfu);
    if (flagsp != nullptr) *flagsp = (saved & 8) ? BUS_SPACE_MAP_PREFETCHABLE : 0;
    return 0;
}

int pci_bar_info(pci_chipset_tag pc, pci_tag tag, int reg, int type, bus_addr_t* basep,
                 bus_size_t* sizep, int* flagsp) {
    if (type & PCI_MAPREG_TYPE_IO) return pci_io_find(pc, tag, reg, type, basep, sizep, flagsp);
    return pci_mem_find(pc, tag, reg, type, basep, sizep, flagsp);
}

int pci_bar_map(pci_attach_args* pa, int reg, int type, int busflags, bus_space_tag* tagp,
                bus_space_handle* handlep, bus_addr_t* basep, bus_size_t* sizep) {
    bus_space_tag tag;
    bus_addr_t base;
    bus_size_t size;
    int flags;
    if (type & PCI_MAPREG_TYPE_IO) {
        if (!(pa->pa_flags & PCI_FLAGS_IO_ENABLED)) return 1;
        if (pci_io_find(pa->pa_pc, pa->pa_tag, reg, type, &base, &size, &flags) != 0) return 1;
        tag = pa->pa_iot;
    } else {
        if (!(pa->pa_flags & PCI_FLAGS_MEM_ENABLED)) return 1;
        if (pci_mem_find(pa->pa_pc, pa->pa_tag, reg, type, &base, &size, &flags) != 0) return 1;
        tag = pa->pa_memt;
    }
    bus_space_handle h;
    if (i386_memio_map(tag, base, size, busflags | flags, &h) != 0) return 1;
    if (tagp != nullptr) *tagp = tag;
    if (handlep != nullptr) *handlep = h;
    if (basep != nullptr) *basep = base;
    if (sizep != nullptr) *sizep = size;
    return 0;
}
