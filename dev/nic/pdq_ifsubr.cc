// The PDQ core's operating-system glue: receive and transmit buffers as mbufs with loaded
// DMA maps, the core's DMA memory and syncs, and the FDDI network interface. See pdqvar.h.
#include "dev/nic/pdqvar.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "inet/if_inarp.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_fddi.h"
#include "net/mbuf.h"
#include "sys/errno.h"

namespace {

constexpr uint32_t SIOCGIFADDR_LLA = 0xC0206921;  // the link-level address into the request
constexpr uint32_t IFM_FDDI_MMF = 4, IFM_FDDI_SMF = 3, IFM_FDDI_UTP = 5, IFM_FDDI_OTHER = 1;
constexpr uint32_t IFM_FDDI_DA = 0x100, IFM_FDDI_FDX = 0x100000;
constexpr uint32_t IFM_AVALID = 1, IFM_ACTIVE = 2;
constexpr int TX_TIMEOUT = 5;

pdq_softc* softc(pdq_t* pdq) { return static_cast<pdq_softc*>(pdq->pdq_os_ctx); }
pdq_softc* softc(ifnet* ifp) { return static_cast<pdq_softc*>(ifp->if_softc); }
bus_dmamap_t map_of(mbuf* m) { return reinterpret_cast<bus_dmamap_t>(m->m_pkthdr.rcvif); }

void sync(pdq_softc* sc, bus_dmamap_t map, uint32_t off, uint32_t len, int ops) {
    if (sc->sc_dmatag->dmamap_sync != nullptr) sc->sc_dmatag->dmamap_sync(sc->sc_dmatag, map, off, len, ops);
}


void pdq_init(pdq_softc* sc) {
    ifnet* ifp = pdq_ifp(sc);
    pdq_t* pdq = sc->sc_pdq;
    if (!(if_flags_of(ifp) & IFF_UP)) {
        if_flags_clear(ifp, IFF_RUNNING);
        pdq->pdq_flags &= ~PDQ_RUNNING;
        pdq_stop(pdq);
        return;
    }
    if_flags_set(ifp, IFF_RUNNING);
    if (if_flags_of(ifp) & IFF_PROMISC) pdq->pdq_flags |= PDQ_PROMISC;
    else pdq->pdq_flags &= ~PDQ_PROMISC;
    if (if_flags_of(ifp) & IFF_LINK1) pdq->pdq_flags |= PDQ_PASS_SMT;
    else pdq->pdq_flags &= ~PDQ_PASS_SMT;
    pdq->pdq_flags |= PDQ_RUNNING;
    pdq_run(pdq);
}

// One DMA block of `size` bytes aligned and bounded to its size, mapped and loaded.
int contig_block(pdq_softc* sc, uint32_t size, bus_dma_segment* seg, uint8_t** kva, bus_dmamap_t* map) {
    bus_dma_tag* t = sc->sc_dmatag;
    int nseg = 0;
    int error = t->dmamem_alloc(t, size, size, size, seg, 1, &nseg, BUS_DMA_NOWAIT);
    if (error != 0) return error;
    void* va = nullptr;
    if ((error = t->dmamem_map(t, seg, nseg, size, &va, BUS_DMA_NOWAIT)) != 0) {
        t->dmamem_free(t, seg, nseg);
        return error;
    }
    if ((error = t->dmamap_create(t, size, 1, size, 0, BUS_DMA_NOWAIT, map)) != 0) {
        t->dmamem_unmap(t, va, size);
        t->dmamem_free(t, seg, nseg);
        return error;
    }
    if ((error = t->dmamap_load(t, *map, va, size, nullptr, BUS_DMA_NOWAIT)) != 0) {
        t->dmamap_destroy(t, *map);
        *map = nullptr;
        t->dmamem_unmap(t, va, size);
        t->dmamem_free(t, seg, nseg);
        return error;
    }
    *kva = static_cast<uint8_t*>(va);
    return 0;
}

void contig_free(pdq_softc* sc, uint32_t size, bus_dma_segment* seg, uint8_t** kva, bus_dmamap_t* map) {
    bus_dma_tag* t = sc->sc_dmatag;
    if (*map == nullptr) return;
    t->dmamap_unload(t, *map);
    t->dmamap_destroy(t, *map);
    *map = nullptr;
    t->dmamem_unmap(t, *kva, size);
    t->dmamem_free(t, seg, 1);
    *kva = nullptr;
}

}  // namespace

