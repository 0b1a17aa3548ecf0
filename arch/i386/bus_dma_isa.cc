// The ISA bus-DMA tag: loads for devices that reach only the first 16 MB, bouncing buffers
// above that through DMA-safe memory below it; see bus_dma.h.
//
// Rules:
// - A direct load is tried first; only a failed one bounces. Maps on machines without
//   memory above 16 MB, or for 32-bit capable devices, never get bounce state.
// - A bounce buffer lives from a bouncing load to its unload, or from creation to
//   destruction for maps made with BUS_DMA_ALLOCNOW.
#include "arch/i386/bus_dma.h"

#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "net/mbuf.h"

// The table routes DMA calls to the functions below, which wrap the generic _bus_dmamap_* code.
// Creation hangs a cookie on dm_cookie, and the later steps keep their bounce state there. A load
// that fails directly is repeated on a low buffer by bounce_load, which also records the caller's
// buffer. The load itself moves no data: sync copies towards the buffer before a device read of
// memory and back after a device write. A driver therefore goes through create, load, PRE sync,
// transfer, POST sync, unload and destroy in that order.
constinit bus_dma_tag isa_bus_dma_tag = {
    .bounce_thresh = ISA_DMA_BOUNCE_THRESHOLD,
    .dmamap_create = _isa_bus_dmamap_create,
    .dmamap_destroy = _isa_bus_dmamap_destroy,
    .dmamap_load = _isa_bus_dmamap_load,
    .dmamap_load_mbuf = _isa_bus_dmamap_load_mbuf,
    .dmamap_load_uio = _isa_bus_dmamap_load_uio,
    .dmamap_load_raw = _isa_bus_dmamap_load_raw,
    .dmamap_unload = _isa_bus_dmamap_unload,
    .dmamap_sync = _isa_bus_dmamap_sync,
    .dmamem_alloc = _isa_bus_dmamem_alloc,
    .dmamem_free = _bus_dmamem_free,
    .dmamem_map = _bus_dmamem_map,
    .dmamem_unmap = _bus_dmamem_unmap,
    .dmamem_mmap = _bus_dmamem_mmap,
};

uint32_t isa_dma_loads;
// Raised on entry to bounce_load, so attempts that then fail for lack of memory are counted too.
uint32_t isa_dma_bounces;
// Buffers in existence now, not a running total: allocation raises it and release lowers it.
uint32_t isa_dma_bounce_buffers;

namespace {
isa_dma_cookie* cookie_of(bus_dmamap_t map) { return static_cast<isa_dma_cookie*>(map->dm_cookie); }

// A load that failed directly goes through the bounce buffer (allocated for it unless the
// map has one), recording the caller's buffer for the syncs.
int bounce_load(bus_dma_tag* t, bus_dmamap_t map, void* orig, uint32_t len, int buftype, int flags) {
    isa_dma_cookie* cookie = cookie_of(map);
    ++isa_dma_bounces;
    int error;
    // A map created with BUS_DMA_ALLOCNOW arrives with its buffer, sized for the whole map; other
    // maps get one sized for this load.
    if ((cookie->id_flags & ID_HAS_BOUNCE) == 0) {
        if ((error = _isa_dma_alloc_bouncebuf(t, map, len, flags)) != 0) return error;
    }
    cookie->id_origbuf = orig;
    cookie->id_origbuflen = len;
    cookie->id_buftype = buftype;
    // The bounce buffer is one linear kernel range even when the caller's data is an mbuf chain,
    // so the plain load with no process serves both kinds. It gets the caller's length, not the
    // page-rounded one.
    error = _bus_dmamap_load(t, map, cookie->id_bouncebuf, len, nullptr, flags);
    if (error != 0) {
        // A buffer made for this load goes with it, while an ALLOCNOW buffer stays for the next
        // load.
        if ((map->dm_flags & BUS_DMA_ALLOCNOW) == 0) _isa_dma_free_bouncebuf(t, map);
        cookie->id_buftype = ID_BUFTYPE_INVALID;
        return error;
    }
    // Raised last, because sync copies on the strength of this flag and needs both the recorded
    // buffer and a loaded map.
    cookie->id_flags |= ID_IS_BOUNCING;
    return 0;
}
}  // namespace

