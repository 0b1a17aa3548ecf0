// The 802.11 station: attach and detach, frame input, the Ethernet <-> 802.11 conversion of
// data frames, management frames out and in, the node table, scanning and the choice of a
// network, rate negotiation and the state machine (see net/if_ieee80211.h for the rules).
//
// Every received management frame is parsed from one contiguous copy whose length is the
// frame's: fixed fields are read only after the length is checked, an element is used only
// when it lies wholly inside the frame, and element values that would index beyond a
// record (long rate sets, channels outside 0-255) are cut or ignored. The node table holds
// at most IEEE80211_MAX_NODES nodes; beacons of further stations are ignored until a scan
// frees some.
#include "net/if_ieee80211.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "net/bpf.h"
#include "core/param.h"
#include "netinet/in.h"

const char* const ieee80211_mgt_subtype_name[16] = {
    "assoc_req", "assoc_resp", "reassoc_req", "reassoc_resp", "probe_req", "probe_resp",
    "reserved#6", "reserved#7", "beacon", "atim", "disassoc", "auth", "deauth",
    "reserved#13", "reserved#14", "reserved#15",
};

namespace {
constexpr uint8_t broadcast_addr[IEEE80211_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t llc_snap[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
constexpr int LLC_SNAP_LEN = 8;

bool debugging(const ifnet* ifp) { return (if_flags_of(ifp) & IFF_DEBUG) != 0; }
bool same_addr(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, IEEE80211_ADDR_LEN) == 0; }
void copy_addr(uint8_t* to, const uint8_t* from) { memcpy(to, from, IEEE80211_ADDR_LEN); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint8_t* put_le16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return p + 2;
}
bool adhoc(const ieee80211com* ic) { return (ic->ic_flags & IEEE80211_F_ADHOC) != 0; }
const char* subtype_name(int subtype) {
    return ieee80211_mgt_subtype_name[(subtype & IEEE80211_FC0_SUBTYPE_MASK) >> IEEE80211_FC0_SUBTYPE_SHIFT];
}

// The next sequence-control word of the node, little-endian in the header.
void put_seq(ieee80211_frame* wh, ieee80211_node* ni) {
    put_le16(wh->i_seq, static_cast<unsigned>(ni->ni_txseq) << 4);
    ++ni->ni_txseq;
}

void free_node(ieee80211com* ic, ieee80211_node* ni) {
    ic->ic_node.remove(ni);
    free(ni, M_DEVBUF);
}

// A node heard with these addresses is counted a failure.
void node_failed(ieee80211com* ic, const uint8_t* macaddr) {
    if (ieee80211_node* ni = ieee80211_find_node(ic, macaddr)) ++ni->ni_fails;
}

// The whole frame in the first mbuf, or null (the chain freed) when it cannot be made so.
mbuf* contiguous(mbuf* m) {
    if (m->m_next == nullptr) return m;
    const int len = m->m_pkthdr.len;
    if (len <= MHLEN) return m_pullup(m, len);
    mbuf* n = m_gethdr(M_DONTWAIT, MT_DATA);
    if (n == nullptr) {
        m_freem(m);
        return nullptr;
    }
    M_COPY_PKTHDR(n, m);                   // before the cluster: it resets the flags
    MCLGET(n, M_DONTWAIT);
    if (!(n->m_flags & M_EXT)) {
        m_free(n);
        m_freem(m);
        return nullptr;
    }
    m_copydata(m, 0, len, n->m_data);
    n->m_len = len;
    m_freem(m);
    return n;
}

// A management frame's body, with room in front for the 802.11 header; null without memory.
mbuf* mgmt_frame() {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m != nullptr) {
        m->m_data += IEEE80211_HDR_LEN;
        m->m_pkthdr.rcvif = nullptr;
    }
    return m;
}
void mgmt_finish(ieee80211com* ic, mbuf* m, uint8_t* end, int subtype) {
    m->m_len = m->m_pkthdr.len = static_cast<int>(end - mtod<uint8_t>(m));
    (void)ieee80211_mgmt_output(ic, m, IEEE80211_FC0_TYPE_MGT | subtype);
}
uint8_t* put_ssid(uint8_t* p, const uint8_t* essid, int len) {
    *p++ = IEEE80211_ELEMID_SSID;
    *p++ = static_cast<uint8_t>(len);
    memcpy(p, essid, static_cast<size_t>(len));
    return p + len;
}
uint8_t* put_rates(uint8_t* p, const uint8_t* rates, int n) {
    *p++ = IEEE80211_ELEMID_RATES;
    uint8_t* lenp = p++;
    int count = 0;
    for (int i = 0; i < n; ++i)
        if (rates[i] != 0) p[count++] = rates[i];
    *lenp = static_cast<uint8_t>(count);
    return p + count;
}

// The elements of a management frame body that this station reads; each points at an
// element that lies wholly inside the frame, or is null.
struct elements {
    const uint8_t* ssid = nullptr;
    const uint8_t* rates = nullptr;
    const uint8_t* fhparms = nullptr;
    const uint8_t* dsparms = nullptr;
};
elements parse_elements(const uint8_t* frm, const uint8_t* efrm) {
    elements e;
    while (efrm - frm >= 2 && efrm - frm >= 2 + frm[1]) {
        switch (frm[0]) {
        case IEEE80211_ELEMID_SSID: e.ssid = frm; break;
        case IEEE80211_ELEMID_RATES: e.rates = frm; break;
        case IEEE80211_ELEMID_FHPARMS: e.fhparms = frm; break;
        case IEEE80211_ELEMID_DSPARMS: e.dsparms = frm; break;
        default: break;
        }
        frm += 2 + frm[1];
    }
    return e;
}
// At most 12 rates of a rates element.
void take_rates(ieee80211_node* ni, const uint8_t* rates) {
    int n = rates[1];
    if (n > IEEE80211_RATE_SIZE) n = IEEE80211_RATE_SIZE;
    memset(ni->ni_rates, 0, sizeof ni->ni_rates);
    memcpy(ni->ni_rates, rates + 2, static_cast<size_t>(n));
    ni->ni_nrate = static_cast<uint8_t>(n);
}

void create_ibss(ieee80211com* ic) {
    ifnet* ifp = ieee80211com_ifp(ic);
    if (debugging(ifp)) printf("%s: creating ibss\n", ifp->if_xname);
    ic->ic_flags |= IEEE80211_F_SIBSS;
    ieee80211_node* ni = &ic->ic_bss;
    memcpy(ni->ni_rates, ic->ic_sup_rates, sizeof ni->ni_rates);
    int n = 0;
    while (n < IEEE80211_RATE_SIZE && ic->ic_sup_rates[n] != 0) ++n;
    ni->ni_nrate = static_cast<uint8_t>(n);
    copy_addr(ni->ni_macaddr, ic->ic_myaddr);
    copy_addr(ni->ni_bssid, ic->ic_myaddr);
    ni->ni_bssid[0] |= 0x02;               // locally administered
    ni->ni_esslen = static_cast<uint8_t>(ic->ic_des_esslen);
    memcpy(ni->ni_essid, ic->ic_des_essid, static_cast<size_t>(ic->ic_des_esslen));
    memset(ni->ni_tstamp, 0, sizeof ni->ni_tstamp);
    ni->ni_intval = ic->ic_lintval;
    ni->ni_capinfo = IEEE80211_CAPINFO_IBSS;
    if (ic->ic_flags & IEEE80211_F_WEPON) ni->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY;
    ni->ni_chan = ic->ic_ibss_chan;
    ni->ni_fhdwell = 200;
    ni->ni_fhindex = 1;
    (void)ieee80211_new_state(ifp, IEEE80211_S_RUN, -1);
}

void print_scan_line(ieee80211com* ic, ieee80211_node* ni, int fail, int rate) {
    printf(" %c %s", fail ? '-' : '+', ether_sprintf(ni->ni_macaddr));
    printf(" %3d%c", ni->ni_chan, (fail & 0x01) ? '!' : ' ');
    printf(" %+4d", ni->ni_rssi);
    printf(" %2dM%c", (rate & IEEE80211_RATE_VAL) / 2, (fail & 0x08) ? '!' : ' ');
    const char* kind = (ni->ni_capinfo & IEEE80211_CAPINFO_ESS) ? "ess"
                       : (ni->ni_capinfo & IEEE80211_CAPINFO_IBSS) ? "ibss" : "????";
    printf(" %4s%c", kind, (fail & 0x02) ? '!' : ' ');
    printf(" %3s%c ", (ni->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) ? "wep" : "no",
           (fail & 0x04) ? '!' : ' ');
    ieee80211_print_essid(ni->ni_essid, ni->ni_esslen);
    printf("%s\n", (fail & 0x10) ? "!" : "");
    (void)ic;
}
}  // namespace

