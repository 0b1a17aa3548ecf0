// The epic driver core: attach with the EEPROM's address and name, the MII engine, media
// with the BNC port and fibre PHYs, init and stop, the 64-bit hash, the transmit ring with
// its fragment lists, the receive ring, the interrupt and the watchdog. See smc83c170var.h.
//
// Rules:
// - epic_attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps in reverse order, leaving sc_attached false for the front end to see.
// - Everything else runs at IPL_NET.
// - A frame shorter than 60 bytes goes out with a last fragment of zeros the driver owns:
//   the chip sends the frame length it is given, and must never reach beyond the packet.
// - A pass of epic_start hands the chip its batch with one command write; only the batch's
//   last descriptor asks for an interrupt.
#include "dev/nic/smc83c170var.h"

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

int epic_copy_small = 0;

namespace {

constexpr int EPIC_EEPROM_POLLS = 1000;    // 1 us apart
constexpr int EPIC_MII_POLLS = 50;         // 2 us apart
constexpr int EPIC_INTR_ROUNDS = 32;       // status passes per interrupt
constexpr int EPIC_TX_TIMEOUT = 5;         // seconds
constexpr int EPIC_RX_MIN_BYTES = ETHER_HDR_LEN + ETHER_CRC_LEN;   // the CRC stays on the frame
constexpr int EPIC_NAME_LEN = 12;

epic_softc* epic_of(ifnet* ifp) { return static_cast<epic_softc*>(ifp->if_softc); }
uint32_t rd(epic_softc* sc, uint32_t r) { return bus_space_read_4(sc->sc_st, sc->sc_sh, r); }
void wr(epic_softc* sc, uint32_t r, uint32_t v) { bus_space_write_4(sc->sc_st, sc->sc_sh, r, v); }

void cdsync(epic_softc* sc, uint32_t off, uint32_t len, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, off, len, ops);
}

// The chip's clock source needs the test register written sixteen times.
void epic_fixup_clock_source(epic_softc* sc) {
    for (int i = 0; i < 16; ++i) wr(sc, EPIC_TEST, 8);
}

