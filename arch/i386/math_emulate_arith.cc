// Arithmetic and conversions on the x87 extended format for the floating-point emulator.
//
// Rules:
// - Pure functions of their operands and the control word; exception flags go to the
//   caller's status word, never to a signal.
// - Special operands give what a unit gives with the exception masked: a NaN operand is the
//   result (quieted, flagging invalid when it was signalling), an encoding a unit refuses
//   (an unnormal, a pseudo-NaN, a pseudo-infinity) and the invalid forms (inf - inf,
//   0 x inf, 0 / 0, inf / inf) give the indefinite NaN and flag invalid, infinities give the
//   defined infinities and zeros. Finite operands go through the emulator's own arithmetic.
// - Results of finite operands keep to the finite range: a sum or a scaling that reaches
//   exponent 0x7fff overflows, a product or quotient that does leaves its destination
//   unchanged, and results below the normal range take the denormal form.
#include "arch/i386/math_emulate.h"

#include <utility>

namespace {
constexpr uint64_t TOP = 1ull << 63;
constexpr int EXP_MAX = 0x7fff;

bool negative(const temp_real& v) { return (v.sign_exp & FPE_SIGN) != 0; }
int exponent(const temp_real& v) { return v.sign_exp & 0x7fff; }
bool is_zero(const temp_real& v) { return v.sig == 0; }
temp_real make(bool neg, int exp, uint64_t sig) {
    return {sig, static_cast<uint16_t>((neg ? FPE_SIGN : 0) | (exp & 0x7fff))};
}
int rounding(uint32_t cw) { return (cw >> 10) & 3; }
enum : int { RND_NEAREST = 0, RND_DOWN = 1, RND_UP = 2, RND_ZERO = 3 };
constexpr uint64_t QUIET = 1ull << 62;     // the NaN's quiet bit, below the integer bit
// What a unit stores for an invalid operation: the negative quiet NaN with no payload.
constexpr temp_real INDEFINITE{TOP | QUIET, 0xffff};

// The operand classes a unit tells apart. `unsupported` is an encoding it refuses as an
// operand: a non-zero exponent without the integer bit (an unnormal, or at 0x7fff a
// pseudo-infinity or pseudo-NaN). A denormal and a pseudo-denormal (exponent 0 with the
// integer bit) are finite.
enum class cls { zero, finite, infinity, quiet_nan, signalling_nan, unsupported };
cls classify(const temp_real& v) {
    const int e = exponent(v);
    if (e != 0 && (v.sig & TOP) == 0) return cls::unsupported;
    if (e == EXP_MAX) return v.sig == TOP ? cls::infinity : (v.sig & QUIET) ? cls::quiet_nan : cls::signalling_nan;
    return v.sig == 0 ? cls::zero : cls::finite;
}
bool is_nan(cls c) { return c == cls::quiet_nan || c == cls::signalling_nan; }
temp_real invalid(uint32_t* sw) {
    *sw |= FPE_SW_INVALID;
    return INDEFINITE;
}

// The result where an operand is a NaN or unsupported, as a unit picks it: unsupported
// gives the indefinite value; a quiet NaN before a signalling one; of two of a kind the
// larger significand, and of equal ones the positive unless both are negative. The NaN
// comes out quiet; a signalling one flags invalid. False when neither operand decides.
bool nan_operands(const temp_real& a, const temp_real& b, temp_real* r, uint32_t* sw) {
    const cls ca = classify(a), cb = classify(b);
    if (ca == cls::unsupported || cb == cls::unsupported) {
        *r = invalid(sw);
        return true;
    }
    if (!is_nan(ca) && !is_nan(cb)) return false;
    if (ca == cls::signalling_nan || cb == cls::signalling_nan) *sw |= FPE_SW_INVALID;
    if (!is_nan(cb) || (ca == cls::quiet_nan && cb == cls::signalling_nan)) *r = a;
    else if (!is_nan(ca) || (cb == cls::quiet_nan && ca == cls::signalling_nan)) *r = b;
    else if (a.sig != b.sig) *r = a.sig > b.sig ? a : b;
    else *r = make(negative(a) && negative(b), EXP_MAX, a.sig);
    r->sig |= QUIET;
    return true;
}
bool nan_operand(const temp_real& v, temp_real* r, uint32_t* sw) { return nan_operands(v, v, r, sw); }
temp_real infinity(bool neg) { return make(neg, EXP_MAX, TOP); }

// A significand shifted left until its integer bit is set, not below exponent 1 (what is
// left is a denormal with exponent 0).
temp_real normalize(bool neg, int exp, uint64_t sig) {
    if (sig == 0) return make(neg, 0, 0);
    while ((sig & TOP) == 0 && exp > 1) {
        sig <<= 1;
        --exp;
    }
    if ((sig & TOP) == 0) exp = 0;
    return make(neg, exp, sig);
}

// sig / 2^shift rounded by the mode for a value of the given sign; *inexact when bits were
// lost. shift may exceed 63.
uint64_t round_right(uint64_t sig, int shift, bool neg, int mode, bool* inexact) {
    *inexact = false;
    if (shift <= 0) return sig;
    uint64_t q, rem, half;
    bool rem_nonzero;
    if (shift >= 64) {
        q = 0;
        rem_nonzero = sig != 0;
        // Above half only when shift is exactly 64 and the top bit is set with more below.
        half = 0;
        rem = 0;
        bool above_half = shift == 64 && (sig & TOP) && (sig & ~TOP);
        bool exactly_half = shift == 64 && sig == TOP;
        *inexact = rem_nonzero;
        if (!rem_nonzero) return 0;
        switch (mode) {
        case RND_NEAREST: return above_half ? 1 : 0;   // exactly half rounds to even (0)
        case RND_DOWN: return neg ? 1 : 0;
        case RND_UP: return neg ? 0 : 1;
        default: (void)exactly_half; return 0;
        }
    }
    q = sig >> shift;
    rem = sig & ((1ull << shift) - 1);
    half = 1ull << (shift - 1);
    rem_nonzero = rem != 0;
    *inexact = rem_nonzero;
    if (!rem_nonzero) return q;
    switch (mode) {
    case RND_NEAREST:
        if (rem > half || (rem == half && (q & 1))) ++q;
        break;
    case RND_DOWN:
        if (neg) ++q;
        break;
    case RND_UP:
        if (!neg) ++q;
        break;
    default:
        break;
    }
    return q;
}

// A non-zero value as exponent and significand with the integer bit set. A denormal's
// exponent is taken as 1, its scale, and lowered by the shift that normalises it.
void unpack(const temp_real& v, int* exp, uint64_t* sig) {
    int e = exponent(v) == 0 ? 1 : exponent(v);
    uint64_t m = v.sig;
    while ((m & TOP) == 0) {
        m <<= 1;
        --e;
    }
    *exp = e;
    *sig = m;
}

// The value sig * 2^(exp - bias - 63), sig with its integer bit set and exp of any size, put
// into the extended range. `lost` tells that non-zero bits below sig were already cut off,
// which only the chopping callers (mode toward zero) pass. At exponent 0x7fff or above the
// value overflows: infinity, or the largest finite value where the mode points toward zero
// for this sign, with the overflow and precision flags. At exponent 0 or below it takes the
// denormal form, rounded by the mode; bits lost there flag underflow and precision (a
// denormal held exactly flags nothing). Too small even for that: a signed zero.
temp_real fit(bool neg, int exp, uint64_t sig, bool lost, int mode, uint32_t* sw) {
    if (exp >= EXP_MAX) {
        *sw |= FPE_SW_OVERFLOW | FPE_SW_PRECISION;
        const bool to_max = mode == RND_ZERO || (mode == RND_DOWN && !neg) || (mode == RND_UP && neg);
        return to_max ? make(neg, EXP_MAX - 1, ~0ull) : make(neg, EXP_MAX, TOP);
    }
    if (exp <= 0) {
        bool inexact;
        const uint64_t q = round_right(sig, 1 - exp, neg, mode, &inexact);
        if (inexact || lost) *sw |= FPE_SW_UNDERFLOW | FPE_SW_PRECISION;
        // A carry into the integer bit makes it the smallest normal number.
        return make(neg, (q & TOP) ? 1 : 0, q);
    }
    if (lost) *sw |= FPE_SW_PRECISION;
    return make(neg, exp, sig);
}

// An exact zero sum: +0, or -0 when rounding down; terms of one sign keep it.
temp_real zero_sum(bool neg_a, bool neg_b, uint32_t cw) {
    return make(neg_a == neg_b ? neg_a : rounding(cw) == RND_DOWN, 0, 0);
}
}  // namespace