uint32_t pdq_ifsubr_databuf_busaddr(mbuf* m) { return map_of(m)->dm_segs[0].ds_addr; }

void pdq_ifsubr_receive(pdq_t* pdq, mbuf* m, uint32_t len, bool deliver) {
    pdq_softc* sc = softc(pdq);
    ifnet* ifp = pdq_ifp(sc);
    bus_dma_tag* t = sc->sc_dmatag;
    ++ifp->if_data.ifi_ipackets;
    for (mbuf* n = m; n != nullptr; n = n->m_next) {
        bus_dmamap_t map = map_of(n);
        if (n == m) sync(sc, map, 4, PDQ_DATABUF_SIZE - 4, BUS_DMASYNC_POSTREAD);
        else sync(sc, map, 0, PDQ_DATABUF_SIZE, BUS_DMASYNC_POSTREAD);
        t->dmamap_unload(t, map);
        t->dmamap_destroy(t, map);
        n->m_flags &= ~PDQ_M_HASRXDMAMAP;
        n->m_pkthdr.rcvif = nullptr;
        if (n != m) n->m_flags &= ~M_PKTHDR;   // one packet header per frame
    }
    m->m_pkthdr.len = static_cast<int32_t>(len);
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    const uint8_t fc = mtod<uint8_t>(m)[3];
    if (!deliver || (fc & 0x70) != 0x50) {
        m_freem(m);
        return;
    }
    m->m_pkthdr.rcvif = ifp;
    ifp->if_input(ifp, m);
}

void pdq_ifsubr_tx_done(pdq_t* pdq, mbuf* m) {
    ifnet* ifp = pdq_ifp(softc(pdq));
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    pdq_ifsubr_databuf_free(pdq, m);
    ++ifp->if_data.ifi_opackets;
}

void pdq_ifsubr_restart_tx(pdq_t* pdq) {
    pdq_softc* sc = softc(pdq);
    ifnet* ifp = pdq_ifp(sc);
    if_flags_clear(ifp, IFF_OACTIVE);
    if (ifp->if_snd.ifq_head != nullptr) {
        ifp->if_timer = TX_TIMEOUT;
        if (!(sc->sc_flags & PDQ_IFSUBR_STARTING)) pdq_ifstart(ifp);
    } else {
        ifp->if_timer = 0;
    }
}

void pdq_ifsubr_addr_fill(pdq_t* pdq, uint8_t* entries, uint32_t n) {
    pdq_softc* sc = softc(pdq);
    ifnet* ifp = pdq_ifp(sc);
    pdq->pdq_flags &= ~PDQ_ALLMULTI;
    if_flags_clear(ifp, IFF_ALLMULTI);
    for (ether_multi* enm = sc->sc_ec.ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        if (n == 0 || memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
            pdq->pdq_flags |= PDQ_ALLMULTI;
            if_flags_set(ifp, IFF_ALLMULTI);
            return;
        }
        memcpy(entries, enm->enm_addrlo, ETHER_ADDR_LEN);
        entries += 8;
        --n;
    }
}

void pdq_ifsubr_update_status(pdq_t* pdq, const uint8_t* chars) {
    uint32_t media = IFM_FDDI;
    switch (pdq_le32(chars + PDQ_CHARS_PMD_A)) {
    case 0: media |= IFM_FDDI_MMF; break;
    case 1: case 2: media |= IFM_FDDI_SMF; break;
    case 103: media |= IFM_FDDI_UTP; break;
    default: media |= IFM_FDDI_OTHER; break;
    }
    if (pdq_le32(chars + PDQ_CHARS_STATION_TYPE) == PDQ_STATION_TYPE_DAS) media |= IFM_FDDI_DA;
    softc(pdq)->sc_media = media;
}

