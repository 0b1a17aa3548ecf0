// The an core: the card's command mailbox, the two buffer access paths and record reads and
// writes; attach, init, stop, transmit, receive, the interrupt, the status poll, the watchdog
// and the media hooks. The configuration requests are in if_an_ioctl.cc. See anvar.h.
#include "dev/nic/anvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/sleep.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/nic_dma.h"
#include "include/sys/errno.h"
#include "net/bpf.h"
#include "net/if_var.h"
#include "net/mbuf.h"

namespace {

uint16_t rd(const an_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_bt, sc->sc_bh, r); }
void wr(const an_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_bt, sc->sc_bh, r, v); }
bool debugging(an_softc* sc) { return (if_flags_of(an_ifp(sc)) & IFF_DEBUG) != 0; }
const char* name_of(const an_softc* sc) { return sc->sc_dev.dev_name; }
an_softc* an_of(ifnet* ifp) { return static_cast<an_softc*>(ifp->if_softc); }

uint16_t& rec_len(void* rec) { return static_cast<uint16_t*>(rec)[0]; }
uint16_t rec_type(const void* rec) { return static_cast<const uint16_t*>(rec)[1]; }

// Card rate (500 kb/s units) to media subtype; -1 for none.
int rate_subtype(int rate) {
    switch (rate) {
    case 2: return AN_IFM_DS1;
    case 4: return AN_IFM_DS2;
    case 11: return AN_IFM_DS5;
    case 22: return AN_IFM_DS11;
    default: return -1;
    }
}

// The transmit ring: four card buffers, all free. 0 or the allocation's error.
int alloc_tx_ring(an_softc* sc) {
    for (int i = 0; i < AN_TX_RING_CNT; ++i) {
        if (int error = an_alloc_nicmem(sc, AN_TX_BUFLEN, &sc->sc_txd.an_tx_fids[i])) return error;
        sc->sc_txd.an_tx_ring[i] = 0;
    }
    sc->sc_txd.an_tx_prod = sc->sc_txd.an_tx_cons = 0;
    return 0;
}

void set_rec(void* rec, int len, uint16_t type) {
    rec_len(rec) = static_cast<uint16_t>(len);
    static_cast<uint16_t*>(rec)[1] = type;
}

}  // namespace

// ---- Card access.

int an_cmd(an_softc* sc, uint16_t cmd, uint16_t val) {
    spl_assert(IPL_NET);
    if (const uint16_t busy = rd(sc, AN_COMMAND); busy & AN_CMD_BUSY) {
        if (debugging(sc)) printf("%s: command 0x%x busy\n", name_of(sc), busy);
        wr(sc, AN_EVENT_ACK, AN_EV_CLR_STUCK_BUSY);
    }
    wr(sc, AN_PARAM0, val);
    wr(sc, AN_PARAM1, 0);
    wr(sc, AN_PARAM2, 0);
    wr(sc, AN_COMMAND, cmd);
    int i = 0;
    for (; i < AN_TIMEOUT; ++i) {
        if (rd(sc, AN_EVENT_STAT) & AN_EV_CMD) break;
        if (rd(sc, AN_COMMAND) == cmd) wr(sc, AN_COMMAND, cmd);   // the card did not take it
        delay(AN_POLL_US);
    }
    const uint16_t stat = rd(sc, AN_STATUS);
    if (rd(sc, AN_COMMAND) & AN_CMD_BUSY) wr(sc, AN_EVENT_ACK, AN_EV_CLR_STUCK_BUSY);
    wr(sc, AN_EVENT_ACK, AN_EV_CMD);
    if (i == AN_TIMEOUT) {
        if (debugging(sc)) printf("%s: command 0x%x param 0x%x timeout\n", name_of(sc), cmd, val);
        return ETIMEDOUT;
    }
    if (stat & AN_STAT_CMD_RESULT) {
        if (debugging(sc)) printf("%s: command 0x%x param 0x%x stat 0x%x\n", name_of(sc), cmd, val, stat);
        return EIO;
    }
    return 0;
}