// ---- Attach, detach and the node table.

void ieee80211_ifattach(ifnet* ifp) {
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    ether_ifattach(ifp, ic->ic_myaddr);
    memcpy(ic->ic_chan_active, ic->ic_chan_avail, sizeof ic->ic_chan_active);
    if (!ieee80211_chan_isset(ic->ic_chan_active, ic->ic_ibss_chan)) {
        for (int i = 0; i <= IEEE80211_CHAN_MAX; ++i) {
            if (ieee80211_chan_isset(ic->ic_chan_active, i)) {
                ic->ic_ibss_chan = i;
                break;
            }
        }
    }
    ic->ic_fixed_rate = -1;
    if (ic->ic_lintval == 0) ic->ic_lintval = 100;
    ic->ic_node.init();
    for (int i = IEEE80211_RATE_SIZE - 1; i >= 0; --i) {
        if (ic->ic_sup_rates[i] != 0) {
            ifp->if_data.ifi_baudrate = uint64_t(ic->ic_sup_rates[i] & IEEE80211_RATE_VAL) * 500000;
            break;
        }
    }
    ifp->if_data.ifi_hdrlen = IEEE80211_HDR_LEN;
}

void ieee80211_ifdetach(ifnet* ifp) {
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    {
        spl_guard s(IPL_NET);
        if_qflush(&ic->ic_mgtq);
        if (ic->ic_wep_ctx != nullptr) {
            free(ic->ic_wep_ctx, M_DEVBUF);
            ic->ic_wep_ctx = nullptr;
        }
        ieee80211_free_allnodes(ic);
    }
    ether_ifdetach(ifp);
}

ieee80211_node* ieee80211_find_node(ieee80211com* ic, const uint8_t* macaddr) {
    for (ieee80211_node* ni = ic->ic_node.first; ni != nullptr; ni = ieee80211_node_list::next(ni))
        if (same_addr(ni->ni_macaddr, macaddr)) return ni;
    return nullptr;
}

void ieee80211_free_allnodes(ieee80211com* ic) {
    while (ieee80211_node* ni = ic->ic_node.first) free_node(ic, ni);
}

// ---- Input.

