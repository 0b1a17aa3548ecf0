// Weak stand-ins for what the machine start-up and the trap code call in subsystems that
// are not in the tree yet. Each real definition replaces its stand-in when it lands.
#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_space.h"
#include "arch/i386/cpufunc.h"
#include "arch/i386/pcb.h"
#include "arch/i386/segments.h"
#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "arch/i386/vm_machdep.h"
#include "core/extent.h"
#include "core/kprintf.h"
#include "core/malloc_types.h"
#include "core/param.h"
#include "core/types.h"

struct proc;
struct pmap;

// ---- the floating-point emulator: every x87 instruction without a unit gets SIGILL
[[gnu::weak]] int math_emulate(trap_frame*) { return 4; }

// ---- bus space: the "ioport" and "iomem" extents, in fixed storage (no allocator yet)
[[gnu::weak]] extent* ioport_ex;
[[gnu::weak]] extent* iomem_ex;
namespace {
alignas(8) uint8_t ioport_ex_storage[extent_fixed_storage_size(16)];
alignas(8) uint8_t iomem_ex_storage[extent_fixed_storage_size(64)];
}  // namespace
[[gnu::weak]] void i386_bus_space_init() {
    ioport_ex = extent_create("ioport", 0, 0xffff, M_DEVBUF, ioport_ex_storage,
                              sizeof ioport_ex_storage, EX_NOCOALESCE | EX_NOWAIT);
    iomem_ex = extent_create("iomem", 0, 0xffffffff, M_DEVBUF, iomem_ex_storage,
                             sizeof iomem_ex_storage, EX_NOWAIT);
}

// ---- physical-I/O map: until it exists the strategy routine reaches the buffer at its user
// address, so the transfer runs in the context of the process that owns it.
[[gnu::weak]] void vmapbuf(buf*, vsize_t) {}
[[gnu::weak]] void vunmapbuf(buf*, vsize_t) {}
