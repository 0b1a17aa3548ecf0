// The dynamic global descriptor table: one TSS descriptor per process, so the table grows
// and shrinks with the number of processes.
//
// Rules:
// - Slots 0-17 are the static descriptors built at start-up; dynamic slots start at 18.
// - Slot allocation and release (growth, compaction, shrinking included) run under
//   gdt_lock, a sleep lock: process context only.
// - A slot is free when the type and class bits (byte 5 bits 0-4) of its descriptor are 0;
//   a freed slot on the free list links to the next through its base-low bytes (2-3).
#pragma once

#include <cstdint>

#include "arch/i386/segments.h"

struct proc;
struct pmap;

constexpr int MINGDTSIZ = 512;             // slots in one page
constexpr int MAXGDTSIZ = 8192;            // slots in the 64 KB reservation
constexpr uint32_t GDT_RESERVATION = MAXGDTSIZ * 8;

extern int gdt_size;                       // slots backed by pages
extern int gdt_count;                      // slots in use, the static ones included
extern int gdt_next;                       // the next never-used slot
extern int gdt_free;                       // head of the freed-slot list (0: empty)
extern segment_descriptor* gdt_dynamic;    // the reservation, once gdt_init ran

void gdt_init();
int gdt_get_slot();
void gdt_put_slot(int slot);
// Clears *sel, then frees the slot it named (gdt_tss_free and gdt_ldt_free).
void gdt_release_selector(int* sel);
void gdt_grow();
void gdt_shrink();
void gdt_compact();
void gdt_tss_alloc(proc* p);
void gdt_tss_free(proc* p);
void gdt_ldt_alloc(pmap* pm, void* ldt, int len);
void gdt_ldt_free(pmap* pm);

// Whether the dynamic slots agree with gdt_count, gdt_next and the free list: a checker
// for tests.
bool gdt_check();

// ---- What the table needs from the VM and process layers (gdt_md.cc in the kernel).
// Reserves kernel VA for the whole table.
uint32_t gdt_md_reserve();
// Backs the page at va with a zeroed page: false when none is free and wait is false;
// with wait it sleeps until one is.
bool gdt_md_back_page(uint32_t va, bool wait);
void gdt_md_release_page(uint32_t va);
void gdt_md_load(uint32_t base, uint32_t limit);
void gdt_md_lock();
void gdt_md_unlock();
// Calls fn for the TSS selector (which = 1) and the LDT selector (which = 2) held by every
// process that still owns GDT slots: live ones, and those that exited but are not reaped.
void gdt_md_for_each_selector(void (*fn)(int* sel, int which, void* arg), void* arg);

// The machine-specific system call 165: I/O privilege and the I/O permission bitmap.
struct sys_arch_control_args {
    int32_t op;
    uint32_t parms;                        // user address of the operation's argument block
};
enum : int { I386_IOPL = 2, I386_GET_IOPERM = 3, I386_SET_IOPERM = 4 };
[[nodiscard]] int sys_arch_control(proc* p, const void* args, int32_t* retval);