void fpe_add(const temp_real& a0, const temp_real& b0, temp_real* r, uint32_t cw, uint32_t* sw) {
    if (nan_operands(a0, b0, r, sw)) return;
    const bool inf_a = classify(a0) == cls::infinity, inf_b = classify(b0) == cls::infinity;
    if (inf_a || inf_b) {
        // An infinity is the sum, unless two of opposite signs meet.
        *r = inf_a && inf_b && negative(a0) != negative(b0) ? invalid(sw) : inf_a ? a0 : b0;
        return;
    }
    if (is_zero(a0) || is_zero(b0)) {
        // A pseudo-denormal comes out in the denormal scale's own form, exponent 1.
        if (!is_zero(a0)) *r = exponent(a0) == 0 && (a0.sig & TOP) ? make(negative(a0), 1, a0.sig) : a0;
        else if (!is_zero(b0)) *r = exponent(b0) == 0 && (b0.sig & TOP) ? make(negative(b0), 1, b0.sig) : b0;
        else *r = zero_sum(negative(a0), negative(b0), cw);
        return;
    }
    temp_real a = a0, b = b0;
    int ea = exponent(a) == 0 ? 1 : exponent(a), eb = exponent(b) == 0 ? 1 : exponent(b);
    if (ea < eb) {
        std::swap(a, b);
        std::swap(ea, eb);
    }
    int d = ea - eb;
    if (d >= 64) {
        *r = a;
        return;
    }
    // Signed fixed point: two bits of headroom for the sum. The bits shifted out are simply
    // dropped: the sum is truncated, not rounded.
    auto sa = static_cast<int64_t>(a.sig >> 2);
    auto sb = static_cast<int64_t>((b.sig >> d) >> 2);
    if (negative(a)) sa = -sa;
    if (negative(b)) sb = -sb;
    int64_t s = sa + sb;
    bool neg = s < 0;
    uint64_t m = neg ? static_cast<uint64_t>(-s) : static_cast<uint64_t>(s);
    if (m == 0) {
        *r = zero_sum(negative(a), negative(b), cw);
        return;
    }
    int exp = ea + 2;
    while ((m & TOP) == 0) {
        m <<= 1;
        --exp;
    }
    *r = fit(neg, exp, m, false, rounding(cw), sw);
}

