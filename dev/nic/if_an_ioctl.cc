// The an configuration requests: interface flags, multicast and media, the raw card records,
// the network name, power saving, WEP keys (temporary and permanent) and LEAP. See anvar.h.
//
// Every request is checked before it changes the driver's records; an answer of 52 means
// the card must be reconfigured and becomes an_init while the card is enabled. Keys and
// passwords come only from the caller, through the user-access routines.
#include "dev/nic/anvar.h"

#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/lib/md4.h"
#include "core/proc.h"
#include "include/sys/errno.h"
#include "net/if_ieee80211.h"
#include "net/if_var.h"

namespace {

an_softc* an_of(ifnet* ifp) { return static_cast<an_softc*>(ifp->if_softc); }
bool debugging(an_softc* sc) { return (if_flags_of(an_ifp(sc)) & IFF_DEBUG) != 0; }

enum : int { AN_MODE_OPEN = 0, AN_MODE_WEP = 1, AN_MODE_LEAP = 2, AN_MODE_PERSIST = 0x100 };

void set_rec(void* rec, int len, uint16_t type) {
    static_cast<uint16_t*>(rec)[0] = static_cast<uint16_t>(len);
    static_cast<uint16_t*>(rec)[1] = type;
}

uint16_t authtype(an_softc* sc) { return an_rec_get16(&sc->sc_config, AN_CFG_AUTHTYPE); }

// A raw-record request's buffer: 1028 bytes from the caller into the scratch record, whose
// length field must count the header and no more than the buffer. 0, 22 or the copy's error.
int copy_in_record(an_softc* sc, const void* uaddr) {
    if (int error = copy_from_user(uaddr, &sc->sc_buf, AN_RID_BUF_LEN)) return error;
    if (sc->sc_buf.an_len < AN_RID_HDR_LEN || sc->sc_buf.an_len > AN_RID_BUF_LEN) return EINVAL;
    return 0;
}

int set_nwid(an_softc* sc, const void* uaddr) {
    ieee80211_nwid nwid;
    if (int error = copy_from_user(uaddr, &nwid, sizeof nwid)) return error;
    if (nwid.i_len > AN_SSID_MAX) return EINVAL;
    uint8_t* ssid = an_rec_bytes(&sc->sc_ssidlist, AN_SSID1);
    if (an_rec_get16(&sc->sc_ssidlist, AN_SSID1_LEN) == nwid.i_len && memcmp(ssid, nwid.i_nwid, nwid.i_len) == 0)
        return 0;
    memset(ssid, 0, AN_SSID_MAX);
    an_rec_set16(&sc->sc_ssidlist, AN_SSID1_LEN, nwid.i_len);
    memcpy(ssid, nwid.i_nwid, nwid.i_len);
    return ENETRESET;
}

// The name as the card reports it while associated, else the one configured. Lengths from
// the card are held to the 32-byte field.
int get_nwid(an_softc* sc, void* uaddr) {
    ieee80211_nwid nwid{};
    int len;
    const uint8_t* src;
    if (sc->sc_enabled && sc->sc_associated) {
        len = an_rec_get16(&sc->sc_status, AN_STATUS_SSIDLEN) & 0xff;
        src = an_rec_bytes(&sc->sc_status, AN_STATUS_SSID);
    } else {
        len = an_rec_get16(&sc->sc_ssidlist, AN_SSID1_LEN);
        src = an_rec_bytes(&sc->sc_ssidlist, AN_SSID1);
    }
    if (len > AN_SSID_MAX) len = AN_SSID_MAX;
    nwid.i_len = static_cast<uint8_t>(len);
    memcpy(nwid.i_nwid, src, static_cast<size_t>(len));
    return copy_to_user(&nwid, uaddr, sizeof nwid);
}

int set_wep_keys(an_softc* sc, const ieee80211_nwkey* nwkey) {
    an_wepkey keys[IEEE80211_WEP_NKID] = {};
    bool given[IEEE80211_WEP_NKID] = {};
    int change = 0;
    for (int i = 0; i < IEEE80211_WEP_NKID; ++i) {
        keys[i].an_keylen = -1;
        const int len = nwkey->i_key[i].i_keylen;
        if (len < 0) continue;
        if (len != 0 && (len < 5 || len > AN_KEY_MAX)) return EINVAL;
        if (int error = copy_from_user(nwkey->i_key[i].i_keydat, keys[i].an_key, static_cast<size_t>(len)))
            return error;
        keys[i].an_keylen = len;
        given[i] = true;
        ++change;
    }
    int txkey = nwkey->i_defkid - 1;
    if (txkey < 0) txkey = -1;
    if (txkey >= 0) {
        if (txkey > 3) return EINVAL;
        if (given[txkey] && keys[txkey].an_keylen == 0) return EINVAL;
        if (!given[txkey] && sc->sc_perskeylen[txkey] == 0) return EINVAL;
        ++change;
    }
    int reset = 0;
    if (nwkey->i_wepon & AN_MODE_PERSIST) {
        if (change) {
            int error;
            if (sc->sc_enabled) {
                (void)an_cmd(sc, AN_CMD_DISABLE, 0);
                error = an_load_wep_keys(sc, AN_RID_WEP_PERM, keys, txkey);
                (void)an_cmd(sc, AN_CMD_ENABLE, 0);
            } else {
                // Powered only for the write.
                if (sc->sc_enable != nullptr) sc->sc_enable(sc);
                an_wait_ready(sc);
                sc->sc_enabled = 1;
                error = an_load_wep_keys(sc, AN_RID_WEP_PERM, keys, txkey);
                if (sc->sc_disable != nullptr) sc->sc_disable(sc);
                sc->sc_enabled = 0;
            }
            if (error) return error;
        }
        if (txkey >= 0) sc->sc_tx_perskey = txkey;
        if (sc->sc_tx_key >= 0) {
            sc->sc_tx_key = -1;
            ++reset;
        }
        for (int i = 0; i < IEEE80211_WEP_NKID; ++i) {
            if (sc->sc_wepkeys[i].an_keylen >= 0) {
                memset(sc->sc_wepkeys[i].an_key, 0, AN_KEY_MAX);
                sc->sc_wepkeys[i].an_keylen = -1;
                ++reset;
            }
            if (given[i]) sc->sc_perskeylen[i] = keys[i].an_keylen;
        }
    } else {
        sc->sc_tx_key = txkey;
        for (int i = 0; i < IEEE80211_WEP_NKID; ++i)
            if (given[i]) sc->sc_wepkeys[i] = keys[i];
    }
    if (reset) an_reset(sc);
    return change || reset ? ENETRESET : 0;
}

// The LEAP user name (slot 0) and password (slot 1). The password is stored as two MD4
// digests: of its bytes widened to 16-bit little-endian code units, and of that digest.
int set_leap(an_softc* sc, const ieee80211_nwkey* nwkey) {
    const ieee80211_nwkey_slot& user = nwkey->i_key[0];
    const ieee80211_nwkey_slot& pass = nwkey->i_key[1];
    if (user.i_keydat == nullptr && pass.i_keydat == nullptr) return 0;
    if (!sc->sc_enabled) return ENXIO;
    (void)an_cmd(sc, AN_CMD_DISABLE, 0);
    int error = 0;
    an_rid_buf* b = &sc->sc_buf;
    memset(b, 0, AN_LEN_LEAP);
    set_rec(b, AN_LEN_LEAP, AN_RID_LEAPUSERNAME);
    if (user.i_keylen < 0 || user.i_keylen > AN_LEAP_MAX) {
        error = EINVAL;
    } else if ((error = copy_from_user(user.i_keydat, an_rec_bytes(b, AN_LEAP_DATA), static_cast<size_t>(user.i_keylen))) == 0) {
        an_rec_set16(b, AN_LEAP_LEN, static_cast<uint16_t>(user.i_keylen));
        (void)an_write_rid(sc, b);
        memset(b, 0, AN_LEN_LEAP);
        set_rec(b, AN_LEN_LEAP, AN_RID_LEAPPASSWORD);
        uint8_t pw[AN_LEAP_MAX];
        if (pass.i_keylen < 0 || pass.i_keylen > AN_LEAP_MAX) {
            error = EINVAL;
        } else if ((error = copy_from_user(pass.i_keydat, pw, static_cast<size_t>(pass.i_keylen))) == 0) {
            uint8_t wide[2 * AN_LEAP_MAX];
            for (int i = 0; i < pass.i_keylen; ++i) {
                wide[2 * i] = pw[i];
                wide[2 * i + 1] = 0;
            }
            uint8_t* digests = an_rec_bytes(b, AN_LEAP_DATA);
            md4_context ctx;
            MD4Init(&ctx);
            MD4Update(&ctx, wide, static_cast<size_t>(2 * pass.i_keylen));
            MD4Final(digests, &ctx);
            MD4Init(&ctx);
            MD4Update(&ctx, digests, 16);
            MD4Final(digests + 16, &ctx);
            an_rec_set16(b, AN_LEAP_LEN, 32);
            (void)an_write_rid(sc, b);
            memset(pw, 0, sizeof pw);
            memset(wide, 0, sizeof wide);
        }
    }
    if (error != 0) {
        (void)an_cmd(sc, AN_CMD_ENABLE, 0);
        return error;
    }
    if ((error = an_cmd(sc, AN_CMD_ENABLE, 0)) != 0) {
        printf("%s: an_set_nwkey: failed to enable MAC\n", sc->sc_dev.dev_name);
        return error;
    }
    return ENETRESET;
}

int set_keys(an_softc* sc, const ieee80211_nwkey* nwkey) {
    const uint16_t old = authtype(sc);
    uint16_t type = old;
    int error;
    switch (nwkey->i_wepon) {
    case AN_MODE_OPEN:
        type = AN_AUTH_OPEN;
        error = 0;
        break;
    case AN_MODE_WEP:
    case AN_MODE_WEP | AN_MODE_PERSIST:
        error = set_wep_keys(sc, nwkey);
        if (error == 0 || error == ENETRESET) type = AN_AUTH_WEP;
        break;
    case AN_MODE_LEAP:
        error = set_leap(sc, nwkey);
        if (error == 0 || error == ENETRESET) type = AN_AUTH_LEAP;
        break;
    default: return EINVAL;
    }
    an_rec_set16(&sc->sc_config, AN_CFG_AUTHTYPE, type);
    if (error == 0 && type != old) error = ENETRESET;
    return error;
}

int get_keys(an_softc* sc, ieee80211_nwkey* nwkey) {
    const uint16_t type = authtype(sc);
    nwkey->i_wepon = (type & AN_AUTH_LEAP_BIT) ? AN_MODE_LEAP : (type & AN_AUTH_WEP_BIT) ? AN_MODE_WEP : AN_MODE_OPEN;
    nwkey->i_defkid = (sc->sc_tx_key != -1 ? sc->sc_tx_key : sc->sc_tx_perskey) + 1;
    if (nwkey->i_key[0].i_keydat == nullptr) return 0;
    for (int i = 0; i < IEEE80211_WEP_NKID; ++i) {
        ieee80211_nwkey_slot& slot = nwkey->i_key[i];
        if (slot.i_keydat == nullptr) continue;
        if (int error = proc_superuser_check(curproc)) return error;
        const an_wepkey& k = sc->sc_wepkeys[i];
        if (k.an_keylen < 0) {
            slot.i_keylen = sc->sc_perskeylen[i] != 0 ? -1 : 0;
            continue;
        }
        if (k.an_keylen > slot.i_keylen) return ENOSPC;   // the caller's room is smaller
        if (int error = copy_to_user(k.an_key, slot.i_keydat, static_cast<size_t>(k.an_keylen))) return error;
        slot.i_keylen = k.an_keylen;
    }
    return 0;
}

}  // namespace

