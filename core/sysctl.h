// The typed value routines of the sysctl tree, which every node handler uses to copy a
// value out to the caller and take a new one in.
//
// Each takes the caller's old-value user address (or null), a kernel copy of the old length
// (or null), the new-value user address (or null) and length, and the value. On return the
// old length holds the bytes produced, or the bytes needed when no old address was given.
//
// Rules: process context; they copy to and from user memory and may sleep.
#pragma once

#include <cstddef>
#include <cstdint>

// 22 for a new length other than 4; 12 for an old buffer under 4 bytes.
[[nodiscard]] int sysctl_int(void* oldp, size_t* oldlenp, void* newp, size_t newlen, int32_t* valp);
// 1 (not permitted) when a new value is given.
[[nodiscard]] int sysctl_int_readonly(void* oldp, size_t* oldlenp, void* newp, int32_t val);
[[nodiscard]] int sysctl_struct_readonly(void* oldp, size_t* oldlenp, void* newp, const void* sp,
                                         size_t len);
// As sysctl_struct_readonly, but an old buffer shorter than the record gets its first bytes.
[[nodiscard]] int sysctl_struct_readonly_trunc(void* oldp, size_t* oldlenp, void* newp,
                                               const void* sp, size_t len);
