// The floating-point emulator, instruction by instruction from fake user memory: results
// compared with the host's own x87 (the hosted build is 32-bit, so the host's unit is the
// reference), conversions under every rounding mode, packed decimal, the status word, and
// the refusals that leave eip at the instruction.
#include "tests/host/support/hosted.h"

#include <cstring>
#include <tuple>
#include <vector>

#include "arch/i386/math_emulate.h"
#include "arch/i386/pcb.h"
#include "arch/i386/process_machdep.h"
#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "tests/host/arch/i386/math_emulate_host.h"
#include "tests/host/support/sched.h"

namespace {
constexpr uint32_t UBASE = 0x10000, CODE = 0x10000, DATA = 0x12000;

class fpe : public ::testing::Test {
protected:
    void SetUp() override {
        hosted::user_memory_reset(UBASE, 0x4000);
        memset(&s, 0, sizeof s);
        s.cw = 0x37f;
        f = trap_frame{};
        f.tf_cs = 0x1b;
        f.tf_ds = 0x23;
    }
    // Runs the instructions one by one; the result of the last.
    int run(std::initializer_list<std::vector<uint8_t>> insns) {
        uint32_t at = CODE;
        for (const auto& i : insns) {
            memcpy(hosted::user_memory_ptr(at, static_cast<uint32_t>(i.size())), i.data(), i.size());
            at += static_cast<uint32_t>(i.size());
        }
        f.tf_eip = CODE;
        int e = 0;
        while (f.tf_eip < at && (e = math_emulate_state(&f, &s)) == 0) {
        }
        return e;
    }
    void put_double(uint32_t at, double v) { memcpy(hosted::user_memory_ptr(at, 8), &v, 8); }
    double get_double(uint32_t at) {
        double v;
        memcpy(&v, hosted::user_memory_ptr(at, 8), 8);
        return v;
    }
    template <class T> T get(uint32_t at) {
        T v;
        memcpy(&v, hosted::user_memory_ptr(at, sizeof v), sizeof v);
        return v;
    }
    temp_real st0() {
        int top = (s.sw >> 11) & 7;
        temp_real t;
        memcpy(&t.sig, s.regs[top], 8);
        memcpy(&t.sign_exp, s.regs[top] + 8, 2);
        return t;
    }
    // ModRM with a 32-bit absolute address: mod 0, rm 5.
    static std::vector<uint8_t> mem(uint8_t esc, int reg, uint32_t addr) {
        return {esc, static_cast<uint8_t>(reg << 3 | 5), uint8_t(addr), uint8_t(addr >> 8),
                uint8_t(addr >> 16), uint8_t(addr >> 24)};
    }
    fpe_state s;
    trap_frame f;
};

// The host's x87 on two doubles, the result rounded to a double.
double host_op(int op, double a, double b) {
    double r;
    switch (op) {
    case 0: asm("fldl %1; fldl %2; faddp; fstpl %0" : "=m"(r) : "m"(a), "m"(b)); break;
    case 1: asm("fldl %1; fldl %2; fmulp; fstpl %0" : "=m"(r) : "m"(a), "m"(b)); break;
    case 4: asm("fldl %2; fldl %1; fsubp; fstpl %0" : "=m"(r) : "m"(a), "m"(b)); break;
    default: asm("fldl %2; fldl %1; fdivp; fstpl %0" : "=m"(r) : "m"(a), "m"(b)); break;
    }
    return r;
}
}  // namespace

TEST_F(fpe, arithmetic_matches_the_host) {
    const double values[] = {1.0, 1.5, -2.25, 3.75, 1e10, -7e-5, 0.1, 1.0 / 3, 123456.789, -0.5};
    struct op_case { int reg; int op; const char* name; };
    const op_case ops[] = {{0, 0, "add"}, {1, 1, "mul"}, {4, 4, "sub"}, {6, 6, "div"}};
    for (const op_case& o : ops)
        for (double a : values)
            for (double b : values) {
                SetUp();
                put_double(DATA, a);
                put_double(DATA + 8, b);
                // fld m64 a; fxxx m64 b (ST0 = ST0 op b); fstp m64.
                ASSERT_EQ(run({mem(0xdd, 0, DATA), mem(0xdc, o.reg, DATA + 8), mem(0xdd, 3, DATA + 16)}), 0);
                EXPECT_EQ(get_double(DATA + 16), host_op(o.op, a, b)) << a << " " << o.name << " " << b;
            }
}

TEST_F(fpe, stack_constants_and_status) {
    // Two pushes of 1 and an add: 2.
    ASSERT_EQ(run({{0xd9, 0xe8}, {0xd9, 0xe8}, {0xde, 0xc1}}), 0);
    EXPECT_EQ(st0().sign_exp, 0x4000);
    EXPECT_EQ(st0().sig, 0x8000000000000000ull);
    EXPECT_EQ(f.tf_eip, CODE + 6);

    // 1 / 0 with divide-by-zero unmasked: the flag, ST0 unchanged; masked: the flag and +inf.
    SetUp();
    s.cw = 0x37b;
    ASSERT_EQ(run({{0xd9, 0xee}, {0xd9, 0xe8}, {0xd8, 0xf1}}), 0);
    EXPECT_NE(s.sw & FPE_SW_ZERODIV, 0u);
    EXPECT_EQ(st0().sign_exp, 0x3fff);
    EXPECT_EQ(st0().sig, 0x8000000000000000ull);
    SetUp();
    ASSERT_EQ(run({{0xd9, 0xee}, {0xd9, 0xe8}, {0xd8, 0xf1}}), 0);
    EXPECT_NE(s.sw & FPE_SW_ZERODIV, 0u);
    EXPECT_EQ(st0().sign_exp, 0x7fff);
    EXPECT_EQ(st0().sig, 0x8000000000000000ull);

    // fnstsw ax changes only the low half of eax.
    f.tf_eax = 0xabcd0000;
    s.sw |= FPE_SW_C3;
    ASSERT_EQ(run({{0xdf, 0xe0}}), 0);
    EXPECT_EQ(f.tf_eax >> 16, 0xabcdu);
    EXPECT_EQ(f.tf_eax & 0xffff, s.sw & 0xffff);

    // fiadd m16: 1 + 41.
    SetUp();
    int16_t n = 41;
    memcpy(hosted::user_memory_ptr(DATA, 2), &n, 2);
    ASSERT_EQ(run({{0xd9, 0xe8}, mem(0xde, 0, DATA), mem(0xdd, 3, DATA + 8)}), 0);
    EXPECT_EQ(get_double(DATA + 8), 42.0);

    // Comparisons set C3 for equal, C0 for less.
    SetUp();
    ASSERT_EQ(run({{0xd9, 0xe8}, {0xd9, 0xe8}, {0xd8, 0xd1}}), 0);
    EXPECT_EQ(s.sw & (FPE_SW_C0 | FPE_SW_C3), FPE_SW_C3);
    ASSERT_EQ(run({{0xd9, 0xee}, {0xd8, 0xd1}}), 0);      // 0 against 1
    EXPECT_EQ(s.sw & (FPE_SW_C0 | FPE_SW_C3), FPE_SW_C0);
    // fninit.
    ASSERT_EQ(run({{0xdb, 0xe3}}), 0);
    EXPECT_EQ(s.cw, 0x37fu);
    EXPECT_EQ(s.sw, 0u);
}

