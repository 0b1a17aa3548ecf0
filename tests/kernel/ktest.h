// In-kernel self-tests of the test kernel image.
//
// A test is registered with KTEST(name) { ... } and recorded in the .ktests section. The boot
// harness selects tests through the emulator's firmware configuration file "opt/mirast/ktest"
// (comma-separated names, or "all"); main runs the selected ones after start-up and ends the
// run through the exit device.
#pragma once

#include <cstdint>

struct ktest {
    const char* name;
    void (*fn)();
};

#define KTEST(id)                                                                 \
    static void ktest_fn_##id();                                                  \
    [[gnu::used, gnu::section(".ktests")]] static const ktest ktest_rec_##id = { \
        #id, ktest_fn_##id};                                                      \
    static void ktest_fn_##id()

// The runner fails a test that leaves more items out of a pool, more malloc items in use, or
// fewer pages free, than it found (cached objects and idle pool pages given back first; pages
// that became kernel page tables or malloc's bucket pages are kept for good, not counted). A test's one-time set-up, which allocates for
// good, calls this once it is done: the counting of the running test starts again from there.
void ktest_counters_restart();
// The running test may leave up to `pages` fewer pages free: a reserve that the kernel keeps
// by design and that no pool holds.
void ktest_counters_allow_pages(int pages);
// What the running test allocates between these two calls is kept for good and not held
// against it: the processes a test makes to run its threads live until the machine stops
// (nothing waits for a parked thread). What the test leaks before or after is still found.
void ktest_counters_keep_begin();
void ktest_counters_keep_end();

// Records a failure of the running test and prints it.
void ktest_fail(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));
#define KTEST_CHECK(cond)                                                         \
    do {                                                                          \
        if (!(cond)) ktest_fail("%s:%d: check failed: %s", __FILE__, __LINE__, #cond); \
    } while (0)

// For the tests that need the clock, which start-up has started: sets the time of day from
// the real-time clock once (printed as "time of day N"), then opens every level.
void ktest_clock_start();
// Microseconds of the running clock (after ktest_clock_start), for timing probes.
int64_t ktest_usec_now();

struct device;
// The attached device of this name, or null.
device* ktest_device_named(const char* name);

// Runs the tests the harness selected; returns without output when none was selected.
void ktest_run_selected();
// Set by a test that runs the whole reboot path: the halt hook then returns to cpu_reboot
// instead of ending the run, and the machine reset ends it.
extern bool ktest_real_reboot;
// Ends the emulator run: the emulator's exit status is status * 2 + 1.
[[noreturn]] void test_exit(int status);
// Reads a firmware configuration file into buf (NUL-terminated); its length, or -1.
int fw_cfg_read_file(const char* name, char* buf, int size);
