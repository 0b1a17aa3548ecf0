/*
 * Declares the sysctl call, the top-level numbers that begin a name, and the name's length limit.
 */
#pragma once

#include "sys/types.h"

enum : int { CTL_KERN = 1, CTL_VM = 2, CTL_VFS = 3, CTL_NET = 4, CTL_DEBUG = 5, CTL_HW = 6,
             CTL_MACHDEP = 7 };
constexpr int CTL_MAXNAME = 12;

ULIB_BEGIN
int sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp,
           size_t newlen);
ULIB_END
