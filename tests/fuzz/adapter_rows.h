// Put ahead of each host adapter fixture built into adapter_fuzz (the compiler's -include),
// so that several fixtures link into one program: each fixture defines the machine's
// configuration table and its neighbours for a test program of its own. Here those
// definitions are weak: the program's own (adapter_fuzz.cc) win, and every fixture's code
// uses the one live table, which adapter_fuzz fills from the fixture's rows (reached
// through FUZZ_ROWS, a name per fixture) before the fixture runs.
#pragma once

#include "core/subr_autoconf.h"

#include <cstdint>

extern cfdata config_table[] __attribute__((weak));
extern "C" cfdata FUZZ_ROWS __attribute__((alias("config_table")));
extern const int16_t config_root_table[] __attribute__((weak));
void configure() __attribute__((weak));
void cpu_device_register(device*, void*) __attribute__((weak));
extern "C" {
extern uint32_t boot_flags __attribute__((weak));
}
