// The tlp core's receive filters: the 192-byte setup frame sent through the transmit ring
// (perfect, hash-plus-one and hash-only forms), the Winbond's and the ADMtek's 64-bit hash
// registers. See tulipvar.h.
//
// Rules:
// - IPL_NET. A setup frame is sent only on an empty ring: a change that finds frames in
//   flight is deferred (TULIPF_WANT_SETUP) until the transmit path has drained them.
#include "dev/nic/tulipvar.h"

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"

namespace {

constexpr int TX_TIMEOUT = 5;              // seconds
constexpr int PERFECT_MCAST_MAX = 14;      // multicast entries before the hash form

// Perfect entry i of the setup frame: three words of the address's byte pairs.
void tlp_setup_entry(uint32_t* sp, int i, const uint8_t* a) {
    sp[3 * i + 0] = uint32_t(a[0]) | uint32_t(a[1]) << 8;
    sp[3 * i + 1] = uint32_t(a[2]) | uint32_t(a[3]) << 8;
    sp[3 * i + 2] = uint32_t(a[4]) | uint32_t(a[5]) << 8;
}

void tlp_setup_hash(uint32_t* sp, const uint8_t* a, uint32_t hashsize) {
    uint32_t bit = ether_crc32_le(a, ETHER_ADDR_LEN) & (hashsize - 1);
    sp[bit >> 4] |= 1u << (bit & 0xf);
}

bool enm_is_range(const ether_multi* enm) { return memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0; }

// The perfect form used when every multicast frame is to be received.
void tlp_setup_allmulti(tlp_softc* sc, uint32_t* sp, const uint8_t* enaddr) {
    ifnet* ifp = tlp_ifp(sc);
    sc->sc_filtmode = TDCTL_Tx_FT_PERFECT;
    memset(sp, 0, TULIP_SETUP_PACKET_LEN);
    int cnt = 0;
    if (if_flags_of(ifp) & IFF_BROADCAST) tlp_setup_entry(sp, cnt++, etherbroadcastaddr);
    while (cnt < TULIP_MAXADDRS) tlp_setup_entry(sp, cnt++, enaddr);
    if_flags_set(ifp, IFF_ALLMULTI);
}

// The perfect form; or what the list needs instead: all multicast (it holds a range) or the
// hash form (more addresses than the form takes).
enum class perfect_result { done, allmulti, hash };
perfect_result tlp_setup_perfect(tlp_softc* sc, uint32_t* sp, const uint8_t* enaddr) {
    ifnet* ifp = tlp_ifp(sc);
    sc->sc_filtmode = TDCTL_Tx_FT_PERFECT;
    memset(sp, 0, TULIP_SETUP_PACKET_LEN);
    int cnt = 0;
    for (const ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        if (enm_is_range(enm)) return perfect_result::allmulti;
        if (cnt == PERFECT_MCAST_MAX) return perfect_result::hash;
        tlp_setup_entry(sp, cnt++, enm->enm_addrlo);
    }
    if (if_flags_of(ifp) & IFF_BROADCAST) tlp_setup_entry(sp, cnt++, etherbroadcastaddr);
    while (cnt < TULIP_MAXADDRS) tlp_setup_entry(sp, cnt++, enaddr);
    if_flags_clear(ifp, IFF_ALLMULTI);
    return perfect_result::done;
}

// The hash forms: false when the list holds a range.
bool tlp_setup_hashed(tlp_softc* sc, uint32_t* sp, const uint8_t* enaddr) {
    ifnet* ifp = tlp_ifp(sc);
    uint32_t hashsize = sc->sc_chip == TULIP_CHIP_82C115 ? TULIP_PNICII_HASHSIZE : TULIP_MCHASHSIZE;
    sc->sc_filtmode = sc->sc_chip == TULIP_CHIP_21140 ? TDCTL_Tx_FT_HASHONLY : TDCTL_Tx_FT_HASH;
    memset(sp, 0, TULIP_SETUP_PACKET_LEN);
    for (const ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        if (enm_is_range(enm)) return false;
        tlp_setup_hash(sp, enm->enm_addrlo, hashsize);
    }
    if (if_flags_of(ifp) & IFF_BROADCAST) tlp_setup_hash(sp, etherbroadcastaddr, hashsize);
    if (sc->sc_filtmode == TDCTL_Tx_FT_HASH) {
        sp[TULIP_HASHPERFECT_WORD + 0] = uint32_t(enaddr[0]) | uint32_t(enaddr[1]) << 8;
        sp[TULIP_HASHPERFECT_WORD + 1] = uint32_t(enaddr[2]) | uint32_t(enaddr[3]) << 8;
        sp[TULIP_HASHPERFECT_WORD + 2] = uint32_t(enaddr[4]) | uint32_t(enaddr[5]) << 8;
    } else {
        // The receive path checks unicast destinations itself.
        tlp_setup_hash(sp, enaddr, hashsize);
    }
    if_flags_clear(ifp, IFF_ALLMULTI);
    return true;
}

// The 64-bit hash of the Winbond and ADMtek chips; all ones, with all-multicast set on the
// interface, when promiscuous or when the list holds a range.
void tlp_hash64(tlp_softc* sc, uint32_t* mchash, bool promisc, bool winbond) {
    ifnet* ifp = tlp_ifp(sc);
    mchash[0] = mchash[1] = 0;
    bool allmulti = promisc;
    for (const ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr && !allmulti;
         enm = ether_multi_list::next(enm)) {
        if (enm_is_range(enm)) {
            allmulti = true;
            break;
        }
        uint32_t crc = ether_crc32_le(enm->enm_addrlo, ETHER_ADDR_LEN);
        uint32_t bit = (winbond ? ~(crc >> 26) : crc) & 0x3f;
        mchash[bit >> 5] |= 1u << (bit & 31);
    }
    if (allmulti) {
        if_flags_set(ifp, IFF_ALLMULTI);
        mchash[0] = mchash[1] = 0xffffffff;
    } else {
        if_flags_clear(ifp, IFF_ALLMULTI);
    }
}

}  // namespace

