// String and memory routines.
//
// memcpy, memset and memmove sit on every copy path of the kernel: they move 32-bit words with
// the string instructions and finish with a byte tail.
#include "core/lib/libkern.h"

#ifdef MIRAST_HOSTED
// The hosted build uses portable loops so that the routines can be checked anywhere.
void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    while (n--) *d++ = *s++;
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    while (n--) *d++ = static_cast<unsigned char>(c);
    return dst;
}
#else
void* memcpy(void* dst, const void* src, size_t n) {
    void* ret = dst;
    size_t words = n >> 2;
    __asm__ volatile("cld; rep movsl; movl %3, %%ecx; rep movsb"
                     : "+D"(dst), "+S"(src), "+c"(words)
                     : "r"(n & 3)
                     : "memory");
    return ret;
}

void* memset(void* dst, int c, size_t n) {
    void* ret = dst;
    uint32_t v = static_cast<unsigned char>(c) * 0x01010101u;
    size_t words = n >> 2;
    __asm__ volatile("cld; rep stosl; movl %3, %%ecx; rep stosb"
                     : "+D"(dst), "+c"(words), "+a"(v)
                     : "r"(n & 3)
                     : "memory");
    return ret;
}
#endif

void* memmove(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    if (d <= s || d >= s + n) return memcpy(dst, src, n);
    d += n;
    s += n;
    while (n--) *--d = *--s;
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (; n; --n, ++p, ++q)
        if (*p != *q) return *p - *q;
    return 0;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return static_cast<size_t>(p - s);
}

int strcmp(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b)
        if (*a == 0) return 0;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
        if (*a == 0) return 0;
    }
    return 0;
}

char* strncpy(char* dst, const char* src, size_t n) {
    char* d = dst;
    for (; n && *src; --n) *d++ = *src++;
    for (; n; --n) *d++ = 0;
    return dst;
}
