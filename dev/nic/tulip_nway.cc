// The two NWay engines built into tlp chips, which report to the MII record as if a PHY had:
// the 21142/21143's (copied by the Macronix parts and the 82C115) through the SIA registers
// CSR12-CSR14, and the Lite-On 82C168/169's through CSR23. See tulipvar.h.
//
// Rules:
// - Service, status and status change run at IPL_NET; the ticks and the Lite-On timeout run
//   from callouts and raise to it.
// - Waiting for the Lite-On partner is a bounded poll (500 ms).
#include "dev/nic/tulipvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "sys/errno.h"

namespace {

// The 2114x tick runs hz >> 3 apart without link. That shift truncates: at hz 100 it is 12, so 40
// ticks take 4.8 s.
constexpr int NWAY_RESTART_TICKS = 40;     // 5 s of hz/8 ticks without link
constexpr int PNIC_RESTART_TICKS = 5;      // seconds without link
constexpr int PNIC_AUTO_POLLS = 500;       // 1 ms apart
// Used only when the media list holds no autoselect entry to supply the CSR23 value.
constexpr uint32_t PNIC_AUTO_CSR23 = 0x201f040;

// True implies that ifm_cur is not null, which is why the 2114x service may dereference it behind
// an is_auto test.
bool cur_is_auto(const tlp_softc* sc) {
    const ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_cur;
    return ife != nullptr && ifm_subtype(ife->ifm_media) == IFM_AUTO;
}

}  // namespace

// ---- The 21142/21143 engine.

int tlp_2114x_nway_service(tlp_softc* sc, int cmd) {
    if ((if_flags_of(tlp_ifp(sc)) & IFF_UP) == 0) return 0;
    ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_cur;
    const bool is_auto = cur_is_auto(sc);
    switch (cmd) {
    case MII_CMD_TICK:
        // The count moves only for autoselect without link, because the tests short-circuit before
        // the increment.
        if (is_auto && (sc->sc_flags & TULIPF_LINK_UP) == 0 && ++sc->sc_nway_ticks >= NWAY_RESTART_TICKS) {
            sc->sc_nway_ticks = 0;
            // For this engine the autoselect entry's ifm_data holds the medium last passed to
            // sc_statchg. The restart rewrites CSR6 and the SIA, so the memory is wiped: a partner
            // that yields the same medium as before must still trigger a status change.
            ife->ifm_data = IFM_NONE;
            tlp_2114x_nway_auto(sc);
        }
        break;
    case MII_CMD_MEDIACHG:
        if (!is_auto) {
            printf("tlp_2114x_nway_service: oops!\n");
            return EINVAL;
        }
        sc->sc_nway_ticks = 0;
        ife->ifm_data = IFM_NONE;
        tlp_2114x_nway_auto(sc);
        break;
    default: break;
    }
    // Every command that gets here refreshes the status, so a plain POLLSTAT can also reprogram
    // the port. The status must come before the comparison, and sc_statchg reads the
    // mii_media_active it has just set.
    tlp_2114x_nway_status(sc);
    if (is_auto && sc->sc_mii.mii_media_active != ife->ifm_data) {
        sc->sc_statchg(&sc->sc_dev);
        ife->ifm_data = sc->sc_mii.mii_media_active;
    }
    return 0;
}

// Restarts negotiation with every ability offered.
void tlp_2114x_nway_auto(tlp_softc* sc) {
    tlp_idle(sc, OPMODE_ST | OPMODE_SR);
    // ST and SR are not masked out, so whatever sc_opmode holds for them goes back to CSR6 with
    // the write below.
    sc->sc_opmode = (sc->sc_opmode & ~(OPMODE_PS | OPMODE_TTM | OPMODE_PCS | OPMODE_SCR)) | OPMODE_HBD | OPMODE_FD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
    // CSR13 at 0 holds the SIA in reset; the 1 written after 1 ms releases it before the
    // negotiation registers are loaded.
    TULIP_WRITE(sc, TLP_CSR_SIACONN, 0);
    delay(1000);
    TULIP_WRITE(sc, TLP_CSR_SIACONN, 1);
    // The value includes SIATXRX_ANE (0x80), the bit by which tlp_2114x_nway_status recognises
    // that negotiation is on.
    TULIP_WRITE(sc, TLP_CSR_SIATXRX, 0x3ffff);
    // The mask drops the old negotiation state in bits 12-14 and 0x1000 puts 1 there, so a
    // finished state (5) from the last round is not written back. It also drops SIASTAT_AUI_ACT,
    // which a written 1 would clear.
    TULIP_WRITE(sc, TLP_CSR_GPP, (TULIP_READ(sc, TLP_CSR_GPP) & 0x8cf8) | 0x1000);
}

