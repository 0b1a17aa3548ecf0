/*
 * Declares memory allocation, program exit, number parsing, the environment and sorting for user
 * programs.
 */
#pragma once

#include "sys/types.h"

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

ULIB_BEGIN
void* malloc(size_t n);
void* calloc(size_t count, size_t size);
// The block may move, so older pointers into it must not be used after success; on failure the old
// block remains allocated.
void* realloc(void* p, size_t n);
void free(void* p);
[[noreturn]] void exit(int status);
// Unlike exit, ends the process without running the atexit functions.
[[noreturn]] void _exit(int status);
[[noreturn]] void abort();
int atexit(void (*fn)());
int atoi(const char* s);
long atol(const char* s);
long strtol(const char* s, char** end, int base);
unsigned long strtoul(const char* s, char** end, int base);
long long strtoll(const char* s, char** end, int base);
unsigned long long strtoull(const char* s, char** end, int base);
char* getenv(const char* name);
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
void qsort(void* base, size_t n, size_t size, int (*cmp)(const void*, const void*));
int abs(int v);
extern char** environ;
// Every program's entry, called by the start-up code with the kernel's vectors.
int main(int argc, char** argv, char** envp);
ULIB_END