TEST_F(fpe, integer_stores_by_rounding_mode) {
    struct round_case { double v; uint16_t rc; int32_t want; };
    const round_case cases[] = {
        {2.5, 0, 2}, {3.5, 0, 4}, {-2.5, 0, -2}, {2.5, 1, 2}, {-2.5, 1, -3},
        {2.5, 2, 3}, {-2.5, 2, -2}, {2.7, 3, 2}, {-2.7, 3, -2}, {0.4, 2, 1},
    };
    for (const round_case& c : cases) {
        SetUp();
        put_double(DATA, c.v);
        uint16_t cw = static_cast<uint16_t>(0x37f | c.rc << 10);
        memcpy(hosted::user_memory_ptr(DATA + 8, 2), &cw, 2);
        ASSERT_EQ(run({mem(0xd9, 5, DATA + 8), mem(0xdd, 0, DATA), mem(0xdb, 3, DATA + 16)}), 0);
        EXPECT_EQ(get<int32_t>(DATA + 16), c.want) << c.v << " mode " << c.rc;
    }
    // Too large for 16 bits: the integer indefinite and the overflow flag.
    SetUp();
    put_double(DATA, 70000.0);
    ASSERT_EQ(run({mem(0xdd, 0, DATA), mem(0xdf, 3, DATA + 16)}), 0);
    EXPECT_EQ(get<int16_t>(DATA + 16), INT16_MIN);
    EXPECT_NE(s.sw & FPE_SW_OVERFLOW, 0u);
    // 64-bit integers and packed decimal round trip.
    SetUp();
    int64_t big = 123456789012345678;
    memcpy(hosted::user_memory_ptr(DATA, 8), &big, 8);
    ASSERT_EQ(run({mem(0xdf, 5, DATA), mem(0xdf, 6, DATA + 16), mem(0xdf, 4, DATA + 16), mem(0xdf, 7, DATA + 32)}), 0);
    EXPECT_EQ(get<int64_t>(DATA + 32), big);
    EXPECT_EQ(get<uint8_t>(DATA + 16), 0x78) << "low digit pair first";
    // Single and double stores agree with the host's rounding of the same value.
    SetUp();
    put_double(DATA, 0.1);
    ASSERT_EQ(run({mem(0xdd, 0, DATA), mem(0xd9, 3, DATA + 16)}), 0);
    EXPECT_EQ(get<float>(DATA + 16), 0.1f);
}

TEST_F(fpe, refusals_leave_eip_at_the_instruction) {
    struct refuse_case { std::vector<uint8_t> bytes; int want; };
    const refuse_case cases[] = {
        {{0xf0, 0xd9, 0xe8}, 4},           // lock prefix
        {{0xd9, 0xfa}, 4},                 // fsqrt: not provided
        {{0xd9, 0xe5}, 4},                 // fxam
        {{0xdd, 0xc1}, 4},                 // ffree
        {{0xd9, 0x0d, 0, 0x20, 1, 0}, 8},  // D9 /1: no such memory form
    };
    for (const refuse_case& c : cases) {
        SetUp();
        EXPECT_EQ(run({c.bytes}), c.want);
        EXPECT_EQ(f.tf_eip, CODE);
    }
    // An operand that cannot be read, and an instruction that cannot be read.
    SetUp();
    EXPECT_EQ(run({mem(0xdd, 0, 0x90000000)}), 11);
    EXPECT_EQ(f.tf_eip, CODE);
    f.tf_eip = 0x90000000;
    EXPECT_EQ(math_emulate_state(&f, &s), 11);
    EXPECT_EQ(f.tf_eip, 0x90000000u);
    // Segment and size prefixes are skipped.
    SetUp();
    ASSERT_EQ(run({{0x2e, 0x66, 0xd9, 0xe8}}), 0);
    EXPECT_EQ(st0().sign_exp, 0x3fff);
}

// ---- Instruction by instruction against the host's x87: the same instruction bytes run on the
// host between an FRSTOR of the same register file and an FNSAVE, memory operands through ebx
// (the emulator's operand at DATA in fake user memory, the host's in a buffer of its own).
// The emulator's state holds the registers by physical number (ST(i) is register (top + i)
// mod 8), and its tag word is always 0.

namespace {
temp_real from_double(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return fpe_from_double(b);
}
std::string hex_bytes(std::initializer_list<uint8_t> b) {
    std::string out;
    for (uint8_t x : b) {
        static constexpr char digits[] = "0123456789abcdef";
        if (!out.empty()) out += ' ';
        out += digits[x >> 4];
        out += digits[x & 15];
    }
    return out;
}

// Status bits compared: stack top, C0, C2, C3, and the zero-divide, overflow, underflow and
// precision flags. Invalid-operation and C1 are the host's alone.
constexpr uint32_t SW_COMPARED = 0x7d3c;
constexpr uint32_t SW_NO_PRECISION = SW_COMPARED & ~FPE_SW_PRECISION;

struct host_case {
    std::string name;
    std::vector<uint8_t> insn;
    std::vector<temp_real> stack;          // ST0 first
    std::vector<uint8_t> mem;              // the operand at [ebx]
    uint16_t cw = 0x37f;
    uint32_t sw_mask = SW_COMPARED;
    size_t mem_out = 0;                    // operand bytes the instruction stores
    // Where the host flags an invalid operation (an integer out of range), the emulator
    // flags overflow instead, and neither's precision flag is compared.
    bool invalid_is_overflow = false;
};

class fpe_host : public fpe {
protected:
    // Runs each case on both and compares the stack, the status bits and stored bytes.
    void compare_all(const std::vector<host_case>& cases) {
        for (const host_case& c : cases) {
            SetUp();
            s.cw = c.cw;
            int top = 0;
            for (auto it = c.stack.rbegin(); it != c.stack.rend(); ++it) {
                top = (top + 7) & 7;
                memcpy(s.regs[top], &it->sig, 8);
                memcpy(s.regs[top] + 8, &it->sign_exp, 2);
            }
            s.sw = static_cast<uint32_t>(top) << 11;
            uint8_t mem[HOST_MEM] = {};
            memcpy(mem, c.mem.data(), c.mem.size());
            memcpy(hosted::user_memory_ptr(DATA, 16), mem, 16);
            f.tf_ebx = DATA;
            f.tf_eax = 0x12340000;
            const host_result h = on_host(s, static_cast<int>(c.stack.size()), c.insn.data(), c.insn.size(), mem, f.tf_eax);
            ASSERT_EQ(run({c.insn}), 0) << c.name;
            uint32_t mask = c.sw_mask;
            if (c.invalid_is_overflow && (h.s.sw & 1)) {
                mask &= ~(FPE_SW_OVERFLOW | FPE_SW_PRECISION);
                EXPECT_NE(s.sw & FPE_SW_OVERFLOW, 0u) << c.name;
            }
            EXPECT_EQ(s.sw & mask, h.s.sw & mask) << c.name << std::hex << " emulator sw " << s.sw
                                                           << " host sw " << h.s.sw;
            EXPECT_EQ(s.cw & 0xffff, h.s.cw & 0xffff) << c.name;
            // Every register the host still holds.
            const int htop = (h.s.sw >> 11) & 7;
            for (int i = 0; i < 8; ++i) {
                if (((h.s.tw >> (2 * ((htop + i) & 7))) & 3) == 3) continue;
                EXPECT_EQ(hex(reg_of(s, i)), hex(reg_of(h.s, i))) << c.name << " ST" << i;
            }
            if (c.mem_out != 0) {
                const uint8_t* got = hosted::user_memory_ptr(DATA, 16);
                EXPECT_EQ(std::vector<uint8_t>(got, got + c.mem_out), std::vector<uint8_t>(h.mem, h.mem + c.mem_out))
                    << c.name << std::hex << " cw " << c.cw;
            }
            EXPECT_EQ(f.tf_eax >> 16, h.eax >> 16) << c.name;
            EXPECT_EQ(f.tf_eax & 0x7d00, h.eax & 0x7d00) << c.name;
        }
    }
};

std::vector<uint8_t> bytes_of(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}
std::vector<uint8_t> m32(float v) { return bytes_of(&v, 4); }
std::vector<uint8_t> m64(double v) { return bytes_of(&v, 8); }
template <class T> std::vector<uint8_t> mint(T v) { return bytes_of(&v, sizeof v); }
std::vector<uint8_t> m80(const temp_real& t) {
    std::vector<uint8_t> b(10);
    memcpy(b.data(), &t.sig, 8);
    memcpy(b.data() + 8, &t.sign_exp, 2);
    return b;
}
// ModRM of [ebx] with this reg field.
std::vector<uint8_t> at_ebx(uint8_t esc, int reg) { return {esc, static_cast<uint8_t>(reg << 3 | 3)}; }
}  // namespace

