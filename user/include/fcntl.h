/*
 * Declares the calls that open, create and control file descriptors.
 */
#pragma once

#include "sys/fcntl.h"
#include "sys/types.h"

ULIB_BEGIN
int open(const char* path, int flags, ...);
int creat(const char* path, mode_t mode);
int fcntl(int fd, int cmd, ...);
ULIB_END
