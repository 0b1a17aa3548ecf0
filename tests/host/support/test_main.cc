// Test program entry: installs the hosted console before any test runs.
#include "tests/host/support/hosted.h"

#include "dev/console/cons.h"

extern consdev hosted_consdev;

int main(int argc, char** argv) {
    cn_tab = &hosted_consdev;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
