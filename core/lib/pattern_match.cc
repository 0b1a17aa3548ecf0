// Shell-style pattern matching: "?", "*" and "[...]" classes with ranges and "^".
//
// Characters compare as unsigned bytes. The end pointer follows every consumed character,
// so a caller that accepts a partial match (result 1) learns where it stopped.
#include "core/lib/libkern.h"

namespace {
int match(const unsigned char* s, const unsigned char* p, const unsigned char** end) {
    for (;;) {
        unsigned char pc = *p++;
        switch (pc) {
        case 0:
            *end = s;
            return *s == 0 ? 2 : 1;
        case '?':
            if (*s == 0) return 0;
            *end = s;
            ++s;
            continue;
        case '*': {
            if (*p == 0) {
                while (*s) ++s;
                *end = s;
                return 2;
            }
            const unsigned char* before = *end;
            const unsigned char* partial = nullptr;
            // Try the rest of the pattern at every position up to and including the end.
            for (;; ++s) {
                int r = match(s, p, end);
                if (r == 2) return 2;
                if (r != 0 && r != 1) return -1;
                if (r == 1) partial = *end;
                *end = s;
                if (*s == 0) break;
            }
            if (partial) {
                *end = partial;
                return 1;
            }
            *end = before;
            return 0;
        }
        case '[': {
            bool negate = *p == '^';
            if (negate) ++p;
            bool ok = false;
            unsigned char c = *s;
            for (;;) {
                unsigned char m = *p;
                if (m == 0) return -1;     // no closing bracket
                if (m == ']') break;       // also right after "[": "[]" is an empty class
                if (ok) {                  // matched already: skip to the closing bracket
                    ++p;
                    continue;
                }
                // A '-' is a range only between two members, not first and not last.
                if (p[1] == '-' && p[2] != ']' && p[2] != 0) {
                    if (m <= c && c <= p[2]) ok = true;
                    p += 3;
                } else {
                    if (m == c) ok = true;
                    ++p;
                }
            }
            ++p;                           // past ']'
            if (ok == negate || c == 0) return 0;
            *end = s;
            ++s;
            continue;
        }
        default:
            if (*s != pc) return 0;
            *end = s;
            ++s;
            continue;
        }
    }
}
}  // namespace

int pattern_match(const char* string, const char* pattern, const char** end) {
    auto* s = reinterpret_cast<const unsigned char*>(string);
    const unsigned char* e = s;
    int r = match(s, reinterpret_cast<const unsigned char*>(pattern), &e);
    if (end) *end = reinterpret_cast<const char*>(e);
    return r;
}
