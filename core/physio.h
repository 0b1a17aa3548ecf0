// Raw transfers: moving a uio's user memory straight to or from a block driver, without the
// buffer cache, in pieces no longer than the driver's limit.
//
// Rules:
// - physio runs in the calling process's context and sleeps until each piece is done.
// - A header's busy, wanted and done flags change at the block-I/O level, the level of the
//   completion interrupt that sets done.
#pragma once

#include <cstdint>

#include "core/param.h"
#include "core/types.h"

struct buf;
struct uio;

constexpr int32_t MAXPHYS = 65536;         // the default limit of one piece

// May sleep. `bp` is a private header shared through its busy and wanted flags, or null for
// one from the pool. `flags` may carry B_READ and B_ORDERED. The uio advances by what was
// moved; 0 or an error (EINVAL for an offset that is not a multiple of DEV_BSIZE).
[[nodiscard]] int physio(void (*strategy)(buf*), buf* bp, dev_t dev, int flags,
                         void (*minphys)(buf*), uio* uio);
// May sleep. A zeroed header from "bufpl".
buf* getphysbuf();
void putphysbuf(buf* bp);
// The default limit routine: a piece is at most MAXPHYS bytes.
void physio_clamp_size(buf* bp);
