// The message buffering shared by the 64-byte-block digests (MD4, MD5, SHA-1): the running
// bit count, the partial block, the final padding, and the little-endian word order of MD4
// and MD5.
//
// A context has `state` (the chaining words), `count` (the message length in bits: low word,
// high word) and `buffer` (the partial block); transform(state, block) folds one 64-byte
// block into the state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/libkern.h"

using digest_transform_fn = void (*)(uint32_t* state, const uint8_t block[64]);

// Adds len bytes to the message: every block that fills up goes through transform, the rest
// waits in the buffer.
template <class Context>
inline void digest_update(Context* ctx, const void* data, size_t len, digest_transform_fn transform) {
    auto* in = static_cast<const uint8_t*>(data);
    size_t have = (ctx->count[0] >> 3) & 63;
    uint32_t bits = static_cast<uint32_t>(len << 3);
    if ((ctx->count[0] += bits) < bits) ++ctx->count[1];
    ctx->count[1] += static_cast<uint32_t>(len >> 29);
    size_t i = 0;
    if (have + len >= 64) {
        i = 64 - have;
        memcpy(ctx->buffer + have, in, i);
        transform(ctx->state, ctx->buffer);
        for (; i + 63 < len; i += 64) transform(ctx->state, in + i);
        have = 0;
    }
    memcpy(ctx->buffer + have, in + i, len - i);
}

// Ends the message: a 1 bit, zeros up to 8 bytes short of a block, then `length`, the bit
// count taken before padding in the digest's byte order.
template <class Context>
inline void digest_pad(Context* ctx, const uint8_t length[8], digest_transform_fn transform) {
    static constexpr uint8_t pad[64] = {0x80};
    size_t have = (ctx->count[0] >> 3) & 63;
    digest_update(ctx, pad, have < 56 ? 56 - have : 120 - have, transform);
    digest_update(ctx, length, 8, transform);
}

// Words to little-endian bytes and back; len is in bytes, a multiple of 4.
inline void digest_le_encode(uint8_t* out, const uint32_t* in, size_t len) {
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = in[i / 4];
        out[i] = static_cast<uint8_t>(v);
        out[i + 1] = static_cast<uint8_t>(v >> 8);
        out[i + 2] = static_cast<uint8_t>(v >> 16);
        out[i + 3] = static_cast<uint8_t>(v >> 24);
    }
}

inline void digest_le_decode(uint32_t* out, const uint8_t* in, size_t len) {
    for (size_t i = 0; i < len; i += 4)
        out[i / 4] = uint32_t(in[i]) | (uint32_t(in[i + 1]) << 8) | (uint32_t(in[i + 2]) << 16) |
                     (uint32_t(in[i + 3]) << 24);
}

// The end of MD4 and MD5: pads with the little-endian bit count, writes the four state words
// as the 16-byte digest and clears the context.
template <class Context>
inline void digest_final_le(uint8_t digest[16], Context* ctx, digest_transform_fn transform) {
    uint8_t length[8];
    digest_le_encode(length, ctx->count, 8);
    digest_pad(ctx, length, transform);
    digest_le_encode(digest, ctx->state, 16);
    memset(ctx, 0, sizeof *ctx);
}
