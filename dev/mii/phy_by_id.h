// The PHY drivers matched by their identifier: one autoconfiguration driver per PHY family,
// each with a match table, its status decode from vendor registers and its operation table.
#pragma once

#include "dev/mii/miivar.h"

// Autoconfiguration records, for the configuration table of a kernel with NICs.
extern const cfattach acphy_ca, amhphy_ca, bmtphy_ca, brgphy_ca, nsphy_ca, nsphyter_ca,
    glxtphy_ca, gphyter_ca, qsphy_ca, inphy_ca, iophy_ca, lxtphy_ca, icsphy_ca, sqphy_ca,
    tqphy_ca, dmphy_ca, pnaphy_ca;
extern cfdriver acphy_cd, amhphy_cd, bmtphy_cd, brgphy_cd, nsphy_cd, nsphyter_cd, glxtphy_cd,
    gphyter_cd, qsphy_cd, inphy_cd, iophy_cd, lxtphy_cd, icsphy_cd, sqphy_cd, tqphy_cd,
    dmphy_cd, pnaphy_cd;

// Vendor registers the drivers program beyond the standard ones.
enum : int {
    MII_NSPHY_PCR = 0x17,                  // DP83840 configuration, or-ed at media changes
    MII_NSPHY_PAR = 0x19,
    MII_LXTPHY_CONFIG = 0x13,              // LXT970: fibre port select 0x0004
    MII_LXTPHY_MIRROR = 0x11,              // LXT970: bit 0x0002 cleared at reset
    MII_QSPHY_IMASK = 0x1e,                // QS6612: written 0 at reset
    MII_ICSPHY_ECR2 = 0x13,                // ICS189x: written 0x0006 at reset
};
