// The routines every PHY driver shares: fixed media from a table, autonegotiation and its
// waits, the once-a-second link watchdog, reset, the media list, reports to the NIC and the
// routing socket, the autoconfiguration glue, and the generic status decode.
//
// Rules:
// - Service commands arrive at the network level; mii_phy_auto_timeout runs from the soft
//   clock and raises to the network level itself.
// - Every poll of a PHY register is bounded and ends with a message and an error; a PHY's
//   answers are never trusted to settle.
#include "dev/mii/miivar.h"

namespace {

// Carries a service command from a driver's table to the PHY registers and the result back to the
// interface. mii_phy_service_common programs the medium or runs the tick, then pf_status decodes
// the registers into the shared words of mii_data, and mii_phy_update compares them with the
// copies in mii_softc to decide whether to tell the NIC. Negotiation without a busy wait ends in
// mii_phy_auto_timeout, which re-enters the driver with MII_CMD_POLLSTAT. Attach has to run fill,
// reset, capability read and media list in that order, because each step reads what the one before
// it stored.
struct mii_media_setting {
    uint16_t bmcr, anar, gtcr;
};
// Indexed by the data word of a fixed media entry.
constexpr mii_media_setting mii_media_table[] = {
    {BMCR_ISO, ANAR_CSMA, 0},                                 // none
    {0, ANAR_CSMA | ANAR_10, 0},                              // 10BASE-T, HomePNA 1
    {BMCR_FDX, ANAR_CSMA | ANAR_10_FD, 0},                    // 10BASE-T full duplex
    {BMCR_S100, ANAR_CSMA | ANAR_T4, 0},                      // 100BASE-T4
    {BMCR_S100, ANAR_CSMA | ANAR_TX, 0},                      // 100BASE-TX, 100BASE-FX
    {BMCR_S100 | BMCR_FDX, ANAR_CSMA | ANAR_TX_FD, 0},        // their full-duplex forms
    {BMCR_S1000, ANAR_CSMA, 0},                               // 1000BASE-SX
    {BMCR_S1000 | BMCR_FDX, ANAR_CSMA, 0},                    // 1000BASE-SX full duplex
    {BMCR_S1000, ANAR_CSMA, GTCR_ADV_1000THDX},               // 1000BASE-T
    {BMCR_S1000, ANAR_CSMA, GTCR_ADV_1000TFDX},               // 1000BASE-T full duplex
};
// One past the last table row, so the auto entry's data can never index the table; the assertion
// below ties the two together when a row is added.
constexpr uint32_t MII_MEDIA_AUTO = 10;   // data of the auto entry
static_assert(sizeof mii_media_table / sizeof mii_media_table[0] == MII_MEDIA_AUTO);

// 500 polls of 1 ms bound the busy wait at about half a second, the same span as the hz >> 1 used
// for the deferred wait.
constexpr int MII_ANEG_POLLS = 500;       // 1 ms apart
constexpr int MII_RESET_POLLS = 100;      // 1 ms apart

}  // namespace

// Network level.
void mii_phy_setmedia(mii_softc* sc) {
    // Programs the selected entry. Auto goes through autonegotiation, any other entry takes its
    // register values from mii_media_table by the entry's data word.
    mii_data* mii = sc->mii_pdata;
    const ifmedia_entry* ife = mii->mii_media.ifm_cur;
    if (ife == nullptr) return;
    if (ifm_subtype(ife->ifm_media) == IFM_AUTO) {
        // A PHY that already has autonegotiation enabled is left alone, so choosing auto again
        // does not drop a working link. Otherwise this busy-waits for the result; a timeout is
        // ignored here because the status decode that follows reports the state anyway.
        if ((phy_read(sc, MII_BMCR) & BMCR_AUTOEN) == 0) (void)mii_phy_autonegotiate(sc, 1);
        return;
    }
    // The data word comes from our own media list, but a driver-added entry could carry any.
    if (ife->ifm_data >= MII_MEDIA_AUTO) return;
    // Data 5, for example, gives BMCR_S100 | BMCR_FDX with ANAR_CSMA | ANAR_TX_FD: 100 Mb/s full
    // duplex with autonegotiation off, since no fixed row sets BMCR_AUTOEN.
    mii_media_setting s = mii_media_table[ife->ifm_data];
    uint32_t bmcr = s.bmcr, anar = s.anar, gtcr = s.gtcr;
    // The master bit is looked up in the list's current word and not in the entry:
    // mii_phy_add_media puts it in ifm_mask, so a request carrying it still matches an entry that
    // was added without it.
    if (mii->mii_media.ifm_media & IFM_ETH_MASTER) {
        if (ifm_subtype(ife->ifm_media) != IFM_1000_T) panic("mii_phy_setmedia: MASTER on wrong media");
        gtcr |= GTCR_MAN_MS | GTCR_ADV_MS;
    }
    if (ife->ifm_media & IFM_LOOP) bmcr |= BMCR_LOOP;
    phy_write(sc, MII_ANAR, anar);
    phy_write(sc, MII_BMCR, bmcr);
    if (sc->mii_flags & MII_PHYF_GTCR) phy_write(sc, MII_100T2CR, gtcr);
}

