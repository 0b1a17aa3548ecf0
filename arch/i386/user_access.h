// The only way kernel code reaches user memory.
//
// Rules:
// - User space is [0, 0xbfbfe000). Every routine checks its range first and sets the
//   current pcb's fault-recovery address, so that a fault the VM system cannot resolve
//   returns an error instead of stopping the system.
// - The user routines may sleep in the page-fault handler: never call them with interrupts
//   blocked. The _intr variants never take a page fault and may be used from interrupt
//   handlers.
// - Not reentrant (one recovery address per pcb), except kernel_copy_checked and the _intr
//   variants, which save and restore it: an interrupt handler's fetch or store leaves the
//   interrupted copy's recovery in place.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// 0, or 14 (bad address), or the fault handler's error.
[[nodiscard]] int copy_from_user(const void* uaddr, void* kaddr, size_t len);
[[nodiscard]] int copy_to_user(const void* kaddr, void* uaddr, size_t len);
// Both addresses in the kernel; overlapping areas are allowed.
[[nodiscard]] int kernel_copy_checked(const void* src, void* dst, size_t len);
// 0, 63 (name too long) or 14. *done (when not null) counts the bytes copied, the
// terminating zero included when it was copied; it is stored also on failure.
[[nodiscard]] int copy_string_from_user(const void* uaddr, void* kaddr, size_t max, size_t* done);
[[nodiscard]] int copy_string_to_user(const void* kaddr, void* uaddr, size_t max, size_t* done);
[[nodiscard]] int copy_string_kernel(const void* src, void* dst, size_t max, size_t* done);

// The value zero-extended, or -1 on a bad address or a fault.
long fetch_user_word(const void* uaddr);
int fetch_user_short(const void* uaddr);
int fetch_user_byte(const void* uaddr);
int fetch_user_short_intr(const void* uaddr);
// 0, or -1.
int store_user_word(void* uaddr, long v);
int store_user_short(void* uaddr, int v);
int store_user_byte(void* uaddr, int v);
int store_user_short_intr(void* uaddr, int v);

void fill_words(unsigned v, void* dst, size_t count);

// Landing points, recognised by trap.
void copy_fault();
void fetch_store_fault();
void fetch_store_intr_fault();
void resume_iret();
void resume_pop_ds();
void resume_pop_es();
void resume_pop_fs();
void resume_pop_gs();

// The copy-to-user variants; identifycpu selects the 486 ones for classes 1-3.
int copy_to_user_386(const void* kaddr, void* uaddr, size_t len);
int copy_to_user_486(const void* kaddr, void* uaddr, size_t len);
int copy_string_to_user_386(const void* kaddr, void* uaddr, size_t max, size_t* done);
int copy_string_to_user_486(const void* kaddr, void* uaddr, size_t max, size_t* done);
extern int (*copyout_func)(const void*, void*, size_t);
extern int (*copyoutstr_func)(const void*, void*, size_t, size_t*);
extern int store_check_386;                // 1: stores check page protection by hand

// On a 386: makes the user page holding va writable (a copy-on-write break or a stack
// growth) unless its page-table entry already allows writes. 0 done, 1 not writable.
int user_page_make_writable_386(uint32_t va, int may_fault);

// The 24 bytes of user code placed at the top of every user stack.
extern const char signal_trampoline[], signal_trampoline_end[];
}

void user_access_select_486();