// IPL_NET.
void ieee80211_input(ifnet* ifp, mbuf* m, int rssi, uint32_t rstamp) {
    spl_assert(IPL_NET);
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    if (m->m_flags & M_HASFCS) {
        m_adj(m, -IEEE80211_CRC_LEN);
        m->m_flags &= static_cast<uint16_t>(~M_HASFCS);
    }
    // Shorter than the header: no field of it can be trusted.
    if (m->m_pkthdr.len < IEEE80211_HDR_LEN) {
        ++ifp->if_data.ifi_ierrors;
        m_freem(m);
        return;
    }
    if (m->m_len < IEEE80211_HDR_LEN && (m = m_pullup(m, IEEE80211_HDR_LEN)) == nullptr) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    auto* wh = mtod<ieee80211_frame>(m);
    if ((wh->i_fc[0] & IEEE80211_FC0_VERSION_MASK) != IEEE80211_FC0_VERSION_0) {
        if (debugging(ifp))
            printf("%s: receive packet with wrong version: %x\n", ifp->if_xname, wh->i_fc[0]);
        ++ifp->if_data.ifi_ierrors;
        m_freem(m);
        return;
    }
    const uint8_t dir = wh->i_fc[1] & IEEE80211_FC1_DIR_MASK;
    if (ic->ic_state != IEEE80211_S_SCAN) {
        ieee80211_node* ni = &ic->ic_bss;
        if (adhoc(ic)) {
            if (!same_addr(wh->i_addr3, ic->ic_bss.ni_bssid)) {
                m_freem(m);
                return;
            }
            if (ieee80211_node* heard = ieee80211_find_node(ic, wh->i_addr2)) ni = heard;
        } else if (!same_addr(wh->i_addr2, ic->ic_bss.ni_bssid)) {
            m_freem(m);
            return;
        }
        ni->ni_rssi = rssi;
        ni->ni_rstamp = rstamp;
        const uint16_t rxseq = static_cast<uint16_t>(le16(wh->i_seq) >> 4);
        if ((wh->i_fc[1] & IEEE80211_FC1_RETRY) && rxseq == ni->ni_rxseq) {
            m_freem(m);                    // a retransmission of the frame already taken
            return;
        }
        ni->ni_rxseq = rxseq;
    }
    if ((wh->i_fc[1] & IEEE80211_FC1_WEP) && (ic->ic_flags & IEEE80211_F_WEPON)) {
        if ((m = ieee80211_wep_crypt(ifp, m, false)) == nullptr) {
            ++ifp->if_data.ifi_ierrors;
            return;
        }
        wh = mtod<ieee80211_frame>(m);
    }
    switch (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) {
    case IEEE80211_FC0_TYPE_DATA: {
        const uint8_t want = adhoc(ic) ? IEEE80211_FC1_DIR_NODS : IEEE80211_FC1_DIR_FROMDS;
        if (dir != want) break;
        if ((if_flags_of(ifp) & IFF_SIMPLEX) && ETHER_IS_MULTICAST(wh->i_addr1) &&
            same_addr(wh->i_addr3, ic->ic_myaddr))
            break;                         // our own group frame, relayed back
        if ((m = ieee80211_decap(ifp, m)) == nullptr) return;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        ++ifp->if_data.ifi_ipackets;
        ifp->if_input(ifp, m);
        return;
    }
    case IEEE80211_FC0_TYPE_MGT: {
        if (dir != IEEE80211_FC1_DIR_NODS) break;
        const int subtype = wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK;
        if (ic->ic_state == IEEE80211_S_SCAN) {
            if (subtype != IEEE80211_FC0_SUBTYPE_BEACON && subtype != IEEE80211_FC0_SUBTYPE_PROBE_RESP) break;
        } else if (subtype == IEEE80211_FC0_SUBTYPE_BEACON) {
            break;
        }
        if (debugging(ifp))
            printf("%s: received %s from %s\n", ifp->if_xname, subtype_name(subtype), ether_sprintf(wh->i_addr2));
        if (m->m_pkthdr.len > IEEE80211_MAX_LEN || (m = contiguous(m)) == nullptr) {
            if (m != nullptr) m_freem(m);
            return;
        }
        switch (subtype) {
        case IEEE80211_FC0_SUBTYPE_ASSOC_RESP:
        case IEEE80211_FC0_SUBTYPE_REASSOC_RESP: ieee80211_recv_asresp(ic, m, rssi, rstamp); break;
        case IEEE80211_FC0_SUBTYPE_PROBE_RESP:
        case IEEE80211_FC0_SUBTYPE_BEACON: ieee80211_recv_beacon(ic, m, rssi, rstamp); break;
        case IEEE80211_FC0_SUBTYPE_DISASSOC: ieee80211_recv_disassoc(ic, m, rssi, rstamp); break;
        case IEEE80211_FC0_SUBTYPE_AUTH: ieee80211_recv_auth(ic, m, rssi, rstamp); break;
        case IEEE80211_FC0_SUBTYPE_DEAUTH: ieee80211_recv_deauth(ic, m, rssi, rstamp); break;
        default: break;
        }
        m_freem(m);
        return;
    }
    default:                               // control frames and the reserved type
        ++ifp->if_data.ifi_ierrors;
        break;
    }
    m_freem(m);
}

// ---- Data frames.

