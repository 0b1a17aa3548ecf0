// Runner of the in-kernel self-tests and the emulator test devices they use: the firmware
// configuration interface (selector port 0x510, data port 0x511) and the exit device at 0xf4.
#include "tests/kernel/ktest.h"

#include <cstdarg>

#include "arch/i386/cpufunc.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"

extern "C" const ktest ktest_table_start[], ktest_table_end[];

namespace {
int failures_in_test;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void fw_cfg_select(uint16_t key) { outw(0x510, key); }
void fw_cfg_bytes(uint8_t* p, uint32_t n) { while (n--) *p++ = inb(0x511); }

bool selected(const char* list, const char* name) {
    if (strcmp(list, "all") == 0) return true;
    size_t len = strlen(name);
    for (const char* p = list; *p;) {
        const char* q = p;
        while (*q && *q != ',') ++q;
        if (size_t(q - p) == len && strncmp(p, name, len) == 0) return true;
        p = *q ? q + 1 : q;
    }
    return false;
}
}  // namespace

int fw_cfg_read_file(const char* name, char* buf, int size) {
    uint8_t sig[4];
    fw_cfg_select(0x0000);
    fw_cfg_bytes(sig, 4);
    if (memcmp(sig, "QEMU", 4) != 0) return -1;
    uint8_t cnt[4];
    fw_cfg_select(0x0019);                 // the file directory
    fw_cfg_bytes(cnt, 4);
    uint32_t n = be32(cnt);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t ent[64];                   // size, selector, reserved, name[56]
        fw_cfg_bytes(ent, sizeof ent);
        if (strncmp(reinterpret_cast<const char*>(ent + 8), name, 56) != 0) continue;
        uint32_t len = be32(ent);
        uint16_t key = static_cast<uint16_t>((ent[4] << 8) | ent[5]);
        if (len >= uint32_t(size)) len = size - 1;
        fw_cfg_select(key);
        fw_cfg_bytes(reinterpret_cast<uint8_t*>(buf), len);
        buf[len] = 0;
        return static_cast<int>(len);
    }
    return -1;
}

void ktest_fail(const char* fmt, ...) {
    ++failures_in_test;
    va_list ap;
    va_start(ap, fmt);
    printf("ktest failure: ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
}

void ktest_run_selected() {
    static char list[1024];                // room for a long selection of names
    if (fw_cfg_read_file("opt/mirast/ktest", list, sizeof list) <= 0) return;
    // Trailing newlines from the harness's file are not part of a name.
    for (int i = static_cast<int>(strlen(list)) - 1; i >= 0 && (list[i] == '\n' || list[i] == ' '); --i)
        list[i] = 0;
    // The processes start-up made run to their first sleep: the tests start from a quiet
    // machine.
    yield_cpu();
    int failed = 0, ran = 0;
    for (const ktest* t = ktest_table_start; t < ktest_table_end; ++t) {
        if (!selected(list, t->name)) continue;
        printf("ktest %s: start\n", t->name);
        failures_in_test = 0;
        t->fn();
        ++ran;
        if (failures_in_test) {
            ++failed;
            printf("ktest %s: FAILED\n", t->name);
        } else {
            printf("ktest %s: ok\n", t->name);
        }
    }
    printf("ktest: %d run, %d failed\n", ran, failed);
    test_exit(failed ? 1 : 0);
}

void test_exit(int status) {
    outb(0xf4, static_cast<uint8_t>(status));
    for (;;) {
        disable_intr();
        cpu_halt();
    }
}

// Turns on debug_assert in the test kernel (see core/lib/kern_assert.h). The self-test runner
// is always linked into the test image, so this definition is too.
extern "C" const int kernel_debug_checks = 1;
