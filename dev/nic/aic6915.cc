// The sf driver core: register access, attach with the station address from the
// configuration store, reset, the MII registers, init and stop, the perfect and hash
// filter, statistics, the transmit ring, the completion rings, the interrupt and the
// watchdog. See aic6915var.h.
//
// Rules:
// - sf_attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps in reverse order, leaving sc_attached false for the front end to see.
// - Everything else runs at IPL_NET.
// - A pass of sf_start hands the chip its batch with one producer write, and only the
//   batch's last descriptor asks for an interrupt.
// - A completion's descriptor index is checked against its ring before it is used, and a
//   producer index beyond its ring is not followed.
#include "dev/nic/aic6915var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "dev/nic/nic_dma.h"
#include "net/bpf.h"
#include "sys/errno.h"

namespace {

constexpr int SF_RESET_POLLS = 1000;       // 10 us apart
constexpr int SF_MII_POLLS = 1000;         // 1 us apart
constexpr int SF_INTR_ROUNDS = 32;         // status passes per interrupt
constexpr int SF_RING_PASSES = 4;          // completion-ring passes per call
constexpr int SF_TX_TIMEOUT = 5;           // seconds
constexpr int SF_TXTHRESH_INIT = 10;
constexpr int SF_TXTHRESH_MAX = 255;

sf_softc* sf_of(ifnet* ifp) { return static_cast<sf_softc*>(ifp->if_softc); }

void cdsync(sf_softc* sc, uint32_t off, uint32_t len, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, off, len, ops);
}

