// Bus space tags for I/O ports and memory; see bus_space.h.
//
// Rules:
// - Process context; the extents work from i386_bus_space_init on, before kernel memory
//   allocation does, within their fixed descriptor storage.
// - A memory range inside the ISA hole is never mapped here: the entry code maps the whole
//   hole for good, and handles inside it are computed.
#include "arch/i386/bus_space.h"

#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"
#include "core/extent.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/sleep.h"
#include "vm/uvm_km.h"
#include "vm/uvm_param.h"

// Device ranges are reserved in one of two extents, one for ports and one for physical memory, and
// then turned into handles. A port handle is the port itself, an ISA hole handle is an offset into
// a standing window, and other memory gets fresh kernel addresses from i386_memio_map_pages.
// Unmapping works backwards: it recovers the bus address from the handle and uses it to release
// the reservation. The variants with a leading underscore leave the extents alone.
// i386_bus_space_init must run before the first reservation.
extent* ioport_ex;
extent* iomem_ex;

namespace {

// Stops the build if the extent header and its region descriptors outgrow the static arrays below.
static_assert(extent_fixed_storage_size(BUS_SPACE_EXTENT_REGIONS) <= BUS_SPACE_EXTENT_STORAGE);
alignas(8) uint8_t ioport_ex_storage[BUS_SPACE_EXTENT_STORAGE];
alignas(8) uint8_t iomem_ex_storage[BUS_SPACE_EXTENT_STORAGE];
// Goes from 0 to 1 in i386_bus_space_malloc_ready and is added to later extent calls through
// ex_flags.
int ioport_malloc_safe;

constexpr uint32_t ISA_HOLE_SIZE = ISA_HOLE_END - ISA_HOLE_START;

int ex_flags() { return ioport_malloc_safe ? EX_MALLOCOK : 0; }

bool in_isa_hole(bus_addr_t addr, bus_size_t size) {
    // The sum is taken in 64 bits because a range near the top of memory would wrap: 0xfffff000 +
    // 0x2000 is 0x1000 in 32 bits and would pass as lying below the end of the hole. A range that
    // is partly outside does not count as inside.
    return addr >= ISA_HOLE_START && static_cast<uint64_t>(addr) + size <= ISA_HOLE_END;
}

// The extent of a tag for map and allocate; `name` is the routine for the bad-tag panic.
extent* tag_extent(bus_space_tag t, const char* name) {
    if (t == I386_BUS_SPACE_IO) return ioport_ex;
    if (t == I386_BUS_SPACE_MEM) return iomem_ex;
    panic("%s: bad bus space tag", name);
}

// The bus address of a memory handle, releasing its kernel VA unless it lies in the ISA
// hole window; false when the handle's page is not mapped.
bool mem_handle_release(bus_space_handle bsh, bus_size_t size, bus_addr_t* bpa) {
    // Window handles are plain arithmetic on isa_hole_va, so the address is computed back and the
    // standing mapping is left in place.
    if (bsh >= isa_hole_va && static_cast<uint64_t>(bsh) + size <= isa_hole_va + ISA_HOLE_SIZE) {
        *bpa = bsh - isa_hole_va + ISA_HOLE_START;
        return true;
    }
    vaddr_t va = page_trunc(bsh);
    paddr_t pa;
    // The translation must be looked up before the addresses are freed, as it is gone afterwards.
    // The first page is enough, because i386_memio_map_pages maps physically consecutive pages.
    if (!pmap_va_to_pa(pmap_kernel(), va, &pa)) return false;
    *bpa = page_trunc(pa) + (bsh & PAGE_MASK);
    // The whole pages taken by the mapping are given back. Handle 0xf0001800 with size 0x1000
    // covers 0xf0001000 up to 0xf0003000, two pages.
    vaddr_t endva = page_round(bsh + size);
    uvm_km_free(kernel_map, va, endva - va);
    return true;
}

}  // namespace

void i386_bus_space_init() {
    // No kernel memory is needed here: the descriptors come from the static arrays, and EX_NOWAIT
    // keeps the call from sleeping. EX_NOCOALESCE keeps adjoining reservations as separate
    // regions.
    ioport_ex = extent_create("ioport", 0x0, 0xffff, M_DEVBUF, ioport_ex_storage,
                              sizeof ioport_ex_storage, EX_NOCOALESCE | EX_NOWAIT);
    iomem_ex = extent_create("iomem", 0x0, 0xffffffff, M_DEVBUF, iomem_ex_storage,
                             sizeof iomem_ex_storage, EX_NOCOALESCE | EX_NOWAIT);
}

