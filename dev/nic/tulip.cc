// The tlp core's set-up side: the chip table and the per-chip values, attach, reset, init,
// stop, enable and disable, the power and shutdown hooks, activate, detach and the ioctl.
// See tulipvar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps in reverse order.
// - tlp_init, tlp_stop and tlp_ioctl run at IPL_NET (the hooks raise to it).
// - The chip's reset is a bounded poll; a reset that never ends is reported and the caller
//   carries on.
#include "dev/nic/tulipvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "dev/nic/nic_dma.h"
#include "net/if.h"
#include "sys/errno.h"

const char* const tlp_chip_names[TULIP_NCHIPS] = {
    nullptr,
    "DE-425",
    "DECchip 21040",
    "DECchip 21041",
    "DECchip 21140",
    "DECchip 21140A",
    "DECchip 21142",
    "DECchip 21143",
    "Lite-On 82C168",
    "Lite-On 82C169",
    "Lite-On 82C115",
    "Macronix MX98713",
    "Macronix MX98713A",
    "Macronix MX98715",
    "Macronix MX98715A",
    "Macronix MX98715AEC-x",
    "Macronix MX98725",
    "Winbond 89C840F",
    "Davicom DM9102",
    "Davicom DM9102A",
    "ADMtek AL981",
    "ADMtek AN983",
    "ADMtek AN985",
    "ASIX AX88140",
    "ASIX AX88141",
    "Xircom X3201-3",
};

constinit const tlp_txthresh_tab tlp_10_txthresh_tab[] = {
    {0x0000, "72 bytes"}, {0x4000, "96 bytes"}, {0x8000, "128 bytes"}, {0xc000, "160 bytes"}, {0, nullptr},
};
constinit const tlp_txthresh_tab tlp_10_100_txthresh_tab[] = {
    {0x0000, "72/128 bytes"}, {0x4000, "96/256 bytes"}, {0x8000, "128/512 bytes"},
    {0xc000, "160/1024 bytes"}, {OPMODE_SF, "store and forward mode"}, {0, nullptr},
};
constinit const tlp_txthresh_tab tlp_dm9102_txthresh_tab[] = {
    {0x0000, "72/128 bytes"}, {0x4000, "96/256 bytes"}, {0x8000, "128/512 bytes"},
    {OPMODE_SF, "store and forward mode"}, {0, nullptr},
};

