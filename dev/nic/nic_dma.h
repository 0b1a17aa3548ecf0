// DMA helpers the PCI Ethernet drivers share: the control data block of their descriptor
// rings, and the flat copy of a packet that does not fit a transmit map as it is.
//
// Rules:
// - Every routine prints its failure as "<device>: ..." and leaves nothing behind.
// - nic_tx_copy allocates without waiting (IPL_NET); the control data routines run during
//   autoconfiguration and may wait.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"

struct mbuf;

// The control data: `size` bytes of DMA memory, page-aligned in one segment, mapped
// coherent into *kva, with a one-segment map made and loaded into *map. 0, or the failing
// step's error number with its message printed and every earlier step undone.
[[nodiscard]] int nic_control_data_alloc(bus_dma_tag* t, const char* name, uint32_t size, bus_dma_segment* seg,
                                         int* nseg, void** kva, bus_dmamap_t* map);
// Undoes nic_control_data_alloc, in reverse order.
void nic_control_data_free(bus_dma_tag* t, uint32_t size, bus_dma_segment* seg, int* nseg, void** kva,
                           bus_dmamap_t* map);

// A flat copy of the packet in a header mbuf, or a cluster when it is longer than one holds,
// padded with zeros to `min_len` bytes, loaded into `map` for the device to read: the copy,
// or null with "unable to allocate Tx mbuf", "unable to allocate Tx cluster" or "unable to
// load Tx buffer, error = %d" printed. The packet is left as it was. Its length must not
// exceed a cluster's.
mbuf* nic_tx_copy(bus_dma_tag* t, bus_dmamap_t map, const char* name, mbuf* m0, int min_len);
