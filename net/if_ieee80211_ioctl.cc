// The 802.11 ioctls of a wireless interface: network name, WEP keys, power management, and
// the configuration records of the generic driver requests (see net/if_ieee80211.h for the
// rules).
//
// Every request is checked whole before anything changes; 52 tells the driver that the
// change needs it to reinitialise. User records are reached only through the user-access
// routines.
#include "net/if_ieee80211.h"

#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/init_main.h"
#include "core/lib/libkern.h"
#include "core/proc.h"

namespace {
bool adhoc(const ieee80211com* ic) { return (ic->ic_flags & IEEE80211_F_ADHOC) != 0; }

void* request_data(void* data) { return static_cast<ifreq*>(data)->ifru_data; }

// Sets or clears flag bits; whether anything changed.
bool set_flag(ieee80211com* ic, uint32_t bits, bool on) {
    const uint32_t old = ic->ic_flags;
    if (on) ic->ic_flags |= bits;
    else ic->ic_flags &= ~bits;
    return old != ic->ic_flags;
}

int set_nwkey(ieee80211com* ic, const ieee80211_nwkey* nwkey) {
    if (nwkey->i_wepon == 0) return set_flag(ic, IEEE80211_F_WEPON, false) ? ENETRESET : 0;
    if (!(ic->ic_flags & IEEE80211_F_HASWEP)) return EINVAL;
    ieee80211_wepkey keys[IEEE80211_WEP_NKID] = {};
    for (int i = 0; i < IEEE80211_WEP_NKID; ++i) {
        const int len = nwkey->i_key[i].i_keylen;
        if (len != 0 && (len < 5 || len > IEEE80211_KEYBUF_SIZE)) return EINVAL;
        keys[i].wk_len = len;
        if (len == 0) continue;
        if (int error = copy_from_user(nwkey->i_key[i].i_keydat, keys[i].wk_key, static_cast<size_t>(len)))
            return error;
    }
    const int kid = nwkey->i_defkid - 1;
    if (kid < 0 || kid >= IEEE80211_WEP_NKID || keys[kid].wk_len == 0) return EINVAL;
    ic->ic_flags |= IEEE80211_F_WEPON;
    ic->ic_wep_txkey = kid;
    memcpy(ic->ic_nw_keys, keys, sizeof keys);
    return ENETRESET;
}

int get_nwkey(ieee80211com* ic, ieee80211_nwkey* nwkey) {
    nwkey->i_wepon = (ic->ic_flags & IEEE80211_F_WEPON) ? 1 : 0;
    nwkey->i_defkid = ic->ic_wep_txkey + 1;
    for (int i = 0; i < IEEE80211_WEP_NKID; ++i) {
        if (nwkey->i_key[i].i_keydat == nullptr) continue;
        if (int error = proc_superuser_check(curproc)) return error;
        const ieee80211_wepkey& k = ic->ic_nw_keys[i];
        if (k.wk_len > nwkey->i_key[i].i_keylen) return ENOSPC;   // the caller's room is smaller
        nwkey->i_key[i].i_keylen = k.wk_len;
        if (int error = copy_to_user(k.wk_key, nwkey->i_key[i].i_keydat, static_cast<size_t>(k.wk_len)))
            return error;
    }
    return 0;
}

int set_power(ieee80211com* ic, const ieee80211_power* power) {
    if (power->i_maxsleep < 0 || power->i_maxsleep > 0xffff) return EINVAL;
    if (power->i_enabled && !(ic->ic_flags & IEEE80211_F_HASPMGT)) return EINVAL;
    ic->ic_lintval = static_cast<uint16_t>(power->i_maxsleep);
    if (power->i_enabled) return set_flag(ic, IEEE80211_F_PMGTON, true) ? ENETRESET : 0;
    return set_flag(ic, IEEE80211_F_PMGTON, false) ? ENETRESET : 0;
}

// ---- Configuration records.
constexpr uint16_t CFG_0100 = 0x0100, CFG_PORTTYPE = 0xfc00, CFG_MAC = 0xfc01,
                   CFG_DESIRED_SSID = 0xfc02, CFG_OWN_CHNL = 0xfc03, CFG_OWN_SSID = 0xfc04,
                   CFG_FC06 = 0xfc06, CFG_MAX_DATALEN = 0xfc07, CFG_PM_ENABLED = 0xfc09,
                   CFG_MAX_SLEEP = 0xfc0c, CFG_NODENAME = 0xfc0e, CFG_ENCRYPTION = 0xfc20,
                   CFG_AUTHTYPE = 0xfc25, CFG_FC2A = 0xfc2a, CFG_FC2D = 0xfc2d,
                   CFG_CREATE_IBSS = 0xfc81, CFG_FC83 = 0xfc83, CFG_TX_RATE = 0xfc84,
                   CFG_PROMISC = 0xfc85, CFG_DEFLT_KEYS = 0xfcb0, CFG_TX_CRYPT_KEY = 0xfcb1,
                   CFG_FD0A = 0xfd0a, CFG_CHANNEL_LIST = 0xfd10, CFG_CURRENT_SSID = 0xfd41,
                   CFG_CURRENT_BSSID = 0xfd42, CFG_COMMS_QUALITY = 0xfd43,
                   CFG_CUR_TX_RATE = 0xfd44, CFG_WEP_AVAIL = 0xfd4f, CFG_CURRENT_CHAN = 0xfdc1;
constexpr int CFG_FRAG = 2312;             // the one fragmentation / RTS threshold offered
constexpr int KEY_RECORD_WORDS = 8;        // {u16 length, 14 key bytes}
constexpr int KEY_RECORD_BYTES = 2 * KEY_RECORD_WORDS - 2;

// A record being filled: values are appended, the length word follows.
struct cfg_out {
    ieee80211_cfg* r;
    int n = 0;
    void word(unsigned v) { if (n < IEEE80211_CFG_WORDS) r->cfg_val[n++] = static_cast<uint16_t>(v); }
    void bytes(const uint8_t* p, int len) {
        const int words = (len + 1) / 2;
        if (n + words > IEEE80211_CFG_WORDS) return;
        memset(&r->cfg_val[n], 0, static_cast<size_t>(words) * 2);
        memcpy(&r->cfg_val[n], p, static_cast<size_t>(len));
        n += words;
    }
    void name(const uint8_t* p, int len) { word(static_cast<unsigned>(len)); bytes(p, len); }
};

int rate_mbps(const ieee80211com* ic, int index) {
    if (index < 0 || index >= IEEE80211_RATE_SIZE) return 0;
    return (ic->ic_sup_rates[index] & IEEE80211_RATE_VAL) / 2;
}

int cfg_fill(ieee80211com* ic, ieee80211_cfg* r) {
    ifnet* ifp = ieee80211com_ifp(ic);
    cfg_out o{r};
    const bool run = ic->ic_state == IEEE80211_S_RUN;
    ieee80211_node* bss = &ic->ic_bss;
    switch (r->cfg_type) {
    case CFG_0100: case CFG_FD0A: break;
    case CFG_PORTTYPE: o.word(adhoc(ic) ? 2 : 1); break;
    case CFG_MAC: o.bytes(ic->ic_myaddr, IEEE80211_ADDR_LEN); break;
    case CFG_DESIRED_SSID: case CFG_OWN_SSID: o.name(ic->ic_des_essid, ic->ic_des_esslen); break;
    case CFG_OWN_CHNL: o.word(static_cast<unsigned>(ic->ic_ibss_chan)); break;
    case CFG_FC06: case CFG_FC2A: case CFG_FC2D: o.word(1); break;
    case CFG_MAX_DATALEN: case CFG_FC83: o.word(CFG_FRAG); break;
    case CFG_PM_ENABLED: o.word((ic->ic_flags & IEEE80211_F_PMGTON) ? 1 : 0); break;
    case CFG_MAX_SLEEP: o.word(ic->ic_lintval); break;
    case CFG_NODENAME: {
        const int len = hostnamelen < 0 ? 0 : hostnamelen > MAXHOSTNAMELEN ? MAXHOSTNAMELEN : hostnamelen;
        o.name(reinterpret_cast<const uint8_t*>(hostname), len);
        break;
    }
    case CFG_ENCRYPTION: o.word((ic->ic_flags & IEEE80211_F_WEPON) ? 1 : 0); break;
    case CFG_AUTHTYPE: o.word(0); break;
    case CFG_CREATE_IBSS: o.word((ic->ic_flags & IEEE80211_F_IBSSON) ? 1 : 0); break;
    case CFG_TX_RATE: o.word(static_cast<unsigned>(ic->ic_fixed_rate < 0 ? 0 : rate_mbps(ic, ic->ic_fixed_rate))); break;
    case CFG_PROMISC: o.word((if_flags_of(ifp) & IFF_PROMISC) ? 1 : 0); break;
    case CFG_DEFLT_KEYS:
        if (proc_superuser_check(curproc) != 0) break;   // others see an empty record
        for (const ieee80211_wepkey& k : ic->ic_nw_keys) {
            uint8_t rec[KEY_RECORD_BYTES] = {};
            const int len = k.wk_len > KEY_RECORD_BYTES ? KEY_RECORD_BYTES : k.wk_len;
            memcpy(rec, k.wk_key, static_cast<size_t>(len));
            o.word(static_cast<unsigned>(len));
            o.bytes(rec, KEY_RECORD_BYTES);
        }
        break;
    case CFG_TX_CRYPT_KEY: o.word(static_cast<unsigned>(ic->ic_wep_txkey)); break;
    case CFG_CHANNEL_LIST: {
        int words = 16;
        while (words > 0 && ic->ic_chan_active[2 * words - 1] == 0 && ic->ic_chan_active[2 * words - 2] == 0) --words;
        for (int i = 0; i < words; ++i) o.word(ic->ic_chan_active[2 * i] | (ic->ic_chan_active[2 * i + 1] << 8));
        break;
    }
    case CFG_CURRENT_SSID:
        if (run) o.name(bss->ni_essid, bss->ni_esslen);
        else o.word(0);
        break;
    case CFG_CURRENT_BSSID: {
        uint8_t zero[IEEE80211_ADDR_LEN] = {};
        o.bytes(run ? bss->ni_bssid : zero, IEEE80211_ADDR_LEN);
        break;
    }
    case CFG_COMMS_QUALITY: o.word(0); o.word(bss->ni_rssi); o.word(0); break;
    case CFG_CUR_TX_RATE: {
        const int i = bss->ni_txrate;
        o.word(i >= 0 && i < IEEE80211_RATE_SIZE ? (bss->ni_rates[i] & IEEE80211_RATE_VAL) / 2u : 0u);
        break;
    }
    case CFG_WEP_AVAIL: o.word((ic->ic_flags & IEEE80211_F_HASWEP) ? 1 : 0); break;
    case CFG_CURRENT_CHAN: o.word(bss->ni_chan); break;
    default: return EINVAL;
    }
    r->cfg_len = static_cast<uint16_t>(o.n + 1);
    return 0;
}

// Applies a set request whose value words are val[0 .. nval).
int cfg_apply(ieee80211com* ic, const ieee80211_cfg* r, int nval) {
    ifnet* ifp = ieee80211com_ifp(ic);
    const uint16_t* val = r->cfg_val;
    const unsigned v = nval > 0 ? val[0] : 0;
    auto need = [&](int words) { return nval >= words; };
    switch (r->cfg_type) {
    case CFG_0100: case CFG_MAC: case CFG_NODENAME: case CFG_FD0A: case CFG_CURRENT_SSID:
    case CFG_CURRENT_BSSID: case CFG_COMMS_QUALITY: case CFG_CUR_TX_RATE: case CFG_WEP_AVAIL:
    case CFG_CURRENT_CHAN:
        return EPERM;
    case CFG_PORTTYPE:
        if (!need(1) || (v != 1 && v != 2)) return EINVAL;
        return set_flag(ic, IEEE80211_F_ADHOC, v == 2) ? ENETRESET : 0;
    case CFG_DESIRED_SSID:
    case CFG_OWN_SSID: {
        if (!need(1) || v > IEEE80211_NWID_LEN || !need(1 + static_cast<int>((v + 1) / 2))) return EINVAL;
        const auto* name = reinterpret_cast<const uint8_t*>(&val[1]);
        if (static_cast<int>(v) == ic->ic_des_esslen && memcmp(name, ic->ic_des_essid, v) == 0) return 0;
        memset(ic->ic_des_essid, 0, sizeof ic->ic_des_essid);
        memcpy(ic->ic_des_essid, name, v);
        ic->ic_des_esslen = static_cast<int>(v);
        return ENETRESET;
    }
    case CFG_OWN_CHNL:
        if (!need(1) || !ieee80211_chan_isset(ic->ic_chan_active, static_cast<int>(v))) return EINVAL;
        ic->ic_ibss_chan = static_cast<int>(v);
        return (ic->ic_flags & IEEE80211_F_SIBSS) ? ENETRESET : 0;
    case CFG_FC06: case CFG_FC2A: case CFG_FC2D:
        return need(1) && v == 1 ? 0 : EINVAL;
    case CFG_MAX_DATALEN: case CFG_FC83:
        return need(1) && v == CFG_FRAG ? 0 : EINVAL;
    case CFG_AUTHTYPE:
        return need(1) && v == 0 ? 0 : EINVAL;
    case CFG_PM_ENABLED:
        if (!need(1) || (v != 0 && !(ic->ic_flags & IEEE80211_F_HASPMGT))) return EINVAL;
        return set_flag(ic, IEEE80211_F_PMGTON, v != 0) ? ENETRESET : 0;
    case CFG_MAX_SLEEP:
        if (!need(1)) return EINVAL;
        if (ic->ic_lintval == v) return 0;
        ic->ic_lintval = static_cast<uint16_t>(v);
        return ENETRESET;
    case CFG_ENCRYPTION:
        if (!need(1) || (v != 0 && !(ic->ic_flags & IEEE80211_F_HASWEP))) return EINVAL;
        return set_flag(ic, IEEE80211_F_WEPON, v != 0) ? ENETRESET : 0;
    case CFG_CREATE_IBSS:
        if (!need(1)) return EINVAL;
        if (v != 0) {
            if (!(ic->ic_flags & IEEE80211_F_HASIBSS)) return EINVAL;
            ic->ic_flags |= IEEE80211_F_IBSSON;
            return adhoc(ic) && ic->ic_state == IEEE80211_S_SCAN ? ENETRESET : 0;
        }
        ic->ic_flags &= ~IEEE80211_F_IBSSON;
        if (ic->ic_flags & IEEE80211_F_SIBSS) {
            ic->ic_flags &= ~IEEE80211_F_SIBSS;
            return ENETRESET;
        }
        return 0;
    case CFG_TX_RATE: {
        if (!need(1)) return EINVAL;
        int index = -1;
        if (v != 0) {
            for (int i = 0; i < IEEE80211_RATE_SIZE && index < 0; ++i)
                if (ic->ic_sup_rates[i] != 0 && rate_mbps(ic, i) == static_cast<int>(v)) index = i;
            if (index < 0) return EINVAL;
        }
        if (ic->ic_fixed_rate == index) return 0;
        ic->ic_fixed_rate = index;
        return ENETRESET;
    }
    case CFG_PROMISC: {
        if (!need(1)) return EINVAL;
        const bool was = (if_flags_of(ifp) & IFF_PROMISC) != 0;
        if (v != 0) if_flags_set(ifp, IFF_PROMISC);
        else if_flags_clear(ifp, IFF_PROMISC);
        return was != (v != 0) ? ENETRESET : 0;
    }
    case CFG_DEFLT_KEYS: {
        if (!need(IEEE80211_WEP_NKID * KEY_RECORD_WORDS)) return EINVAL;
        ieee80211_wepkey keys[IEEE80211_WEP_NKID] = {};
        for (int i = 0; i < IEEE80211_WEP_NKID; ++i) {
            const uint16_t* rec = &val[i * KEY_RECORD_WORDS];
            const int len = rec[0];
            if (len != 0 && (len < 5 || len > KEY_RECORD_BYTES)) return EINVAL;
            keys[i].wk_len = len;
            memcpy(keys[i].wk_key, rec + 1, static_cast<size_t>(len));
        }
        memcpy(ic->ic_nw_keys, keys, sizeof keys);
        return ENETRESET;
    }
    case CFG_TX_CRYPT_KEY:
        if (!need(1) || v >= IEEE80211_WEP_NKID) return EINVAL;
        if (ic->ic_wep_txkey == static_cast<int>(v)) return 0;
        ic->ic_wep_txkey = static_cast<int>(v);
        return ENETRESET;
    case CFG_CHANNEL_LIST: {
        if (nval > 16) return EINVAL;
        uint8_t want[IEEE80211_CHAN_BYTES] = {};
        bool any = false, foreign = false;
        for (int i = 0; i < nval; ++i) {
            want[2 * i] = static_cast<uint8_t>(val[i]);
            want[2 * i + 1] = static_cast<uint8_t>(val[i] >> 8);
        }
        for (int i = 0; i < IEEE80211_CHAN_BYTES; ++i) {
            any |= want[i] != 0;
            foreign |= (want[i] & ~ic->ic_chan_avail[i]) != 0;
        }
        if (!any) return EINVAL;
        if (foreign) {
            if (ic->ic_chancheck == nullptr) return EPERM;
            if (int error = ic->ic_chancheck(ifp->if_softc, want)) return error;
        }
        memcpy(ic->ic_chan_active, want, sizeof want);
        if (!ieee80211_chan_isset(ic->ic_chan_active, ic->ic_ibss_chan)) {
            for (int c = 0; c <= IEEE80211_CHAN_MAX; ++c) {
                if (ieee80211_chan_isset(ic->ic_chan_active, c)) {
                    ic->ic_ibss_chan = c;
                    break;
                }
            }
        }
        return ENETRESET;
    }
    default: return EINVAL;
    }
}
}  // namespace

