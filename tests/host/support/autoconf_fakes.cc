// What the device-record code needs of the kernel's data and the machine's configuration,
// for tests that link it without a configuration table: no row, nothing to register.
#include "tests/host/support/hosted.h"

#include "core/subr_autoconf.h"

extern "C" {
uint32_t boot_flags;
}

cfdata config_table[] = {{nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr}};
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}
