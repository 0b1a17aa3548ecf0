// The shared DMA steps of nic_dma.h.
#include "dev/nic/nic_dma.h"

#include "core/kprintf.h"
#include "core/param.h"
#include "net/mbuf.h"

int nic_control_alloc(const char* name, bus_dma_tag* t, uint32_t size, bus_dma_segment* seg, int* nseg, void** kva,
                      bus_dmamap_t* map, const char* load_failed) {
    int error = t->dmamem_alloc(t, size, PAGE_SIZE, 0, seg, 1, nseg, 0);
    if (error != 0) {
        *nseg = 0;
        printf("%s: unable to allocate control data, error = %d\n", name, error);
        return error;
    }
    if ((error = t->dmamem_map(t, seg, *nseg, size, kva, BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map control data, error = %d\n", name, error);
        goto free_mem;
    }
    if ((error = t->dmamap_create(t, size, 1, size, 0, 0, map)) != 0) {
        printf("%s: unable to create control data DMA map, error = %d\n", name, error);
        goto unmap;
    }
    if ((error = t->dmamap_load(t, *map, *kva, size, nullptr, 0)) != 0) {
        printf("%s: %s control data DMA map, error = %d\n", name, load_failed, error);
        t->dmamap_destroy(t, *map);
        goto unmap;
    }
    return 0;
unmap:
    *map = nullptr;
    t->dmamem_unmap(t, *kva, size);
free_mem:
    *kva = nullptr;
    t->dmamem_free(t, seg, *nseg);
    *nseg = 0;
    return error;
}

void nic_control_free(bus_dma_tag* t, uint32_t size, bus_dma_segment* seg, int* nseg, void** kva, bus_dmamap_t* map) {
    if (*map != nullptr) {
        t->dmamap_unload(t, *map);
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
    if ((m->m_flags & M_EXT) == 0) {
        m_freem(m);
        return nullptr;
    }
    return m;
}

mbuf* nic_tx_copy(const char* name, bus_dma_tag* t, bus_dmamap_t map, const mbuf* m0) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) {
        printf("%s: unable to allocate Tx mbuf\n", name);
        return nullptr;
    }
    if (m0->m_pkthdr.len > MHLEN) {
        MCLGET(m, M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            printf("%s: unable to allocate Tx cluster\n", name);
            m_freem(m);
            return nullptr;
        }
    }
    m_copydata(m0, 0, m0->m_pkthdr.len, mtod(m));
    m->m_pkthdr.len = m->m_len = m0->m_pkthdr.len;
    int error = t->dmamap_load_mbuf(t, map, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: unable to load Tx buffer, error = %d\n", name, error);
        m_freem(m);
        return nullptr;
    }
    return m;
}