void fpe_sub(const temp_real& a, const temp_real& b, temp_real* r, uint32_t cw, uint32_t* sw) {
    // A NaN keeps its sign: only a number is negated.
    temp_real nb = b;
    const cls c = classify(b);
    if (!is_nan(c) && c != cls::unsupported) nb.sign_exp ^= FPE_SIGN;
    fpe_add(a, nb, r, cw, sw);
}

uint32_t fpe_mul(const temp_real& a, const temp_real& b, temp_real* r, uint32_t* sw) {
    bool neg = negative(a) != negative(b);
    if (nan_operands(a, b, r, sw)) return 0;
    const cls ca = classify(a), cb = classify(b);
    if (ca == cls::infinity || cb == cls::infinity) {
        *r = ca == cls::zero || cb == cls::zero ? invalid(sw) : infinity(neg);
        return 0;
    }
    if (is_zero(a) || is_zero(b)) {
        *r = make(neg, 0, 0);
        return 0;
    }
    int ea, eb;
    uint64_t ma, mb;
    unpack(a, &ea, &ma);
    unpack(b, &eb, &mb);
    int exp = ea + eb - (FPE_BIAS - 1);
    // The 128-bit product of the significands from 32-bit halves.
    uint64_t al = ma & 0xffffffffu, ah = ma >> 32, bl = mb & 0xffffffffu, bh = mb >> 32;
    uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    uint64_t lo = (ll & 0xffffffffu) | (mid << 32);
    uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    if ((hi & TOP) == 0) {                 // two normalised factors: at most one place
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        --exp;
    }
    // Exponent 0x7fff is already beyond the finite values.
    if (exp >= EXP_MAX) {
        *sw |= FPE_SW_OVERFLOW;
        return FPE_SW_OVERFLOW;
    }
    // The low half is chopped off, also where the product becomes a denormal.
    *r = fit(neg, exp, hi, lo != 0, RND_ZERO, sw);
    return 0;
}