// Every register form the emulator performs, on a stack of exact values.
TEST_F(fpe_host, register_forms) {
    // Quotients exact too: the emulator's division truncates an inexact quotient where the
    // host rounds it (see arithmetic_matches_the_host for those, rounded to doubles).
    const std::vector<temp_real> st = {from_double(1.5), from_double(-0.75), from_double(6), from_double(0.375)};
    const std::vector<temp_real> eq = {from_double(3), from_double(3)};
    const std::vector<temp_real> lt = {from_double(-3), from_double(2)};
    // Neighbours in the last significand bit, and values of opposite sign far apart.
    const temp_real one = from_double(1), one_up{0x8000000000000001ull, 0x3fff};
    const std::vector<temp_real> close_gt = {one_up, one}, close_lt = {one, one_up};
    const std::vector<temp_real> zeros = {temp_real{0, 0x8000}, temp_real{0, 0}};
    const std::vector<temp_real> far = {from_double(-1e300), from_double(1e-300)};
    std::vector<host_case> cases;
    auto add = [&](std::string name, std::vector<uint8_t> insn, const std::vector<temp_real>& stack,
                   uint32_t mask = SW_COMPARED) {
        host_case c;
        c.name = std::move(name);
        c.insn = std::move(insn);
        c.stack = stack;
        c.sw_mask = mask;
        cases.push_back(c);
    };
    for (uint8_t esc : {0xd8, 0xdc, 0xde}) {
        for (int op = 0; op < 8; ++op) {
            if (op == 2 || op == 3) continue;    // the compares below
            for (int i : {1, 3}) {
                const auto modrm = static_cast<uint8_t>(0xc0 | op << 3 | i);
                add(hex_bytes({esc, modrm}), {esc, modrm}, st);
            }
        }
    }
    for (const auto* s0 : {&st, &eq, &lt, &close_gt, &close_lt, &zeros, &far}) {
        add("fcom st1", {0xd8, 0xd1}, *s0);
        add("fcomp st1", {0xd8, 0xd9}, *s0);
        add("fucom st1", {0xdd, 0xe1}, *s0);
        add("fucomp st1", {0xdd, 0xe9}, *s0);
        add("fcompp", {0xde, 0xd9}, *s0);
        add("fucompp", {0xda, 0xe9}, *s0);
        add("ftst", {0xd9, 0xe4}, *s0);
        add("fnstsw ax", {0xdf, 0xe0}, *s0);
    }
    add("fld st2", {0xd9, 0xc2}, st);
    add("fxch st3", {0xd9, 0xcb}, st);
    add("fnop", {0xd9, 0xd0}, st);
    add("fst st2", {0xdd, 0xd2}, st);
    add("fstp st2", {0xdd, 0xda}, st);
    add("fchs", {0xd9, 0xe0}, st);
    add("fabs", {0xd9, 0xe1}, lt);
    add("fld1", {0xd9, 0xe8}, st);
    add("fldl2t", {0xd9, 0xe9}, st);
    add("fldl2e", {0xd9, 0xea}, st);
    add("fldpi", {0xd9, 0xeb}, st);
    add("fldlg2", {0xd9, 0xec}, st);
    add("fldln2", {0xd9, 0xed}, st);
    add("fldz", {0xd9, 0xee}, st);
    add("fscale by 3", {0xd9, 0xfd}, {from_double(1.5), from_double(3)});
    add("fscale by -2.7", {0xd9, 0xfd}, {from_double(1.5), from_double(-2.7)});
    add("fscale by 0.5", {0xd9, 0xfd}, {from_double(-1.5), from_double(0.5)});
    add("fninit", {0xdb, 0xe3}, st, 0x7d3f);
    compare_all(cases);
}

TEST_F(fpe_host, rounding_to_integer_in_every_mode) {
    std::vector<host_case> cases;
    for (uint16_t rc = 0; rc < 4; ++rc)
        for (double v : {2.5, 3.5, -2.5, -0.4, 0.6, 1e15 + 0.5, -7.75, 4.0, 123456789.123}) {
            host_case c;
            c.name = "frndint";
            c.insn = {0xd9, 0xfc};
            c.stack = {from_double(v)};
            c.cw = static_cast<uint16_t>(0x37f | rc << 10);
            c.sw_mask = SW_NO_PRECISION;       // the emulator does not flag an inexact rounding
            cases.push_back(c);
        }
    compare_all(cases);
}

// The memory forms of the arithmetic: each operand type, each operation.
TEST_F(fpe_host, memory_arithmetic) {
    const std::vector<temp_real> st = {from_double(1.5)};
    struct operand { uint8_t esc; std::vector<uint8_t> bytes; };
    const operand operands[] = {
        {0xd8, m32(0.75f)}, {0xd8, m32(1.5f)}, {0xda, mint<int32_t>(-3)}, {0xda, mint<int32_t>(96)},
        {0xdc, m64(-0.75)}, {0xdc, m64(1.5)}, {0xde, mint<int16_t>(6)}, {0xde, mint<int16_t>(-24576)},
    };
    std::vector<host_case> cases;
    for (const operand& o : operands)
        for (int op = 0; op < 8; ++op) {
            host_case c;
            c.name = "memory arithmetic";
            c.insn = at_ebx(o.esc, op);
            c.stack = st;
            c.mem = o.bytes;
            cases.push_back(c);
        }
    compare_all(cases);
}

TEST_F(fpe_host, loads_of_every_format) {
    uint8_t bcd[10] = {0x78, 0x56, 0x34, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x80};
    const temp_real ext{0xc90fdaa22168c235ull, 0xc003};
    std::vector<host_case> cases = {
        {"fld m32", at_ebx(0xd9, 0), {}, m32(-0.1f)},
        {"fld m32 denormal", at_ebx(0xd9, 0), {}, m32(1e-40f)},
        {"fld m64", at_ebx(0xdd, 0), {}, m64(1.0 / 3)},
        {"fld m64 denormal", at_ebx(0xdd, 0), {}, m64(4e-320)},
        {"fld m80", at_ebx(0xdb, 5), {}, m80(ext)},
        {"fild m16", at_ebx(0xdf, 0), {}, mint<int16_t>(-12345)},
        {"fild m32", at_ebx(0xdb, 0), {}, mint<int32_t>(INT32_MIN)},
        {"fild m64", at_ebx(0xdf, 5), {}, mint<int64_t>(-1234567890123456789)},
        {"fbld", at_ebx(0xdf, 4), {}, bytes_of(bcd, 10)},
    };
    for (host_case& c : cases) c.stack = {from_double(2)};
    compare_all(cases);
}