namespace {

constexpr int RESET_POLLS = 1000;          // 10 us apart
constexpr uint32_t TULIP_INTEN = 0x1a3ef;
constexpr uint32_t TULIP_INTEN_WINB = 0x1a1e7;   // no jabber or receive watchdog
constexpr uint32_t TULIP_RXINT = STATUS_RI | STATUS_RU | STATUS_RWT;
constexpr uint32_t TULIP_TXINT = STATUS_TI | STATUS_TJT | STATUS_UNF;
static_assert(TULIP_RXINT == 0x2c0 && TULIP_TXINT == 0x29);

// The DMA maps and control data made so far, released in reverse order.
void tlp_release_dma(tlp_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    nic_slot_maps_destroy(t, sc->sc_rxsoft, &tlp_rxslot::rxs_dmamap);
    nic_slot_maps_destroy(t, sc->sc_txsoft, &tlp_txjob::txs_dmamap);
    void* kva = sc->sc_control_data;
    nic_control_data_free(t, sizeof(tlp_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva, &sc->sc_cddmamap);
    sc->sc_control_data = nullptr;
}

int tlp_alloc_dma(tlp_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(tlp_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva,
                                       &sc->sc_cddmamap);
    if (error != 0) return error;
    sc->sc_control_data = static_cast<tlp_control_data*>(kva);
    for (int i = 0; i < TULIP_TXQUEUELEN; ++i) {
        if ((error = t->dmamap_create(t, MCLBYTES, sc->sc_ntxsegs, MCLBYTES, 0, 0, &sc->sc_txsoft[i].txs_dmamap)) != 0) {
            sc->sc_txsoft[i].txs_dmamap = nullptr;
            printf("%s: unable to create tx DMA map %d, error = %d\n", name, i, error);
            tlp_release_dma(sc);
            return error;
        }
    }
    for (int i = 0; i < TULIP_NRXDESC; ++i) {
        if ((error = t->dmamap_create(t, MCLBYTES, 1, MCLBYTES, 0, 0, &sc->sc_rxsoft[i].rxs_dmamap)) != 0) {
            sc->sc_rxsoft[i].rxs_dmamap = nullptr;
            printf("%s: unable to create rx DMA map %d, error = %d\n", name, i, error);
            tlp_release_dma(sc);
            return error;
        }
        sc->sc_rxsoft[i].rxs_mbuf = nullptr;
    }
    return 0;
}

// The values that follow from the chip type alone.
void tlp_chip_values(tlp_softc* sc) {
    uint32_t c = sc->sc_chip;
    sc->sc_txth = c <= TULIP_CHIP_21041 ? tlp_10_txthresh_tab
                  : tlp_is_davicom(c)   ? tlp_dm9102_txthresh_tab
                                        : tlp_10_100_txthresh_tab;
    sc->sc_filter_setup = c == TULIP_CHIP_WB89C840F ? tlp_winb_filter_setup
                          : tlp_is_admtek(c)        ? tlp_al981_filter_setup
                                                    : tlp_filter_setup;
    sc->sc_statchg = c == TULIP_CHIP_WB89C840F ? tlp_winb_mii_statchg
                     : tlp_is_davicom(c)       ? tlp_dm9102_mii_statchg
                                               : tlp_mii_statchg;
    if ((c >= TULIP_CHIP_21140 && c <= TULIP_CHIP_21143) || (c >= TULIP_CHIP_82C115 && c <= TULIP_CHIP_MX98725))
        sc->sc_preinit = tlp_2114x_preinit;
    else if (tlp_is_pnic(c))
        sc->sc_preinit = tlp_pnic_preinit;
    else if (tlp_is_davicom(c))
        sc->sc_preinit = tlp_dm9102_preinit;
    else
        sc->sc_preinit = nullptr;
    bool chained = c == TULIP_CHIP_WB89C840F || tlp_is_davicom(c);
    sc->sc_tdctl_ch = chained ? uint32_t(TDCTL_CH) : 0;
    sc->sc_tdctl_er = chained ? 0 : uint32_t(TDCTL_ER);
    sc->sc_ntxsegs = (tlp_is_davicom(c) || c == TULIP_CHIP_X3201_3) ? 1 : TULIP_NTXSEGS;
    // The front end may already have chosen a first threshold; these chips start in
    // store-and-forward mode whatever it chose.
    if (tlp_is_pnic(c)) sc->sc_txthresh = 4;
    if (tlp_is_davicom(c)) sc->sc_txthresh = 3;
    if (c == TULIP_CHIP_WB89C840F) sc->sc_flags |= TULIPF_IC_FS;
    sc->sc_setup_fsls = c == TULIP_CHIP_X3201_3 ? TDCTL_Tx_FS | TDCTL_Tx_LS : 0;
}

}  // namespace

void tlp_attach(tlp_softc* sc, const uint8_t* enaddr) {
    ifnet* ifp = tlp_ifp(sc);
    const char* name = sc->sc_dev.dev_name;

    callout_init(&sc->sc_nway_callout);
    callout_init(&sc->sc_tick_callout);
    tlp_chip_values(sc);
    sc->sc_bitbang_ops = &tlp_sio_mii_bitbang_ops;
    sc->sc_txfreeq.init();
    sc->sc_txdirtyq.init();
    sc->sc_tlp_minst = -1;

    if (tlp_alloc_dma(sc) != 0) return;

    sc->sc_flags |= TULIPF_ATTACHED;
    tlp_reset(sc);

    printf("%s: %s%sEthernet address %s\n", name, sc->sc_name, sc->sc_name[0] != '\0' ? ", " : "",
           ether_sprintf(enaddr));

    sc->sc_mediasw->tmsw_init(sc);

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = tlp_ioctl;
    ifp->if_start = tlp_start;
    ifp->if_watchdog = tlp_watchdog;
    ifp->if_init = tlp_init;
    ifp->if_stop = tlp_stop;
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);

    sc->sc_sdhook = shutdownhook_establish(tlp_shutdown, sc);
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
    sc->sc_powerhook = powerhook_establish(tlp_power, sc);
    if (sc->sc_powerhook == nullptr) printf("%s: WARNING: unable to establish power hook\n", name);
}