void i386_bus_space_malloc_ready() { ioport_malloc_safe = 1; }

// Process context; may sleep in the VM calls.
int i386_memio_map(bus_space_tag t, bus_addr_t bpa, bus_size_t size, int flags,
                   bus_space_handle* bshp) {
    assert_may_sleep();
    // Linear access means reaching registers through a pointer, which ports do not offer.
    if (t == I386_BUS_SPACE_IO && (flags & BUS_SPACE_MAP_LINEAR)) return EOPNOTSUPP;
    extent* ex = tag_extent(t, "i386_memio_map");
    // Reserving comes before mapping, so a range that is already taken is refused without touching
    // kernel address space or *bshp.
    if (int error = extent_alloc_region(ex, bpa, size, EX_NOWAIT | ex_flags()); error != 0)
        return error;
    if (t == I386_BUS_SPACE_IO) {
        *bshp = bpa;
        return 0;
    }
    // A range 0x18000 bytes into the hole gets the handle isa_hole_va + 0x18000. No kernel
    // addresses are consumed, and mem_handle_release recognises such handles by the same window.
    if (in_isa_hole(bpa, size)) {
        *bshp = isa_hole_va + (bpa - ISA_HOLE_START);
        return 0;
    }
    int error = i386_memio_map_pages(bpa, size, flags & BUS_SPACE_MAP_CACHEABLE, bshp);
    // A failed mapping must give the reservation back, or the range would stay taken with no
    // handle to free it by. The caller gets the mapping error even if this release fails as well.
    if (error != 0 && extent_free(ex, bpa, size, EX_NOWAIT | ex_flags()) != 0) {
        printf("i386_memio_map: pa 0x%lx, size 0x%lx\n", static_cast<unsigned long>(bpa),
               static_cast<unsigned long>(size));
        printf("i386_memio_map: can't free region\n");
    }
    return error;
}

int _i386_memio_map(bus_space_tag t, bus_addr_t bpa, bus_size_t size, int flags,
                    bus_space_handle* bshp) {
    // No reservation is made or checked here, so the caller has to own the range already.
    // _i386_memio_unmap is the counterpart.
    if (t == I386_BUS_SPACE_IO) {
        if (flags & BUS_SPACE_MAP_LINEAR) return EOPNOTSUPP;
        *bshp = bpa;
        return 0;
    }
    return i386_memio_map_pages(bpa, size, flags & BUS_SPACE_MAP_CACHEABLE, bshp);
}

int i386_memio_map_pages(bus_addr_t bpa, bus_size_t size, int cacheable, bus_space_handle* bshp) {
    // The range is widened to whole pages and the offset in the first page goes back into the
    // handle. Address 0xd0000800 with size 0x1000 maps two pages from 0xd0000000, and the handle
    // is va + 0x800.
    paddr_t pa = page_trunc(bpa);
    paddr_t endpa = page_round(static_cast<uint32_t>(bpa + size));
    vsize_t len = endpa - pa;
    vaddr_t va = uvm_km_valloc(kernel_map, len);
    if (va == 0) return ENOMEM;
    *bshp = va + (bpa & PAGE_MASK);
    for (vsize_t off = 0; off < len; off += PAGE_SIZE) {
        pmap_kernel_enter(va + off, pa + off, VM_PROT_READ | VM_PROT_WRITE);
        // The cache bits are set page by page before this function returns, so a driver's first
        // register access already uses the requested attributes.
        i386_memio_pte_cache(va + off, cacheable != 0);
    }
    return 0;
}