// Stores under every rounding mode, from extended values placed at the rounding boundaries.
TEST_F(fpe_host, stores_in_every_mode) {
    constexpr uint64_t ONE = 1ull << 63;
    const temp_real values[] = {
        {ONE | 1ull << 39, 0x3fff},                  // 1 + 2^-24: half a single ulp
        {ONE | 1ull << 39 | 1, 0x3fff},              // just above half
        {ONE | 3ull << 39, 0xbfff},                  // -(1 + 3 * 2^-24): half, odd
        {ONE | 1ull << 10, 0x3fff},                  // 1 + 2^-53: half a double ulp
        {ONE | 3ull << 10, 0xc000},
        {0xcccccccccccccccdull, 0x3ffb},             // 0.1
        {ONE, 0x3fff + 200},                         // beyond a single
        {ONE, 0xbfff - 140},                         // -2^-140: a single denormal
        {ONE | 1ull << 62, 0x3fff - 1040},           // a double denormal
        {ONE | 1ull << 62, 0x3fff + 1100},           // beyond a double
    };
    std::vector<host_case> cases;
    for (uint16_t rc = 0; rc < 4; ++rc)
        for (const temp_real& v : values)
            for (auto [insn, bytes] : {std::pair{at_ebx(0xd9, 2), 4}, {at_ebx(0xd9, 3), 4},
                                       {at_ebx(0xdd, 2), 8}, {at_ebx(0xdd, 3), 8}, {at_ebx(0xdb, 7), 10}}) {
                host_case c;
                c.name = "fst";
                c.insn = insn;
                c.stack = {v, from_double(7)};
                c.cw = static_cast<uint16_t>(0x37f | rc << 10);
                c.mem_out = static_cast<size_t>(bytes);
                cases.push_back(c);
            }
    compare_all(cases);
}

TEST_F(fpe_host, integer_and_decimal_stores_in_every_mode) {
    std::vector<host_case> cases;
    for (uint16_t rc = 0; rc < 4; ++rc)
        for (double v : {2.5, -2.5, 3.5, -0.5, 0.75, 32767.4, -32768.6, 1e9 + 0.5, -4.5e15 - 0.5}) {
            for (auto [insn, bytes] : {std::pair{at_ebx(0xdf, 2), 2}, {at_ebx(0xdf, 3), 2}, {at_ebx(0xdb, 2), 4},
                                       {at_ebx(0xdb, 3), 4}, {at_ebx(0xdf, 7), 8}, {at_ebx(0xdf, 6), 10}}) {
                host_case c;
                c.name = "fist / fbstp";
                c.insn = insn;
                c.stack = {from_double(v), from_double(7)};
                c.cw = static_cast<uint16_t>(0x37f | rc << 10);
                c.mem_out = static_cast<size_t>(bytes);
                c.invalid_is_overflow = true;
                cases.push_back(c);
            }
        }
    compare_all(cases);
}

TEST_F(fpe_host, control_and_status_words) {
    std::vector<host_case> cases = {
        {"fldcw", at_ebx(0xd9, 5), {from_double(1)}, mint<uint16_t>(0x0e7f)},
        {"fnstcw", at_ebx(0xd9, 7), {from_double(1)}, {}, 0x0b7f, SW_COMPARED, 2},
        {"fnstsw m16", at_ebx(0xdd, 7), {from_double(1)}, {}, 0x37f, SW_COMPARED, 2},
    };
    compare_all(cases);
}

// Infinities stay infinite through sums with finite values or themselves and through
// scaling, in every rounding mode, without flags: only finite operands overflow.
TEST_F(fpe_host, infinities_pass_through_sums_and_scaling) {
    const temp_real inf{1ull << 63, 0x7fff}, minus_inf{1ull << 63, 0xffff};
    std::vector<host_case> cases;
    for (uint16_t rc = 0; rc < 4; ++rc)
        for (auto [name, insn, stack] :
             {std::tuple{"inf + inf", std::vector<uint8_t>{0xd8, 0xc0}, std::vector<temp_real>{inf}},
              {"-inf - 1", {0xd8, 0xe1}, {minus_inf, from_double(1)}},
              {"1 + inf", {0xd8, 0xc1}, {from_double(1), inf}},
              {"inf + 7ffe:8000000000000000", {0xd8, 0xc1}, {inf, {1ull << 63, 0x7ffe}}},
              {"inf scaled by 5", {0xd9, 0xfd}, {inf, from_double(5)}},
              {"-inf scaled by -20000", {0xd9, 0xfd}, {minus_inf, from_double(-20000)}}}) {
            host_case c;
            c.name = name;
            c.insn = insn;
            c.stack = stack;
            c.cw = static_cast<uint16_t>(0x37f | rc << 10);
            cases.push_back(c);
        }
    compare_all(cases);
}

// ---- Special operands: NaNs, infinities and the encodings a unit refuses (unnormals,
// pseudo-NaNs), each with the bits and flags a unit gives with the exception masked, and a
// divide by zero with it unmasked. The table states the unit's answers; each row is also
// run on the host's unit, so that a wrong row cannot pass for the unit's.

namespace {
constexpr uint64_t I = 1ull << 63;         // the integer bit
constexpr temp_real x_inf{I, 0x7fff}, x_minus_inf{I, 0xffff}, x_one{I, 0x3fff}, x_minus_one{I, 0xbfff},
    x_quarter{I, 0x3ffd}, x_zero{0, 0}, x_minus_zero{0, 0x8000}, x_indefinite{0xc000000000000000ull, 0xffff},
    x_qnan{0xc000000000000000ull, 0x7fff}, x_minus_qnan{0xc000000000000000ull, 0xffff},
    x_qnan5{0xc000000000000005ull, 0x7fff}, x_minus_qnan5{0xc000000000000005ull, 0xffff},
    x_snan{0x8000000000000001ull, 0x7fff}, x_quieted_snan{0xc000000000000001ull, 0x7fff},
    x_pseudo_nan{0x4000000000000000ull, 0x7fff}, x_unnormal{0x4000000000000000ull, 0x3fff},
    x_pseudo_denormal{I, 0x0000}, x_smallest_normal{I, 0x0001};
constexpr uint32_t IE = 0x01, ZE = 0x04, C0 = 0x100, C2 = 0x400, C3 = 0x4000, UNORDERED = C0 | C2 | C3;
// The flags and condition codes compared. The emulator does not flag denormal operands
// (the unit does, comparing the pseudo-denormal), and C1 is the unit's alone.
constexpr uint32_t SPECIAL_SW = 0x3d | UNORDERED;

struct special_case {
    const char* name;
    std::vector<uint8_t> insn;             // on ST0, ST1 and [ebx]
    std::vector<temp_real> stack;          // ST0 first
    std::vector<uint8_t> mem;
    uint16_t cw;
    temp_real st0;                         // ST0 afterwards
    uint32_t sw;                           // SPECIAL_SW bits afterwards
    uint64_t stored = 0;                   // what a store writes, little-endian
    size_t stored_size = 0;
};
template <class T> std::vector<uint8_t> raw(T v) {
    std::vector<uint8_t> b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}
}  // namespace

