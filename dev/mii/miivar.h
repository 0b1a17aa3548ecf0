// The MII bus: the record a network driver embeds to find and drive its PHYs, the record of
// every PHY, the PHY drivers' operation tables and match tables, and the routines the bus
// layer and the common PHY code offer.
//
// Rules:
// - Everything runs at the network level or during autoconfiguration of the NIC; no lock is
//   taken. The PHY list changes only in mii_attach and mii_detach.
// - Register values read from a PHY are not trusted: every wait on a PHY is a bounded poll
//   that ends with a message naming the PHY and an error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "dev/mii/mii.h"
#include "dev/mii/mii_deps.h"

struct mii_softc;
struct mii_data;
struct ifmediareq;

// Service commands sent to every PHY.
enum : int { MII_CMD_TICK = 1, MII_CMD_MEDIACHG = 2, MII_CMD_POLLSTAT = 3, MII_CMD_DOWN = 4 };

// PHY flags.
enum : int {
    MII_PHYF_NOISOLATE = 0x0002,           // never isolate: reset without it, no "none" entry
    MII_PHYF_NOLOOP = 0x0004,              // no loopback
    MII_PHYF_AUTOPENDING = 0x0008,         // an autonegotiation wait is outstanding
    MII_PHYF_AUTOSLEEP = 0x0010,           // wait for autonegotiation by sleeping
    MII_PHYF_FIBRE = 0x0020,               // has a 100BASE-FX port
    MII_PHYF_GTCR = 0x0040,                // has the 1000BASE-T control register
    MII_PHYF_1000X = 0x0080,               // a 1000BASE-X PHY
    MII_PHYF_PAUSE = 0x0100,               // advertise pause
    MII_PHYF_HOMEPNA = 0x0200,             // a HomePNA PHY
};
// Bus flags: list initialised; the PHY flags a NIC may pass on to every PHY.
enum : int { MIIF_INITDONE = 0x1, MIIF_INHERIT_MASK = 0x16 };

// The PHY's priority answers to autoconfiguration.
enum : int { MII_MATCH_NONE = 0, MII_MATCH_GENERIC = 1, MII_MATCH_HOMEPNA = 2, MII_MATCH_ID = 10 };

// mii_phy_autonegotiate's answer when the result comes later (also mii_phy_tick's "skip").
constexpr int MII_JUSTRETURN = -2;

// Autonegotiation tick limits.
enum : int { MII_ANEGTICKS = 5, MII_ANEGTICKS_GIGE = 10 };

struct mii_phy_ops {                       // slots in this order; one constant table per driver
    int (*pf_service)(mii_softc* sc, mii_data* mii, int cmd);   // 0 or an error number
    void (*pf_status)(mii_softc* sc);      // fills the bus's status and active words
    int (*pf_reset)(mii_softc* sc);        // 0, or ETIMEDOUT when the reset never ended
};


struct mii_softc {                         // the head of every PHY driver's record; in this order
    device mii_dev;                        // its parent is the NIC
    list_link<mii_softc> mii_list;         // on mii_data.mii_phys
    int mii_phy;                           // address 0-31
    int mii_offset;                        // responding addresses probed before it in its attach
    int mii_inst;                          // media instance 0-15
    const mii_phy_ops* mii_funcs;
    mii_data* mii_pdata;
    int mii_flags;                         // MII_PHYF_*
    int mii_capabilities;                  // BMSR at attach, masked by the NIC
    int mii_extcapabilities;               // EXTSR at attach (gigabit-capable drivers)
    int mii_ticks;                         // link-down ticks since the last restart
    int mii_anegticks;                     // restart after this many
    callout mii_nway_ch;                   // the autonegotiation wait
    uint32_t mii_media_active;             // last words reported to the NIC
    uint32_t mii_media_status;
};

using mii_phys_head = list_head<mii_softc, &mii_softc::mii_list>;

struct mii_data {                          // embedded in the NIC's record; fields in this order
    ifmedia mii_media;                     // the interface's media list; PHYs add their entries
    ifnet* mii_ifp;                        // set by the NIC
    int mii_flags;                         // MIIF_INITDONE, and PHY flags inherited by every PHY
    mii_phys_head mii_phys;                // head of the PHY list (last attached first)
    int mii_instance;                      // PHYs attached so far; never lowered
    uint32_t mii_media_status;             // IFM_AVALID | IFM_ACTIVE, from the PHYs' status
    uint32_t mii_media_active;             // the medium in use, from the PHYs' status
    int (*mii_readreg)(device* nic, int phy, int reg);   // the 16-bit value
    void (*mii_writereg)(device* nic, int phy, int reg, int value);
    void (*mii_statchg)(device* nic);      // after a PHY reported a change
};


struct mii_attach_args {                   // what a PHY driver's match and attach are handed
    mii_data* mii_bus;                     // the bus record
    int mii_phyno;
    int mii_id1;
    int mii_id2;
    int mii_capmask;
    int mii_flags;
};

