// The PHY drivers matched by identifier. Each follows the common attach and service shapes;
// they differ in the rows they claim, the vendor registers their status decode reads, and a
// few extra register writes at reset and media change.
//
// Rules:
// - Service and status run at the network level, attach in autoconfiguration.
// - A status decode reads the registers in the order the PHY expects: link first, then
//   BMCR, then (for some) the resolution registers once autonegotiation has completed.
#include "dev/mii/phy_by_id.h"

namespace {

// Gives each PHY family a match table, a status decode, an operations table and the
// autoconfiguration records that tie them together. Matching looks the identifier up in the
// family's rows, and attach_in fills the record, resets the PHY and lists its media. From then on
// a service command goes through mii_phy_service_common, which calls back into the family's status
// decode. Each decode writes the shared status and active words of mii_data: status_from_bmcr
// settles the isolated and manual cases, and resolve adds the negotiated medium. Two drivers,
// gphyter and lxtphy, spell out their own attach because they add steps in its middle.
constexpr mii_phy_desc acphys[] = {
    {0x10a9, 0x21, "AC101 10/100 media interface"},
    {0x10a9, 0x01, "ACXXX 10/100 media interface"},
    {0, 0, nullptr}};
// Shares its OUI with pnaphys; only the model, 0x37 here and 0x39 there, decides which driver
// claims the PHY.
constexpr mii_phy_desc amhphys[] = {{0x58, 0x37, "Am79C901 10BASE-T interface"}, {0, 0, nullptr}};
// Four models, one driver: all of them are decoded from the same bits of register 0x18.
constexpr mii_phy_desc bmtphys[] = {
    {0x818, 0x12, "Broadcom 3c905B internal PHY"},
    {0x818, 0x17, "Broadcom 3c905C internal PHY"},
    {0x818, 0x21, "BCM5201 10/100 media interface"},
    {0x818, 0x1e, "BCM5221 10/100 media interface"},
    {0, 0, nullptr}};
constexpr mii_phy_desc brgphys[] = {
    {0x1018, 0x04, "BCM5400 1000BASE-T media interface"},
    {0x1018, 0x05, "BCM5401 1000BASE-T media interface"},
    {0x1018, 0x07, "BCM5411 1000BASE-T media interface"},
    {0x1018, 0x0e, "BCM5421 1000BASE-T media interface"},
    {0x1018, 0x11, "BCM5701 1000BASE-T media interface"},
    {0, 0, nullptr}};
// The same OUI, 0x1000e8, also heads the rows of nsphyters and gphyters. The model numbers must
// stay distinct among the three tables, or two drivers would claim one PHY with equal priority.
constexpr mii_phy_desc nsphys[] = {{0x1000e8, 0x00, "DP83840 10/100 media interface"}, {0, 0, nullptr}};
constexpr mii_phy_desc nsphyters[] = {
    {0x1000e8, 0x01, "DP83843 10/100 media interface"},
    {0x1000e8, 0x02, "DP83815 10/100 media interface"},
    {0, 0, nullptr}};
constexpr mii_phy_desc glxtphys[] = {
    {0x207b, 0x03, "LXT1000 1000BASE-T media interface"},
    {0x207b, 0x03, "LXT1000 1000BASE-T media interface"},
    {0, 0, nullptr}};
constexpr mii_phy_desc gphyters[] = {
    {0x1000e8, 0x06, "DP83861 1000BASE-T media interface"},
    {0x1000e8, 0x05, "DP83891 1000BASE-T media interface"},
    {0, 0, nullptr}};
constexpr mii_phy_desc qsphys[] = {{0x68a, 0x00, "QS6612 10/100 media interface"}, {0, 0, nullptr}};
// Model 0x15 under OUI 0x5500 belongs here, while model 0x35 under the same OUI belongs to iophy.
constexpr mii_phy_desc inphys[] = {{0x5500, 0x15, "i82555 10/100 media interface"}, {0, 0, nullptr}};
// One part listed under two identifiers; both rows lead to the same decode.
constexpr mii_phy_desc iophys[] = {
    {0x1f00, 0x00, "i82553 10/100 media interface"},
    {0x5500, 0x35, "i82553 10/100 media interface"},
    {0, 0, nullptr}};
// Named because lxtphy_attach compares it again to choose between two operations tables.
constexpr uint32_t LXT971_MODEL = 0x0e;
constexpr mii_phy_desc lxtphys[] = {
    {0x782000, 0x00, "LXT970 10/100 media interface"},
    {0x207b, LXT971_MODEL, "LXT971 10/100 media interface"},
    {0, 0, nullptr}};
constexpr mii_phy_desc icsphys[] = {
    {0xa0be, 0x02, "ICS1890 10/100 media interface"},
    {0xa0be, 0x04, "ICS1893 10/100 media interface"},
    {0, 0, nullptr}};
constexpr mii_phy_desc sqphys[] = {
    {0xa07d, 0x03, "Seeq 80220 10/100 media interface"},
    {0xa07d, 0x08, "Seeq 80225 10/100 media interface"},
    {0, 0, nullptr}};
constexpr mii_phy_desc tqphys[] = {{0x39c, 0x14, "78Q2120 10/100 media interface"}, {0, 0, nullptr}};
// Two OUIs for the same part and model, so either form of the identifier is claimed.
constexpr mii_phy_desc dmphys[] = {
    {0x602, 0x00, "DM9101 10/100 media interface"},
    {0x606e, 0x00, "DM9101 10/100 media interface"},
    {0, 0, nullptr}};
constexpr mii_phy_desc pnaphys[] = {{0x58, 0x39, "Am79C901 HomePNA 1.0 interface"}, {0, 0, nullptr}};

// The common service shape, and the one that refuses service once deactivated.
constexpr mii_service_variant common = {};
// Refuses with ENXIO before any register is read once the device is no longer active; the common
// variant goes on to the PHY.
constexpr mii_service_variant active_only = {.check_active = true};

// Valid because mii_dev is the first member of mii_softc and the cfattach records ask for
// sizeof(mii_softc) bytes.
mii_softc* as_phy(device* self) { return reinterpret_cast<mii_softc*>(self); }
const mii_attach_args* as_args(void* aux) { return static_cast<const mii_attach_args*>(aux); }

// Autoconfiguration takes the highest answer, so a row found here with MII_MATCH_ID (10) beats the
// generic driver's 1.
int match_in(void* aux, const mii_phy_desc* table, int priority) {
    return mii_phy_lookup(as_args(aux), table) != nullptr ? priority : MII_MATCH_NONE;
}

// The common attach: the line's end, the record, reset, capabilities and the media line.
void attach_in(device* self, void* aux, const mii_phy_desc* table, const mii_phy_ops* ops, bool gige,
               int extra_flags = 0) {
    mii_softc* sc = as_phy(self);
    const mii_attach_args* ma = as_args(aux);
    const mii_phy_desc* d = mii_phy_lookup(ma, table);
    // Finishes the line that autoconfiguration began with the device's name, hence the leading
    // colon.
    printf(": %s, rev. %d\n", d != nullptr ? d->mpd_name : "unknown PHY",
           static_cast<int>(mii_rev_from_id(static_cast<uint32_t>(ma->mii_id2))));
    mii_phy_fill(sc, ma, ops);
    // Must stand between the two calls: mii_phy_fill overwrites the flags, and
    // mii_phy_attach_common already acts on them when it resets the PHY and builds the media list.
    sc->mii_flags |= extra_flags;
    mii_phy_attach_common(sc, ma, gige);
}

// Status, the part every decode shares after its link test: valid and Ethernet, then BMCR
// isolate (none, status 0), loopback, and manual media (the selected word). True when the
// decode is complete.
bool status_from_bmcr(mii_softc* sc, bool link) {
    mii_data* mii = sc->mii_pdata;
    // Each decode starts the two words afresh here, so nothing of the previous poll survives.
    mii->mii_media_status = IFM_AVALID | (link ? IFM_ACTIVE : 0);
    mii->mii_media_active = IFM_ETHER;
    uint32_t bmcr = phy_read(sc, MII_BMCR);
    // An isolated PHY says nothing about the link, so even the valid bit is dropped and the
    // interface's link state becomes unknown.
    if (bmcr & BMCR_ISO) {
        mii->mii_media_active |= IFM_NONE;
        mii->mii_media_status = 0;
        return true;
    }
    if (bmcr & BMCR_LOOP) mii->mii_media_active |= IFM_LOOP;
    if ((bmcr & BMCR_AUTOEN) == 0) {
        // Overwrites the word, loopback bit included, since without negotiation the medium is
        // whatever was selected.
        mii->mii_media_active = mii_selected_media(sc);
        return true;
    }
    // The active word now holds Ethernet and perhaps loopback but no subtype, so the caller must
    // add one.
    return false;
}
// Ors the medium in, so a decode may call it only once per poll. Two calls would blend subtypes:
// 10BASE-T (3) and 100BASE-TX (6) would give 7, which is 100BASE-FX.
void resolve(mii_softc* sc, uint32_t media) { sc->mii_pdata->mii_media_active |= media; }
uint32_t bmsr_twice(mii_softc* sc) {
    // The first read releases the latched link bit and the second shows the present state. Or-ing
    // them also keeps a completion bit seen in either read.
    uint32_t b = phy_read(sc, MII_BMSR);
    return b | phy_read(sc, MII_BMSR);
}
// The decode of the drivers that take link and completion from BMSR and read their vendor
// register only once autonegotiation has completed: true when the medium is still to be
// resolved (BMSR's two reads or-ed in *bmsr).
bool needs_resolution(mii_softc* sc, uint32_t* bmsr) {
    *bmsr = bmsr_twice(sc);
    // The caller's *bmsr is filled even when the answer is false; iophy looks at its ability bits
    // later.
    if (status_from_bmcr(sc, *bmsr & BMSR_LINK)) return false;
    // The medium is none while negotiation runs, but the link bit set just before stays as it was
    // read.
    if ((*bmsr & BMSR_ACOMP) == 0) {
        resolve(sc, IFM_NONE);
        return false;
    }
    return true;
}
// Callers pass masked register bits, and the conversion to bool makes any nonzero value true, so
// the position of the bit does not matter.
uint32_t speed_duplex(bool fast, bool fdx) { return (fast ? IFM_100_TX : IFM_10_T) | (fdx ? IFM_FDX : 0); }
// Costs a register read and has meaning only for 1000BASE-T, so it is called just in the gigabit
// cases.
uint32_t master_if(mii_softc* sc) { return (phy_read(sc, MII_100T2SR) & GTSR_MS_RES) ? IFM_ETH_MASTER : 0; }

// ---- acphy
void acphy_status(mii_softc* sc) {
    uint32_t bmsr = bmsr_twice(sc);
    // Read before the completion test, but used only once BMSR reports completion.
    uint32_t dr = phy_read(sc, 0x12);
    if (status_from_bmcr(sc, bmsr & BMSR_LINK)) return;
    // For dr 0x0c00 both bits are set and the result is 100BASE-TX full duplex; 0x0800 alone gives
    // 10BASE-T full duplex.
    resolve(sc, (bmsr & BMSR_ACOMP) ? speed_duplex(dr & 0x0400, dr & 0x0800) : IFM_NONE);
}
int acphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, common); }
constexpr mii_phy_ops acphy_funcs = {acphy_service, acphy_status, mii_phy_reset_wait};
int acphy_match(device*, cfdata*, void* aux) { return match_in(aux, acphys, MII_MATCH_ID); }
void acphy_attach(device*, device* self, void* aux) { attach_in(self, aux, acphys, &acphy_funcs, false); }