void an_wait_ready(an_softc* sc) {
    assert_may_sleep();
    wr(sc, AN_COMMAND, AN_CMD_NOOP);
    for (int i = 0; i < 3 * hz; ++i) {
        if (rd(sc, AN_EVENT_STAT) & AN_EV_CMD) break;
        (void)timed_sleep(sc, PWAIT, "anatch", 1, nullptr);
    }
    wr(sc, AN_EVENT_ACK, AN_EV_CMD);
}

void an_reset(an_softc* sc) {
    if (!sc->sc_enabled) return;
    (void)an_cmd(sc, AN_CMD_ENABLE, 0);
    (void)an_cmd(sc, AN_CMD_FW_RESTART, 0);
    (void)an_cmd(sc, AN_CMD_NOOP, 0);
    if (an_cmd(sc, AN_CMD_FORCE_SYNCLOSS, 0) == ETIMEDOUT) printf("%s: reset failed\n", name_of(sc));
    (void)an_cmd(sc, AN_CMD_DISABLE, 0);
}

int an_seek_bap(an_softc* sc, uint16_t id, uint16_t off, uint32_t datareg) {
    uint32_t selreg, offreg;
    switch (datareg) {
    case AN_DATA0: selreg = AN_SEL0; offreg = AN_OFF0; break;
    case AN_DATA1: selreg = AN_SEL1; offreg = AN_OFF1; break;
    default: panic("%s: invalid chan: %x\n", name_of(sc), datareg);
    }
    wr(sc, selreg, id);
    wr(sc, offreg, off);
    for (int i = 0; i < AN_TIMEOUT; ++i) {
        if ((rd(sc, offreg) & (AN_OFF_BUSY | AN_OFF_ERR)) == 0) return 0;
        delay(AN_POLL_US);
    }
    if (debugging(sc)) printf("%s: seek(0x%x, 0x%x, 0x%x) timeout\n", name_of(sc), id, off, datareg);
    return ETIMEDOUT;
}

int an_read_bap(an_softc* sc, uint16_t id, int off, void* buf, int len) {
    if (off != -1 && an_seek_bap(sc, id, static_cast<uint16_t>(off), AN_DATA1) != 0) return EIO;
    auto* p = static_cast<uint8_t*>(buf);
    for (int i = 0; i < len / 2; ++i, p += 2) {
        const uint16_t w = rd(sc, AN_DATA1);
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
    }
    if (len & 1) *p = bus_space_read_1(sc->sc_bt, sc->sc_bh, AN_DATA1);
    return 0;
}

int an_write_bap(an_softc* sc, uint16_t id, int off, const void* buf, int len) {
    if (off != -1 && an_seek_bap(sc, id, static_cast<uint16_t>(off), AN_DATA0) != 0) return EIO;
    const auto* p = static_cast<const uint8_t*>(buf);
    for (int i = 0; i < len / 2; ++i, p += 2) wr(sc, AN_DATA0, static_cast<uint16_t>(p[0] | p[1] << 8));
    if (len & 1) bus_space_write_1(sc->sc_bt, sc->sc_bh, AN_DATA0, *p);
    return 0;
}

int an_read_rid(an_softc* sc, void* rec) {
    const int cap = rec_len(rec);
    const uint16_t id = rec_type(rec);
    if (cap == 0 || id == 0) return EINVAL;
    if (an_cmd(sc, AN_CMD_ACCESS, id) != 0 || an_seek_bap(sc, id, 0, AN_DATA1) != 0) return EIO;
    // The card's length counts itself: below 2 there is no record, and the data part must
    // fit what the buffer holds behind its header.
    const int len = rd(sc, AN_DATA1);
    if (len < 2 || len - 2 > cap - AN_RID_HDR_LEN) {
        if (debugging(sc))
            printf("%s: RID 0x%04x record length mismatch-- expected %d, got %d\n", name_of(sc), id, cap, len);
        return ENOSPC;
    }
    rec_len(rec) = static_cast<uint16_t>(len);
    uint8_t* p = static_cast<uint8_t*>(rec) + AN_RID_HDR_LEN;
    for (int i = 0; i < (len - 2) / 2; ++i, p += 2) {
        const uint16_t w = rd(sc, AN_DATA1);
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
    }
    return 0;
}

