// The LANCE interrupt handler and start routine, shared by the Am7990 and Am79900 layers:
// the same procedure on either descriptor format, reached through the layer's
// lance_descops. See lancevar.h.
//
// Rules:
// - IPL_NET.
// - A walk visits each ring at most once per call: a descriptor handed back belongs to the
//   chip again, and a chip that keeps every descriptor "done" is not served forever.
// - A descriptor the chip owns is never written.
#include "dev/nic/lancevar.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "dev/nic/lancereg.h"
#include "net/bpf.h"
#include "net/mbuf.h"

namespace {

constexpr int LE_TX_TIMEOUT = 5;           // seconds
// A peer can send frames the ring takes in pieces as fast as the wire goes: they are
// reported at most once a second, and counted each.
constexpr timeval LE_CHAINED_REPORT_INTERVAL = {1, 0};

// The receive ring from the next descriptor on, up to one the chip owns. An error frame, a
// whole frame and a chained one are exclusive: only a whole frame without error goes up.
void lance_rint(lance_softc* sc, const lance_descops* ops) {
    ifnet* ifp = lance_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    int bix = sc->sc_last_rd;
    for (int n = 0; n < sc->sc_nrbuf; ++n) {
        lance_rxd d;
        ops->rx_read(sc, bix, &d);
        if (d.flags & LE_FLAG_OWN) break;
        if (d.flags & LE_FLAG_ERR) {
            if ((d.flags & LE_FLAG_ENP) == 0 && (d.flags & LE_RFLAG_OFLO)) printf("%s: overflow\n", name);
            if (d.flags & LE_RFLAG_BUFF) printf("%s: receive buffer error\n", name);
            ++ifp->if_data.ifi_ierrors;
        } else if ((d.flags & (LE_FLAG_STP | LE_FLAG_ENP)) == (LE_FLAG_STP | LE_FLAG_ENP)) {
            lance_get(sc, sc->sc_rbufaddr[bix], static_cast<int>(d.count) - ETHER_CRC_LEN);
        } else {
            if (rate_check(&sc->sc_chained_last, &LE_CHAINED_REPORT_INTERVAL))
                printf("%s: dropping chained buffer\n", name);
            ++ifp->if_data.ifi_ierrors;
        }
        ops->rx_rearm(sc, bix);
        if (++bix == sc->sc_nrbuf) bix = 0;
    }
    sc->sc_last_rd = bix;
}

// The transmit ring from the first unreclaimed descriptor while any is in use, up to one
// the chip owns. 1 when a buffer error or an underflow reset the chip.
int lance_tint(lance_softc* sc, const lance_descops* ops) {
    ifnet* ifp = lance_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    int bix = sc->sc_first_td;
    for (int n = 0; n < sc->sc_ntbuf && sc->sc_no_td > 0; ++n) {
        lance_txd d;
        ops->tx_read(sc, bix, &d);
        if (d.flags & LE_FLAG_OWN) break;
        if_flags_clear(ifp, IFF_OACTIVE);
        if (d.flags & LE_FLAG_ERR) {
            if (d.errors & (LE_TERR_BUFF | LE_TERR_UFLO)) {
                printf((d.errors & LE_TERR_BUFF) ? "%s: transmit buffer error\n" : "%s: underflow\n", name);
                lance_reset(sc);
                return 1;
            }
            if (d.errors & LE_TERR_LCAR) {
                sc->sc_havecarrier = 0;
                if (sc->sc_nocarrier != nullptr) sc->sc_nocarrier(sc);
                else printf("%s: lost carrier\n", name);
            }
            if (d.errors & LE_TERR_LCOL) ++ifp->if_data.ifi_collisions;
            if (d.errors & LE_TERR_RTRY) ifp->if_data.ifi_collisions += 16;
            ++ifp->if_data.ifi_oerrors;
        } else {
            if (d.flags & LE_TFLAG_ONE) ++ifp->if_data.ifi_collisions;
            else if (d.flags & LE_TFLAG_MORE) ifp->if_data.ifi_collisions += 2;
            ++ifp->if_data.ifi_opackets;
        }
        --sc->sc_no_td;
        if (++bix == sc->sc_ntbuf) bix = 0;
    }
    sc->sc_first_td = bix;
    sc->sc_start(ifp);
    if (sc->sc_no_td == 0) ifp->if_timer = 0;
    return 0;
}

}  // namespace

int lance_intr_rings(lance_softc* sc, const lance_descops* ops) {
    spl_assert(IPL_NET);
    ifnet* ifp = lance_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    uint16_t isr = sc->sc_rdcsr(sc, LE_CSR0);
    if ((isr & LE_C0_INTR) == 0) return 0;
    // Acknowledges exactly the causes that were set; interrupts stay enabled.
    sc->sc_wrcsr(sc, LE_CSR0, static_cast<uint16_t>(isr & LE_C0_ACK));

    if (isr & LE_C0_ERR) {
        if (isr & LE_C0_BABL) ++ifp->if_data.ifi_oerrors;
        if (isr & LE_C0_MISS) ++ifp->if_data.ifi_ierrors;
        if (isr & LE_C0_MERR) {
            printf("%s: memory error\n", name);
            lance_reset(sc);
            return 1;
        }
    }
    if ((isr & LE_C0_RXON) == 0) {
        printf("%s: receiver disabled\n", name);
        ++ifp->if_data.ifi_ierrors;
        lance_reset(sc);
        return 1;
    }
    if ((isr & LE_C0_TXON) == 0) {
        printf("%s: transmitter disabled\n", name);
        ++ifp->if_data.ifi_oerrors;
        lance_reset(sc);
        return 1;
    }

    sc->sc_havecarrier = 1;
    if (isr & LE_C0_RINT) lance_rint(sc, ops);
    if (isr & LE_C0_TINT) (void)lance_tint(sc, ops);
    return 1;
}

void lance_start_rings(ifnet* ifp, const lance_descops* ops) {
    spl_assert(IPL_NET);
    auto* sc = static_cast<lance_softc*>(ifp->if_softc);
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;

    int bix = sc->sc_last_td;
    for (;;) {
        lance_txd d;
        ops->tx_read(sc, bix, &d);
        if (d.flags & LE_FLAG_OWN) {
            // The counts say this cannot happen; the descriptor is left to the chip.
            if_flags_set(ifp, IFF_OACTIVE);
            printf("missing buffer, no_td = %d, last_td = %d\n", static_cast<int>(sc->sc_no_td),
                   static_cast<int>(sc->sc_last_td));
            break;
        }
        mbuf* m = IF_DEQUEUE(&ifp->if_snd);
        if (m == nullptr) break;
        // Longer than a buffer: copying it would run into the next one.
        if (m->m_pkthdr.len > LEBLEN) {
            m_freem(m);
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        int len = lance_put(sc, sc->sc_tbufaddr[bix], m);
        ifp->if_timer = LE_TX_TIMEOUT;
        ops->tx_arm(sc, bix, len);
        sc->sc_wrcsr(sc, LE_CSR0, LE_C0_INEA | LE_C0_TDMD);
        if (++bix == sc->sc_ntbuf) bix = 0;
        if (++sc->sc_no_td == sc->sc_ntbuf) {
            if_flags_set(ifp, IFF_OACTIVE);
            break;
        }
    }
    sc->sc_last_td = bix;
}
