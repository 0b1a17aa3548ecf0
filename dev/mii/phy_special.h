// The PHYs outside the identifier-matched family: the ThunderLAN built-in PHY, the 3c90x
// internal PHY, the RTL8150L internal PHY and the generic driver for any PHY nobody claims.
#pragma once

#include "dev/mii/miivar.h"

extern const cfattach tlphy_ca, exphy_ca, urlphy_ca, ukphy_ca;
extern cfdriver tlphy_cd, exphy_cd, urlphy_cd, ukphy_cd;

// The ThunderLAN PHY's record: the board's media flags and the completion-pending flag.
enum : int { TLPHY_MEDIA_10_2 = 0x1, TLPHY_MEDIA_10_5 = 0x2, TLPHY_MEDIA_NO_10_T = 0x4 };
struct tlphy_softc {
    mii_softc sc_mii;
    int sc_tlphycap;                       // TLPHY_MEDIA_* of the board
    int sc_need_acomp;                     // an unwaited autonegotiation still to be applied
};

enum : int {
    MII_TLPHY_CTRL = 0x11,                 // ThunderLAN PHY control: 0x2000 selects the AUI port
    MII_URLPHY_MSR = 0x137,                // RTL8150 host media status, answered by the NIC
};
enum : uint32_t { TLPHY_CTRL_AUISEL = 0x2000 };
enum : uint32_t { URLPHY_MSR_LINK = 0x0004, URLPHY_MSR_SPEED_100 = 0x0008, URLPHY_MSR_DUPLEX = 0x0010 };

extern int urlphy_debug;                   // 1: trace lines on the console

int tlphy_auto(tlphy_softc* sc, int wait);
void tlphy_acomp(tlphy_softc* sc);
int exphy_reset(mii_softc* sc);
