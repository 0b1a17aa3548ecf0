// The tlp core's data path: the 1024-descriptor transmit ring filled from the send queue
// and reclaimed job by job, the 64-descriptor receive ring whose clusters go up the stack
// and are replaced, the interrupt, transmit-threshold escalation, stopping the transmit or
// receive process, and the watchdog. See tulipvar.h.
//
// Rules:
// - Everything runs at IPL_NET.
// - A batch is handed to the chip by setting the owned bit of its first descriptor after
//   every other descriptor of the batch is complete.
// - What the chip writes (statuses, lengths) is the device's word: a receive length the
//   buffer cannot hold is an input error, and the interrupt loop is bounded.
#include "dev/nic/tulipvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/nic/nic_dma.h"
#include "net/bpf.h"
#include "sys/errno.h"

namespace {

constexpr int TULIP_INTR_ROUNDS = 64;      // status passes per interrupt
constexpr int IDLE_POLLS = 1000;           // 10 us apart
constexpr int TX_TIMEOUT = 5;              // seconds
constexpr int NWAY_LINKDOWN_BATCH = 10;    // queued packets that go out without a link
constexpr int RX_MINLEN = ETHER_HDR_LEN + ETHER_CRC_LEN;   // 18

const char* const tlp_tx_state_names[8] = {
    "STOPPED", "RUNNING - FETCH", "RUNNING - WAIT", "RUNNING - READING",
    "-- RESERVED --", "RUNNING - SETUP", "SUSPENDED", "RUNNING - CLOSE",
};
const char* const tlp_rx_state_names[8] = {
    "STOPPED", "RUNNING - FETCH", "RUNNING - CHECK", "RUNNING - WAIT",
    "SUSPENDED", "RUNNING - CLOSE", "RUNNING - FLUSH", "RUNNING - QUEUE",
};
const char* const dm9102_tx_state_names[8] = {
    "STOPPED", "RUNNING - FETCH", "RUNNING - SETUP", "RUNNING - READING",
    "RUNNING - CLOSE - CLEAR OWNER", "RUNNING - WAIT", "RUNNING - CLOSE - WRITE STATUS", "SUSPENDED",
};
const char* const dm9102_rx_state_names[8] = {
    "STOPPED", "RUNNING - FETCH", "RUNNING - WAIT", "RUNNING - QUEUE",
    "RUNNING - CLOSE - CLEAR OWNER", "RUNNING - CLOSE - WRITE STATUS", "SUSPENDED", "RUNNING - FLUSH",
};

void tlp_print_rxerrors(tlp_softc* sc, uint32_t rxstat) {
    static constexpr struct {
        uint32_t bit;
        const char* what;
    } errs[] = {
        {TDSTAT_Rx_DE, "descriptor error"}, {TDSTAT_Rx_RF, "runt frame"}, {TDSTAT_Rx_TL, "frame too long"},
        {TDSTAT_Rx_RE, "MII error"},        {TDSTAT_Rx_DB, "dribbling bit"}, {TDSTAT_Rx_CE, "CRC error"},
    };
    for (const auto& e : errs)
        if (rxstat & e.bit) printf("%s: receive error: %s\n", sc->sc_dev.dev_name, e.what);
}

}  // namespace

void TULIP_CDTXSYNC(tlp_softc* sc, int x, int n, int ops) {
    if (x + n > TULIP_NTXDESC) {
        bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, TULIP_CDTXOFF(x), sizeof(tlp_desc) * (TULIP_NTXDESC - x), ops);
        n -= TULIP_NTXDESC - x;
        x = 0;
    }
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, TULIP_CDTXOFF(x), sizeof(tlp_desc) * n, ops);
}

void TULIP_CDRXSYNC(tlp_softc* sc, int x, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, TULIP_CDRXOFF(x), sizeof(tlp_desc), ops);
}

void TULIP_CDSPSYNC(tlp_softc* sc, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, TULIP_CDSPOFF, TULIP_SETUP_PACKET_LEN, ops);
}

