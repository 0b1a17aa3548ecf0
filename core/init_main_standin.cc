// Weak stand-ins for the start-up steps whose subsystems are not built yet.
#include "arch/i386/machdep.h"
#include "core/proc_deps.h"

// No devices to find yet; process 0 needs its task-state segment before the first fork.
[[gnu::weak]] void configure_devices() {
    proc0_tss_ldt_init();
    cold = 0;
}
