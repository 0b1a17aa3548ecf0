// The ex driver core: attach from the EEPROM, native and MII media, the management port,
// init, the download chain, the upload list, the interrupt with its transmit status and
// statistics, the filter, stop, the watchdog and the power and detach hooks. See
// elinkxlvar.h.
//
// Rules:
// - ex_config runs during autoconfiguration; a failed step prints one line and releases what
//   the earlier steps made, in reverse order.
// - Everything else runs at IPL_NET.
// - A chain is built only while none is in flight, and handed over with one list pointer
//   write; only its last descriptor asks for the download-complete interrupt.
// - A received frame with an error or a length the buffer cannot hold re-arms its own
//   cluster: nothing is allocated or freed for it.
#include "dev/nic/elinkxlvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "dev/mii/mii_bitbang.h"
#include "dev/nic/nic_dma.h"
#include "net/bpf.h"
#include "sys/errno.h"

// Rows that share a media code list the half-duplex form first, and ex_probe_native_media takes
// only half-duplex rows as the default. The third number goes to ifmedia_add as ifm_data and
// ex_set_media later writes it into the internal config register. The row with the null name ends
// the probe's loop.
constinit const ex_media ex_native_media[] = {
    {ELINK_MEDIACAP_10BASET, "10baseT", IFM_ETHER | IFM_10_T, 0},
    {ELINK_MEDIACAP_10BASET, "10baseT-FDX", IFM_ETHER | IFM_10_T | IFM_FDX, 0},
    {ELINK_MEDIACAP_10BASE5, "10base5", IFM_ETHER | IFM_10_5, 1},
    {ELINK_MEDIACAP_10BASE2, "10base2", IFM_ETHER | IFM_10_2, 3},
    {ELINK_MEDIACAP_100BASETX, "100baseTX", IFM_ETHER | IFM_100_TX, 4},
    {ELINK_MEDIACAP_100BASETX, "100baseTX-FDX", IFM_ETHER | IFM_100_TX | IFM_FDX, 4},
    {ELINK_MEDIACAP_100BASEFX, "100baseFX", IFM_ETHER | IFM_100_FX, 5},
    {ELINK_MEDIACAP_MII, "manual", IFM_ETHER | IFM_MANUAL, 6},
    {ELINK_MEDIACAP_100BASET4, "100baseT4", IFM_ETHER | IFM_100_T4, 7},
    {0, nullptr, 0, 0},
};

namespace {

constexpr int EX_CMD_POLLS = 10000;        // 10 us apart: 100 ms for a command to complete
// 100 polls 100 us apart give the EEPROM about 10 ms before ex_eeprom_wait gives up.
constexpr int EX_EEPROM_POLLS = 100;       // 100 us apart
// Bounds the loop in ex_intr, so a status that stays set cannot hold the CPU at IPL_NET for good.
constexpr int EX_INTR_ROUNDS = 32;         // status passes per interrupt
// ex_start loads this into if_timer when it hands over a chain, and ex_download_done sets the
// timer back to 0. A chain that is never reported done therefore ends in ex_watchdog.
constexpr int EX_TX_TIMEOUT = 5;           // seconds
// Starting value of tx_start_thresh. ex_tx_status raises it in steps of 20 up to the maximum
// below: 20, 40 and so on to 1500, and then 1518, because 1520 is cut back.
constexpr int EX_START_THRESH = 20;
constexpr int EX_START_THRESH_MAX = 1518;

ex_softc* ex_of(ifnet* ifp) { return static_cast<ex_softc*>(ifp->if_softc); }

uint8_t rd1(ex_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, r); }
uint16_t rd2(ex_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_iot, sc->sc_ioh, r); }
uint32_t rd4(ex_softc* sc, uint32_t r) { return bus_space_read_4(sc->sc_iot, sc->sc_ioh, r); }
void wr1(ex_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, r, v); }
void wr2(ex_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_iot, sc->sc_ioh, r, v); }
void wr4(ex_softc* sc, uint32_t r, uint32_t v) { bus_space_write_4(sc->sc_iot, sc->sc_ioh, r, v); }
void command(ex_softc* sc, uint16_t c) { wr2(sc, ELINK_COMMAND, c); }
// The ELINK_Wn registers share the same addresses, so one of them may be touched only while window
// n is selected. The selection is chip state that outlives the call: a function that switches
// windows either puts window 1 back or leaves its caller to select again.
void window(ex_softc* sc, int w) { command(sc, static_cast<uint16_t>(WINDOW_SELECT + w)); }
bool has_conf(const ex_softc* sc, int f) { return (sc->ex_conf & f) != 0; }

// Waits while a command is in progress; a chip that reads all ones is not there to wait for.
void ex_waitcmd(ex_softc* sc) {
    // Gives up with a message after the last poll and returns nothing, so callers carry on whether
    // or not the command finished.
    for (int i = 0; i < EX_CMD_POLLS; ++i) {
        uint16_t s = rd2(sc, ELINK_STATUS);
        if (s == 0xffff || (s & S_COMMAND_IN_PROGRESS) == 0) return;
        delay(10);
    }
    printf("%s: command never completed\n", sc->sc_dev.dev_name);
}

void ex_set_reset_options(ex_softc* sc) {
    // Boards with neither inversion keep their window selection and their reset options; the
    // others come back with window 2 selected, so the caller has to select the window it needs
    // next.
    if (!has_conf(sc, EX_CONF_INV_LED_POLARITY | EX_CONF_INV_MII_POWER)) return;
    window(sc, 2);
    // Read, then OR, so the other option bits in the register stay as they are.
    uint16_t v = rd2(sc, ELINK_W2_RESET_OPTIONS);
    if (has_conf(sc, EX_CONF_INV_LED_POLARITY)) v |= ELINK_RUNNER_INVERT_LED;
    if (has_conf(sc, EX_CONF_INV_MII_POWER)) v |= ELINK_RUNNER_INVERT_MII_PWR;
    wr2(sc, ELINK_W2_RESET_OPTIONS, v);
}

void upd_sync(ex_softc* sc, const ex_rxdesc* r, int ops) {
    // The sync wants a byte offset into the map, so the block's base bus address is taken off the
    // descriptor's own. This relies on the block being one segment, which ex_alloc_block asks for.
    bus_dmamap_sync(sc->sc_dmat, sc->sc_upd_dmamap, UPD_DMADDR(sc, r) - sc->sc_upd_dmamap->dm_segs[0].ds_addr,
                    sizeof(ex_upd), ops);
}
void dpd_sync(ex_softc* sc, const ex_txdesc* t, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dpd_dmamap, DPD_DMADDR(sc, t) - sc->sc_dpd_dmamap->dm_segs[0].ds_addr,
                    sizeof(ex_dpd), ops);
}