int pdq_ifsubr_dma_alloc_contig(pdq_t* pdq) {
    pdq_softc* sc = softc(pdq);
    bus_dma_tag* t = sc->sc_dmatag;
    int error = contig_block(sc, PDQ_DB_SIZE, &sc->sc_dbseg, &pdq->pdq_dbp, &sc->sc_dbmap);
    if (error != 0) return error;
    pdq->pdq_pa_descriptor_block = sc->sc_dbmap->dm_segs[0].ds_addr;
    error = contig_block(sc, PDQ_UNSOL_AREA_SIZE, &sc->sc_uiseg, &pdq->pdq_unsolicited_info.ui_events, &sc->sc_uimap);
    if (error != 0) {
        contig_free(sc, PDQ_DB_SIZE, &sc->sc_dbseg, &pdq->pdq_dbp, &sc->sc_dbmap);
        return error;
    }
    pdq->pdq_unsolicited_info.ui_pa_bufstart = sc->sc_uimap->dm_segs[0].ds_addr;
    // The consumer block: the same memory as the descriptor block's tail, mapped again.
    bus_dma_segment cbseg = sc->sc_dbseg;
    cbseg.ds_addr += PDQ_DB_CONSUMER_BLOCK;
    cbseg.ds_len = PDQ_CB_SIZE;
    void* va = nullptr;
    if ((error = t->dmamem_map(t, &cbseg, 1, PDQ_CB_SIZE, &va, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) == 0) {
        if ((error = t->dmamap_create(t, PDQ_CB_SIZE, 1, PDQ_CB_SIZE, 0, BUS_DMA_NOWAIT, &sc->sc_cbmap)) == 0) {
            if ((error = t->dmamap_load(t, sc->sc_cbmap, va, PDQ_CB_SIZE, nullptr, BUS_DMA_NOWAIT)) == 0) {
                sc->sc_cbkva = pdq->pdq_cbp = static_cast<uint8_t*>(va);
                sc->sc_dbkva = pdq->pdq_dbp;
                sc->sc_uikva = pdq->pdq_unsolicited_info.ui_events;
                pdq->pdq_pa_consumer_block = sc->sc_cbmap->dm_segs[0].ds_addr;
                return 0;
            }
            t->dmamap_destroy(t, sc->sc_cbmap);
            sc->sc_cbmap = nullptr;
        }
        t->dmamem_unmap(t, va, PDQ_CB_SIZE);
    }
    contig_free(sc, PDQ_UNSOL_AREA_SIZE, &sc->sc_uiseg, &pdq->pdq_unsolicited_info.ui_events, &sc->sc_uimap);
    contig_free(sc, PDQ_DB_SIZE, &sc->sc_dbseg, &pdq->pdq_dbp, &sc->sc_dbmap);
    return error;
}

void pdq_ifsubr_dma_free(pdq_softc* sc) {
    bus_dma_tag* t = sc->sc_dmatag;
    if (sc->sc_cbmap != nullptr) {
        t->dmamap_unload(t, sc->sc_cbmap);
        t->dmamap_destroy(t, sc->sc_cbmap);
        sc->sc_cbmap = nullptr;
        t->dmamem_unmap(t, sc->sc_cbkva, PDQ_CB_SIZE);
        sc->sc_cbkva = nullptr;
    }
    if (sc->sc_uimap != nullptr) contig_free(sc, PDQ_UNSOL_AREA_SIZE, &sc->sc_uiseg, &sc->sc_uikva, &sc->sc_uimap);
    if (sc->sc_dbmap != nullptr) contig_free(sc, PDQ_DB_SIZE, &sc->sc_dbseg, &sc->sc_dbkva, &sc->sc_dbmap);
}

void pdq_ifsubr_sync_descriptors(pdq_t* pdq, uint32_t off, uint32_t len, int ops) {
    sync(softc(pdq), softc(pdq)->sc_dbmap, off, len, ops);
}
void pdq_ifsubr_sync_consumer(pdq_t* pdq, int ops) { sync(softc(pdq), softc(pdq)->sc_cbmap, 0, PDQ_CB_SIZE, ops); }
void pdq_ifsubr_sync_unsolicited(pdq_t* pdq, uint32_t off, uint32_t len, int ops) {
    sync(softc(pdq), softc(pdq)->sc_uimap, off, len, ops);
}
void pdq_ifsubr_sync_databuf(pdq_t* pdq, mbuf* m, uint32_t off, uint32_t len, int ops) {
    sync(softc(pdq), map_of(m), off, len, ops);
}

mbuf* pdq_ifsubr_databuf_alloc(pdq_t* pdq) {
    pdq_softc* sc = softc(pdq);
    bus_dma_tag* t = sc->sc_dmatag;
    const char* name = sc->sc_dev.dev_name;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) {
        printf("%s: can't alloc small buf\n", name);
        return nullptr;
    }
    MCLGET(m, M_DONTWAIT);
    if (!(m->m_flags & M_EXT)) {
        printf("%s: can't alloc cluster\n", name);
        m_freem(m);
        return nullptr;
    }
    m->m_len = m->m_pkthdr.len = PDQ_DATABUF_SIZE;
    bus_dmamap_t map = nullptr;
    if (t->dmamap_create(t, PDQ_DATABUF_SIZE, 1, PDQ_DATABUF_SIZE, 0, BUS_DMA_NOWAIT, &map) != 0) {
        printf("%s: can't create dmamap\n", name);
        m_freem(m);
        return nullptr;
    }
    if (t->dmamap_load_mbuf(t, map, m, BUS_DMA_READ | BUS_DMA_NOWAIT) != 0) {
        printf("%s: can't load dmamap\n", name);
        t->dmamap_destroy(t, map);
        m_freem(m);
        return nullptr;
    }
    m->m_flags |= PDQ_M_HASRXDMAMAP;
    m->m_pkthdr.rcvif = reinterpret_cast<ifnet*>(map);
    return m;
}

