// Stand-ins for the process and scheduling side of the clock tick, until the scheduler is
// built in: no process is running, so there are no timers to run and no ticks to charge to
// anyone but the idle loop. The real definitions win at link time.
#include "core/kern_clock.h"

[[gnu::weak]] void proc_clock_itimers(bool) {}