// ---- amhphy
void amhphy_status(mii_softc* sc) {
    // This one register supplies link, speed and duplex; BMSR is needed only for completion. A
    // value of 0x000c means link up, 10BASE-T, full duplex.
    uint32_t ssr = phy_read(sc, 0x18);
    if (status_from_bmcr(sc, ssr & 0x0008)) return;
    bool done = phy_read(sc, MII_BMSR) & BMSR_ACOMP;
    resolve(sc, done ? speed_duplex(ssr & 0x0001, ssr & 0x0004) : IFM_NONE);
}
int amhphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, common); }
constexpr mii_phy_ops amhphy_funcs = {amhphy_service, amhphy_status, mii_phy_reset_wait};
int amhphy_match(device*, cfdata*, void* aux) { return match_in(aux, amhphys, MII_MATCH_ID); }
void amhphy_attach(device*, device* self, void* aux) { attach_in(self, aux, amhphys, &amhphy_funcs, false); }

// ---- bmtphy
void bmtphy_status(mii_softc* sc) {
    uint32_t bmsr = bmsr_twice(sc);
    uint32_t aux = phy_read(sc, 0x18);
    if (status_from_bmcr(sc, bmsr & BMSR_LINK)) return;
    // Speed is bit 1 and duplex bit 0 here, so 0x0003 is 100BASE-TX full duplex and 0x0002 the
    // half-duplex form.
    resolve(sc, (bmsr & BMSR_ACOMP) ? speed_duplex(aux & 0x0002, aux & 0x0001) : IFM_NONE);
}
int bmtphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, common); }
constexpr mii_phy_ops bmtphy_funcs = {bmtphy_service, bmtphy_status, mii_phy_reset_wait};
int bmtphy_match(device*, cfdata*, void* aux) { return match_in(aux, bmtphys, MII_MATCH_ID); }
void bmtphy_attach(device*, device* self, void* aux) { attach_in(self, aux, bmtphys, &bmtphy_funcs, false); }