int _isa_bus_dmamap_create(bus_dma_tag* t, uint32_t size, int nsegments, uint32_t maxsegsz,
                           uint32_t boundary, int flags, bus_dmamap_t* mapp) {
    bus_dmamap_t map;
    if (int error = _bus_dmamap_create(t, size, nsegments, maxsegsz, boundary, flags, &map); error != 0)
        return error;
    map->dm_cookie = nullptr;
    // A zero threshold removes the address as a reason to bounce. The segment test below can still
    // mark the map.
    if (avail_end <= t->bounce_thresh || (flags & BUS_DMA_BUS1) != 0) map->dm_bounce_thresh = 0;

    // A buffer may also need more segments than the map has: then it is copied too.
    int cookieflags = 0;
    // A buffer that starts inside a page touches one page more than its rounded size. With 4 KB
    // pages, 65536 bytes can touch 16 + 1 = 17 pages, so a map with 16 segments is marked and one
    // with 17 is not, unless the threshold marks it.
    if (map->dm_bounce_thresh != 0 || (page_round(size) >> PAGE_SHIFT) + 1 > static_cast<uint32_t>(nsegments))
        cookieflags = ID_MIGHT_NEED_BOUNCE;
    // The cookie ends in an array declared with one segment. That one is subtracted and nsegments
    // are added back for maps that may bounce, so an unmarked map has no room for id_bouncesegs
    // and must not be given a buffer.
    size_t len = sizeof(isa_dma_cookie) - sizeof(bus_dma_segment);
    if (cookieflags & ID_MIGHT_NEED_BOUNCE) len += sizeof(bus_dma_segment) * nsegments;

    auto* cookie = static_cast<isa_dma_cookie*>(
        malloc(len, M_DMA_MAP, ((flags & BUS_DMA_NOWAIT) ? M_NOWAIT : 0) | M_ZERO));
    int error = 0;
    if (cookie == nullptr) {
        error = ENOMEM;
    } else {
        cookie->id_flags = cookieflags;
        map->dm_cookie = cookie;
        if ((cookieflags & ID_MIGHT_NEED_BOUNCE) && (flags & BUS_DMA_ALLOCNOW))
            error = _isa_dma_alloc_bouncebuf(t, map, size, flags);
    }
    // A failed buffer allocation has already undone its own part, so the cookie and the generic
    // map are what remain to release. *mapp is not written on this path.
    if (error != 0) {
        if (cookie != nullptr) free(cookie, M_DMA_MAP);
        _bus_dmamap_destroy(t, map);
        return error;
    }
    *mapp = map;
    return 0;
}

void _isa_bus_dmamap_destroy(bus_dma_tag* t, bus_dmamap_t map) {
    isa_dma_cookie* cookie = cookie_of(map);
    // This catches ALLOCNOW buffers and those of maps destroyed while still loaded. The order
    // matters: releasing the buffer reads the cookie, and the cookie is reached through the map.
    if (cookie->id_flags & ID_HAS_BOUNCE) _isa_dma_free_bouncebuf(t, map);
    free(cookie, M_DMA_MAP);
    _bus_dmamap_destroy(t, map);
}

int _isa_bus_dmamap_load(bus_dma_tag* t, bus_dmamap_t map, void* buf, uint32_t buflen, proc* p,
                         int flags) {
    isa_dma_cookie* cookie = cookie_of(map);
    ++isa_dma_loads;
    // Cleared before the attempt, so that a refused load does not leave the previous transfer's
    // size and segments in the map.
    map->dm_mapsize = 0;
    map->dm_nsegs = 0;
    int error = _bus_dmamap_load(t, map, buf, buflen, p, flags);
    if (error == 0) return 0;
    // The kind of failure is not examined: too many segments leads to the bounce path just as an
    // address above the threshold does, provided the map was marked at creation.
    if ((cookie->id_flags & ID_MIGHT_NEED_BOUNCE) == 0) return error;
    // The copy goes through kernel addresses: a user buffer would be read in whatever
    // address space is current at sync time, so it is not bounced.
    if (p != nullptr) return error;

    return bounce_load(t, map, buf, buflen, ID_BUFTYPE_LINEAR, flags);
}

