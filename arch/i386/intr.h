// Interrupt priority levels: the kernel's locking discipline.
//
// `cpl` holds one bit per source (bits 0-15 ISA lines, 28 inside a hardware handler, 29 soft
// serial, 30 soft network, 31 soft clock); a set bit blocks the source. Raising to a level
// ORs that level's mask into `cpl` and returns the old mask; restoring assigns the saved mask
// and runs whatever is pending and no longer blocked.
#pragma once

#include <cstdint>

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
constexpr uint32_t CPL_IN_HW_HANDLER = 1u << 28;

extern "C" {
extern volatile uint32_t cpl;
extern volatile uint32_t pending_interrupts;
extern uint32_t level_masks[NIPL];
}

// Runs every pending source that `cpl` no longer blocks.
extern "C" void spl_lower_run_pending();

[[nodiscard]] inline uint32_t spl_raise(int level) {
    uint32_t old = cpl;
    cpl = old | level_masks[level];
    __asm__ volatile("" ::: "memory");
    return old;
}

inline void spl_restore(uint32_t s) {
    __asm__ volatile("" ::: "memory");
    cpl = s;
    if (pending_interrupts & ~s) spl_lower_run_pending();
}

inline void spl0() { spl_restore(0); }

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
