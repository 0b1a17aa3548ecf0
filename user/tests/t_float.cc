// Floating point in a user program, whether the processor's unit or the kernel's emulator
// executes it: arithmetic, loads and stores of every width, integer and BCD conversions,
// rounding modes, comparisons and tests, sign changes, scaling, constants, a division by
// zero, and two computations (a harmonic sum, a square root by Newton's iteration). Each result is printed as its bit pattern ("FP name = hex"), so that a run with
// the unit hidden can be compared line by line with a run that has it; results with a
// single right answer are also checked here. The programs are built without floating-point
// code generation, so every instruction is written out.
#include <string.h>
#include <stdlib.h>
#include <sys/sysctl.h>

#include "report.h"

namespace {

struct ext80 { uint64_t mant; uint16_t exp; } __attribute__((packed));
static_assert(sizeof(ext80) == 10);

// Control words: every exception masked, extended precision, and the rounding mode.
constexpr uint16_t cw_nearest = 0x037f, cw_down = 0x077f, cw_up = 0x0b7f, cw_chop = 0x0f7f;

constexpr uint64_t d_one = 0x3ff0000000000000, d_two = 0x4000000000000000, d_three = 0x4008000000000000;
constexpr uint64_t d_half = 0x3fe0000000000000, d_ten_e10 = 0x4202a05f20000000;
constexpr uint64_t d_2p5 = 0x4004000000000000, d_m2p5 = 0xc004000000000000, d_10p5 = 0x4025000000000000;
constexpr uint64_t d_1p5 = 0x3ff8000000000000, d_zero = 0;

uint64_t div_d(uint64_t a, uint64_t b) {
    uint64_t r;
    asm volatile("fninit\n\tfldl %1\n\tfdivl %2\n\tfstpl %0" : "=m"(r) : "m"(a), "m"(b));
    return r;
}
// The square root of a by Newton's iteration x = (x + a / x) / 2 from x = a, kept in the
// register stack: arithmetic only (the emulator has no square root).
uint64_t newton_sqrt(uint64_t a, int32_t steps) {
    uint64_t r;
    asm volatile("fninit\n\tfldl %2\n"                    // x
                 "1:\tfldl %2\n\tfdiv %%st(1), %%st\n"     // a / x, x
                 "\tfaddp\n\tfmull %3\n"                   // (x + a / x) / 2
                 "\tdecl %1\n\tjnz 1b\n\tfstpl %0"
                 : "=m"(r), "+m"(steps) : "m"(a), "m"(d_half));
    return r;
}
// a * b + c, the product kept in the register stack.
uint64_t mul_add_d(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t r;
    asm volatile("fninit\n\tfldl %1\n\tfmull %2\n\tfaddl %3\n\tfstpl %0" : "=m"(r) : "m"(a), "m"(b), "m"(c));
    return r;
}
uint64_t float_to_double(uint32_t f) {
    uint64_t r;
    asm volatile("fninit\n\tflds %1\n\tfstpl %0" : "=m"(r) : "m"(f));
    return r;
}
uint32_t double_to_float(uint64_t d) {
    uint32_t r;
    asm volatile("fninit\n\tfldl %1\n\tfstps %0" : "=m"(r) : "m"(d));
    return r;
}
// Rounds to an integer under control word cw and stores it as a 32-bit integer.
int32_t round_with(uint64_t d, uint16_t cw) {
    int32_t r;
    asm volatile("fninit\n\tfldcw %2\n\tfldl %1\n\tfrndint\n\tfistpl %0" : "=m"(r) : "m"(d), "m"(cw));
    return r;
}
ext80 int64_to_ext(int64_t v) {
    ext80 r;
    asm volatile("fninit\n\tfildll %1\n\tfstpt %0" : "=m"(r) : "m"(v));
    return r;
}
void to_bcd(int32_t v, uint8_t out[10]) {
    asm volatile("fninit\n\tfildl %1\n\tfbstp %0" : "=m"(*reinterpret_cast<uint8_t(*)[10]>(out)) : "m"(v));
}
int32_t from_bcd(const uint8_t in[10]) {
    int32_t r;
    asm volatile("fninit\n\tfbld %1\n\tfistpl %0" : "=m"(r) : "m"(*reinterpret_cast<const uint8_t(*)[10]>(in)));
    return r;
}
// The status word's condition bits after comparing a with b.
uint16_t compare(uint64_t a, uint64_t b) {
    uint16_t sw;
    asm volatile("fninit\n\tfldl %1\n\tfcompl %2\n\tfnstsw %0" : "=m"(sw) : "m"(a), "m"(b));
    return sw & 0x4500;
}
// a * 2^n.
uint64_t scale_d(uint64_t a, int32_t n) {
    uint64_t r;
    asm volatile("fninit\n\tfildl %2\n\tfldl %1\n\tfscale\n\tfstpl %0\n\tfstp %%st(0)"
                 : "=m"(r) : "m"(a), "m"(n));
    return r;
}
ext80 pi_ext() {
    ext80 r;
    asm volatile("fninit\n\tfldpi\n\tfstpt %0" : "=m"(r));
    return r;
}
// The exception flags after 1 / 0 (masked: no signal; the unit stores an infinity where
// the emulator leaves the dividend, so only the flag is compared).
uint16_t divide_by_zero_flags() {
    uint16_t sw;
    asm volatile("fninit\n\tfldl %1\n\tfdivl %2\n\tfnstsw %0\n\tfstp %%st(0)"
                 : "=m"(sw) : "m"(d_one), "m"(d_zero));
    return sw & 0x3f;
}
// The condition bits of a test of a against zero.
uint16_t test_zero(uint64_t a) {
    uint16_t sw;
    asm volatile("fninit\n\tfldl %1\n\tftst\n\tfnstsw %0\n\tfstp %%st(0)" : "=m"(sw) : "m"(a));
    return sw & 0x4500;
}
// -|a| through change-sign and clear-sign, stored as a 16-bit integer after rounding.
int16_t negated_magnitude(uint64_t a) {
    int16_t r;
    asm volatile("fninit\n\tfldl %1\n\tfchs\n\tfabs\n\tfchs\n\tfistps %0" : "=m"(r) : "m"(a));
    return r;
}
// The sum of 1/k for k = 1..200 kept in the register stack at extended precision, then
// stored in all three widths.
void harmonic(ext80* e, uint64_t* d, uint32_t* f) {
    int32_t k = 200;
    asm volatile("fninit\n\tfldz\n"
                 "1:\tfld1\n\tfidivl %3\n\tfaddp\n\tdecl %3\n\tjnz 1b\n"
                 "\tfld %%st(0)\n\tfld %%st(0)\n\tfstpt %0\n\tfstpl %1\n\tfstps %2"
                 : "=m"(*e), "=m"(*d), "=m"(*f), "+m"(k));
}

void print_hex(const char* name, const void* p, size_t n) {
    char buf[64];
    size_t len = 0;
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = n; i-- > 0 && len + 2 < sizeof(buf);) {   // most significant byte first
        static const char digits[] = "0123456789abcdef";
        buf[len++] = digits[b[i] >> 4];
        buf[len++] = digits[b[i] & 15];
    }
    buf[len] = '\0';
    dprintf(1, "FP %s = %s\n", name, buf);
}