TEST_F(fpe, special_operands_give_the_units_results) {
    const std::vector<uint8_t> fadd = {0xd8, 0xc1}, fsub = {0xd8, 0xe1}, fmul = {0xd8, 0xc9}, fdiv = {0xd8, 0xf1},
                               fcom = {0xd8, 0xd1}, fucom = {0xdd, 0xe1}, ftst = {0xd9, 0xe4}, fscale = {0xd9, 0xfd},
                               frndint = {0xd9, 0xfc}, fst_m32 = {0xd9, 0x13}, fst_m64 = {0xdd, 0x13},
                               fld_m32 = {0xd9, 0x03}, fld_m64 = {0xdd, 0x03}, fld_m80 = {0xdb, 0x2b},
                               fadd_m32 = {0xd8, 0x03}, fsub_m64 = {0xdc, 0x23}, fist_m32 = {0xdb, 0x13};
    const std::vector<temp_real> none;
    const special_case cases[] = {
        // Sums with an operand at exponent 0x7fff.
        {"+inf + -qNaN", fadd, {x_inf, x_minus_qnan}, {}, 0x37f, x_minus_qnan, 0},
        {"inf - inf", fsub, {x_inf, x_inf}, {}, 0x37f, x_indefinite, IE},
        {"-inf + inf, chopping", fadd, {x_minus_inf, x_inf}, {}, 0xf7f, x_indefinite, IE},
        {"inf + qNaN", fadd, {x_inf, x_qnan5}, {}, 0x37f, x_qnan5, 0},
        {"1 - qNaN keeps the NaN's sign", fsub, {x_one, x_qnan5}, {}, 0x37f, x_qnan5, 0},
        {"1 - m64 qNaN", fsub_m64, {x_one}, raw<uint64_t>(0x7ff8000000000001ull), 0x37f,
         {0xc000000000000800ull, 0x7fff}, 0},
        {"1 + sNaN: quieted", fadd, {x_one, x_snan}, {}, 0x37f, x_quieted_snan, IE},
        {"1 + m32 sNaN: quieted", fadd_m32, {x_one}, raw<uint32_t>(0x7f800001), 0x37f,
         {0xc000010000000000ull, 0x7fff}, IE},
        {"sNaN + qNaN: the quiet one", fadd, {x_snan, x_qnan}, {}, 0x37f, x_qnan, IE},
        {"qNaN + -qNaN of one significand: the positive", fadd, {x_minus_qnan5, x_qnan5}, {}, 0x37f, x_qnan5, 0},
        {"qNaN + a larger qNaN", fadd, {x_qnan, x_minus_qnan5}, {}, 0x37f, x_minus_qnan5, 0},
        {"pseudo-NaN + 1", fadd, {x_pseudo_nan, x_one}, {}, 0x37f, x_indefinite, IE},
        {"unnormal + qNaN", fadd, {x_unnormal, x_qnan}, {}, 0x37f, x_indefinite, IE},
        {"pseudo-denormal - 0: exponent 1", fsub, {x_pseudo_denormal, x_zero}, {}, 0x37f, x_smallest_normal, 0},
        // Products and quotients with an infinity or a zero divisor.
        {"inf x 0.25", fmul, {x_inf, x_quarter}, {}, 0x37f, x_inf, 0},
        {"-0.25 x inf", fmul, {{I, 0xbffd}, x_inf}, {}, 0x37f, x_minus_inf, 0},
        {"inf x 0", fmul, {x_inf, x_zero}, {}, 0x37f, x_indefinite, IE},
        {"sNaN x 0", fmul, {x_snan, x_zero}, {}, 0x37f, x_quieted_snan, IE},
        {"inf / inf", fdiv, {x_inf, x_minus_inf}, {}, 0x37f, x_indefinite, IE},
        {"inf / 0: no flag", fdiv, {x_inf, x_zero}, {}, 0x37f, x_inf, 0},
        {"1 / -inf", fdiv, {x_one, x_minus_inf}, {}, 0x37f, x_minus_zero, 0},
        {"0 / 0", fdiv, {x_zero, x_zero}, {}, 0x37f, x_indefinite, IE},
        {"1 / 0, masked", fdiv, {x_one, x_zero}, {}, 0x37f, x_inf, ZE},
        {"-1 / 0, masked", fdiv, {x_minus_one, x_zero}, {}, 0x37f, x_minus_inf, ZE},
        {"1 / -0, masked, chopping", fdiv, {x_one, x_minus_zero}, {}, 0xf7f, x_minus_inf, ZE},
        {"1 / 0, unmasked: ST0 kept", fdiv, {x_one, x_zero}, {}, 0x37b, x_one, ZE},
        // Comparisons: a pseudo-denormal equals the normal of its value; NaNs are unordered.
        {"fcom pseudo-denormal, normal", fcom, {x_pseudo_denormal, x_smallest_normal}, {}, 0x37f, x_pseudo_denormal, C3},
        {"fcom normal, pseudo-denormal", fcom, {x_smallest_normal, x_pseudo_denormal}, {}, 0x37f, x_smallest_normal, C3},
        {"fcom qNaN", fcom, {x_qnan, x_one}, {}, 0x37f, x_qnan, UNORDERED | IE},
        {"fucom qNaN", fucom, {x_qnan, x_one}, {}, 0x37f, x_qnan, UNORDERED},
        {"fucom 1, sNaN", fucom, {x_one, x_snan}, {}, 0x37f, x_one, UNORDERED | IE},
        {"fucom unnormal", fucom, {x_unnormal, x_one}, {}, 0x37f, x_unnormal, UNORDERED | IE},
        {"ftst qNaN", ftst, {x_qnan}, {}, 0x37f, x_qnan, UNORDERED | IE},
        // Scaling by a NaN or an infinity.
        {"1 scaled by qNaN", fscale, {x_one, x_minus_qnan}, {}, 0x37f, x_minus_qnan, 0},
        {"1 scaled by sNaN", fscale, {x_one, x_snan}, {}, 0x37f, x_quieted_snan, IE},
        {"sNaN scaled by 1", fscale, {x_snan, x_one}, {}, 0x37f, x_quieted_snan, IE},
        {"-1 scaled by +inf", fscale, {x_minus_one, x_inf}, {}, 0x37f, x_minus_inf, 0},
        {"1 scaled by +inf, chopping", fscale, {x_one, x_inf}, {}, 0xf7f, x_inf, 0},
        {"-1 scaled by -inf", fscale, {x_minus_one, x_minus_inf}, {}, 0x37f, x_minus_zero, 0},
        {"0 scaled by +inf", fscale, {x_zero, x_inf}, {}, 0x37f, x_indefinite, IE},
        {"inf scaled by -inf", fscale, {x_inf, x_minus_inf}, {}, 0x37f, x_indefinite, IE},
        {"1 scaled by an unnormal", fscale, {x_one, x_unnormal}, {}, 0x37f, x_indefinite, IE},
        {"frndint sNaN", frndint, {x_snan}, {}, 0x37f, x_quieted_snan, IE},
        {"frndint unnormal", frndint, {x_unnormal}, {}, 0x37f, x_indefinite, IE},
        // Stores of NaNs and unsupported encodings to 32 and 64 bits.
        {"fst m32 sNaN", fst_m32, {x_snan}, {}, 0x37f, x_snan, IE, 0x7fc00000, 4},
        {"fst m64 sNaN", fst_m64, {x_snan}, {}, 0x37f, x_snan, IE, 0x7ff8000000000000ull, 8},
        {"fst m32 qNaN: the payload's top", fst_m32, {{0xc000030000000005ull, 0xffff}}, {}, 0x37f,
         {0xc000030000000005ull, 0xffff}, 0, 0xffc00003, 4},
        {"fst m64 -sNaN: quieted, the payload's top", fst_m64, {{0x8000000000001801ull, 0xffff}}, {}, 0x37f,
         {0x8000000000001801ull, 0xffff}, IE, 0xfff8000000000003ull, 8},
        {"fst m32 pseudo-NaN", fst_m32, {x_pseudo_nan}, {}, 0x37f, x_pseudo_nan, IE, 0xffc00000, 4},
        {"fst m64 pseudo-NaN", fst_m64, {x_pseudo_nan}, {}, 0x37f, x_pseudo_nan, IE, 0xfff8000000000000ull, 8},
        {"fst m32 pseudo-infinity", fst_m32, {{0, 0x7fff}}, {}, 0x37f, {0, 0x7fff}, IE, 0xffc00000, 4},
        {"fst m32 unnormal", fst_m32, {x_unnormal}, {}, 0x37f, x_unnormal, IE, 0xffc00000, 4},
        {"fst m32 unnormal, chopping", fst_m32, {x_unnormal}, {}, 0xf7f, x_unnormal, IE, 0xffc00000, 4},
        {"fst m64 unnormal", fst_m64, {x_unnormal}, {}, 0x37f, x_unnormal, IE, 0xfff8000000000000ull, 8},
        {"fist m32 unnormal", fist_m32, {x_unnormal}, {}, 0x37f, x_unnormal, IE, 0x80000000, 4},
        // Loads: a signalling NaN from 32 or 64 bits comes in quiet; from 80 bits as it is.
        {"fld m32 sNaN", fld_m32, none, raw<uint32_t>(0x7f800001), 0x37f, {0xc000010000000000ull, 0x7fff}, IE},
        {"fld m32 qNaN", fld_m32, none, raw<uint32_t>(0x7fc00001), 0x37f, {0xc000010000000000ull, 0x7fff}, 0},
        {"fld m64 -sNaN", fld_m64, none, raw<uint64_t>(0xfff4000000000000ull), 0x37f, {0xe000000000000000ull, 0xffff},
         IE},
        {"fld m80 sNaN", fld_m80, none, m80(x_snan), 0x37f, x_snan, 0},
    };
    for (const special_case& c : cases) {
        SetUp();
        s.cw = c.cw;
        const int depth = static_cast<int>(c.stack.size());
        const int top = (8 - depth) & 7;
        s.sw = static_cast<uint32_t>(top) << 11;
        for (int k = 0; k < depth; ++k) {
            memcpy(s.regs[(top + k) & 7], &c.stack[size_t(k)].sig, 8);
            memcpy(s.regs[(top + k) & 7] + 8, &c.stack[size_t(k)].sign_exp, 2);
        }
        uint8_t mem[HOST_MEM] = {};
        memcpy(mem, c.mem.data(), c.mem.size());
        memcpy(hosted::user_memory_ptr(DATA, 16), mem, 16);
        f.tf_ebx = DATA;
        const host_result h = on_host(s, depth, c.insn.data(), c.insn.size(), mem, 0);
        ASSERT_EQ(run({c.insn}), 0) << c.name;
        uint64_t stored = 0, unit_stored = 0;
        memcpy(&stored, hosted::user_memory_ptr(DATA, 8), c.stored_size);
        memcpy(&unit_stored, h.mem, c.stored_size);
        for (const auto& [who, st, got_stored] :
             {std::tuple{"emulator", s, stored}, std::tuple{"unit", h.s, unit_stored}}) {
            EXPECT_EQ(hex(reg_of(st, 0)), hex(c.st0)) << c.name << ": " << who;
            EXPECT_EQ(st.sw & SPECIAL_SW, c.sw) << c.name << ": " << who << std::hex << ", sw 0x" << st.sw;
            EXPECT_EQ(got_stored, c.stored) << c.name << ": " << who << std::hex << ", stored 0x" << got_stored;
        }
    }
}