int _isa_bus_dmamap_load_mbuf(bus_dma_tag* t, bus_dmamap_t map, mbuf* m0, int flags) {
    isa_dma_cookie* cookie = cookie_of(map);
    map->dm_mapsize = 0;
    map->dm_nsegs = 0;
    // The total length comes from the packet header, because a bounce buffer must be sized before
    // the chain is walked. A chain without a header is refused.
    if ((m0->m_flags & M_PKTHDR) == 0) return EINVAL;
    uint32_t pktlen = static_cast<uint32_t>(m0->m_pkthdr.len);
    if (pktlen > map->dm_maxsize) return EINVAL;
    int error = _bus_dmamap_load_mbuf(t, map, m0, flags);
    if (error == 0) return 0;
    if ((cookie->id_flags & ID_MIGHT_NEED_BOUNCE) == 0) return error;

    // The chain head itself is recorded, not a copy, so the chain must stay intact until the last
    // sync of this load.
    return bounce_load(t, map, m0, pktlen, ID_BUFTYPE_MBUF, flags);
}

int _isa_bus_dmamap_load_uio(bus_dma_tag*, bus_dmamap_t, uio*, int) {
    panic("_isa_bus_dmamap_load_uio: not implemented");
}

int _isa_bus_dmamap_load_raw(bus_dma_tag*, bus_dmamap_t, bus_dma_segment*, int, uint32_t, int) {
    panic("_isa_bus_dmamap_load_raw: not implemented");
}

void _isa_bus_dmamap_unload(bus_dma_tag* t, bus_dmamap_t map) {
    isa_dma_cookie* cookie = cookie_of(map);
    // No data is copied here. What the device wrote to a bounce buffer reaches the caller through
    // a POSTREAD sync, which must come before the unload.
    if ((cookie->id_flags & ID_HAS_BOUNCE) && (map->dm_flags & BUS_DMA_ALLOCNOW) == 0)
        _isa_dma_free_bouncebuf(t, map);
    cookie->id_flags &= ~ID_IS_BOUNCING;
    cookie->id_buftype = ID_BUFTYPE_INVALID;
    _bus_dmamap_unload(t, map);
}

void _isa_bus_dmamap_sync(bus_dma_tag*, bus_dmamap_t map, uint32_t offset, uint32_t len, int ops) {
    // PRE and POST copies run in opposite directions, so a single call asking for both has no
    // meaningful order.
    if ((ops & (BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE)) != 0 &&
        (ops & (BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE)) != 0)
        panic("_isa_bus_dmamap_sync: mix PRE and POST");
    isa_dma_cookie* cookie = cookie_of(map);
    if ((cookie->id_flags & ID_IS_BOUNCING) == 0) return;
    // A range past the loaded length would copy beyond both buffers.
    if (offset > map->dm_mapsize) return;
    // The offset is at most dm_mapsize here, so the subtraction cannot wrap. With 1500 bytes
    // loaded, offset 1400 and length 200 give a copy of 100 bytes.
    if (len > map->dm_mapsize - offset) len = map->dm_mapsize - offset;

    auto* orig = static_cast<uint8_t*>(cookie->id_origbuf);
    auto* bounce = static_cast<uint8_t*>(cookie->id_bouncebuf);
    switch (cookie->id_buftype) {
    case ID_BUFTYPE_INVALID:
        panic("_isa_bus_dmamap_sync: ID_BUFTYPE_INVALID");
    case ID_BUFTYPE_LINEAR:
        // PREREAD and POSTWRITE need no copy: in the first the device has yet to fill the buffer,
        // in the second it has merely read it.
        if (ops & BUS_DMASYNC_PREWRITE) memcpy(bounce + offset, orig + offset, len);
        if (ops & BUS_DMASYNC_POSTREAD) memcpy(orig + offset, bounce + offset, len);
        break;
    case ID_BUFTYPE_MBUF: {
        auto* m0 = static_cast<mbuf*>(cookie->id_origbuf);
        if (ops & BUS_DMASYNC_PREWRITE)
            m_copydata(m0, static_cast<int>(offset), static_cast<int>(len), bounce + offset);
        if (ops & BUS_DMASYNC_POSTREAD) {
            // Into each mbuf from the offset on, taking the bounce bytes in order.
            const uint8_t* src = bounce + offset;
            uint32_t moff = offset, left = len;
            for (mbuf* m = m0; m != nullptr && left != 0; m = m->m_next) {
                uint32_t ml = m->m_len > 0 ? static_cast<uint32_t>(m->m_len) : 0;
                // Mbufs wholly before the offset are passed over, as are empty ones. For mbufs of
                // 100 and 200 bytes, offset 150 and length 80, the first leaves moff at 50 and the
                // second takes 80 bytes from its byte 50.
                if (moff >= ml) {
                    moff -= ml;
                    continue;
                }
                uint32_t n = ml - moff < left ? ml - moff : left;
                memcpy(m->m_data + moff, src, n);
                src += n;
                left -= n;
                moff = 0;
            }
        }
        break;
    }
    case ID_BUFTYPE_UIO:
        panic("_isa_bus_dmamap_sync: ID_BUFTYPE_UIO");
    case ID_BUFTYPE_RAW:
        panic("_isa_bus_dmamap_sync: ID_BUFTYPE_RAW");
    default:
        printf("unknown buffer type %d\n", cookie->id_buftype);
        panic("_isa_bus_dmamap_sync");
    }
}