// Any level at or below IPL_NET; autoconfiguration too.
void tlp_reset(tlp_softc* sc) {
    TULIP_WRITE(sc, TLP_CSR_BUSMODE, BUSMODE_SWR);
    // The Xircom part does not clear the bit itself.
    if (sc->sc_chip == TULIP_CHIP_X3201_3) {
        delay(10);
        TULIP_WRITE(sc, TLP_CSR_BUSMODE, 0);
    }
    int i;
    for (i = 0; i < RESET_POLLS; ++i) {
        delay(10);
        if ((TULIP_READ(sc, TLP_CSR_BUSMODE) & BUSMODE_SWR) == 0) break;
    }
    if (TULIP_READ(sc, TLP_CSR_BUSMODE) & BUSMODE_SWR) printf("%s: reset failed to complete\n", sc->sc_dev.dev_name);
    delay(1000);
    if (sc->sc_reset != nullptr) sc->sc_reset(sc);
}

// ---- Pre-initialisation hooks: bits of the operation mode that depend on the port.

void tlp_2114x_preinit(tlp_softc* sc) {
    const tlp_media_entry* tm = tlp_cur_media(sc);
    sc->sc_opmode |= OPMODE_MBO | (tm != nullptr ? tm->tm_opmode : 0);
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}

void tlp_2114x_mii_preinit(tlp_softc* sc) {
    sc->sc_opmode |= OPMODE_MBO | OPMODE_PS;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}

void tlp_pnic_preinit(tlp_softc* sc) {
    // The chip reaches an MII PHY through the port-select bit; its own NWay block through
    // the bit below it.
    sc->sc_opmode |= (sc->sc_flags & TULIPF_HAS_MII) ? uint32_t(OPMODE_PS) : 0x20000u;
}

void tlp_dm9102_preinit(tlp_softc* sc) {
    sc->sc_opmode |= sc->sc_chip == TULIP_CHIP_DM9102 ? OPMODE_MBO | OPMODE_PS | OPMODE_HBD : OPMODE_MBO | OPMODE_HBD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}