uint32_t fpe_div(const temp_real& a, const temp_real& b, temp_real* r, uint32_t cw, uint32_t* sw) {
    bool neg = negative(a) != negative(b);
    if (nan_operands(a, b, r, sw)) return 0;
    const cls ca = classify(a), cb = classify(b);
    if (ca == cls::infinity) {
        *r = cb == cls::infinity ? invalid(sw) : infinity(neg);
        return 0;
    }
    if (cb == cls::infinity) {
        *r = make(neg, 0, 0);
        return 0;
    }
    if (is_zero(b)) {
        if (is_zero(a)) {
            *r = invalid(sw);
            return 0;
        }
        // Masked, the signed infinity; unmasked, the destination stays as the unit leaves it
        // for the handler that the emulator never calls.
        *sw |= FPE_SW_ZERODIV;
        if ((cw & FPE_SW_ZERODIV) == 0) return FPE_SW_ZERODIV;
        *r = infinity(neg);
        return 0;
    }
    if (is_zero(a)) {
        *r = make(neg, 0, 0);
        return 0;
    }
    // Denormal operands normalised first, so that the quotient has at most two integer bits.
    int ea, eb;
    uint64_t sa, sb;
    unpack(a, &ea, &sa);
    unpack(b, &eb, &sb);
    if (ea - eb < -FPE_BIAS) {
        *sw |= FPE_SW_UNDERFLOW;
        *r = make(neg, 0, 0);
        return 0;
    }
    // Restoring division: the integer bit, then 64 fraction bits.
    uint64_t rem = sa, q = 0;
    bool qint = rem >= sb;
    if (qint) rem -= sb;
    for (int i = 0; i < 64; ++i) {
        bool carry = (rem & TOP) != 0;
        rem <<= 1;
        q <<= 1;
        if (carry || rem >= sb) {
            rem -= sb;
            q |= 1;
        }
    }
    int exp;
    uint64_t sig;
    bool lost = rem != 0;
    if (qint) {
        lost |= (q & 1) != 0;
        sig = TOP | (q >> 1);
        exp = ea - eb + FPE_BIAS;
    } else {
        sig = q;
        exp = ea - eb + FPE_BIAS - 1;
    }
    // Exponent 0x7fff is already beyond the finite values.
    if (exp >= EXP_MAX) {
        *sw |= FPE_SW_OVERFLOW;
        return FPE_SW_OVERFLOW;
    }
    if (lost) *sw |= FPE_SW_PRECISION;
    // A quotient below the normal range is chopped into the denormal form and flagged as a
    // denormal result.
    if (exp <= 0) {
        *sw |= FPE_SW_DENORMAL;
        int shift = 1 - exp;
        sig = shift >= 64 ? 0 : sig >> shift;
        exp = 0;
    }
    *r = make(neg, exp, sig);
    return 0;
}

// The sign of a - b, found without the subtraction: the sum's fixed-point form drops the
// two lowest significand bits, which would make neighbouring values compare equal. Values
// are ordered by their normalised form, so that a pseudo-denormal equals the normal number
// of the same value, as the difference of the two is 0.
uint32_t fpe_compare(const temp_real& a, const temp_real& b, bool quiet, uint32_t* sw) {
    const cls ca = classify(a), cb = classify(b);
    if (is_nan(ca) || is_nan(cb) || ca == cls::unsupported || cb == cls::unsupported) {
        // Unordered. Only the unordered compare lets a quiet NaN pass without the flag.
        const bool flag = !quiet || ca == cls::signalling_nan || cb == cls::signalling_nan ||
                          ca == cls::unsupported || cb == cls::unsupported;
        if (flag) *sw |= FPE_SW_INVALID;
        return FPE_SW_C0 | FPE_SW_C2 | FPE_SW_C3;
    }
    const bool za = is_zero(a), zb = is_zero(b);
    if (za && zb) return FPE_SW_C3;        // +0 and -0 are equal
    const bool na = negative(a), nb = negative(b);
    if (za || zb || na != nb) {
        const bool a_less = za ? !nb : zb ? na : na;
        return a_less ? uint32_t(FPE_SW_C0) : 0u;
    }
    // Same sign, both non-zero: order the magnitudes by exponent, then significand.
    int ea, eb;
    uint64_t ma, mb;
    unpack(a, &ea, &ma);
    unpack(b, &eb, &mb);
    int order = ea != eb ? (ea < eb ? -1 : 1) : ma != mb ? (ma < mb ? -1 : 1) : 0;
    if (order == 0) return FPE_SW_C3;
    if (na) order = -order;
    return order < 0 ? uint32_t(FPE_SW_C0) : 0u;
}

