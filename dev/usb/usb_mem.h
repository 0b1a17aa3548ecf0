// DMA memory for host controllers: physically contiguous blocks from the bus-DMA layer,
// recycled and never returned, with small requests carved into 64-byte fragments of shared
// 4096-byte blocks.
//
// Rules:
// - The free lists change at IPL_USB; usb_allocmem and usb_freemem may be called from the
//   soft interrupt. Only the first block of a size needs the bus-DMA layer (which is asked
//   not to wait); later requests cost a list removal.
// - A free fragment keeps its bookkeeping (block, offset, link) in its own first 16 bytes.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "core/lib/queue.h"
#include "dev/usb/usbdivar.h"

struct usb_dma_block {
    bus_dma_tag* tag;
    bus_dmamap_t map;
    void* kaddr;
    bus_dma_segment segs[1];
    int nsegs;
    uint32_t size;
    uint32_t align;
    int fullblock;                         // given out whole, not as fragments
    list_link<usb_dma_block> next;         // on the free list
};

constexpr uint32_t USB_MEM_SMALL = 64;     // size or alignment above this takes a block
constexpr uint32_t USB_MEM_BLOCK = 4096;
constexpr uint32_t USB_MEM_CHUNKS = USB_MEM_BLOCK / USB_MEM_SMALL;

// Kernel and device addresses of a handle (plus an offset).
inline void* usb_kernaddr(const usb_dma* d, uint32_t o = 0) {
    return static_cast<char*>(d->block->kaddr) + d->offs + o;
}
inline uint32_t usb_dmaaddr(const usb_dma* d, uint32_t o = 0) {
    return d->block->segs[0].ds_addr + d->offs + o;
}

[[nodiscard]] usbd_status usb_allocmem(usb_bus* bus, uint32_t size, uint32_t align, usb_dma* p);
void usb_freemem(usb_bus* bus, usb_dma* p);
[[nodiscard]] usbd_status usb_block_allocmem(bus_dma_tag* tag, uint32_t size, uint32_t align,
                                             usb_dma_block** dmap);
void usb_block_freemem(usb_dma_block* p);

// Counts of the free lists, for tests and checks.
int usb_mem_free_blocks();
int usb_mem_free_frags();
