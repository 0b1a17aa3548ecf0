// SHA-1 message digest (FIPS 180-1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

struct sha1_context {
    uint32_t state[5];
    uint32_t count[2];                     // message length in bits: low word, high word
    uint8_t buffer[64];                    // the partial block
};
static_assert(size_is<sha1_context, 92>());

constexpr size_t SHA1_DIGEST_LENGTH = 20;

void SHA1Init(sha1_context* ctx);
void SHA1Update(sha1_context* ctx, const void* data, size_t len);
// Pads, and writes the digest unless digest is null.
void SHA1Final(uint8_t* digest, sha1_context* ctx);
void SHA1Transform(uint32_t state[5], const uint8_t block[64]);
