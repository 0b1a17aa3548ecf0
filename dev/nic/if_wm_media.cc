// The wm driver's media: the ten-bit interface of fibre boards, where the chip negotiates
// 1000BASE-SX itself and the driver follows the link through STATUS, and the GMII PHY of
// copper boards, reached by bit-banging two software-definable pins (i82543) or through the
// MDIC register (i82544 and later), with the MII layer doing the PHY's work.
// See if_wmvar.h.
//
// Rules:
// - Everything runs at IPL_NET or during attach.
// - Every wait on the chip is a bounded poll; a PHY that does not answer reads as 0.
#include "dev/nic/if_wmvar.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"

namespace {

constexpr int TBI_LINK_POLLS = 50;         // 10 ms apart
constexpr int MDIC_POLLS = 100;            // 10 us apart

// The i82543's management pins: MDIO is pin 2, MDC pin 3.
constexpr uint32_t MDI_IO = CTRL_SWDPIN(2), MDI_CLK = CTRL_SWDPIN(3);
constexpr uint32_t MDI_DIR = CTRL_SWDPIO(2);   // MDIO driven by the host
constexpr uint32_t MDI_CLK_DIR = CTRL_SWDPIO(3);
constexpr uint32_t CTRL_SWDP_ALL = 0x3f00000;  // pin 2-3 values and every direction bit

struct tbi_medium {
    const char* name;
    uint32_t media;
    uint32_t txcw;
};
constexpr tbi_medium tbi_media[] = {
    {"1000baseSX", IFM_ETHER | IFM_1000_SX, TXCW_HD},
    {"1000baseSX-FDX", IFM_ETHER | IFM_1000_SX | IFM_FDX, TXCW_FD},
    {"auto", IFM_ETHER | IFM_AUTO, TXCW_FD | TXCW_HD},
};

wm_softc* wm_of(ifnet* ifp) { return static_cast<wm_softc*>(ifp->if_softc); }

// One MDC cycle with the value v on the pins.
void wm_i82543_clock(wm_softc* sc, uint32_t v) {
    CSR_WRITE(sc, WMREG_CTRL, v);
    delay(10);
    CSR_WRITE(sc, WMREG_CTRL, v | MDI_CLK);
    delay(10);
    CSR_WRITE(sc, WMREG_CTRL, v);
    delay(10);
}

// The fibre link's state from STATUS: the collision distance follows its duplex.
void wm_tbi_read_link(wm_softc* sc, uint32_t status) {
    if (status & STATUS_LU) {
        wm_set_collision_distance(sc, (status & STATUS_FD) != 0);
        sc->sc_tbi_linkup = 1;
    } else {
        sc->sc_tbi_linkup = 0;
    }
}

}  // namespace

void wm_set_collision_distance(wm_softc* sc, bool full_duplex) {
    sc->sc_tctl &= ~TCTL_COLD_MASK;
    sc->sc_tctl |= TCTL_COLD(full_duplex ? TX_COLLISION_DISTANCE_FDX : TX_COLLISION_DISTANCE_HDX);
    CSR_WRITE(sc, WMREG_TCTL, sc->sc_tctl);
}

// ---- Fibre.

void wm_tbi_mediainit(wm_softc* sc) {
    sc->sc_tipg = sc->sc_type < WM_T_82543 ? TIPG_TBI_OLD : TIPG_TBI;
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, wm_tbi_mediachange, wm_tbi_mediastatus);
    // Pin 0 drives the link LED; pin 1 reads the optics' loss of signal.
    sc->sc_ctrl |= CTRL_SWDPIO(0);
    sc->sc_ctrl &= ~CTRL_SWDPIO(1);
    CSR_WRITE(sc, WMREG_CTRL, sc->sc_ctrl);

    printf("%s: ", sc->sc_dev.dev_name);
    const char* sep = "";
    for (const tbi_medium& m : tbi_media) {
        ifmedia_add(ifm, m.media, m.txcw, nullptr);
        printf("%s%s", sep, m.name);
        sep = ", ";
    }
    printf("\n");
    ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
}

void wm_tbi_mediastatus(ifnet* ifp, ifmediareq* ifmr) {
    wm_softc* sc = wm_of(ifp);
    ifmr->ifm_status = IFM_AVALID;
    ifmr->ifm_active = IFM_ETHER;
    if (sc->sc_tbi_linkup == 0) {
        ifmr->ifm_active |= IFM_NONE;
        return;
    }
    ifmr->ifm_status |= IFM_ACTIVE;
    ifmr->ifm_active |= IFM_1000_SX;
    if (CSR_READ(sc, WMREG_STATUS) & STATUS_FD) ifmr->ifm_active |= IFM_FDX;
}

