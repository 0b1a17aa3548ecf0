// The ThunderLAN driver's interface to its PHY.
#pragma once

struct device;

// The media flags of the board's product entry (0x1 10BASE2, 0x2 10BASE5, 0x4 no 10BASE-T
// media of the PHY's own), for the PHY attaching below the ThunderLAN device `tl`.
int tl_phy_media_flags(device* tl);