int i386_memio_alloc(bus_space_tag t, bus_addr_t rstart, bus_addr_t rend, bus_size_t size,
                     bus_size_t align, bus_size_t boundary, int flags, bus_addr_t* bpap,
                     bus_space_handle* bshp) {
    assert_may_sleep();
    if (t == I386_BUS_SPACE_IO && (flags & BUS_SPACE_MAP_LINEAR)) return EOPNOTSUPP;
    extent* ex = tag_extent(t, "i386_memio_alloc");
    // Bounds outside the extent are treated as a caller's error and panic, whereas a search that
    // finds no room returns an error.
    if (rstart < ex->ex_start || rend > ex->ex_end) panic("i386_memio_alloc: bad region start/end");
    unsigned long bpa;
    // EX_FAST accepts the first region that fits instead of searching for the tightest one. The
    // address comes back as unsigned long, the extent's own type, and is narrowed afterwards.
    if (int error = extent_alloc_subregion(ex, rstart, rend, size, align, 0, boundary,
                                           EX_FAST | EX_NOWAIT | ex_flags(), &bpa);
        error != 0)
        return error;
    if (t == I386_BUS_SPACE_IO) {
        *bpap = *bshp = static_cast<bus_addr_t>(bpa);
        return 0;
    }
    // *bpap is written even when this mapping fails, so callers must go by the return value and
    // not by the address.
    int error = i386_memio_map_pages(static_cast<bus_addr_t>(bpa), size,
                                     flags & BUS_SPACE_MAP_CACHEABLE, bshp);
    if (error != 0 && extent_free(iomem_ex, bpa, size, EX_NOWAIT | ex_flags()) != 0) {
        printf("i386_memio_alloc: pa 0x%lx, size 0x%lx\n", bpa, static_cast<unsigned long>(size));
        printf("i386_memio_alloc: can't free region\n");
    }
    *bpap = static_cast<bus_addr_t>(bpa);
    return error;
}

// Process context; may sleep in the VM calls.
void i386_memio_unmap(bus_space_tag t, bus_space_handle bsh, bus_size_t size) {
    assert_may_sleep();
    extent* ex;
    bus_addr_t bpa;
    if (t == I386_BUS_SPACE_IO) {
        ex = ioport_ex;
        bpa = bsh;
    } else if (t == I386_BUS_SPACE_MEM) {
        ex = iomem_ex;
        // A handle this code never mapped has no bus address: nothing is released, rather
        // than some other range's reservation.
        if (!mem_handle_release(bsh, size, &bpa)) {
            printf("i386_memio_unmap: va 0x%lx not mapped\n", static_cast<unsigned long>(bsh));
            return;
        }
    } else {
        panic("i386_memio_unmap: bad bus space tag");
    }
    // The mapping has been removed by now, so the range becomes available to others after the old
    // handle has stopped working. A failure is reported on the console, since the function returns
    // nothing.
    if (extent_free(ex, bpa, size, EX_NOWAIT | ex_flags()) != 0) {
        printf("i386_memio_unmap: %s 0x%lx, size 0x%lx\n",
               t == I386_BUS_SPACE_IO ? "port" : "pa", static_cast<unsigned long>(bpa),
               static_cast<unsigned long>(size));
        printf("i386_memio_unmap: can't free region\n");
    }
}

void _i386_memio_unmap(bus_space_tag t, bus_space_handle bsh, bus_size_t size, bus_addr_t* adrp) {
    bus_addr_t bpa;
    if (t == I386_BUS_SPACE_IO) {
        bpa = bsh;
    } else if (t == I386_BUS_SPACE_MEM) {
        // An unmapped handle panics here, where i386_memio_unmap prints and returns. On success
        // the caller receives the bus address and can release its own reservation with it.
        if (!mem_handle_release(bsh, size, &bpa)) panic("_i386_memio_unmap: wrong virtual address");
    } else {
        panic("_i386_memio_unmap: bad bus space tag");
    }
    if (adrp != nullptr) *adrp = bpa;
}

void i386_memio_free(bus_space_tag t, bus_space_handle bsh, bus_size_t size) {
    // Allocated and mapped ranges hold the same two things, a reservation and perhaps a mapping,
    // so one routine undoes both.
    i386_memio_unmap(t, bsh, size);
}

// Handles are flat numbers in both spaces, so adding the offset is enough. The result has no
// reservation or mapping of its own: the parent handle is the one to unmap.
int i386_memio_subregion(bus_space_tag, bus_space_handle bsh, bus_size_t offset, bus_size_t,
                         bus_space_handle* nbshp) {
    *nbshp = bsh + offset;
    return 0;
}

int i386_memio_mmap(bus_space_tag t, bus_addr_t addr, off_t off, int, int) {
    if (t == I386_BUS_SPACE_IO) return -1;
    // The sum is made in 64 bits before the shift. Address 0xd0000000 with offset 0x2000 gives
    // page 0xd0002.
    return static_cast<int>((static_cast<uint64_t>(addr) + off) >> PAGE_SHIFT);
}