mbuf* ieee80211_encap(ifnet* ifp, mbuf* m) {
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) return nullptr;
    ether_header eh;
    memcpy(&eh, mtod(m), sizeof eh);
    m_adj(m, ETHER_HDR_LEN);
    m = M_PREPEND(m, IEEE80211_HDR_LEN + LLC_SNAP_LEN, M_DONTWAIT);
    if (m == nullptr) return nullptr;
    auto* wh = mtod<ieee80211_frame>(m);
    uint8_t* llc = mtod<uint8_t>(m) + IEEE80211_HDR_LEN;
    memcpy(llc, llc_snap, sizeof llc_snap);
    memcpy(llc + 6, &eh.ether_type, 2);
    wh->i_fc[0] = IEEE80211_FC0_VERSION_0 | IEEE80211_FC0_TYPE_DATA;
    wh->i_dur[0] = wh->i_dur[1] = 0;
    put_seq(wh, &ic->ic_bss);
    if (adhoc(ic)) {
        wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
        copy_addr(wh->i_addr1, eh.ether_dhost);
        copy_addr(wh->i_addr2, eh.ether_shost);
        copy_addr(wh->i_addr3, ic->ic_bss.ni_bssid);
    } else {
        wh->i_fc[1] = IEEE80211_FC1_DIR_TODS;
        copy_addr(wh->i_addr1, ic->ic_bss.ni_bssid);
        copy_addr(wh->i_addr2, eh.ether_shost);
        copy_addr(wh->i_addr3, eh.ether_dhost);
    }
    return m;
}

mbuf* ieee80211_decap(ifnet* ifp, mbuf* m) {
    (void)ifp;
    if (m->m_pkthdr.len < IEEE80211_HDR_LEN ||
        (m->m_len < IEEE80211_HDR_LEN && (m = m_pullup(m, IEEE80211_HDR_LEN)) == nullptr)) {
        if (m != nullptr) m_freem(m);
        return nullptr;
    }
    ieee80211_frame wh;
    memcpy(&wh, mtod(m), sizeof wh);
    ether_header eh;
    switch (wh.i_fc[1] & IEEE80211_FC1_DIR_MASK) {
    case IEEE80211_FC1_DIR_NODS:
        copy_addr(eh.ether_dhost, wh.i_addr1);
        copy_addr(eh.ether_shost, wh.i_addr2);
        break;
    case IEEE80211_FC1_DIR_TODS:
        copy_addr(eh.ether_dhost, wh.i_addr3);
        copy_addr(eh.ether_shost, wh.i_addr2);
        break;
    case IEEE80211_FC1_DIR_FROMDS:
        copy_addr(eh.ether_dhost, wh.i_addr1);
        copy_addr(eh.ether_shost, wh.i_addr3);
        break;
    default:                               // four addresses: not taken
        m_freem(m);
        return nullptr;
    }
    m_adj(m, IEEE80211_HDR_LEN);
    uint8_t llc[LLC_SNAP_LEN];
    if (m->m_pkthdr.len >= LLC_SNAP_LEN) {
        m_copydata(m, 0, LLC_SNAP_LEN, llc);
    }
    if (m->m_pkthdr.len >= LLC_SNAP_LEN && memcmp(llc, llc_snap, sizeof llc_snap) == 0) {
        memcpy(&eh.ether_type, llc + 6, 2);
        m_adj(m, LLC_SNAP_LEN);
    } else {
        eh.ether_type = htons(static_cast<uint16_t>(m->m_pkthdr.len));
    }
    m = M_PREPEND(m, ETHER_HDR_LEN, M_DONTWAIT);
    if (m == nullptr) return nullptr;
    memcpy(mtod(m), &eh, ETHER_HDR_LEN);
    return m;
}

// ---- Management frames out.

// IPL_NET.
int ieee80211_mgmt_output(ieee80211com* ic, mbuf* m, int type) {
    spl_assert(IPL_NET);
    ifnet* ifp = ieee80211com_ifp(ic);
    m = M_PREPEND(m, IEEE80211_HDR_LEN, M_DONTWAIT);
    if (m == nullptr) return ENOMEM;
    auto* wh = mtod<ieee80211_frame>(m);
    wh->i_fc[0] = static_cast<uint8_t>(type);
    wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
    wh->i_dur[0] = wh->i_dur[1] = 0;
    copy_addr(wh->i_addr1, ic->ic_bss.ni_macaddr);
    copy_addr(wh->i_addr2, ic->ic_myaddr);
    copy_addr(wh->i_addr3, ic->ic_bss.ni_bssid);
    put_seq(wh, &ic->ic_bss);
    if (debugging(ifp))
        printf("%s: sending %s to %s\n", ifp->if_xname, subtype_name(type), ether_sprintf(ic->ic_bss.ni_macaddr));
    IF_ENQUEUE(&ic->ic_mgtq, m);
    ic->ic_mgt_timer = 5;
    ifp->if_timer = 1;
    ifp->if_start(ifp);
    return 0;
}

void ieee80211_send_prreq(ieee80211com* ic) {
    mbuf* m = mgmt_frame();
    if (m == nullptr) return;
    copy_addr(ic->ic_bss.ni_macaddr, broadcast_addr);
    copy_addr(ic->ic_bss.ni_bssid, broadcast_addr);
    memcpy(ic->ic_bss.ni_rates, ic->ic_sup_rates, sizeof ic->ic_bss.ni_rates);
    uint8_t* p = put_ssid(mtod<uint8_t>(m), ic->ic_des_essid, ic->ic_des_esslen);
    p = put_rates(p, ic->ic_sup_rates, IEEE80211_RATE_SIZE);
    mgmt_finish(ic, m, p, IEEE80211_FC0_SUBTYPE_PROBE_REQ);
}

void ieee80211_send_auth(ieee80211com* ic, int seq) {
    mbuf* m = mgmt_frame();
    if (m == nullptr) return;
    uint8_t* p = put_le16(mtod<uint8_t>(m), IEEE80211_AUTH_ALG_OPEN);
    p = put_le16(p, static_cast<unsigned>(seq));
    p = put_le16(p, 0);
    mgmt_finish(ic, m, p, IEEE80211_FC0_SUBTYPE_AUTH);
}

