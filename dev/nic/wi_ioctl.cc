// The wi configuration requests: interface flags, multicast and media, the generic record
// pair (statistics, scans, management frames, every card setting), network name, WEP keys
// and power saving; the driver's copy of the settings. See wivar.h.
//
// Every request is checked before it changes a setting. Keys come only from the caller,
// through the user-access routines, and no key longer than the 14-byte field is taken in.
#include "dev/nic/wivar.h"

#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "include/sys/errno.h"
#include "net/if_ieee80211.h"
#include "net/if_var.h"

namespace {

wi_softc* wi_of(ifnet* ifp) { return static_cast<wi_softc*>(ifp->if_softc); }
bool active(const wi_softc* sc) { return (sc->sc_dev.dev_flags & DVF_ACTIVE) != 0; }

// The interface-address get, which the interface layer's header does not name.
constexpr uint32_t WI_SIOCGIFADDR = 0xc0206921;

void name_record(wi_ltv_gen* ltv, const wi_name* n) { wi_ssid_to_record(ltv, n); }

// The first data word is the name's length in bytes and the bytes start at the second. The length
// comes from the caller, so it is bounded before wi_set_ssid reads that many bytes from the
// record.
int set_name(wi_name* n, const wi_ltv_gen* ltv) {
    if (ltv->wi_val[0] > WI_NAME_MAX) return EINVAL;
    return wi_set_ssid(n, reinterpret_cast<const uint8_t*>(&ltv->wi_val[1]), ltv->wi_val[0]);
}

// Checks the four length words and not the key bytes. One length above 14 refuses the whole
// record, so a set of keys is taken or rejected as a unit.
bool keys_fit(const wi_ltv_keys* k) {
    for (const wi_key& key : k->wi_keys)
        if (key.wi_keylen > WI_KEY_MAX) return false;
    return true;
}

// Answers in the scratch record sc_ltv: the caller's full 1028 bytes come in, the case overwrites
// what it has to report, and the full record goes back. Words a case leaves alone therefore return
// as the caller sent them.
int generic_get(wi_softc* sc, void* uaddr) {
    wi_ltv_gen* ltv = &sc->sc_ltv;
    if (int error = copy_from_user(uaddr, ltv, sizeof *ltv)) return error;
    int error = 0;
    switch (ltv->wi_type) {
    case WI_RID_IFACE_STATS:
        memcpy(ltv->wi_val, sc->wi_stats, sizeof sc->wi_stats);
        // The length counts 16-bit words plus the type word: 21 counters of 32 bits make 42 words,
        // so 43 is reported.
        ltv->wi_len = 2 * WI_NCOUNTERS + 1;
        break;
    case WI_RID_READ_APS: {
        // The access point table is withheld while wi_scanning is set, so a caller polls until
        // this error stops.
        if (sc->wi_scanning) return EINPROGRESS;
        // At most six entries go out, since 512 / 76 is 6. With 20 stations in the table n becomes
        // 6, and the 4-byte count plus 456 bytes of entries stays well inside wi_val.
        const int32_t n = sc->wi_naps < WI_APS_RETURNED ? sc->wi_naps : WI_APS_RETURNED;
        auto* p = reinterpret_cast<uint8_t*>(ltv->wi_val);
        memcpy(p, &n, sizeof n);
        memcpy(p + sizeof n, sc->wi_aps, static_cast<size_t>(n) * sizeof(wi_apinfo));
        break;
    }
    case WI_RID_DEFLT_CRYPT_KEYS:
        // The copy covers the record's length and type words too, because wi_keys is kept in
        // record form. An unprivileged caller still gets success, but with those 68 bytes zeroed.
        if (proc_superuser_check(curproc) == 0) memcpy(ltv, &sc->wi_keys, sizeof sc->wi_keys);
        else memset(ltv, 0, sizeof sc->wi_keys);   // others learn nothing of the keys
        break;
    default:
        // A disabled card is not touched; the driver's own copy answers instead. On an enabled
        // card wi_len is the capacity handed to wi_read_record, so it is bounded first, and
        // whatever error the read gives is reported as EINVAL.
        if (!sc->sc_enabled) {
            error = wi_get_default(sc, ltv);
        } else if (ltv->wi_len > WI_MAX_DATALEN) {
            error = EINVAL;
        } else if (wi_read_record(sc, ltv) != 0) {
            error = EINVAL;
        }
        break;
    }
    if (error) return error;
    return copy_to_user(ltv, uaddr, sizeof *ltv);
}

int generic_set(wi_softc* sc, void* uaddr) {
    // Privilege is settled before the scratch record is overwritten or the card is touched.
    if (int error = proc_superuser_check(curproc)) return error;
    wi_ltv_gen* ltv = &sc->sc_ltv;
    if (int error = copy_from_user(uaddr, ltv, sizeof *ltv)) return error;
    switch (ltv->wi_type) {
    case WI_RID_IFACE_STATS:
        if (sc->sc_enabled) wi_inquire(sc);
        return 0;
    // For this type wi_len is a count of bytes, not of words; wi_send_mgmt checks its range.
    case WI_RID_MGMT_XMIT: return wi_send_mgmt(sc, reinterpret_cast<const uint8_t*>(ltv->wi_val), ltv->wi_len);
    case WI_RID_SCAN_APS: {
        if (ltv->wi_len != 4) return EINVAL;
        // A scan already under way satisfies the request; starting another would rearm the callout
        // and push the results back.
        if (sc->wi_scanning) return 0;
        int error = 0;
        if (sc->sc_firmware_type == WI_INTERSIL) {
            // The request reuses the caller's record under the card's own type, with its length
            // and data words unchanged. Firmware that is neither Intersil nor Symbol gets no write
            // here, yet the scan state below is still set.
            ltv->wi_type = WI_RID_SCAN_REQ;
            error = wi_write_record(sc, ltv);
        } else if (sc->sc_firmware_type == WI_SYMBOL) {
            error = wi_write_val(sc, WI_RID_SYMBOL_BCAST_SCAN, 0x0082);
        }
        if (error) return error;
        // Set once the card has accepted the request, so a failed write does not leave generic_get
        // answering EINPROGRESS. The callout runs wi_wait_scan one second later.
        sc->wi_scanning = 1;
        callout_reset(&sc->wi_scan_ch, hz, wi_wait_scan, sc);
        return 0;
    }
    default: break;
    }
    // A setting: at least one data word, no more than the request holds, and keys that
    // fit their field.
    if (ltv->wi_len < 2 || ltv->wi_len > WI_MAX_DATALEN) return EINVAL;
    // wi_set_default makes the same key check, but by then an enabled card would already hold the
    // record.
    if (ltv->wi_type == WI_RID_DEFLT_CRYPT_KEYS && !keys_fit(reinterpret_cast<const wi_ltv_keys*>(ltv))) return EINVAL;
    // The card comes first: if it refuses the record, the driver's copy keeps its old value. With
    // the card disabled, just the copy changes.
    if (sc->sc_enabled)
        if (int error = wi_write_record(sc, ltv)) return error;
    if (int error = wi_set_default(sc, ltv)) return error;
    // An enabled card is initialised again after the copy is updated, and the result of that
    // becomes the result of the request.
    if (sc->sc_enabled) return wi_init(wi_ifp(sc));
    return 0;
}

int set_nwid(wi_softc* sc, void* uaddr) {
    ieee80211_nwid nwid;
    if (int error = copy_from_user(uaddr, &nwid, sizeof nwid)) return error;
    if (nwid.i_len > WI_NAME_MAX) return EINVAL;
    // Setting the name already held succeeds without initialising the card again. Two empty names
    // also match, as memcmp over zero bytes gives 0.
    if (sc->wi_net_name.len == nwid.i_len && memcmp(sc->wi_net_name.name, nwid.i_nwid, nwid.i_len) == 0) return 0;
    (void)wi_set_ssid(&sc->wi_net_name, nwid.i_nwid, nwid.i_len);
    if (sc->sc_enabled) (void)wi_init(wi_ifp(sc));
    return 0;
}

int get_nwid(wi_softc* sc, void* uaddr) {
    // Zeroed because the whole structure is copied out: bytes behind a short name would otherwise
    // carry old stack contents to the caller.
    ieee80211_nwid nwid{};
    if (!sc->sc_enabled) {
        nwid.i_len = sc->wi_net_name.len;
        memcpy(nwid.i_nwid, sc->wi_net_name.name, WI_NAME_MAX);
    } else {
        wi_ltv_gen* ltv = &sc->sc_ltv;
        memset(ltv, 0, sizeof *ltv);
        // Going in, the length is the capacity offered to wi_read_record; the type selects the
        // name the card reports, which can differ from the configured wi_net_name.
        ltv->wi_len = WI_MAX_DATALEN;
        ltv->wi_type = WI_RID_CURRENT_SSID;
        // The length word comes from the card, so it is checked before it sizes the copy into the
        // 32-byte name.
        if (wi_read_record(sc, ltv) != 0 || ltv->wi_val[0] > WI_NAME_MAX) return EINVAL;
        nwid.i_len = static_cast<uint8_t>(ltv->wi_val[0]);
        memcpy(nwid.i_nwid, &ltv->wi_val[1], nwid.i_len);
    }
    return copy_to_user(&nwid, uaddr, sizeof nwid);
}

// One setting written to the card when it is enabled, and kept.
int apply(wi_softc* sc, const wi_ltv_gen* ltv) {
    if (sc->sc_enabled)
        if (int error = wi_write_record(sc, ltv)) return error;
    return wi_set_default(sc, ltv);
}

int set_nwkey(wi_softc* sc, const ieee80211_nwkey* nwkey) {
    if (!sc->wi_has_wep) return ENODEV;
    // Callers number keys from 1 to 4, the driver and the card record from 0 to 3: i_defkid 1
    // gives txkey 0, and i_defkid 0 gives -1 and is refused.
    const int txkey = nwkey->i_defkid - 1;
    if (txkey < 0 || txkey > 3) return EINVAL;
    // A null key pointer means "leave this slot as it is", so its length is ignored. The lengths
    // of the others are checked before a single key byte is fetched.
    for (const ieee80211_nwkey_slot& s : nwkey->i_key)
        if (s.i_keydat != nullptr && (s.i_keylen < 0 || s.i_keylen > WI_KEY_MAX)) return EINVAL;
    wi_ltv_gen* ltv = &sc->sc_ltv;
    memset(ltv, 0, sizeof *ltv);
    auto* keys = reinterpret_cast<wi_ltv_keys*>(ltv);
    // Starts from the current keys so that skipped slots keep theirs. The work is done in the
    // scratch record, so a failed fetch below leaves sc->wi_keys untouched.
    memcpy(keys, &sc->wi_keys, sizeof *keys);
    for (int i = 0; i < 4; ++i) {
        const ieee80211_nwkey_slot& s = nwkey->i_key[i];
        if (s.i_keydat == nullptr) continue;
        // Without this a 5-byte key replacing a 13-byte one would leave eight bytes of the old key
        // behind it.
        memset(keys->wi_keys[i].wi_keydat, 0, WI_KEY_MAX);
        if (int error = copy_from_user(s.i_keydat, keys->wi_keys[i].wi_keydat, static_cast<size_t>(s.i_keylen)))
            return error;
        keys->wi_keys[i].wi_keylen = static_cast<uint16_t>(s.i_keylen);
    }
    // Set after the copy above, which also overwrote these two header words. Four 16-byte keys are
    // 32 words, the type word makes 33, and the two zero words left by the memset make 35.
    ltv->wi_len = WI_KEYS_REC_WORDS;
    ltv->wi_type = WI_RID_DEFLT_CRYPT_KEYS;
    if (int error = apply(sc, ltv)) return error;
    // A length of 2 names the type word and one data word, so the generic routines stay within
    // this small stack record. It is reused for the encryption switch, which goes last, after the
    // keys and the transmit index.
    wi_ltv_small<1> v{};
    v.wi_len = 2;
    v.wi_type = WI_RID_TX_CRYPT_KEY;
    v.wi_val[0] = static_cast<uint16_t>(txkey);
    if (int error = apply(sc, v.gen())) return error;
    v.wi_type = WI_RID_ENCRYPTION;
    v.wi_val[0] = static_cast<uint16_t>(nwkey->i_wepon);
    if (int error = apply(sc, v.gen())) return error;
    if (sc->sc_enabled) (void)wi_init(wi_ifp(sc));
    return 0;
}

// The structure is already in kernel memory, but the key pointers in it are user addresses. Slots
// with a null pointer are skipped, so a caller who asks for no key bytes learns the switch and the
// key number without privilege.
int get_nwkey(wi_softc* sc, ieee80211_nwkey* nwkey) {
    if (!sc->wi_has_wep) return ENODEV;
    nwkey->i_wepon = sc->wi_use_wep;
    nwkey->i_defkid = sc->wi_tx_key + 1;
    for (int i = 0; i < 4; ++i) {
        ieee80211_nwkey_slot& s = nwkey->i_key[i];
        if (s.i_keydat == nullptr) continue;
        if (int error = proc_superuser_check(curproc)) return error;
        const wi_key& k = sc->wi_keys.wi_keys[i];
        // i_keylen is the room offered on the way in and the key's real length on the way out; a
        // key that does not fit is refused, not cut short.
        if (k.wi_keylen > s.i_keylen) return ENOSPC;
        s.i_keylen = k.wi_keylen;
        if (int error = copy_to_user(k.wi_keydat, s.i_keydat, k.wi_keylen)) return error;
    }
    return 0;
}

}  // namespace

