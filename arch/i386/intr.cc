// Priority masks and the pending-source machinery.
#include "arch/i386/intr.h"

// Every source is blocked until the masks are computed and the clock starts.
volatile uint32_t cpl = 0xffffffffu;
volatile uint32_t pending_interrupts;
uint32_t level_masks[NIPL] = {
    0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
    0xffffffffu, 0xffffffffu, 0xc0000000u, 0x80000000u, 0,
};

void spl_lower_run_pending() {}
