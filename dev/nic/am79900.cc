// The Am79900 descriptor layer: the memory laid out for 16-byte descriptors, the meminit
// hook writing the 32-bit init block and both rings, and the descriptor format the shared
// ring walks read and write. See am79900var.h.
//
// Rules: as lancevar.h. Descriptors go in and out through the front end's descriptor copy
// hooks only.
#include "dev/nic/am79900var.h"

#include "dev/nic/am79900reg.h"
#include "net/if_var.h"

namespace {

constexpr int AM79900_DESC = 16;
constexpr int AM79900_MAXLOG2 = 9;         // the largest ring the init block can name

lance_softc* am79900_of(void* arg) { return static_cast<lance_softc*>(arg); }
int rmd_off(lance_softc* sc, int idx) { return sc->sc_rmdaddr + AM79900_DESC * idx; }
int tmd_off(lance_softc* sc, int idx) { return sc->sc_tmdaddr + AM79900_DESC * idx; }

void am79900_rmd_fill(lance_softc* sc, int idx) {
    am79900_rmd rmd{};
    rmd.rmd0 = sc->sc_addr + static_cast<uint32_t>(sc->sc_rbufaddr[idx]);
    rmd.rmd1 = am79900_word1(LE_FLAG_OWN, LEBLEN);
    sc->sc_copytodesc(sc, &rmd, rmd_off(sc, idx), sizeof rmd);
}

void am79900_rx_read(lance_softc* sc, int idx, lance_rxd* d) {
    am79900_rmd rmd;
    sc->sc_copyfromdesc(sc, &rmd, rmd_off(sc, idx), sizeof rmd);
    d->flags = static_cast<uint8_t>(rmd.rmd1 >> AM79900_FLAGS_SHIFT);
    d->count = rmd.rmd2 & AM79900_MCNT_MASK;
}

void am79900_tx_read(lance_softc* sc, int idx, lance_txd* d) {
    am79900_tmd tmd;
    sc->sc_copyfromdesc(sc, &tmd, tmd_off(sc, idx), sizeof tmd);
    d->flags = static_cast<uint8_t>(tmd.tmd1 >> AM79900_FLAGS_SHIFT);
    d->errors = static_cast<uint8_t>(tmd.tmd2 >> AM79900_FLAGS_SHIFT);
}

void am79900_tx_arm(lance_softc* sc, int idx, int len) {
    am79900_tmd tmd{};
    tmd.tmd0 = sc->sc_addr + static_cast<uint32_t>(sc->sc_tbufaddr[idx]);
    tmd.tmd1 = am79900_word1(LE_FLAG_OWN | LE_FLAG_STP | LE_FLAG_ENP, static_cast<uint32_t>(len));
    sc->sc_copytodesc(sc, &tmd, tmd_off(sc, idx), sizeof tmd);
}

constinit const lance_descops am79900_descops = {
    .rx_read = am79900_rx_read,
    .rx_rearm = am79900_rmd_fill,
    .tx_read = am79900_tx_read,
    .tx_arm = am79900_tx_arm,
};

}  // namespace

int am79900_config(lance_softc* sc) {
    sc->sc_meminit = am79900_meminit;
    sc->sc_start = am79900_start;
    if (int error = lance_check_layout(sc, AM79900_DESC, AM79900_MAXLOG2); error != 0) return error;
    lance_config(sc);
    lance_layout(sc, AM79900_DESC);
    return 0;
}

void am79900_meminit(lance_softc* sc) {
    ifnet* ifp = lance_ifp(sc);
    am79900_initblock ib{};
    ib.init_mode = am79900_mode(lance_mode(sc), lance_ring_log2(sc->sc_nrbuf), lance_ring_log2(sc->sc_ntbuf));
    memcpy(sc->sc_enaddr, LLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    const uint8_t* a = sc->sc_enaddr;
    ib.init_padr[0] = uint32_t(a[0]) | uint32_t(a[1]) << 8 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 24;
    ib.init_padr[1] = uint32_t(a[4]) | uint32_t(a[5]) << 8;
    lance_setladrf(&sc->sc_ethercom, ib.init_ladrf);

    sc->sc_last_rd = 0;
    sc->sc_first_td = sc->sc_last_td = sc->sc_no_td = 0;

    ib.init_rdra = sc->sc_addr + static_cast<uint32_t>(sc->sc_rmdaddr);
    ib.init_tdra = sc->sc_addr + static_cast<uint32_t>(sc->sc_tmdaddr);
    sc->sc_copytodesc(sc, &ib, sc->sc_initaddr, sizeof ib);

    for (int i = 0; i < sc->sc_nrbuf; ++i) am79900_rmd_fill(sc, i);
    for (int i = 0; i < sc->sc_ntbuf; ++i) {
        am79900_tmd tmd{};
        tmd.tmd0 = sc->sc_addr + static_cast<uint32_t>(sc->sc_tbufaddr[i]);
        tmd.tmd1 = 0xf000;
        sc->sc_copytodesc(sc, &tmd, tmd_off(sc, i), sizeof tmd);
    }
}

void am79900_start(ifnet* ifp) { lance_start_rings(ifp, &am79900_descops); }

int am79900_intr(void* arg) { return lance_intr_rings(am79900_of(arg), &am79900_descops); }
