// The floating-point emulator, instruction by instruction from fake user memory: results
// compared with the host's own x87 (the hosted build is 32-bit, so the host's unit is the
// reference), conversions under every rounding mode, packed decimal, the status word, and
// the refusals that leave eip at the instruction.
#include "tests/host/support/hosted.h"

#include <cstring>
#include <vector>

#include "arch/i386/math_emulate.h"
#include "arch/i386/trap.h"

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

    // 1 / 0: divide-by-zero flag, ST0 unchanged.
    SetUp();
    ASSERT_EQ(run({{0xd9, 0xee}, {0xd9, 0xe8}, {0xd8, 0xf1}}), 0);
    EXPECT_NE(s.sw & FPE_SW_ZERODIV, 0u);
    EXPECT_EQ(st0().sign_exp, 0x3fff);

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