void epic_init_rxdesc(epic_softc* sc, int i) {
    epic_descsoft* ds = &sc->sc_rxsoft[i];
    epic_rxdesc* d = &sc->sc_control_data->ecd_rxdescs[i];
    mbuf* m = ds->ds_mbuf;
    m->m_data = m->m_ext.ext_buf + 2;
    d->er_bufaddr = ds->ds_dmamap->dm_segs[0].ds_addr + 2;
    d->er_buflength = static_cast<uint16_t>(m->m_ext.ext_size - 2);
    d->er_control = 0;
    d->er_nextdesc = EPIC_CDADDR(sc, EPIC_CDRXOFF(EPIC_NEXTRX(i)));
    d->er_rxstatus = ER_RXSTAT_OWNER;
    cdsync(sc, EPIC_CDRXOFF(i), sizeof(epic_rxdesc), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

void epic_release_dma(epic_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    nic_slot_maps_destroy(t, sc->sc_rxsoft, &epic_descsoft::ds_dmamap);
    nic_slot_maps_destroy(t, sc->sc_txsoft, &epic_descsoft::ds_dmamap);
    void* kva = sc->sc_control_data;
    nic_control_data_free(t, sizeof(epic_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva, &sc->sc_cddmamap);
    sc->sc_control_data = nullptr;
}

int epic_alloc_dma(epic_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(epic_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva,
                                       &sc->sc_cddmamap);
    if (error != 0) return error;
    sc->sc_control_data = static_cast<epic_control_data*>(kva);
    memset(sc->sc_control_data->ecd_txpad, 0, sizeof sc->sc_control_data->ecd_txpad);
    if ((error = nic_slot_maps_create(t, name, "tx", sc->sc_txsoft, &epic_descsoft::ds_dmamap, MCLBYTES, EPIC_NFRAGS,
                                      MCLBYTES)) != 0 ||
        (error = nic_slot_maps_create(t, name, "rx", sc->sc_rxsoft, &epic_descsoft::ds_dmamap, MCLBYTES, 1,
                                      MCLBYTES)) != 0) {
        epic_release_dma(sc);
        return error;
    }
    return 0;
}

// Writes the EEPROM control register and waits for the ready bit: false when it never comes.
bool ee_write(epic_softc* sc, uint32_t v) {
    wr(sc, EPIC_EECTL, v);
    for (int i = 0; i < EPIC_EEPROM_POLLS; ++i) {
        if (rd(sc, EPIC_EECTL) & EECTL_EERDY) return true;
        delay(1);
    }
    return false;
}

int epic_mii_wait(epic_softc* sc, uint32_t bits) {
    for (int i = 0; i < EPIC_MII_POLLS; ++i) {
        if ((rd(sc, EPIC_MMCTL) & bits) == 0) return 0;
        delay(2);
    }
    printf("%s: MII timed out\n", sc->sc_dev.dev_name);
    return 1;
}

const char* epic_fatal_text(uint32_t status) {
    if (status & INTSTAT_PTA) return "PCI target abort error";
    if (status & INTSTAT_PMA) return "PCI master abort error";
    if (status & INTSTAT_APE) return "PCI address parity error";
    if (status & INTSTAT_DPE) return "PCI data parity error";
    return "unknown fatal error";
}

void epic_rxintr(epic_softc* sc) {
    ifnet* ifp = epic_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    int i = sc->sc_rxptr;
    // One pass over the ring at most: a re-armed descriptor is the chip's again.
    for (int n = 0; n < EPIC_NRXDESC; ++n, i = EPIC_NEXTRX(i)) {
        epic_rxdesc* d = &sc->sc_control_data->ecd_rxdescs[i];
        cdsync(sc, EPIC_CDRXOFF(i), sizeof(epic_rxdesc), BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint16_t status = d->er_rxstatus;
        if (status & ER_RXSTAT_OWNER) break;
        if ((status & ER_RXSTAT_PKTINTACT) == 0) {
            if (status & ER_RXSTAT_CRCERROR) printf("%s: CRC error\n", name);
            if (status & ER_RXSTAT_ALIGNERROR) printf("%s: alignment error\n", name);
            ++ifp->if_data.ifi_ierrors;
            epic_init_rxdesc(sc, i);
            continue;
        }
        epic_descsoft* ds = &sc->sc_rxsoft[i];
        bus_dmamap_sync(t, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        // A length beyond the buffer or below a header and its CRC is not a frame.
        int len = d->er_rxlength;
        if (len < EPIC_RX_MIN_BYTES || len > static_cast<int>(EPIC_RXBUF_LEN)) {
            ++ifp->if_data.ifi_ierrors;
            epic_init_rxdesc(sc, i);
            continue;
        }
        mbuf* m;
        if (epic_copy_small != 0 && len <= MHLEN - 2) {
            m = m_gethdr(M_DONTWAIT, MT_DATA);
            if (m == nullptr) {
                ++ifp->if_data.ifi_ierrors;
                epic_init_rxdesc(sc, i);
                continue;
            }
            m->m_data += 2;
            memcpy(mtod(m), mtod(ds->ds_mbuf), static_cast<size_t>(len));
            epic_init_rxdesc(sc, i);
        } else {
            m = ds->ds_mbuf;
            if (epic_add_rxbuf(sc, i) != 0) {
                ++ifp->if_data.ifi_ierrors;
                epic_init_rxdesc(sc, i);
                continue;
            }
        }
        m->m_flags |= M_HASFCS;
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.len = m->m_len = len;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        ifp->if_input(ifp, m);
        ++ifp->if_data.ifi_ipackets;
    }
    sc->sc_rxptr = i;
}

void epic_txintr(epic_softc* sc) {
    ifnet* ifp = epic_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    if_flags_clear(ifp, IFF_OACTIVE);
    int i = sc->sc_txdirty;
    for (; sc->sc_txpending > 0; i = EPIC_NEXTTX(i)) {
        epic_txdesc* d = &sc->sc_control_data->ecd_txdescs[i];
        cdsync(sc, EPIC_CDTXOFF(i), sizeof(epic_txdesc), BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint16_t status = d->et_txstatus;
        if (status & ET_TXSTAT_OWNER) break;
        epic_descsoft* ds = &sc->sc_txsoft[i];
        cdsync(sc, EPIC_CDFLOFF(i), sizeof(epic_fraglist), BUS_DMASYNC_POSTWRITE);
        nic_tx_done(t, ds->ds_dmamap, &ds->ds_mbuf);
        if (status & ET_TXSTAT_PACKETTX) ++ifp->if_data.ifi_opackets;
        else ++ifp->if_data.ifi_oerrors;
        ifp->if_data.ifi_collisions += et_txstat_collisions(status);
        if (status & ET_TXSTAT_CARSENSELOST) printf("%s: lost carrier\n", sc->sc_dev.dev_name);
        --sc->sc_txpending;
    }
    sc->sc_txdirty = i;
    if (sc->sc_txpending == 0) ifp->if_timer = 0;
}

}  // namespace

// ---- Attach. Autoconfiguration.

void epic_reset(epic_softc* sc) {
    epic_fixup_clock_source(sc);
    wr(sc, EPIC_GENCTL, 0);
    delay(100);
    wr(sc, EPIC_GENCTL, GENCTL_SOFT_RESET);
    delay(100);
    epic_fixup_clock_source(sc);
}

bool epic_read_eeprom(epic_softc* sc, int word, int count, uint16_t* data) {
    for (int i = 0; i < count; ++i) data[i] = 0;
    auto abort = [&] {
        wr(sc, EPIC_EECTL, 0);
        return false;
    };
    if (!ee_write(sc, EECTL_ENABLE)) return abort();
    for (int i = 0; i < count; ++i) {
        if (!ee_write(sc, EECTL_ENABLE | EECTL_EECS)) return abort();
        // Start bit and the read opcode (1, 1, 0), then six address bits, high bit first.
        uint32_t bits = 0x6u << 6 | static_cast<uint32_t>((word + i) & 0x3f);
        for (int b = 8; b >= 0; --b) {
            uint32_t v = (bits >> b) & 1 ? EECTL_ENABLE | EECTL_EECS | EECTL_EEDI : EECTL_ENABLE | EECTL_EECS;
            if (!ee_write(sc, v) || !ee_write(sc, v | EECTL_EESK) || !ee_write(sc, v)) return abort();
        }
        uint16_t w = 0;
        for (int b = 0; b < 16; ++b) {
            if (!ee_write(sc, EECTL_ENABLE | EECTL_EECS | EECTL_EESK)) return abort();
            w = static_cast<uint16_t>(w << 1 | ((rd(sc, EPIC_EECTL) & EECTL_EEDO) ? 1 : 0));
            if (!ee_write(sc, EECTL_ENABLE | EECTL_EECS)) return abort();
        }
        data[i] = w;
        if (!ee_write(sc, EECTL_ENABLE)) return abort();
    }
    wr(sc, EPIC_EECTL, 0);
    return true;
}

void epic_attach(epic_softc* sc) {
    ifnet* ifp = epic_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    sc->sc_attached = false;
    callout_init(&sc->sc_mii_callout);
    if (epic_alloc_dma(sc) != 0) return;

    wr(sc, EPIC_GENCTL, 0);
    epic_reset(sc);

    // The address and the name, each word two bytes low byte first. An EEPROM that never
    // gets ready is reported; the attach goes on with what was read.
    uint16_t words[3 + EPIC_NAME_LEN / 2] = {};
    bool ok = epic_read_eeprom(sc, 0, 3, words) && epic_read_eeprom(sc, 44, EPIC_NAME_LEN / 2, words + 3);
    if (!ok) printf("%s: EEPROM never got ready\n", name);
    uint8_t enaddr[ETHER_ADDR_LEN];
    for (int i = 0; i < 3; ++i) {
        enaddr[2 * i] = static_cast<uint8_t>(words[i]);
        enaddr[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    char devname[EPIC_NAME_LEN + 1];
    for (int i = 0; i < EPIC_NAME_LEN / 2; ++i) {
        devname[2 * i] = static_cast<char>(words[3 + i]);
        devname[2 * i + 1] = static_cast<char>(words[3 + i] >> 8);
    }
    devname[EPIC_NAME_LEN] = '\0';
    if (devname[EPIC_NAME_LEN - 1] == ' ')
        for (int i = EPIC_NAME_LEN - 1; i >= 0 && devname[i] == ' '; --i) devname[i] = '\0';
    printf("%s: %s, Ethernet address %s\n", name, devname, ether_sprintf(enaddr));

    sc->sc_mii.mii_ifp = ifp;
    sc->sc_mii.mii_readreg = epic_mii_readreg;
    sc->sc_mii.mii_writereg = epic_mii_writereg;
    sc->sc_mii.mii_statchg = epic_mii_statchg;
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, epic_mediachange, epic_mediastatus);
    mii_attach(&sc->sc_dev, &sc->sc_mii, static_cast<int>(0xffffffff), -1, -1,
               (sc->sc_hwflags & EPIC_HAS_MII_FIBER) ? MII_PHYF_FIBRE : 0);
    if (sc->sc_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }
    if (sc->sc_hwflags & EPIC_HAS_BNC) {
        sc->sc_serinst = sc->sc_mii.mii_instance++;
        ifmedia_add(ifm, ifm_make_word(IFM_ETHER, IFM_10_2, 0, sc->sc_serinst), 0, nullptr);
        printf("%s: 10base2/BNC\n", name);
    } else {
        sc->sc_serinst = -1;
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = epic_ioctl;
    ifp->if_start = epic_start;
    ifp->if_watchdog = epic_watchdog;
    ifp->if_init = epic_init;
    ifp->if_stop = epic_stop;
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);
    sc->sc_sdhook = shutdownhook_establish(epic_shutdown, sc);
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
    sc->sc_attached = true;
}

void epic_shutdown(void* arg) {
    auto* sc = static_cast<epic_softc*>(arg);
    spl_guard s(IPL_NET);
    epic_stop(epic_ifp(sc), 1);
}

// ---- PHYs and media.

int epic_mii_readreg(device* self, int phy, int reg) {
    auto* sc = reinterpret_cast<epic_softc*>(self);
    if (epic_mii_wait(sc, MMCTL_WRITE) != 0) return 0;
    wr(sc, EPIC_MMCTL, mmctl_cmd(phy, reg, MMCTL_READ));
    if (epic_mii_wait(sc, MMCTL_READ) != 0) return 0;
    return static_cast<int>(rd(sc, EPIC_MMDATA) & 0xffff);
}

void epic_mii_writereg(device* self, int phy, int reg, int val) {
    auto* sc = reinterpret_cast<epic_softc*>(self);
    if (epic_mii_wait(sc, MMCTL_WRITE) != 0) return;
    wr(sc, EPIC_MMDATA, static_cast<uint32_t>(val) & 0xffff);
    wr(sc, EPIC_MMCTL, mmctl_cmd(phy, reg, MMCTL_WRITE));
}

void epic_mii_statchg(device* self) {
    auto* sc = reinterpret_cast<epic_softc*>(self);
    bool fdx = (sc->sc_mii.mii_media_active & IFM_FDX) != 0;
    uint32_t txcon = rd(sc, EPIC_TXCON);
    wr(sc, EPIC_TXCON, fdx ? txcon | TXCON_LOOPBACK_MODE_FULL_DUPLEX : txcon & ~TXCON_LOOPBACK_MODE_FULL_DUPLEX);
    if (sc->sc_hwflags & EPIC_DUPLEXLED_ON_694) {
        uint32_t cfg = rd(sc, EPIC_MIICFG);
        wr(sc, EPIC_MIICFG, fdx ? cfg | MIICFG_694_ENABLE : cfg & ~MIICFG_694_ENABLE);
    }
    epic_set_mchash(sc);
}

int epic_mediachange(ifnet* ifp) {
    epic_softc* sc = epic_of(ifp);
    if ((if_flags_of(ifp) & IFF_UP) == 0) return 0;
    const ifmedia_entry* cur = sc->sc_mii.mii_media.ifm_cur;
    if (cur == nullptr) return 0;
    uint32_t media = cur->ifm_media;
    int inst = ifm_instance(media);
    if (inst != sc->sc_serinst) wr(sc, EPIC_MIICFG, rd(sc, EPIC_MIICFG) & ~MIICFG_SERIAL_ENABLE);
    (void)mii_media_change(&sc->sc_mii);
    if (inst == sc->sc_serinst) {
        // The BNC port is the chip's own: no PHY is asked.
        wr(sc, EPIC_MIICFG, rd(sc, EPIC_MIICFG) | MIICFG_BNC);
        sc->sc_mii.mii_media_active = media;
        sc->sc_mii.mii_media_status = 0;
        epic_mii_statchg(&sc->sc_dev);
        return 0;
    }
    mii_softc* phy = sc->sc_mii.mii_phys.first;
    for (; phy != nullptr; phy = phy->mii_list.next)
        if (phy->mii_inst == inst) break;
    if (phy == nullptr) {
        printf("epic_mediachange: can't happen\n");
        return 0;
    }
    if (phy->mii_flags & MII_PHYF_FIBRE) {
        int r = epic_mii_readreg(&sc->sc_dev, phy->mii_phy, 0x13);
        r = ifm_subtype(media) == IFM_100_FX ? r | 0xc0 : r & ~0xc0;
        epic_mii_writereg(&sc->sc_dev, phy->mii_phy, 0x13, r);
    }
    return 0;
}

void epic_mediastatus(ifnet* ifp, ifmediareq* req) {
    epic_softc* sc = epic_of(ifp);
    mii_media_report(&sc->sc_mii, req);
}

void epic_tick(void* arg) {
    auto* sc = static_cast<epic_softc*>(arg);
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->sc_mii);
    callout_reset(&sc->sc_mii_callout, hz, epic_tick, sc);
}

// Exact hash at 100 Mb/s; every group at 10BASE-T, in promiscuous mode and for a range.
void epic_set_mchash(epic_softc* sc) {
    ifnet* ifp = epic_ifp(sc);
    uint16_t hash[4] = {0, 0, 0, 0};
    bool all = (if_flags_of(ifp) & IFF_PROMISC) != 0 || ifm_subtype(sc->sc_mii.mii_media_active) == IFM_10_T;
    if (!all) {
        for (ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr; enm = enm->enm_list.next) {
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                all = true;
                break;
            }
            uint32_t c = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN);
            hash[c >> 30] = static_cast<uint16_t>(hash[c >> 30] | 1u << ((c >> 26) & 0xf));
        }
    }
    if (all) {
        if_flags_set(ifp, IFF_ALLMULTI);
        hash[0] = hash[1] = hash[2] = hash[3] = 0xffff;
    } else {
        if_flags_clear(ifp, IFF_ALLMULTI);
    }
    for (int i = 0; i < 4; ++i) wr(sc, EPIC_MC0 + 4u * i, hash[i]);
}

// ---- Init and stop. IPL_NET.

int epic_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    epic_softc* sc = epic_of(ifp);
    const char* name = sc->sc_dev.dev_name;
    epic_stop(ifp, 0);
    epic_reset(sc);

    wr(sc, EPIC_TXSTAT, 0);
    wr(sc, EPIC_GENCTL, GENCTL_RUN);
    uint32_t nvctl = rd(sc, EPIC_NVCTL);
    wr(sc, EPIC_NVCTL, nvctl | NVCTL_INIT_BITS);
    wr(sc, EPIC_MIICFG, MIICFG_SMI_ENABLE);
    wr(sc, EPIC_GENCTL, GENCTL_RUN | GENCTL_RESET_PHY);
    delay(100);
    wr(sc, EPIC_GENCTL, GENCTL_RUN);
    delay(1000);
    wr(sc, EPIC_NVCTL, nvctl);

    const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    for (int i = 0; i < 3; ++i) wr(sc, EPIC_LAN0 + 4u * i, uint32_t(lla[2 * i]) | uint32_t(lla[2 * i + 1]) << 8);
    uint32_t rxcon = (rd(sc, EPIC_RXCON) & RXCON_KEEP) | RXCON_DEFAULT;
    if (if_flags_of(ifp) & IFF_PROMISC) rxcon |= RXCON_PROMISCMODE;
    wr(sc, EPIC_RXCON, rxcon);
    (void)epic_mediachange(ifp);
    epic_set_mchash(sc);

    for (int i = 0; i < EPIC_NTXDESC; ++i) {
        epic_txdesc* d = &sc->sc_control_data->ecd_txdescs[i];
        *d = {};
        d->et_bufaddr = EPIC_CDADDR(sc, EPIC_CDFLOFF(i));
        d->et_nextdesc = EPIC_CDADDR(sc, EPIC_CDTXOFF(EPIC_NEXTTX(i)));
    }
    cdsync(sc, EPIC_CDTXOFF(0), sizeof sc->sc_control_data->ecd_txdescs, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->sc_txpending = 0;
    sc->sc_txdirty = 0;
    sc->sc_txlast = EPIC_NTXDESC - 1;

    for (int i = 0; i < EPIC_NRXDESC; ++i) {
        if (sc->sc_rxsoft[i].ds_mbuf != nullptr) {
            epic_init_rxdesc(sc, i);
            continue;
        }
        if (int error = epic_add_rxbuf(sc, i); error != 0) {
            printf("%s: unable to allocate or map rx buffer %d error = %d\n", name, i, error);
            epic_rxdrain(sc);
            printf("%s: interface not running\n", name);
            return error;
        }
    }
    sc->sc_rxptr = 0;

    wr(sc, EPIC_INTMASK, INTMASK_ALL);
    wr(sc, EPIC_GENCTL, GENCTL_RUN | GENCTL_INTENA);
    wr(sc, EPIC_PTCDAR, EPIC_CDADDR(sc, EPIC_CDTXOFF(EPIC_NEXTTX(sc->sc_txlast))));
    wr(sc, EPIC_PRCDAR, EPIC_CDADDR(sc, EPIC_CDRXOFF(sc->sc_rxptr)));
    wr(sc, EPIC_COMMAND, COMMAND_START_RX);

    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    callout_reset(&sc->sc_mii_callout, hz, epic_tick, sc);
    epic_start(ifp);
    return 0;
}

void epic_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    epic_softc* sc = epic_of(ifp);
    callout_stop(&sc->sc_mii_callout);
    mii_stop_all(&sc->sc_mii);
    epic_fixup_clock_source(sc);
    wr(sc, EPIC_GENCTL, rd(sc, EPIC_GENCTL) & ~GENCTL_INTENA);
    wr(sc, EPIC_INTMASK, 0);
    wr(sc, EPIC_COMMAND, COMMAND_STOP);
    nic_slots_drain(sc->sc_dmat, sc->sc_txsoft, &epic_descsoft::ds_mbuf, &epic_descsoft::ds_dmamap);
    sc->sc_txpending = 0;
    if (disable) epic_rxdrain(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

// Process context; runs at IPL_NET.
int epic_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    epic_softc* sc = epic_of(ifp);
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
            // The hash depends on the medium: its state is read first.
            mii_poll_status(&sc->sc_mii);
            epic_set_mchash(sc);
            error = 0;
        }
        break;
    }
    return error;
}

// ---- Transmit. IPL_NET.

void epic_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    epic_softc* sc = epic_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    epic_control_data* cd = sc->sc_control_data;
    const int opending = sc->sc_txpending;
    const int first = EPIC_NEXTTX(sc->sc_txlast);
    int last = sc->sc_txlast;

    while (sc->sc_txpending < EPIC_NTXDESC) {
        mbuf* m0 = ifp->if_snd.ifq_head;
        if (m0 == nullptr) break;
        if (m0->m_pkthdr.len > MCLBYTES) {
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        int next = EPIC_NEXTTX(last);
        epic_descsoft* ds = &sc->sc_txsoft[next];
        bus_dmamap_t map = ds->ds_dmamap;
        mbuf* copy = nullptr;
        bool loaded = t->dmamap_load_mbuf(t, map, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) == 0;
        // A short frame needs a fragment for its padding: with every fragment taken, a copy.
        if (loaded && m0->m_pkthdr.len < EPIC_MIN_FRAMELEN && map->dm_nsegs == EPIC_NFRAGS) {
            t->dmamap_unload(t, map);
            loaded = false;
        }
        if (!loaded && (copy = nic_tx_copy(t, map, sc->sc_dev.dev_name, m0, true)) == nullptr) break;
        (void)IF_DEQUEUE(&ifp->if_snd);
        if (copy != nullptr) {
            m_freem(m0);
            m0 = copy;
        }
        int len = m0->m_pkthdr.len;
        epic_fraglist* fr = &cd->ecd_txfrags[next];
        int nfrags = map->dm_nsegs;
        for (int seg = 0; seg < nfrags; ++seg) {
            fr->ef_frags[seg].ef_addr = map->dm_segs[seg].ds_addr;
            fr->ef_frags[seg].ef_length = map->dm_segs[seg].ds_len;
        }
        if (len < EPIC_MIN_FRAMELEN) {
            fr->ef_frags[nfrags].ef_addr = EPIC_CDADDR(sc, EPIC_CDPADOFF);
            fr->ef_frags[nfrags].ef_length = static_cast<uint32_t>(EPIC_MIN_FRAMELEN - len);
            ++nfrags;
        }
        fr->ef_nfrags = static_cast<uint32_t>(nfrags);
        cdsync(sc, EPIC_CDFLOFF(next), sizeof(epic_fraglist), BUS_DMASYNC_PREWRITE);
        bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
        ds->ds_mbuf = m0;

        epic_txdesc* d = &cd->ecd_txdescs[next];
        d->et_control = ET_TXCTL_QUEUED;
        d->et_txlength = static_cast<uint16_t>(len < EPIC_MIN_FRAMELEN ? EPIC_MIN_FRAMELEN : len);
        d->et_txstatus = next == first ? 0 : ET_TXSTAT_OWNER;   // the first goes to the chip last
        cdsync(sc, EPIC_CDTXOFF(next), sizeof(epic_txdesc), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        ++sc->sc_txpending;
        last = next;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }
    if (sc->sc_txpending == EPIC_NTXDESC) if_flags_set(ifp, IFF_OACTIVE);
    if (sc->sc_txpending == opending) return;

    if (opending == 0) sc->sc_txdirty = first;
    sc->sc_txlast = last;
    cd->ecd_txdescs[last].et_control |= ET_TXCTL_IAF;
    cdsync(sc, EPIC_CDTXOFF(last), sizeof(epic_txdesc), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    cd->ecd_txdescs[first].et_txstatus = ET_TXSTAT_OWNER;
    cdsync(sc, EPIC_CDTXOFF(first), sizeof(epic_txdesc), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    wr(sc, EPIC_COMMAND, COMMAND_TXQUEUED);
    ifp->if_timer = EPIC_TX_TIMEOUT;
}

void epic_watchdog(ifnet* ifp) {
    epic_softc* sc = epic_of(ifp);
    printf("%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    (void)epic_init(ifp);
}

// ---- Receive buffers. IPL_NET.

// A fresh cluster for receive slot `idx`, handed to the chip: 0, or 55 with the old one kept.
int epic_add_rxbuf(epic_softc* sc, int idx) {
    epic_descsoft* ds = &sc->sc_rxsoft[idx];
    if (int error = nic_rx_replace(sc->sc_dmat, ds->ds_dmamap, &ds->ds_mbuf, sc->sc_dev.dev_name, idx,
                                   "epic_add_rxbuf");
        error != 0)
        return error;
    epic_init_rxdesc(sc, idx);
    return 0;
}

void epic_rxdrain(epic_softc* sc) {
    nic_slots_drain(sc->sc_dmat, sc->sc_rxsoft, &epic_descsoft::ds_mbuf, &epic_descsoft::ds_dmamap);
}

// ---- The interrupt. IPL_NET: 1 when the chip had one pending.

int epic_intr(void* arg) {
    auto* sc = static_cast<epic_softc*>(arg);
    ifnet* ifp = epic_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    int claimed = 0;
    // A chip whose status never clears is served a bounded number of passes.
    for (int round = 0; round < EPIC_INTR_ROUNDS; ++round) {
        uint32_t status = rd(sc, EPIC_INTSTAT);
        if ((status & INTSTAT_INT_ACTV) == 0) break;
        claimed = 1;
        wr(sc, EPIC_INTSTAT, status & INTMASK_ALL);
        if (status & INTSTAT_RX_EVENTS) {
            epic_rxintr(sc);
            if (status & INTSTAT_RQE) {
                printf("%s: receiver queue empty\n", name);
                wr(sc, EPIC_PRCDAR, EPIC_CDADDR(sc, EPIC_CDRXOFF(sc->sc_rxptr)));
                wr(sc, EPIC_COMMAND, COMMAND_START_RX);
            }
        }
        if (status & INTSTAT_TX_EVENTS) {
            epic_txintr(sc);
            if (status & INTSTAT_TXU) {
                printf("%s: transmit underrun\n", name);
                wr(sc, EPIC_COMMAND, COMMAND_TXUGO);
                if (sc->sc_txpending != 0) wr(sc, EPIC_COMMAND, COMMAND_TXQUEUED);
            }
            epic_start(ifp);
        }
        if (status & INTSTAT_FATAL_INT) {
            printf("%s: %s\n", name, epic_fatal_text(status));
            (void)epic_init(ifp);
        }
    }
    return claimed;
}
