// The shared DMA helpers of nic_dma.h.
#include "dev/nic/nic_dma.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "net/if_ether.h"
#include "net/mbuf.h"
#include "sys/errno.h"

// These helpers carry buffers through their DMA life: allocate, map or load, sync, then unload and
// free in the opposite order. The control data pair uses the caller's own fields as its progress
// record, so nic_control_data_free can unwind from whichever step failed. Receive slots get their
// clusters from nic_rx_cluster and put them in place through nic_rx_replace or nic_rx_renew, which
// differ in when the old buffer is given up. Transmit buffers leave through nic_tx_done once sent,
// or nic_unload_free when abandoned.
int nic_control_data_alloc(bus_dma_tag* t, const char* name, uint32_t size, bus_dma_segment* seg, int* nseg,
                           void** kva, bus_dmamap_t* map, const char* load_failed) {
    *nseg = 0;
    *kva = nullptr;
    *map = nullptr;
    int error = t->dmamem_alloc(t, size, PAGE_SIZE, 0, seg, 1, nseg, 0);
    if (error != 0) {
        *nseg = 0;
        printf("%s: unable to allocate control data, error = %d\n", name, error);
        return error;
    }
    if ((error = t->dmamem_map(t, seg, *nseg, size, kva, BUS_DMA_COHERENT)) != 0) {
        *kva = nullptr;
        printf("%s: unable to map control data, error = %d\n", name, error);
        nic_control_data_free(t, size, seg, nseg, kva, map);
        return error;
    }
    if ((error = t->dmamap_create(t, size, 1, size, 0, 0, map)) != 0) {
        *map = nullptr;
        printf("%s: unable to create control data DMA map, error = %d\n", name, error);
        nic_control_data_free(t, size, seg, nseg, kva, map);
        return error;
    }
    if ((error = t->dmamap_load(t, *map, *kva, size, nullptr, 0)) != 0) {
        printf("%s: %s control data DMA map, error = %d\n", name, load_failed, error);
        nic_control_data_free(t, size, seg, nseg, kva, map);
        return error;
    }
    return 0;
}

// A null map, a null address or a zero segment count marks a step that never happened, and each
// field is cleared once undone, so a second call does nothing.
void nic_control_data_free(bus_dma_tag* t, uint32_t size, bus_dma_segment* seg, int* nseg, void** kva,
                           bus_dmamap_t* map) {
    if (*map != nullptr) {
        t->dmamap_unload(t, *map);         // nothing to undo when the load failed
        t->dmamap_destroy(t, *map);
        *map = nullptr;
    }
    if (*kva != nullptr) t->dmamem_unmap(t, *kva, size);
    *kva = nullptr;
    if (*nseg != 0) t->dmamem_free(t, seg, *nseg);
    *nseg = 0;
}

mbuf* nic_rx_cluster() {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    MCLGET(m, M_DONTWAIT);
    // MCLGET returns no status; a missing M_EXT flag is the only sign that no cluster was
    // attached.
    if ((m->m_flags & M_EXT) == 0) {
        m_freem(m);
        return nullptr;
    }
    return m;
}

int nic_slot_map_create(bus_dma_tag* t, const char* name, const char* what, int i, uint32_t size, int nsegs,
                        uint32_t segsz, bus_dmamap_t* map) {
    // Flags of 0 let the creation wait. On failure the map is nulled so that nic_slot_maps_destroy
    // skips this slot.
    int error = t->dmamap_create(t, size, nsegs, segsz, 0, 0, map);
    if (error != 0) {
        *map = nullptr;
        printf("%s: unable to create %s DMA map %d, error = %d\n", name, what, i, error);
    }
    return error;
}

void nic_tx_done(bus_dma_tag* t, bus_dmamap_t map, mbuf** m) {
    // The sync must come while the map is still loaded, and the packet is freed only after the
    // unload, when the map no longer refers to its memory.
    bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_POSTWRITE);
    t->dmamap_unload(t, map);
    m_freem(*m);
    *m = nullptr;
}

void nic_unload_free(bus_dma_tag* t, bus_dmamap_t map, mbuf** m) {
    if (*m == nullptr) return;
    t->dmamap_unload(t, map);
    m_freem(*m);
    *m = nullptr;
}

int nic_rx_replace(bus_dma_tag* t, bus_dmamap_t map, mbuf** slot, const char* name, int idx, const char* panicstr,
                   const char* load_failed) {
    // Allocating before touching the slot is what leaves the old buffer loaded and usable on
    // ENOBUFS.
    mbuf* m = nic_rx_cluster();
    if (m == nullptr) return ENOBUFS;
    // The old mbuf is unloaded but not freed, and its pointer is overwritten next, so the caller
    // must already hold it if the slot was full.
    if (*slot != nullptr) t->dmamap_unload(t, map);
    *slot = m;
    // The whole external buffer is loaded, not m_len bytes, since the frame's length is not known
    // yet.
    int error = t->dmamap_load(t, map, m->m_ext.ext_buf, m->m_ext.ext_size, nullptr, BUS_DMA_READ | BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: %s rx DMA map %d, error = %d\n", name, load_failed, idx, error);
        panic("%s", panicstr);
    }
    bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREREAD);
    return 0;
}

int nic_rx_renew(bus_dma_tag* t, bus_dmamap_t map, mbuf** slot, const char* name, int idx, const char* panicstr) {
    mbuf* m = nic_rx_cluster();
    if (m == nullptr) return ENOBUFS;
    // The old buffer stays in the slot until the new one has loaded; both share one map, so the
    // old load still has to be undone first.
    mbuf* old = *slot;
    if (old != nullptr) t->dmamap_unload(t, map);
    int error = t->dmamap_load(t, map, m->m_ext.ext_buf, m->m_ext.ext_size, nullptr, BUS_DMA_READ | BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: can't load rx DMA map %d, error = %d\n", name, idx, error);
        m_freem(m);
        // An empty slot has nothing to restore, and then the error is returned with the slot still
        // null.
        if (old != nullptr && t->dmamap_load(t, map, old->m_ext.ext_buf, old->m_ext.ext_size, nullptr,
                                             BUS_DMA_READ | BUS_DMA_NOWAIT) != 0)
            panic("%s", panicstr);
        return error;
    }
    *slot = m;
    bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREREAD);
    return 0;
}

mbuf* nic_tx_copy(bus_dma_tag* t, bus_dmamap_t map, const char* name, const mbuf* m0, bool pad_short) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) {
        printf("%s: unable to allocate Tx mbuf\n", name);
        return nullptr;
    }
    int len = m0->m_pkthdr.len;
    // The padding counts towards the size: a 42-byte frame with pad_short needs 60 bytes and fits
    // the header mbuf, while a 300-byte one exceeds MHLEN (216) and takes a cluster.
    if (len + (pad_short ? ether_pad_count(len) : 0) > MHLEN) {
        MCLGET(m, M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            printf("%s: unable to allocate Tx cluster\n", name);
            m_freem(m);
            return nullptr;
        }
    }
    m_copydata(m0, 0, len, mtod(m));
    if (pad_short) len = ether_pad_frame(mtod<uint8_t>(m), len);
    // The copy is a single mbuf, so the packet length and the mbuf's own length must agree,
    // padding included.
    m->m_pkthdr.len = m->m_len = len;
    int error = t->dmamap_load_mbuf(t, map, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: unable to load Tx buffer, error = %d\n", name, error);
        m_freem(m);
        return nullptr;
    }
    return m;
}