void pdq_ifsubr_databuf_free(pdq_t* pdq, mbuf* m) {
    bus_dma_tag* t = softc(pdq)->sc_dmatag;
    if (m->m_flags & (PDQ_M_HASRXDMAMAP | PDQ_M_HASTXDMAMAP)) {
        bus_dmamap_t map = map_of(m);
        t->dmamap_unload(t, map);
        t->dmamap_destroy(t, map);
        m->m_flags &= ~(PDQ_M_HASRXDMAMAP | PDQ_M_HASTXDMAMAP);
        m->m_pkthdr.rcvif = nullptr;
    }
    m_freem(m);
}

void pdq_ifstart(ifnet* ifp) {
    pdq_softc* sc = softc(ifp);
    pdq_t* pdq = sc->sc_pdq;
    bus_dma_tag* t = sc->sc_dmatag;
    if (!(if_flags_of(ifp) & IFF_RUNNING)) return;
    if (ifp->if_timer == 0) ifp->if_timer = TX_TIMEOUT;
    if (!(pdq->pdq_flags & PDQ_TXOK)) {
        if_flags_set(ifp, IFF_OACTIVE);
        return;
    }
    sc->sc_flags |= PDQ_IFSUBR_STARTING;
    bool queued = false;
    while (mbuf* m = ifp->if_snd.ifq_head) {
        if (!(m->m_flags & PDQ_M_HASTXDMAMAP)) {
            uint8_t* ph = mtod<uint8_t>(m);
            ph[0] = 0x20;
            ph[1] = 0x38;
            ph[2] = 0x00;
            bus_dmamap_t map = nullptr;
            const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
            if (t->dmamap_create(t, len, 255, len, 0, BUS_DMA_NOWAIT, &map) != 0) break;
            if (t->dmamap_load_mbuf(t, map, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT) != 0) {
                t->dmamap_destroy(t, map);
                break;
            }
            sync(sc, map, 0, len, BUS_DMASYNC_PREWRITE);
            m->m_pkthdr.rcvif = reinterpret_cast<ifnet*>(map);
            m->m_flags |= PDQ_M_HASTXDMAMAP;
        }
        // Off the send queue before the ring links the frame through m_nextpkt (which also
        // links the send queue); back at its head when the ring is full.
        IF_DEQUEUE(&ifp->if_snd);
        if (pdq_queue_transmit_data(pdq, m) == 0) {
            // The frame waits on the send queue, which the interface going down flushes with
            // m_freem: it keeps no map there (the next start makes one again).
            bus_dmamap_t map = map_of(m);
            t->dmamap_unload(t, map);
            t->dmamap_destroy(t, map);
            m->m_flags &= ~PDQ_M_HASTXDMAMAP;
            m->m_pkthdr.rcvif = nullptr;
            m->m_nextpkt = ifp->if_snd.ifq_head;
            ifp->if_snd.ifq_head = m;
            if (ifp->if_snd.ifq_tail == nullptr) ifp->if_snd.ifq_tail = m;
            ++ifp->if_snd.ifq_len;
            break;
        }
        queued = true;
    }
    if (ifp->if_snd.ifq_head != nullptr) if_flags_set(ifp, IFF_OACTIVE);
    if (queued) pdq_write_csr(pdq, pdq->pdq_csrs.type2_producer, pdq_type2_producer(pdq));
    sc->sc_flags &= ~PDQ_IFSUBR_STARTING;
}