int an_set_record(an_softc* sc) {
    ifnet* ifp = an_ifp(sc);
    an_rid_buf* b = &sc->sc_buf;
    switch (b->an_type) {
    case AN_RID_GENCONFIG: {
        const uint8_t* mac = an_rec_bytes(b, AN_CFG_MACADDR);
        memcpy(an_rec_bytes(&sc->sc_caps, AN_CAPS_OUI_MAC), mac, ETHER_ADDR_LEN);
        if (ifp->if_sadl != nullptr) memcpy(LLADDR(ifp->if_sadl), mac, ETHER_ADDR_LEN);
        memcpy(&sc->sc_config, b, sizeof sc->sc_config);
        return ENETRESET;
    }
    case AN_RID_SSIDLIST: memcpy(&sc->sc_ssidlist, b, sizeof sc->sc_ssidlist); return ENETRESET;
    case AN_RID_APLIST: memcpy(&sc->sc_aplist, b, sizeof sc->sc_aplist); return ENETRESET;
    case AN_RID_TX_SPEED: sc->sc_tx_rate = b->an_val[0] | b->an_val[1] << 8; return 0;
    case AN_RID_WEP_TEMP:
    case AN_RID_WEP_PERM:
    case AN_RID_LEAPUSERNAME:
    case AN_RID_LEAPPASSWORD:
        if (!sc->sc_enabled) return ENXIO;
        (void)an_cmd(sc, AN_CMD_DISABLE, 0);
        (void)an_write_rid(sc, b);
        return an_cmd(sc, AN_CMD_ENABLE, 0) != 0 ? EIO : 0;
    default:
        if (debugging(sc)) printf("%s: unknown RID: %x\n", sc->sc_dev.dev_name, b->an_type);
        return EINVAL;
    }
}