// Stores one record in the driver's copy and does not touch the card; generic_set and apply do the
// card write beforehand. Types without a case here give EINVAL.
int wi_set_default(wi_softc* sc, const wi_ltv_gen* ltv) {
    ifnet* ifp = wi_ifp(sc);
    const uint16_t v = ltv->wi_val[0];
    switch (ltv->wi_type) {
    // Port type and rate are handed over together, the one not being set at its current value, so
    // that wi_sync_media judges the pair.
    case WI_RID_PORTTYPE: return wi_sync_media(sc, v, sc->wi_tx_rate);
    case WI_RID_TX_RATE: return wi_sync_media(sc, sc->wi_ptype, v);
    case WI_RID_MAC_NODE:
        memcpy(sc->sc_macaddr, ltv->wi_val, ETHER_ADDR_LEN);
        // The address is held in two places, the driver's field and the interface's link-level
        // address, and both must change together. The latter may not exist yet, hence the test.
        if (ifp->if_sadl != nullptr) memcpy(LLADDR(ifp->if_sadl), ltv->wi_val, ETHER_ADDR_LEN);
        return 0;
    case WI_RID_DESIRED_SSID: return set_name(&sc->wi_net_name, ltv);
    case WI_RID_OWN_SSID: return set_name(&sc->wi_ibss_name, ltv);
    case WI_RID_NODENAME: return set_name(&sc->wi_node_name, ltv);
    case WI_RID_OWN_CHNL: sc->wi_channel = v; return 0;
    case WI_RID_SYSTEM_SCALE: sc->wi_ap_density = v; return 0;
    case WI_RID_MAX_DATALEN: sc->wi_max_data_len = v; return 0;
    case WI_RID_PM_ENABLED: sc->wi_pm_enabled = v; return 0;
    case WI_RID_MAX_SLEEP: sc->wi_max_sleep = v; return 0;
    case WI_RID_ENCRYPTION: sc->wi_use_wep = v; return 0;
    case WI_RID_MICROWAVE_OVEN: sc->wi_mor_enabled = v; return 0;
    case WI_RID_CNF_AUTHMODE:
        // Lucent firmware takes whatever value is given; the other families are limited to 1 and
        // 2.
        if (sc->sc_firmware_type != WI_LUCENT && v != 1 && v != 2) return EINVAL;
        sc->wi_authtype = v;
        return 0;
    case WI_RID_ROAMING_MODE: sc->wi_roaming = v; return 0;
    case WI_RID_CREATE_IBSS:
        if (sc->sc_firmware_type == WI_INTERSIL) return EINVAL;
        sc->wi_create_ibss = v;
        return 0;
    case WI_RID_RTS_THRESH: sc->wi_rts_thresh = v; return 0;
    case WI_RID_DEFLT_CRYPT_KEYS: {
        const auto* k = reinterpret_cast<const wi_ltv_keys*>(ltv);
        if (!keys_fit(k)) return EINVAL;
        // Keeps the header words along with the keys, so the copy can later be handed out as a
        // complete record.
        memcpy(&sc->wi_keys, k, sizeof sc->wi_keys);
        return 0;
    }
    case WI_RID_TX_CRYPT_KEY: sc->wi_tx_key = v; return 0;
    default: return EINVAL;
    }
}

