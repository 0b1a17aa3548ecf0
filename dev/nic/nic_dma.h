// DMA steps the Ethernet drivers take alike: the one-segment control-data block their rings
// live in, a cluster for a receive slot, and the flat copy of a packet whose chain a
// transmit map cannot take.
//
// Rules:
// - nic_control_alloc and nic_control_free run at attach and detach (they may sleep); the
//   others at IPL_NET and never wait.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"

struct mbuf;

// Allocates `size` bytes (one page-aligned segment), maps them coherent, makes a
// one-segment map of them and loads it. 0, or the failing step's error number with its line
// printed ("<name>: unable to allocate control data, error = 12"; the load's line begins
// with `load_failed`) and what it made undone.
[[nodiscard]] int nic_control_alloc(const char* name, bus_dma_tag* t, uint32_t size, bus_dma_segment* seg, int* nseg,
                                    void** kva, bus_dmamap_t* map, const char* load_failed = "unable to load");
// Undoes a whole nic_control_alloc, clearing the caller's fields.
void nic_control_free(bus_dma_tag* t, uint32_t size, bus_dma_segment* seg, int* nseg, void** kva, bus_dmamap_t* map);

// A packet-header mbuf with a cluster attached, or null.
mbuf* nic_rx_cluster();

// A flat copy of the packet in a header mbuf or a cluster, loaded into `map` for the device
// to read: null (with the line saying why) when memory is short or the load fails. The
// packet must fit a cluster.
mbuf* nic_tx_copy(const char* name, bus_dma_tag* t, bus_dmamap_t map, const mbuf* m0);
