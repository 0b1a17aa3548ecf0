// DMA steps the PCI Ethernet drivers take alike: the one-segment control data block their
// descriptor rings live in, a cluster for a receive slot, and the flat copy of a packet that
// does not fit a transmit map as it is.
//
// Rules:
// - A failing routine leaves nothing behind; all but nic_rx_cluster and nic_rx_replace short
//   of memory, whose callers keep the slot's old buffer, print the failure as "<device>: ...".
// - The control data and slot map routines run during autoconfiguration and detach, and may
//   wait; nic_rx_cluster, nic_rx_replace and nic_tx_copy allocate without waiting (IPL_NET).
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

// One slot's map of `size` bytes in up to `nsegs` segments of at most `segsz`: 0, or the
// error with "<device>: unable to create <what> DMA map <i>, error = <e>" printed and *map
// cleared.
[[nodiscard]] int nic_slot_map_create(bus_dma_tag* t, const char* name, const char* what, int i, uint32_t size,
                                      int nsegs, uint32_t segsz, bus_dmamap_t* map);
// Makes the map that `map` names in every slot of `slots`: 0, or the first failure's error,
// printed, with the maps made so far left for the caller's nic_slot_maps_destroy.
template <class Slots, class Slot>
[[nodiscard]] int nic_slot_maps_create(bus_dma_tag* t, const char* name, const char* what, Slots& slots,
                                       bus_dmamap_t Slot::*map, uint32_t size, int nsegs, uint32_t segsz) {
    int i = 0;
    for (Slot& s : slots)
        if (int error = nic_slot_map_create(t, name, what, i++, size, nsegs, segsz, &(s.*map)); error != 0)
            return error;
    return 0;
}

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

// A finished transmit job: `map` synced for the CPU and unloaded, the packet *m freed and
// cleared. IPL_NET, from the drivers' transmit-completion loops.
void nic_tx_done(bus_dma_tag* t, bus_dmamap_t map, mbuf** m);

// Unloads `map` and frees *m when there is one, and clears it.
void nic_unload_free(bus_dma_tag* t, bus_dmamap_t map, mbuf** m);

// Unloads, frees and clears the buffer of every slot of `slots` that holds one: the drain
// of the drivers' receive slots, and of the transmit slots a stop abandons.
template <class Slots, class Slot>
void nic_slots_drain(bus_dma_tag* t, Slots& slots, mbuf* Slot::*buf, bus_dmamap_t Slot::*map) {
    for (Slot& s : slots) nic_unload_free(t, s.*map, &(s.*buf));
}

// A packet-header mbuf with a cluster attached, for a receive slot; null when memory is short.
mbuf* nic_rx_cluster();

// A fresh cluster in place of *slot's buffer (whose load in `map` is undone first), loaded
// for the device to write and synced: 0, or 55 with the slot as it was when memory is short.
// A one-segment map of a cluster always loads here, so a failure is a driver fault: it
// prints "<device>: <load_failed> rx DMA map <idx>, error = <e>" and panics with `panicstr`.
[[nodiscard]] int nic_rx_replace(bus_dma_tag* t, bus_dmamap_t map, mbuf** slot, const char* name, int idx,
                                 const char* panicstr, const char* load_failed = "can't load");

// A fresh cluster in place of *slot's buffer (loaded in `map`, or none), loaded for the
// device to write and synced: 0. When memory is short, 55 with the slot as it was. When the
// fresh cluster does not load, "<device>: can't load rx DMA map <idx>, error = <e>" and the
// error, with the fresh cluster freed and the old buffer loaded again and kept, so the
// caller drops the frame and hands the slot back as it was. Only an old buffer that no
// longer loads where it loaded before is beyond repair (a panic with `panicstr`).
[[nodiscard]] int nic_rx_renew(bus_dma_tag* t, bus_dmamap_t map, mbuf** slot, const char* name, int idx,
                               const char* panicstr);

// A flat copy of the packet in a header mbuf, or a cluster when it is longer than one holds,
// with `pad_short` a short frame zero-filled to 60 bytes, loaded into `map` for the device to
// read: the copy, or null with "unable to allocate Tx mbuf", "unable to allocate Tx cluster"
// or "unable to load Tx buffer, error = %d" printed. The packet is left as it was. Its
// length may not exceed a cluster's.
mbuf* nic_tx_copy(bus_dma_tag* t, bus_dmamap_t map, const char* name, const mbuf* m0, bool pad_short);