void ieee80211_send_deauth(ieee80211com* ic, int reason) {
    mbuf* m = mgmt_frame();
    if (m == nullptr) return;
    mgmt_finish(ic, m, put_le16(mtod<uint8_t>(m), static_cast<unsigned>(reason)), IEEE80211_FC0_SUBTYPE_DEAUTH);
}

void ieee80211_send_disassoc(ieee80211com* ic, int reason) {
    mbuf* m = mgmt_frame();
    if (m == nullptr) return;
    mgmt_finish(ic, m, put_le16(mtod<uint8_t>(m), static_cast<unsigned>(reason)), IEEE80211_FC0_SUBTYPE_DISASSOC);
}

void ieee80211_send_asreq(ieee80211com* ic, bool reassoc) {
    mbuf* m = mgmt_frame();
    if (m == nullptr) return;
    ieee80211_node* ni = &ic->ic_bss;
    unsigned capinfo = adhoc(ic) ? IEEE80211_CAPINFO_IBSS : IEEE80211_CAPINFO_ESS;
    if (ic->ic_flags & IEEE80211_F_WEPON) capinfo |= IEEE80211_CAPINFO_PRIVACY;
    uint8_t* p = put_le16(mtod<uint8_t>(m), capinfo);
    p = put_le16(p, ic->ic_lintval);
    if (reassoc) {
        copy_addr(p, ni->ni_bssid);
        p += IEEE80211_ADDR_LEN;
    }
    p = put_ssid(p, ni->ni_essid, ni->ni_esslen);
    p = put_rates(p, ni->ni_rates, ni->ni_nrate);
    mgmt_finish(ic, m, p, reassoc ? IEEE80211_FC0_SUBTYPE_REASSOC_REQ : IEEE80211_FC0_SUBTYPE_ASSOC_REQ);
}

// ---- Management frames in.

void ieee80211_recv_beacon(ieee80211com* ic, mbuf* m, int rssi, uint32_t rstamp) {
    if (!adhoc(ic) && ic->ic_state != IEEE80211_S_SCAN) return;
    const auto* wh = mtod<ieee80211_frame>(m);
    const uint8_t* frm = mtod<uint8_t>(m) + IEEE80211_HDR_LEN;
    const uint8_t* efrm = mtod<uint8_t>(m) + m->m_len;
    if (efrm - frm < 12) return;           // time stamp, interval and capability
    const uint8_t* tstamp = frm;
    const uint16_t intval = le16(frm + 8), capinfo = le16(frm + 10);
    const elements e = parse_elements(frm + 12, efrm);
    if (e.ssid == nullptr || e.rates == nullptr || e.ssid[1] > IEEE80211_NWID_LEN) return;
    // The channel the frame names, or the one being scanned.
    int chan = ic->ic_bss.ni_chan;
    uint16_t fhdwell = 0;
    uint8_t fhindex = 0;
    if (e.fhparms != nullptr && e.fhparms[1] >= 5) {
        const int fhchan = (e.fhparms[4] - 1) * 80 + e.fhparms[5];
        fhdwell = le16(e.fhparms + 2);
        fhindex = e.fhparms[6];
        if (fhchan >= 0 && fhchan <= IEEE80211_CHAN_MAX) chan = fhchan;
    }
    if (e.dsparms != nullptr && e.dsparms[1] >= 1) chan = e.dsparms[2];
    const bool probe_resp =
        (wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK) == IEEE80211_FC0_SUBTYPE_PROBE_RESP;
    ieee80211_node* ni;
    int nodes = 0;
    for (ni = ic->ic_node.first; ni != nullptr; ni = ieee80211_node_list::next(ni), ++nodes)
        if (same_addr(ni->ni_macaddr, wh->i_addr2) && same_addr(ni->ni_bssid, wh->i_addr3)) break;
    const bool fresh = ni == nullptr;
    if (fresh) {
        if (nodes >= IEEE80211_MAX_NODES) return;
        ni = static_cast<ieee80211_node*>(malloc(sizeof *ni, M_DEVBUF, M_NOWAIT | M_ZERO | M_CANFAIL));
        if (ni == nullptr) return;
        copy_addr(ni->ni_macaddr, wh->i_addr2);
        copy_addr(ni->ni_bssid, wh->i_addr3);
        ic->ic_node.insert_tail(ni);
    }
    if (fresh || (probe_resp && e.ssid[1] != 0)) {
        memset(ni->ni_essid, 0, sizeof ni->ni_essid);
        ni->ni_esslen = e.ssid[1];
        memcpy(ni->ni_essid, e.ssid + 2, e.ssid[1]);
    }
    take_rates(ni, e.rates);
    (void)ieee80211_fix_rate(ic, ni, IEEE80211_F_DOSORT);
    ni->ni_rssi = rssi;
    ni->ni_rstamp = rstamp;
    memcpy(ni->ni_tstamp, tstamp, sizeof ni->ni_tstamp);
    ni->ni_intval = intval;
    ni->ni_capinfo = capinfo;
    ni->ni_chan = chan;
    ni->ni_fhdwell = fhdwell;
    ni->ni_fhindex = fhindex;
    if (ic->ic_state == IEEE80211_S_SCAN && ic->ic_scan_timer == 0) ieee80211_end_scan(ieee80211com_ifp(ic));
}