// ---- brgphy: link, completion and the resolved medium from the auxiliary status register.
void brgphy_status(mii_softc* sc) {
    // A single read serves the whole decode, so link, completion and medium all belong to the same
    // moment.
    uint32_t aux = phy_read(sc, 0x19);
    if (status_from_bmcr(sc, aux & 0x0004)) return;
    if ((aux & 0x8000) == 0) {
        resolve(sc, IFM_NONE);
        return;
    }
    // With 0x8704 the link bit 0x0004 and the completion bit 0x8000 are set, and bits 8 to 10 hold
    // 7: 1000BASE-T full duplex, with the master bit added if the PHY won that role.
    switch ((aux >> 8) & 7) {
    case 1: resolve(sc, IFM_10_T); break;
    case 2: resolve(sc, IFM_10_T | IFM_FDX); break;
    case 3: resolve(sc, IFM_100_TX); break;
    case 4: resolve(sc, IFM_100_T4); break;
    case 5: resolve(sc, IFM_100_TX | IFM_FDX); break;
    case 6: resolve(sc, IFM_1000_T | master_if(sc)); break;
    case 7: resolve(sc, IFM_1000_T | IFM_FDX | master_if(sc)); break;
    // Only code 0 gets here. The link bit set earlier is withdrawn too, because a link with no
    // known medium is reported as unknown.
    default:
        resolve(sc, IFM_NONE);
        sc->mii_pdata->mii_media_status = 0;
        break;
    }
}
int brgphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, common); }
constexpr mii_phy_ops brgphy_funcs = {brgphy_service, brgphy_status, mii_phy_reset_wait};
int brgphy_match(device*, cfdata*, void* aux) { return match_in(aux, brgphys, MII_MATCH_ID); }
// The true argument makes the common attach read the extended status register, without which no
// gigabit entry would be listed.
void brgphy_attach(device*, device* self, void* aux) { attach_in(self, aux, brgphys, &brgphy_funcs, true); }