void tlp_2114x_nway_status(tlp_softc* sc) {
    mii_data* mii = &sc->sc_mii;
    mii->mii_media_status = IFM_AVALID;
    mii->mii_media_active = IFM_ETHER;
    if ((if_flags_of(tlp_ifp(sc)) & IFF_UP) == 0) return;
    uint32_t siastat = TULIP_READ(sc, TLP_CSR_GPP);
    uint32_t siatxrx = TULIP_READ(sc, TLP_CSR_SIATXRX);
    // These are link-fail bits, so a clear bit means a good link. With only SIASTAT_LS10 set the
    // 100 Mb/s link is up; both set means no link.
    const bool link = (siastat & (SIASTAT_LS10 | SIASTAT_LS100)) != (SIASTAT_LS10 | SIASTAT_LS100);
    if ((siatxrx & SIATXRX_ANE) == 0) {
        // Negotiation off: the medium the operation mode set.
        if (link) mii->mii_media_status |= IFM_ACTIVE;
        mii->mii_media_active |= (sc->sc_opmode & OPMODE_TTM) ? IFM_10_T : IFM_100_TX;
        if (sc->sc_opmode & OPMODE_FD) mii->mii_media_active |= IFM_FDX;
        return;
    }
    // Until negotiation completes the medium is IFM_NONE and IFM_ACTIVE stays off, even if a
    // link-fail bit is already clear.
    if (SIASTAT_ANS(siastat) != SIASTAT_ANS_DONE) {
        mii->mii_media_active |= IFM_NONE;
        return;
    }
    if (link) mii->mii_media_status |= IFM_ACTIVE;
    if (siastat & SIASTAT_LPN) {
        // Abilities are tested in priority order and the first match wins. For CSR12 = 0x41e1d000
        // the state is 5, SIASTAT_LPN is set and the code word is 0x41e1: no 0x200, but 0x100, so
        // 100TX full duplex.
        uint32_t lpc = SIASTAT_LPC(siastat);
        if (lpc & LPC_100T4) mii->mii_media_active |= IFM_100_T4;
        else if (lpc & LPC_100TX_FD) mii->mii_media_active |= IFM_100_TX | IFM_FDX;
        else if (lpc & LPC_100TX) mii->mii_media_active |= IFM_100_TX;
        else if (lpc & LPC_10T_FD) mii->mii_media_active |= IFM_10_T | IFM_FDX;
        else if (lpc & LPC_10T) mii->mii_media_active |= IFM_10_T;
        else mii->mii_media_active |= IFM_NONE;
    } else {
        // A partner that does not negotiate: the speed whose link is up.
        if ((siastat & SIASTAT_LS100) == 0) mii->mii_media_active |= IFM_100_TX;
        else if ((siastat & SIASTAT_LS10) == 0) mii->mii_media_active |= IFM_10_T;
        else mii->mii_media_active |= IFM_NONE;
    }
}

void tlp_2114x_nway_statchg(device* self) {
    tlp_softc* sc = tlp_of(self);
    mii_data* mii = &sc->sc_mii;
    // Nothing is resolved yet, so the SIA is left alone to go on negotiating.
    if (ifm_subtype(mii->mii_media_active) == IFM_NONE) return;
    ifmedia* ifm = &mii->mii_media;
    ifmedia_entry* ife = ifmedia_match(ifm, mii->mii_media_active, ifm->ifm_mask);
    if (ife == nullptr) {
        // The SIA stays as it is: the port it runs is still a working one.
        printf("tlp_2114x_nway_statchg: no match for media 0x%x/0x%x\n", mii->mii_media_active, ~ifm->ifm_mask);
        return;
    }
    tlp_sia_media(sc, ife);
}