// WAIT does nothing under the emulator (no exception is left pending for it): alone it is
// done, before an x87 instruction that instruction is performed in the same call, and what
// follows it otherwise is left for the processor.
TEST_F(fpe, wait_is_a_no_op_and_a_prefix) {
    struct wait_case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t eip_after;                // offset from the first byte
        int pushed;                        // values pushed by the call
    };
    const wait_case cases[] = {
        {"fwait; nop", {0x9b, 0x90}, 1, 0},
        {"fwait; lock cmpxchg", {0x9b, 0xf0, 0x0f, 0xb1, 0x0b}, 1, 0},
        {"fwait; operand-size mov", {0x9b, 0x66, 0x89, 0xc8}, 1, 0},
        {"fwait; fwait; nop", {0x9b, 0x9b, 0x90}, 2, 0},
        {"fstsw ax", {0x9b, 0xdf, 0xe0}, 3, 0},
        {"fwait; fld1", {0x9b, 0xd9, 0xe8}, 3, 1},
        {"fwait; ds: fld1", {0x9b, 0x3e, 0xd9, 0xe8}, 4, 1},
        {"fwait twice, fld1", {0x9b, 0x9b, 0xd9, 0xe8}, 4, 1},
    };
    for (const wait_case& c : cases) {
        SetUp();
        s.sw = 0x3800 | FPE_SW_C3;
        f.tf_eax = 0xabcd0000;
        memcpy(hosted::user_memory_ptr(CODE, 8), c.bytes.data(), c.bytes.size());
        f.tf_eip = CODE;
        ASSERT_EQ(math_emulate_state(&f, &s), 0) << c.name;
        EXPECT_EQ(f.tf_eip, CODE + c.eip_after) << c.name;
        EXPECT_EQ((s.sw >> 11) & 7, uint32_t(7 - c.pushed)) << c.name;
        if (c.pushed != 0) {
            EXPECT_EQ(hex(st0()), hex(x_one)) << c.name;
        }
    }
    // fstsw ax: the status word in ax, the upper half kept.
    SetUp();
    s.sw = 0x3800 | FPE_SW_C3;
    f.tf_eax = 0xabcd0000;
    ASSERT_EQ(run({{0x9b, 0xdf, 0xe0}}), 0);
    EXPECT_EQ(f.tf_eax, 0xabcd0000u | 0x3800 | FPE_SW_C3);
    // fninit; fwait, each trapping on its own, and fwait as the last readable byte.
    SetUp();
    s.cw = 0x0f40;
    ASSERT_EQ(run({{0xdb, 0xe3}, {0x9b}}), 0);
    EXPECT_EQ(s.cw, 0x37fu);
    const uint32_t last = UBASE + 0x4000 - 1;
    *hosted::user_memory_ptr(last, 1) = 0x9b;
    f.tf_eip = last;
    EXPECT_EQ(math_emulate_state(&f, &s), 0);
    EXPECT_EQ(f.tf_eip, last + 1);
    // A refusal after a WAIT leaves eip at the refused instruction.
    SetUp();
    EXPECT_EQ(run({{0x9b, 0xd9, 0xfa}}), 4);
    EXPECT_EQ(f.tf_eip, CODE + 1);
}

// ---- What only the emulator does: addressing, aliases, refusals, its flags and state image.

TEST_F(fpe, operand_addressing_modes) {
    struct address_case {
        const char* name;
        std::vector<uint8_t> insn;         // fld m64 with this ModRM and what follows it
        uint32_t want;
    };
    f.tf_eax = DATA + 0x100;
    f.tf_ecx = 0x10;
    f.tf_ebp = DATA + 0x200;
    f.tf_esp = DATA + 0x300;
    f.tf_esi = DATA + 0x400;
    const address_case cases[] = {
        {"[eax]", {0xdd, 0x00}, DATA + 0x100},
        {"[ebp+disp8]", {0xdd, 0x45, 0xf8}, DATA + 0x1f8},
        {"[esi+disp32]", {0xdd, 0x86, 0x08, 0x01, 0, 0}, DATA + 0x508},
        {"[esp] through a SIB", {0xdd, 0x04, 0x24}, DATA + 0x300},
        {"[eax+ecx*4+disp8]", {0xdd, 0x44, 0x88, 0x08}, DATA + 0x148},
        {"[disp32+ecx*8]", {0xdd, 0x04, 0xcd, 0x00, 0x20, 0x01, 0}, DATA + 0x80},
        {"[ebp+ecx*2] (mod 1)", {0xdd, 0x44, 0x4d, 0x00}, DATA + 0x220},
    };
    for (const address_case& c : cases) {
        const fpe_state saved = s;
        put_double(c.want, 2.5);
        ASSERT_EQ(run({c.insn}), 0) << c.name;
        EXPECT_EQ(s.dp, c.want) << c.name;
        EXPECT_EQ(f.tf_eip, CODE + c.insn.size()) << c.name;
        EXPECT_EQ(st0().sign_exp, 0x4000) << c.name;   // 2.5
        put_double(c.want, 0);
        s = saved;
    }
}

