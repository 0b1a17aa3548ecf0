// Floating point in a user program, whether the processor's unit or the kernel's emulator
// executes it: arithmetic, loads and stores of every width, integer and BCD conversions,
// rounding modes, comparisons and tests, sign changes, scaling, constants, a division by
// zero, the edges of the extended range (signed zero sums, overflow and underflow of sums,
// products and scalings), the saved environment and state images, a stopped child's
// registers as its tracer reads and writes them, and two computations (a harmonic sum, a
// square root by Newton's iteration). Each result is printed as its bit
// pattern ("FP name = hex"), so that a run with the unit hidden can be compared line by line
// with a run that has it; results with a single right answer are also checked here. The
// programs are built without floating-point code generation, so every instruction is
// written out.
#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arch/i386/process_machdep.h"
#include "core/sys_process.h"
#include "report.h"
#include "user/lib/ulib.h"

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
// The exception flags after 1 / 0 (masked: no signal, and the quotient is an infinity).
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

// ---- The edges of the extended range and the saved images, on extended values.

constexpr ext80 x_pzero{0, 0}, x_nzero{0, 0x8000}, x_one{0x8000000000000000, 0x3fff};
constexpr ext80 x_1p5{0xc000000000000000, 0x3fff}, x_biggest{0xffffffffffffffff, 0x7ffe};
constexpr ext80 x_big_1p5{0xc000000000000000, 0x7ffe}, x_infinity{0x8000000000000000, 0x7fff};
constexpr ext80 x_pi{0xc90fdaa22168c235, 0x4000}, x_two{0x8000000000000000, 0x4000};

// a + b (a - b when subtracting) under control word cw, and a * b, with the exception flags
// they raised.
ext80 add_x(ext80 a, ext80 b, uint16_t cw, uint16_t* flags, bool subtract = false) {
    ext80 r;
    uint16_t sw;
    if (subtract)
        asm volatile("fninit\n\tfldcw %4\n\tfldt %3\n\tfldt %2\n\tfsub %%st(1), %%st\n\tfnstsw %1\n"
                     "\tfstpt %0\n\tfstp %%st(0)" : "=m"(r), "=m"(sw) : "m"(a), "m"(b), "m"(cw));
    else
        asm volatile("fninit\n\tfldcw %4\n\tfldt %3\n\tfldt %2\n\tfadd %%st(1), %%st\n\tfnstsw %1\n"
                     "\tfstpt %0\n\tfstp %%st(0)" : "=m"(r), "=m"(sw) : "m"(a), "m"(b), "m"(cw));
    *flags = sw & 0x3f;
    return r;
}
ext80 mul_x(ext80 a, ext80 b, uint16_t* flags) {
    ext80 r;
    uint16_t sw;
    asm volatile("fninit\n\tfldt %3\n\tfldt %2\n\tfmul %%st(1), %%st\n\tfnstsw %1\n"
                 "\tfstpt %0\n\tfstp %%st(0)" : "=m"(r), "=m"(sw) : "m"(a), "m"(b));
    *flags = sw & 0x3f;
    return r;
}
// a * 2^n.
ext80 scale_x(ext80 a, int32_t n, uint16_t* flags) {
    ext80 r;
    uint16_t sw;
    asm volatile("fninit\n\tfildl %3\n\tfldt %2\n\tfscale\n\tfnstsw %1\n\tfstpt %0\n\tfstp %%st(0)"
                 : "=m"(r), "=m"(sw) : "m"(a), "m"(n));
    *flags = sw & 0x3f;
    return r;
}

struct fpu_env {                     // 28 bytes: the words with their reserved upper halves
    uint16_t cw, cw_hi, sw, sw_hi, tw, tw_hi;
    uint32_t ip, cs_op, dp, ds;
};
struct fpu_image {                   // 108 bytes: the registers from ST0
    fpu_env env;
    ext80 st[8];
} __attribute__((packed));
static_assert(sizeof(fpu_env) == 28 && sizeof(fpu_image) == 108);

