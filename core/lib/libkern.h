// The kernel's own library: string and memory routines, the support routines shared by the
// whole kernel, and the fixed-result routines of unused operation-table slots.
//
// memcpy, memmove, memset and memcmp have C linkage: the compiler emits calls to them for
// structure copies and clears.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/lib/hosted_names.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
}

void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* dst, const char* src);
// Copy or append within a buffer of `size` bytes, always NUL-terminated when size > 0;
// the result is the length of the string they tried to create.
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
// 1-origin index of the least significant set bit; 0 for 0.
int ffs(int v);

// Shell-style match of string against pattern (?, *, [...] classes with ranges and ^).
// 2 the whole string matched, 1 the pattern matched a leading part (*end: where the match
// ended), 0 no match, -1 malformed pattern. end may be null.
int pattern_match(const char* string, const char* pattern, const char** end);

// The minimal standard generator x' = 16807 x mod (2^31 - 1), seeded with 1. Predictable:
// never for anything an attacker could exploit.
uint32_t random();

// Bytes left from the first byte not equal to the low 8 bits of value (0 when all equal).
int bytes_skip_equal(int value, int size, const uint8_t* addr);
// Bytes left from the first byte b with table[b] & mask non-zero (0 when none).
int bytes_scan_table(int size, const uint8_t* addr, const uint8_t* table, int mask);

// Panics with the failed assertion's kind (empty or a word and a blank), expression,
// file and line.
[[noreturn]] void kernel_assertion_failed(const char* kind, const char* file, int line, const char* expr);

// Fixed-result routines for unused operation-table slots. Each one converts to a function
// pointer of any signature whose result is an integer (or void), so a table fills an empty
// slot with `.d_ioctl = enodev`; calling one directly returns its number.
template <int Result>
struct fixed_result_stub {
    template <class R, class... A>
    static R call(A...) {
        if constexpr (!std::is_void_v<R>) return static_cast<R>(Result);
    }
    template <class R, class... A>
    using fn = R (*)(A...);
    template <class R, class... A>
        requires(std::is_void_v<R> || std::is_integral_v<R>)
    constexpr operator fn<R, A...>() const { return &call<R, A...>; }
    template <class... A>
    constexpr int operator()(A...) const { return Result; }
};
inline constexpr fixed_result_stub<19> enodev{};      // unused device-switch slots
inline constexpr fixed_result_stub<6> enxio{};        // drivers that are not configured
inline constexpr fixed_result_stub<25> enotty{};
inline constexpr fixed_result_stub<78> enosys{};
inline constexpr fixed_result_stub<45> eopnotsupp{};
inline constexpr fixed_result_stub<0> nullop{};       // slots that need no action
