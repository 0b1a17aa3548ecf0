// The ThunderLAN PHY (10 Mb/s with an AUI port on some boards), the 3c90x and RTL8150L
// internal PHYs (zero identifiers, claimed by their NIC's driver name), and the generic PHY
// for anything no other driver claims.
//
// Rules:
// - Service and status run at the network level, attach in autoconfiguration.
// - The 3c90x and RTL8150L PHYs serve only instance 0; a further instance stays on the list
//   but answers 0 to every command without touching the PHY.
#include "dev/mii/phy_special.h"

#include "core/lib/libkern.h"
#include "dev/nic/tl.h"

int urlphy_debug = 0;

namespace {

mii_softc* as_phy(device* self) { return reinterpret_cast<mii_softc*>(self); }
const mii_attach_args* as_args(void* aux) { return static_cast<const mii_attach_args*>(aux); }

// An ignored instance: never selected, never isolated, never reset.
int ignored_service(mii_softc*, mii_data*, int) { return 0; }
void ignored_status(mii_softc*) {}
int ignored_reset(mii_softc*) { return 0; }
constexpr mii_phy_ops ignored_funcs = {ignored_service, ignored_status, ignored_reset};

// "%s: ", the media list or "no media present", "\n".
void print_media_line(mii_softc* sc, bool any) {
    printf("%s: ", sc->mii_dev.dev_name);
    if (any) mii_phy_add_media(sc); else printf("no media present");
    printf("\n");
}

// A zero OUI or a zero model, on the NIC whose driver has that configuration name.
int match_internal(device* parent, void* aux, const char* nic) {
    const mii_attach_args* ma = as_args(aux);
    uint32_t id1 = static_cast<uint32_t>(ma->mii_id1), id2 = static_cast<uint32_t>(ma->mii_id2);
    bool zero_id = mii_oui_from_id(id1, id2) == 0 || mii_model_from_id(id2) == 0;
    return zero_id && strcmp(mii_dev_driver_name(parent), nic) == 0 ? MII_MATCH_ID : MII_MATCH_NONE;
}

// ---- tlphy
constexpr mii_phy_desc tlphys[] = {{0x080028, 0x01, "ThunderLAN 10BASE-T media interface"}, {0, 0, nullptr}};
tlphy_softc* as_tl(mii_softc* sc) { return reinterpret_cast<tlphy_softc*>(sc); }

void tlphy_status(mii_softc* sc) {
    mii_data* mii = sc->mii_pdata;
    tlphy_softc* tl = as_tl(sc);
    mii->mii_media_status = IFM_AVALID;
    mii->mii_media_active = IFM_ETHER;
    uint32_t bmcr = phy_read(sc, MII_BMCR);
    if (bmcr & BMCR_ISO) {
        mii->mii_media_active |= IFM_NONE;
        mii->mii_media_status = 0;
        return;
    }
    if (phy_read(sc, MII_TLPHY_CTRL) & TLPHY_CTRL_AUISEL) {
        // The AUI port reports no link.
        if (tl->sc_tlphycap & TLPHY_MEDIA_10_2) mii->mii_media_active |= IFM_10_2;
        else if (tl->sc_tlphycap & TLPHY_MEDIA_10_5) mii->mii_media_active |= IFM_10_5;
        else printf("%s: AUI selected with no matching media !\n", sc->mii_dev.dev_name);
        mii->mii_media_status |= IFM_ACTIVE;
        return;
    }
    uint32_t bmsr = phy_read(sc, MII_BMSR);
    bmsr |= phy_read(sc, MII_BMSR);
    if (bmsr & BMSR_LINK) mii->mii_media_status |= IFM_ACTIVE;
    if (bmcr & BMCR_LOOP) mii->mii_media_active |= IFM_LOOP;
    if (bmcr & BMCR_FDX) mii->mii_media_active |= IFM_FDX;
    mii->mii_media_active |= IFM_10_T;
}

// Media change on the selected ThunderLAN PHY (interface up): negotiate, switch to the AUI
// port, or leave it and program a fixed medium.
void tlphy_mediachg(mii_softc* sc) {
    switch (ifm_subtype(mii_selected_media(sc))) {
    case IFM_AUTO:
        (void)tlphy_auto(as_tl(sc), 1);
        break;
    case IFM_10_2:
    case IFM_10_5:
        phy_write(sc, MII_BMCR, 0);
        phy_write(sc, MII_TLPHY_CTRL, TLPHY_CTRL_AUISEL);
        delay(100000);
        break;
    default:
        phy_write(sc, MII_TLPHY_CTRL, 0);
        delay(100000);
        mii_phy_setmedia(sc);
        break;
    }
}
constexpr mii_service_variant tlphy_variant = {.check_active = true, .tick_auto_only = true,
                                               .mediachg = tlphy_mediachg};

int tlphy_service(mii_softc* sc, mii_data* mii, int cmd) {
    tlphy_softc* tl = as_tl(sc);
    if (!mii_dev_active(&sc->mii_dev)) return ENXIO;
    // An unwaited negotiation has ended since the last call: fix its outcome first.
    if ((sc->mii_flags & MII_PHYF_AUTOPENDING) == 0 && tl->sc_need_acomp) tlphy_acomp(tl);
    return mii_phy_service_common(sc, mii, cmd, tlphy_variant);
}
constexpr mii_phy_ops tlphy_funcs = {tlphy_service, tlphy_status, mii_phy_reset_wait};

int tlphy_match(device*, cfdata*, void* aux) {
    return mii_phy_lookup(as_args(aux), tlphys) != nullptr ? MII_MATCH_ID : MII_MATCH_NONE;
}

void tlphy_attach(device* parent, device* self, void* aux) {
    mii_softc* sc = as_phy(self);
    tlphy_softc* tl = as_tl(sc);
    const mii_attach_args* ma = as_args(aux);
    const mii_phy_desc* d = mii_phy_lookup(ma, tlphys);
    printf(": %s, rev. %d\n", d != nullptr ? d->mpd_name : "unknown PHY",
           static_cast<int>(mii_rev_from_id(static_cast<uint32_t>(ma->mii_id2))));
    mii_phy_fill(sc, ma, &tlphy_funcs);
    (void)sc->mii_funcs->pf_reset(sc);
    tl->sc_tlphycap = tl_phy_media_flags(parent);
    sc->mii_capabilities = (tl->sc_tlphycap & TLPHY_MEDIA_NO_10_T) != 0
                               ? 0 : static_cast<int>(phy_read(sc, MII_BMSR) & static_cast<uint32_t>(ma->mii_capmask));

    printf("%s: ", sc->mii_dev.dev_name);
    const char* sep = "";
    uint32_t inst = static_cast<uint32_t>(sc->mii_inst) << IFM_INST_SHIFT;
    if (tl->sc_tlphycap & TLPHY_MEDIA_10_2) {
        ifmedia_add(&ma->mii_bus->mii_media, IFM_ETHER | IFM_10_2 | inst, 0, nullptr);
        printf("%s%s", sep, "10base2");
        sep = ", ";
    } else if (tl->sc_tlphycap & TLPHY_MEDIA_10_5) {
        ifmedia_add(&ma->mii_bus->mii_media, IFM_ETHER | IFM_10_5 | inst, 0, nullptr);
        printf("%s%s", sep, "10base5");
        sep = ", ";
    }
    if (sc->mii_capabilities & BMSR_MEDIA) {
        printf("%s", sep);
        mii_phy_add_media(sc);
    } else if ((tl->sc_tlphycap & (TLPHY_MEDIA_10_2 | TLPHY_MEDIA_10_5)) == 0) {
        printf("no media present");
    }
    printf("\n");
}

// ---- exphy
constexpr mii_service_variant exphy_variant = {.check_active = true, .tick_auto_only = true};

int exphy_service(mii_softc* sc, mii_data* mii, int cmd) {
    if (!mii_dev_active(&sc->mii_dev)) return ENXIO;
    // This PHY cannot be isolated; with another instance selected there is nothing it may do.
    if (!mii_is_selected(sc)) return 0;
    return mii_phy_service_common(sc, mii, cmd, exphy_variant);
}
constexpr mii_phy_ops exphy_funcs = {exphy_service, ukphy_status, exphy_reset};

int exphy_match(device* parent, cfdata*, void* aux) { return match_internal(parent, aux, "ex"); }

void exphy_attach(device*, device* self, void* aux) {
    mii_softc* sc = as_phy(self);
    const mii_attach_args* ma = as_args(aux);
    printf(": 3Com internal media interface\n");
    mii_phy_fill(sc, ma, &exphy_funcs);
    if (sc->mii_inst != 0) {
        printf("%s: ignoring this PHY, non-zero instance\n", sc->mii_dev.dev_name);
        sc->mii_funcs = &ignored_funcs;
        return;
    }
    sc->mii_flags |= MII_PHYF_NOISOLATE;
    (void)exphy_reset(sc);
    sc->mii_capabilities = static_cast<int>(phy_read(sc, MII_BMSR) & static_cast<uint32_t>(ma->mii_capmask));
    print_media_line(sc, (sc->mii_capabilities & BMSR_MEDIA) != 0);
}

// ---- urlphy
void urlphy_trace_enter(mii_softc* sc, const char* fn) {
    if (urlphy_debug) printf("%s: %s: enter\n", sc->mii_dev.dev_name, fn);
}

uint32_t urlphy_msr(mii_softc* sc) {
    uint32_t msr = phy_read(sc, MII_URLPHY_MSR);
    return msr | phy_read(sc, MII_URLPHY_MSR);
}

void urlphy_status(mii_softc* sc) {
    urlphy_trace_enter(sc, "urlphy_status");
    mii_data* mii = sc->mii_pdata;
    mii->mii_media_status = IFM_AVALID;
    mii->mii_media_active = IFM_ETHER;
    uint32_t msr = urlphy_msr(sc);
    if (msr & URLPHY_MSR_LINK) {
        if (urlphy_debug) printf("%s: %s: link %s\n", sc->mii_dev.dev_name, "urlphy_status", "up");
        mii->mii_media_status |= IFM_ACTIVE;
    } else if (urlphy_debug) {
        printf("%s: %s: link %s\n", sc->mii_dev.dev_name, "urlphy_status", "down");
    }
    if (phy_read(sc, MII_BMCR) & BMCR_AUTOEN) {
        uint32_t bmsr = phy_read(sc, MII_BMSR);
        bmsr |= phy_read(sc, MII_BMSR);
        if (bmsr & BMSR_ACOMP) {
            mii->mii_media_active |= (msr & URLPHY_MSR_SPEED_100) ? IFM_100_TX : IFM_10_T;
            if (msr & URLPHY_MSR_DUPLEX) mii->mii_media_active |= IFM_FDX;
        } else {
            mii->mii_media_active |= IFM_NONE;
        }
    } else {
        mii->mii_media_active = mii_selected_media(sc);
    }
}

// The link watchdog on the host chip's link bit: restart after the tick limit of link-down
// ticks. 0 to go on with the status update, MII_JUSTRETURN to skip it.
int urlphy_tick(mii_softc* sc) {
    if (!mii_ifp_up(sc->mii_pdata->mii_ifp)) return MII_JUSTRETURN;
    if (urlphy_msr(sc) & URLPHY_MSR_LINK) return MII_JUSTRETURN;
    if (++sc->mii_ticks != sc->mii_anegticks) return MII_JUSTRETURN;
    sc->mii_ticks = 0;
    (void)sc->mii_funcs->pf_reset(sc);
    return mii_phy_autonegotiate(sc, 0) == MII_JUSTRETURN ? MII_JUSTRETURN : 0;
}
constexpr mii_service_variant urlphy_variant = {.check_active = true, .tick_auto_only = true, .no_isolate = true,
                                                .tick = urlphy_tick};

int urlphy_service(mii_softc* sc, mii_data* mii, int cmd) {
    urlphy_trace_enter(sc, "urlphy_service");
    return mii_phy_service_common(sc, mii, cmd, urlphy_variant);
}
constexpr mii_phy_ops urlphy_funcs = {urlphy_service, urlphy_status, mii_phy_reset_wait};

int urlphy_match(device* parent, cfdata*, void* aux) { return match_internal(parent, aux, "url"); }

void urlphy_attach(device*, device* self, void* aux) {
    mii_softc* sc = as_phy(self);
    const mii_attach_args* ma = as_args(aux);
    printf(": Realtek RTL8150L internal media interface\n");
    urlphy_trace_enter(sc, "urlphy_attach");
    mii_phy_fill(sc, ma, &urlphy_funcs);
    sc->mii_anegticks = MII_ANEGTICKS_GIGE;
    sc->mii_flags = ma->mii_bus->mii_flags | MII_PHYF_NOISOLATE | MII_PHYF_NOLOOP;
    if (sc->mii_inst != 0) {
        printf("%s: ignoring this PHY, non-zero instance\n", sc->mii_dev.dev_name);
        sc->mii_funcs = &ignored_funcs;
        return;
    }
    (void)mii_phy_reset_wait(sc);
    sc->mii_capabilities = static_cast<int>(phy_read(sc, MII_BMSR) & static_cast<uint32_t>(ma->mii_capmask));
    print_media_line(sc, (sc->mii_capabilities & BMSR_MEDIA) != 0);
}

// ---- ukphy
constexpr mii_service_variant ukphy_variant = {.check_active = true, .tick_auto_only = true};
int ukphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, ukphy_variant); }
constexpr mii_phy_ops ukphy_funcs = {ukphy_service, ukphy_status, mii_phy_reset_wait};