// The control word an environment store saved, and the one in force after it.
void env_control_words(uint16_t cw, uint16_t* saved, uint16_t* after) {
    fpu_env env;
    asm volatile("fninit\n\tfldcw %2\n\tfnstenv %0\n\tfnstcw %1\n\tfninit" : "=m"(env), "=m"(*after) : "m"(cw));
    *saved = env.cw;
}
// The image of a stack holding 1, pi, 0 (pushed in that order: the top is 5).
void save_three(fpu_image* image) {
    asm volatile("fninit\n\tfld1\n\tfldpi\n\tfldz\n\tfnsave %0" : "=m"(*image));
}
// ST0 and ST1 after restoring an image whose stack top is 3 and whose registers, from ST0,
// are 2^0 .. 2^7.
void restore_powers(ext80* st0, ext80* st1) {
    fpu_image image;
    memset(&image, 0, sizeof image);
    image.env.cw = 0x037f;
    image.env.sw = 3 << 11;
    for (int k = 0; k < 8; ++k) image.st[k] = ext80{0x8000000000000000, uint16_t(0x3fff + k)};
    asm volatile("frstor %2\n\tfstpt %0\n\tfstpt %1\n\tfninit" : "=m"(*st0), "=m"(*st1) : "m"(image));
}

// ---- A stopped child's x87 registers through the tracer's requests.

int trace_request(int req, pid_t pid, const void* addr, int data) {
    return ulib_syscall(SYS_ptrace, req, pid, reinterpret_cast<uint32_t>(addr), data);
}