void sf_init_rxdesc(sf_softc* sc, int i) {
    sc->sc_control_data->scd_rxbufdescs[i] = sc->sc_rxsoft[i].ds_dmamap->dm_segs[0].ds_addr | RD_V;
    cdsync(sc, SF_CDRXDOFF(i), 4, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

void sf_release_dma(sf_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    nic_slot_maps_destroy(t, sc->sc_rxsoft, &sf_descsoft::ds_dmamap);
    nic_slot_maps_destroy(t, sc->sc_txsoft, &sf_descsoft::ds_dmamap);
    void* kva = sc->sc_control_data;
    nic_control_data_free(t, sizeof(sf_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva, &sc->sc_cddmamap);
    sc->sc_control_data = nullptr;
}

int sf_alloc_dma(sf_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(sf_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva,
                                       &sc->sc_cddmamap);
    if (error != 0) return error;
    sc->sc_control_data = static_cast<sf_control_data*>(kva);
    if ((error = nic_slot_maps_create(t, name, "tx", sc->sc_txsoft, &sf_descsoft::ds_dmamap, MCLBYTES, SF_NTXFRAGS,
                                      MCLBYTES)) != 0 ||
        (error = nic_slot_maps_create(t, name, "rx", sc->sc_rxsoft, &sf_descsoft::ds_dmamap, MCLBYTES, 1,
                                      MCLBYTES)) != 0) {
        sf_release_dma(sc);
        return error;
    }
    return 0;
}

void sf_write_threshold(sf_softc* sc) {
    sf_funcreg_write(sc, SF_TransmitFrameCSR, sc->sc_TransmitFrameCSR | uint32_t(sc->sc_txthresh));
    sf_funcreg_write(sc, SF_TxDescQueueCtrl, sc->sc_TxDescQueueCtrl | uint32_t(sc->sc_txthresh) << 24);
}

}  // namespace

// ---- Registers.

uint32_t sf_reg_read(sf_softc* sc, uint32_t reg) {
    if (sc->sc_iomapped) {
        bus_space_write_4(sc->sc_st, sc->sc_sh, SF_IndirectIoAccess, reg);
        return bus_space_read_4(sc->sc_st, sc->sc_sh, SF_IndirectIoDataPort);
    }
    return bus_space_read_4(sc->sc_st, sc->sc_sh, reg);
}

void sf_reg_write(sf_softc* sc, uint32_t reg, uint32_t val) {
    if (sc->sc_iomapped) {
        bus_space_write_4(sc->sc_st, sc->sc_sh, SF_IndirectIoAccess, reg);
        bus_space_write_4(sc->sc_st, sc->sc_sh, SF_IndirectIoDataPort, val);
        return;
    }
    bus_space_write_4(sc->sc_st, sc->sc_sh, reg, val);
}

// ---- Attach. Autoconfiguration.

uint8_t sf_read_eeprom(sf_softc* sc, int offset) {
    uint32_t w = sf_reg_read(sc, SF_STATION_STORE + (uint32_t(offset) & ~3u));
    return static_cast<uint8_t>(w >> (8 * (offset & 3)));
}

void sf_macreset(sf_softc* sc) {
    sf_reg_write(sc, SF_MacConfig1, sc->sc_MacConfig1 | MC1_SoftRst);
    delay(1000);
    sf_reg_write(sc, SF_MacConfig1, sc->sc_MacConfig1);
}

void sf_reset(sf_softc* sc) {
    sf_funcreg_write(sc, SF_GeneralEthernetCtrl, 0);
    sf_macreset(sc);
    sf_funcreg_write(sc, SF_PciDeviceConfig, PDC_SoftReset);
    int i;
    for (i = 0; i < SF_RESET_POLLS; ++i) {
        delay(10);
        if ((sf_funcreg_read(sc, SF_PciDeviceConfig) & PDC_SoftReset) == 0) break;
    }
    if (i == SF_RESET_POLLS) {
        printf("%s: reset failed to complete\n", sc->sc_dev.dev_name);
        sf_funcreg_write(sc, SF_PciDeviceConfig, 0);
    }
    delay(1000);
}

void sf_attach(sf_softc* sc) {
    ifnet* ifp = sf_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    sc->sc_attached = false;
    callout_init(&sc->sc_mii_callout);
    if (sc->sc_iomapped) {
        sc->sc_sh_func = sc->sc_sh;
    } else if (int error = i386_memio_subregion(sc->sc_st, sc->sc_sh, SF_GENREG_OFFSET, SF_FUNCREG_SIZE,
                                                &sc->sc_sh_func);
               error != 0) {
        printf("%s: unable to sub-region functional registers, error = %d\n", name, error);
        return;
    }
    sc->sc_txthresh = SF_TXTHRESH_INIT;
    if (sf_alloc_dma(sc) != 0) return;

    sf_reset(sc);
    uint8_t enaddr[ETHER_ADDR_LEN];
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) enaddr[i] = sf_read_eeprom(sc, (15 + ETHER_ADDR_LEN - 1) - i);
    printf("%s: Ethernet address %s\n", name, ether_sprintf(enaddr));
    if (sf_funcreg_read(sc, SF_PciDeviceConfig) & PDC_System64) printf("%s: 64-bit PCI slot detected\n", name);

    sc->sc_mii.mii_ifp = ifp;
    sc->sc_mii.mii_readreg = sf_mii_readreg;
    sc->sc_mii.mii_writereg = sf_mii_writereg;
    sc->sc_mii.mii_statchg = sf_mii_statchg;
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, sf_mediachange, sf_mediastatus);
    mii_attach(&sc->sc_dev, &sc->sc_mii, static_cast<int>(0xffffffff), -1, -1, 0);
    if (sc->sc_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = sf_ioctl;
    ifp->if_start = sf_start;
    ifp->if_watchdog = sf_watchdog;
    ifp->if_init = sf_init;
    ifp->if_stop = sf_stop;
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);
    sc->sc_sdhook = shutdownhook_establish(sf_shutdown, sc);
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
    sc->sc_attached = true;
}

void sf_shutdown(void* arg) {
    auto* sc = static_cast<sf_softc*>(arg);
    spl_guard s(IPL_NET);
    sf_stop(sf_ifp(sc), 1);
}

// ---- MII.

