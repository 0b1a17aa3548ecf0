// The fragment tables, computed at compile time from their definitions.
#include "fs/ffs/ffs_tables.h"

namespace {

struct byte_table {
    uint8_t v[256];
};

// Lengths of the maximal runs of set bits in the bit range [lo, lo + width) of m, as a mask
// with bit (n - 1) set for each run length n present.
constexpr uint32_t run_lengths(uint32_t m, uint32_t lo, uint32_t width) {
    uint32_t lengths = 0, run = 0;
    for (uint32_t b = lo; b < lo + width; ++b) {
        if (m & (1u << b)) {
            ++run;
        } else if (run) {
            lengths |= 1u << (run - 1);
            run = 0;
        }
    }
    if (run) lengths |= 1u << (run - 1);
    return lengths;
}

// Eight-fragment blocks: bit (n - 1) for a maximal run of n.
constexpr byte_table make_fragtbl8() {
    byte_table t{};
    for (uint32_t m = 0; m < 256; ++m) t.v[m] = static_cast<uint8_t>(run_lengths(m, 0, 8));
    return t;
}

// One-, two- and four-fragment blocks share a table: for block size f, a maximal run of n
// inside any group of f bits sets bit (f - 1 + n).
constexpr byte_table make_fragtbl124() {
    byte_table t{};
    for (uint32_t m = 0; m < 256; ++m) {
        uint32_t e = 0;
        for (uint32_t f = 1; f <= 4; f *= 2) {
            for (uint32_t lo = 0; lo < 8; lo += f) {
                uint32_t lengths = run_lengths(m, lo, f);
                for (uint32_t n = 1; n <= f; ++n)
                    if (lengths & (1u << (n - 1))) e |= 1u << (f - 1 + n);
            }
        }
        t.v[m] = static_cast<uint8_t>(e);
    }
    return t;
}

constexpr byte_table fragtbl8 = make_fragtbl8();
constexpr byte_table fragtbl124 = make_fragtbl124();

static_assert(fragtbl8.v[0xff] == 0x80 && fragtbl8.v[0x00] == 0 && fragtbl8.v[0x5a] == 0x03);
static_assert(fragtbl124.v[0xff] == 0x8a && fragtbl124.v[0x01] == 0x16);

}  // namespace

constinit const int32_t around[9] = {0x3, 0x7, 0xf, 0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff};
constinit const int32_t inside[9] = {0x0, 0x2, 0x6, 0xe, 0x1e, 0x3e, 0x7e, 0xfe, 0x1fe};

constinit const uint8_t* const fragtbl[9] = {
    nullptr, fragtbl124.v, fragtbl124.v, nullptr, fragtbl124.v,
    nullptr, nullptr, nullptr, fragtbl8.v,
};
