// The main bus-DMA tag: maps, segments built from kernel or user buffers, and DMA-safe
// memory; see bus_dma.h.
//
// Rules:
// - Loads never sleep; create and the memory routines may sleep unless BUS_DMA_NOWAIT.
// - Adjacent physical pages join one segment within the maximum segment size and boundary.
#include "arch/i386/bus_dma.h"

#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "net/mbuf.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"
#include "vm/uvm_pglist.h"

constinit bus_dma_tag i386_bus_dma_tag = {
    .bounce_thresh = 0,
    .dmamap_create = _bus_dmamap_create,
    .dmamap_destroy = _bus_dmamap_destroy,
    .dmamap_load = _bus_dmamap_load,
    .dmamap_load_mbuf = _bus_dmamap_load_mbuf,
    .dmamap_load_uio = _bus_dmamap_load_uio,
    .dmamap_load_raw = _bus_dmamap_load_raw,
    .dmamap_unload = _bus_dmamap_unload,
    .dmamap_sync = nullptr,
    .dmamem_alloc = _bus_dmamem_alloc,
    .dmamem_free = _bus_dmamem_free,
    .dmamem_map = _bus_dmamem_map,
    .dmamem_unmap = _bus_dmamem_unmap,
    .dmamem_mmap = _bus_dmamem_mmap,
};

namespace {

// Where the segment walk stands between the pieces of one load.
struct load_state {
    paddr_t lastaddr;                      // physical end of the last piece
    int seg;                               // current segment
    bool first;                            // no piece placed yet
};

// Adds one virtually contiguous piece to the map's segments.
int load_piece(bus_dmamap_t map, vaddr_t vaddr, uint32_t buflen, proc* p, load_state& st) {
    pmap* pm = p != nullptr ? vm_map_pmap(&p->p_vmspace->map) : pmap_kernel();
    uint32_t bmask = ~(map->dm_boundary - 1);
    while (buflen > 0) {
        paddr_t curaddr;
        if (!pmap_va_to_pa(pm, vaddr, &curaddr)) return EINVAL;
        if (map->dm_bounce_thresh != 0 && curaddr >= map->dm_bounce_thresh) return EINVAL;

        uint32_t sgsize = PAGE_SIZE - (vaddr & PAGE_MASK);
        if (buflen < sgsize) sgsize = buflen;
        if (map->dm_boundary != 0) {
            uint32_t baddr = (curaddr + map->dm_boundary) & bmask;
            if (sgsize > baddr - curaddr) sgsize = baddr - curaddr;
        }

        bus_dma_segment* s = &map->dm_segs[st.seg];
        if (st.first) {
            s->ds_addr = curaddr;
            s->ds_len = sgsize;
            st.first = false;
        } else if (curaddr == st.lastaddr && s->ds_len + sgsize <= map->dm_maxsegsz &&
                   (map->dm_boundary == 0 || (s->ds_addr & bmask) == (curaddr & bmask))) {
            s->ds_len += sgsize;
        } else {
            if (++st.seg >= map->dm_segcnt) {
                st.seg = map->dm_segcnt - 1;
                break;
            }
            map->dm_segs[st.seg] = {curaddr, sgsize};
        }
        st.lastaddr = curaddr + sgsize;
        vaddr += sgsize;
        buflen -= sgsize;
    }
    return buflen != 0 ? EFBIG : 0;
}

// A successful load: its size, and the segments used (none for an empty buffer).
void load_done(bus_dmamap_t map, uint32_t size, const load_state& st) {
    map->dm_mapsize = size;
    map->dm_nsegs = st.first ? 0 : st.seg + 1;
}

}  // namespace

// May sleep unless BUS_DMA_NOWAIT.
int _bus_dmamap_create(bus_dma_tag* t, uint32_t size, int nsegments, uint32_t maxsegsz,
                       uint32_t boundary, int flags, bus_dmamap_t* mapp) {
    if ((flags & BUS_DMA_NOWAIT) == 0) assert_may_sleep();
    if (nsegments < 1) return EINVAL;
    size_t len = sizeof(bus_dmamap) + sizeof(bus_dma_segment) * (nsegments - 1);
    auto* map = static_cast<bus_dmamap*>(
        malloc(len, M_DMA_MAP, ((flags & BUS_DMA_NOWAIT) ? M_NOWAIT : 0) | M_ZERO));
    if (map == nullptr) return ENOMEM;
    map->dm_maxsize = size;
    map->dm_segcnt = nsegments;
    map->dm_maxsegsz = maxsegsz;
    map->dm_boundary = boundary;
    map->dm_bounce_thresh = t->bounce_thresh;
    map->dm_flags = flags & ~BUS_DMA_NOWAIT;
    map->dm_mapsize = 0;
    map->dm_nsegs = 0;
    *mapp = map;
    return 0;
}

void _bus_dmamap_destroy(bus_dma_tag*, bus_dmamap_t map) { free(map, M_DMA_MAP); }

int _bus_dmamap_load(bus_dma_tag*, bus_dmamap_t map, void* buf, uint32_t buflen, proc* p, int) {
    map->dm_mapsize = 0;
    map->dm_nsegs = 0;
    if (buflen > map->dm_maxsize) return EINVAL;
    load_state st{0, 0, true};
    int error = load_piece(map, reinterpret_cast<vaddr_t>(buf), buflen, p, st);
    if (error == 0) load_done(map, buflen, st);
    return error;
}

