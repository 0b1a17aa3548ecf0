// The hosted interrupt machine: what the line entries of the kernel's vector code do, so
// that masks, pending sources and soft interrupts can be driven from unit tests.
//
// Include after tests/host/support/hosted.h.
#pragma once

#include <cstdint>

namespace hosted {
// Line `irq` asserts: it is masked and acknowledged at the controller, and then run at its
// mask, or, when cpl blocks it, left pending (and masked) until the priority drops.
void intr_raise_line(int irq);
// Lines currently masked at the controller, as the mask registers were last written.
uint16_t icu_written_mask();
// Resets cpl to `cpl_value`, clears pending sources, chains, line types, counters and masks.
void intr_reset(uint32_t cpl_value = 0);
}  // namespace hosted

// ---- The clock, for tests of code that arms callouts or sleeps with timeouts.
namespace hosted {
// Soft interrupts, the callout wheel and the clock interrupt ready, the tick count at 0.
void clock_start();
// n clock interrupts taken at level 0 (hardclock, then the soft clock and every due callout
// as the level drops); cpl is as before afterwards.
void clock_tick(int n = 1);
}  // namespace hosted
