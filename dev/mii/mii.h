// The PHY management registers (IEEE 802.3 clause 22) and their bits, and the decoding of a
// PHY's identifier into organisation, model and revision.
#pragma once

#include <cstdint>

// Register numbers; every PHY has 32 registers of 16 bits.
enum : int {
    MII_NPHY = 32,                         // addresses 0-31
    MII_NREG = 32,
    MII_BMCR = 0x00,                       // control
    MII_BMSR = 0x01,                       // status
    MII_PHYIDR1 = 0x02,
    MII_PHYIDR2 = 0x03,
    MII_ANAR = 0x04,                       // our advertisement
    MII_ANLPAR = 0x05,                     // the link partner's ability
    MII_ANER = 0x06,                       // autonegotiation expansion
    MII_100T2CR = 0x09,                    // 1000BASE-T control
    MII_100T2SR = 0x0a,                    // 1000BASE-T status
    MII_EXTSR = 0x0f,                      // extended status
};

// BMCR.
enum : uint32_t {
    BMCR_RESET = 0x8000, BMCR_LOOP = 0x4000, BMCR_S100 = 0x2000, BMCR_AUTOEN = 0x1000,
    BMCR_ISO = 0x0400, BMCR_STARTNEG = 0x0200, BMCR_FDX = 0x0100, BMCR_S1000 = 0x0040,
};
// BMSR. The link bit latches low: the first read after a link loss reads 0.
enum : uint32_t {
    BMSR_100T4 = 0x8000, BMSR_100TXFDX = 0x4000, BMSR_100TXHDX = 0x2000, BMSR_10TFDX = 0x1000,
    BMSR_10THDX = 0x0800, BMSR_EXTSTAT = 0x0100, BMSR_ACOMP = 0x0020, BMSR_ANEG = 0x0008,
    BMSR_LINK = 0x0004,
    BMSR_MEDIAMASK = 0xff00,               // any media ability: a PHY is there
    BMSR_MEDIA = 0xfe00,                   // the abilities that give media entries
};
// ANAR and ANLPAR.
enum : uint32_t {
    ANAR_CSMA = 0x0001, ANAR_10 = 0x0020, ANAR_10_FD = 0x0040, ANAR_TX = 0x0080,
    ANAR_TX_FD = 0x0100, ANAR_T4 = 0x0200, ANAR_FC = 0x0400,
    ANAR_X_FD = 0x0020, ANAR_X_HD = 0x0040, ANAR_X_PAUSE = 0x0180,   // 1000BASE-X layout
};
enum : uint32_t { ANER_LPAN = 0x0001 };
// 1000BASE-T control and status.
enum : uint32_t { GTCR_ADV_1000THDX = 0x0100, GTCR_ADV_1000TFDX = 0x0200, GTCR_MAN_MS = 0x1000,
                  GTCR_ADV_MS = 0x0800 };
enum : uint32_t { GTSR_MS_RES = 0x4000 };
// EXTSR.
enum : uint32_t { EXTSR_1000XFDX = 0x8000, EXTSR_1000XHDX = 0x4000, EXTSR_1000TFDX = 0x2000,
                  EXTSR_1000THDX = 0x1000, EXTSR_MEDIAMASK = 0xf000 };

// Reverses the bit order of one byte through a nibble table.
constexpr uint8_t mii_bitreverse_byte(uint8_t b) {
    constexpr uint8_t nibbles[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    return static_cast<uint8_t>(nibbles[b & 0xf] << 4 | nibbles[b >> 4]);
}
// The 24-bit organisation identifier from ID1 and ID2: the bits as the PHY stores them, with
// each byte's bit order reversed and the bytes left in place.
constexpr uint32_t mii_oui_from_id(uint32_t id1, uint32_t id2) {
    uint32_t v = (((id1 & 0xffff) << 6) | ((id2 & 0xffff) >> 10)) & 0xffffff;
    return static_cast<uint32_t>(mii_bitreverse_byte(static_cast<uint8_t>(v >> 16))) << 16 |
           static_cast<uint32_t>(mii_bitreverse_byte(static_cast<uint8_t>(v >> 8))) << 8 |
           mii_bitreverse_byte(static_cast<uint8_t>(v));
}
constexpr uint32_t mii_model_from_id(uint32_t id2) { return (id2 >> 4) & 0x3f; }   // ID2 bits 4-9
constexpr uint32_t mii_rev_from_id(uint32_t id2) { return id2 & 0xf; }             // ID2 bits 0-3
static_assert(mii_bitreverse_byte(0x01) == 0x80 && mii_bitreverse_byte(0x17) == 0xe8);
static_assert(mii_oui_from_id(0x2000, 0x5c00) == 0x1000e8);
static_assert(mii_model_from_id(0x5c00) == 0 && mii_rev_from_id(0x5c03) == 3);