int wm_tbi_mediachange(ifnet* ifp) {
    wm_softc* sc = wm_of(ifp);
    const ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_cur;
    sc->sc_txcw = ife != nullptr ? ife->ifm_data : TXCW_FD | TXCW_HD;
    if (sc->sc_ctrl & CTRL_RFCE) sc->sc_txcw |= TXCW_SYM_PAUSE | TXCW_ASYM_PAUSE;
    if (sc->sc_ctrl & CTRL_TFCE) sc->sc_txcw |= TXCW_ASYM_PAUSE;
    sc->sc_txcw |= TXCW_ANE;
    CSR_WRITE(sc, WMREG_TXCW, sc->sc_txcw);
    delay(10000);
    sc->sc_tbi_anstate = 0;

    // Pin 1 low: the optics see a signal, so a link may come up.
    if ((CSR_READ(sc, WMREG_CTRL) & CTRL_SWDPIN(1)) == 0) {
        uint32_t status = 0;
        for (int i = 0; i < TBI_LINK_POLLS; ++i) {
            delay(10000);
            if ((status = CSR_READ(sc, WMREG_STATUS)) & STATUS_LU) break;
        }
        wm_tbi_read_link(sc, status);
    } else {
        sc->sc_tbi_linkup = 0;
    }
    wm_tbi_update_link_led(sc);
    return 0;
}

void wm_tbi_update_link_led(wm_softc* sc) {
    if (sc->sc_tbi_linkup) sc->sc_ctrl |= CTRL_SWDPIN(0);
    else sc->sc_ctrl &= ~CTRL_SWDPIN(0);
    CSR_WRITE(sc, WMREG_CTRL, sc->sc_ctrl);
}

// From the tick: a link change is re-read one to two seconds after it was seen.
void wm_tbi_check_link(wm_softc* sc) {
    if (sc->sc_tbi_anstate == 0) return;
    if (sc->sc_tbi_anstate > 1) {
        --sc->sc_tbi_anstate;
        return;
    }
    sc->sc_tbi_anstate = 0;
    (void)CSR_READ(sc, WMREG_RXCW);
    (void)CSR_READ(sc, WMREG_CTRL);
    wm_tbi_read_link(sc, CSR_READ(sc, WMREG_STATUS));
    wm_tbi_update_link_led(sc);
}

// ---- Copper.

void wm_gmii_mediainit(wm_softc* sc) {
    ifnet* ifp = wm_ifp(sc);
    sc->sc_flags |= WM_F_HAS_MII;
    sc->sc_tipg = TIPG_GMII;
    sc->sc_ctrl |= CTRL_SLU | CTRL_ASDE;
    CSR_WRITE(sc, WMREG_CTRL, sc->sc_ctrl);

    sc->sc_mii.mii_ifp = ifp;
    if (sc->sc_type >= WM_T_82544) {
        sc->sc_mii.mii_readreg = wm_gmii_mdic_readreg;
        sc->sc_mii.mii_writereg = wm_gmii_mdic_writereg;
    } else {
        sc->sc_mii.mii_readreg = wm_gmii_bitbang_readreg;
        sc->sc_mii.mii_writereg = wm_gmii_bitbang_writereg;
    }
    sc->sc_mii.mii_statchg = wm_gmii_statchg;

    wm_gmii_phy_reset(sc);

    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, wm_gmii_mediachange, wm_gmii_mediastatus);
    mii_attach(&sc->sc_dev, &sc->sc_mii, -1, -1, -1, 0);
    if (sc->sc_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }
}

void wm_gmii_phy_reset(wm_softc* sc) {
    if (sc->sc_type >= WM_T_82544) {
        CSR_WRITE(sc, WMREG_CTRL, sc->sc_ctrl | CTRL_PHY_RESET);
        delay(20000);
        CSR_WRITE(sc, WMREG_CTRL, sc->sc_ctrl);
        delay(20000);
    } else if (sc->sc_type == WM_T_82543) {
        // The PHY's reset line is software-definable pin 4 of CTRL_EXT.
        uint32_t v = (CSR_READ(sc, WMREG_CTRL_EXT) & ~CTRL_EXT_SWDPINS_MASK) | CTRL_EXT_SWDPIO4;
        CSR_WRITE(sc, WMREG_CTRL_EXT, v | CTRL_EXT_SWDPIN4);
        delay(10);
        CSR_WRITE(sc, WMREG_CTRL_EXT, v);
        delay(10);
        CSR_WRITE(sc, WMREG_CTRL_EXT, v | CTRL_EXT_SWDPIN4);
        delay(10);
    }
}

void wm_gmii_mediastatus(ifnet* ifp, ifmediareq* ifmr) {
    wm_softc* sc = wm_of(ifp);
    mii_media_report(&sc->sc_mii, ifmr);
}