// ---- nsphy (DP83840)
void nsphy_status(mii_softc* sc) {
    uint32_t bmsr;
    if (!needs_resolution(sc, &bmsr)) return;
    // The partner's ability word means something only if the partner negotiates, so this is asked
    // before the two advertisements are compared.
    if (phy_read(sc, MII_ANER) & ANER_LPAN) {
        // Modes offered by both ends, tried in a fixed order; the first one present is taken. This
        // local name hides the service variant called common.
        uint32_t common = phy_read(sc, MII_ANAR) & phy_read(sc, MII_ANLPAR);
        if (common & ANAR_T4) resolve(sc, IFM_100_T4);
        else if (common & ANAR_TX_FD) resolve(sc, IFM_100_TX | IFM_FDX);
        else if (common & ANAR_TX) resolve(sc, IFM_100_TX);
        else if (common & ANAR_10_FD) resolve(sc, IFM_10_T | IFM_FDX);
        else if (common & ANAR_10) resolve(sc, IFM_10_T);
        else resolve(sc, IFM_NONE);
    } else {
        // The partner does not negotiate: the speed parallel detection found.
        resolve(sc, (phy_read(sc, MII_NSPHY_PAR) & 0x0040) ? IFM_10_T : IFM_100_TX);
    }
}
// Sets its bits by read and write-back, so the register's other bits keep their values. It runs
// before the media are programmed, at each media change with the interface up.
void nsphy_mediachg(mii_softc* sc) { phy_write(sc, MII_NSPHY_PCR, phy_read(sc, MII_NSPHY_PCR) | 0x0562); }
// The extra hook does not replace mii_phy_setmedia, which still runs after it.
constexpr mii_service_variant nsphy_variant = {.check_active = true, .mediachg_extra = nsphy_mediachg};
int nsphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, nsphy_variant); }
constexpr mii_phy_ops nsphy_funcs = {nsphy_service, nsphy_status, mii_phy_reset_wait};
int nsphy_match(device*, cfdata*, void* aux) { return match_in(aux, nsphys, MII_MATCH_ID); }
void nsphy_attach(device*, device* self, void* aux) { attach_in(self, aux, nsphys, &nsphy_funcs, false); }

// ---- nsphyter (DP83843, DP83815)
void nsphyter_status(mii_softc* sc) {
    // Link comes from this register's bit 0 and not from BMSR, so no latched value has to be
    // cleared first.
    uint32_t physts = phy_read(sc, 0x10);
    if (status_from_bmcr(sc, physts & 0x0001)) return;
    bool done = bmsr_twice(sc) & BMSR_ACOMP;
    // The speed bit is inverted: set means 10 Mb/s. So 0x0005 is a 100BASE-TX full-duplex link and
    // 0x0003 a 10BASE-T half-duplex one.
    resolve(sc, done ? speed_duplex(!(physts & 0x0002), physts & 0x0004) : IFM_NONE);
}
int nsphyter_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, common); }
constexpr mii_phy_ops nsphyter_funcs = {nsphyter_service, nsphyter_status, mii_phy_reset_wait};
int nsphyter_match(device*, cfdata*, void* aux) { return match_in(aux, nsphyters, MII_MATCH_ID); }
void nsphyter_attach(device*, device* self, void* aux) { attach_in(self, aux, nsphyters, &nsphyter_funcs, false); }

// ---- glxtphy (LXT1000)
void glxtphy_status(mii_softc* sc) {
    uint32_t pss = phy_read(sc, 0x11);
    if (status_from_bmcr(sc, pss & 0x0400)) return;
    // Completion is a bit of the same register, so this decode does not read BMSR at all.
    if ((pss & 0x0080) == 0) {
        resolve(sc, IFM_NONE);
        return;
    }
    // Duplex is worked out once and or-ed into whichever speed is found.
    uint32_t fdx = (pss & 0x0200) ? IFM_FDX : 0;
    // Bits 14 and 15 hold the speed: 0x8680 has link, full duplex and completion set, and 0x8680
    // >> 14 is 2, so the medium is 100BASE-TX full duplex.
    switch ((pss >> 14) & 3) {
    case 0: case 1: resolve(sc, IFM_10_T | fdx); break;
    case 2: resolve(sc, IFM_100_TX | fdx); break;
    default: resolve(sc, IFM_1000_T | fdx | master_if(sc)); break;
    }
}
int glxtphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, common); }
constexpr mii_phy_ops glxtphy_funcs = {glxtphy_service, glxtphy_status, mii_phy_reset_wait};
int glxtphy_match(device*, cfdata*, void* aux) { return match_in(aux, glxtphys, MII_MATCH_ID); }
void glxtphy_attach(device*, device* self, void* aux) { attach_in(self, aux, glxtphys, &glxtphy_funcs, true); }

