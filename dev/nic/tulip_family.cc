// The media set-up of the tlp families the ISV parser does not cover: a PHY on bit-banged
// MII, the Lite-On (PHY or built-in NWay), the Macronix parts and the 82C115 (PHY,
// general-purpose media, or SIA/SYM media with the 21142 engine), the ADMtek AL981 and
// AN983/AN985 and the Davicom DM9102/9102A. See tulipvar.h.
//
// Rules:
// - The init routines run inside tlp_attach (autoconfiguration); the post-reset hooks at
//   any level at or below IPL_NET.
#include "dev/nic/tulipvar.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"

namespace {

void tlp_mii_callbacks(tlp_softc* sc, int (*rd)(device*, int, int), void (*wr)(device*, int, int, int)) {
    sc->sc_mii.mii_ifp = tlp_ifp(sc);
    sc->sc_mii.mii_readreg = rd;
    sc->sc_mii.mii_writereg = wr;
    sc->sc_mii.mii_statchg = sc->sc_statchg;
    ifmedia_init(&sc->sc_mii.mii_media, 0, tlp_mediachange, tlp_mediastatus);
}

// After mii_attach: the PHY's auto medium, or the single "none" medium without a PHY.
void tlp_mii_media_done(tlp_softc* sc) {
    ifmedia* ifm = &sc->sc_mii.mii_media;
    if (sc->sc_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
        return;
    }
    sc->sc_flags |= TULIPF_HAS_MII;
    sc->sc_tick = tlp_mii_tick;
    ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
}

}  // namespace

void tlp_sio_mii_tmsw_init(tlp_softc* sc) {
    if (sc->sc_preinit == tlp_2114x_preinit) sc->sc_preinit = tlp_2114x_mii_preinit;
    tlp_mii_callbacks(sc, tlp_bitbang_mii_readreg, tlp_bitbang_mii_writereg);
    mii_attach(&sc->sc_dev, &sc->sc_mii, 0xffffffff, -1, -1, 0);
    tlp_mii_media_done(sc);
}

void tlp_pnic_tmsw_init(tlp_softc* sc) {
    static constexpr struct {
        uint32_t media;
        uint32_t csr23;
        const char* name;
    } nway_media[] = {
        {IFM_ETHER | IFM_10_T, 0x2040, "10baseT"},
        {IFM_ETHER | IFM_10_T | IFM_FDX, 0x4140, "10baseT-FDX"},
        {IFM_ETHER | IFM_100_TX, 0x10840, "100baseTX"},
        {IFM_ETHER | IFM_100_TX | IFM_FDX, 0x8940, "100baseTX-FDX"},
        {IFM_ETHER | IFM_AUTO, 0x201f040, "auto"},
    };
    tlp_mii_callbacks(sc, tlp_csr20_mii_readreg, tlp_csr20_mii_writereg);
    mii_attach(&sc->sc_dev, &sc->sc_mii, 0xffffffff, -1, -1, 0);
    if (sc->sc_mii.mii_phys.first != nullptr) {
        sc->sc_flags |= TULIPF_HAS_MII;
        sc->sc_tick = tlp_mii_tick;
    } else {
        // The chip's own NWay block.
        printf("%s: ", sc->sc_dev.dev_name);
        tlp_pnic_nway_reset(sc);
        const char* sep = "";
        for (const auto& m : nway_media) {
            ifmedia_add(&sc->sc_mii.mii_media, m.media, m.csr23, nullptr);
            printf("%s%s", sep, m.name);
            sep = ", ";
        }
        printf("\n");
        sc->sc_statchg = tlp_pnic_nway_statchg;
        sc->sc_tick = tlp_pnic_nway_tick;
    }
    ifmedia_set(&sc->sc_mii.mii_media, IFM_ETHER | IFM_AUTO);
}