int an_write_rid(an_softc* sc, const void* rec) {
    const int len = static_cast<const uint16_t*>(rec)[0];
    const uint16_t id = rec_type(rec);
    if (an_cmd(sc, AN_CMD_ACCESS, id) != 0 || an_seek_bap(sc, id, 0, AN_DATA1) != 0) return EIO;
    wr(sc, AN_DATA1, static_cast<uint16_t>(len - 2));
    const uint8_t* p = static_cast<const uint8_t*>(rec) + AN_RID_HDR_LEN;
    for (int i = 0; i < (len - AN_RID_HDR_LEN) / 2; ++i, p += 2) wr(sc, AN_DATA1, static_cast<uint16_t>(p[0] | p[1] << 8));
    return an_cmd(sc, AN_CMD_ACCESS_WRITE, id) != 0 ? EIO : 0;
}

int an_alloc_nicmem(an_softc* sc, int len, uint16_t* id) {
    if (an_cmd(sc, AN_CMD_ALLOC_MEM, static_cast<uint16_t>(len)) != 0) {
        printf("%s: failed to allocate %d bytes on NIC\n", name_of(sc), len);
        return ENOMEM;
    }
    int i = 0;
    for (; i < AN_TIMEOUT; ++i) {
        if (rd(sc, AN_EVENT_STAT) & AN_EV_ALLOC) break;
        delay(AN_POLL_US);
    }
    if (i == AN_TIMEOUT) return ETIMEDOUT;
    wr(sc, AN_EVENT_ACK, AN_EV_ALLOC);
    *id = rd(sc, AN_ALLOC_FID);
    if (an_seek_bap(sc, *id, 0, AN_DATA0) != 0) return EIO;
    for (i = 0; i < len / 2; ++i) wr(sc, AN_DATA0, 0);
    return 0;
}

// ---- Attach and detach.

