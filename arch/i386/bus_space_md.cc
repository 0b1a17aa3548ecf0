// The page-table side of memory-space mappings: cache attributes of a mapped device page.
//
// Rules:
// - Called on a kernel page just entered, before anything reaches it through the mapping.
#include "arch/i386/bus_space.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"

// The 386 has neither bit: its PTE is left as entered.
void i386_memio_pte_cache(vaddr_t va, bool cacheable) {
    if (cpu_class == CPUCLASS_386) return;
    volatile uint32_t* pte = vtopte(va);
    if (cacheable) *pte = *pte & ~(PTE_N | PTE_WT);
    else *pte = *pte | PTE_N | PTE_WT;
    invlpg(va);
}
