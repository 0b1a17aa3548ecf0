// The tlp core's media framework: the serial-ROM media table, media entries and instances,
// the interface's media callbacks, PHY register access (bit-banged through CSR9, the Lite-On
// CSR20 engine, the ADMtek AL981's registers), the status-change hooks, the SIA media of the
// 21040/21041/2114x, the general-purpose-port media of the 21140 and the post-reset hooks
// that replay ROM sequences. See tulipvar.h.
//
// Rules:
// - Get and set run at IPL_NET (media ioctls, tlp_init); the tick callout raises to it.
// - Media entries are built at attach and live as long as the interface.
#include "dev/nic/tulipvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

namespace {
// Bounds the wait in tlp_csr20_wait: 1000 polls of 10 us give up after about 10 ms.
constexpr int CSR20_POLLS = 1000;          // 10 us apart
// Spent busy-waiting on each tlp_sia_media call that has an entry to program, so a medium change
// costs at least 20 ms.
constexpr int SIA_RESET_DELAY = 20000;     // us before an SIA change
}  // namespace

// The row with a null name ends the table, so it must stay last: the lookup has no other bound.
// Each row's three triples are the SIA connection, transmit/receive and general words, one triple
// per chip column picked in tlp_srom_media_info: 21040, 21041, then the 2114x group. An all-zero
// triple stands where the column's chips do not offer the medium.
constinit const tlp_srom_to_ifmedia tlp_srom_media[] = {
    {TULIP_ROM_MB_MEDIA_TP, IFM_10_T, 0, "10baseT", OPMODE_TTM,
     {{0xef01, 0xffff, 0x0000}, {0xef01, 0xff3f, 0x0000}, {0x0001, 0x7f3f, 0x0008}}},
    {TULIP_ROM_MB_MEDIA_BNC, IFM_10_2, 0, "10base2", 0,
     {{0x0000, 0x0000, 0x0000}, {0xef09, 0xf73d, 0x0006}, {0x0009, 0x4705, 0x0006}}},
    {TULIP_ROM_MB_MEDIA_AUI, IFM_10_5, 0, "10base5", 0,
     {{0xef09, 0x0705, 0x0006}, {0xef09, 0xf73d, 0x000e}, {0x0009, 0x4705, 0x000e}}},
    {TULIP_ROM_MB_MEDIA_100TX, IFM_100_TX, 0, "100baseTX", OPMODE_PS | OPMODE_PCS | OPMODE_SCR | OPMODE_HBD,
     {{0, 0, 0}, {0, 0, 0}, {0x0000, 0x0000, 0x0008}}},
    {TULIP_ROM_MB_MEDIA_TP_FDX, IFM_10_T, IFM_FDX, "10baseT-FDX", OPMODE_TTM | OPMODE_HBD | OPMODE_FD,
     {{0xef01, 0xfffd, 0x0000}, {0xef01, 0xff3d, 0x0000}, {0x0001, 0x7f3d, 0x0008}}},
    {TULIP_ROM_MB_MEDIA_100TX_FDX, IFM_100_TX, IFM_FDX, "100baseTX-FDX",
     OPMODE_PS | OPMODE_PCS | OPMODE_SCR | OPMODE_HBD | OPMODE_FD, {{0, 0, 0}, {0, 0, 0}, {0x0000, 0x0000, 0x0008}}},
    {TULIP_ROM_MB_MEDIA_100T4, IFM_100_T4, 0, "100baseT4", OPMODE_PS | OPMODE_PCS | OPMODE_SCR | OPMODE_HBD,
     {{0, 0, 0}, {0, 0, 0}, {0x0000, 0x0000, 0x0008}}},
    {TULIP_ROM_MB_MEDIA_100FX, IFM_100_FX, 0, "100baseFX", OPMODE_PS | OPMODE_PCS | OPMODE_HBD,
     {{0, 0, 0}, {0, 0, 0}, {0x0000, 0x0000, 0x0008}}},
    {TULIP_ROM_MB_MEDIA_100FX_FDX, IFM_100_FX, IFM_FDX, "100baseFX-FDX", OPMODE_PS | OPMODE_PCS | OPMODE_HBD | OPMODE_FD,
     {{0, 0, 0}, {0, 0, 0}, {0x0000, 0x0000, 0x0008}}},
    {0, 0, 0, nullptr, 0, {}},
};
// Adding the bits equals ORing them only while no two overlap, so the sums pin both the values and
// the distinctness of the mode bits that the 100baseTX, 10baseT-FDX and 100baseFX rows combine.
static_assert(OPMODE_PS + OPMODE_PCS + OPMODE_SCR + OPMODE_HBD == 0x18c0000 &&
              OPMODE_TTM + OPMODE_HBD + OPMODE_FD == 0x480200 && OPMODE_PS + OPMODE_PCS + OPMODE_HBD == 0x8c0000);

