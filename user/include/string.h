/*
 * Declares the memory block and zero-terminated string routines for user programs.
 */
#pragma once

#include "sys/types.h"

ULIB_BEGIN
void* memcpy(void* dst, const void* src, size_t n);
/* Allows the two ranges to overlap, which memcpy does not. */
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
char* strcpy(char* dst, const char* src);
/* Leaves dst without a terminating zero when src has n or more characters. */
char* strncpy(char* dst, const char* src, size_t n);
/* Returns the length of src, so a result of size or more means the copy was cut short. */
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
char* strcat(char* dst, const char* src);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* hay, const char* needle);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* accept);
char* strtok_r(char* s, const char* delim, char** save);
/* Writes zeros into the string and moves *sp along it. */
char* strsep(char** sp, const char* delim);
char* strdup(const char* s);
char* strndup(const char* s, size_t n);
const char* strerror(int error);
ULIB_END
