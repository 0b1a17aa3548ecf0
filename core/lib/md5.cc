// MD5: four rounds of 16 steps over 16 little-endian message words.
#include "core/lib/md5.h"

#include "core/lib/digest_buffer.h"
#include "core/lib/libkern.h"

namespace {
// Hashes 64-byte blocks into a four-word running state. MD5Init sets the starting words, MD5Update
// and MD5Final hand MD5Transform to the shared digest helpers as the block step, and words pass to
// and from bytes in little-endian order. A context must go through MD5Init before the other calls.
// Rotation counts must stay within 1 to 31, because a 32-bit shift by 32 is undefined.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The row is the round and the column the step modulo 4: step 17 uses row 1, column 1, a rotation
// by 9.
constexpr int md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
}  // namespace

void md5_encode(uint8_t* out, const uint32_t* in, size_t len) { digest_le_encode(out, in, len); }

void md5_decode(uint32_t* out, const uint8_t* in, size_t len) { digest_le_decode(out, in, len); }

void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    md5_decode(x, block, 64);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each round reads all 16 words once, in its own order: steps 16 and 17 take words 81 & 15
        // = 1 and 86 & 15 = 6.
        switch (i >> 4) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) & 15; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
        default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
        }
        // f already mixes the old values, so the registers can move now; a must keep its old value
        // until b has used it.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rol(a + f + md5_k[i] + x[g], md5_shift[i >> 4][i & 3]);
        a = t;
    }
    // Adding to the incoming state, modulo 2^32, chains this block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Init(md5_context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
}

void MD5Update(md5_context* ctx, const void* data, size_t len) {
    digest_update(ctx, data, len, MD5Transform);
}

void MD5Final(uint8_t digest[16], md5_context* ctx) { digest_final_le(digest, ctx, MD5Transform); }