// The code must match exactly, so ROM parsers mask a block's first byte with
// TULIP_ROM_MB_MEDIA_CODE before calling; a flag bit left in would miss every row. The result
// points into the constant table and is not to be freed.
const tlp_srom_to_ifmedia* tlp_srom_media_lookup(uint8_t code) {
    for (const tlp_srom_to_ifmedia* t = tlp_srom_media; t->tsti_name != nullptr; ++t)
        if (t->tsti_srom == code) return t;
    // An unknown code is an ordinary outcome with ROM data, and callers test for it and pass over
    // the medium.
    return nullptr;
}

// Loads the table's defaults into an entry. It has to run before any ROM-supplied values are
// stored, because parsers then overwrite the SIA words or the operation mode with what the block
// gives, and a later call would undo that.
void tlp_srom_media_info(tlp_softc* sc, const tlp_srom_to_ifmedia* tsti, tlp_media_entry* tm) {
    tm->tm_name = tsti->tsti_name;
    tm->tm_opmode = tsti->tsti_opmode;
    int col;
    switch (sc->sc_chip) {
    case TULIP_CHIP_DE425:
    case TULIP_CHIP_21040: col = 0; break;
    case TULIP_CHIP_21041: col = 1; break;
    case TULIP_CHIP_21142:
    case TULIP_CHIP_21143:
    case TULIP_CHIP_82C115:
    case TULIP_CHIP_MX98715:
    case TULIP_CHIP_MX98715A:
    case TULIP_CHIP_MX98715AEC_X:
    case TULIP_CHIP_MX98725: col = 2; break;
    // Chips without an SIA column keep the SIA words as they were, which is zero for an entry
    // fresh from tlp_media_entry_alloc.
    default: return;
    }
    tm->tm_siaconn = tsti->tsti_sia[col][0];
    tm->tm_siatxrx = tsti->tsti_sia[col][1];
    tm->tm_siagen = tsti->tsti_sia[col][2];
}

// The one instance every non-MII medium of the record shares, taken when the first is added.
int tlp_get_minst(tlp_softc* sc) {
    // A negative sc_tlp_minst means no instance is taken yet. If mii_instance is 1, the first call
    // returns 1 and leaves 2 for the next PHY; later calls return 1 again.
    if (sc->sc_tlp_minst < 0) sc->sc_tlp_minst = sc->sc_mii.mii_instance++;
    return sc->sc_tlp_minst;
}

// Callers rely on the zero fill: a zero tm_actmask means there is no link test, zero sequence
// lengths mean nothing to replay, and unset get and set routines are null. Once hung on the media
// list, the entry is released by tlp_free_media.
tlp_media_entry* tlp_media_entry_alloc() {
    return static_cast<tlp_media_entry*>(malloc(sizeof(tlp_media_entry), M_DEVBUF, M_ZERO));
}

// get and set may be null, as the 21040 and 21041 initialisers pass them: their media switches
// name tlp_sia_get and tlp_sia_set directly and do not go through the entry. cnt must not exceed
// the length of list.
void tlp_add_srom_media(tlp_softc* sc, int type, void (*get)(tlp_softc*, ifmediareq*), int (*set)(tlp_softc*),
                        const uint8_t* list, int cnt) {
    for (int i = 0; i < cnt; ++i) {
        const tlp_srom_to_ifmedia* tsti = tlp_srom_media_lookup(list[i]);
        // A code missing from the table is dropped without a message, and the rest of the list is
        // still added.
        if (tsti == nullptr) continue;
        tlp_media_entry* tm = tlp_media_entry_alloc();
        tlp_srom_media_info(sc, tsti, tm);
        tm->tm_type = type;
        tm->tm_get = get;
        tm->tm_set = set;
        ifmedia_add(&sc->sc_mii.mii_media, ifm_make_word(IFM_ETHER, tsti->tsti_subtype, tsti->tsti_options,
                                                          tlp_get_minst(sc)), 0, tm);
    }
}

void tlp_print_media(tlp_softc* sc) {
    printf("%s: ", sc->sc_dev.dev_name);
    const char* sep = "";
    for (ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_list.first; ife != nullptr; ife = ifmedia_list::next(ife)) {
        auto* tm = static_cast<tlp_media_entry*>(ife->ifm_aux);
        if (tm == nullptr) {
            printf("%s%s", sep, "auto");
        } else if (tm->tm_type != TULIP_ROM_MB_21140_MII && tm->tm_type != TULIP_ROM_MB_21142_MII) {
            printf("%s%s", sep, tm->tm_name);
        } else {
            continue;                      // the PHY prints its own
        }
        // Set only after something was printed, so a skipped MII entry leaves no stray comma at
        // the start or in the middle.
        sep = ", ";
    }
    printf("\n");
}