void tlp_2114x_nway_tick(void* arg) {
    auto* sc = static_cast<tlp_softc*>(arg);
    // Returning without rearming the callout ends the tick chain.
    if (!tlp_dev_active(sc)) return;
    {
        spl_guard s(IPL_NET);
        bool linkup = (sc->sc_flags & TULIPF_LINK_UP) != 0;
        (void)tlp_2114x_nway_service(sc, MII_CMD_TICK);
        const mii_data* mii = &sc->sc_mii;
        // Link up needs both a good link and a resolved medium, while link down below needs only
        // the loss of IFM_ACTIVE.
        if (!linkup && (mii->mii_media_status & IFM_ACTIVE) && ifm_subtype(mii->mii_media_active) != IFM_NONE) {
            sc->sc_flags |= TULIPF_LINK_UP;
            tlp_start(tlp_ifp(sc));        // the packets held back go out now
        } else if (linkup && (mii->mii_media_status & IFM_ACTIVE) == 0) {
            sc->sc_flags &= ~TULIPF_LINK_UP;
        }
    }
    callout_reset(&sc->sc_tick_callout, (sc->sc_flags & TULIPF_LINK_UP) ? hz : hz >> 3, tlp_2114x_nway_tick, sc);
}

// With the interface down the service returns before reading the chip, and the request gets the
// values last recorded.
void tlp_2114x_nway_get(tlp_softc* sc, ifmediareq* req) {
    (void)tlp_2114x_nway_service(sc, MII_CMD_POLLSTAT);
    req->ifm_status = static_cast<int32_t>(sc->sc_mii.mii_media_status);
    req->ifm_active = static_cast<int32_t>(sc->sc_mii.mii_media_active);
}

int tlp_2114x_nway_set(tlp_softc* sc) { return tlp_2114x_nway_service(sc, MII_CMD_MEDIACHG); }

// ---- The Lite-On engine.

void tlp_pnic_tmsw_get(tlp_softc* sc, ifmediareq* req) {
    if (sc->sc_flags & TULIPF_HAS_MII) {
        tlp_mii_getmedia(sc, req);
        return;
    }
    // The service can return early, with the interface down or no current entry; the request then
    // reports no medium instead of an old one.
    sc->sc_mii.mii_media_status = 0;
    sc->sc_mii.mii_media_active = IFM_NONE;
    (void)tlp_pnic_nway_service(sc, MII_CMD_POLLSTAT);
    req->ifm_status = static_cast<int32_t>(sc->sc_mii.mii_media_status);
    req->ifm_active = static_cast<int32_t>(sc->sc_mii.mii_media_active);
}

int tlp_pnic_tmsw_set(tlp_softc* sc) {
    if (sc->sc_flags & TULIPF_HAS_MII) {
        // The PHY's port, not the NWay block.
        TULIP_WRITE(sc, TLP_CSR_SIAGEN, 1);
        return tlp_mii_setmedia(sc);
    }
    if ((if_flags_of(tlp_ifp(sc)) & IFF_UP) == 0) return 0;
    sc->sc_mii.mii_media_status = 0;
    sc->sc_mii.mii_media_active = IFM_NONE;
    return tlp_pnic_nway_service(sc, MII_CMD_MEDIACHG);
}

