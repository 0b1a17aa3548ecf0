// The Am7990 descriptor layer: the memory laid out for 8-byte descriptors, the meminit hook
// writing the 24-bit init block and both rings, and the descriptor format the shared ring
// walks read and write. See am7990var.h.
//
// Rules: as lancevar.h. Descriptors go in and out through the front end's descriptor copy
// hooks only, so they may sit in board memory.
#include "dev/nic/am7990var.h"

#include "dev/nic/am7990reg.h"
#include "net/if_var.h"

namespace {

constexpr int AM7990_DESC = 8;
constexpr int AM7990_MAXLOG2 = 7;          // three bits of ring length in the init block

lance_softc* am7990_of(void* arg) { return static_cast<lance_softc*>(arg); }
int rmd_off(lance_softc* sc, int idx) { return sc->sc_rmdaddr + AM7990_DESC * idx; }
int tmd_off(lance_softc* sc, int idx) { return sc->sc_tmdaddr + AM7990_DESC * idx; }

void am7990_rmd_fill(lance_softc* sc, int idx) {
    uint32_t a = sc->sc_addr + static_cast<uint32_t>(sc->sc_rbufaddr[idx]);
    am7990_rmd rmd{};
    rmd.rmd0 = static_cast<uint16_t>(a);
    rmd.rmd1_hadr = static_cast<uint8_t>(a >> 16);
    rmd.rmd1_bits = LE_FLAG_OWN;
    rmd.rmd2 = le_length_field(LEBLEN);
    rmd.rmd3 = 0;
    sc->sc_copytodesc(sc, &rmd, rmd_off(sc, idx), sizeof rmd);
}

void am7990_rx_read(lance_softc* sc, int idx, lance_rxd* d) {
    am7990_rmd rmd;
    sc->sc_copyfromdesc(sc, &rmd, rmd_off(sc, idx), sizeof rmd);
    d->flags = rmd.rmd1_bits;
    d->count = rmd.rmd3;
}

void am7990_tx_read(lance_softc* sc, int idx, lance_txd* d) {
    am7990_tmd tmd;
    sc->sc_copyfromdesc(sc, &tmd, tmd_off(sc, idx), sizeof tmd);
    d->flags = tmd.tmd1_bits;
    d->errors = am7990_tmd3_errors(tmd.tmd3);
}

void am7990_tx_arm(lance_softc* sc, int idx, int len) {
    uint32_t a = sc->sc_addr + static_cast<uint32_t>(sc->sc_tbufaddr[idx]);
    am7990_tmd tmd{};
    tmd.tmd0 = static_cast<uint16_t>(a);
    tmd.tmd1_hadr = static_cast<uint8_t>(a >> 16);
    tmd.tmd1_bits = LE_FLAG_OWN | LE_FLAG_STP | LE_FLAG_ENP;
    tmd.tmd2 = le_length_field(static_cast<uint32_t>(len));
    tmd.tmd3 = 0;
    sc->sc_copytodesc(sc, &tmd, tmd_off(sc, idx), sizeof tmd);
}

constinit const lance_descops am7990_descops = {
    .rx_read = am7990_rx_read,
    .rx_rearm = am7990_rmd_fill,
    .tx_read = am7990_tx_read,
    .tx_arm = am7990_tx_arm,
};

}  // namespace

int am7990_config(lance_softc* sc) {
    sc->sc_meminit = am7990_meminit;
    sc->sc_start = am7990_start;
    if (int error = lance_check_layout(sc, AM7990_DESC, AM7990_MAXLOG2); error != 0) return error;
    lance_config(sc);
    lance_layout(sc, AM7990_DESC);
    return 0;
}

void am7990_meminit(lance_softc* sc) {
    ifnet* ifp = lance_ifp(sc);
    am7990_initblock ib{};
    ib.init_mode = static_cast<uint16_t>(lance_mode(sc));
    memcpy(sc->sc_enaddr, LLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    for (int i = 0; i < 3; ++i)
        ib.init_padr[i] = static_cast<uint16_t>(sc->sc_enaddr[2 * i] | sc->sc_enaddr[2 * i + 1] << 8);
    lance_setladrf(&sc->sc_ethercom, ib.init_ladrf);

    sc->sc_last_rd = 0;
    sc->sc_first_td = sc->sc_last_td = sc->sc_no_td = 0;

    uint32_t rdra = sc->sc_addr + static_cast<uint32_t>(sc->sc_rmdaddr);
    uint32_t tdra = sc->sc_addr + static_cast<uint32_t>(sc->sc_tmdaddr);
    ib.init_rdra = static_cast<uint16_t>(rdra);
    ib.init_rlen = am7990_ring_high(rdra, lance_ring_log2(sc->sc_nrbuf));
    ib.init_tdra = static_cast<uint16_t>(tdra);
    ib.init_tlen = am7990_ring_high(tdra, lance_ring_log2(sc->sc_ntbuf));
    sc->sc_copytodesc(sc, &ib, sc->sc_initaddr, sizeof ib);

    for (int i = 0; i < sc->sc_nrbuf; ++i) am7990_rmd_fill(sc, i);
    for (int i = 0; i < sc->sc_ntbuf; ++i) {
        uint32_t a = sc->sc_addr + static_cast<uint32_t>(sc->sc_tbufaddr[i]);
        am7990_tmd tmd{};
        tmd.tmd0 = static_cast<uint16_t>(a);
        tmd.tmd1_hadr = static_cast<uint8_t>(a >> 16);
        tmd.tmd1_bits = 0;
        tmd.tmd2 = 0xf000;
        tmd.tmd3 = 0;
        sc->sc_copytodesc(sc, &tmd, tmd_off(sc, i), sizeof tmd);
    }
}

void am7990_start(ifnet* ifp) { lance_start_rings(ifp, &am7990_descops); }

int am7990_intr(void* arg) { return lance_intr_rings(am7990_of(arg), &am7990_descops); }