// An entry may be hung on several media words (every medium of one PHY): each is freed once.
void tlp_free_media(tlp_softc* sc) {
    ifmedia* ifm = &sc->sc_mii.mii_media;
    for (ifmedia_entry* ife = ifm->ifm_list.first; ife != nullptr; ife = ifmedia_list::next(ife)) {
        void* aux = ife->ifm_aux;
        if (aux == nullptr) continue;
        // The pointer is cleared here and in all later words before the free. With four words
        // sharing one entry, the first frees it and the other three are then found null and
        // skipped. Earlier words cannot still hold it, since their own turn would have cleared it.
        for (ifmedia_entry* o = ife; o != nullptr; o = ifmedia_list::next(o))
            if (o->ifm_aux == aux) o->ifm_aux = nullptr;
        free(aux, M_DEVBUF);
    }
    // The words go last because the loop above walks them; by now none carries an entry pointer.
    ifmedia_delete_instance(ifm, IFM_INST_ANY);
}

// ---- The interface's media callbacks.

void tlp_mediastatus(ifnet* ifp, ifmediareq* req) {
    tlp_softc* sc = tlp_of(ifp);
    // The get routines may read chip registers, so a disabled interface is answered without
    // calling them: no valid status and no medium.
    if (!tlp_is_enabled(sc)) {
        req->ifm_status = 0;
        req->ifm_active = IFM_ETHER | IFM_NONE;
        return;
    }
    sc->sc_mediasw->tmsw_get(sc, req);
}

int tlp_mediachange(ifnet* ifp) {
    tlp_softc* sc = tlp_of(ifp);
    // With the interface down the change succeeds without touching the chip.
    if ((if_flags_of(ifp) & IFF_UP) == 0) return 0;
    return sc->sc_mediasw->tmsw_set(sc);
}

void tlp_mii_getmedia(tlp_softc* sc, ifmediareq* req) {
    mii_media_report(&sc->sc_mii, req);
}

// Returns 0 whatever happens: nothing is done while the interface is down, and the result of
// mii_media_change is discarded.
int tlp_mii_setmedia(tlp_softc* sc) {
    if (if_flags_of(tlp_ifp(sc)) & IFF_UP) {
        // The SIA's own negotiation must not fight the PHY's.
        if (tlp_is_2114x_sia(sc->sc_chip)) TULIP_WRITE(sc, TLP_CSR_SIATXRX, 0);
        (void)mii_media_change(&sc->sc_mii);
    }
    return 0;
}

// A one-second callout that re-arms itself. Returning early on an inactive device also ends the
// chain, so the callout has to be started again once the device is active.
void tlp_mii_tick(void* arg) {
    auto* sc = static_cast<tlp_softc*>(arg);
    if (!tlp_dev_active(sc)) return;
    {
        // The inner block limits the raised priority to the PHY poll; it is dropped before the
        // callout is re-armed.
        spl_guard s(IPL_NET);
        mii_periodic_tick(&sc->sc_mii);
    }
    callout_reset(&sc->sc_tick_callout, hz, tlp_mii_tick, sc);
}

// ---- PHY register access.

uint32_t tlp_sio_mii_bitbang_read(device* self) { return TULIP_READ(tlp_of(self), TLP_CSR_MIIROM); }
void tlp_sio_mii_bitbang_write(device* self, uint32_t val) { TULIP_WRITE(tlp_of(self), TLP_CSR_MIIROM, val); }

// The generic bit-bang code runs the PHY's serial protocol through these two accessors and pin
// masks. MIIROM_MIIDIR is set to turn the data line towards the host; driving it towards the PHY
// needs no bit, hence the 0.
constinit const mii_bitbang_ops tlp_sio_mii_bitbang_ops = {
    .mbo_read = tlp_sio_mii_bitbang_read,
    .mbo_write = tlp_sio_mii_bitbang_write,
    .mbo_mdo = MIIROM_MDO,
    .mbo_mdi = MIIROM_MDI,
    .mbo_mdc = MIIROM_MDC,
    .mbo_dir_host2phy = 0,
    .mbo_dir_phy2host = MIIROM_MIIDIR,
};

// The pin description comes from the softc, so one accessor serves any device that supplies its
// own ops.
int tlp_bitbang_mii_readreg(device* self, int phy, int reg) {
    return mii_bitbang_read_reg(self, tlp_of(self)->sc_bitbang_ops, phy, reg);
}

void tlp_bitbang_mii_writereg(device* self, int phy, int reg, int val) {
    mii_bitbang_write_reg(self, tlp_of(self)->sc_bitbang_ops, phy, reg, val);
}

namespace {
// Waits for the Lite-On MII engine: the last value read, or -1 after the bounded wait.
int64_t tlp_csr20_wait(tlp_softc* sc) {
    // Each round delays before it reads, so the engine has 10 us to take the command before its
    // busy bit is first looked at.
    for (int i = 0; i < CSR20_POLLS; ++i) {
        delay(10);
        uint32_t v = TULIP_READ(sc, TLP_CSR_PNIC_MII);
        if ((v & PNIC_MII_BUSY) == 0) return v;
    }
    // The 64-bit return type keeps every 32-bit register value non-negative, so a result below
    // zero can only mean the timeout.
    return -1;
}
}  // namespace

