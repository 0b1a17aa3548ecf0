// String and memory routines.
//
// memcpy, memset and memmove sit on every copy path of the kernel: they move 32-bit words with
// the string instructions and finish with a byte tail. They clear the direction flag
// themselves rather than trust every entry path to have done so; memmove's backward copy sets
// it and clears it again before returning.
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

void* memmove(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) < n) {
        d += n;
        s += n;
        while (n--) *--d = *--s;
    } else {
        while (n--) *d++ = *s++;
    }
    return dst;
}
#else
// Copies of 16 bytes or more first align the destination, so that the word moves never
// straddle a cache line on both sides.
void* memcpy(void* dst, const void* src, size_t n) {
    void* ret = dst;
    size_t head = n >= 16 ? (-reinterpret_cast<uintptr_t>(dst)) & 3 : 0;
    size_t rest = n - head;
    __asm__ volatile("cld\n\t"
                     "rep movsb\n\t"
                     "movl %3, %%ecx\n\t"
                     "shrl $2, %%ecx\n\t"
                     "rep movsl\n\t"
                     "movl %3, %%ecx\n\t"
                     "andl $3, %%ecx\n\t"
                     "rep movsb"
                     : "+D"(dst), "+S"(src), "+c"(head)
                     : "r"(rest)
                     : "memory", "cc");
    return ret;
}

void* memset(void* dst, int c, size_t n) {
    void* ret = dst;
    uint32_t v = static_cast<unsigned char>(c) * 0x01010101u;
    size_t head = n >= 16 ? (-reinterpret_cast<uintptr_t>(dst)) & 3 : 0;
    size_t rest = n - head;
    __asm__ volatile("cld\n\t"
                     "rep stosb\n\t"
                     "movl %3, %%ecx\n\t"
                     "shrl $2, %%ecx\n\t"
                     "rep stosl\n\t"
                     "movl %3, %%ecx\n\t"
                     "andl $3, %%ecx\n\t"
                     "rep stosb"
                     : "+D"(dst), "+c"(head), "+a"(v)
                     : "r"(rest)
                     : "memory", "cc");
    return ret;
}

void* memmove(void* dst, const void* src, size_t n) {
    // A forward copy is safe unless the destination starts inside the source.
    if (static_cast<size_t>(static_cast<char*>(dst) - static_cast<const char*>(src)) >= n)
        return memcpy(dst, src, n);
    // Backwards: the byte tail at the top first, then the words below it.
    void* ret = dst;
    char* d = static_cast<char*>(dst) + n - 1;
    const char* s = static_cast<const char*>(src) + n - 1;
    size_t tail = n & 3;
    __asm__ volatile("std\n\t"
                     "rep movsb\n\t"
                     "subl $3, %%esi\n\t"
                     "subl $3, %%edi\n\t"
                     "movl %3, %%ecx\n\t"
                     "rep movsl\n\t"
                     "cld"
                     : "+D"(d), "+S"(s), "+c"(tail)
                     : "r"(n >> 2)
                     : "memory", "cc");
    return ret;
}
#endif

int memcmp(const void* a, const void* b, size_t n) {
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (; n; --n, ++p, ++q)
        if (*p != *q) return *p - *q;
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    auto* p = static_cast<const unsigned char*>(s);
    for (; n; --n, ++p)
        if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p);
    return nullptr;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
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

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++) != 0) {}
    return dst;
}

char* strncpy(char* dst, const char* src, size_t n) {
    char* d = dst;
    for (; n && *src; --n) *d++ = *src++;
    for (; n; --n) *d++ = 0;
    return dst;
}

char* strcat(char* dst, const char* src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}

size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t used = strnlen(dst, size);
    if (used == size) return size + strlen(src);   // dst not terminated within size
    return used + strlcpy(dst + used, src, size - used);
}

char* strchr(const char* s, int c) {
    for (;; ++s) {
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* found = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c)) found = s;
        if (*s == 0) return const_cast<char*>(found);
    }
}

int ffs(int v) {
    return v ? __builtin_ctz(static_cast<unsigned>(v)) + 1 : 0;
}