// ---- gphyter (DP83861, DP83891)
void gphyter_status(mii_softc* sc) {
    uint32_t physts = phy_read(sc, 0x11);
    if (status_from_bmcr(sc, physts & 0x0004)) return;
    // Link was taken from the vendor register, but completion still comes from BMSR.
    if ((bmsr_twice(sc) & BMSR_ACOMP) == 0) {
        resolve(sc, IFM_NONE);
        return;
    }
    uint32_t fdx = (physts & 0x0002) ? IFM_FDX : 0;
    // Example: 0x0016 has link (0x0004) and full duplex (0x0002) set, and 0x0016 >> 3 is 2, so the
    // medium is 1000BASE-T full duplex.
    switch ((physts >> 3) & 3) {
    case 0: resolve(sc, IFM_10_T | fdx); break;
    case 1: resolve(sc, IFM_100_TX | fdx); break;
    case 2: resolve(sc, IFM_1000_T | fdx | master_if(sc)); break;
    // Code 3 names no speed, so both the medium and the link status are withdrawn.
    default:
        resolve(sc, IFM_NONE);
        sc->mii_pdata->mii_media_status = 0;
        break;
    }
}
int gphyter_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, common); }
constexpr mii_phy_ops gphyter_funcs = {gphyter_service, gphyter_status, mii_phy_reset_wait};
int gphyter_match(device*, cfdata*, void* aux) { return match_in(aux, gphyters, MII_MATCH_ID); }
void gphyter_attach(device*, device* self, void* aux) {
    // Follows the steps of the common attach, written out because the capability word has to be
    // corrected after BMSR is read and before the media list is built from it.
    mii_softc* sc = as_phy(self);
    const mii_attach_args* ma = as_args(aux);
    const mii_phy_desc* d = mii_phy_lookup(ma, gphyters);
    printf(": %s, rev. %d\n", d != nullptr ? d->mpd_name : "unknown PHY",
           static_cast<int>(mii_rev_from_id(static_cast<uint32_t>(ma->mii_id2))));
    mii_phy_fill(sc, ma, &gphyter_funcs);
    (void)sc->mii_funcs->pf_reset(sc);
    // Read only after the reset. The NIC's mask is applied here and again to the bits added below.
    sc->mii_capabilities = static_cast<int>(phy_read(sc, MII_BMSR) & static_cast<uint32_t>(ma->mii_capmask));
    if (sc->mii_capabilities & BMSR_EXTSTAT) sc->mii_extcapabilities = static_cast<int>(phy_read(sc, MII_EXTSR));
    // The 10 Mb/s abilities this PHY leaves out of BMSR show in its advertisement.
    uint32_t anar = phy_read(sc, MII_ANAR);
    // Both conditions are needed: the PHY must advertise the mode and the NIC's mask must allow
    // it. Otherwise the list would offer a medium the NIC had ruled out.
    if (anar & ANAR_10) sc->mii_capabilities |= ma->mii_capmask & BMSR_10THDX;
    if (anar & ANAR_10_FD) sc->mii_capabilities |= ma->mii_capmask & BMSR_10TFDX;
    printf("%s: ", sc->mii_dev.dev_name);
    if ((sc->mii_capabilities & BMSR_MEDIA) != 0 || (sc->mii_extcapabilities & EXTSR_MEDIAMASK) != 0)
        mii_phy_add_media(sc);
    else
        printf("no media present");
    printf("\n");
    // Read only for the message; nothing of it is kept in the record.
    uint32_t strap = phy_read(sc, 0x10);
    printf("%s: strapped to %s mode", sc->mii_dev.dev_name, (strap & 0x0080) ? "master" : "slave");
    if (strap & 0x0400) printf(", pre-C5 BCM5400 compat enabled");
    printf("\n");
}

// ---- qsphy (QS6612)
int qsphy_reset(mii_softc* sc) {
    // The extra write follows the reset, which could undo it, and is made even when the reset
    // timed out; the caller still gets the reset's error. As pf_reset it also runs when the link
    // watchdog restarts the PHY.
    int error = mii_phy_reset_wait(sc);
    phy_write(sc, MII_QSPHY_IMASK, 0);
    return error;
}
void qsphy_status(mii_softc* sc) {
    uint32_t bmsr;
    if (!needs_resolution(sc, &bmsr)) return;
    uint32_t pmcsr = phy_read(sc, 0x1f);
    // The two reads are or-ed, so a bit seen in either of them counts.
    pmcsr |= phy_read(sc, 0x1f);
    // Bits 2 to 4 hold the medium: 0x0018 >> 2 is 6, which is 100BASE-TX full duplex.
    switch ((pmcsr >> 2) & 7) {
    case 1: resolve(sc, IFM_10_T); break;
    case 2: resolve(sc, IFM_100_TX); break;
    case 4: resolve(sc, IFM_100_T4); break;
    case 5: resolve(sc, IFM_10_T | IFM_FDX); break;
    case 6: resolve(sc, IFM_100_TX | IFM_FDX); break;
    // Codes 0, 3 and 7 give no medium, but the link status stays, unlike in brgphy.
    default: resolve(sc, IFM_NONE); break;
    }
}
int qsphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, active_only); }
constexpr mii_phy_ops qsphy_funcs = {qsphy_service, qsphy_status, qsphy_reset};
int qsphy_match(device*, cfdata*, void* aux) { return match_in(aux, qsphys, MII_MATCH_ID); }
void qsphy_attach(device*, device* self, void* aux) { attach_in(self, aux, qsphys, &qsphy_funcs, false); }

// ---- inphy (i82555)
void inphy_status(mii_softc* sc) {
    uint32_t bmsr;
    if (!needs_resolution(sc, &bmsr)) return;
    uint32_t scr = phy_read(sc, 0x10);
    // The 100BASE-T4 bit is tested first and wins over the speed bit. A value of 0x0003 gives
    // 100BASE-TX with the full-duplex option, 0x0000 gives 10BASE-T.
    uint32_t media = (scr & 0x0004) ? IFM_100_T4 : (scr & 0x0002) ? IFM_100_TX : IFM_10_T;
    resolve(sc, media | ((scr & 0x0001) ? IFM_FDX : 0));
}
int inphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, active_only); }
constexpr mii_phy_ops inphy_funcs = {inphy_service, inphy_status, mii_phy_reset_wait};
int inphy_match(device*, cfdata*, void* aux) { return match_in(aux, inphys, MII_MATCH_ID); }
void inphy_attach(device*, device* self, void* aux) { attach_in(self, aux, inphys, &inphy_funcs, false); }