int sf_mii_readreg(device* self, int phy, int reg) {
    auto* sc = reinterpret_cast<sf_softc*>(self);
    for (int i = 0; i < SF_MII_POLLS; ++i) {
        uint32_t v = sf_reg_read(sc, SF_MII_PHY_REG(phy, reg));
        if (v & MiiDataValid) return (v & 0xffff) == 0xffff ? 0 : static_cast<int>(v & 0xffff);
        delay(1);
    }
    return 0;
}

void sf_mii_writereg(device* self, int phy, int reg, int val) {
    auto* sc = reinterpret_cast<sf_softc*>(self);
    sf_reg_write(sc, SF_MII_PHY_REG(phy, reg), static_cast<uint32_t>(val) & 0xffff);
    for (int i = 0; i < SF_MII_POLLS; ++i) {
        if ((sf_reg_read(sc, SF_MII_PHY_REG(phy, reg)) & MiiBusy) == 0) return;
        delay(1);
    }
    printf("%s: MII write timed out\n", sc->sc_dev.dev_name);
}

void sf_mii_statchg(device* self) {
    auto* sc = reinterpret_cast<sf_softc*>(self);
    uint32_t ipg;
    if (sc->sc_mii.mii_media_active & IFM_FDX) {
        sc->sc_MacConfig1 |= MC1_FullDuplex;
        ipg = BkToBk_FDX;
    } else {
        sc->sc_MacConfig1 &= ~MC1_FullDuplex;
        ipg = BkToBk_HDX;
    }
    sf_reg_write(sc, SF_MacConfig1, sc->sc_MacConfig1);
    sf_macreset(sc);
    sf_reg_write(sc, SF_BkToBkIPG, ipg);
}

int sf_mediachange(ifnet* ifp) {
    if (if_flags_of(ifp) & IFF_UP) (void)mii_media_change(&sf_of(ifp)->sc_mii);
    return 0;
}

void sf_mediastatus(ifnet* ifp, ifmediareq* req) {
    sf_softc* sc = sf_of(ifp);
    mii_media_report(&sc->sc_mii, req);
}

void sf_tick(void* arg) {
    auto* sc = static_cast<sf_softc*>(arg);
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->sc_mii);
    sf_stats_update(sc);
    callout_reset(&sc->sc_mii_callout, hz, sf_tick, sc);
}

// ---- Statistics: the counters are read and cleared one by one.

void sf_stats_update(sf_softc* sc) {
    ifnet* ifp = sf_ifp(sc);
    uint32_t st[SF_NSTATS];
    for (int i = 0; i < SF_NSTATS; ++i) {
        st[i] = sf_reg_read(sc, SF_STATS_BASE + 4u * i);
        sf_reg_write(sc, SF_STATS_BASE + 4u * i, 0);
    }
    ifp->if_data.ifi_opackets += st[0];
    ifp->if_data.ifi_collisions += st[1] + st[2];
    ifp->if_data.ifi_oerrors += st[9] + st[10] + st[13];
    ifp->if_data.ifi_ipackets += st[14];
    ifp->if_data.ifi_ierrors += st[15] + st[16] + st[21] + st[22] + st[23] + st[31];
}

// ---- The filter. IPL_NET.

void sf_set_filter_perfect(sf_softc* sc, int slot, const uint8_t* enaddr) {
    uint32_t reg = SF_PERFECT_BASE + uint32_t(slot) * 0x10;
    sf_reg_write(sc, reg + 0, uint32_t(enaddr[4]) << 8 | enaddr[5]);
    sf_reg_write(sc, reg + 4, uint32_t(enaddr[2]) << 8 | enaddr[3]);
    sf_reg_write(sc, reg + 8, uint32_t(enaddr[0]) << 8 | enaddr[1]);
}

void sf_set_filter_hash(sf_softc* sc, const uint8_t* enaddr) {
    uint32_t crc = ether_crc32_be(enaddr, ETHER_ADDR_LEN);
    uint32_t reg = SF_HASH_BASE + (crc >> 27) * 0x10;
    sf_reg_write(sc, reg, sf_reg_read(sc, reg) | 1u << ((crc >> 23) & 0xf));
}