void ieee80211_recv_auth(ieee80211com* ic, mbuf* m, int, uint32_t) {
    ifnet* ifp = ieee80211com_ifp(ic);
    if (m->m_len < IEEE80211_HDR_LEN + 6) return;
    const auto* wh = mtod<ieee80211_frame>(m);
    const uint8_t* frm = mtod<uint8_t>(m) + IEEE80211_HDR_LEN;
    const int alg = le16(frm), seq = le16(frm + 2), status = le16(frm + 4);
    if (alg != IEEE80211_AUTH_ALG_OPEN) return;
    if (adhoc(ic)) {
        if (ic->ic_state == IEEE80211_S_RUN && seq == IEEE80211_AUTH_OPEN_REQUEST)
            (void)ieee80211_new_state(ifp, IEEE80211_S_AUTH, IEEE80211_FC0_SUBTYPE_AUTH);
        return;
    }
    if (ic->ic_state != IEEE80211_S_AUTH || seq != IEEE80211_AUTH_OPEN_RESPONSE) return;
    if (status != 0) {
        printf("%s: authentication failed (reason %d) for %s\n", ifp->if_xname, status,
               ether_sprintf(wh->i_addr2));
        node_failed(ic, wh->i_addr2);
        return;
    }
    (void)ieee80211_new_state(ifp, IEEE80211_S_ASSOC, IEEE80211_FC0_SUBTYPE_AUTH);
}

// An association response is taken only while this station waits for one: an unasked-for
// answer would otherwise move a station that never associated to RUN.
void ieee80211_recv_asresp(ieee80211com* ic, mbuf* m, int, uint32_t) {
    ifnet* ifp = ieee80211com_ifp(ic);
    if (adhoc(ic) || ic->ic_state != IEEE80211_S_ASSOC) return;
    if (m->m_len < IEEE80211_HDR_LEN + 6) return;
    const auto* wh = mtod<ieee80211_frame>(m);
    const uint8_t* frm = mtod<uint8_t>(m) + IEEE80211_HDR_LEN;
    const uint8_t* efrm = mtod<uint8_t>(m) + m->m_len;
    ieee80211_node* ni = &ic->ic_bss;
    ni->ni_capinfo = le16(frm);
    const int status = le16(frm + 2);
    if (status != 0) {
        printf("%s: association failed (reason %d) for %s\n", ifp->if_xname, status,
               ether_sprintf(wh->i_addr2));
        node_failed(ic, wh->i_addr2);
        return;
    }
    ni->ni_associd = le16(frm + 4);
    const elements e = parse_elements(frm + 6, efrm);
    if (e.rates != nullptr) take_rates(ni, e.rates);
    else ni->ni_nrate = 0;
    (void)ieee80211_fix_rate(ic, ni, IEEE80211_F_DOSORT | IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO |
                                         IEEE80211_F_DODEL);
    if (ni->ni_nrate == 0) return;
    (void)ieee80211_new_state(ifp, IEEE80211_S_RUN, wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK);
}

// Disassociation and deauthentication mean something only to a station that is (being)
// joined to a network; in INIT and SCAN they would start a join nobody asked for.
void ieee80211_recv_disassoc(ieee80211com* ic, mbuf*, int, uint32_t) {
    if (adhoc(ic) || ic->ic_state < IEEE80211_S_ASSOC) return;
    (void)ieee80211_new_state(ieee80211com_ifp(ic), IEEE80211_S_ASSOC, IEEE80211_FC0_SUBTYPE_DISASSOC);
}

void ieee80211_recv_deauth(ieee80211com* ic, mbuf*, int, uint32_t) {
    if (adhoc(ic) || ic->ic_state < IEEE80211_S_AUTH) return;
    (void)ieee80211_new_state(ieee80211com_ifp(ic), IEEE80211_S_AUTH, IEEE80211_FC0_SUBTYPE_DEAUTH);
}

// ---- Rates, scanning and the state machine.

int ieee80211_fix_rate(ieee80211com* ic, ieee80211_node* ni, int flags) {
    uint8_t* rs = ni->ni_rates;
    int n = ni->ni_nrate > IEEE80211_RATE_SIZE ? IEEE80211_RATE_SIZE : ni->ni_nrate;
    bool error = false;
    int okrate = 0, badrate = 0;
    const int fixed = ic->ic_fixed_rate;
    for (int i = 0; i < n;) {
        if (flags & IEEE80211_F_DOSORT) {
            for (int j = i + 1; j < n; ++j) {
                if ((rs[i] & IEEE80211_RATE_VAL) > (rs[j] & IEEE80211_RATE_VAL)) {
                    const uint8_t t = rs[i];
                    rs[i] = rs[j];
                    rs[j] = t;
                }
            }
        }
        const int r = rs[i] & IEEE80211_RATE_VAL;
        badrate = r;
        bool ignore = false;
        if ((flags & IEEE80211_F_DOFRATE) && fixed >= 0 && fixed < IEEE80211_RATE_SIZE &&
            r != (ic->ic_sup_rates[fixed] & IEEE80211_RATE_VAL))
            ignore = true;
        if (flags & IEEE80211_F_DONEGO) {
            bool supported = false;
            for (int j = 0; j < IEEE80211_RATE_SIZE; ++j)
                if (ic->ic_sup_rates[j] != 0 && (ic->ic_sup_rates[j] & IEEE80211_RATE_VAL) == r) supported = true;
            if (!supported) {
                if (rs[i] & IEEE80211_RATE_BASIC) error = true;
                ignore = true;
            }
        }
        if ((flags & IEEE80211_F_DODEL) && ignore) {
            --n;
            for (int j = i; j < n; ++j) rs[j] = rs[j + 1];
            rs[n] = 0;
            continue;
        }
        if (!ignore && r > okrate) okrate = r;
        ++i;
    }
    ni->ni_nrate = static_cast<uint8_t>(n);
    if (okrate == 0 || error) return badrate | IEEE80211_RATE_BASIC;
    return okrate;
}

