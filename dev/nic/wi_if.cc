// The wi network interface: attach, init, stop, transmit with LLC/SNAP encapsulation,
// receive, the interrupt, information events (statistics, scan results, link and
// association status), the callouts, multicast, the watchdog, media and power. See wivar.h.
#include "dev/nic/wivar.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/nic_dma.h"
#include "include/sys/errno.h"
#include "net/bpf.h"
#include "net/if_var.h"
#include "net/mbuf.h"

namespace {

uint16_t rd(const wi_softc* sc, uint32_t r) { return wi_read_reg(sc, r); }
void wr(const wi_softc* sc, uint32_t r, uint16_t v) { wi_write_reg(sc, r, v); }
const char* name_of(const wi_softc* sc) { return sc->sc_dev.dev_name; }
wi_softc* wi_of(ifnet* ifp) { return static_cast<wi_softc*>(ifp->if_softc); }
bool active(const wi_softc* sc) { return (sc->sc_dev.dev_flags & DVF_ACTIVE) != 0; }

// Stores byte by byte, so neither the alignment of p nor the host's byte order matters. 0x0800
// becomes 00 08 here and 08 00 in put16be; the 802.11 side of the header wants the former, the
// Ethernet-style fields the latter.
void put16le(uint8_t* p, int v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
void put16be(uint8_t* p, int v) { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }

// LLC AA AA 03 followed by a zero SNAP organization code. The Ethertype is not part of it;
// wi_start copies that separately to WI_F_TYPE.
constexpr uint8_t snap_header[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};

constexpr uint32_t media_list[] = {
    IFM_IEEE80211 | WI_IFM_AUTO, IFM_IEEE80211 | WI_IFM_AUTO | WI_IFM_IBSS,
    IFM_IEEE80211 | WI_IFM_DS1,  IFM_IEEE80211 | WI_IFM_DS1 | WI_IFM_IBSS,
    IFM_IEEE80211 | WI_IFM_DS2,  IFM_IEEE80211 | WI_IFM_DS2 | WI_IFM_IBSS,
    IFM_IEEE80211 | WI_IFM_DS5,  IFM_IEEE80211 | WI_IFM_DS5 | WI_IFM_IBSS,
    IFM_IEEE80211 | WI_IFM_DS11, IFM_IEEE80211 | WI_IFM_DS11 | WI_IFM_IBSS,
    IFM_IEEE80211 | WI_IFM_MANUAL,
};

// Indexed by the link status code minus one, so the order is fixed by codes 1 to 6. wi_info_event
// checks the range before it indexes.
const char* const link_names[] = {"connected", "disconnected", "AP change", "AP out of range", "AP in range",
                                  "Association Failed"};
const char* const assoc_names[] = {"STA Associated", "STA Reassociated", "STA Disassociated", "Association Failure",
                                   "Authentication Failed"};

// The first byte of the address sits in the low half of the first word: 0x1100 gives 00 11.
void addr_from_words(uint8_t* a, const uint16_t* w) {
    for (int i = 0; i < 3; ++i) put16le(a + 2 * i, w[i]);
}

// Scan entries from the information buffer, path 1 standing at the first data word.
void read_scan(wi_softc* sc, int len) {
    // Each firmware family lays its scan entries out differently. len counts 16-bit words and
    // includes the type word that wi_info_event has already read.
    int words, count, skip_after = 0;
    switch (sc->sc_firmware_type) {
    case WI_LUCENT:
        words = 25;
        count = len / 25;
        break;
    case WI_INTERSIL:
        words = 31;
        // Three words come before the entries: the type word, one that is discarded and the scan
        // reason read below. A len of 65 gives (65 - 3) / 31 = 2 entries.
        count = (len - 3) / 31;
        (void)rd(sc, WI_DATA1);
        break;
    default:
        words = 31;
        skip_after = 3;
        // An entry takes 34 words here, 31 that are kept and 3 of padding, after the type word. A
        // len of 69 gives 2 entries.
        count = (len - 1) / 34;
        break;
    }
    uint16_t reason = 0;
    if (sc->sc_firmware_type == WI_INTERSIL) reason = rd(sc, WI_DATA1);
    // Entries beyond the size of wi_aps are left unread.
    if (count > WI_MAX_APS) count = WI_MAX_APS;
    for (int n = 0; n < count; ++n) {
        // Cleared for each entry, so the words a 25-word layout does not fill read as zero.
        uint16_t e[31] = {};
        for (int i = 0; i < words; ++i) e[i] = rd(sc, WI_DATA1);
        // The data register yields the buffer as a stream, so the padding has to be read away or
        // the next entry would start three words early.
        for (int i = 0; i < skip_after; ++i) (void)rd(sc, WI_DATA1);
        wi_apinfo& ap = sc->wi_aps[n];
        if (sc->sc_firmware_type == WI_INTERSIL) ap.scanreason = reason;
        else if (sc->sc_firmware_type == WI_SYMBOL) ap.scanreason = 0;
        ap.channel = e[0];
        ap.noise = e[1];
        ap.signal = e[2];
        addr_from_words(ap.bssid, &e[3]);
        ap.interval = e[6];
        ap.capinfo = e[7];
        ap.quality = ap.signal - ap.noise;
        // Only the length is clamped to the name field. The copy below takes the whole field
        // whatever the length, so readers must go by namelen.
        ap.namelen = e[8] > WI_NAME_MAX ? WI_NAME_MAX : e[8];
        memcpy(ap.name, &e[9], WI_NAME_MAX);
        // Word 30 exists only in the 31-word layouts. For WI_LUCENT the rate keeps its earlier
        // value.
        if (sc->sc_firmware_type != WI_LUCENT) ap.rate = e[30];
    }
    // Set once the entries are filled in. Clearing wi_scanning also ends the polling, since
    // wi_wait_scan returns at once when it is zero.
    sc->wi_naps = count;
    sc->wi_scanning = 0;
}

}  // namespace

// ---- Attach and detach.

int wi_attach(wi_softc* sc) {
    spl_guard s(IPL_NET);
    ifnet* ifp = wi_ifp(sc);
    const char* name = name_of(sc);
    callout_init(&sc->wi_inquire_ch);
    callout_init(&sc->wi_scan_ch);
    // Mask interrupts and acknowledge whatever is pending before the reset, so that no stale event
    // is left to be delivered during attach.
    wr(sc, WI_INT_EN, 0);
    wr(sc, WI_EVENT_ACK, 0xffff);
    wi_reset(sc);

    // Record lengths count 16-bit words including the type word: three words of address plus one
    // make 4.
    wi_ltv_small<3> mac{4, WI_RID_MAC_NODE, {}};
    (void)wi_read_record(sc, mac.gen());
    addr_from_words(sc->sc_macaddr, mac.wi_val);
    static constexpr uint8_t zero[6] = {};
    // The result of the read is ignored. The record starts out zeroed, so an address still all
    // zero is what shows that nothing was obtained.
    if (memcmp(sc->sc_macaddr, zero, 6) == 0) {
        printf("could not get mac address, attach failed\n");
        // Nothing has been registered with the network layer yet and sc_attached has not been set,
        // so there is nothing to undo.
        return 1;
    }
    printf(" 802.11 address %s\n", ether_sprintf(sc->sc_macaddr));
    wi_get_id(sc);

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = wi_start;
    ifp->if_ioctl = wi_ioctl;
    ifp->if_watchdog = wi_watchdog;
    ifp->if_init = wi_init;
    ifp->if_stop = wi_stop;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);

