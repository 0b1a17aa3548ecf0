// The load average, the once-a-second meter and the vm node of the sysctl tree.
//
// Rules:
// - uvm_meter and uvm_loadav read the process list (read-locked) and never sleep.
// - uvm_sysctl may sleep in its copies; the page-usage tunables change only here, each
//   percentage together with its 256ths.
#include "vm/uvm_meter.h"

#include "core/kern_synch.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/sysctl.h"
#include "core/time.h"
#include "vm/uvm.h"
#include "vm/uvm_page.h"

loadavg load_average;

namespace {
// Counted in the load: being created, runnable, on the processor, or in a short sleep.
bool counts_for_load(const proc* p) {
    switch (p->p_stat) {
    case SIDL:
    case SRUN:
    case SONPROC:
        return true;
    case SSLEEP:
        return p->p_priority <= PZERO && p->p_slptime <= 1;
    default:
        return false;
    }
}

// The uvmexp field behind each of the first 76 fields of node 5's record; the 77th is 0.
using uvmexp_field = int32_t uvmexp_t::*;
constexpr uvmexp_field uvmexp2_fields[UVMEXP2_FIELDS - 1] = {
    &uvmexp_t::page_size, &uvmexp_t::page_mask, &uvmexp_t::page_shift,
    &uvmexp_t::managed_pages, &uvmexp_t::free_pages, &uvmexp_t::active_pages,
    &uvmexp_t::inactive_pages, &uvmexp_t::paging_pages, &uvmexp_t::wired_pages,
    &uvmexp_t::zeroed_pages, &uvmexp_t::reserve_pagedaemon, &uvmexp_t::reserve_kernel,
    &uvmexp_t::free_min, &uvmexp_t::free_target, &uvmexp_t::inactive_target,
    &uvmexp_t::wired_max,
    &uvmexp_t::swap_devices, &uvmexp_t::swap_pages, &uvmexp_t::swap_pages_used,
    &uvmexp_t::swap_only_pages, &uvmexp_t::swap_reads,
    &uvmexp_t::anons, &uvmexp_t::anons_needed, &uvmexp_t::free_anons,
    &uvmexp_t::faults, &uvmexp_t::traps, &uvmexp_t::interrupts, &uvmexp_t::switches,
    &uvmexp_t::soft_interrupts, &uvmexp_t::syscalls,
    &uvmexp_t::page_ins, &uvmexp_t::swap_ins, &uvmexp_t::swap_outs,
    &uvmexp_t::pages_swapped_in, &uvmexp_t::pages_swapped_out,
    &uvmexp_t::forks, &uvmexp_t::forks_waiting, &uvmexp_t::forks_sharing_vm,
    &uvmexp_t::zero_hits, &uvmexp_t::zero_misses, &uvmexp_t::zero_aborts,
    &uvmexp_t::fault_no_ram, &uvmexp_t::fault_no_anon, &uvmexp_t::fault_busy_waits,
    &uvmexp_t::fault_released, &uvmexp_t::fault_relock, &uvmexp_t::fault_relock_ok,
    &uvmexp_t::fault_anon_get, &uvmexp_t::fault_anon_get_retry, &uvmexp_t::fault_amap_copy,
    &uvmexp_t::fault_neighbour_anon, &uvmexp_t::fault_neighbour_obj,
    &uvmexp_t::fault_obj_no_io, &uvmexp_t::fault_obj_pager_reads,
    &uvmexp_t::fault_anon_layer, &uvmexp_t::fault_anon_cow, &uvmexp_t::fault_obj_layer,
    &uvmexp_t::fault_promote_copy, &uvmexp_t::fault_promote_zero,
    &uvmexp_t::pd_wakeups, &uvmexp_t::pd_revs, &uvmexp_t::pd_swapouts, &uvmexp_t::pd_freed,
    &uvmexp_t::pd_scans, &uvmexp_t::pd_anon_scans, &uvmexp_t::pd_obj_scans,
    &uvmexp_t::pd_reactivated, &uvmexp_t::pd_busy, &uvmexp_t::pd_pageouts,
    &uvmexp_t::pd_pending, &uvmexp_t::pd_deactivated,
    &uvmexp_t::anon_pages, &uvmexp_t::file_pages, &uvmexp_t::exec_pages,
    &uvmexp_t::color_hits, &uvmexp_t::color_misses,
};

// The three minimum percentages share 95 between them; a maximum lies in 0..100.
struct pct_tunable {
    int32_t uvmexp_t::*pct;
    int32_t uvmexp_t::*in256ths;
};
constexpr pct_tunable min_tunables[3] = {
    {&uvmexp_t::anon_min_pct, &uvmexp_t::anon_min},
    {&uvmexp_t::exec_min_pct, &uvmexp_t::exec_min},
    {&uvmexp_t::file_min_pct, &uvmexp_t::file_min},
};
constexpr pct_tunable max_tunables[3] = {
    {&uvmexp_t::anon_max_pct, &uvmexp_t::anon_max},
    {&uvmexp_t::exec_max_pct, &uvmexp_t::exec_max},
    {&uvmexp_t::file_max_pct, &uvmexp_t::file_max},
};

// Offers the tunable through sysctl_int; a new value must pass the rule (22 otherwise, the
// old value kept). The rule is checked in 64 bits: a hostile value near the integer limit
// must not wrap the sum into range.
int sysctl_pct(const pct_tunable* set, int which, bool minimum, void* oldp, size_t* oldlenp,
               void* newp, size_t newlen) {
    int32_t t = uvmexp.*set[which].pct;
    int error = sysctl_int(oldp, oldlenp, newp, newlen, &t);
    if (error != 0 || newp == nullptr) return error;
    if (t < 0) return EINVAL;
    if (minimum) {
        int64_t sum = t;
        for (int i = 0; i < 3; ++i)
            if (i != which) sum += uvmexp.*set[i].pct;
        if (sum > 95) return EINVAL;
    } else if (t > 100) {
        return EINVAL;
    }
    uvmexp.*set[which].pct = t;
    uvmexp.*set[which].in256ths = t * 256 / 100;
    return 0;
}
}  // namespace

