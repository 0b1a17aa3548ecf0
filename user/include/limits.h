/*
 * Derives most integer limits from the compiler's predefined maxima, so they follow the target's
 * type widths.
 */
#pragma once

#define CHAR_BIT 8
#define INT_MAX __INT_MAX__
/* Subtracts because 2147483648 does not fit an int. */
#define INT_MIN (-__INT_MAX__ - 1)
#define UINT_MAX (__INT_MAX__ * 2U + 1U)
#define LONG_MAX __LONG_MAX__
#define LONG_MIN (-__LONG_MAX__ - 1L)
#define ULONG_MAX (__LONG_MAX__ * 2UL + 1UL)
#define LLONG_MAX __LONG_LONG_MAX__
#define LLONG_MIN (-__LONG_LONG_MAX__ - 1LL)
#define ULLONG_MAX (__LONG_LONG_MAX__ * 2ULL + 1ULL)
#define PATH_MAX 1024
#define NAME_MAX 255
#define ARG_MAX 262144