void tlp_pmac_tmsw_init(tlp_softc* sc) {
    static constexpr uint8_t gpr_media[] = {TULIP_ROM_MB_MEDIA_TP, TULIP_ROM_MB_MEDIA_TP_FDX,
                                            TULIP_ROM_MB_MEDIA_100TX, TULIP_ROM_MB_MEDIA_100TX_FDX};
    static constexpr uint8_t sia_media[] = {TULIP_ROM_MB_MEDIA_TP, TULIP_ROM_MB_MEDIA_TP_FDX};
    static constexpr uint8_t sym_media[] = {TULIP_ROM_MB_MEDIA_100TX, TULIP_ROM_MB_MEDIA_100TX_FDX};
    ifmedia* ifm = &sc->sc_mii.mii_media;
    tlp_mii_callbacks(sc, tlp_bitbang_mii_readreg, tlp_bitbang_mii_writereg);

    if (sc->sc_chip == TULIP_CHIP_MX98713 || sc->sc_chip == TULIP_CHIP_MX98713A) {
        mii_attach(&sc->sc_dev, &sc->sc_mii, 0xffffffff, -1, -1, 0);
        if (sc->sc_mii.mii_phys.first != nullptr) {
            sc->sc_flags |= TULIPF_HAS_MII;
            sc->sc_tick = tlp_mii_tick;
            sc->sc_preinit = tlp_2114x_mii_preinit;
            sc->sc_mediasw = &tlp_pmac_mii_mediasw;
            ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
            return;
        }
    }
    if (sc->sc_chip == TULIP_CHIP_MX98713) {
        tlp_add_srom_media(sc, TULIP_ROM_MB_21140_GPR, tlp_21140_gpio_get, tlp_21140_gpio_set, gpr_media, 4);
        ifmedia_set(ifm, ifm_make_word(IFM_ETHER, IFM_10_T, 0, tlp_get_minst(sc)));
    } else {
        tlp_add_srom_media(sc, TULIP_ROM_MB_21142_SIA, tlp_sia_get, tlp_sia_set, sia_media, 2);
        tlp_add_srom_media(sc, TULIP_ROM_MB_21143_SYM, tlp_sia_get, tlp_sia_set, sym_media, 2);
        tlp_2114x_nway_add_auto(sc);
        ifmedia_set(ifm, ifm_make_word(IFM_ETHER, IFM_AUTO, 0, tlp_get_minst(sc)));
    }
    tlp_print_media(sc);
    tlp_pmac_check_sia(sc);
    tlp_pmac_reset(sc);
    sc->sc_reset = tlp_pmac_reset;
}

// The Macronix set-up bits of CSR9, from ROM bytes that may lie beyond a small copy.
void tlp_pmac_reset(tlp_softc* sc) {
    switch (sc->sc_chip) {
    case TULIP_CHIP_82C115:
    case TULIP_CHIP_MX98715:
    case TULIP_CHIP_MX98715A:
    case TULIP_CHIP_MX98725:
        if (tlp_srom_has(sc, PMAC_SROM_TOGGLE_B, 1))
            TULIP_WRITE(sc, TLP_CSR_MIIROM, uint32_t(sc->sc_srom[PMAC_SROM_TOGGLE_B]) << 24);
        break;
    case TULIP_CHIP_MX98715AEC_X:
        if (tlp_srom_has(sc, PMAC_SROM_TOGGLE_A, 1)) {
            uint32_t b = sc->sc_srom[PMAC_SROM_TOGGLE_A];
            TULIP_WRITE(sc, TLP_CSR_MIIROM, b << 28 | (b & 0xf0) << 20);
        }
        break;
    default: break;
    }
}

void tlp_al981_tmsw_init(tlp_softc* sc) {
    tlp_mii_callbacks(sc, tlp_al981_mii_readreg, tlp_al981_mii_writereg);
    mii_attach(&sc->sc_dev, &sc->sc_mii, 0xffffffff, -1, -1, 0);
    tlp_mii_media_done(sc);
}

void tlp_an985_tmsw_init(tlp_softc* sc) {
    tlp_mii_callbacks(sc, tlp_bitbang_mii_readreg, tlp_bitbang_mii_writereg);
    // Other addresses answer with the chip's other functions.
    mii_attach(&sc->sc_dev, &sc->sc_mii, 0xffffffff, 1, -1, 0);
    tlp_mii_media_done(sc);
}

void tlp_dm9102_tmsw_init(tlp_softc* sc) {
    tlp_mii_callbacks(sc, tlp_bitbang_mii_readreg, tlp_bitbang_mii_writereg);
    sc->sc_opmode = sc->sc_chip == TULIP_CHIP_DM9102 ? OPMODE_MBO | OPMODE_PS | OPMODE_HBD : OPMODE_MBO | OPMODE_HBD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
    mii_attach(&sc->sc_dev, &sc->sc_mii, 0xffffffff, -1, -1, 0);
    tlp_mii_media_done(sc);
}

// A general-purpose-port reset pulse for boards that need one; no switch installs it.
void tlp_gp_reset_pulse(tlp_softc* sc) {
    TULIP_WRITE(sc, TLP_CSR_GPP, 0x180);
    delay(100);
    TULIP_WRITE(sc, TLP_CSR_GPP, 0);
}