// Puts a descriptor's cluster (fresh or its own) at the end of the upload list, armed.
void ex_rxd_arm(ex_softc* sc, ex_rxdesc* rxd) {
    mbuf* m = rxd->rx_mbhead;
    // The data starts two bytes into the cluster: with the 14-byte Ethernet header the IP header
    // then begins at offset 16, on a 4-byte boundary. The bus address below gets the same shift,
    // and the two must stay equal or the stack would read the frame from the wrong place.
    m->m_data = m->m_ext.ext_buf + 2;
    ex_upd* upd = rxd->rx_upd;
    upd->upd_frags[0].fr_addr = rxd->rx_dmamap->dm_segs[0].ds_addr + 2;
    // A zero link marks the end of the list for the chip; the next descriptor armed overwrites it
    // through rx_tail.
    upd->upd_nextptr = 0;
    // Overwrites the status of the last frame, including the complete bit, so ex_upload does not
    // take an old frame for a new one. The fragment length is not touched here; ex_alloc_dma sets
    // it once.
    upd->upd_pktstatus = EX_RXBUF_LEN;
    rxd->rx_next = nullptr;
    // The software link and the bus-address link are set together, so both lists keep the same
    // order. On an empty list the descriptor becomes the head as well, and the chip learns of it
    // only when ex_init loads the list pointer.
    if (sc->rx_tail != nullptr) {
        sc->rx_tail->rx_next = rxd;
        sc->rx_tail->rx_upd->upd_nextptr = UPD_DMADDR(sc, rxd);
        upd_sync(sc, sc->rx_tail, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    } else {
        sc->rx_head = rxd;
    }
    sc->rx_tail = rxd;
    bus_dmamap_sync(sc->sc_dmat, rxd->rx_dmamap, 0, rxd->rx_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
    // Synced for both directions, as the chip reads the link and the fragment and writes the
    // status.
    upd_sync(sc, rxd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// The clusters, the maps and both blocks, in reverse order of their making; each step only
// what exists.
void ex_release_dma(ex_softc* sc) {
    // Runs after a failure at any step of ex_alloc_dma as well as from ex_detach, so the map and
    // cluster pointers that were not reached must already be null; that needs a softc that starts
    // zeroed. Transmit mbufs are not freed here: ex_stop does that, so no chain may be in flight.
    bus_dma_tag* t = sc->sc_dmat;
    // Clusters go first because ex_rxdrain unloads the receive maps, which the next loop destroys.
    ex_rxdrain(sc);
    for (bus_dmamap_t& m : sc->sc_rx_dmamaps)
        if (m != nullptr) {
            t->dmamap_destroy(t, m);
            m = nullptr;
        }
    for (bus_dmamap_t& m : sc->sc_tx_dmamaps)
        if (m != nullptr) {
            t->dmamap_destroy(t, m);
            m = nullptr;
        }
    void* kva = sc->sc_dpd;
    nic_control_data_free(t, EX_DPD_BLOCK, &sc->sc_dseg, &sc->sc_drseg, &kva, &sc->sc_dpd_dmamap);
    sc->sc_dpd = nullptr;
    kva = sc->sc_upd;
    nic_control_data_free(t, EX_UPD_BLOCK, &sc->sc_useg, &sc->sc_urseg, &kva, &sc->sc_upd_dmamap);
    sc->sc_upd = nullptr;
}

// One of the two descriptor blocks, with the block's own messages.
int ex_alloc_block(ex_softc* sc, const char* what, uint32_t size, bus_dma_segment* seg, int* nseg, void** kva,
                   bus_dmamap_t* map) {
    // On failure nothing is undone here. The outputs describe just what was made, since each
    // failed step puts its own output back to zero or null, and ex_release_dma frees from that.
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    *nseg = 0;
    *kva = nullptr;
    *map = nullptr;
    // One segment at most, page aligned: the chip follows bus addresses, and the descriptor
    // address arithmetic works from a single base.
    int error = t->dmamem_alloc(t, size, PAGE_SIZE, 0, seg, 1, nseg, 0);
    if (error != 0) {
        *nseg = 0;
        printf("%s: can't allocate %s descriptors, error = %d\n", name, what, error);
        return error;
    }
    if ((error = t->dmamem_map(t, seg, *nseg, size, kva, BUS_DMA_COHERENT)) != 0) {
        *kva = nullptr;
        printf("%s: can't map %s descriptors, error = %d\n", name, what, error);
        return error;
    }
    if ((error = t->dmamap_create(t, size, 1, size, 0, 0, map)) != 0) {
        *map = nullptr;
        printf("%s: can't create %s desc. DMA map, error = %d\n", name, what, error);
        return error;
    }
    if ((error = t->dmamap_load(t, *map, *kva, size, nullptr, 0)) != 0) {
        printf("%s: can't load %s desc. DMA map, error = %d\n", name, what, error);
        return error;
    }
    return 0;
}

int ex_alloc_dma(ex_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = ex_alloc_block(sc, "upload", EX_UPD_BLOCK, &sc->sc_useg, &sc->sc_urseg, &kva, &sc->sc_upd_dmamap);
    // Stored before the error is tested, so a block that was mapped but failed in a later step is
    // still known to ex_release_dma. After an earlier failure the value is null, because
    // ex_alloc_block clears it first.
    sc->sc_upd = static_cast<ex_upd*>(kva);
    if (error != 0) return error;
    error = ex_alloc_block(sc, "download", EX_DPD_BLOCK, &sc->sc_dseg, &sc->sc_drseg, &kva, &sc->sc_dpd_dmamap);
    sc->sc_dpd = static_cast<ex_dpd*>(kva);
    if (error != 0) return error;
    memset(sc->sc_dpd, 0, EX_DPD_BLOCK);
    for (int i = 0; i < EX_NDPD; ++i) {
        // Each transmit map takes one packet of up to MCLBYTES in up to EX_NTFRAGS pieces. A chain
        // with more pieces fails to load with EFBIG, which ex_start answers by copying the packet
        // flat.
        if ((error = t->dmamap_create(t, MCLBYTES, EX_NTFRAGS, MCLBYTES, 0, 0, &sc->sc_tx_dmamaps[i])) != 0) {
            sc->sc_tx_dmamaps[i] = nullptr;
            printf("%s: can't create tx DMA map %d, error = %d\n", name, i, error);
            return error;
        }
    }
    for (int i = 0; i < EX_NUPD; ++i) {
        // A receive buffer is one cluster, so one segment is enough, and ex_rxd_arm reads only
        // dm_segs[0].
        if ((error = t->dmamap_create(t, MCLBYTES, 1, MCLBYTES, 0, 0, &sc->sc_rx_dmamaps[i])) != 0) {
            sc->sc_rx_dmamaps[i] = nullptr;
            printf("%s: can't create rx DMA map %d, error = %d\n", name, i, error);
            return error;
        }
    }
    // The list has to be empty before the loop, since each ex_add_rxbuf appends to rx_tail.
    sc->rx_head = sc->rx_tail = nullptr;
    for (int i = 0; i < EX_NUPD; ++i) {
        ex_rxdesc* rxd = &sc->sc_rxdescs[i];
        rxd->rx_dmamap = sc->sc_rx_dmamaps[i];
        rxd->rx_upd = &sc->sc_upd[i];
        // With no old cluster to fall back on, ex_add_rxbuf returns nonzero when it gets no fresh
        // one, and the attach fails instead of running with a short list.
        rxd->rx_mbhead = nullptr;
        rxd->rx_upd->upd_frags[0].fr_len = EX_UPD_FRAG_LEN;
        if (ex_add_rxbuf(sc, rxd) != 0) {
            printf("%s: can't allocate or map rx buffers\n", name);
            return ENOBUFS;
        }
    }
    bus_dmamap_sync(t, sc->sc_upd_dmamap, 0, EX_UPD_BLOCK, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    return 0;
}

// Neither accessor selects a window; ex_mii_readreg and ex_mii_writereg select window 4 around the
// whole bit-bang sequence.
uint32_t bb_read(device* self) { return ex_mgmt_read_bits(self); }
void bb_write(device* self, uint32_t v) { ex_mgmt_write_bits(self, v); }
constinit const mii_bitbang_ops ex_mii_bitbang_ops = {
    .mbo_read = bb_read,
    .mbo_write = bb_write,
    .mbo_mdo = ELINK_PHY_DATA,
    .mbo_mdi = ELINK_PHY_DATA,
    .mbo_mdc = ELINK_PHY_CLK,
    .mbo_dir_host2phy = ELINK_PHY_DIR,
    .mbo_dir_phy2host = 0,
};

}  // namespace

// ---- Attach. Autoconfiguration.

void ex_config(ex_softc* sc) {
    ifnet* ifp = ex_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    callout_init(&sc->ex_mii_callout);
    // The chip is reset before the EEPROM and the media registers are read, so they are read from
    // a known state.
    ex_chip_reset(sc);

    uint8_t macaddr[ETHER_ADDR_LEN];
    for (int i = 0; i < 3; ++i) {
        uint16_t w = ex_eeprom_read(sc, EEPROM_OEM_ADDR0 + i);
        // Each EEPROM word holds two address bytes, high byte first: a word of 0x1234 gives 0x12
        // and then 0x34. A read that times out yields a word of 0, so two zero bytes.
        macaddr[2 * i] = static_cast<uint8_t>(w >> 8);
        macaddr[2 * i + 1] = static_cast<uint8_t>(w);
    }
    printf("%s: MAC address %s\n", name, ether_sprintf(macaddr));
    ex_set_reset_options(sc);

    if (ex_alloc_dma(sc) != 0) {
        // EX_FLAGS_ATTACHED is still clear at this return, so a later ex_detach does nothing and
        // frees nothing twice.
        ex_release_dma(sc);
        return;
    }
    ex_tx_list_init(sc);

    window(sc, 3);
    uint16_t media_options = rd2(sc, ELINK_W3_MEDIA_OPTIONS);
    // From here on EX_CONF_MII decides whether media go through the MII layer or the native table.
    // The front end may have set it already; this only adds it.
    if (media_options & ELINK_MEDIACAP_MII) sc->ex_conf |= EX_CONF_MII;

    sc->ex_mii.mii_ifp = ifp;
    sc->ex_mii.mii_readreg = ex_mii_readreg;
    sc->ex_mii.mii_writereg = ex_mii_writereg;
    sc->ex_mii.mii_statchg = ex_mii_statchg;
    ifmedia* ifm = &sc->ex_mii.mii_media;
    // Both branches below add to or set this media list, so it is initialised before either runs.
    ifmedia_init(ifm, 0, ex_mediachange, ex_mediastatus);
    if (has_conf(sc, EX_CONF_MII)) {
        window(sc, 3);
        // Only the media field is cleared; the other configuration bits are written back as read.
        uint32_t config = rd4(sc, ELINK_W3_INTERNAL_CONFIG) & ~CONFIG_MEDIAMASK_WIDE;
        if (media_options & (ELINK_MEDIACAP_MII | ELINK_MEDIACAP_100BASET4)) config |= 0x00600000;
        if (media_options & ELINK_MEDIACAP_100BASETX) config |= 0x00800000;
        if (media_options & ELINK_MEDIACAP_100BASEFX) config |= 0x00500000;
        wr4(sc, ELINK_W3_INTERNAL_CONFIG, config);
        mii_attach(&sc->sc_dev, &sc->ex_mii, static_cast<int>(0xffffffff), -1, -1, 0);
        if (sc->ex_mii.mii_phys.first == nullptr) {
            // With no PHY found, a "none" entry gives the media layer something to select.
            ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
            ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
        } else {
            ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
        }
    } else {
        ex_probe_native_media(sc);
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = ex_start;
    ifp->if_ioctl = ex_ioctl;
    ifp->if_watchdog = ex_watchdog;
    ifp->if_init = ex_init;
    ifp->if_stop = ex_stop;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);
    // A queue limit that was already set is kept; zero takes the system default.
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    // Offered only for EX_CONF_90XB chips, the same test under which ex_start fills in the
    // checksum bits and ex_upload reads them.
    if (has_conf(sc, EX_CONF_90XB)) ifp->if_capabilities |= IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4;
    if_attach(ifp);
    ether_ifattach(ifp, macaddr);

    // Window 1 is the resting selection. ex_tx_status reads its status register without choosing a
    // window, so it works with whatever the last user left.
    window(sc, 1);
    sc->tx_start_thresh = EX_START_THRESH;
    sc->tx_succ_ok = 0;

    sc->sc_sdhook = shutdownhook_establish(ex_shutdown, sc);
    // A missing hook is only a warning: the interface still works, and ex_detach checks each
    // pointer before it takes the hook down.
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
    sc->sc_powerhook = powerhook_establish(ex_power, sc);
    if (sc->sc_powerhook == nullptr) printf("%s: WARNING: unable to establish power hook\n", name);
    // Set last, as ex_detach undoes the whole attach or nothing on the strength of this flag.
    sc->ex_flags |= EX_FLAGS_ATTACHED;
}

// ---- Media.

void ex_probe_native_media(ex_softc* sc) {
    ifmedia* ifm = &sc->ex_mii.mii_media;
    window(sc, 3);
    // The medium the configuration register names, moved down so that it compares directly with
    // exm_epmedia.
    uint32_t default_media = (rd4(sc, ELINK_W3_INTERNAL_CONFIG) & CONFIG_MEDIAMASK) >> CONFIG_MEDIAMASK_SHIFT;
    uint16_t options = rd2(sc, ELINK_W3_MEDIA_OPTIONS);
    window(sc, 0);
    printf("%s: ", sc->sc_dev.dev_name);
    if ((options & 0x7f) == 0) {
        printf("no media present!\n");
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
        return;
    }
    const ex_media* first = nullptr;
    const ex_media* chosen = nullptr;
    const char* sep = "";
    for (const ex_media* m = ex_native_media; m->exm_name != nullptr; ++m) {
        if ((options & m->exm_mpbit) == 0) continue;
        ifmedia_add(ifm, m->exm_ifmedia, m->exm_epmedia, nullptr);
        printf("%s%s", sep, m->exm_name);
        sep = ", ";
        // Fallback for a default that is not among the media present. If the chip has 10baseT and
        // 100baseTX and the register says 4, the choice is 100baseTX; if it says 3, nothing
        // matches and 10baseT, the first row found, is chosen.
        if (first == nullptr) first = m;
        if (chosen == nullptr && m->exm_epmedia == default_media && (m->exm_ifmedia & IFM_FDX) == 0) chosen = m;
    }
    if (chosen == nullptr) chosen = first;
    printf(", default %s\n", chosen->exm_name);
    ifmedia_set(ifm, chosen->exm_ifmedia);
}

// Called with window 3 selected.
void ex_set_media(ex_softc* sc) {
    const ifmedia_entry* cur = sc->ex_mii.mii_media.ifm_cur;
    bool mii = has_conf(sc, EX_CONF_MII);
    // The duplex bit comes from what the PHY negotiated on MII boards and from the user's
    // selection otherwise. With no current entry it falls back to "none", which is half duplex.
    uint32_t active = mii ? sc->ex_mii.mii_media_active : cur != nullptr ? cur->ifm_media : IFM_ETHER | IFM_NONE;
    wr2(sc, ELINK_W3_MAC_CONTROL, (active & IFM_FDX) ? MAC_CONTROL_FDX : 0);
    if (mii) {
        window(sc, 3);
        uint32_t config = rd4(sc, ELINK_W3_INTERNAL_CONFIG) & ~CONFIG_MEDIAMASK;
        // The shift binds tighter than the OR, so this is the old configuration plus the MII code
        // in the media field.
        wr4(sc, ELINK_W3_INTERNAL_CONFIG, config | ELINKMEDIA_MII << CONFIG_MEDIAMASK_SHIFT);
        (void)mii_media_change(&sc->ex_mii);
        return;
    }
    window(sc, 4);
    wr2(sc, ELINK_W4_MEDIA_STATUS, 0);
    // The old transceiver is switched off and given 800 us before another is enabled, so two are
    // not driven at once when the medium changes.
    command(sc, STOP_TRANSCEIVER);
    delay(800);
    uint32_t media = cur != nullptr ? cur->ifm_media : IFM_ETHER | IFM_NONE;
    switch (ifm_subtype(media)) {
    case IFM_MANUAL: break;
    // Also the way out when there is no current entry, so cur is not null where its ifm_data is
    // read below. The window left selected differs between the exits of this function, and ex_init
    // selects its own afterwards.
    case IFM_NONE: return;
    case IFM_10_T: wr2(sc, ELINK_W4_MEDIA_STATUS, ENABLE_UTP); break;
    case IFM_10_2:
        command(sc, ELINK_STARTCOAX);
        delay(800);
        break;
    case IFM_10_5:
        wr2(sc, ELINK_W4_MEDIA_STATUS, SQE_ENABLE);
        delay(800);
        break;
    // 100BASE-T4 is programmed as the other 100 Mb/s media; its transceiver code follows.
    case IFM_100_TX:
    case IFM_100_FX:
    case IFM_100_T4:
        wr2(sc, ELINK_W4_MEDIA_STATUS, LINKBEAT_ENABLE);
        delay(800);
        break;
    // Native boards hold only entries from ex_native_media or "none", so another subtype means the
    // media list is corrupt. IFM_AUTO belongs to MII boards, which returned above.
    default: panic("ex_set_media: impossible");
    }
    window(sc, 3);
    uint32_t config = rd4(sc, ELINK_W3_INTERNAL_CONFIG) & ~CONFIG_MEDIAMASK;
    // ifm_data is the code from the table: 10base2 puts 3 in the media field. The mask keeps an
    // oversized code from spilling into neighbouring bits.
    wr4(sc, ELINK_W3_INTERNAL_CONFIG, config | (cur->ifm_data << CONFIG_MEDIAMASK_SHIFT & CONFIG_MEDIAMASK));
}

int ex_mediachange(ifnet* ifp) {
    // A full init is what applies the new medium, and it drops the packets in flight. On an
    // interface that is down the choice just waits in ifm_cur until the next ex_init.
    if (if_flags_of(ifp) & IFF_UP) (void)ex_init(ifp);
    return 0;
}

void ex_mediastatus(ifnet* ifp, ifmediareq* req) {
    ex_softc* sc = ex_of(ifp);
    if (has_conf(sc, EX_CONF_MII)) {
        mii_media_report(&sc->ex_mii, req);
        return;
    }
    window(sc, 4);
    const ifmedia_entry* cur = sc->ex_mii.mii_media.ifm_cur;
    req->ifm_status = IFM_AVALID;
    req->ifm_active = static_cast<int32_t>(cur != nullptr ? cur->ifm_media : IFM_ETHER | IFM_NONE);
    // Native media have no PHY to ask, so link state is the chip's own link beat bit.
    if (rd2(sc, ELINK_W4_MEDIA_STATUS) & LINKBEAT_DETECT) req->ifm_status |= IFM_ACTIVE;
    window(sc, 1);
}

// ---- EEPROM and management port.

int ex_eeprom_wait(ex_softc* sc) {
    // Needs window 0 selected by the caller.
    for (int i = 0; i < EX_EEPROM_POLLS; ++i) {
        if ((rd2(sc, ELINK_W0_EEPROM_COMMAND) & ELINK_EEBUSY) == 0) return 0;
        delay(100);
    }
    printf("\n%s: eeprom stays busy.\n", sc->sc_dev.dev_name);
    return 1;
}

uint16_t ex_eeprom_read(ex_softc* sc, int offset) {
    uint16_t readcmd = has_conf(sc, EX_CONF_EEPROM_8BIT) ? READ_EEPROM_WIDE : READ_EEPROM;
    // The offset is cut to six bits, so 0x4a reads word 0x0a; boards with EX_CONF_EEPROM_OFF have
    // their words EEPROM_OFFSET_WORDS further on.
    uint16_t off = has_conf(sc, EX_CONF_EEPROM_OFF) ? uint16_t((offset & 0x3f) + EEPROM_OFFSET_WORDS)
                                                    : uint16_t(offset & 0x3f);
    window(sc, 0);
    // A timeout before or after the command returns 0, which the caller cannot tell from a word
    // that is really 0. Window 0 stays selected in every case.
    if (ex_eeprom_wait(sc) != 0) return 0;
    wr2(sc, ELINK_W0_EEPROM_COMMAND, static_cast<uint16_t>(readcmd + off));
    if (ex_eeprom_wait(sc) != 0) return 0;
    return rd2(sc, ELINK_W0_EEPROM_DATA);
}

uint32_t ex_mgmt_read_bits(device* self) {
    // The casts from device to ex_softc here and below need sc_dev to be the first member of
    // ex_softc.
    return rd2(reinterpret_cast<ex_softc*>(self), ELINK_W4_PHYSMGMT);
}
void ex_mgmt_write_bits(device* self, uint32_t val) {
    wr2(reinterpret_cast<ex_softc*>(self), ELINK_W4_PHYSMGMT, static_cast<uint16_t>(val));
}

int ex_mii_readreg(device* self, int phy, int reg) {
    auto* sc = reinterpret_cast<ex_softc*>(self);
    // With an internal PHY, the other addresses answer 0 without any bus traffic, and the window
    // is left alone.
    if (has_conf(sc, EX_CONF_INTPHY) && phy != EX_PHY_INTERNAL) return 0;
    window(sc, 4);
    int v = mii_bitbang_read_reg(self, &ex_mii_bitbang_ops, phy, reg);
    window(sc, 1);
    return v;
}

void ex_mii_writereg(device* self, int phy, int reg, int val) {
    auto* sc = reinterpret_cast<ex_softc*>(self);
    window(sc, 4);
    mii_bitbang_write_reg(self, &ex_mii_bitbang_ops, phy, reg, val);
    window(sc, 1);
}

void ex_mii_statchg(device* self) {
    auto* sc = reinterpret_cast<ex_softc*>(self);
    window(sc, 3);
    // Read, changed and written back, so a duplex change leaves the other MAC control bits as they
    // were.
    uint16_t mctl = rd2(sc, ELINK_W3_MAC_CONTROL);
    if (sc->ex_mii.mii_media_active & IFM_FDX) mctl |= MAC_CONTROL_FDX;
    else mctl &= ~MAC_CONTROL_FDX;
    wr2(sc, ELINK_W3_MAC_CONTROL, mctl);
    window(sc, 1);
}

// ---- Power, shutdown, activation and detach.

int ex_enable(ex_softc* sc) {
    // Without an enable hook this succeeds and leaves the enabled flag as it was. With one, the
    // flag keeps repeated ex_init calls from enabling the device twice.
    if (sc->enabled || sc->enable == nullptr) return 0;
    if (sc->enable(sc) != 0) {
        printf("%s: de/vice enable failed\n", sc->sc_dev.dev_name);
        return EIO;
    }
    sc->enabled = 1;
    return 0;
}

void ex_disable(ex_softc* sc) {
    if (sc->enabled && sc->disable != nullptr) {
        sc->disable(sc);
        sc->enabled = 0;
    }
}

void ex_power(int why, void* arg) {
    auto* sc = static_cast<ex_softc*>(arg);
    ifnet* ifp = ex_ifp(sc);
    spl_guard s(IPL_NET);
    if (why == PWR_RESUME) {
        // Only an interface that is marked up is restarted. Power comes back before ex_init, which
        // writes registers; on suspend the order is reversed, so ex_stop still talks to a powered
        // chip.
        if (if_flags_of(ifp) & IFF_UP) {
            if (sc->power != nullptr) sc->power(sc, why);
            (void)ex_init(ifp);
        }
    } else if (why == PWR_SUSPEND || why == PWR_STANDBY) {
        ex_stop(ifp, 0);
        if (sc->power != nullptr) sc->power(sc, why);
    }
}

void ex_shutdown(void* arg) {
    auto* sc = static_cast<ex_softc*>(arg);
    spl_guard s(IPL_NET);
    // Passes 1 so that the device is disabled too, unlike the stops on suspend and at the start of
    // ex_init.
    ex_stop(ex_ifp(sc), 1);
}

int ex_activate(device* self, int act) {
    auto* sc = reinterpret_cast<ex_softc*>(self);
    spl_guard s(IPL_NET);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (has_conf(sc, EX_CONF_MII)) mii_activate(&sc->ex_mii, act, -1, -1);
    if_deactivate(ex_ifp(sc));
    return 0;
}

int ex_detach(ex_softc* sc) {
    if ((sc->ex_flags & EX_FLAGS_ATTACHED) == 0) return 0;
    ifnet* ifp = ex_ifp(sc);
    // The callout goes first: ex_tick uses the MII state and re-arms itself, so it must not fire
    // while that state is taken apart.
    callout_stop(&sc->ex_mii_callout);
    if (has_conf(sc, EX_CONF_MII)) mii_detach(&sc->ex_mii, -1, -1);
    ifmedia_delete_instance(&sc->ex_mii.mii_media, IFM_INST_ANY);
    ether_ifdetach(ifp);
    if_detach(ifp);
    // After if_detach, when the network layer no longer has the interface to send or receive
    // through.
    ex_release_dma(sc);
    if (sc->sc_sdhook != nullptr) shutdownhook_disestablish(sc->sc_sdhook);
    if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
    sc->sc_sdhook = nullptr;
    sc->sc_powerhook = nullptr;
    sc->ex_flags &= ~EX_FLAGS_ATTACHED;
    return 0;
}

// ---- Init and stop. IPL_NET.

void ex_chip_reset(ex_softc* sc) {
    command(sc, has_conf(sc, EX_CONF_RESETHACK) ? ELINK_RESET_OPT : uint16_t(GLOBAL_RESET));
    // 100 ms for the reset itself before the first status read. The reset loses what ex_init
    // programmed, so on a running interface ex_init has to follow.
    delay(100000);
    ex_waitcmd(sc);
}

int ex_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    ex_softc* sc = ex_of(ifp);
    // The device must be enabled before the first register access below. When that fails the flags
    // and the timer are cleared, which keeps ex_intr and the watchdog off a chip that is not
    // running.
    int error = ex_enable(sc);
    if (error != 0) {
        if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
        ifp->if_timer = 0;
        printf("%s: interface not running\n", sc->sc_dev.dev_name);
        return error;
    }
    ex_waitcmd(sc);
    // Drops the transmit chain and rebuilds the receive list, so every init starts with an empty
    // download list and all held clusters armed. ex_start needs the first and the upload pointer
    // the second. The 0 keeps the device enabled.
    ex_stop(ifp, 0);

    window(sc, 2);
    const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) {
        // The address comes from the interface's link-level address, not from the EEPROM, so an
        // address changed at run time is what gets programmed.
        wr1(sc, ELINK_W2_ADDR + i, lla[i]);
        wr1(sc, ELINK_W2_ADDR + ETHER_ADDR_LEN + i, 0);
    }
    window(sc, 3);
    command(sc, RX_RESET);
    // Each reset has to finish before the next command is issued.
    ex_waitcmd(sc);
    command(sc, TX_RESET);
    ex_waitcmd(sc);
    if (has_conf(sc, EX_CONF_90XB)) command(sc, ELINK_TXRECLTHRESH | 0xff);
    else wr1(sc, ELINK_TXFREETHRESH, 6);
    command(sc, SET_RX_EARLY_THRESH | 0x7ff);
    wr4(sc, ELINK_DMACTRL, rd4(sc, ELINK_DMACTRL) | ELINK_DMAC_DEFAULT);
    command(sc, SET_RD_0_MASK | XL_WATCHED_INTERRUPTS);
    command(sc, SET_INTR_MASK | XL_WATCHED_INTERRUPTS);
    // Causes left over from before the init are acknowledged, so they are not served as events of
    // the new setup.
    command(sc, ACK_INTR | 0xff);
    if (sc->intr_ack != nullptr) sc->intr_ack(sc);
    ex_set_media(sc);
    ex_set_filter(sc);
    command(sc, STATS_ENABLE);
    command(sc, TX_ENABLE);
    // The list pointer is loaded before the receiver is enabled, so the first frame already has a
    // buffer. The list starts at rx_head, which ex_stop has just rebuilt.
    wr4(sc, ELINK_UPLISTPTR, UPD_DMADDR(sc, sc->rx_head));
    command(sc, RX_ENABLE);
    command(sc, ELINK_UPUNSTALL);
    if (has_conf(sc, EX_CONF_INV_LED_POLARITY | EX_CONF_INV_MII_POWER)) {
        ex_set_reset_options(sc);
        window(sc, 3);
    }
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    // Packets queued while the chip was down go out now. IFF_OACTIVE is cleared first because
    // ex_start sets it again when it hands over a chain.
    ex_start(ifp);
    window(sc, 1);
    // ex_stop cancelled the callout, so the one-second tick is started again here and renews
    // itself from then on.
    callout_reset(&sc->ex_mii_callout, hz, ex_tick, sc);
    return 0;
}

void ex_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    ex_softc* sc = ex_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    // Receiver and transmitter are stopped before the lists change, because the chip may still be
    // using the buffers freed below.
    command(sc, RX_DISABLE);
    command(sc, TX_DISABLE);
    command(sc, STOP_TRANSCEIVER);
    for (ex_txdesc* tx = sc->tx_head; tx != nullptr; tx = tx->tx_next) {
        if (tx->tx_mbhead != nullptr) {
            // The map is unloaded before its mbuf is freed, so the DMA mapping does not outlive
            // the memory.
            t->dmamap_unload(t, tx->tx_dmamap);
            m_freem(tx->tx_mbhead);
            tx->tx_mbhead = nullptr;
        }
        tx->tx_dpd->dpd_nextptr = 0;
        tx->tx_dpd->dpd_fsh = 0;
        dpd_sync(sc, tx, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    sc->tx_head = sc->tx_tail = nullptr;
    // Must follow the loop above: it clears every tx_mbhead, and an mbuf still hanging there would
    // be lost.
    ex_tx_list_init(sc);
    // The receive list is rebuilt from the clusters it holds, each armed again.
    sc->rx_head = sc->rx_tail = nullptr;
    for (ex_rxdesc& rxd : sc->sc_rxdescs) {
        // Held clusters keep their loaded maps and are only linked again. An empty descriptor gets
        // a fresh cluster, and if that fails it stays off the list, which is then one shorter.
        if (rxd.rx_mbhead != nullptr) ex_rxd_arm(sc, &rxd);
        else (void)ex_add_rxbuf(sc, &rxd);
    }
    command(sc, uint16_t(ACK_INTR | uint16_t(S_INTR_LATCH)));
    callout_stop(&sc->ex_mii_callout);
    if (has_conf(sc, EX_CONF_MII)) mii_stop_all(&sc->ex_mii);
    if (disable) ex_disable(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

void ex_tx_list_init(ex_softc* sc) {
    // Links every descriptor into the free list in array order, with a null link at the end. It
    // overwrites the chain pointers without looking, so it may run only when no descriptor holds
    // an mbuf.
    for (int i = 0; i < EX_NDPD; ++i) {
        ex_txdesc* tx = &sc->sc_txdescs[i];
        tx->tx_dmamap = sc->sc_tx_dmamaps[i];
        tx->tx_dpd = &sc->sc_dpd[i];
        tx->tx_next = i + 1 < EX_NDPD ? &sc->sc_txdescs[i + 1] : nullptr;
        tx->tx_mbhead = nullptr;
    }
    sc->tx_free = &sc->sc_txdescs[0];
    sc->tx_ftail = &sc->sc_txdescs[EX_NDPD - 1];
}

// Process context; runs at IPL_NET.
int ex_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    ex_softc* sc = ex_of(ifp);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->ex_mii.mii_media, cmd);
        break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        // ENETRESET reports that the multicast list changed, which needs only a new filter and not
        // a full init, so it is turned into success.
        if (error == ENETRESET) {
            if (sc->enabled) ex_set_filter(sc);
            error = 0;
        }
        break;
    }
    return error;
}

void ex_set_filter(ex_softc* sc) {
    ifnet* ifp = ex_ifp(sc);
    uint16_t mask = FIL_INDIVIDUAL | FIL_BRDCST;
    int flags = if_flags_of(ifp);
    if (flags & IFF_PROMISC) mask |= FIL_PROMISC;
    if (flags & IFF_MULTICAST) {
        // A chip without the hash filter, or an interface that asked for all multicast, takes
        // every multicast frame and leaves the sorting to the stack.
        if (!has_conf(sc, EX_CONF_90XB) || (flags & IFF_ALLMULTI)) {
            mask |= FIL_MULTICAST;
        } else {
            bool range = false;
            for (ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr; enm = enm->enm_list.next) {
                // A hash bit stands for single addresses. An entry with different low and high
                // ends is a range, so the walk stops and the filter falls back to all multicast.
                if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                    range = true;
                    break;
                }
                // The low eight bits of the CRC pick one of 256 filter bits: a CRC of 0x1234abcd
                // sets bit 0xcd. Different addresses can share a bit, so unwanted frames may still
                // get through.
                uint32_t h = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN) & 0xff;
                command(sc, static_cast<uint16_t>(ELINK_SETHASHFILBIT | h));
            }
            mask |= range ? FIL_MULTICAST : FIL_MULTIHASH;
        }
    }
    command(sc, static_cast<uint16_t>(SET_RX_FILTER | mask));
}