// Pass-all-multicast and the interface's all-multicast flag are set only while promiscuity
// or a range needs them, and cleared otherwise.
void sf_set_filter(sf_softc* sc) {
    ifnet* ifp = sf_ifp(sc);
    for (int i = 0; i < 64; ++i) sf_reg_write(sc, SF_PERFECT_BASE + 4u * i, 0);
    for (int i = 0; i < 128; ++i) sf_reg_write(sc, SF_HASH_BASE + 4u * i, 0);
    uint32_t& ctl = sc->sc_RxAddressFilteringCtl;
    ctl &= ~RAFC_MODES;
    if (if_flags_of(ifp) & IFF_BROADCAST) ctl |= RAFC_PassBroadcast;
    else ctl &= ~RAFC_PassBroadcast;
    if (if_flags_of(ifp) & IFF_PROMISC) {
        ctl |= RAFC_PromiscuousMode | RAFC_PassMulticast;
        if_flags_set(ifp, IFF_ALLMULTI);
        sf_funcreg_write(sc, SF_RxAddressFilteringCtl, ctl);
        return;
    }
    ctl &= ~(RAFC_PromiscuousMode | RAFC_PassMulticast);
    if_flags_clear(ifp, IFF_ALLMULTI);
    ctl |= RAFC_PerfectFilter;
    sf_set_filter_perfect(sc, 0, reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl)));
    ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first;
    if (enm != nullptr) {
        for (; enm != nullptr; enm = enm->enm_list.next) {
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                ctl |= RAFC_PassMulticast;
                if_flags_set(ifp, IFF_ALLMULTI);
                sf_funcreg_write(sc, SF_RxAddressFilteringCtl, ctl);
                return;
            }
            sf_set_filter_hash(sc, enm->enm_addrlo);
        }
        ctl |= RAFC_HashFilter;
    }
    sf_funcreg_write(sc, SF_RxAddressFilteringCtl, ctl);
}

// ---- Init and stop. IPL_NET.