void pdq_ifwatchdog(ifnet* ifp) {
    if_flags_clear(ifp, IFF_OACTIVE);
    ifp->if_timer = 0;
    pdq_t* pdq = softc(ifp)->sc_pdq;
    while (mbuf* m = IF_DEQUEUE(&ifp->if_snd)) pdq_ifsubr_databuf_free(pdq, m);
}

int pdq_ifioctl(ifnet* ifp, uint32_t cmd, void* data) {
    pdq_softc* sc = softc(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    spl_guard s(IPL_NET);
    int error = 0;
    switch (cmd) {
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if_flags_set(ifp, IFF_UP);
        pdq_init(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        break;
    }
    case SIOCGIFADDR_LLA:
        memcpy(ifr->ifru_addr.sa_data, LLADDR(ifp->if_sadl), FDDI_ADDR_LEN);
        break;
    case SIOCSIFFLAGS: pdq_init(sc); break;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, &sc->sc_ec) : ether_delmulti(ifr, &sc->sc_ec);
        if (error == ENETRESET) {
            if (if_flags_of(ifp) & IFF_RUNNING) pdq_run(sc->sc_pdq);
            error = 0;
        }
        break;
    case SIOCSIFMTU:
        if (ifr->ifru_metric > FDDIMTU) error = EINVAL;
        else ifp->if_data.ifi_mtu = static_cast<uint64_t>(ifr->ifru_metric);
        break;
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: error = ifmedia_ioctl(ifp, ifr, &sc->sc_ifmedia, cmd); break;
    default: error = EINVAL; break;
    }
    return error;
}

int pdq_ifmedia_change(ifnet* ifp) {
    pdq_softc* sc = softc(ifp);
    pdq_t* pdq = sc->sc_pdq;
    const bool want = (sc->sc_ifmedia.ifm_media & IFM_FDDI_FDX) != 0;
    if (want == ((pdq->pdq_flags & PDQ_WANT_FDX) != 0)) return 0;
    if (want) pdq->pdq_flags |= PDQ_WANT_FDX;
    else pdq->pdq_flags &= ~PDQ_WANT_FDX;
    if (pdq->pdq_flags & PDQ_RUNNING) pdq_run(pdq);
    return 0;
}

void pdq_ifmedia_status(ifnet* ifp, ifmediareq* req) {
    pdq_softc* sc = softc(ifp);
    pdq_t* pdq = sc->sc_pdq;
    req->ifm_status = IFM_AVALID | ((pdq->pdq_flags & PDQ_IS_ONRING) ? IFM_ACTIVE : 0);
    uint32_t active = sc->sc_media & ~IFM_FDDI_FDX;
    if (pdq->pdq_flags & PDQ_IS_FDX) active |= IFM_FDDI_FDX;
    req->ifm_active = static_cast<int32_t>(active);
}

void pdq_ifattach(pdq_softc* sc) {
    ifnet* ifp = pdq_ifp(sc);
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = pdq_ifioctl;
    ifp->if_start = pdq_ifstart;
    ifp->if_watchdog = pdq_ifwatchdog;
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifmedia_init(&sc->sc_ifmedia, IFM_FDDI_FDX, pdq_ifmedia_change, pdq_ifmedia_status);
    ifmedia_add(&sc->sc_ifmedia, sc->sc_media, 0, nullptr);
    ifmedia_set(&sc->sc_ifmedia, sc->sc_media);
    if_attach(ifp);
    fddi_ifattach(ifp, sc->sc_pdq->pdq_hwaddr);
}
