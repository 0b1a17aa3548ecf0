// Fakes of the entry code's classification results and the processor-only instructions.
#pragma once

#include <cstdint>
#include <map>

namespace fakes {
extern int select_486_calls;               // user_access_select_486 calls
extern uint64_t tsc_ticks;                 // what cpu_tsc_measure returns
extern int tsc_measures;
extern std::map<uint32_t, uint64_t> msrs;
// Clears the classification, CPUID table, ports, CR0/CR4 and identification results.
void reset_cpu();
}  // namespace fakes
