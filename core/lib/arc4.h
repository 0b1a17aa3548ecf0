// The RC4 stream cipher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

struct arc4_context {
    uint32_t x, y;
    uint32_t state[256];                   // a permutation of 0..255
};
static_assert(size_is<arc4_context, 1032>());

// Bytes a caller must allocate for a context.
int arc4_ctxlen();
// Key schedule. A key of length 0 is refused: the context is left unchanged.
void arc4_setkey(arc4_context* ctx, const uint8_t* key, unsigned len);
// XORs the key stream into len bytes; out may equal in. The stream continues across calls.
void arc4_encrypt(arc4_context* ctx, uint8_t* out, const uint8_t* in, unsigned len);
void arc4_decrypt(arc4_context* ctx, uint8_t* out, const uint8_t* in, unsigned len);