int wi_get_default(wi_softc* sc, wi_ltv_gen* ltv) {
    ifnet* ifp = wi_ifp(sc);
    // Fills a one-word answer: length 2 is the type word plus the value, which is cut to 16 bits.
    auto one = [ltv](int v) {
        ltv->wi_len = 2;
        ltv->wi_val[0] = static_cast<uint16_t>(v);
        return 0;
    };
    switch (ltv->wi_type) {
    case WI_RID_PORTTYPE: return one(sc->wi_ptype);
    case WI_RID_TX_RATE: return one(sc->wi_tx_rate);
    case WI_RID_MAC_NODE:
        // Six address bytes are three words, and the type word makes four.
        ltv->wi_len = 4;
        memcpy(ltv->wi_val, LLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
        return 0;
    case WI_RID_DESIRED_SSID: name_record(ltv, &sc->wi_net_name); return 0;
    case WI_RID_OWN_SSID: name_record(ltv, &sc->wi_ibss_name); return 0;
    case WI_RID_NODENAME: name_record(ltv, &sc->wi_node_name); return 0;
    case WI_RID_OWN_CHNL: return one(sc->wi_channel);
    case WI_RID_SYSTEM_SCALE: return one(sc->wi_ap_density);
    case WI_RID_MAX_DATALEN: return one(sc->wi_max_data_len);
    case WI_RID_PM_ENABLED: return one(sc->wi_pm_enabled);
    case WI_RID_MAX_SLEEP: return one(sc->wi_max_sleep);
    case WI_RID_ENCRYPTION: return one(sc->wi_use_wep);
    case WI_RID_MICROWAVE_OVEN: return one(sc->wi_mor_enabled);
    case WI_RID_CNF_AUTHMODE: return one(sc->wi_authtype);
    case WI_RID_ROAMING_MODE: return one(sc->wi_roaming);
    case WI_RID_CREATE_IBSS:
        if (sc->sc_firmware_type == WI_INTERSIL) break;
        return one(sc->wi_create_ibss);
    case WI_RID_RTS_THRESH: return one(sc->wi_rts_thresh);
    // There is no privilege check at this point. generic_get deals with this type itself, and a
    // new caller has to make that check before passing the record on.
    case WI_RID_DEFLT_CRYPT_KEYS: memcpy(ltv, &sc->wi_keys, sizeof sc->wi_keys); return 0;
    case WI_RID_TX_CRYPT_KEY: return one(sc->wi_tx_key);
    case WI_RID_WEP_AVAIL: return one(sc->wi_has_wep);
    default: break;
    }
    // Reached for types with no stored copy, and for WI_RID_CREATE_IBSS on Intersil firmware. The
    // call still succeeds, and wi_val keeps what the record held on entry.
    ltv->wi_len = 2;
    return 0;
}

// Sends a raw frame through the card's management buffer in two writes: a 68-byte header, then the
// body from offset 0x3c, which overlaps the header's last eight bytes. The body write is len - 28
// bytes from frame + 30, two past len, so the 1022-byte limit makes it end exactly at the 1024
// bytes of wi_val.
int wi_send_mgmt(wi_softc* sc, const uint8_t* frame, int len) {
    // The 802.11 header at least, and no byte from beyond the request.
    if (len < WI_MGMT_MIN || len > WI_MGMT_MAX) return EINVAL;
    uint8_t hdr[WI_HDR_LEN] = {};
    // The frame's first 30 bytes fill offsets 0x0e to 0x2b, ending just before the length field at
    // 0x2c.
    memcpy(hdr + WI_F_FRAME_CTL, frame, 30);
    // The same length is stored twice in opposite byte orders. For len 300 it is 294, or 0x0126:
    // bytes 26 01 at WI_F_DAT_LEN, low byte first, and 01 26 at WI_F_LEN, high byte first.
    hdr[WI_F_DAT_LEN] = static_cast<uint8_t>(len - 6);
    hdr[WI_F_DAT_LEN + 1] = static_cast<uint8_t>((len - 6) >> 8);
    hdr[WI_F_LEN] = static_cast<uint8_t>((len - 6) >> 8);
    hdr[WI_F_LEN + 1] = static_cast<uint8_t>(len - 6);
    (void)wi_write_data(sc, sc->wi_tx_mgmt_id, 0, hdr, WI_HDR_LEN);
    (void)wi_write_data(sc, sc->wi_tx_mgmt_id, WI_F_SNAP, frame + 30, len - 28);
    if (wi_cmd(sc, WI_CMD_TX_RECLAIM, sc->wi_tx_mgmt_id) != 0) {
        printf("%s: xmit failed\n", sc->sc_dev.dev_name);
        return EIO;
    }
    return 0;
}

int wi_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    wi_softc* sc = wi_of(ifp);
    if (!active(sc)) return ENXIO;
    // Held until return, so the handlers below reach the card, and share the one scratch record
    // sc_ltv, with network interrupts blocked.
    spl_guard s(IPL_NET);
    auto* ifr = static_cast<ifreq*>(data);
    int error = 0;
    switch (cmd) {
    case SIOCSIFADDR:
    case WI_SIOCGIFADDR:
    case SIOCSIFMTU: return ether_ioctl(ifp, cmd, data);
    case SIOCSIFFLAGS: {
        const uint16_t flags = if_flags_of(ifp);
        if (flags & IFF_UP) {
            if (flags & IFF_RUNNING) {
                // Compares the new flags with those saved at the last flags request, so the card
                // is written when promiscuous mode changes and not on each call.
                if ((flags & IFF_PROMISC) && !(sc->wi_if_flags & IFF_PROMISC)) (void)wi_write_val(sc, WI_RID_PROMISC, 1);
                else if (!(flags & IFF_PROMISC) && (sc->wi_if_flags & IFF_PROMISC)) (void)wi_write_val(sc, WI_RID_PROMISC, 0);
            }
            (void)wi_init(ifp);
        } else if (flags & IFF_RUNNING) {
            wi_stop(ifp, 0);
        }
        // Saved after the comparison above, which needs the previous value, and read afresh
        // instead of taken from the local copy.
        sc->wi_if_flags = if_flags_of(ifp);
        // With the interface down, the card is also disabled through the front end's hook, if
        // there is one. Clearing sc_enabled makes later requests work on the driver's copy alone.
        if (!(if_flags_of(ifp) & IFF_UP) && sc->sc_enabled) {
            if (sc->sc_disable != nullptr) sc->sc_disable(sc);
            sc->sc_enabled = 0;
            if_flags_clear(ifp, IFF_RUNNING);
        }
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, &sc->sc_ethercom) : ether_delmulti(ifr, &sc->sc_ethercom);
        // ENETRESET reports that the list was changed and the receive filter must follow. It is
        // not a failure for the caller, and a disabled card has no filter to load.
        if (error == ENETRESET) {
            if (sc->sc_enabled) wi_setmulti(sc);
            error = 0;
        }
        return error;
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: return ifmedia_ioctl(ifp, ifr, &sc->sc_media, cmd);
    case SIOCGIFGENERIC: return generic_get(sc, ifr->ifru_data);
    case SIOCSIFGENERIC: return generic_set(sc, ifr->ifru_data);
    case SIOCS80211NWID: return set_nwid(sc, ifr->ifru_data);
    case SIOCG80211NWID: return get_nwid(sc, ifr->ifru_data);
    // Here data is the key structure itself, whereas the generic and network name requests carry a
    // user address in ifru_data that the handler copies through.
    case SIOCS80211NWKEY: return set_nwkey(sc, static_cast<ieee80211_nwkey*>(data));
    case SIOCG80211NWKEY: return get_nwkey(sc, static_cast<ieee80211_nwkey*>(data));
    case SIOCS80211POWER: {
        const auto* p = static_cast<const ieee80211_power*>(data);
        // Both values are cut to 16 bits and kept even when the card is disabled; an enabled one
        // is initialised again to take them up.
        sc->wi_pm_enabled = static_cast<uint16_t>(p->i_enabled);
        sc->wi_max_sleep = static_cast<uint16_t>(p->i_maxsleep);
        return sc->sc_enabled ? wi_init(ifp) : 0;
    }
    case SIOCG80211POWER: {
        auto* p = static_cast<ieee80211_power*>(data);
        p->i_enabled = sc->wi_pm_enabled;
        p->i_maxsleep = sc->wi_max_sleep;
        return 0;
    }
    default: return EINVAL;
    }
}
