// String and memory routines. memcpy and memset move words with the string instructions;
// the rest are plain byte loops.
#include <stdlib.h>
#include <string.h>

// Handles raw memory and zero-terminated strings in buffers the caller supplies; strndup and
// strdup alone allocate, and their result is the caller's to free. memcpy moves n / 4 words and
// then n % 4 bytes upward, so 11 bytes are 2 words and 3 bytes, and memmove reuses it wherever an
// upward copy works. The span routines rest on strchr, and strtok_r and strsep use them to cut the
// caller's string in place. The comparison routines order bytes as unsigned values.
void* memcpy(void* dst, const void* src, size_t n) {
    void* d = dst;
    size_t words = n >> 2, bytes = n & 3;
    asm volatile("rep movsl\n\tmovl %[bytes], %%ecx\n\trep movsb"
                 : "+D"(d), "+S"(src), "+c"(words)
                 : [bytes] "r"(bytes)
                 : "memory");
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    // An upward copy reads each source byte before overwriting it when the destination is lower. n
    // = 0 also ends up here, so the n - 1 below cannot wrap.
    if (d <= s || d >= s + n) return memcpy(dst, src, n);
    // Overlapping with the destination above the source: copy from the end down.
    d += n - 1;
    s += n - 1;
    // std makes movsb run downward. cld must follow, because other code, memcpy and memset
    // included, expects the direction flag to be clear.
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    void* d = dst;
    // Repeats the low byte of c four times: 0x41 becomes 0x41414141, and -1 becomes all ones.
    uint32_t v = static_cast<unsigned char>(c) * 0x01010101u;
    size_t words = n >> 2, bytes = n & 3;
    asm volatile("rep stosl\n\tmovl %[bytes], %%ecx\n\trep stosb"
                 : "+D"(d), "+c"(words)
                 : "a"(v), [bytes] "r"(bytes)
                 : "memory");
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (; n != 0; --n, ++p, ++q)
        if (*p != *q) return *p - *q;
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    auto* p = static_cast<const unsigned char*>(s);
    for (; n != 0; --n, ++p)
        if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p);
    return nullptr;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p != '\0') ++p;
    return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0') ++n;
    return n;
}

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++) != '\0') {}
    return dst;
}

char* strncpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != '\0'; ++i) dst[i] = src[i];
    // Pads the rest of n with zeros. If src has n or more characters, none is written and dst is
    // left without a terminator.
    for (; i < n; ++i) dst[i] = '\0';
    return dst;
}

size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size != 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    // The full length of src, so a result >= size means truncation: "hello" with size 4 stores
    // "hel" and returns 5.
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t have = strnlen(dst, size);
    // No terminator within size bytes: dst is left untouched.
    if (have == size) return size + strlen(src);
    // With "ab" in dst, src "cdef" and size 5, dst becomes "abcd" and the result is 2 + 4 = 6, the
    // length that was wanted.
    return have + strlcpy(dst + have, src, size - have);
}

char* strcat(char* dst, const char* src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}

int strcmp(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n != 0; --n, ++a, ++b) {
        if (*a != *b) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
        if (*a == '\0') return 0;
    }
    return 0;
}

char* strchr(const char* s, int c) {
    for (;; ++s) {
        // Tested before the end check, so searching for 0 finds the terminator. This is why strspn
        // and strcspn check for the end of s themselves.
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (*s == '\0') return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c)) last = s;
        if (*s == '\0') return const_cast<char*>(last);
    }
}

char* strstr(const char* hay, const char* needle) {
    size_t n = strlen(needle);
    if (n == 0) return const_cast<char*>(hay);
    for (; *hay != '\0'; ++hay)
        if (*hay == *needle && strncmp(hay, needle, n) == 0) return const_cast<char*>(hay);
    return nullptr;
}

size_t strspn(const char* s, const char* accept) {
    size_t n = 0;
    while (s[n] != '\0' && strchr(accept, s[n]) != nullptr) ++n;
    return n;
}

size_t strcspn(const char* s, const char* reject) {
    size_t n = 0;
    while (s[n] != '\0' && strchr(reject, s[n]) == nullptr) ++n;
    return n;
}

char* strpbrk(const char* s, const char* accept) {
    s += strcspn(s, accept);
    return *s != '\0' ? const_cast<char*>(s) : nullptr;
}

char* strtok_r(char* s, const char* delim, char** save) {
    if (s == nullptr) s = *save;
    if (s == nullptr) return nullptr;
    // Skips leading delimiters, so "a,,b" yields "a" and "b", whereas strsep also yields the empty
    // string between them.
    s += strspn(s, delim);
    if (*s == '\0') {
        *save = nullptr;
        return nullptr;
    }
    char* end = s + strcspn(s, delim);
    // The next call resumes behind the cut. A token that reaches the end of the string stores null
    // instead, which makes the next call return null.
    if (*end != '\0') *end++ = '\0';
    else end = nullptr;
    *save = end;
    return s;
}

char* strsep(char** sp, const char* delim) {
    char* s = *sp;
    if (s == nullptr) return nullptr;
    char* end = s + strcspn(s, delim);
    if (*end != '\0') {
        *end = '\0';
        *sp = end + 1;
    } else {
        *sp = nullptr;
    }
    return s;
}

char* strndup(const char* s, size_t n) {
    // Looks at no more than n bytes, so s needs no terminator within that range.
    n = strnlen(s, n);
    auto* d = static_cast<char*>(malloc(n + 1));
    if (d == nullptr) return nullptr;
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

char* strdup(const char* s) { return strndup(s, strlen(s)); }