// IPL_NET.
void ieee80211_end_scan(ifnet* ifp) {
    spl_assert(IPL_NET);
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    const bool debug = debugging(ifp);
    if (debug) printf("%s:\tmacaddr     chan  rssi rate flag  wep  essid\n", ifp->if_xname);
    ieee80211_node* selbs = nullptr;
    for (ieee80211_node* ni = ic->ic_node.first, *next; ni != nullptr; ni = next) {
        next = ieee80211_node_list::next(ni);
        if (ni->ni_fails != 0) {
            if (++ni->ni_fails > 3) free_node(ic, ni);
            continue;
        }
        int fail = 0;
        if (!ieee80211_chan_isset(ic->ic_chan_active, ni->ni_chan)) fail |= 0x01;
        if (adhoc(ic) ? !(ni->ni_capinfo & IEEE80211_CAPINFO_IBSS) : !(ni->ni_capinfo & IEEE80211_CAPINFO_ESS))
            fail |= 0x02;
        const bool wep = (ic->ic_flags & IEEE80211_F_WEPON) != 0;
        if (((ni->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) != 0) != wep) fail |= 0x04;
        const int rate = ieee80211_fix_rate(ic, ni, IEEE80211_F_DONEGO);
        if (rate & IEEE80211_RATE_BASIC) fail |= 0x08;
        if (ic->ic_des_esslen != 0 &&
            (ni->ni_esslen != ic->ic_des_esslen ||
             memcmp(ni->ni_essid, ic->ic_des_essid, static_cast<size_t>(ic->ic_des_esslen)) != 0))
            fail |= 0x10;
        if (debug) print_scan_line(ic, ni, fail, rate);
        if (fail == 0 && (selbs == nullptr || ni->ni_rssi > selbs->ni_rssi)) selbs = ni;
    }
    if (selbs != nullptr) {
        const list_link<ieee80211_node> link = ic->ic_bss.ni_list;
        ic->ic_bss = *selbs;
        ic->ic_bss.ni_list = link;
        if (!adhoc(ic)) {
            (void)ieee80211_new_state(ifp, IEEE80211_S_AUTH, -1);
            return;
        }
        (void)ieee80211_fix_rate(ic, &ic->ic_bss, IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO | IEEE80211_F_DODEL);
        if (ic->ic_bss.ni_nrate != 0) {
            (void)ieee80211_new_state(ifp, IEEE80211_S_RUN, -1);
            return;
        }
        ++selbs->ni_fails;
    }
    if (adhoc(ic) && (ic->ic_flags & IEEE80211_F_IBSSON) && ic->ic_des_esslen != 0) {
        create_ibss(ic);
        return;
    }
    if (ic->ic_flags & IEEE80211_F_ASCAN) {
        if (debug) printf("%s: entering passive scan mode\n", ifp->if_xname);
        ic->ic_flags &= ~IEEE80211_F_ASCAN;
    }
    ieee80211_next_scan(ifp);
}

// IPL_NET.
void ieee80211_next_scan(ifnet* ifp) {
    spl_assert(IPL_NET);
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    for (int i = 1; i <= IEEE80211_CHAN_MAX + 1; ++i) {
        const int chan = (ic->ic_bss.ni_chan + i) & IEEE80211_CHAN_MAX;
        if (ieee80211_chan_isset(ic->ic_chan_active, chan)) {
            ic->ic_bss.ni_chan = chan;
            (void)ieee80211_new_state(ifp, IEEE80211_S_SCAN, -1);
            return;
        }
    }
}

// IPL_NET.
void ieee80211_watchdog(ifnet* ifp) {
    spl_assert(IPL_NET);
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    if (ic->ic_scan_timer != 0 && --ic->ic_scan_timer == 0 && ic->ic_state == IEEE80211_S_SCAN)
        ieee80211_end_scan(ifp);
    if (ic->ic_mgt_timer != 0 && --ic->ic_mgt_timer == 0) (void)ieee80211_new_state(ifp, IEEE80211_S_SCAN, -1);
    if (ic->ic_scan_timer != 0 || ic->ic_mgt_timer != 0) ifp->if_timer = 1;
}

