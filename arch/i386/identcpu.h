// Processor identification: the model text, class, vendor fix-ups, caches and features.
//
// Rules:
// - identifycpu runs once at the end of init386, with interrupts enabled but every source
//   blocked. It reads the processor only through arch/i386/cpufunc.h (CPUID, control
//   registers, ports) and cpu_tsc_measure, so that its logic is testable hosted.
#pragma once

#include <cstdint>

enum : int { CPUCLASS_386 = 0, CPUCLASS_486 = 1, CPUCLASS_586 = 2, CPUCLASS_686 = 3 };

// Cache descriptor kinds.
enum : int {
    CAI_ITLB = 0, CAI_ITLB2 = 1, CAI_DTLB = 2, CAI_DTLB2 = 3, CAI_ICACHE = 4, CAI_DCACHE = 5,
    CAI_L2CACHE = 6, CAI_COUNT = 7,
};
struct cpu_cache_desc {
    int cai_kind;
    uint8_t cai_desc;                      // Intel descriptor byte
    uint32_t cai_totalsize;                // bytes, or TLB entries
    int cai_associativity;                 // -1 fully associative, 0 disabled
    uint32_t cai_linesize;                 // bytes, or the page size of a TLB
};

struct cpu_record {
    uint32_t ci_cflush_lsize;              // CLFLUSH line size
    cpu_cache_desc ci_cinfo[CAI_COUNT];
    void (*ci_info)(int cpuno);            // vendor information printer, or null
};
extern cpu_record cpu_info_store;          // processor 0

extern char cpu_model[120];
extern int cpu_class;
extern uint32_t cpu_serial[3];
extern uint64_t cpu_tsc_freq;              // Hz
extern int i386_use_fxsave, i386_has_sse, i386_has_sse2;
extern const char* const cpu_class_names[4];

// Feature bits of CPUID leaf 1 edx.
enum : uint32_t {
    CPUID_FPU = 1u << 0, CPUID_DE = 1u << 2, CPUID_TSC = 1u << 4, CPUID_CX8 = 1u << 8,
    CPUID_APIC = 1u << 9, CPUID_B10 = 1u << 10, CPUID_PGE = 1u << 13, CPUID_PN = 1u << 18,
    CPUID_CFLUSH = 1u << 19, CPUID_FXSR = 1u << 24, CPUID_SSE = 1u << 25, CPUID_SSE2 = 1u << 26,
};
constexpr uint32_t CR4_OSFXSR = 1u << 9, CR4_OSXMMEXCPT = 1u << 10;

void identifycpu(cpu_record* ci);
void cpuid_query(uint32_t leaf, uint32_t regs[4]);
const cpu_cache_desc* cpu_cache_lookup(const cpu_cache_desc* table, int rows, uint8_t desc);

// Time-stamp counter ticks over delay(100000); the kernel reads the counter around the wait.
uint64_t cpu_tsc_measure();

// Vendor hooks.
void cyrix6x86_cpu_setup();
void winchip_cpu_setup();
void amd_family5_setup();
void transmeta_cpu_setup();
void transmeta_cpu_info(int cpuno);
void intel_cpuid_cpu_cacheinfo(cpu_record* ci);
void amd_cpuid_cpu_cacheinfo(cpu_record* ci);

// Transmeta LongRun.
extern int longrun_available;
int longrun_get_mode();
int longrun_set_mode(uint32_t mode);
int longrun_get_status(uint32_t* mhz, uint32_t* mv, uint32_t* percent);
// Model-specific register access (kernel: rdmsr/wrmsr).
uint64_t cpu_rdmsr(uint32_t msr);
void cpu_wrmsr(uint32_t msr, uint64_t v);

extern "C" int idle_zero_enable;            // zero free pages while idle