int ukphy_match(device*, cfdata*, void*) { return MII_MATCH_GENERIC; }

void ukphy_attach(device*, device* self, void* aux) {
    mii_softc* sc = as_phy(self);
    const mii_attach_args* ma = as_args(aux);
    uint32_t id1 = static_cast<uint32_t>(ma->mii_id1), id2 = static_cast<uint32_t>(ma->mii_id2);
    printf(": Generic IEEE 802.3u media interface\n");
    printf("%s: OUI 0x%06x, model 0x%04x, rev. %d\n", sc->mii_dev.dev_name, mii_oui_from_id(id1, id2),
           mii_model_from_id(id2), static_cast<int>(mii_rev_from_id(id2)));
    mii_phy_fill(sc, ma, &ukphy_funcs);
    sc->mii_flags |= MII_PHYF_NOLOOP;
    mii_phy_attach_common(sc, ma, true);
}

}  // namespace

// Autonegotiation with the ThunderLAN PHY's own ending: a timeout turns it off, success
// fixes the negotiated duplex at 10 Mb/s.
int tlphy_auto(tlphy_softc* tl, int wait) {
    int r = mii_phy_autonegotiate(&tl->sc_mii, wait);
    if (r == MII_JUSTRETURN) tl->sc_need_acomp = 1;
    else if (r == EIO) phy_write(&tl->sc_mii, MII_BMCR, 0);
    else if (r == 0) tlphy_acomp(tl);
    return r;
}

