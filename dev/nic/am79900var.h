// The Am79900 descriptor layer of the LANCE driver (am79900.cc): 16-byte descriptors with
// 32-bit addresses, the PCnet-PCI in its 32-bit software style.
//
// Rules: as lancevar.h; the interrupt handler runs at IPL_NET.
#pragma once

#include "dev/nic/lancevar.h"

// Sets the meminit and start hooks, attaches through lance_config and lays out the memory:
// 0, or EINVAL when the memory cannot hold its rings (the line says so; no interface).
[[nodiscard]] int am79900_config(lance_softc* sc);
void am79900_meminit(lance_softc* sc);
void am79900_start(ifnet* ifp);
// 1 when the chip had raised an interrupt, 0 otherwise.
int am79900_intr(void* arg);