// ---- iophy (i82553)
void iophy_status(mii_softc* sc) {
    uint32_t bmsr;
    if (!needs_resolution(sc, &bmsr)) return;
    uint32_t ext = phy_read(sc, 0x10);
    // The vendor register tells only 100 from 10 Mb/s, so the ability bit in BMSR decides whether
    // 100 means T4. A PHY with that ability reports T4 for any 100 Mb/s link, with no duplex
    // option.
    if ((ext & 0x0002) && (bmsr & BMSR_100T4)) resolve(sc, IFM_100_T4);
    else resolve(sc, speed_duplex(ext & 0x0002, ext & 0x0001));
}
int iophy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, active_only); }
constexpr mii_phy_ops iophy_funcs = {iophy_service, iophy_status, mii_phy_reset_wait};
int iophy_match(device*, cfdata*, void* aux) { return match_in(aux, iophys, MII_MATCH_ID); }
void iophy_attach(device*, device* self, void* aux) { attach_in(self, aux, iophys, &iophy_funcs, false); }

// ---- lxtphy (LXT970, LXT971)
int lxtphy_reset(mii_softc* sc) {
    // Clears one bit after each reset and keeps the others. It has to come second, since the reset
    // may bring the bit back.
    int error = mii_phy_reset_wait(sc);
    phy_write(sc, MII_LXTPHY_MIRROR, phy_read(sc, MII_LXTPHY_MIRROR) & ~0x0002u);
    return error;
}
void lxtphy_status(mii_softc* sc) {
    // Gives link, speed and duplex in one read: 0x3800 means link up at 100BASE-TX full duplex.
    uint32_t csr = phy_read(sc, 0x14);
    if (status_from_bmcr(sc, csr & 0x2000)) return;
    bool done = bmsr_twice(sc) & BMSR_ACOMP;
    resolve(sc, done ? speed_duplex(csr & 0x0800, csr & 0x1000) : IFM_NONE);
}
// The two setters change the same bit, 0x0004, and leave the rest of the register alone.
void lxtphy_set_tp(mii_softc* sc) { phy_write(sc, MII_LXTPHY_CONFIG, phy_read(sc, MII_LXTPHY_CONFIG) & ~0x0004u); }
void lxtphy_set_fx(mii_softc* sc) { phy_write(sc, MII_LXTPHY_CONFIG, phy_read(sc, MII_LXTPHY_CONFIG) | 0x0004); }
void lxtphy_mediachg(mii_softc* sc) {
    // Chooses the port before mii_phy_setmedia writes the speed. Any selection other than
    // 100BASE-FX, auto included, goes to the twisted-pair setting, which also undoes an earlier
    // fibre choice.
    if (ifm_subtype(mii_selected_media(sc)) == IFM_100_FX) lxtphy_set_fx(sc); else lxtphy_set_tp(sc);
}
constexpr mii_service_variant lxtphy_variant = {.check_active = true, .mediachg_extra = lxtphy_mediachg};
int lxtphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, lxtphy_variant); }
// The two tables differ only in the status decode: this one reads the vendor register 0x14, while
// the next uses the generic decode from BMSR and the advertisements.
constexpr mii_phy_ops lxtphy970_funcs = {lxtphy_service, lxtphy_status, lxtphy_reset};
constexpr mii_phy_ops lxtphy971_funcs = {lxtphy_service, ukphy_status, lxtphy_reset};
int lxtphy_match(device*, cfdata*, void* aux) { return match_in(aux, lxtphys, MII_MATCH_ID); }
void lxtphy_attach(device*, device* self, void* aux) {
    // Written out instead of using attach_in because the operations table depends on the model and
    // the fibre entries go in ahead of the common ones.
    mii_softc* sc = as_phy(self);
    const mii_attach_args* ma = as_args(aux);
    const mii_phy_desc* d = mii_phy_lookup(ma, lxtphys);
    printf(": %s, rev. %d\n", d != nullptr ? d->mpd_name : "unknown PHY",
           static_cast<int>(mii_rev_from_id(static_cast<uint32_t>(ma->mii_id2))));
    // An identifier without a row falls to the other table, the one that reads register 0x14.
    bool lxt971 = d != nullptr && d->mpd_model == LXT971_MODEL;
    mii_phy_fill(sc, ma, lxt971 ? &lxtphy971_funcs : &lxtphy970_funcs);
    (void)sc->mii_funcs->pf_reset(sc);
    sc->mii_capabilities = static_cast<int>(phy_read(sc, MII_BMSR) & static_cast<uint32_t>(ma->mii_capmask));
    printf("%s: ", sc->mii_dev.dev_name);
    // The flag is not derived from the PHY; it arrives in the attach arguments through
    // mii_phy_fill.
    if (sc->mii_flags & MII_PHYF_FIBRE) {
        uint32_t inst = static_cast<uint32_t>(sc->mii_inst) << IFM_INST_SHIFT;
        // Data 4 and 5 are the 100BASE-TX rows of mii_media_table: BMCR has no setting of its own
        // for fibre, so lxtphy_mediachg makes the difference. The names end in a comma because
        // mii_phy_add_media continues the line.
        ifmedia_add(&sc->mii_pdata->mii_media, IFM_ETHER | IFM_100_FX | inst, 4, nullptr);
        printf("100baseFX, ");
        ifmedia_add(&sc->mii_pdata->mii_media, IFM_ETHER | IFM_100_FX | IFM_FDX | inst, 5, nullptr);
        printf("100baseFX-FDX, ");
    }
    if (sc->mii_capabilities & BMSR_MEDIA) mii_phy_add_media(sc); else printf("no media present");
    printf("\n");
}