// IPL_NET.
int tlp_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    tlp_softc* sc = tlp_of(ifp);
    const char* name = sc->sc_dev.dev_name;
    uint32_t c = sc->sc_chip;
    int error = tlp_enable(sc);
    if (error != 0) goto out;

    tlp_stop(ifp, 0);
    sc->sc_opmode = 0;
    if (sc->sc_preinit != nullptr) sc->sc_preinit(sc);
    tlp_reset(sc);

    sc->sc_busmode = BUSMODE_BAR;
    if ((c >= TULIP_CHIP_21140 && c <= TULIP_CHIP_21143) || c == TULIP_CHIP_82C115 || c == TULIP_CHIP_MX98725) {
        if (sc->sc_flags & TULIPF_MRL) sc->sc_busmode |= BUSMODE_RLE;
        if (sc->sc_flags & TULIPF_MRM) sc->sc_busmode |= BUSMODE_RME;
    }
    if (tlp_is_pnic(c)) {
        sc->sc_busmode |= BUSMODE_PNIC_MBO;
        if (sc->sc_maxburst == 0) sc->sc_maxburst = 16;
    }
    switch (sc->sc_cacheline) {
    case 16: sc->sc_busmode |= BUSMODE_CAL_16LW; break;
    case 32: sc->sc_busmode |= BUSMODE_CAL_32LW; break;
    default: sc->sc_busmode |= BUSMODE_CAL_8LW; break;
    }
    switch (sc->sc_maxburst) {
    case 1: sc->sc_busmode |= BUSMODE_PBL_1; break;
    case 2: sc->sc_busmode |= BUSMODE_PBL_2; break;
    case 4: sc->sc_busmode |= BUSMODE_PBL_4; break;
    case 8: sc->sc_busmode |= BUSMODE_PBL_8; break;
    case 16: sc->sc_busmode |= BUSMODE_PBL_16; break;
    case 32: sc->sc_busmode |= BUSMODE_PBL_32; break;
    default: break;
    }
    if (sc->sc_flags & TULIPF_BLE) sc->sc_busmode |= BUSMODE_BLE;
    if (sc->sc_flags & TULIPF_DBO) sc->sc_busmode |= BUSMODE_DBO;
    if (tlp_is_davicom(c)) sc->sc_busmode = 0;
    TULIP_WRITE(sc, TLP_CSR_BUSMODE, sc->sc_busmode);

    // Written to the chip later, by the media switch.
    sc->sc_opmode |= OPMODE_ST | OPMODE_SR | sc->sc_txth[sc->sc_txthresh].txth_opmode;

    if (c == TULIP_CHIP_MX98713) TULIP_WRITE(sc, TLP_CSR_PMAC_MAGIC, PMAC_MAGIC_98713);
    else if (c >= TULIP_CHIP_MX98713A && c <= TULIP_CHIP_MX98725) TULIP_WRITE(sc, TLP_CSR_PMAC_MAGIC, PMAC_MAGIC_98715);

    // The transmit ring: nothing owned, every descriptor pointing at the next.
    memset(sc->sc_control_data->tcd_txdescs, 0, sizeof sc->sc_control_data->tcd_txdescs);
    for (int i = 0; i < TULIP_NTXDESC; ++i) {
        tlp_desc* d = &sc->sc_control_data->tcd_txdescs[i];
        d->td_ctl = sc->sc_tdctl_ch;
        d->td_bufaddr2 = TULIP_CDTXADDR(sc, TULIP_NEXTTX(i));
    }
    sc->sc_control_data->tcd_txdescs[TULIP_NTXDESC - 1].td_ctl |= sc->sc_tdctl_er;
    TULIP_CDTXSYNC(sc, 0, TULIP_NTXDESC, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->sc_txfree = TULIP_NTXDESC;
    sc->sc_txnext = 0;
    sc->sc_txfreeq.init();
    sc->sc_txdirtyq.init();
    for (tlp_txjob& txs : sc->sc_txsoft) {
        txs.txs_mbuf = nullptr;
        sc->sc_txfreeq.insert_tail(&txs);
    }

    // The receive ring: a cluster in every slot.
    for (int i = 0; i < TULIP_NRXDESC; ++i) {
        if (sc->sc_rxsoft[i].rxs_mbuf != nullptr) {
            tlp_init_rxdesc(sc, i);
            continue;
        }
        if ((error = tlp_add_rxbuf(sc, i)) != 0) {
            printf("%s: unable to allocate or map rx buffer %d, error = %d\n", name, i, error);
            tlp_rxdrain(sc);
            goto out;
        }
    }
    sc->sc_rxptr = 0;

    sc->sc_inten = c == TULIP_CHIP_WB89C840F ? TULIP_INTEN_WINB : TULIP_INTEN;
    sc->sc_rxint_mask = TULIP_RXINT & sc->sc_inten;
    sc->sc_txint_mask = TULIP_TXINT & sc->sc_inten;
    TULIP_WRITE(sc, TLP_CSR_INTEN, sc->sc_inten);
    TULIP_WRITE(sc, TLP_CSR_STATUS, 0xffffffff);
    TULIP_WRITE(sc, TLP_CSR_TXLIST, TULIP_CDTXADDR(sc, sc->sc_txnext));
    TULIP_WRITE(sc, TLP_CSR_RXLIST, TULIP_CDRXADDR(sc, sc->sc_rxptr));

    {
        const auto* ea = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
        if (c == TULIP_CHIP_WB89C840F) {
            for (int i = 0; i < ETHER_ADDR_LEN; ++i)
                bus_space_write_1(sc->sc_st, sc->sc_sh, (TLP_CSR_WINB_PAR << sc->sc_regshift) + i, ea[i]);
        } else if (tlp_is_admtek(c)) {
            TULIP_WRITE_RAW(sc, TLP_ADM_PAR0, uint32_t(ea[0]) | uint32_t(ea[1]) << 8 | uint32_t(ea[2]) << 16 |
                                                  uint32_t(ea[3]) << 24);
            TULIP_WRITE_RAW(sc, TLP_ADM_PAR1, uint32_t(ea[4]) | uint32_t(ea[5]) << 8);
        }
    }

    sc->sc_filter_setup(sc);
    (void)sc->sc_mediasw->tmsw_set(sc);

    TULIP_WRITE(sc, TLP_CSR_RXPOLL, 1);
    if (sc->sc_tick != nullptr) callout_reset(&sc->sc_tick_callout, hz >> 3, sc->sc_tick, sc);

    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    return 0;

out:
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    printf("%s: interface not running\n", name);
    return error;
}

