// Number conversion and sorting.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Parses an unsigned magnitude with an optional sign; *neg tells the sign, *overflow whether
// the magnitude exceeded limit. base 0 takes 0x and 0 prefixes.
unsigned long long parse(const char* s, char** end, int base, bool* neg, unsigned long long limit,
                         bool* overflow) {
    const char* p = s;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    *neg = false;
    *overflow = false;
    if (*p == '-' || *p == '+') *neg = *p++ == '-';
    // The prefix counts only when a hex digit follows: "0xg" parses as 0, and end points at the x.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        isxdigit(static_cast<unsigned char>(p[2]))) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        // The leading 0 is not skipped. It is read as a digit, so a plain "0" still counts as a
        // number.
        base = *p == '0' ? 8 : 10;
    }
    if (base < 2 || base > 36) {
        errno = EINVAL;
        if (end != nullptr) *end = const_cast<char*>(s);
        return 0;
    }
    unsigned long long v = 0;
    const char* digits_start = p;
    for (;; ++p) {
        int d;
        if (isdigit(static_cast<unsigned char>(*p))) d = *p - '0';
        else if (isalpha(static_cast<unsigned char>(*p))) d = tolower(*p) - 'a' + 10;
        else break;
        if (d >= base) break;
        // Tests by division, so the product is never computed beyond limit. With limit 255 and
        // base 10, v = 25 accepts a 5 (250 / 10 = 25) but not a 6 (249 / 10 = 24). Later digits
        // are still consumed, so end lands behind the whole number.
        if (v > (limit - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) *overflow = true;
        else v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    // Without digits nothing was converted, and end returns to s, before any spaces or sign.
    if (end != nullptr) *end = const_cast<char*>(p == digits_start ? s : p);
    return v;
}

}  // namespace

long long strtoll(const char* s, char** end, int base) {
    bool neg, over;
    // The limit is one above LLONG_MAX because the most negative value has that magnitude; the
    // test below rejects it when there is no minus sign.
    unsigned long long v = parse(s, end, base, &neg, static_cast<unsigned long long>(LLONG_MAX) + 1, &over);
    if (over || (!neg && v > static_cast<unsigned long long>(LLONG_MAX))) {
        errno = ERANGE;
        return neg ? LLONG_MIN : LLONG_MAX;
    }
    // Negating while unsigned avoids signed overflow for LLONG_MIN.
    return neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

unsigned long long strtoull(const char* s, char** end, int base) {
    bool neg, over;
    unsigned long long v = parse(s, end, base, &neg, ULLONG_MAX, &over);
    if (over) {
        errno = ERANGE;
        return ULLONG_MAX;
    }
    // A minus sign wraps and is no error: "-1" gives ULLONG_MAX with errno left alone.
    return neg ? 0 - v : v;
}

long strtol(const char* s, char** end, int base) {
    bool neg, over;
    // With a 32-bit long, "-2147483648" fits exactly, while "2147483648" is clamped to LONG_MAX
    // with ERANGE.
    unsigned long long v = parse(s, end, base, &neg, static_cast<unsigned long long>(LONG_MAX) + 1, &over);
    if (over || (!neg && v > static_cast<unsigned long long>(LONG_MAX))) {
        errno = ERANGE;
        return neg ? LONG_MIN : LONG_MAX;
    }
    return neg ? static_cast<long>(0 - v) : static_cast<long>(v);
}

unsigned long strtoul(const char* s, char** end, int base) {
    bool neg, over;
    unsigned long long v = parse(s, end, base, &neg, ULONG_MAX, &over);
    if (over) {
        errno = ERANGE;
        return ULONG_MAX;
    }
    // The cast keeps the low bits of the 64-bit negation, so "-1" gives ULONG_MAX.
    return static_cast<unsigned long>(neg ? 0 - v : v);
}

int atoi(const char* s) { return static_cast<int>(strtol(s, nullptr, 10)); }
long atol(const char* s) { return strtol(s, nullptr, 10); }
int abs(int v) { return v < 0 ? -v : v; }

// Shell sort over element bytes: small, no recursion, no extra memory.
void qsort(void* base, size_t n, size_t size, int (*cmp)(const void*, const void*)) {
    auto* b = static_cast<char*>(base);
    auto swap = [size](char* x, char* y) {
        for (size_t i = 0; i < size; ++i) {
            char t = x[i];
            x[i] = y[i];
            y[i] = t;
        }
    };
    // Gaps run 1, 4, 13, 40 and so on; for n = 100 sorting starts at 40 and divides down through
    // 13 and 4 to 1. The final pass at gap 1 is a plain insertion sort, which guarantees the
    // order. Equal elements may change places relative to each other.
    size_t gap = 1;
    while (gap < n / 3) gap = gap * 3 + 1;
    for (; gap > 0; gap /= 3)
        for (size_t i = gap; i < n; ++i)
            for (size_t j = i; j >= gap && cmp(b + (j - gap) * size, b + j * size) > 0; j -= gap)
                swap(b + (j - gap) * size, b + j * size);
}
