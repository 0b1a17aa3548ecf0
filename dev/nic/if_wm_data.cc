// The wm driver's packet path: transmit with IP/TCP/UDP checksum insertion through context
// descriptors, receive with frames spread over several buffers and checksum results, the
// interrupt with its link-change handling, the watchdog and the one-second tick.
// See if_wmvar.h.
//
// Rules:
// - Everything here runs at IPL_NET; the tick raises it.
// - The chip's descriptor words are trusted only as far as they can do no harm: a length
//   beyond the buffer, a runt or a frame without room for its header is dropped and counted,
//   and one interrupt handles at most one pass over each ring.
#include "dev/nic/if_wmvar.h"

#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/nic/nic_dma.h"
#include "net/bpf.h"
#include "net/mbuf.h"
#include "sys/errno.h"

namespace {

constexpr int WM_TXQUEUE_GC = 8;           // reclaim finished jobs below this many free
constexpr int WM_INTR_ROUNDS = 16;         // cause-register passes per interrupt
constexpr uint32_t WM_RX_ROOM = MCLBYTES - 2;   // a buffer is handed to the chip 2 bytes in
constexpr int WM_TX_TIMEOUT = 5;           // seconds

void wm_rxchain_reset(wm_softc* sc) {
    sc->sc_rxhead = nullptr;
    sc->sc_rxtail = nullptr;
    sc->sc_rxtailp = &sc->sc_rxhead;
    sc->sc_rxlen = 0;
}

void wm_rxchain_link(wm_softc* sc, mbuf* m) {
    *sc->sc_rxtailp = m;
    sc->sc_rxtail = m;
    sc->sc_rxtailp = &m->m_next;
}

// Fills a receive slot's descriptor for its buffer (the buffer 2 bytes in, every other field
// 0) and syncs it; the chip learns of it from the next RDT write.
void wm_rx_rearm(wm_softc* sc, int x) {
    wm_rx_slot* rxs = &sc->sc_rxsoft[x];
    wiseman_rxdesc* d = &sc->sc_control_data->wcd_rxdescs[x];
    mbuf* m = rxs->rxs_mbuf;
    // The IP header behind the 14-byte Ethernet header lands 4-byte aligned.
    m->m_data = m->m_ext.ext_buf + 2;
    d->wrx_addr_lo = rxs->rxs_dmamap->dm_segs[0].ds_addr + 2;
    d->wrx_addr_hi = 0;
    d->wrx_len = 0;
    d->wrx_cksum = 0;
    d->wrx_status = 0;
    d->wrx_errors = 0;
    d->wrx_special = 0;
    wm_cdrxsync(sc, x, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Puts a fresh cluster into the slot and loads its map (the descriptor is left to the
// caller): 0, or 55 with the slot as it was.
int wm_load_rxbuf(wm_softc* sc, int idx) {
    wm_rx_slot* rxs = &sc->sc_rxsoft[idx];
    bus_dma_tag* t = sc->sc_dmat;
    mbuf* m = nic_rx_cluster();
    if (m == nullptr) return ENOBUFS;
    if (rxs->rxs_mbuf != nullptr) t->dmamap_unload(t, rxs->rxs_dmamap);
    rxs->rxs_mbuf = m;
    int error = t->dmamap_load(t, rxs->rxs_dmamap, m->m_ext.ext_buf, m->m_ext.ext_size, nullptr,
                               BUS_DMA_READ | BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: unable to load rx DMA map %d, error = %d\n", sc->sc_dev.dev_name, idx, error);
        panic("wm_add_rxbuf");
    }
    bus_dmamap_sync(t, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
    return 0;
}

// Gives a buffer whose frame is dropped back to the chip (re-armed; RDT is the caller's);
// the rest of the frame is dropped too when this was not its last buffer.
void wm_rx_drop(wm_softc* sc, int i, uint8_t status) {
    ifnet* ifp = wm_ifp(sc);
    ++ifp->if_data.ifi_ierrors;
    wm_rx_slot* rxs = &sc->sc_rxsoft[i];
    bus_dmamap_sync(sc->sc_dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
    wm_rx_rearm(sc, i);
    if ((status & WRX_ST_EOP) == 0) sc->sc_rxdiscard = 1;
    m_freem(sc->sc_rxhead);
    wm_rxchain_reset(sc);
}

// Replaces the head packet of the send queue, which the caller has looked at but not taken.
void wm_replace_queue_head(ifqueue* q, mbuf* old, mbuf* m) {
    m->m_nextpkt = old->m_nextpkt;
    old->m_nextpkt = nullptr;
    q->ifq_head = m;
    if (q->ifq_tail == old) q->ifq_tail = m;
}

// A copy of the packet in one mbuf or cluster, packet header and checksum requests
// included, for a chain of more pieces than a transmit map takes; null when the packet is
// larger than a cluster or memory is short.
mbuf* wm_tx_coalesce(mbuf* m0) {
    int len = m0->m_pkthdr.len;
    if (len > MCLBYTES) return nullptr;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    if (len > MHLEN) {
        MCLGET(m, M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return nullptr;
        }
    }
    m_copydata(m0, 0, len, mtod(m));
    m->m_len = len;
    m->m_pkthdr.len = len;
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.csum_flags = m0->m_pkthdr.csum_flags;
    m->m_pkthdr.csum_data = m0->m_pkthdr.csum_data;
    return m;
}

}  // namespace

void wm_cdtxsync(wm_softc* sc, int x, int n, int ops) {
    if (x + n > WM_NTXDESC) {
        bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, WM_CDTXOFF(x), 16u * (WM_NTXDESC - x), ops);
        n -= WM_NTXDESC - x;
        x = 0;
    }
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, WM_CDTXOFF(x), 16u * n, ops);
}

void wm_cdrxsync(wm_softc* sc, int x, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, WM_CDRXOFF(x), sizeof(wiseman_rxdesc), ops);
}

void wm_init_rxdesc(wm_softc* sc, int x) {
    wm_rx_rearm(sc, x);
    CSR_WRITE(sc, sc->sc_rdt_reg, static_cast<uint32_t>(x));
}

// The transmit doorbell, at the soft-network level: TDT tells the chip of every descriptor
// written since the last write.
void wm_txkick(void* arg) {
    auto* sc = static_cast<wm_softc*>(arg);
    spl_guard s(IPL_NET);
    if (if_flags_of(wm_ifp(sc)) & IFF_RUNNING) CSR_WRITE(sc, sc->sc_tdt_reg, static_cast<uint32_t>(sc->sc_txnext));
}

// IPL_NET.
void wm_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    auto* sc = static_cast<wm_softc*>(ifp->if_softc);
    bus_dma_tag* t = sc->sc_dmat;
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    int ofree = sc->sc_txfree;
    bool queued = false;

    for (;;) {
        mbuf* m0 = ifp->if_snd.ifq_head;
        if (m0 == nullptr) break;
        if (sc->sc_txsfree < WM_TXQUEUE_GC) {
            wm_txintr(sc);
            if (sc->sc_txsfree == 0) break;
        }
        wm_tx_job* txs = &sc->sc_txsoft[sc->sc_txsnext];
        bus_dmamap_t dmamap = txs->txs_dmamap;

        int error = t->dmamap_load_mbuf(t, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
        if (error == EFBIG) {
            // Too many pieces: send a flat copy rather than lose the packet (a dropped
            // retransmission of the same layout would be dropped again and again).
            mbuf* m = wm_tx_coalesce(m0);
            if (m != nullptr) {
                wm_replace_queue_head(&ifp->if_snd, m0, m);
                m_freem(m0);
                m0 = m;
                error = t->dmamap_load_mbuf(t, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
            }
        }
        if (error == EFBIG) {
            printf("%s: Tx packet consumes too many DMA segments, dropping...\n", sc->sc_dev.dev_name);
            m0 = IF_DEQUEUE(&ifp->if_snd);
            m_freem(m0);
            continue;
        }
        if (error != 0) break;

        // One descriptor stays for a checksum context and one stays empty.
        if (dmamap->dm_nsegs > sc->sc_txfree - 2) {
            if_flags_set(ifp, IFF_OACTIVE);
            t->dmamap_unload(t, dmamap);
            break;
        }

        m0 = IF_DEQUEUE(&ifp->if_snd);
        bus_dmamap_sync(t, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);
        txs->txs_mbuf = m0;
        txs->txs_firstdesc = sc->sc_txnext;
        txs->txs_ndesc = dmamap->dm_nsegs;

        uint32_t cksumcmd = 0, cksumfields = 0;
        if (m0->m_pkthdr.csum_flags & (M_CSUM_IPv4 | M_CSUM_TCPv4 | M_CSUM_UDPv4)) {
            if (wm_tx_cksum(sc, txs, &cksumcmd, &cksumfields) != 0) {
                m_freem(m0);
                t->dmamap_unload(t, dmamap);
                txs->txs_mbuf = nullptr;
                continue;
            }
        }
        cksumcmd |= WTX_CMD_IDE;

        wiseman_txdesc* descs = sc->sc_control_data->wcd_txdescs;
        int nexttx = sc->sc_txnext, lasttx = nexttx;
        for (int seg = 0; seg < dmamap->dm_nsegs; ++seg, nexttx = WM_NEXTTX(nexttx)) {
            descs[nexttx].wtx_addr_lo = dmamap->dm_segs[seg].ds_addr;
            descs[nexttx].wtx_addr_hi = 0;
            descs[nexttx].wtx_cmdlen = cksumcmd | (dmamap->dm_segs[seg].ds_len & WTX_LEN_MASK);
            descs[nexttx].wtx_fields = cksumfields;
            lasttx = nexttx;
        }
        descs[lasttx].wtx_cmdlen |= WTX_CMD_EOP | WTX_CMD_IFCS | WTX_CMD_RS;
        txs->txs_lastdesc = lasttx;
        wm_cdtxsync(sc, txs->txs_firstdesc, txs->txs_ndesc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        sc->sc_txnext = nexttx;
        queued = true;

        sc->sc_txfree -= txs->txs_ndesc;
        --sc->sc_txsfree;
        sc->sc_txsnext = WM_NEXTTXS(sc->sc_txsnext);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }

    // The chip hears of the new jobs once the network work in hand is done, from the
    // doorbell's soft interrupt: all that this pass queues (a burst of segments, the
    // acknowledgements of a burst received) goes with one register write. A write is a bus
    // cycle; under an emulator it is an exit that also runs the peer's whole answer.
    if (queued) {
        if (sc->sc_txsih != nullptr) softintr_schedule(sc->sc_txsih);
        else wm_txkick(sc);
    }
    if (sc->sc_txsfree == 0 || sc->sc_txfree <= 2) if_flags_set(ifp, IFF_OACTIVE);
    if (sc->sc_txfree != ofree) ifp->if_timer = WM_TX_TIMEOUT;
}

// The checksum work of the job's packet; a context descriptor goes ahead of it when the
// header layout differs from the last one written. IPL_NET.
int wm_tx_cksum(wm_softc* sc, wm_tx_job* txs, uint32_t* cmdp, uint32_t* fieldsp) {
    mbuf* m0 = txs->txs_mbuf;
    constexpr int ip_start = ETHER_HDR_LEN;
    if (m0->m_len < ETHER_HDR_LEN) goto pullup;
    {
        const uint8_t* p = mtod<uint8_t>(m0);
        if ((uint32_t(p[12]) << 8 | p[13]) != ETHERTYPE_IP) {
            *cmdp = 0;
            *fieldsp = 0;
            return 0;
        }
        if (m0->m_len < ip_start + 20) goto pullup;

        uint32_t iphl = 4u * (p[ip_start] & 0xf);
        uint32_t fields = 0, ipcs, tucs;
        uint32_t csum = m0->m_pkthdr.csum_flags;
        if ((csum & M_CSUM_IPv4) || sc->sc_txctx_ipcs == 0xffffffff)
            ipcs = WTX_CSUM(ip_start, ip_start + 10, ip_start + iphl - 1);
        else
            ipcs = sc->sc_txctx_ipcs;
        if (csum & M_CSUM_IPv4) fields |= WTX_IXSM;

        uint32_t tu_start = ip_start + iphl;
        if (csum & (M_CSUM_TCPv4 | M_CSUM_UDPv4)) {
            tucs = WTX_CSUM(tu_start, tu_start + m0->m_pkthdr.csum_data, 0);
            fields |= WTX_TXSM;
        } else if (sc->sc_txctx_tucs != 0xffffffff) {
            tucs = sc->sc_txctx_tucs;
        } else {
            tucs = WTX_CSUM(tu_start, tu_start + 16, 0);
        }

        if (ipcs != sc->sc_txctx_ipcs || tucs != sc->sc_txctx_tucs) {
            auto* ctx = reinterpret_cast<wiseman_tx_ctx*>(&sc->sc_control_data->wcd_txdescs[sc->sc_txnext]);
            ctx->tcpip_ipcs = ipcs;
            ctx->tcpip_tucs = tucs;
            ctx->tcpip_cmdlen = WTX_CMD_DEXT | WTX_DTYP_C;
            ctx->tcpip_seg = 0;
            wm_cdtxsync(sc, sc->sc_txnext, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            sc->sc_txctx_ipcs = ipcs;
            sc->sc_txctx_tucs = tucs;
            sc->sc_txnext = WM_NEXTTX(sc->sc_txnext);
            ++txs->txs_ndesc;
        }
        *cmdp = WTX_CMD_DEXT | WTX_DTYP_D;
        *fieldsp = fields;
        return 0;
    }
pullup:
    printf("%s: wm_tx_cksum: need to m_pullup, packet dropped\n", sc->sc_dev.dev_name);
    return EINVAL;
}

// Reclaims the jobs the chip has finished. IPL_NET.
void wm_txintr(wm_softc* sc) {
    ifnet* ifp = wm_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    if_flags_clear(ifp, IFF_OACTIVE);
    int i;
    for (i = sc->sc_txsdirty; sc->sc_txsfree != WM_TXQUEUELEN; i = WM_NEXTTXS(i)) {
        wm_tx_job* txs = &sc->sc_txsoft[i];
        wm_cdtxsync(sc, txs->txs_firstdesc, txs->txs_ndesc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint32_t status = sc->sc_control_data->wcd_txdescs[txs->txs_lastdesc].wtx_fields & 0xff;
        if ((status & WTX_ST_DD) == 0) {
            wm_cdtxsync(sc, txs->txs_lastdesc, 1, BUS_DMASYNC_PREREAD);
            break;
        }
        if (status & WTX_ST_LC) {
            ++ifp->if_data.ifi_oerrors;
            printf("%s: late collision\n", sc->sc_dev.dev_name);
        } else if (status & WTX_ST_EC) {
            ++ifp->if_data.ifi_oerrors;
            ifp->if_data.ifi_collisions += 16;
            printf("%s: excessive collisions\n", sc->sc_dev.dev_name);
        } else {
            ++ifp->if_data.ifi_opackets;
        }
        sc->sc_txfree += txs->txs_ndesc;
        nic_tx_done(t, txs->txs_dmamap, &txs->txs_mbuf);
        ++sc->sc_txsfree;
    }
    sc->sc_txsdirty = i;
    if (sc->sc_txsfree == WM_TXQUEUELEN) ifp->if_timer = 0;
}

// Hands the frames the chip stored up the stack and gives it fresh buffers. At most one
// pass over the ring. IPL_NET.
void wm_rxintr(wm_softc* sc) {
    ifnet* ifp = wm_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    int i = sc->sc_rxptr;
    bool rearmed = false;
    // Every slot the pass takes is re-armed before the next is looked at, and the chip is
    // told of them all with one RDT write at the end: each register write is a bus cycle,
    // and under an emulator a costly exit.
    for (int n = 0; n < WM_NRXDESC; ++n, i = WM_NEXTRX(i)) {
        wm_rx_slot* rxs = &sc->sc_rxsoft[i];
        wiseman_rxdesc* d = &sc->sc_control_data->wcd_rxdescs[i];
        wm_cdrxsync(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint8_t status = d->wrx_status, errors = d->wrx_errors;
        uint32_t len = d->wrx_len;
        if ((status & WRX_ST_DD) == 0) {
            wm_cdrxsync(sc, i, BUS_DMASYNC_PREREAD);
            break;
        }
        if (rxs->rxs_mbuf == nullptr) break;   // never posted: the chip is not ours to follow

        if (sc->sc_rxdiscard) {
            wm_rx_rearm(sc, i);
            rearmed = true;
            if (status & WRX_ST_EOP) sc->sc_rxdiscard = 0;
            continue;
        }
        // A length the buffer cannot hold is the device's error, not ours to copy.
        if (len > WM_RX_ROOM) {
            wm_rx_drop(sc, i, status);
            rearmed = true;
            continue;
        }

        bus_dmamap_sync(t, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        mbuf* m = rxs->rxs_mbuf;
        if (wm_load_rxbuf(sc, i) != 0) {
            // No fresh buffer: the frame is dropped and this buffer goes back to the chip.
            rxs->rxs_mbuf = m;
            wm_rx_drop(sc, i, status);
            rearmed = true;
            continue;
        }
        wm_rx_rearm(sc, i);
        rearmed = true;

        m->m_len = static_cast<int32_t>(len);
        if (sc->sc_rxhead != nullptr) m->m_flags &= ~M_PKTHDR;   // only the first carries the header
        wm_rxchain_link(sc, m);
        if ((status & WRX_ST_EOP) == 0) {
            sc->sc_rxlen += static_cast<int>(len);
            continue;
        }

        *sc->sc_rxtailp = nullptr;
        m = sc->sc_rxhead;
        len += static_cast<uint32_t>(sc->sc_rxlen);
        wm_rxchain_reset(sc);

        if (errors & WRX_ER_FRAME) {
            ++ifp->if_data.ifi_ierrors;
            if (errors & WRX_ER_SE) printf("%s: symbol error\n", sc->sc_dev.dev_name);
            else if (errors & WRX_ER_SEQ) printf("%s: receive sequence error\n", sc->sc_dev.dev_name);
            else if (errors & WRX_ER_CE) printf("%s: CRC error\n", sc->sc_dev.dev_name);
            m_freem(m);
            continue;
        }
        // A frame must hold its header in the first buffer and its check sequence.
        if (m->m_len < ETHER_HDR_LEN || len < ETHER_HDR_LEN + ETHER_CRC_LEN) {
            ++ifp->if_data.ifi_ierrors;
            m_freem(m);
            continue;
        }

        m->m_flags |= M_HASFCS;
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.len = static_cast<int32_t>(len);
        m->m_pkthdr.csum_flags = 0;
        if (status & WRX_ST_IPCS) {
            m->m_pkthdr.csum_flags |= M_CSUM_IPv4;
            if (errors & WRX_ER_IPE) m->m_pkthdr.csum_flags |= M_CSUM_IPv4_BAD;
        }
        if (status & WRX_ST_TCPCS) {
            m->m_pkthdr.csum_flags |= M_CSUM_TCPv4 | M_CSUM_UDPv4;
            if (errors & WRX_ER_TCPE) m->m_pkthdr.csum_flags |= M_CSUM_TCP_UDP_BAD;
        }

        ++ifp->if_data.ifi_ipackets;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        ifp->if_input(ifp, m);
    }
    if (rearmed) CSR_WRITE(sc, sc->sc_rdt_reg, static_cast<uint32_t>(WM_PREVRX(i)));
    sc->sc_rxptr = i;
}

// A fresh cluster for the slot, handed to the chip: 0, or 55 with the slot as it was.
int wm_add_rxbuf(wm_softc* sc, int idx) {
    if (int error = wm_load_rxbuf(sc, idx); error != 0) return error;
    wm_init_rxdesc(sc, idx);
    return 0;
}

void wm_rxdrain(wm_softc* sc) {
    for (wm_rx_slot& rxs : sc->sc_rxsoft) {
        if (rxs.rxs_mbuf == nullptr) continue;
        sc->sc_dmat->dmamap_unload(sc->sc_dmat, rxs.rxs_dmamap);
        m_freem(rxs.rxs_mbuf);
        rxs.rxs_mbuf = nullptr;
    }
}

// The chip's interrupt, at IPL_NET: 1 when it was ours.
int wm_intr(void* arg) {
    auto* sc = static_cast<wm_softc*>(arg);
    ifnet* ifp = wm_ifp(sc);
    int handled = 0, wantinit = 0;
    for (int round = 0; round < WM_INTR_ROUNDS; ++round) {
        uint32_t icr = CSR_READ(sc, WMREG_ICR);    // reading acknowledges
        if ((icr & sc->sc_icr) == 0) break;
        handled = 1;
        // A stopped interface's rings are not the chip's any more: the causes are only
        // acknowledged.
        if ((if_flags_of(ifp) & IFF_RUNNING) == 0) continue;
        wm_rxintr(sc);
        wm_txintr(sc);
        if (icr & (ICR_LSC | ICR_RXSEQ | ICR_RXCFG)) wm_linkintr(sc, icr);
        if (icr & ICR_RXO) {
            printf("%s: Receive overrun\n", sc->sc_dev.dev_name);
            wantinit = 1;
            break;
        }
    }
    if (handled && (if_flags_of(ifp) & IFF_RUNNING)) {
        if (wantinit) (void)wm_init(ifp);
        wm_start(ifp);
    }
    return handled;
}

void wm_linkintr(wm_softc* sc, uint32_t icr) {
    if (sc->sc_flags & WM_F_HAS_MII) {
        if (icr & ICR_LSC) mii_periodic_tick(&sc->sc_mii);
        return;
    }
    if (icr & ICR_RXCFG) sc->sc_tbi_anstate = 2;
    if (icr & ICR_LSC) {
        uint32_t status = CSR_READ(sc, WMREG_STATUS);
        if (status & STATUS_LU) {
            wm_set_collision_distance(sc, (status & STATUS_FD) != 0);
            sc->sc_tbi_linkup = 1;
        } else {
            sc->sc_tbi_linkup = 0;
        }
        sc->sc_tbi_anstate = 2;
        wm_tbi_update_link_led(sc);
    }
}

void wm_tick(void* arg) {
    auto* sc = static_cast<wm_softc*>(arg);
    spl_guard s(IPL_NET);
    if (sc->sc_flags & WM_F_HAS_MII) mii_periodic_tick(&sc->sc_mii);
    else wm_tbi_check_link(sc);
    callout_reset(&sc->sc_tick_ch, hz, wm_tick, sc);
}

// IPL_NET.
void wm_watchdog(ifnet* ifp) {
    auto* sc = static_cast<wm_softc*>(ifp->if_softc);
    // Jobs that finished without an interrupt are no timeout.
    wm_txintr(sc);
    if (sc->sc_txfree != WM_NTXDESC) {
        printf("%s: device timeout (txfree %d txsfree %d txnext %d)\n", sc->sc_dev.dev_name,
               sc->sc_txfree, sc->sc_txsfree, sc->sc_txnext);
        ++ifp->if_data.ifi_oerrors;
        (void)wm_init(ifp);
    }
    wm_start(ifp);
}