// Network level (or the process asking for a media change, with MII_PHYF_AUTOSLEEP).
int mii_phy_autonegotiate(mii_softc* sc, int wait) {
    // While an earlier wait is outstanding the negotiation in progress is not restarted; the call
    // only joins the wait below.
    if ((sc->mii_flags & MII_PHYF_AUTOPENDING) == 0) {
        if (sc->mii_flags & MII_PHYF_1000X) {
            uint32_t anar = 0;
            if (sc->mii_extcapabilities & EXTSR_1000XFDX) anar |= ANAR_X_FD;
            if (sc->mii_extcapabilities & EXTSR_1000XHDX) anar |= ANAR_X_HD;
            if (sc->mii_flags & MII_PHYF_PAUSE) anar |= ANAR_X_PAUSE;
            phy_write(sc, MII_ANAR, anar);
        } else {
            // The ability bits of BMSR sit six places above their counterparts in the
            // advertisement register. With all four 10 and 100BASE-TX modes, 0x7800 >> 6 is
            // 0x01e0, and ANAR_CSMA makes it 0x01e1. Since mii_capabilities was masked at attach,
            // a mode the NIC ruled out is not advertised.
            uint32_t anar = ((static_cast<uint32_t>(sc->mii_capabilities) & BMSR_MEDIA) >> 6) | ANAR_CSMA;
            if (sc->mii_flags & MII_PHYF_PAUSE) anar |= ANAR_FC;
            phy_write(sc, MII_ANAR, anar);
            if (sc->mii_flags & MII_PHYF_GTCR) {
                uint32_t gtcr = 0;
                if (sc->mii_extcapabilities & EXTSR_1000TFDX) gtcr |= GTCR_ADV_1000TFDX;
                if (sc->mii_extcapabilities & EXTSR_1000THDX) gtcr |= GTCR_ADV_1000THDX;
                phy_write(sc, MII_100T2CR, gtcr);
            }
        }
        // Comes after the advertisement writes so that negotiation starts with the new abilities.
        // The whole register is replaced, which also clears an isolate bit left by a reset.
        phy_write(sc, MII_BMCR, BMCR_AUTOEN | BMCR_STARTNEG);
    }

    // Only the busy wait can answer 0 or EIO; with wait 0 the answer is MII_JUSTRETURN on both
    // paths below.
    if (wait) {
        for (int i = 0; i < MII_ANEG_POLLS; ++i) {
            if (phy_read(sc, MII_BMSR) & BMSR_ACOMP) return 0;
            delay(1000);
        }
        printf("%s: autonegotiation timed out\n", sc->mii_dev.dev_name);
        return EIO;
    }

    // The caller sleeps about half a second and then runs the timeout routine directly, so no
    // callout is armed on this path. It needs a context that may sleep.
    if (sc->mii_flags & MII_PHYF_AUTOSLEEP) {
        sc->mii_flags |= MII_PHYF_AUTOPENDING;
        (void)timed_sleep(&sc->mii_flags, 22, "miiaut", hz >> 1, nullptr);
        mii_phy_auto_timeout(sc);
    } else if ((sc->mii_flags & MII_PHYF_AUTOPENDING) == 0) {
        // The flag is set together with the callout and tested before it, so at most one wait is
        // armed for a PHY.
        sc->mii_flags |= MII_PHYF_AUTOPENDING;
        callout_reset(&sc->mii_nway_ch, hz >> 1, mii_phy_auto_timeout, sc);
    }
    return MII_JUSTRETURN;
}

