// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

struct md5_context {
    uint32_t state[4];
    uint32_t count[2];                     // message length in bits: low word, high word
    uint8_t buffer[64];                    // the partial block
};
static_assert(size_is<md5_context, 88>());

void MD5Init(md5_context* ctx);
void MD5Update(md5_context* ctx, const void* data, size_t len);
// Pads, writes the 16-byte digest and clears the context.
void MD5Final(uint8_t digest[16], md5_context* ctx);
void MD5Transform(uint32_t state[4], const uint8_t block[64]);
// Words to little-endian bytes and back; len is in bytes, a multiple of 4.
void md5_encode(uint8_t* out, const uint32_t* in, size_t len);
void md5_decode(uint32_t* out, const uint8_t* in, size_t len);
