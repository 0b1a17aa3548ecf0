// The DMA allocator of the host controllers; see usb_mem.h.
#include "dev/usb/usb_mem.h"

#include "core/malloc.h"

namespace {
using block_list = list_head<usb_dma_block, &usb_dma_block::next>;
// Blocks given back by usb_block_freemem, for every tag and size mixed together. They stay loaded
// in their DMA map, so reuse needs no setup.
block_list free_blocks;
int free_blocks_count;

// A free fragment's bookkeeping, kept in the fragment's own memory.
struct usb_frag_dma {
    // Names the shared block the fragment was cut from, so usb_allocmem can rebuild a handle and
    // check the tag.
    usb_dma_block* block;
    uint32_t offs;
    list_link<usb_frag_dma> next;
};
static_assert(sizeof(usb_frag_dma) <= 16);
using frag_list = list_head<usb_frag_dma, &usb_frag_dma::next>;
frag_list free_frags;
int free_frags_count;
}  // namespace

int usb_mem_free_blocks() { return free_blocks_count; }
int usb_mem_free_frags() { return free_frags_count; }

// Takes the first free block with the same tag and at least the size and alignment asked for, so a
// freed 8192-byte block may serve a 4096-byte request and keeps its own size. Otherwise it builds
// a new one, and each failed step undoes the earlier steps in reverse. A recycled block still
// holds its old contents.
usbd_status usb_block_allocmem(bus_dma_tag* tag, uint32_t size, uint32_t align, usb_dma_block** dmap) {
    {
        spl_guard s(IPL_USB);
        for (usb_dma_block* p = free_blocks.first; p != nullptr; p = block_list::next(p)) {
            if (p->tag == tag && p->size >= size && p->align >= align) {
                block_list::remove(p);
                --free_blocks_count;
                *dmap = p;
                return USBD_NORMAL_COMPLETION;
            }
        }
    }
    auto* p = static_cast<usb_dma_block*>(malloc(sizeof(usb_dma_block), M_USB, M_NOWAIT | M_ZERO));
    if (p == nullptr) return USBD_NOMEM;
    p->tag = tag;
    p->size = size;
    p->align = align;
    // At most one segment is accepted, because usb_dmaaddr computes device addresses from segs[0]
    // alone.
    if (tag->dmamem_alloc(tag, size, align, 0, p->segs, 1, &p->nsegs, BUS_DMA_NOWAIT) != 0) {
        free(p, M_USB);
        return USBD_NOMEM;
    }
    if (tag->dmamem_map(tag, p->segs, p->nsegs, size, &p->kaddr, BUS_DMA_NOWAIT | BUS_DMA_COHERENT) != 0) {
        tag->dmamem_free(tag, p->segs, p->nsegs);
        free(p, M_USB);
        return USBD_NOMEM;
    }
    if (tag->dmamap_create(tag, size, 1, size, 0, BUS_DMA_NOWAIT, &p->map) != 0) {
        tag->dmamem_unmap(tag, p->kaddr, size);
        tag->dmamem_free(tag, p->segs, p->nsegs);
        free(p, M_USB);
        return USBD_NOMEM;
    }
    if (tag->dmamap_load(tag, p->map, p->kaddr, size, nullptr, BUS_DMA_NOWAIT) != 0) {
        tag->dmamap_destroy(tag, p->map);
        tag->dmamem_unmap(tag, p->kaddr, size);
        tag->dmamem_free(tag, p->segs, p->nsegs);
        free(p, M_USB);
        return USBD_NOMEM;
    }
    *dmap = p;
    return USBD_NORMAL_COMPLETION;
}

void usb_block_freemem(usb_dma_block* p) {
    spl_guard s(IPL_USB);
    free_blocks.insert_head(p);
    ++free_blocks_count;
}

usbd_status usb_allocmem(usb_bus* bus, uint32_t size, uint32_t align, usb_dma* p) {
    bus_dma_tag* tag = bus->dmatag;
    // Fragments are only 64-byte aligned, so a larger alignment needs a block even for a small
    // size. A size of 65 becomes 4096, and 5000 becomes 8192.
    if (size > USB_MEM_SMALL || align > USB_MEM_SMALL) {
        size = round_up(size, USB_MEM_BLOCK);
        usbd_status err = usb_block_allocmem(tag, size, align, &p->block);
        if (err == USBD_NORMAL_COMPLETION) {
            p->block->fullblock = 1;
            p->offs = 0;
        }
        return err;
    }
    spl_guard s(IPL_USB);
    usb_frag_dma* f = nullptr;
    for (f = free_frags.first; f != nullptr; f = frag_list::next(f))
        if (f->block->tag == tag) break;
    if (f == nullptr) {
        usb_dma_block* b;
        // Runs with IPL_USB already raised, so no one else can touch the fragment list between the
        // failed search and the refill.
        usbd_status err = usb_block_allocmem(tag, USB_MEM_BLOCK, USB_MEM_SMALL, &b);
        if (err != USBD_NORMAL_COMPLETION) return err;
        b->fullblock = 0;
        // Cuts 4096 / 64 = 64 fragments at offsets 0 to 4032. Insertion is at the head, so the one
        // handed out next has offset 4032.
        for (uint32_t i = 0; i < USB_MEM_BLOCK; i += USB_MEM_SMALL) {
            auto* nf = reinterpret_cast<usb_frag_dma*>(static_cast<char*>(b->kaddr) + i);
            nf->block = b;
            nf->offs = i;
            free_frags.insert_head(nf);
            ++free_frags_count;
        }
        f = free_frags.first;
    }
    p->block = f->block;
    p->offs = f->offs;
    frag_list::remove(f);
    --free_frags_count;
    return USBD_NORMAL_COMPLETION;
}

void usb_freemem(usb_bus*, usb_dma* p) {
    if (p->block->fullblock) {
        usb_block_freemem(p->block);
        return;
    }
    // The bookkeeping overwrites the start of the caller's data, so the fragment must no longer be
    // in use by the driver or the device.
    auto* f = static_cast<usb_frag_dma*>(usb_kernaddr(p));
    f->block = p->block;
    f->offs = p->offs;
    spl_guard s(IPL_USB);
    free_frags.insert_head(f);
    ++free_frags_count;
}
