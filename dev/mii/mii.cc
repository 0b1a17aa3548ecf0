// The MII bus layer: probing a NIC's management bus for PHYs, attaching a driver to each,
// and sending the four service commands to every PHY in list order.
//
// Rules:
// - The NIC calls every entry at the network level or during its autoconfiguration.
// - The list is walked from its head, so the PHY attached last is served first.
// - A read that answers 0, 0xffff or a status without any media ability means no PHY.
#include "dev/mii/miivar.h"

namespace {

// Media instances are four bits of the media word; a 17th PHY would alias instance 0.
constexpr int MII_MAX_INSTANCES = 16;

bool mii_selects(const mii_softc* sc, int phyloc, int offloc) {
    return (phyloc == -1 || sc->mii_phy == phyloc) && (offloc == -1 || sc->mii_offset == offloc);
}

void mii_send_all(mii_data* mii, int cmd) {
    for (mii_softc* sc = mii->mii_phys.first; sc != nullptr; sc = mii_phys_head::next(sc))
        (void)sc->mii_funcs->pf_service(sc, mii, cmd);
}

}  // namespace

// Autoconfiguration context.
void mii_attach(device* parent, mii_data* mii, int capmask, int phyloc, int offloc, int flags) {
    if (phyloc != -1 && offloc != -1) panic("mii_attach: phyloc and offloc specified");
    int lo = phyloc == -1 ? 0 : phyloc;
    int hi = phyloc == -1 ? MII_NPHY - 1 : phyloc;
    if (lo < 0 || hi >= MII_NPHY) return;
    if ((mii->mii_flags & MIIF_INITDONE) == 0) {
        mii->mii_phys.init();
        mii->mii_flags |= MIIF_INITDONE;
    }

    int offset = 0;
    for (int phy = lo; phy <= hi; ++phy) {
        // A repeated attach counts the PHYs it already has at this address.
        for (mii_softc* sc = mii->mii_phys.first; sc != nullptr; sc = mii_phys_head::next(sc))
            if (sc->mii_phy == phy) ++offset;

        uint32_t bmsr = static_cast<uint32_t>(mii->mii_readreg(parent, phy, MII_BMSR)) & 0xffff;
        if (bmsr == 0 || bmsr == 0xffff || (bmsr & BMSR_MEDIAMASK) == 0) continue;
        if (offloc != -1 && offloc != offset) {
            ++offset;
            continue;
        }
        if (mii->mii_instance >= MII_MAX_INSTANCES) {
            printf("%s: no media instance left for the PHY at %d\n", parent->dev_name, phy);
            ++offset;
            continue;
        }

        mii_attach_args ma = {
            .mii_bus = mii,
            .mii_phyno = phy,
            .mii_id1 = mii->mii_readreg(parent, phy, MII_PHYIDR1) & 0xffff,
            .mii_id2 = mii->mii_readreg(parent, phy, MII_PHYIDR2) & 0xffff,
            .mii_capmask = capmask,
            .mii_flags = (mii->mii_flags & MIIF_INHERIT_MASK) | flags,
        };
        auto* child = reinterpret_cast<mii_softc*>(config_found(parent, &ma, mii_print_unclaimed, mii_phy_submatch));
        if (child != nullptr) {
            callout_init(&child->mii_nway_ch);
            mii->mii_phys.insert_head(child);
            child->mii_offset = offset;
            ++mii->mii_instance;
        }
        ++offset;
    }
}

// Network level. Stops at the first PHY that fails; later PHYs are not told.
int mii_media_change(mii_data* mii) {
    mii->mii_media_status = 0;
    mii->mii_media_active = IFM_NONE;
    for (mii_softc* sc = mii->mii_phys.first; sc != nullptr; sc = mii_phys_head::next(sc))
        if (int error = sc->mii_funcs->pf_service(sc, mii, MII_CMD_MEDIACHG); error != 0) return error;
    return 0;
}

// Network level, from the NIC's one-second callout.
void mii_periodic_tick(mii_data* mii) { mii_send_all(mii, MII_CMD_TICK); }

// Network level, from the NIC's media-status callback.
void mii_poll_status(mii_data* mii) {
    mii->mii_media_status = 0;
    mii->mii_media_active = IFM_NONE;
    mii_send_all(mii, MII_CMD_POLLSTAT);
}

void mii_media_report(mii_data* mii, ifmediareq* req) {
    mii_poll_status(mii);
    req->ifm_status = static_cast<int32_t>(mii->mii_media_status);
    req->ifm_active = static_cast<int32_t>(mii->mii_media_active);
}

// Network level, from the NIC's stop routine.
void mii_stop_all(mii_data* mii) { mii_send_all(mii, MII_CMD_DOWN); }

void mii_activate(mii_data* mii, int act, int phyloc, int offloc) {
    if (phyloc != -1 && offloc != -1) panic("mii_activate: phyloc and offloc specified");
    if ((mii->mii_flags & MIIF_INITDONE) == 0) return;
    for (mii_softc* sc = mii->mii_phys.first; sc != nullptr; sc = mii_phys_head::next(sc)) {
        if (!mii_selects(sc, phyloc, offloc)) continue;
        if (act == DVACT_ACTIVATE) panic("mii_activate: DVACT_ACTIVATE");
        if (act == DVACT_DEACTIVATE && config_deactivate(&sc->mii_dev) != 0)
            panic("%s: config_activate(%d) failed\n", sc->mii_dev.dev_name, act);
    }
}

// Detach context of the NIC.
void mii_detach(mii_data* mii, int phyloc, int offloc) {
    if (phyloc != -1 && offloc != -1) panic("mii_detach: phyloc and offloc specified");
    if ((mii->mii_flags & MIIF_INITDONE) == 0) return;
    mii_softc* next;
    for (mii_softc* sc = mii->mii_phys.first; sc != nullptr; sc = next) {
        next = mii_phys_head::next(sc);
        if (!mii_selects(sc, phyloc, offloc)) continue;
        mii_phys_head::remove(sc);
        (void)config_detach(&sc->mii_dev, DETACH_FORCE);
    }
}

int mii_print_unclaimed(void* aux, const char* parent_name) {
    auto* ma = static_cast<const mii_attach_args*>(aux);
    uint32_t id1 = static_cast<uint32_t>(ma->mii_id1), id2 = static_cast<uint32_t>(ma->mii_id2);
    if (parent_name != nullptr)
        printf("OUI 0x%06x model 0x%04x rev %d at %s", mii_oui_from_id(id1, id2), mii_model_from_id(id2),
               static_cast<int>(mii_rev_from_id(id2)), parent_name);
    printf(" phy %d", ma->mii_phyno);
    return UNCONF;
}

int mii_phy_submatch(device* parent, cfdata* cf, void* aux) {
    auto* ma = static_cast<const mii_attach_args*>(aux);
    if (cf->cf_loc[0] != LOC_ANY && cf->cf_loc[0] != ma->mii_phyno) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}