int tlp_csr20_mii_readreg(device* self, int phy, int reg) {
    tlp_softc* sc = tlp_of(self);
    // PHY and register numbers are five bits wide; the masks keep a larger value from spilling
    // into neighbouring command fields.
    TULIP_WRITE(sc, TLP_CSR_PNIC_MII, PNIC_MII_READ | uint32_t(phy & 0x1f) << PNIC_MII_PHYSHIFT |
                                          uint32_t(reg & 0x1f) << PNIC_MII_REGSHIFT);
    int64_t v = tlp_csr20_wait(sc);
    if (v < 0) {
        printf("%s: MII read timed out\n", sc->sc_dev.dev_name);
        return 0;
    }
    uint32_t val = static_cast<uint32_t>(v) & 0xffff;
    // All ones is what an MII bus reads when no PHY drives it. It is turned into 0, the same
    // answer as a timeout, so an empty address does not look like a register with every bit set.
    return val == 0xffff ? 0 : static_cast<int>(val);
}

void tlp_csr20_mii_writereg(device* self, int phy, int reg, int val) {
    tlp_softc* sc = tlp_of(self);
    // The data is cut to 16 bits because the sign bits of a negative int would otherwise land in
    // the command fields.
    TULIP_WRITE(sc, TLP_CSR_PNIC_MII, PNIC_MII_WRITE | uint32_t(phy & 0x1f) << PNIC_MII_PHYSHIFT |
                                          uint32_t(reg & 0x1f) << PNIC_MII_REGSHIFT | (uint32_t(val) & 0xffff));
    // Waiting after the write keeps the next command from reaching a busy engine. The caller
    // learns nothing of a timeout; it is only printed.
    if (tlp_csr20_wait(sc) < 0) printf("%s: MII write timed out\n", sc->sc_dev.dev_name);
}

// The AL981's PHY is built in: address 0, registers 0-10 in the chip's register space.
int tlp_al981_mii_readreg(device* self, int phy, int reg) {
    // Any other address reads as 0 and touches no register. The registers lie four bytes apart, so
    // register 2 is at TLP_AL981_PHY + 8.
    if (phy != 0 || reg < 0 || reg >= TLP_AL981_NPHYREG) return 0;
    return static_cast<int>(TULIP_READ_RAW(tlp_of(self), TLP_AL981_PHY + 4 * uint32_t(reg)) & 0xffff);
}

void tlp_al981_mii_writereg(device* self, int phy, int reg, int val) {
    if (phy != 0 || reg < 0 || reg >= TLP_AL981_NPHYREG) return;
    TULIP_WRITE_RAW(tlp_of(self), TLP_AL981_PHY + 4 * uint32_t(reg), uint32_t(val) & 0xffff);
}

// ---- Status-change hooks: the operation mode follows the medium the PHY reports.

void tlp_mii_statchg(device* self) {
    tlp_softc* sc = tlp_of(self);
    // Transmitter and receiver are stopped first, as the port and duplex bits must not change
    // under a running chip.
    tlp_idle(sc, OPMODE_ST | OPMODE_SR);
    // Only the bits that follow the medium are cleared and rebuilt; the rest of sc_opmode is kept.
    sc->sc_opmode &= ~(OPMODE_FD | OPMODE_HBD | OPMODE_TTM);
    if (ifm_subtype(sc->sc_mii.mii_media_active) == IFM_10_T) sc->sc_opmode |= OPMODE_TTM;
    else sc->sc_opmode |= OPMODE_HBD;
    // Full duplex sets HBD at either speed. Half-duplex 10baseT thus ends with TTM alone,
    // full-duplex 10baseT with TTM, FD and HBD, as in the media table, and half-duplex 100baseTX
    // with HBD alone.
    if (sc->sc_mii.mii_media_active & IFM_FDX) sc->sc_opmode |= OPMODE_FD | OPMODE_HBD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}

void tlp_winb_mii_statchg(device* self) {
    tlp_softc* sc = tlp_of(self);
    tlp_idle(sc, OPMODE_ST | OPMODE_SR);
    sc->sc_opmode &= ~(OPMODE_WINB_TEIO | OPMODE_FD);
    // Only 100baseTX sets this bit; any other reported subtype leaves it clear.
    if (ifm_subtype(sc->sc_mii.mii_media_active) == IFM_100_TX) sc->sc_opmode |= OPMODE_WINB_TEIO;
    if (sc->sc_mii.mii_media_active & IFM_FDX) sc->sc_opmode |= OPMODE_FD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}

void tlp_dm9102_mii_statchg(device* self) {
    tlp_softc* sc = tlp_of(self);
    sc->sc_opmode &= ~(OPMODE_TTM | OPMODE_FD);
    // The test is for "not 100baseTX", so a medium not yet resolved also gets TTM.
    if (ifm_subtype(sc->sc_mii.mii_media_active) != IFM_100_TX) sc->sc_opmode |= OPMODE_TTM;
    if (sc->sc_mii.mii_media_active & IFM_FDX) sc->sc_opmode |= OPMODE_FD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}

