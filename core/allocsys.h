// Sizing of the kernel tables carved out at start-up: the buffer cache's pages, headers and
// swap buffers.
//
// Rules:
// - Start-up only, before anything uses the buffer cache.
#pragma once

#include <cstdint>

#include "core/types.h"

// Sizes bufpages, nbuf and nswbuf where they are 0 and places the nbuf buffer headers at
// `v`; returns the first address after them. The callback (or null) gets and returns the
// running address after the pages are sized (it may change bufpages). With v 0 nothing is
// placed: the result is the size the tables need.
vaddr_t allocsys(vaddr_t v, vaddr_t (*callback)(vaddr_t));
