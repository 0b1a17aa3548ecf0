// A program written as ordinary C++ with `double` and `float`, built with the compiler's own
// x87 code (unlike the other test programs, which keep to the general registers): loads,
// stores, arithmetic, comparisons through the status word, conversions to and from integers
// under the control word the compiler switches, infinities and NaNs as a program meets them
// (a division by zero, inf - inf, a NaN that compares unequal to itself). The compiler emits
// the no-wait forms (fnstsw, fnstcw); the waiting forms that other compilers and hand-written
// code use (fwait, fstsw ax, fstcw, finit, fclex, all starting with 0x9b) are added in a few
// statements of their own. Each result is printed as its bits ("D name = hex"), so that a run
// on the processor's unit and a run under the kernel's emulator can be compared line by line;
// results with a single right answer are checked here as well.
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "report.h"
#include "user/lib/ulib.h"

namespace {

// Operands the compiler cannot fold: every operation happens at run time.
volatile double v_zero = 0.0, v_one = 1.0, v_two = 2.0, v_three = 3.0, v_tenth = 0.1, v_big = 1e300;
volatile double v_minus_half = -0.5, v_pi = 3.14159265358979323846, v_2p5 = 2.5, v_m2p5 = -2.5;
volatile float v_third_f = 1.0f / 3;
volatile int v_seven = 7, v_minus_seven = -7;
volatile long long v_big_int = 123456789012345ll;

uint64_t bits(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}
uint32_t bits(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

void show(const char* name, uint64_t v) { dprintf(1, "D %s = %08x%08x\n", name, uint32_t(v >> 32), uint32_t(v)); }

// Prints the result and checks it against the one right answer.
void result(test_report& r, const char* name, uint64_t got, uint64_t want) {
    show(name, got);
    test_check(r, name, got == want, "bits %08x%08x", uint32_t(got >> 32), uint32_t(got));
}

__attribute__((noinline)) double harmonic(int n) {
    double s = 0;
    for (int k = n; k >= 1; --k) s += 1.0 / k;
    return s;
}

__attribute__((noinline)) double poly(double x) { return ((2 * x - 3) * x + 0.5) * x - 7; }

// Newton's iteration for the square root, in doubles.
__attribute__((noinline)) double newton_sqrt(double a) {
    double x = a;
    for (int i = 0; i < 8; ++i) x = (x + a / x) / 2;
    return x;
}

// The status word through the waiting store to ax (9b df e0), after comparing a with b.
uint16_t fstsw_after_compare(double a, double b) {
    uint16_t sw;
    asm volatile("fldl %1\n\tfcompl %2\n\tfstsw %%ax" : "=a"(sw) : "m"(a), "m"(b));
    return sw & 0x4500;
}

// The waiting control-word store and initialisation: finit, fstcw, fwait, fclex.
uint16_t waiting_control_forms() {
    uint16_t cw;
    asm volatile("finit\n\tfwait\n\tfstcw %0\n\tfwait\n\tfclex\n\tfwait" : "=m"(cw));
    return cw;
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"t_double", 0};
    int present = -1;
    size_t len = sizeof present;
    const int mib[] = {7, 7};                // machdep.fpu_present
    sysctl(mib, 2, &present, &len, nullptr, 0);
    dprintf(1, "double: fpu_present %d\n", present);

    // The waiting forms first: under the emulator each traps to the kernel as well.
    result(r, "finit_fstcw", waiting_control_forms(), 0x037f);
    result(r, "fstsw_less", fstsw_after_compare(v_one, v_two), 0x0100);
    result(r, "fstsw_equal", fstsw_after_compare(v_two, v_two), 0x4000);

    // Arithmetic, exact and rounded.
    result(r, "sum", bits(v_one + v_two), bits(3.0));
    result(r, "difference", bits(v_one - v_three), bits(-2.0));
    result(r, "product", bits(v_three * v_minus_half), bits(-1.5));
    result(r, "quotient", bits(v_three / v_two), bits(1.5));
    result(r, "tenth_times_three", bits(v_tenth * v_three), bits(0.30000000000000004));
    result(r, "one_third", bits(v_one / v_three), bits(1.0 / 3));
    result(r, "poly", bits(poly(v_2p5)), bits(((2 * 2.5 - 3) * 2.5 + 0.5) * 2.5 - 7));
    show("harmonic_100", bits(harmonic(100)));
    show("newton_sqrt_two", bits(newton_sqrt(v_two)));
    result(r, "float_from_double", bits(float(v_tenth)), bits(0.1f));
    result(r, "double_from_float", bits(double(v_third_f)), 0x3fd5555560000000ull);

    // Comparisons as the compiler writes them: fcomp/fucomp, fnstsw ax, sahf.
    const double one = v_one, two = v_two, zero = v_zero;
    result(r, "one_less_two", one < two, 1);
    result(r, "two_less_one", two < one, 0);
    result(r, "one_equals_one", one == v_one, 1);
    result(r, "one_le_zero", one <= zero, 0);
    result(r, "minus_zero_equals_zero", -zero == zero, 1);

    // Conversions: truncation through a switched control word, and integers loaded.
    result(r, "int_of_2p5", uint32_t(int(v_2p5)), 2);
    result(r, "int_of_minus_2p5", uint32_t(int(v_m2p5)), uint32_t(-2));
    result(r, "int_of_pi_times_1000", uint32_t(int(v_pi * 1000)), 3141);
    result(r, "long_long_of_big", uint64_t((long long)(double(v_big_int) * 2)), 246913578024690ull);
    result(r, "double_of_int", bits(double(v_seven) / v_minus_seven), bits(-1.0));

    // Infinities and NaNs as a program makes them.
    const double inf = v_one / v_zero, minus_inf = -v_one / v_zero;
    result(r, "one_over_zero", bits(inf), 0x7ff0000000000000ull);
    result(r, "minus_one_over_zero", bits(minus_inf), 0xfff0000000000000ull);
    result(r, "overflow", bits(v_big * v_big), 0x7ff0000000000000ull);
    const double nan = inf - inf;
    result(r, "inf_minus_inf", bits(nan), 0xfff8000000000000ull);
    result(r, "nan_unequal_to_itself", nan != nan, 1);
    result(r, "nan_not_less", nan < v_one, 0);
    result(r, "nan_not_greater", nan > v_one, 0);
    result(r, "nan_plus_one", bits(nan + v_one), 0xfff8000000000000ull);
    result(r, "one_minus_nan", bits(v_one - nan), 0xfff8000000000000ull);
    result(r, "zero_times_inf", bits(v_zero * inf), 0xfff8000000000000ull);
    result(r, "inf_times_quarter", bits(inf * 0.25), 0x7ff0000000000000ull);
    result(r, "one_over_inf", bits(v_one / minus_inf), 0x8000000000000000ull);
    result(r, "inf_less_than_inf", inf < inf, 0);
    result(r, "float_of_nan", bits(float(nan)), 0xffc00000u);
    // The exception flags these raised, through the waiting status store.
    uint16_t sw;
    asm volatile("fstsw %%ax" : "=a"(sw));
    show("flags", sw & 0x3d);
    test_check(r, "flags", (sw & 0x0d) == 0x0d, "sw %04x", sw);
    return test_done(r);
}
