// Dotted-decimal IPv4 literals: strict parsing (exactly four decimal parts, each 0-255, no
// sign, no other bases) so that a typing slip is refused rather than taken as another host.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

int inet_pton(int af, const char* src, void* dst) {
    if (af != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    uint8_t part[4];
    const char* p = src;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.') return 0;
        unsigned v = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (++digits > 3) return 0;
            v = v * 10 + static_cast<unsigned>(*p - '0');
        }
        if (digits == 0 || v > 255) return 0;
        part[i] = static_cast<uint8_t>(v);
    }
    if (*p != '\0') return 0;
    memcpy(dst, part, 4);                  // network order: the first part first
    return 1;
}

const char* inet_ntop(int af, const void* src, char* dst, socklen_t size) {
    if (af != AF_INET) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    const auto* b = static_cast<const uint8_t*>(src);
    char text[INET_ADDRSTRLEN];
    char* q = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *q++ = '.';
        unsigned v = b[i];
        if (v >= 100) *q++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *q++ = static_cast<char>('0' + v / 10 % 10);
        *q++ = static_cast<char>('0' + v % 10);
    }
    *q++ = '\0';
    size_t n = static_cast<size_t>(q - text);
    if (size < n) {
        errno = ENOSPC;
        return nullptr;
    }
    memcpy(dst, text, n);
    return dst;
}