// Once a second from the scheduler; never sleeps.
void uvm_meter() {
    if (time_of_day.tv_sec % 5 == 0) uvm_loadav(&load_average);
    if (proc0.p_slptime > max_sleep_time / 2) wakeup(&proc0);
}

// The products are taken in 64 bits: with a few hundred processes decay × average passes
// 2^31, with about a thousand the sum passes 2^32; the result itself fits 32 bits.
void uvm_loadav(loadavg* avg) {
    uint32_t n = 0;
    proc_list_lock_read();
    for (proc* p = allproc.first; p != nullptr; p = p->p_list.next)
        if (counts_for_load(p)) ++n;
    proc_list_unlock_read();
    for (int i = 0; i < 3; ++i) {
        uint64_t decay = loadav_decay[i];
        uint64_t next = decay * uint32_t(avg->ldavg[i]) +
                        uint64_t(n) * uint32_t(LOADAVG_FSCALE) * (uint32_t(LOADAVG_FSCALE) - decay);
        avg->ldavg[i] = int32_t(next >> FSHIFT);
    }
}

void uvm_total(vmtotal* t) {
    *t = vmtotal{};
    proc_list_lock_read();
    for (proc* p = allproc.first; p != nullptr; p = p->p_list.next) {
        if (p->p_flag & P_SYSTEM) continue;
        bool inmem = (p->p_flag & P_INMEM) != 0;
        switch (p->p_stat) {
        case SSLEEP:
        case SSTOP:
            if (inmem) {
                if (p->p_priority <= PZERO) ++t->t_dw;
                else if (p->p_slptime < max_sleep_time) ++t->t_sl;
            } else if (p->p_slptime < max_sleep_time) {
                ++t->t_sw;
            }
            break;
        case SIDL:
        case SRUN:
        case SONPROC:
            if (inmem) ++t->t_rq;
            else ++t->t_sw;
            break;
        default:
            break;
        }
    }
    proc_list_unlock_read();
    int32_t in_use = uvmexp.managed_pages - uvmexp.free_pages;
    t->t_vm = in_use + uvmexp.swap_pages_used;
    t->t_avm = uvmexp.swap_pages_used + uvmexp.active_pages;
    t->t_rm = in_use;
    t->t_arm = uvmexp.active_pages;
    t->t_free = uvmexp.free_pages;
}

int uvm_sysctl_uvmexp2(void* oldp, size_t* oldlenp) {
    uvmexp_sysctl u{};
    for (int i = 0; i < UVMEXP2_FIELDS - 1; ++i) u.field[i] = uvmexp.*uvmexp2_fields[i];
    return sysctl_struct_readonly_trunc(oldp, oldlenp, nullptr, &u, sizeof u);
}

// Process context; may sleep in the copies.
int uvm_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
               size_t newlen, proc*) {
    assert_may_sleep();
    if (namelen != 1) return ENOTDIR;
    switch (name[0]) {
    case VM_METER: {
        vmtotal t;
        uvm_total(&t);
        return sysctl_struct_readonly(oldp, oldlenp, newp, &t, sizeof t);
    }
    case VM_LOADAVG:
        return sysctl_struct_readonly(oldp, oldlenp, newp, &load_average, sizeof load_average);
    case VM_UVMEXP:
        return sysctl_struct_readonly_trunc(oldp, oldlenp, newp, &uvmexp, sizeof uvmexp);
    case VM_NKMEMPAGES:
        return sysctl_int_readonly(oldp, oldlenp, newp, int32_t(kmem_map_pages));
    case VM_UVMEXP2:
        if (newp != nullptr) return EPERM;
        return uvm_sysctl_uvmexp2(oldp, oldlenp);
    case VM_ANONMIN:
    case VM_EXECMIN:
    case VM_FILEMIN:
        return sysctl_pct(min_tunables, name[0] - VM_ANONMIN, true, oldp, oldlenp, newp, newlen);
    case VM_MAXSLP:
        return sysctl_int_readonly(oldp, oldlenp, newp, int32_t(max_sleep_time));
    case VM_USPACE:
        return sysctl_int_readonly(oldp, oldlenp, newp, int32_t(USER_AREA_SIZE));
    case VM_ANONMAX:
    case VM_EXECMAX:
    case VM_FILEMAX:
        return sysctl_pct(max_tunables, name[0] - VM_ANONMAX, false, oldp, oldlenp, newp, newlen);
    default:
        return EOPNOTSUPP;
    }
}