int an_attach(an_softc* sc) {
    spl_guard s(IPL_NET);
    const char* name = name_of(sc);
    ifnet* ifp = an_ifp(sc);
    sc->sc_associated = 0;
    an_wait_ready(sc);
    if (an_cmd(sc, AN_CMD_READCFG, 0) != 0) {
        printf("%s: failed to load config data\n", name);
        return EIO;
    }
    set_rec(&sc->sc_config, AN_LEN_GENCONFIG, AN_RID_GENCONFIG);
    set_rec(&sc->sc_caps, AN_LEN_CAPABILITIES, AN_RID_CAPABILITIES);
    set_rec(&sc->sc_ssidlist, AN_LEN_SSIDLIST, AN_RID_SSIDLIST);
    set_rec(&sc->sc_aplist, AN_LEN_APLIST, AN_RID_APLIST);
    if (an_read_rid(sc, &sc->sc_config) != 0 || an_read_rid(sc, &sc->sc_caps) != 0 ||
        an_read_rid(sc, &sc->sc_ssidlist) != 0 || an_read_rid(sc, &sc->sc_aplist) != 0) {
        printf("%s: read record failed\n", name);
        return EIO;
    }

    // The keys the card holds: the temporary record once, then the permanent ones as the
    // card hands them out, until the selector record, an index past 3 or an error. A card
    // that never ends the list is read a bounded number of times.
    set_rec(&sc->sc_buf, AN_LEN_WEPKEY, AN_RID_WEP_TEMP);
    int error = an_read_rid(sc, &sc->sc_buf);
    for (int reads = 0; error == 0 && reads < AN_KEY_READS; ++reads) {
        const uint16_t idx = an_rec_get16(&sc->sc_buf, AN_KEY_INDEX);
        if (idx == AN_KEY_TXKEY_INDEX) {
            sc->sc_tx_perskey = an_rec_bytes(&sc->sc_buf, AN_KEY_MAC)[0];
            sc->sc_tx_key = -1;
            break;
        }
        if (idx > 3) break;
        sc->sc_perskeylen[idx] = an_rec_get16(&sc->sc_buf, AN_KEY_LEN);
        sc->sc_wepkeys[idx].an_keylen = -1;
        set_rec(&sc->sc_buf, AN_LEN_WEPKEY, AN_RID_WEP_PERM);
        error = an_read_rid(sc, &sc->sc_buf);
    }

    const uint8_t* mac = an_rec_bytes(&sc->sc_caps, AN_CAPS_OUI_MAC);
    printf("%s: 802.11 address: %s\n", name, ether_sprintf(mac));

    ifp->if_softc = sc;
    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_ALLMULTI | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = an_ioctl;
    ifp->if_start = an_start;
    ifp->if_init = an_init;
    ifp->if_stop = an_stop;
    ifp->if_watchdog = an_watchdog;

    uint8_t* node = an_rec_bytes(&sc->sc_config, AN_CFG_NODENAME);
    memset(node, 0, AN_NODENAME_LEN);
    memcpy(node, "Mirast", 6);
    an_rec_set16(&sc->sc_ssidlist, AN_SSID1_LEN, 0);
    memset(an_rec_bytes(&sc->sc_ssidlist, AN_SSID1), 0, AN_SSID_MAX);
    an_rec_set16(&sc->sc_config, AN_CFG_OPMODE, AN_OPMODE_INFRA);
    sc->sc_tx_rate = 0;

    if_attach(ifp);
    ether_ifattach(ifp, mac);

    ifmedia_init(&sc->sc_media, 0, an_mediachange, an_mediastatus);
    ifmedia_add(&sc->sc_media, IFM_IEEE80211 | AN_IFM_AUTO, 0, nullptr);
    ifmedia_add(&sc->sc_media, IFM_IEEE80211 | AN_IFM_AUTO | AN_IFM_IBSS, 0, nullptr);
    const uint8_t* rates = an_rec_bytes(&sc->sc_caps, AN_CAPS_RATES);
    for (int i = 0; i < AN_CAPS_NRATES; ++i) {
        const int sub = rate_subtype(rates[i]);
        if (sub < 0) continue;
        ifmedia_add(&sc->sc_media, IFM_IEEE80211 | static_cast<uint32_t>(sub), 0, nullptr);
        ifmedia_add(&sc->sc_media, IFM_IEEE80211 | static_cast<uint32_t>(sub) | AN_IFM_IBSS, 0, nullptr);
    }
    ifmediareq req{};
    an_mediastatus(ifp, &req);
    ifmedia_set(&sc->sc_media, static_cast<uint32_t>(req.ifm_active));
    callout_init(&sc->sc_stat_ch);
    return 0;
}

int an_detach(an_softc* sc) {
    spl_guard s(IPL_NET);
    ifnet* ifp = an_ifp(sc);
    an_stop(ifp, 1);
    ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
    ether_ifdetach(ifp);
    if_detach(ifp);
    return 0;
}

int an_activate(an_softc* sc, int act) {
    spl_guard s(IPL_NET);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act == DVACT_DEACTIVATE) if_deactivate(an_ifp(sc));
    return 0;
}

void an_power(int why, an_softc* sc) {
    spl_guard s(IPL_NET);
    ifnet* ifp = an_ifp(sc);
    if (why == 0) {
        if (if_flags_of(ifp) & IFF_UP) (void)an_init(ifp);
    } else if (why == 1 || why == 2) {
        an_stop(ifp, 1);
    }
}

void an_shutdown(an_softc* sc) {
    spl_guard s(IPL_NET);
    an_stop(an_ifp(sc), 1);
}

// ---- Init and stop.

