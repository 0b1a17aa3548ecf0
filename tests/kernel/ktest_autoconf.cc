// Self-tests of the end of start-up configuration (the clock runs and the cold phase is
// over without any test starting them) and of bus space on the real page tables.
#include "arch/i386/bus_space.h"
#include "arch/i386/cpufunc.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "core/param.h"
#include "core/autoconf.h"
#include "core/subr_autoconf.h"
#include "tests/kernel/ktest.h"

namespace {
uint64_t ticks_now() {
    spl_guard s(IPL_CLOCK);
    return *static_cast<volatile uint64_t*>(&hardclock_ticks);
}
}  // namespace

KTEST(configured_clock_ticks) {
    KTEST_CHECK(cold == 0);
    KTEST_CHECK(config_pending == 0);
    uint64_t start = ticks_now();
    // Ten ticks are 100 ms of guest time; the bound only turns a stopped clock into a failure.
    for (uint32_t spins = 0; ticks_now() - start < 10 && spins < 2000000000u; ++spins)
        __asm__ volatile("pause");
    KTEST_CHECK(ticks_now() - start >= 10);
}

// Memory-space mappings on the real page tables, of the firmware at the top of the address
// space (RAM from 1 MB up is reserved by memory sizing): a range across a page boundary gets
// both pages uncached, the reset vector reads as the ISA hole shows it, a second claim of a
// taken range is refused, and unmapping removes the pages; a range of the ISA hole is not
// mapped again but computed.
KTEST(bus_space_map_real_pages) {
    bus_space_handle h, rv, again;
    KTEST_CHECK(i386_memio_map(I386_BUS_SPACE_MEM, 0xffffeff0, 0x20, 0, &h) == 0);
    KTEST_CHECK((h & PAGE_MASK) == 0xff0);
    KTEST_CHECK((*vtopte(h) & PTE_FRAME) == 0xffffe000);
    KTEST_CHECK((*vtopte(h + 0x10) & PTE_FRAME) == 0xfffff000);
    if (cpu_class != CPUCLASS_386) {
        KTEST_CHECK((*vtopte(h) & (PTE_N | PTE_WT)) == (PTE_N | PTE_WT));
        KTEST_CHECK((*vtopte(h + 0x10) & (PTE_N | PTE_WT)) == (PTE_N | PTE_WT));
    }
    KTEST_CHECK(i386_memio_map(I386_BUS_SPACE_MEM, 0xffffeff8, 1, 0, &again) == EAGAIN);

    KTEST_CHECK(i386_memio_map(I386_BUS_SPACE_MEM, 0xfffffff0, 0x10, BUS_SPACE_MAP_CACHEABLE, &rv) == 0);
    KTEST_CHECK(bus_space_read_1(I386_BUS_SPACE_MEM, rv, 0) ==
                *reinterpret_cast<volatile uint8_t*>(isa_hole_addr(0xffff0)));
    KTEST_CHECK((*vtopte(rv) & (PTE_N | PTE_WT)) == 0);
    i386_memio_unmap(I386_BUS_SPACE_MEM, rv, 0x10);
    i386_memio_unmap(I386_BUS_SPACE_MEM, h, 0x20);
    KTEST_CHECK(!pmap_va_to_pa(pmap_kernel(), page_trunc(h), nullptr));
    KTEST_CHECK(!pmap_va_to_pa(pmap_kernel(), page_trunc(h) + PAGE_SIZE, nullptr));

    // A range of the ISA hole gets its computed handle (the display memory below 0xc0000
    // belongs to the display driver by now; 0xd0000 is free on this machine).
    KTEST_CHECK(i386_memio_map(I386_BUS_SPACE_MEM, 0xd0000, 0x1000, 0, &h) == 0);
    KTEST_CHECK(h == isa_hole_addr(0xd0000));
    i386_memio_unmap(I386_BUS_SPACE_MEM, h, 0x1000);
}