// ---- icsphy (ICS1890, ICS1893)
int icsphy_reset(mii_softc* sc) {
    int error = mii_phy_reset_wait(sc);
    // Replaces the whole register, not single bits, and has to be repeated after each reset, which
    // is why it lives in the reset operation.
    phy_write(sc, MII_ICSPHY_ECR2, 0x0006);
    return error;
}
void icsphy_status(mii_softc* sc) {
    (void)phy_read(sc, 0x11);              // the first read returns latched bits
    // The value that counts. Link, completion, speed and duplex all come from it, so BMSR is not
    // consulted.
    uint32_t qpr = phy_read(sc, 0x11);
    if (status_from_bmcr(sc, qpr & 0x0001)) return;
    // With 0xc011 the link and completion bits are set along with 0x8000 and 0x4000, which gives
    // 100BASE-TX full duplex.
    resolve(sc, (qpr & 0x0010) ? speed_duplex(qpr & 0x8000, qpr & 0x4000) : IFM_NONE);
}
int icsphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, active_only); }
constexpr mii_phy_ops icsphy_funcs = {icsphy_service, icsphy_status, icsphy_reset};
int icsphy_match(device*, cfdata*, void* aux) { return match_in(aux, icsphys, MII_MATCH_ID); }
void icsphy_attach(device*, device* self, void* aux) { attach_in(self, aux, icsphys, &icsphy_funcs, false); }

// ---- sqphy (Seeq 80220, 80225)
void sqphy_status(mii_softc* sc) {
    uint32_t bmsr;
    if (!needs_resolution(sc, &bmsr)) return;
    // Read only after completion, when its speed and duplex bits describe the negotiated result:
    // 0x00c0 is 100BASE-TX full duplex, 0x0040 10BASE-T full duplex.
    uint32_t st = phy_read(sc, 0x12);
    resolve(sc, speed_duplex(st & 0x0080, st & 0x0040));
}
int sqphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, active_only); }
constexpr mii_phy_ops sqphy_funcs = {sqphy_service, sqphy_status, mii_phy_reset_wait};
int sqphy_match(device*, cfdata*, void* aux) { return match_in(aux, sqphys, MII_MATCH_ID); }
void sqphy_attach(device*, device* self, void* aux) { attach_in(self, aux, sqphys, &sqphy_funcs, false); }

// ---- tqphy (78Q2120); revisions up to 3 are left to the generic driver.
void tqphy_status(mii_softc* sc) {
    uint32_t bmsr;
    if (!needs_resolution(sc, &bmsr)) return;
    uint32_t dr = phy_read(sc, 0x12);
    // Uses the same register and bits as acphy, but reads them only after completion.
    resolve(sc, speed_duplex(dr & 0x0400, dr & 0x0800));
}
int tqphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, active_only); }
constexpr mii_phy_ops tqphy_funcs = {tqphy_service, tqphy_status, mii_phy_reset_wait};
int tqphy_match(device*, cfdata*, void* aux) {
    if (mii_phy_lookup(as_args(aux), tqphys) == nullptr) return MII_MATCH_NONE;
    // The identifier matches, but revision 3 still answers MII_MATCH_NONE; revision 4 is the first
    // one claimed.
    return mii_rev_from_id(static_cast<uint32_t>(as_args(aux)->mii_id2)) <= 3 ? MII_MATCH_NONE : MII_MATCH_ID;
}
// The extra flag is or-ed onto whatever the NIC passed in.
void tqphy_attach(device*, device* self, void* aux) { attach_in(self, aux, tqphys, &tqphy_funcs, false, MII_PHYF_NOLOOP); }

// ---- dmphy (DM9101)
void dmphy_status(mii_softc* sc) {
    uint32_t bmsr;
    if (!needs_resolution(sc, &bmsr)) return;
    uint32_t dscsr = phy_read(sc, 0x11);
    // One bit for each medium, tested from the top, so the first bit set decides; with none of the
    // four set the medium is none.
    if (dscsr & 0x8000) resolve(sc, IFM_100_TX | IFM_FDX);
    else if (dscsr & 0x4000) resolve(sc, IFM_100_TX);
    else if (dscsr & 0x2000) resolve(sc, IFM_10_T | IFM_FDX);
    else if (dscsr & 0x1000) resolve(sc, IFM_10_T);
    else resolve(sc, IFM_NONE);
}
int dmphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, active_only); }
constexpr mii_phy_ops dmphy_funcs = {dmphy_service, dmphy_status, mii_phy_reset_wait};
int dmphy_match(device*, cfdata*, void* aux) { return match_in(aux, dmphys, MII_MATCH_ID); }
void dmphy_attach(device*, device* self, void* aux) { attach_in(self, aux, dmphys, &dmphy_funcs, false); }