void fpe_round_int(temp_real* v, uint32_t cw, uint32_t* sw) {
    if (nan_operand(*v, v, sw)) return;
    int exp = exponent(*v);
    if (is_zero(*v) || exp >= FPE_BIAS + 63) return;
    bool neg = negative(*v);
    int shift = FPE_BIAS + 63 - exp;
    bool inexact;
    uint64_t q = round_right(v->sig, shift, neg, rounding(cw), &inexact);
    if (inexact) *sw |= FPE_SW_PRECISION;
    if (q == 0) {
        *v = make(neg, 0, 0);
        return;
    }
    *v = normalize(neg, FPE_BIAS + 63, q);
}

void fpe_scale(temp_real* v, const temp_real& by, uint32_t cw, uint32_t* sw) {
    if (nan_operands(*v, by, v, sw)) return;
    const cls cv = classify(*v), cb = classify(by);
    if (cb == cls::infinity) {
        // Scaled up without end a number is infinite, down a zero; a zero scaled up and an
        // infinity scaled down have no value.
        if (negative(by)) *v = cv == cls::infinity ? invalid(sw) : make(negative(*v), 0, 0);
        else *v = cv == cls::zero ? invalid(sw) : infinity(negative(*v));
        return;
    }
    if (cv == cls::zero || cv == cls::infinity) return;
    // The integer part of `by`, toward zero. From 2^20 on it takes every value out of range.
    int32_t n = 0;
    const int unit = exponent(by) - FPE_BIAS;     // the place of by's units bit
    if (!is_zero(by) && unit >= 0) {
        n = unit >= 20 ? 1 << 20 : static_cast<int32_t>(by.sig >> (63 - unit));
        if (negative(by)) n = -n;
    }
    int exp;
    uint64_t sig;
    unpack(*v, &exp, &sig);
    *v = fit(negative(*v), exp + n, sig, false, rounding(cw), sw);
}

// ---- conversions

temp_real fpe_from_single(uint32_t bits) {
    bool neg = bits >> 31;
    int e = (bits >> 23) & 0xff;
    uint64_t m = bits & 0x7fffff;
    if (e == 0 && m == 0) return make(neg, 0, 0);
    if (e == 0xff) return make(neg, EXP_MAX, TOP | (m << 40));
    if (e == 0) return normalize(neg, 1 - 127 + FPE_BIAS, m << 40);
    return make(neg, e - 127 + FPE_BIAS, TOP | (m << 40));
}

temp_real fpe_from_double(uint64_t bits) {
    bool neg = bits >> 63;
    int e = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t m = bits & ((1ull << 52) - 1);
    if (e == 0 && m == 0) return make(neg, 0, 0);
    if (e == 0x7ff) return make(neg, EXP_MAX, TOP | (m << 11));
    if (e == 0) return normalize(neg, 1 - 1023 + FPE_BIAS, m << 11);
    return make(neg, e - 1023 + FPE_BIAS, TOP | (m << 11));
}

void fpe_quiet_loaded(temp_real* v, uint32_t* sw) {
    if (classify(*v) != cls::signalling_nan) return;
    v->sig |= QUIET;
    *sw |= FPE_SW_INVALID;
}

temp_real fpe_from_int(int64_t v) {
    if (v == 0) return make(false, 0, 0);
    bool neg = v < 0;
    uint64_t m = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    int exp = FPE_BIAS + 63;
    while ((m & TOP) == 0) {
        m <<= 1;
        --exp;
    }
    return make(neg, exp, m);
}

