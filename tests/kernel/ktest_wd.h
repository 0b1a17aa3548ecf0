// What the disk self-tests and benchmarks share: one raw request to a wd disk, waited for.
#pragma once

#include <cstdint>

#include "core/types.h"

// Process context. One request of len bytes at sector of the wd device dev (a raw partition),
// into or from data; the error, EIO when less than everything moved.
int ktest_wd_raw_io(dev_t dev, bool read, uint32_t sector, uint8_t* data, uint32_t len);