// ---- pnaphy (Am79C901 HomePNA): no link resolution; the selected word is the medium.
void pnaphy_status(mii_softc* sc) {
    mii_data* mii = sc->mii_pdata;
    // Does not use status_from_bmcr, because neither the autonegotiation bit nor loopback affects
    // the answer here; only isolation does.
    uint32_t bmsr = bmsr_twice(sc);
    mii->mii_media_status = IFM_AVALID | ((bmsr & BMSR_LINK) ? IFM_ACTIVE : 0);
    if (phy_read(sc, MII_BMCR) & BMCR_ISO) {
        mii->mii_media_active = IFM_ETHER | IFM_NONE;
        mii->mii_media_status = 0;
        return;
    }
    mii->mii_media_active = mii_selected_media(sc);
}
int pnaphy_service(mii_softc* sc, mii_data* mii, int cmd) { return mii_phy_service_common(sc, mii, cmd, common); }
constexpr mii_phy_ops pnaphy_funcs = {pnaphy_service, pnaphy_status, mii_phy_reset_wait};
// Answers 2 where the other drivers answer 10: still above the generic driver, but below an exact
// match by another driver.
int pnaphy_match(device*, cfdata*, void* aux) { return match_in(aux, pnaphys, MII_MATCH_HOMEPNA); }
void pnaphy_attach(device*, device* self, void* aux) {
    // With this flag mii_phy_add_media lists the HomePNA medium and stops before the Ethernet and
    // auto entries.
    attach_in(self, aux, pnaphys, &pnaphy_funcs, false, MII_PHYF_HOMEPNA);
}

}  // namespace

// Every driver detaches and (refuses to) activate through the common routines.
constinit const cfattach acphy_ca = {sizeof(mii_softc), acphy_match, acphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
// The size is that of the plain common record, because these drivers keep no state of their own. A
// driver that adds fields must embed mii_softc first and give its own size here.
constinit const cfattach amhphy_ca = {sizeof(mii_softc), amhphy_match, amhphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach bmtphy_ca = {sizeof(mii_softc), bmtphy_match, bmtphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach brgphy_ca = {sizeof(mii_softc), brgphy_match, brgphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach nsphy_ca = {sizeof(mii_softc), nsphy_match, nsphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach nsphyter_ca = {sizeof(mii_softc), nsphyter_match, nsphyter_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach glxtphy_ca = {sizeof(mii_softc), glxtphy_match, glxtphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach gphyter_ca = {sizeof(mii_softc), gphyter_match, gphyter_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach qsphy_ca = {sizeof(mii_softc), qsphy_match, qsphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach inphy_ca = {sizeof(mii_softc), inphy_match, inphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach iophy_ca = {sizeof(mii_softc), iophy_match, iophy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach lxtphy_ca = {sizeof(mii_softc), lxtphy_match, lxtphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach icsphy_ca = {sizeof(mii_softc), icsphy_match, icsphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach sqphy_ca = {sizeof(mii_softc), sqphy_match, sqphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach tqphy_ca = {sizeof(mii_softc), tqphy_match, tqphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach dmphy_ca = {sizeof(mii_softc), dmphy_match, dmphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};
constinit const cfattach pnaphy_ca = {sizeof(mii_softc), pnaphy_match, pnaphy_attach, mii_phy_generic_detach,
                                    mii_phy_generic_activate};

// Not const, unlike the records above: autoconfiguration fills in the unit array and its length,
// which start as null and 0. The string is the base of the unit names, as in acphy0.
cfdriver acphy_cd = {nullptr, "acphy", DV_DULL, 0};
cfdriver amhphy_cd = {nullptr, "amhphy", DV_DULL, 0};
cfdriver bmtphy_cd = {nullptr, "bmtphy", DV_DULL, 0};
cfdriver brgphy_cd = {nullptr, "brgphy", DV_DULL, 0};
cfdriver nsphy_cd = {nullptr, "nsphy", DV_DULL, 0};
cfdriver nsphyter_cd = {nullptr, "nsphyter", DV_DULL, 0};
cfdriver glxtphy_cd = {nullptr, "glxtphy", DV_DULL, 0};
cfdriver gphyter_cd = {nullptr, "gphyter", DV_DULL, 0};
cfdriver qsphy_cd = {nullptr, "qsphy", DV_DULL, 0};
cfdriver inphy_cd = {nullptr, "inphy", DV_DULL, 0};
cfdriver iophy_cd = {nullptr, "iophy", DV_DULL, 0};
cfdriver lxtphy_cd = {nullptr, "lxtphy", DV_DULL, 0};
cfdriver icsphy_cd = {nullptr, "icsphy", DV_DULL, 0};
cfdriver sqphy_cd = {nullptr, "sqphy", DV_DULL, 0};
cfdriver tqphy_cd = {nullptr, "tqphy", DV_DULL, 0};
cfdriver dmphy_cd = {nullptr, "dmphy", DV_DULL, 0};
cfdriver pnaphy_cd = {nullptr, "pnaphy", DV_DULL, 0};