int _isa_bus_dmamem_alloc(bus_dma_tag* t, uint32_t size, uint32_t alignment, uint32_t boundary,
                          bus_dma_segment* segs, int nsegs, int* rsegs, int flags) {
    // The upper limit is the lower of the ISA threshold and the end of memory, the latter cut to a
    // whole page. Bounce buffers come through here as well, which is what keeps them reachable by
    // the device.
    paddr_t high = avail_end > ISA_DMA_BOUNCE_THRESHOLD ? ISA_DMA_BOUNCE_THRESHOLD
                                                         : page_trunc(avail_end);
    return _bus_dmamem_alloc_range(t, size, alignment, boundary, segs, nsegs, rsegs, flags, 0, high);
}

// Call this for maps marked ID_MIGHT_NEED_BOUNCE, whose cookie has room for the segments. Pages
// are allocated first and then mapped into kernel space; if the mapping fails the pages are given
// back. ID_HAS_BOUNCE is set after both steps, so it stands for pages and mapping together.
int _isa_dma_alloc_bouncebuf(bus_dma_tag* t, bus_dmamap_t map, uint32_t size, int flags) {
    isa_dma_cookie* cookie = cookie_of(map);
    // Allocation and mapping work in whole pages: with 4 KB pages, 5000 bytes become 8192.
    cookie->id_bouncebuflen = page_round(size);
    int error = _isa_bus_dmamem_alloc(t, cookie->id_bouncebuflen, PAGE_SIZE, map->dm_boundary,
                                      cookie->id_bouncesegs, map->dm_segcnt,
                                      &cookie->id_nbouncesegs, flags);
    if (error == 0) {
        error = _bus_dmamem_map(t, cookie->id_bouncesegs, cookie->id_nbouncesegs,
                                cookie->id_bouncebuflen, &cookie->id_bouncebuf, flags);
        if (error != 0) _bus_dmamem_free(t, cookie->id_bouncesegs, cookie->id_nbouncesegs);
    }
    if (error != 0) {
        cookie->id_bouncebuflen = 0;
        cookie->id_nbouncesegs = 0;
        return error;
    }
    cookie->id_flags |= ID_HAS_BOUNCE;
    ++isa_dma_bounce_buffers;
    return 0;
}

// The caller must know that ID_HAS_BOUNCE is set, since nothing here tests it. The mapping is
// removed before its pages are freed, so no kernel address still leads to pages that may have a
// new owner.
void _isa_dma_free_bouncebuf(bus_dma_tag* t, bus_dmamap_t map) {
    isa_dma_cookie* cookie = cookie_of(map);
    // The counter is unsigned, and lowering it from zero would wrap it to 4294967295.
    if (isa_dma_bounce_buffers == 0) printf("%s:%d -- Already 0!\n", __FILE_NAME__, __LINE__);
    else --isa_dma_bounce_buffers;
    _bus_dmamem_unmap(t, cookie->id_bouncebuf, cookie->id_bouncebuflen);
    _bus_dmamem_free(t, cookie->id_bouncesegs, cookie->id_nbouncesegs);
    cookie->id_bouncebuflen = 0;
    cookie->id_nbouncesegs = 0;
    cookie->id_flags &= ~ID_HAS_BOUNCE;
}
