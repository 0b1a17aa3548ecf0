// The Am7990 descriptor layer of the LANCE driver (am7990.cc): 8-byte descriptors with 24-bit
// addresses, used by the ISA boards.
//
// Rules: as lancevar.h; the interrupt handler runs at IPL_NET.
#pragma once

#include "dev/nic/lancevar.h"

// Sets the meminit and start hooks, attaches through lance_config and lays out the memory:
// 0, or EINVAL when the memory cannot hold its rings (the line says so; no interface).
[[nodiscard]] int am7990_config(lance_softc* sc);
void am7990_meminit(lance_softc* sc);
void am7990_start(ifnet* ifp);
// 1 when the chip had raised an interrupt, 0 otherwise.
int am7990_intr(void* arg);
