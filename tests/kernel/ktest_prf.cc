// Self-tests of the kernel's own string-instruction memory routines and of the printer's
// 64-bit conversions, which the hosted build does not exercise (it uses portable loops and
// the host's 64-bit arithmetic).
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "tests/kernel/ktest.h"

namespace {
uint8_t ref_buf[256], work_buf[256];

void fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + 5);
}
}  // namespace

KTEST(string_routines) {
    // Every length up to 70 at every alignment pair, and moves overlapping both ways.
    for (size_t n = 0; n <= 70; ++n)
        for (size_t so = 0; so < 4; ++so)
            for (size_t dof = 0; dof < 4; ++dof) {
                fill(ref_buf, sizeof ref_buf);
                memset(work_buf, 0xee, sizeof work_buf);
                memcpy(work_buf + 8 + dof, ref_buf + 8 + so, n);
                for (size_t i = 0; i < sizeof work_buf; ++i) {
                    uint8_t want = i >= 8 + dof && i < 8 + dof + n ? ref_buf[i - dof + so] : 0xee;
                    if (work_buf[i] != want) {
                        ktest_fail("memcpy n=%u so=%u do=%u at %u", n, so, dof, i);
                        return;
                    }
                }
                memset(work_buf + 8 + dof, 0x15a, n);
                for (size_t i = 0; i < sizeof work_buf; ++i) {
                    bool in = i >= 8 + dof && i < 8 + dof + n;
                    if (in ? work_buf[i] != 0x5a : (i < 8 + dof && work_buf[i] != 0xee)) {
                        ktest_fail("memset n=%u do=%u at %u", n, dof, i);
                        return;
                    }
                }
                for (int shift = -9; shift <= 9; ++shift) {
                    // The reference is built from an untouched copy of the same bytes.
                    fill(work_buf, sizeof work_buf);
                    fill(ref_buf, sizeof ref_buf);
                    uint8_t pristine[256];
                    fill(pristine, sizeof pristine);
                    size_t from = 64 + so, to = from + shift;
                    for (size_t i = 0; i < n; ++i) ref_buf[to + i] = pristine[from + i];
                    if (memmove(work_buf + to, work_buf + from, n) != work_buf + to ||
                        memcmp(work_buf, ref_buf, sizeof work_buf) != 0) {
                        ktest_fail("memmove n=%u shift=%d", n, shift);
                        return;
                    }
                }
            }
    // The direction flag is clear again after a backward move.
    uint32_t eflags;
    memmove(work_buf + 1, work_buf, 100);
    __asm__ volatile("pushfl; popl %0" : "=r"(eflags));
    KTEST_CHECK((eflags & 0x400) == 0);
}

KTEST(prf_conversions) {
    char buf[96];
    snprintf(buf, sizeof buf, "%llu %lld %qx %#o %5.3d|%-4s|", 18446744073709551615ull, -9223372036854775807ll - 1,
             0x123456789abcdef0ull, 8u, -7, "ab");
    if (strcmp(buf, "18446744073709551615 -9223372036854775808 123456789abcdef0 010  -007|ab  |") != 0)
        ktest_fail("64-bit conversions gave \"%s\"", buf);
    KTEST_CHECK(snprintf(buf, 4, "abcdef") == 4 && strcmp(buf, "abc") == 0);
    char bits[32];
    bitmask_snprintf(0xc0, "\20\10invld\7abnrml\6seek_cmplt", bits, sizeof bits);
    KTEST_CHECK(strcmp(bits, "c0<invld,abnrml>") == 0);
}