// Soft-clock level (the callout), or after the sleeping wait.
void mii_phy_auto_timeout(void* arg) {
    // Ends the wait by polling status through the driver's own service routine, so the negotiated
    // medium reaches the NIC by the same path as a tick's result. Nothing is touched once the
    // device is inactive.
    auto* sc = static_cast<mii_softc*>(arg);
    if (!mii_dev_active(&sc->mii_dev)) return;
    spl_guard s(IPL_NET);
    // Cleared before the poll, so that from here on a new negotiation may start.
    sc->mii_flags &= ~MII_PHYF_AUTOPENDING;
    (void)sc->mii_funcs->pf_service(sc, sc->mii_pdata, MII_CMD_POLLSTAT);
}

// Network level. Counts link-down ticks of an auto-selected PHY and restarts
// autonegotiation after the PHY's limit of them.
int mii_phy_tick(mii_softc* sc) {
    // MII_JUSTRETURN makes the caller skip the status decode, and 0 lets it go on. An interface
    // that is down is skipped, while fixed media and a PHY with link are decoded on each tick.
    mii_data* mii = sc->mii_pdata;
    if (!mii_ifp_up(mii->mii_ifp)) return MII_JUSTRETURN;
    if (ifm_subtype(mii_selected_media(sc)) != IFM_AUTO) return 0;
    // The link bit latches low; a second read shows the current state.
    uint32_t first = phy_read(sc, MII_BMSR);
    uint32_t second = phy_read(sc, MII_BMSR);
    if ((first | second) & BMSR_LINK) return 0;
    // With the limit of 5, four link-down ticks return here and the fifth resets the PHY and
    // restarts negotiation; gigabit PHYs get 10 ticks.
    if (++sc->mii_ticks < sc->mii_anegticks) return MII_JUSTRETURN;
    sc->mii_ticks = 0;
    (void)sc->mii_funcs->pf_reset(sc);
    return mii_phy_autonegotiate(sc, 0) == MII_JUSTRETURN ? MII_JUSTRETURN : 0;
}

// Autoconfiguration or network level. Busy-waits up to 100 ms.
int mii_phy_reset_wait(mii_softc* sc) {
    // Isolation is requested along with the reset so that the PHY stays off the shared bus
    // meanwhile. Because a reset can put the register back to its defaults, PHYs other than
    // instance 0 are isolated again afterwards, even when the reset timed out.
    bool noiso = (sc->mii_flags & MII_PHYF_NOISOLATE) != 0;
    phy_write(sc, MII_BMCR, noiso ? BMCR_RESET : BMCR_RESET | BMCR_ISO);
    uint32_t bmcr = 0;
    int error = ETIMEDOUT;
    for (int i = 0; i < MII_RESET_POLLS; ++i) {
        bmcr = phy_read(sc, MII_BMCR);
        if ((bmcr & BMCR_RESET) == 0) {
            error = 0;
            break;
        }
        delay(1000);
    }
    if (error != 0) printf("%s: reset timed out\n", sc->mii_dev.dev_name);
    // Writing back a reset bit that never cleared would only start another reset.
    if (sc->mii_inst != 0 && !noiso) phy_write(sc, MII_BMCR, (bmcr & ~BMCR_RESET) | BMCR_ISO);
    return error;
}

// Cancels an outstanding wait so the callout does not poll a PHY whose interface has stopped.
// Clearing the flag lets the next negotiation start from the beginning.
void mii_phy_down(mii_softc* sc) {
    if (sc->mii_flags & MII_PHYF_AUTOPENDING) {
        sc->mii_flags &= ~MII_PHYF_AUTOPENDING;
        callout_stop(&sc->mii_nway_ch);
    }
}

void mii_phy_status(mii_softc* sc) { sc->mii_funcs->pf_status(sc); }

