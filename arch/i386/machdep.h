// What the entry code leaves for the rest of the machine layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/param.h"

extern "C" {
extern uint32_t boot_flags;                // 1 ask for the root device, 2 single user
extern uint32_t symbols_end;
extern uint32_t bios_extended_memory;      // KB
extern uint32_t bios_base_memory;          // KB
extern int32_t cpu_type;                   // processors without CPUID; 0 with CPUID
extern int32_t cpuid_level;
extern char cpu_vendor_string[16];
extern uint32_t cpu_signature;
extern uint32_t cpu_feature;
extern uint32_t cpu_brand_id;
extern uint32_t bootstrap_page_directory;  // physical
extern uint32_t isa_hole_va;               // maps physical 0xa0000-0xfffff
extern uint32_t proc0_uarea;
extern char kernel_text[], etext[], kernel_data_start[], edata[], end[];

void init386(uint32_t first_avail);
}

// Start-up after the VM system runs: the banner, processor and memory lines.
void cpu_startup();
// Gives process 0 its task-state segment; called by configure.
void proc0_tss_ldt_init();
// Backs each buffer's window with its share of the buffer pages, then starts the buffer
// cache (bufinit); called by configure.
void cpu_alloc_buffer_pages();
extern uint32_t buffer_space;              // nbuf windows of MAXBSIZE, reserved by cpu_startup

struct mem_cluster;
extern mem_cluster mem_clusters[];
extern int mem_cluster_count;
extern uint32_t physmem;                   // RAM pages
extern const char version[];               // the version line printed at start-up
extern uint32_t avail_start, avail_end;    // physical
extern uint32_t msgbuf_paddr, msgbuf_vaddr;

// Boot flags.
enum : uint32_t { RB_ASKNAME = 0x1, RB_SINGLE = 0x2 };
// Reboot options.
enum : int { RB_AUTOBOOT = 0, RB_NOSYNC = 0x4, RB_HALT = 0x8, RB_DUMP = 0x100 };

constexpr uint32_t ISA_HOLE_START = 0xa0000;
constexpr uint32_t ISA_HOLE_END = 0x100000;

// Kernel virtual address of a physical address inside the ISA hole.
inline uintptr_t isa_hole_addr(uint32_t pa) { return isa_hole_va + (pa - ISA_HOLE_START); }

// Page-table entry of a kernel virtual address, through the recursive window.
inline volatile uint32_t* vtopte(uint32_t va) {
    return reinterpret_cast<volatile uint32_t*>(PTE_WINDOW_BASE + (va >> 12) * 4);
}

// Ends the system: syncs once (unless RB_NOSYNC), runs the shutdown hooks, waits for a key
// with RB_HALT, then resets the machine. While cold it always halts first.
[[noreturn]] void cpu_reboot(int howto, char* bootstr);
struct proc;
// The machine node of the sysctl tree (top-level 7), with the sysctl handler signature.
[[nodiscard]] int machdep_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                                 void* newp, size_t newlen, proc* p);
// Resets the processor through the keyboard controller, or failing that a triple fault.
[[noreturn]] void cpu_hard_reset();
extern int cpu_reset_delay;                // milliseconds between "rebooting..." and the reset
