// The VM system's statistics: the load average, the once-a-second meter, the system totals
// and the handler of the vm node of the sysctl tree with the records it returns.
//
// Rules:
// - uvm_meter runs from the scheduler's once-a-second pass (process context of the clock
//   callout); it never sleeps.
// - uvm_sysctl and uvm_sysctl_uvmexp2 copy to and from user memory and may sleep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

struct proc;

// Three fixed-point averages (1, 5 and 15 minutes) in units of 1/fscale; 16 bytes.
struct loadavg {
    int32_t ldavg[3];
    int32_t fscale;                        // 2048, set by uvm_init
};
static_assert(size_is<loadavg, 16>() && offsetof(loadavg, fscale) == 12);

constexpr int32_t LOADAVG_FSCALE = 2048;
// e^(-5/60), e^(-5/300) and e^(-5/900) in 2048ths, truncated: the averages move every 5 s.
constexpr uint32_t loadav_decay[3] = {1884, 2014, 2036};

extern loadavg load_average;               // the system's; [0] drives the scheduler's decay

// System totals of node 1; 48 bytes, all zero before filling.
struct vmtotal {
    int16_t t_rq;                          // runnable, in memory
    int16_t t_dw;                          // short-term wait (priority 22 or better), in memory
    int16_t t_pw;                          // page wait: always 0
    int16_t t_sl;                          // other recent sleepers, in memory
    int16_t t_sw;                          // swapped out: runnable or recent sleepers
    int16_t t_pad;
    int32_t t_vm;                          // virtual pages in use
    int32_t t_avm;                         // active virtual pages
    int32_t t_rm;                          // real pages in use
    int32_t t_arm;                         // active real pages
    int32_t t_vmshr, t_avmshr, t_rmshr, t_armshr;   // shared totals: always 0
    int32_t t_free;                        // free pages
};
static_assert(size_is<vmtotal, 48>() && offsetof(vmtotal, t_vm) == 12 &&
              offsetof(vmtotal, t_free) == 44);

// The VM counters of node 5: every field a sign-extended copy of a uvmexp field; 616 bytes.
constexpr int UVMEXP2_FIELDS = 77;
struct uvmexp_sysctl {
    int64_t field[UVMEXP2_FIELDS];
};
static_assert(size_is<uvmexp_sysctl, 616>());

// Names of the vm node (the one component after the top-level 2).
enum : int {
    VM_METER = 1, VM_LOADAVG = 2, VM_UVMEXP = 3, VM_NKMEMPAGES = 4, VM_UVMEXP2 = 5,
    VM_ANONMIN = 6, VM_EXECMIN = 7, VM_FILEMIN = 8, VM_MAXSLP = 9, VM_USPACE = 10,
    VM_ANONMAX = 11, VM_EXECMAX = 12, VM_FILEMAX = 13,
};

// Once a second: the load average every 5 seconds of the time of day, and a wake-up of the
// swap-in loop when process 0 has slept more than half of max_sleep_time.
void uvm_meter();
// One update of the three averages from the processes running or about to.
void uvm_loadav(loadavg* avg);
// Fills t from the process list and the page counters.
void uvm_total(vmtotal* t);
// The vm node's handler (the sysctl handler signature): 0 or an error number.
[[nodiscard]] int uvm_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                             void* newp, size_t newlen, proc* p);
// Node 5's record, copied out truncated to the caller's length.
[[nodiscard]] int uvm_sysctl_uvmexp2(void* oldp, size_t* oldlenp);

// One more context switch in the VM counters.
void uvm_count_switch();