int an_init(ifnet* ifp) {
    an_softc* sc = an_of(ifp);
    spl_guard s(IPL_NET);
    const char* name = name_of(sc);
    if (sc->sc_enabled) {
        an_stop(ifp, 0);
    } else {
        if (sc->sc_enable != nullptr) sc->sc_enable(sc);
        sc->sc_enabled = 1;
        an_wait_ready(sc);
    }
    sc->sc_associated = 0;
    if (alloc_tx_ring(sc) != 0) {
        an_reset(sc);
        if (alloc_tx_ring(sc) != 0) {
            printf("%s: tx buffer allocation failed\n", name);
            an_stop(ifp, 1);
            return ENOMEM;
        }
    }
    memcpy(an_rec_bytes(&sc->sc_config, AN_CFG_MACADDR), an_rec_bytes(&sc->sc_caps, AN_CAPS_OUI_MAC), ETHER_ADDR_LEN);
    const uint16_t flags = if_flags_of(ifp);
    an_rec_set16(&sc->sc_config, AN_CFG_RXMODE, (flags & IFF_MULTICAST) ? 0 : (flags & IFF_BROADCAST) ? 1 : 2);

    set_rec(&sc->sc_ssidlist, AN_LEN_SSIDLIST, AN_RID_SSIDLIST);
    if (an_write_rid(sc, &sc->sc_ssidlist) != 0) {
        printf("%s: failed to set ssid list\n", name);
        an_stop(ifp, 1);
        return ENXIO;
    }
    set_rec(&sc->sc_aplist, AN_LEN_APLIST, AN_RID_APLIST);
    if (an_write_rid(sc, &sc->sc_aplist) != 0) {
        printf("%s: failed to set AP list\n", name);
        an_stop(ifp, 1);
        return ENXIO;
    }
    set_rec(&sc->sc_config, AN_LEN_GENCONFIG, AN_RID_GENCONFIG);
    if (an_write_rid(sc, &sc->sc_config) != 0) {
        printf("%s: failed to set configuration\n", name);
        an_stop(ifp, 1);
        return ENXIO;
    }
    if (an_rec_get16(&sc->sc_config, AN_CFG_AUTHTYPE) & AN_AUTH_WEP_BIT)
        (void)an_load_wep_keys(sc, AN_RID_WEP_TEMP, sc->sc_wepkeys, sc->sc_tx_key);
    if (an_cmd(sc, AN_CMD_ENABLE, 0) != 0) {
        printf("%s: failed to enable MAC\n", name);
        an_stop(ifp, 1);
        return ENXIO;
    }
    (void)an_cmd(sc, AN_CMD_SET_MODE, (flags & IFF_PROMISC) ? AN_RXMODE_PROMISC : 0);
    wr(sc, AN_INT_EN, AN_INTRS);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    callout_reset(&sc->sc_stat_ch, hz, an_stats_update, sc);
    return 0;
}

void an_stop(ifnet* ifp, int disable) {
    an_softc* sc = an_of(ifp);
    spl_guard s(IPL_NET);
    callout_stop(&sc->sc_stat_ch);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    if (!sc->sc_enabled) return;
    (void)an_cmd(sc, AN_CMD_FORCE_SYNCLOSS, 0);
    wr(sc, AN_INT_EN, 0);
    (void)an_cmd(sc, AN_CMD_DISABLE, 0);
    for (int i = 0; i < AN_TX_RING_CNT; ++i) (void)an_cmd(sc, AN_CMD_DEALLOC_MEM, sc->sc_txd.an_tx_fids[i]);
    if (disable) {
        if (sc->sc_disable != nullptr) sc->sc_disable(sc);
        sc->sc_enabled = 0;
    }
}

// ---- The data path.