// Network level.
void mii_phy_update(mii_softc* sc, int cmd) {
    // Expects pf_status to have just filled the bus words. A media change is passed on even when
    // the words are equal, because the NIC may have to reprogram itself.
    mii_data* mii = sc->mii_pdata;
    if (mii->mii_media_active == sc->mii_media_active && mii->mii_media_status == sc->mii_media_status &&
        cmd != MII_CMD_MEDIACHG)
        return;
    bool changed = mii_phy_report_link(sc);
    // The link state and speed are already in the ifnet when the NIC's callback runs. The routing
    // message comes last, and only if one of those two differs.
    mii->mii_statchg(sc->mii_dev.dev_parent);
    sc->mii_media_active = mii->mii_media_active;
    sc->mii_media_status = mii->mii_media_status;
    if (changed) {
        spl_guard s(IPL_NET);
        rt_ifmsg(mii->mii_ifp);
    }
}

bool mii_phy_report_link(mii_softc* sc) {
    mii_data* mii = sc->mii_pdata;
    ifnet* ifp = mii->mii_ifp;
    // Status 0, which the decodes store for an isolated PHY, becomes unknown; IFM_AVALID alone
    // (0x1) becomes down and 0x3 becomes up.
    int32_t state = (mii->mii_media_status & IFM_AVALID) == 0 ? LINK_STATE_UNKNOWN
                    : (mii->mii_media_status & IFM_ACTIVE) ? LINK_STATE_UP : LINK_STATE_DOWN;
    uint64_t speed = ifmedia_baudrate(mii->mii_media_active);
    bool changed = false;
    if (mii_ifp_link_state(ifp) != state) {
        mii_ifp_link_state(ifp) = state;
        changed = true;
    }
    if (mii_ifp_baudrate(ifp) != speed) {
        mii_ifp_baudrate(ifp) = speed;
        changed = true;
    }
    return changed;
}

// Autoconfiguration context. Prints the names of the entries added, separated by ", ".
void mii_phy_add_media(mii_softc* sc) {
    // Turns the capability words into media entries whose data is the row of mii_media_table, so
    // the numbers passed to add must follow any reordering of that table. The instance goes into
    // the top bits and ties an entry to this PHY.
    mii_data* mii = sc->mii_pdata;
    const char* sep = "";
    auto add = [&](uint32_t media, uint32_t data, const char* name) {
        ifmedia_add(&mii->mii_media, media | (static_cast<uint32_t>(sc->mii_inst) << IFM_INST_SHIFT), data,
                    nullptr);
        if (name != nullptr) {
            printf("%s%s", sep, name);
            sep = ", ";
        }
    };
    uint32_t caps = static_cast<uint32_t>(sc->mii_capabilities);
    uint32_t ext = static_cast<uint32_t>(sc->mii_extcapabilities);

    if ((sc->mii_flags & MII_PHYF_NOISOLATE) == 0) add(IFM_ETHER | IFM_NONE, 0, nullptr);
    // A HomePNA PHY gets its single medium and no auto entry, whatever else BMSR claims.
    if (sc->mii_flags & MII_PHYF_HOMEPNA) {
        if (caps & BMSR_10THDX) add(IFM_ETHER | IFM_HPNA_1, 1, "HomePNA1");
        return;
    }
    if (caps & BMSR_10THDX) add(IFM_ETHER | IFM_10_T, 1, "10baseT");
    if (caps & BMSR_10TFDX) add(IFM_ETHER | IFM_10_T | IFM_FDX, 2, "10baseT-FDX");
    if (caps & BMSR_100TXHDX) add(IFM_ETHER | IFM_100_TX, 4, "100baseTX");
    if (caps & BMSR_100TXFDX) add(IFM_ETHER | IFM_100_TX | IFM_FDX, 5, "100baseTX-FDX");
    if (caps & BMSR_100T4) add(IFM_ETHER | IFM_100_T4, 3, "100baseT4");
    // Also sets the longer tick limit and the flags that mii_phy_autonegotiate reads, so the media
    // list has to be built before the first negotiation.
    if (ext & EXTSR_MEDIAMASK) {
        auto gige_x = [&] { sc->mii_anegticks = MII_ANEGTICKS_GIGE; sc->mii_flags |= MII_PHYF_1000X; };
        auto gige_t = [&] {
            sc->mii_anegticks = MII_ANEGTICKS_GIGE;
            sc->mii_flags |= MII_PHYF_GTCR;
            mii->mii_media.ifm_mask |= IFM_ETH_MASTER;
        };
        if (ext & EXTSR_1000XHDX) { add(IFM_ETHER | IFM_1000_SX, 6, "1000baseSX"); gige_x(); }
        if (ext & EXTSR_1000XFDX) { add(IFM_ETHER | IFM_1000_SX | IFM_FDX, 7, "1000baseSX-FDX"); gige_x(); }
        if (ext & EXTSR_1000THDX) { add(IFM_ETHER | IFM_1000_T, 8, "1000baseT"); gige_t(); }
        if (ext & EXTSR_1000TFDX) { add(IFM_ETHER | IFM_1000_T | IFM_FDX, 9, "1000baseT-FDX"); gige_t(); }
    }
    if (caps & BMSR_ANEG) add(IFM_ETHER | IFM_AUTO, MII_MEDIA_AUTO, "auto");
}