// ---- SIA media.

void tlp_sia_update_link(tlp_softc* sc) {
    // VALID says that the medium has a link test, UP that the test passed. Both start clear, so a
    // medium without a test reports neither.
    sc->sc_flags &= ~(TULIPF_LINK_UP | TULIPF_LINK_VALID);
    const ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_cur;
    if (ife == nullptr) return;
    const auto* tm = static_cast<const tlp_media_entry*>(ife->ifm_aux);
    uint32_t siastat = TULIP_READ(sc, TLP_CSR_GPP);
    switch (ifm_subtype(ife->ifm_media)) {
    case IFM_10_T:
        sc->sc_flags |= TULIPF_LINK_VALID;
        // The link bits are active low: a set LS10 or LS100 means no link.
        if ((siastat & SIASTAT_LS10) == 0) sc->sc_flags |= TULIPF_LINK_UP;
        break;
    case IFM_100_TX:
    case IFM_100_T4:
        sc->sc_flags |= TULIPF_LINK_VALID;
        if ((siastat & SIASTAT_LS100) == 0) sc->sc_flags |= TULIPF_LINK_UP;
        break;
    default: break;
    }
    // On the other SIA chips 10base2 and 10base5 stay without a valid status.
    if (!tlp_is_2114x_sia(sc->sc_chip)) return;
    switch (ifm_subtype(ife->ifm_media)) {
    case IFM_10_2:
    case IFM_10_5:
        sc->sc_flags |= TULIPF_LINK_VALID;
        if (siastat & SIASTAT_AUI_ACT) {
            // Writing the bit back clears the latched activity, so the next call sees only what
            // happened since this one.
            TULIP_WRITE(sc, TLP_CSR_GPP, SIASTAT_AUI_ACT);
            sc->sc_flags |= TULIPF_LINK_UP;
        }
        break;
    default:
        // This test can only add to the result above: a 100 Mb medium counts as up when either
        // LS100 or the ROM's own indicator says so.
        if (tm != nullptr && tm->tm_type == TULIP_ROM_MB_21143_SYM && tm->tm_actmask != 0) {
            sc->sc_flags |= TULIPF_LINK_VALID;
            if ((TULIP_READ(sc, TLP_CSR_SIAGEN) & tm->tm_actmask) == tm->tm_actdata) sc->sc_flags |= TULIPF_LINK_UP;
        }
        break;
    }
}

namespace {
void tlp_link_status(tlp_softc* sc, ifmediareq* req) {
    req->ifm_status = 0;
    if (sc->sc_flags & TULIPF_LINK_VALID) req->ifm_status |= IFM_AVALID;
    if (sc->sc_flags & TULIPF_LINK_UP) req->ifm_status |= IFM_ACTIVE;
    const ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_cur;
    // This is the selected medium, not one sensed on the wire.
    req->ifm_active = static_cast<int32_t>(ife != nullptr ? ife->ifm_media : IFM_ETHER | IFM_NONE);
}
}  // namespace

void tlp_sia_get(tlp_softc* sc, ifmediareq* req) {
    tlp_sia_update_link(sc);
    tlp_link_status(sc, req);
}

int tlp_sia_set(tlp_softc* sc) {
    if (sc->sc_mii.mii_media.ifm_cur != nullptr) tlp_sia_media(sc, sc->sc_mii.mii_media.ifm_cur);
    return 0;
}

void tlp_sia_media(tlp_softc* sc, ifmedia_entry* ife) {
    const auto* tm = static_cast<const tlp_media_entry*>(ife->ifm_aux);
    // A word without an entry has nothing to program, so the chip is left as it is, before any
    // delay.
    if (tm == nullptr) return;
    delay(SIA_RESET_DELAY);
    tlp_idle(sc, OPMODE_ST | OPMODE_SR);
    // Zero holds the SIA in reset while its other two registers are loaded. SIACONN is written
    // again last, so the SIA restarts with the complete new setting.
    TULIP_WRITE(sc, TLP_CSR_SIACONN, 0);
    delay(1000);
    TULIP_WRITE(sc, TLP_CSR_SIATXRX, tm->tm_siatxrx);
    if (tlp_is_2114x_sia(sc->sc_chip)) {
        // The general-purpose pins share CSR15 with the SIA bits.
        TULIP_WRITE(sc, TLP_CSR_SIAGEN, tm->tm_siagen | tm->tm_gpctl);
        // Control first, then data, both through the upper half of the register. The ISV parser
        // has already shifted its words, so a data word 0x0001 arrives as 0x00010000 and leaves
        // the SIA bits in the lower half to tm_siagen, which both writes must carry.
        TULIP_WRITE(sc, TLP_CSR_SIAGEN, tm->tm_siagen | tm->tm_gpdata);
    } else {
        TULIP_WRITE(sc, TLP_CSR_SIAGEN, tm->tm_siagen);
    }
    TULIP_WRITE(sc, TLP_CSR_SIACONN, tm->tm_siaconn);
    // The media bits are replaced, not merged: PCS and SCR left from 100baseTX would otherwise
    // survive a change to 10baseT.
    sc->sc_opmode = (sc->sc_opmode & ~OPMODE_MEDIA_BITS) | tm->tm_opmode;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}