// ---- Transmit. IPL_NET.

void ex_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    ex_softc* sc = ex_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    // One chain at a time: while tx_head is set, new packets stay in if_snd until ex_download_done
    // gives the descriptors back and ex_intr calls here again.
    if (sc->tx_head != nullptr || sc->tx_free == nullptr) return;

    ex_txdesc* prev = nullptr;
    while (sc->tx_free != nullptr) {
        // The packet is only looked at, not dequeued, so it keeps its place in the queue if the
        // flat copy below cannot be made.
        mbuf* mb_head = ifp->if_snd.ifq_head;
        if (mb_head == nullptr) break;
        ex_txdesc* txp = sc->tx_free;
        bus_dmamap_t map = txp->tx_dmamap;
        // A packet longer than a cluster is refused before loading. It fails the length test below
        // as well, so it is dropped and counted instead of being copied.
        int error = mb_head->m_pkthdr.len > MCLBYTES ? EFBIG
                                                     : t->dmamap_load_mbuf(t, map, mb_head, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
        if (error == EFBIG && mb_head->m_pkthdr.len <= MCLBYTES) {
            // More pieces than a descriptor has fragments: sent from one flat copy.
            mbuf* copy = nic_tx_copy(t, map, name, mb_head, false);
            if (copy == nullptr) {
                printf("%s: too many segments, aborting\n", name);
                break;
            }
            printf("%s: too many segments, retrying\n", name);
            (void)IF_DEQUEUE(&ifp->if_snd);
            // The original is freed once the copy stands in for it. The code below uses map
            // straight away, so nic_tx_copy has to leave the copy loaded in it.
            m_freem(mb_head);
            mb_head = copy;
        } else if (error != 0) {
            printf("%s: can't load mbuf chain, error = %d\n", name, error);
            // The bad packet is removed before the loop goes on, otherwise it would be met again
            // at the head for ever. The descriptor was not taken yet and serves the next packet.
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            ++ifp->if_data.ifi_oerrors;
            continue;
        } else {
            (void)IF_DEQUEUE(&ifp->if_snd);
        }
        sc->tx_free = txp->tx_next;
        // Cuts the descriptor off the free list. The last one of the chain keeps this null link,
        // and ex_download_done relies on it when it splices the chain back.
        txp->tx_next = nullptr;

        ex_dpd* dpd = txp->tx_dpd;
        uint32_t totlen = 0;
        for (int seg = 0; seg < map->dm_nsegs; ++seg) {
            dpd->dpd_frags[seg].fr_addr = map->dm_segs[seg].ds_addr;
            dpd->dpd_frags[seg].fr_len = map->dm_segs[seg].ds_len;
            totlen += map->dm_segs[seg].ds_len;
        }
        // The last fragment is marked for the chip. Segments of 14, 1000 and 446 bytes fill
        // fragments 0 to 2, totlen becomes 1460 and fragment 2 gets EX_FR_LAST.
        dpd->dpd_frags[map->dm_nsegs - 1].fr_len |= EX_FR_LAST;
        bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
        txp->tx_mbhead = mb_head;
        dpd->dpd_nextptr = 0;
        uint32_t fsh = totlen & EX_DPD_LEN_MASK;
        if (has_conf(sc, EX_CONF_90XB)) {
            uint32_t cs = mb_head->m_pkthdr.csum_flags;
            if (cs & M_CSUM_IPv4) fsh |= EX_DPD_IPCKSUM;
            // A packet has one transport protocol, so TCP and UDP exclude each other, while the IP
            // header checksum is asked for separately.
            if (cs & M_CSUM_TCPv4) fsh |= EX_DPD_TCPCKSUM;
            else if (cs & M_CSUM_UDPv4) fsh |= EX_DPD_UDPCKSUM;
        }
        dpd->dpd_fsh = fsh;
        dpd_sync(sc, txp, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        if (prev != nullptr) {
            // The previous descriptor is linked only after this one is filled in and synced, and
            // is then synced a second time because its link changed.
            prev->tx_dpd->dpd_nextptr = DPD_DMADDR(sc, txp);
            dpd_sync(sc, prev, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            prev->tx_next = txp;
        } else {
            sc->tx_head = txp;
        }
        sc->tx_tail = prev = txp;
        // The chip has not been given the chain yet, so the mbuf is still intact when the tap
        // reads it.
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, mb_head);
    }
    // With no free descriptor left the old tail now belongs to the chain, and a stale pointer
    // would still name it.
    if (sc->tx_free == nullptr) sc->tx_ftail = nullptr;
    if (sc->tx_head == nullptr) return;

    // Three packets in a chain thus cause one download-complete interrupt, and when it comes the
    // whole chain is done.
    sc->tx_tail->tx_dpd->dpd_fsh |= EX_DPD_DNIND;
    dpd_sync(sc, sc->tx_tail, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    if_flags_set(ifp, IFF_OACTIVE);
    command(sc, ELINK_DNUNSTALL);
    // Starts the download, so it comes after the last sync of every descriptor; after this write
    // the chain belongs to the chip.
    wr4(sc, ELINK_DNLISTPTR, DPD_DMADDR(sc, sc->tx_head));
    ifp->if_timer = EX_TX_TIMEOUT;
}

bool ex_tx_status(ex_softc* sc) {
    // Returns true when it re-initialised the chip. ex_init has by then freed the old chain and
    // perhaps started a new one, so the caller must not finish a chain on the strength of the
    // status it read earlier.
    ifnet* ifp = ex_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    bool reinit = false;
    // The status stack holds a few entries: a chip that never empties it is left after a bound.
    for (int n = 0; n < 32; ++n) {
        uint8_t i = rd1(sc, ELINK_TXSTATUS);
        if ((i & TXS_COMPLETE) == 0) break;
        // Writing the register drops the entry just read, so that the next pass sees the following
        // one.
        wr1(sc, ELINK_TXSTATUS, 0);
        if (i & TXS_JABBER) {
            ++ifp->if_data.ifi_oerrors;
            if (if_flags_of(ifp) & IFF_DEBUG) printf("%s: jabber (%x)\n", name, i);
            (void)ex_init(ifp);
            reinit = true;
        } else if (i & TXS_UNDERRUN) {
            ++ifp->if_data.ifi_oerrors;
            if (if_flags_of(ifp) & IFF_DEBUG) printf("%s: fifo underrun (%x) @%d\n", name, i, sc->tx_start_thresh);
            // The threshold rises only if the underrun came after fewer than 100 good completions,
            // so a rare underrun on a busy link does not change it. The count restarts at zero
            // either way.
            if (sc->tx_succ_ok < 100) {
                sc->tx_start_thresh += 20;
                if (sc->tx_start_thresh > EX_START_THRESH_MAX) sc->tx_start_thresh = EX_START_THRESH_MAX;
            }
            sc->tx_succ_ok = 0;
            (void)ex_init(ifp);
            reinit = true;
        } else if (i & TXS_MAX_COLLISION) {
            ++ifp->if_data.ifi_collisions;
            // Too many collisions stop the transmitter, and enabling it again is enough; the chain
            // and its descriptors stay as they are.
            command(sc, TX_ENABLE);
            if_flags_clear(ifp, IFF_OACTIVE);
        } else {
            // Counted up to 127 and held there: a count that wrapped would make a long run
            // of good transmissions look like a short one.
            if (sc->tx_succ_ok < 127) ++sc->tx_succ_ok;
        }
    }
    return reinit;
}

void ex_watchdog(ifnet* ifp) {
    ex_softc* sc = ex_of(ifp);
    log(LOG_ERR, "%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    // The reset clears a hung chip, and ex_init then frees the stuck chain and sends what is still
    // queued.
    ex_chip_reset(sc);
    (void)ex_init(ifp);
}

// ---- Receive. IPL_NET.

int ex_add_rxbuf(ex_softc* sc, ex_rxdesc* rxd) {
    bus_dma_tag* t = sc->sc_dmat;
    mbuf* m = nic_rx_cluster();
    int rval = 0;
    if (m == nullptr) {
        // Nothing to arm: the descriptor stays off the list. When it does have an old cluster,
        // that one is armed again and the return value of 1 tells the caller that the frame in it
        // is given up.
        if (rxd->rx_mbhead == nullptr) return 1;
        rval = 1;                          // the old cluster goes back
    } else {
        // The map still holds the old cluster and must be unloaded before it takes the new one.
        // The old mbuf is not freed, so a caller that wants it must have saved its pointer.
        if (rxd->rx_mbhead != nullptr) t->dmamap_unload(t, rxd->rx_dmamap);
        rxd->rx_mbhead = m;
        int error = t->dmamap_load(t, rxd->rx_dmamap, m->m_ext.ext_buf, MCLBYTES, nullptr,
                                   BUS_DMA_READ | BUS_DMA_NOWAIT);
        if (error != 0) {
            printf("%s: can't load rx buffer, error = %d\n", sc->sc_dev.dev_name, error);
            // The old cluster is already detached at this point, so there is no buffer to fall
            // back on.
            panic("ex_add_rxbuf");
        }
    }
    ex_rxd_arm(sc, rxd);
    return rval;
}

void ex_rxdrain(ex_softc* sc) {
    // Goes by the descriptor array and not by the list, so clusters that are off the list are
    // freed too. The receiver must be stopped, as the chip could otherwise write into freed
    // memory.
    for (ex_rxdesc& rxd : sc->sc_rxdescs) {
        if (rxd.rx_mbhead == nullptr) continue;
        sc->sc_dmat->dmamap_unload(sc->sc_dmat, rxd.rx_dmamap);
        m_freem(rxd.rx_mbhead);
        rxd.rx_mbhead = nullptr;
    }
    sc->rx_head = sc->rx_tail = nullptr;
}

namespace {

// Takes what the chip uploaded, one pass over the list at most.
void ex_upload(ex_softc* sc) {
    ifnet* ifp = ex_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    const bool vlan_mtu = (sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU) != 0;
    // Served descriptors go back to the tail, so without the count a steady stream of frames could
    // keep this loop running.
    for (int n = 0; n < EX_NUPD && sc->rx_head != nullptr; ++n) {
        ex_rxdesc* rxd = sc->rx_head;
        upd_sync(sc, rxd, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint32_t status = rxd->rx_upd->upd_pktstatus;
        if ((status & EX_UPD_COMPLETE) == 0) break;
        // The descriptor leaves the list before it is armed again. If it was the only one, rx_tail
        // must be cleared too, or ex_rxd_arm would link the descriptor to itself.
        sc->rx_head = rxd->rx_next;
        if (sc->rx_head == nullptr) sc->rx_tail = nullptr;
        bus_dmamap_sync(t, rxd->rx_dmamap, 0, rxd->rx_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        // A length of 60 passes the test below, while 10 fails because it is shorter than the
        // 14-byte Ethernet header.
        uint32_t len = status & EX_UPD_PKTLENMASK;
        bool error = (status & (vlan_mtu ? EX_UPD_ERR_VLAN : EX_UPD_ERR)) != 0;
        // A length the buffer cannot hold or no frame can have is an input error too.
        if (error || len < ETHER_HDR_LEN || len > EX_RXBUF_LEN) {
            ++ifp->if_data.ifi_ierrors;
            ex_rxd_arm(sc, rxd);
            continue;
        }
        // Saved first, because ex_add_rxbuf puts the new cluster in rx_mbhead. On success this
        // mbuf belongs to this function alone.
        mbuf* m = rxd->rx_mbhead;
        if (ex_add_rxbuf(sc, rxd) != 0) {
            ++ifp->if_data.ifi_ierrors;       // no fresh cluster: the frame's went back
            continue;
        }
        m->m_pkthdr.rcvif = ifp;
        // m_data already points two bytes into the cluster, where ex_rxd_arm told the chip to put
        // the frame, so only the lengths are missing.
        m->m_pkthdr.len = m->m_len = static_cast<int>(len);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        if (has_conf(sc, EX_CONF_90XB)) {
            uint32_t cs = 0;
            // The plain flag says the chip checked the sum, and the BAD flag is added only when
            // the check failed. A packet the chip did not check gets neither, which leaves the
            // check to the stack.
            if (status & EX_UPD_IPCHECKED) {
                cs |= M_CSUM_IPv4;
                if (status & EX_UPD_IPCKSUMERR) cs |= M_CSUM_IPv4_BAD;
            }
            if (status & EX_UPD_TCPCHECKED) {
                cs |= M_CSUM_TCPv4;
                if (status & EX_UPD_TCPCKSUMERR) cs |= M_CSUM_TCP_UDP_BAD;
            } else if (status & EX_UPD_UDPCHECKED) {
                cs |= M_CSUM_UDPv4;
                if (status & EX_UPD_UDPCKSUMERR) cs |= M_CSUM_TCP_UDP_BAD;
            }
            m->m_pkthdr.csum_flags = cs;
        }
        ++ifp->if_data.ifi_ipackets;
        // Hands the mbuf over; it must not be touched after this call.
        ifp->if_input(ifp, m);
    }
}

// The chain the chip finished goes back to the free list whole.
void ex_download_done(ex_softc* sc) {
    ifnet* ifp = ex_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    // The chain is finished, so the watchdog is disarmed; ex_start sets the timer again for the
    // next chain.
    ifp->if_timer = 0;
    ex_txdesc* last = nullptr;
    for (ex_txdesc* tx = sc->tx_head; tx != nullptr; tx = tx->tx_next) {
        dpd_sync(sc, tx, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if (tx->tx_mbhead != nullptr) {
            nic_tx_done(t, tx->tx_dmamap, &tx->tx_mbhead);
            ++ifp->if_data.ifi_opackets;
        }
        last = tx;
    }
    if (last != nullptr) {
        // The chain is spliced behind the free descriptors: with E and F free and A, B, C done,
        // the list becomes E, F, A, B, C with C as its tail. If ex_start had used them all, the
        // chain itself becomes the free list.
        if (sc->tx_free != nullptr) sc->tx_ftail->tx_next = sc->tx_head;
        else sc->tx_free = sc->tx_head;
        sc->tx_ftail = last;
    }
    sc->tx_head = sc->tx_tail = nullptr;
    // Cleared together with tx_head, as both have to say that nothing is in flight before ex_start
    // builds the next chain.
    if_flags_clear(ifp, IFF_OACTIVE);
}

}  // namespace

// ---- The interrupt. IPL_NET: 1 when the chip was interrupting.

int ex_intr(void* arg) {
    auto* sc = static_cast<ex_softc*>(arg);
    ifnet* ifp = ex_ifp(sc);
    // Returns 0 without touching the chip when the interface is stopped or the device inactive, so
    // other handlers on a shared line get their turn.
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0 || (sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return 0;
    int handled = 0;
    // A chip whose status never clears is served a bounded number of passes.
    for (int round = 0; round < EX_INTR_ROUNDS; ++round) {
        uint16_t stat = rd2(sc, ELINK_STATUS);
        if ((stat & XL_WATCHED_INTERRUPTS) == 0 && (stat & S_INTR_LATCH) == 0) break;
        handled = 1;
        // Acknowledged before the work is done: an event that arrives during the service below
        // sets its bit again and is picked up by the next pass instead of being lost.
        command(sc, static_cast<uint16_t>(ACK_INTR | (stat & (XL_WATCHED_INTERRUPTS | S_INTR_LATCH))));
        if (sc->intr_ack != nullptr) sc->intr_ack(sc);
        if (stat & S_HOST_ERROR) {
            printf("%s: adapter failure (%x)\n", sc->sc_dev.dev_name, stat);
            ex_chip_reset(sc);
            (void)ex_init(ifp);
            // The remaining status bits describe the chip before its reset, so none of them is
            // acted on.
            return 1;
        }
        // A re-initialisation hands the chip a new chain; a download-complete read before it
        // was about the chain the re-initialisation dropped, and must not finish the new one.
        const bool reinit = (stat & S_TX_COMPLETE) && ex_tx_status(sc);
        if (stat & S_UPD_STATS) ex_read_stats(sc);
        if ((stat & S_DN_COMPLETE) && !reinit) ex_download_done(sc);
        if (stat & S_UP_COMPLETE) {
            ex_upload(sc);
            // The chip reached the zero link at the end of the list and has no descriptor to go on
            // from. Descriptors armed since then are not seen until ex_init loads the pointer
            // again with rx_head.
            if (rd4(sc, ELINK_UPLISTPTR) == 0) {
                printf("%s: uplistptr was 0\n", sc->sc_dev.dev_name);
                (void)ex_init(ifp);
            } else if (rd4(sc, ELINK_UPPKTSTATUS) & ELINK_UPPKTSTATUS_STALLED) {
                printf("%s: receive stalled\n", sc->sc_dev.dev_name);
                // A stalled chip still has its place in the list, and ex_upload has just given it
                // buffers, so it only needs to be told to go on.
                command(sc, ELINK_UPUNSTALL);
            }
        }
        // An ex_init that failed during this pass has cleared IFF_RUNNING, and the chip must then
        // be left alone.
        if ((if_flags_of(ifp) & IFF_RUNNING) == 0) break;
    }
    // Sends what queued up behind the last chain; if a chain is still in flight, ex_start returns
    // at once.
    if (handled && ifp->if_snd.ifq_head != nullptr) ex_start(ifp);
    return handled;
}

// ---- Statistics.

void ex_read_stats(ex_softc* sc) {
    ifnet* ifp = ex_ifp(sc);
    window(sc, 6);
    uint8_t b[10];
    for (int i = 0; i < 10; ++i) b[i] = rd1(sc, ELINK_W6_STATS + i);
    ifp->if_data.ifi_ipackets += b[7] + (uint32_t(b[9] & 0x3) << 8);
    // Byte 9 carries the upper two bits of the packet counts: with b[6] at 4 and b[9] at 0x21, the
    // count is 4 + (2 << 8) = 516.
    ifp->if_data.ifi_opackets += b[6] + (uint32_t((b[9] >> 4) & 0x3) << 8);
    ifp->if_data.ifi_ierrors += b[5];
    // The second count is weighted by two: b[4] of 3 and b[2] of 2 add 7 collisions.
    ifp->if_data.ifi_collisions += b[4] + 2u * b[2];
    (void)rd2(sc, 0x0a);
    (void)rd2(sc, 0x0c);
    window(sc, 4);
    (void)rd1(sc, ELINK_W4_BADSSD);
    // Back to the resting window, since this runs in the middle of ex_intr as well as from
    // ex_tick.
    window(sc, 1);
}

void ex_print_stats(ex_softc* sc) {
    const ifnet* ifp = ex_ifp(sc);
    printf("in %llu out %llu ierror %llu oerror %llu ibytes %llu obytes %llu\n",
           static_cast<unsigned long long>(ifp->if_data.ifi_ipackets),
           static_cast<unsigned long long>(ifp->if_data.ifi_opackets),
           static_cast<unsigned long long>(ifp->if_data.ifi_ierrors),
           static_cast<unsigned long long>(ifp->if_data.ifi_oerrors),
           static_cast<unsigned long long>(ifp->if_data.ifi_ibytes),
           static_cast<unsigned long long>(ifp->if_data.ifi_obytes));
}

void ex_tick(void* arg) {
    auto* sc = static_cast<ex_softc*>(arg);
    // An inactive device is not touched, and since the callout is not set again the ticking ends
    // here.
    if ((sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return;
    spl_guard s(IPL_NET);
    if (has_conf(sc, EX_CONF_MII)) mii_periodic_tick(&sc->ex_mii);
    // Skipped while a command is in progress, because reading the counters means issuing window
    // commands; the next tick tries again.
    if ((rd2(sc, ELINK_STATUS) & S_COMMAND_IN_PROGRESS) == 0) ex_read_stats(sc);
    callout_reset(&sc->ex_mii_callout, hz, ex_tick, sc);
}