// Removes by instance, so the entries of other PHYs on the same bus stay.
void mii_phy_delete_media(mii_softc* sc) { ifmedia_delete_instance(&sc->mii_pdata->mii_media, sc->mii_inst); }

// OUI and model must both match; the first matching row wins, and null means that no row did. The
// revision is not compared.
const mii_phy_desc* mii_phy_lookup(const mii_attach_args* ma, const mii_phy_desc* table) {
    uint32_t id1 = static_cast<uint32_t>(ma->mii_id1), id2 = static_cast<uint32_t>(ma->mii_id2);
    for (const mii_phy_desc* d = table; d->mpd_name != nullptr; ++d)
        if (d->mpd_oui == mii_oui_from_id(id1, id2) && d->mpd_model == mii_model_from_id(id2)) return d;
    return nullptr;
}

// Activation is refused; any other action is accepted with 0 and changes nothing here.
int mii_phy_generic_activate(device*, int act) { return act == DVACT_ACTIVATE ? EOPNOTSUPP : 0; }

int mii_phy_generic_detach(device* self, int) {
    auto* sc = reinterpret_cast<mii_softc*>(self);
    // The callout holds a pointer to this record, so it must be stopped before the record goes
    // away.
    if (sc->mii_flags & MII_PHYF_AUTOPENDING) callout_stop(&sc->mii_nway_ch);
    mii_phy_delete_media(sc);
    return 0;
}

// Network level.
void ukphy_status(mii_softc* sc) {
    mii_data* mii = sc->mii_pdata;
    mii->mii_media_status = IFM_AVALID;
    mii->mii_media_active = IFM_ETHER;
    // The link bit latches low, so the first read may still show an old loss of link; or-ing in
    // the second lets the current state count.
    uint32_t bmsr = phy_read(sc, MII_BMSR);
    bmsr |= phy_read(sc, MII_BMSR);
    if (bmsr & BMSR_LINK) mii->mii_media_status |= IFM_ACTIVE;
    uint32_t bmcr = phy_read(sc, MII_BMCR);
    if (bmcr & BMCR_ISO) {
        mii->mii_media_active |= IFM_NONE;
        mii->mii_media_status = 0;
        return;
    }
    if (bmcr & BMCR_LOOP) mii->mii_media_active |= IFM_LOOP;
    if ((bmcr & BMCR_AUTOEN) == 0) {
        // Replaces the whole word, including a loopback bit set just above: with negotiation off
        // the selected entry is the medium.
        mii->mii_media_active = mii_selected_media(sc);
        return;
    }
    if ((bmsr & BMSR_ACOMP) == 0) {
        mii->mii_media_active |= IFM_NONE;
        return;
    }
    // Only modes both ends advertise count, tested in a fixed order. Ours 0x01e1 and the partner's
    // 0x0061 leave 0x0061, which has no 100 Mb/s bit, so the result is 10BASE-T full duplex.
    uint32_t anlpar = phy_read(sc, MII_ANAR) & phy_read(sc, MII_ANLPAR);
    if (anlpar & ANAR_T4) mii->mii_media_active |= IFM_100_T4;
    else if (anlpar & ANAR_TX_FD) mii->mii_media_active |= IFM_100_TX | IFM_FDX;
    else if (anlpar & ANAR_TX) mii->mii_media_active |= IFM_100_TX;
    else if (anlpar & ANAR_10_FD) mii->mii_media_active |= IFM_10_T | IFM_FDX;
    else if (anlpar & ANAR_10) mii->mii_media_active |= IFM_10_T;
    else mii->mii_media_active |= IFM_NONE;
}

