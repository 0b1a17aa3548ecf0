// Numbers in words for messages: a value with a power-of-divisor prefix and a suffix
// ("4096 KB"), sized to a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes `value` followed by a blank, a prefix letter (K, M, G, T, P, E) and `suffix` into buf
// (at most len bytes), dividing by `divisor` while the number has too many digits for the
// buffer; the prefix is a blank when no division was needed. What snprintf returns, or -1
// for no buffer, no suffix, a divisor of 0 or 1, or a buffer too short for a digit, the
// blank, the prefix and the suffix. After -1 a buffer of at least one byte is empty.
int format_scaled(char* buf, size_t len, uint64_t value, const char* suffix, uint64_t divisor);
// Byte counts with powers-of-1024 prefixes ("4096 KB"); a count that needs no prefix is
// written bare ("500"). The result is format_scaled's.
int format_bytes(char* buf, size_t len, uint64_t bytes);