// IPL_NET, process context.
int ieee80211_cfgget(ifnet* ifp, uint32_t, void* data) {
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    void* uaddr = request_data(data);
    ieee80211_cfg r;
    if (int error = copy_from_user(uaddr, &r, sizeof r)) return error;
    if (int error = cfg_fill(ic, &r)) return error;
    return copy_to_user(&r, uaddr, sizeof r);
}

// IPL_NET, process context.
int ieee80211_cfgset(ifnet* ifp, uint32_t, void* data) {
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    ieee80211_cfg r;
    if (int error = copy_from_user(request_data(data), &r, sizeof r)) return error;
    if (r.cfg_len == 0 || r.cfg_len > IEEE80211_CFG_WORDS + 1) return EINVAL;
    return cfg_apply(ic, &r, r.cfg_len - 1);
}

// IPL_NET, process context.
int ieee80211_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    spl_assert(IPL_NET);
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    switch (cmd) {
    case SIOCS80211NWID: {
        ieee80211_nwid nwid;
        if (int error = copy_from_user(request_data(data), &nwid, sizeof nwid)) return error;
        if (nwid.i_len > IEEE80211_NWID_LEN) return EINVAL;
        memset(ic->ic_des_essid, 0, sizeof ic->ic_des_essid);
        ic->ic_des_esslen = nwid.i_len;
        memcpy(ic->ic_des_essid, nwid.i_nwid, nwid.i_len);
        return ENETRESET;
    }
    case SIOCG80211NWID: {
        ieee80211_nwid nwid{};
        if (ic->ic_state == IEEE80211_S_INIT || ic->ic_state == IEEE80211_S_SCAN) {
            nwid.i_len = static_cast<uint8_t>(ic->ic_des_esslen);
            memcpy(nwid.i_nwid, ic->ic_des_essid, static_cast<size_t>(ic->ic_des_esslen));
        } else {
            nwid.i_len = ic->ic_bss.ni_esslen;
            memcpy(nwid.i_nwid, ic->ic_bss.ni_essid, ic->ic_bss.ni_esslen);
        }
        return copy_to_user(&nwid, request_data(data), sizeof nwid);
    }
    case SIOCS80211NWKEY: return set_nwkey(ic, static_cast<const ieee80211_nwkey*>(data));
    case SIOCG80211NWKEY: return get_nwkey(ic, static_cast<ieee80211_nwkey*>(data));
    case SIOCS80211POWER: return set_power(ic, static_cast<const ieee80211_power*>(data));
    case SIOCG80211POWER: {
        auto* power = static_cast<ieee80211_power*>(data);
        power->i_enabled = (ic->ic_flags & IEEE80211_F_PMGTON) ? 1 : 0;
        power->i_maxsleep = ic->ic_lintval;
        return 0;
    }
    case SIOCGIFGENERIC: return ieee80211_cfgget(ifp, cmd, data);
    case SIOCSIFGENERIC:
        if (int error = proc_superuser_check(curproc)) return error;
        return ieee80211_cfgset(ifp, cmd, data);
    default: return ether_ioctl(ifp, cmd, data);
    }
}