// The chain's bytes up to the packet length: a chain holding more than its header says
// would otherwise hand the device more than the map's size.
int _bus_dmamap_load_mbuf(bus_dma_tag*, bus_dmamap_t map, mbuf* m0, int) {
    map->dm_mapsize = 0;
    map->dm_nsegs = 0;
    if ((m0->m_flags & M_PKTHDR) == 0) return EINVAL;
    uint32_t pktlen = static_cast<uint32_t>(m0->m_pkthdr.len);
    if (pktlen > map->dm_maxsize) return EINVAL;
    load_state st{0, 0, true};
    int error = 0;
    uint32_t left = pktlen;
    for (mbuf* m = m0; m != nullptr && left != 0 && error == 0; m = m->m_next) {
        if (m->m_len <= 0) continue;
        uint32_t n = static_cast<uint32_t>(m->m_len) < left ? static_cast<uint32_t>(m->m_len) : left;
        error = load_piece(map, reinterpret_cast<vaddr_t>(m->m_data), n, nullptr, st);
        left -= n;
    }
    if (error == 0) load_done(map, pktlen, st);
    return error;
}

int _bus_dmamap_load_uio(bus_dma_tag*, bus_dmamap_t map, uio* u, int) {
    map->dm_mapsize = 0;
    map->dm_nsegs = 0;
    uint32_t resid = u->uio_resid;
    if (resid > map->dm_maxsize) return EINVAL;
    proc* p = u->uio_segflg == UIO_USERSPACE ? u->uio_procp : nullptr;
    load_state st{0, 0, true};
    int error = 0;
    for (int i = 0; i < u->uio_iovcnt && resid != 0 && error == 0; ++i) {
        uint32_t minlen = resid < u->uio_iov[i].iov_len ? resid : u->uio_iov[i].iov_len;
        error = load_piece(map, reinterpret_cast<vaddr_t>(u->uio_iov[i].iov_base), minlen, p, st);
        resid -= minlen;
    }
    if (error == 0) load_done(map, u->uio_resid, st);
    return error;
}

int _bus_dmamap_load_raw(bus_dma_tag*, bus_dmamap_t, bus_dma_segment*, int, uint32_t, int) {
    panic("_bus_dmamap_load_raw: not implemented");
}

void _bus_dmamap_unload(bus_dma_tag*, bus_dmamap_t map) {
    map->dm_mapsize = 0;
    map->dm_nsegs = 0;
}

int _bus_dmamem_alloc(bus_dma_tag* t, uint32_t size, uint32_t alignment, uint32_t boundary,
                      bus_dma_segment* segs, int nsegs, int* rsegs, int flags) {
    return _bus_dmamem_alloc_range(t, size, alignment, boundary, segs, nsegs, rsegs, flags, 0,
                                   page_trunc(avail_end));
}

int _bus_dmamem_alloc_range(bus_dma_tag*, uint32_t size, uint32_t alignment, uint32_t boundary,
                            bus_dma_segment* segs, int nsegs, int* rsegs, int flags, paddr_t low,
                            paddr_t high) {
    if ((flags & BUS_DMA_NOWAIT) == 0) assert_may_sleep();
    size = page_round(size);
    pglist mlist;
    mlist.init();
    int error = uvm_pglistalloc(size, low, high, alignment, boundary, &mlist, nsegs,
                                (flags & BUS_DMA_NOWAIT) == 0);
    if (error != 0) return error;
    int seg = 0;
    paddr_t last = 0;
    for (vm_page* m = mlist.first; m != nullptr; m = pglist::next(m)) {
        paddr_t curaddr = m->phys_addr;
        if (m == mlist.first) {
            segs[seg] = {curaddr, PAGE_SIZE};
        } else if (curaddr == last + PAGE_SIZE) {
            segs[seg].ds_len += PAGE_SIZE;
        } else {
            segs[++seg] = {curaddr, PAGE_SIZE};
        }
        last = curaddr;
    }
    *rsegs = seg + 1;
    return 0;
}

void _bus_dmamem_free(bus_dma_tag*, bus_dma_segment* segs, int nsegs) {
    pglist mlist;
    mlist.init();
    for (int i = 0; i < nsegs; ++i)
        for (paddr_t a = segs[i].ds_addr; a < segs[i].ds_addr + segs[i].ds_len; a += PAGE_SIZE)
            mlist.insert_tail(uvm_phys_to_page(a));
    uvm_pglistfree(&mlist);
}

// No kernel VA gives ENOMEM rather than a wait: the ISA loads map bounce buffers here.
int _bus_dmamem_map(bus_dma_tag*, bus_dma_segment* segs, int nsegs, uint32_t size, void** kvap, int) {
    size = page_round(size);
    vaddr_t va = uvm_km_valloc(kernel_map, size);
    if (va == 0) return ENOMEM;
    *kvap = reinterpret_cast<void*>(va);
    for (int i = 0; i < nsegs; ++i) {
        for (paddr_t a = segs[i].ds_addr; a < segs[i].ds_addr + segs[i].ds_len;
             a += PAGE_SIZE, va += PAGE_SIZE, size -= PAGE_SIZE) {
            if (size == 0) panic("_bus_dmamem_map: size botch");
            (void)pmap_enter(pmap_kernel(), va, a, VM_PROT_READ | VM_PROT_WRITE,
                             PMAP_WIRED | static_cast<int>(VM_PROT_READ | VM_PROT_WRITE));
        }
    }
    return 0;
}

void _bus_dmamem_unmap(bus_dma_tag*, void* kva, uint32_t size) {
    vaddr_t va = reinterpret_cast<vaddr_t>(kva);
    uvm_km_free(kernel_map, va, page_round(size));
}

int _bus_dmamem_mmap(bus_dma_tag*, bus_dma_segment* segs, int nsegs, int64_t off, int, int) {
    for (int i = 0; i < nsegs; ++i) {
        if (off >= segs[i].ds_len) {
            off -= segs[i].ds_len;
            continue;
        }
        return static_cast<int>((segs[i].ds_addr + off) >> PAGE_SHIFT);
    }
    return -1;
}