namespace {
void tlp_sia_media_init(tlp_softc* sc) {
    // With a don't-care mask of 0 the instance counts when media words are matched, so the words
    // that select a default have to go through tlp_minst_word.
    ifmedia_init(&sc->sc_mii.mii_media, 0, tlp_mediachange, tlp_mediastatus);
}
// Takes the shared instance if no medium has done so yet, so the word always agrees with the
// entries added by tlp_add_srom_media.
uint32_t tlp_minst_word(tlp_softc* sc, uint32_t media) { return media | uint32_t(tlp_get_minst(sc)) << IFM_INST_SHIFT; }
}  // namespace

void tlp_21040_tmsw_init(tlp_softc* sc) {
    static constexpr uint8_t media[] = {TULIP_ROM_MB_MEDIA_TP, TULIP_ROM_MB_MEDIA_TP_FDX, TULIP_ROM_MB_MEDIA_AUI};
    tlp_sia_media_init(sc);
    // The last argument must equal the length of the array, since the callee cannot tell it.
    tlp_add_srom_media(sc, 0, nullptr, nullptr, media, 3);
    // The board's own transceiver, whatever it is.
    tlp_media_entry* tm = tlp_media_entry_alloc();
    tm->tm_name = "manual";
    tm->tm_opmode = 0;
    tm->tm_siaconn = 0x3041;
    tm->tm_siatxrx = 0x0000;
    tm->tm_siagen = 0x0006;
    ifmedia_add(&sc->sc_mii.mii_media, tlp_minst_word(sc, IFM_ETHER | IFM_MANUAL), 0, tm);
    // The default must already be on the list when it is set, so this follows the additions.
    ifmedia_set(&sc->sc_mii.mii_media, tlp_minst_word(sc, IFM_ETHER | IFM_10_T));
    tlp_print_media(sc);
}

void tlp_21040_tp_tmsw_init(tlp_softc* sc) {
    static constexpr uint8_t media[] = {TULIP_ROM_MB_MEDIA_TP, TULIP_ROM_MB_MEDIA_TP_FDX};
    tlp_sia_media_init(sc);
    tlp_add_srom_media(sc, 0, nullptr, nullptr, media, 2);
    ifmedia_set(&sc->sc_mii.mii_media, tlp_minst_word(sc, IFM_ETHER | IFM_10_T));
    tlp_print_media(sc);
}

void tlp_21040_auibnc_tmsw_init(tlp_softc* sc) {
    static constexpr uint8_t media[] = {TULIP_ROM_MB_MEDIA_AUI};
    tlp_sia_media_init(sc);
    tlp_add_srom_media(sc, 0, nullptr, nullptr, media, 1);
    // 10base5 is the only medium on this list, so the default has to be that word and not 10baseT.
    ifmedia_set(&sc->sc_mii.mii_media, tlp_minst_word(sc, IFM_ETHER | IFM_10_5));
    tlp_print_media(sc);
}