// IPL_NET.
void tlp_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    tlp_softc* sc = tlp_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    if (sc->sc_tick != nullptr) callout_stop(&sc->sc_tick_callout);
    if (sc->sc_flags & TULIPF_HAS_MII) mii_stop_all(&sc->sc_mii);

    TULIP_WRITE(sc, TLP_CSR_INTEN, 0);
    sc->sc_opmode = 0;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, 0);
    TULIP_WRITE(sc, TLP_CSR_RXLIST, 0);
    TULIP_WRITE(sc, TLP_CSR_TXLIST, 0);

    while (tlp_txjob* txs = sc->sc_txdirtyq.remove_head()) {
        if (txs->txs_mbuf != nullptr) {
            t->dmamap_unload(t, txs->txs_dmamap);
            m_freem(txs->txs_mbuf);
            txs->txs_mbuf = nullptr;
        }
        sc->sc_txfreeq.insert_tail(txs);
    }
    if (disable) {
        tlp_rxdrain(sc);
        tlp_disable(sc);
    }
    sc->sc_flags &= ~(TULIPF_WANT_SETUP | TULIPF_DOING_SETUP);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    tlp_reset(sc);
}

void tlp_rxdrain(tlp_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    for (tlp_rxslot& rxs : sc->sc_rxsoft) {
        if (rxs.rxs_mbuf == nullptr) continue;
        t->dmamap_unload(t, rxs.rxs_dmamap);
        m_freem(rxs.rxs_mbuf);
        rxs.rxs_mbuf = nullptr;
    }
}

int tlp_enable(tlp_softc* sc) {
    if (tlp_is_enabled(sc) || sc->sc_enable == nullptr) return 0;
    if (sc->sc_enable(sc) != 0) {
        printf("%s: device enable failed\n", sc->sc_dev.dev_name);
        return EIO;
    }
    sc->sc_flags |= TULIPF_ENABLED;
    return 0;
}

void tlp_disable(tlp_softc* sc) {
    if (tlp_is_enabled(sc) && sc->sc_disable != nullptr) {
        sc->sc_disable(sc);
        sc->sc_flags &= ~TULIPF_ENABLED;
    }
}

void tlp_shutdown(void* arg) {
    auto* sc = static_cast<tlp_softc*>(arg);
    spl_guard s(IPL_NET);
    tlp_stop(tlp_ifp(sc), 1);
}

void tlp_power(int why, void* arg) {
    auto* sc = static_cast<tlp_softc*>(arg);
    ifnet* ifp = tlp_ifp(sc);
    spl_guard s(IPL_NET);
    switch (why) {
    case PWR_RESUME:
        if (if_flags_of(ifp) & IFF_UP) {
            if (sc->sc_power != nullptr) sc->sc_power(sc, why);
            (void)tlp_init(ifp);
        }
        break;
    case PWR_SUSPEND:
        tlp_stop(ifp, 0);
        if (sc->sc_power != nullptr) sc->sc_power(sc, why);
        break;
    default: break;
    }
}

int tlp_activate(device* self, int act) {
    tlp_softc* sc = tlp_of(self);
    spl_guard s(IPL_NET);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act == DVACT_DEACTIVATE) {
        if (sc->sc_flags & TULIPF_HAS_MII) mii_activate(&sc->sc_mii, act, -1, -1);
        if_deactivate(tlp_ifp(sc));
    }
    return 0;
}

int tlp_detach(tlp_softc* sc) {
    ifnet* ifp = tlp_ifp(sc);
    if ((sc->sc_flags & TULIPF_ATTACHED) == 0) return 0;
    {
        // The chip must not write into clusters about to be freed.
        spl_guard s(IPL_NET);
        tlp_stop(ifp, 1);
    }
    if (sc->sc_tick != nullptr) callout_stop(&sc->sc_tick_callout);
    callout_stop(&sc->sc_nway_callout);
    if (sc->sc_flags & TULIPF_HAS_MII) mii_detach(&sc->sc_mii, -1, -1);
    tlp_free_media(sc);
    ether_ifdetach(ifp);
    if_detach(ifp);
    tlp_rxdrain(sc);
    tlp_release_dma(sc);
    if (sc->sc_sdhook != nullptr) shutdownhook_disestablish(sc->sc_sdhook);
    if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
    sc->sc_sdhook = nullptr;
    sc->sc_powerhook = nullptr;
    if (sc->sc_srom != nullptr) free(sc->sc_srom, M_DEVBUF);
    sc->sc_srom = nullptr;
    sc->sc_flags &= ~TULIPF_ATTACHED;
    return 0;
}

int tlp_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    tlp_softc* sc = tlp_of(ifp);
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
            // A stopped chip takes its filter from tlp_init when it starts: a setup frame
            // queued now would only time out.
            if (tlp_is_enabled(sc) && (if_flags_of(ifp) & IFF_RUNNING)) sc->sc_filter_setup(sc);
            error = 0;
        }
        break;
    }
    if (tlp_is_enabled(sc)) tlp_start(ifp);
    return error;
}
