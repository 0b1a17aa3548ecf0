// A fast 8254 for hosted tests of code that busy-waits with delay: counter 0 moves about a
// millisecond at each latch, so every wait ends at once however long it asks for.
#pragma once

#include <cstdint>

namespace hosted {
// Claims ports 0x40-0x43 and programs the kernel's timer divisor. `steps`, when given, counts
// the counter steps that passed (1193182 a second).
void pit_fast_attach(uint64_t* steps = nullptr);
}  // namespace hosted