// ---- Shapes every driver repeats.

void mii_phy_fill(mii_softc* sc, const mii_attach_args* ma, const mii_phy_ops* ops) {
    sc->mii_inst = ma->mii_bus->mii_instance;
    sc->mii_phy = ma->mii_phyno;
    sc->mii_funcs = ops;
    sc->mii_pdata = ma->mii_bus;
    // Assigns the whole word, so a driver's own flags must be added after this call. The
    // capability words are not set here, and a driver without gigabit never writes the extended
    // one although mii_phy_add_media reads it, so the record has to arrive zeroed.
    sc->mii_flags = ma->mii_flags;
    sc->mii_anegticks = MII_ANEGTICKS;
}

// Autoconfiguration context.
void mii_phy_attach_common(mii_softc* sc, const mii_attach_args* ma, bool gige) {
    (void)sc->mii_funcs->pf_reset(sc);
    uint32_t bmsr = phy_read(sc, MII_BMSR);
    sc->mii_capabilities = static_cast<int>(bmsr & static_cast<uint32_t>(ma->mii_capmask));
    // The test uses the masked word, so a NIC that leaves BMSR_EXTSTAT out of its mask also turns
    // gigabit off.
    if (gige && (sc->mii_capabilities & BMSR_EXTSTAT))
        sc->mii_extcapabilities = static_cast<int>(phy_read(sc, MII_EXTSR));
    printf("%s: ", sc->mii_dev.dev_name);
    if ((sc->mii_capabilities & BMSR_MEDIA) != 0 || (gige && (sc->mii_extcapabilities & EXTSR_MEDIAMASK) != 0))
        mii_phy_add_media(sc);
    else
        printf("no media present");
    printf("\n");
}

// Network level.
int mii_phy_service_common(mii_softc* sc, mii_data* mii, int cmd, const mii_service_variant& v) {
    if (v.check_active && !mii_dev_active(&sc->mii_dev)) return ENXIO;
    switch (cmd) {
    case MII_CMD_TICK:
        if (!mii_is_selected(sc)) return 0;
        // Differs from mii_phy_tick, whose 0 on fixed media still leads to a status decode; here
        // the tick ends at once.
        if (v.tick_auto_only && ifm_subtype(mii_selected_media(sc)) != IFM_AUTO) return 0;
        if ((v.tick != nullptr ? v.tick(sc) : mii_phy_tick(sc)) == MII_JUSTRETURN) return 0;
        break;
    case MII_CMD_MEDIACHG:
        if (!mii_is_selected(sc)) {
            // Two PHYs must not drive the shared bus together, so the ones that were not chosen
            // are cut off.
            if (!v.no_isolate) mii_phy_isolate(sc);
            return 0;
        }
        // With the interface down nothing is programmed, yet status is still decoded and the NIC
        // is still told.
        if (mii_ifp_up(mii->mii_ifp)) {
            if (v.mediachg_extra != nullptr) v.mediachg_extra(sc);
            if (v.mediachg != nullptr) v.mediachg(sc); else mii_phy_setmedia(sc);
        }
        break;
    case MII_CMD_POLLSTAT:
        if (!mii_is_selected(sc)) return 0;
        break;
    // Handled without a selection test, since an unselected PHY may also have a wait outstanding.
    case MII_CMD_DOWN:
        mii_phy_down(sc);
        return 0;
    default:
        break;
    }
    // The decode must come first, because mii_phy_update compares the words it leaves in mii_data.
    mii_phy_status(sc);
    mii_phy_update(sc, cmd);
    return 0;
}
