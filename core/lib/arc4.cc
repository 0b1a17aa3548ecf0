// RC4: a 256-entry permutation stirred by the key, then one swap per output byte.
#include "core/lib/arc4.h"

// Turns a key into a byte stream that is XORed over data. arc4_setkey must fill the context first;
// arc4_encrypt then swaps table entries as it goes and stores x and y back, so the next call
// resumes there. Decryption is the same XOR and advances the same position.
int arc4_ctxlen() { return sizeof(arc4_context); }

void arc4_setkey(arc4_context* ctx, const uint8_t* key, unsigned len) {
    if (len == 0) return;                  // the schedule divides by the key length
    ctx->x = ctx->y = 0;
    for (uint32_t i = 0; i < 256; ++i) ctx->state[i] = i;
    uint32_t j = 0;
    unsigned k = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t t = ctx->state[i];
        j = (j + key[k] + t) & 0xff;
        ctx->state[i] = ctx->state[j];
        ctx->state[j] = t;
        // Wraps k without a division: a 5-byte key is read 0 to 4 repeatedly.
        if (++k == len) k = 0;
    }
}

void arc4_encrypt(arc4_context* ctx, uint8_t* out, const uint8_t* in, unsigned len) {
    uint32_t x = ctx->x, y = ctx->y;
    uint32_t* s = ctx->state;
    for (unsigned i = 0; i < len; ++i) {
        x = (x + 1) & 0xff;
        uint32_t sx = s[x];
        y = (y + sx) & 0xff;
        uint32_t sy = s[y];
        s[x] = sy;
        s[y] = sx;
        out[i] = static_cast<uint8_t>(in[i] ^ s[(sx + sy) & 0xff]);
    }
    ctx->x = x;
    ctx->y = y;
}

void arc4_decrypt(arc4_context* ctx, uint8_t* out, const uint8_t* in, unsigned len) {
    arc4_encrypt(ctx, out, in, len);
}