// IPL_NET.
void tlp_filter_setup(tlp_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = tlp_ifp(sc);
    const auto* enaddr = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    if (!sc->sc_txdirtyq.empty() || (sc->sc_flags & TULIPF_DOING_SETUP)) {
        // The transmit-completion path calls again once the ring has drained.
        sc->sc_flags |= TULIPF_WANT_SETUP;
        return;
    }
    sc->sc_flags &= ~TULIPF_WANT_SETUP;
    if (if_flags_of(ifp) & IFF_RUNNING) tlp_idle(sc, OPMODE_ST | OPMODE_SR);

    uint32_t* sp = sc->sc_control_data->tcd_setup_packet;
    sc->sc_opmode &= ~(OPMODE_PR | OPMODE_PM);
    bool allmulti = false;
    if (if_flags_of(ifp) & IFF_PROMISC) {
        sc->sc_opmode |= OPMODE_PR;
        allmulti = true;
    } else {
        switch (tlp_setup_perfect(sc, sp, enaddr)) {
        case perfect_result::done: break;
        case perfect_result::allmulti: allmulti = true; break;
        case perfect_result::hash: allmulti = !tlp_setup_hashed(sc, sp, enaddr); break;
        }
    }
    if (allmulti) tlp_setup_allmulti(sc, sp, enaddr);
    if (if_flags_of(ifp) & IFF_ALLMULTI) sc->sc_opmode |= OPMODE_PM;
    TULIP_CDSPSYNC(sc, BUS_DMASYNC_PREWRITE);

    // The dirty queue is empty, so every job is free.
    tlp_txjob* txs = sc->sc_txfreeq.remove_head();
    int x = sc->sc_txnext;
    txs->txs_mbuf = nullptr;
    txs->txs_firstdesc = txs->txs_lastdesc = x;
    txs->txs_ndescs = 1;
    tlp_desc* d = &sc->sc_control_data->tcd_txdescs[x];
    d->td_bufaddr1 = TULIP_CDSPADDR(sc);
    d->td_ctl = TDCTL_Tx_IC | TDCTL_Tx_SET | TULIP_SETUP_PACKET_LEN | sc->sc_filtmode | sc->sc_tdctl_ch |
                (x == TULIP_NTXDESC - 1 ? sc->sc_tdctl_er : 0) | sc->sc_setup_fsls;
    d->td_status = TDSTAT_OWN;
    TULIP_CDTXSYNC(sc, x, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    --sc->sc_txfree;
    sc->sc_txnext = TULIP_NEXTTX(x);
    sc->sc_txdirtyq.insert_tail(txs);

    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
    sc->sc_flags |= TULIPF_DOING_SETUP;
    TULIP_WRITE(sc, TLP_CSR_TXPOLL, 1);
    ifp->if_timer = TX_TIMEOUT;
}

// IPL_NET.
void tlp_winb_filter_setup(tlp_softc* sc) {
    ifnet* ifp = tlp_ifp(sc);
    sc->sc_opmode &= ~(OPMODE_WINB_APP | OPMODE_WINB_AMP | OPMODE_WINB_ABP);
    if (if_flags_of(ifp) & IFF_MULTICAST) sc->sc_opmode |= OPMODE_WINB_AMP;
    if (if_flags_of(ifp) & IFF_BROADCAST) sc->sc_opmode |= OPMODE_WINB_ABP;
    bool promisc = if_flags_of(ifp) & IFF_PROMISC;
    if (promisc) sc->sc_opmode |= OPMODE_WINB_APP;
    uint32_t mchash[2];
    tlp_hash64(sc, mchash, promisc, true);
    TULIP_WRITE(sc, TLP_CSR_WINB_MAR0, mchash[0]);
    TULIP_WRITE(sc, TLP_CSR_WINB_MAR1, mchash[1]);
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}

// IPL_NET.
void tlp_al981_filter_setup(tlp_softc* sc) {
    ifnet* ifp = tlp_ifp(sc);
    // The chip takes a new filter only from a stopped interface: tlp_init stops it and
    // comes back here before it runs again.
    if (if_flags_of(ifp) & IFF_RUNNING) {
        (void)tlp_init(ifp);
        return;
    }
    sc->sc_opmode &= ~(OPMODE_PR | OPMODE_PM);
    bool promisc = if_flags_of(ifp) & IFF_PROMISC;
    if (promisc) sc->sc_opmode |= OPMODE_PR;
    uint32_t mchash[2];
    tlp_hash64(sc, mchash, promisc, false);
    TULIP_WRITE_RAW(sc, TLP_ADM_MAR0, mchash[0]);
    TULIP_WRITE_RAW(sc, TLP_ADM_MAR1, mchash[1]);
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}
