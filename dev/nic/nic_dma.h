// DMA steps the PCI Ethernet drivers take alike: the one-segment control data block their
// descriptor rings live in, a cluster for a receive slot, and the flat copy of a packet that
// does not fit a transmit map as it is.
//
// Rules:
// - A failing routine leaves nothing behind; all but nic_rx_cluster, whose callers keep the
//   slot's old buffer, print the failure as "<device>: ...".
// - The control data routines run during autoconfiguration and detach, and may wait;
//   nic_rx_cluster and nic_tx_copy allocate without waiting (IPL_NET).
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"

struct mbuf;

// The control data: `size` bytes of DMA memory, page-aligned in one segment, mapped
// coherent into *kva, with a one-segment map made and loaded into *map. 0, or the failing
// step's error number with its message printed and every earlier step undone, the caller's
// fields cleared. The load's message begins with `load_failed` ("<device>: unable to load
// control data DMA map, error = 12"), which some drivers word differently.
[[nodiscard]] int nic_control_data_alloc(bus_dma_tag* t, const char* name, uint32_t size, bus_dma_segment* seg,
                                         int* nseg, void** kva, bus_dmamap_t* map,
                                         const char* load_failed = "unable to load");
// Undoes nic_control_data_alloc, in reverse order; each step only what exists, so a driver
// may call it with fields a failed allocation cleared.
void nic_control_data_free(bus_dma_tag* t, uint32_t size, bus_dma_segment* seg, int* nseg, void** kva,
                           bus_dmamap_t* map);

// Destroys the DMA map that `map` names in each slot of `slots` that has one, and clears it:
// the release step of the drivers' receive and transmit slot arrays.
template <class Slots, class Slot>
void nic_slot_maps_destroy(bus_dma_tag* t, Slots& slots, bus_dmamap_t Slot::*map) {
    for (Slot& s : slots)
        if (s.*map != nullptr) {
            t->dmamap_destroy(t, s.*map);
            s.*map = nullptr;
        }
}

// Creates a DMA map of `size` bytes in `nsegs` segments of at most `segsz` in each slot of
// `slots`: 0, or the failing create's error with "<device>: unable to create <what> DMA map
// <i>, error = <e>" printed and that slot's map cleared. Maps made before the failure stay
// for the caller's release (nic_slot_maps_destroy).
int nic_slot_map_failed(const char* name, const char* what, int i, int error);
template <class Slots, class Slot>
[[nodiscard]] int nic_slot_maps_create(bus_dma_tag* t, const char* name, const char* what, Slots& slots,
                                       bus_dmamap_t Slot::*map, uint32_t size, int nsegs, uint32_t segsz) {
    int i = 0;
    for (Slot& s : slots) {
        if (int error = t->dmamap_create(t, size, nsegs, segsz, 0, 0, &(s.*map)); error != 0) {
            s.*map = nullptr;
            return nic_slot_map_failed(name, what, i, error);
        }
        ++i;
    }
    return 0;
}

// Unloads, frees and clears the buffer of every slot of `slots` that holds one: the drain
// of the drivers' receive slots, and of the transmit slots a stop abandons.
template <class Slots, class Slot>
void nic_slots_drain(bus_dma_tag* t, Slots& slots, mbuf* Slot::*buf, bus_dmamap_t Slot::*map) {
    for (Slot& s : slots)
        if (s.*buf != nullptr) {
            t->dmamap_unload(t, s.*map);
            nic_mbuf_free(s.*buf);
            s.*buf = nullptr;
        }
}
void nic_mbuf_free(mbuf* m);

// A fresh cluster for a receive slot whose map `map` holds the slot's old buffer (`old`, or
// null): the map reloaded over the whole cluster for the device to write and synced; the new
// mbuf, or null with the slot as it was when memory is short. A map that cannot take a
// cluster is a driver fault: "<device>: can't load rx DMA map <idx>, error = <e>" and a panic
// with `panic_text`.
mbuf* nic_rx_replace(bus_dma_tag* t, bus_dmamap_t map, const mbuf* old, const char* name, int idx,
                     const char* panic_text);

// A packet-header mbuf with a cluster attached, for a receive slot; null when memory is short.
mbuf* nic_rx_cluster();

// A flat copy of the packet in a header mbuf, or a cluster when it is longer than one holds,
// padded with zeros to `min_len` bytes, loaded into `map` for the device to read: the copy,
// or null with "unable to allocate Tx mbuf", "unable to allocate Tx cluster" or "unable to
// load Tx buffer, error = %d" printed. The packet is left as it was. Neither its length nor
// `min_len` may exceed a cluster's.
mbuf* nic_tx_copy(bus_dma_tag* t, bus_dmamap_t map, const char* name, const mbuf* m0, int min_len);
