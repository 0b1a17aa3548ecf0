// Page allocation/free pairs and pmap_enter/pmap_remove pairs per second in the booted kernel.
//
// Time comes from the processor's time-stamp counter, turned into pairs per second with the
// counter rate measured at start-up (cycles per pair are printed either way). Each figure is
// the best of several rounds, so that a stray interrupt does not count.
#include "arch/i386/cpufunc.h"
#include "arch/i386/pmap.h"
#include "bench/bench.h"
#include "core/kprintf.h"
#include "tests/kernel/ktest.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {
void report(const char* what, uint64_t cycles_per_pair) {
    bench_report_pairs("bench_vm", what, cycles_per_pair);
}
}  // namespace

KTEST(bench_vm) {
    report("uvm_pagealloc/uvm_pagefree", bench_best_cycles(20000, [](int) {
        vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
        uvm_pagefree(pg);
    }));

    // A batch of 64 pages at once: colour walks and queue links under some load.
    vm_page* batch[64];
    uint64_t c = bench_best_cycles(200, [&](int) {
        for (auto& pg : batch) pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
        for (auto* pg : batch) uvm_pagefree(pg);
    });
    report("64 page allocations then 64 frees, per page", c / 64);

    vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
    pg->flags &= ~PG_BUSY;
    pmap* pm = pmap_create();
    const vaddr_t base = 0x400000;
    // Keep the page table alive so that the pairs measure entries, not table allocation.
    (void)pmap_enter(pm, base + 0x3ff000, pg->phys_addr, VM_PROT_READ, 0);
    report("pmap_enter/pmap_remove, other address space (managed page)",
           bench_best_cycles(20000, [&](int i) {
               vaddr_t va = base + (i & 255) * PAGE_SIZE;
               (void)pmap_enter(pm, va, pg->phys_addr, VM_PROT_READ | VM_PROT_WRITE, 0);
               pmap_remove(pm, va, va + PAGE_SIZE);
           }));
    uint64_t cur = 0;
    uint32_t old_cr3 = rcr3();
    lcr3(pm->pm_pdirpa);
    cur = bench_best_cycles(20000, [&](int i) {
        vaddr_t va = base + (i & 255) * PAGE_SIZE;
        (void)pmap_enter(pm, va, pg->phys_addr, VM_PROT_READ | VM_PROT_WRITE, 0);
        pmap_remove(pm, va, va + PAGE_SIZE);
    });
    lcr3(old_cr3);
    report("pmap_enter/pmap_remove, running address space (managed page)", cur);

    // 64 entries then one range removal: the deferred-invalidation path.
    uint64_t r = bench_best_cycles(200, [&](int) {
        for (int i = 0; i < 64; ++i)
            (void)pmap_enter(pm, base + i * PAGE_SIZE, pg->phys_addr, VM_PROT_READ, 0);
        pmap_remove(pm, base, base + 64 * PAGE_SIZE);
    });
    report("64 pmap_enter then one pmap_remove of the range, per page", r / 64);

    pmap_remove(pm, base, base + 0x400000);
    pmap_destroy(pm);
    uvm_pagefree(pg);
    // Spare pv pages up to the high-water mark stay for the next mappings.
    ktest_counters_allow_pages(PVE_HIWAT / PVE_PER_PVPAGE);
}
