// The VM system's side of processes: the default limits of the first process, access
// checks and wiring of user buffers, a new process's address space and u-area, freeing
// them at exit, the core-dump walk, swapping u-areas out and in, and process 0's swap-in
// loop.
//
// Rules:
// - uvm_init_limits runs once, from process 0's start-up, before any fork; every later
//   process inherits (a copy of) process 0's limit record.
// - The in-memory flag and run-queue membership change together at the clock level, so
//   the clock's scheduler pass never sees a half-swapped process.
// - uvm_fork, uvm_swapin and uvm_scheduler may sleep; uvm_swapout_threads runs in the page
//   daemon.
#include "vm/uvm.h"

#include <cstddef>
#include <limits>

#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/pmap.h"
#include "arch/i386/vm_machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "core/resource.h"
#include "core/sleep.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_buf.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"

namespace {
constexpr int64_t default_data_size = 0x8000000;    // 128 MB
constexpr int64_t default_stack_size = 0x200000;    // 2 MB

// The statistics block: usage cleared at fork, then timers and profiling inherited.
constexpr size_t stats_cleared = offsetof(proc_stats, p_timer);
constexpr size_t stats_inherited = offsetof(proc_stats, p_start) - stats_cleared;
static_assert(stats_cleared == 144 && stats_inherited == 72);

vaddr_t uarea_of(const proc* p) { return reinterpret_cast<vaddr_t>(p->p_addr); }

// Whether the pages of [addr, addr + len) are mapped for reading (rw UVM_READ_ACCESS) or
// writing.
bool map_allows(vm_map* map, vaddr_t addr, vsize_t len, int rw) {
    const uint32_t prot = (rw & UVM_READ_ACCESS) ? VM_PROT_READ : VM_PROT_WRITE;
    vm_map_lock_read(map);
    bool ok = uvm_map_checkprot(map, page_trunc(addr), page_round(addr + len), prot);
    vm_map_unlock_read(map);
    return ok;
}
}  // namespace

int readbuffers;

void uvm_init_limits(proc* p) {
    rlimit* rl = p->p_limit->pl_rlimit;
    rl[RLIMIT_STACK] = {default_stack_size, stack_size_cap};
    rl[RLIMIT_DATA] = {default_data_size, data_size_cap};
    rl[RLIMIT_RSS].rlim_cur = uvm_free_bytes();
}

bool uvm_kernacc(vaddr_t addr, vsize_t len, int rw) {
    bool ok = map_allows(kernel_map, addr, len, rw);
    // The buffer cache manages its data area outside the VM system.
    if (ok && readbuffers == 0 && buffers != nullptr) {
        const vaddr_t b = reinterpret_cast<vaddr_t>(buffers);
        const vaddr_t e = b + static_cast<vsize_t>(nbuf) * MAXBSIZE;
        if (addr < e && addr + len > b) ok = false;
    }
    return ok;
}

bool uvm_useracc(vaddr_t addr, vsize_t len, int rw) {
    return map_allows(&curproc->p_vmspace->map, addr, len, rw);
}

// Process context; may sleep. The pages are pinned as well as wired: until uvm_vsunlock no
// sharer of the address space removes, re-protects or forks them (vm_map_lock_unpinned), so
// the unwiring finds the very pages this wired. An empty range is neither wired nor pinned.
int uvm_vslock(proc* p, vaddr_t addr, vsize_t len, int access) {
    assert_may_sleep();
    if (len == 0) return 0;
    vm_map* map = &p->p_vmspace->map;
    vm_map_pin(map);
    int error = uvm_fault_wire(map, page_trunc(addr), page_round(addr + len), VM_FAULT_WIRE,
                               access);
    if (error != 0) vm_map_unpin(map);
    return error;
}

void uvm_vsunlock(proc* p, vaddr_t addr, vsize_t len) {
    if (len == 0) return;
    vm_map* map = &p->p_vmspace->map;
    uvm_fault_unwire(map, page_trunc(addr), page_round(addr + len));
    vm_map_unpin(map);
}

// Process context; may sleep.
void uvm_fork(proc* p1, proc* p2, bool shared, void* stack, uint32_t stacksize,
              void (*func)(void*), void* arg) {
    assert_may_sleep();
    if (shared) {
        p2->p_vmspace = nullptr;
        uvmspace_share(p1, p2);
    } else {
        p2->p_vmspace = uvmspace_fork(p1->p_vmspace);
    }
    const vaddr_t ua = uarea_of(p2);
    if (int error = uvm_fault_wire(kernel_map, ua, ua + USER_AREA_SIZE, VM_FAULT_WIRE,
                                   VM_PROT_READ | VM_PROT_WRITE))
        panic("uvm_fork: uvm_fault_wire failed: %d", error);
    p2->p_stats = reinterpret_cast<proc_stats*>(p2->p_addr + sizeof(pcb));
    memset(p2->p_stats, 0, stats_cleared);
    memcpy(reinterpret_cast<char*>(p2->p_stats) + stats_cleared,
           reinterpret_cast<const char*>(p1->p_stats) + stats_cleared, stats_inherited);
    cpu_fork(p1, p2, stack, stacksize, func, arg);
    // The copied pcb names the parent's page directory; the child runs on its own.
    pmap_activate(p2);
}

