// The kernel's string and memory routines (the freestanding C library subset).
//
// memcpy, memmove, memset and memcmp have C linkage: the compiler emits calls to them for
// structure copies and clears.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
}

size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strncpy(char* dst, const char* src, size_t n);
