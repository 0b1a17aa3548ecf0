// The points where the test image's devices and self-tests join the kernel.
//
// The test image links one `test_hooks` record into the .test_hooks section (TEST_HOOKS);
// the production image links none, so every call site sees no hooks and goes on as if the
// test parts did not exist. Both images are built from the same kernel objects.
//
// Rules:
// - At most one record is linked; a hook slot may be null.
// - console_putc runs wherever cnputc runs: at any level, also before the console attaches.
#pragma once

struct test_hooks {
    void (*console_putc)(int c);           // every console byte, ahead of the console driver
    void (*before_root_mount)();           // main, before the first root mount
    void (*after_startup)();               // main, once start-up is done
    void (*halt)();                        // cpu_reboot, before the processor halts
    bool (*hide_fpu)();                    // the FPU probe answers "none": the emulator runs
};

#define TEST_HOOKS(id) \
    [[gnu::used, gnu::section(".test_hooks")]] constinit const test_hooks id

#ifdef MIRAST_HOSTED
// The hosted unit tests link no test image parts.
inline const test_hooks* test_hooks_linked() { return nullptr; }
#else
extern "C" const test_hooks test_hooks_start[], test_hooks_end[];   // from the linker script

// The linked record, or null in the production image.
inline const test_hooks* test_hooks_linked() {
    const test_hooks* first = test_hooks_start;
    return first == test_hooks_end ? nullptr : first;
}
#endif