void uvm_exit(proc* p) {
    uvmspace_free(p->p_vmspace);
    p->p_vmspace = nullptr;
    p->p_flag &= ~P_INMEM;
    uvm_km_free(kernel_map, uarea_of(p), USER_AREA_SIZE);
    p->p_addr = nullptr;
}

// Process context; may sleep.
void uvm_swapin(proc* p) {
    assert_may_sleep();
    const vaddr_t ua = uarea_of(p);
    if (int error = uvm_fault_wire(kernel_map, ua, ua + USER_AREA_SIZE, VM_FAULT_WIRE,
                                   VM_PROT_READ | VM_PROT_WRITE))
        panic("uvm_swapin: rewiring stack failed: %d", error);
    {
        spl_guard s(IPL_CLOCK);
        if (p->p_stat == SRUN) runqueue_insert(p);
        p->p_flag |= P_INMEM;
    }
    p->p_swtime = 0;
    ++uvmexp.swap_ins;
}

void uvm_swapout(proc* p) {
    cpu_swapout(p);
    {
        spl_guard s(IPL_CLOCK);
        p->p_flag &= ~P_INMEM;
        if (p->p_stat == SRUN) runqueue_remove(p);
    }
    p->p_swtime = 0;
    ++p->p_stats->p_ru.ru_nswap;
    ++uvmexp.swap_outs;
    const vaddr_t ua = uarea_of(p);
    uvm_fault_unwire(kernel_map, ua, ua + USER_AREA_SIZE);
    pmap_remove_unwired(vm_map_pmap(&p->p_vmspace->map));
}

int uvm_coredump_walkmap(proc* p, vnode* vp, cred* cr, uvm_coredump_fn func, void* cookie) {
    vmspace* vm = p->p_vmspace;
    vm_map* map = &vm->map;
    for (vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if (e->etype & UVM_ET_SUBMAP) panic("uvm_coredump_walkmap: user process with submap?");
        if (e->start >= VM_MAXUSER_ADDRESS) continue;
        uvm_coredump_state st{cookie, e->start, e->end, e->protection, 0};
        if (st.end > VM_MAXUSER_ADDRESS) st.end = VM_MAXUSER_ADDRESS;
        if (st.start >= vm->stack_limit_address) {
            // Only the part of the stack region in use.
            const vaddr_t used = VM_MAXUSER_ADDRESS - static_cast<vaddr_t>(vm->stack_pages) * PAGE_SIZE;
            if (used >= st.end) continue;
            if (st.start < used) st.start = used;
            st.flags |= UVM_COREDUMP_STACK;
        }
        if (!(e->protection & VM_PROT_WRITE) ||
            ((e->etype & UVM_ET_OBJ) && e->object.uvm_obj->pgops == &uvm_deviceops))
            st.flags |= UVM_COREDUMP_NODUMP;
        if (int error = func(p, vp, cr, &st)) return error;
    }
    return 0;
}

void uvm_swapout_threads() {
    proc* outp = nullptr;                  // the runnable one longest in memory
    proc* outp2 = nullptr;                 // the sleeper asleep longest
    uint32_t outpri = 0, outpri2 = 0;
    int didswap = 0;
    proc_list_lock_read();
    for (proc* p = allproc.first; p != nullptr; p = p->p_list.next) {
        if ((p->p_flag & (P_INMEM | P_SYSTEM | P_WEXIT)) != P_INMEM || p->p_holdcnt != 0)
            continue;
        switch (p->p_stat) {
        case SRUN:
        case SONPROC:
            if (p->p_swtime > outpri2) {
                outp2 = p;
                outpri2 = p->p_swtime;
            }
            continue;
        case SSLEEP:
        case SSTOP:
            if (p->p_slptime >= max_sleep_time) {
                uvm_swapout(p);
                ++didswap;
            } else if (p->p_slptime > outpri) {
                outp = p;
                outpri = p->p_slptime;
            }
            continue;
        default:
            continue;
        }
    }
    proc_list_unlock_read();
    if (didswap == 0 && uvmexp.free_pages <= 2) {
        if (outp == nullptr) outp = outp2;
        if (outp != nullptr) uvm_swapout(outp);
    }
}

proc* uvm_swapin_choice() {
    proc* pp = nullptr;
    int32_t ppri = std::numeric_limits<int32_t>::min();
    for (proc* p = allproc.first; p != nullptr; p = p->p_list.next) {
        if (p->p_stat != SRUN || (p->p_flag & P_INMEM)) continue;
        int32_t pri = static_cast<int32_t>(p->p_swtime + p->p_slptime) -
                      8 * (static_cast<int32_t>(p->p_nice) - NZERO);
        if (pri > ppri) {
            pp = p;
            ppri = pri;
        }
    }
    return pp;
}

// Process 0 after start-up; never returns.
void uvm_scheduler() {
    for (;;) {
        proc_list_lock_read();
        proc* p = uvm_swapin_choice();
        proc_list_unlock_read();
        if (p == nullptr) {
            (void)timed_sleep(&proc0, PVM, "scheduler", 0, nullptr);
        } else if (uvmexp.free_pages < 3) {
            uvm_wait("schedpwait");        // a u-area needs two pages
        } else {
            uvm_swapin(p);
        }
    }
}