namespace {
// Rounds to a binary format of `mant` stored fraction bits, exponent bias `bias` and maximum
// biased exponent `emax` (the all-ones value).
uint64_t to_binary(const temp_real& v, uint32_t cw, uint32_t* sw, int mant, int bias, int emax) {
    bool neg = negative(v);
    const int ebits = mant == 23 ? 8 : 11;
    uint64_t sign = uint64_t(neg) << (mant + ebits);
    auto pack = [&](uint64_t e, uint64_t frac) { return sign | (e << mant) | frac; };
    // A NaN keeps its sign and the top of its payload, quieted; an unsupported value stores
    // as the indefinite NaN.
    temp_real nan;
    if (nan_operand(v, &nan, sw))
        return uint64_t(negative(nan)) << (mant + ebits) | uint64_t(emax) << mant | (nan.sig & ~TOP) >> (63 - mant);
    if (is_zero(v)) return sign;
    if (exponent(v) == EXP_MAX) return pack(uint64_t(emax), 0);
    int e = exponent(v) - FPE_BIAS + bias;
    int shift = 63 - mant;                 // keep the integer bit and `mant` fraction bits
    if (e <= 0) shift += 1 - e;            // a denormal of the smaller format
    bool inexact;
    uint64_t q = round_right(v.sig, shift, neg, rounding(cw), &inexact);
    if (inexact) *sw |= FPE_SW_PRECISION;
    if (e <= 0) {
        if (inexact) *sw |= FPE_SW_UNDERFLOW;
        // A carry into the integer bit makes it the smallest normal number.
        return q >> mant ? pack(1, q & ((1ull << mant) - 1)) : pack(0, q);
    }
    if (q >> (mant + 1)) {                 // the rounding carried out
        q >>= 1;
        ++e;
    }
    if (e >= emax) {
        // Too large: infinity, or the largest finite value where the rounding mode points
        // toward zero for this sign.
        *sw |= FPE_SW_OVERFLOW | FPE_SW_PRECISION;
        const int mode = rounding(cw);
        const bool to_max = mode == RND_ZERO || (mode == RND_DOWN && !neg) || (mode == RND_UP && neg);
        return to_max ? pack(uint64_t(emax - 1), (1ull << mant) - 1) : pack(uint64_t(emax), 0);
    }
    return pack(uint64_t(e), q & ((1ull << mant) - 1));
}
}  // namespace

uint32_t fpe_to_single(const temp_real& v, uint32_t cw, uint32_t* sw) {
    return static_cast<uint32_t>(to_binary(v, cw, sw, 23, 127, 0xff));
}

uint64_t fpe_to_double(const temp_real& v, uint32_t cw, uint32_t* sw) {
    return to_binary(v, cw, sw, 52, 1023, 0x7ff);
}

int64_t fpe_to_int(const temp_real& v, uint32_t cw, uint32_t* sw, int bits) {
    const int64_t indefinite = bits == 64 ? INT64_MIN : -(int64_t(1) << (bits - 1));
    if (classify(v) == cls::unsupported) {     // not a number at all: invalid, as a unit
        *sw |= FPE_SW_INVALID;
        return indefinite;
    }
    if (is_zero(v)) return 0;
    bool neg = negative(v);
    int shift = FPE_BIAS + 63 - exponent(v);
    if (shift < 0) {
        *sw |= FPE_SW_OVERFLOW;
        return indefinite;
    }
    bool inexact;
    uint64_t q = round_right(v.sig, shift, neg, rounding(cw), &inexact);
    if (inexact) *sw |= FPE_SW_PRECISION;
    uint64_t limit = uint64_t(1) << (bits - 1);       // magnitude of the most negative value
    if ((!neg && q >= limit) || (neg && q > limit) || (shift == 0 && q >= TOP && !(neg && q == TOP))) {
        *sw |= FPE_SW_OVERFLOW;
        return indefinite;
    }
    return neg ? static_cast<int64_t>(0 - q) : static_cast<int64_t>(q);
}

temp_real fpe_from_bcd(const uint8_t* b) {
    int64_t v = 0;
    for (int i = 8; i >= 0; --i) v = v * 100 + (b[i] >> 4) * 10 + (b[i] & 0xf);
    temp_real t = fpe_from_int(v);
    if (b[9] & 0x80) t.sign_exp |= FPE_SIGN;
    return t;
}

void fpe_to_bcd(const temp_real& v, uint32_t cw, uint32_t* sw, uint8_t* b) {
    const bool unsupported = classify(v) == cls::unsupported;
    int64_t n = fpe_to_int(v, cw, sw, 64);
    bool neg = negative(v);
    uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    for (int i = 0; i < 10; ++i) b[i] = 0;
    if (unsupported || m > 999999999999999999ull) {
        // The decimal indefinite value.
        if (!unsupported) *sw |= FPE_SW_OVERFLOW;
        b[9] = 0xff;
        b[8] = 0xff;
        b[7] = 0xc0;
        return;
    }
    for (int i = 0; i < 9; ++i) {
        uint8_t lo = static_cast<uint8_t>(m % 10);
        m /= 10;
        uint8_t hi = static_cast<uint8_t>(m % 10);
        m /= 10;
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (neg) b[9] = 0x80;
}
