// MD4: three rounds of 16 steps over 16 little-endian message words.
#include "core/lib/md4.h"

#include "core/lib/digest_buffer.h"
#include "core/lib/libkern.h"

namespace {
// n must stay within 1 to 31, since a shift by 32 is undefined; the table holds 3 to 19.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Message-word order and rotations of rounds 2 and 3.
constexpr int md4_order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
constexpr int md4_order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
constexpr int md4_shift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
}  // namespace

void md4_encode(uint8_t* out, const uint32_t* in, size_t len) { digest_le_encode(out, in, len); }

void md4_decode(uint32_t* out, const uint8_t* in, size_t len) { digest_le_decode(out, in, len); }

void MD4Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    md4_decode(x, block, 64);
    uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    // Step i updates word (-i mod 4) from the other three, in the order a, d, c, b.
    for (int i = 0; i < 48; ++i) {
        // A reference, so the step's result lands in v; for i = 1, a is v[3] and b, c, d are v[0],
        // v[1], v[2].
        uint32_t& a = v[(4 - (i & 3)) & 3];
        uint32_t b = v[(5 - (i & 3)) & 3], c = v[(6 - (i & 3)) & 3], d = v[(7 - (i & 3)) & 3];
        uint32_t f;
        int k;
        switch (i >> 4) {
        case 0: f = (b & c) | (~b & d); k = i; break;
        case 1: f = ((b & c) | (b & d) | (c & d)) + 0x5a827999; k = md4_order2[i & 15]; break;
        default: f = (b ^ c ^ d) + 0x6ed9eba1; k = md4_order3[i & 15]; break;
        }
        // For i = 17 this takes round 2, message word md4_order2[1] = 4 and rotation 5.
        a = rol(a + f + x[k], md4_shift[i >> 4][i & 3]);
    }
    // Adds to the incoming state, which is why the steps ran on the copy v; this chains each block
    // to those before it.
    for (int i = 0; i < 4; ++i) state[i] += v[i];
}

void MD4Init(md4_context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    // A zero count also marks the partial block as empty, so buffer needs no clearing.
    ctx->count[0] = ctx->count[1] = 0;
}

void MD4Update(md4_context* ctx, const void* data, size_t len) {
    digest_update(ctx, data, len, MD4Transform);
}

// The context ends up zeroed, so MD4Init must run before it is used again.
void MD4Final(uint8_t digest[16], md4_context* ctx) { digest_final_le(digest, ctx, MD4Transform); }
