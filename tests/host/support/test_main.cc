// Test program entry: installs the hosted console and starts every test program in the same
// machine state, whatever the program links: past autoconfiguration (`cold` clear), in
// process context at level none, with the level masks of a machine with no handlers.
#include "tests/host/support/hosted.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "dev/console/cons.h"

extern consdev hosted_consdev;

// Turns on debug_assert in every hosted test program (see core/lib/kern_assert.h). This file
// holds main, so the definition is always linked.
extern "C" const int kernel_debug_checks = 1;

int main(int argc, char** argv) {
    cn_tab = &hosted_consdev;
    cold = 0;
    intr_calculatemasks();
    cpl = 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
