// The software loopback interface "lo0": its output turns an outgoing Internet packet into an
// incoming one on the IP input queue. Framing layers also call looutput for the copy of a
// broadcast on a simplex interface, and IP output for multicasts the sender belongs to.
//
// Rules:
// - looutput may be called at any level up to IPL_NET; it raises IPL_NET around the queue
//   only. The packet is processed later by the IP soft interrupt, never synchronously.
#pragma once

#include <cstdint>

#include "net/if_var.h"

constexpr uint32_t LOMTU = 33220;          // the loopback MTU, also given to its routes

extern ifnet loif[1];

// Pseudo-device attach of the single loopback interface; the count is not used.
void loopattach(int count);
[[nodiscard]] int looutput(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt);
void lortrequest(int cmd, rtentry* rt, rt_addrinfo* info);
[[nodiscard]] int loioctl(ifnet* ifp, uint32_t cmd, void* data);
