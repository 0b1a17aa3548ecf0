// What the machine start-up code expects from the entry code and its neighbours, for the
// hosted tests of its logic.
#include "tests/host/support/hosted.h"

#include "arch/i386/identcpu.h"
#include "arch/i386/machdep.h"
#include "arch/i386/user_access.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "tests/host/arch/i386/machdep_fakes.h"

extern "C" {
uint32_t boot_flags, symbols_end, bios_extended_memory, bios_base_memory;
int32_t cpu_type;
// The value -1 stands for a processor without CPUID, which is then described by cpu_type alone.
int32_t cpuid_level = -1;
char cpu_vendor_string[16];
uint32_t cpu_signature, cpu_feature, cpu_brand_id;
uint32_t bootstrap_page_directory, isa_hole_va, proc0_uarea;
int idle_zero_enable = 1;
}

namespace fakes {
int select_486_calls;
// Ticks in 100 ms, so this default stands for a 1 GHz counter.
uint64_t tsc_ticks = 100000000;
int tsc_measures;
std::map<uint32_t, uint64_t> msrs;
}  // namespace fakes

void user_access_select_486() { ++fakes::select_486_calls; }
uint64_t cpu_tsc_measure() {
    ++fakes::tsc_measures;
    return fakes::tsc_ticks;
}
// Reading a register that was never written inserts it and returns 0; it does not fault.
uint64_t cpu_rdmsr(uint32_t msr) { return fakes::msrs[msr]; }
void cpu_wrmsr(uint32_t msr, uint64_t v) { fakes::msrs[msr] = v; }

// Leaves the boot variables, such as boot_flags and the BIOS memory sizes, as they are, so a test
// that changes one must restore it itself.
void fakes::reset_cpu() {
    cpu_type = 0;
    cpuid_level = -1;
    memset(cpu_vendor_string, 0, sizeof cpu_vendor_string);
    cpu_signature = cpu_feature = cpu_brand_id = 0;
    idle_zero_enable = 1;
    select_486_calls = 0;
    tsc_ticks = 100000000;
    tsc_measures = 0;
    msrs.clear();
    hosted::cpuid_reset();
    hosted::ports_reset();
    // Paging and protection are on, but WP (bit 16) is clear, which lets a test see it being set.
    hosted::cpu_cr0() = 0x8000002f;
    hosted::cpu_cr4() = 0;
    hosted::console_clear();
    cpu_tsc_freq = 0;
    i386_use_fxsave = i386_has_sse = i386_has_sse2 = 0;
    cpu_class = 0;
    longrun_available = 0;
    memset(&cpu_info_store, 0, sizeof cpu_info_store);
}