    (void)wi_set_ssid(&sc->wi_node_name, reinterpret_cast<const uint8_t*>("Mirast WaveLAN/IEEE node"), 24);
    (void)wi_set_ssid(&sc->wi_net_name, nullptr, 0);
    (void)wi_set_ssid(&sc->wi_ibss_name, reinterpret_cast<const uint8_t*>("Mirast IBSS"), 11);
    // These defaults live only in the softc for now. wi_init writes them to the card each time the
    // interface comes up, so a setting changed later takes effect through it.
    sc->wi_portnum = 0;
    sc->wi_ptype = WI_PORTTYPE_BSS;
    sc->wi_ap_density = 1;
    sc->wi_rts_thresh = 2347;
    // 3 is the code for automatic rate selection, as in wi_mediachange and wi_sync_media, not a
    // speed.
    sc->wi_tx_rate = 3;
    sc->wi_max_data_len = 2304;
    sc->wi_create_ibss = 0;
    sc->wi_pm_enabled = 0;
    sc->wi_max_sleep = 100;
    sc->wi_roaming = 1;
    sc->wi_authtype = 1;
    // The default channel is the one the card itself reports; it stays 0 if the read leaves the
    // record untouched.
    wi_ltv_small<1> v{2, WI_RID_OWN_CHNL, {0}};
    (void)wi_read_record(sc, v.gen());
    sc->wi_channel = v.wi_val[0];
    memset(sc->wi_stats, 0, sizeof sc->wi_stats);
    memset(sc->wi_aps, 0, sizeof sc->wi_aps);
    sc->wi_naps = 0;
    v = {2, WI_RID_WEP_AVAIL, {0}};
    (void)wi_read_record(sc, v.gen());
    sc->wi_has_wep = v.wi_val[0];

    ifmedia_init(&sc->sc_media, 0, wi_mediachange, wi_mediastatus);
    for (uint32_t w : media_list) ifmedia_add(&sc->sc_media, w, 0, nullptr);
    // Agrees with the defaults above: no IBSS flag goes with WI_PORTTYPE_BSS, and automatic goes
    // with rate code 3. The media word and the two fields must be kept in step.
    ifmedia_set(&sc->sc_media, IFM_IEEE80211 | WI_IFM_AUTO);
    if_attach(ifp);
    ether_ifattach(ifp, sc->sc_macaddr);
    ifp->if_data.ifi_baudrate = 2000000;
    // Set last, so that wi_detach takes down only an interface that was completely attached.
    sc->sc_attached = 1;
    return 0;
}

