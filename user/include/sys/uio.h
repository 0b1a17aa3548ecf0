// One piece of a scattered transfer (the kernel's 8-byte iovec).
#pragma once

#include "sys/types.h"

struct iovec {
    void* iov_base;
    size_t iov_len;
};
static_assert(sizeof(struct iovec) == 8);
