// Weak stand-ins for what the machine start-up and the trap code call in subsystems that
// are not in the tree yet. Each real definition replaces its stand-in when it lands.
#include <cstddef>
#include <cstdint>

#include "arch/i386/cpufunc.h"
#include "arch/i386/pcb.h"
#include "arch/i386/segments.h"
#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "core/extent.h"
#include "core/kprintf.h"
#include "core/malloc_types.h"
#include "core/param.h"
#include "core/types.h"

struct proc;
struct pmap;
struct vm_map;

// ---- trap steps that need the process and VM records
[[gnu::weak]] int uvm_fault(vm_map*, vaddr_t, int, int) { return EFAULT; }
[[gnu::weak]] void sig_post(int) {}
[[gnu::weak]] void addupc_task(proc*, uint32_t, uint32_t) {}
[[gnu::weak]] int math_emulate(trap_frame*) { return 4; }

// ---- descriptor-table load (the low-level entry code's routine)
extern "C" [[gnu::weak]] void load_gdt(const region_descriptor* rd) {
    __asm__ volatile(
        "lgdt (%0)\n\t"
        "movl $0x10, %%eax\n\t"
        "movw %%ax, %%ds\n\t"
        "movw %%ax, %%es\n\t"
        "movw %%ax, %%fs\n\t"
        "movw %%ax, %%gs\n\t"
        "movw %%ax, %%ss\n\t"
        "pushl $0x08\n\t"
        "pushl $1f\n\t"
        "lret\n"
        "1:"
        : : "r"(rd) : "eax", "memory");
}

// ---- buffer cache and mbuf sizing (until they exist: no buffers, the default clusters)
[[gnu::weak]] int nbuf;
[[gnu::weak]] int bufpages;
[[gnu::weak]] int nmbclusters = 1024;