int wi_detach(wi_softc* sc) {
    spl_guard s(IPL_NET);
    if (!sc->sc_attached) return 0;
    ifnet* ifp = wi_ifp(sc);
    callout_stop(&sc->wi_inquire_ch);
    ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
    ether_ifdetach(ifp);
    if_detach(ifp);
    if (sc->sc_enabled) {
        // The power hooks are optional. A null sc_disable means there is nothing to switch off,
        // but sc_enabled is cleared all the same.
        if (sc->sc_disable != nullptr) sc->sc_disable(sc);
        sc->sc_enabled = 0;
    }
    return 0;
}

int wi_activate(wi_softc* sc, int act) {
    spl_guard s(IPL_NET);
    // Only deactivation is supported; any value other than these two is accepted and ignored.
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act == DVACT_DEACTIVATE) if_deactivate(wi_ifp(sc));
    return 0;
}

void wi_shutdown(wi_softc* sc) {
    spl_guard s(IPL_NET);
    // Clearing sc_enabled makes a second call do nothing.
    if (sc->sc_enabled) {
        if (sc->sc_disable != nullptr) sc->sc_disable(sc);
        sc->sc_enabled = 0;
    }
}

void wi_power(wi_softc* sc, int why) {
    if (!sc->sc_enabled) return;
    spl_guard s(IPL_NET);
    if (why == 0) {
        // Suspend leaves sc_enabled set, which is what lets resume get past the check at the top.
        // It is cleared here so that wi_init calls sc_enable again and treats the card as freshly
        // powered.
        sc->sc_enabled = 0;
        (void)wi_init(wi_ifp(sc));
        (void)wi_intr(sc);
    } else if (why == 1 || why == 2) {
        // Called with disable 0 so that sc_enabled survives the suspend; the power hook is then
        // called directly.
        wi_stop(wi_ifp(sc), 0);
        if (sc->sc_disable != nullptr) sc->sc_disable(sc);
    }
}

// ---- Init and stop.

