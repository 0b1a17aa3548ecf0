// The halt path of cpu_reboot: the halt messages, the wait for a key on the console, then
// "rebooting..." and the reset through the keyboard controller, which ends the run.
#include "tests/kernel/ktest.h"

#include "arch/i386/machdep.h"

KTEST(reboot_halt) {
    ktest_real_reboot = true;
    cpu_reset_delay = 0;
    cpu_reboot(RB_HALT | RB_NOSYNC, nullptr);
}