void tlphy_acomp(tlphy_softc* tl) {
    mii_softc* sc = &tl->sc_mii;
    tl->sc_need_acomp = 0;
    bool fdx = (phy_read(sc, MII_ANER) & ANER_LPAN) &&
               ((phy_read(sc, MII_ANLPAR) & phy_read(sc, MII_ANAR)) & ANAR_10_FD);
    phy_write(sc, MII_BMCR, fdx ? uint32_t{BMCR_FDX} : 0u);
}

int exphy_reset(mii_softc* sc) {
    int error = mii_phy_reset_wait(sc);
    phy_write(sc, MII_BMCR, BMCR_AUTOEN | BMCR_S100 | BMCR_FDX);   // 0x3100
    return error;
}

constinit const cfattach tlphy_ca = {sizeof(tlphy_softc), tlphy_match, tlphy_attach, mii_phy_generic_detach,
                                     mii_phy_generic_activate};
constinit const cfattach exphy_ca = {sizeof(mii_softc), exphy_match, exphy_attach, mii_phy_generic_detach,
                                     mii_phy_generic_activate};
constinit const cfattach urlphy_ca = {sizeof(mii_softc), urlphy_match, urlphy_attach, mii_phy_generic_detach,
                                      mii_phy_generic_activate};
constinit const cfattach ukphy_ca = {sizeof(mii_softc), ukphy_match, ukphy_attach, mii_phy_generic_detach,
                                     mii_phy_generic_activate};
cfdriver tlphy_cd = {nullptr, "tlphy", DV_DULL, 0};
cfdriver exphy_cd = {nullptr, "exphy", DV_DULL, 0};
cfdriver urlphy_cd = {nullptr, "urlphy", DV_DULL, 0};
cfdriver ukphy_cd = {nullptr, "ukphy", DV_DULL, 0};