void an_start(ifnet* ifp) {
    an_softc* sc = an_of(ifp);
    spl_assert(IPL_NET);
    if (!sc->sc_enabled || (if_flags_of(ifp) & IFF_OACTIVE) || !sc->sc_associated) return;
    int idx = sc->sc_txd.an_tx_prod;
    while (sc->sc_txd.an_tx_ring[idx] == 0) {
        mbuf* m = IF_DEQUEUE(&ifp->if_snd);
        if (m == nullptr) break;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        if (m->m_pkthdr.len < ETHER_HDR_LEN) {     // no Ethernet header to take apart
            m_freem(m);
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        const uint16_t id = sc->sc_txd.an_tx_fids[idx];
        const uint16_t ctl = AN_TXCTL_8023;
        const uint8_t ctlb[2] = {static_cast<uint8_t>(ctl), static_cast<uint8_t>(ctl >> 8)};
        (void)an_write_bap(sc, id, AN_TX_CTL_OFF, ctlb, 2);
        uint8_t hdr[AN_HDR_LEN] = {};
        const int payload = m->m_pkthdr.len - 2 * ETHER_ADDR_LEN;
        hdr[2] = static_cast<uint8_t>(payload);
        hdr[3] = static_cast<uint8_t>(payload >> 8);
        m_copydata(m, 0, 2 * ETHER_ADDR_LEN, hdr + 4);
        m_adj(m, 2 * ETHER_ADDR_LEN);
        (void)an_write_bap(sc, id, AN_HDR_OFF, hdr, AN_HDR_LEN);
        for (mbuf* n = m; n != nullptr; n = n->m_next) (void)an_write_bap(sc, id, -1, mtod<uint8_t>(n), n->m_len);
        m_freem(m);
        sc->sc_txd.an_tx_ring[idx] = id;
        if (an_cmd(sc, AN_CMD_TX, id) != 0) printf("%s: xmit failed\n", name_of(sc));
        idx = (idx + 1) % AN_TX_RING_CNT;
    }
    if (ifp->if_snd.ifq_head != nullptr) if_flags_set(ifp, IFF_OACTIVE);
    sc->sc_txd.an_tx_prod = idx;
    ifp->if_timer = 5;
}

void an_receive(an_softc* sc) {
    ifnet* ifp = an_ifp(sc);
    const uint16_t id = rd(sc, AN_RX_FID);
    mbuf* m = nic_rx_cluster();
    if (m == nullptr) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    m->m_data += 2;                        // what follows the Ethernet header 4-byte aligned
    m->m_pkthdr.rcvif = ifp;
    uint8_t hdr[AN_HDR_LEN];
    const int error = an_read_bap(sc, id, AN_HDR_OFF, hdr, AN_HDR_LEN);
    const int status = hdr[0] | hdr[1] << 8;
    const int payload = hdr[2] | hdr[3] << 8;
    // A frame must fill the cluster no further than its end, and carry at least the type
    // field an Ethernet header ends with.
    if (error != 0 || status != 0 || payload > AN_RX_MAX_PAYLOAD || payload < 2) {
        m_freem(m);
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    m->m_pkthdr.len = m->m_len = payload + 2 * ETHER_ADDR_LEN;
    memcpy(mtod<uint8_t>(m), hdr + 4, 2 * ETHER_ADDR_LEN);
    if (an_read_bap(sc, id, -1, mtod<uint8_t>(m) + 2 * ETHER_ADDR_LEN, payload) != 0) {
        m_freem(m);
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    ++ifp->if_data.ifi_ipackets;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

void an_tx_done(an_softc* sc, uint16_t events) {
    ifnet* ifp = an_ifp(sc);
    ifp->if_timer = 0;
    if_flags_clear(ifp, IFF_OACTIVE);
    const uint16_t id = rd(sc, AN_TX_CMP_FID);
    if (events & AN_EV_TX_EXC) ++ifp->if_data.ifi_oerrors;
    else ++ifp->if_data.ifi_opackets;
    an_tx_ring& t = sc->sc_txd;
    int i = 0;
    for (; i < AN_TX_RING_CNT; ++i) {
        if (t.an_tx_ring[i] == id) {
            t.an_tx_ring[i] = 0;
            break;
        }
    }
    if (i != t.an_tx_cons && debugging(sc))
        printf("%s: id mismatch: id %x, expected %x(%d), actual %x(%d)\n", name_of(sc), id,
               t.an_tx_ring[t.an_tx_cons], t.an_tx_cons, id, i);
    t.an_tx_cons = (t.an_tx_cons + 1) % AN_TX_RING_CNT;
}

int an_intr(void* arg) {
    auto* sc = static_cast<an_softc*>(arg);
    ifnet* ifp = an_ifp(sc);
    if (!sc->sc_enabled) return 0;
    if (!(if_flags_of(ifp) & IFF_UP)) {
        wr(sc, AN_EVENT_ACK, 0xffff);
        wr(sc, AN_INT_EN, 0);
        return 0;
    }
    wr(sc, AN_INT_EN, 0);
    for (int pass = 0; pass < AN_INTR_PASSES; ++pass) {
        const uint16_t st = rd(sc, AN_EVENT_STAT) & AN_INTRS;
        if (st == 0) break;
        if (st & AN_EV_RX) {
            an_receive(sc);
            wr(sc, AN_EVENT_ACK, AN_EV_RX);
        }
        if (st & (AN_EV_TX | AN_EV_TX_EXC)) {
            an_tx_done(sc, st);
            wr(sc, AN_EVENT_ACK, st & (AN_EV_TX | AN_EV_TX_EXC));
        }
        if (st & AN_EV_LINKSTAT) {
            sc->sc_associated = rd(sc, AN_LINKSTAT) == AN_LINKSTAT_ASSOCIATED;
            wr(sc, AN_EVENT_ACK, AN_EV_LINKSTAT);
        }
        if (const uint16_t rest = st & ~(AN_EV_RX | AN_EV_TX | AN_EV_TX_EXC | AN_EV_LINKSTAT)) wr(sc, AN_EVENT_ACK, rest);
    }
    wr(sc, AN_INT_EN, AN_INTRS);
    if (ifp->if_snd.ifq_head != nullptr) an_start(ifp);
    return 1;
}

void an_stats_update(void* arg) {
    auto* sc = static_cast<an_softc*>(arg);
    spl_guard s(IPL_NET);
    if (sc->sc_enabled) {
        set_rec(&sc->sc_status, AN_LEN_STATUS, AN_RID_STATUS);
        if (an_read_rid(sc, &sc->sc_status) == 0)
            sc->sc_associated = (an_rec_get16(&sc->sc_status, AN_STATUS_OPMODE) & AN_STATUS_OPMODE_JOINED) != 0;
    }
    callout_reset(&sc->sc_stat_ch, hz, an_stats_update, sc);
}

void an_watchdog(ifnet* ifp) {
    an_softc* sc = an_of(ifp);
    spl_guard s(IPL_NET);
    if (!sc->sc_enabled) return;
    printf("%s: device timeout\n", name_of(sc));
    an_reset(sc);
    (void)an_init(ifp);
    ++ifp->if_data.ifi_oerrors;
}

// ---- Media.

int an_mediachange(ifnet* ifp) {
    an_softc* sc = an_of(ifp);
    if (sc->sc_media.ifm_cur == nullptr) return 0;
    const uint32_t word = sc->sc_media.ifm_cur->ifm_media;
    switch (ifm_subtype(word)) {
    case AN_IFM_AUTO: sc->sc_tx_rate = 0; break;
    case AN_IFM_DS2: sc->sc_tx_rate = 4; break;
    case AN_IFM_DS5: sc->sc_tx_rate = 11; break;
    case AN_IFM_DS11: sc->sc_tx_rate = 22; break;
    case AN_IFM_DS1: sc->sc_tx_rate = 2; break;
    default: break;
    }
    an_rec_set16(&sc->sc_config, AN_CFG_OPMODE, (word & AN_IFM_IBSS) ? AN_OPMODE_IBSS : AN_OPMODE_INFRA);
    return sc->sc_enabled ? an_init(ifp) : 0;
}

void an_mediastatus(ifnet* ifp, ifmediareq* req) {
    an_softc* sc = an_of(ifp);
    req->ifm_status = IFM_AVALID;
    uint32_t active = IFM_IEEE80211;
    if (sc->sc_enabled && sc->sc_associated) {
        req->ifm_status = IFM_AVALID | IFM_ACTIVE;
        const int sub = rate_subtype(an_rec_get16(&sc->sc_status, AN_STATUS_CUR_RATE));
        if (sub >= 0) active |= static_cast<uint32_t>(sub);
    }
    if ((an_rec_get16(&sc->sc_config, AN_CFG_OPMODE) & 0xf) == AN_OPMODE_IBSS) active |= AN_IFM_IBSS;
    req->ifm_active = static_cast<int32_t>(active);
}
