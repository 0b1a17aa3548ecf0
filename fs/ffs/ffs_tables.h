// Read-only tables for searching FFS free-fragment maps.
//
// around[n] masks a run of n bits with one clear bit on each side; inside[n] is the run of n
// set bits inside that mask. fragtbl[f] (f = 1, 2, 4, 8; null otherwise) maps a free-map byte
// to the run lengths it holds: a byte m holds a free run of at least s fragments of a block of
// f fragments when bit (s - 1 + f % 8) of fragtbl[f][m] is set.
#pragma once

#include <cstdint>

extern const int32_t around[9];
extern const int32_t inside[9];
extern const uint8_t* const fragtbl[9];
