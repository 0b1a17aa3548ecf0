// Physically contiguous page runs for DMA memory, taken straight from the free lists.
//
// Rules:
// - Both routines run entirely at the VM level and never sleep.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "vm/uvm_page.h"

// One contiguous run of `size` bytes in [low, high), aligned, not crossing a `boundary`
// multiple; 0, ENOMEM or EINVAL. The segment count and the wait flag are accepted, unused.
[[nodiscard]] int uvm_pglistalloc(psize_t size, paddr_t low, paddr_t high, paddr_t alignment,
                                  paddr_t boundary, pglist* rlist, int nsegs, bool waitok);
void uvm_pglistfree(pglist* list);