int wi_init(ifnet* ifp) {
    wi_softc* sc = wi_of(ifp);
    spl_guard s(IPL_NET);
    int error = 0;
    // Taken before sc_enabled is set below. It tells a restart from a fresh power-up, which
    // decides whether WI_SYMBOL firmware is reset.
    const bool was_enabled = sc->sc_enabled != 0;
    if (!sc->sc_enabled) {
        if (sc->sc_enable != nullptr && (error = sc->sc_enable(sc)) != 0) goto out;
        sc->sc_enabled = 1;
    }
    // Quiets the card, masks its interrupts and cancels both callouts before the settings are
    // rewritten. With disable 0 the power stays on.
    wi_stop(ifp, 0);
    if (!(sc->sc_firmware_type == WI_SYMBOL && was_enabled)) wi_reset(sc);

    (void)wi_write_val(sc, WI_RID_MAX_DATALEN, sc->wi_max_data_len);
    if (sc->sc_firmware_type != WI_INTERSIL) (void)wi_write_val(sc, WI_RID_CREATE_IBSS, sc->wi_create_ibss);
    (void)wi_write_val(sc, WI_RID_PORTTYPE, sc->wi_ptype);
    (void)wi_write_val(sc, WI_RID_RTS_THRESH, sc->wi_rts_thresh);
    (void)wi_write_val(sc, WI_RID_TX_RATE, sc->wi_tx_rate);
    (void)wi_write_val(sc, WI_RID_SYSTEM_SCALE, sc->wi_ap_density);
    (void)wi_write_val(sc, WI_RID_PM_ENABLED, sc->wi_pm_enabled);
    (void)wi_write_val(sc, WI_RID_MAX_SLEEP, sc->wi_max_sleep);
    (void)wi_write_val(sc, WI_RID_ROAMING_MODE, sc->wi_roaming);
    (void)wi_write_ssid(sc, WI_RID_OWN_SSID, &sc->sc_ltv, &sc->wi_ibss_name);
    (void)wi_write_ssid(sc, WI_RID_DESIRED_SSID, &sc->sc_ltv, &sc->wi_net_name);
    (void)wi_write_val(sc, WI_RID_OWN_CHNL, sc->wi_channel);
    (void)wi_write_ssid(sc, WI_RID_NODENAME, &sc->sc_ltv, &sc->wi_node_name);
    {
        wi_ltv_small<3> mac{4, WI_RID_MAC_NODE, {}};
        // Uses the link-level address now held by the interface rather than sc_macaddr, so an
        // address changed since attach is the one the card gets.
        memcpy(mac.wi_val, LLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
        (void)wi_write_record(sc, mac.gen());
    }
    (void)wi_write_val(sc, WI_RID_PROMISC, (if_flags_of(ifp) & IFF_PROMISC) ? 1 : 0);
    if (sc->wi_has_wep) {
        (void)wi_write_val(sc, WI_RID_ENCRYPTION, static_cast<uint16_t>(sc->wi_use_wep));
        (void)wi_write_val(sc, WI_RID_TX_CRYPT_KEY, static_cast<uint16_t>(sc->wi_tx_key));
        // sc_ltv is a staging record shared with the SSID writes and wi_setmulti, so old contents
        // are cleared first. The length and type are filled in after the copy because the copy
        // covers them.
        memset(&sc->sc_ltv, 0, sizeof sc->sc_ltv);
        memcpy(&sc->sc_ltv, &sc->wi_keys, sizeof sc->wi_keys);
        sc->sc_ltv.wi_len = WI_KEYS_REC_WORDS;
        sc->sc_ltv.wi_type = WI_RID_DEFLT_CRYPT_KEYS;
        (void)wi_write_record(sc, &sc->sc_ltv);
        if (sc->sc_firmware_type != WI_LUCENT && sc->wi_use_wep) {
            // Comes after the earlier WI_RID_PROMISC write on purpose: for station firmware below
            // 802 with WEP in use, it overrides the value derived from IFF_PROMISC.
            if (sc->sc_firmware_type == WI_INTERSIL && sc->sc_sta_firmware_ver < 802)
                (void)wi_write_val(sc, WI_RID_PROMISC, 1);
            (void)wi_write_val(sc, WI_RID_CNF_AUTHMODE, sc->wi_authtype);
        }
    }
    // Reuses sc_ltv, so it must not be moved between the filling of that record and its write
    // above.
    wi_setmulti(sc);
    (void)wi_cmd(sc, WI_CMD_ENABLE | (sc->wi_portnum << 8), 0);
    // Results from before the restart no longer count, and a scan in progress is dropped.
    sc->wi_scanning = 0;
    sc->wi_naps = 0;
    // The transmit buffers live on the card and are known by id. wi_start writes frames to
    // wi_tx_data_id, and wi_intr compares allocation events with it.
    if ((error = wi_alloc_nicmem(sc, WI_BUFLEN, &sc->wi_tx_data_id)) != 0) {
        printf("%s: tx buffer allocation failed\n", name_of(sc));
        goto out;
    }
    if ((error = wi_alloc_nicmem(sc, WI_BUFLEN, &sc->wi_tx_mgmt_id)) != 0) {
        printf("%s: mgmt. buffer allocation failed\n", name_of(sc));
        goto out;
    }
    // Unmasked only now that the buffer ids are valid. wi_intr ignores the card until IFF_RUNNING
    // is set, which the raised priority level makes appear as one step.
    wr(sc, WI_INT_EN, WI_INTRS);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    // First statistics request after 60 seconds; wi_inquire then rearms itself.
    callout_reset(&sc->wi_inquire_ch, 60 * hz, wi_inquire, sc);
    return 0;
out:
    // Without IFF_RUNNING the interrupt handler leaves the card alone, and a zero timer keeps the
    // watchdog from firing on an interface that never started.
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    printf("%s: interface not running\n", name_of(sc));
    return error;
}

void wi_stop(ifnet* ifp, int disable) {
    wi_softc* sc = wi_of(ifp);
    spl_guard s(IPL_NET);
    // Masked before the port is disabled, so that the shutdown itself raises no interrupt.
    wr(sc, WI_INT_EN, 0);
    (void)wi_cmd(sc, WI_CMD_DISABLE | (sc->wi_portnum << 8), 0);
    callout_stop(&sc->wi_inquire_ch);
    callout_stop(&sc->wi_scan_ch);
    // A nonzero disable also cuts power. wi_init and wi_power pass 0 to keep sc_enabled as it is.
    if (disable && sc->sc_enabled) {
        if (sc->sc_disable != nullptr) sc->sc_disable(sc);
        sc->sc_enabled = 0;
    }
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

// ---- The data path.

void wi_start(ifnet* ifp) {
    wi_softc* sc = wi_of(ifp);
    spl_assert(IPL_NET);
    // One frame is in flight at a time. IFF_OACTIVE is set below after each transmit command and
    // cleared by wi_tx_done; wi_intr then calls back here if the queue is not empty.
    if (if_flags_of(ifp) & IFF_OACTIVE) return;
    mbuf* m = IF_DEQUEUE(&ifp->if_snd);
    if (m == nullptr) return;
    const int len = m->m_pkthdr.len;
    if (len < ETHER_HDR_LEN || len > WI_TX_MAX) {   // no header to take apart, or past the staging buffer
        m_freem(m);
        ++ifp->if_data.ifi_oerrors;
        return;
    }
    uint8_t hdr[WI_HDR_LEN] = {};
    uint8_t eh[ETHER_HDR_LEN];
    m_copydata(m, 0, ETHER_HDR_LEN, eh);
    const int type = eh[12] << 8 | eh[13];
    const uint16_t id = sc->wi_tx_data_id;
    // IPv4, ARP, RARP and IPv6 are sent with LLC/SNAP encapsulation. Any other value, including an
    // 802.3 length, takes the branch that passes the frame on with its own header.
    if (type == 0x0800 || type == 0x0806 || type == 0x8035 || type == 0x86dd) {
        put16le(hdr + WI_F_FRAME_CTL, WI_FTYPE_DATA);
        memcpy(hdr + WI_F_ADDR1, eh, 6);
        memcpy(hdr + WI_F_ADDR2, eh + 6, 6);
        memcpy(hdr + WI_F_DST, eh, 6);
        memcpy(hdr + WI_F_SRC, eh + 6, 6);
        // The data length drops the 14-byte Ethernet header and adds 8 bytes of SNAP header and
        // type. A 60-byte frame carries 46 bytes of payload, and 46 + 8 = 54 = 60 - 6. The same
        // number is stored once in each byte order.
        put16le(hdr + WI_F_DAT_LEN, len - 6);
        put16be(hdr + WI_F_LEN, len - 6);
        memcpy(hdr + WI_F_SNAP, snap_header, 6);
        memcpy(hdr + WI_F_TYPE, eh + 12, 2);
        m_copydata(m, ETHER_HDR_LEN, len - ETHER_HDR_LEN, sc->wi_txbuf);
        (void)wi_write_data(sc, id, 0, hdr, WI_HDR_LEN);
        (void)wi_write_data(sc, id, WI_F_DATA, sc->wi_txbuf, len - 12);
    } else {
        put16le(hdr + WI_F_DAT_LEN, len);
        // Here the copy includes the Ethernet header. It is written from WI_F_DST on, after the
        // mostly zero header, so it supplies the addresses and length that were left blank.
        m_copydata(m, 0, len, sc->wi_txbuf);
        (void)wi_write_data(sc, id, 0, hdr, WI_HDR_LEN);
        (void)wi_write_data(sc, id, WI_F_DST, sc->wi_txbuf, len + 2);
    }
    // The tap sees the original Ethernet frame, so it must run before the mbuf is freed. The card
    // already has its own copy by then.
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    m_freem(m);
    if (wi_cmd(sc, WI_CMD_TX_RECLAIM, id) != 0) printf("%s: xmit failed\n", name_of(sc));
    // Set even if the command failed. No completion would then arrive, so the 5-second timer is
    // what recovers: wi_watchdog reinitializes the card.
    if_flags_set(ifp, IFF_OACTIVE);
    ifp->if_timer = 5;
}

void wi_receive(wi_softc* sc) {
    ifnet* ifp = wi_ifp(sc);
    const uint16_t id = rd(sc, WI_RX_FID);
    uint8_t hdr[WI_HDR_LEN];
    if (wi_read_data(sc, id, 0, hdr, WI_HDR_LEN) != 0) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    const uint16_t status = static_cast<uint16_t>(hdr[0] | hdr[1] << 8);
    if (status & WI_STAT_ERRSTAT) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    mbuf* m = nic_rx_cluster();
    if (m == nullptr) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    m->m_data += 2;                        // what follows the Ethernet header 4-byte aligned
    m->m_pkthdr.rcvif = ifp;
    const int dat_len = hdr[WI_F_DAT_LEN] | hdr[WI_F_DAT_LEN + 1] << 8;
    const uint16_t mtype = status & WI_STAT_MAC_MASK;
    const bool encap = mtype == 0x2000 || mtype == 0x4000 || mtype == 0x6000;
    // Reverses the sum in wi_start. With encapsulation the card's length includes 8 bytes of SNAP
    // and type, so 54 becomes 54 - 8 + 14 = 60. Otherwise it covers only what follows the Ethernet
    // header, and 46 becomes 60.
    const int len = dat_len + (encap ? 6 : 14);
    if (len > WI_RX_MAX) {
        printf("%s: oversized packet received (wi_dat_len=%d, wi_status=0x%x)\n", name_of(sc), dat_len, status);
        m_freem(m);
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    // Also keeps the remaining length below from going negative: an encapsulated dat_len of 5
    // gives 11, which is dropped here.
    if (len < ETHER_HDR_LEN) {             // not even an Ethernet header
        m_freem(m);
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    uint8_t* p = mtod<uint8_t>(m);
    int error;
    if (encap) {
        // The Ethernet header is rebuilt from the fields of the card's header, which leaves out
        // the SNAP bytes. Only the payload is then read from the card.
        memcpy(p, hdr + WI_F_DST, 6);
        memcpy(p + 6, hdr + WI_F_SRC, 6);
        memcpy(p + 12, hdr + WI_F_TYPE, 2);
        const int rest = len - ETHER_HDR_LEN;
        // Reads an even number of bytes, so 47 becomes 48. The extra byte lands in the cluster but
        // is not counted in m_len.
        error = wi_read_data(sc, id, WI_F_DATA, p + ETHER_HDR_LEN, rest + (rest & 1));
    } else {
        error = wi_read_data(sc, id, WI_F_DST, p, len + (len & 1));
    }
    if (error != 0) {
        m_freem(m);
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    m->m_pkthdr.len = m->m_len = len;
    ++ifp->if_data.ifi_ipackets;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    // Hands the mbuf over to the input routine; it must not be touched afterwards.
    ifp->if_input(ifp, m);
}

void wi_tx_done(wi_softc* sc, uint16_t events) {
    ifnet* ifp = wi_ifp(sc);
    // Stops the watchdog and frees the transmitter, for failed frames as well as sent ones. It
    // does not start the next frame; wi_intr does that at its end.
    ifp->if_timer = 0;
    if_flags_clear(ifp, IFF_OACTIVE);
    if (events & WI_EV_TX_EXC) ++ifp->if_data.ifi_oerrors;
    else ++ifp->if_data.ifi_opackets;
}

void wi_info_event(wi_softc* sc) {
    ifnet* ifp = wi_ifp(sc);
    const uint16_t id = rd(sc, WI_INFO_FID);
    // Positions the first data path at the start of the buffer. The later reads, here and in
    // read_scan, continue from there, so their order and number matter.
    if (wi_seek(sc, id, 0, WI_DATA1) != 0) return;
    const int len = rd(sc, WI_DATA1);
    const uint16_t type = rd(sc, WI_DATA1);
    switch (type) {
    case WI_INFO_COUNTERS: {
        if (len == 0) {                    // not even its type word
            ++ifp->if_data.ifi_ierrors;
            return;
        }
        // len includes the type word, hence len - 1 counters, capped at the size of wi_stats. A
        // len of 1 reads none.
        const int n = len - 1 < WI_NCOUNTERS ? len - 1 : WI_NCOUNTERS;
        for (int i = 0; i < n; ++i) {
            uint16_t w = rd(sc, WI_DATA1);
            // Values above 0xf000 are replaced by their distance from 0xffff before being added:
            // 0xfffe counts as 1.
            if (w > 0xf000) w = static_cast<uint16_t>(0xffff - w);
            sc->wi_stats[i] += w;
        }
        // wi_stats holds running totals, so the collision count is recomputed from them rather
        // than added to.
        ifp->if_data.ifi_collisions = sc->wi_stats[6] + sc->wi_stats[7] + sc->wi_stats[8];
        break;
    }
    case WI_INFO_SCAN_RESULTS:
    case WI_INFO_HOST_SCAN_RESULTS:
        // Too short for any entry: the list is emptied and the scan counts as finished.
        if (len < 4) {
            sc->wi_naps = 0;
            sc->wi_scanning = 0;
            break;
        }
        read_scan(sc, len);
        break;
    case WI_INFO_LINK_STAT: {
        if (len != 2) break;
        const uint16_t st = rd(sc, WI_DATA1);
        // Keeps st - 1 within link_names.
        if (st < 1 || st > 6) break;
        // For this firmware, status 4 triggers a request for scan results instead of a message;
        // they come back as another information event.
        if (sc->sc_firmware_type == WI_SYMBOL && st == 4) {
            (void)wi_cmd(sc, WI_CMD_INQUIRE, WI_INFO_HOST_SCAN_RESULTS);
            break;
        }
        if (if_flags_of(ifp) & IFF_DEBUG) printf("%s: %s\n", name_of(sc), link_names[st - 1]);
        break;
    }
    case WI_INFO_ASSOC_STAT: {
        // The type word plus nine data words. Of those, w[0] is the status, w[1] to w[3] the
        // access point and w[4] to w[6] the previous one, which is printed only for status 2.
        if (len != 10) break;
        uint16_t w[9];
        for (uint16_t& x : w) x = rd(sc, WI_DATA1);
        uint8_t ap[6], old[6];
        addr_from_words(ap, &w[1]);
        addr_from_words(old, &w[4]);
        if (w[0] == 2)
            printf("%s: %s, AP = %02x:%02x:%02x:%02x:%02x:%02x, OldAP = %02x:%02x:%02x:%02x:%02x:%02x\n", name_of(sc),
                   assoc_names[1], ap[0], ap[1], ap[2], ap[3], ap[4], ap[5], old[0], old[1], old[2], old[3], old[4],
                   old[5]);
        else if (w[0] >= 1 && w[0] <= 5)
            printf("%s: %s, AP = %02x:%02x:%02x:%02x:%02x:%02x\n", name_of(sc), assoc_names[w[0] - 1], ap[0], ap[1],
                   ap[2], ap[3], ap[4], ap[5]);
        break;
    }
    default: break;
    }
}

int wi_intr(void* arg) {
    auto* sc = static_cast<wi_softc*>(arg);
    ifnet* ifp = wi_ifp(sc);
    // Returning 0 tells the caller the interrupt was not for this device; the other paths return
    // 1.
    if (!sc->sc_enabled || !active(sc) || !(if_flags_of(ifp) & IFF_RUNNING)) return 0;
    if (!(if_flags_of(ifp) & IFF_UP)) {
        // Running but marked down: every event is acknowledged and the card is left masked until
        // the next wi_init.
        wr(sc, WI_EVENT_ACK, 0xffff);
        wr(sc, WI_INT_EN, 0);
        return 1;
    }
    wr(sc, WI_INT_EN, 0);
    // The handlers below work from this one snapshot. Interrupts stay masked until all of them
    // have run.
    const uint16_t st = rd(sc, WI_EVENT_STAT);
    // Covers the events for which there is no handler; the others are acknowledged one by one as
    // they are served.
    wr(sc, WI_EVENT_ACK, WI_EV_UNSERVED);
    if (st & WI_EV_RX) {
        wi_receive(sc);
        wr(sc, WI_EVENT_ACK, WI_EV_RX);
    }
    if (st & WI_EV_TX) {
        wi_tx_done(sc, WI_EV_TX);
        wr(sc, WI_EVENT_ACK, WI_EV_TX);
    }
    if (st & WI_EV_ALLOC) {
        const uint16_t id = rd(sc, WI_ALLOC_FID);
        wr(sc, WI_EVENT_ACK, WI_EV_ALLOC);
        // Only the data buffer's id completes a transmit. An event for another buffer, such as
        // wi_tx_mgmt_id, is acknowledged and nothing more.
        if (id == sc->wi_tx_data_id) wi_tx_done(sc, WI_EV_ALLOC);
    }
    if (st & WI_EV_INFO) {
        wi_info_event(sc);
        wr(sc, WI_EVENT_ACK, WI_EV_INFO);
    }
    if (st & WI_EV_TX_EXC) {
        wi_tx_done(sc, WI_EV_TX_EXC);
        wr(sc, WI_EVENT_ACK, WI_EV_TX_EXC);
    }
    if (st & WI_EV_INFO_DROP) wr(sc, WI_EVENT_ACK, WI_EV_INFO_DROP);
    wr(sc, WI_INT_EN, WI_INTRS);
    // Calling this with a frame still in flight does no harm, as wi_start returns on IFF_OACTIVE.
    if (ifp->if_snd.ifq_head != nullptr) wi_start(ifp);
    return 1;
}

// ---- Callouts.

void wi_inquire(void* arg) {
    auto* sc = static_cast<wi_softc*>(arg);
    if (!active(sc)) return;
    // Rearmed before the busy check, so that a transmit in progress costs one round of statistics
    // and not the whole series.
    callout_reset(&sc->wi_inquire_ch, 60 * hz, wi_inquire, sc);
    if (if_flags_of(wi_ifp(sc)) & IFF_OACTIVE) return;
    spl_guard s(IPL_NET);
    (void)wi_cmd(sc, WI_CMD_INQUIRE, WI_INFO_COUNTERS);
}

void wi_wait_scan(void* arg) {
    auto* sc = static_cast<wi_softc*>(arg);
    // read_scan or a short scan event clears this flag, which is how the polling ends.
    if (!sc->wi_scanning) return;
    spl_guard s(IPL_NET);
    // The card is busy transmitting; try again in one second.
    if (if_flags_of(wi_ifp(sc)) & IFF_OACTIVE) {
        callout_reset(&sc->wi_scan_ch, hz, wi_wait_scan, sc);
        return;
    }
    // Only a timeout is retried. After a successful request the results arrive through
    // wi_info_event.
    if (wi_cmd(sc, WI_CMD_INQUIRE, WI_INFO_SCAN_RESULTS) == ETIMEDOUT) callout_reset(&sc->wi_scan_ch, hz, wi_wait_scan, sc);
}

// ---- Multicast, watchdog, media.

void wi_setmulti(wi_softc* sc) {
    ifnet* ifp = wi_ifp(sc);
    ethercom* ec = &sc->sc_ethercom;
    wi_ltv_gen* ltv = &sc->sc_ltv;
    memset(ltv, 0, sizeof *ltv);
    ltv->wi_type = WI_RID_MCAST_LIST;
    bool all = (if_flags_of(ifp) & IFF_ALLMULTI) != 0;
    int n = 0;
    for (ether_multi* e = ec->ec_multiaddrs.first; e != nullptr && !all; e = ether_multi_list::next(e)) {
        // The record holds up to 16 single addresses. A range, where low and high differ, or a
        // seventeenth address makes the filter fall back to all multicast.
        if (memcmp(e->enm_addrlo, e->enm_addrhi, ETHER_ADDR_LEN) != 0 || n == 16) {
            all = true;
            break;
        }
        memcpy(&ltv->wi_val[3 * n], e->enm_addrlo, ETHER_ADDR_LEN);
        ++n;
    }
    if (all) {
        if_flags_set(ifp, IFF_ALLMULTI);
        memset(ltv->wi_val, 0, sizeof ltv->wi_val);
        // 16 addresses of three words each plus the type word: a full-length list of zeros stands
        // for all multicast.
        ltv->wi_len = 49;
    } else {
        if_flags_clear(ifp, IFF_ALLMULTI);
        // Two addresses give 7, and an empty list gives 1, the type word alone.
        ltv->wi_len = static_cast<uint16_t>(3 * n + 1);
    }
    (void)wi_write_record(sc, ltv);
}

void wi_watchdog(ifnet* ifp) {
    wi_softc* sc = wi_of(ifp);
    // Runs when if_timer expires, that is, when no wi_tx_done has cleared it within 5 seconds of a
    // transmit.
    printf("%s: device timeout\n", name_of(sc));
    (void)wi_init(ifp);
    ++ifp->if_data.ifi_oerrors;
}

int wi_mediachange(ifnet* ifp) {
    wi_softc* sc = wi_of(ifp);
    if (sc->sc_media.ifm_cur == nullptr) return 0;
    const uint32_t word = sc->sc_media.ifm_cur->ifm_media;
    const uint16_t ptype = (word & WI_IFM_IBSS) ? WI_PORTTYPE_ADHOC : WI_PORTTYPE_BSS;
    // A subtype not listed below, such as WI_IFM_MANUAL, keeps the current rate.
    uint16_t rate = sc->wi_tx_rate;
    switch (ifm_subtype(word)) {
    case WI_IFM_AUTO: rate = 3; break;
    case WI_IFM_DS2: rate = 2; break;
    case WI_IFM_DS5: rate = 5; break;
    case WI_IFM_DS11: rate = 11; break;
    case WI_IFM_DS1: rate = 1; break;
    default: break;
    }
    // Compared before the fields are overwritten, so that choosing the same medium again does not
    // restart the card.
    const bool changed = ptype != sc->wi_ptype || rate != sc->wi_tx_rate;
    sc->wi_ptype = ptype;
    sc->wi_tx_rate = rate;
    // With the power off the new values simply wait in the softc for the next wi_init.
    if (sc->sc_enabled && changed) (void)wi_init(ifp);
    ifp->if_data.ifi_baudrate = ifmedia_baudrate(word);
    return 0;
}

void wi_mediastatus(ifnet* ifp, ifmediareq* req) {
    wi_softc* sc = wi_of(ifp);
    if (!sc->sc_enabled) {
        req->ifm_active = static_cast<int32_t>(IFM_IEEE80211 | WI_IFM_NONE);
        req->ifm_status = 0;
        return;
    }
    // Reports the selected medium, not one measured by the card.
    req->ifm_active = sc->sc_media.ifm_cur != nullptr ? static_cast<int32_t>(sc->sc_media.ifm_cur->ifm_media) : 0;
    req->ifm_status = IFM_AVALID | IFM_ACTIVE;
}

// The counterpart of wi_mediachange: it turns a port type and rate code into a media word. It does
// not restart the card, so the new values reach it at the next wi_init.
int wi_sync_media(wi_softc* sc, int ptype, int rate) {
    uint32_t word = sc->sc_media.ifm_cur != nullptr ? sc->sc_media.ifm_cur->ifm_media : IFM_IEEE80211;
    // Clears the subtype and the IBSS flag and keeps the other bits of the current word.
    word &= ~(IFM_TMASK | WI_IFM_IBSS);
    uint32_t sub;
    switch (rate) {
    case 1: sub = WI_IFM_DS1; break;
    case 2: sub = WI_IFM_DS2; break;
    case 3: sub = WI_IFM_AUTO; break;
    case 5: sub = WI_IFM_DS5; break;
    case 11: sub = WI_IFM_DS11; break;
    default: sub = WI_IFM_MANUAL; break;
    }
    if (ptype == WI_PORTTYPE_ADHOC) word |= WI_IFM_IBSS;
    else if (ptype != WI_PORTTYPE_BSS) sub = WI_IFM_MANUAL;
    word |= sub;
    // Checked before anything is changed, so a refused combination leaves the state as it was. Ad
    // hoc with rate 7 gives WI_IFM_MANUAL with WI_IFM_IBSS, which media_list lacks, and so EINVAL.
    if (ifmedia_match(&sc->sc_media, word, 0) == nullptr) return EINVAL;
    ifmedia_set(&sc->sc_media, word);
    sc->wi_ptype = static_cast<uint16_t>(ptype);
    sc->wi_tx_rate = static_cast<uint16_t>(rate);
    return 0;
}