// The encodings the emulator takes as aliases behave as the documented forms.
TEST_F(fpe, alias_encodings) {
    struct alias_case { std::vector<uint8_t> alias, documented; };
    const alias_case cases[] = {
        {{0xdd, 0xc9}, {0xd9, 0xc9}},     // fxch
        {{0xdf, 0xc9}, {0xd9, 0xc9}},
        {{0xd9, 0xd9}, {0xdd, 0xd9}},     // fstp st1
        {{0xdf, 0xd1}, {0xdd, 0xd9}},
        {{0xdf, 0xd9}, {0xdd, 0xd9}},
        {{0xdc, 0xd1}, {0xd8, 0xd1}},     // fcom st1
        {{0xdc, 0xd9}, {0xd8, 0xd9}},     // fcomp st1
        {{0xde, 0xd1}, {0xd8, 0xd9}},
        {{0xdb, 0xd0}, {0xd9, 0xd0}},     // nothing
        {{0xdb, 0xe4}, {0xd9, 0xd0}},
    };
    for (const alias_case& c : cases) {
        fpe_state results[2];
        for (int k = 0; k < 2; ++k) {
            SetUp();
            put_double(DATA, 2.0);
            put_double(DATA + 8, -3.0);
            ASSERT_EQ(run({mem(0xdd, 0, DATA), mem(0xdd, 0, DATA + 8), k == 0 ? c.alias : c.documented}), 0);
            results[k] = s;
            results[k].ip = results[k].opcode = 0;
        }
        EXPECT_EQ(memcmp(&results[0], &results[1], sizeof s), 0) << std::hex << int(c.alias[0]) << " " << int(c.alias[1]);
    }
}

TEST_F(fpe, every_refused_register_form) {
    std::vector<std::vector<uint8_t>> refused;
    for (int b = 0xf0; b <= 0xff; ++b)
        if (b != 0xfc && b != 0xfd) refused.push_back({0xd9, static_cast<uint8_t>(b)});
    for (int b : {0xd1, 0xd7, 0xe2, 0xe3, 0xe5, 0xe6, 0xe7, 0xef}) refused.push_back({0xd9, static_cast<uint8_t>(b)});
    for (int b : {0xc0, 0xc7}) {
        refused.push_back({0xdd, static_cast<uint8_t>(b)});
        refused.push_back({0xdf, static_cast<uint8_t>(b)});
    }
    for (const auto& insn : refused) {
        SetUp();
        ASSERT_EQ(run({{0xd9, 0xe8}}), 0);
        const fpe_state before = s;
        f.tf_eip = CODE;
        memcpy(hosted::user_memory_ptr(CODE, 2), insn.data(), 2);
        EXPECT_EQ(math_emulate_state(&f, &s), 4) << std::hex << int(insn[0]) << " " << int(insn[1]);
        EXPECT_EQ(f.tf_eip, CODE);
        EXPECT_EQ(memcmp(s.regs, before.regs, sizeof s.regs), 0);
        EXPECT_EQ(s.sw, before.sw);
    }
}

TEST_F(fpe, unknown_memory_forms_are_named_on_the_console) {
    const std::vector<uint8_t> unknown[] = {
        mem(0xd9, 1, DATA), mem(0xdb, 1, DATA), mem(0xdb, 4, DATA), mem(0xdb, 6, DATA),
        mem(0xdd, 1, DATA), mem(0xdd, 5, DATA), mem(0xdf, 1, DATA),
    };
    for (const auto& insn : unknown) {
        SetUp();
        const size_t before = hosted::console_text().size();
        EXPECT_EQ(run({insn}), 8);
        EXPECT_EQ(f.tf_eip, CODE);
        char want[64];
        snprintf(want, sizeof want, "Unknown math-insns: 001b:%08x %04x\n", CODE, (insn[0] & 7) << 8 | insn[1]);
        EXPECT_EQ(hosted::console_text().substr(before, strlen(want)), want);
    }
}

TEST_F(fpe, unreadable_and_unwritable_operands) {
    // Only the escape byte is readable: the instruction ends at the end of user memory.
    const uint32_t last = UBASE + 0x4000 - 1;
    *hosted::user_memory_ptr(last, 1) = 0xd9;
    f.tf_eip = last;
    EXPECT_EQ(math_emulate_state(&f, &s), 11);
    EXPECT_EQ(f.tf_eip, last);
    // The displacement runs past the end.
    memcpy(hosted::user_memory_ptr(last - 2, 3), "\xdd\x05\x00", 3);
    f.tf_eip = last - 2;
    EXPECT_EQ(math_emulate_state(&f, &s), 11);
    EXPECT_EQ(f.tf_eip, last - 2);
    // A store that faults leaves the stack as it was.
    SetUp();
    ASSERT_EQ(run({{0xd9, 0xe8}}), 0);
    const fpe_state before = s;
    for (const auto& insn : {mem(0xdd, 3, 0x90000000), mem(0xdb, 3, 0x90000000), mem(0xdf, 6, 0x90000000),
                             mem(0xdb, 7, 0x90000000), mem(0xdd, 6, 0x90000000)}) {
        EXPECT_EQ(run({insn}), 11);
        EXPECT_EQ(f.tf_eip, CODE);
        EXPECT_EQ(s.sw, before.sw);
        EXPECT_EQ(s.cw, before.cw);
    }
}

TEST_F(fpe, exception_flags_of_the_arithmetic) {
    const temp_real big{0x8000000000000000ull, 0x7ff0}, tiny{0x8000000000000000ull, 0x0010};
    auto load = [&](const temp_real& a, const temp_real& b) {
        SetUp();
        uint8_t buf[10];
        memcpy(buf, &a.sig, 8);
        memcpy(buf + 8, &a.sign_exp, 2);
        memcpy(hosted::user_memory_ptr(DATA, 10), buf, 10);
        memcpy(buf, &b.sig, 8);
        memcpy(buf + 8, &b.sign_exp, 2);
        memcpy(hosted::user_memory_ptr(DATA + 16, 10), buf, 10);
        ASSERT_EQ(run({mem(0xdb, 5, DATA + 16), mem(0xdb, 5, DATA)}), 0);   // ST0 = a, ST1 = b
    };
    // Overflow in a product: flagged, ST0 unchanged.
    load(big, big);
    ASSERT_EQ(run({{0xd8, 0xc9}}), 0);
    EXPECT_NE(s.sw & FPE_SW_OVERFLOW, 0u);
    EXPECT_EQ(st0().sign_exp, 0x7ff0);
    // A quotient too small: underflow and a signed zero.
    temp_real neg_tiny = tiny;
    neg_tiny.sign_exp |= FPE_SIGN;
    load(neg_tiny, big);
    ASSERT_EQ(run({{0xd8, 0xf1}}), 0);
    EXPECT_NE(s.sw & FPE_SW_UNDERFLOW, 0u);
    EXPECT_EQ(st0().sign_exp, FPE_SIGN);
    EXPECT_EQ(st0().sig, 0u);
    // A quotient that needs a denormal: the denormal flag.
    const temp_real small{0x8000000000000000ull, 0x0001}, two{0x8000000000000000ull, 0x4000};
    load(small, two);
    ASSERT_EQ(run({{0xd8, 0xf1}}), 0);
    EXPECT_NE(s.sw & FPE_SW_DENORMAL, 0u);
    EXPECT_EQ(st0().sign_exp & 0x7fff, 0);
    // An inexact quotient: the precision flag; an exact one: none.
    load(from_double(1), from_double(3));
    ASSERT_EQ(run({{0xd8, 0xf1}}), 0);
    EXPECT_NE(s.sw & FPE_SW_PRECISION, 0u);
    load(from_double(1), from_double(4));
    ASSERT_EQ(run({{0xd8, 0xf1}}), 0);
    EXPECT_EQ(s.sw & 0x3f, 0u);
    // A quotient too large: overflow instead of a result.
    load(big, tiny);
    ASSERT_EQ(run({{0xd8, 0xf1}}), 0);
    EXPECT_NE(s.sw & FPE_SW_OVERFLOW, 0u);
    EXPECT_EQ(st0().sign_exp, 0x7ff0);
}

