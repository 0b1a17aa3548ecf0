// The error number of the last failed call.
#pragma once

#include "sys/errno.h"
#include "sys/types.h"

ULIB_BEGIN
extern int errno;
const char* strerror(int error);
void perror(const char* what);
ULIB_END