template <class T> void result(test_report& r, const char* name, T got, T want) {
    print_hex(name, &got, sizeof got);
    test_check(r, name, memcmp(&got, &want, sizeof got) == 0, "unexpected bits");
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"float", 0};
    int present = -1;
    size_t len = sizeof present;
    const int mib[] = {7, 7};                // machdep.fpu_present
    sysctl(mib, 2, &present, &len, nullptr, 0);
    dprintf(1, "float: fpu_present %d\n", present);

    result(r, "div_one_third", div_d(d_one, d_three), uint64_t(0x3fd5555555555555));
    result(r, "mul_add", mul_add_d(d_ten_e10, d_three, d_half), uint64_t(0x421bf08eb0020000));
    result(r, "float_to_double", float_to_double(0x3f8ccccd), uint64_t(0x3ff19999a0000000));
    result(r, "double_to_float_rounds", double_to_float(div_d(d_one, d_three)), uint32_t(0x3eaaaaab));
    const struct { const char* name; uint64_t v; uint16_t cw; int32_t want; } rounds[] = {
        {"round_nearest_2p5", d_2p5, cw_nearest, 2}, {"round_nearest_m2p5", d_m2p5, cw_nearest, -2},
        {"round_down_m2p5", d_m2p5, cw_down, -3},    {"round_up_2p5", d_2p5, cw_up, 3},
        {"round_chop_m2p5", d_m2p5, cw_chop, -2},
    };
    for (const auto& c : rounds) result(r, c.name, round_with(c.v, c.cw), c.want);
    ext80 big = int64_to_ext(0x0123456789abcdefll);
    result(r, "fild_int64_mantissa", big.mant, uint64_t(0x91a2b3c4d5e6f780));
    result(r, "fild_int64_exponent", big.exp, uint16_t(0x4037));
    uint8_t bcd[10];
    to_bcd(-123456789, bcd);
    static const uint8_t want_bcd[10] = {0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0, 0, 0x80};
    print_hex("fbstp", bcd, sizeof bcd);
    test_check(r, "fbstp", memcmp(bcd, want_bcd, 10) == 0, "unexpected BCD");
    result(r, "fbld", from_bcd(want_bcd), int32_t(-123456789));
    result(r, "compare_less", compare(d_one, d_two), uint16_t(0x0100));
    result(r, "compare_equal", compare(d_two, d_two), uint16_t(0x4000));
    result(r, "compare_greater", compare(d_three, d_two), uint16_t(0x0000));
    result(r, "fscale", scale_d(d_1p5, 10), uint64_t(0x4098000000000000));
    ext80 pi = pi_ext();
    result(r, "fldpi_mantissa", pi.mant, uint64_t(0xc90fdaa22168c235));
    result(r, "fldpi_exponent", pi.exp, uint16_t(0x4000));
    result(r, "divide_by_zero_flag", divide_by_zero_flags(), uint16_t(0x04));
    result(r, "test_negative", test_zero(d_m2p5), uint16_t(0x0100));
    result(r, "test_zero", test_zero(d_zero), uint16_t(0x4000));
    result(r, "fchs_fabs_fistps", negated_magnitude(d_10p5), int16_t(-10));

    // No single answer to check here: the bits must agree between the two kinds of run. The
    // sum's extended form is not among them: the emulator truncates where the unit rounds,
    // so the last bits of the 80-bit value differ; its 64- and 32-bit stores agree.
    ext80 he;
    uint64_t hd;
    uint32_t hf;
    harmonic(&he, &hd, &hf);
    print_hex("harmonic_double", &hd, sizeof hd);
    print_hex("harmonic_float", &hf, sizeof hf);
    uint64_t root = newton_sqrt(d_two, 6);
    print_hex("newton_sqrt_two", &root, sizeof root);
    return test_done(r);
}
