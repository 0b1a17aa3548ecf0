// What the programmed-I/O Ethernet drivers do alike when a frame comes in: the mbuf chain
// for a frame of a given length, filled in order from the board.
//
// Rules:
// - IPL_NET; nothing waits. A shortage leaves nothing behind.
#pragma once

#include <cstdint>

struct ifnet;
struct mbuf;

// A chain for `len` bytes received on `ifp`: a packet-header mbuf (216 bytes), then plain
// ones (236), each taking a 2048-byte cluster while 453 or more bytes remain; `fill(ctx,
// dst, n)` copies the frame's next n bytes. With `even`, every mbuf but the last takes an
// even number of bytes (boards that move whole words). Null on a shortage.
mbuf* nic_pio_chain(ifnet* ifp, int len, bool even, void (*fill)(void* ctx, uint8_t* dst, int n), void* ctx);
