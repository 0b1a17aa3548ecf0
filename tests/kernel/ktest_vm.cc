// In-kernel tests of address spaces on the real page tables: a forked address space shares
// a written page copy-on-write, faults arrive through the trap path, and nothing leaks.
#include "tests/kernel/ktest.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/pmap.h"
#include "core/proc.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {
constexpr vaddr_t page_va = 0x400000;
constexpr uint32_t private_rw = UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL,
                                            UVM_INH_COPY, UVM_ADV_NORMAL, UVM_FLAG_COPYONW);

// Makes vm the running address space of the current process for fn; the page faults fn
// takes are resolved in vm's map by the trap handler.
template <class F>
void in_space(vmspace* vm, F fn) {
    proc* p = curproc;
    vmspace* saved = p->p_vmspace;
    uint32_t old_cr3 = rcr3();
    p->p_vmspace = vm;
    lcr3(vm->map.map_pmap->pm_pdirpa);
    fn();
    lcr3(old_cr3);
    p->p_vmspace = saved;
}

volatile uint32_t* word(uint32_t i) { return reinterpret_cast<volatile uint32_t*>(page_va) + i; }

// One fork round; false when a check failed.
void fork_round() {
    vmspace* parent = uvmspace_alloc(0x1000, USER_SPACE_END);
    vaddr_t va = page_va;
    KTEST_CHECK(uvm_map(&parent->map, &va, 2 * PAGE_SIZE, nullptr, 0, 0,
                        private_rw | UVM_FLAG_FIXED) == 0);
    in_space(parent, [] {
        *word(0) = 0x11111111;
        *word(1024 + 5) = 0x1111aaaa;      // the second page
    });
    vmspace* child = uvmspace_fork(parent);
    in_space(parent, [] { *word(0) = 0x22222222; });
    in_space(child, [] {
        KTEST_CHECK(*word(0) == 0x11111111);
        KTEST_CHECK(*word(1024 + 5) == 0x1111aaaa);
        *word(0) = 0x33333333;
    });
    in_space(parent, [] {
        KTEST_CHECK(*word(0) == 0x22222222);
        KTEST_CHECK(*word(1024 + 5) == 0x1111aaaa);
    });
    uvmspace_free(child);
    uvmspace_free(parent);
}
}  // namespace

KTEST(vm_fork_copy_on_write) {
    KTEST_CHECK(rcr0() & CR0_WP);          // kernel writes honour read-only pages
    // The first round lets the pools and malloc take the pages they keep.
    fork_round();
    int32_t free_before = uvmexp.free_pages;
    int32_t anons_before = uvmexp.free_anons;
    fork_round();
    KTEST_CHECK(uvmexp.free_pages == free_before);
    KTEST_CHECK(uvmexp.free_anons == anons_before);
}