// IPL_NET.
int ieee80211_new_state(ifnet* ifp, int nstate, int mgt) {
    spl_assert(IPL_NET);
    ieee80211com* ic = ifp_to_ieee80211com(ifp);
    if (ic->ic_newstate != nullptr) {
        const int error = ic->ic_newstate(ifp->if_softc, nstate);
        if (error == EINPROGRESS) return 0;
        if (error != 0) return error;
    }
    const int ostate = ic->ic_state;
    ic->ic_state = nstate;
    ieee80211_node* ni = &ic->ic_bss;
    switch (nstate) {
    case IEEE80211_S_INIT:
        if (ostate == IEEE80211_S_INIT) break;
        if (ostate == IEEE80211_S_RUN && !adhoc(ic)) ieee80211_send_disassoc(ic, IEEE80211_REASON_ASSOC_LEAVE);
        if (ostate == IEEE80211_S_RUN || ostate == IEEE80211_S_ASSOC)
            ieee80211_send_deauth(ic, IEEE80211_REASON_AUTH_LEAVE);
        ic->ic_mgt_timer = 0;
        ic->ic_scan_timer = 0;
        if_qflush(&ic->ic_mgtq);
        if (ic->ic_wep_ctx != nullptr) {
            free(ic->ic_wep_ctx, M_DEVBUF);
            ic->ic_wep_ctx = nullptr;
        }
        ieee80211_free_allnodes(ic);
        break;
    case IEEE80211_S_SCAN:
        ic->ic_flags &= ~IEEE80211_F_SIBSS;
        switch (ostate) {
        case IEEE80211_S_INIT:
            ic->ic_flags |= IEEE80211_F_ASCAN;
            ic->ic_scan_timer = 2;
            ni->ni_txrate = 0;
            break;
        case IEEE80211_S_SCAN:
            if (!(ic->ic_flags & IEEE80211_F_ASCAN)) {
                if (ic->ic_scan_timer == 0) ic->ic_scan_timer = 5;
                ifp->if_timer = 1;
                return 0;                  // passive: listen only
            }
            if (ic->ic_scan_timer == 0) ic->ic_scan_timer = 2;
            break;
        default:                           // RUN, AUTH, ASSOC
            if (ostate == IEEE80211_S_RUN) {
                if (debugging(ifp))
                    printf("%s: no recent beacons from %s; rescanning\n", ifp->if_xname, ether_sprintf(ni->ni_bssid));
                ieee80211_free_allnodes(ic);
            }
            node_failed(ic, ni->ni_macaddr);
            ic->ic_scan_timer = 2;
            ic->ic_flags |= IEEE80211_F_ASCAN;
            break;
        }
        ieee80211_send_prreq(ic);
        break;
    case IEEE80211_S_AUTH:
        switch (ostate) {
        case IEEE80211_S_SCAN: ieee80211_send_auth(ic, IEEE80211_AUTH_OPEN_REQUEST); break;
        case IEEE80211_S_AUTH:
        case IEEE80211_S_ASSOC:
            if (mgt == IEEE80211_FC0_SUBTYPE_AUTH) ieee80211_send_auth(ic, IEEE80211_AUTH_OPEN_RESPONSE);
            break;
        case IEEE80211_S_RUN:
            if (mgt == IEEE80211_FC0_SUBTYPE_AUTH) {
                ieee80211_send_auth(ic, IEEE80211_AUTH_OPEN_RESPONSE);
                ic->ic_state = ostate;     // answered; still running
            } else if (mgt == IEEE80211_FC0_SUBTYPE_DEAUTH) {
                ieee80211_send_auth(ic, IEEE80211_AUTH_OPEN_REQUEST);
            }
            break;
        default: break;
        }
        break;
    case IEEE80211_S_ASSOC:
        if (ostate == IEEE80211_S_AUTH) ieee80211_send_asreq(ic, false);
        else if (ostate == IEEE80211_S_RUN) ieee80211_send_asreq(ic, true);
        break;
    case IEEE80211_S_RUN:
        if (ostate != IEEE80211_S_SCAN && ostate != IEEE80211_S_ASSOC) break;
        if (debugging(ifp)) {
            printf("%s: associated with %s ssid ", ifp->if_xname, ether_sprintf(ni->ni_bssid));
            ieee80211_print_essid(ni->ni_essid, ni->ni_esslen);
            printf(" channel %d\n", ni->ni_chan);
        }
        ni->ni_txrate = ni->ni_nrate > 0 ? ni->ni_nrate - 1 : 0;
        ic->ic_mgt_timer = 0;
        ifp->if_start(ifp);
        break;
    default: break;
    }
    return 0;
}

// ---- Debugging output.

void ieee80211_print_essid(const uint8_t* essid, int len) {
    if (len > IEEE80211_NWID_LEN) len = IEEE80211_NWID_LEN;
    bool printable = true;
    for (int i = 0; i < len; ++i)
        if (essid[i] < 0x20 || essid[i] > 0x7e) printable = false;
    if (printable) {
        printf("\"");
        for (int i = 0; i < len; ++i) printf("%c", essid[i]);
        printf("\"");
    } else {
        printf("0x");
        for (int i = 0; i < len; ++i) printf("%02x", essid[i]);
    }
}

void ieee80211_dump_pkt(const uint8_t* buf, int len, int rate, int rssi) {
    if (len < IEEE80211_HDR_LEN) return;
    const auto* wh = reinterpret_cast<const ieee80211_frame*>(buf);
    switch (wh->i_fc[1] & IEEE80211_FC1_DIR_MASK) {
    case IEEE80211_FC1_DIR_NODS: printf("NODS %s", ether_sprintf(wh->i_addr2));
                                 printf("->%s", ether_sprintf(wh->i_addr1));
                                 printf("(%s)", ether_sprintf(wh->i_addr3)); break;
    case IEEE80211_FC1_DIR_TODS: printf("TODS %s", ether_sprintf(wh->i_addr2));
                                 printf("->%s", ether_sprintf(wh->i_addr3));
                                 printf("(%s)", ether_sprintf(wh->i_addr1)); break;
    case IEEE80211_FC1_DIR_FROMDS: printf("FRDS %s", ether_sprintf(wh->i_addr3));
                                   printf("->%s", ether_sprintf(wh->i_addr1));
                                   printf("(%s)", ether_sprintf(wh->i_addr2)); break;
    default: if (len < IEEE80211_HDR_LEN + IEEE80211_ADDR_LEN) return;
             printf("DSDS %s", ether_sprintf(buf + IEEE80211_HDR_LEN));
             printf("->%s", ether_sprintf(wh->i_addr3));
             printf("(%s", ether_sprintf(wh->i_addr2));
             printf("->%s)", ether_sprintf(wh->i_addr1)); break;
    }
    switch (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) {
    case IEEE80211_FC0_TYPE_DATA: printf(" data"); break;
    case IEEE80211_FC0_TYPE_MGT: printf(" %s", subtype_name(wh->i_fc[0])); break;
    default: printf(" type#%d", wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK); break;
    }
    if (wh->i_fc[1] & IEEE80211_FC1_WEP) printf(" WEP");
    if (rate >= 0) printf(" %dM", rate / 2);
    if (rssi >= 0) printf(" +%d", rssi);
    printf("\n");
    for (int i = 0; i < len; ++i) {
        if ((i & 1) == 0) printf(" ");
        printf("%02x", buf[i]);
    }
    printf("\n");
}