// Bit 15 of the status word tells of pending exceptions the control word does not mask.
TEST_F(fpe, pending_unmasked_exception_bit) {
    ASSERT_EQ(run({{0xd9, 0xee}, {0xd9, 0xe8}, {0xd8, 0xf1}}), 0);   // 1 / 0 with masks: no bit
    ASSERT_EQ(run({{0xd9, 0xd0}}), 0);
    EXPECT_EQ(s.sw & FPE_SW_BUSY, 0u);
    s.cw = 0x37b;                          // divide by zero unmasked
    ASSERT_EQ(run({{0xd9, 0xd0}}), 0);
    EXPECT_NE(s.sw & FPE_SW_BUSY, 0u);
    EXPECT_NE(s.sw & FPE_SW_ZERODIV, 0u) << "no signal: the flag stays";
    ASSERT_EQ(run({{0xdb, 0xe2}}), 0);     // fnclex
    EXPECT_EQ(s.sw & 0x80ff, 0u);
    ASSERT_EQ(run({{0xd9, 0xd0}}), 0);
    EXPECT_EQ(s.sw & FPE_SW_BUSY, 0u);
}

TEST_F(fpe, environment_and_state_images) {
    put_double(DATA, 1.25);
    ASSERT_EQ(run({mem(0xdd, 0, DATA), {0xd9, 0xe8}}), 0);
    s.cw = 0x0b7f;
    s.sw |= FPE_SW_PRECISION;
    const fpe_state before = s;
    // fnsave writes the image and initialises; frstor brings it back.
    ASSERT_EQ(run({mem(0xdd, 6, DATA + 0x100)}), 0);
    EXPECT_EQ(s.cw, 0x37fu);
    EXPECT_EQ(s.sw, 0u);
    // The image: the three words as they were (the pointers tell of fnsave itself), the
    // registers from ST0 (the stack top is 6 here, so physical order would put the two
    // values last).
    fpe_state image;
    memcpy(&image, hosted::user_memory_ptr(DATA + 0x100, 108), 108);
    EXPECT_EQ(memcmp(&image, &before, offsetof(fpe_state, ip)), 0);
    EXPECT_EQ(image.cw, 0x0b7fu);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(memcmp(image.regs[i], before.regs[(6 + i) & 7], 10), 0) << "ST" << i;
    ASSERT_EQ(run({mem(0xdd, 4, DATA + 0x100)}), 0);
    EXPECT_EQ(memcmp(s.regs, before.regs, sizeof s.regs), 0);
    EXPECT_EQ(s.cw, 0x0b7fu);
    EXPECT_EQ(s.sw & 0x3fff, before.sw & 0x3fff);
    // fnstenv and fldenv: the 28-byte environment, stored with the control word as it was;
    // afterwards every exception is masked.
    s.cw = 0x0b40;
    ASSERT_EQ(run({mem(0xd9, 6, DATA + 0x200)}), 0);
    EXPECT_EQ(get<uint32_t>(DATA + 0x200), 0x0b40u);
    EXPECT_EQ(s.cw, 0x0b7fu);
    EXPECT_EQ(get<uint32_t>(DATA + 0x204) & 0x3fff, before.sw & 0x3fff);
    uint32_t env[7] = {0x037f, 0x3800, 0, 0, 0, 0, 0};
    memcpy(hosted::user_memory_ptr(DATA + 0x300, 28), env, 28);
    ASSERT_EQ(run({mem(0xd9, 4, DATA + 0x300)}), 0);
    EXPECT_EQ(s.cw, 0x37fu);
    EXPECT_EQ((s.sw >> 11) & 7, 7u);
    // fnstsw m16 and fnstcw.
    ASSERT_EQ(run({mem(0xdd, 7, DATA + 0x400), mem(0xd9, 7, DATA + 0x402)}), 0);
    EXPECT_EQ(get<uint16_t>(DATA + 0x400), s.sw & 0xffff);
    EXPECT_EQ(get<uint16_t>(DATA + 0x402), 0x037f);
}

TEST_F(fpe, instruction_pointer_and_opcode_are_recorded) {
    put_double(DATA, 1.0);
    ASSERT_EQ(run({{0x3e}, mem(0xdc, 0, DATA)}), 0);   // ds: fadd m64
    EXPECT_EQ(s.ip, CODE);
    EXPECT_EQ(s.opcode, 0x405);
    EXPECT_EQ(s.ipsel, 0x1b);
    EXPECT_EQ(s.dp, DATA);
    EXPECT_EQ(s.dpsel, 0x23u);
}

TEST(fpe_entry, supervisor_frames_are_refused) {
    trap_frame f{};
    f.tf_cs = 0x08;
    EXPECT_NE(hosted::expect_panic([&] { (void)math_emulate(&f); }).find("math emulator called from supervisor mode"),
              std::string::npos);
}

// A tracer's image goes into the pcb, the process runs an instruction under the emulator, and
// the tracer reads the image back: in both directions the registers are listed from ST(0)
// with the stack top in the status word, as with a unit. The top is 5, so an image in
// physical order would show every register moved.
TEST(fpe_entry, the_pcb_holds_the_fnsave_image_between_instructions) {
    hosted::sched_reset();
    hosted::npx_reset(false);              // no unit: the FNSAVE form
    hosted::user_memory_reset(UBASE, 0x4000);
    proc* p = hosted::proc_make(60);
    curproc = p;
    p->p_md.md_flags = MDP_USEDFPU;
    fpreg in{};
    in.fp_cw = 0x037f;
    in.fp_sw = 5u << FPE_SW_TOP_SHIFT;
    for (int i = 0; i < 8; ++i) {          // ST(i) = 2^i
        const temp_real v{0x8000000000000000ull, uint16_t(FPE_BIAS + i)};
        memcpy(in.fp_regs[i], &v.sig, 8);
        memcpy(in.fp_regs[i] + 8, &v.sign_exp, 2);
    }
    ASSERT_EQ(process_set_fpregs(p, &in), 0);

    const uint8_t fld_st2[] = {0xd9, 0xc2};
    memcpy(hosted::user_memory_ptr(CODE, 2), fld_st2, 2);
    trap_frame f{};
    f.tf_cs = 0x1b;
    f.tf_eip = CODE;
    ASSERT_EQ(math_emulate(&f), 0);

    fpreg out{};
    ASSERT_EQ(process_get_fpregs(p, &out), 0);
    EXPECT_EQ((out.fp_sw >> FPE_SW_TOP_SHIFT) & 7, 4u);
    EXPECT_EQ(out.fp_cw, 0x037fu);
    EXPECT_EQ(memcmp(out.fp_regs[0], in.fp_regs[2], 10), 0) << "ST0: the pushed copy of ST2";
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(memcmp(out.fp_regs[i], in.fp_regs[i - 1], 10), 0) << "ST" << i;
    hosted::sched_reset();
}