int tlp_pnic_nway_service(tlp_softc* sc, int cmd) {
    if ((if_flags_of(tlp_ifp(sc)) & IFF_UP) == 0) return 0;
    const ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_cur;
    if (ife == nullptr) return 0;
    switch (cmd) {
    case MII_CMD_MEDIACHG:
        switch (ifm_subtype(ife->ifm_media)) {
        case IFM_AUTO:
            // This can busy-wait for the full 500 ms. On EIO the status and the remembered medium
            // are not updated.
            if (int error = tlp_pnic_nway_auto(sc, 1); error != 0) return error;
            break;
        case IFM_100_T4: return EINVAL;    // the block cannot do it
        // Here ifm_data is the CSR23 value for a fixed medium, unlike in the 2114x engine, where
        // it records the last medium.
        default: TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, ife->ifm_data); break;
        }
        break;
    case MII_CMD_TICK:
        if (ifm_subtype(ife->ifm_media) != IFM_AUTO) return 0;
        if ((sc->sc_flags & TULIPF_LINK_UP) == 0 && ++sc->sc_nway_ticks >= PNIC_RESTART_TICKS) {
            sc->sc_nway_ticks = 0;
            tlp_pnic_nway_reset(sc);
            // Without waiting the result is MII_JUSTRETURN, so status and status change are left
            // to tlp_pnic_nway_auto_timeout.
            if (tlp_pnic_nway_auto(sc, 0) == MII_JUSTRETURN) return 0;
        }
        break;
    default: break;
    }
    tlp_pnic_nway_status(sc);
    uint32_t active = sc->sc_mii.mii_media_active;
    // A null sc_nway_active, which also results when the medium has no list entry, forces a status
    // change on each pass. A media change forces one even if the medium is the same.
    if (sc->sc_nway_active == nullptr || sc->sc_nway_active->ifm_media != active || cmd == MII_CMD_MEDIACHG) {
        sc->sc_statchg(&sc->sc_dev);
        tlp_nway_activate(sc, active);
    }
    return 0;
}

void tlp_pnic_nway_reset(tlp_softc* sc) {
    TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, PNIC_NWAY_RS);
    delay(100);
    TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, 0);
}

// Starts negotiation; with `waitfor`, waits for the partner's abilities: 0, EIO without
// them, or MII_JUSTRETURN when the half-second callout finishes it.
int tlp_pnic_nway_auto(tlp_softc* sc, int waitfor) {
    // While TULIPF_DOINGAUTO is set a round is in progress with its callout pending, so CSR23 is
    // not written again.
    if ((sc->sc_flags & TULIPF_DOINGAUTO) == 0) {
        const ifmedia_entry* ife = ifmedia_match(&sc->sc_mii.mii_media, IFM_ETHER | IFM_AUTO, 0);
        TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, ife != nullptr ? ife->ifm_data : PNIC_AUTO_CSR23);
    }
    if (waitfor) {
        for (int i = 0; i < PNIC_AUTO_POLLS; ++i) {
            if (TULIP_READ(sc, TLP_CSR_PNIC_NWAY) & PNIC_NWAY_LPAR_MASK) {
                tlp_pnic_nway_acomp(sc);
                return 0;
            }
            delay(1000);
        }
        return EIO;
    }
    if ((sc->sc_flags & TULIPF_DOINGAUTO) == 0) {
        sc->sc_flags |= TULIPF_DOINGAUTO;
        callout_reset(&sc->sc_nway_callout, hz >> 1, tlp_pnic_nway_auto_timeout, sc);
    }
    return MII_JUSTRETURN;
}

void tlp_pnic_nway_auto_timeout(void* arg) {
    auto* sc = static_cast<tlp_softc*>(arg);
    spl_guard s(IPL_NET);
    // Cleared first so that the next tlp_pnic_nway_auto can write CSR23 and arm the callout again.
    sc->sc_flags &= ~TULIPF_DOINGAUTO;
    (void)TULIP_READ(sc, TLP_CSR_PNIC_NWAY);
    tlp_pnic_nway_acomp(sc);
    (void)tlp_pnic_nway_service(sc, MII_CMD_POLLSTAT);
}

// Sets speed and duplex from the partner's abilities.
void tlp_pnic_nway_acomp(tlp_softc* sc) {
    uint32_t reg = TULIP_READ(sc, TLP_CSR_PNIC_NWAY);
    // Old speed and duplex are cleared before the new ones are derived. For example 0x22001000
    // (pending, partner 100 full duplex) becomes 0x20001900; with no partner bits both stay clear,
    // meaning 10 Mb/s half duplex.
    reg &= ~(PNIC_NWAY_CAP_PENDING | PNIC_NWAY_100 | PNIC_NWAY_FD);
    if (reg & PNIC_NWAY_LPAR100) reg |= PNIC_NWAY_100;
    if (reg & PNIC_NWAY_LPARFDX) reg |= PNIC_NWAY_FD;
    TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, reg);
}

