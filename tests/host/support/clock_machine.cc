// The hosted clock: starts the tick machinery and delivers clock interrupts on demand.
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/callout.h"
#include "core/kern_clock.h"

namespace hosted {
void clock_start() {
    if (softclock_handle != nullptr) softintr_disestablish(softclock_handle);
    softclock_handle = nullptr;
    for (intr_handler* ih = line_handlers[0]; ih != nullptr; ih = line_handlers[0]) intr_disestablish(nullptr, ih);
    softintr_init();
    callout_setsize();
    callout_startup();
    hardclock_ticks = callout_done_ticks = 0;
    initclocks();
}

void clock_tick(int n) {
    uint32_t saved = cpl;
    cpl = 0;
    for (int i = 0; i < n; ++i) intr_raise_line(0);
    cpl = saved;
}
}  // namespace hosted
