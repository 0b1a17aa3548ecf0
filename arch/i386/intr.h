// Interrupt priority levels, the kernel's locking discipline, and hardware interrupt dispatch.
//
// `cpl` holds one bit per source (bits 0-15 ISA lines, 28 inside a hardware handler, 29 soft
// serial, 30 soft network, 31 soft clock); a set bit blocks the source. Raising to a level
// ORs that level's mask into `cpl` and returns the old mask; restoring assigns the saved mask
// and runs whatever is pending and no longer blocked.
//
// Rules:
// - `cpl` and `pending_interrupts` change only with single read-modify-write instructions
//   (OR into memory, bit test-and-reset), so an interrupt between a read and the update
//   cannot lose a bit.
// - Handler chains and masks change at any level, but a chain is only ever linked with a fully
//   built record, and the masks are computed while a placeholder stands in for the new one.
#pragma once

#include <cstdint>

#include "core/lib/kern_assert.h"

enum : int {
    IPL_HIGH = 0,
    IPL_CLOCK = 1,
    IPL_TTY = 3,                           // also memory allocation and the VM system
    IPL_VM = 3,
    IPL_SOFTSERIAL = 4,
    IPL_NET = 5,
    IPL_BIO = 6,
    IPL_SOFTNET = 7,
    IPL_SOFTCLOCK = 8,
    IPL_NONE = 9,
    NIPL = 10,
};

constexpr uint32_t SIR_SERIAL_BIT = 1u << 29, SIR_NET_BIT = 1u << 30, SIR_CLOCK_BIT = 1u << 31;
constexpr int SIR_SERIAL = 29, SIR_NET = 30, SIR_CLOCK = 31;
constexpr uint32_t CPL_IN_HW_HANDLER = 1u << 28;

constexpr int ICU_LEN = 16;                // ISA interrupt lines
constexpr int ICU_OFFSET = 32;             // vector of line 0
constexpr int IRQ_SLAVE = 2;               // the cascade line on the master

// Line trigger types.
enum : int { IST_NONE = 0, IST_PULSE = 1, IST_EDGE = 2, IST_LEVEL = 3 };

// What the line entry leaves on the stack: the interrupted priority mask, then the trap frame
// (trap number 3, error code 0) as the other entries build it.
struct intr_frame {
    uint32_t if_ppl;                       // cpl when the interrupt arrived
    uint32_t if_gs, if_fs, if_es, if_ds;
    uint32_t if_edi, if_esi, if_ebp, if_ebx, if_edx, if_ecx, if_eax;
    uint32_t if_trapno, if_err;
    uint32_t if_eip, if_cs, if_eflags;
    uint32_t if_esp, if_ss;                // only when entered from user mode
};
static_assert(sizeof(intr_frame) == 19 * 4 && __builtin_offsetof(intr_frame, if_eip) == 14 * 4);

// One established handler on its line's chain. The entry code knows the first four offsets.
struct intr_handler {                      // 24 bytes, fields in this order
    int (*ih_fun)(void*);                  // result not used
    void* ih_arg;                          // null: the handler receives the intr_frame
    uint32_t ih_count;                     // calls so far
    intr_handler* ih_next;                 // next on the chain, in order of establishment
    int ih_level;
    int ih_irq;
};
static_assert(sizeof(intr_handler) == 24 && __builtin_offsetof(intr_handler, ih_next) == 12);

extern "C" {
extern volatile uint32_t cpl;
extern volatile uint32_t pending_interrupts;
extern uint32_t level_masks[NIPL];
extern uint32_t line_masks[ICU_LEN];
extern intr_handler* line_handlers[ICU_LEN];
extern int line_types[ICU_LEN];
extern uint32_t line_levels[ICU_LEN];
extern volatile uint32_t icu_mask_image;   // bit n set: line n masked at the controller
// "irq0".."irq15" then "stray0".."stray15".
extern uint32_t intr_counters[2 * ICU_LEN];
extern const char* const intr_counter_names[2 * ICU_LEN];
extern uint32_t intr_vm_count;             // hardware interrupts taken
// Per-source entries that run a pending source; recurse entries are called from
// spl_lower_run_pending, resume entries jumped to from interrupt_return.
extern void (*const recurse_table[32])();
extern void (*const resume_table[32])();
// The sixteen line entries, by line (the gates point at them).
extern void (*const line_entry_table[ICU_LEN])();
}

// Runs every pending source that `cpl` no longer blocks. Leaves `cpl` as it found it.
extern "C" void spl_lower_run_pending();

// ORs `m` into cpl with one instruction.
inline void cpl_or(uint32_t m) {
#ifdef MIRAST_HOSTED
    cpl = cpl | m;
#else
    __asm__ volatile("orl %1, %0" : "+m"(cpl) : "ir"(m) : "memory");
#endif
}

[[nodiscard]] inline uint32_t spl_raise(int level) {
    // An interrupt arriving between the read and the OR puts cpl back to `old` before it
    // returns, so the single OR still yields old | mask.
    uint32_t old = cpl;
    cpl_or(level_masks[level]);
    return old;
}

inline void spl_restore(uint32_t s) {
    __asm__ volatile("" ::: "memory");
    cpl = s;
    if (pending_interrupts & ~s) spl_lower_run_pending();
}

inline void spl0() { spl_restore(0); }

// Checks (where debug_assert runs) that the caller holds `level` or a higher one: every
// source the level blocks is blocked. A failure names the caller's file and line.
inline void spl_assert(int level, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (debug_checks_on() && (cpl & level_masks[level]) != level_masks[level])
        kernel_assertion_failed("debugging ", file, line, "spl_assert: the level is held");
}

class [[nodiscard]] spl_guard {
public:
    explicit spl_guard(int level) : saved_(spl_raise(level)) {}
    ~spl_guard() { if (armed_) spl_restore(saved_); }
    void restore() { spl_restore(saved_); armed_ = false; }
    spl_guard(const spl_guard&) = delete;
    spl_guard& operator=(const spl_guard&) = delete;
private:
    uint32_t saved_;
    bool armed_ = true;
};

// Sets bit `bit` of pending_interrupts with one instruction.
inline void intr_set_pending(int bit) {
#ifdef MIRAST_HOSTED
    pending_interrupts = pending_interrupts | (1u << bit);
#else
    __asm__ volatile("orl %1, %0" : "+m"(pending_interrupts) : "ir"(1u << bit) : "memory");
#endif
}

// Controller programming and the line gates; called once by init386 with interrupts off.
void isa_icu_init();
// Programs both controllers (no gates): every line masked, special mask mode.
void icu_program();
// Writes icu_mask_image to both controllers' mask registers.
void icu_write_masks();

// Handler establishment. The chipset tag is unused on this machine.
intr_handler* isa_intr_establish(void* ic, int irq, int type, int level, int (*fun)(void*), void* arg);
void intr_disestablish(void* ic, intr_handler* ih);
[[nodiscard]] int intr_alloc(void* ic, uint32_t mask, int type, int* irq);
void* isa_intr_event_counter(void* ic, int irq);
void intr_calculatemasks();

// Called by the entry code for a line with no handler.
extern "C" void isa_stray_intr(int irq);
int isa_nmi_report();
