// The emulator against the host's x87 unit, case by random case: every encoding the emulator
// performs, on random register files and operands (normals of every range, zeros of both
// signs, denormals, values near overflow and underflow, and now and then infinities, NaNs,
// pseudo-denormals and the encodings a unit refuses) under random control words.
//
// A case passes when the emulator's state, eax and memory equal the unit's bit for bit.
// Where they differ, the emulator must equal what its design gives instead; each rule below
// states that as a change to the unit's run (another control word, other operands, another
// destination value or other flags), so the reference is still the unit. A difference that
// no rule explains fails, printing the seed and the case. MIRAST_FPE_SEED chooses another
// seed; the number of cases is fixed.
//
// Never compared: C1, the error-summary and busy bits (the emulator sets bit 15 when the next
// instruction starts), the tag word (the emulator keeps none), and the instruction and
// operand pointers, also where status words and images are stored.
#include "tests/host/support/hosted.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/i386/math_emulate.h"
#include "arch/i386/trap.h"
#include "tests/host/arch/i386/math_emulate_host.h"

namespace {
constexpr uint32_t UBASE = 0x10000, CODE = 0x10000, DATA = 0x12000;
constexpr uint64_t ONE = 1ull << 63;      // the integer bit
constexpr uint32_t IE = 0x01, DE = 0x02, ZE = 0x04, OE = 0x08, UE = 0x10, PE = 0x20;
constexpr uint32_t SW_COMPARED = 0xffff & ~(0x0200u | 0x0080u | 0x8000u);   // not C1, ES, B

// The design's differences from the unit.
constexpr const char* R_PRECISION = "precision control is not emulated: results keep 64 bits";
constexpr const char* R_MASKED = "unmasked exceptions only set their flags: the masked response";
constexpr const char* R_TRUNCATED = "sums are truncated: the fixed-point form drops the operands' low bits";
constexpr const char* R_CHOPPED = "products and quotients are chopped";
constexpr const char* R_CONSTANT = "one value per load-constant: the round-to-nearest one";
constexpr const char* R_OVERFLOW_KEEPS = "a product or quotient beyond the range keeps its destination, flagging overflow only";
constexpr const char* R_ZERO_DIVISOR =
    "a zero divisor of a non-zero dividend with divide-by-zero unmasked keeps the destination, flagging divide-by-zero";
constexpr const char* R_TINY_QUOTIENT =
    "a quotient below the normal range flags denormal, and precision for a remainder; below exponent "
    "difference -16383 it is a signed zero flagging underflow";
constexpr const char* R_INTEGER_RANGE = "an integer out of range flags overflow where the unit flags invalid";
constexpr const char* R_DENORMAL_OPERAND = "denormal operands are not flagged";

// ---- What the encodings read and write, as far as the rules need it.

enum class kind { add, mul, div, compare, scale, round, constant, move, store_real, store_int, load, control,
                  status, env_store, env_load, image_store, image_load };
enum class mem_kind { none, r32, r64, r80, i16, i32, i64, bcd, cw, env, image, out };
enum class ref : uint8_t { none, st0, sti, mem };
enum : unsigned { READ_ST0 = 1, READ_STI = 2, READ_ST1 = 4, READ_MEM = 8 };

struct encoding {
    std::string name;
    uint8_t esc, modrm;                    // with `any_i`, the low three bits are i
    bool any_i;
    kind k;
    mem_kind m;
    unsigned reads;
    int need;                              // registers from ST0 that must be on the stack
    int pushes;
    ref x = ref::none, y = ref::none, dest = ref::none;   // arithmetic: dest = x op y
};

bool numeric(kind k) {
    return k == kind::add || k == kind::mul || k == kind::div || k == kind::compare || k == kind::scale ||
           k == kind::round || k == kind::store_real || k == kind::store_int || k == kind::load;
}

std::vector<encoding> encodings() {
    std::vector<encoding> t;
    auto reg = [&](std::string name, uint8_t esc, uint8_t modrm, bool any_i, kind k, unsigned reads, int need,
                   int pushes = 0) { t.push_back({std::move(name), esc, modrm, any_i, k, mem_kind::none, reads, need, pushes}); };
    auto mem = [&](std::string name, uint8_t esc, int op, mem_kind m, kind k, unsigned reads, int need,
                   int pushes = 0) {
        t.push_back({std::move(name), esc, uint8_t(op << 3 | 3), false, k, m, reads, need, pushes});
    };
    // The arithmetic: D8 ST0 = ST0 op STi; DC and DE STi = STi op ST0 (DE then pops); the memory
    // forms ST0 = ST0 op m. The reversed forms swap the operands.
    const char* names[] = {"add", "mul", "com", "comp", "sub", "subr", "div", "divr"};
    for (uint8_t esc : {0xd8, 0xdc, 0xde})
        for (int op = 0; op < 8; ++op) {
            char name[32];
            // DC and DE name the reversed forms the other way round.
            const int named = esc == 0xd8 || op < 4 ? op : op ^ 1;
            snprintf(name, sizeof name, "%02X %02X+i f%s%s", esc, 0xc0 | op << 3, names[named], esc == 0xde ? "p" : "");
            if (op == 2 || op == 3) {
                // DE D9 is fcompp, below; the unit refuses the rest of DE D8+i (#UD), so the
                // emulator's reading of them has nothing to be compared with.
                if (esc == 0xde && op == 3) continue;
                reg(name, esc, uint8_t(0xc0 | op << 3), true, kind::compare, READ_ST0 | READ_STI, 1);
                continue;
            }
            const kind k = op < 2 ? (op == 0 ? kind::add : kind::mul) : op < 6 ? kind::add : kind::div;
            reg(name, esc, uint8_t(0xc0 | op << 3), true, k, READ_ST0 | READ_STI, 1);
            encoding& e = t.back();
            // D8: ST0 - STi at reg 4; DC/DE: ST0 - STi at reg 4 too (E0+i is fsubr STi, ST0).
            const bool st0_first = op == 4 || op == 6;
            e.x = op < 2 ? ref::st0 : st0_first ? ref::st0 : ref::sti;
            e.y = op < 2 ? ref::sti : st0_first ? ref::sti : ref::st0;
            e.dest = esc == 0xd8 ? ref::st0 : ref::sti;
        }
    const mem_kind arith_mem[] = {mem_kind::r32, mem_kind::i32, mem_kind::r64, mem_kind::i16};
    for (int esc = 0; esc < 8; esc += 2)
        for (int op = 0; op < 8; ++op) {
            char name[32];
            snprintf(name, sizeof name, "%02X /%d f%s m", 0xd8 + esc, op, names[op]);
            const bool real = arith_mem[esc / 2] == mem_kind::r32 || arith_mem[esc / 2] == mem_kind::r64;
            const unsigned reads = READ_ST0 | (real ? unsigned(READ_MEM) : 0u);
            if (op == 2 || op == 3) {
                mem(name, uint8_t(0xd8 + esc), op, arith_mem[esc / 2], kind::compare, reads, 1);
                continue;
            }
            const kind k = op == 1 ? kind::mul : op >= 6 ? kind::div : kind::add;
            mem(name, uint8_t(0xd8 + esc), op, arith_mem[esc / 2], k, reads, 1);
            encoding& e = t.back();
            const bool m_first = op == 5 || op == 7;
            e.x = m_first ? ref::mem : ref::st0;
            e.y = m_first ? ref::st0 : ref::mem;
            e.dest = ref::st0;
        }
    // The rest of the register forms.
    reg("D9 C0+i fld st(i)", 0xd9, 0xc0, true, kind::move, READ_STI, 1, 1);
    for (uint8_t esc : {0xd9, 0xdd, 0xdf}) reg("fxch", esc, 0xc8, true, kind::move, READ_ST0 | READ_STI, 1);
    reg("D9 D0 fnop", 0xd9, 0xd0, false, kind::control, 0, 0);
    reg("DB D0 nop", 0xdb, 0xd0, false, kind::control, 0, 1);
    reg("DB D1 nop", 0xdb, 0xd1, false, kind::control, 0, 2);
    reg("DB E4 nop", 0xdb, 0xe4, false, kind::control, 0, 0);
    reg("D9 D8+i fstp", 0xd9, 0xd8, true, kind::move, READ_ST0, 1);
    reg("DD D8+i fstp", 0xdd, 0xd8, true, kind::move, READ_ST0, 1);
    reg("DF D0+i fstp", 0xdf, 0xd0, true, kind::move, READ_ST0, 1);
    reg("DF D8+i fstp", 0xdf, 0xd8, true, kind::move, READ_ST0, 1);
    reg("DD D0+i fst", 0xdd, 0xd0, true, kind::move, READ_ST0, 1);
    reg("D9 E0 fchs", 0xd9, 0xe0, false, kind::move, READ_ST0, 1);
    reg("D9 E1 fabs", 0xd9, 0xe1, false, kind::move, READ_ST0, 1);
    reg("D9 E4 ftst", 0xd9, 0xe4, false, kind::compare, READ_ST0, 1);
    reg("D9 E8 fld1", 0xd9, 0xe8, false, kind::move, 0, 0, 1);
    for (uint8_t b : {0xe9, 0xea, 0xeb, 0xec, 0xed}) reg("D9 E9-ED constant", 0xd9, b, false, kind::constant, 0, 0, 1);
    reg("D9 EE fldz", 0xd9, 0xee, false, kind::move, 0, 0, 1);
    reg("D9 FC frndint", 0xd9, 0xfc, false, kind::round, READ_ST0, 1);
    reg("D9 FD fscale", 0xd9, 0xfd, false, kind::scale, READ_ST0 | READ_ST1, 2);
    reg("DA E9 fucompp", 0xda, 0xe9, false, kind::compare, READ_ST0 | READ_ST1, 2);
    reg("DE D9 fcompp", 0xde, 0xd9, false, kind::compare, READ_ST0 | READ_ST1, 2);
    reg("DB E2 fnclex", 0xdb, 0xe2, false, kind::control, 0, 0);
    reg("DB E3 fninit", 0xdb, 0xe3, false, kind::control, 0, 0);
    reg("DC D0+i fcom", 0xdc, 0xd0, true, kind::compare, READ_ST0 | READ_STI, 1);
    reg("DC D8+i fcomp", 0xdc, 0xd8, true, kind::compare, READ_ST0 | READ_STI, 1);
    reg("DD E0+i fucom", 0xdd, 0xe0, true, kind::compare, READ_ST0 | READ_STI, 1);
    reg("DD E8+i fucomp", 0xdd, 0xe8, true, kind::compare, READ_ST0 | READ_STI, 1);
    reg("DE D0+i fcomp", 0xde, 0xd0, true, kind::compare, READ_ST0 | READ_STI, 1);
    reg("DF E0 fnstsw ax", 0xdf, 0xe0, false, kind::status, 0, 0);
    // The rest of the memory forms.
    mem("D9 /0 fld m32", 0xd9, 0, mem_kind::r32, kind::load, READ_MEM, 0, 1);
    mem("DB /0 fild m32", 0xdb, 0, mem_kind::i32, kind::load, 0, 0, 1);
    mem("DD /0 fld m64", 0xdd, 0, mem_kind::r64, kind::load, READ_MEM, 0, 1);
    mem("DF /0 fild m16", 0xdf, 0, mem_kind::i16, kind::load, 0, 0, 1);
    mem("DB /5 fld m80", 0xdb, 5, mem_kind::r80, kind::load, READ_MEM, 0, 1);
    mem("DF /4 fbld", 0xdf, 4, mem_kind::bcd, kind::load, 0, 0, 1);
    mem("DF /5 fild m64", 0xdf, 5, mem_kind::i64, kind::load, 0, 0, 1);
    mem("D9 /2 fst m32", 0xd9, 2, mem_kind::out, kind::store_real, READ_ST0, 1);
    mem("D9 /3 fstp m32", 0xd9, 3, mem_kind::out, kind::store_real, READ_ST0, 1);
    mem("DD /2 fst m64", 0xdd, 2, mem_kind::out, kind::store_real, READ_ST0, 1);
    mem("DD /3 fstp m64", 0xdd, 3, mem_kind::out, kind::store_real, READ_ST0, 1);
    mem("DB /7 fstp m80", 0xdb, 7, mem_kind::out, kind::move, READ_ST0, 1);
    mem("DB /2 fist m32", 0xdb, 2, mem_kind::out, kind::store_int, READ_ST0, 1);
    mem("DB /3 fistp m32", 0xdb, 3, mem_kind::out, kind::store_int, READ_ST0, 1);
    mem("DF /2 fist m16", 0xdf, 2, mem_kind::out, kind::store_int, READ_ST0, 1);
    mem("DF /3 fistp m16", 0xdf, 3, mem_kind::out, kind::store_int, READ_ST0, 1);
    mem("DF /7 fistp m64", 0xdf, 7, mem_kind::out, kind::store_int, READ_ST0, 1);
    mem("DF /6 fbstp", 0xdf, 6, mem_kind::out, kind::store_int, READ_ST0, 1);
    mem("D9 /5 fldcw", 0xd9, 5, mem_kind::cw, kind::control, 0, 0);
    mem("D9 /7 fnstcw", 0xd9, 7, mem_kind::out, kind::control, 0, 0);
    mem("DD /7 fnstsw m16", 0xdd, 7, mem_kind::out, kind::status, 0, 0);
    mem("D9 /4 fldenv", 0xd9, 4, mem_kind::env, kind::env_load, 0, 0);
    mem("D9 /6 fnstenv", 0xd9, 6, mem_kind::out, kind::env_store, 0, 0);
    mem("DD /4 frstor", 0xdd, 4, mem_kind::image, kind::image_load, 0, 0);
    mem("DD /6 fnsave", 0xdd, 6, mem_kind::out, kind::image_store, 0, 0);
    return t;
}

// ---- Values.

bool is_zero(const temp_real& t) { return t.sig == 0; }
bool is_denormal(const temp_real& t) { return (t.sign_exp & 0x7fff) == 0 && t.sig != 0; }
temp_real make(bool neg, int exp, uint64_t sig) { return {sig, uint16_t((neg ? FPE_SIGN : 0) | exp)}; }
// The exponent of a non-zero value once normalised (a denormal's scale is exponent 1).
int norm_exp(const temp_real& t) {
    int e = (t.sign_exp & 0x7fff) == 0 ? 1 : t.sign_exp & 0x7fff;
    for (uint64_t m = t.sig; (m & ONE) == 0; m <<= 1) --e;
    return e;
}
// m / 2^frac as an extended value.
temp_real from_fixed(bool neg, uint64_t m, int frac) {
    if (m == 0) return make(neg, 0, 0);
    int e = FPE_BIAS + 63 - frac;
    while ((m & ONE) == 0) {
        m <<= 1;
        --e;
    }
    return make(neg, e, m);
}

struct rng {
    uint64_t x;
    uint64_t next() {                      // splitmix64
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

uint64_t random_sig(rng& r) {
    switch (r.below(7)) {
    case 0: return ONE;
    case 1: return ~0ull;
    case 2: return ONE | 1ull << r.below(63);
    case 3: return (ONE | r.next()) & ~((1ull << r.below(63)) - 1);   // short: exact results
    case 4: return (ONE | r.next()) & ~0xffffffffffull;
    default: return ONE | r.next();
    }
}

temp_real random_ext(rng& r) {
    const bool neg = r.chance(50);
    const uint64_t sig = random_sig(r);
    switch (r.below(13)) {
    case 0: return make(neg, 0, 0);
    case 1: return make(neg, int(0x7ffe - r.below(70)), sig);           // near overflow
    case 2: return make(neg, int(1 + r.below(70)), sig);                // near underflow
    case 3: return make(neg, 0, sig >> (1 + r.below(63)));              // denormal
    case 4: return make(neg, int(1 + r.below(0x7ffe)), sig);            // anywhere
    case 5: return make(neg, int(0x5fff - 40 + r.below(80)), sig);      // products near overflow
    case 6: return make(neg, int(0x2000 - 40 + r.below(80)), sig);      // products near underflow
    case 7:
    case 8: return from_fixed(neg, r.next() >> r.below(64), int(r.below(4)));   // integers and halves
    default: return make(neg, int(0x3fff - 40 + r.below(80)), sig);
    }
}

// The operands a unit treats apart: infinities, quiet and signalling NaNs, and the encodings
// it refuses (pseudo-infinities, pseudo-NaNs, unnormals), with pseudo-denormals, which it
// takes as the denormals of their value.
temp_real special_ext(rng& r) {
    const bool neg = r.chance(50);
    const uint64_t payload = r.next() >> (1 + r.below(63));
    switch (r.below(6)) {
    case 0: return make(neg, 0x7fff, ONE);
    case 1: return make(neg, 0x7fff, ONE | 1ull << 62 | (payload & ((1ull << 62) - 1)));
    case 2: return make(neg, 0x7fff, ONE | ((payload & ((1ull << 62) - 1)) | 1));
    case 3: return make(neg, 0x7fff, payload & ~ONE);
    case 4: return make(neg, int(1 + r.below(0x7ffe)), payload & ~ONE);
    default: return make(neg, 0, ONE | (payload & ~ONE));
    }
}

// A second operand related to the first: its negation or itself (exact zeros and doublings),
// the same exponent (deep cancellation), or an exponent a little apart (alignment).
temp_real related(rng& r, const temp_real& a) {
    temp_real b = a;
    switch (r.below(4)) {
    case 0: b.sign_exp ^= FPE_SIGN; break;
    case 1: break;
    case 2: b.sig ^= r.next() & ((1ull << r.below(63)) - 1); b.sign_exp ^= r.chance(50) ? FPE_SIGN : 0; break;
    default: {
        const int e = (a.sign_exp & 0x7fff) - 70 + int(r.below(141));
        if (e < 1 || e > 0x7ffe || is_zero(a)) return random_ext(r);
        b = make(r.chance(50), e, random_sig(r));
    }
    }
    return b;
}

uint16_t random_cw(rng& r) {
    const uint32_t masks = r.chance(60) ? 0x3f : r.below(64);
    static constexpr uint32_t precisions[] = {0, 2, 3, 3};
    return uint16_t(0x40 | masks | precisions[r.below(4)] << 8 | r.below(4) << 10 | r.below(2) << 12);
}

// ---- Cases and the two machines.

struct diff_case {
    const encoding* e;
    uint8_t insn[2];
    int i;
    int depth;
    fpe_state in;
    uint8_t mem[HOST_MEM];
    uint32_t eax;
};

struct outcome {
    fpe_state s;
    uint32_t eax;
    uint8_t mem[HOST_MEM];
};

outcome unit(const diff_case& c) {
    const host_result h = on_host(c.in, c.depth, c.insn, 2, c.mem, c.eax);
    outcome o;
    o.s = h.s;
    o.eax = h.eax;
    memcpy(o.mem, h.mem, HOST_MEM);
    return o;
}

// Conversions between memory formats and extended values, done by the unit (exact both ways
// for the values used: a format's own values, and those with low bits cleared).
std::pair<uint8_t, int> load_of(mem_kind m) {
    switch (m) {
    case mem_kind::r32: return {0xd9, 0};
    case mem_kind::r64: return {0xdd, 0};
    case mem_kind::i16: return {0xdf, 0};
    case mem_kind::i32: return {0xdb, 0};
    default: return {0xdb, 5};
    }
}
temp_real ext_of(mem_kind m, const uint8_t* bytes) {
    fpe_state s{};
    s.cw = 0x37f;
    uint8_t mem[HOST_MEM] = {};
    memcpy(mem, bytes, 10);
    const auto [esc, op] = load_of(m);
    const uint8_t insn[] = {esc, uint8_t(op << 3 | 3), 0xdb, 0x7b, 0x10};   // load; fstp m80 [ebx+16]
    const host_result h = on_host(s, 0, insn, sizeof insn, mem, 0);
    temp_real t;
    memcpy(&t.sig, h.mem + 16, 8);
    memcpy(&t.sign_exp, h.mem + 24, 2);
    return t;
}
void store_as(mem_kind m, const temp_real& t, uint8_t* bytes) {
    fpe_state s{};
    s.cw = 0x37f;
    uint8_t mem[HOST_MEM] = {};
    memcpy(mem + 16, &t.sig, 8);
    memcpy(mem + 24, &t.sign_exp, 2);
    const auto [esc, op] = load_of(m);
    // fld m80 [ebx+16]; fstp / fistp in the operand's format
    const uint8_t insn[] = {0xdb, 0x6b, 0x10, esc, uint8_t((op == 0 ? 3 : 7) << 3 | 3)};
    const host_result h = on_host(s, 0, insn, sizeof insn, mem, 0);
    const size_t n = m == mem_kind::r32 || m == mem_kind::i32 ? 4 : m == mem_kind::r64 ? 8 : m == mem_kind::i16 ? 2 : 10;
    memcpy(bytes, h.mem, n);
}

class fpe_diff : public ::testing::Test {
protected:
    void SetUp() override { hosted::user_memory_reset(UBASE, 0x4000); }

    outcome emulate(const diff_case& c) {
        outcome o;
        o.s = c.in;
        memcpy(hosted::user_memory_ptr(CODE, 2), c.insn, 2);
        memcpy(hosted::user_memory_ptr(DATA, HOST_MEM), c.mem, HOST_MEM);
        trap_frame f{};
        f.tf_cs = 0x1b;
        f.tf_ds = 0x23;
        f.tf_eip = CODE;
        f.tf_ebx = DATA;
        f.tf_eax = c.eax;
        const int e = math_emulate_state(&f, &o.s);
        EXPECT_EQ(e, 0) << c.e->name;
        o.eax = f.tf_eax;
        memcpy(o.mem, hosted::user_memory_ptr(DATA, HOST_MEM), HOST_MEM);
        return o;
    }
};

temp_real value_at(const diff_case& c, ref r) {
    switch (r) {
    case ref::st0: return reg_of(c.in, 0);
    case ref::sti: return reg_of(c.in, c.i);
    default: return ext_of(c.e->m, c.mem);
    }
}
void set_value(diff_case* c, ref r, const temp_real& t) {
    if (r == ref::mem) {
        store_as(c->e->m, t, c->mem);
        return;
    }
    uint8_t* p = c->in.regs[(((c->in.sw >> 11) & 7) + (r == ref::st0 ? 0 : c->i)) & 7];
    memcpy(p, &t.sig, 8);
    memcpy(p + 8, &t.sign_exp, 2);
}

diff_case make_case(rng& r, const encoding& e) {
    diff_case c{};
    c.e = &e;
    const int max_depth = 8 - e.pushes;
    c.depth = e.need + int(r.below(uint32_t(max_depth - e.need + 1)));
    c.i = e.any_i ? int(r.below(e.reads & READ_STI ? uint32_t(c.depth) : 8u)) : 0;
    c.insn[0] = e.esc;
    c.insn[1] = uint8_t(e.modrm | c.i);
    for (auto& b : c.mem) b = uint8_t(r.next());
    c.eax = uint32_t(r.next());
    c.in.cw = random_cw(r);
    const uint32_t top = r.below(8);
    c.in.sw = top << 11 | (uint32_t(r.next()) & (FPE_SW_C0 | 0x200 | FPE_SW_C2 | FPE_SW_C3)) |
              (uint32_t(r.next()) & c.in.cw & 0x3f);      // flags already raised, masked ones only
    for (auto& reg : c.in.regs)
        for (auto& b : reg) b = uint8_t(r.next());
    for (int k = 0; k < c.depth; ++k) {
        const temp_real t = r.chance(6)                        ? special_ext(r)
                          : e.k == kind::scale && k == 1 && r.chance(70)
                                ? from_fixed(r.chance(50), r.next() >> (48 + r.below(16)), int(r.below(3)))
                                : random_ext(r);
        memcpy(c.in.regs[(top + k) & 7], &t.sig, 8);
        memcpy(c.in.regs[(top + k) & 7] + 8, &t.sign_exp, 2);
    }
    switch (e.m) {
    case mem_kind::r32: {
        uint32_t v = uint32_t(r.next()) & 0x807fffff;
        const uint32_t exps[] = {0, 0, 1 + r.below(254), 254 - r.below(4), 1 + r.below(4), 127 - 30 + r.below(60)};
        v |= exps[r.below(6)] << 23;
        if (r.chance(15)) v &= 0x80000000;
        if (r.chance(6)) v |= 0x7f800000;                  // infinities and NaNs
        memcpy(c.mem, &v, 4);
        break;
    }
    case mem_kind::r64: {
        uint64_t v = r.next() & 0x800fffffffffffffull;
        const uint64_t exps[] = {0, 0, 1 + r.below(2046), 2046 - r.below(4), 1 + r.below(4), 1023 - 60 + r.below(120)};
        v |= exps[r.below(6)] << 52;
        if (r.chance(15)) v &= 1ull << 63;
        if (r.chance(6)) v |= 0x7ffull << 52;
        memcpy(c.mem, &v, 8);
        break;
    }
    case mem_kind::i16: case mem_kind::i32: case mem_kind::i64: {
        const int bits = e.m == mem_kind::i16 ? 16 : e.m == mem_kind::i32 ? 32 : 64;
        uint64_t v = r.next() >> (64 - 1 - r.below(uint32_t(bits)));
        if (r.chance(50)) v = 0 - v;
        if (r.chance(5)) v = 1ull << (bits - 1);           // the most negative
        memcpy(c.mem, &v, size_t(bits / 8));
        break;
    }
    case mem_kind::r80: {
        const temp_real t = r.chance(6) ? special_ext(r) : random_ext(r);
        memcpy(c.mem, &t.sig, 8);
        memcpy(c.mem + 8, &t.sign_exp, 2);
        break;
    }
    case mem_kind::bcd: {
        memset(c.mem, 0, 10);
        const uint32_t digits = r.below(19);
        for (uint32_t d = 0; d < digits; ++d) c.mem[d / 2] |= uint8_t(r.below(10) << (4 * (d & 1)));
        c.mem[9] = r.chance(50) ? 0x80 : 0;
        break;
    }
    case mem_kind::cw: {
        const uint16_t cw = random_cw(r);
        memcpy(c.mem, &cw, 2);
        break;
    }
    case mem_kind::env: case mem_kind::image: {
        const uint16_t cw = random_cw(r);
        memcpy(c.mem, &cw, 2);
        if (e.m == mem_kind::image) {
            for (int k = 0; k < 8; ++k) {
                const temp_real t = random_ext(r);
                memcpy(c.mem + 28 + 10 * k, &t.sig, 8);
                memcpy(c.mem + 28 + 10 * k + 8, &t.sign_exp, 2);
            }
            if (r.chance(70)) memset(c.mem + 8, 0, 2);     // every register tagged valid
        }
        break;
    }
    default: break;
    }
    // The second operand of a two-operand instruction, often related to the first.
    if ((e.x != ref::none || e.k == kind::compare) && (e.reads & (READ_STI | READ_MEM)) && r.chance(40)) {
        if (e.reads & READ_STI) {
            if (c.i != 0) set_value(&c, ref::sti, related(r, reg_of(c.in, 0)));
        } else if (e.m == mem_kind::r32 || e.m == mem_kind::r64) {
            set_value(&c, ref::st0, related(r, ext_of(e.m, c.mem)));
        }
    } else if ((e.k == kind::mul || e.k == kind::div) && r.chance(40)) {
        // A register operand whose exponent puts the result at the edge of the range: at
        // exponent 0 or 0x7fff, give or take two.
        const ref adj = e.x == ref::mem ? e.y : e.x == ref::st0 && e.y == ref::mem ? ref::st0 : r.chance(50) ? e.x : e.y;
        const ref other = adj == e.x ? e.y : e.x;
        temp_real a = value_at(c, adj);
        const temp_real o = value_at(c, other);
        if (!is_zero(a) && !is_zero(o) && !(adj != ref::mem && other != ref::mem && c.i == 0)) {
            const int target = (r.chance(50) ? 0 : 0x7fff) + int(r.below(5)) - 2;
            const int eo = norm_exp(o);
            const int ea = e.k == kind::mul ? target + FPE_BIAS - 1 - eo
                         : adj == e.x      ? target + eo - FPE_BIAS
                                           : eo + FPE_BIAS - target;
            if (ea >= 1 && ea <= 0x7ffe) {
                a = make(a.sign_exp & FPE_SIGN, ea, a.sig | ONE);
                set_value(&c, adj, a);
            }
        }
    } else if ((e.m == mem_kind::i16 || e.m == mem_kind::i32) && r.chance(30)) {
        temp_real t = ext_of(e.m, c.mem);
        if (r.chance(50)) t.sign_exp ^= FPE_SIGN;
        set_value(&c, ref::st0, t);
    }
    return c;
}

// ---- Comparison.

std::string differences(const diff_case& c, const outcome& emu, const outcome& other) {
    std::string out;
    char buf[160];
    auto add = [&](const char* what, uint32_t a, uint32_t b) {
        snprintf(buf, sizeof buf, "%s emulator 0x%x, other 0x%x; ", what, a, b);
        out += buf;
    };
    if ((emu.s.cw & 0xffff) != (other.s.cw & 0xffff)) add("cw", emu.s.cw & 0xffff, other.s.cw & 0xffff);
    if ((emu.s.sw & SW_COMPARED) != (other.s.sw & SW_COMPARED)) add("sw", emu.s.sw & 0xffff, other.s.sw & 0xffff);
    for (int p = 0; p < 8; ++p)
        if (memcmp(emu.s.regs[p], other.s.regs[p], 10) != 0) {
            temp_real a, b;
            memcpy(&a.sig, emu.s.regs[p], 8);
            memcpy(&a.sign_exp, emu.s.regs[p] + 8, 2);
            memcpy(&b.sig, other.s.regs[p], 8);
            memcpy(&b.sign_exp, other.s.regs[p] + 8, 2);
            snprintf(buf, sizeof buf, "register %d (ST%d after) emulator %s, other %s; ", p,
                     (p - int((emu.s.sw >> 11) & 7) + 8) & 7, hex(a).c_str(), hex(b).c_str());
            out += buf;
        }
    const uint32_t eax_mask = c.e->k == kind::status ? 0xffff0000u | SW_COMPARED : ~0u;
    if ((emu.eax & eax_mask) != (other.eax & eax_mask)) add("eax", emu.eax, other.eax);
    // Stored status words compare as the state's; an environment or image only in its control
    // and status words (and registers).
    uint8_t mask[HOST_MEM];
    memset(mask, 0xff, sizeof mask);
    if (c.e->k == kind::status) {
        mask[0] = uint8_t(SW_COMPARED);
        mask[1] = uint8_t(SW_COMPARED >> 8);
    } else if (c.e->k == kind::env_store || c.e->k == kind::image_store) {
        memset(mask + 2, 0, 26);
        mask[4] = uint8_t(SW_COMPARED);
        mask[5] = uint8_t(SW_COMPARED >> 8);
    }
    for (size_t k = 0; k < HOST_MEM; ++k)
        if ((emu.mem[k] ^ other.mem[k]) & mask[k]) {
            snprintf(buf, sizeof buf, "memory +%zu emulator %02x, other %02x; ", k, emu.mem[k], other.mem[k]);
            out += buf;
        }
    return out;
}

// The value's bits below its units place are not all zero.
bool has_fraction(const temp_real& t) {
    if (is_zero(t)) return false;
    const int shift = FPE_BIAS + 63 - (t.sign_exp & 0x7fff);
    if (shift <= 0) return false;
    return shift >= 64 || (t.sig & ((1ull << shift) - 1)) != 0;
}

// The operands as the emulator's fixed-point sum sees them: the larger keeps all but its two
// lowest significand bits, the smaller loses as many more as it is shifted right; 64 places
// smaller it is dropped whole, and the larger then keeps every bit.
bool truncate_operands(temp_real* x, temp_real* y) {
    if (is_zero(*x) || is_zero(*y)) return false;
    auto scale = [](const temp_real& t) { return (t.sign_exp & 0x7fff) == 0 ? 1 : t.sign_exp & 0x7fff; };
    temp_real* big = scale(*x) >= scale(*y) ? x : y;
    temp_real* small = big == x ? y : x;
    const int d = scale(*big) - scale(*small);
    const temp_real bx = *x, by = *y;
    if (d >= 64) {
        small->sig = 0;
    } else {
        big->sig &= ~3ull;
        small->sig = d + 2 >= 64 ? 0 : small->sig & ~((1ull << (d + 2)) - 1);
    }
    for (temp_real* t : {big, small})
        if (t->sig == 0) t->sign_exp &= FPE_SIGN;
    return memcmp(&bx.sig, &x->sig, 8) != 0 || memcmp(&by.sig, &y->sig, 8) != 0 || bx.sign_exp != x->sign_exp ||
           by.sign_exp != y->sign_exp;
}

// A value the emulator's own arithmetic never sees: exponent 0x7fff, or an encoding a unit
// refuses. With such an operand the unit's masked result is the design's.
bool unsupported(const temp_real& t) { return (t.sign_exp & 0x7fff) != 0 && !(t.sig & ONE); }
bool special(const temp_real& t) { return (t.sign_exp & 0x7fff) == 0x7fff || ((t.sign_exp & 0x7fff) != 0 && !(t.sig & ONE)); }
bool special_operand(const diff_case& c) {
    for (ref r : {c.e->x, c.e->y})
        if (r != ref::none && special(value_at(c, r))) return true;
    return false;
}

int phys(const diff_case& c, ref r) { return (((c.in.sw >> 11) & 7) + (r == ref::st0 ? 0 : c.i)) & 7; }

// What the design gives for the case, from the unit's runs; `rules` names the rules that
// changed it. For the numeric instructions the unit runs with no flags raised beforehand, so
// that its result's flags are the ones the instruction raised; the earlier ones are added
// back at the end.
outcome designed(const diff_case& c, std::vector<const char*>* rules) {
    diff_case d = c;
    const kind k = c.e->k;
    const bool arith = (k == kind::add || k == kind::mul || k == kind::div) && !special_operand(c);
    const uint32_t initial = numeric(k) ? c.in.sw & 0x3f : 0;
    d.in.sw &= ~initial;
    if (arith && ((d.in.cw >> 8) & 3) != 3) {
        d.in.cw |= 0x300;
        rules->push_back(R_PRECISION);
    }
    if (arith && k != kind::add && ((d.in.cw >> 10) & 3) != 3) {
        d.in.cw |= 0xc00;
        rules->push_back(R_CHOPPED);
    }
    bool truncated = false;
    if (arith && k == kind::add) {
        temp_real x = value_at(c, c.e->x), y = value_at(c, c.e->y);
        if ((truncated = truncate_operands(&x, &y))) {
            set_value(&d, c.e->x, x);
            set_value(&d, c.e->y, y);
            rules->push_back(R_TRUNCATED);
        }
    }
    if (k == kind::constant && ((d.in.cw >> 10) & 3) != 0) {
        d.in.cw &= ~0xc00u;
        rules->push_back(R_CONSTANT);
    }
    outcome o = unit(d);
    if (numeric(k) && (o.s.sw & ~d.in.cw & 0x3f) != 0) {
        d.in.cw |= 0x3f;
        o = unit(d);
        rules->push_back(R_MASKED);
    }
    if (numeric(k) || k == kind::constant) o.s.cw = c.in.cw;
    // Operands changed for the run read as they were, unless the result went there.
    if (truncated) {
        for (ref r : {c.e->x, c.e->y}) {
            if (r == ref::mem) memcpy(o.mem, c.mem, 10);
            else if (phys(c, r) != phys(c, c.e->dest)) memcpy(o.s.regs[phys(c, r)], c.in.regs[phys(c, r)], 10);
        }
    }

    // A denormal among the operands the instruction reads.
    bool denormal_read = false;
    const unsigned reads = c.e->reads;
    if ((reads & READ_ST0) && c.depth > 0) denormal_read |= is_denormal(reg_of(c.in, 0));
    if (reads & READ_STI) denormal_read |= is_denormal(reg_of(c.in, c.i));
    if (reads & READ_ST1) denormal_read |= is_denormal(reg_of(c.in, 1));
    if (reads & READ_MEM) {
        const temp_real m = ext_of(c.e->m, c.mem);
        if (c.e->m == mem_kind::r80) denormal_read |= is_denormal(m);
        else if (c.e->m == mem_kind::r32) denormal_read |= m.sig != 0 && (m.sign_exp & 0x7fff) < 0x3fff - 126;
        else denormal_read |= m.sig != 0 && (m.sign_exp & 0x7fff) < 0x3fff - 1022;
    }
    if (denormal_read && (o.s.sw & DE)) {
        o.s.sw &= ~DE;
        rules->push_back(R_DENORMAL_OPERAND);
    }

    const uint32_t raised = o.s.sw & 0x3f;
    auto set_raised = [&](uint32_t flags) { o.s.sw = (o.s.sw & ~0x3fu) | flags; };
    auto set_dest = [&](const temp_real& t) {
        memcpy(o.s.regs[phys(c, c.e->dest)], &t.sig, 8);
        memcpy(o.s.regs[phys(c, c.e->dest)] + 8, &t.sign_exp, 2);
    };
    if (arith && k == kind::div) {
        const temp_real x = value_at(c, c.e->x), y = value_at(c, c.e->y);
        temp_real q;
        memcpy(&q.sig, o.s.regs[phys(c, c.e->dest)], 8);
        memcpy(&q.sign_exp, o.s.regs[phys(c, c.e->dest)] + 8, 2);
        if (is_zero(y)) {
            // Otherwise the unit's masked result: the signed infinity, or for 0 / 0 the
            // indefinite value flagging invalid.
            if (!is_zero(x) && (c.in.cw & ZE) == 0) {
                set_dest(value_at(c, c.e->dest));
                set_raised(ZE);
                rules->push_back(R_ZERO_DIVISOR);
            }
        } else if (raised & OE) {
            set_dest(value_at(c, c.e->dest));
            set_raised(OE);
            rules->push_back(R_OVERFLOW_KEEPS);
        } else if (!is_zero(x) && norm_exp(x) - norm_exp(y) < -FPE_BIAS) {
            set_dest(make((x.sign_exp ^ y.sign_exp) & FPE_SIGN, 0, 0));
            set_raised(UE);
            rules->push_back(R_TINY_QUOTIENT);
        } else if (!is_zero(x) && (q.sign_exp & 0x7fff) == 0) {
            // Whether the quotient had a remainder before it was shifted: the same division
            // with the dividend scaled into the normal range.
            fpe_state s{};
            s.cw = 0xf7f;
            const temp_real xs = make(x.sign_exp & FPE_SIGN, norm_exp(x) + 0x3000, x.sig << __builtin_clzll(x.sig));
            memcpy(s.regs[0], &xs.sig, 8);
            memcpy(s.regs[0] + 8, &xs.sign_exp, 2);
            memcpy(s.regs[1], &y.sig, 8);
            memcpy(s.regs[1] + 8, &y.sign_exp, 2);
            const uint8_t fdiv[] = {0xd8, 0xf1};
            const host_result h = on_host(s, 2, fdiv, 2, c.mem, 0);
            set_raised(DE | (h.s.sw & PE));
            rules->push_back(R_TINY_QUOTIENT);
        }
    } else if (arith && k == kind::mul && (raised & OE)) {
        set_dest(value_at(c, c.e->dest));
        set_raised(OE);
        rules->push_back(R_OVERFLOW_KEEPS);
    } else if (k == kind::store_int && (raised & IE) && !unsupported(reg_of(c.in, 0))) {
        set_raised((raised & ~(IE | PE)) | OE | (has_fraction(reg_of(c.in, 0)) ? PE : 0));
        rules->push_back(R_INTEGER_RANGE);
    }
    o.s.sw |= initial;
    return o;
}

std::string describe(const diff_case& c) {
    std::string out;
    char buf[120];
    snprintf(buf, sizeof buf, "%s: bytes %02x %02x, cw 0x%04x, sw 0x%04x, eax 0x%08x", c.e->name.c_str(), c.insn[0],
             c.insn[1], c.in.cw & 0xffff, c.in.sw & 0xffff, c.eax);
    out += buf;
    for (int k = 0; k < c.depth; ++k) out += ", ST" + std::to_string(k) + " " + hex(reg_of(c.in, k));
    if (c.e->m != mem_kind::none && c.e->m != mem_kind::out) {
        out += ", memory";
        const size_t n = c.e->m == mem_kind::image ? 108 : c.e->m == mem_kind::env ? 28 : 10;
        for (size_t k = 0; k < n; ++k) {
            snprintf(buf, sizeof buf, " %02x", c.mem[k]);
            out += buf;
        }
    }
    return out;
}

// The verdict on one case: empty when the emulator equals the unit or the design; otherwise
// what differs. `*rules` holds the rules that explained a difference.
std::string judge(const diff_case& c, const outcome& emu, std::vector<const char*>* rules) {
    const std::string plain = differences(c, emu, unit(c));
    if (plain.empty()) return "";
    const std::string by_design = differences(c, emu, designed(c, rules));
    if (by_design.empty()) return "";
    std::string applied;
    for (const char* r : *rules) applied += std::string(applied.empty() ? "" : "; ") + r;
    rules->clear();
    return describe(c) + "\n  against the unit: " + plain + "\n  against the design (" +
           (applied.empty() ? "no rule applies" : applied) + "): " + by_design;
}

uint64_t test_seed() {
    const char* s = getenv("MIRAST_FPE_SEED");
    return s != nullptr ? strtoull(s, nullptr, 0) : 0x5eed0f87ull;
}
}  // namespace

TEST_F(fpe_diff, random_cases_match_the_unit_or_a_design_rule) {
    const std::vector<encoding> table = encodings();
    const uint64_t seed = test_seed();
    rng r{seed};
    int failures = 0;
    for (int n = 0; n < 200000 && failures < 5; ++n) {
        const diff_case c = make_case(r, table[r.below(uint32_t(table.size()))]);
        std::vector<const char*> rules;
        const std::string verdict = judge(c, emulate(c), &rules);
        if (!verdict.empty()) {
            ++failures;
            ADD_FAILURE() << "seed 0x" << std::hex << seed << std::dec << " case " << n << ": " << verdict;
        }
    }
}

// The results decided for the emulator's range and images, each against the unit: equal bit
// for bit, or (products and quotients at exponent 0x7fff) different only by the named rule.
TEST_F(fpe_diff, decided_cases) {
    const std::vector<encoding> table = encodings();
    auto find = [&](const uint8_t* insn) -> const encoding* {
        for (const encoding& e : table)
            if (e.esc == insn[0] && (e.any_i ? (insn[1] & 0xf8) == e.modrm : insn[1] == e.modrm)) return &e;
        return nullptr;
    };
    const temp_real p0{0, 0}, n0{0, FPE_SIGN}, one{ONE, 0x3fff}, two{ONE, 0x4000}, half{ONE, 0x3ffe};
    const temp_real three_halves{0xc000000000000000ull, 0x3fff}, minus_three_halves{0xc000000000000000ull, 0xbfff};
    const temp_real biggest{~0ull, 0x7ffe}, big{ONE, 0x7ffe}, big_3{0xc000000000000000ull, 0x7ffe};
    const temp_real minus_big_3{0xc000000000000000ull, 0xfffe};
    const std::vector<uint16_t> modes = {0x037f, 0x077f, 0x0b7f, 0x0f7f}, chop = {0x0f7f};
    const std::vector<uint16_t> unmasked = {0x0b40, 0x0372};
    double d15 = 1.5;
    std::vector<uint8_t> m64_15(8);
    memcpy(m64_15.data(), &d15, 8);
    std::vector<uint8_t> image(108);
    {
        const uint32_t words[7] = {0x0b7f, 3u << 11 | FPE_SW_C3, 0, 0x1234, 0x001b, 0x5678, 0x0023};
        memcpy(image.data(), words, 28);
        for (int k = 0; k < 8; ++k) {
            const temp_real t{ONE | uint64_t(k), uint16_t(0x3fff + k)};
            memcpy(image.data() + 28 + 10 * k, &t.sig, 8);
            memcpy(image.data() + 36 + 10 * k, &t.sign_exp, 2);
        }
    }
    struct decided_case {
        const char* name;
        uint8_t insn[2];
        std::vector<temp_real> stack;      // ST0 first
        std::vector<uint8_t> mem;
        std::vector<uint16_t> cws;
        const char* rule;                  // null: the unit's result bit for bit
    };
    const decided_case cases[] = {
        {"(-0) + (+0)", {0xd8, 0xc1}, {n0, p0}, {}, modes, nullptr},
        {"(+0) + (-0)", {0xd8, 0xc1}, {p0, n0}, {}, modes, nullptr},
        {"(-0) + (-0)", {0xd8, 0xc1}, {n0, n0}, {}, modes, nullptr},
        {"(-0) - (-0)", {0xd8, 0xe1}, {n0, n0}, {}, modes, nullptr},
        {"(+0) - (+0)", {0xde, 0xe9}, {p0, p0}, {}, modes, nullptr},
        {"1.5 - 1.5", {0xd8, 0xe1}, {three_halves, three_halves}, {}, modes, nullptr},
        {"-1.5 + m64 1.5", {0xdc, 0x03}, {minus_three_halves}, m64_15, modes, nullptr},
        {"7ffe:ffffffffffffffff + itself", {0xd8, 0xc0}, {biggest}, {}, modes, nullptr},
        {"7ffe:c000000000000000 + itself", {0xdc, 0xc1}, {big_3, big_3}, {}, modes, nullptr},
        {"-7ffe:c000000000000000 - 7ffe:c000000000000000", {0xd8, 0xe1}, {minus_big_3, big_3}, {}, modes, nullptr},
        {"2 x 7ffe:8000000000000000: exponent 0x7fff", {0xd8, 0xc9}, {two, big}, {}, modes, R_OVERFLOW_KEEPS},
        {"1.5 x 7ffe:c000000000000000: exponent 0x7fff", {0xd8, 0xc9}, {three_halves, big_3}, {}, modes,
         R_OVERFLOW_KEEPS},
        {"7ffe:8000000000000000 / 0.5: exponent 0x7fff", {0xd8, 0xf1}, {big, half}, {}, modes, R_OVERFLOW_KEEPS},
        {"2001:8000000000000000 x 1ffe:8000000000000000 = 0000:4000000000000000", {0xd8, 0xc9},
         {{ONE, 0x2001}, {ONE, 0x1ffe}}, {}, modes, nullptr},
        {"2001:c000000000000001 x 1ffe:8000000000000000, chopped into the denormal form", {0xd8, 0xc9},
         {{0xc000000000000001ull, 0x2001}, {ONE, 0x1ffe}}, {}, chop, nullptr},
        {"a product at exponent -10", {0xdc, 0xc9}, {{ONE, 0x2001}, {0xa000000000000000ull, 0x1ff4}}, {}, modes, nullptr},
        {"0001:8000000000000000 squared: too small even for a denormal", {0xd8, 0xc8}, {{ONE, 0x0001}}, {}, chop, nullptr},
        {"fscale 1.5 by 20000", {0xd9, 0xfd}, {three_halves, from_fixed(false, 20000, 0)}, {}, modes, nullptr},
        {"fscale -1.5 by 20000", {0xd9, 0xfd}, {minus_three_halves, from_fixed(false, 20000, 0)}, {}, modes, nullptr},
        {"fscale 1.5 by -20000", {0xd9, 0xfd}, {three_halves, from_fixed(true, 20000, 0)}, {}, modes, nullptr},
        {"fscale 1 by -16400: a denormal held exactly", {0xd9, 0xfd}, {one, from_fixed(true, 16400, 0)}, {}, modes, nullptr},
        {"fscale 3fff:ffffffffffffffff by -16383", {0xd9, 0xfd}, {{~0ull, 0x3fff}, from_fixed(true, 16383, 0)}, {},
         modes, nullptr},
        {"fnstenv with exceptions unmasked", {0xd9, 0x33}, {one, two}, {}, unmasked, nullptr},
        {"fnsave with the stack top at 5", {0xdd, 0x33}, {one, two, three_halves}, {}, modes, nullptr},
        {"frstor of an image with the stack top at 3", {0xdd, 0x23}, {one}, image, modes, nullptr},
    };
    for (const decided_case& dc : cases)
        for (uint16_t cw : dc.cws) {
            diff_case c{};
            c.e = find(dc.insn);
            ASSERT_NE(c.e, nullptr) << dc.name;
            memcpy(c.insn, dc.insn, 2);
            c.i = dc.insn[1] & 7;
            c.depth = int(dc.stack.size());
            c.in.cw = cw;
            const int top = (8 - c.depth) & 7;
            c.in.sw = uint32_t(top) << 11;
            for (int k = 0; k < c.depth; ++k) {
                memcpy(c.in.regs[(top + k) & 7], &dc.stack[size_t(k)].sig, 8);
                memcpy(c.in.regs[(top + k) & 7] + 8, &dc.stack[size_t(k)].sign_exp, 2);
            }
            memcpy(c.mem, dc.mem.data(), dc.mem.size());
            c.eax = 0x12345678;
            const outcome emu = emulate(c);
            const std::string plain = differences(c, emu, unit(c));
            char trace[120];
            snprintf(trace, sizeof trace, "%s, cw 0x%04x", dc.name, cw);
            SCOPED_TRACE(trace);
            if (dc.rule == nullptr) {
                EXPECT_EQ(plain, "") << describe(c);
                continue;
            }
            EXPECT_NE(plain, "") << describe(c);
            std::vector<const char*> rules;
            EXPECT_EQ(differences(c, emu, designed(c, &rules)), "") << describe(c);
            EXPECT_NE(std::find(rules.begin(), rules.end(), dc.rule), rules.end()) << describe(c);
        }
}