// The traced child: every register holds 1 first (so that the leftover bytes of an empty
// one read as valid), then the stack is 0, pi, 1 from ST0 (the top is 5) when it stops. The
// tracer makes ST0 2; the exit status has bit 0 set when ST0 is not 2 afterwards, bit 1 for
// ST1 not pi, bit 2 for ST2 not 1; 64 when it could not be traced.
[[noreturn]] void traced_child() {
    if (trace_request(PT_TRACE_ME, 0, nullptr, 0) != 0) _exit(64);
    asm volatile("fninit\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n"
                 "\tfninit\n\tfld1\n\tfldpi\n\tfldz");
    kill(getpid(), SIGSTOP);
    ext80 st[3];
    asm volatile("fstpt %0\n\tfstpt %1\n\tfstpt %2\n\tfninit" : "=m"(st[0]), "=m"(st[1]), "=m"(st[2]));
    int bad = 0;
    if (memcmp(&st[0], &x_two, sizeof st[0]) != 0) bad |= 1;
    if (memcmp(&st[1], &x_pi, sizeof st[1]) != 0) bad |= 2;
    if (memcmp(&st[2], &x_one, sizeof st[2]) != 0) bad |= 4;
    _exit(bad);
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

// What the tracer reads of the stopped child: the image lists the registers from ST0 and
// has the stack top in the status word, whoever executes the child's instructions; what it
// writes is what the child then computes with.
void stopped_child_registers(test_report& r, int present) {
    const pid_t pid = fork();
    if (pid == 0) traced_child();
    int status = 0;
    const bool stopped = pid > 0 && waitpid(pid, &status, 0) == pid && WIFSTOPPED(status);
    test_check(r, "traced_child_stopped", stopped, "fork %d, status %#x", pid, status);
    if (!stopped) {
        if (pid > 0) kill(pid, SIGKILL);
        return;
    }
    fpreg f;
    memset(&f, 0, sizeof f);
    test_check(r, "getfpregs", trace_request(PT_GETFPREGS, pid, &f, 0) == 0);
    ext80 st[3];
    memcpy(st, f.fp_regs, sizeof st);
    result(r, "getfpregs_top", uint16_t(f.fp_sw & 0x3800), uint16_t(5 << 11));
    result(r, "getfpregs_st0", st[0], x_pzero);
    result(r, "getfpregs_st1", st[1], x_pi);
    result(r, "getfpregs_st2", st[2], x_one);
    // The tags are by physical register: 5 (ST0) zero, 6 and 7 valid, the rest empty. The
    // emulator keeps no tags, so they are checked with a unit alone.
    dprintf(1, "float: getfpregs_tw %04x\n", unsigned(f.fp_tw & 0xffff));
    if (present == 1)
        test_check(r, "getfpregs_tw", (f.fp_tw & 0xffff) == 0x07ff, "tag word %04x", unsigned(f.fp_tw & 0xffff));
    memcpy(f.fp_regs[0], &x_two, sizeof x_two);
    test_check(r, "setfpregs", trace_request(PT_SETFPREGS, pid, &f, 0) == 0);
    status = -1;
    if (trace_request(PT_CONTINUE, pid, reinterpret_cast<void*>(1), 0) != 0 || waitpid(pid, &status, 0) != pid)
        kill(pid, SIGKILL);
    result(r, "setfpregs_child_status", status, 0);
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

    // Exact zero sums take their sign from the rounding mode; sums and scalings beyond the
    // range are infinities flagged overflow and precision, below it zero flagged underflow;
    // a product reaching exponent 0 is a denormal; a product at exponent 0x7fff overflows.
    uint16_t flags;
    result(r, "zero_sum_nearest", add_x(x_nzero, x_pzero, cw_nearest, &flags), x_pzero);
    result(r, "zero_sum_down", add_x(x_nzero, x_pzero, cw_down, &flags), x_nzero);
    result(r, "zero_difference_nearest", add_x(x_nzero, x_nzero, cw_nearest, &flags, true), x_pzero);
    result(r, "zero_difference_down", add_x(x_1p5, x_1p5, cw_down, &flags, true), x_nzero);
    result(r, "sum_overflow", add_x(x_biggest, x_biggest, cw_nearest, &flags), x_infinity);
    result(r, "sum_overflow_flags", flags, uint16_t(0x28));
    result(r, "scale_overflow", scale_x(x_1p5, 20000, &flags), x_infinity);
    result(r, "scale_overflow_flags", flags, uint16_t(0x28));
    result(r, "scale_underflow", scale_x(x_1p5, -20000, &flags), x_pzero);
    result(r, "scale_underflow_flags", flags, uint16_t(0x30));
    result(r, "product_to_exponent_0", mul_x(ext80{0x8000000000000000, 0x2001}, ext80{0x8000000000000000, 0x1ffe}, &flags),
           ext80{0x4000000000000000, 0});
    result(r, "product_to_exponent_0_flags", flags, uint16_t(0));
    // The unit stores an infinity where the emulator keeps the destination: only the flag.
    mul_x(x_1p5, x_big_1p5, &flags);
    result(r, "product_at_exponent_7fff_overflows", uint16_t(flags & 0x08), uint16_t(0x08));
    // An environment store masks every exception afterwards; the images list the registers
    // from ST0 whatever the stack top.
    uint16_t saved_cw, cw_after;
    env_control_words(0x0b40, &saved_cw, &cw_after);
    result(r, "fnstenv_saved_cw", saved_cw, uint16_t(0x0b40));
    // A processor's unit masks every exception after the store (the hosted test shows the
    // emulator doing the same against the host's unit), but the machine emulator's model of
    // the unit does not, so the control word after it is checked on the emulated run alone.
    dprintf(1, "float: fnstenv_cw_after %04x\n", cw_after);
    if (present == 0) test_check(r, "fnstenv_cw_after", cw_after == 0x0b7f, "control word %04x", cw_after);
    fpu_image image;
    save_three(&image);
    result(r, "fnsave_top", uint16_t(image.env.sw & 0x3800), uint16_t(5 << 11));
    result(r, "fnsave_st0", image.st[0], x_pzero);
    result(r, "fnsave_st1", image.st[1], x_pi);
    result(r, "fnsave_st2", image.st[2], x_one);
    ext80 st0, st1;
    restore_powers(&st0, &st1);
    result(r, "frstor_st0", st0, x_one);
    result(r, "frstor_st1", st1, x_two);
    stopped_child_registers(r, present);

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
