// Raw transfers between a process's memory and a block driver, without the buffer cache.
//
// Rules:
// - physio runs in the calling process's context and sleeps for each piece: process
//   context only. physio_clamp_size runs wherever the driver's limit routine is called.
#pragma once

#include "core/types.h"

struct buf;
struct uio;

// Moves the transfer `uio` describes through `strategy` in pieces cut by `minphys`; `flags`
// B_READ reads from the device. 0 or an error (a stand-in until raw transfers are built:
// core/physio_standin.cc).
[[nodiscard]] int physio(void (*strategy)(buf*), buf* bp, dev_t dev, int flags,
                         void (*minphys)(buf*), uio* uio);
// The default limit routine: a piece of more than 65536 bytes becomes 65536 bytes.
void physio_clamp_size(buf* bp);
