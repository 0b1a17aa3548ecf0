// SHA-1: 80 rounds over 16 big-endian message words expanded to 80.
#include "core/lib/sha1.h"

#include "core/lib/digest_buffer.h"
#include "core/lib/libkern.h"

namespace {
// Hashes 64-byte blocks into a five-word running state, reading and writing words in big-endian
// order. SHA1Init comes first; SHA1Update and SHA1Final then pass SHA1Transform to the shared
// digest helpers as the block step. Rotation counts must stay within 1 to 31, because a 32-bit
// shift by 32 is undefined.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

void SHA1Transform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = be32(block + 4 * i);
    // Every new word depends on four earlier ones, so the order must be ascending: w[16] comes
    // from w[13], w[8], w[2] and w[0].
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // Computed before the registers move, since it needs the old values of all five.
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1Init(sha1_context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count[0] = ctx->count[1] = 0;
}

void SHA1Update(sha1_context* ctx, const void* data, size_t len) {
    digest_update(ctx, data, len, SHA1Transform);
}

void SHA1Final(uint8_t* digest, sha1_context* ctx) {
    uint8_t length[8];
    // The high word goes first: a 3-byte message has 24 bits, so length[7] is 0x18 and the rest
    // are zero.
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(ctx->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    digest_pad(ctx, length, SHA1Transform);
    // Byte 5, for example, is state[1] shifted right by 16.
    if (digest)
        for (int i = 0; i < 20; ++i)
            digest[i] = static_cast<uint8_t>(ctx->state[i >> 2] >> ((3 - (i & 3)) * 8));
}