int an_load_wep_keys(an_softc* sc, uint16_t rid, const an_wepkey* keys, int txkey) {
    an_rid_buf* b = &sc->sc_buf;
    memset(b, 0, AN_LEN_WEPKEY);
    set_rec(b, AN_LEN_WEPKEY, rid);
    int error = 0;
    for (int i = 0; i < IEEE80211_WEP_NKID; ++i) {
        const int len = keys[i].an_keylen;
        if (len < 0 || len > AN_KEY_CARD_MAX) continue;
        an_rec_set16(b, AN_KEY_INDEX, static_cast<uint16_t>(i));
        an_rec_bytes(b, AN_KEY_MAC)[0] = 1;
        an_rec_set16(b, AN_KEY_LEN, static_cast<uint16_t>(len));
        memset(an_rec_bytes(b, AN_KEY_DATA), 0, AN_KEY_CARD_MAX);
        memcpy(an_rec_bytes(b, AN_KEY_DATA), keys[i].an_key, static_cast<size_t>(len));
        if ((error = an_write_rid(sc, b)) != 0) return error;
    }
    if (txkey >= 0) {
        an_rec_set16(b, AN_KEY_INDEX, AN_KEY_TXKEY_INDEX);
        an_rec_bytes(b, AN_KEY_MAC)[0] = static_cast<uint8_t>(txkey);
        an_rec_set16(b, AN_KEY_LEN, 0);
        memset(an_rec_bytes(b, AN_KEY_DATA), 0, AN_KEY_CARD_MAX);
        error = an_write_rid(sc, b);
    }
    return error;
}