int sf_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    sf_softc* sc = sf_of(ifp);
    const char* name = sc->sc_dev.dev_name;
    sf_control_data* cd = sc->sc_control_data;
    sf_stop(ifp, 0);
    sf_reset(sc);

    for (int i = 0; i < SF_NSTATS; ++i) sf_reg_write(sc, SF_STATS_BASE + 4u * i, 0);

    memset(cd->scd_txdescs, 0, sizeof cd->scd_txdescs);
    cdsync(sc, SF_CDTXDOFF(0), sizeof cd->scd_txdescs, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sf_funcreg_write(sc, SF_LoPrTxDescQueueBaseAddr, 0);
    sf_funcreg_write(sc, SF_TxDescQueueHighAddr, SF_CDADDR(sc, SF_CDTXDOFF(0)));
    sf_funcreg_write(sc, SF_HiPrTxDescQueueBaseAddr, 0);
    sc->sc_txprod = 0;
    sc->sc_txpending = 0;

    for (uint32_t& e : cd->scd_txcomp) e = TCD_DMA_ID;
    cdsync(sc, SF_CDTXCOFF(0), sizeof cd->scd_txcomp, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sf_funcreg_write(sc, SF_CompletionQueueHighAddr, 0);
    sf_funcreg_write(sc, SF_TxCompletionQueueCtrl, SF_CDADDR(sc, SF_CDTXCOFF(0)));

    for (int i = 0; i < SF_NRXDESC; ++i) {
        if (sc->sc_rxsoft[i].ds_mbuf != nullptr) {
            sf_init_rxdesc(sc, i);
            continue;
        }
        if (int error = sf_add_rxbuf(sc, i); error != 0) {
            printf("%s: unable to allocate or map rx buffer %d, error = %d\n", name, i, error);
            sf_rxdrain(sc);
            if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
            ifp->if_timer = 0;
            printf("%s: interface not running\n", name);
            return error;
        }
    }
    sf_funcreg_write(sc, SF_RxDescQueueHighAddress, 0);
    sf_funcreg_write(sc, SF_RxDescQueue1LowAddress, SF_CDADDR(sc, SF_CDRXDOFF(0)));
    sf_funcreg_write(sc, SF_RxDescQueue2LowAddress, 0);

    for (sf_rcd_full& e : cd->scd_rxcomp) e = {RCD_W0_ID, 0, 0, 0};
    cdsync(sc, SF_CDRXCOFF(0), sizeof cd->scd_rxcomp, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sf_funcreg_write(sc, SF_RxCompletionQueue1Ctrl, SF_CDADDR(sc, SF_CDRXCOFF(0)) | RCQ1C_TYPE);
    sf_funcreg_write(sc, SF_RxCompletionQueue2Ctrl, 0);

    sc->sc_TransmitFrameCSR = 0;
    sc->sc_TxDescQueueCtrl = TDQC_DEFAULT;
    sf_write_threshold(sc);

    sf_funcreg_write(sc, SF_RxDescQueue1Ctrl, RDQ1C_BUFLEN);
    sf_funcreg_write(sc, SF_RxDescQueue2Ctrl, 0);
    sf_funcreg_write(sc, SF_TxDescQueueProducerIndex, 0);
    sf_funcreg_write(sc, SF_RxDescQueue1Ptrs, SF_NRXDESC - 1);
    sf_funcreg_write(sc, SF_RxDescQueue2Ptrs, 0);
    sf_funcreg_write(sc, SF_CompletionQueueConsumerIndex, 0);
    sf_funcreg_write(sc, SF_RxHiPrCompletionPtrs, 0);
    sf_funcreg_write(sc, SF_RxDmaCtrl, RXDMA_DEFAULT);

    sc->sc_RxAddressFilteringCtl = 0;
    sf_set_filter(sc);
    sc->sc_MacConfig1 = MC1_DEFAULT;
    (void)mii_media_change(&sc->sc_mii);

    sc->sc_InterruptEn = SF_INTR_ENABLE;
    sf_funcreg_write(sc, SF_InterruptEn, sc->sc_InterruptEn);
    sf_funcreg_write(sc, SF_PciDeviceConfig, PDC_RUN);
    sf_funcreg_write(sc, SF_GeneralEthernetCtrl, GEC_RUN);

    callout_reset(&sc->sc_mii_callout, hz, sf_tick, sc);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    return 0;
}

void sf_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    sf_softc* sc = sf_of(ifp);
    callout_stop(&sc->sc_mii_callout);
    mii_stop_all(&sc->sc_mii);
    sf_funcreg_write(sc, SF_InterruptEn, 0);
    sf_funcreg_write(sc, SF_GeneralEthernetCtrl, 0);
    nic_slots_drain(sc->sc_dmat, sc->sc_txsoft, &sf_descsoft::ds_mbuf, &sf_descsoft::ds_dmamap);
    sc->sc_txpending = 0;
    if (disable) sf_rxdrain(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

// Process context; runs at IPL_NET.
int sf_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    sf_softc* sc = sf_of(ifp);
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
            sf_set_filter(sc);
            error = 0;
        }
        break;
    }
    sf_start(ifp);
    return error;
}

// ---- Transmit. IPL_NET.