void tlp_pnic_nway_status(tlp_softc* sc) {
    mii_data* mii = &sc->sc_mii;
    mii->mii_media_status = IFM_AVALID;
    mii->mii_media_active = IFM_ETHER;
    uint32_t reg = TULIP_READ(sc, TLP_CSR_PNIC_NWAY);
    // Link comes from the driver's flag, not from CSR23, and the Lite-On tick does not set that
    // flag itself.
    if (sc->sc_flags & TULIPF_LINK_UP) mii->mii_media_status |= IFM_ACTIVE;
    // Without negotiation the speed and duplex bits are the chosen medium; with it, only the
    // partner's bits are consulted.
    if ((reg & PNIC_NWAY_NW) == 0) {
        mii->mii_media_active |= (reg & PNIC_NWAY_100) ? IFM_100_TX : IFM_10_T;
        if (reg & PNIC_NWAY_FD) mii->mii_media_active |= IFM_FDX;
    } else if ((reg & PNIC_NWAY_LPAR_MASK) == 0) {
        mii->mii_media_active |= IFM_NONE;
    } else if (reg & PNIC_NWAY_LPAR100FDX) {
        mii->mii_media_active |= IFM_100_TX | IFM_FDX;
    } else if (reg & PNIC_NWAY_LPAR100HDX) {
        mii->mii_media_active |= IFM_100_TX;
    } else if (reg & PNIC_NWAY_LPAR10FDX) {
        mii->mii_media_active |= IFM_10_T | IFM_FDX;
    } else if (reg & PNIC_NWAY_LPAR10HDX) {
        mii->mii_media_active |= IFM_10_T;
    } else {
        // Reached when bit 31 is the only partner bit set: it is in the mask but names no medium
        // here.
        mii->mii_media_active |= IFM_NONE;
    }
}

void tlp_pnic_nway_statchg(device* self) {
    tlp_softc* sc = tlp_of(self);
    tlp_idle(sc, OPMODE_ST | OPMODE_SR);
    // All port and duplex bits are cleared first, so nothing of the previous medium survives in
    // sc_opmode.
    sc->sc_opmode &= ~(OPMODE_PS | OPMODE_HBD | OPMODE_TTM | OPMODE_PCS | OPMODE_SCR | OPMODE_FD);
    if (ifm_subtype(sc->sc_mii.mii_media_active) == IFM_10_T) {
        sc->sc_opmode |= OPMODE_TTM;
        TULIP_WRITE(sc, TLP_CSR_GPP, 0x32);
    } else {
        // IFM_NONE also lands here, so an unresolved medium leaves the port set for 100 Mb/s.
        sc->sc_opmode |= OPMODE_PS | OPMODE_PCS | OPMODE_SCR | OPMODE_HBD;
        TULIP_WRITE(sc, TLP_CSR_GPP, 0x33);
    }
    // Heartbeat stays enabled only for 10 Mb/s half duplex.
    if (sc->sc_mii.mii_media_active & IFM_FDX) sc->sc_opmode |= OPMODE_FD | OPMODE_HBD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->sc_opmode);
}

void tlp_pnic_nway_tick(void* arg) {
    auto* sc = static_cast<tlp_softc*>(arg);
    if (!tlp_dev_active(sc)) return;
    {
        spl_guard s(IPL_NET);
        (void)tlp_pnic_nway_service(sc, MII_CMD_TICK);
    }
    // The period is one second with or without link, which makes PNIC_RESTART_TICKS a count of
    // seconds.
    callout_reset(&sc->sc_tick_callout, hz, tlp_pnic_nway_tick, sc);
}

// Remembers the entry of exactly this medium (null when there is none).
void tlp_nway_activate(tlp_softc* sc, uint32_t media) {
    sc->sc_nway_active = nullptr;
    // The whole media word is compared without a mask, so a duplex option must match too; among
    // duplicates the last entry wins.
    for (ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_list.first; ife != nullptr; ife = ifmedia_list::next(ife))
        if (ife->ifm_media == media) sc->sc_nway_active = ife;
}