namespace {
// The media blocks of a 21041 leaf: the medium its connection type names, or 0 when the
// leaf gave no medium (or does not lie inside the copy).
uint32_t tlp_21041_leaf_media(tlp_softc* sc) {
    int idx = tlp_isv_srom_controller(sc);
    if (idx < 0) return 0;
    const uint8_t* rom = sc->sc_srom;
    uint32_t leaf = tlp_srom_word(rom, TULIP_ROM_CHIPn_INFO_LEAF_OFFSET(idx));
    // Three bytes are the fixed head of the leaf: a two-byte connection type and the block count.
    if (!tlp_srom_has(sc, leaf, 3)) return 0;
    uint32_t conn = tlp_srom_word(rom, leaf);
    int count = rom[leaf + 2];
    uint32_t p = leaf + 3;
    int added = 0;
    // The count is the ROM's claim; the second condition ends the walk at the end of the copy when
    // the count is too large.
    for (int i = 0; i < count && tlp_srom_has(sc, p, 1); ++i) {
        uint8_t b = rom[p];
        bool ext = (b & TULIP_ROM_MB_EXT) != 0;
        // An extended block is seven bytes: the code and three two-byte SIA words. If it is cut
        // off the walk ends, but media already added stay.
        if (ext && !tlp_srom_has(sc, p + 1, 6)) break;
        uint8_t code = b & TULIP_ROM_MB_MEDIA_CODE;
        const tlp_srom_to_ifmedia* tsti = tlp_srom_media_lookup(code);
        // The table also holds the 100 Mb media, which this chip lacks, so being found there is
        // not enough.
        if (tsti == nullptr || (code != TULIP_ROM_MB_MEDIA_TP && code != TULIP_ROM_MB_MEDIA_BNC &&
                                code != TULIP_ROM_MB_MEDIA_AUI && code != TULIP_ROM_MB_MEDIA_TP_FDX)) {
            printf("%s: unknown media code 0x%02x\n", sc->sc_dev.dev_name, code);
        } else {
            tlp_media_entry* tm = tlp_media_entry_alloc();
            tlp_srom_media_info(sc, tsti, tm);
            // The board's own SIA words replace the table defaults just loaded.
            if (ext) {
                tm->tm_siaconn = tlp_srom_word(rom, p + 1);
                tm->tm_siatxrx = tlp_srom_word(rom, p + 3);
                tm->tm_siagen = tlp_srom_word(rom, p + 5);
            }
            ifmedia_add(&sc->sc_mii.mii_media,
                        ifm_make_word(IFM_ETHER, tsti->tsti_subtype, tsti->tsti_options, tlp_get_minst(sc)), 0, tm);
            ++added;
        }
        // Blocks that were refused are stepped over too. From offset 30 the next block is at 37
        // after an extended one and at 31 after a plain one.
        p += ext ? 7 : 1;
    }
    // 0 is free to mean "nothing", because each word returned below contains IFM_ETHER.
    if (added == 0) return 0;
    // The whole connection word is compared, and any value not named here counts as 10baseT. The
    // medium returned need not be one the leaf listed; tlp_21041_tmsw_init checks that.
    switch (conn) {
    case TULIP_ROM_CONN_BNC: return IFM_ETHER | IFM_10_2;
    case TULIP_ROM_CONN_AUI: return IFM_ETHER | IFM_10_5;
    case TULIP_ROM_CONN_10TFDX: return IFM_ETHER | IFM_10_T | IFM_FDX;
    default: return IFM_ETHER | IFM_10_T;
    }
}
}  // namespace

void tlp_21041_tmsw_init(tlp_softc* sc) {
    static constexpr uint8_t defaults[] = {TULIP_ROM_MB_MEDIA_TP, TULIP_ROM_MB_MEDIA_TP_FDX, TULIP_ROM_MB_MEDIA_BNC,
                                           TULIP_ROM_MB_MEDIA_AUI};
    tlp_sia_media_init(sc);
    uint32_t first = tlp_21041_leaf_media(sc);
    // The built-in list is used only when the leaf added no medium at all, so the two are never
    // mixed and no word is entered twice by this fallback.
    if (first == 0) {
        tlp_add_srom_media(sc, 0, nullptr, nullptr, defaults, 4);
        first = IFM_ETHER | IFM_10_T;
    }
    ifmedia* ifm = &sc->sc_mii.mii_media;
    uint32_t word = tlp_minst_word(sc, first);
    // A connection type naming a medium the leaf does not list gets the leaf's first.
    if (ifmedia_match(ifm, word, ifm->ifm_mask) == nullptr) word = ifm->ifm_list.first->ifm_media;
    ifmedia_set(ifm, word);
    tlp_print_media(sc);
}

// ---- General-purpose-port media (21140 family).

void tlp_21140_gpio_update_link(tlp_softc* sc) {
    sc->sc_flags &= ~(TULIPF_LINK_UP | TULIPF_LINK_VALID);
    const tlp_media_entry* tm = tlp_cur_media(sc);
    // Without an indicator in the ROM the status stays invalid instead of claiming that the link
    // is down.
    if (tm == nullptr || tm->tm_actmask == 0) return;
    sc->sc_flags |= TULIPF_LINK_VALID;
    // For an indicator on bit 7 tm_actmask is 0x80. With the polarity flag clear tm_actdata is
    // 0x80 too and the link is up when the pin reads 1; with it set tm_actdata is 0 and the pin
    // must read 0.
    if ((TULIP_READ(sc, TLP_CSR_GPP) & tm->tm_actmask) == tm->tm_actdata) sc->sc_flags |= TULIPF_LINK_UP;
}

void tlp_21140_gpio_get(tlp_softc* sc, ifmediareq* req) {
    tlp_21140_gpio_update_link(sc);
    tlp_link_status(sc, req);
}

int tlp_21140_gpio_set(tlp_softc* sc) {
    const tlp_media_entry* tm = tlp_cur_media(sc);
    if (tm == nullptr) return 0;
    tlp_idle(sc, OPMODE_ST | OPMODE_SR);
    // With GPP_GPC set the write loads the pin directions; the next one, without it, sets the
    // levels. The directions must come first or the levels would not reach pins that are still
    // inputs.
    TULIP_WRITE(sc, TLP_CSR_GPP, GPP_GPC | sc->sc_gp_dir);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_GPP, tm->tm_gpdata);
    // As for the SIA media, the old port's bits are removed before the new ones go in.
    sc->sc_opmode = (sc->sc_opmode & ~OPMODE_MEDIA_BITS) | tm->tm_opmode;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
    return 0;
}