// IPL_NET.
void tlp_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    tlp_softc* sc = tlp_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    tlp_desc* descs = sc->sc_control_data->tcd_txdescs;

    if (sc->sc_flags & TULIPF_WANT_SETUP) if_flags_set(ifp, IFF_OACTIVE);
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    // The NWay engine holds short queues back until the link is up.
    if (sc->sc_tick == tlp_2114x_nway_tick && (sc->sc_flags & TULIPF_LINK_UP) == 0 &&
        ifp->if_snd.ifq_len < NWAY_LINKDOWN_BATCH)
        return;

    const int firsttx = sc->sc_txnext;
    int lasttx = -1, lastfirst = -1;

    while (sc->sc_txfree != 0 && ifp->if_snd.ifq_head != nullptr) {
        tlp_txjob* txs = sc->sc_txfreeq.first;
        if (txs == nullptr) break;
        mbuf* m0 = ifp->if_snd.ifq_head;
        bus_dmamap_t dmamap = txs->txs_dmamap;
        mbuf* copy = nullptr;

        // Nothing to send, or more than a cluster can hold when flattened.
        if (m0->m_pkthdr.len <= 0 || m0->m_pkthdr.len > MCLBYTES) {
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        // A chip taking one segment per job needs its buffer 4-byte aligned.
        bool misaligned = sc->sc_ntxsegs == 1 && (reinterpret_cast<uintptr_t>(m0->m_data) & 3) != 0;
        if (misaligned || t->dmamap_load_mbuf(t, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) != 0) {
            if ((copy = nic_tx_copy(t, dmamap, sc->sc_dev.dev_name, m0, false)) == nullptr) break;
        }
        if (dmamap->dm_nsegs > sc->sc_txfree) {
            // The packet stays queued until descriptors come back.
            if_flags_set(ifp, IFF_OACTIVE);
            t->dmamap_unload(t, dmamap);
            if (copy != nullptr) m_freem(copy);
            break;
        }
        m0 = IF_DEQUEUE(&ifp->if_snd);
        if (copy != nullptr) {
            m_freem(m0);
            m0 = copy;
        }
        bus_dmamap_sync(t, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);

        int nexttx = sc->sc_txnext, first = nexttx, last = nexttx;
        for (int seg = 0; seg < dmamap->dm_nsegs; ++seg) {
            tlp_desc* d = &descs[nexttx];
            d->td_status = nexttx == firsttx ? 0 : TDSTAT_OWN;
            d->td_bufaddr1 = dmamap->dm_segs[seg].ds_addr;
            d->td_ctl = (dmamap->dm_segs[seg].ds_len & TDCTL_SIZE1) | sc->sc_tdctl_ch |
                        (nexttx == TULIP_NTXDESC - 1 ? sc->sc_tdctl_er : 0);
            last = nexttx;
            nexttx = TULIP_NEXTTX(nexttx);
        }
        descs[first].td_ctl |= TDCTL_Tx_FS;
        descs[last].td_ctl |= TDCTL_Tx_LS;
        TULIP_CDTXSYNC(sc, first, dmamap->dm_nsegs, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

        txs->txs_mbuf = m0;
        txs->txs_firstdesc = first;
        txs->txs_lastdesc = last;
        txs->txs_ndescs = dmamap->dm_nsegs;
        sc->sc_txfree -= dmamap->dm_nsegs;
        sc->sc_txnext = nexttx;
        sc->sc_txfreeq.remove(txs);
        sc->sc_txdirtyq.insert_tail(txs);
        lasttx = last;
        lastfirst = first;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }

    if (sc->sc_txfreeq.empty() || sc->sc_txfree == 0) if_flags_set(ifp, IFF_OACTIVE);

    if (lasttx >= 0) {
        descs[lasttx].td_ctl |= TDCTL_Tx_IC;
        TULIP_CDTXSYNC(sc, lasttx, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        if ((sc->sc_flags & TULIPF_IC_FS) && lastfirst != lasttx) {
            descs[lastfirst].td_ctl |= TDCTL_Tx_IC;
            TULIP_CDTXSYNC(sc, lastfirst, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        }
        // Last of all: the chip now sees the whole batch.
        descs[firsttx].td_status |= TDSTAT_OWN;
        TULIP_CDTXSYNC(sc, firsttx, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        TULIP_WRITE(sc, TLP_CSR_TXPOLL, 1);
        ifp->if_timer = TX_TIMEOUT;
    }
}

// The chip's interrupt, at IPL_NET: 1 when it reported an enabled event.
int tlp_intr(void* arg) {
    auto* sc = static_cast<tlp_softc*>(arg);
    ifnet* ifp = tlp_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0 || !tlp_dev_active(sc)) return 0;
    const bool davicom = tlp_is_davicom(sc->sc_chip);
    if (davicom) TULIP_WRITE(sc, TLP_CSR_INTEN, 0);

    int handled = 0;
    for (int round = 0; round < TULIP_INTR_ROUNDS; ++round) {
        uint32_t status = TULIP_READ(sc, TLP_CSR_STATUS);
        if (status != 0) TULIP_WRITE(sc, TLP_CSR_STATUS, status);
        if ((status & sc->sc_inten) == 0) break;
        handled = 1;
        bool leave = false;

        uint32_t rxstatus = status & sc->sc_rxint_mask;
        if (rxstatus != 0) {
            tlp_rxintr(sc);
            if (rxstatus & STATUS_RWT) printf("%s: receive watchdog timeout\n", name);
            if (rxstatus & STATUS_RU) {
                printf("%s: receive ring overrun\n", name);
                // A chained ring is restarted at the descriptor the driver looks at next.
                if (sc->sc_tdctl_er != TDCTL_ER) {
                    tlp_idle(sc, OPMODE_SR);
                    TULIP_WRITE(sc, TLP_CSR_RXLIST, TULIP_CDRXADDR(sc, sc->sc_rxptr));
                    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
                }
                TULIP_WRITE(sc, TLP_CSR_RXPOLL, 1);
                // The rest of this status was acknowledged with it: serve it before leaving.
                leave = true;
            }
        }

        uint32_t txstatus = status & sc->sc_txint_mask;
        if (txstatus != 0) {
            tlp_txintr(sc);
            if (txstatus & STATUS_TJT) printf("%s: transmit jabber timeout\n", name);
            if ((txstatus & STATUS_UNF) && sc->sc_txth[sc->sc_txthresh + 1].txth_name != nullptr) {
                tlp_idle(sc, OPMODE_ST);
                ++sc->sc_txthresh;
                sc->sc_opmode &= ~(OPMODE_TR | OPMODE_SF);
                sc->sc_opmode |= sc->sc_txth[sc->sc_txthresh].txth_opmode;
                printf("%s: transmit underrun; new threshold: %s\n", name, sc->sc_txth[sc->sc_txthresh].txth_name);
                TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
            }
        }

        if (status & (STATUS_TPS | STATUS_RPS)) {
            if (status & STATUS_TPS) printf("%s: transmit process stopped\n", name);
            if (status & STATUS_RPS) printf("%s: receive process stopped\n", name);
            (void)tlp_init(ifp);
            break;
        }
        if (status & STATUS_FBE) {
            static constexpr const char* causes[3] = {"parity error", "master abort", "target abort"};
            uint32_t eb = STATUS_EB(status);
            printf("%s: fatal system error: %s\n", name, eb < 3 ? causes[eb] : "unknown error");
            (void)tlp_init(ifp);
            break;
        }
        if (leave) break;
        if ((if_flags_of(ifp) & IFF_RUNNING) == 0) break;   // re-initialisation failed
    }

    if (davicom) TULIP_WRITE(sc, TLP_CSR_INTEN, sc->sc_inten);
    tlp_start(ifp);
    return handled;
}

// IPL_NET.
void tlp_txintr(tlp_softc* sc) {
    ifnet* ifp = tlp_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    if_flags_clear(ifp, IFF_OACTIVE);
    while (tlp_txjob* txs = sc->sc_txdirtyq.first) {
        TULIP_CDTXSYNC(sc, txs->txs_firstdesc, txs->txs_ndescs, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint32_t txstat = sc->sc_control_data->tcd_txdescs[txs->txs_lastdesc].td_status;
        if (txstat & TDSTAT_OWN) break;
        sc->sc_txdirtyq.remove(txs);
        sc->sc_txfree += txs->txs_ndescs;
        if (txs->txs_mbuf == nullptr) {
            // The setup frame.
            TULIP_CDSPSYNC(sc, BUS_DMASYNC_POSTWRITE);
            sc->sc_flags &= ~TULIPF_DOING_SETUP;
            sc->sc_txfreeq.insert_tail(txs);
            continue;
        }
        nic_tx_done(t, txs->txs_dmamap, &txs->txs_mbuf);
        sc->sc_txfreeq.insert_tail(txs);

        if (txstat & (TDSTAT_Tx_UF | TDSTAT_Tx_JT)) ++ifp->if_data.ifi_oerrors;
        if (txstat & TDSTAT_Tx_EC) ifp->if_data.ifi_collisions += 16;
        else ifp->if_data.ifi_collisions += TDSTAT_Tx_COLLISIONS(txstat);
        if (txstat & TDSTAT_Tx_LC) ++ifp->if_data.ifi_collisions;
        ++ifp->if_data.ifi_opackets;
    }
    if (sc->sc_txdirtyq.empty() && (sc->sc_flags & TULIPF_DOING_SETUP) == 0) ifp->if_timer = 0;
    if (sc->sc_flags & TULIPF_WANT_SETUP) sc->sc_filter_setup(sc);
}

// IPL_NET. At most one pass over the ring.
void tlp_rxintr(tlp_softc* sc) {
    ifnet* ifp = tlp_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    int i = sc->sc_rxptr;
    for (int n = 0; n < TULIP_NRXDESC; ++n, i = TULIP_NEXTRX(i)) {
        tlp_rxslot* rxs = &sc->sc_rxsoft[i];
        TULIP_CDRXSYNC(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint32_t rxstat = sc->sc_control_data->tcd_rxdescs[i].td_status;
        if (rxstat & TDSTAT_OWN) break;

        // Frames never span buffers: anything else means the chip lost its place.
        if ((rxstat & (TDSTAT_Rx_FS | TDSTAT_Rx_LS)) != (TDSTAT_Rx_FS | TDSTAT_Rx_LS)) {
            printf("%s: incoming packet spilled, resetting\n", name);
            (void)tlp_init(ifp);
            return;
        }
        if (rxstat & TDSTAT_Rx_CS) ++ifp->if_data.ifi_collisions;
        if ((rxstat & TDSTAT_ES) &&
            ((sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU) == 0 || (rxstat & TDSTAT_Rx_HARD) != 0)) {
            ++ifp->if_data.ifi_ierrors;
            tlp_print_rxerrors(sc, rxstat);
            tlp_init_rxdesc(sc, i);
            continue;
        }
        bus_dmamap_sync(sc->sc_dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        int len = static_cast<int>(TDSTAT_Rx_LENGTH(rxstat));
        // A length the buffer cannot hold, or shorter than a header and its checksum.
        if (len < RX_MINLEN || len > static_cast<int>(TULIP_RXBUFLEN)) {
            ++ifp->if_data.ifi_ierrors;
            tlp_init_rxdesc(sc, i);
            continue;
        }
        mbuf* m = rxs->rxs_mbuf;
        if (tlp_add_rxbuf(sc, i) != 0) {
            ++ifp->if_data.ifi_ierrors;
            tlp_init_rxdesc(sc, i);
            continue;
        }
        ++ifp->if_data.ifi_ipackets;
        m->m_flags |= M_HASFCS;
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.len = m->m_len = len;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        // Hash-only filtering passes other stations' unicast frames: drop them here.
        const auto* dst = mtod<uint8_t>(m);
        if (sc->sc_filtmode == TDCTL_Tx_FT_HASHONLY && (if_flags_of(ifp) & IFF_PROMISC) == 0 &&
            !ETHER_IS_MULTICAST(dst) && memcmp(dst, LLADDR(ifp->if_sadl), ETHER_ADDR_LEN) != 0) {
            m_freem(m);
            continue;
        }
        ifp->if_input(ifp, m);
    }
    sc->sc_rxptr = i;
}

// Gives a slot a new cluster and arms its descriptor: 0, or an error (no memory, or a map
// that would not load) with the slot as it was.
int tlp_add_rxbuf(tlp_softc* sc, int idx) {
    tlp_rxslot* rxs = &sc->sc_rxsoft[idx];
    if (int error = nic_rx_renew(sc->sc_dmat, rxs->rxs_dmamap, &rxs->rxs_mbuf, sc->sc_dev.dev_name, idx,
                                 "tlp_add_rxbuf");
        error != 0)
        return error;
    tlp_init_rxdesc(sc, idx);
    return 0;
}

void tlp_init_rxdesc(tlp_softc* sc, int idx) {
    tlp_rxslot* rxs = &sc->sc_rxsoft[idx];
    tlp_desc* d = &sc->sc_control_data->tcd_rxdescs[idx];
    mbuf* m = rxs->rxs_mbuf;
    m->m_data = m->m_ext.ext_buf;
    d->td_bufaddr1 = rxs->rxs_dmamap->dm_segs[0].ds_addr;
    d->td_bufaddr2 = TULIP_CDRXADDR(sc, TULIP_NEXTRX(idx));
    d->td_ctl = ((m->m_ext.ext_size - 1) & ~3u) | sc->sc_tdctl_ch | (idx == TULIP_NRXDESC - 1 ? sc->sc_tdctl_er : 0);
    d->td_status = TDSTAT_OWN | TDSTAT_Rx_FS | TDSTAT_Rx_LS;
    TULIP_CDRXSYNC(sc, idx, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Stops the transmit process (OPMODE_ST), the receive process (OPMODE_SR) or both and waits
// a bounded time for the chip to say so. IPL_NET or autoconfiguration.
void tlp_idle(tlp_softc* sc, uint32_t bits) {
    const bool davicom = tlp_is_davicom(sc->sc_chip);
    const char* const* tx_names = davicom ? dm9102_tx_state_names : tlp_tx_state_names;
    const char* const* rx_names = davicom ? dm9102_rx_state_names : tlp_rx_state_names;
    uint32_t ackmask = 0;
    if (bits & OPMODE_ST) ackmask |= STATUS_TPS;
    if (bits & OPMODE_SR) ackmask |= STATUS_RPS;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode & ~bits);
    uint32_t csr = 0;
    for (int i = 0; i < IDLE_POLLS; ++i) {
        csr = TULIP_READ(sc, TLP_CSR_STATUS);
        if ((csr & ackmask) == ackmask) break;
        delay(10);
    }
    if ((csr & ackmask) != ackmask) {
        const char* name = sc->sc_dev.dev_name;
        if ((ackmask & STATUS_TPS) && (csr & STATUS_TPS) == 0 && STATUS_TS(csr) != 0)
            printf("%s: transmit process failed to idle: state %s\n", name, tx_names[STATUS_TS(csr)]);
        if ((ackmask & STATUS_RPS) && (csr & STATUS_RPS) == 0 && STATUS_RS(csr) != 0 &&
            sc->sc_chip != TULIP_CHIP_AN983 && sc->sc_chip != TULIP_CHIP_AN985)
            printf("%s: receive process failed to idle: state %s\n", name, rx_names[STATUS_RS(csr)]);
    }
    TULIP_WRITE(sc, TLP_CSR_STATUS, ackmask);
}

void tlp_watchdog(ifnet* ifp) {
    tlp_softc* sc = tlp_of(ifp);
    spl_guard s(IPL_NET);
    const char* name = sc->sc_dev.dev_name;
    bool doing_setup = (sc->sc_flags & TULIPF_DOING_SETUP) != 0;
    if (!sc->sc_txdirtyq.empty()) {
        printf(doing_setup ? "%s: filter setup and transmit timeout\n" : "%s: transmit timeout\n", name);
        ++ifp->if_data.ifi_oerrors;
    } else {
        printf(doing_setup ? "%s: filter setup timeout\n" : "%s: spurious watchdog timeout\n", name);
    }
    (void)tlp_init(ifp);
    tlp_start(ifp);
}