int wm_gmii_mediachange(ifnet* ifp) {
    wm_softc* sc = wm_of(ifp);
    if (if_flags_of(ifp) & IFF_UP) (void)mii_media_change(&sc->sc_mii);
    return 0;
}

void wm_gmii_statchg(device* self) {
    auto* sc = reinterpret_cast<wm_softc*>(self);
    wm_set_collision_distance(sc, (sc->sc_mii.mii_media_active & IFM_FDX) != 0);
}

void wm_i82543_mii_send(wm_softc* sc, uint32_t data, int nbits) {
    uint32_t v = (CSR_READ(sc, WMREG_CTRL) & ~CTRL_SWDP_ALL) | MDI_DIR | MDI_CLK_DIR;
    for (uint32_t bit = 1u << (nbits - 1); bit != 0; bit >>= 1) {
        if (data & bit) v |= MDI_IO;
        else v &= ~MDI_IO;
        wm_i82543_clock(sc, v);
    }
}

uint32_t wm_i82543_mii_receive(wm_softc* sc) {
    uint32_t v = (CSR_READ(sc, WMREG_CTRL) & ~CTRL_SWDP_ALL) | MDI_CLK_DIR;
    wm_i82543_clock(sc, v);                // the turnaround
    uint32_t data = 0;
    for (int i = 0; i < 16; ++i) {
        data <<= 1;
        CSR_WRITE(sc, WMREG_CTRL, v | MDI_CLK);
        delay(10);
        if (CSR_READ(sc, WMREG_CTRL) & MDI_IO) data |= 1;
        CSR_WRITE(sc, WMREG_CTRL, v);
        delay(10);
    }
    wm_i82543_clock(sc, v);
    return data;
}

int wm_gmii_bitbang_readreg(device* self, int phy, int reg) {
    auto* sc = reinterpret_cast<wm_softc*>(self);
    wm_i82543_mii_send(sc, 0xffffffff, 32);
    wm_i82543_mii_send(sc, 0x1800 | uint32_t(phy & 0x1f) << 5 | uint32_t(reg & 0x1f), 14);
    return static_cast<int>(wm_i82543_mii_receive(sc) & 0xffff);
}

void wm_gmii_bitbang_writereg(device* self, int phy, int reg, int val) {
    auto* sc = reinterpret_cast<wm_softc*>(self);
    wm_i82543_mii_send(sc, 0xffffffff, 32);
    wm_i82543_mii_send(sc, 0x50000000 | uint32_t(phy & 0x1f) << 23 | uint32_t(reg & 0x1f) << 18 |
                               0x20000 | (uint32_t(val) & 0xffff), 32);
}

namespace {
// Polls MDIC until the chip finished the access: the last value read, or 0 when it never did.
uint32_t wm_mdic_wait(wm_softc* sc) {
    for (int i = 0; i < MDIC_POLLS; ++i) {
        delay(10);
        uint32_t mdic = CSR_READ(sc, WMREG_MDIC);
        if (mdic & MDIC_READY) return mdic;
    }
    return 0;
}
}  // namespace

int wm_gmii_mdic_readreg(device* self, int phy, int reg) {
    auto* sc = reinterpret_cast<wm_softc*>(self);
    CSR_WRITE(sc, WMREG_MDIC, uint32_t(phy & 0x1f) << MDIC_PHYADD_SHIFT |
                                  uint32_t(reg & 0x1f) << MDIC_REGADD_SHIFT | MDIC_OP_READ);
    uint32_t mdic = wm_mdic_wait(sc);
    if ((mdic & MDIC_READY) == 0) {
        printf("%s: MDIC read timed out: phy %d reg %d\n", sc->sc_dev.dev_name, phy, reg);
        return 0;
    }
    if (mdic & MDIC_E) return 0;
    // A floating bus: no PHY at this address.
    uint32_t v = mdic & MDIC_DATA_MASK;
    return v == 0xffff ? 0 : static_cast<int>(v);
}

void wm_gmii_mdic_writereg(device* self, int phy, int reg, int val) {
    auto* sc = reinterpret_cast<wm_softc*>(self);
    CSR_WRITE(sc, WMREG_MDIC, (uint32_t(val) & MDIC_DATA_MASK) | uint32_t(reg & 0x1f) << MDIC_REGADD_SHIFT |
                                  uint32_t(phy & 0x1f) << MDIC_PHYADD_SHIFT | MDIC_OP_WRITE);
    uint32_t mdic = wm_mdic_wait(sc);
    if ((mdic & MDIC_READY) == 0)
        printf("%s: MDIC write timed out: phy %d reg %d\n", sc->sc_dev.dev_name, phy, reg);
    else if (mdic & MDIC_E)
        printf("%s: MDIC write error: phy %d reg %d\n", sc->sc_dev.dev_name, phy, reg);
}
