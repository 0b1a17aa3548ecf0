// MD4 message digest (RFC 1320).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

struct md4_context {
    uint32_t state[4];
    uint32_t count[2];                     // message length in bits: low word, high word
    uint8_t buffer[64];                    // the partial block
};
static_assert(size_is<md4_context, 88>());

void MD4Init(md4_context* ctx);
void MD4Update(md4_context* ctx, const void* data, size_t len);
// Pads, writes the 16-byte digest and clears the context.
void MD4Final(uint8_t digest[16], md4_context* ctx);
void MD4Transform(uint32_t state[4], const uint8_t block[64]);
// Words to little-endian bytes and back; len is in bytes, a multiple of 4.
void md4_encode(uint8_t* out, const uint32_t* in, size_t len);
void md4_decode(uint32_t* out, const uint8_t* in, size_t len);