// ---- Post-reset hooks: the current medium's ROM sequences, replayed after every reset.
// The parser kept only sequences inside the copy; the bounds are checked again here.

void tlp_21140_replay(tlp_softc* sc, const tlp_media_entry* tm) {
    TULIP_WRITE(sc, TLP_CSR_GPP, GPP_GPC | sc->sc_gp_dir);
    // With no entry or two empty sequences the pins are simply driven to 0 after the directions
    // are set.
    if (tm == nullptr || (tm->tm_reset_length == 0 && tm->tm_gp_length == 0)) {
        delay(10);
        TULIP_WRITE(sc, TLP_CSR_GPP, 0);
        return;
    }
    // The order of the two arrays is the order on the pins: the reset sequence runs first, then
    // the general-purpose one.
    const int lens[2] = {tm->tm_reset_length, tm->tm_gp_length};
    const int offs[2] = {tm->tm_reset_offset, tm->tm_gp_offset};
    for (int s = 0; s < 2; ++s) {
        // Each sequence is checked by itself, so one that fails does not stop the other.
        if (!tlp_srom_has(sc, uint32_t(offs[s]), uint32_t(lens[s]))) continue;
        for (int i = 0; i < lens[s]; ++i) {
            delay(10);
            TULIP_WRITE(sc, TLP_CSR_GPP, sc->sc_srom[offs[s] + i]);
        }
    }
}

// The 21142 form has no separate direction write: the ROM words go to the upper half of the SIA
// general register, one every 10 us or more.
void tlp_21142_replay(tlp_softc* sc, const tlp_media_entry* tm) {
    if (tm == nullptr || (tm->tm_reset_length == 0 && tm->tm_gp_length == 0)) {
        delay(10);
        TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0);
        return;
    }
    const int lens[2] = {tm->tm_reset_length, tm->tm_gp_length};
    const int offs[2] = {tm->tm_reset_offset, tm->tm_gp_offset};
    for (int s = 0; s < 2; ++s) {
        // Lengths count 16-bit words here, so the byte count is doubled: a length of 3 needs 6
        // bytes, read at offsets 0, 2 and 4 from the start.
        if (!tlp_srom_has(sc, uint32_t(offs[s]), 2 * uint32_t(lens[s]))) continue;
        for (int i = 0; i < lens[s]; ++i) {
            delay(10);
            // A ROM word 0x0821 is written as 0x08210000, with the SIA bits in the lower half
            // zero.
            TULIP_WRITE(sc, TLP_CSR_SIAGEN, uint32_t(tlp_srom_word(sc->sc_srom, uint32_t(offs[s] + 2 * i))) << 16);
        }
    }
}

// After a reset the entry comes from the current medium. The ISV parser calls the replay routine
// directly instead, because at that point its new entry is not on the media list yet.
void tlp_21140_reset(tlp_softc* sc) { tlp_21140_replay(sc, tlp_cur_media(sc)); }
void tlp_21142_reset(tlp_softc* sc) { tlp_21142_replay(sc, tlp_cur_media(sc)); }

// ---- The media switches of this file's and the family files' routines.

constinit const tlp_media_switch tlp_21040_mediasw = {tlp_21040_tmsw_init, tlp_sia_get, tlp_sia_set};
constinit const tlp_media_switch tlp_21040_tp_mediasw = {tlp_21040_tp_tmsw_init, tlp_sia_get, tlp_sia_set};
constinit const tlp_media_switch tlp_21040_auibnc_mediasw = {tlp_21040_auibnc_tmsw_init, tlp_sia_get, tlp_sia_set};
constinit const tlp_media_switch tlp_21041_mediasw = {tlp_21041_tmsw_init, tlp_sia_get, tlp_sia_set};
// These get and set routines dispatch through the current entry, because one ROM can mix SIA, SYM,
// general-purpose and MII media.
constinit const tlp_media_switch tlp_2114x_isv_mediasw = {tlp_2114x_isv_tmsw_init, tlp_2114x_isv_tmsw_get,
                                                          tlp_2114x_isv_tmsw_set};
constinit const tlp_media_switch tlp_sio_mii_mediasw = {tlp_sio_mii_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};
constinit const tlp_media_switch tlp_pnic_mediasw = {tlp_pnic_tmsw_init, tlp_pnic_tmsw_get, tlp_pnic_tmsw_set};
// The same init routine serves this switch and the MII one below. With this one, an entry without
// a get routine is reported as no medium.
constinit const tlp_media_switch tlp_pmac_mediasw = {tlp_pmac_tmsw_init, tlp_2114x_isv_tmsw_get,
                                                     tlp_2114x_isv_tmsw_set};
constinit const tlp_media_switch tlp_pmac_mii_mediasw = {tlp_pmac_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};
constinit const tlp_media_switch tlp_al981_mediasw = {tlp_al981_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};
constinit const tlp_media_switch tlp_an985_mediasw = {tlp_an985_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};
constinit const tlp_media_switch tlp_dm9102_mediasw = {tlp_dm9102_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};
