// Numbers in words; see core/format_bytes.h.
//
// Rules:
// - Any context: nothing here allocates, sleeps or changes the level.
// - Divisions stop at the last prefix (E), so no value reads past the prefix letters, and
//   the digit limit saturates, so a long buffer cannot overflow it.
#include "core/format_bytes.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"

namespace {
constexpr char prefixes[] = " KMGTPE";
constexpr int max_divisions = sizeof prefixes - 2;   // the index of E
}  // namespace

int format_scaled(char* buf, size_t len, uint64_t value, const char* suffix, uint64_t divisor) {
    if (buf == nullptr) return -1;
    if (len >= 1) buf[0] = '\0';
    if (suffix == nullptr) return -1;
    size_t suffix_len = strlen(suffix);
    if (len < suffix_len + 3 || divisor < 2) return -1;
    // The number may have len - suffix_len - 3 digits; 20 digits hold any 64-bit value.
    size_t digits = len - suffix_len - 3;
    uint64_t limit = 1;
    for (size_t d = 0; d < digits && d < 20; ++d) limit *= 10;
    int i = 0;
    while (digits < 20 && value >= limit && i < max_divisions) {
        value /= divisor;
        ++i;
    }
    return snprintf(buf, len, "%llu%s%c%s", static_cast<unsigned long long>(value), i == 0 ? "" : " ",
                    prefixes[i], suffix);
}

int format_bytes(char* buf, size_t len, uint64_t bytes) {
    int rv = format_scaled(buf, len, bytes, "B", 1024);
    if (rv > 0) {
        size_t n = strlen(buf);
        if (n >= 2 && buf[n - 2] == ' ' && buf[n - 1] == 'B') buf[n - 2] = '\0';
    }
    return rv;
}
