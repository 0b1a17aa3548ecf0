// Weak stand-ins for the mbuf loads and the mbuf bounce copy until network buffers exist:
// no mbuf chain can be handed to a map yet, so a load refuses it and nothing is bounced.
#include "arch/i386/bus_dma.h"

#include "core/param.h"

[[gnu::weak]] int _bus_dmamap_load_mbuf(bus_dma_tag*, bus_dmamap_t map, mbuf*, int) {
    map->dm_mapsize = 0;
    map->dm_nsegs = 0;
    return EINVAL;
}

[[gnu::weak]] int _isa_bus_dmamap_load_mbuf(bus_dma_tag* t, bus_dmamap_t map, mbuf* m, int flags) {
    return _bus_dmamap_load_mbuf(t, map, m, flags);
}

[[gnu::weak]] void _isa_dma_sync_mbuf(isa_dma_cookie*, uint32_t, uint32_t, int) {}
