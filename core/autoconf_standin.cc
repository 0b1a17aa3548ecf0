// Weak stand-in for device configuration until autoconfiguration is built: no devices are
// found; process 0 still needs its task-state segment before the first fork, and the cold
// phase ends as after a real configuration: the level masks computed, every level open.
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "core/autoconf.h"

[[gnu::weak]] void configure_devices() {
    proc0_tss_ldt_init();
    intr_calculatemasks();
    spl0();
    cold = 0;
}