void sf_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    sf_softc* sc = sf_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    sf_control_data* cd = sc->sc_control_data;
    const int opending = sc->sc_txpending;
    int prod = sc->sc_txprod;
    int last = -1;

    while (sc->sc_txpending < SF_MAX_TXPENDING) {
        mbuf* m0 = ifp->if_snd.ifq_head;
        if (m0 == nullptr) break;
        sf_descsoft* ds = &sc->sc_txsoft[prod];
        if (ds->ds_mbuf != nullptr) break;   // not completed yet, whatever the count says
        if (m0->m_pkthdr.len > MCLBYTES) {
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        bus_dmamap_t map = ds->ds_dmamap;
        mbuf* copy = nullptr;
        if (t->dmamap_load_mbuf(t, map, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) != 0 &&
            (copy = nic_tx_copy(t, map, sc->sc_dev.dev_name, m0, false)) == nullptr)
            break;
        (void)IF_DEQUEUE(&ifp->if_snd);
        if (copy != nullptr) {
            m_freem(m0);
            m0 = copy;
        }
        sf_txdesc0* td = &cd->scd_txdescs[prod];
        td->td_word0 = (prod == SF_NTXDESC - 1 ? TD_W0_ID | TD_W0_END : TD_W0_ID) | uint32_t(m0->m_pkthdr.len);
        td->td_word1 = static_cast<uint32_t>(map->dm_nsegs);
        for (int seg = 0; seg < map->dm_nsegs; ++seg) {
            td->td_frags[seg].fr_addr = map->dm_segs[seg].ds_addr;
            td->td_frags[seg].fr_len = map->dm_segs[seg].ds_len;
        }
        cdsync(sc, SF_CDTXDOFF(prod), sizeof(sf_txdesc0), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
        ds->ds_mbuf = m0;
        ++sc->sc_txpending;
        last = prod;
        prod = (prod + 1) & (SF_NTXDESC - 1);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }
    if (sc->sc_txpending == SF_MAX_TXPENDING) if_flags_set(ifp, IFF_OACTIVE);
    if (sc->sc_txpending == opending) return;

    cd->scd_txdescs[last].td_word0 |= TD_W0_INTR;
    cdsync(sc, SF_CDTXDOFF(last), sizeof(sf_txdesc0), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->sc_txprod = prod;
    sf_funcreg_write(sc, SF_TxDescQueueProducerIndex, uint32_t(prod) << 20);
    ifp->if_timer = SF_TX_TIMEOUT;
}

void sf_txintr(sf_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = sf_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    for (int pass = 0; pass < SF_RING_PASSES; ++pass) {
        uint32_t cqci = sf_funcreg_read(sc, SF_CompletionQueueConsumerIndex);
        uint32_t cons = cq_tx(cqci) & (SF_NTCD - 1);
        uint32_t prod = cq_tx(sf_funcreg_read(sc, SF_CompletionQueueProducerIndex));
        // A producer beyond the ring is not the chip's place in it.
        if (cons == prod || prod >= uint32_t(SF_NTCD)) break;
        if_flags_clear(ifp, IFF_OACTIVE);
        for (; cons != prod; cons = (cons + 1) & (SF_NTCD - 1)) {
            cdsync(sc, SF_CDTXCOFF(int(cons)), 4, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
            uint32_t idx = tcd_index(sc->sc_control_data->scd_txcomp[cons]);
            sf_descsoft* ds = &sc->sc_txsoft[idx];
            // A completion for a slot with no packet: nothing of ours to finish.
            if (ds->ds_mbuf == nullptr) continue;
            cdsync(sc, SF_CDTXDOFF(int(idx)), sizeof(sf_txdesc0), BUS_DMASYNC_POSTWRITE);
            nic_tx_done(t, ds->ds_dmamap, &ds->ds_mbuf);
            --sc->sc_txpending;
        }
        if (sc->sc_txpending == 0) ifp->if_timer = 0;
        sf_funcreg_write(sc, SF_CompletionQueueConsumerIndex, (cqci & ~(0x7ffu << 16)) | cons << 16);
    }
}

void sf_rxintr(sf_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = sf_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    for (int pass = 0; pass < SF_RING_PASSES; ++pass) {
        uint32_t cqci = sf_funcreg_read(sc, SF_CompletionQueueConsumerIndex);
        uint32_t cons = cq_rx(cqci) & (SF_NRCD - 1);
        uint32_t prod = cq_rx(sf_funcreg_read(sc, SF_CompletionQueueProducerIndex));
        uint32_t bufprod = sf_funcreg_read(sc, SF_RxDescQueue1Ptrs) & 0xff;
        if (cons == prod || prod >= uint32_t(SF_NRCD)) break;
        for (; cons != prod; cons = (cons + 1) & (SF_NRCD - 1)) {
            cdsync(sc, SF_CDRXCOFF(int(cons)), sizeof(sf_rcd_full), BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
            uint32_t word0 = sc->sc_control_data->scd_rxcomp[cons].rcd_word0;
            bufprod = (bufprod + 1) & (SF_NRXDESC - 1);
            uint32_t idx = rcd_index(word0);
            // An index beyond the ring names no buffer of ours.
            if (idx >= uint32_t(SF_NRXDESC)) {
                ++ifp->if_data.ifi_ierrors;
                continue;
            }
            uint32_t len = rcd_len(word0);
            if ((word0 & RCD_W0_OK) == 0 || len < ETHER_HDR_LEN || len > uint32_t(SF_RXBUF_LEN)) {
                ++ifp->if_data.ifi_ierrors;
                sf_init_rxdesc(sc, int(idx));
                continue;
            }
            sf_descsoft* ds = &sc->sc_rxsoft[idx];
            bus_dmamap_sync(t, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
            mbuf* m = ds->ds_mbuf;
            if (sf_add_rxbuf(sc, int(idx)) != 0) {
                ++ifp->if_data.ifi_ierrors;
                sf_init_rxdesc(sc, int(idx));
                continue;
            }
            m->m_pkthdr.rcvif = ifp;
            m->m_pkthdr.len = m->m_len = static_cast<int>(len);
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
            ++ifp->if_data.ifi_ipackets;
            ifp->if_input(ifp, m);
        }
        sf_funcreg_write(sc, SF_CompletionQueueConsumerIndex, (cqci & ~0x7ffu) | cons);
        sf_funcreg_write(sc, SF_RxDescQueue1Ptrs, bufprod);
    }
}

void sf_watchdog(ifnet* ifp) {
    sf_softc* sc = sf_of(ifp);
    printf("%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    (void)sf_init(ifp);
    sf_start(ifp);
}

// ---- Receive buffers. IPL_NET.

// A fresh cluster for receive slot `idx`, handed to the chip: 0, or 55 with the old one kept.
int sf_add_rxbuf(sf_softc* sc, int idx) {
    sf_descsoft* ds = &sc->sc_rxsoft[idx];
    if (int error = nic_rx_replace(sc->sc_dmat, ds->ds_dmamap, &ds->ds_mbuf, sc->sc_dev.dev_name, idx, "sf_add_rxbuf");
        error != 0)
        return error;
    sf_init_rxdesc(sc, idx);
    return 0;
}

void sf_rxdrain(sf_softc* sc) {
    nic_slots_drain(sc->sc_dmat, sc->sc_rxsoft, &sf_descsoft::ds_mbuf, &sf_descsoft::ds_dmamap);
}

// ---- The interrupt. IPL_NET: 1 when one was pending.

int sf_intr(void* arg) {
    auto* sc = static_cast<sf_softc*>(arg);
    ifnet* ifp = sf_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    int handled = 0;
    bool wantinit = false;
    // A chip whose status never clears is served a bounded number of passes.
    for (int round = 0; round < SF_INTR_ROUNDS; ++round) {
        uint32_t isr = sf_funcreg_read(sc, SF_InterruptStatus);
        if ((isr & IS_PCIPadInt) == 0) break;
        handled = 1;
        if (isr & IS_RxQ1DoneInt) sf_rxintr(sc);
        if (isr & (IS_TxDmaDoneInt | IS_TxFrameCompleteInt)) sf_txintr(sc);
        if (isr & IS_AbnormalInterrupt) {
            if (isr & IS_StatisticWrapInt) sf_stats_update(sc);
            if (isr & IS_DmaErrInt) {
                printf("%s: WARNING: DMA error\n", name);
                wantinit = true;
            }
            if (isr & IS_TxDataLowInt) {
                if (sc->sc_txthresh < SF_TXTHRESH_MAX) ++sc->sc_txthresh;
                printf("%s: transmit FIFO underrun, new threshold: %d bytes\n", name, sc->sc_txthresh * 16);
                sf_write_threshold(sc);
            }
        }
    }
    if (handled) {
        if (wantinit) (void)sf_init(ifp);
        sf_start(ifp);
    }
    return handled;
}