struct mii_phy_desc {                      // a match-table row; a null name ends the table
    uint32_t mpd_oui;                      // as mii_oui_from_id gives it
    uint32_t mpd_model;
    const char* mpd_name;
};

// ---- The bus layer (for NIC drivers).
// Probes the PHY addresses (phyloc -1: all of them; offloc -1: every responding PHY) and
// attaches a driver to each PHY found. Autoconfiguration context.
void mii_attach(device* parent, mii_data* mii, int capmask, int phyloc, int offloc, int flags);
[[nodiscard]] int mii_media_change(mii_data* mii);
void mii_periodic_tick(mii_data* mii);
void mii_poll_status(mii_data* mii);
// Polls the PHYs and hands their link status and active medium to `req`: the whole of a NIC's
// media-status callback where the PHYs decide. Network level.
void mii_media_report(mii_data* mii, ifmediareq* req);
void mii_stop_all(mii_data* mii);
void mii_activate(mii_data* mii, int act, int phyloc, int offloc);
void mii_detach(mii_data* mii, int phyloc, int offloc);
int mii_print_unclaimed(void* aux, const char* parent_name);
int mii_phy_submatch(device* parent, cfdata* cf, void* aux);

// ---- Common PHY routines (for PHY drivers).
void mii_phy_setmedia(mii_softc* sc);
[[nodiscard]] int mii_phy_autonegotiate(mii_softc* sc, int wait);   // 0, EIO or MII_JUSTRETURN
void mii_phy_auto_timeout(void* arg);
[[nodiscard]] int mii_phy_tick(mii_softc* sc);                      // 0 or MII_JUSTRETURN
int mii_phy_reset_wait(mii_softc* sc);
void mii_phy_down(mii_softc* sc);
void mii_phy_status(mii_softc* sc);
void mii_phy_update(mii_softc* sc, int cmd);
bool mii_phy_report_link(mii_softc* sc);
void mii_phy_add_media(mii_softc* sc);
void mii_phy_delete_media(mii_softc* sc);
const mii_phy_desc* mii_phy_lookup(const mii_attach_args* ma, const mii_phy_desc* table);
int mii_phy_generic_activate(device* self, int act);
int mii_phy_generic_detach(device* self, int flags);
void ukphy_status(mii_softc* sc);

// Register access through the NIC's callbacks. Values are masked to 16 bits: a NIC's read
// may hand back anything.
inline uint32_t phy_read(mii_softc* sc, int reg) {
    return static_cast<uint32_t>(sc->mii_pdata->mii_readreg(sc->mii_dev.dev_parent, sc->mii_phy, reg)) & 0xffff;
}
inline void phy_write(mii_softc* sc, int reg, uint32_t value) {
    sc->mii_pdata->mii_writereg(sc->mii_dev.dev_parent, sc->mii_phy, reg, static_cast<int>(value & 0xffff));
}
// The selected entry's media word (IFM_NONE when nothing is selected yet).
inline uint32_t mii_selected_media(const mii_softc* sc) {
    const ifmedia_entry* e = sc->mii_pdata->mii_media.ifm_cur;
    return e != nullptr ? e->ifm_media : IFM_ETHER | IFM_NONE;
}
inline bool mii_is_selected(const mii_softc* sc) { return ifm_instance(mii_selected_media(sc)) == sc->mii_inst; }
inline void mii_phy_isolate(mii_softc* sc) { phy_write(sc, MII_BMCR, phy_read(sc, MII_BMCR) | BMCR_ISO); }

// The common attach steps after the driver filled the record: reset, capabilities
// (extended ones too when `gige`), the media line. Prints "%s: " ... "\n".
void mii_phy_attach_common(mii_softc* sc, const mii_attach_args* ma, bool gige);
// Fills instance, address, table, bus record, flags and tick limit from the arguments.
void mii_phy_fill(mii_softc* sc, const mii_attach_args* ma, const mii_phy_ops* ops);
// How a driver's service operation differs from the common shape. Null hooks and false
// flags give the common shape.
struct mii_service_variant {
    bool check_active = false;             // ENXIO once the device is deactivated
    bool tick_auto_only = false;           // ticks do nothing at all on manual media
    bool no_isolate = false;               // an unselected PHY is left connected at media changes
    void (*mediachg_extra)(mii_softc*) = nullptr;   // before the media are programmed (interface up)
    void (*mediachg)(mii_softc*) = nullptr;         // programs the media instead of mii_phy_setmedia
    int (*tick)(mii_softc*) = nullptr;              // instead of mii_phy_tick: 0 or MII_JUSTRETURN
};
// The service shape every driver shares, with its variations.
int mii_phy_service_common(mii_softc* sc, mii_data* mii, int cmd, const mii_service_variant& v);