int an_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    an_softc* sc = an_of(ifp);
    spl_guard s(IPL_NET);
    auto* ifr = static_cast<ifreq*>(data);
    int error = 0;
    switch (cmd) {
    case SIOCSIFFLAGS:
        if (if_flags_of(ifp) & IFF_UP) {
            // A card enabled by its front end but never initialised is not running yet.
            if (sc->sc_enabled && (if_flags_of(ifp) & IFF_RUNNING))
                (void)an_cmd(sc, AN_CMD_SET_MODE, (if_flags_of(ifp) & IFF_PROMISC) ? AN_RXMODE_PROMISC : 0);
            else
                error = an_init(ifp);
        } else if (sc->sc_enabled) {
            an_stop(ifp, 1);
        }
        break;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        // Receive mode 0 takes every multicast frame: nothing to reprogram.
        error = ether_ioctl(ifp, cmd, data);
        return error == ENETRESET ? 0 : error;
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: error = ifmedia_ioctl(ifp, ifr, &sc->sc_media, cmd); break;
    case SIOCSIFGENERIC:
        if ((error = proc_superuser_check(curproc)) != 0) break;
        if ((error = copy_in_record(sc, ifr->ifru_data)) != 0) break;
        error = an_set_record(sc);
        break;
    case SIOCGIFGENERIC:
        if ((error = copy_in_record(sc, ifr->ifru_data)) != 0) break;
        if (!sc->sc_enabled) {
            error = ENXIO;
            break;
        }
        if ((error = an_read_rid(sc, &sc->sc_buf)) != 0) break;
        error = copy_to_user(&sc->sc_buf, ifr->ifru_data, AN_RID_BUF_LEN);
        break;
    case SIOCS80211NWID: error = set_nwid(sc, ifr->ifru_data); break;
    case SIOCG80211NWID: error = get_nwid(sc, ifr->ifru_data); break;
    case SIOCS80211NWKEY: error = set_keys(sc, static_cast<ieee80211_nwkey*>(data)); break;
    case SIOCG80211NWKEY: error = get_keys(sc, static_cast<ieee80211_nwkey*>(data)); break;
    case SIOCS80211POWER: {
        const auto* p = static_cast<const ieee80211_power*>(data);
        an_rec_set16(&sc->sc_config, AN_CFG_PSAVE, p->i_enabled ? AN_PSAVE_PSP : AN_PSAVE_NONE);
        an_rec_set16(&sc->sc_config, AN_CFG_LISTEN, static_cast<uint16_t>(p->i_maxsleep));
        error = ENETRESET;
        break;
    }
    case SIOCG80211POWER: {
        auto* p = static_cast<ieee80211_power*>(data);
        p->i_enabled = an_rec_get16(&sc->sc_config, AN_CFG_PSAVE) != 0;
        p->i_maxsleep = an_rec_get16(&sc->sc_config, AN_CFG_LISTEN);
        break;
    }
    default: error = ether_ioctl(ifp, cmd, data); break;
    }
    if (error == ENETRESET) error = sc->sc_enabled ? an_init(ifp) : 0;
    return error;
}
