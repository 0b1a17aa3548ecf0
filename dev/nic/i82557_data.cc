// The fxp core's data path: the ring of transmit command blocks the driver appends to and
// resumes, the chain of receive frame areas kept in clusters and recycled or replaced, the
// interrupt, the statistics tick, the watchdog, stop and the interface ioctl.
// See i82557var.h.
//
// Rules:
// - Everything runs at IPL_NET; the tick and the ioctl raise it.
// - A transmit block belongs to the chip from the resume that hands it over until its
//   complete bit is seen; the newest block always carries the suspend bit.
// - The chip always finds the end-of-list mark on the newest receive frame area.
#include "dev/nic/i82557var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/nic/nic_dma.h"
#include "net/bpf.h"
#include "sys/errno.h"

namespace {

constexpr int FXP_INTR_ROUNDS = 16;        // cause-register passes per interrupt
constexpr int FXP_TX_TIMEOUT = 5;          // seconds
constexpr int FXP_RXIDLE_LIMIT = 15;       // ticks without a frame before a re-init
constexpr int FXP_TX_THRESHOLD_MAX = 192;
constexpr uint32_t RFA_DATA_OFF = RFA_ALIGNMENT_FUDGE + sizeof(fxp_rfa);   // 18

fxp_softc* fxp_of(ifnet* ifp) { return static_cast<fxp_softc*>(ifp->if_softc); }

void fxp_rfa_sync(fxp_softc* sc, mbuf* m, int ops) {
    bus_dmamap_sync(sc->sc_dmat, fxp_rxmap(m), RFA_ALIGNMENT_FUDGE, sizeof(fxp_rfa), ops);
}

// Re-arms a cluster's receive frame area and appends it to the chain.
void fxp_rfa_requeue(fxp_softc* sc, mbuf* m) {
    m->m_data = m->m_ext.ext_buf + RFA_DATA_OFF;
    m->m_len = FXP_RFA_BUFSIZE;
    fxp_rfa* rfa = fxp_rfa_of(m);
    rfa->rfa_status = 0;
    rfa->rfa_control = FXP_RFA_CONTROL_EL;
    rfa->actual_size = 0;
    rfa->link_addr = FXP_NO_LINK;
    rfa->rbd_addr = FXP_NO_LINK;
    rfa->size = FXP_RFA_BUFSIZE;
    fxp_rfa_sync(sc, m, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    bus_dmamap_sync(sc->sc_dmat, fxp_rxmap(m), RFA_DATA_OFF, MCLBYTES - RFA_DATA_OFF, BUS_DMASYNC_PREREAD);

    if (mbuf* tail = sc->sc_rxq.ifq_tail; tail != nullptr) {
        fxp_rfa_sync(sc, tail, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        fxp_rfa* prev = fxp_rfa_of(tail);
        prev->link_addr = fxp_rfa_busaddr(m);
        prev->rfa_control = static_cast<uint16_t>(prev->rfa_control & ~FXP_RFA_CONTROL_EL);
        fxp_rfa_sync(sc, tail, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    IF_ENQUEUE(&sc->sc_rxq, m);
}

}  // namespace

// IPL_NET.
void fxp_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    fxp_softc* sc = fxp_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    // A re-initialisation waits for the ring to drain: nothing new goes on it.
    if (sc->sc_flags & FXPF_WANTINIT) {
        if_flags_set(ifp, IFF_OACTIVE);
        return;
    }
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    int opending = sc->sc_txpending, olasttx = sc->sc_txlast;

    while (ifp->if_snd.ifq_head != nullptr && sc->sc_txpending < FXP_NTXCB) {
        int nexttx = FXP_NEXTTX(sc->sc_txlast);
        fxp_cb_tx* txd = &sc->sc_control_data->fcd_txcbs[nexttx];
        fxp_txsoft* txs = &sc->sc_txsoft[nexttx];
        mbuf* m0 = ifp->if_snd.ifq_head;
        mbuf* copy = nullptr;
        bus_dmamap_t dmamap = txs->txs_dmamap;

        // A packet longer than a cluster cannot be flattened into one.
        if (m0->m_pkthdr.len > MCLBYTES) {
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        if (t->dmamap_load_mbuf(t, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) != 0) {
            if ((copy = nic_tx_copy(t, dmamap, sc->sc_dev.dev_name, m0, false)) == nullptr) break;
        }
        m0 = IF_DEQUEUE(&ifp->if_snd);
        if (copy != nullptr) {
            m_freem(m0);
            m0 = copy;
        }

        for (int seg = 0; seg < dmamap->dm_nsegs; ++seg) {
            txd->tbd[seg].tb_addr = dmamap->dm_segs[seg].ds_addr;
            txd->tbd[seg].tb_size = dmamap->dm_segs[seg].ds_len;
        }
        bus_dmamap_sync(t, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);
        txs->txs_mbuf = m0;
        txd->cb.cb_status = 0;
        txd->cb.cb_command = FXP_CB_COMMAND_XMIT | FXP_CB_COMMAND_SF;
        txd->tx_threshold = static_cast<uint8_t>(fxp_tx_threshold);
        txd->tbd_number = static_cast<uint8_t>(dmamap->dm_nsegs);
        FXP_CDSYNC(sc, FXP_CDTXOFF(nexttx), sizeof *txd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

        ++sc->sc_txpending;
        sc->sc_txlast = nexttx;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }

    if (sc->sc_txpending == FXP_NTXCB) if_flags_set(ifp, IFF_OACTIVE);

    if (sc->sc_txpending != opending) {
        if (opending == 0) sc->sc_txdirty = FXP_NEXTTX(olasttx);
        // Only the newest block interrupts and suspends; the old newest lets the unit on.
        fxp_cb_tx* last = &sc->sc_control_data->fcd_txcbs[sc->sc_txlast];
        last->cb.cb_command |= FXP_CB_COMMAND_I | FXP_CB_COMMAND_S;
        FXP_CDSYNC(sc, FXP_CDTXOFF(sc->sc_txlast), sizeof(fxp_cb_header), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        // A whole ring added at once ends on the old newest block itself: it keeps its
        // suspend bit, or the unit would run round the ring sending it all again.
        if (olasttx != sc->sc_txlast) {
            fxp_cb_tx* old = &sc->sc_control_data->fcd_txcbs[olasttx];
            old->cb.cb_command = static_cast<uint16_t>(old->cb.cb_command & ~FXP_CB_COMMAND_S);
            FXP_CDSYNC(sc, FXP_CDTXOFF(olasttx), sizeof(fxp_cb_header), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        }
        ifp->if_timer = FXP_TX_TIMEOUT;
        // The resume waits for the network work in hand to end, in the soft interrupt: all
        // that this pass queues (a burst of segments, the acknowledgements of a burst
        // received) goes with one command. A resume with no new block behind the suspended
        // one would send old blocks again, so it is owed only when blocks were added.
        sc->sc_txkick = 1;
        if (sc->sc_txsih != nullptr) softintr_schedule(sc->sc_txsih);
        else fxp_txkick(sc);
    }
}

void fxp_txkick(void* arg) {
    auto* sc = static_cast<fxp_softc*>(arg);
    spl_guard s(IPL_NET);
    if (!sc->sc_txkick) return;
    sc->sc_txkick = 0;
    if ((sc->sc_dev.dev_flags & DVF_ACTIVE) == 0 || (if_flags_of(fxp_ifp(sc)) & IFF_RUNNING) == 0) return;
    fxp_command_wait(sc);
    CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_RESUME);
}

// The chip's interrupt, at IPL_NET: 1 when it was ours.
int fxp_intr(void* arg) {
    auto* sc = static_cast<fxp_softc*>(arg);
    ifnet* ifp = fxp_ifp(sc);
    if ((sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return 0;
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0) {
        uint8_t statack = CSR_READ_1(sc, FXP_CSR_SCB_STATACK);
        if (statack == 0) return 0;
        CSR_WRITE_1(sc, FXP_CSR_SCB_STATACK, statack);
        return 1;
    }
    int claimed = 0;
    for (int round = 0; round < FXP_INTR_ROUNDS; ++round) {
        uint8_t statack = CSR_READ_1(sc, FXP_CSR_SCB_STATACK);
        if (statack == 0) break;
        claimed = 1;
        CSR_WRITE_1(sc, FXP_CSR_SCB_STATACK, statack);
        if (statack & (FXP_SCB_STATACK_FR | FXP_SCB_STATACK_RNR)) fxp_rx_process(sc);
        // The unit ran off the end of the chain: restart it at the head.
        if ((statack & FXP_SCB_STATACK_RNR) && sc->sc_rxq.ifq_head != nullptr) {
            fxp_command_wait(sc);
            CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, fxp_rfa_busaddr(sc->sc_rxq.ifq_head));
            CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_RU_START);
        }
        if (statack & (FXP_SCB_STATACK_CXTNO | FXP_SCB_STATACK_CNA)) {
            fxp_tx_complete(sc);
            fxp_start(ifp);
            if (sc->sc_txpending == 0 && (sc->sc_flags & FXPF_WANTINIT)) (void)fxp_init(ifp);
        }
        if ((if_flags_of(ifp) & IFF_RUNNING) == 0) break;
    }
    return claimed;
}

void fxp_tx_complete(fxp_softc* sc) {
    ifnet* ifp = fxp_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    if_flags_clear(ifp, IFF_OACTIVE);
    int i;
    for (i = sc->sc_txdirty; sc->sc_txpending > 0; i = FXP_NEXTTX(i)) {
        fxp_cb_tx* txd = &sc->sc_control_data->fcd_txcbs[i];
        FXP_CDSYNC(sc, FXP_CDTXOFF(i), sizeof(fxp_cb_header), BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if ((txd->cb.cb_status & FXP_CB_STATUS_C) == 0) break;
        fxp_txsoft* txs = &sc->sc_txsoft[i];
        if (txs->txs_mbuf != nullptr) {
            nic_tx_done(t, txs->txs_dmamap, &txs->txs_mbuf);
        }
        --sc->sc_txpending;
    }
    sc->sc_txdirty = i;
    if (sc->sc_txpending == 0) ifp->if_timer = 0;
}

// Hands up every completed frame of the chain: at most one pass over it. IPL_NET.
void fxp_rx_process(fxp_softc* sc) {
    ifnet* ifp = fxp_ifp(sc);
    for (int n = 0; n < FXP_NRFABUFS; ++n) {
        mbuf* m = sc->sc_rxq.ifq_head;
        if (m == nullptr) break;
        fxp_rfa* rfa = fxp_rfa_of(m);
        bus_dmamap_t rxmap = fxp_rxmap(m);
        fxp_rfa_sync(sc, m, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if ((rfa->rfa_status & FXP_RFA_STATUS_C) == 0) {
            fxp_rfa_sync(sc, m, BUS_DMASYNC_PREREAD);
            break;
        }
        (void)IF_DEQUEUE(&sc->sc_rxq);
        bus_dmamap_sync(sc->sc_dmat, rxmap, RFA_DATA_OFF, MCLBYTES - RFA_DATA_OFF, BUS_DMASYNC_POSTREAD);
        int len = rfa->actual_size & (MCLBYTES - 1);
        uint16_t status = rfa->rfa_status;

        // Runts, and the bad frames the chip saves in VLAN mode, go straight back. So does a
        // count the cluster cannot hold.
        if (len < ETHER_HDR_LEN || len > FXP_RFA_BUFSIZE ||
            ((sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU) && (status & FXP_RFA_STATUS_ERRORS))) {
            if (len > FXP_RFA_BUFSIZE) ++ifp->if_data.ifi_ierrors;
            fxp_rfa_requeue(sc, m);
            continue;
        }

        if (fxp_rx_copy_short != 0 && len <= MHLEN) {
            mbuf* m0 = m_gethdr(M_DONTWAIT, MT_DATA);
            if (m0 == nullptr) {
                ++ifp->if_data.ifi_ierrors;
                fxp_rfa_requeue(sc, m);
                continue;
            }
            memcpy(mtod(m0), mtod(m), static_cast<size_t>(len));
            fxp_rfa_requeue(sc, m);
            m = m0;
        } else if (fxp_add_rfabuf(sc, rxmap, 1) != 0) {
            ++ifp->if_data.ifi_ierrors;
            fxp_rfa_requeue(sc, m);
            continue;
        }

        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.len = m->m_len = len;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        ifp->if_input(ifp, m);
    }
}

// A fresh cluster at the tail of the chain, loaded into `rxmap`: 0, or 55 with nothing changed.
int fxp_add_rfabuf(fxp_softc* sc, bus_dmamap_t rxmap, int unload) {
    bus_dma_tag* t = sc->sc_dmat;
    mbuf* m = nic_rx_cluster();
    if (m == nullptr) return ENOBUFS;
    if (unload) t->dmamap_unload(t, rxmap);
    fxp_set_rxmap(m, rxmap);
    int error = t->dmamap_load(t, rxmap, m->m_ext.ext_buf, m->m_ext.ext_size, nullptr, BUS_DMA_READ | BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: can't load rx DMA map %d, error = %d\n", sc->sc_dev.dev_name, sc->sc_rxq.ifq_len, error);
        panic("fxp_add_rfabuf");
    }
    fxp_rfa_requeue(sc, m);
    return 0;
}

void fxp_rx_release_all(fxp_softc* sc) {
    while (mbuf* m = IF_DEQUEUE(&sc->sc_rxq)) {
        bus_dmamap_t rxmap = fxp_rxmap(m);
        sc->sc_dmat->dmamap_unload(sc->sc_dmat, rxmap);
        sc->sc_rxmaps[--sc->sc_rxfree] = rxmap;
        m_freem(m);
    }
}

void fxp_tick(void* arg) {
    auto* sc = static_cast<fxp_softc*>(arg);
    ifnet* ifp = fxp_ifp(sc);
    if ((sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return;
    spl_guard s(IPL_NET);
    fxp_stats* sp = &sc->sc_control_data->fcd_stats;
    FXP_CDSYNC(sc, FXP_CDSTATSOFF, sizeof *sp, BUS_DMASYNC_POSTREAD);
    if_data& d = ifp->if_data;
    d.ifi_opackets += sp->word[FXP_STAT_TX_GOOD];
    d.ifi_collisions += sp->word[FXP_STAT_TX_COLLISIONS];
    if (sp->word[FXP_STAT_RX_GOOD] != 0) {
        d.ifi_ipackets += sp->word[FXP_STAT_RX_GOOD];
        sc->sc_rxidle = 0;
    } else {
        ++sc->sc_rxidle;
    }
    d.ifi_ierrors += uint64_t(sp->word[FXP_STAT_RX_CRC]) + sp->word[FXP_STAT_RX_ALIGNMENT] +
                     sp->word[FXP_STAT_RX_RNR] + sp->word[FXP_STAT_RX_OVERRUN];
    if (sp->word[FXP_STAT_TX_UNDERRUNS] != 0) {
        d.ifi_oerrors += sp->word[FXP_STAT_TX_UNDERRUNS];
        if (fxp_tx_threshold < FXP_TX_THRESHOLD_MAX) fxp_tx_threshold += 64;
    }
    // A receiver quiet for this long may be stuck: start it over (init re-arms the tick).
    if (sc->sc_rxidle > FXP_RXIDLE_LIMIT) {
        (void)fxp_init(ifp);
        return;
    }
    if (CSR_READ_1(sc, FXP_CSR_SCB_COMMAND) == 0) {
        FXP_CDSYNC(sc, FXP_CDSTATSOFF, sizeof *sp, BUS_DMASYNC_PREREAD);
        CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_DUMPRESET);
    } else {
        // No fresh dump comes: these counts must not be added again.
        for (int w : {FXP_STAT_TX_GOOD, FXP_STAT_TX_UNDERRUNS, FXP_STAT_TX_COLLISIONS, FXP_STAT_RX_GOOD,
                      FXP_STAT_RX_CRC, FXP_STAT_RX_ALIGNMENT, FXP_STAT_RX_RNR, FXP_STAT_RX_OVERRUN})
            sp->word[w] = 0;
    }
    if (sc->sc_flags & FXPF_MII) mii_periodic_tick(&sc->sc_mii);
    callout_reset(&sc->sc_callout, hz, fxp_tick, sc);
}

// IPL_NET.
void fxp_watchdog(ifnet* ifp) {
    fxp_softc* sc = fxp_of(ifp);
    printf("%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    (void)fxp_init(ifp);
}

// IPL_NET.
void fxp_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    fxp_softc* sc = fxp_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    ifp->if_timer = 0;
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    callout_stop(&sc->sc_callout);
    if (sc->sc_flags & FXPF_MII) mii_stop_all(&sc->sc_mii);
    sc->sc_flags &= ~FXPF_UCODE_LOADED;

    CSR_WRITE_4(sc, FXP_CSR_PORT, FXP_PORT_SOFTWARE_RESET);
    delay(50);

    for (fxp_txsoft& txs : sc->sc_txsoft) {
        if (txs.txs_mbuf == nullptr) continue;
        t->dmamap_unload(t, txs.txs_dmamap);
        m_freem(txs.txs_mbuf);
        txs.txs_mbuf = nullptr;
    }
    sc->sc_txpending = 0;
    sc->sc_txkick = 0;
    if (disable) {
        fxp_rx_release_all(sc);
        fxp_disable(sc);
    }
}

// Process context; runs at IPL_NET.
int fxp_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    fxp_softc* sc = fxp_of(ifp);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_mii.mii_media, cmd);
        break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        if (error == ENETRESET) {
            // The filter is programmed by init: a stopped chip gets it when it starts, a busy
            // ring once it drains.
            if (sc->sc_enabled == 0 || (if_flags_of(ifp) & IFF_RUNNING) == 0) {
                error = 0;
            } else if (sc->sc_txpending != 0) {
                sc->sc_flags |= FXPF_WANTINIT;
                error = 0;
            } else {
                error = fxp_init(ifp);
            }
        }
        break;
    }
    if (sc->sc_enabled) fxp_start(ifp);
    return error;
}
